// The mutex slow paths: handoff to the first waiter, interruption, and the
// wound/wait rules.
#include "../../../kernel/locking/mutex.h"
#include "lock_test_util.h"
#include "test_signals.h"
#include <norix/ww_mutex.h>

namespace {

struct MutexTest : ::testing::Test {
    test_task a, b, c;
    struct mutex m;
    void SetUp() override
    {
        mutex_init(&m);
        host_current_task = &a;
    }
    void TearDown() override
    {
        host_current_task = nullptr;
        test_clear_signals();
    }
    long owner() { return atomic_long_read(&m.owner); }
    // Waits until t sleeps on the mutex.
    bool sleeping(struct task_struct *t)
    {
        return eventually([&] { return task_state(t) != TASK_RUNNING && wait_list_length(&m.wait_lock, &m.wait_list); });
    }
};

TEST_F(MutexTest, UncontendedLeavesWordZeroAndWaitLockUntouched)
{
    mutex_lock(&m);
    EXPECT_EQ(owner(), (long)&a);
    mutex_unlock(&m);
    EXPECT_EQ(owner(), 0);
    EXPECT_EQ(m.wait_lock.raw_lock.slock, 0u);
}

// B, the first waiter, asks for a handoff while A still holds the lock; a
// thread hammering trylock must then never get in before B.
TEST_F(MutexTest, FirstWaiterGetsHandoffAheadOfStealers)
{
    mutex_lock(&m);
    std::atomic<bool> b_has{false}, stolen_before_b{false}, stop{false};
    std::atomic<long> tries{0};
    std::thread tb = task_thread(&b, [&] {
        mutex_lock(&m);
        b_has = true;
        mutex_unlock(&m);
    });
    ASSERT_TRUE(sleeping(&b));
    EXPECT_EQ(owner(), (long)&a | (long)MUTEX_FLAG_WAITERS);

    // A spurious wake-up: B finds itself first and asks for the handoff.
    wake_up_process(&b);
    ASSERT_TRUE(eventually([&] { return owner() & MUTEX_FLAG_HANDOFF; }));
    ASSERT_TRUE(sleeping(&b));
    EXPECT_FALSE(mutex_trylock(&m));

    std::thread tc = task_thread(&c, [&] {
        while (!stop) {
            tries++;
            if (mutex_trylock(&m)) {
                if (!b_has)
                    stolen_before_b = true;
                mutex_unlock(&m);
            }
        }
    });
    ASSERT_TRUE(eventually([&] { return tries > 1000; }));
    mutex_unlock(&m);
    ASSERT_TRUE(eventually([&] { return b_has.load(); }));
    stop = true;
    tb.join();
    tc.join();
    EXPECT_FALSE(stolen_before_b);
    EXPECT_EQ(owner(), 0);
    EXPECT_TRUE(list_empty(&m.wait_list));
}

// The signal arrives while the lock is being handed over: the waiter's
// try under wait_lock comes before its signal test, so it keeps the lock.
TEST_F(MutexTest, HandoffBeatsSignal)
{
    mutex_lock(&m);
    std::atomic<int> ret{1};
    std::thread tb = task_thread(&b, [&] {
        ret = mutex_lock_interruptible(&m);
        if (!ret)
            mutex_unlock(&m);
    });
    ASSERT_TRUE(sleeping(&b));
    wake_up_process(&b);
    ASSERT_TRUE(eventually([&] { return owner() & MUTEX_FLAG_HANDOFF; }));
    ASSERT_TRUE(sleeping(&b));

    test_send_signal(&b, false);
    mutex_unlock(&m);
    tb.join();
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(owner(), 0);
}

TEST_F(MutexTest, SignalsEndOnlyTheWaitsTheyMayEnd)
{
    struct {
        int (*lock)(struct mutex *);
        bool fatal;
        int expected;
    } cases[] = {
        {mutex_lock_interruptible, false, -EINTR},
        {mutex_lock_killable, false, 0}, // waits on until the unlock
        {mutex_lock_killable, true, -EINTR},
    };
    for (auto &c : cases) {
        test_clear_signals();
        mutex_lock(&m);
        std::atomic<int> ret{1};
        std::thread tb = task_thread(&b, [&] {
            ret = c.lock(&m);
            if (!ret)
                mutex_unlock(&m);
        });
        ASSERT_TRUE(sleeping(&b));
        test_send_signal(&b, c.fatal);
        wake_up_process(&b);
        if (c.expected) {
            ASSERT_TRUE(eventually([&] { return ret != 1; }));
            // The last waiter left: all three flags cleared in one step.
            EXPECT_EQ(owner(), (long)&a);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(ret, 1);
        }
        mutex_unlock(&m);
        tb.join();
        EXPECT_EQ(ret, c.expected);
        EXPECT_EQ(owner(), 0);
    }
}

TEST_F(MutexTest, AtomicDecAndMutexLock)
{
    atomic_t cnt = ATOMIC_INIT(2);
    EXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &m), 0);
    EXPECT_EQ(atomic_read(&cnt), 1);
    EXPECT_FALSE(mutex_is_locked(&m));
    EXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &m), 1);
    EXPECT_EQ(atomic_read(&cnt), 0);
    EXPECT_EQ(owner(), (long)&a);
    mutex_unlock(&m);
}

struct WwTest : ::testing::Test {
    test_task a, b;
    struct ww_mutex m1, m2;
    void SetUp() override
    {
        ww_mutex_init(&m1, nullptr);
        ww_mutex_init(&m2, nullptr);
        host_current_task = &a;
    }
    void TearDown() override { host_current_task = nullptr; }
};

TEST_F(WwTest, SameContextTwiceIsAlready)
{
    DEFINE_WD_CLASS(cls);
    struct ww_acquire_ctx ctx;
    ww_acquire_init(&ctx, &cls);
    EXPECT_EQ(ww_mutex_lock(&m1, &ctx), 0);
    EXPECT_EQ(ww_mutex_lock(&m1, &ctx), -EALREADY);
    EXPECT_EQ(ctx.acquired, 1u);
    ww_mutex_unlock(&m1);
    EXPECT_EQ(ctx.acquired, 0u);
    EXPECT_EQ(m1.ctx, nullptr);
}

// Wait-die: the younger context holding a lock dies at once, without
// sleeping; holding nothing it would wait instead.
TEST_F(WwTest, WaitDieYoungerHolderDies)
{
    DEFINE_WD_CLASS(cls);
    struct ww_acquire_ctx old_ctx, young_ctx;
    ww_acquire_init(&old_ctx, &cls);
    ww_acquire_init(&young_ctx, &cls);
    ASSERT_EQ(ww_mutex_lock(&m1, &old_ctx), 0);
    ASSERT_EQ(ww_mutex_lock(&m2, &young_ctx), 0);

    EXPECT_EQ(ww_mutex_lock(&m1, &young_ctx), -EDEADLK);
    EXPECT_TRUE(list_empty(&m1.base.wait_list));
    EXPECT_EQ(atomic_long_read(&m1.base.owner), (long)&a);

    // Backed off: holding nothing, the young context waits its turn.
    ww_mutex_unlock(&m2);
    std::atomic<int> ret{1};
    std::thread tb = task_thread(&b, [&] {
        ret = ww_mutex_lock(&m1, &young_ctx);
        if (!ret)
            ww_mutex_unlock(&m1);
    });
    ASSERT_TRUE(eventually([&] { return task_state(&b) != TASK_RUNNING; }));
    EXPECT_EQ(ret, 1);
    ww_mutex_unlock(&m1);
    tb.join();
    EXPECT_EQ(ret, 0);
}

// Wound-wait: the older context blocking on the younger's lock wounds it;
// the younger backs off at its next blocking point.
TEST_F(WwTest, WoundWaitOlderWoundsYoungerHolder)
{
    DEFINE_WW_CLASS(cls);
    struct ww_acquire_ctx old_ctx, young_ctx;
    ww_acquire_init(&old_ctx, &cls);
    ww_acquire_init(&young_ctx, &cls);

    host_current_task = &b;
    ASSERT_EQ(ww_mutex_lock(&m1, &young_ctx), 0);
    host_current_task = &a;
    ASSERT_EQ(ww_mutex_lock(&m2, &old_ctx), 0);

    std::atomic<int> ret{1};
    std::thread ta = task_thread(&a, [&] { ret = ww_mutex_lock(&m1, &old_ctx); });
    ASSERT_TRUE(eventually([&] { return young_ctx.wounded == 1; }));
    EXPECT_EQ(ret, 1);

    host_current_task = &b;
    EXPECT_EQ(ww_mutex_lock(&m2, &young_ctx), -EDEADLK);
    ww_mutex_unlock(&m1);
    ta.join();
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(m1.ctx, &old_ctx);
    EXPECT_EQ(old_ctx.acquired, 2u);

    host_current_task = &a;
    ww_mutex_unlock(&m1);
    ww_mutex_unlock(&m2);
}

} // namespace
