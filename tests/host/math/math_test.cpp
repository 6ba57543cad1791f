// Integer arithmetic helpers: tables of values worked by hand, and random
// operands checked against the host's 128-bit arithmetic.
#include <norix/math.h>
#include <norix/log2.h>
#include <norix/int_log.h>
#include <norix/reciprocal_div.h>
#include <norix/rational.h>
#include <norix/bcd.h>
#include <host/layer.h>

using u128 = unsigned __int128;

TEST(Div64, SignedTruncatesTowardZero)
{
    struct {
        s64 a;
        s32 b;
        s64 q;
        s32 r;
    } cases[] = {
        {-7, 2, -3, -1}, {7, -2, -3, 1}, {-7, -2, 3, -1}, {7, 2, 3, 1},
        {-(1LL << 40) - 5, 1 << 20, -(1LL << 20), -5}, {S64_MIN, 1, S64_MIN, 0}, {5, S32_MIN, 0, 5},
    };
    for (auto &c : cases) {
        s32 r;
        EXPECT_EQ(div_s64_rem(c.a, c.b, &r), c.q) << c.a << "/" << c.b;
        EXPECT_EQ(r, c.r) << c.a << "/" << c.b;
    }
    EXPECT_EQ(div64_s64(-100, 7), -14);
    EXPECT_EQ(div64_s64(-(1LL << 50), -(1LL << 40) - 1), 1023);
}

TEST(Div64, UnsignedAgainstNative)
{
    EXPECT_EQ(div64_u64(~0ULL, (1ULL << 32) + 1), (1ULL << 32) - 1);
    std::mt19937_64 rng(77);
    for (int i = 0; i < 20000; i++) {
        u64 a = rng() >> (rng() % 64);
        u64 b = rng() >> (rng() % 64);
        u32 b32 = (u32)(rng() >> (32 + rng() % 32));
        if (!b)
            b = 1;
        if (!b32)
            b32 = 3;
        u64 r64;
        u32 r32;
        ASSERT_EQ(div64_u64_rem(a, b, &r64), a / b) << a << "/" << b;
        ASSERT_EQ(r64, a % b);
        ASSERT_EQ(div_u64_rem(a, b32, &r32), a / b32) << a << "/" << b32;
        ASSERT_EQ(r32, a % b32);
        u64 n = a;
        ASSERT_EQ(do_div(n, b32), a % b32);
        ASSERT_EQ(n, a / b32);
    }
    // Divisors at the ends of the range and dividends where a digit's
    // estimate needs its corrections.
    const struct {
        u64 a;
        u32 b;
    } edges[] = {
        { ~0ULL, 1 },           { ~0ULL, 0xffffffffu }, { ~0ULL, 0x80000000u },  { 0xfffffffeffffffffULL, 0xffffffffu },
        { 1ULL << 32, 3 },      { 0x7fff800000000000ULL, 0x8000ffffu },          { 0x800000000000ULL, 0x10001u },
        { 0xffff0000ffffULL, 0xffffu }, { 0x123456789abcdefULL, 0x10000u },      { 0xfffffffffffeULL, 0x1ffffu },
    };
    for (const auto &e : edges) {
        u64 n = e.a;
        ASSERT_EQ(do_div(n, e.b), e.a % e.b) << e.a << "/" << e.b;
        ASSERT_EQ(n, e.a / e.b) << e.a << "/" << e.b;
    }
    for (int i = 0; i < 200000; i++) {
        u64 a = rng();
        u32 b = (u32)(rng() >> (32 + rng() % 32)) | 1u << (rng() % 32);
        u64 n = a;
        ASSERT_EQ(do_div(n, b), a % b) << a << "/" << b;
        ASSERT_EQ(n, a / b) << a << "/" << b;
    }
    u64 rem;
    EXPECT_EQ(iter_div_u64_rem(2500000123ULL, 1000000000, &rem), 2u);
    EXPECT_EQ(rem, 500000123u);
    EXPECT_EQ(iter_div_u64_rem(5, 7, &rem), 0u);
    EXPECT_EQ(rem, 5u);
}

TEST(Div64, MulDiv)
{
    EXPECT_EQ(mul_u64_u64_div_u64(1ULL << 40, 1ULL << 40, 1ULL << 40), 1ULL << 40);
    EXPECT_EQ(mul_u64_u64_div_u64(0, 12345, 5), 0u);
    EXPECT_EQ(mul_u64_u64_div_u64(12345, 0, 5), 0u);
    EXPECT_EQ(mul_u64_u64_div_u64(~0ULL, 1000, 1000), ~0ULL);
    // Exact whenever the product of a and b mod c fits 63 bits.
    std::mt19937_64 rng(3);
    for (int i = 0; i < 5000; i++) {
        u64 a = rng() >> (rng() % 64), c = (rng() >> (rng() % 64)) | 1;
        u64 b = rng() >> (rng() % 64);
        u128 want = (u128)a * b / c;
        if (want >> 64)
            continue;
        if (ilog2(a) + ilog2(b % c) > 62)
            continue;
        ASSERT_EQ(mul_u64_u64_div_u64(a, b, c), (u64)want) << a << "*" << b << "/" << c;
    }
}

TEST(Math, GcdLcmPowSqrt)
{
    struct {
        unsigned long a, b, g;
    } g[] = {{0, 12, 12}, {12, 0, 12}, {0, 0, 0}, {12, 18, 6}, {17, 5, 1}, {64, 48, 16}, {1UL << 31, 1UL << 20, 1UL << 20}};
    for (auto &c : g)
        EXPECT_EQ(gcd(c.a, c.b), c.g) << c.a << "," << c.b;
    std::mt19937 rng(1);
    for (int i = 0; i < 2000; i++) {
        unsigned long a = rng() % 100000, b = rng() % 100000;
        ASSERT_EQ(gcd(a, b), std::gcd(a, b));
    }
    EXPECT_EQ(lcm(4, 6), 12u);
    EXPECT_EQ(lcm(0, 6), 0u);
    EXPECT_EQ(lcm_not_zero(0, 6), 6u);
    EXPECT_EQ(lcm_not_zero(6, 0), 6u);
    EXPECT_EQ(lcm_not_zero(4, 6), 12u);

    EXPECT_EQ(int_pow(0, 0), 1u);
    EXPECT_EQ(int_pow(3, 5), 243u);
    EXPECT_EQ(int_pow(2, 63), 1ULL << 63);
    EXPECT_EQ(int_pow(2, 64), 0u);  // wraps

    struct {
        unsigned long x, r;
    } s[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {15, 3}, {16, 4}, {ULONG_MAX, (1UL << (BITS_PER_LONG / 2)) - 1}};
    for (auto &c : s)
        EXPECT_EQ(int_sqrt(c.x), c.r) << c.x;
    EXPECT_EQ(int_sqrt64(1ULL << 40), 1u << 20);
    EXPECT_EQ(int_sqrt64(~0ULL), 0xffffffffu);
    for (int i = 0; i < 2000; i++) {
        u64 x = ((u64)rng() << 32 | rng()) >> (rng() % 64);
        u64 r = int_sqrt64(x);
        ASSERT_LE((u128)r * r, x);
        ASSERT_GT((u128)(r + 1) * (r + 1), x);
    }
    EXPECT_EQ(mult_frac(1000000007u, 3u, 7u), (u32)((u64)1000000007u * 3 / 7));
}

TEST(Math, Log2Helpers)
{
    EXPECT_EQ(ilog2(1), 0);
    EXPECT_EQ(ilog2(2), 1);
    EXPECT_EQ(ilog2(3), 1);
    EXPECT_EQ(ilog2(1ULL << 40), 40);
    EXPECT_EQ(roundup_pow_of_two(1), 1UL);
    EXPECT_EQ(roundup_pow_of_two(5), 8UL);
    EXPECT_EQ(roundup_pow_of_two(8), 8UL);
    EXPECT_EQ(rounddown_pow_of_two(9), 8UL);
    EXPECT_TRUE(is_power_of_2(64));
    EXPECT_FALSE(is_power_of_2(0));
    EXPECT_FALSE(is_power_of_2(6));
    EXPECT_EQ(order_base_2(1), 0);
    EXPECT_EQ(order_base_2(5), 3);
    EXPECT_EQ(order_base_2(8), 3);
}

TEST(Math, IntLog)
{
    EXPECT_EQ(intlog2(1), 0u);
    EXPECT_EQ(intlog2(2), 1u << 24);
    EXPECT_EQ(intlog2(1u << 31), 31u << 24);
    EXPECT_EQ(intlog10(10), (1u << 24) + 9);
    // Within the table's rounding (half a unit of 2^8) of the real logarithm.
    std::mt19937 rng(2);
    for (int i = 0; i < 2000; i++) {
        u32 v = (rng() >> (rng() % 32)) | 1;
        double want = std::log2((double)v) * (1 << 24);
        ASSERT_NEAR((double)intlog2(v), want, 160.0) << v;  // table rounding: half of 2^8
    }
    unsigned long warns = host_warn_count();
    EXPECT_EQ(intlog2(0), 0u);
    EXPECT_EQ(intlog10(0), 0u);
    EXPECT_EQ(host_warn_count(), warns + 2);
}

TEST(Math, Reciprocal)
{
    struct reciprocal_value one = reciprocal_value(1);
    EXPECT_EQ(one.m, 1u);
    EXPECT_EQ(one.sh1, 0);
    EXPECT_EQ(one.sh2, 0);
    std::mt19937 rng(4);
    for (u32 d : {1u, 2u, 3u, 7u, 10u, 641u, 1000000007u, 0x80000000u, 0x80000001u, 0xffffffffu}) {
        struct reciprocal_value R = reciprocal_value(d);
        for (int i = 0; i < 2000; i++) {
            u32 a = rng();
            ASSERT_EQ(reciprocal_divide(a, R), a / d) << a << "/" << d;
        }
        ASSERT_EQ(reciprocal_divide(0xffffffffu, R), 0xffffffffu / d);
    }
}

TEST(Math, ReciprocalAdv)
{
    // With full precision the multiplier divides every 32-bit number.
    std::mt19937 rng(5);
    for (u32 d : {3u, 7u, 10u, 641u, 1000000u, 0x7fffffffu}) {
        struct reciprocal_value_adv R = reciprocal_value_adv(d, 32);
        u128 m = R.is_wide_m ? ((u128)1 << 32) | R.m : R.m;
        for (int i = 0; i < 2000; i++) {
            u32 a = rng();
            ASSERT_EQ((u32)(((u128)a * m) >> (32 + R.sh)), a / d) << a << "/" << d;
        }
        EXPECT_EQ(R.exp, (u8)order_base_2(d));
    }
    unsigned long warns = host_warn_count();
    struct reciprocal_value_adv R = reciprocal_value_adv(0x80000001u, 32);
    EXPECT_EQ(host_warn_count(), warns + 1);
    EXPECT_NE(host_take_log().find("ceil(log2(0x80000001)) == 32, reciprocal_value_adv doesn't support such divisor"),
              std::string::npos);
    // Still exact: floor(2^64 / d) computed without overflow.
    EXPECT_EQ(R.exp, 32);
    u128 m = R.is_wide_m ? ((u128)1 << 32) | R.m : R.m;
    EXPECT_EQ((u32)(((u128)0xffffffffu * m) >> (32 + R.sh)), 1u);
}

TEST(Math, RationalApproximation)
{
    struct {
        unsigned long n, d, maxn, maxd, bn, bd;
    } cases[] = {
        {355, 113, 50, 50, 22, 7},
        {100, 7, 10, 10, 10, 1},
        {5, 7, 3, 3, 2, 3},
        {1, 0, 10, 10, 1, 0},
        {0, 5, 10, 10, 0, 1},
        {3, 4, 100, 100, 3, 4},
        {31416, 10000, 255, 255, 245, 78},
    };
    for (auto &c : cases) {
        unsigned long bn, bd;
        rational_best_approximation(c.n, c.d, c.maxn, c.maxd, &bn, &bd);
        EXPECT_EQ(bn, c.bn) << c.n << "/" << c.d;
        EXPECT_EQ(bd, c.bd) << c.n << "/" << c.d;
    }
}

TEST(Math, Bcd)
{
    EXPECT_EQ(_bin2bcd(59), 0x59u);
    EXPECT_EQ(_bcd2bin(0x59), 59u);
    EXPECT_EQ(_bin2bcd(0), 0u);
    EXPECT_EQ(_bcd2bin(0x99), 99u);
    for (unsigned v = 0; v < 100; v++)
        ASSERT_EQ(_bcd2bin(_bin2bcd(v)), v);
}
