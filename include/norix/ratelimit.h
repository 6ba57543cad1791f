#pragma once
// Allowing a burst of events per interval and counting the rest, for
// messages that could otherwise flood the log.
#include <norix/jiffies.h>
#include <norix/spinlock.h>

#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST 10

// Report refused events only when the state is released, not at the start
// of the next interval.
#define RATELIMIT_MSG_ON_RELEASE 1UL

struct ratelimit_state {
    raw_spinlock_t lock;
    int interval; // jiffies; 0: no limit
    int burst;
    int printed;
    int missed;
    unsigned long begin; // jiffies at the start of the interval; 0: not started
    unsigned long flags;
};

#define RATELIMIT_STATE_INIT_FLAGS(name, interval_init, burst_init, flags_init) \
    { __RAW_SPIN_LOCK_UNLOCKED(name.lock), (interval_init), (burst_init), 0, 0, 0, (flags_init) }
#define RATELIMIT_STATE_INIT(name, interval_init, burst_init) \
    RATELIMIT_STATE_INIT_FLAGS(name, interval_init, burst_init, 0)
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
    struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

static inline void ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst)
{
    *rs = (struct ratelimit_state){};
    raw_spin_lock_init(&rs->lock);
    rs->interval = interval;
    rs->burst = burst;
}

static inline void ratelimit_set_flags(struct ratelimit_state *rs, unsigned long flags) { rs->flags = flags; }

// 1 when the event may go ahead.
int ___ratelimit(struct ratelimit_state *rs, const char *func);
#define __ratelimit(state) ___ratelimit(state, __func__)
