#pragma once
// The tick counter, HZ ticks a second, and conversions to and from it.
#include <norix/types.h>
#include <norix/time64.h>
#include <norix/seqlock.h>
#include <norix/spinlock.h>

#define HZ 100
#define USER_HZ 100
#define TICK_NSEC (NSEC_PER_SEC / HZ)
#define TICK_USEC (USEC_PER_SEC / HZ)

// jiffies_64 starts so that its low 32 bits wrap five minutes after boot:
// code that compares tick counts without the wrap-safe helpers fails early.
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

// The largest jiffies time-out offset; "infinite" for the conversions.
#define MAX_JIFFY_OFFSET 0x3ffffffeUL

// jiffies is the low word of jiffies_64, at the same address.
extern u64 jiffies_64;
extern volatile unsigned long jiffies;
extern raw_spinlock_t jiffies_lock;
extern seqcount_raw_spinlock_t jiffies_seq;

u64 get_jiffies_64(void);

// Tick comparisons that stay right across the counter's wrap.
static inline bool time_after(unsigned long a, unsigned long b) { return (long)(b - a) < 0; }
static inline bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
static inline bool time_after_eq(unsigned long a, unsigned long b) { return (long)(a - b) >= 0; }
static inline bool time_before_eq(unsigned long a, unsigned long b) { return time_after_eq(b, a); }
static inline bool time_in_range(unsigned long a, unsigned long b, unsigned long c)
{
    return time_after_eq(a, b) && time_before_eq(a, c);
}
static inline bool time_after64(u64 a, u64 b) { return (s64)(b - a) < 0; }
static inline bool time_before64(u64 a, u64 b) { return time_after64(b, a); }
static inline bool time_after_eq64(u64 a, u64 b) { return (s64)(a - b) >= 0; }
static inline bool time_before_eq64(u64 a, u64 b) { return time_after_eq64(b, a); }
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)
#define time_is_before_eq_jiffies(a) time_after_eq(jiffies, a)
#define time_is_after_eq_jiffies(a) time_before_eq(jiffies, a)

// Conversions (kernel/time/time.cpp).
unsigned int jiffies_to_msecs(const unsigned long j);
unsigned int jiffies_to_usecs(const unsigned long j);
unsigned long __msecs_to_jiffies(const unsigned int m);
unsigned long __usecs_to_jiffies(const unsigned int u);
static inline unsigned long msecs_to_jiffies(const unsigned int m) { return __msecs_to_jiffies(m); }
static inline unsigned long usecs_to_jiffies(const unsigned int u) { return __usecs_to_jiffies(u); }
unsigned long timespec64_to_jiffies(const struct timespec64 *value);
void jiffies_to_timespec64(const unsigned long jiffies, struct timespec64 *value);
unsigned long nsecs_to_jiffies(u64 n);
u64 nsecs_to_jiffies64(u64 n);
u64 jiffies64_to_nsecs(u64 j);
u64 jiffies64_to_msecs(u64 j);
static inline u64 jiffies_to_nsecs(const unsigned long j) { return (u64)jiffies_to_usecs(j) * NSEC_PER_USEC; }
long jiffies_to_clock_t(unsigned long x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
u64 nsec_to_clock_t(u64 x);
