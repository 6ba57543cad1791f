#pragma once
// Approximate 64-bit counters: each CPU accumulates a small delta and folds
// it into the shared count under the lock once it reaches the batch size.
// percpu_counter_read is cheap and approximate; percpu_counter_sum exact.
#include <norix/kernel.h>
#include <norix/list.h>
#include <norix/percpu.h>
#include <norix/spinlock.h>
#include <norix/gfp_types.h>

struct lock_class_key;

struct percpu_counter {
    raw_spinlock_t lock;
    s64 count;
    struct list_head list; // on percpu_counters, for folding a dead CPU's delta
    s32 *counters;         // per-CPU deltas
};

extern int percpu_counter_batch;

[[nodiscard]] int __percpu_counter_init_many(struct percpu_counter *fbc, s64 amount, gfp_t gfp, u32 nr_counters,
                                             struct lock_class_key *key);
#define percpu_counter_init_many(fbc, value, gfp, nr_counters) \
    __percpu_counter_init_many(fbc, value, gfp, nr_counters, nullptr)
#define percpu_counter_init(fbc, value, gfp) percpu_counter_init_many(fbc, value, gfp, 1)

void percpu_counter_destroy_many(struct percpu_counter *fbc, u32 nr_counters);
static inline void percpu_counter_destroy(struct percpu_counter *fbc) { percpu_counter_destroy_many(fbc, 1); }

void percpu_counter_set(struct percpu_counter *fbc, s64 amount);
void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(struct percpu_counter *fbc);
int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch);
void percpu_counter_sync(struct percpu_counter *fbc);

// The CPU-hotplug callbacks: recompute the batch when a CPU comes or
// goes, fold a dead CPU's deltas.
int compute_batch_value(unsigned int cpu);
int percpu_counter_cpu_dead(unsigned int cpu);

static inline int percpu_counter_compare(struct percpu_counter *fbc, s64 rhs)
{
    return __percpu_counter_compare(fbc, rhs, percpu_counter_batch);
}

static inline void percpu_counter_add(struct percpu_counter *fbc, s64 amount)
{
    percpu_counter_add_batch(fbc, amount, percpu_counter_batch);
}

static inline s64 percpu_counter_sum_positive(struct percpu_counter *fbc)
{
    s64 ret = __percpu_counter_sum(fbc);
    return ret < 0 ? 0 : ret;
}

static inline s64 percpu_counter_sum(struct percpu_counter *fbc) { return __percpu_counter_sum(fbc); }

// The folded value: off by up to batch x online CPUs.
static inline s64 percpu_counter_read(struct percpu_counter *fbc) { return READ_ONCE(fbc->count); }

// Folding can make the shared count transiently negative even when the
// true value is not.
static inline s64 percpu_counter_read_positive(struct percpu_counter *fbc)
{
    s64 ret = READ_ONCE(fbc->count);
    return ret >= 0 ? ret : 0;
}

static inline bool percpu_counter_initialized(struct percpu_counter *fbc) { return fbc->counters != nullptr; }

static inline void percpu_counter_inc(struct percpu_counter *fbc) { percpu_counter_add(fbc, 1); }
static inline void percpu_counter_dec(struct percpu_counter *fbc) { percpu_counter_add(fbc, -1); }
static inline void percpu_counter_sub(struct percpu_counter *fbc, s64 amount) { percpu_counter_add(fbc, -amount); }
