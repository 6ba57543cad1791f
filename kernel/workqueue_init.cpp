// Workqueue start-up in three steps (pools and system workqueues before
// interrupts, workers in the first kernel thread, pods once every CPU is
// up), CPU hotplug, and holding freezable work back during suspend.
#include "workqueue_internal.h"
#include <norix/bug.h>
#include <norix/cpu.h>
#include <norix/delay.h>
#include <norix/errno.h>
#include <norix/init.h>
#include <norix/panic.h>
#include <norix/printk.h>
#include <norix/slab.h>

// Neighbours' calls (scheduler topology and CPU isolation).
bool cpus_share_cache(int this_cpu, int that_cpu);
enum hk_type { HK_TYPE_DOMAIN, HK_TYPE_WQ };
const struct cpumask *housekeeping_cpumask(enum hk_type type);

static void wq_init_pool_attrs(struct workqueue_attrs **attrs, bool ordered)
{
    static const int std_nice[NR_STD_WORKER_POOLS] = { 0, HIGHPRI_NICE_LEVEL };

    for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
        attrs[i] = alloc_workqueue_attrs();
        BUG_ON(!attrs[i]);
        attrs[i]->nice = std_nice[i];
        cpumask_copy(attrs[i]->__pod_cpumask, attrs[i]->cpumask);
        attrs[i]->ordered = ordered;
    }
}

void __init workqueue_init_early(void)
{
    struct wq_pod_type *pt = &wq_pod_types[WQ_AFFN_SYSTEM];
    static const int std_nice[NR_STD_WORKER_POOLS] = { 0, HIGHPRI_NICE_LEVEL };
    int cpu;

    cpumask_copy(&wq_unbound_cpumask, cpu_possible_mask);
    restrict_unbound_cpumask("HK_TYPE_WQ", housekeeping_cpumask(HK_TYPE_WQ));
    restrict_unbound_cpumask("HK_TYPE_DOMAIN", housekeeping_cpumask(HK_TYPE_DOMAIN));
    if (!cpumask_empty(&wq_cmdline_cpumask))
        restrict_unbound_cpumask("workqueue.unbound_cpus", &wq_cmdline_cpumask);

    pwq_cache = kmem_cache_create("pool_workqueue", sizeof(struct pool_workqueue), 1 << WORK_STRUCT_FLAG_BITS,
                                  SLAB_PANIC, nullptr);
    wq_update_pod_attrs_buf = alloc_workqueue_attrs();
    BUG_ON(!pwq_cache || !wq_update_pod_attrs_buf);

    // The system pod type: one pod of every possible CPU.
    pt->nr_pods = 1;
    pt->pod_cpus = static_cast<cpumask_var_t *>(kcalloc(1, sizeof(cpumask_var_t), GFP_KERNEL));
    pt->pod_node = static_cast<int *>(kcalloc(1, sizeof(int), GFP_KERNEL));
    pt->cpu_pod = static_cast<int *>(kcalloc(nr_cpu_ids, sizeof(int), GFP_KERNEL));
    BUG_ON(!pt->pod_cpus || !pt->pod_node || !pt->cpu_pod);
    cpumask_copy(pt->pod_cpus[0], cpu_possible_mask);
    pt->pod_node[0] = -1;

    for_each_possible_cpu(cpu) {
        struct worker_pool *pool;
        int i = 0;

        for_each_cpu_worker_pool(pool, cpu) {
            BUG_ON(init_worker_pool(pool));
            pool->cpu = cpu;
            cpumask_copy(pool->attrs->cpumask, cpumask_of(cpu));
            cpumask_copy(pool->attrs->__pod_cpumask, cpumask_of(cpu));
            pool->attrs->nice = std_nice[i++];
            pool->attrs->affn_strict = true;
            pool->node = cpu_to_node(cpu);

            guard<struct mutex> g(&wq_pool_mutex);
            BUG_ON(worker_pool_assign_id(pool));
        }
    }

    wq_init_pool_attrs(unbound_std_wq_attrs, false);
    wq_init_pool_attrs(ordered_wq_attrs, true);

    system_wq = alloc_workqueue("events", 0, 0);
    system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
    system_long_wq = alloc_workqueue("events_long", 0, 0);
    system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_MAX_ACTIVE);
    system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
    system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
    system_freezable_power_efficient_wq =
        alloc_workqueue("events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
    BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq || !system_freezable_wq ||
           !system_power_efficient_wq || !system_freezable_power_efficient_wq);
}

// The CPU-hog threshold scales with the CPU's speed: 10 ms at 4000
// BogoMIPS and above, longer on slower CPUs, at most one second.
static void __init wq_cpu_intensive_thresh_init(void)
{
    unsigned long thresh, bogo;

    if (wq_cpu_intensive_thresh_us != ULONG_MAX)
        return;

    thresh = 10 * USEC_PER_MSEC;
    bogo = max_t(unsigned long, loops_per_jiffy / 500000 * HZ, 1);
    if (bogo < 4000)
        thresh = min_t(unsigned long, thresh * 4000 / bogo, USEC_PER_SEC);

    pr_debug("wq_cpu_intensive_thresh: lpj=%lu BogoMIPS=%lu thresh_us=%lu\n", loops_per_jiffy, bogo, thresh);
    wq_cpu_intensive_thresh_us = thresh;
}

void __init workqueue_init(void)
{
    struct workqueue_struct *wq;
    struct worker_pool *pool;
    int cpu, bkt;

    pwq_release_worker = kthread_create_worker(0, "pool_workqueue_release");
    BUG_ON(IS_ERR(pwq_release_worker));

    wq_cpu_intensive_thresh_init();

    mutex_lock(&wq_pool_mutex);
    for_each_possible_cpu(cpu)
        for_each_cpu_worker_pool(pool, cpu)
            pool->node = cpu_to_node(cpu);
    list_for_each_entry(wq, &workqueues, list)
        WARN(init_rescuer(wq), "workqueue: failed to create early rescuer for %s", wq->name);
    mutex_unlock(&wq_pool_mutex);

    // Items queued so far start as soon as their pool's first worker runs.
    for_each_online_cpu(cpu) {
        for_each_cpu_worker_pool(pool, cpu) {
            pool->flags &= ~POOL_DISASSOCIATED;
            BUG_ON(!create_worker(pool));
        }
    }
    for (bkt = 0; bkt < (1 << UNBOUND_POOL_HASH_ORDER); bkt++)
        hlist_for_each_entry(pool, &unbound_pool_hash[bkt], hash_node)
            BUG_ON(!create_worker(pool));

    wq_online = true;
}

static bool cpus_dont_share(int cpu0, int cpu1) { return false; }
static bool cpus_share_smt(int cpu0, int cpu1) { return false; } // no SMT siblings here
static bool cpus_share_numa(int cpu0, int cpu1) { return cpu_to_node(cpu0) == cpu_to_node(cpu1); }
static bool cpus_share_llc(int cpu0, int cpu1) { return cpus_share_cache(cpu0, cpu1); }

void __init workqueue_init_topology(void)
{
    struct workqueue_struct *wq;
    int cpu;

    init_pod_type(&wq_pod_types[WQ_AFFN_CPU], cpus_dont_share);
    init_pod_type(&wq_pod_types[WQ_AFFN_SMT], cpus_share_smt);
    init_pod_type(&wq_pod_types[WQ_AFFN_CACHE], cpus_share_llc);
    init_pod_type(&wq_pod_types[WQ_AFFN_NUMA], cpus_share_numa);

    mutex_lock(&wq_pool_mutex);
    list_for_each_entry(wq, &workqueues, list)
        for_each_online_cpu(cpu)
            wq_update_pod(wq, cpu, cpu, true);
    mutex_unlock(&wq_pool_mutex);
}

int workqueue_prepare_cpu(unsigned int cpu)
{
    struct worker_pool *pool;

    // Workers left unbound while the CPU was offline stay.
    for_each_cpu_worker_pool(pool, cpu) {
        if (pool->nr_workers)
            continue;
        if (!create_worker(pool))
            return -ENOMEM;
    }
    return 0;
}

// Concurrency management stops for the CPU's pools: each pending item gets
// a worker of its own through kick_pool, as in an unbound pool. Runs on the
// departing CPU so that its workers see WORKER_UNBOUND before nr_running
// is cleared.
static void unbind_workers(int cpu)
{
    struct worker_pool *pool;
    struct worker *worker;

    for_each_cpu_worker_pool(pool, cpu) {
        mutex_lock(&wq_pool_attach_mutex);
        raw_spin_lock_irq(&pool->lock);
        list_for_each_entry(worker, &pool->workers, node)
            worker->flags |= WORKER_UNBOUND;
        pool->flags |= POOL_DISASSOCIATED;
        pool->nr_running = 0;
        kick_pool(pool);
        raw_spin_unlock_irq(&pool->lock);

        list_for_each_entry(worker, &pool->workers, node)
            unbind_worker(worker);
        mutex_unlock(&wq_pool_attach_mutex);
    }
}

// wq_pool_attach_mutex held.
static void rebind_workers(struct worker_pool *pool)
{
    struct worker *worker;

    list_for_each_entry(worker, &pool->workers, node) {
        kthread_set_per_cpu(worker->task, pool->cpu);
        WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, pool_allowed_cpus(pool)) < 0);
    }

    raw_spin_lock_irq(&pool->lock);
    pool->flags &= ~POOL_DISASSOCIATED;
    list_for_each_entry(worker, &pool->workers, node) {
        unsigned int worker_flags = worker->flags;

        // One store: the worker reads its flags without the lock. REBOUND
        // keeps it out of nr_running until it next takes work.
        WARN_ON_ONCE(!(worker_flags & WORKER_UNBOUND));
        worker_flags |= WORKER_REBOUND;
        worker_flags &= ~WORKER_UNBOUND;
        WRITE_ONCE(worker->flags, worker_flags);
    }
    raw_spin_unlock_irq(&pool->lock);
}

static void restore_unbound_workers_cpumask(struct worker_pool *pool, int cpu)
{
    static struct cpumask cpumask;
    struct worker *worker;

    if (!cpumask_test_cpu(cpu, pool->attrs->cpumask))
        return;
    cpumask_and(&cpumask, pool->attrs->cpumask, cpu_online_mask);
    list_for_each_entry(worker, &pool->workers, node)
        WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, &cpumask) < 0);
}

static void wq_update_pod_for_cpu_event(unsigned int cpu, bool online)
{
    struct workqueue_struct *wq;
    int tcpu;

    list_for_each_entry(wq, &workqueues, list) {
        if (!(wq->flags & WQ_UNBOUND))
            continue;
        const struct wq_pod_type *pt = wqattrs_pod_type(wq->unbound_attrs);
        for_each_cpu(tcpu, pt->pod_cpus[pt->cpu_pod[cpu]])
            wq_update_pod(wq, tcpu, cpu, online);
    }
}

int workqueue_online_cpu(unsigned int cpu)
{
    struct worker_pool *pool;
    int pi;

    mutex_lock(&wq_pool_mutex);
    for (pi = 0; (pool = static_cast<struct worker_pool *>(idr_get_next(&worker_pool_idr, &pi))); pi++) {
        mutex_lock(&wq_pool_attach_mutex);
        if (pool->cpu == (int)cpu)
            rebind_workers(pool);
        else if (pool->cpu < 0)
            restore_unbound_workers_cpumask(pool, cpu);
        mutex_unlock(&wq_pool_attach_mutex);
    }
    wq_update_pod_for_cpu_event(cpu, true);
    mutex_unlock(&wq_pool_mutex);
    return 0;
}

int workqueue_offline_cpu(unsigned int cpu)
{
    if (WARN_ON(cpu != smp_processor_id()))
        return -1;

    unbind_workers(cpu);

    mutex_lock(&wq_pool_mutex);
    wq_update_pod_for_cpu_event(cpu, false);
    mutex_unlock(&wq_pool_mutex);
    return 0;
}

void freeze_workqueues_begin(void)
{
    struct workqueue_struct *wq;
    struct pool_workqueue *pwq;

    guard<struct mutex> g(&wq_pool_mutex);
    WARN_ON_ONCE(workqueue_freezing);
    workqueue_freezing = true;

    // Freezable links get max_active 0: new items stay inactive.
    list_for_each_entry(wq, &workqueues, list) {
        guard<struct mutex> wg(&wq->mutex);
        for_each_pwq(pwq, wq)
            pwq_adjust_max_active(pwq);
    }
}

bool freeze_workqueues_busy(void)
{
    struct workqueue_struct *wq;
    struct pool_workqueue *pwq;
    bool busy = false;

    guard<struct mutex> g(&wq_pool_mutex);
    WARN_ON_ONCE(!workqueue_freezing);

    list_for_each_entry(wq, &workqueues, list) {
        if (!(wq->flags & WQ_FREEZABLE))
            continue;
        rcu_read_lock();
        for_each_pwq(pwq, wq) {
            WARN_ON_ONCE(pwq->nr_active < 0);
            if (pwq->nr_active) {
                busy = true;
                break;
            }
        }
        rcu_read_unlock();
        if (busy)
            break;
    }
    return busy;
}

void thaw_workqueues(void)
{
    struct workqueue_struct *wq;
    struct pool_workqueue *pwq;

    guard<struct mutex> g(&wq_pool_mutex);
    if (!workqueue_freezing)
        return;
    workqueue_freezing = false;

    list_for_each_entry(wq, &workqueues, list) {
        guard<struct mutex> wg(&wq->mutex);
        for_each_pwq(pwq, wq)
            pwq_adjust_max_active(pwq);
    }
}
