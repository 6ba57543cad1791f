// Workqueue diagnostics: busy workqueues and pools, what a worker task
// runs, worker names in process listings, and an item's busy state.
#include "workqueue_internal.h"
#include <norix/jiffies.h>
#include <norix/printk.h>
#include <norix/sprintf.h>
#include <norix/string.h>

long copy_from_kernel_nofault(void *dst, const void *src, size_t size);

struct pr_cont_work_struct {
    bool comma;
    work_func_t func;
    long ctr;
};

static void pr_cont_work_flush(bool comma, work_func_t func, struct pr_cont_work_struct *pcwsp)
{
    if (!pcwsp->ctr)
        goto out_record;
    if (func == pcwsp->func) {
        pcwsp->ctr++;
        return;
    }
    if (pcwsp->ctr == 1)
        pr_cont("%s %ps", pcwsp->comma ? "," : "", pcwsp->func);
    else
        pr_cont("%s %ld*%ps", pcwsp->comma ? "," : "", pcwsp->ctr, pcwsp->func);
    pcwsp->ctr = 0;
out_record:
    if ((long)func == -1L)
        return;
    pcwsp->comma = comma;
    pcwsp->func = func;
    pcwsp->ctr = 1;
}

static void pr_cont_work(bool comma, struct work_struct *work, struct pr_cont_work_struct *pcwsp)
{
    if (work->func == wq_barrier_func) {
        struct wq_barrier *barr = container_of(work, struct wq_barrier, work);

        pr_cont_work_flush(comma, (work_func_t)-1L, pcwsp);
        pr_cont("%s BAR(%d)", comma ? "," : "", barr->task->pid);
    } else {
        if (!comma)
            pr_cont_work_flush(comma, (work_func_t)-1L, pcwsp);
        pr_cont_work_flush(comma, work->func, pcwsp);
    }
}

static void pr_cont_pool_info(struct worker_pool *pool)
{
    pr_cont(" cpus=%*pbl", cpumask_pr_args(pool->attrs->cpumask));
    if (pool->node != -1)
        pr_cont(" node=%d", pool->node);
    pr_cont(" flags=0x%x nice=%d", pool->flags, pool->attrs->nice);
}

// Pool locked.
void show_pwq(struct pool_workqueue *pwq)
{
    struct pr_cont_work_struct pcws = { .comma = false, .func = nullptr, .ctr = 0 };
    struct worker_pool *pool = pwq->pool;
    struct work_struct *work;
    struct worker *worker;
    bool has_in_flight = false, has_pending = false;
    int bkt;

    pr_info("  pwq %d:", pool->id);
    pr_cont_pool_info(pool);
    pr_cont(" active=%d/%d refcnt=%d%s\n", pwq->nr_active, pwq->max_active, pwq->refcnt,
            !list_empty(&pwq->mayday_node) ? " MAYDAY" : "");

    for (bkt = 0; bkt < (1 << BUSY_WORKER_HASH_ORDER); bkt++)
        hlist_for_each_entry(worker, &pool->busy_hash[bkt], hentry)
            if (worker->current_pwq == pwq)
                has_in_flight = true;
    if (has_in_flight) {
        bool comma = false;

        pr_info("    in-flight:");
        for (bkt = 0; bkt < (1 << BUSY_WORKER_HASH_ORDER); bkt++) {
            hlist_for_each_entry(worker, &pool->busy_hash[bkt], hentry) {
                if (worker->current_pwq != pwq)
                    continue;
                pr_cont("%s %d%s:%ps", comma ? "," : "", worker->task->pid, worker->rescue_wq ? "(RESCUER)" : "",
                        worker->current_func);
                list_for_each_entry(work, &worker->scheduled, entry)
                    pr_cont_work(false, work, &pcws);
                pr_cont_work_flush(comma, (work_func_t)-1L, &pcws);
                comma = true;
            }
        }
        pr_cont("\n");
    }

    list_for_each_entry(work, &pool->worklist, entry) {
        if (get_work_pwq(work) == pwq) {
            has_pending = true;
            break;
        }
    }
    if (has_pending) {
        bool comma = false;

        pr_info("    pending:");
        list_for_each_entry(work, &pool->worklist, entry) {
            if (get_work_pwq(work) != pwq)
                continue;
            pr_cont_work(comma, work, &pcws);
            comma = !(*work_data_bits(work) & WORK_STRUCT_LINKED);
        }
        pr_cont_work_flush(comma, (work_func_t)-1L, &pcws);
        pr_cont("\n");
    }

    if (!list_empty(&pwq->inactive_works)) {
        bool comma = false;

        pr_info("    inactive:");
        list_for_each_entry(work, &pwq->inactive_works, entry) {
            pr_cont_work(comma, work, &pcws);
            comma = !(*work_data_bits(work) & WORK_STRUCT_LINKED);
        }
        pr_cont_work_flush(comma, (work_func_t)-1L, &pcws);
        pr_cont("\n");
    }
}

void show_one_workqueue(struct workqueue_struct *wq)
{
    struct pool_workqueue *pwq;
    bool idle = true;
    unsigned long flags;

    for_each_pwq(pwq, wq) {
        if (pwq->nr_active || !list_empty(&pwq->inactive_works)) {
            idle = false;
            break;
        }
    }
    if (idle)
        return;

    pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
    for_each_pwq(pwq, wq) {
        raw_spin_lock_irqsave(&pwq->pool->lock, flags);
        if (pwq->nr_active || !list_empty(&pwq->inactive_works)) {
            // No console output under a pool lock.
            printk_deferred_enter();
            show_pwq(pwq);
            printk_deferred_exit();
        }
        raw_spin_unlock_irqrestore(&pwq->pool->lock, flags);
    }
}

static void show_one_worker_pool(struct worker_pool *pool)
{
    struct worker *worker;
    bool first = true;
    unsigned long flags;
    unsigned long hung = 0;

    raw_spin_lock_irqsave(&pool->lock, flags);
    if (pool->nr_workers == pool->nr_idle)
        goto out;
    if (!list_empty(&pool->worklist))
        hung = jiffies_to_msecs(jiffies - pool->watchdog_ts) / 1000;

    printk_deferred_enter();
    pr_info("pool %d:", pool->id);
    pr_cont_pool_info(pool);
    pr_cont(" hung=%lus workers=%d", hung, pool->nr_workers);
    if (pool->manager)
        pr_cont(" manager: %d", pool->manager->task->pid);
    list_for_each_entry(worker, &pool->idle_list, entry) {
        pr_cont(" %s%d", first ? "idle: " : "", worker->task->pid);
        first = false;
    }
    pr_cont("\n");
    printk_deferred_exit();
out:
    raw_spin_unlock_irqrestore(&pool->lock, flags);
}

void show_all_workqueues(void)
{
    struct workqueue_struct *wq;
    struct worker_pool *pool;
    int pi;

    rcu_read_lock();
    pr_info("Showing busy workqueues and worker pools:\n");
    list_for_each_entry_rcu(wq, &workqueues, list)
        show_one_workqueue(wq);
    for (pi = 0; (pool = static_cast<struct worker_pool *>(idr_get_next(&worker_pool_idr, &pi))); pi++)
        show_one_worker_pool(pool);
    rcu_read_unlock();
}

void show_freezable_workqueues(void)
{
    struct workqueue_struct *wq;

    rcu_read_lock();
    pr_info("Showing freezable workqueues that are still busy:\n");
    list_for_each_entry_rcu(wq, &workqueues, list) {
        if (!(wq->flags & WQ_FREEZABLE))
            continue;
        show_one_workqueue(wq);
    }
    rcu_read_unlock();
}

// Any task may be passed: everything is read through fault-tolerant copies.
void print_worker_info(const char *log_lvl, struct task_struct *task)
{
    char name[WQ_NAME_LEN] = {};
    char desc[WORKER_DESC_LEN] = {};
    struct pool_workqueue *pwq = nullptr;
    struct workqueue_struct *wq = nullptr;
    struct worker *worker;
    work_func_t func = nullptr;

    if (!(task->flags & PF_WQ_WORKER))
        return;
    worker = static_cast<struct worker *>(kthread_probe_data(task));

    copy_from_kernel_nofault(&func, &worker->current_func, sizeof(func));
    copy_from_kernel_nofault(&pwq, &worker->current_pwq, sizeof(pwq));
    if (pwq)
        copy_from_kernel_nofault(&wq, &pwq->wq, sizeof(wq));
    if (wq)
        copy_from_kernel_nofault(name, wq->name, sizeof(name) - 1);
    copy_from_kernel_nofault(desc, worker->desc, sizeof(desc) - 1);

    if (func || name[0] || desc[0]) {
        printk("%sWorkqueue: %s %ps", log_lvl, name, func);
        if (strcmp(name, desc))
            pr_cont(" (%s)", desc);
        pr_cont("\n");
    }
}

void wq_worker_comm(char *buf, size_t size, struct task_struct *task)
{
    int off = strscpy(buf, task->comm, size);
    if (off < 0)
        return;

    guard<struct mutex> g(&wq_pool_attach_mutex);
    if (task->flags & PF_WQ_WORKER) {
        struct worker *worker = static_cast<struct worker *>(kthread_data(task));
        struct worker_pool *pool = worker->pool;

        if (pool) {
            guard<raw_spinlock_irq> pg(&pool->lock);
            if (worker->desc[0] != '\0') {
                if (worker->current_work)
                    scnprintf(buf + off, size - off, "+%s", worker->desc);
                else
                    scnprintf(buf + off, size - off, "-%s", worker->desc);
            }
        }
    }
}

struct work_struct *current_work(void)
{
    struct worker *worker = current_wq_worker();
    return worker ? worker->current_work : nullptr;
}

void set_worker_desc(const char *fmt, ...)
{
    struct worker *worker = current_wq_worker();
    va_list args;

    if (worker) {
        va_start(args, fmt);
        vsnprintf(worker->desc, sizeof(worker->desc), fmt, args);
        va_end(args);
        worker->desc_serial = 0;
    }
}

// A snapshot only.
unsigned int work_busy(struct work_struct *work)
{
    struct worker_pool *pool;
    unsigned long flags;
    unsigned int ret = 0;

    if (work_pending(work))
        ret |= WORK_BUSY_PENDING;

    rcu_read_lock();
    pool = get_work_pool(work);
    if (pool) {
        raw_spin_lock_irqsave(&pool->lock, flags);
        if (find_worker_executing_work(pool, work))
            ret |= WORK_BUSY_RUNNING;
        raw_spin_unlock_irqrestore(&pool->lock, flags);
    }
    rcu_read_unlock();
    return ret;
}
