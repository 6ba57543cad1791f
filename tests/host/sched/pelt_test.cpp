// Load tracking against the figures of its definition: the decay table,
// the half-life, the saturation values and the edge cases of the update.
#include "../../../kernel/sched/pelt.h"
#include <cmath>

namespace {

constexpr u64 PERIOD_NS = 1024 * 1024;

TEST(Pelt, DecayTableAndHalfLife)
{
    // decay_load(2^32, n) exposes the table entry floor((2^32 - 1) y^n).
    struct {
        unsigned n;
        u64 entry;
    } rows[] = {{0, 0xffffffff}, {1, 0xfa83b2da}, {2, 0xf5257d14}, {16, 0xb504f333}, {31, 0x82cd8698}};
    for (auto r : rows)
        EXPECT_EQ(decay_load(1ULL << 32, r.n), r.entry) << r.n;

    // Every 32 periods halve a value; past 2016 periods nothing is left.
    EXPECT_EQ(decay_load(1ULL << 40, 32), (u64)(((unsigned __int128)1 << 39) * 0xffffffffULL >> 32));
    EXPECT_EQ(decay_load(1ULL << 40, 64), (u64)(((unsigned __int128)1 << 38) * 0xffffffffULL >> 32));
    EXPECT_NEAR((double)decay_load(1000000, 48), 1000000 * std::pow(0.5, 1.5), 2);
    EXPECT_GT(decay_load(~0ULL, 2015), 0u);
    EXPECT_EQ(decay_load(~0ULL, 2017), 0u);
}

struct EntityTest : ::testing::Test {
    struct cfs_rq rq{};
    struct sched_entity se{};
    u64 now = 1ULL << 30;
    void SetUp() override
    {
        se.load.weight = 1024;
        se.on_rq = 1;
        se.avg.last_update_time = now;
        rq.curr = &se;
    }
    // Runs (or, with on_rq 0, blocks) for `periods`, updating every period.
    void advance(int periods)
    {
        for (int i = 0; i < periods; i++) {
            now += PERIOD_NS;
            __update_load_avg_se(now, &rq, &se);
        }
    }
};

// Always running: util_avg approaches 1024 and load_avg the weight, the
// sums LOAD_AVG_MAX.
TEST_F(EntityTest, AlwaysRunningSaturates)
{
    advance(1000);
    EXPECT_GE(se.avg.util_avg, 1000u);
    EXPECT_LE(se.avg.util_avg, 1024u);
    EXPECT_GE(se.avg.load_avg, 1000u);
    EXPECT_LE(se.avg.load_avg, 1024u);
    // At a period boundary the current period holds nothing yet.
    EXPECT_NEAR((double)se.avg.load_sum, PELT_MIN_DIVIDER, 8);
    // The same series kept 1024 times larger loses less to truncation.
    EXPECT_NEAR((double)(se.avg.runnable_sum >> 10), PELT_MIN_DIVIDER, 64);
}

// Idle for 32 periods: half the sums; a blocked update only decays and
// leaves the estimate flag alone.
TEST_F(EntityTest, BlockedHalvesIn32Periods)
{
    advance(200);
    struct sched_avg before = se.avg;
    se.on_rq = 0;
    rq.curr = nullptr;
    se.avg.util_est.enqueued = 0x80000000u | 300;
    now += 32 * PERIOD_NS;
    EXPECT_EQ(__update_load_avg_blocked_se(now, &se), 1);
    EXPECT_EQ(se.avg.load_sum, decay_load(before.load_sum, 32));
    EXPECT_EQ(se.avg.util_sum, (u32)decay_load(before.util_sum, 32));
    EXPECT_NEAR((double)se.avg.load_sum, before.load_sum / 2.0, 2);
    EXPECT_EQ(se.avg.period_contrib, before.period_contrib);
    EXPECT_EQ(se.avg.util_est.enqueued, 0x80000000u | 300);

    // The same recomputation through the queued form clears the flag.
    se.on_rq = 1;
    now += PERIOD_NS;
    EXPECT_EQ(__update_load_avg_se(now, &rq, &se), 1);
    EXPECT_EQ(se.avg.util_est.enqueued, 300u);
}

TEST_F(EntityTest, UpdatesThatChangeNothing)
{
    advance(3);
    struct sched_avg before = se.avg;

    // The clock went backwards: only the time is reset.
    EXPECT_EQ(__update_load_avg_se(now - 5000, &rq, &se), 0);
    EXPECT_EQ(se.avg.last_update_time, now - 5000);
    EXPECT_EQ(se.avg.load_sum, before.load_sum);
    EXPECT_EQ(se.avg.util_sum, before.util_sum);
    se.avg.last_update_time = now;

    // Less than 1024 ns: nothing moves, the remainder waits.
    EXPECT_EQ(__update_load_avg_se(now + 1023, &rq, &se), 0);
    EXPECT_EQ(se.avg.last_update_time, now);
    EXPECT_EQ(se.avg.load_sum, before.load_sum);

    // Inside the period: the sums grow, the averages stay.
    EXPECT_EQ(__update_load_avg_se(now + 100 * 1024 + 5, &rq, &se), 0);
    EXPECT_EQ(se.avg.last_update_time, now + 100 * 1024);
    EXPECT_EQ(se.avg.period_contrib, before.period_contrib + 100);
    EXPECT_EQ(se.avg.load_sum, before.load_sum + 100);
    EXPECT_EQ(se.avg.util_sum, before.util_sum + (100 << 10));
    EXPECT_EQ(se.avg.util_avg, before.util_avg);
    EXPECT_EQ(se.avg.load_avg, before.load_avg);
}

// Time that stays inside the current period adds to the sums by the
// entity's state and decays nothing; the unit that completes the period
// takes the full update, which recomputes the averages.
TEST_F(EntityTest, InsidePeriodAddsByStateAndTheLastUnitDecays)
{
    struct {
        unsigned on_rq;
        bool running;
        u64 load_add, runnable_add;
        u32 util_add;
    } rows[] = {
        {1, true, 10, 10 << 10, 10 << 10},
        {1, false, 10, 10 << 10, 0},
        {0, false, 0, 0, 0},
    };
    for (auto r : rows) {
        advance(3);
        se.on_rq = r.on_rq;
        rq.curr = r.running ? &se : nullptr;
        struct sched_avg before = se.avg;
        EXPECT_EQ(__update_load_avg_se(now + 10 * 1024 + 7, &rq, &se), 0) << r.on_rq << r.running;
        EXPECT_EQ(se.avg.load_sum, before.load_sum + r.load_add);
        EXPECT_EQ(se.avg.runnable_sum, before.runnable_sum + r.runnable_add);
        EXPECT_EQ(se.avg.util_sum, before.util_sum + r.util_add);
        EXPECT_EQ(se.avg.period_contrib, before.period_contrib + 10);
        now = se.avg.last_update_time;
        se.on_rq = 1;
        rq.curr = &se;
    }

    // One unit short of the boundary stays inside; the next one crosses.
    u32 left = 1024 - se.avg.period_contrib;
    EXPECT_EQ(__update_load_avg_se(now + (u64)(left - 1) * 1024, &rq, &se), 0);
    EXPECT_EQ(se.avg.period_contrib, 1023u);
    now = se.avg.last_update_time;
    unsigned long util_before = se.avg.util_avg;
    u32 sum_before = se.avg.util_sum;
    EXPECT_EQ(__update_load_avg_se(now + 1024, &rq, &se), 1);
    EXPECT_EQ(se.avg.period_contrib, 0u);
    EXPECT_LT(se.avg.util_sum, sum_before + 1024);
    EXPECT_NE(se.avg.util_avg, util_before);
}

// A gap of more than 2016 periods clears the history before the new
// contribution: the sum is the full series plus the current period's part.
TEST_F(EntityTest, LongGapClearsHistory)
{
    advance(50);
    now += 3000 * PERIOD_NS + 77 * 1024;
    EXPECT_EQ(__update_load_avg_se(now, &rq, &se), 1);
    EXPECT_EQ(se.avg.period_contrib, 77u);
    EXPECT_EQ(se.avg.load_sum, (u64)PELT_MIN_DIVIDER + 77);
    EXPECT_EQ(se.avg.util_sum, (u32)(PELT_MIN_DIVIDER + 77) << 10);
    EXPECT_EQ(se.avg.util_avg, 1024u);
}

TEST(Pelt, QueueSignalUsesItsWeightAndCounts)
{
    struct cfs_rq rq{};
    struct sched_entity curr{};
    rq.load.weight = 3072;
    rq.h_nr_running = 3;
    rq.curr = &curr;
    u64 now = 1ULL << 32;
    rq.avg.last_update_time = now;
    for (int i = 0; i < 1000; i++) {
        now += PERIOD_NS;
        __update_load_avg_cfs_rq(now, &rq);
    }
    EXPECT_NEAR((double)rq.avg.load_avg, 3072, 3072 * 0.03);
    EXPECT_NEAR((double)rq.avg.runnable_avg, 3 * 1024, 3 * 1024 * 0.03);
    EXPECT_NEAR((double)rq.avg.util_avg, 1024, 1024 * 0.03);
}

// The thermal signal: with capacity 0 it decays towards 0, with a steady
// capacity c its load_avg approaches c.
TEST(Pelt, ThermalSignal)
{
    static struct rq rq;
    u64 now = 1ULL << 32;
    rq.avg_thermal.last_update_time = now;
    for (int i = 0; i < 1000; i++) {
        now += PERIOD_NS;
        update_thermal_load_avg(now, &rq, 300);
    }
    EXPECT_NEAR((double)rq.avg_thermal.load_avg, 300, 300 * 0.03);
    EXPECT_NEAR((double)rq.avg_thermal.util_avg, 1024, 1024 * 0.03);
    for (int i = 0; i < 200; i++) {
        now += PERIOD_NS;
        update_thermal_load_avg(now, &rq, 0);
    }
    EXPECT_LE(rq.avg_thermal.load_avg, 4u);
    EXPECT_LE(rq.avg_thermal.util_avg, 16u);

    // The class signals: running counts as load, runnability and use.
    now += 2000 * PERIOD_NS;
    rq.avg_rt.last_update_time = now;
    for (int i = 0; i < 1000; i++) {
        now += PERIOD_NS;
        update_rt_rq_load_avg(now, &rq, 1);
    }
    EXPECT_NEAR((double)rq.avg_rt.util_avg, 1024, 1024 * 0.03);
    EXPECT_NEAR((double)rq.avg_rt.runnable_avg, 1024, 1024 * 0.03);
}

} // namespace
