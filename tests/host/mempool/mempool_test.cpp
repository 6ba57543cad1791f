// Memory pools over the host layer's allocator with failure injection.
#include <norix/mempool.h>
#include <norix/slab.h>
#include <norix/gfp.h>
#include <norix/jiffies.h>
#include <norix/wait.h>
#include <host/layer.h>
#include "../slab/fake_pages.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct Counted {
    int allocs = 0, frees = 0;
    std::atomic<int> attempts{0};
};

void *counted_alloc(gfp_t gfp, void *data)
{
    static_cast<Counted *>(data)->attempts++;
    void *p = kmalloc(32, gfp);
    if (p)
        static_cast<Counted *>(data)->allocs++;
    return p;
}
void counted_free(void *e, void *data)
{
    static_cast<Counted *>(data)->frees++;
    kfree(e);
}

std::atomic<long> last_sleep_timeout{0};

} // namespace

// The sleep with a time limit: the host scheduler's sleep, recording the
// limit asked for.
long io_schedule_timeout(long timeout)
{
    last_sleep_timeout = timeout;
    schedule();
    return 0;
}

namespace {

class Mempool : public ::testing::Test {
protected:
    void SetUp() override { host_fail_alloc_after(-1); }
    void TearDown() override
    {
        host_fail_all_allocs(false);
        host_fail_alloc_after(-1);
    }
    Counted c;
};

TEST_F(Mempool, ReserveUsedOnlyWhenTheAllocatorFails)
{
    long live = host_live_allocs();
    mempool_t *pool = mempool_create(4, counted_alloc, counted_free, &c);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->curr_nr, 4);
    void *reserve[4];
    memcpy(reserve, pool->elements, sizeof(reserve));

    void *fresh = mempool_alloc(pool, GFP_KERNEL);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(pool->curr_nr, 4);

    host_fail_all_allocs(true);
    void *got[4];
    for (int i = 0; i < 4; i++) {
        got[i] = mempool_alloc(pool, GFP_NOWAIT);
        EXPECT_EQ(got[i], reserve[3 - i]) << "last pushed comes out first";
    }
    EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), nullptr);

    // A free refills the short reserve before anything goes back.
    mempool_free(got[0], pool);
    EXPECT_EQ(pool->curr_nr, 1);
    EXPECT_EQ(c.frees, 0);
    for (int i = 1; i < 4; i++)
        mempool_free(got[i], pool);
    host_fail_all_allocs(false);
    // A full reserve sends the element straight to the allocator.
    mempool_free(fresh, pool);
    EXPECT_EQ(c.frees, 1);
    mempool_free(nullptr, pool);
    mempool_destroy(pool);
    mempool_destroy(nullptr);
    EXPECT_EQ(host_live_allocs(), live);
}

TEST_F(Mempool, SleepingAllocationWaitsForAFreedElement)
{
    mempool_t *pool = mempool_create(1, counted_alloc, counted_free, &c);
    void *held = mempool_alloc(pool, GFP_KERNEL);
    host_fail_all_allocs(true);
    void *from_reserve = mempool_alloc(pool, GFP_KERNEL);
    ASSERT_NE(from_reserve, nullptr);

    std::atomic<void *> got{ nullptr };
    std::thread waiter([&] {
        struct task_struct me {};
        host_current_task = &me;
        host_set_cpu(1);
        got = mempool_alloc(pool, GFP_KERNEL);
        host_current_task = nullptr;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got.load(), nullptr);
    mempool_free(from_reserve, pool);
    waiter.join();
    EXPECT_EQ(got.load(), from_reserve);
    host_fail_all_allocs(false);
    mempool_free(got.load(), pool);
    mempool_free(held, pool);
    mempool_destroy(pool);
}

// A waiter sleeps on the pool's queue, with the 5-second limit, instead of
// retrying the allocator; the free that refills the reserve wakes it.
TEST_F(Mempool, WaiterSleepsOnThePoolQueue)
{
    mempool_t *pool = mempool_create(1, counted_alloc, counted_free, &c);
    host_fail_all_allocs(true);
    void *from_reserve = mempool_alloc(pool, GFP_KERNEL);
    ASSERT_NE(from_reserve, nullptr);

    std::atomic<void *> got{ nullptr };
    std::thread waiter([&] {
        struct task_struct me {};
        host_current_task = &me;
        host_set_cpu(1);
        got = mempool_alloc(pool, GFP_KERNEL);
        host_current_task = nullptr;
    });
    for (int i = 0; i < 5000 && !waitqueue_active(&pool->wait); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(waitqueue_active(&pool->wait));
    int attempts = c.attempts;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(c.attempts.load(), attempts) << "the waiter polls the allocator";
    EXPECT_EQ(last_sleep_timeout.load(), 5 * HZ);
    EXPECT_EQ(got.load(), nullptr);

    mempool_free(from_reserve, pool);
    waiter.join();
    EXPECT_EQ(got.load(), from_reserve);
    EXPECT_FALSE(waitqueue_active(&pool->wait));
    host_fail_all_allocs(false);
    mempool_free(got.load(), pool);
    mempool_destroy(pool);
}

TEST_F(Mempool, CreationFailureReleasesEverything)
{
    long live = host_live_allocs();
    // The pool record, the array, two elements, then the third fails.
    host_fail_alloc_after(4);
    EXPECT_EQ(mempool_create(5, counted_alloc, counted_free, &c), nullptr);
    EXPECT_EQ(host_live_allocs(), live);
    EXPECT_EQ(c.allocs, 2);
    EXPECT_EQ(c.frees, 2);
    mempool_t pool = {};
    EXPECT_EQ(mempool_init(&pool, -1, counted_alloc, counted_free, &c), -ENOMEM);
}

TEST_F(Mempool, ResizeShrinksAndGrows)
{
    mempool_t *pool = mempool_create(4, counted_alloc, counted_free, &c);
    ASSERT_EQ(mempool_resize(pool, 2), 0);
    EXPECT_EQ(pool->min_nr, 2);
    EXPECT_EQ(pool->curr_nr, 2);
    EXPECT_EQ(c.frees, 2);
    void **old = pool->elements;
    ASSERT_EQ(mempool_resize(pool, 8), 0);
    EXPECT_NE(pool->elements, old);
    EXPECT_EQ(pool->curr_nr, 8);
    EXPECT_EQ(c.allocs, 4 + 6);
    // Growth that cannot fill the reserve still succeeds.
    host_fail_alloc_after(2);   // the array and one element succeed
    ASSERT_EQ(mempool_resize(pool, 10), 0);
    EXPECT_EQ(pool->min_nr, 10);
    EXPECT_EQ(pool->curr_nr, 9);
    host_fail_alloc_after(-1);
    mempool_destroy(pool);
}

TEST_F(Mempool, PagePool)
{
    fake_pages_init();
    mempool_t *pool = mempool_create_page_pool(2, 1);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(fake_pages_used(), 4);
    fake_pages_fail_after(0);
    auto *page = static_cast<struct page *>(mempool_alloc(pool, GFP_NOIO));
    EXPECT_NE(page, nullptr);
    fake_pages_fail_after(-1);
    mempool_free(page, pool);
    mempool_destroy(pool);
    EXPECT_EQ(fake_pages_used(), 0);
}

} // namespace
