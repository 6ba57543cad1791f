// Busy-wait delays: the calibrated loop until a free-running timer offers
// itself, then counting timer ticks, which is exact whatever the CPU clock.
#include <norix/delay.h>
#include <norix/errno.h>
#include <norix/printk.h>
#include <norix/init.h>
#include <norix/clocksource.h>
#include <norix/jiffies.h>
#include <norix/time64.h>
#include <asm/barrier.h>

struct arm_delay_ops arm_delay_ops __ro_after_init = {
    .delay = __loop_delay,
    .const_udelay = __loop_const_udelay,
    .udelay = __loop_udelay,
    .ticks_per_jiffy = 0,
};

static const struct delay_timer *delay_timer;
static bool delay_calibrated;
static u64 delay_res;

int read_current_timer(unsigned long *timer_val)
{
    if (!delay_timer)
        return -ENXIO;
    *timer_val = delay_timer->read_current_timer();
    return 0;
}

static unsigned long get_cycles_now(void) { return delay_timer ? delay_timer->read_current_timer() : 0; }

// The processor's relax step for busy waits: DMB ISH and ten NOPs.
static inline void delay_relax(void)
{
#ifdef __NORIX_HOST__
    __asm__ __volatile__("" ::: "memory");
#else
    __asm__ __volatile__("dmb ish\n\t"
                         ".rept 10\n\tnop\n\t.endr" ::: "memory");
#endif
}

static void __timer_delay(unsigned long cycles)
{
    unsigned long start = get_cycles_now();
    // Unsigned difference: safe across a counter wrap.
    while ((unsigned long)(get_cycles_now() - start) < cycles)
        delay_relax();
}

static void __timer_const_udelay(unsigned long xloops)
{
    unsigned long long loops = xloops;
    loops *= arm_delay_ops.ticks_per_jiffy;
    __timer_delay(loops >> 31);
}

static void __timer_udelay(unsigned long usecs) { __timer_const_udelay(usecs * UDELAY_MULT); }

void __init register_current_timer_delay(const struct delay_timer *timer)
{
    u32 new_mult, new_shift;
    clocks_calc_mult_shift(&new_mult, &new_shift, timer->freq, NSEC_PER_SEC, 3600);
    u64 res = new_mult >> new_shift;

    if (res > 1000) {
        pr_err("Ignoring delay timer %ps, which has insufficient resolution of %lluns\n", (void *)timer,
               (unsigned long long)res);
        return;
    }

    if (!delay_calibrated && (!delay_res || res < delay_res)) {
        pr_info("Switching to timer-based delay loop, resolution %lluns\n", (unsigned long long)res);
        delay_timer = timer;
        lpj_fine = timer->freq / HZ;
        delay_res = res;
        arm_delay_ops.ticks_per_jiffy = lpj_fine;
        arm_delay_ops.delay = __timer_delay;
        arm_delay_ops.const_udelay = __timer_const_udelay;
        arm_delay_ops.udelay = __timer_udelay;
    } else {
        pr_info("Ignoring duplicate/late registration of read_current_timer delay\n");
    }
}

unsigned long calibrate_delay_is_known(void)
{
    delay_calibrated = true;
    return lpj_fine;
}

void calibration_delay_done(void) { delay_calibrated = true; }
