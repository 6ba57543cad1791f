// The "hmac" template (RFC 2104) over any unkeyed synchronous hash. The
// inner and outer pad states are precomputed at setkey and imported at
// init and final.
#include <norix/crypto/hash.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/init.h>

struct hmac_ctx {
    struct crypto_shash *hash;
};

static inline unsigned int hmac_ss(struct crypto_shash *parent)
{
    return ALIGN(crypto_shash_statesize(parent), crypto_shash_alignmask(parent) + 1);
}

static u8 *hmac_ipad(struct crypto_shash *tfm)
{
    unsigned long mask = crypto_shash_alignmask(tfm);
    return reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<unsigned long>(crypto_shash_ctx(tfm)), mask + 1));
}
static u8 *hmac_opad(struct crypto_shash *tfm) { return hmac_ipad(tfm) + hmac_ss(tfm); }

// The inner transform follows the two pad states at the next 64-byte
// offset of the context.
static struct hmac_ctx *hmac_ctx(struct crypto_shash *tfm)
{
    return reinterpret_cast<struct hmac_ctx *>(hmac_ipad(tfm) + ALIGN(2 * hmac_ss(tfm), CRYPTO_MINALIGN));
}

static int hmac_setkey(struct crypto_shash *parent, const u8 *inkey, unsigned int keylen)
{
    int bs = crypto_shash_blocksize(parent);
    int ds = crypto_shash_digestsize(parent);
    int ss = crypto_shash_statesize(parent);
    u8 *ipad = hmac_ipad(parent);
    u8 *opad = hmac_opad(parent);
    struct crypto_shash *hash = hmac_ctx(parent)->hash;
    SHASH_DESC_ON_STACK(shash, hash);
    int err;

    shash->tfm = hash;
    if (keylen > (unsigned int)bs) {
        err = crypto_shash_digest(shash, inkey, keylen, ipad);
        if (err)
            return err;
        keylen = ds;
    } else if (keylen) {
        memcpy(ipad, inkey, keylen);
    }
    memset(ipad + keylen, 0, bs - keylen);
    memcpy(opad, ipad, bs);
    for (int i = 0; i < bs; i++) {
        ipad[i] ^= 0x36;
        opad[i] ^= 0x5c;
    }
    err = crypto_shash_init(shash) ?: crypto_shash_update(shash, ipad, bs) ?: crypto_shash_export(shash, ipad) ?:
          crypto_shash_init(shash) ?: crypto_shash_update(shash, opad, bs) ?: crypto_shash_export(shash, opad);
    memzero_explicit(shash, sizeof(*shash) + crypto_shash_descsize(hash));
    (void)ss;
    return err;
}

static struct shash_desc *hmac_inner(struct shash_desc *pdesc)
{
    return static_cast<struct shash_desc *>(shash_desc_ctx(pdesc));
}

static int hmac_export(struct shash_desc *pdesc, void *out) { return crypto_shash_export(hmac_inner(pdesc), out); }

static int hmac_import(struct shash_desc *pdesc, const void *in)
{
    struct shash_desc *desc = hmac_inner(pdesc);
    desc->tfm = hmac_ctx(pdesc->tfm)->hash;
    return crypto_shash_import(desc, in);
}

static int hmac_init(struct shash_desc *pdesc) { return hmac_import(pdesc, hmac_ipad(pdesc->tfm)); }

static int hmac_update(struct shash_desc *pdesc, const u8 *data, unsigned int nbytes)
{
    return crypto_shash_update(hmac_inner(pdesc), data, nbytes);
}

static int hmac_final(struct shash_desc *pdesc, u8 *out)
{
    struct crypto_shash *parent = pdesc->tfm;
    int ds = crypto_shash_digestsize(parent);
    struct shash_desc *desc = hmac_inner(pdesc);
    return crypto_shash_final(desc, out) ?: crypto_shash_import(desc, hmac_opad(parent)) ?:
           crypto_shash_finup(desc, out, ds, out);
}

static int hmac_finup(struct shash_desc *pdesc, const u8 *data, unsigned int nbytes, u8 *out)
{
    struct crypto_shash *parent = pdesc->tfm;
    int ds = crypto_shash_digestsize(parent);
    struct shash_desc *desc = hmac_inner(pdesc);
    return crypto_shash_finup(desc, data, nbytes, out) ?: crypto_shash_import(desc, hmac_opad(parent)) ?:
           crypto_shash_finup(desc, out, ds, out);
}

static int hmac_init_tfm(struct crypto_shash *parent)
{
    struct shash_instance *inst = shash_alg_instance(parent);
    auto *spawn = static_cast<struct crypto_shash_spawn *>(shash_instance_ctx(inst));
    struct crypto_shash *hash = crypto_spawn_shash(spawn);
    if (IS_ERR(hash))
        return PTR_ERR(hash);
    parent->descsize = sizeof(struct shash_desc) + crypto_shash_descsize(hash);
    hmac_ctx(parent)->hash = hash;
    return 0;
}

static int hmac_clone_tfm(struct crypto_shash *dst, struct crypto_shash *src)
{
    struct crypto_shash *hash = crypto_clone_shash(hmac_ctx(src)->hash);
    if (IS_ERR(hash))
        return PTR_ERR(hash);
    hmac_ctx(dst)->hash = hash;
    memcpy(hmac_ipad(dst), hmac_ipad(src), 2 * hmac_ss(src));
    return 0;
}

static void hmac_exit_tfm(struct crypto_shash *parent) { crypto_free_shash(hmac_ctx(parent)->hash); }

static int hmac_create(struct crypto_template *tmpl, struct rtattr **tb)
{
    struct shash_instance *inst;
    struct crypto_shash_spawn *spawn;
    struct crypto_alg *alg;
    struct shash_alg *salg;
    u32 mask;
    int ds, ss;

    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SHASH, &mask);
    if (err)
        return err;
    inst = static_cast<struct shash_instance *>(kzalloc(sizeof(*inst) + sizeof(*spawn), GFP_KERNEL));
    if (!inst)
        return -ENOMEM;
    spawn = static_cast<struct crypto_shash_spawn *>(shash_instance_ctx(inst));

    err = crypto_grab_shash(spawn, shash_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
    if (err)
        goto err_free_inst;
    salg = crypto_spawn_shash_alg(spawn);
    alg = &salg->base;

    // A keyed inner hash, or one whose digest or state does not fit the
    // pad arithmetic, cannot make an HMAC.
    err = -EINVAL;
    if (crypto_hash_alg_has_setkey(&salg->halg))
        goto err_free_inst;
    ds = salg->digestsize;
    ss = salg->statesize;
    if (ds > (int)alg->cra_blocksize || ss < (int)alg->cra_blocksize)
        goto err_free_inst;

    err = crypto_inst_setname(shash_crypto_instance(inst), tmpl->name, alg);
    if (err)
        goto err_free_inst;

    ss = ALIGN(ss, alg->cra_alignmask + 1);
    inst->alg.digestsize = ds;
    inst->alg.statesize = ss;
    inst->alg.base.cra_priority = alg->cra_priority;
    inst->alg.base.cra_blocksize = alg->cra_blocksize;
    inst->alg.base.cra_alignmask = alg->cra_alignmask;
    inst->alg.base.cra_ctxsize = sizeof(struct hmac_ctx) + ALIGN(ss * 2, CRYPTO_MINALIGN);

    inst->alg.init = hmac_init;
    inst->alg.update = hmac_update;
    inst->alg.final = hmac_final;
    inst->alg.finup = hmac_finup;
    inst->alg.export_ = hmac_export;
    inst->alg.import = hmac_import;
    inst->alg.setkey = hmac_setkey;
    inst->alg.init_tfm = hmac_init_tfm;
    inst->alg.clone_tfm = hmac_clone_tfm;
    inst->alg.exit_tfm = hmac_exit_tfm;
    inst->free = shash_free_singlespawn_instance;

    err = shash_register_instance(tmpl, inst);
    if (err) {
    err_free_inst:
        shash_free_singlespawn_instance(inst);
    }
    return err;
}

static struct crypto_template hmac_tmpl = {
    .create = hmac_create,
    .name = "hmac",
};

int __init hmac_module_init(void) { return crypto_register_template(&hmac_tmpl); }
void hmac_module_exit(void) { crypto_unregister_template(&hmac_tmpl); }
subsys_initcall(hmac_module_init);
