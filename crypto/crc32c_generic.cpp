// CRC32C as a synchronous hash whose optional key is the starting value.
#include <norix/crypto/hash.h>
#include <norix/crc32c.h>
#include <norix/string.h>
#include <norix/init.h>

#define CHKSUM_BLOCK_SIZE 1
#define CHKSUM_DIGEST_SIZE 4

struct chksum_ctx {
    u32 key;
};

struct chksum_desc_ctx {
    u32 crc;
};

static void put_le32(u8 *out, u32 v)
{
    out[0] = v, out[1] = v >> 8, out[2] = v >> 16, out[3] = v >> 24;
}

static int chksum_init(struct shash_desc *desc)
{
    auto *mctx = static_cast<struct chksum_ctx *>(crypto_shash_ctx(desc->tfm));
    static_cast<struct chksum_desc_ctx *>(shash_desc_ctx(desc))->crc = mctx->key;
    return 0;
}

static int chksum_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
    if (keylen != sizeof(u32))
        return -EINVAL;
    static_cast<struct chksum_ctx *>(crypto_shash_ctx(tfm))->key =
        key[0] | (u32)key[1] << 8 | (u32)key[2] << 16 | (u32)key[3] << 24;
    return 0;
}

static int chksum_update(struct shash_desc *desc, const u8 *data, unsigned int length)
{
    auto *ctx = static_cast<struct chksum_desc_ctx *>(shash_desc_ctx(desc));
    ctx->crc = __crc32c_le(ctx->crc, data, length);
    return 0;
}

static int chksum_final(struct shash_desc *desc, u8 *out)
{
    put_le32(out, ~static_cast<struct chksum_desc_ctx *>(shash_desc_ctx(desc))->crc);
    return 0;
}

static int chksum_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    auto *ctx = static_cast<struct chksum_desc_ctx *>(shash_desc_ctx(desc));
    put_le32(out, ~__crc32c_le(ctx->crc, data, len));
    return 0;
}

static int chksum_digest(struct shash_desc *desc, const u8 *data, unsigned int length, u8 *out)
{
    auto *mctx = static_cast<struct chksum_ctx *>(crypto_shash_ctx(desc->tfm));
    put_le32(out, ~__crc32c_le(mctx->key, data, length));
    return 0;
}

static int crc32c_cra_init(struct crypto_tfm *tfm)
{
    static_cast<struct chksum_ctx *>(crypto_tfm_ctx(tfm))->key = ~0U;
    return 0;
}

static struct shash_alg crc32c_alg = {
    .init = chksum_init,
    .update = chksum_update,
    .final = chksum_final,
    .finup = chksum_finup,
    .digest = chksum_digest,
    .setkey = chksum_setkey,
    .descsize = sizeof(struct chksum_desc_ctx),
    .digestsize = CHKSUM_DIGEST_SIZE,
    .base = {
        .cra_flags = CRYPTO_ALG_OPTIONAL_KEY,
        .cra_blocksize = CHKSUM_BLOCK_SIZE,
        .cra_ctxsize = sizeof(struct chksum_ctx),
        .cra_priority = 100,
        .cra_name = "crc32c",
        .cra_driver_name = "crc32c-generic",
        .cra_init = crc32c_cra_init,
    },
};

int __init crc32c_mod_init(void) { return crypto_register_shash(&crc32c_alg); }
void crc32c_mod_fini(void) { crypto_unregister_shash(&crc32c_alg); }
subsys_initcall(crc32c_mod_init);
