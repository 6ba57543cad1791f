#pragma once
// Spinning locks: a ticket lock (FIFO among waiters) and a reader-writer
// lock, each with variants that also mask interrupts or bottom halves, and a
// scope guard that unlocks on every return path:
//
//     guard<spinlock_irqsave> g(&zone->lock);
//
// Every lock operation disables preemption for as long as the lock is held.
// The operations are out-of-line functions kept together in the lock text
// (in_lock_functions), so that time spent in them is charged to the caller.
#include <norix/compiler.h>
#include <norix/irqflags.h>
#include <norix/preempt.h>
#include <norix/spinlock_types.h>
#include <asm/spinlock.h>

#define __lockfunc __section(LOCK_TEXT_SECTION) noinline

// Whether addr lies in the lock text.
bool in_lock_functions(unsigned long addr);
// Boot self-check of the locks, with "locking_selftest" on the command line.
int locking_selftest(void);

void _raw_spin_lock(raw_spinlock_t *lock);
void _raw_spin_lock_bh(raw_spinlock_t *lock);
void _raw_spin_lock_irq(raw_spinlock_t *lock);
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock);
int _raw_spin_trylock(raw_spinlock_t *lock);
int _raw_spin_trylock_bh(raw_spinlock_t *lock);
void _raw_spin_unlock(raw_spinlock_t *lock);
void _raw_spin_unlock_bh(raw_spinlock_t *lock);
void _raw_spin_unlock_irq(raw_spinlock_t *lock);
void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags);

static inline void raw_spin_lock_init(raw_spinlock_t *l) { l->raw_lock.slock = 0; }
#define raw_spin_lock(l) _raw_spin_lock(l)
#define raw_spin_lock_nested(l, subclass) _raw_spin_lock(l)
#define raw_spin_lock_bh(l) _raw_spin_lock_bh(l)
#define raw_spin_lock_irq(l) _raw_spin_lock_irq(l)
#define raw_spin_lock_irqsave(l, flags) ((flags) = _raw_spin_lock_irqsave(l))
#define raw_spin_trylock(l) _raw_spin_trylock(l)
#define raw_spin_trylock_bh(l) _raw_spin_trylock_bh(l)
#define raw_spin_unlock(l) _raw_spin_unlock(l)
#define raw_spin_unlock_bh(l) _raw_spin_unlock_bh(l)
#define raw_spin_unlock_irq(l) _raw_spin_unlock_irq(l)
#define raw_spin_unlock_irqrestore(l, flags) _raw_spin_unlock_irqrestore(l, flags)
// The caller masks interrupts around a plain trylock and restores them
// when it fails.
#define raw_spin_trylock_irqsave(l, flags)                          \
    ({                                                              \
        local_irq_save(flags);                                      \
        _raw_spin_trylock(l) ? 1 : ({ local_irq_restore(flags); 0; }); \
    })
#define raw_spin_trylock_irq(l)                                       \
    ({                                                                \
        local_irq_disable();                                          \
        _raw_spin_trylock(l) ? 1 : ({ local_irq_enable(); 0; });      \
    })
static inline bool raw_spin_is_locked(raw_spinlock_t *l) { return arch_spin_is_locked(&l->raw_lock); }
static inline bool raw_spin_is_contended(raw_spinlock_t *l) { return arch_spin_is_contended(&l->raw_lock); }

static inline void spin_lock_init(spinlock_t *l) { raw_spin_lock_init(&l->rlock); }
static inline void spin_lock(spinlock_t *l) { _raw_spin_lock(&l->rlock); }
static inline void spin_lock_nested(spinlock_t *l, int subclass) { _raw_spin_lock(&l->rlock); }
static inline void spin_lock_bh(spinlock_t *l) { _raw_spin_lock_bh(&l->rlock); }
static inline void spin_lock_irq(spinlock_t *l) { _raw_spin_lock_irq(&l->rlock); }
#define spin_lock_irqsave(l, flags) ((flags) = _raw_spin_lock_irqsave(&(l)->rlock))
static inline int spin_trylock(spinlock_t *l) { return _raw_spin_trylock(&l->rlock); }
static inline int spin_trylock_bh(spinlock_t *l) { return _raw_spin_trylock_bh(&l->rlock); }
#define spin_trylock_irqsave(l, flags) raw_spin_trylock_irqsave(&(l)->rlock, flags)
#define spin_trylock_irq(l) raw_spin_trylock_irq(&(l)->rlock)
static inline void spin_unlock(spinlock_t *l) { _raw_spin_unlock(&l->rlock); }
static inline void spin_unlock_bh(spinlock_t *l) { _raw_spin_unlock_bh(&l->rlock); }
static inline void spin_unlock_irq(spinlock_t *l) { _raw_spin_unlock_irq(&l->rlock); }
static inline void spin_unlock_irqrestore(spinlock_t *l, unsigned long flags)
{
    _raw_spin_unlock_irqrestore(&l->rlock, flags);
}
static inline bool spin_is_locked(spinlock_t *l) { return raw_spin_is_locked(&l->rlock); }
static inline bool spin_is_contended(spinlock_t *l) { return raw_spin_is_contended(&l->rlock); }
// Whether a holder should drop the lock for a waiter (__cond_resched_lock).
static inline bool spin_needbreak(spinlock_t *l) { return spin_is_contended(l); }
#define assert_spin_locked(l) ((void)0)
#define lockdep_assert_held(l) ((void)0)

#include <norix/rwlock.h>

// Lock policies for guard<>.
struct raw_spinlock_policy {
    using lock_type = raw_spinlock_t;
    void lock(lock_type *l) { raw_spin_lock(l); }
    void unlock(lock_type *l) { raw_spin_unlock(l); }
};
struct raw_spinlock_irq {
    using lock_type = raw_spinlock_t;
    void lock(lock_type *l) { raw_spin_lock_irq(l); }
    void unlock(lock_type *l) { raw_spin_unlock_irq(l); }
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
struct read_lock_policy {
    using lock_type = rwlock_t;
    void lock(lock_type *l) { read_lock(l); }
    void unlock(lock_type *l) { read_unlock(l); }
};
struct write_lock_policy {
    using lock_type = rwlock_t;
    void lock(lock_type *l) { write_lock(l); }
    void unlock(lock_type *l) { write_unlock(l); }
};
struct write_lock_irqsave {
    using lock_type = rwlock_t;
    unsigned long flags;
    void lock(lock_type *l) { write_lock_irqsave(l, flags); }
    void unlock(lock_type *l) { write_unlock_irqrestore(l, flags); }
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
