// Creating workqueues and connecting them to pools. A bound workqueue has
// one link per CPU to that CPU's standard pool; an unbound one is described
// by attributes narrowed to each CPU's pod, and each distinct narrowed set
// is served by one shared, reference-counted unbound pool. Attribute
// changes build every new link first and then swap them in: a failure
// changes nothing.
#include "workqueue_internal.h"
#include <norix/bug.h>
#include <norix/cpu.h>
#include <norix/errno.h>
#include <norix/jhash.h>
#include <norix/jiffies.h>
#include <norix/printk.h>
#include <norix/slab.h>
#include <norix/sprintf.h>
#include <norix/string.h>

// Serial numbers for workqueue names (see name_serial).
static atomic_t wq_name_serials = ATOMIC_INIT(0);

struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];


struct workqueue_attrs *alloc_workqueue_attrs(void)
{
    auto *attrs = static_cast<struct workqueue_attrs *>(kzalloc(sizeof(struct workqueue_attrs), GFP_KERNEL));
    if (!attrs)
        return nullptr;
    cpumask_copy(attrs->cpumask, cpu_possible_mask);
    attrs->affn_scope = WQ_AFFN_DFL;
    return attrs;
}

void free_workqueue_attrs(struct workqueue_attrs *attrs) { kfree(attrs); }

void copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from)
{
    to->nice = from->nice;
    cpumask_copy(to->cpumask, from->cpumask);
    cpumask_copy(to->__pod_cpumask, from->__pod_cpumask);
    to->affn_strict = from->affn_strict;
    to->affn_scope = from->affn_scope;
    to->ordered = from->ordered;
}

// Only nice, the two masks and strictness tell pools apart.
void wqattrs_clear_for_pool(struct workqueue_attrs *attrs)
{
    attrs->affn_scope = WQ_AFFN_NR_TYPES;
    attrs->ordered = false;
}

u32 wqattrs_hash(const struct workqueue_attrs *attrs)
{
    u32 hash = 0;

    hash = jhash_1word(attrs->nice, hash);
    hash = jhash(cpumask_bits(attrs->cpumask), BITS_TO_LONGS(nr_cpumask_bits) * sizeof(long), hash);
    hash = jhash(cpumask_bits(attrs->__pod_cpumask), BITS_TO_LONGS(nr_cpumask_bits) * sizeof(long), hash);
    hash = jhash_1word(attrs->affn_strict, hash);
    return hash;
}

bool wqattrs_equal(const struct workqueue_attrs *a, const struct workqueue_attrs *b)
{
    return a->nice == b->nice && cpumask_equal(a->cpumask, b->cpumask) &&
           cpumask_equal(a->__pod_cpumask, b->__pod_cpumask) && a->affn_strict == b->affn_strict;
}

int init_worker_pool(struct worker_pool *pool)
{
    raw_spin_lock_init(&pool->lock);
    pool->id = -1;
    pool->cpu = -1;
    pool->node = -1;
    pool->flags |= POOL_DISASSOCIATED;
    pool->watchdog_ts = jiffies;
    INIT_LIST_HEAD(&pool->worklist);
    INIT_LIST_HEAD(&pool->idle_list);
    for (auto &bucket : pool->busy_hash)
        INIT_HLIST_HEAD(&bucket);

    timer_setup(&pool->idle_timer, idle_worker_timeout, TIMER_F_DEFERRABLE);
    INIT_WORK(&pool->idle_cull_work, idle_cull_fn);
    timer_setup(&pool->mayday_timer, pool_mayday_timeout, 0);

    INIT_LIST_HEAD(&pool->workers);
    INIT_LIST_HEAD(&pool->dying_workers);
    ida_init(&pool->worker_ida);
    INIT_HLIST_NODE(&pool->hash_node);
    pool->refcnt = 1;

    pool->attrs = alloc_workqueue_attrs();
    if (!pool->attrs)
        return -ENOMEM;
    wqattrs_clear_for_pool(pool->attrs);
    return 0;
}

// Under wq_pool_mutex. Ids stay below the no-pool value of the data word.
int worker_pool_assign_id(struct worker_pool *pool)
{
    int ret = idr_alloc(&worker_pool_idr, pool, 0, WORK_OFFQ_POOL_NONE, GFP_KERNEL);
    if (ret >= 0) {
        pool->id = ret;
        return 0;
    }
    return ret;
}

static void rcu_free_pool(struct callback_head *rcu)
{
    struct worker_pool *pool = container_of(rcu, struct worker_pool, rcu);

    ida_destroy(&pool->worker_ida);
    free_workqueue_attrs(pool->attrs);
    kfree(pool);
}

// Under wq_pool_mutex.
void put_unbound_pool(struct worker_pool *pool)
{
    DECLARE_COMPLETION_ONSTACK(detach_completion);
    LIST_HEAD(cull_list);

    if (--pool->refcnt)
        return;
    if (WARN_ON(!(pool->cpu < 0)) || WARN_ON(!list_empty(&pool->worklist)))
        return;

    if (pool->id >= 0)
        idr_remove(&worker_pool_idr, pool->id);
    hlist_del_init(&pool->hash_node);

    // Become the last manager: no worker may be creating another now.
    for (;;) {
        wait_event(manager_wait, !(READ_ONCE(pool->flags) & POOL_MANAGER_ACTIVE));
        mutex_lock(&wq_pool_attach_mutex);
        raw_spin_lock_irq(&pool->lock);
        if (!(pool->flags & POOL_MANAGER_ACTIVE)) {
            pool->flags |= POOL_MANAGER_ACTIVE;
            break;
        }
        raw_spin_unlock_irq(&pool->lock);
        mutex_unlock(&wq_pool_attach_mutex);
    }

    while (!list_empty(&pool->idle_list))
        set_worker_dying(list_first_entry(&pool->idle_list, struct worker, entry), &cull_list);
    WARN_ON(pool->nr_workers || pool->nr_idle);
    raw_spin_unlock_irq(&pool->lock);

    wake_dying_workers(&cull_list);

    bool wait = !list_empty(&pool->workers) || !list_empty(&pool->dying_workers);
    if (wait)
        pool->detach_completion = &detach_completion;
    mutex_unlock(&wq_pool_attach_mutex);
    if (wait)
        wait_for_completion(pool->detach_completion);

    timer_delete_sync(&pool->idle_timer);
    cancel_work_sync(&pool->idle_cull_work);
    timer_delete_sync(&pool->mayday_timer);

    // Lock-free lookups by id may still be reading it.
    call_rcu(&pool->rcu, rcu_free_pool);
}

// The memory node of the first NUMA pod holding all the pool's CPUs.
static int unbound_pool_node(const struct workqueue_attrs *attrs)
{
    const struct wq_pod_type *pt = &wq_pod_types[WQ_AFFN_NUMA];

    for (int pod = 0; pod < pt->nr_pods; pod++)
        if (cpumask_subset(attrs->__pod_cpumask, pt->pod_cpus[pod]))
            return pt->pod_node[pod];
    return -1;
}

// Under wq_pool_mutex.
struct worker_pool *get_unbound_pool(const struct workqueue_attrs *attrs)
{
    struct hlist_head *bucket = &unbound_pool_hash[wq_hash_32(wqattrs_hash(attrs), UNBOUND_POOL_HASH_ORDER)];
    struct worker_pool *pool;
    int node;

    hlist_for_each_entry(pool, bucket, hash_node) {
        if (wqattrs_equal(pool->attrs, attrs)) {
            pool->refcnt++;
            return pool;
        }
    }

    node = unbound_pool_node(attrs);
    pool = static_cast<struct worker_pool *>(kzalloc_node(sizeof(*pool), GFP_KERNEL, node));
    if (!pool || init_worker_pool(pool) < 0)
        goto fail;

    pool->node = node;
    copy_workqueue_attrs(pool->attrs, attrs);
    wqattrs_clear_for_pool(pool->attrs);

    if (worker_pool_assign_id(pool) < 0)
        goto fail;
    // Before workqueue_init, its first worker is made there.
    if (wq_online && !create_worker(pool))
        goto fail;

    hlist_add_head(&pool->hash_node, bucket);
    return pool;
fail:
    if (pool)
        put_unbound_pool(pool);
    return nullptr;
}

void init_pwq(struct pool_workqueue *pwq, struct workqueue_struct *wq, struct worker_pool *pool)
{
    // The data word keeps eight flag bits below the link's address.
    BUG_ON((unsigned long)pwq & WORK_STRUCT_FLAG_MASK);

    memset(pwq, 0, sizeof(*pwq));
    pwq->pool = pool;
    pwq->wq = wq;
    pwq->flush_color = -1;
    pwq->refcnt = 1;
    INIT_LIST_HEAD(&pwq->inactive_works);
    INIT_LIST_HEAD(&pwq->pwqs_node);
    INIT_LIST_HEAD(&pwq->mayday_node);
    kthread_init_work(&pwq->release_work, pwq_release_workfn);
}

// Under wq->mutex.
void link_pwq(struct pool_workqueue *pwq)
{
    struct workqueue_struct *wq = pwq->wq;

    if (!list_empty(&pwq->pwqs_node))
        return;
    pwq->work_color = wq->work_color;
    pwq_adjust_max_active(pwq);
    list_add_rcu(&pwq->pwqs_node, &wq->pwqs);
}

struct pool_workqueue *alloc_unbound_pwq(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
    struct worker_pool *pool = get_unbound_pool(attrs);
    if (!pool)
        return nullptr;

    auto *pwq = static_cast<struct pool_workqueue *>(kmem_cache_alloc_node(pwq_cache, GFP_KERNEL, pool->node));
    if (!pwq) {
        put_unbound_pool(pool);
        return nullptr;
    }
    init_pwq(pwq, wq, pool);
    return pwq;
}

// Under wq_pool_mutex and wq->mutex; returns the link that was there.
struct pool_workqueue *install_unbound_pwq(struct workqueue_struct *wq, int cpu, struct pool_workqueue *pwq)
{
    struct pool_workqueue **slot = per_cpu_pwq_slot(wq, cpu);
    struct pool_workqueue *old_pwq = rcu_access_pointer(*slot);

    link_pwq(pwq);
    rcu_assign_pointer(*slot, pwq);
    return old_pwq;
}

void apply_wqattrs_cleanup(struct apply_wqattrs_ctx *ctx)
{
    if (!ctx)
        return;
    int cpu;
    for_each_possible_cpu(cpu)
        put_pwq_unlocked(ctx->pwq_tbl[cpu]);
    put_pwq_unlocked(ctx->dfl_pwq);
    free_workqueue_attrs(ctx->attrs);
    kfree(ctx);
}

struct apply_wqattrs_ctx *apply_wqattrs_prepare(struct workqueue_struct *wq, const struct workqueue_attrs *attrs,
                                                const struct cpumask *unbound_cpumask, int *errp)
{
    struct apply_wqattrs_ctx *ctx;
    struct workqueue_attrs *new_attrs;
    int cpu;

    if (WARN_ON(attrs->affn_scope < 0 || attrs->affn_scope >= WQ_AFFN_NR_TYPES)) {
        *errp = -EINVAL;
        return nullptr;
    }

    ctx = static_cast<struct apply_wqattrs_ctx *>(kzalloc(sizeof(*ctx), GFP_KERNEL));
    new_attrs = alloc_workqueue_attrs();
    if (!ctx || !new_attrs)
        goto out_free;

    // The default link: all allowed CPUs. An empty intersection with the
    // unbound mask falls back to the unbound mask.
    copy_workqueue_attrs(new_attrs, attrs);
    if (!cpumask_and(new_attrs->cpumask, new_attrs->cpumask, unbound_cpumask))
        cpumask_copy(new_attrs->cpumask, unbound_cpumask);
    cpumask_copy(new_attrs->__pod_cpumask, new_attrs->cpumask);
    ctx->dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
    if (!ctx->dfl_pwq)
        goto out_free;

    for_each_possible_cpu(cpu) {
        if (new_attrs->ordered) {
            ctx->dfl_pwq->refcnt++;
            ctx->pwq_tbl[cpu] = ctx->dfl_pwq;
        } else {
            wq_calc_pod_cpumask(new_attrs, cpu, -1);
            ctx->pwq_tbl[cpu] = alloc_unbound_pwq(wq, new_attrs);
            if (!ctx->pwq_tbl[cpu])
                goto out_free;
        }
    }

    // What the workqueue keeps: the caller's attributes over the possible
    // CPUs, not narrowed by the unbound mask (it may widen again).
    copy_workqueue_attrs(new_attrs, attrs);
    cpumask_and(new_attrs->cpumask, new_attrs->cpumask, cpu_possible_mask);
    cpumask_copy(new_attrs->__pod_cpumask, new_attrs->cpumask);
    ctx->attrs = new_attrs;
    ctx->wq = wq;
    *errp = 0;
    return ctx;

out_free:
    if (!ctx || !ctx->attrs)
        free_workqueue_attrs(new_attrs);
    apply_wqattrs_cleanup(ctx);
    *errp = -ENOMEM;
    return nullptr;
}

void apply_wqattrs_commit(struct apply_wqattrs_ctx *ctx)
{
    int cpu;

    guard<struct mutex> g(&ctx->wq->mutex);
    copy_workqueue_attrs(ctx->wq->unbound_attrs, ctx->attrs);

    // The old links stay in the table for the cleanup to release.
    for_each_possible_cpu(cpu)
        ctx->pwq_tbl[cpu] = install_unbound_pwq(ctx->wq, cpu, ctx->pwq_tbl[cpu]);

    link_pwq(ctx->dfl_pwq);
    struct pool_workqueue *old = ctx->wq->dfl_pwq;
    ctx->wq->dfl_pwq = ctx->dfl_pwq;
    ctx->dfl_pwq = old;
}

// Under wq_pool_mutex and the CPU-hotplug read lock.
int apply_workqueue_attrs_locked(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
    struct apply_wqattrs_ctx *ctx;
    int ret;

    if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
        return -EINVAL;

    if (!list_empty(&wq->pwqs)) {
        if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
            return -EINVAL;
        // Several links would break the ordering.
        wq->flags &= ~__WQ_ORDERED;
    }

    ctx = apply_wqattrs_prepare(wq, attrs, &wq_unbound_cpumask, &ret);
    if (!ctx)
        return ret;
    apply_wqattrs_commit(ctx);
    apply_wqattrs_cleanup(ctx);
    return 0;
}

// The caller holds the CPU-hotplug read lock.
int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
    guard<struct mutex> g(&wq_pool_mutex);
    return apply_workqueue_attrs_locked(wq, attrs);
}

void rcu_free_wq(struct callback_head *rcu)
{
    struct workqueue_struct *wq = container_of(rcu, struct workqueue_struct, rcu);

    free_percpu(wq->cpu_pwq);
    free_workqueue_attrs(wq->unbound_attrs);
    kfree(wq);
}

static int alloc_and_link_pwqs(struct workqueue_struct *wq)
{
    bool highpri = wq->flags & WQ_HIGHPRI;
    int cpu, ret;

    wq->cpu_pwq = alloc_percpu(struct pool_workqueue *);
    if (!wq->cpu_pwq)
        return -ENOMEM;

    if (!(wq->flags & WQ_UNBOUND)) {
        for_each_possible_cpu(cpu) {
            struct pool_workqueue **slot = per_cpu_pwq_slot(wq, cpu);
            struct worker_pool *pool = &per_cpu(cpu_worker_pools, cpu)[highpri];

            *slot = static_cast<struct pool_workqueue *>(kmem_cache_alloc_node(pwq_cache, GFP_KERNEL, pool->node));
            if (!*slot)
                goto enomem;
            init_pwq(*slot, wq, pool);
            guard<struct mutex> g(&wq->mutex);
            link_pwq(*slot);
        }
        return 0;
    }

    cpus_read_lock();
    if (wq->flags & __WQ_ORDERED) {
        ret = apply_workqueue_attrs(wq, ordered_wq_attrs[highpri]);
        // One default link serves every CPU, or ordering is lost.
        WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node || wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
             "ordering guarantee broken for workqueue %s\n", wq->name);
    } else {
        ret = apply_workqueue_attrs(wq, unbound_std_wq_attrs[highpri]);
    }
    cpus_read_unlock();

    // Releases of links made for a failed apply must not touch the
    // workqueue after the caller frees it.
    if (ret)
        kthread_flush_worker(pwq_release_worker);
    return ret;

enomem:
    for_each_possible_cpu(cpu) {
        struct pool_workqueue *pwq = *per_cpu_pwq_slot(wq, cpu);
        if (pwq)
            kmem_cache_free(pwq_cache, pwq);
    }
    free_percpu(wq->cpu_pwq);
    wq->cpu_pwq = nullptr;
    return -ENOMEM;
}

static int wq_clamp_max_active(int max_active, unsigned int flags, const char *name)
{
    if (max_active < 1 || max_active > WQ_MAX_ACTIVE)
        pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n", max_active,
                name, 1, WQ_MAX_ACTIVE);
    return clamp_val(max_active, 1, WQ_MAX_ACTIVE);
}

struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
    struct workqueue_struct *wq;
    struct pool_workqueue *pwq;
    va_list args;

    // An unbound workqueue limited to one item is ordered; one made unbound
    // by the power-efficient setting below is not.
    if ((flags & WQ_UNBOUND) && max_active == 1)
        flags |= __WQ_ORDERED;
    if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
        flags |= WQ_UNBOUND;

    wq = static_cast<struct workqueue_struct *>(kzalloc(sizeof(*wq), GFP_KERNEL));
    if (!wq)
        return nullptr;
    if (flags & WQ_UNBOUND) {
        wq->unbound_attrs = alloc_workqueue_attrs();
        if (!wq->unbound_attrs)
            goto err_free_wq;
    }

    va_start(args, max_active);
    vsnprintf(wq->name, sizeof(wq->name), fmt, args);
    va_end(args);
    do
        wq->name_serial = (unsigned int)atomic_inc_return(&wq_name_serials);
    while (!wq->name_serial);

    max_active = max_active ?: WQ_DFL_ACTIVE;
    max_active = wq_clamp_max_active(max_active, flags, wq->name);

    wq->flags = flags;
    wq->saved_max_active = max_active;
    mutex_init(&wq->mutex);
    atomic_set(&wq->nr_pwqs_to_flush, 0);
    INIT_LIST_HEAD(&wq->pwqs);
    INIT_LIST_HEAD(&wq->flusher_queue);
    INIT_LIST_HEAD(&wq->flusher_overflow);
    INIT_LIST_HEAD(&wq->maydays);
    INIT_LIST_HEAD(&wq->list);

    if (alloc_and_link_pwqs(wq) < 0)
        goto err_free_wq;

    // Workqueues made earlier get their rescuers in workqueue_init.
    if (wq_online && init_rescuer(wq) < 0)
        goto err_destroy;
    if ((wq->flags & WQ_SYSFS) && workqueue_sysfs_register(wq))
        goto err_destroy;

    // Under the pool mutex so that a freeze in progress is picked up.
    mutex_lock(&wq_pool_mutex);
    mutex_lock(&wq->mutex);
    for_each_pwq(pwq, wq)
        pwq_adjust_max_active(pwq);
    mutex_unlock(&wq->mutex);
    list_add_tail_rcu(&wq->list, &workqueues);
    mutex_unlock(&wq_pool_mutex);
    return wq;

err_free_wq:
    free_workqueue_attrs(wq->unbound_attrs);
    kfree(wq);
    return nullptr;
err_destroy:
    destroy_workqueue(wq);
    return nullptr;
}

void workqueue_set_max_active(struct workqueue_struct *wq, int max_active)
{
    struct pool_workqueue *pwq;

    // An explicitly ordered workqueue keeps its limit of one.
    if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
        return;
    max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);

    guard<struct mutex> g(&wq->mutex);
    wq->flags &= ~__WQ_ORDERED;
    wq->saved_max_active = max_active;
    for_each_pwq(pwq, wq)
        pwq_adjust_max_active(pwq);
}
