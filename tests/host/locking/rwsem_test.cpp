// Reader-writer semaphores: reader batches, queueing order, downgrade and
// the real-time writer's handoff.
#include <norix/rwsem.h>
#include "lock_test_util.h"
#include <memory>
#include <vector>


namespace {

struct RwsemTest : ::testing::Test {
    struct rw_semaphore sem;
    test_task main_task;
    void SetUp() override
    {
        init_rwsem(&sem);
        host_current_task = &main_task;
    }
    void TearDown() override
    {
        host_current_task = nullptr;
    }
    long count() { return atomic_long_read(&sem.count); }
    long readers() { return count() >> RWSEM_READER_SHIFT; }
    size_t queued() { return wait_list_length(&sem.wait_lock, &sem.wait_list); }
};

// A reader thread that holds the lock until released.
struct Reader {
    test_task task;
    std::atomic<bool> has{false}, release{false};
    std::thread thread;
    void start(struct rw_semaphore *sem)
    {
        thread = task_thread(&task, [this, sem] {
            down_read(sem);
            has = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            up_read(sem);
        });
    }
    void finish()
    {
        release = true;
        thread.join();
    }
};

// 300 readers behind a writer: up_write grants 256 in one wake-up, and the
// last of them to leave lets in the other 44.
TEST_F(RwsemTest, WriterReleaseGrantsReadersIn256Batches)
{
    down_write(&sem);
    std::vector<std::unique_ptr<Reader>> rs;
    for (int i = 0; i < 300; i++) {
        rs.push_back(std::make_unique<Reader>());
        rs.back()->start(&sem);
    }
    ASSERT_TRUE(eventually([&] { return queued() == 300; }));

    up_write(&sem);
    // The whole batch is counted in before any reader runs.
    EXPECT_EQ(readers(), 256);
    EXPECT_EQ(queued(), 44u);
    EXPECT_TRUE(count() & RWSEM_FLAG_WAITERS);
    ASSERT_TRUE(eventually([&] {
        int n = 0;
        for (auto &r : rs)
            n += r->has;
        return n == 256;
    }));

    for (auto &r : rs)
        if (r->has)
            r->release = true;
    ASSERT_TRUE(eventually([&] { return queued() == 0 && readers() == 44; }));
    for (auto &r : rs)
        r->finish();
    EXPECT_EQ(count(), 0);
}

// Two readers hold it and a writer waits: a third reader queues behind the
// writer instead of stealing; the writer goes next, then the reader.
TEST_F(RwsemTest, ReaderQueuesBehindWaitingWriter)
{
    Reader r1, r2, r3;
    r1.start(&sem);
    r2.start(&sem);
    ASSERT_TRUE(eventually([&] { return r1.has && r2.has; }));

    test_task w;
    std::atomic<bool> w_has{false}, w_release{false};
    std::thread wt = task_thread(&w, [&] {
        down_write(&sem);
        w_has = true;
        while (!w_release)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        up_write(&sem);
    });
    ASSERT_TRUE(eventually([&] { return queued() == 1; }));

    r3.start(&sem);
    ASSERT_TRUE(eventually([&] { return queued() == 2; }));
    EXPECT_FALSE(r3.has);
    EXPECT_FALSE(down_read_trylock(&sem));

    r1.finish();
    r2.finish();
    ASSERT_TRUE(eventually([&] { return w_has.load(); }));
    EXPECT_FALSE(r3.has);
    w_release = true;
    wt.join();
    ASSERT_TRUE(eventually([&] { return r3.has.load(); }));
    r3.finish();
    EXPECT_EQ(count(), 0);
}

// Downgrading wakes every queued reader, not the writer among them.
TEST_F(RwsemTest, DowngradeWakesQueuedReadersOnly)
{
    down_write(&sem);
    Reader r1, r2, r3;
    r1.start(&sem);
    r2.start(&sem);
    ASSERT_TRUE(eventually([&] { return queued() == 2; }));
    test_task w;
    std::atomic<bool> w_has{false};
    std::thread wt = task_thread(&w, [&] {
        down_write(&sem);
        w_has = true;
        up_write(&sem);
    });
    ASSERT_TRUE(eventually([&] { return queued() == 3; }));
    r3.start(&sem);
    ASSERT_TRUE(eventually([&] { return queued() == 4; }));

    downgrade_write(&sem);
    EXPECT_EQ(readers(), 4);
    EXPECT_EQ(queued(), 1u);
    ASSERT_TRUE(eventually([&] { return r1.has && r2.has && r3.has; }));
    EXPECT_FALSE(w_has);

    r1.finish();
    r2.finish();
    r3.finish();
    up_read(&sem);
    wt.join();
    EXPECT_TRUE(w_has);
    EXPECT_EQ(count(), 0);
}

// A real-time writer sets the handoff flag at its first failed attempt:
// from then on nobody else may take the lock.
TEST_F(RwsemTest, RealTimeWriterDemandsHandoff)
{
    down_read(&sem);
    test_task w;
    w.prio = 50; // real-time
    std::atomic<bool> w_has{false};
    std::thread wt = task_thread(&w, [&] {
        down_write(&sem);
        w_has = true;
        up_write(&sem);
    });
    ASSERT_TRUE(eventually([&] { return count() & RWSEM_FLAG_HANDOFF; }));
    EXPECT_FALSE(down_read_trylock(&sem));
    EXPECT_FALSE(down_write_trylock(&sem));
    up_read(&sem);
    wt.join();
    EXPECT_TRUE(w_has);
    EXPECT_EQ(count(), 0);
}

TEST_F(RwsemTest, TrylocksAndTheReadFailMask)
{
    EXPECT_TRUE(down_read_trylock(&sem));
    EXPECT_FALSE(down_write_trylock(&sem));
    up_read(&sem);
    EXPECT_TRUE(down_write_trylock(&sem));
    EXPECT_EQ(atomic_long_read(&sem.owner), (long)&main_task);
    EXPECT_FALSE(down_read_trylock(&sem));
    up_write(&sem);
    EXPECT_EQ(count(), 0);

    // The waiters flag alone (no holder) still fails a read trylock.
    atomic_long_set(&sem.count, RWSEM_FLAG_WAITERS);
    EXPECT_FALSE(down_read_trylock(&sem));
    EXPECT_EQ(count(), (long)RWSEM_FLAG_WAITERS);
}

} // namespace
