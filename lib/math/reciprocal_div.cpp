// Precomputed reciprocals for dividing by a fixed 32-bit divisor.
#include <norix/reciprocal_div.h>
#include <norix/math64.h>
#include <norix/bitops.h>
#include <norix/kernel.h>

struct reciprocal_value reciprocal_value(u32 d)
{
    struct reciprocal_value R;
    u64 m;
    int l;

    l = fls(d - 1);
    m = ((1ULL << 32) * ((1ULL << l) - d));
    m = div_u64(m, d);
    ++m;
    R.m = (u32)m;
    R.sh1 = min(l, 1);
    R.sh2 = max(l - 1, 0);
    return R;
}

// floor((hi * 2^32 + lo) / d) for a quotient that fits 64 bits.
static u64 div_wide(u64 hi, u32 lo, u32 d)
{
    u32 r;
    u64 q_hi = div_u64_rem(hi, d, &r);
    return (q_hi << 32) + div_u64(((u64)r << 32) | lo, d);
}

struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec)
{
    struct reciprocal_value_adv R;
    u32 l, post_shift;
    u64 mhigh, mlow;

    l = fls(d - 1);
    // A divisor above 2^31 needs 2^64 in the numerator: still computed
    // exactly below, but callers expect narrower divisors.
    WARN(l == 32, "ceil(log2(0x%08x)) == 32, %s doesn't support such divisor", d, "reciprocal_value_adv");

    // mlow = 2^(32 + l) / d, mhigh = (2^(32 + l) + 2^(32 + l - prec)) / d,
    // with the numerators split at bit 32 so that l = 32 cannot overflow.
    mlow = div_wide(1ULL << l, 0, d);
    {
        u64 hi = 1ULL << l;
        u32 lo = 0;
        int e = 32 + (int)l - prec;
        if (e >= 32)
            hi += 1ULL << (e - 32);
        else if (e >= 0)
            lo = 1U << e;
        mhigh = div_wide(hi, lo, d);
    }

    for (post_shift = l; post_shift > 0; post_shift--) {
        u64 lo = mlow >> 1, hi = mhigh >> 1;

        if (lo >= hi)
            break;
        mlow = lo;
        mhigh = hi;
    }

    R.m = (u32)mhigh;
    R.sh = post_shift;
    R.exp = l;
    R.is_wide_m = mhigh > U32_MAX;
    return R;
}
