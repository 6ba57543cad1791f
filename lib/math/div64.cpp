// 64-bit division built from 32-bit divisions, shifts and subtractions.
#include <norix/math64.h>
#include <norix/bitops.h>
#include <norix/log2.h>

// (u1:u0) / v for u1 < v, so that the quotient fits in 32 bits: long
// division in two 16-bit digits with the processor's 32-bit divide, the
// divisor normalised so that each digit's estimate is at most two too
// large.
static u32 div_2words_by_word(u32 u1, u32 u0, u32 v, u32 *rem)
{
    const u32 b = 1u << 16;
    int s = __builtin_clz(v);
    v <<= s;
    u32 vn1 = v >> 16, vn0 = v & 0xffff;
    u32 un32 = s ? (u1 << s) | (u0 >> (32 - s)) : u1;
    u32 un10 = u0 << s;
    u32 un1 = un10 >> 16, un0 = un10 & 0xffff;

    u32 q1 = un32 / vn1, rhat = un32 - q1 * vn1;
    while (q1 >= b || q1 * vn0 > b * rhat + un1) {
        q1--;
        rhat += vn1;
        if (rhat >= b)
            break;
    }
    u32 un21 = un32 * b + un1 - q1 * v;

    u32 q0 = un21 / vn1;
    rhat = un21 - q0 * vn1;
    while (q0 >= b || q0 * vn0 > b * rhat + un0) {
        q0--;
        rhat += vn1;
        if (rhat >= b)
            break;
    }
    *rem = (un21 * b + un0 - q0 * v) >> s;
    return q1 * b + q0;
}

u32 __div64_32(u64 *n, u32 base)
{
    u32 high = (u32)(*n >> 32), low = (u32)*n, rem;
    u32 q_high = 0;

    // The high word divides directly; its remainder is below the divisor,
    // so the rest is one two-word division.
    if (high >= base) {
        q_high = high / base;
        high -= q_high * base;
    }
    u32 q_low = div_2words_by_word(high, low, base, &rem);
    *n = (u64)q_high << 32 | q_low;
    return rem;
}

s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder)
{
    u64 quotient;
    u32 rem;
    u32 udivisor = divisor < 0 ? -(u32)divisor : (u32)divisor;

    // Truncate toward zero; the remainder takes the dividend's sign.
    if (dividend < 0) {
        quotient = div_u64_rem(-(u64)dividend, udivisor, &rem);
        *remainder = -(s32)rem;
        if (divisor > 0)
            return -(s64)quotient;
        return (s64)quotient;
    }
    quotient = div_u64_rem((u64)dividend, udivisor, &rem);
    *remainder = (s32)rem;
    if (divisor < 0)
        return -(s64)quotient;
    return (s64)quotient;
}

u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder)
{
    u32 high = divisor >> 32;
    u64 quot;

    if (high == 0) {
        u32 rem32;
        quot = div_u64_rem(dividend, (u32)divisor, &rem32);
        *remainder = rem32;
    } else {
        // Dividing both by 2^n leaves an estimate that is off by at most one
        // either way; one correction step fixes it.
        int n = fls(high);
        quot = div_u64(dividend >> n, (u32)(divisor >> n));
        if (quot != 0)
            quot--;
        *remainder = dividend - quot * divisor;
        if (*remainder >= divisor) {
            quot++;
            *remainder -= divisor;
        }
    }
    return quot;
}

u64 div64_u64(u64 dividend, u64 divisor)
{
    u64 rem;
    return div64_u64_rem(dividend, divisor, &rem);
}

s64 div64_s64(s64 dividend, s64 divisor)
{
    u64 ud = dividend < 0 ? -(u64)dividend : (u64)dividend;
    u64 uv = divisor < 0 ? -(u64)divisor : (u64)divisor;
    s64 quot = (s64)div64_u64(ud, uv);
    return ((dividend ^ divisor) < 0) ? -quot : quot;
}

// Quotients here are almost always 0 or 1 (normalising nanoseconds), so
// repeated subtraction beats a real division. The compiler must not turn
// the loop back into one.
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder)
{
    u32 ret = 0;

    while (dividend >= divisor) {
        __asm__("" : "+rm"(dividend));
        dividend -= divisor;
        ret++;
    }
    *remainder = dividend;
    return ret;
}

u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c)
{
    u64 res = 0, div, rem;
    int shift;

    if (!a || !b || ilog2(a) + ilog2(b) <= 62)
        return div64_u64(a * b, c);

    // a * b = a * (q * c + r): the q part divides exactly.
    div = div64_u64_rem(b, c, &rem);
    res = div * a;
    b = rem;
    if (!b)
        return res;

    shift = ilog2(a) + ilog2(b) - 62;
    if (shift > 0) {
        // Precision is lost from b and c only.
        b >>= shift;
        c >>= shift;
        if (!c)
            return res;
    }
    return res + div64_u64(a * b, c);
}
