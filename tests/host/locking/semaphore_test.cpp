#include <norix/semaphore.h>
#include "lock_test_util.h"
#include "test_signals.h"
#include <norix/timer.h>

// Jiffy sleeps for these tests: a jiffy is a millisecond of real time.
long schedule_timeout(long timeout)
{
    struct task_struct *p = current;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    while (task_state(p) != TASK_RUNNING) {
        if (timeout != TIMEOUT_INFINITE && std::chrono::steady_clock::now() >= deadline) {
            __atomic_store_n(&p->__state, TASK_RUNNING, __ATOMIC_SEQ_CST);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return timeout;
}

namespace {

struct SemaphoreTest : ::testing::Test {
    struct semaphore sem;
    test_task a, b;
    void SetUp() override { sema_init(&sem, 0); }
    void TearDown() override { test_clear_signals(); }
    size_t queued() { return wait_list_length(&sem.lock, &sem.wait_list); }
};

TEST_F(SemaphoreTest, TrylockIsInverted)
{
    EXPECT_EQ(down_trylock(&sem), 1);
    EXPECT_EQ(sem.count, 0u);
    up(&sem);
    up(&sem);
    EXPECT_EQ(sem.count, 2u);
    EXPECT_EQ(down_trylock(&sem), 0);
    EXPECT_EQ(sem.count, 1u);
    down(&sem);
    EXPECT_EQ(sem.count, 0u);
}

// up hands its unit to the oldest sleeper: the count stays 0 and a racing
// trylock fails.
TEST_F(SemaphoreTest, UpHandsUnitToOldestSleeper)
{
    std::atomic<int> first{0};
    std::thread ta = task_thread(&a, [&] {
        down(&sem);
        int none = 0;
        first.compare_exchange_strong(none, 1);
    });
    ASSERT_TRUE(eventually([&] { return queued() == 1; }));
    std::thread tb = task_thread(&b, [&] {
        down(&sem);
        int none = 0;
        first.compare_exchange_strong(none, 2);
    });
    ASSERT_TRUE(eventually([&] { return queued() == 2; }));

    up(&sem);
    EXPECT_EQ(sem.count, 0u);
    EXPECT_EQ(down_trylock(&sem), 1);
    ta.join();
    EXPECT_EQ(first, 1);
    up(&sem);
    tb.join();
    EXPECT_EQ(sem.count, 0u);
    EXPECT_EQ(queued(), 0u);
}

TEST_F(SemaphoreTest, TimeoutAndSignalLeaveNoTrace)
{
    EXPECT_EQ(down_timeout(&sem, 0), -ETIME);
    EXPECT_EQ(down_timeout(&sem, -5), -ETIME);
    EXPECT_EQ(down_timeout(&sem, 20), -ETIME);
    EXPECT_EQ(queued(), 0u);

    std::atomic<int> ret{1};
    std::thread ta = task_thread(&a, [&] { ret = down_interruptible(&sem); });
    ASSERT_TRUE(eventually([&] { return queued() == 1; }));
    test_send_signal(&a, false);
    wake_up_process(&a);
    ta.join();
    EXPECT_EQ(ret, -EINTR);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(sem.count, 0u);
}

} // namespace
