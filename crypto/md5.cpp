// MD5 (RFC 1321) as a synchronous hash.
#include <norix/crypto/hash.h>
#include <norix/string.h>
#include <norix/bitops.h>
#include <norix/init.h>

#define MD5_DIGEST_SIZE 16
#define MD5_HMAC_BLOCK_SIZE 64
#define MD5_BLOCK_WORDS 16

struct md5_state {
    u32 hash[4];
    u32 block[MD5_BLOCK_WORDS];
    u64 byte_count;
};

static const u32 md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
static const u8 md5_shift[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

static void md5_transform(u32 *hash, const u32 *in)
{
    u32 a = hash[0], b = hash[1], c = hash[2], d = hash[3];
    for (int i = 0; i < 64; i++) {
        u32 f;
        int g;
        if (i < 16)
            f = (b & c) | (~b & d), g = i;
        else if (i < 32)
            f = (d & b) | (~d & c), g = (5 * i + 1) & 15;
        else if (i < 48)
            f = b ^ c ^ d, g = (3 * i + 5) & 15;
        else
            f = c ^ (b | ~d), g = (7 * i) & 15;
        u32 t = d;
        d = c;
        c = b;
        b = b + rol32(a + f + md5_k[i] + in[g], md5_shift[(i / 16) * 4 + (i & 3)]);
        a = t;
    }
    hash[0] += a, hash[1] += b, hash[2] += c, hash[3] += d;
}

static int md5_init(struct shash_desc *desc)
{
    auto *mctx = static_cast<struct md5_state *>(shash_desc_ctx(desc));
    mctx->hash[0] = 0x67452301;
    mctx->hash[1] = 0xefcdab89;
    mctx->hash[2] = 0x98badcfe;
    mctx->hash[3] = 0x10325476;
    mctx->byte_count = 0;
    return 0;
}

static int md5_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    auto *mctx = static_cast<struct md5_state *>(shash_desc_ctx(desc));
    const u32 avail = sizeof(mctx->block) - (mctx->byte_count & 0x3f);
    mctx->byte_count += len;
    if (avail > len) {
        memcpy(reinterpret_cast<char *>(mctx->block) + (sizeof(mctx->block) - avail), data, len);
        return 0;
    }
    memcpy(reinterpret_cast<char *>(mctx->block) + (sizeof(mctx->block) - avail), data, avail);
    md5_transform(mctx->hash, mctx->block);
    data += avail;
    len -= avail;
    while (len >= sizeof(mctx->block)) {
        memcpy(mctx->block, data, sizeof(mctx->block));
        md5_transform(mctx->hash, mctx->block);
        data += sizeof(mctx->block);
        len -= sizeof(mctx->block);
    }
    memcpy(mctx->block, data, len);
    return 0;
}

static int md5_final(struct shash_desc *desc, u8 *out)
{
    auto *mctx = static_cast<struct md5_state *>(shash_desc_ctx(desc));
    const unsigned int offset = mctx->byte_count & 0x3f;
    char *p = reinterpret_cast<char *>(mctx->block) + offset;
    int padding = 56 - (offset + 1);

    *p++ = 0x80;
    if (padding < 0) {
        memset(p, 0x00, padding + sizeof(u64));
        md5_transform(mctx->hash, mctx->block);
        p = reinterpret_cast<char *>(mctx->block);
        padding = 56;
    }
    memset(p, 0, padding);
    mctx->block[14] = (u32)(mctx->byte_count << 3);
    mctx->block[15] = (u32)(mctx->byte_count >> 29);
    md5_transform(mctx->hash, mctx->block);
    memcpy(out, mctx->hash, sizeof(mctx->hash));
    memzero_explicit(mctx, sizeof(*mctx));
    return 0;
}

static int md5_export(struct shash_desc *desc, void *out)
{
    memcpy(out, shash_desc_ctx(desc), sizeof(struct md5_state));
    return 0;
}

static int md5_import(struct shash_desc *desc, const void *in)
{
    memcpy(shash_desc_ctx(desc), in, sizeof(struct md5_state));
    return 0;
}

static struct shash_alg md5_alg = {
    .init = md5_init,
    .update = md5_update,
    .final = md5_final,
    .export_ = md5_export,
    .import = md5_import,
    .descsize = sizeof(struct md5_state),
    .digestsize = MD5_DIGEST_SIZE,
    .statesize = sizeof(struct md5_state),
    .base = {
        .cra_blocksize = MD5_HMAC_BLOCK_SIZE,
        .cra_priority = 0,
        .cra_name = "md5",
        .cra_driver_name = "md5-generic",
    },
};

int __init md5_mod_init(void) { return crypto_register_shash(&md5_alg); }
void md5_mod_fini(void) { crypto_unregister_shash(&md5_alg); }
subsys_initcall(md5_mod_init);
