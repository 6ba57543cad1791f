// Time-value conversions: jiffies, timespecs and the calendar.
#include <norix/jiffies.h>
#include <norix/time.h>
#include <norix/time64.h>
#include <norix/ktime.h>
#include <gtest/gtest.h>

TEST(Jiffies, MsecsAndUsecsRoundUpAndSaturate)
{
    EXPECT_EQ(__msecs_to_jiffies(0), 0UL);
    EXPECT_EQ(__msecs_to_jiffies(1), 1UL);
    EXPECT_EQ(__msecs_to_jiffies(10), 1UL);
    EXPECT_EQ(__msecs_to_jiffies(11), 2UL);
    EXPECT_EQ(__msecs_to_jiffies(0x80000000u), 0x3ffffffeUL);
    EXPECT_EQ(__usecs_to_jiffies(1), 1UL);
    EXPECT_EQ(__usecs_to_jiffies(10000), 1UL);
    EXPECT_EQ(__usecs_to_jiffies(10001), 2UL);
    EXPECT_EQ(__usecs_to_jiffies(4294947296u), 429495UL);
    EXPECT_EQ(__usecs_to_jiffies(4294947297u), 0x3ffffffeUL);
    EXPECT_EQ(jiffies_to_msecs(7), 70u);
    EXPECT_EQ(jiffies_to_usecs(7), 70000u);
    // 32-bit results wrap.
    EXPECT_EQ(jiffies_to_usecs(500000), (unsigned)(500000ULL * 10000));
}

TEST(Jiffies, TimespecConversions)
{
    struct timespec64 ts = { 0, 1 };
    EXPECT_EQ(timespec64_to_jiffies(&ts), 1UL);
    ts = { 1, 0 };
    EXPECT_EQ(timespec64_to_jiffies(&ts), 100UL);
    ts = { 1, 10000001 };
    EXPECT_EQ(timespec64_to_jiffies(&ts), 102UL);
    ts = { 10737417, 999999999 };
    EXPECT_EQ(timespec64_to_jiffies(&ts), 1073741800UL);
    ts = { 10737418, 0 };
    EXPECT_EQ(timespec64_to_jiffies(&ts), 1073741800UL);
    ts = { 99999999, 5 };
    EXPECT_EQ(timespec64_to_jiffies(&ts), 1073741800UL);

    jiffies_to_timespec64(250, &ts);
    EXPECT_EQ(ts.tv_sec, 2);
    EXPECT_EQ(ts.tv_nsec, 500000000);
    EXPECT_EQ(nsecs_to_jiffies64(19999999), 1ULL);
    EXPECT_EQ(jiffies64_to_nsecs(3), 30000000ULL);
    EXPECT_EQ(jiffies64_to_msecs(1ULL << 40), 10ULL << 40);
    EXPECT_EQ(nsec_to_clock_t(25000000), 2ULL);
}

TEST(Timespec, NsToTimespecKeepsNanosecondsNonNegative)
{
    struct Case {
        s64 ns;
        time64_t sec;
        long nsec;
    } cases[] = {
        { 0, 0, 0 },
        { 1, 0, 1 },
        { 1999999999, 1, 999999999 },
        { -1, -1, 999999999 },
        { -1000000000, -1, 0 },
        { -1000000001, -2, 999999999 },
    };
    for (const auto &c : cases) {
        struct timespec64 ts = ns_to_timespec64(c.ns);
        EXPECT_EQ(ts.tv_sec, c.sec) << c.ns;
        EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ns;
    }
}

TEST(Timespec, NormaliseAndSaturatingAdd)
{
    struct timespec64 ts;
    set_normalized_timespec64(&ts, 5, -1);
    EXPECT_EQ(ts.tv_sec, 4);
    EXPECT_EQ(ts.tv_nsec, 999999999);
    set_normalized_timespec64(&ts, 5, 2000000001);
    EXPECT_EQ(ts.tv_sec, 7);
    EXPECT_EQ(ts.tv_nsec, 1);

    struct timespec64 a = { TIME64_MAX - 1, 600000000 }, b = { 1, 600000000 };
    ts = timespec64_add_safe(a, b);
    EXPECT_EQ(ts.tv_sec, TIME64_MAX);
    EXPECT_EQ(ts.tv_nsec, 0);
    ts = timespec64_add_safe({ 1, 600000000 }, { 2, 600000000 });
    EXPECT_EQ(ts.tv_sec, 4);
    EXPECT_EQ(ts.tv_nsec, 200000000);
}

TEST(Ktime, SaturatingAddClampsEveryOverflowAndNegativeOperand)
{
    const ktime_t sat = ktime_set(KTIME_SEC_MAX, 0);
    const ktime_t big = KTIME_MAX - 5;
    struct {
        ktime_t lhs, rhs, want;
    } cases[] = {
        { 1000, 2000, 3000 },
        { 0, 0, 0 },
        { big, 5, KTIME_MAX },
        { big, 6, sat },             // wraps negative
        { 1000, -1, sat },           // a negative operand never shortens a time
        { -1, 1000, sat },
        { -KTIME_MAX - 1, -KTIME_MAX - 1, sat }, // both negative, wrapping to zero
        { -KTIME_MAX, -2, sat },               // both negative, wrapping positive
    };
    for (auto &c : cases)
        EXPECT_EQ(ktime_add_safe(c.lhs, c.rhs), c.want) << c.lhs << " + " << c.rhs;
}

TEST(Calendar, SecondsToDateAndBack)
{
    struct Case {
        time64_t secs;
        int offset;
        long year;
        int mon, mday, hour, min, sec, wday, yday;
    } cases[] = {
        { 951782400, 0, 2000, 1, 29, 0, 0, 0, 2, 59 },
        { 4107542400LL, 0, 2100, 2, 1, 0, 0, 0, 1, 59 },
        { -1, 0, 1969, 11, 31, 23, 59, 59, 3, 364 },
        { 0, 0, 1970, 0, 1, 0, 0, 0, 4, 0 },
        { 0, -3600, 1969, 11, 31, 23, 0, 0, 3, 364 },
        { 1709251199, 0, 2024, 1, 29, 23, 59, 59, 4, 59 },
    };
    for (const auto &c : cases) {
        struct tm tm;
        time64_to_tm(c.secs, c.offset, &tm);
        EXPECT_EQ(tm.tm_year + 1900, c.year) << c.secs;
        EXPECT_EQ(tm.tm_mon, c.mon) << c.secs;
        EXPECT_EQ(tm.tm_mday, c.mday) << c.secs;
        EXPECT_EQ(tm.tm_hour, c.hour) << c.secs;
        EXPECT_EQ(tm.tm_min, c.min) << c.secs;
        EXPECT_EQ(tm.tm_sec, c.sec) << c.secs;
        EXPECT_EQ(tm.tm_wday, c.wday) << c.secs;
        EXPECT_EQ(tm.tm_yday, c.yday) << c.secs;
    }
    EXPECT_EQ(mktime64(2000, 2, 29, 0, 0, 0), 951782400);
    EXPECT_EQ(mktime64(1970, 1, 1, 24, 0, 0), 86400);
    EXPECT_EQ(mktime64(2100, 3, 1, 0, 0, 0), 4107542400LL);
}

namespace {
u64 fake_cycles;
u64 fake_read(const struct cyclecounter *) { return fake_cycles; }
}

TEST(Timecounter, ReadsCarryFractionsAndConvertsPastValues)
{
    // 3 ns per cycle in 1/4 ns units: the fraction carries between reads.
    struct cyclecounter cc = { fake_read, 0xffffffff, 13, 2 };
    struct timecounter tc;
    fake_cycles = 0xfffffff0;
    timecounter_init(&tc, &cc, 1000);
    fake_cycles = 0x10; // wrapped: 0x20 cycles later
    EXPECT_EQ(timecounter_read(&tc), 1000u + (0x20 * 13) / 4);
    EXPECT_EQ(tc.frac, (0x20u * 13) % 4);
    // Slightly before cycle_last: slightly before nsec.
    EXPECT_LT(timecounter_cyc2time(&tc, 0x8), tc.nsec);
    EXPECT_EQ(timecounter_cyc2time(&tc, 0x8), tc.nsec - ((8 * 13 - tc.frac) >> 2));
    EXPECT_GT(timecounter_cyc2time(&tc, 0x18), tc.nsec);
}
