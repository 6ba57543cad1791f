// Dynamic queue limits: growth on starvation, shrinking by the held
// slack, clamping.
#include <norix/dynamic_queue_limits.h>

volatile unsigned long jiffies = 1000;

TEST(Dql, StarvationRaisesLimitByWhatCompleted)
{
    struct dql d;
    dql_init(&d, 100);
    EXPECT_EQ(d.limit, 0u);
    EXPECT_EQ(d.max_limit, 0x70000000u);
    dql_queued(&d, 1500);
    EXPECT_LT(dql_avail(&d), 0);
    dql_completed(&d, 1500);
    EXPECT_EQ(d.limit, 1500u);
    EXPECT_EQ(d.prev_ovlimit, 0u);  // a changed limit clears the record
    EXPECT_EQ(dql_avail(&d), 1500);
}

TEST(Dql, BusyQueueShrinksBySlackAfterHoldTime)
{
    struct dql d;
    jiffies = 1000;
    dql_init(&d, 100);
    d.limit = 10000;
    d.adj_limit = 10000;

    dql_queued(&d, 10000);
    dql_completed(&d, 2000);  // nothing earlier to judge against
    EXPECT_EQ(d.limit, 10000u);
    dql_queued(&d, 2000);
    dql_completed(&d, 2000);  // busy all along: slack 10000 - 2 * 2000
    EXPECT_EQ(d.lowest_slack, 6000u);
    EXPECT_EQ(d.limit, 10000u);  // still within the hold period

    jiffies += 101;
    dql_queued(&d, 2000);
    dql_completed(&d, 2000);
    EXPECT_EQ(d.limit, 4000u);
    EXPECT_EQ(d.lowest_slack, 0xffffffffu);
    EXPECT_EQ(d.slack_start_time, jiffies);
}

TEST(Dql, ClampedToMinAndMax)
{
    struct dql d;
    dql_init(&d, 100);
    d.min_limit = 3000;
    dql_queued(&d, 1000);
    dql_completed(&d, 1000);  // starvation asks for 1000
    EXPECT_EQ(d.limit, 3000u);

    dql_init(&d, 100);
    d.max_limit = 500;
    dql_queued(&d, 1000);
    dql_completed(&d, 1000);
    EXPECT_EQ(d.limit, 500u);
    EXPECT_EQ(d.adj_limit, 1500u);
}

TEST(Dql, CountersWrap)
{
    struct dql d;
    dql_init(&d, 100);
    d.num_queued = d.num_completed = d.prev_num_queued = 0xfffffc00u;
    dql_queued(&d, 2048);
    dql_completed(&d, 2048);
    EXPECT_EQ(d.limit, 2048u);
    EXPECT_EQ(d.num_completed, 0x400u);
}

TEST(DqlDeathTest, CompletingMoreThanQueuedIsFatal)
{
    struct dql d;
    dql_init(&d, 100);
    dql_queued(&d, 10);
    EXPECT_DEATH(dql_completed(&d, 11), "");
}
