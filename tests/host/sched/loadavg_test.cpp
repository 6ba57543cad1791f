// The load average against the figures of its definition.
#include "../../../kernel/sched/loadavg.h"
#include "../../../kernel/sched/sched.h"
#include <norix/jiffies.h>

DEFINE_PER_CPU(struct rq, runqueues);

namespace {

struct LoadavgTest : ::testing::Test {
    unsigned long window = 100000;
    void SetUp() override
    {
        avenrun[0] = avenrun[1] = avenrun[2] = 0;
        atomic_long_set(&calc_load_tasks, 0);
        atomic_long_set(&calc_load_nohz[0], 0);
        atomic_long_set(&calc_load_nohz[1], 0);
        calc_load_idx = 0;
        calc_load_update = window;
        jiffies = window;
    }
};

TEST_F(LoadavgTest, OneTaskForOnePeriod)
{
    EXPECT_EQ(calc_load(0, EXP_1, FIXED_1), 164u);

    atomic_long_set(&calc_load_tasks, 1);
    // Not before the fold delay has passed.
    jiffies = window + LOAD_FOLD_DELAY - 1;
    calc_global_load();
    EXPECT_EQ(avenrun[0], 0u);
    EXPECT_EQ(calc_load_update, window);

    jiffies = window + LOAD_FOLD_DELAY;
    calc_global_load();
    EXPECT_EQ(avenrun[0], 164u);
    EXPECT_EQ(avenrun[1], calc_load(0, EXP_5, FIXED_1));
    EXPECT_EQ(avenrun[2], calc_load(0, EXP_15, FIXED_1));
    EXPECT_EQ(calc_load_update, window + LOAD_FREQ);
    EXPECT_EQ(calc_load_idx, 1);

    // Printed with two decimals, offset by half a hundredth: "0.08".
    unsigned long loads[3];
    get_avenrun(loads, FIXED_1 / 200, 0);
    EXPECT_EQ(loads[0] >> FSHIFT, 0u);
    EXPECT_EQ(((loads[0] & (FIXED_1 - 1)) * 100) >> FSHIFT, 8u);
}

TEST_F(LoadavgTest, NegativeCountIsNoLoadAndSideCounterIsFolded)
{
    avenrun[0] = 2048;
    atomic_long_set(&calc_load_tasks, -2);
    jiffies = window + LOAD_FOLD_DELAY;
    calc_global_load();
    EXPECT_EQ(avenrun[0], calc_load(2048, EXP_1, 0));

    // A tickless CPU's fold is read by the next update and cleared.
    atomic_long_set(&calc_load_tasks, 0);
    atomic_long_set(&calc_load_nohz[calc_load_read_idx()], 3);
    jiffies = calc_load_update + LOAD_FOLD_DELAY;
    calc_global_load();
    EXPECT_EQ(atomic_long_read(&calc_load_tasks), 3);
    EXPECT_EQ(atomic_long_read(&calc_load_nohz[0]) + atomic_long_read(&calc_load_nohz[1]), 0);

    // Folds made once the window has opened go to the other counter.
    jiffies = calc_load_update;
    EXPECT_NE(calc_load_write_idx(), calc_load_read_idx());
    jiffies = calc_load_update - 1;
    EXPECT_EQ(calc_load_write_idx(), calc_load_read_idx());
}

// The timekeeping CPU slept 60 s: one step and a catch-up over the whole
// missed samples, after which the next update lies ahead.
TEST_F(LoadavgTest, CatchUpAfterSixtySeconds)
{
    atomic_long_set(&calc_load_tasks, 2);
    jiffies = window + 60 * HZ;
    calc_global_load();
    unsigned long expected = calc_load_n(calc_load(0, EXP_1, 2 * FIXED_1), EXP_1, 2 * FIXED_1, 11);
    EXPECT_EQ(avenrun[0], expected);
    EXPECT_EQ(calc_load_update, window + 12 * LOAD_FREQ);
    EXPECT_GT(calc_load_update, jiffies);

    // n steps at once agree with n single steps up to rounding.
    unsigned long step = 0;
    for (int i = 0; i < 12; i++)
        step = calc_load(step, EXP_1, 2 * FIXED_1);
    EXPECT_NEAR((double)avenrun[0], (double)step, 12);
}

// Each CPU folds the change of its active count once per sample period;
// an unchanged count adds nothing.
TEST_F(LoadavgTest, PerCpuFolding)
{
    struct rq *rq = this_rq();
    rq->nr_running = 3;
    rq->nr_uninterruptible = 1;
    rq->calc_load_active = 0;
    rq->calc_load_update = window;

    jiffies = window - 1;
    calc_global_load_tick(rq);
    EXPECT_EQ(atomic_long_read(&calc_load_tasks), 0);

    jiffies = window;
    calc_global_load_tick(rq);
    EXPECT_EQ(atomic_long_read(&calc_load_tasks), 4);
    EXPECT_EQ(rq->calc_load_update, window + LOAD_FREQ);

    jiffies = window + LOAD_FREQ;
    calc_global_load_tick(rq);
    EXPECT_EQ(atomic_long_read(&calc_load_tasks), 4);

    // The hotplug path leaves out the migrating task.
    EXPECT_EQ(calc_load_fold_active(rq, 1), -1);
    EXPECT_EQ(rq->calc_load_active, 3);

    // Stopping the tick folds into the side counter being written; a CPU
    // that restarts it inside the fold window skips a period.
    rq->nr_running = 5;
    jiffies = calc_load_update - 1;
    calc_load_nohz_start();
    EXPECT_EQ(atomic_long_read(&calc_load_nohz[calc_load_write_idx()]), 6 - 3);
    jiffies = calc_load_update + 3;
    calc_load_nohz_stop();
    EXPECT_EQ(rq->calc_load_update, calc_load_update + LOAD_FREQ);
    jiffies = calc_load_update - 7;
    calc_load_nohz_stop();
    EXPECT_EQ(rq->calc_load_update, calc_load_update);
}

TEST(Loadavg, FixedPower)
{
    EXPECT_EQ(fixed_power_int(EXP_1, FSHIFT, 0), (unsigned long)FIXED_1);
    EXPECT_EQ(fixed_power_int(EXP_1, FSHIFT, 1), (unsigned long)EXP_1);
    EXPECT_EQ(fixed_power_int(EXP_1, FSHIFT, 2), (unsigned long)((EXP_1 * EXP_1 + 1024) >> 11));
    EXPECT_EQ(calc_load_n(500, EXP_5, 4096, 1), calc_load(500, EXP_5, 4096));
}

} // namespace
