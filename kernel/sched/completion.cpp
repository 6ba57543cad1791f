// Completions, on a simple wait queue whose lock also guards `done`.
#include <norix/completion.h>
#include <norix/sched/signal.h>
#include <norix/timer.h>
#include <norix/errno.h>

static void complete_with_flags(struct completion *x, int wake_flags)
{
    unsigned long flags;

    raw_spin_lock_irqsave(&x->wait.lock, flags);
    if (x->done != UINT_MAX)
        x->done++;
    swake_up_locked(&x->wait, wake_flags);
    raw_spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete(struct completion *x) { complete_with_flags(x, 0); }

void complete_on_current_cpu(struct completion *x) { complete_with_flags(x, WF_CURRENT_CPU); }

// Unlike swake_up_all, every waiter is woken under one hold of the lock.
void complete_all(struct completion *x)
{
    unsigned long flags;

    raw_spin_lock_irqsave(&x->wait.lock, flags);
    x->done = UINT_MAX;
    swake_up_all_locked(&x->wait);
    raw_spin_unlock_irqrestore(&x->wait.lock, flags);
}

// Every woken waiter re-checks `done` under the lock, so each signal is
// consumed by exactly one waiter even when a third task takes the lock in
// between; one that finds it 0 again sleeps on with the time left.
static long do_wait_for_common(struct completion *x, long (*action)(long), long timeout, int state)
{
    if (!x->done) {
        DECLARE_SWAITQUEUE(wait);

        do {
            if (signal_pending_state(state, current)) {
                timeout = -ERESTARTSYS;
                break;
            }
            __prepare_to_swait(&x->wait, &wait);
            __set_current_state(state);
            raw_spin_unlock_irq(&x->wait.lock);
            timeout = action(timeout);
            raw_spin_lock_irq(&x->wait.lock);
        } while (!x->done && timeout);
        __finish_swait(&x->wait, &wait);
        if (!x->done)
            return timeout;
    }
    if (x->done != UINT_MAX)
        x->done--;
    // A completion consumed just as the time ran out still succeeds.
    return timeout ?: 1;
}

static long __wait_for_common(struct completion *x, long (*action)(long), long timeout, int state)
{
    raw_spin_lock_irq(&x->wait.lock);
    timeout = do_wait_for_common(x, action, timeout, state);
    raw_spin_unlock_irq(&x->wait.lock);
    return timeout;
}

static long wait_for_common(struct completion *x, long timeout, int state)
{
    return __wait_for_common(x, schedule_timeout, timeout, state);
}

static long wait_for_common_io(struct completion *x, long timeout, int state)
{
    return __wait_for_common(x, io_schedule_timeout, timeout, state);
}

void wait_for_completion(struct completion *x) { wait_for_common(x, TIMEOUT_INFINITE, TASK_UNINTERRUPTIBLE); }

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
    return wait_for_common(x, timeout, TASK_UNINTERRUPTIBLE);
}

void wait_for_completion_io(struct completion *x) { wait_for_common_io(x, TIMEOUT_INFINITE, TASK_UNINTERRUPTIBLE); }

unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout)
{
    return wait_for_common_io(x, timeout, TASK_UNINTERRUPTIBLE);
}

int wait_for_completion_interruptible(struct completion *x)
{
    long t = wait_for_common(x, TIMEOUT_INFINITE, TASK_INTERRUPTIBLE);
    return t == -ERESTARTSYS ? (int)t : 0;
}

long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
    return wait_for_common(x, timeout, TASK_INTERRUPTIBLE);
}

int wait_for_completion_killable(struct completion *x)
{
    long t = wait_for_common(x, TIMEOUT_INFINITE, TASK_KILLABLE);
    return t == -ERESTARTSYS ? (int)t : 0;
}

int wait_for_completion_state(struct completion *x, unsigned int state)
{
    long t = wait_for_common(x, TIMEOUT_INFINITE, state);
    return t == -ERESTARTSYS ? (int)t : 0;
}

long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout)
{
    return wait_for_common(x, timeout, TASK_KILLABLE);
}

bool try_wait_for_completion(struct completion *x)
{
    unsigned long flags;
    bool ret = true;

    // A plain read: only the fast "nothing to consume" answer skips the lock.
    if (!READ_ONCE(x->done))
        return false;

    raw_spin_lock_irqsave(&x->wait.lock, flags);
    if (!x->done)
        ret = false;
    else if (x->done != UINT_MAX)
        x->done--;
    raw_spin_unlock_irqrestore(&x->wait.lock, flags);
    return ret;
}

// Taking and dropping the lock waits until a concurrent complete() has
// finished touching the completion, so the caller may then free it.
bool completion_done(struct completion *x)
{
    unsigned long flags;

    if (!READ_ONCE(x->done))
        return false;
    raw_spin_lock_irqsave(&x->wait.lock, flags);
    raw_spin_unlock_irqrestore(&x->wait.lock, flags);
    return true;
}
