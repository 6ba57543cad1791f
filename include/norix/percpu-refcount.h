#pragma once
// Per-CPU reference counts. While the object is alive every get and put is
// a local add on this CPU's counter (per-CPU mode); killing the reference
// folds the per-CPU counters into one atomic count (atomic mode) after an
// RCU grace period, from when on the count can reach zero and release runs.
//
// Gets and puts run inside RCU read-side sections: that is what makes one
// grace period enough for every CPU to see the switch to atomic mode.
#include <norix/kernel.h>
#include <norix/atomic.h>
#include <norix/percpu.h>
#include <norix/rcupdate.h>
#include <norix/gfp_types.h>

struct percpu_ref;
typedef void(percpu_ref_func_t)(struct percpu_ref *);

// Low bits of percpu_count_ptr. Per-CPU mode is both bits clear.
enum {
    __PERCPU_REF_ATOMIC = 1LU << 0,
    __PERCPU_REF_DEAD = 1LU << 1,
    __PERCPU_REF_ATOMIC_DEAD = __PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD,
    __PERCPU_REF_FLAG_BITS = 2,
};

// percpu_ref_init flags.
enum {
    PERCPU_REF_INIT_ATOMIC = 1 << 0,
    PERCPU_REF_INIT_DEAD = 1 << 1,
    PERCPU_REF_ALLOW_REINIT = 1 << 2,
};

struct percpu_ref_data {
    atomic_long_t count;
    percpu_ref_func_t *release;
    percpu_ref_func_t *confirm_switch; // non-null while a switch to atomic is in flight
    bool force_atomic : 1;
    bool allow_reinit : 1;
    struct rcu_head rcu;
    struct percpu_ref *ref;
};

struct percpu_ref {
    // The per-CPU counter's address with the mode bits; after exit the
    // final count shifted left by the flag bits, both bits set.
    unsigned long percpu_count_ptr;
    struct percpu_ref_data *data;
};

[[nodiscard]] int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp);
void percpu_ref_exit(struct percpu_ref *ref);
void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch);
void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref);
void percpu_ref_switch_to_percpu(struct percpu_ref *ref);
void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill);
void percpu_ref_resurrect(struct percpu_ref *ref);
void percpu_ref_reinit(struct percpu_ref *ref);
bool percpu_ref_is_zero(struct percpu_ref *ref);

// Drop the initial reference and switch to atomic mode; release runs once
// the remaining references are put, no sooner than one grace period later.
static inline void percpu_ref_kill(struct percpu_ref *ref) { percpu_ref_kill_and_confirm(ref, nullptr); }

static inline bool __ref_is_percpu(struct percpu_ref *ref, unsigned long **percpu_countp)
{
    // One load: the mode bits and the pointer must come from the same value.
    unsigned long percpu_ptr = READ_ONCE(ref->percpu_count_ptr);

    if (unlikely(percpu_ptr & __PERCPU_REF_ATOMIC_DEAD))
        return false;
    *percpu_countp = (unsigned long *)percpu_ptr;
    return true;
}

static inline void percpu_ref_get_many(struct percpu_ref *ref, unsigned long nr)
{
    unsigned long *percpu_count;

    rcu_read_lock();
    if (__ref_is_percpu(ref, &percpu_count))
        this_cpu_add(*percpu_count, nr);
    else
        atomic_long_add((long)nr, &ref->data->count);
    rcu_read_unlock();
}

static inline void percpu_ref_get(struct percpu_ref *ref) { percpu_ref_get_many(ref, 1); }

[[nodiscard]] static inline bool percpu_ref_tryget_many(struct percpu_ref *ref, unsigned long nr)
{
    unsigned long *percpu_count;
    bool ret;

    rcu_read_lock();
    if (__ref_is_percpu(ref, &percpu_count)) {
        this_cpu_add(*percpu_count, nr);
        ret = true;
    } else {
        ret = atomic_long_add_unless(&ref->data->count, (long)nr, 0);
    }
    rcu_read_unlock();
    return ret;
}

[[nodiscard]] static inline bool percpu_ref_tryget(struct percpu_ref *ref) { return percpu_ref_tryget_many(ref, 1); }

// Like tryget, but fails as soon as the reference is killed.
[[nodiscard]] static inline bool percpu_ref_tryget_live(struct percpu_ref *ref)
{
    unsigned long *percpu_count;
    bool ret = false;

    rcu_read_lock();
    if (__ref_is_percpu(ref, &percpu_count)) {
        this_cpu_inc(*percpu_count);
        ret = true;
    } else if (!(READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_DEAD)) {
        ret = atomic_long_inc_not_zero(&ref->data->count);
    }
    rcu_read_unlock();
    return ret;
}

static inline void percpu_ref_put_many(struct percpu_ref *ref, unsigned long nr)
{
    unsigned long *percpu_count;

    rcu_read_lock();
    if (__ref_is_percpu(ref, &percpu_count))
        this_cpu_sub(*percpu_count, nr);
    else if (unlikely(atomic_long_sub_and_test((long)nr, &ref->data->count)))
        ref->data->release(ref);
    rcu_read_unlock();
}

static inline void percpu_ref_put(struct percpu_ref *ref) { percpu_ref_put_many(ref, 1); }

static inline bool percpu_ref_is_dying(struct percpu_ref *ref)
{
    return READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_DEAD;
}
