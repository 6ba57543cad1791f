// Workqueue queueing: the work item's data word, choosing the pool, the
// per-link limit of active items with its inactive list, delayed and
// RCU-delayed queueing, stealing a pending item, and the links' reference
// counts. PENDING is the ownership token: whoever sets it queues (or
// cancels) the item; everybody else returns at once.
#include "workqueue_internal.h"
#include <norix/bug.h>
#include <norix/hardirq.h>
#include <norix/irqflags.h>
#include <norix/jiffies.h>
#include <norix/preempt.h>
#include <norix/printk.h>
#include <norix/slab.h>
#include <norix/errno.h>
#include <asm/processor.h>

DEFINE_MUTEX(wq_pool_mutex);
DEFINE_MUTEX(wq_pool_attach_mutex);
DEFINE_RAW_SPINLOCK(wq_mayday_lock);
LIST_HEAD(workqueues);
DEFINE_IDR(worker_pool_idr);
struct hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];
struct cpumask wq_unbound_cpumask;
bool wq_online;
bool workqueue_freezing;
struct kmem_cache *pwq_cache;
struct kthread_worker *pwq_release_worker;
DECLARE_WAIT_QUEUE_HEAD(manager_wait);
DEFINE_PER_CPU(struct worker_pool, cpu_worker_pools[NR_STD_WORKER_POOLS]);
static DEFINE_PER_CPU(int, wq_rr_cpu_last);

struct workqueue_struct *system_wq;
struct workqueue_struct *system_highpri_wq;
struct workqueue_struct *system_long_wq;
struct workqueue_struct *system_unbound_wq;
struct workqueue_struct *system_freezable_wq;
struct workqueue_struct *system_power_efficient_wq;
struct workqueue_struct *system_freezable_power_efficient_wq;

// The data word. Every switch between its forms made by the queueing code
// happens while the writer owns PENDING.
void set_work_data(struct work_struct *work, unsigned long data)
{
    WARN_ON_ONCE(!work_pending(work));
    atomic_long_set(&work->data, (long)data);
}

void set_work_pwq(struct work_struct *work, struct pool_workqueue *pwq, unsigned long flags)
{
    set_work_data(work, (unsigned long)pwq | WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | flags);
}

void set_work_pool_and_keep_pending(struct work_struct *work, int pool_id, unsigned long flags)
{
    set_work_data(work, ((unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT) | WORK_STRUCT_PENDING | flags);
}

// The item may be queued again (by anybody) once this store is seen: the
// barriers order it after the reads of the item made while it was owned and
// before the callback's own accesses.
void set_work_pool_and_clear_pending(struct work_struct *work, int pool_id, unsigned long flags)
{
    smp_mb();
    set_work_data(work, ((unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT) | flags);
    smp_mb();
}

int get_work_pool_id(struct work_struct *work)
{
    unsigned long data = get_work_data(work);
    if (data & WORK_STRUCT_PWQ)
        return work_struct_pwq(data)->pool->id;
    return (int)(data >> WORK_OFFQ_POOL_SHIFT);
}

// Callers hold the RCU read lock: pools are freed after a grace period.
struct worker_pool *get_work_pool(struct work_struct *work)
{
    unsigned long data = get_work_data(work);
    if (data & WORK_STRUCT_PWQ)
        return work_struct_pwq(data)->pool;
    unsigned long pool_id = data >> WORK_OFFQ_POOL_SHIFT;
    if (pool_id == WORK_OFFQ_POOL_NONE)
        return nullptr;
    return static_cast<struct worker_pool *>(idr_find(&worker_pool_idr, pool_id));
}

// An item at the same address with another callback is another item.
struct worker *find_worker_executing_work(struct worker_pool *pool, struct work_struct *work)
{
    struct worker *worker;
    struct hlist_head *bucket = &pool->busy_hash[wq_hash_32((u32)(unsigned long)work, BUSY_WORKER_HASH_ORDER)];

    hlist_for_each_entry(worker, bucket, hentry)
        if (worker->current_work == work && worker->current_func == work->func)
            return worker;
    return nullptr;
}

void get_pwq(struct pool_workqueue *pwq)
{
    WARN_ON_ONCE(pwq->refcnt <= 0);
    pwq->refcnt++;
}

// The release takes sleeping locks, which may not be taken under a pool
// lock: it runs on the release kthread worker.
void put_pwq(struct pool_workqueue *pwq)
{
    if (--pwq->refcnt)
        return;
    kthread_queue_work(pwq_release_worker, &pwq->release_work);
}

void put_pwq_unlocked(struct pool_workqueue *pwq)
{
    if (!pwq)
        return;
    guard<raw_spinlock_irq> g(&pwq->pool->lock);
    put_pwq(pwq);
}

static void rcu_free_pwq(struct callback_head *rcu)
{
    kmem_cache_free(pwq_cache, container_of(rcu, struct pool_workqueue, rcu));
}

void pwq_release_workfn(struct kthread_work *work)
{
    struct pool_workqueue *pwq = container_of(work, struct pool_workqueue, release_work);
    struct workqueue_struct *wq = pwq->wq;
    struct worker_pool *pool = pwq->pool;
    bool is_last = false;

    // A link never put on its workqueue's list holds no reference on it.
    if (!list_empty(&pwq->pwqs_node)) {
        guard<struct mutex> g(&wq->mutex);
        list_del_rcu(&pwq->pwqs_node);
        is_last = list_empty(&wq->pwqs);
    }
    if (wq->flags & WQ_UNBOUND) {
        guard<struct mutex> g(&wq_pool_mutex);
        put_unbound_pool(pool);
    }
    call_rcu(&pwq->rcu, rcu_free_pwq);
    if (is_last)
        call_rcu(&wq->rcu, rcu_free_wq);
}

void move_linked_works(struct work_struct *work, struct list_head *head, struct work_struct **nextp)
{
    for (;;) {
        struct work_struct *n = list_next_entry(work, entry);
        bool linked = *work_data_bits(work) & WORK_STRUCT_LINKED;

        list_move_tail(&work->entry, head);
        if (!linked) {
            // The caller's iteration continues past the items taken.
            if (nextp)
                *nextp = n;
            return;
        }
        work = n;
    }
}

void insert_work(struct pool_workqueue *pwq, struct work_struct *work, struct list_head *head, unsigned int extra_flags)
{
    set_work_pwq(work, pwq, extra_flags);
    list_add_tail(&work->entry, head);
    get_pwq(pwq);
}

bool kick_pool(struct worker_pool *pool)
{
    if (list_empty(&pool->worklist) || pool->nr_running || list_empty(&pool->idle_list))
        return false;
    struct worker *worker = list_first_entry(&pool->idle_list, struct worker, entry);
    struct task_struct *p = worker->task;

    // A non-strict pool's worker may have wandered off its pod: start it
    // there again.
    if (!pool->attrs->affn_strict && !cpumask_test_cpu(p->wake_cpu, pool->attrs->__pod_cpumask)) {
        unsigned int cpu = cpumask_any_and_distribute(pool->attrs->__pod_cpumask, cpu_online_mask);
        if (cpu < nr_cpu_ids) {
            struct work_struct *work = list_first_entry(&pool->worklist, struct work_struct, entry);
            p->wake_cpu = cpu;
            get_work_pwq(work)->stats[PWQ_STAT_REPATRIATED]++;
        }
    }
    wake_up_process(p);
    return true;
}

void pwq_activate_inactive_work(struct work_struct *work)
{
    struct pool_workqueue *pwq = get_work_pwq(work);

    if (list_empty(&pwq->pool->worklist))
        pwq->pool->watchdog_ts = jiffies;
    move_linked_works(work, &pwq->pool->worklist, nullptr);
    __clear_bit(WORK_STRUCT_INACTIVE_BIT, work_data_bits(work));
    pwq->nr_active++;
}

static void pwq_activate_first_inactive(struct pool_workqueue *pwq)
{
    pwq_activate_inactive_work(list_first_entry(&pwq->inactive_works, struct work_struct, entry));
}

void pwq_dec_nr_in_flight(struct pool_workqueue *pwq, unsigned long work_data)
{
    int color = get_work_color(work_data);

    if (!(work_data & WORK_STRUCT_INACTIVE)) {
        pwq->nr_active--;
        if (!list_empty(&pwq->inactive_works) && pwq->nr_active < pwq->max_active)
            pwq_activate_first_inactive(pwq);
    }
    pwq->nr_in_flight[color]--;
    if (!pwq->nr_in_flight[color] && color == pwq->flush_color) {
        pwq->flush_color = -1;
        if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
            complete(&pwq->wq->first_flusher->done);
    }
    put_pwq(pwq);
}

// Under wq->mutex. Early start-up calls this with interrupts off.
void pwq_adjust_max_active(struct pool_workqueue *pwq)
{
    struct workqueue_struct *wq = pwq->wq;
    bool freezable = wq->flags & WQ_FREEZABLE;

    if (!freezable && pwq->max_active == wq->saved_max_active)
        return;

    guard<raw_spinlock_irqsave> g(&pwq->pool->lock);
    if (!freezable || !workqueue_freezing) {
        pwq->max_active = wq->saved_max_active;
        while (!list_empty(&pwq->inactive_works) && pwq->nr_active < pwq->max_active)
            pwq_activate_first_inactive(pwq);
        kick_pool(pwq->pool);
    } else {
        pwq->max_active = 0;
    }
}

struct worker *current_wq_worker(void)
{
    if (in_task() && (current->flags & PF_WQ_WORKER))
        return static_cast<struct worker *>(kthread_data(current));
    return nullptr;
}

// Work queued by an item of the workqueue itself may still go in while the
// workqueue drains: the drain waits for such chains to end.
static bool is_chained_work(struct workqueue_struct *wq)
{
    struct worker *worker = current_wq_worker();
    return worker && worker->current_pwq && worker->current_pwq->wq == wq;
}

int wq_select_unbound_cpu(int cpu)
{
    if (!wq_debug_force_rr_cpu) {
        if (cpumask_test_cpu(cpu, &wq_unbound_cpumask))
            return cpu;
    } else {
        pr_warn_once("workqueue: round-robin CPU selection forced, expect performance impact\n");
    }

    int *last = this_cpu_ptr(&wq_rr_cpu_last);
    int new_cpu = cpumask_next_and(*last, &wq_unbound_cpumask, cpu_online_mask);
    if (new_cpu >= (int)nr_cpu_ids) {
        new_cpu = cpumask_first_and(&wq_unbound_cpumask, cpu_online_mask);
        if (new_cpu >= (int)nr_cpu_ids)
            return cpu;
    }
    *last = new_cpu;
    return new_cpu;
}

// Local interrupts are off; the caller owns PENDING. A workqueue that is
// draining or being destroyed refuses the item: PENDING is given back so
// that the item is not left marked queued while on no list (the caller has
// already been told it was queued) and false is returned.
bool __queue_work(int req_cpu, struct workqueue_struct *wq, struct work_struct *work)
{
    struct pool_workqueue *pwq;
    struct worker_pool *last_pool, *pool;
    unsigned int work_flags;
    unsigned long data;
    int cpu;

    if (unlikely(wq->flags & (__WQ_DESTROYING | __WQ_DRAINING)) && WARN_ON_ONCE(!is_chained_work(wq))) {
        set_work_pool_and_clear_pending(work, get_work_pool_id(work), 0);
        return false;
    }
    rcu_read_lock();
retry:
    if (req_cpu == WORK_CPU_UNBOUND)
        cpu = (wq->flags & WQ_UNBOUND) ? wq_select_unbound_cpu(raw_smp_processor_id()) : raw_smp_processor_id();
    else
        cpu = req_cpu;

    pwq = rcu_dereference(*per_cpu_pwq_slot(wq, cpu));
    pool = pwq->pool;

    // Queued again while it may still run in its last pool: queue it there,
    // so that it never runs twice at once on this workqueue. An item last
    // seen in the chosen pool needs no lookup of its pool id.
    data = get_work_data(work);
    if (!(data & WORK_STRUCT_PWQ) && (data >> WORK_OFFQ_POOL_SHIFT) == (unsigned long)pool->id)
        last_pool = pool;
    else
        last_pool = get_work_pool(work);
    if (last_pool && last_pool != pool) {
        raw_spin_lock(&last_pool->lock);
        struct worker *worker = find_worker_executing_work(last_pool, work);
        if (worker && worker->current_pwq->wq == wq) {
            pwq = worker->current_pwq;
            pool = pwq->pool;
            WARN_ON_ONCE(pool != last_pool);
        } else {
            raw_spin_unlock(&last_pool->lock);
            raw_spin_lock(&pool->lock);
        }
    } else {
        raw_spin_lock(&pool->lock);
    }

    // A dying link of an unbound workqueue: its replacement is already
    // installed.
    if (unlikely(!pwq->refcnt)) {
        if (wq->flags & WQ_UNBOUND) {
            raw_spin_unlock(&pool->lock);
            cpu_relax();
            goto retry;
        }
        WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
    }

    if (WARN_ON(!list_empty(&work->entry)))
        goto out;

    pwq->nr_in_flight[pwq->work_color]++;
    work_flags = work_color_to_flags(pwq->work_color);

    if (likely(pwq->nr_active < pwq->max_active)) {
        if (list_empty(&pool->worklist))
            pool->watchdog_ts = jiffies;
        pwq->nr_active++;
        insert_work(pwq, work, &pool->worklist, work_flags);
        kick_pool(pool);
    } else {
        work_flags |= WORK_STRUCT_INACTIVE;
        insert_work(pwq, work, &pwq->inactive_works, work_flags);
    }
out:
    raw_spin_unlock(&pool->lock);
    rcu_read_unlock();
    return true;
}

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
    bool ret = false;
    unsigned long flags;

    local_irq_save(flags);
    if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work)))
        ret = __queue_work(cpu, wq, work);
    local_irq_restore(flags);
    return ret;
}

// One memory node: node 0 is the calling CPU's, any other none in particular.
bool queue_work_node(int node, struct workqueue_struct *wq, struct work_struct *work)
{
    bool ret = false;
    unsigned long flags;

    WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND));
    local_irq_save(flags);
    if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work))) {
        int cpu = node == 0 ? (int)raw_smp_processor_id() : WORK_CPU_UNBOUND;
        ret = __queue_work(cpu, wq, work);
    }
    local_irq_restore(flags);
    return ret;
}

void delayed_work_timer_fn(struct timer_list *t)
{
    struct delayed_work *dwork = from_timer(dwork, t, timer);
    // The timer is interrupt-safe: its callback runs with interrupts off.
    __queue_work(dwork->cpu, dwork->wq, &dwork->work);
}

static bool __queue_delayed_work(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
    struct timer_list *timer = &dwork->timer;
    struct work_struct *work = &dwork->work;

    WARN_ON_ONCE(!wq);
    WARN_ON_ONCE(timer->function != delayed_work_timer_fn);
    WARN_ON_ONCE(timer_pending(timer));
    WARN_ON_ONCE(!list_empty(&work->entry));

    if (!delay)
        return __queue_work(cpu, wq, &dwork->work);
    dwork->wq = wq;
    dwork->cpu = cpu;
    timer->expires = jiffies + delay;
    if (cpu == WORK_CPU_UNBOUND)
        add_timer(timer);
    else
        add_timer_on(timer, cpu);
    return true;
}

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
    bool ret = false;
    unsigned long flags;

    local_irq_save(flags);
    if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&dwork->work)))
        ret = __queue_delayed_work(cpu, wq, dwork, delay);
    local_irq_restore(flags);
    return ret;
}

bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
    unsigned long flags;
    int ret;

    do {
        ret = try_to_grab_pending(&dwork->work, true, &flags);
    } while (unlikely(ret == -EAGAIN));

    if (likely(ret >= 0)) {
        __queue_delayed_work(cpu, wq, dwork, delay);
        local_irq_restore(flags);
    }
    // -ENOENT: being cancelled, which counts as pending.
    return ret;
}

static void rcu_work_rcufn(struct callback_head *rcu)
{
    struct rcu_work *rwork = container_of(rcu, struct rcu_work, rcu);
    unsigned long flags;

    local_irq_save(flags);
    __queue_work(WORK_CPU_UNBOUND, rwork->wq, &rwork->work);
    local_irq_restore(flags);
}

bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work *rwork)
{
    struct work_struct *work = &rwork->work;

    if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work))) {
        rwork->wq = wq;
        call_rcu(&rwork->rcu, rcu_work_rcufn);
        return true;
    }
    return false;
}

int execute_in_process_context(work_func_t fn, struct execute_work *ew)
{
    if (!in_interrupt() && !in_nmi()) {
        fn(&ew->work);
        return 0;
    }
    INIT_WORK(&ew->work, fn);
    schedule_work(&ew->work);
    return 1;
}

// Returns 1 if the item was pending (its timer deleted, or taken off a
// queue), 0 if it was idle; either way the caller now owns PENDING and
// local interrupts stay off until it restores *flags. -EAGAIN: a queueing
// is half-way on some CPU, retry; -ENOENT: someone else is cancelling.
int try_to_grab_pending(struct work_struct *work, bool is_dwork, unsigned long *flags)
{
    struct worker_pool *pool;
    struct pool_workqueue *pwq;

    local_irq_save(*flags);

    if (is_dwork) {
        struct delayed_work *dwork = to_delayed_work(work);
        if (likely(timer_delete(&dwork->timer)))
            return 1;
    }

    if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work)))
        return 0;

    rcu_read_lock();
    pool = get_work_pool(work);
    if (!pool)
        goto fail;

    raw_spin_lock(&pool->lock);
    // Seen with the pool locked, PWQ pointing at a link of this pool means
    // the item is queued here: the data word changes only under the lock of
    // the pool it is queued on.
    pwq = get_work_pwq(work);
    if (pwq && pwq->pool == pool) {
        // Activating first moves the barriers chained behind the item.
        if (*work_data_bits(work) & WORK_STRUCT_INACTIVE)
            pwq_activate_inactive_work(work);
        list_del_init(&work->entry);
        pwq_dec_nr_in_flight(pwq, *work_data_bits(work));
        set_work_pool_and_keep_pending(work, pool->id, 0);
        raw_spin_unlock(&pool->lock);
        rcu_read_unlock();
        return 1;
    }
    raw_spin_unlock(&pool->lock);
fail:
    rcu_read_unlock();
    local_irq_restore(*flags);
    if (get_work_data(work) & __WORK_OFFQ_CANCELING && !(get_work_data(work) & WORK_STRUCT_PWQ))
        return -ENOENT;
    cpu_relax();
    return -EAGAIN;
}

bool workqueue_congested(int cpu, struct workqueue_struct *wq)
{
    bool ret;

    preempt_disable();
    if (cpu == WORK_CPU_UNBOUND)
        cpu = smp_processor_id();
    rcu_read_lock();
    struct pool_workqueue *pwq = *per_cpu_pwq_slot(wq, cpu);
    ret = !list_empty(&pwq->inactive_works);
    rcu_read_unlock();
    preempt_enable();
    return ret;
}
