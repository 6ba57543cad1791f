// Queue limits: the setters' minimums and roundings, and stacking.
#include "mq_env.h"

namespace {

struct LimitsTest : MqEnv {
    void SetUp() override
    {
        MqEnv::SetUp();
        make_queue();
    }
};

TEST_F(LimitsTest, MaxHwSectorsFollowsBlockSizeAndUserLimit)
{
    struct {
        const char *what;
        unsigned int lbs, user, asked;
        unsigned int hw, max;
    } cases[] = {
        {"below a page rises to one page", 512, 0, 4, 8, 8},
        {"no user limit caps at 2560", 4096, 0, 4096, 4096, 2560},
        {"a user limit caps it instead", 4096, 1024, 4096, 4096, 1024},
        {"rounded down to 4 KiB blocks", 4096, 0, 1001, 1000, 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        blk_set_default_limits(&q->limits);
        blk_queue_logical_block_size(q, c.lbs);
        q->limits.max_user_sectors = c.user;
        blk_queue_max_hw_sectors(q, c.asked);
        EXPECT_EQ(q->limits.max_hw_sectors, c.hw);
        EXPECT_EQ(q->limits.max_sectors, c.max);
    }
}

TEST_F(LimitsTest, SettersRaiseTooSmallValues)
{
    blk_set_default_limits(&q->limits);
    blk_queue_logical_block_size(q, 4096);
    EXPECT_EQ(q->limits.physical_block_size, 4096u);
    EXPECT_EQ(q->limits.io_min, 4096u);
    EXPECT_EQ(q->limits.max_sectors, 248u);
    blk_queue_segment_boundary(q, 0x7ff);
    EXPECT_EQ(q->limits.seg_boundary_mask, 0xfffUL);
    blk_queue_max_segments(q, 0);
    EXPECT_EQ(q->limits.max_segments, 1u);
    blk_queue_virt_boundary(q, 0xfff);
    EXPECT_EQ(q->limits.max_segment_size, UINT_MAX);
}

TEST(LimitsStack, AlignmentAndMinimumRules)
{
    struct queue_limits top, bottom;
    blk_set_stacking_limits(&top);
    blk_set_default_limits(&bottom);
    bottom.physical_block_size = 4096;
    bottom.io_min = 4096;
    bottom.alignment_offset = 3584;
    EXPECT_EQ(blk_stack_limits(&top, &bottom, 0), 0);
    EXPECT_EQ(top.alignment_offset, 3584u);
    EXPECT_FALSE(top.misaligned);
    struct queue_limits second;
    blk_set_default_limits(&second);
    second.physical_block_size = 4096;
    second.io_min = 4096;
    EXPECT_EQ(blk_stack_limits(&top, &second, 0), -1);
    EXPECT_TRUE(top.misaligned);

    // Write-zeroes is a plain minimum; discard ignores a component's 0.
    blk_set_stacking_limits(&top);
    struct queue_limits a, b;
    blk_set_default_limits(&a);
    blk_set_default_limits(&b);
    a.max_write_zeroes_sectors = 0;
    a.discard_granularity = 512;
    a.max_discard_sectors = 100;
    b.max_write_zeroes_sectors = 64;
    b.discard_granularity = 512;
    b.max_discard_sectors = 0;
    blk_stack_limits(&top, &a, 0);
    blk_stack_limits(&top, &b, 0);
    EXPECT_EQ(top.max_write_zeroes_sectors, 0u);
    EXPECT_EQ(top.max_discard_sectors, 100u);
}

} // namespace
