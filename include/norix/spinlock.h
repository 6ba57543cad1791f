#pragma once
// Spinning locks: a ticket lock (FIFO among waiters), with variants that
// also mask interrupts, and a scope guard that unlocks on every return path:
//
//     guard<spinlock_irqsave> g(&zone->lock);
#include <norix/compiler.h>
#include <norix/irqflags.h>
#include <norix/preempt.h>
#include <asm/barrier.h>
#include <asm/processor.h>

typedef struct {
    u16 owner;
    u16 next;
} arch_spinlock_t;

typedef struct raw_spinlock {
    arch_spinlock_t raw_lock;
} raw_spinlock_t;

typedef struct spinlock {
    raw_spinlock_t rlock;
} spinlock_t;

#define __ARCH_SPIN_LOCK_UNLOCKED { 0, 0 }
#define __RAW_SPIN_LOCK_UNLOCKED(name) { __ARCH_SPIN_LOCK_UNLOCKED }
#define __SPIN_LOCK_UNLOCKED(name) { __RAW_SPIN_LOCK_UNLOCKED(name) }
#define DEFINE_RAW_SPINLOCK(x) raw_spinlock_t x = __RAW_SPIN_LOCK_UNLOCKED(x)
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)

static inline void arch_spin_lock(arch_spinlock_t *lock)
{
    u16 ticket = __atomic_fetch_add(&lock->next, 1, __ATOMIC_RELAXED);
    while (__atomic_load_n(&lock->owner, __ATOMIC_ACQUIRE) != ticket)
        cpu_relax();
}
static inline bool arch_spin_trylock(arch_spinlock_t *lock)
{
    u16 owner = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
    u16 expected = owner;
    return __atomic_compare_exchange_n(&lock->next, &expected, (u16)(owner + 1), false,
                                       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED) &&
           __atomic_load_n(&lock->owner, __ATOMIC_ACQUIRE) == owner;
}
static inline void arch_spin_unlock(arch_spinlock_t *lock)
{
    __atomic_store_n(&lock->owner, (u16)(lock->owner + 1), __ATOMIC_RELEASE);
}
static inline bool arch_spin_is_locked(arch_spinlock_t *lock)
{
    return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != __atomic_load_n(&lock->next, __ATOMIC_RELAXED);
}

static inline void raw_spin_lock_init(raw_spinlock_t *l) { l->raw_lock = __ARCH_SPIN_LOCK_UNLOCKED; }
static inline void raw_spin_lock(raw_spinlock_t *l) { preempt_disable(); arch_spin_lock(&l->raw_lock); }
static inline void raw_spin_unlock(raw_spinlock_t *l) { arch_spin_unlock(&l->raw_lock); preempt_enable(); }
static inline bool raw_spin_trylock(raw_spinlock_t *l)
{
    preempt_disable();
    if (arch_spin_trylock(&l->raw_lock))
        return true;
    preempt_enable();
    return false;
}
static inline void raw_spin_lock_irq(raw_spinlock_t *l) { local_irq_disable(); raw_spin_lock(l); }
static inline void raw_spin_unlock_irq(raw_spinlock_t *l) { raw_spin_unlock(l); local_irq_enable(); }
static inline unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *l)
{
    unsigned long flags;
    local_irq_save(flags);
    raw_spin_lock(l);
    return flags;
}
static inline void raw_spin_unlock_irqrestore(raw_spinlock_t *l, unsigned long flags)
{
    raw_spin_unlock(l);
    local_irq_restore(flags);
}
#define raw_spin_lock_irqsave(l, flags) ((flags) = _raw_spin_lock_irqsave(l))
static inline bool raw_spin_is_locked(raw_spinlock_t *l) { return arch_spin_is_locked(&l->raw_lock); }

static inline void spin_lock_init(spinlock_t *l) { raw_spin_lock_init(&l->rlock); }
static inline void spin_lock(spinlock_t *l) { raw_spin_lock(&l->rlock); }
static inline void spin_unlock(spinlock_t *l) { raw_spin_unlock(&l->rlock); }
static inline bool spin_trylock(spinlock_t *l) { return raw_spin_trylock(&l->rlock); }
static inline void spin_lock_irq(spinlock_t *l) { raw_spin_lock_irq(&l->rlock); }
static inline void spin_unlock_irq(spinlock_t *l) { raw_spin_unlock_irq(&l->rlock); }
// Bottom halves do not exist yet, so the _bh forms only take the lock.
static inline void spin_lock_bh(spinlock_t *l) { spin_lock(l); }
static inline void spin_unlock_bh(spinlock_t *l) { spin_unlock(l); }
#define spin_lock_irqsave(l, flags) ((flags) = _raw_spin_lock_irqsave(&(l)->rlock))
static inline void spin_unlock_irqrestore(spinlock_t *l, unsigned long flags) { raw_spin_unlock_irqrestore(&l->rlock, flags); }
static inline bool spin_is_locked(spinlock_t *l) { return raw_spin_is_locked(&l->rlock); }
#define assert_spin_locked(l) ((void)0)
#define lockdep_assert_held(l) ((void)0)

// Lock policies for guard<>.
struct raw_spinlock_policy {
    using lock_type = raw_spinlock_t;
    void lock(lock_type *l) { raw_spin_lock(l); }
    void unlock(lock_type *l) { raw_spin_unlock(l); }
};
struct raw_spinlock_irqsave {
    using lock_type = raw_spinlock_t;
    unsigned long flags;
    void lock(lock_type *l) { raw_spin_lock_irqsave(l, flags); }
    void unlock(lock_type *l) { raw_spin_unlock_irqrestore(l, flags); }
};
struct spinlock_policy {
    using lock_type = spinlock_t;
    void lock(lock_type *l) { spin_lock(l); }
    void unlock(lock_type *l) { spin_unlock(l); }
};
struct spinlock_irq {
    using lock_type = spinlock_t;
    void lock(lock_type *l) { spin_lock_irq(l); }
    void unlock(lock_type *l) { spin_unlock_irq(l); }
};
struct spinlock_irqsave {
    using lock_type = spinlock_t;
    unsigned long flags;
    void lock(lock_type *l) { spin_lock_irqsave(l, flags); }
    void unlock(lock_type *l) { spin_unlock_irqrestore(l, flags); }
};
struct spinlock_bh {
    using lock_type = spinlock_t;
    void lock(lock_type *l) { spin_lock_bh(l); }
    void unlock(lock_type *l) { spin_unlock_bh(l); }
};

// guard<spinlock_t> takes the plain lock; guard<spinlock_irqsave> and the
// other policies name the variant. Other lock kinds add a lock_policy.
template <typename T>
struct lock_policy {
    using type = T;
};
template <>
struct lock_policy<spinlock_t> {
    using type = spinlock_policy;
};
template <>
struct lock_policy<raw_spinlock_t> {
    using type = raw_spinlock_policy;
};

template <typename P>
class [[nodiscard]] guard {
    using Policy = typename lock_policy<P>::type;

public:
    explicit guard(typename Policy::lock_type *l) : lock_(l) { policy_.lock(l); }
    ~guard() { policy_.unlock(lock_); }
    guard(const guard &) = delete;
    guard &operator=(const guard &) = delete;

private:
    typename Policy::lock_type *lock_;
    Policy policy_;
};
