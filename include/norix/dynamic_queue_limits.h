#pragma once
// Dynamic queue limits: keep just enough queued (bytes or other objects)
// to keep the hardware busy between completion interrupts. The producer
// side adds to num_queued and reads adj_limit; dql_completed, run by the
// consumer, recomputes the limit. Counters are u32 and wrap; they are
// compared through the sign of their difference.
#include <norix/types.h>
#include <norix/compiler.h>

#define DQL_MAX_LIMIT 0x70000000U

struct dql {
    // Producer side.
    unsigned int num_queued;
    unsigned int adj_limit;      // limit + num_completed
    unsigned int last_obj_cnt;

    // Consumer side.
    unsigned int limit __aligned(64);
    unsigned int num_completed;
    unsigned int prev_ovlimit;
    unsigned int prev_num_queued;
    unsigned int prev_last_obj_cnt;
    unsigned int lowest_slack;
    unsigned long slack_start_time;

    // Configuration.
    unsigned int max_limit;
    unsigned int min_limit;
    unsigned int slack_hold_time;
};

// Record count objects queued.
static inline void dql_queued(struct dql *dql, unsigned int count)
{
    dql->last_obj_cnt = count;
    // Completion may read num_queued on another CPU: publish after the
    // object count.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    dql->num_queued += count;
}

// Space left below the limit; negative when over it.
static inline int dql_avail(const struct dql *dql)
{
    return READ_ONCE(dql->adj_limit) - READ_ONCE(dql->num_queued);
}

void dql_completed(struct dql *dql, unsigned int count);
void dql_reset(struct dql *dql);
void dql_init(struct dql *dql, unsigned int hold_time);
