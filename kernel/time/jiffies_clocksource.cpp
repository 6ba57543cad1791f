// The jiffies clocksource, which timekeeping runs on until a real counter
// is selected at the end of booting.
#include <norix/jiffies.h>
#include <norix/clocksource.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/math64.h>

static u64 jiffies_read(struct clocksource *cs) { return (u64)(u32)jiffies; }

// One tick is 10,000,000 ns, kept shifted left by 8 so that NTP can trim
// the rate in small steps. No flags: never good enough for one-shot mode.
static struct clocksource clocksource_jiffies = {
    .read = jiffies_read,
    .mask = CLOCKSOURCE_MASK(32),
    .mult = (u32)(TICK_NSEC << 8),
    .shift = 8,
    .uncertainty_margin = 32 * NSEC_PER_MSEC,
    .name = "jiffies",
    .rating = 1,
};

static int __init init_jiffies_clocksource(void)
{
    return __clocksource_register(&clocksource_jiffies);
}
core_initcall(init_jiffies_clocksource);

struct clocksource *clocksource_default_clock(void) { return &clocksource_jiffies; }

static struct clocksource refined_jiffies;

int register_refined_jiffies(long cycles_per_second)
{
    u64 nsec_per_tick, shift_hz;
    long cycles_per_tick;

    refined_jiffies = clocksource_jiffies;
    refined_jiffies.name = "refined-jiffies";
    refined_jiffies.rating++;

    cycles_per_tick = (cycles_per_second + HZ / 2) / HZ;
    shift_hz = (u64)cycles_per_second << 8;
    shift_hz += cycles_per_tick / 2;
    do_div(shift_hz, cycles_per_tick);
    nsec_per_tick = (u64)NSEC_PER_SEC << 8;
    nsec_per_tick += (u32)shift_hz / 2;
    do_div(nsec_per_tick, (u32)shift_hz);

    refined_jiffies.mult = ((u32)nsec_per_tick) << 8;
    __clocksource_register(&refined_jiffies);
    return 0;
}
