// Directory name hashing: legacy, half-MD4 and TEA, each over signed or
// unsigned name bytes, seeded per file system.
#include "dir.h"
#include <norix/bitops.h>
#include <norix/string.h>

#define DELTA 0x9E3779B9

static void TEA_transform(u32 buf[4], u32 const in[])
{
    u32 sum = 0;
    u32 b0 = buf[0], b1 = buf[1];
    u32 a = in[0], b = in[1], c = in[2], d = in[3];
    int n = 16;

    do {
        sum += DELTA;
        b0 += ((b1 << 4) + a) ^ (b1 + sum) ^ ((b1 >> 5) + b);
        b1 += ((b0 << 4) + c) ^ (b0 + sum) ^ ((b0 >> 5) + d);
    } while (--n);

    buf[0] += b0;
    buf[1] += b1;
}

#define K1 0
#define K2 013240474631UL
#define K3 015666365641UL

static inline u32 F(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
static inline u32 G(u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); }
static inline u32 H(u32 x, u32 y, u32 z) { return x ^ y ^ z; }

#define ROUND(f, a, b, c, d, x, s) (a += f(b, c, d) + x, a = rol32(a, s))

static u32 half_md4_transform(u32 buf[4], u32 const in[8])
{
    u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];

    ROUND(F, a, b, c, d, in[0] + K1, 3);
    ROUND(F, d, a, b, c, in[1] + K1, 7);
    ROUND(F, c, d, a, b, in[2] + K1, 11);
    ROUND(F, b, c, d, a, in[3] + K1, 19);
    ROUND(F, a, b, c, d, in[4] + K1, 3);
    ROUND(F, d, a, b, c, in[5] + K1, 7);
    ROUND(F, c, d, a, b, in[6] + K1, 11);
    ROUND(F, b, c, d, a, in[7] + K1, 19);

    ROUND(G, a, b, c, d, in[1] + K2, 3);
    ROUND(G, d, a, b, c, in[3] + K2, 5);
    ROUND(G, c, d, a, b, in[5] + K2, 9);
    ROUND(G, b, c, d, a, in[7] + K2, 13);
    ROUND(G, a, b, c, d, in[0] + K2, 3);
    ROUND(G, d, a, b, c, in[2] + K2, 5);
    ROUND(G, c, d, a, b, in[4] + K2, 9);
    ROUND(G, b, c, d, a, in[6] + K2, 13);

    ROUND(H, a, b, c, d, in[3] + K3, 3);
    ROUND(H, d, a, b, c, in[7] + K3, 9);
    ROUND(H, c, d, a, b, in[2] + K3, 11);
    ROUND(H, b, c, d, a, in[6] + K3, 15);
    ROUND(H, a, b, c, d, in[1] + K3, 3);
    ROUND(H, d, a, b, c, in[5] + K3, 9);
    ROUND(H, c, d, a, b, in[0] + K3, 11);
    ROUND(H, b, c, d, a, in[4] + K3, 15);

    buf[0] += a;
    buf[1] += b;
    buf[2] += c;
    buf[3] += d;
    return buf[1];
}

#undef ROUND
#undef K1
#undef K2
#undef K3

static u32 dx_hack_hash_unsigned(const char *name, int len)
{
    u32 hash, hash0 = 0x12a3fe2d, hash1 = 0x37abe8f9;
    const unsigned char *ucp = reinterpret_cast<const unsigned char *>(name);

    while (len--) {
        hash = hash1 + (hash0 ^ (((int)*ucp++) * 7152373));
        if (hash & 0x80000000)
            hash -= 0x7fffffff;
        hash1 = hash0;
        hash0 = hash;
    }
    return hash0 << 1;
}

static u32 dx_hack_hash_signed(const char *name, int len)
{
    u32 hash, hash0 = 0x12a3fe2d, hash1 = 0x37abe8f9;
    const signed char *scp = reinterpret_cast<const signed char *>(name);

    while (len--) {
        hash = hash1 + (hash0 ^ (((int)*scp++) * 7152373));
        if (hash & 0x80000000)
            hash -= 0x7fffffff;
        hash1 = hash0;
        hash0 = hash;
    }
    return hash0 << 1;
}

// Packs the name into num words, the first byte of each group of four in
// the word's most significant byte; the rest is filled with the remaining
// length in every byte.
template <typename Byte>
static void str2hashbuf(const char *msg, int len, u32 *buf, int num)
{
    u32 pad, val;
    int i;
    const Byte *p = reinterpret_cast<const Byte *>(msg);

    pad = (u32)len | ((u32)len << 8);
    pad |= pad << 16;

    val = pad;
    if (len > num * 4)
        len = num * 4;
    for (i = 0; i < len; i++) {
        val = ((int)p[i]) + (val << 8);
        if ((i % 4) == 3) {
            *buf++ = val;
            val = pad;
            num--;
        }
    }
    if (--num >= 0)
        *buf++ = val;
    while (--num >= 0)
        *buf++ = pad;
}

static void str2hashbuf_signed(const char *msg, int len, u32 *buf, int num)
{
    str2hashbuf<signed char>(msg, len, buf, num);
}

static void str2hashbuf_unsigned(const char *msg, int len, u32 *buf, int num)
{
    str2hashbuf<unsigned char>(msg, len, buf, num);
}

static int __ext4fs_dirhash(const struct inode *dir, const char *name, int len, struct dx_hash_info *hinfo)
{
    u32 hash;
    u32 minor_hash = 0;
    const char *p;
    int i;
    u32 in[8], buf[4];
    void (*str2hashbuf_fn)(const char *, int, u32 *, int) = str2hashbuf_signed;

    // The MD4 initial chaining values, unless a non-zero seed is given.
    buf[0] = 0x67452301;
    buf[1] = 0xefcdab89;
    buf[2] = 0x98badcfe;
    buf[3] = 0x10325476;

    if (hinfo->seed) {
        for (i = 0; i < 4; i++) {
            if (hinfo->seed[i]) {
                memcpy(buf, hinfo->seed, sizeof(buf));
                break;
            }
        }
    }

    switch (hinfo->hash_version) {
    case DX_HASH_LEGACY_UNSIGNED:
        hash = dx_hack_hash_unsigned(name, len);
        break;
    case DX_HASH_LEGACY:
        hash = dx_hack_hash_signed(name, len);
        break;
    case DX_HASH_HALF_MD4_UNSIGNED:
        str2hashbuf_fn = str2hashbuf_unsigned;
        fallthrough;
    case DX_HASH_HALF_MD4:
        p = name;
        while (len > 0) {
            str2hashbuf_fn(p, len, in, 8);
            half_md4_transform(buf, in);
            len -= 32;
            p += 32;
        }
        minor_hash = buf[2];
        hash = buf[1];
        break;
    case DX_HASH_TEA_UNSIGNED:
        str2hashbuf_fn = str2hashbuf_unsigned;
        fallthrough;
    case DX_HASH_TEA:
        p = name;
        while (len > 0) {
            str2hashbuf_fn(p, len, in, 4);
            TEA_transform(buf, in);
            len -= 16;
            p += 16;
        }
        hash = buf[0];
        minor_hash = buf[1];
        break;
    case DX_HASH_SIPHASH:
        // The per-directory key exists only for encrypted, casefolded
        // directories, which this build never mounts.
        ext4_warning(dir->i_sb, "Siphash requires key");
        return -1;
    default:
        hinfo->hash = 0;
        hinfo->minor_hash = 0;
        ext4_warning(dir->i_sb, "invalid/unsupported hash tree version %u", hinfo->hash_version);
        return -EINVAL;
    }
    // The lowest bit marks index continuations, and 0xfffffffe halved is
    // the 32-bit end-of-directory position.
    hash = hash & ~1;
    if (hash == (EXT4_HTREE_EOF_32BIT << 1))
        hash = (EXT4_HTREE_EOF_32BIT - 1) << 1;
    hinfo->hash = hash;
    hinfo->minor_hash = minor_hash;
    return 0;
}

int ext4fs_dirhash(const struct inode *dir, const char *name, int len, struct dx_hash_info *hinfo)
{
    return __ext4fs_dirhash(dir, name, len, hinfo);
}
