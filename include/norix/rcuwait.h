#pragma once
// One task waiting for a condition that others make true and then wake it.
#include <norix/sched.h>
#include <norix/rcupdate.h>

struct rcuwait {
    struct task_struct *task;
};

#define __RCUWAIT_INITIALIZER(name) { .task = nullptr }

static inline void rcuwait_init(struct rcuwait *w) { w->task = nullptr; }

// The waiter publishes itself before it tests its condition; the waker
// changes the condition before it reads the waiter (full barrier between).
static inline int rcuwait_wake_up(struct rcuwait *w)
{
    int ret = 0;
    smp_mb();
    rcu_read_lock();
    struct task_struct *task = READ_ONCE(w->task);
    if (task)
        ret = wake_up_process(task);
    rcu_read_unlock();
    return ret;
}

// The wait is over: forget the waiter and run on.
void finish_rcuwait(struct rcuwait *w);
