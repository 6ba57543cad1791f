#pragma once
// The tick counter: HZ ticks a second.
#define HZ 100

// Advances once the periodic tick runs; until then time stands still.
extern volatile unsigned long jiffies;

// Tick comparisons that stay right across the counter's wrap.
static inline bool time_after(unsigned long a, unsigned long b) { return (long)(b - a) < 0; }
static inline bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
static inline bool time_after_eq(unsigned long a, unsigned long b) { return (long)(a - b) >= 0; }
static inline bool time_before_eq(unsigned long a, unsigned long b) { return time_after_eq(b, a); }
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)
