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
