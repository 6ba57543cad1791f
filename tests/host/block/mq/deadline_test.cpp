// mq-deadline's order: directions, batches in sector order, expiry,
// head insertion, and its tunables.
#include "mq_env.h"
#include <norix/jiffies.h>

namespace {

struct DeadlineTest : MqEnv {
    struct elevator_queue *e = nullptr;
    struct blk_mq_hw_ctx *hctx = nullptr;

    void SetUp() override
    {
        MqEnv::SetUp();
        jiffies = 100000;
        make_queue(64);
        attach_deadline();
        e = q->elevator;
        hctx = static_cast<struct blk_mq_hw_ctx *>(xa_load(&q->hctx_table, 0));
    }
    void TearDown() override
    {
        while (struct request *rq = e->type->ops.dispatch_request(hctx))
            blk_mq_free_request(rq);
        MqEnv::TearDown();
    }
    struct request *insert(blk_opf_t op, sector_t sector, blk_insert_t flags = 0)
    {
        struct request *rq = blk_mq_alloc_request(q, op, 0);
        EXPECT_FALSE(IS_ERR(rq));
        rq->__sector = sector;
        rq->__data_len = 4096;
        LIST_HEAD(list);
        list_add(&rq->queuelist, &list);
        e->type->ops.insert_requests(hctx, &list, flags);
        return rq;
    }
    // Dispatches and frees; returns the start sectors in order.
    std::vector<sector_t> drain()
    {
        std::vector<sector_t> order;
        while (struct request *rq = e->type->ops.dispatch_request(hctx)) {
            order.push_back(blk_rq_pos(rq) + (op_is_write(rq->cmd_flags) ? 100000 : 0));
            blk_mq_free_request(rq);
        }
        return order;
    }
    ssize_t store(const char *name, const char *value)
    {
        for (struct elv_fs_entry *a = e->type->elevator_attrs; a->attr.name; a++)
            if (!strcmp(a->attr.name, name))
                return a->store(e, value, strlen(value));
        return -ENOENT;
    }
    std::string show(const char *name)
    {
        char page[64] = {};
        for (struct elv_fs_entry *a = e->type->elevator_attrs; a->attr.name; a++)
            if (!strcmp(a->attr.name, name))
                a->show(e, page);
        return page;
    }
};

// Writes print 100000 above their sector.
constexpr sector_t W = 100000;

TEST_F(DeadlineTest, ReadsArePreferredButWritesStarveOnlyTwice)
{
    ASSERT_EQ(store("fifo_batch", "1"), 1);
    for (sector_t s = 0; s < 4; s++) {
        insert(REQ_OP_READ, 1000 + s * 100);
        insert(REQ_OP_WRITE, 5000 + s * 100);
    }
    // The scheduler starts as if a write batch were under way; from then
    // on the choices go read, read, write.
    EXPECT_EQ(drain(), (std::vector<sector_t>{W + 5000, 1000, 1100, W + 5100, 1200, 1300, W + 5200, W + 5300}));
}

TEST_F(DeadlineTest, BatchGoesInSectorOrderUntilTheFifoHeadExpires)
{
    insert(REQ_OP_READ, 300);
    insert(REQ_OP_READ, 100);
    insert(REQ_OP_READ, 200);
    EXPECT_EQ(drain(), (std::vector<sector_t>{100, 200, 300}));

    insert(REQ_OP_READ, 500);
    jiffies += 51; // past the 500 ms read expiry of the first
    insert(REQ_OP_READ, 100);
    EXPECT_EQ(drain(), (std::vector<sector_t>{500, 100}));
}

TEST_F(DeadlineTest, HeadInsertedRequestGoesFirst)
{
    insert(REQ_OP_READ, 100);
    insert(REQ_OP_READ, 900, BLK_MQ_INSERT_HEAD);
    EXPECT_EQ(drain(), (std::vector<sector_t>{900, 100}));
}

TEST_F(DeadlineTest, TunablesClampAndConvert)
{
    struct {
        const char *file, *value;
        ssize_t result;
        const char *shown;
    } cases[] = {
        {"read_expire", "-5", 2, "0\n"},
        {"read_expire", "1", 1, "10\n"},
        {"read_expire", "abc", -EINVAL, "10\n"},
        {"front_merges", "7", 1, "1\n"},
        {"async_depth", "0", 1, "1\n"},
        {"writes_starved", "-1", 2, "-1\n"},
        {"fifo_batch", "0x10", 4, "16\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " <- " << c.value);
        EXPECT_EQ(store(c.file, c.value), c.result);
        EXPECT_EQ(show(c.file), c.shown);
    }
}

TEST_F(DeadlineTest, SchedulerListingShowsTheAttachedOne)
{
    char page[128];
    elv_iosched_show(q, page);
    EXPECT_STREQ(page, "none [mq-deadline] \n");
}

} // namespace
