// High-resolution sleeps: the sleeper that wakes its task when its timer
// fires, the timed sleeps of the kernel, and nanosleep with its restart
// protocol (an interrupted relative sleep continues to the absolute expiry
// computed when it first started, so repeated interruptions add no drift).
#include <norix/hrtimer.h>
#include <norix/sched.h>
#include <norix/sched/rt.h>
#include <norix/sched/signal.h>
#include <norix/restart_block.h>
#include <norix/errno.h>
#include <norix/bug.h>
#include "timer_internal.h"

static enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer)
{
    struct hrtimer_sleeper *t = container_of(timer, struct hrtimer_sleeper, timer);
    struct task_struct *task = t->task;

    t->task = nullptr;
    if (task)
        wake_up_process(task);
    return HRTIMER_NORESTART;
}

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, clockid_t clock_id, enum hrtimer_mode mode)
{
    hrtimer_init(&sl->timer, clock_id, mode);
    sl->timer.function = hrtimer_wakeup;
    sl->task = current;
}

void hrtimer_sleeper_start_expires(struct hrtimer_sleeper *sl, enum hrtimer_mode mode)
{
    hrtimer_start_expires(&sl->timer, mode);
}

int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, const enum hrtimer_mode mode, clockid_t clock_id)
{
    struct hrtimer_sleeper t;

    if (expires && *expires == 0) {
        __set_current_state(TASK_RUNNING);
        return 0;
    }
    if (!expires) {
        schedule();
        return -EINTR;
    }
    // Real-time tasks get no slack.
    if (rt_task(current))
        delta = 0;

    hrtimer_init_sleeper(&t, clock_id, mode);
    hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
    hrtimer_sleeper_start_expires(&t, mode);
    if (likely(t.task))
        schedule();
    // Waits for a running callback: nothing touches this frame afterwards.
    hrtimer_cancel(&t.timer);
    __set_current_state(TASK_RUNNING);
    return !t.task ? 0 : -EINTR;
}

int schedule_hrtimeout_range(ktime_t *expires, u64 delta, const enum hrtimer_mode mode)
{
    return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(ktime_t *expires, const enum hrtimer_mode mode)
{
    return schedule_hrtimeout_range(expires, 0, mode);
}

int nanosleep_copyout(struct restart_block *restart, struct timespec64 *ts)
{
    switch (restart->nanosleep.type) {
    case TT_COMPAT:
        if (put_old_timespec32(ts, restart->nanosleep.compat_rmtp))
            return -EFAULT;
        break;
    case TT_NATIVE:
        if (put_timespec64(ts, restart->nanosleep.rmtp))
            return -EFAULT;
        break;
    default:
        BUG();
    }
    return -ERESTART_RESTARTBLOCK;
}

long do_nanosleep(struct hrtimer_sleeper *t, enum hrtimer_mode mode)
{
    struct restart_block *restart;

    do {
        set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
        hrtimer_sleeper_start_expires(t, mode);
        if (likely(t->task))
            schedule();
        hrtimer_cancel(&t->timer);
        mode = HRTIMER_MODE_ABS;
    } while (t->task && !signal_pending(current));

    __set_current_state(TASK_RUNNING);
    if (!t->task)
        return 0;

    restart = &current->restart_block;
    if (restart->nanosleep.type != TT_NONE) {
        ktime_t rem = hrtimer_get_remaining(&t->timer);
        struct timespec64 rmt;

        if (rem <= 0)
            return 0;
        rmt = ns_to_timespec64(rem);
        return nanosleep_copyout(restart, &rmt);
    }
    return -ERESTART_RESTARTBLOCK;
}

long hrtimer_nanosleep_restart(struct restart_block *restart)
{
    struct hrtimer_sleeper t;

    hrtimer_init_sleeper(&t, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
    hrtimer_set_expires(&t.timer, (ktime_t)restart->nanosleep.expires);
    return do_nanosleep(&t, HRTIMER_MODE_ABS);
}

long hrtimer_nanosleep(ktime_t rqtp, const enum hrtimer_mode mode, const clockid_t clockid)
{
    struct restart_block *restart;
    struct hrtimer_sleeper t;
    u64 slack = current->timer_slack_ns;
    long ret;

    if (rt_task(current))
        slack = 0;

    hrtimer_init_sleeper(&t, clockid, mode);
    hrtimer_set_expires_range_ns(&t.timer, rqtp, slack);
    ret = do_nanosleep(&t, mode);
    if (ret != -ERESTART_RESTARTBLOCK)
        return ret;

    // An absolute sleep is simply re-run with the same time.
    if (mode == HRTIMER_MODE_ABS)
        return -ERESTARTNOHAND;

    restart = &current->restart_block;
    restart->nanosleep.clockid = t.timer.base->clockid;
    restart->nanosleep.expires = hrtimer_get_expires(&t.timer);
    restart->fn = hrtimer_nanosleep_restart;
    return ret;
}

long sys_nanosleep_time32(const struct old_timespec32 *rqtp, struct old_timespec32 *rmtp)
{
    struct timespec64 tu;

    if (get_old_timespec32(&tu, rqtp))
        return -EFAULT;
    if (!timespec64_valid(&tu))
        return -EINVAL;

    current->restart_block.fn = do_no_restart_syscall;
    current->restart_block.nanosleep.type = rmtp ? TT_COMPAT : TT_NONE;
    current->restart_block.nanosleep.compat_rmtp = rmtp;
    return hrtimer_nanosleep(timespec64_to_ktime(tu), HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}
