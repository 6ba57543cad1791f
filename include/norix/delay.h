#pragma once
// Busy-wait delays and the loops-per-jiffy calibration behind them.
#include <norix/types.h>

extern unsigned long loops_per_jiffy;
extern unsigned long lpj_fine;
extern unsigned long preset_lpj;

// How delays are made: the calibrated loop, or a free-running timer once
// one registers.
struct arm_delay_ops {
    void (*delay)(unsigned long loops);
    void (*const_udelay)(unsigned long xloops);
    void (*udelay)(unsigned long usecs);
    unsigned long ticks_per_jiffy;
};
extern struct arm_delay_ops arm_delay_ops;

struct delay_timer {
    unsigned long (*read_current_timer)(void);
    unsigned long freq;
};

// 2^31 * HZ / 10^6 at HZ = 100: microseconds to the 31-bit scaled value.
#define UDELAY_MULT 0x346DCUL

extern "C" void __loop_delay(unsigned long loops);
extern "C" void __loop_const_udelay(unsigned long xloops);
extern "C" void __loop_udelay(unsigned long usecs);

static inline void __delay(unsigned long loops) { arm_delay_ops.delay(loops); }
static inline void udelay(unsigned long usecs)
{
    if (__builtin_constant_p(usecs))
        arm_delay_ops.const_udelay(usecs * UDELAY_MULT);
    else
        arm_delay_ops.udelay(usecs);
}
static inline void ndelay(unsigned long nsecs) { udelay((nsecs + 999) / 1000); }
static inline void mdelay(unsigned long msecs)
{
    while (msecs--)
        udelay(1000);
}

int read_current_timer(unsigned long *timer_val);
void register_current_timer_delay(const struct delay_timer *timer);
unsigned long calibrate_delay_is_known(void);
void calibration_delay_done(void);
void calibrate_delay(void);
