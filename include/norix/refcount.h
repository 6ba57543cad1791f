#pragma once
// Saturating reference counts. Overflow, increments from zero and
// decrements below zero never wrap: the count is pinned in the negative
// saturation zone, the object leaks instead of being freed while in use, and
// a once-only warning names the event.
#include <norix/kernel.h>
#include <norix/atomic.h>
#include <norix/spinlock.h>

typedef struct refcount_struct {
    atomic_t refs;
} refcount_t;

#define REFCOUNT_INIT(n) { .refs = ATOMIC_INIT(n) }
#define REFCOUNT_MAX INT_MAX
// Half-way into the negative range, so that racing operations on a
// saturated count cannot carry it back to a live value.
#define REFCOUNT_SATURATED (INT_MIN / 2)

enum refcount_saturation_type : int {
    REFCOUNT_ADD_NOT_ZERO_OVF,
    REFCOUNT_ADD_OVF,
    REFCOUNT_ADD_UAF,
    REFCOUNT_SUB_UAF,
    REFCOUNT_DEC_LEAK,
};

void refcount_warn_saturate(refcount_t *r, enum refcount_saturation_type t) __cold;

static inline void refcount_set(refcount_t *r, int n) { atomic_set(&r->refs, n); }
static inline unsigned int refcount_read(const refcount_t *r) { return (unsigned int)atomic_read(&r->refs); }

[[nodiscard]] static inline bool __refcount_add_not_zero(int i, refcount_t *r, int *oldp)
{
    int old = refcount_read(r);

    do {
        if (!old)
            break;
    } while (!atomic_try_cmpxchg_relaxed(&r->refs, &old, old + i));

    if (oldp)
        *oldp = old;
    if (unlikely(old < 0 || old + i < 0))
        refcount_warn_saturate(r, REFCOUNT_ADD_NOT_ZERO_OVF);
    return old;
}

[[nodiscard]] static inline bool refcount_add_not_zero(int i, refcount_t *r)
{
    return __refcount_add_not_zero(i, r, nullptr);
}
[[nodiscard]] static inline bool refcount_inc_not_zero(refcount_t *r)
{
    return __refcount_add_not_zero(1, r, nullptr);
}

static inline void __refcount_add(int i, refcount_t *r, int *oldp)
{
    int old = atomic_fetch_add_relaxed(i, &r->refs);

    if (oldp)
        *oldp = old;
    if (unlikely(!old))
        refcount_warn_saturate(r, REFCOUNT_ADD_UAF);
    else if (unlikely(old < 0 || old + i < 0))
        refcount_warn_saturate(r, REFCOUNT_ADD_OVF);
}

static inline void refcount_add(int i, refcount_t *r) { __refcount_add(i, r, nullptr); }
static inline void refcount_inc(refcount_t *r) { __refcount_add(1, r, nullptr); }

[[nodiscard]] static inline bool __refcount_sub_and_test(int i, refcount_t *r, int *oldp)
{
    int old = atomic_fetch_sub_release(i, &r->refs);

    if (oldp)
        *oldp = old;
    if (old == i) {
        // Whoever frees the object must see every access made under the
        // references just dropped.
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        return true;
    }
    if (unlikely(old < 0 || old - i < 0))
        refcount_warn_saturate(r, REFCOUNT_SUB_UAF);
    return false;
}

[[nodiscard]] static inline bool refcount_sub_and_test(int i, refcount_t *r)
{
    return __refcount_sub_and_test(i, r, nullptr);
}
[[nodiscard]] static inline bool refcount_dec_and_test(refcount_t *r)
{
    return __refcount_sub_and_test(1, r, nullptr);
}

// A plain decrement must never drop the last reference: nobody would free.
static inline void refcount_dec(refcount_t *r)
{
    int old = atomic_fetch_sub_release(1, &r->refs);
    if (unlikely(old <= 1))
        refcount_warn_saturate(r, REFCOUNT_DEC_LEAK);
}

[[nodiscard]] bool refcount_dec_if_one(refcount_t *r);
[[nodiscard]] bool refcount_dec_not_one(refcount_t *r);
[[nodiscard]] bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock);
[[nodiscard]] bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags);
struct mutex;
[[nodiscard]] bool refcount_dec_and_mutex_lock(refcount_t *r, struct mutex *lock);

// Decrement an atomic_t; when it reaches zero return 1 with the lock held.
[[nodiscard]] int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock);
[[nodiscard]] int _atomic_dec_and_lock_irqsave(atomic_t *atomic, spinlock_t *lock, unsigned long *flags);
[[nodiscard]] int _atomic_dec_and_raw_lock(atomic_t *atomic, raw_spinlock_t *lock);
[[nodiscard]] int _atomic_dec_and_raw_lock_irqsave(atomic_t *atomic, raw_spinlock_t *lock, unsigned long *flags);
#define atomic_dec_and_lock(atomic, lock) _atomic_dec_and_lock(atomic, lock)
#define atomic_dec_and_lock_irqsave(atomic, lock, flags) _atomic_dec_and_lock_irqsave(atomic, lock, &(flags))
#define atomic_dec_and_raw_lock(atomic, lock) _atomic_dec_and_raw_lock(atomic, lock)
#define atomic_dec_and_raw_lock_irqsave(atomic, lock, flags) _atomic_dec_and_raw_lock_irqsave(atomic, lock, &(flags))
