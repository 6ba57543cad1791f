// Registration of algorithms, templates and instances; spawns and the
// retirement of instances whose algorithms went away or were outclassed.
#include <norix/crypto/algapi.h>
#include <norix/kmod.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/sprintf.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/byteorder.h>

static LIST_HEAD(crypto_template_list);

static int crypto_check_alg(struct crypto_alg *alg)
{
    if (!alg->cra_name[0] || !alg->cra_driver_name[0])
        return -EINVAL;
    if (alg->cra_alignmask & (alg->cra_alignmask + 1))
        return -EINVAL;
    if (alg->cra_alignmask > 127 || alg->cra_blocksize > 160)
        return -EINVAL;
    if (!alg->cra_type && (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_CIPHER) {
        if (alg->cra_alignmask > 15 || alg->cra_blocksize > 16)
            return -EINVAL;
    }
    if (alg->cra_priority < 0)
        return -EINVAL;
    refcount_set(&alg->cra_refcnt, 1);
    return 0;
}

void crypto_remove_final(struct list_head *list)
{
    struct crypto_alg *alg, *n;
    list_for_each_entry_safe(alg, n, list, cra_list) {
        list_del_init(&alg->cra_list);
        crypto_alg_put(alg);
    }
}

static void crypto_free_instance(struct crypto_instance *inst) { inst->alg.cra_type->free(inst); }

static void crypto_destroy_instance(struct crypto_alg *alg)
{
    auto *inst = reinterpret_cast<struct crypto_instance *>(alg);
    crypto_free_instance(inst);
}

static struct list_head *crypto_more_spawns(struct crypto_alg *alg, struct list_head *stack, struct list_head *top,
                                            struct list_head *secondary)
{
    struct crypto_spawn *spawn, *n;
    spawn = list_first_entry_or_null(stack, struct crypto_spawn, list);
    if (!spawn)
        return nullptr;
    n = list_prev_entry(spawn, list);
    list_move(&spawn->list, secondary);
    if (list_is_head(&n->list, stack))
        return top;
    n = list_next_entry(n, list);
    if (!spawn->dead)
        n->dead = false;
    return &n->inst->alg.cra_users;
}

static void crypto_remove_instance(struct crypto_instance *inst, struct list_head *list)
{
    struct crypto_template *tmpl = inst->tmpl;
    if (crypto_is_dead(&inst->alg))
        return;
    inst->alg.cra_flags |= CRYPTO_ALG_DEAD;
    if (!tmpl)
        return;
    list_move(&inst->alg.cra_list, list);
    hlist_del(&inst->list);
    inst->alg.cra_destroy = crypto_destroy_instance;
}

void crypto_remove_spawns(struct crypto_alg *alg, struct list_head *list, struct crypto_alg *nalg)
{
    u32 new_type = (nalg ?: alg)->cra_flags;
    struct crypto_spawn *spawn, *n;
    LIST_HEAD(secondary_spawns);
    struct list_head *spawns;
    LIST_HEAD(stack);
    LIST_HEAD(top);

    spawns = &alg->cra_users;
    list_for_each_entry_safe(spawn, n, spawns, list) {
        if ((spawn->alg->cra_flags ^ new_type) & spawn->mask)
            continue;
        list_move(&spawn->list, &top);
    }

    // Depth first over the users, the path kept on the stack; a spawn on
    // the path to the new algorithm keeps its parents alive.
    spawns = &top;
    do {
        while (!list_empty(spawns)) {
            struct crypto_instance *inst;
            spawn = list_first_entry(spawns, struct crypto_spawn, list);
            inst = spawn->inst;
            list_move(&spawn->list, &stack);
            spawn->dead = !spawn->registered || &inst->alg != nalg;
            if (!spawn->registered)
                break;
            BUG_ON(&inst->alg == alg);
            if (&inst->alg == nalg)
                break;
            spawns = &inst->alg.cra_users;
            // An instance still being built has an uninitialised user list.
            if (!spawns->next)
                break;
        }
    } while ((spawns = crypto_more_spawns(alg, &stack, &top, &secondary_spawns)));

    // Instances of dead spawns go; live ones return to the algorithm.
    list_for_each_entry_safe(spawn, n, &secondary_spawns, list) {
        if (!spawn->dead)
            list_move(&spawn->list, &spawn->alg->cra_users);
        else if (spawn->registered)
            crypto_remove_instance(spawn->inst, list);
    }
}

static void crypto_alg_finish_registration(struct crypto_alg *alg, bool fulfill_requests, struct list_head *algs_to_put)
{
    struct crypto_alg *q;
    list_for_each_entry(q, &crypto_alg_list, cra_list) {
        if (q == alg)
            continue;
        if (crypto_is_moribund(q))
            continue;
        if (crypto_is_larval(q)) {
            auto *larval = reinterpret_cast<struct crypto_larval *>(q);
            if (strcmp(alg->cra_name, q->cra_name) && strcmp(alg->cra_driver_name, q->cra_name))
                continue;
            if (larval->adult)
                continue;
            if ((q->cra_flags ^ alg->cra_flags) & larval->mask)
                continue;
            if (fulfill_requests && crypto_mod_get(alg))
                larval->adult = alg;
            else
                larval->adult = static_cast<struct crypto_alg *>(ERR_PTR(-EAGAIN));
            continue;
        }
        if (strcmp(alg->cra_name, q->cra_name))
            continue;
        if (strcmp(alg->cra_driver_name, q->cra_driver_name) && q->cra_priority > alg->cra_priority)
            continue;
        crypto_remove_spawns(q, algs_to_put, alg);
    }
    blocking_notifier_call_chain(&crypto_chain, CRYPTO_MSG_ALG_LOADED, alg);
}

// Under the write lock: name checks and insertion. The caller releases
// what is collected on algs_to_put after unlocking.
static int __crypto_register_alg(struct crypto_alg *alg, struct list_head *algs_to_put)
{
    struct crypto_alg *q;
    if (crypto_is_dead(alg))
        return -EAGAIN;
    INIT_LIST_HEAD(&alg->cra_users);
    list_for_each_entry(q, &crypto_alg_list, cra_list) {
        if (q == alg)
            return -EEXIST;
        if (crypto_is_moribund(q))
            continue;
        if (crypto_is_larval(q)) {
            if (!strcmp(alg->cra_driver_name, q->cra_driver_name))
                return -EEXIST;
            continue;
        }
        if (!strcmp(q->cra_driver_name, alg->cra_name) || !strcmp(q->cra_driver_name, alg->cra_driver_name) ||
            !strcmp(q->cra_name, alg->cra_driver_name))
            return -EEXIST;
    }
    list_add(&alg->cra_list, &crypto_alg_list);
    // Self-tests are configured out: every entry counts as tested.
    alg->cra_flags |= CRYPTO_ALG_TESTED;
    crypto_alg_finish_registration(alg, true, algs_to_put);
    return 0;
}

int crypto_register_alg(struct crypto_alg *alg)
{
    LIST_HEAD(algs_to_put);
    alg->cra_flags &= ~CRYPTO_ALG_DEAD;
    int err = crypto_check_alg(alg);
    if (err)
        return err;
    down_write(&crypto_alg_sem);
    err = __crypto_register_alg(alg, &algs_to_put);
    up_write(&crypto_alg_sem);
    crypto_remove_final(&algs_to_put);
    return err;
}

static int crypto_remove_alg(struct crypto_alg *alg, struct list_head *list)
{
    if (list_empty(&alg->cra_list))
        return -ENOENT;
    alg->cra_flags |= CRYPTO_ALG_DEAD;
    list_del_init(&alg->cra_list);
    crypto_remove_spawns(alg, list, nullptr);
    return 0;
}

void crypto_unregister_alg(struct crypto_alg *alg)
{
    LIST_HEAD(list);
    down_write(&crypto_alg_sem);
    int ret = crypto_remove_alg(alg, &list);
    up_write(&crypto_alg_sem);
    if (ret) {
        WARN(1, "Algorithm %s is not registered", alg->cra_driver_name);
        return;
    }
    if (WARN_ON(refcount_read(&alg->cra_refcnt) != 1))
        return;
    if (alg->cra_destroy)
        alg->cra_destroy(alg);
    crypto_remove_final(&list);
}

int crypto_register_algs(struct crypto_alg *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int ret = crypto_register_alg(&algs[i]);
        if (ret) {
            while (--i >= 0)
                crypto_unregister_alg(&algs[i]);
            return ret;
        }
    }
    return 0;
}

void crypto_unregister_algs(struct crypto_alg *algs, int count)
{
    for (int i = 0; i < count; i++)
        crypto_unregister_alg(&algs[i]);
}

int crypto_register_template(struct crypto_template *tmpl)
{
    struct crypto_template *q;
    int err = -EEXIST;
    down_write(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_template_list, list) {
        if (q == tmpl)
            goto out;
    }
    list_add(&tmpl->list, &crypto_template_list);
    err = 0;
out:
    up_write(&crypto_alg_sem);
    return err;
}

int crypto_register_templates(struct crypto_template *tmpls, int count)
{
    for (int i = 0; i < count; i++) {
        int err = crypto_register_template(&tmpls[i]);
        if (err) {
            while (--i >= 0)
                crypto_unregister_template(&tmpls[i]);
            return err;
        }
    }
    return 0;
}

void crypto_unregister_template(struct crypto_template *tmpl)
{
    struct crypto_instance *inst;
    struct hlist_node *n;
    LIST_HEAD(users);

    down_write(&crypto_alg_sem);
    BUG_ON(list_empty(&tmpl->list));
    list_del_init(&tmpl->list);
    hlist_for_each_entry(inst, &tmpl->instances, list) {
        int err = crypto_remove_alg(&inst->alg, &users);
        BUG_ON(err);
    }
    up_write(&crypto_alg_sem);

    hlist_for_each_entry_safe(inst, n, &tmpl->instances, list) {
        BUG_ON(refcount_read(&inst->alg.cra_refcnt) != 1);
        crypto_free_instance(inst);
    }
    crypto_remove_final(&users);
}

void crypto_unregister_templates(struct crypto_template *tmpls, int count)
{
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_template(&tmpls[i]);
}

static struct crypto_template *__crypto_lookup_template(const char *name)
{
    struct crypto_template *q, *tmpl = nullptr;
    down_read(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_template_list, list) {
        if (strcmp(q->name, name))
            continue;
        tmpl = q;
        break;
    }
    up_read(&crypto_alg_sem);
    return tmpl;
}

struct crypto_template *crypto_lookup_template(const char *name)
{
    struct crypto_template *tmpl = __crypto_lookup_template(name);
    if (!tmpl) {
        request_module("crypto-%s", name);
        tmpl = __crypto_lookup_template(name);
    }
    return tmpl;
}

int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst)
{
    LIST_HEAD(algs_to_put);
    struct crypto_spawn *spawn;
    u32 fips_internal = 0;
    int err = crypto_check_alg(&inst->alg);
    if (err)
        return err;
    inst->alg.cra_module = tmpl->module;
    inst->alg.cra_flags |= CRYPTO_ALG_INSTANCE;

    down_write(&crypto_alg_sem);
    spawn = inst->spawns;
    for (struct crypto_spawn *s = spawn; s; s = s->next) {
        if (s->dead) {
            err = -EAGAIN;
            goto unlock;
        }
    }
    while (spawn) {
        struct crypto_spawn *next = spawn->next;
        struct crypto_alg *used = spawn->alg;
        spawn->inst = inst;
        spawn->registered = true;
        fips_internal |= used->cra_flags;
        // From here on the instance holds its algorithms through its
        // spawns on their user lists, not through references.
        crypto_mod_put(used);
        spawn = next;
    }
    inst->alg.cra_flags |= (fips_internal & CRYPTO_ALG_SPAWN_ONLY);
    err = __crypto_register_alg(&inst->alg, &algs_to_put);
    if (err)
        goto unlock;
    hlist_add_head(&inst->list, &tmpl->instances);
    inst->tmpl = tmpl;
unlock:
    up_write(&crypto_alg_sem);
    crypto_remove_final(&algs_to_put);
    return err;
}

void crypto_unregister_instance(struct crypto_instance *inst)
{
    LIST_HEAD(list);
    down_write(&crypto_alg_sem);
    crypto_remove_spawns(&inst->alg, &list, nullptr);
    crypto_remove_instance(inst, &list);
    up_write(&crypto_alg_sem);
    crypto_remove_final(&list);
}

int crypto_grab_spawn(struct crypto_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type, u32 mask)
{
    if (WARN_ON_ONCE(inst == nullptr))
        return -EINVAL;
    if (IS_ERR(name))
        return PTR_ERR(name);

    struct crypto_alg *alg = crypto_find_alg(name, spawn->frontend, type | CRYPTO_ALG_SPAWN_ONLY, mask);
    if (IS_ERR(alg))
        return PTR_ERR(alg);

    int err = -EAGAIN;
    down_write(&crypto_alg_sem);
    if (!crypto_is_moribund(alg)) {
        list_add(&spawn->list, &alg->cra_users);
        spawn->alg = alg;
        spawn->mask = mask;
        spawn->next = inst->spawns;
        inst->spawns = spawn;
        inst->alg.cra_flags |= (alg->cra_flags & CRYPTO_ALG_INHERITED_FLAGS);
        err = 0;
    }
    up_write(&crypto_alg_sem);
    if (err)
        crypto_mod_put(alg);
    return err;
}

void crypto_drop_spawn(struct crypto_spawn *spawn)
{
    if (!spawn->alg)
        return;
    down_write(&crypto_alg_sem);
    if (!spawn->dead)
        list_del(&spawn->list);
    up_write(&crypto_alg_sem);
    if (!spawn->registered)
        crypto_mod_put(spawn->alg);
}

static struct crypto_alg *crypto_spawn_alg(struct crypto_spawn *spawn)
{
    struct crypto_alg *alg = static_cast<struct crypto_alg *>(ERR_PTR(-EAGAIN));
    down_read(&crypto_alg_sem);
    if (!spawn->dead) {
        alg = spawn->alg;
        if (!crypto_mod_get(alg))
            alg = static_cast<struct crypto_alg *>(ERR_PTR(-EAGAIN));
    }
    up_read(&crypto_alg_sem);
    return alg;
}

void *crypto_spawn_tfm2(struct crypto_spawn *spawn)
{
    struct crypto_alg *alg = crypto_spawn_alg(spawn);
    if (IS_ERR(alg))
        return alg;
    void *tfm = crypto_create_tfm_node(alg, spawn->frontend, -1);
    if (IS_ERR(tfm))
        crypto_mod_put(alg);
    return tfm;
}

struct crypto_attr_type *crypto_get_attr_type(struct rtattr **tb)
{
    struct rtattr *rta = tb[0];
    if (!rta)
        return static_cast<struct crypto_attr_type *>(ERR_PTR(-ENOENT));
    if (RTA_PAYLOAD(rta) < (int)sizeof(struct crypto_attr_type))
        return static_cast<struct crypto_attr_type *>(ERR_PTR(-EINVAL));
    if (rta->rta_type != CRYPTOA_TYPE)
        return static_cast<struct crypto_attr_type *>(ERR_PTR(-EINVAL));
    return static_cast<struct crypto_attr_type *>(RTA_DATA(rta));
}

int crypto_check_attr_type(struct rtattr **tb, u32 type, u32 *mask_ret)
{
    struct crypto_attr_type *algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return PTR_ERR(algt);
    if ((algt->type ^ type) & algt->mask)
        return -EINVAL;
    *mask_ret = algt->mask & ~algt->type & CRYPTO_ALG_INHERITED_FLAGS;
    return 0;
}

const char *crypto_attr_alg_name(struct rtattr *rta)
{
    if (!rta)
        return static_cast<const char *>(ERR_PTR(-ENOENT));
    if (RTA_PAYLOAD(rta) < (int)sizeof(struct crypto_attr_alg))
        return static_cast<const char *>(ERR_PTR(-EINVAL));
    if (rta->rta_type != CRYPTOA_ALG)
        return static_cast<const char *>(ERR_PTR(-EINVAL));
    auto *alga = static_cast<struct crypto_attr_alg *>(RTA_DATA(rta));
    alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
    return alga->name;
}

int crypto_inst_setname(struct crypto_instance *inst, const char *name, struct crypto_alg *alg)
{
    if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_name) >= CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    if (snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_driver_name) >=
        CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    return 0;
}

// A big-endian counter: carrying byte by byte from the end gives the same
// result as carrying through 32-bit words.
void crypto_inc(u8 *a, unsigned int size)
{
    while (size--) {
        if (++a[size])
            return;
    }
}

void crypto_init_queue(struct crypto_queue *queue, unsigned int max_qlen)
{
    INIT_LIST_HEAD(&queue->list);
    queue->backlog = &queue->list;
    queue->qlen = 0;
    queue->max_qlen = max_qlen;
}

int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_async_request *request)
{
    int err = -EINPROGRESS;
    if (queue->qlen >= queue->max_qlen) {
        if (!(request->flags & CRYPTO_TFM_REQ_MAY_BACKLOG))
            return -ENOSPC;
        err = -EBUSY;
        if (queue->backlog == &queue->list)
            queue->backlog = &request->list;
    }
    queue->qlen++;
    list_add_tail(&request->list, &queue->list);
    return err;
}

void crypto_enqueue_request_head(struct crypto_queue *queue, struct crypto_async_request *request)
{
    if (queue->qlen >= queue->max_qlen)
        queue->backlog = queue->backlog->prev;
    queue->qlen++;
    list_add(&request->list, &queue->list);
}

struct crypto_async_request *crypto_dequeue_request(struct crypto_queue *queue)
{
    if (!queue->qlen)
        return nullptr;
    queue->qlen--;
    if (queue->backlog != &queue->list)
        queue->backlog = queue->backlog->next;
    struct list_head *request = queue->list.next;
    list_del(request);
    return list_entry(request, struct crypto_async_request, list);
}

// Self-tests are configured out: every test passes.
int alg_test(const char *driver, const char *alg, u32 type, u32 mask) { return 0; }

int crypto_alg_tested(const char *driver, int err)
{
    pr_err("alg: Unexpected test result for %s: %d\n", driver, err);
    return -ENOENT;
}
