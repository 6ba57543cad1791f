#pragma once
// Time units and the 64-bit second/nanosecond pair.
#include <norix/types.h>

#define MSEC_PER_SEC 1000L
#define USEC_PER_MSEC 1000L
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L
#define PSEC_PER_NSEC 1000L
#define FSEC_PER_SEC 1000000000000000LL

typedef s64 time64_t;
typedef u64 timeu64_t;

struct timespec64 {
    time64_t tv_sec; // seconds
    long tv_nsec;    // nanoseconds
};

struct itimerspec64 {
    struct timespec64 it_interval;
    struct timespec64 it_value;
};

// Largest wall time settimeofday accepts: the largest ktime_t in seconds
// less 30 years of uptime.
#define TIME_UPTIME_SEC_MAX (30LL * 365 * 24 * 3600)
#define TIME_SETTOD_SEC_MAX (KTIME_SEC_MAX - TIME_UPTIME_SEC_MAX)
#define TIME64_MAX ((s64)~((u64)1 << 63))

static inline bool timespec64_equal(const struct timespec64 *a, const struct timespec64 *b)
{
    return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

static inline int timespec64_compare(const struct timespec64 *lhs, const struct timespec64 *rhs)
{
    if (lhs->tv_sec < rhs->tv_sec)
        return -1;
    if (lhs->tv_sec > rhs->tv_sec)
        return 1;
    return lhs->tv_nsec - rhs->tv_nsec;
}

void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec);
struct timespec64 ns_to_timespec64(s64 nsec);
struct timespec64 timespec64_add_safe(const struct timespec64 lhs, const struct timespec64 rhs);

static inline struct timespec64 timespec64_add(struct timespec64 lhs, struct timespec64 rhs)
{
    struct timespec64 ts_delta;
    set_normalized_timespec64(&ts_delta, lhs.tv_sec + rhs.tv_sec, lhs.tv_nsec + rhs.tv_nsec);
    return ts_delta;
}

static inline struct timespec64 timespec64_sub(struct timespec64 lhs, struct timespec64 rhs)
{
    struct timespec64 ts_delta;
    set_normalized_timespec64(&ts_delta, lhs.tv_sec - rhs.tv_sec, lhs.tv_nsec - rhs.tv_nsec);
    return ts_delta;
}

static inline bool timespec64_valid(const struct timespec64 *ts)
{
    if (ts->tv_sec < 0)
        return false;
    if ((unsigned long)ts->tv_nsec >= NSEC_PER_SEC)
        return false;
    return true;
}

static inline bool timespec64_valid_strict(const struct timespec64 *ts)
{
    if (!timespec64_valid(ts))
        return false;
    // Seconds that would overflow a ktime_t.
    if ((unsigned long long)ts->tv_sec >= (unsigned long long)(TIME64_MAX / NSEC_PER_SEC))
        return false;
    return true;
}

static inline bool timespec64_valid_settod(const struct timespec64 *ts)
{
    if (!timespec64_valid(ts))
        return false;
    if ((unsigned long long)ts->tv_sec >= (unsigned long long)(TIME64_MAX / NSEC_PER_SEC - TIME_UPTIME_SEC_MAX))
        return false;
    return true;
}

static inline s64 timespec64_to_ns(const struct timespec64 *ts)
{
    if (ts->tv_sec >= TIME64_MAX / NSEC_PER_SEC)
        return TIME64_MAX;
    if (ts->tv_sec <= -(TIME64_MAX / NSEC_PER_SEC))
        return -TIME64_MAX;
    return ((s64)ts->tv_sec * NSEC_PER_SEC) + ts->tv_nsec;
}

// Time values as user space passes them: the 64-bit form and the old
// 32-bit one.
struct __kernel_timespec {
    s64 tv_sec;
    long long tv_nsec;
};
struct old_timespec32 {
    s32 tv_sec;
    s32 tv_nsec;
};
int get_timespec64(struct timespec64 *ts, const struct __kernel_timespec *uts);
int put_timespec64(const struct timespec64 *ts, struct __kernel_timespec *uts);
int get_old_timespec32(struct timespec64 *ts, const struct old_timespec32 *uts);
int put_old_timespec32(const struct timespec64 *ts, struct old_timespec32 *uts);
