// 64-bit division built from 32-bit divisions, shifts and subtractions.
#include <norix/math64.h>
#include <norix/bitops.h>
#include <norix/log2.h>

u32 __div64_32(u64 *n, u32 base)
{
    u64 rem = *n;
    u64 b = base;
    u64 res = 0, d = 1;
    u32 high = rem >> 32;

    // The high word divides directly; the rest is long division with the
    // divisor shifted up to just below the remaining dividend.
    if (high >= base) {
        high /= base;
        res = (u64)high << 32;
        rem -= (u64)(high * base) << 32;
    }
    while ((s64)b > 0 && b < rem) {
        b <<= 1;
        d <<= 1;
    }
    do {
        if (rem >= b) {
            rem -= b;
            res += d;
        }
        b >>= 1;
        d >>= 1;
    } while (d);

    *n = res;
    return (u32)rem;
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
