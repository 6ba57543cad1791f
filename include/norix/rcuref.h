#pragma once
// Reference counts for objects found under RCU. The stored value is the
// number of references minus one, so the last put lands on 0xFFFFFFFF (the
// sign bit) and both get and put are a single add with a sign test; the
// zones above 0x7FFFFFFF catch overflow (saturated) and use after release
// (dead), with the middle of each zone stored so that racing adds stay in it.
#include <norix/atomic.h>
#include <norix/preempt.h>

typedef struct {
    atomic_t refcnt;
} rcuref_t;

#define RCUREF_ONEREF 0x00000000U
#define RCUREF_MAXREF 0x7FFFFFFFU
#define RCUREF_SATURATED 0xA0000000U
#define RCUREF_RELEASED 0xC0000000U
#define RCUREF_DEAD 0xE0000000U
#define RCUREF_NOREF 0xFFFFFFFFU

#define RCUREF_INIT(i) { .refcnt = ATOMIC_INIT((int)((i) - 1)) }

static inline void rcuref_init(rcuref_t *ref, unsigned int cnt) { atomic_set(&ref->refcnt, (int)(cnt - 1)); }

static inline unsigned int rcuref_read(rcuref_t *ref)
{
    unsigned int c = (unsigned int)atomic_read(&ref->refcnt);
    return c >= RCUREF_RELEASED ? 0 : c + 1;
}

[[nodiscard]] bool rcuref_get_slowpath(rcuref_t *ref);
[[nodiscard]] bool rcuref_put_slowpath(rcuref_t *ref);

// Take a reference; false when the object is already dead. Callers hold
// the RCU read lock so the memory itself stays valid.
[[nodiscard]] static inline bool rcuref_get(rcuref_t *ref)
{
    if (likely(atomic_add_return_relaxed(1, &ref->refcnt) >= 0))
        return true;
    return rcuref_get_slowpath(ref);
}

// Drop a reference; true when this was the last one and the object may be
// freed (normally after a grace period).
[[nodiscard]] static inline bool rcuref_put(rcuref_t *ref)
{
    bool released;

    // Keep the window in which the count reads "no reference" short.
    preempt_disable();
    if (likely(atomic_add_return_release(-1, &ref->refcnt) >= 0))
        released = false;
    else
        released = rcuref_put_slowpath(ref);
    preempt_enable();
    return released;
}
