// Waiting for work: flushing a workqueue through its flush colours,
// flushing one item with a barrier, cancelling, draining and destroying a
// workqueue, and running a function on a given CPU or on every CPU.
#include "workqueue_internal.h"
#include <norix/bug.h>
#include <norix/cpu.h>
#include <norix/errno.h>
#include <norix/jiffies.h>
#include <norix/printk.h>
#include <norix/slab.h>

// Prepares every link for a flush of flush_color (or none: -1) and moves
// their work colour to work_color (or leaves it: -1). Returns whether some
// link had items of flush_color. Under wq->mutex.
static bool flush_workqueue_prep_pwqs(struct workqueue_struct *wq, int flush_color, int work_color)
{
    bool wait = false;
    struct pool_workqueue *pwq;

    if (flush_color >= 0) {
        WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
        // A bias: the count cannot reach 0 while links are being armed.
        atomic_set(&wq->nr_pwqs_to_flush, 1);
    }

    for_each_pwq(pwq, wq) {
        struct worker_pool *pool = pwq->pool;

        raw_spin_lock_irq(&pool->lock);
        if (flush_color >= 0) {
            WARN_ON_ONCE(pwq->flush_color != -1);
            if (pwq->nr_in_flight[flush_color]) {
                pwq->flush_color = flush_color;
                atomic_inc(&wq->nr_pwqs_to_flush);
                wait = true;
            }
        }
        if (work_color >= 0) {
            WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
            pwq->work_color = work_color;
        }
        raw_spin_unlock_irq(&pool->lock);
    }

    if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
        complete(&wq->first_flusher->done);
    return wait;
}

void check_flush_dependency(struct workqueue_struct *target_wq, struct work_struct *target_work)
{
    work_func_t target_func = target_work ? target_work->func : nullptr;
    struct worker *worker;

    if (target_wq->flags & WQ_MEM_RECLAIM)
        return;
    worker = current_wq_worker();

    WARN_ONCE(current->flags & PF_MEMALLOC, "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%ps",
              current->pid, current->comm, target_wq->name, target_func);
    WARN_ONCE(worker && ((worker->current_pwq->wq->flags & (WQ_MEM_RECLAIM | __WQ_LEGACY)) == WQ_MEM_RECLAIM),
              "workqueue: WQ_MEM_RECLAIM %s:%ps is flushing !WQ_MEM_RECLAIM %s:%ps",
              worker ? worker->current_pwq->wq->name : "", worker ? worker->current_func : nullptr, target_wq->name,
              target_func);
}

void __flush_workqueue(struct workqueue_struct *wq)
{
    struct wq_flusher this_flusher;
    int next_color;

    INIT_LIST_HEAD(&this_flusher.list);
    this_flusher.flush_color = -1;
    init_completion(&this_flusher.done);

    if (WARN_ON(!wq_online))
        return;

    mutex_lock(&wq->mutex);
    next_color = work_next_color(wq->work_color);

    if (next_color != wq->flush_color) {
        // The colour space is not full: take the current work colour.
        WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
        this_flusher.flush_color = wq->work_color;
        wq->work_color = next_color;

        if (!wq->first_flusher) {
            WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
            wq->first_flusher = &this_flusher;
            if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
                // Nothing to flush: done.
                wq->flush_color = next_color;
                wq->first_flusher = nullptr;
                goto out_unlock;
            }
        } else {
            WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
            list_add_tail(&this_flusher.list, &wq->flusher_queue);
            flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
        }
    } else {
        // Colour space full: wait for one to come free.
        list_add_tail(&this_flusher.list, &wq->flusher_overflow);
    }

    check_flush_dependency(wq, nullptr);
    mutex_unlock(&wq->mutex);

    wait_for_completion(&this_flusher.done);

    // Completed by the first flusher: done. Only a first flusher goes on
    // to pass the role down the queue.
    if (READ_ONCE(wq->first_flusher) != &this_flusher)
        return;

    mutex_lock(&wq->mutex);
    if (wq->first_flusher != &this_flusher)
        goto out_unlock;
    WRITE_ONCE(wq->first_flusher, nullptr);

    WARN_ON_ONCE(!list_empty(&this_flusher.list));
    WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);

    for (;;) {
        struct wq_flusher *next, *tmp;

        list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list) {
            if (next->flush_color != wq->flush_color)
                break;
            list_del_init(&next->list);
            complete(&next->done);
        }

        WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) && wq->flush_color != work_next_color(wq->work_color));
        wq->flush_color = work_next_color(wq->flush_color);

        if (!list_empty(&wq->flusher_overflow)) {
            // A colour came free: the overflowed flushers take it.
            list_for_each_entry(tmp, &wq->flusher_overflow, list)
                tmp->flush_color = wq->work_color;
            wq->work_color = work_next_color(wq->work_color);
            list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
            flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
        }

        if (list_empty(&wq->flusher_queue)) {
            WARN_ON_ONCE(wq->flush_color != wq->work_color);
            break;
        }

        WARN_ON_ONCE(wq->flush_color == wq->work_color);
        WARN_ON_ONCE(wq->flush_color != next->flush_color);

        list_del_init(&next->list);
        wq->first_flusher = next;
        if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1))
            break;
        // Nothing of that colour in flight: it is done as well.
        wq->first_flusher = nullptr;
    }
out_unlock:
    mutex_unlock(&wq->mutex);
}

void __warn_flushing_systemwide_wq(void)
{
    pr_warn("WARNING: Flushing system-wide workqueues will be prohibited in near future.\n");
    dump_stack();
}

void wq_barrier_func(struct work_struct *work)
{
    struct wq_barrier *barr = container_of(work, struct wq_barrier, work);
    complete(&barr->done);
}

// Pool locked. Placed right after a queued target (chained to it by
// LINKED, so that it moves with it) or at the head of the scheduled list of
// the worker running it. It never counts against max_active.
static void insert_wq_barrier(struct pool_workqueue *pwq, struct wq_barrier *barr, struct work_struct *target,
                              struct worker *worker)
{
    unsigned int work_flags = 0;
    unsigned int work_color;
    struct list_head *head;

    INIT_WORK_ONSTACK(&barr->work, wq_barrier_func);
    __set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&barr->work));
    init_completion(&barr->done);
    barr->task = current;

    work_flags |= WORK_STRUCT_INACTIVE;

    if (worker) {
        head = worker->scheduled.next;
        work_color = worker->current_color;
    } else {
        unsigned long *bits = work_data_bits(target);

        head = target->entry.next;
        work_flags |= *bits & WORK_STRUCT_LINKED;
        work_color = get_work_color(*bits);
        __set_bit(WORK_STRUCT_LINKED_BIT, bits);
    }

    pwq->nr_in_flight[work_color]++;
    work_flags |= work_color_to_flags(work_color);
    set_work_pwq(&barr->work, pwq, work_flags);
    list_add_tail(&barr->work.entry, head);
    get_pwq(pwq);
}

static bool start_flush_work(struct work_struct *work, struct wq_barrier *barr, bool from_cancel)
{
    struct worker *worker = nullptr;
    struct worker_pool *pool;
    struct pool_workqueue *pwq;

    rcu_read_lock();
    pool = get_work_pool(work);
    if (!pool) {
        rcu_read_unlock();
        return false;
    }

    raw_spin_lock_irq(&pool->lock);
    pwq = get_work_pwq(work);
    if (pwq) {
        if (unlikely(pwq->pool != pool))
            goto already_gone;
    } else {
        worker = find_worker_executing_work(pool, work);
        if (!worker)
            goto already_gone;
        pwq = worker->current_pwq;
    }

    check_flush_dependency(pwq->wq, work);
    insert_wq_barrier(pwq, barr, work, worker);
    raw_spin_unlock_irq(&pool->lock);
    rcu_read_unlock();
    return true;
already_gone:
    raw_spin_unlock_irq(&pool->lock);
    rcu_read_unlock();
    return false;
}

bool __flush_work(struct work_struct *work, bool from_cancel)
{
    struct wq_barrier barr;

    if (WARN_ON(!wq_online))
        return false;
    if (WARN_ON(!work->func))
        return false;

    if (start_flush_work(work, &barr, from_cancel)) {
        wait_for_completion(&barr.done);
        return true;
    }
    return false;
}

bool flush_work(struct work_struct *work) { return __flush_work(work, false); }

bool flush_delayed_work(struct delayed_work *dwork)
{
    local_irq_disable();
    if (timer_delete_sync(&dwork->timer))
        __queue_work(dwork->cpu, dwork->wq, &dwork->work);
    local_irq_enable();
    return flush_work(&dwork->work);
}

bool flush_rcu_work(struct rcu_work *rwork)
{
    if (test_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&rwork->work))) {
        rcu_barrier();
        flush_work(&rwork->work);
        return true;
    }
    return flush_work(&rwork->work);
}

static bool __cancel_work(struct work_struct *work, bool is_dwork)
{
    unsigned long flags;
    int ret;

    do {
        ret = try_to_grab_pending(work, is_dwork, &flags);
    } while (unlikely(ret == -EAGAIN));

    if (unlikely(ret < 0))
        return false;

    set_work_pool_and_clear_pending(work, get_work_pool_id(work), 0);
    local_irq_restore(flags);
    return ret;
}

bool cancel_work(struct work_struct *work) { return __cancel_work(work, false); }
bool cancel_delayed_work(struct delayed_work *dwork) { return __cancel_work(&dwork->work, true); }

// Cancellers of one item wait here for the one that is at it.
static DECLARE_WAIT_QUEUE_HEAD(cancel_waitq);

struct cwt_wait {
    wait_queue_entry_t wait;
    struct work_struct *work;
};

static int cwt_wakefn(wait_queue_entry_t *wait, unsigned mode, int sync, void *key)
{
    struct cwt_wait *cwait = container_of(wait, struct cwt_wait, wait);
    if (cwait->work != key)
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

static bool work_is_canceling(struct work_struct *work)
{
    unsigned long data = get_work_data(work);
    return !(data & WORK_STRUCT_PWQ) && (data & __WORK_OFFQ_CANCELING);
}

static bool __cancel_work_timer(struct work_struct *work, bool is_dwork)
{
    unsigned long flags;
    int ret;

    do {
        ret = try_to_grab_pending(work, is_dwork, &flags);
        if (unlikely(ret == -ENOENT)) {
            // Another task cancels it: wait for that to end. Exclusive
            // waits keyed by the item wake one canceller per item.
            struct cwt_wait cwait;

            init_wait_entry(&cwait.wait, 0);
            cwait.wait.func = cwt_wakefn;
            cwait.work = work;

            prepare_to_wait_exclusive(&cancel_waitq, &cwait.wait, TASK_UNINTERRUPTIBLE);
            if (work_is_canceling(work))
                schedule();
            finish_wait(&cancel_waitq, &cwait.wait);
        }
    } while (unlikely(ret < 0));

    // Queueing fails from here on (PENDING is set) and other cancellers wait.
    set_work_data(work, ((unsigned long)get_work_pool_id(work) << WORK_OFFQ_POOL_SHIFT) | __WORK_OFFQ_CANCELING |
                            WORK_STRUCT_PENDING);
    local_irq_restore(flags);

    // Before workers exist nothing can be running.
    if (wq_online)
        __flush_work(work, true);

    WARN_ON_ONCE(!work_pending(work));
    atomic_long_set(&work->data, (long)WORK_STRUCT_NO_POOL);
    smp_mb();
    if (waitqueue_active(&cancel_waitq))
        __wake_up(&cancel_waitq, TASK_NORMAL, 1, work);
    return ret;
}

bool cancel_work_sync(struct work_struct *work) { return __cancel_work_timer(work, false); }
bool cancel_delayed_work_sync(struct delayed_work *dwork) { return __cancel_work_timer(&dwork->work, true); }

static bool pwq_is_drained(struct pool_workqueue *pwq)
{
    guard<raw_spinlock_irq> g(&pwq->pool->lock);
    return !pwq->nr_active && list_empty(&pwq->inactive_works);
}

void drain_workqueue(struct workqueue_struct *wq)
{
    unsigned int flush_cnt = 0;
    struct pool_workqueue *pwq;

    // Only chained work may queue meanwhile (__queue_work).
    mutex_lock(&wq->mutex);
    if (!wq->nr_drainers++)
        wq->flags |= __WQ_DRAINING;
    mutex_unlock(&wq->mutex);
reflush:
    __flush_workqueue(wq);

    mutex_lock(&wq->mutex);
    for_each_pwq(pwq, wq) {
        if (pwq_is_drained(pwq))
            continue;
        if (++flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
            pr_warn("workqueue %s: %s() isn't complete after %u tries\n", wq->name, __func__, flush_cnt);
        mutex_unlock(&wq->mutex);
        goto reflush;
    }
    if (!--wq->nr_drainers)
        wq->flags &= ~__WQ_DRAINING;
    mutex_unlock(&wq->mutex);
}

static bool pwq_busy(struct pool_workqueue *pwq)
{
    for (int i = 0; i < WORK_NR_COLORS; i++)
        if (pwq->nr_in_flight[i])
            return true;
    if (pwq != pwq->wq->dfl_pwq && pwq->refcnt > 1)
        return true;
    if (pwq->nr_active || !list_empty(&pwq->inactive_works))
        return true;
    return false;
}


void destroy_workqueue(struct workqueue_struct *wq)
{
    struct pool_workqueue *pwq;
    int cpu;

    // A destruction that fails later leaves no sysfs entry behind.
    workqueue_sysfs_unregister(wq);

    mutex_lock(&wq->mutex);
    wq->flags |= __WQ_DESTROYING;
    mutex_unlock(&wq->mutex);

    drain_workqueue(wq);

    if (wq->rescuer) {
        struct worker *rescuer = wq->rescuer;

        raw_spin_lock_irq(&wq_mayday_lock);
        wq->rescuer = nullptr;
        raw_spin_unlock_irq(&wq_mayday_lock);
        // The rescuer empties maydays before it exits.
        kthread_stop(rescuer->task);
        kfree(rescuer);
    }

    mutex_lock(&wq_pool_mutex);
    mutex_lock(&wq->mutex);
    for_each_pwq(pwq, wq) {
        raw_spin_lock_irq(&pwq->pool->lock);
        if (WARN_ON(pwq_busy(pwq))) {
            pr_warn("%s: %s has the following busy pwq\n", __func__, wq->name);
            show_pwq(pwq);
            raw_spin_unlock_irq(&pwq->pool->lock);
            mutex_unlock(&wq->mutex);
            mutex_unlock(&wq_pool_mutex);
            show_one_workqueue(wq);
            return;
        }
        raw_spin_unlock_irq(&pwq->pool->lock);
    }
    mutex_unlock(&wq->mutex);

    list_del_rcu(&wq->list);
    mutex_unlock(&wq_pool_mutex);

    // The workqueue is freed with its last link (pwq_release_workfn).
    rcu_read_lock();
    for_each_possible_cpu(cpu) {
        struct pool_workqueue **slot = per_cpu_pwq_slot(wq, cpu);
        pwq = rcu_access_pointer(*slot);
        RCU_INIT_POINTER(*slot, nullptr);
        put_pwq_unlocked(pwq);
    }
    put_pwq_unlocked(wq->dfl_pwq);
    wq->dfl_pwq = nullptr;
    rcu_read_unlock();
}

struct work_for_cpu {
    struct work_struct work;
    long (*fn)(void *);
    void *arg;
    long ret;
};

static void work_for_cpu_fn(struct work_struct *work)
{
    struct work_for_cpu *wfc = container_of(work, struct work_for_cpu, work);
    wfc->ret = wfc->fn(wfc->arg);
}

long work_on_cpu_key(int cpu, long (*fn)(void *), void *arg, struct lock_class_key *key)
{
    struct work_for_cpu wfc = { .fn = fn, .arg = arg, .ret = 0 };

    INIT_WORK_ONSTACK(&wfc.work, work_for_cpu_fn);
    schedule_work_on(cpu, &wfc.work);
    flush_work(&wfc.work);
    return wfc.ret;
}

long work_on_cpu_safe_key(int cpu, long (*fn)(void *), void *arg, struct lock_class_key *key)
{
    long ret = -ENODEV;

    cpus_read_lock();
    if (cpu_online(cpu))
        ret = work_on_cpu_key(cpu, fn, arg, key);
    cpus_read_unlock();
    return ret;
}

int schedule_on_each_cpu(work_func_t func)
{
    int cpu;
    struct work_struct *works = alloc_percpu(struct work_struct);

    if (!works)
        return -ENOMEM;

    cpus_read_lock();
    for_each_online_cpu(cpu) {
        struct work_struct *work = per_cpu_ptr(works, cpu);
        INIT_WORK(work, func);
        schedule_work_on(cpu, work);
    }
    for_each_online_cpu(cpu)
        flush_work(per_cpu_ptr(works, cpu));
    cpus_read_unlock();
    free_percpu(works);
    return 0;
}
