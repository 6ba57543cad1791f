#pragma once
// Counting semaphores: `count` units, taken by down and returned by up. A
// down that finds none sleeps in FIFO order; an up with sleepers hands its
// unit straight to the oldest one instead of raising the count, so a unit
// is never lost or taken twice. up may be called from any context, by any
// task.
#include <norix/list.h>
#include <norix/spinlock.h>

struct semaphore {
    raw_spinlock_t lock; // always taken with interrupts masked
    unsigned int count;
    struct list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n) { __RAW_SPIN_LOCK_UNLOCKED((name).lock), (n), LIST_HEAD_INIT((name).wait_list) }
#define DEFINE_SEMAPHORE(name, n) struct semaphore name = __SEMAPHORE_INITIALIZER(name, n)

static inline void sema_init(struct semaphore *sem, int val)
{
    raw_spin_lock_init(&sem->lock);
    sem->count = val;
    INIT_LIST_HEAD(&sem->wait_list);
}

void down(struct semaphore *sem);
// 0, or -EINTR when a signal (a fatal one for _killable) ended the wait.
[[nodiscard]] int down_interruptible(struct semaphore *sem);
[[nodiscard]] int down_killable(struct semaphore *sem);
// 0, or -ETIME when no unit came within timeout jiffies.
[[nodiscard]] int down_timeout(struct semaphore *sem, long timeout);
// 0 when a unit was taken, 1 when none was free: the inverse of
// mutex_trylock.
[[nodiscard]] int down_trylock(struct semaphore *sem);
void up(struct semaphore *sem);
