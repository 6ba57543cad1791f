// Fitting bios to queue limits, and bios joining plugged requests.
#include "mq_env.h"
#include <norix/sched.h>
#include <norix/scatterlist.h>

namespace {

struct SplitTest : MqEnv {
    struct queue_limits lim;
    struct bio_list lists[2];

    void SetUp() override
    {
        MqEnv::SetUp();
        make_queue();
        blk_set_default_limits(&lim);
        bio_list_init(&lists[0]);
        bio_list_init(&lists[1]);
        // As inside a submission: the resubmitted remainder queues here.
        current->bio_list = lists;
    }
    void TearDown() override
    {
        current->bio_list = nullptr;
        MqEnv::TearDown();
    }
    // Splits; returns the part to go on with and the queued remainder.
    struct bio *split(struct bio *bio, struct bio **rest, unsigned int *nr_segs)
    {
        struct bio *front = __bio_split_to_limits(bio, &lim, nr_segs);
        *rest = bio_list_pop(&lists[0]);
        return front;
    }
    void end(struct bio *front, struct bio *rest)
    {
        if (front)
            bio_endio(front);
        if (rest)
            bio_endio(rest);
    }
};

struct split_case {
    const char *what;
    unsigned int max_sectors, chunk_sectors, physical_block_size;
    sector_t start;
    unsigned int pages;
    unsigned int front_sectors; // 0: no split
};

TEST_F(SplitTest, ReadsAndWritesSplitAtSizeChunkAndPhysicalBlock)
{
    const split_case cases[] = {
        {"1 MiB at default limits splits inside the 32nd vector", 255, 0, 512, 0, 256, 255},
        {"64 sectors at 100 stop at the 128-sector chunk", 255, 128, 512, 100, 8, 28},
        {"a split ends on a physical block", 255, 0, 4096, 3, 64, 253},
        {"what fits is not split", 255, 0, 512, 0, 16, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        lim.max_sectors = c.max_sectors;
        lim.chunk_sectors = c.chunk_sectors;
        lim.physical_block_size = c.physical_block_size;
        struct bio *bio = page_bio(REQ_OP_READ, c.start, c.pages), *rest;
        unsigned int nr_segs = 0;
        struct bio *front = split(bio, &rest, &nr_segs);
        ASSERT_NE(front, nullptr);
        if (!c.front_sectors) {
            EXPECT_EQ(front, bio);
            EXPECT_EQ(rest, nullptr);
            EXPECT_EQ(nr_segs, c.pages);
            end(front, nullptr);
            continue;
        }
        ASSERT_EQ(rest, bio);
        EXPECT_EQ(bio_sectors(front), c.front_sectors);
        EXPECT_TRUE(front->bi_opf & REQ_NOMERGE);
        EXPECT_EQ(front->bi_iter.bi_sector, c.start);
        EXPECT_EQ(rest->bi_iter.bi_sector, c.start + c.front_sectors);
        EXPECT_EQ(bio_sectors(rest), c.pages * 8 - c.front_sectors);
        EXPECT_EQ(nr_segs, (c.front_sectors * 512 + PAGE_SIZE - 1) / PAGE_SIZE);
        // The remainder completes its parent only after the front part.
        end(front, nullptr);
        EXPECT_EQ(ended, 0);
        end(nullptr, rest);
        EXPECT_EQ(ended, 1);
        ended = 0;
    }
}

TEST_F(SplitTest, DiscardSplitLeavesTheRestOnAGranularityBoundary)
{
    lim.discard_granularity = 4096;
    lim.max_discard_sectors = 300;
    blk_queue_max_discard_sectors(q, 300);
    struct bio *bio = bio_alloc(&bdev, 0, REQ_OP_DISCARD, GFP_KERNEL);
    bio->bi_iter.bi_sector = 5;
    bio->bi_iter.bi_size = 1000 * 512;
    bio->bi_end_io = nullptr;
    struct bio *rest;
    unsigned int nr_segs;
    struct bio *front = split(bio, &rest, &nr_segs);
    EXPECT_EQ(bio_sectors(front), 291u);
    EXPECT_EQ(rest->bi_iter.bi_sector, 296u);
    EXPECT_EQ(nr_segs, 1u);
    end(front, rest);
    bio_put(bio);
}

// Two vectors: a page-aligned 4 KiB one and a second one at the offset given.
struct bio *two_vec_bio(MqEnv *env, unsigned int off0, unsigned int len0, unsigned int off1, unsigned int len1,
                        blk_opf_t op = REQ_OP_READ)
{
    struct bio *bio = bio_alloc(&env->bdev, 2, op, GFP_KERNEL);
    struct page *a = alloc_pages(GFP_KERNEL, 1);
    struct page *b = alloc_pages(GFP_KERNEL, 1);
    env->pages.push_back(b);
    // a + 1 stays unused so that b is never physically after a.
    __bio_add_page(bio, a, len0, off0);
    __bio_add_page(bio, b, len1, off1);
    bio->bi_private = env;
    bio->bi_end_io = [](struct bio *bio) {
        auto *e = static_cast<MqEnv *>(bio->bi_private);
        e->ended++;
        e->last_status = bio->bi_status;
        __free_pages(bio->bi_io_vec[0].bv_page, 1);
        bio_put(bio);
    };
    return bio;
}

TEST_F(SplitTest, VirtualBoundaryGapSplitsBeforeTheVector)
{
    lim.virt_boundary_mask = 0xfff;
    struct bio *bio = two_vec_bio(this, 0, 4096, 512, 512), *rest;
    unsigned int nr_segs;
    struct bio *front = split(bio, &rest, &nr_segs);
    ASSERT_EQ(rest, bio);
    EXPECT_EQ(bio_sectors(front), 8u);
    EXPECT_EQ(nr_segs, 1u);
    end(front, rest);
    // A first vector off the boundary is no gap.
    bio = bio_alloc(&bdev, 1, REQ_OP_READ, GFP_KERNEL);
    struct page *p = alloc_pages(GFP_KERNEL, 1);
    __bio_add_page(bio, p, 1024, 512);
    front = split(bio, &rest, &nr_segs);
    EXPECT_EQ(front, bio);
    EXPECT_EQ(rest, nullptr);
    bio_put(bio);
    __free_pages(p, 1);
}

TEST_F(SplitTest, BiosThatCannotBeSplitAreEnded)
{
    struct {
        const char *what;
        blk_opf_t op;
        unsigned int logical_block_size;
        blk_status_t status;
    } cases[] = {
        {"a no-wait bio that needs a split", REQ_OP_READ | REQ_NOWAIT, 512, BLK_STS_AGAIN},
        // One segment allowed, and it is shorter than a logical block:
        // a split of 0 sectors cannot be made.
        {"a split that rounds down to nothing", REQ_OP_READ, 4096, BLK_STS_IOERR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        lim.max_segments = 1;
        lim.logical_block_size = c.logical_block_size;
        ended = 0;
        struct bio *bio = two_vec_bio(this, 0, 512, 0, 3584, c.op), *rest;
        unsigned int nr_segs;
        EXPECT_EQ(split(bio, &rest, &nr_segs), nullptr);
        EXPECT_EQ(rest, nullptr);
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(last_status, c.status);
    }
}

struct MergeTest : MqEnv {
    void SetUp() override
    {
        MqEnv::SetUp();
        make_queue();
    }
};

TEST_F(MergeTest, PluggedNeighboursMergeBackAndFront)
{
    struct blk_plug plug;
    blk_start_plug(&plug);
    submit_bio(page_bio(REQ_OP_WRITE, 16, 1));
    submit_bio(page_bio(REQ_OP_WRITE, 24, 1)); // back
    submit_bio(page_bio(REQ_OP_WRITE, 8, 1));  // front
    EXPECT_TRUE(issued.empty());
    blk_finish_plug(&plug);
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0].sector, 8u);
    EXPECT_EQ(issued[0].sectors, 24u);
    EXPECT_EQ(issued[0].segments, 3u);
    EXPECT_EQ(ended, 3);
}

TEST_F(MergeTest, RequestThatWouldOutgrowMaxSectorsStopsMerging)
{
    blk_queue_max_hw_sectors(q, 16);
    struct blk_plug plug;
    blk_start_plug(&plug);
    submit_bio(page_bio(REQ_OP_WRITE, 0, 1));
    submit_bio(page_bio(REQ_OP_WRITE, 8, 1));
    submit_bio(page_bio(REQ_OP_WRITE, 16, 1)); // too big for the first
    submit_bio(page_bio(REQ_OP_WRITE, 24, 1));
    blk_finish_plug(&plug);
    ASSERT_EQ(issued.size(), 2u);
    EXPECT_EQ(issued[0].sector, 16u); // the plug issues newest first
    EXPECT_EQ(issued[0].sectors, 16u);
    EXPECT_EQ(issued[1].sector, 0u);
    EXPECT_EQ(issued[1].sectors, 16u);
}

TEST_F(MergeTest, ReadAheadIntoAPlainRequestMakesAMixedMerge)
{
    hold = true;
    struct blk_plug plug;
    blk_start_plug(&plug);
    struct bio *plain = page_bio(REQ_OP_READ, 0, 1);
    struct bio *ahead = page_bio(REQ_OP_READ | REQ_RAHEAD, 8, 1);
    submit_bio(plain);
    submit_bio(ahead);
    blk_finish_plug(&plug);
    ASSERT_EQ(held.size(), 1u);
    struct request *rq = held[0];
    EXPECT_TRUE(rq->rq_flags & RQF_MIXED_MERGE);
    EXPECT_EQ(rq->cmd_flags & REQ_FAILFAST_MASK, 0u);
    EXPECT_EQ(ahead->bi_opf & REQ_FAILFAST_MASK, (blk_opf_t)REQ_FAILFAST_MASK);
    // Partial completion: the fail-fast bits follow the remaining bio.
    EXPECT_TRUE(blk_update_request(rq, BLK_STS_OK, 4096));
    EXPECT_EQ(rq->cmd_flags & REQ_FAILFAST_MASK, (blk_opf_t)REQ_FAILFAST_MASK);
    EXPECT_EQ(blk_rq_pos(rq), 8u);
    EXPECT_EQ(ended, 1);
}

TEST_F(MergeTest, SubmissionChecksEndBadBios)
{
    struct {
        const char *what;
        blk_opf_t op;
        sector_t sector;
        unsigned int pages;
        blk_status_t status;
        bool reaches_driver;
    } cases[] = {
        {"8 sectors at the last 8", REQ_OP_READ, 2048 - 8, 1, BLK_STS_OK, true},
        {"8 sectors one sector later", REQ_OP_READ, 2048 - 7, 1, BLK_STS_IOERR, false},
        {"FUA on a read", REQ_OP_READ | REQ_FUA, 0, 1, BLK_STS_IOERR, false},
        {"an empty flush without a write cache", REQ_OP_WRITE | REQ_PREFLUSH, 0, 0, BLK_STS_OK, false},
        {"a discard the queue cannot do", REQ_OP_DISCARD, 0, 0, BLK_STS_NOTSUPP, false},
        {"a zone operation", REQ_OP_ZONE_RESET, 0, 0, BLK_STS_NOTSUPP, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        issued.clear();
        ended = 0;
        struct bio *bio = page_bio(c.op, c.sector, c.pages);
        if (op_is_discard(c.op))
            bio->bi_iter.bi_size = 4096;
        submit_bio(bio);
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(last_status, c.status);
        EXPECT_EQ(!issued.empty(), c.reaches_driver);
    }
}

// One bio of the given pages; both vectors of an order-1 block touch.
struct bio *block_bio(MqEnv *env, sector_t sector, struct page *page, unsigned int len)
{
    struct bio *bio = bio_alloc(&env->bdev, 1, REQ_OP_WRITE, GFP_KERNEL);
    bio->bi_iter.bi_sector = sector;
    __bio_add_page(bio, page, len, 0);
    bio->bi_private = env;
    bio->bi_end_io = [](struct bio *bio) {
        static_cast<MqEnv *>(bio->bi_private)->ended++;
        bio_put(bio);
    };
    return bio;
}

TEST_F(MergeTest, MappingJoinsContiguousBiosAndCutsLongSegments)
{
    struct page *pages = alloc_pages(GFP_KERNEL, 2);
    hold = true;
    struct blk_plug plug;
    blk_start_plug(&plug);
    submit_bio(block_bio(this, 0, pages, PAGE_SIZE));
    submit_bio(block_bio(this, 8, pages + 1, PAGE_SIZE));
    blk_finish_plug(&plug);
    blk_queue_max_segment_size(q, 4096);
    submit_bio(block_bio(this, 64, pages + 2, 2 * PAGE_SIZE));
    ASSERT_EQ(held.size(), 2u);

    struct scatterlist sg[4];
    sg_init_table(sg, 4);
    struct scatterlist *last = nullptr;
    // Two bios, physically back to back: one entry.
    blk_queue_max_segment_size(q, 65536);
    EXPECT_EQ(__blk_rq_map_sg(q, held[0], sg, &last), 1);
    EXPECT_EQ(sg[0].length, 2 * PAGE_SIZE);
    EXPECT_TRUE(sg_is_last(&sg[0]));
    // One 8 KiB vector on a queue of 4 KiB segments: two entries.
    blk_queue_max_segment_size(q, 4096);
    sg_init_table(sg, 4);
    last = nullptr;
    EXPECT_EQ(__blk_rq_map_sg(q, held[1], sg, &last), 2);
    EXPECT_EQ(sg_page(&sg[0]), pages + 2);
    EXPECT_EQ(sg_page(&sg[1]), pages + 3);
    EXPECT_EQ(sg[1].offset, 0u);
    EXPECT_EQ(last, &sg[1]);
    for (struct request *rq : held)
        blk_mq_end_request(rq, BLK_STS_OK);
    held.clear();
    __free_pages(pages, 2);
}

TEST(BlkStatus, ConversionTable)
{
    EXPECT_EQ(errno_to_blk_status(-ENOMEM), BLK_STS_RESOURCE);
    EXPECT_EQ(errno_to_blk_status(-EPERM), BLK_STS_IOERR);
    EXPECT_EQ(errno_to_blk_status(0), BLK_STS_OK);
    EXPECT_EQ(blk_status_to_errno(BLK_STS_ZONE_RESOURCE), 0);
    EXPECT_EQ(blk_status_to_str(BLK_STS_ZONE_RESOURCE), nullptr);
    EXPECT_STREQ(blk_status_to_str(19), "<null>");
    EXPECT_EQ(blk_status_to_errno(19), -EIO);
    EXPECT_STREQ(blk_op_str(REQ_OP_WRITE_ZEROES), "WRITE_ZEROES");
    EXPECT_STREQ(blk_op_str(static_cast<enum req_op>(4)), "UNKNOWN");
}

} // namespace
