#include <gtest/gtest.h>
#include <norix/workqueue.h>

namespace {

struct counted_work {
    struct work_struct work;
    int runs = 0;
    struct work_struct *then = nullptr; // queued by the callback
};

void count_run(struct work_struct *w)
{
    auto *c = container_of(w, struct counted_work, work);
    EXPECT_FALSE(work_pending(w)); // pending is cleared before the callback
    c->runs++;
    if (c->then)
        schedule_work(c->then);
}

TEST(BootWorkqueue, PendingItemIsQueuedOnceAndRunsOnFlush)
{
    counted_work a;
    INIT_WORK(&a.work, count_run);
    EXPECT_EQ((unsigned long)atomic_long_read(&a.work.data), WORK_STRUCT_NO_POOL);
    EXPECT_TRUE(schedule_work(&a.work));
    EXPECT_FALSE(schedule_work(&a.work));
    EXPECT_TRUE(work_pending(&a.work));
    EXPECT_EQ(a.runs, 0); // never run inside queueing
    EXPECT_TRUE(flush_work(&a.work));
    EXPECT_EQ(a.runs, 1);
    EXPECT_FALSE(flush_work(&a.work));
    EXPECT_EQ((unsigned long)atomic_long_read(&a.work.data), WORK_STRUCT_NO_POOL);
}

TEST(BootWorkqueue, CancelDropsAndFlushAllRunsChainedItems)
{
    counted_work a, b, c;
    INIT_WORK(&a.work, count_run);
    INIT_WORK(&b.work, count_run);
    INIT_WORK(&c.work, count_run);
    EXPECT_FALSE(cancel_work_sync(&a.work));
    schedule_work(&a.work);
    EXPECT_TRUE(cancel_work_sync(&a.work));
    EXPECT_FALSE(work_pending(&a.work));

    b.then = &c.work; // b's callback queues c; one flush runs both
    schedule_work(&a.work);
    schedule_work(&b.work);
    flush_scheduled_work();
    EXPECT_EQ(a.runs, 1);
    EXPECT_EQ(b.runs, 1);
    EXPECT_EQ(c.runs, 1);
    EXPECT_FALSE(work_pending(&c.work));
}

} // namespace
