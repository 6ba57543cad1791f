// Cycle-to-nanosecond conversion factors, shared by clocksources,
// clock-event devices, sched_clock and the delay loop.
#include <norix/clocksource.h>
#include <norix/kernel.h>
#include <norix/math64.h>

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
    u64 tmp;
    u32 sft, sftacc = 32;

    // How many bits the conversion of maxsec seconds of cycles leaves free.
    tmp = ((u64)maxsec * from) >> 32;
    while (tmp) {
        tmp >>= 1;
        sftacc--;
    }

    // The largest shift whose multiplier still fits in the free bits.
    for (sft = 32; sft > 0; sft--) {
        tmp = (u64)to << sft;
        tmp += from / 2;
        do_div(tmp, from);
        if ((tmp >> sftacc) == 0)
            break;
    }
    *mult = (u32)tmp;
    *shift = sft;
}

u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc)
{
    u64 max_nsecs, max_cycles;

    max_cycles = ULLONG_MAX;
    do_div(max_cycles, mult + maxadj);
    max_cycles = min(max_cycles, mask);
    // The smallest multiplier timekeeping may use must still fit.
    max_nsecs = clocksource_cyc2ns(max_cycles, mult - maxadj, shift);
    if (max_cyc)
        *max_cyc = max_cycles;
    return max_nsecs >> 1;
}

u64 cycles_to_nsec_safe(struct clocksource *cs, u64 start, u64 end)
{
    u64 delta = (end - start) & cs->mask;

    if (likely(delta < cs->max_cycles))
        return clocksource_cyc2ns(delta, cs->mult, cs->shift);
    // Beyond max_cycles the 64-bit product could overflow: use 96 bits.
    u64 lo = (u64)(u32)delta * cs->mult;
    u64 hi = (delta >> 32) * cs->mult;
    // (hi << 32 + lo) >> shift without losing the carry.
    u64 sum_lo = lo + (hi << 32);
    u64 carry = sum_lo < lo;
    u64 top = (hi >> 32) + carry;
    if (!cs->shift)
        return sum_lo;
    return (sum_lo >> cs->shift) | (top << (64 - cs->shift));
}
