// Algorithm lookup with placeholder entries (larvals) and the transforms
// made from the entries found.
#include <norix/crypto/algapi.h>
#include <norix/kmod.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/jiffies.h>
#include <norix/printk.h>
#include <norix/bug.h>

LIST_HEAD(crypto_alg_list);
DECLARE_RWSEM(crypto_alg_sem);
BLOCKING_NOTIFIER_HEAD(crypto_chain);

// Built-in algorithms have no module to pin, so only the entry is counted.
struct crypto_alg *crypto_mod_get(struct crypto_alg *alg) { return crypto_alg_get(alg); }

void crypto_alg_put(struct crypto_alg *alg)
{
    if (refcount_dec_and_test(&alg->cra_refcnt) && alg->cra_destroy)
        alg->cra_destroy(alg);
}

void crypto_mod_put(struct crypto_alg *alg) { crypto_alg_put(alg); }

static struct crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
    struct crypto_alg *q, *alg = nullptr;
    int best = -2;

    list_for_each_entry(q, &crypto_alg_list, cra_list) {
        if (crypto_is_moribund(q))
            continue;
        if ((q->cra_flags ^ type) & mask)
            continue;
        if (crypto_is_larval(q) && !crypto_is_test_larval(reinterpret_cast<crypto_larval *>(q)) &&
            reinterpret_cast<crypto_larval *>(q)->mask != mask)
            continue;
        bool exact = !strcmp(q->cra_driver_name, name);
        bool fuzzy = !strcmp(q->cra_name, name);
        if (!exact && !(fuzzy && q->cra_priority > best))
            continue;
        if (!crypto_mod_get(q))
            continue;
        best = q->cra_priority;
        if (alg)
            crypto_mod_put(alg);
        alg = q;
        if (exact)
            break;
    }
    return alg;
}

static void crypto_larval_destroy(struct crypto_alg *alg)
{
    auto *larval = reinterpret_cast<struct crypto_larval *>(alg);
    if (!IS_ERR_OR_NULL(larval->adult))
        crypto_mod_put(larval->adult);
    kfree(larval);
}

struct crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask)
{
    auto *larval = static_cast<struct crypto_larval *>(kzalloc(sizeof(struct crypto_larval), GFP_KERNEL));
    if (!larval)
        return static_cast<struct crypto_larval *>(ERR_PTR(-ENOMEM));
    INIT_LIST_HEAD(&larval->alg.cra_list);
    INIT_LIST_HEAD(&larval->alg.cra_users);
    larval->mask = mask;
    larval->alg.cra_flags = CRYPTO_ALG_LARVAL | type;
    larval->alg.cra_priority = -1;
    larval->alg.cra_destroy = crypto_larval_destroy;
    strscpy(larval->alg.cra_name, name, CRYPTO_MAX_ALG_NAME);
    init_completion(&larval->completion);
    return larval;
}

static struct crypto_alg *crypto_larval_wait(struct crypto_alg *alg, u32 type, u32 mask);

static struct crypto_alg *crypto_larval_add(const char *name, u32 type, u32 mask)
{
    struct crypto_larval *larval = crypto_larval_alloc(name, type, mask);
    if (IS_ERR(larval))
        return reinterpret_cast<struct crypto_alg *>(larval);
    refcount_set(&larval->alg.cra_refcnt, 2);

    down_write(&crypto_alg_sem);
    struct crypto_alg *alg = __crypto_alg_lookup(name, type, mask);
    if (!alg) {
        alg = &larval->alg;
        list_add(&alg->cra_list, &crypto_alg_list);
    }
    up_write(&crypto_alg_sem);

    if (alg != &larval->alg) {
        kfree(larval);
        if (crypto_is_larval(alg))
            alg = crypto_larval_wait(alg, type, mask);
    }
    return alg;
}

void crypto_larval_kill(struct crypto_larval *larval)
{
    bool unlinked;
    down_write(&crypto_alg_sem);
    unlinked = !list_empty(&larval->alg.cra_list);
    list_del_init(&larval->alg.cra_list);
    up_write(&crypto_alg_sem);
    complete_all(&larval->completion);
    if (unlinked)
        crypto_alg_put(&larval->alg);
}

static struct crypto_alg *crypto_larval_wait(struct crypto_alg *alg, u32 type, u32 mask)
{
    auto *larval = reinterpret_cast<struct crypto_larval *>(alg);
    long timeout = wait_for_completion_killable_timeout(&larval->completion, 60 * HZ);

    alg = larval->adult;
    if (timeout < 0)
        alg = static_cast<struct crypto_alg *>(ERR_PTR(-EINTR));
    else if (!timeout)
        alg = static_cast<struct crypto_alg *>(ERR_PTR(-ETIMEDOUT));
    else if (!alg)
        alg = static_cast<struct crypto_alg *>(ERR_PTR(-ENOENT));
    else if (IS_ERR(alg))
        ;
    else if ((crypto_is_test_larval(larval) && !(alg->cra_flags & CRYPTO_ALG_TESTED)) ||
             (alg->cra_flags & CRYPTO_ALG_SPAWN_ONLY))
        alg = static_cast<struct crypto_alg *>(ERR_PTR(-EAGAIN));
    else if (!crypto_mod_get(alg))
        alg = static_cast<struct crypto_alg *>(ERR_PTR(-EAGAIN));
    crypto_mod_put(&larval->alg);
    return alg;
}

static struct crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
    const u32 spawn_only = CRYPTO_ALG_SPAWN_ONLY;
    struct crypto_alg *alg;
    u32 test = 0;

    if (!((type | mask) & CRYPTO_ALG_TESTED))
        test |= CRYPTO_ALG_TESTED;

    down_read(&crypto_alg_sem);
    alg = __crypto_alg_lookup(name, (type | test) & ~spawn_only, (mask | test) & ~spawn_only);
    if (alg && !crypto_is_larval(alg)) {
        bool refuse = ((alg->cra_flags & spawn_only) && !(type & spawn_only)) ||
                      ((type & mask & spawn_only) && !(alg->cra_flags & spawn_only));
        if (refuse) {
            crypto_mod_put(alg);
            alg = static_cast<struct crypto_alg *>(ERR_PTR(-ENOENT));
        }
    } else if (!alg && test) {
        alg = __crypto_alg_lookup(name, type & ~spawn_only, mask & ~spawn_only);
        if (alg && !crypto_is_larval(alg)) {
            // Listed but untested: its self-test failed.
            crypto_mod_put(alg);
            alg = static_cast<struct crypto_alg *>(ERR_PTR(-ELIBBAD));
        }
    }
    up_read(&crypto_alg_sem);
    return alg;
}

static struct crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask)
{
    if (!name)
        return static_cast<struct crypto_alg *>(ERR_PTR(-ENOENT));
    type &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
    mask &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);

    struct crypto_alg *alg = crypto_alg_lookup(name, type, mask);
    if (!alg && !(mask & CRYPTO_NOLOAD)) {
        request_module("crypto-%s", name);
        if (!((type ^ CRYPTO_ALG_NEED_FALLBACK) & mask & CRYPTO_ALG_NEED_FALLBACK))
            request_module("crypto-%s-all", name);
        alg = crypto_alg_lookup(name, type, mask);
    }
    if (!IS_ERR_OR_NULL(alg) && crypto_is_larval(alg))
        alg = crypto_larval_wait(alg, type, mask);
    else if (!alg)
        alg = crypto_larval_add(name, type, mask);
    return alg;
}

int crypto_probing_notify(unsigned long val, void *v)
{
    int ok = blocking_notifier_call_chain(&crypto_chain, val, v);
    if (ok == NOTIFY_DONE) {
        request_module("cryptomgr");
        ok = blocking_notifier_call_chain(&crypto_chain, val, v);
    }
    return ok;
}

struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask)
{
    if (!((type | mask) & CRYPTO_ALG_INTERNAL))
        mask |= CRYPTO_ALG_INTERNAL;

    struct crypto_alg *larval = crypto_larval_lookup(name, type, mask);
    if (IS_ERR(larval) || !crypto_is_larval(larval))
        return larval;

    struct crypto_alg *alg;
    int ok = crypto_probing_notify(CRYPTO_MSG_ALG_REQUEST, larval);
    if (ok == NOTIFY_STOP_CRYPTO) {
        alg = crypto_larval_wait(crypto_alg_get(larval), type, mask);
    } else {
        alg = static_cast<struct crypto_alg *>(ERR_PTR(-ENOENT));
    }
    crypto_mod_put(larval);
    crypto_larval_kill(reinterpret_cast<struct crypto_larval *>(larval));
    return alg;
}

struct crypto_alg *crypto_find_alg(const char *alg_name, const struct crypto_type *frontend, u32 type, u32 mask)
{
    if (frontend) {
        type &= frontend->maskclear;
        mask &= frontend->maskclear;
        type |= frontend->type;
        mask |= frontend->maskset;
    }
    return crypto_alg_mod_lookup(alg_name, type, mask);
}

int crypto_has_alg(const char *name, u32 type, u32 mask)
{
    struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return 0;
    crypto_mod_put(alg);
    return 1;
}

int crypto_type_has_alg(const char *name, const struct crypto_type *frontend, u32 type, u32 mask)
{
    struct crypto_alg *alg = crypto_find_alg(name, frontend, type, mask);
    if (IS_ERR(alg))
        return 0;
    crypto_mod_put(alg);
    return 1;
}

void crypto_shoot_alg(struct crypto_alg *alg)
{
    down_write(&crypto_alg_sem);
    alg->cra_flags |= CRYPTO_ALG_DYING;
    up_write(&crypto_alg_sem);
}

int crypto_register_notifier(struct notifier_block *nb) { return blocking_notifier_chain_register(&crypto_chain, nb); }
int crypto_unregister_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&crypto_chain, nb);
}

unsigned int crypto_alg_extsize(struct crypto_alg *alg)
{
    return alg->cra_ctxsize + (alg->cra_alignmask & ~(CRYPTO_MINALIGN - 1));
}

static void *crypto_alloc_tfmmem(struct crypto_alg *alg, const struct crypto_type *frontend, int node, gfp_t gfp)
{
    unsigned int tfmsize = frontend->tfmsize;
    size_t total = tfmsize + sizeof(struct crypto_tfm) + frontend->extsize(alg);
    char *mem = static_cast<char *>(kzalloc(total, gfp));
    if (!mem)
        return ERR_PTR(-ENOMEM);
    auto *tfm = reinterpret_cast<struct crypto_tfm *>(mem + tfmsize);
    tfm->__crt_alg = alg;
    tfm->node = node;
    refcount_set(&tfm->refcnt, 1);
    return mem;
}

void *crypto_create_tfm_node(struct crypto_alg *alg, const struct crypto_type *frontend, int node)
{
    char *mem = static_cast<char *>(crypto_alloc_tfmmem(alg, frontend, node, GFP_KERNEL));
    if (IS_ERR(mem))
        return mem;
    auto *tfm = reinterpret_cast<struct crypto_tfm *>(mem + frontend->tfmsize);
    int err = frontend->init_tfm(tfm);
    if (!err && !tfm->exit && alg->cra_init) {
        err = alg->cra_init(tfm);
        if (err && alg->cra_type && tfm->exit)
            tfm->exit(tfm);
    }
    if (!err)
        return mem;
    if (err == -EAGAIN)
        crypto_shoot_alg(alg);
    kfree_sensitive(mem);
    return ERR_PTR(err);
}

void *crypto_alloc_tfm_node(const char *alg_name, const struct crypto_type *frontend, u32 type, u32 mask, int node)
{
    for (;;) {
        struct crypto_alg *alg = crypto_find_alg(alg_name, frontend, type, mask);
        if (IS_ERR(alg))
            return alg;
        void *tfm = crypto_create_tfm_node(alg, frontend, node);
        if (!IS_ERR(tfm))
            return tfm;
        crypto_mod_put(alg);
        if (PTR_ERR(tfm) != -EAGAIN)
            return tfm;
        if (fatal_signal_pending(current))
            return ERR_PTR(-EINTR);
    }
}

void *crypto_clone_tfm(const struct crypto_type *frontend, struct crypto_tfm *otfm)
{
    struct crypto_alg *alg = otfm->__crt_alg;
    if (!crypto_mod_get(alg))
        return ERR_PTR(-ESTALE);
    char *mem = static_cast<char *>(crypto_alloc_tfmmem(alg, frontend, otfm->node, GFP_ATOMIC));
    if (IS_ERR(mem)) {
        crypto_mod_put(alg);
        return mem;
    }
    auto *tfm = reinterpret_cast<struct crypto_tfm *>(mem + frontend->tfmsize);
    tfm->crt_flags = otfm->crt_flags;
    tfm->exit = otfm->exit;
    return mem;
}

// The two legacy kinds (single-block cipher, compressor) have no front end.
static struct crypto_tfm *__crypto_alloc_tfmgfp(struct crypto_alg *alg, u32 type, u32 mask, gfp_t gfp)
{
    size_t size = sizeof(struct crypto_tfm) + (alg->cra_alignmask & ~(CRYPTO_MINALIGN - 1)) + alg->cra_ctxsize;
    auto *tfm = static_cast<struct crypto_tfm *>(kzalloc(size, gfp));
    if (!tfm)
        return static_cast<struct crypto_tfm *>(ERR_PTR(-ENOMEM));
    tfm->__crt_alg = alg;
    tfm->node = -1;
    refcount_set(&tfm->refcnt, 1);
    int err = (!tfm->exit && alg->cra_init) ? alg->cra_init(tfm) : 0;
    if (!err)
        return tfm;
    if (err == -EAGAIN)
        crypto_shoot_alg(alg);
    kfree(tfm);
    return static_cast<struct crypto_tfm *>(ERR_PTR(err));
}

struct crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask)
{
    for (;;) {
        struct crypto_alg *alg = crypto_alg_mod_lookup(alg_name, type, mask);
        if (IS_ERR(alg))
            return reinterpret_cast<struct crypto_tfm *>(alg);
        struct crypto_tfm *tfm = __crypto_alloc_tfmgfp(alg, type, mask, GFP_KERNEL);
        if (!IS_ERR(tfm))
            return tfm;
        crypto_mod_put(alg);
        if (PTR_ERR(tfm) != -EAGAIN)
            return tfm;
        if (fatal_signal_pending(current))
            return static_cast<struct crypto_tfm *>(ERR_PTR(-EINTR));
    }
}

void crypto_destroy_tfm(void *mem, struct crypto_tfm *tfm)
{
    if (IS_ERR_OR_NULL(mem))
        return;
    if (!refcount_dec_and_test(&tfm->refcnt))
        return;
    struct crypto_alg *alg = tfm->__crt_alg;
    if (!tfm->exit && alg->cra_exit)
        alg->cra_exit(tfm);
    if (alg->cra_type && tfm->exit)
        tfm->exit(tfm);
    crypto_mod_put(alg);
    kfree_sensitive(mem);
}

void crypto_req_done(void *data, int err)
{
    if (err == -EINPROGRESS)
        return;
    auto *wait = static_cast<struct crypto_wait *>(data);
    wait->err = err;
    complete(&wait->completion);
}

int crypto_wait_req(int err, struct crypto_wait *wait)
{
    if (err == -EINPROGRESS || err == -EBUSY) {
        wait_for_completion(&wait->completion);
        reinit_completion(&wait->completion);
        err = wait->err;
    }
    return err;
}
