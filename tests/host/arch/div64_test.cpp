// The 64-bit division behind __aeabi_uldivmod and __aeabi_ldivmod, checked
// against the host's own division.
#include <gtest/gtest.h>
#include <norix/types.h>
#include <random>

extern "C" u64 arm_udivmod64(u64 n, u64 d, u64 *rem);
extern "C" s64 arm_sdivmod64(s64 n, s64 d, s64 *rem);

TEST(Div64, UnsignedEdges)
{
    const u64 vals[] = {0, 1, 2, 3, 7, 0xffffffffULL, 0x100000000ULL, 0x100000001ULL, 0x123456789abcdefULL,
                        0x8000000000000000ULL, 0xfffffffffffffffeULL, ~0ULL};
    for (u64 n : vals)
        for (u64 d : vals) {
            if (!d)
                continue;
            u64 r = 0xdead;
            EXPECT_EQ(arm_udivmod64(n, d, &r), n / d) << n << " / " << d;
            EXPECT_EQ(r, n % d) << n << " % " << d;
        }
}

TEST(Div64, ByZeroGivesZero)
{
    u64 r;
    EXPECT_EQ(arm_udivmod64(12345, 0, &r), 0u);
    EXPECT_EQ(r, 12345u);
    s64 sr;
    EXPECT_EQ(arm_sdivmod64(-5, 0, &sr), 0);
    EXPECT_EQ(sr, -5);
}

TEST(Div64, SignedTruncates)
{
    struct {
        s64 n, d, q, r;
    } cases[] = {
        {7, 2, 3, 1}, {-7, 2, -3, -1}, {7, -2, -3, 1}, {-7, -2, 3, -1},
        {INT64_MIN, 1, INT64_MIN, 0}, {INT64_MIN, -1, INT64_MIN, 0}, // wraps like SDIV
        {INT64_MIN, 3, INT64_MIN / 3, INT64_MIN % 3}, {INT64_MAX, INT64_MIN, 0, INT64_MAX},
    };
    for (auto &c : cases) {
        s64 r;
        EXPECT_EQ(arm_sdivmod64(c.n, c.d, &r), c.q) << c.n << " / " << c.d;
        EXPECT_EQ(r, c.r) << c.n << " % " << c.d;
    }
}

TEST(Div64, Random)
{
    std::mt19937_64 rng(42);
    for (int i = 0; i < 200000; i++) {
        u64 n = rng() >> (rng() % 64), d = rng() >> (rng() % 64);
        if (!d)
            continue;
        u64 r;
        ASSERT_EQ(arm_udivmod64(n, d, &r), n / d) << n << " / " << d;
        ASSERT_EQ(r, n % d);
        s64 sn = (s64)n, sd = (s64)d, sr;
        if (sn == INT64_MIN && sd == -1)
            continue;
        ASSERT_EQ(arm_sdivmod64(sn, sd, &sr), sn / sd);
        ASSERT_EQ(sr, sn % sd);
    }
}
