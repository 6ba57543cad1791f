#pragma once
// One task waiting for a condition, published through RCU so that a waker
// can find it without a lock.
#include <norix/rcupdate.h>

struct task_struct;

struct rcuwait {
    struct task_struct __rcu *task;
};

#define __RCUWAIT_INITIALIZER(name) { .task = nullptr }

static inline void rcuwait_init(struct rcuwait *w) { w->task = nullptr; }

// The wait is over: forget the waiter and run on.
void finish_rcuwait(struct rcuwait *w);
