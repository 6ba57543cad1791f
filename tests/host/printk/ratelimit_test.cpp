// The generic rate limiter and the printk limits built on it.
#include "test_support.h"
#include <norix/jiffies.h>
#include <norix/ratelimit.h>

#include <gtest/gtest.h>

namespace {

std::string log_since(u64 seq)
{
    std::string all;
    for (auto &r : test_records_from(seq))
        all += r.text + "\n";
    return all;
}

TEST(Ratelimit, BurstPerIntervalThenReportsWhatItRefused)
{
    jiffies = 1000;
    DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    u64 from = prb_next_seq(prb);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(___ratelimit(&rs, "tester"), 1) << i;
    EXPECT_EQ(___ratelimit(&rs, "tester"), 0);
    EXPECT_EQ(___ratelimit(&rs, "tester"), 0);
    jiffies += 5 * HZ; // the interval has not passed yet: still refused
    EXPECT_EQ(___ratelimit(&rs, "tester"), 0);
    EXPECT_EQ(log_since(from), "");
    jiffies += 1;
    EXPECT_EQ(___ratelimit(&rs, "tester"), 1);
    EXPECT_EQ(log_since(from), "tester: 3 callbacks suppressed\n");
    EXPECT_EQ(rs.missed, 0);
}

TEST(Ratelimit, NoIntervalAllowsAllAndReleaseModeStaysQuiet)
{
    DEFINE_RATELIMIT_STATE(open, 0, 1);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(___ratelimit(&open, "x"), 1);

    jiffies = 5000;
    DEFINE_RATELIMIT_STATE(rs, HZ, 1);
    ratelimit_set_flags(&rs, RATELIMIT_MSG_ON_RELEASE);
    u64 from = prb_next_seq(prb);
    EXPECT_EQ(___ratelimit(&rs, "quiet"), 1);
    EXPECT_EQ(___ratelimit(&rs, "quiet"), 0);
    jiffies += HZ + 1;
    EXPECT_EQ(___ratelimit(&rs, "quiet"), 1);
    EXPECT_EQ(log_since(from), "");
    EXPECT_EQ(rs.missed, 1); // kept for whoever releases the state

    // A state someone else is deciding on refuses at once.
    raw_spin_lock(&rs.lock);
    jiffies += HZ + 1;
    EXPECT_EQ(___ratelimit(&rs, "quiet"), 0);
    raw_spin_unlock(&rs.lock);
}

TEST(Ratelimit, TimedRatelimit)
{
    jiffies = 100;
    unsigned long last = 0;
    EXPECT_TRUE(printk_timed_ratelimit(&last, 1000)); // never before
    EXPECT_EQ(last, 100u);
    jiffies += HZ; // exactly the interval: still too soon
    EXPECT_FALSE(printk_timed_ratelimit(&last, 1000));
    jiffies += 1;
    EXPECT_TRUE(printk_timed_ratelimit(&last, 1000));
    EXPECT_EQ(last, jiffies);
}

} // namespace
