// Kyber over the host request path: domains and their tokens, batches
// across domains, requests held mergeable while a pool is empty, latency
// buckets, percentiles and the pool adjustments of the timer.
#include "../mq/mq_env.h"
#include "../../../../block/kyber-iosched.h"
#include <norix/jiffies.h>

namespace {

struct KyberTest : MqEnv {
    struct elevator_queue *e = nullptr;
    struct blk_mq_hw_ctx *hctx = nullptr;
    struct kyber_queue_data *kqd = nullptr;
    struct kyber_hctx_data *khd = nullptr;

    void SetUp() override
    {
        MqEnv::SetUp();
        static bool registered;
        if (!registered) {
            ASSERT_EQ(kyber_init(), 0);
            registered = true;
        }
        jiffies = 100000;
        make_queue(64);
        struct elevator_type *type = elevator_find_get(q, "kyber");
        ASSERT_NE(type, nullptr);
        ASSERT_EQ(blk_mq_init_sched(q, type), 0);
        e = q->elevator;
        hctx = static_cast<struct blk_mq_hw_ctx *>(xa_load(&q->hctx_table, 0));
        kqd = static_cast<struct kyber_queue_data *>(e->elevator_data);
        khd = static_cast<struct kyber_hctx_data *>(hctx->sched_data);
    }
    void TearDown() override
    {
        for (struct request *rq : out)
            blk_mq_free_request(rq);
        while (struct request *rq = e->type->ops.dispatch_request(hctx))
            blk_mq_free_request(rq);
        MqEnv::TearDown();
    }
    std::vector<struct request *> out;
    struct request *insert(blk_opf_t op, sector_t sector)
    {
        struct request *rq = blk_mq_alloc_request(q, op, 0);
        EXPECT_FALSE(IS_ERR(rq));
        rq->__sector = sector;
        rq->__data_len = 4096;
        LIST_HEAD(list);
        list_add(&rq->queuelist, &list);
        e->type->ops.insert_requests(hctx, &list, 0);
        return rq;
    }
    // Dispatches up to n requests, keeping them (and their tokens); the
    // operations in order, R, W, D or O.
    std::string dispatch(int n = 1000)
    {
        std::string ops;
        while (n-- > 0) {
            struct request *rq = e->type->ops.dispatch_request(hctx);
            if (!rq)
                break;
            out.push_back(rq);
            switch (req_op(rq)) {
            case REQ_OP_READ: ops += 'R'; break;
            case REQ_OP_WRITE: ops += 'W'; break;
            case REQ_OP_DISCARD: ops += 'D'; break;
            default: ops += 'O'; break;
            }
        }
        return ops;
    }
    unsigned int depth(unsigned int domain) { return kqd->domain_tokens[domain].sb.depth; }
    unsigned int tokens_in_use(unsigned int domain) { return sbitmap_weight(&kqd->domain_tokens[domain].sb); }
    // Samples straight into the summed histogram, as the timer's flush would.
    void samples(unsigned int domain, unsigned int type, unsigned int bucket, unsigned int n)
    {
        kqd->latency_buckets[domain][type][bucket] += n;
    }
};

TEST(KyberBuckets, QuartersOfTheTargetUpToSevenFourths)
{
    struct {
        u64 target, latency;
        unsigned int bucket;
    } cases[] = {
        {2000000, 0, 0},       {2000000, 1, 0},        {2000000, 500000, 0},  {2000000, 500001, 1},
        {2000000, 2000000, 3}, {2000000, 2000001, 4},  {2000000, 3500000, 6}, {2000000, 3500001, 7},
        {2000000, ~0ULL, 7},   // a target of 0 makes everything of 8 ns or more the worst bucket
        {0, 7, 6},             {0, 8, 7},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kyber_latency_bucket(c.target, c.latency), c.bucket) << c.target << " " << c.latency;
}

TEST_F(KyberTest, ReadBatchOfSixteenThenTheOtherDomainsInTurn)
{
    EXPECT_FALSE(blk_queue_flag(q, QUEUE_FLAG_SQ_SCHED)) << "dispatch per hardware queue";
    for (int i = 0; i < 20; i++)
        insert(REQ_OP_READ, 100 + 8 * i);
    for (int i = 0; i < 3; i++)
        insert(REQ_OP_WRITE, 1000 + 8 * i);
    insert(REQ_OP_DISCARD, 2000);
    insert(REQ_OP_WRITE_ZEROES, 0);
    EXPECT_TRUE(e->type->ops.has_work(hctx));
    EXPECT_EQ(dispatch(), std::string(16, 'R') + "WWWDO" + "RRRR");
    EXPECT_FALSE(e->type->ops.has_work(hctx));
    EXPECT_EQ(tokens_in_use(KYBER_READ), 20u);
    EXPECT_EQ(tokens_in_use(KYBER_OTHER), 1u);

    // Finishing gives every token back.
    for (struct request *rq : out)
        blk_mq_free_request(rq);
    out.clear();
    for (unsigned int d = 0; d < KYBER_NUM_DOMAINS; d++)
        EXPECT_EQ(tokens_in_use(d), 0u) << d;
}

TEST_F(KyberTest, EmptyWritePoolHoldsWritesMergeableWhileReadsGoOn)
{
    sbitmap_queue_resize(&kqd->domain_tokens[KYBER_WRITE], 2);
    insert(REQ_OP_WRITE, 1000);
    insert(REQ_OP_WRITE, 1064);
    EXPECT_EQ(dispatch(), "WW");
    insert(REQ_OP_WRITE, 1128);
    insert(REQ_OP_WRITE, 1192);
    insert(REQ_OP_READ, 10);
    insert(REQ_OP_READ, 20);
    EXPECT_EQ(dispatch(), "RR") << "writes wait for tokens, reads do not";
    EXPECT_EQ(dispatch(), "");
    EXPECT_TRUE(e->type->ops.has_work(hctx));
    // The waiting writes stay in the software queue, where bios can still
    // merge with them, and the queue waits for a write token.
    EXPECT_TRUE(list_empty(&khd->rqs[KYBER_WRITE]));
    EXPECT_TRUE(sbitmap_any_bit_set(&khd->kcq_map[KYBER_WRITE]));
    EXPECT_FALSE(list_empty(&khd->domain_wait[KYBER_WRITE].wait.entry));

    // A freed write token ends the wait and lets one write go.
    struct request *first = out[0];
    out.erase(out.begin());
    blk_mq_free_request(first);
    EXPECT_TRUE(list_empty(&khd->domain_wait[KYBER_WRITE].wait.entry));
    EXPECT_EQ(dispatch(), "W");
    EXPECT_EQ(blk_rq_pos(out.back()), 1128u);
    EXPECT_EQ(dispatch(), "");
}

TEST_F(KyberTest, LimitDepthOnlyForAsynchronousOperations)
{
    struct blk_mq_alloc_data data = {};
    data.q = q;
    data.hctx = hctx;
    e->type->ops.limit_depth(REQ_OP_WRITE, &data);
    unsigned int shift = hctx->sched_tags->bitmap_tags.sb.shift;
    EXPECT_EQ(data.shallow_depth, (1u << shift) * 75 / 100);
    EXPECT_EQ(kqd->async_depth, data.shallow_depth);
    for (blk_opf_t sync : {blk_opf_t(REQ_OP_READ), REQ_OP_WRITE | REQ_SYNC, REQ_OP_WRITE | REQ_FUA,
                           REQ_OP_WRITE | REQ_PREFLUSH}) {
        data.shallow_depth = 0;
        e->type->ops.limit_depth(sync, &data);
        EXPECT_EQ(data.shallow_depth, 0u) << sync;
    }
}

TEST_F(KyberTest, CompletionSamplesBothLatenciesExceptForOtherRequests)
{
    insert(REQ_OP_READ, 8);
    insert(REQ_OP_WRITE_ZEROES, 0);
    ASSERT_EQ(dispatch(), "RO");
    out[0]->start_time_ns = 1000;
    out[0]->io_start_time_ns = 1000 + 2000000 - 600000;
    kqd->timer.expires = 0;
    e->type->ops.completed_request(out[0], 1000 + 2000000);
    EXPECT_EQ(kqd->timer.expires, jiffies + HZ / 10) << "the adjustment comes within 100 ms";
    e->type->ops.completed_request(out[1], 1000 + 2000000);
    kyber_timer_fn(&kqd->timer);  // moves the per-CPU samples; too few to act on
    EXPECT_EQ(kqd->latency_buckets[KYBER_READ][KYBER_TOTAL_LATENCY][3], 1u) << "exactly the target: good";
    EXPECT_EQ(kqd->latency_buckets[KYBER_READ][KYBER_IO_LATENCY][1], 1u);
    unsigned int others = 0;
    for (unsigned int d = KYBER_WRITE; d < KYBER_OTHER; d++)
        for (unsigned int b = 0; b < KYBER_LATENCY_BUCKETS; b++)
            others += kqd->latency_buckets[d][0][b] + kqd->latency_buckets[d][1][b];
    EXPECT_EQ(others, 0u) << "the write-zeroes gave no sample";
}

TEST_F(KyberTest, PercentileWaitsForFiveHundredSamplesOrOneSecond)
{
    samples(KYBER_WRITE, KYBER_TOTAL_LATENCY, 2, 10);
    EXPECT_EQ(calculate_percentile(kqd, KYBER_WRITE, KYBER_TOTAL_LATENCY, 99), -1);
    jiffies += HZ - 1;
    EXPECT_EQ(calculate_percentile(kqd, KYBER_WRITE, KYBER_TOTAL_LATENCY, 99), -1) << "not at the timeout yet";
    jiffies += 1;
    EXPECT_EQ(calculate_percentile(kqd, KYBER_WRITE, KYBER_TOTAL_LATENCY, 99), 2);
    EXPECT_EQ(calculate_percentile(kqd, KYBER_WRITE, KYBER_TOTAL_LATENCY, 99), -1) << "the buckets were cleared";

    // 500 samples are enough at once: 495 good, 5 in bucket 6, so p99 is
    // the last good bucket and p100 bucket 6.
    samples(KYBER_READ, KYBER_TOTAL_LATENCY, 0, 495);
    samples(KYBER_READ, KYBER_TOTAL_LATENCY, 6, 5);
    EXPECT_EQ(calculate_percentile(kqd, KYBER_READ, KYBER_TOTAL_LATENCY, 99), 0);
    samples(KYBER_READ, KYBER_TOTAL_LATENCY, 0, 495);
    samples(KYBER_READ, KYBER_TOTAL_LATENCY, 6, 5);
    EXPECT_EQ(calculate_percentile(kqd, KYBER_READ, KYBER_TOTAL_LATENCY, 100), 6);
}

TEST_F(KyberTest, CongestionThrottlesGoodDomainsOnceAndGrowsBadOnes)
{
    // Reads do well (p99 bucket 0); writes' I/O latency is bad (p90 bucket
    // 5), so the device is congested.
    samples(KYBER_READ, KYBER_TOTAL_LATENCY, 0, 500);
    samples(KYBER_WRITE, KYBER_IO_LATENCY, 5, 500);
    samples(KYBER_WRITE, KYBER_TOTAL_LATENCY, 5, 500);
    sbitmap_queue_resize(&kqd->domain_tokens[KYBER_WRITE], 64);
    kyber_timer_fn(&kqd->timer);
    EXPECT_EQ(depth(KYBER_READ), 64u) << "256 x 1/4";
    EXPECT_EQ(depth(KYBER_WRITE), 96u) << "64 x 6/4";
    EXPECT_EQ(depth(KYBER_DISCARD), 64u) << "no samples: untouched";

    // Congested again without new read samples: the read pool stays.
    samples(KYBER_WRITE, KYBER_IO_LATENCY, 5, 500);
    kyber_timer_fn(&kqd->timer);
    EXPECT_EQ(depth(KYBER_READ), 64u);

    // A calm p99 of bucket 1 is remembered and used by the next congestion.
    samples(KYBER_READ, KYBER_TOTAL_LATENCY, 1, 500);
    kyber_timer_fn(&kqd->timer);
    EXPECT_EQ(depth(KYBER_READ), 64u) << "not congested, target met";
    samples(KYBER_WRITE, KYBER_IO_LATENCY, 7, 500);
    kyber_timer_fn(&kqd->timer);
    EXPECT_EQ(depth(KYBER_READ), 32u) << "64 x 2/4";
    // Growth never passes the domain's full depth.
    samples(KYBER_WRITE, KYBER_TOTAL_LATENCY, 7, 500);
    kyber_timer_fn(&kqd->timer);
    EXPECT_EQ(depth(KYBER_WRITE), 128u);
}

TEST_F(KyberTest, LatencyTargetTunables)
{
    struct elv_fs_entry *attrs = e->type->elevator_attrs;
    ASSERT_STREQ(attrs[0].attr.name, "read_lat_nsec");
    ASSERT_STREQ(attrs[1].attr.name, "write_lat_nsec");
    EXPECT_EQ(attrs[0].attr.mode, 0644);
    char page[64] = {};
    attrs[0].show(e, page);
    EXPECT_STREQ(page, "2000000\n");
    attrs[1].show(e, page);
    EXPECT_STREQ(page, "10000000\n");
    EXPECT_EQ(attrs[0].store(e, "0\n", 2), 2);
    EXPECT_EQ(kqd->latency_targets[KYBER_READ], 0u);
    EXPECT_EQ(attrs[1].store(e, "18446744073709551615", 20), 20);
    EXPECT_EQ(kqd->latency_targets[KYBER_WRITE], ~0ULL);
    EXPECT_EQ(attrs[1].store(e, "-1", 2), -EINVAL);
    EXPECT_EQ(attrs[1].store(e, "ten", 3), -EINVAL);
    EXPECT_EQ(kqd->latency_targets[KYBER_WRITE], ~0ULL) << "a refused value changes nothing";
    EXPECT_EQ(attrs[2].attr.name, nullptr) << "no file for the discard target";
}

} // namespace
