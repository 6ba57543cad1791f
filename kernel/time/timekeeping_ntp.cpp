// The NTP hooks of the tick accumulation, without an NTP discipline: the
// tick length is exactly one nominal tick and no second carries a leap.
// The adjtimex state machine replaces this file.
#include <norix/timekeeping.h>
#include <norix/jiffies.h>
#include <norix/ktime.h>

// Nanoseconds per tick, scaled by 2^32.
u64 ntp_tick_length(void) { return (u64)TICK_NSEC << 32; }

int second_overflow(time64_t secs) { return 0; }

ktime_t ntp_get_next_leap(void) { return KTIME_MAX; }

void ntp_clear(void) {}

void ntp_init(void) {}
