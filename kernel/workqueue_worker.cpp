// Worker threads and concurrency management. A per-CPU pool keeps exactly
// enough of its workers runnable that one executes while work is pending:
// another is woken only when the running one sleeps, hogs the CPU or stops
// counting. Spare idle workers are culled after five minutes; when no
// worker can be created, WQ_MEM_RECLAIM workqueues are served by their
// rescuers.
#include "workqueue_internal.h"
#include <norix/bug.h>
#include <norix/errno.h>
#include <norix/err.h>
#include <norix/jiffies.h>
#include <norix/preempt.h>
#include <norix/printk.h>
#include <norix/slab.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <norix/kallsyms.h>

// Neighbours' calls (scheduler, task names).
void set_user_nice(struct task_struct *p, long nice);
void __set_task_comm(struct task_struct *tsk, const char *from, bool exec);

unsigned long wq_cpu_intensive_thresh_us = ULONG_MAX;

bool need_more_worker(struct worker_pool *pool) { return !list_empty(&pool->worklist) && !pool->nr_running; }
bool may_start_working(struct worker_pool *pool) { return pool->nr_idle; }
bool keep_working(struct worker_pool *pool) { return !list_empty(&pool->worklist) && pool->nr_running <= 1; }
bool need_to_create_worker(struct worker_pool *pool) { return need_more_worker(pool) && !may_start_working(pool); }

// At most a quarter of the busy workers, plus two, may stay idle; the
// manager counts as idle.
bool too_many_workers(struct worker_pool *pool)
{
    bool managing = pool->flags & POOL_MANAGER_ACTIVE;
    int nr_idle = pool->nr_idle + managing;
    int nr_busy = pool->nr_workers - nr_idle;
    return nr_idle > 2 && (nr_idle - 2) * MAX_IDLE_WORKERS_RATIO >= nr_busy;
}

const struct cpumask *pool_allowed_cpus(struct worker_pool *pool)
{
    if (pool->cpu < 0 && pool->attrs->affn_strict)
        return pool->attrs->__pod_cpumask;
    return pool->attrs->cpumask;
}

void worker_set_flags(struct worker *worker, unsigned int flags)
{
    struct worker_pool *pool = worker->pool;

    if ((flags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING))
        pool->nr_running--;
    worker->flags |= flags;
}

void worker_clr_flags(struct worker *worker, unsigned int flags)
{
    struct worker_pool *pool = worker->pool;
    unsigned int oflags = worker->flags;

    worker->flags &= ~flags;
    if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING))
        if (!(worker->flags & WORKER_NOT_RUNNING))
            pool->nr_running++;
}

static void worker_enter_idle(struct worker *worker)
{
    struct worker_pool *pool = worker->pool;

    if (WARN_ON_ONCE(worker->flags & WORKER_IDLE) ||
        WARN_ON_ONCE(!list_empty(&worker->entry) && (worker->hentry.next || worker->hentry.pprev)))
        return;

    worker->flags |= WORKER_IDLE;
    pool->nr_idle++;
    worker->last_active = jiffies;
    list_add(&worker->entry, &pool->idle_list);

    if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
        mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);

    // Every worker idle with somebody still counted as running.
    WARN_ON_ONCE(pool->nr_workers == pool->nr_idle && pool->nr_running);
}

static void worker_leave_idle(struct worker *worker)
{
    struct worker_pool *pool = worker->pool;

    if (WARN_ON_ONCE(!(worker->flags & WORKER_IDLE)))
        return;
    worker_clr_flags(worker, WORKER_IDLE);
    pool->nr_idle--;
    list_del_init(&worker->entry);
}

struct worker *alloc_worker(int node)
{
    auto *worker = static_cast<struct worker *>(kzalloc_node(sizeof(struct worker), GFP_KERNEL, node));
    if (worker) {
        INIT_LIST_HEAD(&worker->entry);
        INIT_LIST_HEAD(&worker->scheduled);
        INIT_LIST_HEAD(&worker->node);
        worker->flags = WORKER_PREP;
        worker->current_color = INT_MAX;
    }
    return worker;
}

void worker_attach_to_pool(struct worker *worker, struct worker_pool *pool)
{
    guard<struct mutex> g(&wq_pool_attach_mutex);

    if (pool->flags & POOL_DISASSOCIATED)
        worker->flags |= WORKER_UNBOUND;
    else
        kthread_set_per_cpu(worker->task, pool->cpu);
    if (worker->rescue_wq)
        set_cpus_allowed_ptr(worker->task, pool_allowed_cpus(pool));
    list_add_tail(&worker->node, &pool->workers);
    worker->pool = pool;
}

static void worker_detach_from_pool(struct worker *worker)
{
    struct worker_pool *pool = worker->pool;
    struct completion *detach_completion = nullptr;

    mutex_lock(&wq_pool_attach_mutex);
    kthread_set_per_cpu(worker->task, -1);
    list_del(&worker->node);
    worker->pool = nullptr;
    if (list_empty(&pool->workers) && list_empty(&pool->dying_workers))
        detach_completion = pool->detach_completion;
    mutex_unlock(&wq_pool_attach_mutex);

    worker->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
    if (detach_completion)
        complete(detach_completion);
}

static int worker_thread(void *worker_ptr);

struct worker *create_worker(struct worker_pool *pool)
{
    struct worker *worker;
    char id_buf[23];
    int id;

    id = ida_alloc(&pool->worker_ida, GFP_KERNEL);
    if (id < 0) {
        pr_err_once("workqueue: Failed to allocate a worker ID: %pe\n", ERR_PTR(id));
        return nullptr;
    }
    worker = alloc_worker(pool->node);
    if (!worker) {
        pr_err_once("workqueue: Failed to allocate a worker\n");
        ida_free(&pool->worker_ida, id);
        return nullptr;
    }
    worker->id = id;

    if (pool->cpu >= 0)
        snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, id, pool->attrs->nice < 0 ? "H" : "");
    else
        snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, id);

    worker->task = kthread_create_on_node(worker_thread, worker, pool->node, "kworker/%s", id_buf);
    if (IS_ERR(worker->task)) {
        if (PTR_ERR(worker->task) == -EINTR)
            pr_err("workqueue: Interrupted when creating a worker thread \"kworker/%s\"\n", id_buf);
        else
            pr_err_once("workqueue: Failed to create a worker thread: %pe", worker->task);
        ida_free(&pool->worker_ida, id);
        kfree(worker);
        return nullptr;
    }

    set_user_nice(worker->task, pool->attrs->nice);
    kthread_bind_mask(worker->task, pool_allowed_cpus(pool));
    worker_attach_to_pool(worker, pool);

    raw_spin_lock_irq(&pool->lock);
    worker->pool->nr_workers++;
    worker_enter_idle(worker);
    kick_pool(pool);
    // kick_pool may have woken another idle worker: the new one must run
    // once to enter its loop.
    wake_up_process(worker->task);
    raw_spin_unlock_irq(&pool->lock);
    return worker;
}

void unbind_worker(struct worker *worker)
{
    kthread_set_per_cpu(worker->task, -1);
    if (cpumask_intersects(&wq_unbound_cpumask, cpu_active_mask))
        WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, &wq_unbound_cpumask) < 0);
    else
        WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, cpu_possible_mask) < 0);
}

void wake_dying_workers(struct list_head *cull_list)
{
    struct worker *worker, *tmp;

    list_for_each_entry_safe(worker, tmp, cull_list, entry) {
        list_del_init(&worker->entry);
        unbind_worker(worker);
        wake_up_process(worker->task);
    }
}

// Pool lock and wq_pool_attach_mutex held. A dying worker is always idle:
// it never holds an item.
void set_worker_dying(struct worker *worker, struct list_head *list)
{
    struct worker_pool *pool = worker->pool;

    if (WARN_ON(worker->current_work) || WARN_ON(!list_empty(&worker->scheduled)) ||
        WARN_ON(!(worker->flags & WORKER_IDLE)))
        return;

    pool->nr_workers--;
    pool->nr_idle--;
    worker->flags |= WORKER_DIE;
    list_move(&worker->entry, list);
    list_move(&worker->node, &pool->dying_workers);
}

void idle_worker_timeout(struct timer_list *t)
{
    struct worker_pool *pool = from_timer(pool, t, idle_timer);
    bool do_cull = false;

    if (work_pending(&pool->idle_cull_work))
        return;

    raw_spin_lock_irq(&pool->lock);
    if (too_many_workers(pool)) {
        struct worker *worker = list_last_entry(&pool->idle_list, struct worker, entry);
        unsigned long expires = worker->last_active + IDLE_WORKER_TIMEOUT;
        do_cull = !time_before(jiffies, expires);
        if (!do_cull)
            mod_timer(&pool->idle_timer, expires);
    }
    raw_spin_unlock_irq(&pool->lock);

    if (do_cull)
        queue_work(system_unbound_wq, &pool->idle_cull_work);
}

// Holding the attach mutex keeps a dying worker from detaching before it
// has been woken here.
void idle_cull_fn(struct work_struct *work)
{
    struct worker_pool *pool = container_of(work, struct worker_pool, idle_cull_work);
    LIST_HEAD(cull_list);

    mutex_lock(&wq_pool_attach_mutex);
    raw_spin_lock_irq(&pool->lock);
    while (too_many_workers(pool)) {
        struct worker *worker = list_last_entry(&pool->idle_list, struct worker, entry);
        unsigned long expires = worker->last_active + IDLE_WORKER_TIMEOUT;

        if (time_before(jiffies, expires)) {
            mod_timer(&pool->idle_timer, expires);
            break;
        }
        set_worker_dying(worker, &cull_list);
    }
    raw_spin_unlock_irq(&pool->lock);
    wake_dying_workers(&cull_list);
    mutex_unlock(&wq_pool_attach_mutex);
}

static void send_mayday(struct work_struct *work)
{
    struct pool_workqueue *pwq = get_work_pwq(work);
    struct workqueue_struct *wq = pwq->wq;

    if (!wq->rescuer)
        return;
    if (list_empty(&pwq->mayday_node)) {
        get_pwq(pwq);
        list_add_tail(&pwq->mayday_node, &wq->maydays);
        wake_up_process(wq->rescuer->task);
        pwq->stats[PWQ_STAT_MAYDAY]++;
    }
}

void pool_mayday_timeout(struct timer_list *t)
{
    struct worker_pool *pool = from_timer(pool, t, mayday_timer);
    struct work_struct *work;

    raw_spin_lock_irq(&pool->lock);
    raw_spin_lock(&wq_mayday_lock);
    if (need_to_create_worker(pool)) {
        list_for_each_entry(work, &pool->worklist, entry)
            send_mayday(work);
    }
    raw_spin_unlock(&wq_mayday_lock);
    raw_spin_unlock_irq(&pool->lock);

    mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

// Pool locked on entry and exit; sleeps with it released.
static void maybe_create_worker(struct worker_pool *pool)
{
restart:
    raw_spin_unlock_irq(&pool->lock);
    mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);

    for (;;) {
        if (create_worker(pool) || !need_to_create_worker(pool))
            break;
        schedule_timeout_interruptible(CREATE_COOLDOWN);
        if (!need_to_create_worker(pool))
            break;
    }

    timer_delete_sync(&pool->mayday_timer);
    raw_spin_lock_irq(&pool->lock);
    // The new worker may already be busy.
    if (need_to_create_worker(pool))
        goto restart;
}

static bool manage_workers(struct worker *worker)
{
    struct worker_pool *pool = worker->pool;

    if (pool->flags & POOL_MANAGER_ACTIVE)
        return false;
    pool->flags |= POOL_MANAGER_ACTIVE;
    pool->manager = worker;

    maybe_create_worker(pool);

    pool->manager = nullptr;
    pool->flags &= ~POOL_MANAGER_ACTIVE;
    wake_up_all(&manager_wait);
    return true;
}

bool assign_work(struct work_struct *work, struct worker *worker, struct work_struct **nextp)
{
    struct worker_pool *pool = worker->pool;
    struct worker *collision = find_worker_executing_work(pool, work);

    // Already running in this pool: its worker runs the new instance next.
    if (unlikely(collision)) {
        move_linked_works(work, &collision->scheduled, nextp);
        return false;
    }
    move_linked_works(work, &worker->scheduled, nextp);
    return true;
}

static void process_one_work(struct worker *worker, struct work_struct *work)
{
    struct pool_workqueue *pwq = get_work_pwq(work);
    struct worker_pool *pool = worker->pool;
    unsigned long work_data;

    WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && raw_smp_processor_id() != (unsigned int)pool->cpu);

    hlist_add_head(&worker->hentry, &pool->busy_hash[wq_hash_32((u32)(unsigned long)work, BUSY_WORKER_HASH_ORDER)]);
    worker->current_work = work;
    worker->current_func = work->func;
    worker->current_pwq = pwq;
    worker->current_at = worker->task->se.sum_exec_runtime;
    work_data = *work_data_bits(work);
    worker->current_color = get_work_color(work_data);
    if (worker->desc_serial != pwq->wq->name_serial || !pwq->wq->name_serial) {
        strscpy(worker->desc, pwq->wq->name, WORKER_DESC_LEN);
        worker->desc_serial = pwq->wq->name_serial;
    }

    list_del_init(&work->entry);

    if (unlikely(pwq->wq->flags & WQ_CPU_INTENSIVE))
        worker_set_flags(worker, WORKER_CPU_INTENSIVE);

    // Does nothing for a concurrency-managed worker (nr_running >= 1); a
    // worker outside management wakes another for the rest of the list.
    kick_pool(pool);

    // From here the item may be queued again, also while it runs.
    set_work_pool_and_clear_pending(work, pool->id, 0);

    pwq->stats[PWQ_STAT_STARTED]++;
    raw_spin_unlock_irq(&pool->lock);

    worker->current_func(work);
    // The callback may have freed the item: it is not touched again.

    pwq->stats[PWQ_STAT_COMPLETED]++;

    if (unlikely(preempt_count())) {
        pr_err("BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n     last function: %ps\n", current->comm,
               preempt_count(), current->pid, worker->current_func);
        dump_stack();
    }

    raw_spin_lock_irq(&pool->lock);
    worker_clr_flags(worker, WORKER_CPU_INTENSIVE);
    worker->last_func = worker->current_func;

    hlist_del_init(&worker->hentry);
    worker->current_work = nullptr;
    worker->current_func = nullptr;
    worker->current_pwq = nullptr;
    worker->current_color = INT_MAX;

    pwq_dec_nr_in_flight(pwq, work_data);
}

static void process_scheduled_works(struct worker *worker)
{
    bool first = true;

    while (!list_empty(&worker->scheduled)) {
        struct work_struct *work = list_first_entry(&worker->scheduled, struct work_struct, entry);
        if (first) {
            worker->pool->watchdog_ts = jiffies;
            first = false;
        }
        process_one_work(worker, work);
    }
}

static void set_pf_worker(bool val)
{
    guard<struct mutex> g(&wq_pool_attach_mutex);
    if (val)
        current->flags |= PF_WQ_WORKER;
    else
        current->flags &= ~PF_WQ_WORKER;
}

static int worker_thread(void *worker_ptr)
{
    auto *worker = static_cast<struct worker *>(worker_ptr);
    struct worker_pool *pool = worker->pool;

    set_pf_worker(true);
woke_up:
    raw_spin_lock_irq(&pool->lock);

    if (unlikely(worker->flags & WORKER_DIE)) {
        raw_spin_unlock_irq(&pool->lock);
        set_pf_worker(false);
        __set_task_comm(worker->task, "kworker/dying", false);
        ida_free(&pool->worker_ida, worker->id);
        worker_detach_from_pool(worker);
        WARN_ON_ONCE(!list_empty(&worker->entry));
        kfree(worker);
        return 0;
    }

    worker_leave_idle(worker);
recheck:
    if (!need_more_worker(pool))
        goto sleep;

    // No idle worker would be left to take over: become the manager.
    if (unlikely(!may_start_working(pool)) && manage_workers(worker))
        goto recheck;

    WARN_ON_ONCE(!list_empty(&worker->scheduled));
    worker_clr_flags(worker, WORKER_PREP | WORKER_REBOUND);

    do {
        struct work_struct *work = list_first_entry(&pool->worklist, struct work_struct, entry);
        if (assign_work(work, worker, nullptr))
            process_scheduled_works(worker);
    } while (keep_working(pool));

    worker_set_flags(worker, WORKER_PREP);
sleep:
    // The state is set under the pool lock: a wake-up issued under it once
    // the worker is on the idle list is not lost.
    worker_enter_idle(worker);
    __set_current_state(TASK_IDLE);
    raw_spin_unlock_irq(&pool->lock);
    schedule();
    goto woke_up;
}

static int rescuer_thread(void *rescuer_ptr)
{
    auto *rescuer = static_cast<struct worker *>(rescuer_ptr);
    struct workqueue_struct *wq = rescuer->rescue_wq;
    bool should_stop;

    set_user_nice(current, RESCUER_NICE_LEVEL);
    // A rescuer keeps WORKER_PREP and never counts in nr_running.
    set_pf_worker(true);
repeat:
    set_current_state(TASK_IDLE);
    should_stop = kthread_should_stop();

    raw_spin_lock_irq(&wq_mayday_lock);
    while (!list_empty(&wq->maydays)) {
        struct pool_workqueue *pwq = list_first_entry(&wq->maydays, struct pool_workqueue, mayday_node);
        struct worker_pool *pool = pwq->pool;
        struct work_struct *work, *n;

        __set_current_state(TASK_RUNNING);
        list_del_init(&pwq->mayday_node);
        raw_spin_unlock_irq(&wq_mayday_lock);

        worker_attach_to_pool(rescuer, pool);

        raw_spin_lock_irq(&pool->lock);
        WARN_ON_ONCE(!list_empty(&rescuer->scheduled));
        list_for_each_entry_safe(work, n, &pool->worklist, entry) {
            if (get_work_pwq(work) == pwq && assign_work(work, rescuer, &n))
                pwq->stats[PWQ_STAT_RESCUED]++;
        }

        if (!list_empty(&rescuer->scheduled)) {
            process_scheduled_works(rescuer);
            // Chained items must not wait another mayday interval.
            if (pwq->nr_active && need_to_create_worker(pool)) {
                raw_spin_lock(&wq_mayday_lock);
                if (wq->rescuer && list_empty(&pwq->mayday_node)) {
                    get_pwq(pwq);
                    list_add_tail(&pwq->mayday_node, &wq->maydays);
                }
                raw_spin_unlock(&wq_mayday_lock);
            }
        }

        put_pwq(pwq);
        kick_pool(pool);
        raw_spin_unlock_irq(&pool->lock);
        worker_detach_from_pool(rescuer);
        raw_spin_lock_irq(&wq_mayday_lock);
    }
    raw_spin_unlock_irq(&wq_mayday_lock);

    if (should_stop) {
        __set_current_state(TASK_RUNNING);
        set_pf_worker(false);
        return 0;
    }
    WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
    schedule();
    goto repeat;
}

int init_rescuer(struct workqueue_struct *wq)
{
    struct worker *rescuer;
    int ret;

    if (!(wq->flags & WQ_MEM_RECLAIM))
        return 0;

    rescuer = alloc_worker(-1);
    if (!rescuer) {
        pr_err("workqueue: Failed to allocate a rescuer for wq \"%s\"\n", wq->name);
        return -ENOMEM;
    }
    rescuer->rescue_wq = wq;
    rescuer->task = kthread_create(rescuer_thread, rescuer, "kworker/R-%s", wq->name);
    if (IS_ERR(rescuer->task)) {
        ret = PTR_ERR(rescuer->task);
        pr_err("workqueue: Failed to create a rescuer kthread for wq \"%s\": %pe", wq->name, ERR_PTR(ret));
        kfree(rescuer);
        return ret;
    }
    wq->rescuer = rescuer;
    kthread_bind_mask(rescuer->task, cpu_possible_mask);
    wake_up_process(rescuer->task);
    return 0;
}

static struct worker *worker_of(struct task_struct *task)
{
    return static_cast<struct worker *>(kthread_data(task));
}

void wq_worker_running(struct task_struct *task)
{
    struct worker *worker = worker_of(task);

    if (!READ_ONCE(worker->sleeping))
        return;
    // Only the worker itself, on its pool's CPU, changes nr_running without
    // the lock: CPU unplug sets WORKER_UNBOUND there first.
    preempt_disable();
    if (!(worker->flags & WORKER_NOT_RUNNING))
        worker->pool->nr_running++;
    preempt_enable();
    worker->current_at = worker->task->se.sum_exec_runtime;
    WRITE_ONCE(worker->sleeping, 0);
}

void wq_worker_sleeping(struct task_struct *task)
{
    struct worker *worker = worker_of(task);
    struct worker_pool *pool;

    if (worker->flags & WORKER_NOT_RUNNING)
        return;
    pool = worker->pool;
    if (READ_ONCE(worker->sleeping))
        return;
    WRITE_ONCE(worker->sleeping, 1);

    raw_spin_lock_irq(&pool->lock);
    // A CPU unplug may have intervened.
    if (worker->flags & WORKER_NOT_RUNNING) {
        raw_spin_unlock_irq(&pool->lock);
        return;
    }
    pool->nr_running--;
    if (kick_pool(pool))
        worker->current_pwq->stats[PWQ_STAT_CM_WAKEUP]++;
    raw_spin_unlock_irq(&pool->lock);
}

// The threshold in nanoseconds is formed in 64 bits: a microsecond setting
// above 4294967 must not wrap to a small one.
static inline u64 wq_cpu_intensive_thresh_ns(void) { return (u64)wq_cpu_intensive_thresh_us * NSEC_PER_USEC; }

void wq_worker_tick(struct task_struct *task)
{
    struct worker *worker = worker_of(task);
    struct pool_workqueue *pwq = worker->current_pwq;
    struct worker_pool *pool = worker->pool;

    if (!pwq)
        return;
    pwq->stats[PWQ_STAT_CPU_TIME] += TICK_USEC;

    if (!wq_cpu_intensive_thresh_us)
        return;
    if ((worker->flags & WORKER_NOT_RUNNING) || READ_ONCE(worker->sleeping) ||
        worker->task->se.sum_exec_runtime - worker->current_at < wq_cpu_intensive_thresh_ns())
        return;

    raw_spin_lock(&pool->lock);
    worker_set_flags(worker, WORKER_CPU_INTENSIVE);
    pwq->stats[PWQ_STAT_CPU_INTENSIVE]++;
    if (kick_pool(pool))
        pwq->stats[PWQ_STAT_CM_WAKEUP]++;
    raw_spin_unlock(&pool->lock);
}

work_func_t wq_worker_last_func(struct task_struct *task) { return worker_of(task)->last_func; }

bool current_is_workqueue_rescuer(void)
{
    struct worker *worker = current_wq_worker();
    return worker && worker->rescue_wq;
}
