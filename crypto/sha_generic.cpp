// SHA-1, SHA-224 and SHA-256 as synchronous hashes.
#include <norix/crypto/hash.h>
#include <norix/crypto/sha1.h>
#include <norix/crypto/sha2.h>
#include <norix/string.h>
#include <norix/init.h>

struct sha1_state {
    u32 state[SHA1_DIGEST_WORDS];
    u64 count;
    u8 buffer[SHA1_BLOCK_SIZE];
};

static int crypto_sha1_init(struct shash_desc *desc)
{
    auto *sctx = static_cast<struct sha1_state *>(shash_desc_ctx(desc));
    sha1_init(sctx->state);
    sctx->count = 0;
    return 0;
}

int crypto_sha1_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    auto *sctx = static_cast<struct sha1_state *>(shash_desc_ctx(desc));
    unsigned int partial = sctx->count % SHA1_BLOCK_SIZE;
    sctx->count += len;
    if (partial + len < SHA1_BLOCK_SIZE) {
        memcpy(sctx->buffer + partial, data, len);
        return 0;
    }
    u32 W[SHA1_WORKSPACE_WORDS];
    memset(W, 0, sizeof(W));
    if (partial) {
        unsigned int fill = SHA1_BLOCK_SIZE - partial;
        memcpy(sctx->buffer + partial, data, fill);
        sha1_transform(sctx->state, reinterpret_cast<const char *>(sctx->buffer), W);
        data += fill;
        len -= fill;
    }
    for (; len >= SHA1_BLOCK_SIZE; data += SHA1_BLOCK_SIZE, len -= SHA1_BLOCK_SIZE)
        sha1_transform(sctx->state, reinterpret_cast<const char *>(data), W);
    memzero_explicit(W, sizeof(W));
    memcpy(sctx->buffer, data, len);
    return 0;
}

static int crypto_sha1_final(struct shash_desc *desc, u8 *out)
{
    auto *sctx = static_cast<struct sha1_state *>(shash_desc_ctx(desc));
    u64 bits = sctx->count << 3;
    unsigned int partial = sctx->count % SHA1_BLOCK_SIZE;
    unsigned int padlen = (partial < 56) ? 56 - partial : 120 - partial;
    static const u8 padding[64] = {0x80};
    u8 len_be[8];
    for (int i = 0; i < 8; i++)
        len_be[i] = bits >> (56 - 8 * i);
    crypto_sha1_update(desc, padding, padlen);
    crypto_sha1_update(desc, len_be, 8);
    for (int i = 0; i < SHA1_DIGEST_WORDS; i++) {
        u32 v = sctx->state[i];
        out[4 * i] = v >> 24, out[4 * i + 1] = v >> 16, out[4 * i + 2] = v >> 8, out[4 * i + 3] = v;
    }
    memzero_explicit(sctx, sizeof(*sctx));
    return 0;
}

int crypto_sha1_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    crypto_sha1_update(desc, data, len);
    return crypto_sha1_final(desc, out);
}

static struct shash_alg sha1_alg = {
    .init = crypto_sha1_init,
    .update = crypto_sha1_update,
    .final = crypto_sha1_final,
    .finup = crypto_sha1_finup,
    .descsize = sizeof(struct sha1_state),
    .digestsize = SHA1_DIGEST_SIZE,
    .base = {
        .cra_blocksize = SHA1_BLOCK_SIZE,
        .cra_priority = 100,
        .cra_name = "sha1",
        .cra_driver_name = "sha1-generic",
    },
};

static int crypto_sha256_init(struct shash_desc *desc)
{
    sha256_init(static_cast<struct sha256_state *>(shash_desc_ctx(desc)));
    return 0;
}

static int crypto_sha224_init(struct shash_desc *desc)
{
    sha224_init(static_cast<struct sha256_state *>(shash_desc_ctx(desc)));
    return 0;
}

int crypto_sha256_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    sha256_update(static_cast<struct sha256_state *>(shash_desc_ctx(desc)), data, len);
    return 0;
}

static int crypto_sha256_final(struct shash_desc *desc, u8 *out)
{
    auto *sctx = static_cast<struct sha256_state *>(shash_desc_ctx(desc));
    if (crypto_shash_digestsize(desc->tfm) == SHA224_DIGEST_SIZE)
        sha224_final(sctx, out);
    else
        sha256_final(sctx, out);
    return 0;
}

int crypto_sha256_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    crypto_sha256_update(desc, data, len);
    return crypto_sha256_final(desc, out);
}

static struct shash_alg sha256_algs[2] = {
    {
        .init = crypto_sha256_init,
        .update = crypto_sha256_update,
        .final = crypto_sha256_final,
        .finup = crypto_sha256_finup,
        .descsize = sizeof(struct sha256_state),
        .digestsize = SHA256_DIGEST_SIZE,
        .base = {
            .cra_blocksize = SHA256_BLOCK_SIZE,
            .cra_priority = 100,
            .cra_name = "sha256",
            .cra_driver_name = "sha256-generic",
        },
    },
    {
        .init = crypto_sha224_init,
        .update = crypto_sha256_update,
        .final = crypto_sha256_final,
        .finup = crypto_sha256_finup,
        .descsize = sizeof(struct sha256_state),
        .digestsize = SHA224_DIGEST_SIZE,
        .base = {
            .cra_blocksize = SHA256_BLOCK_SIZE,
            .cra_priority = 100,
            .cra_name = "sha224",
            .cra_driver_name = "sha224-generic",
        },
    },
};

int __init sha1_generic_mod_init(void) { return crypto_register_shash(&sha1_alg); }
void sha1_generic_mod_fini(void) { crypto_unregister_shash(&sha1_alg); }
int __init sha256_generic_mod_init(void) { return crypto_register_shashes(sha256_algs, 2); }
void sha256_generic_mod_fini(void) { crypto_unregister_shashes(sha256_algs, 2); }
subsys_initcall(sha1_generic_mod_init);
subsys_initcall(sha256_generic_mod_init);
