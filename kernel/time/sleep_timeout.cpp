// Jiffy sleeps: schedule_timeout and its forms, msleep, and the
// high-resolution usleep_range_state.
#include <norix/timer.h>
#include <norix/hrtimer.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/printk.h>
#include "timer_internal.h"

static void process_timeout(struct timer_list *t)
{
    struct process_timer *timeout = from_timer(timeout, t, timer);
    wake_up_process(timeout->task);
}

long schedule_timeout(long timeout)
{
    struct process_timer timer;
    unsigned long expire;

    if (timeout == TIMEOUT_INFINITE) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        pr_err("schedule_timeout: wrong timeout value %lx\n", timeout);
        dump_stack();
        __set_current_state(TASK_RUNNING);
        return 0;
    }

    expire = timeout + jiffies;
    timer.task = current;
    timer_setup(&timer.timer, process_timeout, 0);
    timer.timer.expires = expire;
    add_timer(&timer.timer);
    schedule();
    // The timer lives on this stack: it must be gone, and its callback
    // finished, before the frame is.
    timer_delete_sync(&timer.timer);

    timeout = expire - jiffies;
    return timeout < 0 ? 0 : timeout;
}

long schedule_timeout_interruptible(long timeout)
{
    __set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_killable(long timeout)
{
    __set_current_state(TASK_KILLABLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
    __set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_idle(long timeout)
{
    __set_current_state(TASK_IDLE);
    return schedule_timeout(timeout);
}

// One jiffy more than the time asked for: the current jiffy is already
// partly over.
void msleep(unsigned int msecs)
{
    unsigned long timeout = __msecs_to_jiffies(msecs) + 1;

    while (timeout)
        timeout = schedule_timeout_uninterruptible(timeout);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
    unsigned long timeout = __msecs_to_jiffies(msecs) + 1;

    while (timeout && !signal_pending(current))
        timeout = schedule_timeout_interruptible(timeout);
    return jiffies_to_msecs(timeout);
}

void usleep_range_state(unsigned long min, unsigned long max, unsigned int state)
{
    ktime_t exp = ktime_add_ns(ktime_get(), (u64)min * NSEC_PER_USEC);
    u64 delta = (u64)(max - min) * NSEC_PER_USEC;

    // Absolute: an early wake-up sleeps on until min has passed.
    for (;;) {
        __set_current_state(state);
        if (!schedule_hrtimeout_range(&exp, delta, HRTIMER_MODE_ABS))
            break;
    }
}
