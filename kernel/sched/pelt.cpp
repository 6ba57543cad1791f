// Per-entity load tracking. Time runs in units of 1024 ns and periods of
// 1024 units; every period that passes multiplies the history by y, with
// y^32 = 1/2. A span of time since the last update falls into three
// segments: the rest of the old period (decayed with everything older),
// whole periods (a closed-form geometric series), and the start of the
// current one (not decayed yet).
#include "pelt.h"
#include <norix/math64.h>

// floor((2^32 - 1) * y^n) for n = 0..31.
static const u32 runnable_avg_yN_inv[LOAD_AVG_PERIOD] = {
    0xffffffff, 0xfa83b2da, 0xf5257d14, 0xefe4b99a, 0xeac0c6e6, 0xe5b906e6, 0xe0ccdeeb, 0xdbfbb796,
    0xd744fcc9, 0xd2a81d91, 0xce248c14, 0xc9b9bd85, 0xc5672a10, 0xc12c4cc9, 0xbd08a39e, 0xb8fbaf46,
    0xb504f333, 0xb123f581, 0xad583ee9, 0xa9a15ab4, 0xa5fed6a9, 0xa2704302, 0x9ef5325f, 0x9b8d39b9,
    0x9837f050, 0x94f4efa8, 0x91c3d373, 0x8ea4398a, 0x8b95c1e3, 0x88980e80, 0x85aac367, 0x82cd8698,
};

u64 decay_load(u64 val, u64 n)
{
    unsigned int local_n;

    // Past 63 half-lives nothing of a 64-bit value is left.
    if (n > LOAD_AVG_PERIOD * 63)
        return 0;

    local_n = (unsigned int)n;
    if (local_n >= LOAD_AVG_PERIOD) {
        val >>= local_n / LOAD_AVG_PERIOD;
        local_n %= LOAD_AVG_PERIOD;
    }
    return mul_u64_u32_shr(val, runnable_avg_yN_inv[local_n], 32);
}

// d1 * y^p + 1024 * (y + ... + y^(p-1)) + d3, the middle term being
// LOAD_AVG_MAX less its tail decayed by p, less the undecayed first period.
static u32 __accumulate_pelt_segments(u64 periods, u32 d1, u32 d3)
{
    u32 c1 = (u32)decay_load((u64)d1, periods);
    u32 c2 = LOAD_AVG_MAX - (u32)decay_load(LOAD_AVG_MAX, periods) - 1024;
    return c1 + c2 + d3;
}

static noinline u64 accumulate_sum(u64 delta, struct sched_avg *sa, unsigned long load, unsigned long runnable, int running)
{
    u32 contrib = (u32)delta;
    u64 periods;

    delta += sa->period_contrib;
    periods = delta >> 10;

    if (periods) {
        sa->load_sum = decay_load(sa->load_sum, periods);
        sa->runnable_sum = decay_load(sa->runnable_sum, periods);
        sa->util_sum = (u32)decay_load((u64)sa->util_sum, periods);

        delta &= 1023;
        // Without load the sums only decay: no need for the segments.
        if (load)
            contrib = __accumulate_pelt_segments(periods, 1024 - sa->period_contrib, (u32)delta);
    }
    sa->period_contrib = (u32)delta;

    if (load)
        sa->load_sum += (u64)load * contrib;
    if (runnable)
        sa->runnable_sum += (u64)runnable * contrib << SCHED_CAPACITY_SHIFT;
    if (running)
        sa->util_sum += contrib << SCHED_CAPACITY_SHIFT;

    return periods;
}

// Inline in the signal updates below: most updates stay inside the period
// and stop at the first test.
static __always_inline int update_load_sum(u64 now, struct sched_avg *sa, unsigned long load, unsigned long runnable,
                                           int running)
{
    if (pelt_accumulate_in_period(now, sa, load, runnable, running))
        return 0;

    s64 delta = (s64)(now - sa->last_update_time);

    // The clock went backwards: start afresh from here.
    if (delta < 0) {
        sa->last_update_time = now;
        return 0;
    }

    // Less than a unit is left for the next update to count.
    delta >>= 10;
    if (!delta)
        return 0;
    sa->last_update_time += (u64)delta << 10;

    // A dequeued entity cannot be runnable or running.
    if (!load)
        runnable = running = 0;

    if (!accumulate_sum((u64)delta, sa, load, runnable, running))
        return 0;
    return 1;
}

int ___update_load_sum(u64 now, struct sched_avg *sa, unsigned long load, unsigned long runnable, int running)
{
    return update_load_sum(now, sa, load, runnable, running);
}

void ___update_load_avg(struct sched_avg *sa, unsigned long load)
{
    u32 divider = get_pelt_divider(sa);

    sa->load_avg = (unsigned long)div_u64((u64)load * sa->load_sum, divider);
    sa->runnable_avg = (unsigned long)div_u64(sa->runnable_sum, divider);
    // One store: other CPUs read it without a lock.
    WRITE_ONCE(sa->util_avg, sa->util_sum / divider);
}

// The trace points of the signals are bare hooks; nothing attaches yet.
static inline void trace_pelt_se_tp(struct sched_entity *se) {}
static inline void trace_pelt_cfs_tp(struct cfs_rq *cfs_rq) {}
static inline void trace_pelt_rt_tp(struct rq *rq) {}
static inline void trace_pelt_dl_tp(struct rq *rq) {}
static inline void trace_pelt_thermal_tp(struct rq *rq) {}

// Tells the utilisation estimate that util_avg has moved.
static inline void cfs_se_util_change(struct sched_avg *avg)
{
    unsigned int enqueued = avg->util_est.enqueued;

    if (!(enqueued & UTIL_AVG_UNCHANGED))
        return;
    WRITE_ONCE(avg->util_est.enqueued, enqueued & ~UTIL_AVG_UNCHANGED);
}

int __update_load_avg_blocked_se(u64 now, struct sched_entity *se)
{
    if (update_load_sum(now, &se->avg, 0, 0, 0)) {
        ___update_load_avg(&se->avg, se->load.weight);
        trace_pelt_se_tp(se);
        return 1;
    }
    return 0;
}

int __update_load_avg_se(u64 now, struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    if (update_load_sum(now, &se->avg, !!se->on_rq, se_runnable(se), cfs_rq->curr == se)) {
        ___update_load_avg(&se->avg, se->load.weight);
        cfs_se_util_change(&se->avg);
        trace_pelt_se_tp(se);
        return 1;
    }
    return 0;
}

int __update_load_avg_cfs_rq(u64 now, struct cfs_rq *cfs_rq)
{
    if (update_load_sum(now, &cfs_rq->avg, cfs_rq->load.weight, cfs_rq->h_nr_running,
                           cfs_rq->curr != nullptr)) {
        ___update_load_avg(&cfs_rq->avg, 1);
        trace_pelt_cfs_tp(cfs_rq);
        return 1;
    }
    return 0;
}

// The class signals count the class's running time as its load, its
// runnability and its utilisation alike.
int update_rt_rq_load_avg(u64 now, struct rq *rq, int running)
{
    if (update_load_sum(now, &rq->avg_rt, running, running, running)) {
        ___update_load_avg(&rq->avg_rt, 1);
        trace_pelt_rt_tp(rq);
        return 1;
    }
    return 0;
}

int update_dl_rq_load_avg(u64 now, struct rq *rq, int running)
{
    if (update_load_sum(now, &rq->avg_dl, running, running, running)) {
        ___update_load_avg(&rq->avg_dl, 1);
        trace_pelt_dl_tp(rq);
        return 1;
    }
    return 0;
}

int update_thermal_load_avg(u64 now, struct rq *rq, u64 capacity)
{
    if (update_load_sum(now, &rq->avg_thermal, capacity, capacity, capacity != 0)) {
        ___update_load_avg(&rq->avg_thermal, 1);
        trace_pelt_thermal_tp(rq);
        return 1;
    }
    return 0;
}
