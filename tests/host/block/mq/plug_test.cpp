// Holding requests on the task's plug and flushing it.
#include "mq_env.h"
#include <norix/sched.h>

namespace {

struct PlugTest : MqEnv {
    void SetUp() override
    {
        MqEnv::SetUp();
        make_queue(128);
    }
};

TEST_F(PlugTest, FullPlugFlushesBeforeHoldingMore)
{
    struct blk_plug plug;
    blk_start_plug(&plug);
    // Apart, so that nothing merges.
    for (unsigned int i = 0; i < 32; i++)
        submit_bio(page_bio(REQ_OP_WRITE, i * 16, 1));
    EXPECT_TRUE(issued.empty());
    submit_bio(page_bio(REQ_OP_WRITE, 32 * 16, 1));
    EXPECT_EQ(issued.size(), 32u);
    blk_finish_plug(&plug);
    EXPECT_EQ(issued.size(), 33u);
    EXPECT_EQ(ended, 33);
}

TEST_F(PlugTest, LargeHeldRequestFlushesAtTheNextAddition)
{
    blk_queue_max_hw_sectors(q, 512);
    struct blk_plug plug;
    blk_start_plug(&plug);
    submit_bio(page_bio(REQ_OP_WRITE, 0, 32)); // 128 KiB
    EXPECT_TRUE(issued.empty());
    submit_bio(page_bio(REQ_OP_WRITE, 1024, 1));
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0].sectors, 256u);
    blk_finish_plug(&plug);
    EXPECT_EQ(issued.size(), 2u);
}

TEST_F(PlugTest, BatchSizeIsCappedAndNestedPlugsAreAbsorbed)
{
    struct blk_plug outer, inner;
    blk_start_plug_nr_ios(&outer, 100);
    EXPECT_EQ(outer.nr_ios, 32u);
    blk_start_plug(&inner);
    EXPECT_EQ(current->plug, &outer);
    // The first bio allocates the batch; the others use the cache.
    submit_bio(page_bio(REQ_OP_WRITE, 0, 1));
    EXPECT_EQ(outer.nr_ios, 1u);
    EXPECT_NE(outer.cached_rq, nullptr);
    submit_bio(page_bio(REQ_OP_WRITE, 64, 1));
    blk_finish_plug(&inner);
    EXPECT_TRUE(issued.empty());
    blk_finish_plug(&outer);
    EXPECT_EQ(issued.size(), 2u);
    EXPECT_EQ(outer.cached_rq, nullptr);
    EXPECT_EQ(current->plug, nullptr);
}

TEST_F(PlugTest, UnpluggedBioGoesStraightToTheDriver)
{
    submit_bio(page_bio(REQ_OP_READ, 8, 1));
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0].sector, 8u);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(last_status, BLK_STS_OK);
}

} // namespace
