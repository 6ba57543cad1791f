// Dirty throttling against its figures: the position ratio's cubic and
// the context terms, the poll interval below the free-run ceiling, the
// shortest and longest pauses, bandwidth sampling, the balanced rate's
// step, and balance_dirty_pages' exits, with the system's dirty state set
// by the test.
#include <gtest/gtest.h>
#include <norix/writeback.h>
#include <norix/backing-dev.h>
#include <norix/vmstat.h>
#include <norix/sched.h>
#include <norix/jiffies.h>
#include <norix/log2.h>
#include <vector>

// ---- the system around the throttle, set by each test ----

atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
struct wb_domain global_wb_domain;
unsigned int bdi_min_ratio;
int laptop_mode;
int ratelimit_pages = 32;
static unsigned long dirtyable = 100000;
static std::vector<long> pauses;
static int background_starts;

unsigned long global_dirtyable_memory(void) { return dirtyable; }
// The default ratios: 20 % and 10 % of the dirtyable memory.
void domain_dirty_limits(struct dirty_throttle_control *dtc)
{
    dtc->thresh = dtc->avail * 20 / 100;
    dtc->bg_thresh = dtc->avail * 10 / 100;
}
void domain_update_dirty_limit(struct dirty_throttle_control *, unsigned long) {}
void wb_start_background_writeback(struct bdi_writeback *) { background_starts++; }
struct backing_dev_info *inode_to_bdi(struct inode *inode) { return inode->i_bdi; }
long io_schedule_timeout(long timeout)
{
    pauses.push_back(timeout);
    return 0;
}

namespace {

struct Throttle : ::testing::Test {
    struct backing_dev_info bdi{};

    void SetUp() override
    {
        pauses.clear();
        background_starts = 0;
        dirtyable = 100000;
        for (auto &c : vm_node_stat)
            atomic_long_set(&c, 0);
        memset(&global_wb_domain, 0, sizeof(global_wb_domain));
        spin_lock_init(&global_wb_domain.lock);
        ASSERT_EQ(fprop_global_init(&global_wb_domain.completions, GFP_KERNEL), 0);
        struct bdi_writeback *wb = &bdi.wb;
        wb->bdi = &bdi;
        INIT_LIST_HEAD(&wb->b_dirty);
        INIT_LIST_HEAD(&wb->b_io);
        INIT_LIST_HEAD(&wb->b_more_io);
        spin_lock_init(&wb->list_lock);
        wb->write_bandwidth = wb->avg_write_bandwidth = INIT_BW;
        wb->dirty_ratelimit = wb->balanced_dirty_ratelimit = INIT_BW;
        ASSERT_EQ(fprop_local_init_percpu(&wb->completions, GFP_KERNEL), 0);
        ASSERT_EQ(percpu_counter_init_many(wb->stat, 0, GFP_KERNEL, NR_WB_STAT_ITEMS), 0);
        bdi.capabilities = BDI_CAP_WRITEBACK | BDI_CAP_WRITEBACK_ACCT;
        bdi.max_ratio = 100 * BDI_RATIO_SCALE;
        bdi.max_prop_frac = FPROP_FRAC_BASE;
        bdi.wb.bw_time_stamp = jiffies; // no bandwidth update in the loop
        current->nr_dirtied = 0;
        current->nr_dirtied_pause = 32;
        current->dirty_paused_when = 0;
    }
    void TearDown() override
    {
        percpu_counter_destroy_many(bdi.wb.stat, NR_WB_STAT_ITEMS);
        fprop_local_destroy_percpu(&bdi.wb.completions);
        fprop_global_destroy(&global_wb_domain.completions);
    }
    void set_dirty(unsigned long dirty, unsigned long writeback = 0)
    {
        atomic_long_set(&vm_node_stat[NR_FILE_DIRTY], (long)dirty);
        atomic_long_set(&vm_node_stat[NR_WRITEBACK], (long)writeback);
    }
    struct dirty_throttle_control dtc(unsigned long dirty, unsigned long wb_dirty, unsigned long wb_thresh)
    {
        struct dirty_throttle_control d{};
        d.dom = &global_wb_domain;
        d.wb = &bdi.wb;
        d.wb_completions = &bdi.wb.completions;
        d.avail = dirtyable;
        d.dirty = dirty;
        domain_dirty_limits(&d);
        d.wb_dirty = wb_dirty;
        d.wb_thresh = wb_thresh;
        d.wb_bg_thresh = wb_thresh / 2;
        return d;
    }
};

TEST_F(Throttle, CubicAroundTheSetpoint)
{
    // thresh 20000, bg 10000: free run ends at 15000, the set point is
    // halfway to the limit.
    // (At the limit itself the caller returns 0 before the cubic.)
    const unsigned long limit = 20000, freerun = 15000, setpoint = 17500;
    struct {
        unsigned long dirty;
        long long expect;
    } cases[] = {
        {setpoint, 1024},   // flat at 1.0
        {freerun, 2045},    // 2.0 at the end of free run, less the odd divisor's rounding
        {0, 2048},          // clamped
        {setpoint + 1250, 1024 - 128}, // halfway up: 1 - (1/2)^3
    };
    for (auto &c : cases)
        EXPECT_EQ(pos_ratio_polynom(setpoint, c.dirty, limit), c.expect) << c.dirty;
}

TEST_F(Throttle, PositionRatioOfAContext)
{
    // At the limit nothing may be dirtied.
    auto at_limit = dtc(20000, 5000, 10000);
    wb_position_ratio(&at_limit);
    EXPECT_EQ(at_limit.pos_ratio, 0u);

    // At the global set point with the context at its own set point, the
    // factor is 1.0 within the line's rounding.
    auto balanced = dtc(17500, 0, 20000);
    bdi.wb.avg_write_bandwidth = 1000;
    balanced.wb_dirty = 17500;
    wb_position_ratio(&balanced);
    EXPECT_NEAR((double)balanced.pos_ratio, 1024.0, 8.0);

    // A strict-limit context with fewer than 8 dirty pages gets twice the
    // global factor, at most 2.0.
    bdi.capabilities |= BDI_CAP_STRICT_LIMIT;
    auto strict = dtc(17500 + 1250, 7, 100);
    wb_position_ratio(&strict);
    EXPECT_EQ(strict.pos_ratio, 2u * (1024 - 128));
    auto strict_full = dtc(17000, 100, 100);
    wb_position_ratio(&strict_full);
    EXPECT_EQ(strict_full.pos_ratio, 0u);
}

TEST_F(Throttle, PollIntervalAndPauseBounds)
{
    EXPECT_EQ(dirty_poll_interval(0, 1000), 16u); // 2^(9/2)
    EXPECT_EQ(dirty_poll_interval(1000, 1001), 1u);
    EXPECT_EQ(dirty_poll_interval(2000, 1000), 1u);

    bdi.wb.avg_write_bandwidth = 25600; // 1 + 25600/16 = 1601 pages per jiffy
    EXPECT_EQ(wb_max_pause(&bdi.wb, 0), 1);
    EXPECT_EQ(wb_max_pause(&bdi.wb, 5 * 1601), 6);
    EXPECT_EQ(wb_max_pause(&bdi.wb, 1000000), 20); // 200 ms at most

    int pages;
    // Few tasks (ratelimit = bandwidth): 1-jiffy target, 200 pages.
    EXPECT_EQ(wb_min_pause(&bdi.wb, 20, 25600, 25600, &pages), 1);
    EXPECT_EQ(pages, 200);
    // Many tasks: the target grows with log2(bw / ratelimit), and too few
    // pages stretch it to the maximum pause.
    EXPECT_EQ(wb_min_pause(&bdi.wb, 20, 100, 100, &pages), 20);
    EXPECT_EQ(pages, 100 * 20 / 128);
    // A pause for the budget longer than the maximum shrinks the budget.
    EXPECT_EQ(wb_min_pause(&bdi.wb, 20, 10, 3000, &pages), 20);
    EXPECT_EQ(pages, 10 * 20 / 128);
}

TEST_F(Throttle, BandwidthSamples)
{
    struct bdi_writeback *wb = &bdi.wb;
    // Older than 512 jiffies: the sample replaces the estimate.
    wb->written_stamp = 0;
    wb_update_write_bandwidth(wb, 1000, 1000);
    EXPECT_EQ(wb->write_bandwidth, 100u);
    EXPECT_EQ(wb->avg_write_bandwidth, 100u);

    // A short sample averages into it; the smoothed value follows only
    // when both point the same way.
    wb->written_stamp = 1000;
    wb_update_write_bandwidth(wb, 256, 1000 + 512);
    // (512 * 100 + 100 * 256) >> 9 = 150
    EXPECT_EQ(wb->write_bandwidth, 150u);
    EXPECT_EQ(wb->avg_write_bandwidth, 100u);
    wb->written_stamp = 1512;
    wb_update_write_bandwidth(wb, 256, 1512 + 1024);
    // (1024 * 100 + 150 * 256) >> 9 = 275; avg < old <= bw: 100 + 50 / 8
    EXPECT_EQ(wb->write_bandwidth, 275u);
    EXPECT_EQ(wb->avg_write_bandwidth, 106u);
}

TEST_F(Throttle, RatelimitStepsAreSmallAndNeverZero)
{
    struct bdi_writeback *wb = &bdi.wb;
    // Far above the set point, dirtied much faster than written: the rate
    // falls, by at most an eighth of the gap per sample, and stays >= 1.
    wb->avg_write_bandwidth = 100;
    for (int i = 0; i < 200; i++) {
        auto d = dtc(19900, 19900, 20000);
        wb_position_ratio(&d);
        unsigned long before = wb->dirty_ratelimit;
        wb->dirtied_stamp = 0;
        wb_update_dirty_ratelimit(&d, 100000, 100);
        EXPECT_GE(wb->dirty_ratelimit, 1u);
        EXPECT_LE(before - wb->dirty_ratelimit, (before - 1) / 8 + 1);
    }
    EXPECT_LT(wb->dirty_ratelimit, 25600u);
}

TEST_F(Throttle, FreeRunDoesNotPause)
{
    set_dirty(10000); // below (20000 + 10000) / 2
    current->nr_dirtied = 40;
    EXPECT_EQ(balance_dirty_pages(&bdi.wb, 40, 0), 0);
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(current->nr_dirtied, 0);
    EXPECT_EQ(current->nr_dirtied_pause, 1 << (ilog2(20000 - 10000) / 2));
}

TEST_F(Throttle, AtTheLimitPausesTheLongestOrRefusesWithoutWaiting)
{
    set_dirty(20000);
    bdi.wb.dirty_ratelimit = 25600;

    // No-wait: -EAGAIN, nothing about the task's accounting changes.
    current->nr_dirtied = 64;
    current->dirty_paused_when = 7;
    EXPECT_EQ(balance_dirty_pages(&bdi.wb, 64, BDP_ASYNC), -EAGAIN);
    EXPECT_EQ(current->nr_dirtied, 64);
    EXPECT_EQ(current->dirty_paused_when, 7u);
    EXPECT_TRUE(pauses.empty());

    // Waiting: one maximum pause (the context holds no dirty pages of its
    // own, so the loop ends after it), background writeback started.
    EXPECT_EQ(balance_dirty_pages(&bdi.wb, 64, 0), 0);
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_EQ(pauses[0], wb_max_pause(&bdi.wb, 0));
    EXPECT_EQ(current->nr_dirtied, 0);
    EXPECT_GT(background_starts, 0);
}

TEST_F(Throttle, ExceededContextsAreCheckedEvery8Pages)
{
    set_dirty(0);
    current->nr_dirtied_pause = 1000;
    // Not due yet: no evaluation, the counters of this call only grow.
    current->nr_dirtied = 8;
    struct inode host{};
    host.i_bdi = &bdi;
    struct address_space mapping{};
    mapping.host = &host;
    bdi.wb.dirty_exceeded = 0;
    EXPECT_EQ(balance_dirty_pages_ratelimited_flags(&mapping, 0), 0);
    EXPECT_EQ(current->nr_dirtied, 8);
    // With the context over its share, 8 pages are enough to be evaluated
    // (and, below free run, reset).
    bdi.wb.dirty_exceeded = 1;
    EXPECT_EQ(balance_dirty_pages_ratelimited_flags(&mapping, 0), 0);
    EXPECT_EQ(current->nr_dirtied, 0);
}

} // namespace
