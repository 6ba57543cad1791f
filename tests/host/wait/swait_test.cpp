// Simple wait queues: arrival order, one or all woken, the lock dropped
// between the wake-ups of swake_up_all, and leaving without the lock.
#include <norix/swait.h>
#include <norix/errno.h>
#include <host/layer.h>
#include <gtest/gtest.h>

namespace {

struct SwaitQueue : ::testing::Test {
    struct swait_queue_head q;
    // Waiters that are never scheduled: a task each, asleep once queued.
    struct task_struct tasks[5] = {};
    struct swait_queue waits[5];
    void SetUp() override { init_swait_queue_head(&q); }
    void queue(int i)
    {
        host_current_task = &tasks[i];
        INIT_LIST_HEAD(&waits[i].task_list);
        prepare_to_swait_exclusive(&q, &waits[i], TASK_UNINTERRUPTIBLE);
        host_current_task = nullptr;
    }
    unsigned acquisitions() const { return q.lock.raw_lock.tickets.next; }
};

TEST_F(SwaitQueue, WakeOneInArrivalOrder)
{
    swake_up_one(&q); // empty: nothing
    for (int i = 0; i < 3; i++)
        queue(i);
    for (int i = 0; i < 3; i++) {
        swake_up_one(&q);
        for (int j = 0; j < 3; j++)
            EXPECT_EQ(tasks[j].__state, j <= i ? (unsigned)TASK_RUNNING : (unsigned)TASK_UNINTERRUPTIBLE);
        EXPECT_TRUE(list_empty(&waits[i].task_list));
    }
    EXPECT_FALSE(swait_active(&q));
}

TEST_F(SwaitQueue, WakeAllDropsTheLockBetweenWakeUps)
{
    for (int i = 0; i < 5; i++)
        queue(i);
    unsigned before = acquisitions();
    swake_up_all(&q);
    EXPECT_EQ(acquisitions() - before, 5u); // released four times in between
    for (auto &t : tasks)
        EXPECT_EQ(t.__state, (unsigned)TASK_RUNNING);
    EXPECT_FALSE(swait_active(&q));

    for (int i = 0; i < 5; i++)
        queue(i);
    raw_spin_lock_irq(&q.lock);
    swake_up_all_locked(&q);
    raw_spin_unlock_irq(&q.lock);
    EXPECT_FALSE(swait_active(&q));
}

TEST_F(SwaitQueue, SignalsAndLeaving)
{
    struct task_struct me {};
    host_current_task = &me;
    struct swait_queue w;
    INIT_LIST_HEAD(&w.task_list);

    host_set_signal_pending(&me, 1);
    EXPECT_EQ(prepare_to_swait_event(&q, &w, TASK_INTERRUPTIBLE), -ERESTARTSYS);
    EXPECT_FALSE(swait_active(&q));
    EXPECT_EQ(prepare_to_swait_event(&q, &w, TASK_UNINTERRUPTIBLE), 0);
    EXPECT_TRUE(swait_active(&q));
    EXPECT_EQ(me.__state, (unsigned)TASK_UNINTERRUPTIBLE);
    host_set_signal_pending(&me, 0);

    // The waker unlinked it: leaving takes no lock.
    swake_up_one(&q);
    unsigned before = acquisitions();
    finish_swait(&q, &w);
    EXPECT_EQ(acquisitions(), before);
    EXPECT_EQ(me.__state, (unsigned)TASK_RUNNING);

    // Still queued: leaving unlinks it under the lock.
    prepare_to_swait_exclusive(&q, &w, TASK_INTERRUPTIBLE);
    finish_swait(&q, &w);
    EXPECT_EQ(acquisitions(), before + 2);
    EXPECT_FALSE(swait_active(&q));
    host_current_task = nullptr;
}

} // namespace
