#pragma once
// State shared by the timekeeper's readers and its writer.
#include <norix/timekeeping.h>
#include <norix/seqlock.h>
#include <norix/spinlock.h>

// The live timekeeper and the sequence count its readers retry on.
struct tk_core_t {
    seqcount_raw_spinlock_t seq;
    struct timekeeper timekeeper;
};
extern struct tk_core_t tk_core;

// Serialises every writer; taken with interrupts off.
extern raw_spinlock_t timekeeper_lock;
// The writer's working copy, published into tk_core.
extern struct timekeeper shadow_timekeeper;

// Two latched copies of one read base for the lock-free readers.
struct tk_fast {
    seqcount_latch_t seq;
    struct tk_read_base base[2];
};
extern struct tk_fast tk_fast_mono;
extern struct tk_fast tk_fast_raw;
extern struct clocksource dummy_clock;
extern u64 cycles_at_suspend;

// Nanoseconds of a base at counter value `cycles`.
static __always_inline u64 timekeeping_cycles_to_ns(const struct tk_read_base *tkr, u64 cycles)
{
    u64 delta = (cycles - tkr->cycle_last) & tkr->mask;
    return (delta * tkr->mult + tkr->xtime_nsec) >> tkr->shift;
}

// Update actions of timekeeping_update.
#define TK_ACT_CLEAR_NTP (1U << 0)
#define TK_ACT_MIRROR (1U << 1)
#define TK_ACT_CLOCK_WAS_SET (1U << 2)

enum timekeeping_adv_mode {
    TK_ADV_TICK = 0,
    TK_ADV_FREQ,
};


void timekeeping_update(struct timekeeper *tk, unsigned int action);
void tk_setup_internals(struct timekeeper *tk, struct clocksource *clock);
bool timekeeping_advance(enum timekeeping_adv_mode mode);

// The user-space time data, written after each update.
void update_vsyscall(struct timekeeper *tk);
