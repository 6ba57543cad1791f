// The SHA-1 block function (FIPS 180-4).
#include <norix/crypto/sha1.h>
#include <norix/bitops.h>

void sha1_init(u32 *buf)
{
    buf[0] = 0x67452301;
    buf[1] = 0xefcdab89;
    buf[2] = 0x98badcfe;
    buf[3] = 0x10325476;
    buf[4] = 0xc3d2e1f0;
}

void sha1_transform(u32 *digest, const char *data, u32 *W)
{
    auto in = reinterpret_cast<const u8 *>(data);
    u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
    for (int i = 0; i < 16; i++)
        W[i] = (u32)in[4 * i] << 24 | (u32)in[4 * i + 1] << 16 | (u32)in[4 * i + 2] << 8 | in[4 * i + 3];
    for (int i = 0; i < 80; i++) {
        u32 w;
        if (i < 16) {
            w = W[i];
        } else {
            w = rol32(W[(i + 13) & 15] ^ W[(i + 8) & 15] ^ W[(i + 2) & 15] ^ W[i & 15], 1);
            W[i & 15] = w;
        }
        u32 f, k;
        if (i < 20)
            f = (b & c) | (~b & d), k = 0x5a827999;
        else if (i < 40)
            f = b ^ c ^ d, k = 0x6ed9eba1;
        else if (i < 60)
            f = (b & c) | (b & d) | (c & d), k = 0x8f1bbcdc;
        else
            f = b ^ c ^ d, k = 0xca62c1d6;
        u32 t = rol32(a, 5) + f + e + k + w;
        e = d, d = c, c = rol32(b, 30), b = a, a = t;
    }
    digest[0] += a, digest[1] += b, digest[2] += c, digest[3] += d, digest[4] += e;
}
