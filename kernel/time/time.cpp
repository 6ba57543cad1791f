// Time-value arithmetic: jiffies, clock ticks, milliseconds, microseconds,
// nanoseconds and timespecs; calendar conversion both ways; timecounters.
#include <norix/jiffies.h>
#include <norix/time.h>
#include <norix/time64.h>
#include <norix/ktime.h>
#include <norix/math64.h>
#include <norix/kernel.h>

struct timezone sys_tz;

unsigned int jiffies_to_msecs(const unsigned long j) { return (unsigned int)(MSEC_PER_SEC / HZ) * (unsigned int)j; }

unsigned int jiffies_to_usecs(const unsigned long j) { return (unsigned int)(USEC_PER_SEC / HZ) * (unsigned int)j; }

unsigned long __msecs_to_jiffies(const unsigned int m)
{
    // A negative time-out (as int) is infinite.
    if ((int)m < 0)
        return MAX_JIFFY_OFFSET;
    return (m + (MSEC_PER_SEC / HZ) - 1) / (MSEC_PER_SEC / HZ);
}

unsigned long __usecs_to_jiffies(const unsigned int u)
{
    if (u > (unsigned int)(MAX_JIFFY_OFFSET * (USEC_PER_SEC / HZ)))
        return MAX_JIFFY_OFFSET;
    return (u + (USEC_PER_SEC / HZ) - 1) / (USEC_PER_SEC / HZ);
}

// Nanoseconds per jiffy as a 2^-29 fraction: ((ns + TICK_NSEC - 1) *
// NSEC_JIFFIE_SC) >> 29 rounds up without a division.
#define SEC_JIFFIE_SC 25
#define NSEC_JIFFIE_SC (SEC_JIFFIE_SC + 29)
#define SEC_CONVERSION ((u64)HZ << SEC_JIFFIE_SC)
#define NSEC_CONVERSION 1801439851ULL // 2^54 / TICK_NSEC, rounded up
#define MAX_SEC_IN_JIFFIES ((long)((u64)((u64)MAX_JIFFY_OFFSET * TICK_NSEC) / NSEC_PER_SEC))

unsigned long timespec64_to_jiffies(const struct timespec64 *value)
{
    u64 sec = value->tv_sec;
    long nsec = value->tv_nsec + TICK_NSEC - 1;

    if (sec >= (u64)MAX_SEC_IN_JIFFIES) {
        sec = MAX_SEC_IN_JIFFIES;
        nsec = 0;
    }
    return (unsigned long)(((sec * SEC_CONVERSION) + (((s64)nsec * (s64)NSEC_CONVERSION) >> (NSEC_JIFFIE_SC - SEC_JIFFIE_SC))) >>
                           SEC_JIFFIE_SC);
}

void jiffies_to_timespec64(const unsigned long jiffies, struct timespec64 *value)
{
    u32 rem;

    value->tv_sec = div_u64_rem((u64)jiffies * TICK_NSEC, NSEC_PER_SEC, &rem);
    value->tv_nsec = rem;
}

unsigned long nsecs_to_jiffies(u64 n) { return (unsigned long)nsecs_to_jiffies64(n); }

u64 nsecs_to_jiffies64(u64 n) { return div_u64(n, TICK_NSEC); }

u64 jiffies64_to_nsecs(u64 j) { return j * TICK_NSEC; }

u64 jiffies64_to_msecs(const u64 j) { return j * (MSEC_PER_SEC / HZ); }

// The user-visible tick equals the kernel tick.
long jiffies_to_clock_t(unsigned long x) { return (long)x; }
unsigned long clock_t_to_jiffies(unsigned long x) { return x; }
u64 jiffies_64_to_clock_t(u64 x) { return x; }
u64 nsec_to_clock_t(u64 x) { return div_u64(x, NSEC_PER_SEC / USER_HZ); }

void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec)
{
    // The inputs are at most a few seconds out of range: no division.
    while (nsec >= NSEC_PER_SEC) {
        nsec -= NSEC_PER_SEC;
        ++sec;
    }
    while (nsec < 0) {
        nsec += NSEC_PER_SEC;
        --sec;
    }
    ts->tv_sec = sec;
    ts->tv_nsec = (long)nsec;
}

struct timespec64 ns_to_timespec64(s64 nsec)
{
    struct timespec64 ts = { 0, 0 };
    u32 rem;

    if (likely(nsec > 0)) {
        ts.tv_sec = div_u64_rem(nsec, NSEC_PER_SEC, &rem);
        ts.tv_nsec = rem;
    } else if (nsec < 0) {
        // tv_nsec is never negative: -1 ns is {-1, 999999999}.
        ts.tv_sec = -(s64)div_u64_rem(-nsec - 1, NSEC_PER_SEC, &rem) - 1;
        ts.tv_nsec = NSEC_PER_SEC - rem - 1;
    }
    return ts;
}

struct timespec64 timespec64_add_safe(const struct timespec64 lhs, const struct timespec64 rhs)
{
    struct timespec64 res;

    set_normalized_timespec64(&res, (timeu64_t)lhs.tv_sec + rhs.tv_sec, lhs.tv_nsec + rhs.tv_nsec);
    if (unlikely(res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec)) {
        res.tv_sec = TIME64_MAX;
        res.tv_nsec = 0;
    }
    return res;
}

time64_t mktime64(const unsigned int year0, const unsigned int mon0, const unsigned int day, const unsigned int hour,
                  const unsigned int min, const unsigned int sec)
{
    unsigned int mon = mon0, year = year0;

    // The year starts in March, so that February (and its leap day) is last.
    if (0 >= (int)(mon -= 2)) {
        mon += 12;
        year -= 1;
    }
    return ((((time64_t)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) + year * 365 - 719499) * 24 +
             hour) * 60 +
            min) * 60 +
           sec;
}

void time64_to_tm(time64_t totalsecs, int offset, struct tm *result)
{
    u32 u32tmp, day_of_century, year_of_century, day_of_year, month, day;
    u64 u64tmp, udays, century, year;
    bool is_Jan_or_Feb, is_leap_year;
    long days, rem;
    int remainder;

    days = (long)(totalsecs / 86400);
    remainder = (int)(totalsecs % 86400);
    rem = remainder;
    rem += offset;
    while (rem < 0) {
        rem += 86400;
        --days;
    }
    while (rem >= 86400) {
        rem -= 86400;
        ++days;
    }

    result->tm_hour = rem / 3600;
    rem %= 3600;
    result->tm_min = rem / 60;
    result->tm_sec = rem % 60;

    // 1 January 1970 was a Thursday.
    result->tm_wday = (4 + days) % 7;
    if (result->tm_wday < 0)
        result->tm_wday += 7;

    // A computational calendar whose year starts on 1 March, shifted so that
    // every value is positive (Euclidean affine functions).
    udays = (u64)(s64)days + 2305843009213814918ULL;

    u64tmp = 4 * udays + 3;
    century = div64_u64(u64tmp, 146097);
    day_of_century = (u32)(u64tmp - century * 146097);
    day_of_century |= 3;

    u64tmp = 2939745ULL * day_of_century;
    year_of_century = (u32)(u64tmp >> 32);
    day_of_year = (u32)u64tmp / 2939745 / 4;

    year = 100 * century + year_of_century;
    is_leap_year = year_of_century != 0 ? year_of_century % 4 == 0 : century % 4 == 0;

    u32tmp = 2141 * day_of_year + 132377;
    month = u32tmp >> 16;
    day = ((u16)u32tmp) / 2141;

    is_Jan_or_Feb = day_of_year >= 306;

    year = year + is_Jan_or_Feb;
    month = is_Jan_or_Feb ? month - 12 : month;
    day = day + 1;
    day_of_year += is_Jan_or_Feb ? -306 : 31 + 28 + is_leap_year;

    result->tm_year = (long)(year - 1900 - 6313183731940000ULL);
    result->tm_mon = month;
    result->tm_mday = day;
    result->tm_yday = day_of_year;
}

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp)
{
    tc->cc = cc;
    tc->cycle_last = cc->read(cc);
    tc->nsec = start_tstamp;
    tc->mask = (1ULL << cc->shift) - 1;
    tc->frac = 0;
}

static u64 cyclecounter_cyc2ns(const struct cyclecounter *cc, u64 cycles, u64 mask, u64 *frac)
{
    u64 ns = (u64)cycles;

    ns = (ns * cc->mult) + *frac;
    *frac = ns & mask;
    return ns >> cc->shift;
}

u64 timecounter_read(struct timecounter *tc)
{
    u64 cycle_now, cycle_delta, ns_offset;

    cycle_now = tc->cc->read(tc->cc);
    cycle_delta = (cycle_now - tc->cycle_last) & tc->cc->mask;
    ns_offset = cyclecounter_cyc2ns(tc->cc, cycle_delta, tc->mask, &tc->frac);
    tc->cycle_last = cycle_now;
    tc->nsec += ns_offset;
    return tc->nsec;
}

u64 timecounter_cyc2time(const struct timecounter *tc, u64 cycle_tstamp)
{
    u64 delta = (cycle_tstamp - tc->cycle_last) & tc->cc->mask;
    u64 nsec = tc->nsec, frac = tc->frac;

    // More than half the mask ahead: the value is in the past.
    if (delta > tc->cc->mask / 2) {
        delta = (tc->cycle_last - cycle_tstamp) & tc->cc->mask;
        nsec -= ((delta * tc->cc->mult) - frac) >> tc->cc->shift;
    } else {
        nsec += cyclecounter_cyc2ns(tc->cc, delta, tc->mask, &frac);
    }
    return nsec;
}
