#pragma once
// Flexible proportions: each of several event sources gets its share of
// all events, with history aging by half per period so that the shares
// follow what happened recently. A source's count is brought up to date
// (halved once for every period it missed) whenever it is read or added to.
#include <norix/types.h>
#include <norix/spinlock.h>
#include <norix/seqlock.h>
#include <norix/percpu_counter.h>
#include <norix/gfp_types.h>

// A cap on a source's share is given out of this.
#define FPROP_FRAC_SHIFT 10
#define FPROP_FRAC_BASE (1UL << FPROP_FRAC_SHIFT)

struct fprop_global {
    struct percpu_counter events; // all sources, aged
    unsigned int period;
    seqcount_t sequence; // a reader sees events and period of one period
};

struct fprop_local_percpu {
    struct percpu_counter events;
    unsigned int period; // the last period this source was aged to
    raw_spinlock_t lock;
};

int fprop_global_init(struct fprop_global *p, gfp_t gfp);
void fprop_global_destroy(struct fprop_global *p);
// Start `periods` new periods; false when no events are left, so that a
// caller may stop aging until the next event.
bool fprop_new_period(struct fprop_global *p, int periods);

int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp);
void fprop_local_destroy_percpu(struct fprop_local_percpu *pl);
void __fprop_add_percpu(struct fprop_global *p, struct fprop_local_percpu *pl, long nr);
// As __fprop_add_percpu, but the source's share stops growing at
// max_frac / FPROP_FRAC_BASE.
void __fprop_add_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, unsigned long max_frac, long nr);
void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl, unsigned long *numerator,
                           unsigned long *denominator);
