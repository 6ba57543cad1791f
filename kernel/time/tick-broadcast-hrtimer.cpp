// A broadcast device emulated on an hrtimer, for systems whose only timers
// stop in deep idle: it runs on a CPU that stays awake (the one that last
// programmed it) and keeps that CPU from sleeping deeply while armed.
#include "tick-internal.h"

#include <norix/clockchips.h>
#include <norix/hrtimer.h>
#include <norix/init.h>
#include <norix/smp.h>

static struct hrtimer bctimer;

// Never waits: the caller holds the broadcast lock, which the callback
// takes.
static int bc_shutdown(struct clock_event_device *evt)
{
    hrtimer_try_to_cancel(&bctimer);
    return 0;
}

static int bc_set_next(ktime_t expires, struct clock_event_device *bc)
{
    // A running callback keeps the timer on its CPU.
    hrtimer_start(&bctimer, expires, HRTIMER_MODE_ABS_PINNED_HARD);
    bc->bound_on = bctimer.base ? (int)bctimer.base->cpu_base->cpu : smp_processor_id();
    return 0;
}

static struct clock_event_device ce_broadcast_hrtimer = {
    .set_next_ktime = bc_set_next,
    .next_event = KTIME_MAX,
    .max_delta_ns = KTIME_MAX,
    .min_delta_ns = 1,
    .mult = 1,
    .shift = 0,
    .features = CLOCK_EVT_F_ONESHOT | CLOCK_EVT_F_KTIME | CLOCK_EVT_F_HRTIMER,
    .set_state_shutdown = bc_shutdown,
    .min_delta_ticks = 1,
    .max_delta_ticks = ULONG_MAX,
    .name = "bc_hrtimer",
    .rating = 0,
    .irq = -1,
    .bound_on = -1,
};

static enum hrtimer_restart bc_handler(struct hrtimer *t)
{
    ce_broadcast_hrtimer.event_handler(&ce_broadcast_hrtimer);
    return HRTIMER_NORESTART;
}

void tick_setup_hrtimer_broadcast(void)
{
    hrtimer_init(&bctimer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
    bctimer.function = bc_handler;
    ce_broadcast_hrtimer.cpumask = cpu_possible_mask;
    clockevents_register_device(&ce_broadcast_hrtimer);
}
