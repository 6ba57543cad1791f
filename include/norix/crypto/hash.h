#pragma once
// Hash interfaces: synchronous hashes (shash) on descriptors, and the
// request-based asynchronous interface (ahash), here served by shash
// algorithms through an adapter.
#include <norix/crypto/algapi.h>

#define HASH_MAX_DIGESTSIZE 64
#define HASH_MAX_DESCSIZE 368
#define HASH_MAX_STATESIZE 512

struct crypto_shash;
struct crypto_ahash;
struct scatterlist;

struct hash_alg_common {
    unsigned int digestsize;
    unsigned int statesize;
    struct crypto_alg base;
};

struct shash_desc {
    struct crypto_shash *tfm;
    alignas(8) u8 __ctx[];
};

#define SHASH_DESC_ON_STACK(shash, ctx)                                                   \
    alignas(8) u8 __##shash##_desc[sizeof(struct shash_desc) + HASH_MAX_DESCSIZE];         \
    struct shash_desc *shash = reinterpret_cast<struct shash_desc *>(__##shash##_desc)

struct shash_alg {
    int (*init)(struct shash_desc *desc);
    int (*update)(struct shash_desc *desc, const u8 *data, unsigned int len);
    int (*final)(struct shash_desc *desc, u8 *out);
    int (*finup)(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
    int (*digest)(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
    int (*export_)(struct shash_desc *desc, void *out);
    int (*import)(struct shash_desc *desc, const void *in);
    int (*setkey)(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);
    int (*init_tfm)(struct crypto_shash *tfm);
    void (*exit_tfm)(struct crypto_shash *tfm);
    int (*clone_tfm)(struct crypto_shash *dst, struct crypto_shash *src);
    unsigned int descsize;
    union {
        struct {
            unsigned int digestsize;
            unsigned int statesize;
            struct crypto_alg base;
        };
        struct hash_alg_common halg;
    };
};

struct crypto_shash {
    unsigned int descsize;
    alignas(8) struct crypto_tfm base;
};

struct crypto_async_request;
struct ahash_request {
    struct crypto_async_request base;
    unsigned int nbytes;
    struct scatterlist *src;
    u8 *result;
    void *priv;
    alignas(8) void *__ctx[];
};

struct ahash_alg {
    int (*init)(struct ahash_request *req);
    int (*update)(struct ahash_request *req);
    int (*final)(struct ahash_request *req);
    int (*finup)(struct ahash_request *req);
    int (*digest)(struct ahash_request *req);
    int (*export_)(struct ahash_request *req, void *out);
    int (*import)(struct ahash_request *req, const void *in);
    int (*setkey)(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
    int (*init_tfm)(struct crypto_ahash *tfm);
    void (*exit_tfm)(struct crypto_ahash *tfm);
    int (*clone_tfm)(struct crypto_ahash *dst, struct crypto_ahash *src);
    struct hash_alg_common halg;
};

struct crypto_ahash {
    int (*init)(struct ahash_request *req);
    int (*update)(struct ahash_request *req);
    int (*final)(struct ahash_request *req);
    int (*finup)(struct ahash_request *req);
    int (*digest)(struct ahash_request *req);
    int (*export_)(struct ahash_request *req, void *out);
    int (*import)(struct ahash_request *req, const void *in);
    int (*setkey)(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
    unsigned int statesize;
    unsigned int reqsize;
    alignas(8) struct crypto_tfm base;
};

struct crypto_hash_walk {
    char *data;
    unsigned int offset;
    unsigned int alignmask;
    struct page *pg;
    unsigned int entrylen;
    unsigned int total;
    struct scatterlist *sg;
    unsigned int flags;
};

struct shash_instance {
    void (*free)(struct shash_instance *inst);
    union {
        struct {
            char head[offsetof(struct shash_alg, base)];
            struct crypto_instance base;
        } s;
        struct shash_alg alg;
    };
};

struct crypto_shash_spawn {
    struct crypto_spawn base;
};

extern const struct crypto_type crypto_shash_type;
extern const struct crypto_type crypto_ahash_type;

static inline struct crypto_shash *__crypto_shash_cast(struct crypto_tfm *tfm)
{
    return container_of(tfm, struct crypto_shash, base);
}
static inline struct crypto_tfm *crypto_shash_tfm(struct crypto_shash *tfm) { return &tfm->base; }
static inline struct shash_alg *__crypto_shash_alg(struct crypto_alg *alg)
{
    return container_of(alg, struct shash_alg, base);
}
static inline struct shash_alg *crypto_shash_alg(struct crypto_shash *tfm)
{
    return __crypto_shash_alg(crypto_shash_tfm(tfm)->__crt_alg);
}
static inline void *crypto_shash_ctx(struct crypto_shash *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline unsigned int crypto_shash_digestsize(struct crypto_shash *tfm)
{
    return crypto_shash_alg(tfm)->digestsize;
}
static inline unsigned int crypto_shash_statesize(struct crypto_shash *tfm)
{
    return crypto_shash_alg(tfm)->statesize;
}
static inline unsigned int crypto_shash_blocksize(struct crypto_shash *tfm)
{
    return crypto_shash_tfm(tfm)->__crt_alg->cra_blocksize;
}
static inline unsigned int crypto_shash_alignmask(struct crypto_shash *tfm)
{
    return crypto_shash_tfm(tfm)->__crt_alg->cra_alignmask;
}
static inline unsigned int crypto_shash_descsize(struct crypto_shash *tfm) { return tfm->descsize; }
static inline void *shash_desc_ctx(struct shash_desc *desc) { return desc->__ctx; }
static inline u32 crypto_shash_get_flags(struct crypto_shash *tfm) { return crypto_tfm_get_flags(&tfm->base); }

static inline struct crypto_tfm *crypto_ahash_tfm(struct crypto_ahash *tfm) { return &tfm->base; }
static inline struct crypto_ahash *__crypto_ahash_cast(struct crypto_tfm *tfm)
{
    return container_of(tfm, struct crypto_ahash, base);
}
static inline unsigned int crypto_ahash_digestsize(struct crypto_ahash *tfm)
{
    return container_of(tfm->base.__crt_alg, struct hash_alg_common, base)->digestsize;
}
static inline unsigned int crypto_ahash_reqsize(struct crypto_ahash *tfm) { return tfm->reqsize; }
static inline void *ahash_request_ctx(struct ahash_request *req) { return req->__ctx; }
static inline struct crypto_ahash *crypto_ahash_reqtfm(struct ahash_request *req)
{
    return __crypto_ahash_cast(req->base.tfm);
}
static inline void *crypto_ahash_ctx(struct crypto_ahash *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline void ahash_request_set_tfm(struct ahash_request *req, struct crypto_ahash *tfm)
{
    req->base.tfm = crypto_ahash_tfm(tfm);
}
static inline void ahash_request_set_callback(struct ahash_request *req, u32 flags,
                                              void (*compl_)(void *data, int err), void *data)
{
    req->base.complete = compl_;
    req->base.data = data;
    req->base.flags = flags;
}
static inline void ahash_request_set_crypt(struct ahash_request *req, struct scatterlist *src, u8 *result,
                                           unsigned int nbytes)
{
    req->src = src;
    req->nbytes = nbytes;
    req->result = result;
}
struct ahash_request *ahash_request_alloc(struct crypto_ahash *tfm, gfp_t gfp);
void ahash_request_free(struct ahash_request *req);

// Registration.
[[nodiscard]] int crypto_register_shash(struct shash_alg *alg);
void crypto_unregister_shash(struct shash_alg *alg);
[[nodiscard]] int crypto_register_shashes(struct shash_alg *algs, int count);
void crypto_unregister_shashes(struct shash_alg *algs, int count);
[[nodiscard]] int crypto_register_ahash(struct ahash_alg *alg);
void crypto_unregister_ahash(struct ahash_alg *alg);
int hash_prepare_alg(struct hash_alg_common *alg);
bool crypto_hash_alg_has_setkey(struct hash_alg_common *halg);
int shash_register_instance(struct crypto_template *tmpl, struct shash_instance *inst);
void shash_free_singlespawn_instance(struct shash_instance *inst);
int crypto_grab_shash(struct crypto_shash_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type,
                      u32 mask);
static inline void crypto_drop_shash(struct crypto_shash_spawn *spawn) { crypto_drop_spawn(&spawn->base); }
static inline struct shash_alg *crypto_spawn_shash_alg(struct crypto_shash_spawn *spawn)
{
    return __crypto_shash_alg(spawn->base.alg);
}
static inline struct crypto_shash *crypto_spawn_shash(struct crypto_shash_spawn *spawn)
{
    return static_cast<struct crypto_shash *>(crypto_spawn_tfm2(&spawn->base));
}
static inline struct crypto_instance *shash_crypto_instance(struct shash_instance *inst) { return &inst->s.base; }
static inline void *shash_instance_ctx(struct shash_instance *inst)
{
    return crypto_instance_ctx(shash_crypto_instance(inst));
}
static inline struct shash_instance *shash_alg_instance(struct crypto_shash *shash)
{
    return container_of(crypto_shash_tfm(shash)->__crt_alg, struct shash_instance, alg.base);
}

// Transforms and operations.
struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask);
static inline void crypto_free_shash(struct crypto_shash *tfm)
{
    if (!IS_ERR_OR_NULL(tfm))
        crypto_destroy_tfm(tfm, crypto_shash_tfm(tfm));
}
int crypto_has_shash(const char *alg_name, u32 type, u32 mask);
struct crypto_shash *crypto_clone_shash(struct crypto_shash *tfm);
int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);
int crypto_shash_init(struct shash_desc *desc);
int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int crypto_shash_final(struct shash_desc *desc, u8 *out);
int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
int crypto_shash_export(struct shash_desc *desc, void *out);
int crypto_shash_import(struct shash_desc *desc, const void *in);
int crypto_shash_tfm_digest(struct crypto_shash *tfm, const u8 *data, unsigned int len, u8 *out);

struct crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask);
static inline void crypto_free_ahash(struct crypto_ahash *tfm)
{
    if (!IS_ERR_OR_NULL(tfm))
        crypto_destroy_tfm(tfm, crypto_ahash_tfm(tfm));
}
int crypto_has_ahash(const char *alg_name, u32 type, u32 mask);
int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
int crypto_ahash_init(struct ahash_request *req);
int crypto_ahash_update(struct ahash_request *req);
int crypto_ahash_final(struct ahash_request *req);
int crypto_ahash_finup(struct ahash_request *req);
int crypto_ahash_digest(struct ahash_request *req);
int crypto_ahash_export(struct ahash_request *req, void *out);
int crypto_ahash_import(struct ahash_request *req, const void *in);
int shash_ahash_update(struct ahash_request *req, struct shash_desc *desc);
int shash_ahash_finup(struct ahash_request *req, struct shash_desc *desc);
int shash_ahash_digest(struct ahash_request *req, struct shash_desc *desc);
int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk);
int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err);
