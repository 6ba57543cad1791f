#pragma once
// Per-entity load tracking: the arithmetic that turns an on/off history
// into geometrically decaying averages (pelt.cpp).
#include "sched.h"

#define LOAD_AVG_PERIOD 32  // periods for a contribution to halve
#define LOAD_AVG_MAX 47742  // the largest sum of full periods
#define PELT_MIN_DIVIDER (LOAD_AVG_MAX - 1024)
#define SCHED_CAPACITY_SHIFT 10

static inline u32 get_pelt_divider(struct sched_avg *avg) { return PELT_MIN_DIVIDER + avg->period_contrib; }

// Whether a signal has a whole unit of time to take in, or saw the clock
// go back; otherwise updating it changes nothing, and callers on hot paths
// skip the call.
static inline bool pelt_update_due(u64 now, const struct sched_avg *sa) { return now - sa->last_update_time >= 1024; }

// The update of a signal whose new time stays inside its current period:
// nothing decays, the whole units since the last update only add to the
// sums (as the full update would add them). This is the common case on the
// switch and wake-up paths, a period being about a millisecond, and is done
// inline there. Returns false, changing nothing, when the time crosses a
// period boundary or went backwards: the full update handles those.
static __always_inline bool pelt_accumulate_in_period(u64 now, struct sched_avg *sa, unsigned long load,
                                                      unsigned long runnable, int running)
{
    u64 delta = now - sa->last_update_time;

    // A clock that went backwards shows as a huge delta here.
    if (delta >= (u64)(1024 - sa->period_contrib) << 10)
        return false;
    u32 units = (u32)delta >> 10;
    if (!units)
        return true;
    sa->last_update_time += (u64)units << 10;
    sa->period_contrib += units;
    // A dequeued entity cannot be runnable or running.
    if (load) {
        sa->load_sum += (u64)load * units;
        if (runnable)
            sa->runnable_sum += (u64)runnable * units << SCHED_CAPACITY_SHIFT;
        if (running)
            sa->util_sum += units << SCHED_CAPACITY_SHIFT;
    }
    return true;
}

// A task entity is runnable while queued; a group entity by its queue's
// runnable tasks.
static inline unsigned long se_runnable(struct sched_entity *se)
{
    return entity_is_task(se) ? !!se->on_rq : se->runnable_weight;
}

// val * y^n, with y^32 = 1/2.
u64 decay_load(u64 val, u64 n);

// Brings the sums up to now with the given state since the last update;
// returns 1 when a period boundary was crossed.
int ___update_load_sum(u64 now, struct sched_avg *sa, unsigned long load, unsigned long runnable, int running);
// Recomputes the averages from the sums; load weighs load_avg.
void ___update_load_avg(struct sched_avg *sa, unsigned long load);

// Each returns 1 when it recomputed the averages.
int __update_load_avg_blocked_se(u64 now, struct sched_entity *se);
int __update_load_avg_se(u64 now, struct cfs_rq *cfs_rq, struct sched_entity *se);
int __update_load_avg_cfs_rq(u64 now, struct cfs_rq *cfs_rq);
// running: the current task belongs to the class.
int update_rt_rq_load_avg(u64 now, struct rq *rq, int running);
int update_dl_rq_load_avg(u64 now, struct rq *rq, int running);
// capacity: what thermal capping takes away, 0..1024.
int update_thermal_load_avg(u64 now, struct rq *rq, u64 capacity);
