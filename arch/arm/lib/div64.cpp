// 64-bit division for the EABI helpers (__aeabi_uldivmod, __aeabi_ldivmod).
// Written with shifts and subtractions only: a 64-bit '/' here would call
// the very helper it implements.
#include <norix/types.h>

extern "C" u64 arm_udivmod64(u64 n, u64 d, u64 *rem);
extern "C" s64 arm_sdivmod64(s64 n, s64 d, s64 *rem);

// Division by zero yields 0 with the numerator as remainder, like the
// 32-bit helpers and the hardware divide.
extern "C" u64 arm_udivmod64(u64 n, u64 d, u64 *rem)
{
    u64 q = 0;

    if (d == 0 || n < d) {
        *rem = n;
        return 0;
    }
    if ((d >> 32) == 0 && (n >> 32) == 0) {
        u32 n32 = (u32)n, d32 = (u32)d;
        *rem = n32 % d32;
        return n32 / d32;
    }
    int shift = __builtin_clzll(d) - __builtin_clzll(n);
    d <<= shift;
    for (; shift >= 0; shift--) {
        q <<= 1;
        if (n >= d) {
            n -= d;
            q |= 1;
        }
        d >>= 1;
    }
    *rem = n;
    return q;
}

// Truncating division: the remainder takes the sign of the numerator.
extern "C" s64 arm_sdivmod64(s64 n, s64 d, s64 *rem)
{
    bool neg_n = n < 0, neg_d = d < 0;
    u64 un = neg_n ? -(u64)n : (u64)n;
    u64 ud = neg_d ? -(u64)d : (u64)d;
    u64 ur;
    u64 uq = arm_udivmod64(un, ud, &ur);

    // Negate in unsigned arithmetic: INT64_MIN / 1 must not overflow.
    *rem = (s64)(neg_n ? 0 - ur : ur);
    return (s64)(neg_n != neg_d ? 0 - uq : uq);
}
