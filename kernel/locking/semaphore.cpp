// Counting semaphores: a count and a FIFO list of sleepers under one raw
// spinlock held with interrupts masked.
#include "lock_events.h"
#include <norix/semaphore.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/errno.h>
#include <norix/timer.h>

// A sleeper, on its own stack.
struct semaphore_waiter {
    struct list_head list;
    struct task_struct *task;
    bool up; // set by up() when it handed this waiter a unit
};

static noinline int __down_common(struct semaphore *sem, unsigned int state, long timeout)
{
    struct semaphore_waiter waiter;

    list_add_tail(&waiter.list, &sem->wait_list);
    waiter.task = current;
    waiter.up = false;

    for (;;) {
        if (signal_pending_state(state, current))
            goto interrupted;
        if (timeout <= 0)
            goto timed_out;
        __set_current_state(state);
        raw_spin_unlock_irq(&sem->lock);
        timeout = schedule_timeout(timeout);
        raw_spin_lock_irq(&sem->lock);
        // Tested first: a unit handed over counts even if a signal or the
        // end of the time-out arrived meanwhile.
        if (waiter.up)
            return 0;
    }

timed_out:
    list_del(&waiter.list);
    return -ETIME;

interrupted:
    list_del(&waiter.list);
    return -EINTR;
}

static inline int ___down_common(struct semaphore *sem, unsigned int state, long timeout)
{
    int ret;

    trace_contention_begin(sem, 0);
    ret = __down_common(sem, state, timeout);
    trace_contention_end(sem, ret);
    return ret;
}

// Takes a unit, or sleeps for one through the slow path (called with the
// lock held).
static int down_common(struct semaphore *sem, unsigned int state, long timeout)
{
    unsigned long flags;
    int ret = 0;

    raw_spin_lock_irqsave(&sem->lock, flags);
    if (sem->count > 0)
        sem->count--;
    else
        ret = ___down_common(sem, state, timeout);
    raw_spin_unlock_irqrestore(&sem->lock, flags);
    return ret;
}

void down(struct semaphore *sem) { down_common(sem, TASK_UNINTERRUPTIBLE, TIMEOUT_INFINITE); }
int down_interruptible(struct semaphore *sem) { return down_common(sem, TASK_INTERRUPTIBLE, TIMEOUT_INFINITE); }
int down_killable(struct semaphore *sem) { return down_common(sem, TASK_KILLABLE, TIMEOUT_INFINITE); }
int down_timeout(struct semaphore *sem, long timeout) { return down_common(sem, TASK_UNINTERRUPTIBLE, timeout); }

int down_trylock(struct semaphore *sem)
{
    unsigned long flags;
    int count;

    raw_spin_lock_irqsave(&sem->lock, flags);
    count = (int)sem->count - 1;
    if (count >= 0)
        sem->count = count;
    raw_spin_unlock_irqrestore(&sem->lock, flags);
    return count < 0;
}

void up(struct semaphore *sem)
{
    unsigned long flags;

    raw_spin_lock_irqsave(&sem->lock, flags);
    if (list_empty(&sem->wait_list)) {
        sem->count++;
    } else {
        struct semaphore_waiter *waiter = list_first_entry(&sem->wait_list, struct semaphore_waiter, list);
        list_del(&waiter->list);
        waiter->up = true;
        wake_up_process(waiter->task);
    }
    raw_spin_unlock_irqrestore(&sem->lock, flags);
}
