#pragma once
// Sleeping locks with one owner. The owner word holds the owning task with
// three flag bits below it, so an uncontended lock and unlock are one
// compare-and-exchange each. A contended locker spins while the owner runs
// on another CPU, then sleeps on a FIFO wait list; the first waiter can ask
// for the lock to be handed to it so that spinners cannot starve it.
#include <norix/atomic.h>
#include <norix/errno.h>
#include <norix/list.h>
#include <norix/spinlock.h>

struct task_struct;

// The queue of CPUs spinning on a lock's owner, one node per CPU.
struct optimistic_spin_queue {
    atomic_t tail; // encoded CPU (number + 1) of the last queued spinner; 0: empty
};

#define OSQ_UNLOCKED_VAL 0
#define OSQ_LOCK_UNLOCKED { ATOMIC_INIT(OSQ_UNLOCKED_VAL) }

static inline void osq_lock_init(struct optimistic_spin_queue *lock) { atomic_set(&lock->tail, OSQ_UNLOCKED_VAL); }
static inline bool osq_is_locked(struct optimistic_spin_queue *lock) { return atomic_read(&lock->tail) != OSQ_UNLOCKED_VAL; }
// Queues this CPU; true once it is at the head, false if it gave up because
// its task must reschedule. Called with preemption disabled.
bool osq_lock(struct optimistic_spin_queue *lock);
void osq_unlock(struct optimistic_spin_queue *lock);

struct mutex {
    atomic_long_t owner;
    raw_spinlock_t wait_lock;
    struct optimistic_spin_queue osq;
    struct list_head wait_list;
};

#define MUTEX_FLAG_WAITERS 0x01UL // unlock must wake the first waiter
#define MUTEX_FLAG_HANDOFF 0x02UL // the first waiter asks for a direct handoff
#define MUTEX_FLAG_PICKUP 0x04UL  // handed to the owner task, which has not taken it yet
#define MUTEX_FLAGS 0x07UL

#define __MUTEX_INITIALIZER(name)                                                        \
    { ATOMIC_LONG_INIT(0), __RAW_SPIN_LOCK_UNLOCKED(name.wait_lock), OSQ_LOCK_UNLOCKED, \
      LIST_HEAD_INIT(name.wait_list) }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

struct lock_class_key;
void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key);
#define mutex_init(lock) __mutex_init((lock), #lock, nullptr)

// All but trylock and unlock may sleep and are for task context only.
void mutex_lock(struct mutex *lock);
// 0, or -EINTR when a signal (a fatal one for _killable) ended the wait.
[[nodiscard]] int mutex_lock_interruptible(struct mutex *lock);
[[nodiscard]] int mutex_lock_killable(struct mutex *lock);
// mutex_lock whose sleep counts as waiting for I/O.
void mutex_lock_io(struct mutex *lock);
// 1 taken, 0 not; never sleeps or spins.
[[nodiscard]] int mutex_trylock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
// Decrements cnt; if it reached 0, returns 1 holding lock, else 0.
int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock);

#define mutex_lock_nested(lock, subclass) mutex_lock(lock)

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
