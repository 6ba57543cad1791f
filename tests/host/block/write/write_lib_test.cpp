// Discard, zero-out and secure erase: how ranges are cut into bios, the
// checks made before any I/O, and the fallbacks.
#include "../mq/mq_env.h"
#include <norix/blkdev.h>
#include <norix/sched.h>

struct page *empty_zero_page;

// A sleeping task's plug is flushed, as the scheduler does; queue runs
// happen at once here.
long io_schedule_timeout(long timeout)
{
    if (current->plug)
        blk_flush_plug(current->plug, false);
    return schedule_timeout(timeout);
}

namespace {

struct RangeTest : MqEnv {
    void SetUp() override
    {
        MqEnv::SetUp();
        make_queue();
        // Every bio is its own request, so that the driver shows the cuts.
        blk_queue_flag_set(QUEUE_FLAG_NOMERGES, q);
        bdev.bd_nr_sectors = 1 << 20;
        if (!empty_zero_page)
            empty_zero_page = alloc_pages(GFP_KERNEL, 0);
    }
    void TearDown() override
    {
        bdev.bd_read_only = false;
        MqEnv::TearDown();
    }
    // A partition of the disk starting at device sector start.
    struct block_device *partition(sector_t start)
    {
        part = bdev;
        part.bd_partno = 1;
        part.bd_start_sect = start;
        part.bd_nr_sectors = 4096;
        return &part;
    }
    // The bios of one plug reach the driver in no promised order.
    void sort_issued()
    {
        for (size_t i = 0; i < issued.size(); i++)
            for (size_t j = i + 1; j < issued.size(); j++)
                if (issued[j].sector < issued[i].sector) {
                    issued_rq t = issued[i];
                    issued[i] = issued[j];
                    issued[j] = t;
                }
    }
    struct block_device part = {};
};

TEST_F(RangeTest, DiscardsAlignLaterBiosToTheGranularity)
{
    blk_queue_max_discard_sectors(q, 1 << 20);
    q->limits.discard_granularity = 4096;
    struct {
        sector_t part_sector;
        std::vector<std::pair<sector_t, unsigned int>> bios; // device sector, length
    } cases[] = {
        {1, {{8, 16}}},
        {2, {{9, 7}, {16, 9}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.part_sector);
        issued.clear();
        ASSERT_EQ(blkdev_issue_discard(partition(7), c.part_sector, 16, GFP_KERNEL), 0);
        sort_issued();
        ASSERT_EQ(issued.size(), c.bios.size());
        for (size_t i = 0; i < c.bios.size(); i++) {
            EXPECT_EQ(issued[i].op, REQ_OP_DISCARD);
            EXPECT_EQ(issued[i].sector, c.bios[i].first);
            EXPECT_EQ(issued[i].sectors, c.bios[i].second);
        }
    }
}

TEST_F(RangeTest, RefusalsComeBeforeAnyIo)
{
    struct {
        const char *what;
        bool discard_support, read_only;
        unsigned int lbs;
        sector_t sector, nr;
        int expect;
    } cases[] = {
        {"discard on a queue without discard", false, false, 512, 0, 8, -EOPNOTSUPP},
        {"discard of nothing", true, false, 512, 0, 0, -EINVAL},
        {"discard not on a logical block", true, false, 4096, 4, 8, -EINVAL},
        {"discard on a read-only device", true, true, 512, 0, 8, -EPERM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        blk_queue_max_discard_sectors(q, c.discard_support ? 1024 : 0);
        q->limits.discard_granularity = 512;
        blk_queue_logical_block_size(q, c.lbs);
        bdev.bd_read_only = c.read_only;
        EXPECT_EQ(blkdev_issue_discard(&bdev, c.sector, c.nr, GFP_KERNEL), c.expect);
    }
    EXPECT_TRUE(issued.empty());
}

TEST_F(RangeTest, DiscardTheDeviceCannotDoCountsAsDone)
{
    blk_queue_max_discard_sectors(q, 1024);
    q->limits.discard_granularity = 512;
    fail_op = REQ_OP_DISCARD;
    fail_status = BLK_STS_NOTSUPP;
    EXPECT_EQ(blkdev_issue_discard(&bdev, 0, 8, GFP_KERNEL), 0);
    EXPECT_EQ(issued.size(), 1u);
}

TEST_F(RangeTest, ZeroOutWithoutWriteZeroesWritesTheZeroPage)
{
    ASSERT_EQ(blkdev_issue_zeroout(&bdev, 0, 9, GFP_KERNEL, 0), 0);
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0].op, REQ_OP_WRITE);
    EXPECT_EQ(issued[0].sectors, 9u);
    EXPECT_EQ(issued[0].segments, 2u);

    issued.clear();
    EXPECT_EQ(blkdev_issue_zeroout(&bdev, 0, 9, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK), -EOPNOTSUPP);
    EXPECT_EQ(blkdev_issue_zeroout(&bdev, 0, 0, GFP_KERNEL, 0), 0);
    EXPECT_TRUE(issued.empty());
}

TEST_F(RangeTest, FailedWriteZeroesFallsBackToZeroPages)
{
    blk_queue_max_write_zeroes_sectors(q, 1024);
    fail_op = REQ_OP_WRITE_ZEROES;
    EXPECT_EQ(blkdev_issue_zeroout(&bdev, 0, 16, GFP_KERNEL, BLKDEV_ZERO_NOUNMAP), 0);
    ASSERT_EQ(issued.size(), 2u);
    EXPECT_EQ(issued[0].op, REQ_OP_WRITE_ZEROES);
    EXPECT_TRUE(issued[0].flags & REQ_NOUNMAP);
    EXPECT_EQ(issued[1].op, REQ_OP_WRITE);
    EXPECT_EQ(issued[1].sectors, 16u);

    // Told not to fall back, the device's error stands.
    issued.clear();
    EXPECT_EQ(blkdev_issue_zeroout(&bdev, 0, 16, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK), -EIO);
    EXPECT_EQ(issued.size(), 1u);
}

TEST_F(RangeTest, SecureEraseBiosStayOnLogicalBlocks)
{
    blk_queue_logical_block_size(q, 4096);
    blk_queue_max_secure_erase_sectors(q, 1001);
    ASSERT_EQ(blkdev_issue_secure_erase(&bdev, 0, 2400, GFP_KERNEL), 0);
    sort_issued();
    ASSERT_EQ(issued.size(), 3u);
    EXPECT_EQ(issued[0].sectors, 1000u);
    EXPECT_EQ(issued[1].sectors, 1000u);
    EXPECT_EQ(issued[2].sectors, 400u);
    EXPECT_EQ(blkdev_issue_secure_erase(&bdev, 4, 8, GFP_KERNEL), -EINVAL);
    blk_queue_max_secure_erase_sectors(q, 0);
    EXPECT_EQ(blkdev_issue_secure_erase(&bdev, 0, 8, GFP_KERNEL), -EOPNOTSUPP);
}

} // namespace
