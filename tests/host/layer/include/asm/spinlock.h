#pragma once
// The ARM lock algorithms on compiler atomics: the same words, the same
// ticket and reader-count arithmetic; waiting yields the processor.
#include <asm/spinlock_types.h>
#include <asm/barrier.h>
#include <asm/processor.h>
#include <norix/compiler.h>

// A section name the host linker bounds with __start_/__stop_ symbols.
#define LOCK_TEXT_SECTION "norix_lock_text"
#define __lock_text_start __start_norix_lock_text
#define __lock_text_end __stop_norix_lock_text

static inline void arch_spin_lock(arch_spinlock_t *lock)
{
    arch_spinlock_t old;
    old.slock = __atomic_fetch_add(&lock->slock, 1u << TICKET_SHIFT, __ATOMIC_ACQUIRE);
    while (old.tickets.next != __atomic_load_n(&lock->tickets.owner, __ATOMIC_ACQUIRE))
        cpu_relax();
}

static inline int arch_spin_trylock(arch_spinlock_t *lock)
{
    u32 old = __atomic_load_n(&lock->slock, __ATOMIC_RELAXED);
    do {
        if ((old >> TICKET_SHIFT) != (old & 0xffff))
            return 0;
    } while (!__atomic_compare_exchange_n(&lock->slock, &old, old + (1u << TICKET_SHIFT), false,
                                          __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
    return 1;
}

static inline void arch_spin_unlock(arch_spinlock_t *lock)
{
    // Only the holder writes the owner half.
    __atomic_store_n(&lock->tickets.owner, (u16)(lock->tickets.owner + 1), __ATOMIC_RELEASE);
}

static inline int arch_spin_value_unlocked(arch_spinlock_t lock) { return lock.tickets.owner == lock.tickets.next; }

static inline int arch_spin_is_locked(arch_spinlock_t *lock)
{
    u32 v = __atomic_load_n(&lock->slock, __ATOMIC_RELAXED);
    return (v >> TICKET_SHIFT) != (v & 0xffff);
}

static inline int arch_spin_is_contended(arch_spinlock_t *lock)
{
    u32 v = __atomic_load_n(&lock->slock, __ATOMIC_RELAXED);
    return (u16)((v >> TICKET_SHIFT) - (v & 0xffff)) > 1;
}

static inline int arch_write_trylock(arch_rwlock_t *rw)
{
    u32 free = 0;
    return __atomic_compare_exchange_n(&rw->lock, &free, 0x80000000u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

static inline void arch_write_lock(arch_rwlock_t *rw)
{
    while (!arch_write_trylock(rw))
        cpu_relax();
}

static inline void arch_write_unlock(arch_rwlock_t *rw) { __atomic_store_n(&rw->lock, 0u, __ATOMIC_RELEASE); }

static inline int arch_read_trylock(arch_rwlock_t *rw)
{
    u32 old = __atomic_load_n(&rw->lock, __ATOMIC_RELAXED);
    do {
        if ((old + 1) & 0x80000000u)
            return 0;
    } while (!__atomic_compare_exchange_n(&rw->lock, &old, old + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
    return 1;
}

static inline void arch_read_lock(arch_rwlock_t *rw)
{
    while (!arch_read_trylock(rw))
        cpu_relax();
}

static inline void arch_read_unlock(arch_rwlock_t *rw) { __atomic_fetch_sub(&rw->lock, 1u, __ATOMIC_RELEASE); }
