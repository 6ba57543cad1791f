// Per-task freezing: whether a task should freeze, asking it to, the
// refrigerator it parks in, and thawing. Freeze and thaw decisions are
// taken under freezer_lock, and the refrigerator re-tests under it after
// setting its state, so a thaw between test and sleep is not lost.
#include <norix/freezer.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/signal.h>
#include <norix/kthread.h>
#include <norix/spinlock.h>
#include <norix/printk.h>
#include <norix/bug.h>

#define PF_SUSPEND_TASK 0x80000000u
#define TIF_MEMDIE 18

atomic_t freezer_active = ATOMIC_INIT(0);
bool pm_freezing;
bool pm_nosig_freezing;

static DEFINE_SPINLOCK(freezer_lock);

__attribute__((weak)) bool cgroup_freezing(struct task_struct *task) { return false; }

bool freezing_slow_path(struct task_struct *p)
{
    if (p->flags & (PF_NOFREEZE | PF_SUSPEND_TASK))
        return false;
    if (test_bit(TIF_MEMDIE, &p->thread_info.flags))
        return false;
    if (pm_nosig_freezing || cgroup_freezing(p))
        return true;
    if (pm_freezing && !(p->flags & PF_KTHREAD))
        return true;
    return false;
}

bool __refrigerator(bool check_kthr_stop)
{
    unsigned int state = READ_ONCE(current->__state);
    bool was_frozen = false;

    pr_debug("%s entered refrigerator\n", current->comm);
    WARN_ON_ONCE(state && !(state & TASK_NORMAL));

    for (;;) {
        set_current_state(TASK_FROZEN);
        spin_lock_irq(&freezer_lock);
        bool freeze = freezing(current) && !(check_kthr_stop && kthread_should_stop());
        spin_unlock_irq(&freezer_lock);
        if (!freeze)
            break;
        was_frozen = true;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    pr_debug("%s left refrigerator\n", current->comm);
    return was_frozen;
}

static void fake_signal_wake_up(struct task_struct *p)
{
    unsigned long flags;
    if (__lock_task_sighand(p, &flags)) {
        signal_wake_up(p, false);
        unlock_task_sighand(p, &flags);
    }
}

// Freezes a task in place when it sleeps where freezing is safe: called
// with its scheduler state locked, so it cannot start running meanwhile.
static int __set_task_frozen(struct task_struct *p, void *arg)
{
    unsigned int state = READ_ONCE(p->__state);

    if (p->on_rq)
        return 0;
    if (p != current && task_curr(p))
        return 0;
    if (!(state & (TASK_FREEZABLE | __TASK_STOPPED | __TASK_TRACED)))
        return 0;
    if (state & TASK_FREEZABLE)
        WARN_ON_ONCE(!(state & TASK_NORMAL));
    WRITE_ONCE(p->__state, TASK_FROZEN);
    return TASK_FROZEN;
}

bool freeze_task(struct task_struct *p)
{
    unsigned long flags;

    spin_lock_irqsave(&freezer_lock, flags);
    if (!freezing(p) || frozen(p) || task_call_func(p, __set_task_frozen, nullptr)) {
        spin_unlock_irqrestore(&freezer_lock, flags);
        return false;
    }
    if (!(p->flags & PF_KTHREAD))
        fake_signal_wake_up(p);
    else
        wake_up_state(p, TASK_NORMAL);
    spin_unlock_irqrestore(&freezer_lock, flags);
    return true;
}

// A stopped or traced task goes back to that sleep without running.
static int __restore_freezer_state(struct task_struct *p, void *arg)
{
    unsigned int state = 0;
    if (p->jobctl & JOBCTL_TRACED)
        state = __TASK_TRACED;
    else if (p->jobctl & JOBCTL_STOPPED)
        state = TASK_WAKEKILL | __TASK_STOPPED;
    if (state)
        WRITE_ONCE(p->__state, state);
    return state;
}

void __thaw_task(struct task_struct *p)
{
    unsigned long flags, sflags;

    spin_lock_irqsave(&freezer_lock, flags);
    if (WARN_ON_ONCE(freezing(p)))
        goto unlock;
    if (__lock_task_sighand(p, &sflags)) {
        bool restored = task_call_func(p, __restore_freezer_state, nullptr);
        unlock_task_sighand(p, &sflags);
        if (restored)
            goto unlock;
    }
    wake_up_state(p, TASK_FROZEN);
unlock:
    spin_unlock_irqrestore(&freezer_lock, flags);
}

bool set_freezable(void)
{
    spin_lock_irq(&freezer_lock);
    current->flags &= ~PF_NOFREEZE;
    spin_unlock_irq(&freezer_lock);
    return try_to_freeze();
}
