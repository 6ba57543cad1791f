// Out-of-line reference-count paths: the saturation warnings and the
// dec-and-lock family, which only take the lock for the final reference.
#include <norix/mutex.h>
#include <norix/refcount.h>
#include <norix/kernel.h>

void refcount_warn_saturate(refcount_t *r, enum refcount_saturation_type t)
{
    refcount_set(r, REFCOUNT_SATURATED);

    // One once-only flag per event type, even where the text is shared.
    switch (t) {
    case REFCOUNT_ADD_NOT_ZERO_OVF:
        WARN_ONCE(1, "refcount_t: saturated; leaking memory.\n");
        break;
    case REFCOUNT_ADD_OVF:
        WARN_ONCE(1, "refcount_t: saturated; leaking memory.\n");
        break;
    case REFCOUNT_ADD_UAF:
        WARN_ONCE(1, "refcount_t: addition on 0; use-after-free.\n");
        break;
    case REFCOUNT_SUB_UAF:
        WARN_ONCE(1, "refcount_t: underflow; use-after-free.\n");
        break;
    case REFCOUNT_DEC_LEAK:
        WARN_ONCE(1, "refcount_t: decrement hit 0; leaking memory.\n");
        break;
    default:
        WARN_ONCE(1, "refcount_t: unknown saturation event!?.\n");
    }
}

bool refcount_dec_if_one(refcount_t *r)
{
    int val = 1;
    return atomic_try_cmpxchg_release(&r->refs, &val, 0);
}

// Decrements unless that would drop the last reference.
bool refcount_dec_not_one(refcount_t *r)
{
    unsigned int n, val = atomic_read(&r->refs);

    do {
        if (unlikely((int)val < 0)) // saturated: stays put
            return true;
        if (val == 1)
            return false;
        n = val - 1;
        if (unlikely(n > val)) { // was 0
            WARN_ONCE(1, "refcount_t: underflow; use-after-free.\n");
            return true;
        }
    } while (!atomic_try_cmpxchg_release(&r->refs, (int *)&val, (int)n));

    return true;
}

bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock)
{
    if (refcount_dec_not_one(r))
        return false;

    spin_lock(lock);
    if (!refcount_dec_and_test(r)) {
        spin_unlock(lock);
        return false;
    }
    return true;
}

bool refcount_dec_and_mutex_lock(refcount_t *r, struct mutex *lock)
{
    if (refcount_dec_not_one(r))
        return false;

    mutex_lock(lock);
    if (!refcount_dec_and_test(r)) {
        mutex_unlock(lock);
        return false;
    }
    return true;
}

bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags)
{
    if (refcount_dec_not_one(r))
        return false;

    spin_lock_irqsave(lock, *flags);
    if (!refcount_dec_and_test(r)) {
        spin_unlock_irqrestore(lock, *flags);
        return false;
    }
    return true;
}

// Fully ordered decrement unless the counter is 1; true when it decremented.
static bool atomic_dec_unless_one(atomic_t *atomic)
{
    smp_mb();
    int val = atomic_read(atomic);
    do {
        if (val == 1)
            return false;
    } while (!atomic_try_cmpxchg_relaxed(atomic, &val, val - 1));
    smp_mb();
    return true;
}

int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock)
{
    if (atomic_dec_unless_one(atomic))
        return 0;
    spin_lock(lock);
    if (atomic_dec_and_test(atomic))
        return 1;
    spin_unlock(lock);
    return 0;
}

int _atomic_dec_and_lock_irqsave(atomic_t *atomic, spinlock_t *lock, unsigned long *flags)
{
    if (atomic_dec_unless_one(atomic))
        return 0;
    spin_lock_irqsave(lock, *flags);
    if (atomic_dec_and_test(atomic))
        return 1;
    spin_unlock_irqrestore(lock, *flags);
    return 0;
}

int _atomic_dec_and_raw_lock(atomic_t *atomic, raw_spinlock_t *lock)
{
    if (atomic_dec_unless_one(atomic))
        return 0;
    raw_spin_lock(lock);
    if (atomic_dec_and_test(atomic))
        return 1;
    raw_spin_unlock(lock);
    return 0;
}

int _atomic_dec_and_raw_lock_irqsave(atomic_t *atomic, raw_spinlock_t *lock, unsigned long *flags)
{
    if (atomic_dec_unless_one(atomic))
        return 0;
    raw_spin_lock_irqsave(lock, *flags);
    if (atomic_dec_and_test(atomic))
        return 1;
    raw_spin_unlock_irqrestore(lock, *flags);
    return 0;
}
