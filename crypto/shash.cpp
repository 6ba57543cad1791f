// Synchronous hashes: registration checks and defaults, the operations with
// their alignment bounces and the key-needed rule, and transform set-up.
#include <norix/crypto/hash.h>
#include <norix/seq_file.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/printk.h>
#include <norix/bug.h>

static int shash_no_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen) { return -ENOSYS; }

static bool crypto_shash_alg_has_setkey(struct shash_alg *alg) { return alg->setkey != shash_no_setkey; }

bool crypto_hash_alg_has_setkey(struct hash_alg_common *halg)
{
    struct crypto_alg *alg = &halg->base;
    if (alg->cra_type == &crypto_shash_type)
        return crypto_shash_alg_has_setkey(__crypto_shash_alg(alg));
    if (alg->cra_type == &crypto_ahash_type)
        return container_of(halg, struct ahash_alg, halg)->setkey != nullptr;
    return false;
}

static void shash_set_needkey(struct crypto_shash *tfm, struct shash_alg *alg)
{
    if (crypto_shash_alg_has_setkey(alg) && !(alg->base.cra_flags & CRYPTO_ALG_OPTIONAL_KEY))
        crypto_tfm_set_flags(crypto_shash_tfm(tfm), CRYPTO_TFM_NEED_KEY);
}

static int shash_setkey_unaligned(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
    struct shash_alg *shash = crypto_shash_alg(tfm);
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    size_t absize = keylen + (alignmask & ~(CRYPTO_MINALIGN - 1));
    u8 *buffer = static_cast<u8 *>(kmalloc(absize, GFP_ATOMIC));
    if (!buffer)
        return -ENOMEM;
    u8 *alignbuffer = reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<unsigned long>(buffer), alignmask + 1));
    memcpy(alignbuffer, key, keylen);
    int err = shash->setkey(tfm, alignbuffer, keylen);
    kfree_sensitive(buffer);
    return err;
}

int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
    struct shash_alg *shash = crypto_shash_alg(tfm);
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    int err;
    if (reinterpret_cast<unsigned long>(key) & alignmask)
        err = shash_setkey_unaligned(tfm, key, keylen);
    else
        err = shash->setkey(tfm, key, keylen);
    if (err) {
        shash_set_needkey(tfm, shash);
        return err;
    }
    crypto_shash_tfm(tfm)->crt_flags &= ~CRYPTO_TFM_NEED_KEY;
    return 0;
}

static int shash_update_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    struct crypto_shash *tfm = desc->tfm;
    struct shash_alg *shash = crypto_shash_alg(tfm);
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    unsigned int unaligned_len = alignmask + 1 - (reinterpret_cast<unsigned long>(data) & alignmask);
    alignas(8) u8 ubuf[126];
    u8 *buf = reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<unsigned long>(ubuf), alignmask + 1));

    if (WARN_ON(buf + unaligned_len > ubuf + sizeof(ubuf)))
        return -EINVAL;
    if (unaligned_len > len)
        unaligned_len = len;
    memcpy(buf, data, unaligned_len);
    int err = shash->update(desc, buf, unaligned_len);
    memzero_explicit(buf, unaligned_len);
    return err ?: shash->update(desc, data + unaligned_len, len - unaligned_len);
}

int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    struct crypto_shash *tfm = desc->tfm;
    if (reinterpret_cast<unsigned long>(data) & crypto_shash_alignmask(tfm))
        return shash_update_unaligned(desc, data, len);
    return crypto_shash_alg(tfm)->update(desc, data, len);
}

static int shash_final_unaligned(struct shash_desc *desc, u8 *out)
{
    struct crypto_shash *tfm = desc->tfm;
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    struct shash_alg *shash = crypto_shash_alg(tfm);
    unsigned int ds = crypto_shash_digestsize(tfm);
    alignas(8) u8 ubuf[127];
    u8 *buf = reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<unsigned long>(ubuf), alignmask + 1));

    if (WARN_ON(buf + ds > ubuf + sizeof(ubuf)))
        return -EINVAL;
    int err = shash->final(desc, buf);
    if (!err)
        memcpy(out, buf, ds);
    memzero_explicit(buf, sizeof(ubuf) - (buf - ubuf));
    return err;
}

int crypto_shash_final(struct shash_desc *desc, u8 *out)
{
    struct crypto_shash *tfm = desc->tfm;
    if (reinterpret_cast<unsigned long>(out) & crypto_shash_alignmask(tfm))
        return shash_final_unaligned(desc, out);
    return crypto_shash_alg(tfm)->final(desc, out);
}

static int shash_finup_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    return crypto_shash_update(desc, data, len) ?: crypto_shash_final(desc, out);
}

int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    struct crypto_shash *tfm = desc->tfm;
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    if ((reinterpret_cast<unsigned long>(data) | reinterpret_cast<unsigned long>(out)) & alignmask)
        return shash_finup_unaligned(desc, data, len, out);
    return crypto_shash_alg(tfm)->finup(desc, data, len, out);
}

int crypto_shash_init(struct shash_desc *desc)
{
    struct crypto_shash *tfm = desc->tfm;
    if (crypto_shash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    return crypto_shash_alg(tfm)->init(desc);
}

int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    struct crypto_shash *tfm = desc->tfm;
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    if (crypto_shash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    if ((reinterpret_cast<unsigned long>(data) | reinterpret_cast<unsigned long>(out)) & alignmask)
        return crypto_shash_alg(tfm)->init(desc) ?: shash_finup_unaligned(desc, data, len, out);
    return crypto_shash_alg(tfm)->digest(desc, data, len, out);
}

int crypto_shash_tfm_digest(struct crypto_shash *tfm, const u8 *data, unsigned int len, u8 *out)
{
    SHASH_DESC_ON_STACK(desc, tfm);
    desc->tfm = tfm;
    int err = crypto_shash_digest(desc, data, len, out);
    memzero_explicit(desc, sizeof(*desc) + crypto_shash_descsize(tfm));
    return err;
}

int crypto_shash_export(struct shash_desc *desc, void *out)
{
    return crypto_shash_alg(desc->tfm)->export_(desc, out);
}

int crypto_shash_import(struct shash_desc *desc, const void *in)
{
    struct crypto_shash *tfm = desc->tfm;
    if (crypto_shash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    return crypto_shash_alg(tfm)->import(desc, in);
}

static int shash_default_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    struct shash_alg *shash = crypto_shash_alg(desc->tfm);
    return shash->update(desc, data, len) ?: shash->final(desc, out);
}

static int shash_default_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    struct shash_alg *shash = crypto_shash_alg(desc->tfm);
    return shash->init(desc) ?: shash->finup(desc, data, len, out);
}

static int shash_default_export(struct shash_desc *desc, void *out)
{
    memcpy(out, shash_desc_ctx(desc), crypto_shash_descsize(desc->tfm));
    return 0;
}

static int shash_default_import(struct shash_desc *desc, const void *in)
{
    memcpy(shash_desc_ctx(desc), in, crypto_shash_descsize(desc->tfm));
    return 0;
}

static void crypto_shash_exit_tfm(struct crypto_tfm *tfm)
{
    struct crypto_shash *hash = __crypto_shash_cast(tfm);
    crypto_shash_alg(hash)->exit_tfm(hash);
}

static int crypto_shash_init_tfm(struct crypto_tfm *tfm)
{
    struct crypto_shash *hash = __crypto_shash_cast(tfm);
    struct shash_alg *alg = crypto_shash_alg(hash);

    hash->descsize = alg->descsize;
    shash_set_needkey(hash, alg);
    if (alg->exit_tfm)
        tfm->exit = crypto_shash_exit_tfm;
    if (!alg->init_tfm)
        return 0;
    int err = alg->init_tfm(hash);
    if (err)
        return err;
    if (WARN_ON_ONCE(hash->descsize > HASH_MAX_DESCSIZE)) {
        if (alg->exit_tfm)
            alg->exit_tfm(hash);
        return -EINVAL;
    }
    return 0;
}

static void crypto_shash_free_instance(struct crypto_instance *inst)
{
    auto *shash = reinterpret_cast<struct shash_instance *>(container_of(inst, struct shash_instance, s.base));
    shash->free(shash);
}

static void crypto_shash_show(struct seq_file *m, struct crypto_alg *alg)
{
    struct shash_alg *salg = __crypto_shash_alg(alg);
    seq_printf(m, "type         : shash\n");
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "digestsize   : %u\n", salg->digestsize);
}

static unsigned int crypto_shash_extsize(struct crypto_alg *alg) { return crypto_alg_extsize(alg); }

const struct crypto_type crypto_shash_type = {
    .extsize = crypto_shash_extsize,
    .init_tfm = crypto_shash_init_tfm,
    .show = crypto_shash_show,
    .free = crypto_shash_free_instance,
    .type = CRYPTO_ALG_TYPE_SHASH,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = offsetof(struct crypto_shash, base),
};

int crypto_grab_shash(struct crypto_shash_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type,
                      u32 mask)
{
    spawn->base.frontend = &crypto_shash_type;
    return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask)
{
    return static_cast<struct crypto_shash *>(crypto_alloc_tfm_node(alg_name, &crypto_shash_type, type, mask, -1));
}

int crypto_has_shash(const char *alg_name, u32 type, u32 mask)
{
    return crypto_type_has_alg(alg_name, &crypto_shash_type, type, mask);
}

struct crypto_shash *crypto_clone_shash(struct crypto_shash *hash)
{
    struct crypto_tfm *tfm = crypto_shash_tfm(hash);
    struct shash_alg *alg = crypto_shash_alg(hash);

    if (!crypto_shash_alg_has_setkey(alg)) {
        if (!refcount_inc_not_zero(&tfm->refcnt))
            return static_cast<struct crypto_shash *>(ERR_PTR(-EOVERFLOW));
        return hash;
    }
    if (!alg->clone_tfm && (alg->init_tfm || alg->base.cra_init))
        return static_cast<struct crypto_shash *>(ERR_PTR(-ENOSYS));

    auto *nhash = static_cast<struct crypto_shash *>(crypto_clone_tfm(&crypto_shash_type, tfm));
    if (IS_ERR(nhash))
        return nhash;
    nhash->descsize = hash->descsize;
    if (alg->clone_tfm) {
        int err = alg->clone_tfm(nhash, hash);
        if (err) {
            crypto_free_shash(nhash);
            return static_cast<struct crypto_shash *>(ERR_PTR(err));
        }
    }
    return nhash;
}

int hash_prepare_alg(struct hash_alg_common *alg)
{
    if (alg->digestsize > HASH_MAX_DIGESTSIZE)
        return -EINVAL;
    alg->base.cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
    return 0;
}

static int shash_prepare_alg(struct shash_alg *alg)
{
    struct crypto_alg *base = &alg->halg.base;
    if (alg->descsize > HASH_MAX_DESCSIZE)
        return -EINVAL;
    if (base->cra_alignmask > 63)
        return -EINVAL;
    if ((alg->export_ && !alg->import) || (alg->import && !alg->export_))
        return -EINVAL;
    int err = hash_prepare_alg(&alg->halg);
    if (err)
        return err;
    base->cra_type = &crypto_shash_type;
    base->cra_flags |= CRYPTO_ALG_TYPE_SHASH;

    if (!alg->finup)
        alg->finup = shash_default_finup;
    if (!alg->digest)
        alg->digest = shash_default_digest;
    if (!alg->export_) {
        alg->export_ = shash_default_export;
        alg->import = shash_default_import;
        alg->halg.statesize = alg->descsize;
    }
    if (!alg->setkey)
        alg->setkey = shash_no_setkey;
    return 0;
}

int crypto_register_shash(struct shash_alg *alg)
{
    int err = shash_prepare_alg(alg);
    if (err)
        return err;
    return crypto_register_alg(&alg->base);
}

void crypto_unregister_shash(struct shash_alg *alg) { crypto_unregister_alg(&alg->base); }

int crypto_register_shashes(struct shash_alg *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int ret = crypto_register_shash(&algs[i]);
        if (ret) {
            while (--i >= 0)
                crypto_unregister_shash(&algs[i]);
            return ret;
        }
    }
    return 0;
}


void crypto_unregister_shashes(struct shash_alg *algs, int count)
{
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_shash(&algs[i]);
}

int shash_register_instance(struct crypto_template *tmpl, struct shash_instance *inst)
{
    if (WARN_ON(!inst->free))
        return -EINVAL;
    int err = shash_prepare_alg(&inst->alg);
    if (err)
        return err;
    return crypto_register_instance(tmpl, shash_crypto_instance(inst));
}

void shash_free_singlespawn_instance(struct shash_instance *inst)
{
    crypto_drop_spawn(static_cast<struct crypto_spawn *>(shash_instance_ctx(inst)));
    kfree(inst);
}
