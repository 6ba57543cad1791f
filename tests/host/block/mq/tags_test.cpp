// Tag maps: exhaustion, reserved tags, the share of a map used by several
// queues, and the checks of a new tag set.
#include "mq_env.h"

namespace {

struct TagTest : MqEnv {
    struct blk_mq_hw_ctx hctx = {};
    struct request_queue fake_q = {};
    struct blk_mq_alloc_data data = {};

    void prepare(struct blk_mq_tags *tags, blk_mq_req_flags_t flags)
    {
        hctx.tags = tags;
        hctx.queue = &fake_q;
        data = {};
        data.q = &fake_q;
        data.hctx = &hctx;
        data.ctx = nullptr;
        data.flags = flags | BLK_MQ_REQ_NOWAIT;
    }
    std::vector<unsigned int> take_all(blk_mq_req_flags_t flags)
    {
        std::vector<unsigned int> got;
        for (;;) {
            data.flags = flags | BLK_MQ_REQ_NOWAIT;
            unsigned int tag = blk_mq_get_tag(&data);
            if (tag == (unsigned int)BLK_MQ_NO_TAG)
                break;
            got.push_back(tag);
        }
        return got;
    }
};

TEST_F(TagTest, NormalAndReservedTagsRunOutSeparately)
{
    struct blk_mq_tags *tags = blk_mq_init_tags(8, 2, NUMA_NO_NODE, BLK_TAG_ALLOC_FIFO);
    ASSERT_NE(tags, nullptr);
    prepare(tags, 0);
    std::vector<unsigned int> normal = take_all(0);
    std::vector<unsigned int> reserved = take_all(BLK_MQ_REQ_RESERVED);
    std::sort(normal.begin(), normal.end());
    std::sort(reserved.begin(), reserved.end());
    EXPECT_EQ(normal, (std::vector<unsigned int>{2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(reserved, (std::vector<unsigned int>{0, 1}));
    // A freed tag is handed out again.
    struct blk_mq_ctx ctx = {};
    blk_mq_put_tag(tags, &ctx, 5);
    blk_mq_put_tag(tags, &ctx, 1);
    EXPECT_EQ(take_all(0), std::vector<unsigned int>{5});
    EXPECT_EQ(take_all(BLK_MQ_REQ_RESERVED), std::vector<unsigned int>{1});
    blk_mq_free_tags(tags);
}

TEST_F(TagTest, SharedMapGivesEachActiveQueueItsShare)
{
    struct {
        unsigned int users, depth, share;
    } cases[] = {
        {2, 64, 32},
        {20, 64, 4}, // never below four
        {3, 1, 1},   // a map of one tag is never limited
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.users << " users of " << c.depth);
        struct blk_mq_tags *tags = blk_mq_init_tags(c.depth, 0, NUMA_NO_NODE, BLK_TAG_ALLOC_FIFO);
        prepare(tags, 0);
        hctx.flags = BLK_MQ_F_TAG_QUEUE_SHARED;
        set_bit(BLK_MQ_S_TAG_ACTIVE, &hctx.state);
        tags->active_queues = c.users;
        unsigned int got = 0;
        for (;;) {
            data.flags = BLK_MQ_REQ_NOWAIT;
            unsigned int tag = blk_mq_get_tag(&data);
            if (tag == (unsigned int)BLK_MQ_NO_TAG)
                break;
            // What the dispatcher counts once the driver tag is held.
            atomic_inc(&hctx.nr_active);
            got++;
        }
        EXPECT_EQ(got, c.share);
        atomic_set(&hctx.nr_active, 0);
        hctx.state = 0;
        blk_mq_free_tags(tags);
    }
}

TEST_F(TagTest, TagSetChecks)
{
    static const struct blk_mq_ops ops = {
        .queue_rq = [](struct blk_mq_hw_ctx *, const struct blk_mq_queue_data *) -> blk_status_t { return BLK_STS_OK; },
    };
    static const struct blk_mq_ops budget_only = {
        .queue_rq = ops.queue_rq,
        .get_budget = [](struct request_queue *) { return 0; },
    };
    struct {
        const char *what;
        const struct blk_mq_ops *ops;
        unsigned int hw_queues, depth, reserved;
        int result;
        unsigned int final_depth, final_hw_queues;
    } cases[] = {
        {"depth equal to the reserved tags", &ops, 1, 4, 4, -EINVAL, 0, 0},
        {"no hardware queue", &ops, 0, 4, 0, -EINVAL, 0, 0},
        {"budget without its put", &budget_only, 1, 4, 0, -EINVAL, 0, 0},
        {"a depth above the largest", &ops, 1, 20000, 0, 0, BLK_MQ_MAX_DEPTH, 1},
        {"more queues than CPUs with one map", &ops, 4 * NR_CPUS, 4, 0, 0, 4, nr_cpu_ids},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct blk_mq_tag_set set = {};
        set.ops = c.ops;
        set.nr_hw_queues = c.hw_queues;
        set.queue_depth = c.depth;
        set.reserved_tags = c.reserved;
        set.numa_node = NUMA_NO_NODE;
        EXPECT_EQ(blk_mq_alloc_tag_set(&set), c.result);
        if (c.result)
            continue;
        EXPECT_EQ(set.queue_depth, c.final_depth);
        EXPECT_EQ(set.nr_hw_queues, c.final_hw_queues);
        blk_mq_free_tag_set(&set);
    }
}

TEST_F(TagTest, NoWaitBioFindingEveryTagBusyEndsWithAgain)
{
    make_queue(2);
    hold = true;
    submit_bio(page_bio(REQ_OP_READ, 0, 1));
    submit_bio(page_bio(REQ_OP_READ, 64, 1));
    ASSERT_EQ(held.size(), 2u);
    struct bio *bio = page_bio(REQ_OP_READ | REQ_NOWAIT, 128, 1);
    submit_bio(bio);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(last_status, BLK_STS_AGAIN);
}

TEST_F(TagTest, AllocatedRequestsHoldTheQueueAgainstFreezing)
{
    make_queue(4);
    struct request *rq = blk_mq_alloc_request(q, REQ_OP_DRV_IN, 0);
    ASSERT_FALSE(IS_ERR(rq));
    blk_freeze_queue_start(q);
    EXPECT_EQ(blk_mq_freeze_queue_wait_timeout(q, 0), 0);
    EXPECT_EQ(blk_queue_enter(q, BLK_MQ_REQ_NOWAIT), -EAGAIN);
    blk_mq_free_request(rq);
    EXPECT_GT(blk_mq_freeze_queue_wait_timeout(q, 0), 0);
    // Two freezes need two thaws.
    blk_freeze_queue_start(q);
    blk_mq_unfreeze_queue(q);
    EXPECT_EQ(blk_queue_enter(q, BLK_MQ_REQ_NOWAIT), -EAGAIN);
    blk_mq_unfreeze_queue(q);
    ASSERT_EQ(blk_queue_enter(q, BLK_MQ_REQ_NOWAIT), 0);
    blk_queue_exit(q);
}

} // namespace

namespace {

struct HwQueuesTest : MqEnv {};

TEST_F(HwQueuesTest, CountChangesKeepTheSchedulerAndTheRequests)
{
    make_queue(8);
    attach_deadline();
    blk_mq_update_nr_hw_queues(&set, 2);
    EXPECT_EQ(q->nr_hw_queues, min(2u, nr_cpu_ids));
    EXPECT_EQ(set.nr_hw_queues, q->nr_hw_queues);
    ASSERT_NE(q->elevator, nullptr);
    EXPECT_STREQ(q->elevator->type->elevator_name, "mq-deadline");
    submit_bio(page_bio(REQ_OP_READ, 0, 1));
    blk_mq_run_hw_queues(q, false);
    EXPECT_EQ(ended, 1);
    blk_mq_update_nr_hw_queues(&set, 1);
    EXPECT_EQ(q->nr_hw_queues, 1u);
    submit_bio(page_bio(REQ_OP_READ, 8, 1));
    blk_mq_run_hw_queues(q, false);
    EXPECT_EQ(ended, 2);
}

} // namespace
