// Flush and FUA sequencing against what a device with and without a
// volatile write cache (and with and without FUA) must be sent.
#include "../mq/mq_env.h"
#include <norix/jiffies.h>
#include <string>

namespace {

struct FlushTest : MqEnv {
    void SetUp() override
    {
        MqEnv::SetUp();
        make_queue();
    }
    // The requeue work never runs by itself here.
    void drain()
    {
        while (!list_empty(&q->requeue_list) || !list_empty(&q->flush_list))
            blk_mq_requeue_work(&q->requeue_work.work);
    }
    void submit(blk_opf_t op, unsigned int pages)
    {
        submit_bio(page_bio(op, 64 * issued_bios++, pages));
        drain();
    }
    // Ends the held request at index i with status.
    void complete_held(size_t i, blk_status_t status = BLK_STS_OK)
    {
        struct request *rq = held[i];
        held.erase(held.begin() + (long)i);
        blk_mq_end_request(rq, status);
        drain();
    }
    // What the driver saw: W for a write, F for a flush, a "+" for FUA.
    std::string seen() const
    {
        std::string s;
        for (const auto &rq : issued) {
            s += rq.op == REQ_OP_FLUSH ? "F" : rq.op == REQ_OP_WRITE ? "W" : "?";
            if (rq.flags & REQ_FUA)
                s += "+";
        }
        return s;
    }
    // Everything still in a sequence is driven to its end first.
    void TearDown() override
    {
        hold = false;
        drain();
        while (!held.empty())
            complete_held(0);
        MqEnv::TearDown();
    }
    unsigned int issued_bios = 0;
};

struct sequence_case {
    bool wc, fua;
    blk_opf_t flags;
    unsigned int pages;
    const char *seen;
};

TEST_F(FlushTest, RequestsBecomeTheStepsTheCacheNeeds)
{
    const sequence_case cases[] = {
        {true, false, REQ_PREFLUSH, 0, "F"},
        {true, false, REQ_PREFLUSH, 1, "FW"},
        {true, false, REQ_FUA, 1, "WF"},
        {true, false, REQ_PREFLUSH | REQ_FUA, 1, "FWF"},
        {true, true, REQ_PREFLUSH, 0, "F"},
        {true, true, REQ_FUA, 1, "W+"},
        {true, true, REQ_PREFLUSH | REQ_FUA, 1, "FW+"},
        {false, false, REQ_PREFLUSH, 0, ""},
        {false, false, REQ_PREFLUSH | REQ_FUA, 1, "W"},
        {false, true, REQ_FUA, 1, "W"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.wc ? "write cache" : "no cache") + (c.fua ? ", FUA" : "") + ", expect " + c.seen);
        blk_queue_write_cache(q, c.wc, c.fua);
        issued.clear();
        ended = 0;
        submit(REQ_OP_WRITE | c.flags, c.pages);
        EXPECT_EQ(seen(), c.seen);
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(last_status, BLK_STS_OK);
    }
}

TEST_F(FlushTest, ConcurrentFuaWritesShareOnePostFlushOnTheFirstWritesTag)
{
    blk_queue_write_cache(q, true, false);
    hold = true;
    submit(REQ_OP_WRITE | REQ_FUA, 1);
    submit(REQ_OP_WRITE | REQ_FUA, 1);
    ASSERT_EQ(seen(), "WW");
    int first_tag = issued[0].tag;
    // The flush waits for the other write's data to join it.
    complete_held(0);
    EXPECT_EQ(seen(), "WW");
    complete_held(0);
    ASSERT_EQ(seen(), "WWF");
    EXPECT_EQ(issued[2].tag, first_tag);
    EXPECT_EQ(ended, 0);
    // Borrowing the tag did not count an extra active request.
    auto *hctx = static_cast<struct blk_mq_hw_ctx *>(xa_load(&q->hctx_table, 0));
    EXPECT_EQ(atomic_read(&hctx->nr_active), 0);
    complete_held(0);
    EXPECT_EQ(ended, 2);
    EXPECT_TRUE(held.empty());
}

TEST_F(FlushTest, WaitersDuringAFlushShareTheNextOne)
{
    blk_queue_write_cache(q, true, false);
    hold = true;
    submit(REQ_OP_WRITE | REQ_PREFLUSH, 0);
    ASSERT_EQ(seen(), "F");
    for (int i = 0; i < 10; i++)
        submit(REQ_OP_WRITE | REQ_PREFLUSH, 0);
    EXPECT_EQ(seen(), "F");
    complete_held(0);
    EXPECT_EQ(ended, 1);
    ASSERT_EQ(seen(), "FF");
    complete_held(0);
    EXPECT_EQ(ended, 11);
}

TEST_F(FlushTest, PendingFlushWaitsForSequenceDataAtMostFiveSeconds)
{
    blk_queue_write_cache(q, true, false);
    hold = true;
    submit(REQ_OP_WRITE | REQ_FUA, 1);
    submit(REQ_OP_WRITE | REQ_FUA, 1);
    submit(REQ_OP_WRITE | REQ_PREFLUSH, 0);
    EXPECT_EQ(seen(), "WW");
    jiffies += 5 * HZ + 1;
    // The first step to complete after that issues the flush, although
    // the other write's data is still with the driver.
    complete_held(0);
    EXPECT_EQ(seen(), "WWF");
    EXPECT_EQ(held.size(), 2u);
}

TEST_F(FlushTest, FailedFlushEndsItsWaitersWithoutTheirData)
{
    blk_queue_write_cache(q, true, false);
    hold = true;
    submit(REQ_OP_WRITE | REQ_PREFLUSH, 1);
    ASSERT_EQ(seen(), "F");
    complete_held(0, BLK_STS_IOERR);
    EXPECT_EQ(seen(), "F");
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(last_status, BLK_STS_IOERR);
}

TEST_F(FlushTest, IssueFlushWithoutCacheSendsNothing)
{
    blk_queue_write_cache(q, false, false);
    EXPECT_EQ(blkdev_issue_flush(&bdev), 0);
    EXPECT_TRUE(issued.empty());
}

} // namespace
