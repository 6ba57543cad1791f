#pragma once
// 64-bit division and scaled multiplication. The processor divides 32-bit
// numbers only, so every 64-bit division goes through these helpers; the
// divisor must be non-zero.
#include <norix/types.h>
#include <norix/compiler.h>

// Divide *n by base in place and return the remainder. The architecture
// may provide a faster primitive; this one shifts and subtracts.
u32 __div64_32(u64 *n, u32 base);

static inline u64 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder)
{
    if (!(dividend >> 32)) {
        *remainder = (u32)dividend % divisor;
        return (u32)dividend / divisor;
    }
    *remainder = __div64_32(&dividend, divisor);
    return dividend;
}

static inline u64 div_u64(u64 dividend, u32 divisor)
{
    u32 remainder;
    return div_u64_rem(dividend, divisor, &remainder);
}

s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder);
static inline s64 div_s64(s64 dividend, s32 divisor)
{
    s32 remainder;
    return div_s64_rem(dividend, divisor, &remainder);
}

u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder);
u64 div64_u64(u64 dividend, u64 divisor);
s64 div64_s64(s64 dividend, s64 divisor);
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);
u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c);

static inline u64 mul_u32_u32(u32 a, u32 b) { return (u64)a * b; }

// (a * mul) >> shift with a 96-bit intermediate, for shift <= 32.
static inline u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned int shift)
{
    u32 ah = a >> 32, al = (u32)a;
    u64 ret = mul_u32_u32(al, mul) >> shift;
    if (ah)
        ret += mul_u32_u32(ah, mul) << (32 - shift);
    return ret;
}

#define DIV64_U64_ROUND_UP(ll, d) ({ u64 _tmp = (d); div64_u64((ll) + _tmp - 1, _tmp); })
#define DIV_U64_ROUND_UP(ll, d) ({ u32 _tmp = (d); div_u64((ll) + _tmp - 1, _tmp); })
#define DIV_U64_ROUND_CLOSEST(dividend, divisor) ({ u32 _tmp = (divisor); div_u64((u64)(dividend) + _tmp / 2, _tmp); })

// do_div(n, base): n (a u64 lvalue) becomes the quotient; the value is the
// 32-bit remainder.
#define do_div(n, base)                                                  \
    ({                                                                   \
        static_assert(sizeof(n) == 8, "do_div needs a 64-bit dividend"); \
        u32 __base = (base);                                             \
        u32 __rem;                                                       \
        (n) = div_u64_rem((n), __base, &__rem);                          \
        __rem;                                                           \
    })
