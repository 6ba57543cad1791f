// The lock text: every spinlock and rwlock operation, out of line and in one
// section. Each variant sets up its context in a fixed order before it
// acquires (interrupts, then preemption) and undoes it in the reverse order
// after it releases.
#include <norix/spinlock.h>
#include <norix/bottom_half.h>

// One bottom-half level and one preemption level, taken in one step.
#ifndef SOFTIRQ_LOCK_OFFSET
#define SOFTIRQ_LOCK_OFFSET (SOFTIRQ_DISABLE_OFFSET + PREEMPT_OFFSET)
#endif

extern "C" char __lock_text_start[], __lock_text_end[];

bool in_lock_functions(unsigned long addr)
{
    return addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end;
}

namespace {

// Preemption off for the lock: raised from inside the lock text, which
// records no place (see preempt_count_add_ip).
#define lock_preempt_disable()         \
    do {                               \
        preempt_count_add_ip(1, 0);    \
        barrier();                     \
    } while (0)

// The bottom-half forms raise the count by one bottom-half level and one
// preemption level, and on release let pending softirqs run once both are
// gone. The address given is the lock function's caller.
#define bh_lock_enter() __local_bh_disable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_LOCK_OFFSET)
#define bh_lock_exit() __local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_LOCK_OFFSET)

// One body per lock kind and suffix: the suffix's preamble, the acquisition,
// and the reverse on release.
template <typename Lock, void (*Acquire)(Lock *), void (*Release)(Lock *)>
struct lock_forms {
    static __always_inline void lock(Lock *l)
    {
        lock_preempt_disable();
        Acquire(l);
    }
    static __always_inline void lock_bh(Lock *l)
    {
        bh_lock_enter();
        Acquire(l);
    }
    static __always_inline void lock_irq(Lock *l)
    {
        local_irq_disable();
        lock_preempt_disable();
        Acquire(l);
    }
    static __always_inline unsigned long lock_irqsave(Lock *l)
    {
        unsigned long flags;
        local_irq_save(flags);
        lock_preempt_disable();
        Acquire(l);
        return flags;
    }
    static __always_inline void unlock(Lock *l)
    {
        Release(l);
        preempt_enable();
    }
    static __always_inline void unlock_bh(Lock *l)
    {
        Release(l);
        bh_lock_exit();
    }
    static __always_inline void unlock_irq(Lock *l)
    {
        Release(l);
        local_irq_enable();
        preempt_enable();
    }
    static __always_inline void unlock_irqrestore(Lock *l, unsigned long flags)
    {
        Release(l);
        local_irq_restore(flags);
        preempt_enable();
    }
};

__always_inline void spin_acquire(raw_spinlock_t *l) { arch_spin_lock(&l->raw_lock); }
__always_inline void spin_release(raw_spinlock_t *l) { arch_spin_unlock(&l->raw_lock); }
__always_inline void read_acquire(rwlock_t *l) { arch_read_lock(&l->raw_lock); }
__always_inline void read_release(rwlock_t *l) { arch_read_unlock(&l->raw_lock); }
__always_inline void write_acquire(rwlock_t *l) { arch_write_lock(&l->raw_lock); }
__always_inline void write_release(rwlock_t *l) { arch_write_unlock(&l->raw_lock); }

using spin = lock_forms<raw_spinlock_t, spin_acquire, spin_release>;
using rd = lock_forms<rwlock_t, read_acquire, read_release>;
using wr = lock_forms<rwlock_t, write_acquire, write_release>;

} // namespace

__lockfunc void _raw_spin_lock(raw_spinlock_t *lock) { spin::lock(lock); }
__lockfunc void _raw_spin_lock_bh(raw_spinlock_t *lock) { spin::lock_bh(lock); }
__lockfunc void _raw_spin_lock_irq(raw_spinlock_t *lock) { spin::lock_irq(lock); }
__lockfunc unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock) { return spin::lock_irqsave(lock); }
__lockfunc void _raw_spin_unlock(raw_spinlock_t *lock) { spin::unlock(lock); }
__lockfunc void _raw_spin_unlock_bh(raw_spinlock_t *lock) { spin::unlock_bh(lock); }
__lockfunc void _raw_spin_unlock_irq(raw_spinlock_t *lock) { spin::unlock_irq(lock); }
__lockfunc void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
    spin::unlock_irqrestore(lock, flags);
}

__lockfunc int _raw_spin_trylock(raw_spinlock_t *lock)
{
    lock_preempt_disable();
    if (arch_spin_trylock(&lock->raw_lock))
        return 1;
    preempt_enable();
    return 0;
}

__lockfunc int _raw_spin_trylock_bh(raw_spinlock_t *lock)
{
    bh_lock_enter();
    if (arch_spin_trylock(&lock->raw_lock))
        return 1;
    bh_lock_exit();
    return 0;
}

__lockfunc void _raw_read_lock(rwlock_t *lock) { rd::lock(lock); }
__lockfunc void _raw_read_lock_bh(rwlock_t *lock) { rd::lock_bh(lock); }
__lockfunc void _raw_read_lock_irq(rwlock_t *lock) { rd::lock_irq(lock); }
__lockfunc unsigned long _raw_read_lock_irqsave(rwlock_t *lock) { return rd::lock_irqsave(lock); }
__lockfunc void _raw_read_unlock(rwlock_t *lock) { rd::unlock(lock); }
__lockfunc void _raw_read_unlock_bh(rwlock_t *lock) { rd::unlock_bh(lock); }
__lockfunc void _raw_read_unlock_irq(rwlock_t *lock) { rd::unlock_irq(lock); }
__lockfunc void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
    rd::unlock_irqrestore(lock, flags);
}

__lockfunc int _raw_read_trylock(rwlock_t *lock)
{
    lock_preempt_disable();
    if (arch_read_trylock(&lock->raw_lock))
        return 1;
    preempt_enable();
    return 0;
}

__lockfunc void _raw_write_lock(rwlock_t *lock) { wr::lock(lock); }
__lockfunc void _raw_write_lock_nested(rwlock_t *lock, int subclass) { wr::lock(lock); }
__lockfunc void _raw_write_lock_bh(rwlock_t *lock) { wr::lock_bh(lock); }
__lockfunc void _raw_write_lock_irq(rwlock_t *lock) { wr::lock_irq(lock); }
__lockfunc unsigned long _raw_write_lock_irqsave(rwlock_t *lock) { return wr::lock_irqsave(lock); }
__lockfunc void _raw_write_unlock(rwlock_t *lock) { wr::unlock(lock); }
__lockfunc void _raw_write_unlock_bh(rwlock_t *lock) { wr::unlock_bh(lock); }
__lockfunc void _raw_write_unlock_irq(rwlock_t *lock) { wr::unlock_irq(lock); }
__lockfunc void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
    wr::unlock_irqrestore(lock, flags);
}

__lockfunc int _raw_write_trylock(rwlock_t *lock)
{
    lock_preempt_disable();
    if (arch_write_trylock(&lock->raw_lock))
        return 1;
    preempt_enable();
    return 0;
}
