#pragma once
// Calendar time and the system time zone.
#include <norix/types.h>
#include <norix/time64.h>

#ifdef __NORIX_HOST__
// The host C library, included first in the host tests, has these names.
#define tm norix_tm
#define timezone norix_timezone
#endif

struct timezone {
    int tz_minuteswest; // minutes west of UTC
    int tz_dsttime;     // kept and reported, not used
};
extern struct timezone sys_tz;

struct tm {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday; // 1..31
    int tm_mon;  // 0..11
    long tm_year; // years since 1900
    int tm_wday; // 0 = Sunday
    int tm_yday; // 0..365
};

time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour, unsigned int min,
                  unsigned int sec);
void time64_to_tm(time64_t totalsecs, int offset, struct tm *result);

// A free-running cycle counter turned into nanoseconds for drivers.
struct cyclecounter {
    u64 (*read)(const struct cyclecounter *cc);
    u64 mask;
    u32 mult;
    u32 shift;
};

struct timecounter {
    const struct cyclecounter *cc;
    u64 cycle_last;
    u64 nsec;
    u64 mask; // fractional-nanosecond bits
    u64 frac;
};

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp);
u64 timecounter_read(struct timecounter *tc);
u64 timecounter_cyc2time(const struct timecounter *tc, u64 cycle_tstamp);
