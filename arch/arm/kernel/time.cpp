// Timer set-up at boot and the persistent clock.
#include <asm/mach/arch.h>
#include <asm/mach/time.h>
#include <norix/time64.h>
#include <norix/errno.h>
#include <norix/init.h>
#include <norix/clockchips.h>
#include <norix/timekeeping.h>

#include <norix/clk-provider.h>
#include <norix/timer_of.h>

static void dummy_clock_access(struct timespec64 *ts)
{
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
}

static clock_access_fn __read_persistent_clock = dummy_clock_access;

void read_persistent_clock64(struct timespec64 *ts) { __read_persistent_clock(ts); }

int register_persistent_clock(clock_access_fn read_persistent)
{
    // Only one may be installed; a null reader keeps the dummy.
    if (__read_persistent_clock != dummy_clock_access)
        return -EINVAL;
    if (read_persistent)
        __read_persistent_clock = read_persistent;
    return 0;
}

void __init time_init(void)
{
    if (machine_desc && machine_desc->init_time) {
        machine_desc->init_time();
    } else {
        of_clk_init(nullptr);
        timer_probe();
        tick_setup_hrtimer_broadcast();
    }
}
