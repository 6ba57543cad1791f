// Boot-time self-check of the tick and the clocks, run once booting has
// finished when "time_selftest" is on the command line: the clocksource in
// use, and jiffies advancing HZ times in one second of CLOCK_MONOTONIC.
#include <norix/clocksource.h>
#include <norix/init.h>
#include <norix/jiffies.h>
#include <norix/kernel.h>
#include <norix/ktime.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/timekeeping.h>
#include <asm/processor.h>

static bool time_selftest_requested;

static int __init time_selftest_setup(char *str)
{
    time_selftest_requested = true;
    return 1;
}
__setup("time_selftest", time_selftest_setup);

// Spin until jiffies moves on from @from; returns the new value.
static unsigned long wait_for_tick(unsigned long from)
{
    unsigned long now;

    while ((now = READ_ONCE(jiffies)) == from)
        cpu_relax();
    return now;
}

static int __init time_selftest(void)
{
    char name[64];
    unsigned long j0, ticks;
    ktime_t start, end;
    bool ok = true;

    if (!time_selftest_requested)
        return 0;

    current_clocksource_show(name);
    name[strcspn(name, "\n")] = 0;
    pr_info("time selftest: clocksource %s\n", name);

    // One second of CLOCK_MONOTONIC by busy waiting with the tick running,
    // measured from one tick to another: the host may stop this CPU for a
    // while, and the tick that follows a stop counts the missed ones, so
    // only whole tick-to-tick spans compare jiffies with the clock.
    j0 = wait_for_tick(jiffies);
    start = ktime_get();
    do {
        cpu_relax();
        end = ktime_get();
    } while (end - start < NSEC_PER_SEC);
    ticks = wait_for_tick(jiffies) - j0;
    end = ktime_get();
    // Scaled to one second: the span is a second and up to a tick more.
    ticks = (unsigned long)div64_u64((u64)ticks * NSEC_PER_SEC + (u64)(end - start) / 2, (u64)(end - start));
    pr_info("time selftest: jiffies +%lu in 1 s\n", ticks);
    if (ticks < HZ - 2 || ticks > HZ + 2) {
        pr_err("time selftest: FAILED: jiffies advanced %lu times in a second\n", ticks);
        ok = false;
    }

    pr_info("time selftest done: %s\n", ok ? "passed" : "failed");
    return 0;
}
late_initcall(time_selftest);
