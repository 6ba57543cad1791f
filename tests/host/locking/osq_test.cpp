// The optimistic-spin queue with real per-CPU nodes: each thread plays its
// own CPU.
#include <norix/mutex.h>
#include <norix/sched.h>
#include <host/layer.h>
#include "lock_test_util.h"

namespace {

TEST(Osq, EmptyQueueAtOnceThenHandOver)
{
    struct optimistic_spin_queue q = OSQ_LOCK_UNLOCKED;
    test_task t0, t1;
    host_current_task = &t0;
    host_set_cpu(0);
    EXPECT_TRUE(osq_lock(&q));
    EXPECT_EQ(atomic_read(&q.tail), 1);

    std::atomic<int> got{-1};
    std::thread other = task_thread(&t1, [&] {
        host_set_cpu(1);
        got = osq_lock(&q);
        if (got)
            osq_unlock(&q);
    });
    ASSERT_TRUE(eventually([&] { return atomic_read(&q.tail) == 2; }));
    osq_unlock(&q);
    other.join();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(atomic_read(&q.tail), 0);
    host_current_task = nullptr;
}

// A queued spinner that must reschedule leaves, and the tail points back
// at its predecessor.
TEST(Osq, SpinnerThatMustRescheduleLeaves)
{
    struct optimistic_spin_queue q = OSQ_LOCK_UNLOCKED;
    test_task t0, t1;
    host_current_task = &t0;
    host_set_cpu(0);
    ASSERT_TRUE(osq_lock(&q));

    std::atomic<int> got{-1};
    std::thread other = task_thread(&t1, [&] {
        host_set_cpu(1);
        got = osq_lock(&q);
    });
    ASSERT_TRUE(eventually([&] { return atomic_read(&q.tail) == 2; }));
    __atomic_or_fetch(&t1.thread_info.flags, 1UL << TIF_NEED_RESCHED, __ATOMIC_SEQ_CST);
    other.join();
    EXPECT_EQ(got, 0);
    EXPECT_EQ(atomic_read(&q.tail), 1);
    osq_unlock(&q);
    EXPECT_EQ(atomic_read(&q.tail), 0);
    host_current_task = nullptr;
}

} // namespace
