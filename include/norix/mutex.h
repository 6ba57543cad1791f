#pragma once
// Sleeping locks with one owner. The owner word holds the owning task with
// three flag bits below it, so an uncontended lock and unlock are one
// compare-and-exchange each.
#include <norix/atomic.h>
#include <norix/errno.h>
#include <norix/list.h>
#include <norix/spinlock.h>

struct task_struct;

struct optimistic_spin_queue {
    atomic_t tail; // encoded CPU (number + 1) of the last queued spinner; 0: empty
};

struct mutex {
    atomic_long_t owner;
    raw_spinlock_t wait_lock;
    struct optimistic_spin_queue osq;
    struct list_head wait_list;
};

#define MUTEX_FLAG_WAITERS 0x01UL
#define MUTEX_FLAG_HANDOFF 0x02UL
#define MUTEX_FLAG_PICKUP 0x04UL
#define MUTEX_FLAGS 0x07UL

#define __MUTEX_INITIALIZER(name)                                                        \
    { ATOMIC_LONG_INIT(0), __RAW_SPIN_LOCK_UNLOCKED(name.wait_lock), { ATOMIC_INIT(0) }, \
      LIST_HEAD_INIT(name.wait_list) }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

struct lock_class_key;
void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key);
#define mutex_init(lock) __mutex_init((lock), #lock, nullptr)

void mutex_lock(struct mutex *lock);
[[nodiscard]] int mutex_lock_interruptible(struct mutex *lock);
[[nodiscard]] int mutex_lock_killable(struct mutex *lock);
[[nodiscard]] int mutex_trylock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);

static inline bool mutex_is_locked(struct mutex *lock)
{
    return (unsigned long)atomic_long_read(&lock->owner) > MUTEX_FLAGS;
}
#define lockdep_assert_held_mutex(l) ((void)0)

struct mutex_policy {
    using lock_type = struct mutex;
    void lock(lock_type *l) { mutex_lock(l); }
    void unlock(lock_type *l) { mutex_unlock(l); }
};
template <>
struct lock_policy<struct mutex> {
    using type = mutex_policy;
};
