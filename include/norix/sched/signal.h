#pragma once
// Whether a sleeping task must stop waiting because of a signal.
#include <norix/sched.h>

// A signal (or a notify-signal) is pending for the task.
bool signal_pending(struct task_struct *p);
// SIGKILL is in the task's own pending set.
bool __fatal_signal_pending(struct task_struct *p);

// Does a pending signal end a sleep in `state`? Only an interruptible
// sleep, or a wake-kill one for SIGKILL.
static inline bool signal_pending_state(unsigned int state, struct task_struct *p)
{
    if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
        return false;
    if (!signal_pending(p))
        return false;
    return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}
