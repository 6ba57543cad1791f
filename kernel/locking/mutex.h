#pragma once
// What the mutex code shares with its tests.
#include <norix/mutex.h>

struct ww_acquire_ctx;

// A sleeping locker, on its own stack, linked on the lock's wait_list.
struct mutex_waiter {
    struct list_head list;
    struct task_struct *task;
    struct ww_acquire_ctx *ww_ctx; // null for a plain waiter
};

static inline struct task_struct *__mutex_owner(struct mutex *lock)
{
    return (struct task_struct *)(atomic_long_read(&lock->owner) & ~MUTEX_FLAGS);
}
