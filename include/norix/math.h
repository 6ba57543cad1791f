#pragma once
// Integer helpers: greatest common divisor, least common multiple, powers,
// square roots and scaled fractions.
#include <norix/kernel.h>
#include <norix/math64.h>

unsigned long gcd(unsigned long a, unsigned long b) __attribute__((const));
unsigned long lcm(unsigned long a, unsigned long b) __attribute__((const));
unsigned long lcm_not_zero(unsigned long a, unsigned long b) __attribute__((const));
u64 int_pow(u64 base, unsigned int exp);
unsigned long int_sqrt(unsigned long x);
u32 int_sqrt64(u64 x);

// x * numer / denom without overflowing the intermediate product when x
// is large (numer and denom must themselves be small).
#define mult_frac(x, numer, denom)                              \
    ({                                                          \
        __typeof__(x) quot = (x) / (denom);                     \
        __typeof__(x) rem = (x) % (denom);                      \
        (quot * (numer)) + ((rem * (numer)) / (denom));         \
    })
