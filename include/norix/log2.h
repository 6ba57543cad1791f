#pragma once
// Base-2 logarithms and powers of two on integers.
#include <norix/bitops.h>

// floor(log2(n)); -1 for 0.
static constexpr int ilog2(u64 n) { return n ? 63 - __builtin_clzll(n) : -1; }

static constexpr bool is_power_of_2(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }

// The smallest power of two not below n (n >= 1).
static constexpr unsigned long roundup_pow_of_two(unsigned long n)
{
    return n <= 1 ? 1UL : 1UL << (BITS_PER_LONG - __builtin_clzl(n - 1));
}

// The largest power of two not above n (n >= 1).
static constexpr unsigned long rounddown_pow_of_two(unsigned long n)
{
    return n ? 1UL << (BITS_PER_LONG - 1 - __builtin_clzl(n)) : 0;
}

// ceil(log2(n)); 0 for 0 and 1.
static constexpr int order_base_2(u64 n) { return n > 1 ? ilog2(n - 1) + 1 : 0; }
