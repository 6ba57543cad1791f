// The request-based hash interface. Every hash here is synchronous, so an
// asynchronous transform runs an shash through an adapter whose request
// context is an shash descriptor; the scatterlist is walked piecewise.
#include <norix/crypto/hash.h>
#include <norix/scatterlist.h>
#include <norix/highmem.h>
#include <norix/seq_file.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/printk.h>
#include <norix/bug.h>

static int hash_walk_next(struct crypto_hash_walk *walk)
{
    unsigned int offset = walk->offset;
    unsigned int nbytes = min(walk->entrylen, (unsigned int)PAGE_SIZE - offset);

    walk->data = static_cast<char *>(kmap_local_page(walk->pg));
    walk->data += offset;
    if (offset & walk->alignmask) {
        unsigned int unaligned = walk->alignmask + 1 - (offset & walk->alignmask);
        if (nbytes > unaligned)
            nbytes = unaligned;
    }
    walk->entrylen -= nbytes;
    return nbytes;
}

static int hash_walk_new_entry(struct crypto_hash_walk *walk)
{
    struct scatterlist *sg = walk->sg;
    walk->offset = sg->offset;
    walk->pg = sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT);
    walk->offset = offset_in_page(walk->offset);
    walk->entrylen = sg->length;
    if (walk->entrylen > walk->total)
        walk->entrylen = walk->total;
    walk->total -= walk->entrylen;
    return hash_walk_next(walk);
}

int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err)
{
    unsigned int alignmask = walk->alignmask;
    walk->data -= walk->offset;
    if (walk->entrylen && (walk->offset & alignmask) && !err) {
        walk->offset = ALIGN(walk->offset, alignmask + 1);
        unsigned int nbytes = min(walk->entrylen, (unsigned int)PAGE_SIZE - walk->offset);
        walk->entrylen -= nbytes;
        walk->data += walk->offset;
        return nbytes;
    }
    kunmap_local(walk->data);
    if (err)
        return err;
    if (walk->entrylen) {
        walk->offset = 0;
        walk->pg++;
        return hash_walk_next(walk);
    }
    if (!walk->total)
        return 0;
    walk->sg = sg_next(walk->sg);
    return hash_walk_new_entry(walk);
}

int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk)
{
    walk->total = req->nbytes;
    if (!walk->total) {
        walk->entrylen = 0;
        return 0;
    }
    walk->alignmask = crypto_tfm_alg_alignmask(req->base.tfm);
    walk->sg = req->src;
    walk->flags = req->base.flags;
    return hash_walk_new_entry(walk);
}

int shash_ahash_update(struct ahash_request *req, struct shash_desc *desc)
{
    struct crypto_hash_walk walk;
    int nbytes;
    for (nbytes = crypto_hash_walk_first(req, &walk); nbytes > 0;
         nbytes = crypto_hash_walk_done(&walk, nbytes))
        nbytes = crypto_shash_update(desc, reinterpret_cast<u8 *>(walk.data), nbytes);
    return nbytes;
}

int shash_ahash_finup(struct ahash_request *req, struct shash_desc *desc)
{
    struct crypto_hash_walk walk;
    int nbytes = crypto_hash_walk_first(req, &walk);
    if (!nbytes)
        return crypto_shash_final(desc, req->result);
    do {
        nbytes = (walk.entrylen || walk.total)
                     ? crypto_shash_update(desc, reinterpret_cast<u8 *>(walk.data), nbytes)
                     : crypto_shash_finup(desc, reinterpret_cast<u8 *>(walk.data), nbytes, req->result);
        nbytes = crypto_hash_walk_done(&walk, nbytes);
    } while (nbytes > 0);
    return nbytes;
}

int shash_ahash_digest(struct ahash_request *req, struct shash_desc *desc)
{
    unsigned int nbytes = req->nbytes;
    struct scatterlist *sg = req->src;
    unsigned int offset;
    if (nbytes && (sg = req->src, offset = sg->offset, nbytes <= min(sg->length, (unsigned int)PAGE_SIZE - offset))) {
        void *data = kmap_local_page(sg_page(sg));
        int err = crypto_shash_digest(desc, static_cast<u8 *>(data) + offset, nbytes, req->result);
        kunmap_local(data);
        return err;
    }
    int err = crypto_shash_init(desc);
    return err ?: shash_ahash_finup(req, desc);
}

static struct crypto_shash **ahash_inner(struct crypto_ahash *tfm)
{
    return static_cast<struct crypto_shash **>(crypto_ahash_ctx(tfm));
}

static struct shash_desc *ahash_desc(struct ahash_request *req)
{
    auto *desc = static_cast<struct shash_desc *>(ahash_request_ctx(req));
    desc->tfm = *ahash_inner(crypto_ahash_reqtfm(req));
    return desc;
}

static int shash_async_init(struct ahash_request *req) { return crypto_shash_init(ahash_desc(req)); }
static int shash_async_update(struct ahash_request *req) { return shash_ahash_update(req, ahash_desc(req)); }
static int shash_async_final(struct ahash_request *req) { return crypto_shash_final(ahash_desc(req), req->result); }
static int shash_async_finup(struct ahash_request *req) { return shash_ahash_finup(req, ahash_desc(req)); }
static int shash_async_digest(struct ahash_request *req) { return shash_ahash_digest(req, ahash_desc(req)); }
static int shash_async_export(struct ahash_request *req, void *out)
{
    return crypto_shash_export(ahash_desc(req), out);
}
static int shash_async_import(struct ahash_request *req, const void *in)
{
    return crypto_shash_import(ahash_desc(req), in);
}
static int shash_async_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
    return crypto_shash_setkey(*ahash_inner(tfm), key, keylen);
}
static int ahash_nosetkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen) { return -ENOSYS; }

static void crypto_exit_shash_ops_async(struct crypto_tfm *tfm)
{
    crypto_free_shash(*static_cast<struct crypto_shash **>(crypto_tfm_ctx(tfm)));
}

static int crypto_init_shash_ops_async(struct crypto_tfm *tfm)
{
    struct crypto_alg *calg = tfm->__crt_alg;
    struct shash_alg *alg = __crypto_shash_alg(calg);
    struct crypto_ahash *crt = __crypto_ahash_cast(tfm);

    if (!crypto_mod_get(calg))
        return -EAGAIN;
    auto *mem = static_cast<char *>(crypto_create_tfm_node(calg, &crypto_shash_type, -1));
    if (IS_ERR(mem)) {
        crypto_mod_put(calg);
        return PTR_ERR(mem);
    }
    auto *shash = reinterpret_cast<struct crypto_shash *>(mem);
    *static_cast<struct crypto_shash **>(crypto_tfm_ctx(tfm)) = shash;
    tfm->exit = crypto_exit_shash_ops_async;

    crt->init = shash_async_init;
    crt->update = shash_async_update;
    crt->final = shash_async_final;
    crt->finup = shash_async_finup;
    crt->digest = shash_async_digest;
    if (crypto_hash_alg_has_setkey(&alg->halg))
        crt->setkey = shash_async_setkey;
    crt->export_ = shash_async_export;
    crt->import = shash_async_import;
    crypto_tfm_set_flags(tfm, crypto_shash_get_flags(shash) & CRYPTO_TFM_NEED_KEY);
    crt->reqsize = sizeof(struct shash_desc) + crypto_shash_descsize(shash);
    return 0;
}

static int crypto_ahash_init_tfm(struct crypto_tfm *tfm)
{
    struct crypto_ahash *hash = __crypto_ahash_cast(tfm);
    struct ahash_alg *alg = container_of(tfm->__crt_alg, struct ahash_alg, halg.base);

    hash->setkey = ahash_nosetkey;
    hash->statesize = container_of(tfm->__crt_alg, struct hash_alg_common, base)->statesize;
    if (tfm->__crt_alg->cra_type == &crypto_shash_type)
        return crypto_init_shash_ops_async(tfm);

    hash->init = alg->init;
    hash->update = alg->update;
    hash->final = alg->final;
    hash->finup = alg->finup;
    hash->digest = alg->digest;
    hash->export_ = alg->export_;
    hash->import = alg->import;
    if (alg->setkey) {
        hash->setkey = alg->setkey;
        if (!(tfm->__crt_alg->cra_flags & CRYPTO_ALG_OPTIONAL_KEY))
            crypto_tfm_set_flags(tfm, CRYPTO_TFM_NEED_KEY);
    }
    if (alg->exit_tfm)
        tfm->exit = [](struct crypto_tfm *t) {
            container_of(t->__crt_alg, struct ahash_alg, halg.base)->exit_tfm(__crypto_ahash_cast(t));
        };
    return alg->init_tfm ? alg->init_tfm(hash) : 0;
}

static unsigned int crypto_ahash_extsize(struct crypto_alg *alg)
{
    if (alg->cra_type == &crypto_shash_type)
        return sizeof(struct crypto_shash *);
    return crypto_alg_extsize(alg);
}

static void crypto_ahash_show(struct seq_file *m, struct crypto_alg *alg)
{
    seq_printf(m, "type         : ahash\n");
    seq_printf(m, "async        : %s\n", alg->cra_flags & CRYPTO_ALG_ASYNC ? "yes" : "no");
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "digestsize   : %u\n", container_of(alg, struct hash_alg_common, base)->digestsize);
}

const struct crypto_type crypto_ahash_type = {
    .extsize = crypto_ahash_extsize,
    .init_tfm = crypto_ahash_init_tfm,
    .show = crypto_ahash_show,
    .type = CRYPTO_ALG_TYPE_AHASH,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_HASH_MASK,
    .tfmsize = offsetof(struct crypto_ahash, base),
};

struct crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask)
{
    return static_cast<struct crypto_ahash *>(crypto_alloc_tfm_node(alg_name, &crypto_ahash_type, type, mask, -1));
}

int crypto_has_ahash(const char *alg_name, u32 type, u32 mask)
{
    return crypto_type_has_alg(alg_name, &crypto_ahash_type, type, mask);
}

int crypto_register_ahash(struct ahash_alg *alg)
{
    struct crypto_alg *base = &alg->halg.base;
    if (alg->halg.statesize == 0)
        return -EINVAL;
    int err = hash_prepare_alg(&alg->halg);
    if (err)
        return err;
    base->cra_type = &crypto_ahash_type;
    base->cra_flags |= CRYPTO_ALG_TYPE_AHASH;
    return crypto_register_alg(base);
}

void crypto_unregister_ahash(struct ahash_alg *alg) { crypto_unregister_alg(&alg->halg.base); }

struct ahash_request *ahash_request_alloc(struct crypto_ahash *tfm, gfp_t gfp)
{
    auto *req = static_cast<struct ahash_request *>(
        kzalloc(sizeof(struct ahash_request) + crypto_ahash_reqsize(tfm), gfp));
    if (req)
        ahash_request_set_tfm(req, tfm);
    return req;
}

void ahash_request_free(struct ahash_request *req) { kfree_sensitive(req); }

int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
    int err = tfm->setkey(tfm, key, keylen);
    if (err) {
        if (tfm->setkey != ahash_nosetkey && !(tfm->base.__crt_alg->cra_flags & CRYPTO_ALG_OPTIONAL_KEY))
            crypto_tfm_set_flags(&tfm->base, CRYPTO_TFM_NEED_KEY);
        return err;
    }
    crypto_tfm_clear_flags(&tfm->base, CRYPTO_TFM_NEED_KEY);
    return 0;
}

static bool ahash_needkey(struct ahash_request *req)
{
    return crypto_tfm_get_flags(req->base.tfm) & CRYPTO_TFM_NEED_KEY;
}

// A result that breaks the alignment mask is produced in an aligned buffer
// and copied out; every hash here completes synchronously.
template <typename Op>
static int ahash_aligned_result(struct ahash_request *req, Op op)
{
    struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
    unsigned long alignmask = crypto_tfm_alg_alignmask(&tfm->base);
    if (!(reinterpret_cast<unsigned long>(req->result) & alignmask))
        return op(req);
    alignas(CRYPTO_MINALIGN) u8 buf[HASH_MAX_DIGESTSIZE];
    u8 *result = req->result;
    req->result = buf;
    int err = op(req);
    req->result = result;
    if (!err)
        memcpy(result, buf, crypto_ahash_digestsize(tfm));
    memzero_explicit(buf, sizeof(buf));
    return err;
}

int crypto_ahash_init(struct ahash_request *req)
{
    if (ahash_needkey(req))
        return -ENOKEY;
    return crypto_ahash_reqtfm(req)->init(req);
}

int crypto_ahash_update(struct ahash_request *req) { return crypto_ahash_reqtfm(req)->update(req); }

int crypto_ahash_final(struct ahash_request *req)
{
    return ahash_aligned_result(req, [](struct ahash_request *r) { return crypto_ahash_reqtfm(r)->final(r); });
}

int crypto_ahash_finup(struct ahash_request *req)
{
    return ahash_aligned_result(req, [](struct ahash_request *r) {
        struct crypto_ahash *tfm = crypto_ahash_reqtfm(r);
        if (tfm->finup)
            return tfm->finup(r);
        return tfm->update(r) ?: tfm->final(r);
    });
}

int crypto_ahash_digest(struct ahash_request *req)
{
    if (ahash_needkey(req))
        return -ENOKEY;
    return ahash_aligned_result(req, [](struct ahash_request *r) { return crypto_ahash_reqtfm(r)->digest(r); });
}

int crypto_ahash_export(struct ahash_request *req, void *out) { return crypto_ahash_reqtfm(req)->export_(req, out); }

int crypto_ahash_import(struct ahash_request *req, const void *in)
{
    if (ahash_needkey(req))
        return -ENOKEY;
    return crypto_ahash_reqtfm(req)->import(req, in);
}
