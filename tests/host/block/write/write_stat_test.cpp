// Request statistics and the QoS framework: the STATS switch, sample
// folding, and depth scaling.
#include "../mq/mq_env.h"
#include "../../../../block/blk-stat.h"
#include "../../../../block/blk-rq-qos.h"

namespace {

struct StatTest : MqEnv {
    void SetUp() override
    {
        MqEnv::SetUp();
        make_queue();
    }
};

TEST_F(StatTest, AccountingAndCallbacksHoldTheStatsFlag)
{
    EXPECT_FALSE(blk_queue_flag(q, QUEUE_FLAG_STATS));
    blk_stat_enable_accounting(q);
    EXPECT_TRUE(blk_queue_flag(q, QUEUE_FLAG_STATS));
    auto *cb = blk_stat_alloc_callback([](struct blk_stat_callback *) {}, [](const struct request *) { return 0; },
                                       1, nullptr);
    ASSERT_NE(cb, nullptr);
    blk_stat_add_callback(q, cb);
    blk_stat_disable_accounting(q);
    EXPECT_TRUE(blk_queue_flag(q, QUEUE_FLAG_STATS));
    blk_stat_remove_callback(q, cb);
    EXPECT_FALSE(blk_queue_flag(q, QUEUE_FLAG_STATS));
    blk_stat_free_callback(cb);
    host_rcu_flush();
}

TEST_F(StatTest, FoldingKeepsAnExactMean)
{
    struct blk_rq_stat sum, cpu;
    blk_rq_stat_init(&sum);
    blk_rq_stat_init(&cpu);
    blk_rq_stat_sum(&sum, &cpu);
    EXPECT_EQ(sum.nr_samples, 0u);
    EXPECT_EQ(sum.min, ~0ULL);
    for (u64 v : {50, 100, 150})
        blk_rq_stat_add(&cpu, v);
    blk_rq_stat_sum(&sum, &cpu);
    EXPECT_EQ(sum.mean, 100u);
    EXPECT_EQ(sum.min, 50u);
    EXPECT_EQ(sum.max, 150u);
    EXPECT_EQ(sum.nr_samples, 3u);
}

TEST_F(StatTest, CompletedReadsLandInTheirBucketOnly)
{
    static int fired;
    auto *cb = blk_stat_alloc_callback([](struct blk_stat_callback *) { fired++; },
                                       [](const struct request *rq) { return rq_data_dir(rq) ? -1 : 0; }, 1,
                                       nullptr);
    ASSERT_NE(cb, nullptr);
    blk_stat_add_callback(q, cb);
    blk_stat_activate_msecs(cb, 100);
    // The host timers never fire: the window is armed, but not pending in
    // a wheel, so mark it as such.
    INIT_HLIST_NODE(&cb->timer.entry);
    cb->timer.entry.pprev = &cb->timer.entry.next;
    submit_bio(page_bio(REQ_OP_READ, 0, 1));
    submit_bio(page_bio(REQ_OP_WRITE, 64, 1));
    blk_stat_timer_fn(&cb->timer);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(cb->stat[0].nr_samples, 1u);
    cb->timer.entry.pprev = nullptr;
    blk_stat_remove_callback(q, cb);
    blk_stat_free_callback(cb);
    host_rcu_flush();
}

TEST(RqDepth, ScalingStepsAndCeiling)
{
    struct {
        int step;
        unsigned int depth;
        bool ceiling;
    } cases[] = {{0, 16, false}, {1, 8, false}, {2, 4, false}, {-1, 31, false}, {-2, 48, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        struct rq_depth rqd = {};
        rqd.queue_depth = 64;
        rqd.default_depth = 16;
        rqd.scale_step = c.step;
        EXPECT_EQ(rq_depth_calc_max_depth(&rqd), c.ceiling);
        EXPECT_EQ(rqd.max_depth, c.depth);
    }
    struct rq_depth rqd = {};
    rqd.queue_depth = 64;
    rqd.default_depth = 16;
    rqd.max_depth = 1;
    EXPECT_FALSE(rq_depth_scale_down(&rqd, false));
    rqd.max_depth = 40;
    rqd.scale_step = -3;
    EXPECT_TRUE(rq_depth_scale_down(&rqd, true));
    EXPECT_EQ(rqd.scale_step, 0);
    EXPECT_EQ(rqd.max_depth, 16u);
}

TEST_F(StatTest, OnePolicyPerIdAndHooksWalkTheChain)
{
    static int issued_calls;
    static const struct rq_qos_ops ops = {.issue = [](struct rq_qos *, struct request *) { issued_calls++; }};
    struct rq_qos a = {}, b = {};
    EXPECT_EQ(rq_qos_add(&a, &disk, RQ_QOS_LATENCY, &ops), 0);
    EXPECT_EQ(rq_qos_add(&b, &disk, RQ_QOS_LATENCY, &ops), -EBUSY);
    EXPECT_EQ(q->rq_qos, &a);
    EXPECT_EQ(a.next, nullptr);
    blk_stat_enable_accounting(q);
    submit_bio(page_bio(REQ_OP_READ, 0, 1));
    EXPECT_EQ(issued_calls, 1);
    blk_stat_disable_accounting(q);
    rq_qos_del(&a);
    EXPECT_EQ(q->rq_qos, nullptr);
}

struct grant_state {
    unsigned int limit;
};

TEST(RqWait, SlotsAreGrantedBelowTheLimit)
{
    struct rq_wait rqw;
    rq_wait_init(&rqw);
    EXPECT_TRUE(rq_wait_inc_below(&rqw, 2));
    EXPECT_TRUE(rq_wait_inc_below(&rqw, 2));
    EXPECT_FALSE(rq_wait_inc_below(&rqw, 2));
    EXPECT_EQ(atomic_read(&rqw.inflight), 2);
    // With a free slot and nobody waiting, the wait returns at once.
    grant_state st = {3};
    rq_qos_wait(&rqw, &st,
                [](struct rq_wait *w, void *d) { return rq_wait_inc_below(w, static_cast<grant_state *>(d)->limit); },
                [](struct rq_wait *w, void *) { atomic_dec(&w->inflight); });
    EXPECT_EQ(atomic_read(&rqw.inflight), 3);
}

} // namespace
