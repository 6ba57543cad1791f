// Completions with real sleeping threads: counted signals, arrival order,
// complete_all, time-outs and signals.
#include <norix/completion.h>
#include <norix/errno.h>
#include <norix/timer.h>
#include <host/layer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct Task {
    struct task_struct task {};
    Task() { host_current_task = &task; }
    ~Task()
    {
        host_set_signal_pending(&task, 0);
        host_current_task = nullptr;
    }
};

size_t waiters(struct completion *x)
{
    raw_spin_lock_irq(&x->wait.lock);
    size_t n = list_count_nodes(&x->wait.task_list);
    raw_spin_unlock_irq(&x->wait.lock);
    return n;
}

void wait_for_waiters(struct completion *x, size_t n)
{
    while (waiters(x) != n)
        std::this_thread::yield();
}

TEST(Completion, CountedSignals)
{
    Task me;
    DECLARE_COMPLETION(x);
    complete(&x);
    complete(&x);
    wait_for_completion(&x);
    wait_for_completion(&x);
    EXPECT_EQ(x.done, 0u);
    EXPECT_FALSE(try_wait_for_completion(&x));
    EXPECT_FALSE(completion_done(&x));

    // The third wait sleeps until the next signal.
    std::thread signaller([&x] {
        wait_for_waiters(&x, 1);
        complete(&x);
    });
    wait_for_completion(&x);
    signaller.join();

    // completion_done does not consume; try_wait_for_completion does.
    complete(&x);
    EXPECT_TRUE(completion_done(&x));
    EXPECT_TRUE(try_wait_for_completion(&x));
    EXPECT_FALSE(try_wait_for_completion(&x));
}

TEST(Completion, OneSignalWakesTheFirstWaiter)
{
    DECLARE_COMPLETION(x);
    std::atomic<int> woke[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; i++) {
        threads.emplace_back([&x, &woke, i] {
            Task t;
            wait_for_completion(&x);
            woke[i] = 1;
        });
        wait_for_waiters(&x, i + 1);
    }
    complete(&x);
    while (!woke[0])
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woke[1], 0);
    EXPECT_EQ(waiters(&x), 1u);
    complete(&x);
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(x.done, 0u);
}

TEST(Completion, CompleteAll)
{
    DECLARE_COMPLETION(x);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&x] {
            Task t;
            wait_for_completion(&x);
        });
    wait_for_waiters(&x, 4);
    complete_all(&x);
    for (auto &t : threads)
        t.join();

    Task me;
    for (int i = 0; i < 3; i++) {
        wait_for_completion(&x);
        EXPECT_TRUE(try_wait_for_completion(&x));
    }
    complete(&x);
    EXPECT_EQ(x.done, UINT_MAX);
    reinit_completion(&x);
    EXPECT_FALSE(completion_done(&x));
}

TEST(Completion, TimeoutsAndSignals)
{
    Task me;
    DECLARE_COMPLETION(x);

    // Signalled already: the time-out back unchanged, or 1 for 0.
    complete(&x);
    EXPECT_EQ(wait_for_completion_timeout(&x, 50), 50ul);
    complete(&x);
    EXPECT_EQ(wait_for_completion_timeout(&x, 0), 1ul);
    // Not signalled: 0 when the time runs out.
    EXPECT_EQ(wait_for_completion_timeout(&x, 2), 0ul);
    EXPECT_EQ(wait_for_completion_io_timeout(&x, 1), 0ul);

    // A pending signal ends an interruptible wait before it sleeps, unless
    // a signal of the completion is there to consume.
    host_set_signal_pending(current, 1);
    EXPECT_EQ(wait_for_completion_interruptible(&x), -ERESTARTSYS);
    EXPECT_EQ(wait_for_completion_interruptible_timeout(&x, 100), -ERESTARTSYS);
    complete(&x);
    EXPECT_EQ(wait_for_completion_interruptible(&x), 0);
    EXPECT_EQ(x.done, 0u);
    // Killable waits ignore an ordinary signal...
    EXPECT_EQ(wait_for_completion_killable_timeout(&x, 2), 0);
    // ...but not SIGKILL.
    host_set_signal_pending(current, 2);
    EXPECT_EQ(wait_for_completion_killable(&x), -ERESTARTSYS);
    EXPECT_EQ(wait_for_completion_state(&x, TASK_UNINTERRUPTIBLE | TASK_WAKEKILL), -ERESTARTSYS);
    EXPECT_EQ(waiters(&x), 0u);
}

// Each signal is consumed by exactly one of many waiters.
TEST(Completion, EverySignalConsumedOnce)
{
    DECLARE_COMPLETION(x);
    constexpr int n = 8;
    std::atomic<int> through{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
        threads.emplace_back([&x, &through] {
            Task t;
            for (int k = 0; k < 50; k++) {
                wait_for_completion(&x);
                through++;
            }
        });
    std::thread a([&x] {
        for (int k = 0; k < n * 25; k++)
            complete(&x);
    });
    std::thread b([&x] {
        for (int k = 0; k < n * 25; k++)
            complete_on_current_cpu(&x);
    });
    a.join();
    b.join();
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(through, n * 50);
    EXPECT_EQ(x.done, 0u);
}

} // namespace
