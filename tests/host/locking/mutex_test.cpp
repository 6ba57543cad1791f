#include <gtest/gtest.h>
#include <norix/mutex.h>
#include <thread>
#include <vector>

namespace {

DEFINE_MUTEX(static_lock);

TEST(BootMutex, TrylockAndOwnership)
{
    struct mutex m;
    mutex_init(&m);
    EXPECT_FALSE(mutex_is_locked(&m));
    EXPECT_TRUE(mutex_trylock(&m));
    EXPECT_TRUE(mutex_is_locked(&m));
    EXPECT_FALSE(mutex_trylock(&m));
    std::thread([&] { EXPECT_FALSE(mutex_trylock(&m)); }).join();
    mutex_unlock(&m);
    EXPECT_FALSE(mutex_is_locked(&m));
    EXPECT_FALSE(mutex_is_locked(&static_lock));
}

TEST(BootMutex, ExcludesOtherThreads)
{
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                guard<struct mutex> g(&static_lock);
                long seen = counter;
                std::atomic_signal_fence(std::memory_order_seq_cst);
                counter = seen + 1;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 80000);
}

} // namespace
