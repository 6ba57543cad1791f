// Slow paths of the RCU reference count: entered when an add leaves the
// sign bit set, that is when the count reached the saturation zone, the
// dead zone, or "no reference".
#include <norix/rcuref.h>
#include <norix/kernel.h>

bool rcuref_get_slowpath(rcuref_t *ref)
{
    unsigned int cnt = (unsigned int)atomic_read(&ref->refcnt);

    // Released: pull the value back to the middle of the dead zone so that
    // any number of failed gets cannot carry it out.
    if (cnt >= RCUREF_RELEASED) {
        atomic_set(&ref->refcnt, (int)RCUREF_DEAD);
        return false;
    }

    // A get that raced with the last put (0xFFFFFFFF + 1 == 0) or a
    // concurrent get that already got out of the sign zone.
    if (cnt <= RCUREF_MAXREF)
        return true;

    WARN_ONCE(cnt >= RCUREF_MAXREF, "rcuref saturated - leaking memory");
    atomic_set(&ref->refcnt, (int)RCUREF_SATURATED);
    return true;
}

bool rcuref_put_slowpath(rcuref_t *ref)
{
    unsigned int cnt = (unsigned int)atomic_read(&ref->refcnt);

    if (likely(cnt == RCUREF_NOREF)) {
        // Mark dead unless a get sneaked in after our decrement; then that
        // getter owns the object now.
        int expect = (int)RCUREF_NOREF;
        if (!atomic_try_cmpxchg_release(&ref->refcnt, &expect, (int)RCUREF_DEAD))
            return false;
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        return true;
    }

    if (WARN_ONCE(cnt >= RCUREF_RELEASED, "rcuref - imbalanced put()")) {
        atomic_set(&ref->refcnt, (int)RCUREF_DEAD);
        return false;
    }

    // Saturated: keep it in the middle of its zone, never free.
    if (cnt > RCUREF_MAXREF)
        atomic_set(&ref->refcnt, (int)RCUREF_SATURATED);
    return false;
}
