#pragma once
// Reader-writer semaphores: sleeping locks shared by readers or held by one
// writer. Uncontended, each side is one atomic operation on `count`. Under
// contention writers spin on a running writer owner (or briefly on reader
// owners), then everyone queues in arrival order; a reader at the head
// brings every queued reader (up to 256 at a time) in with it, writers are
// served in turn. A waiter that has waited more than a jiffy (a real-time
// writer at once) stops others from stealing the lock ahead of it.
#include <norix/atomic.h>
#include <norix/errno.h>
#include <norix/list.h>
#include <norix/mutex.h>
#include <norix/spinlock.h>

struct rw_semaphore {
    // Bit 0 writer locked, 1 waiters, 2 handoff; readers counted from bit 8
    // (RWSEM_READER_BIAS each); the top bit set means the reader count
    // overflowed and every new reader must queue.
    atomic_long_t count;
    // The writer holding the lock, or the last reader that took it (a hint,
    // not cleared when that reader leaves), with the flags below.
    atomic_long_t owner;
    struct optimistic_spin_queue osq; // writers spinning on the owner
    raw_spinlock_t wait_lock;         // taken with interrupts masked
    struct list_head wait_list;
};

#define RWSEM_WRITER_LOCKED (1UL << 0)
#define RWSEM_FLAG_WAITERS (1UL << 1)
#define RWSEM_FLAG_HANDOFF (1UL << 2)
#define RWSEM_FLAG_READFAIL (1UL << (8 * sizeof(long) - 1))
#define RWSEM_READER_SHIFT 8
#define RWSEM_READER_BIAS (1UL << RWSEM_READER_SHIFT)
#define RWSEM_READER_MASK (~(RWSEM_READER_BIAS - 1))
#define RWSEM_WRITER_MASK RWSEM_WRITER_LOCKED
#define RWSEM_LOCK_MASK (RWSEM_WRITER_MASK | RWSEM_READER_MASK)
#define RWSEM_READ_FAILED_MASK (RWSEM_WRITER_MASK | RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF | RWSEM_FLAG_READFAIL)

#define RWSEM_READER_OWNED (1UL << 0) // owner: held (or last held) by readers
#define RWSEM_NONSPINNABLE (1UL << 1) // owner: writers must not spin on reader owners
#define RWSEM_OWNER_FLAGS_MASK (RWSEM_READER_OWNED | RWSEM_NONSPINNABLE)

#define __RWSEM_INITIALIZER(name)                                                          \
    { ATOMIC_LONG_INIT(0), ATOMIC_LONG_INIT(0), OSQ_LOCK_UNLOCKED,                        \
      __RAW_SPIN_LOCK_UNLOCKED(name.wait_lock), LIST_HEAD_INIT(name.wait_list) }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

struct lock_class_key;
void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key);
#define init_rwsem(sem) __init_rwsem((sem), #sem, nullptr)

static inline bool rwsem_is_locked(struct rw_semaphore *sem)
{
    return atomic_long_read(&sem->count) & RWSEM_LOCK_MASK;
}

// The lock operations may sleep and are for task context only.
void down_read(struct rw_semaphore *sem);
[[nodiscard]] int down_read_interruptible(struct rw_semaphore *sem);
[[nodiscard]] int down_read_killable(struct rw_semaphore *sem);
[[nodiscard]] int down_read_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
[[nodiscard]] int down_write_killable(struct rw_semaphore *sem);
[[nodiscard]] int down_write_trylock(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
// The writer becomes a reader without letting a writer in between.
void downgrade_write(struct rw_semaphore *sem);

#define down_read_nested(sem, subclass) down_read(sem)
#define down_write_nested(sem, subclass) down_write(sem)
#define lockdep_assert_held_read(sem) ((void)0)
#define lockdep_assert_held_write(sem) ((void)0)

// Lock policies for guard<>: guard<rwsem_read> g(&mm->mmap_lock);
struct rwsem_read {
    using lock_type = struct rw_semaphore;
    void lock(lock_type *s) { down_read(s); }
    void unlock(lock_type *s) { up_read(s); }
};
struct rwsem_write {
    using lock_type = struct rw_semaphore;
    void lock(lock_type *s) { down_write(s); }
    void unlock(lock_type *s) { up_write(s); }
};
