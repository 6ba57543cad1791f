// The architected timer's sizing rules: the counter width and the event
// stream divider for a counter rate.
#include <asm/arch_timer.h>
#include <norix/bitops.h>
#include <norix/kernel.h>
#include <norix/log2.h>

unsigned int arch_timer_counter_width(u32 rate)
{
    // Enough bits for 40 years of counting, never fewer than 56.
    u64 max_cycles = (u64)rate * 1261440000ULL - 1;
    return max(56u, (unsigned int)fls64(max_cycles));
}

int arch_timer_evtstream_divider(u32 rate)
{
    // At most half the counter rate, aiming at 10 kHz: the nearest power of
    // two of the division.
    u32 div = rate / ARCH_TIMER_EVT_STREAM_FREQ / 2;
    int lsb = div ? (int)ilog2(div) : -1;

    if (lsb > 0 && (div & (1U << (lsb - 1))))
        lsb++;
    return clamp(lsb, 0, ARCH_TIMER_EVT_TRIGGER_MAX);
}
