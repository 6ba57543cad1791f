// Readers count per CPU and may release on another CPU; a writer blocks new
// readers and waits for the old ones; blocked readers and writers are woken
// in FIFO order, readers up to the first writer.
#include <gtest/gtest.h>
#include <host/layer.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>
#include <norix/errno.h>
#include <norix/percpu-rwsem.h>
#include <norix/sched.h>

void rcu_sync_init(struct rcu_sync *rsp)
{
    *rsp = {};
    init_waitqueue_head(&rsp->gp_wait);
}
void rcu_sync_enter(struct rcu_sync *rsp) { __atomic_add_fetch(&rsp->gp_state, 1, __ATOMIC_SEQ_CST); }
void rcu_sync_exit(struct rcu_sync *rsp) { __atomic_sub_fetch(&rsp->gp_state, 1, __ATOMIC_SEQ_CST); }
void rcu_sync_dtor(struct rcu_sync *rsp) {}

namespace {

using namespace std::chrono_literals;

struct Sem {
    struct percpu_rw_semaphore sem = {};
    Sem()
    {
        set_cpu_possible(0, true);
        set_cpu_possible(1, true);
        EXPECT_EQ(percpu_init_rwsem(&sem), 0);
    }
    ~Sem() { percpu_free_rwsem(&sem); }
};

// Waits until `p` holds, for up to two seconds of wall time.
template <typename P> bool eventually(P p)
{
    for (int i = 0; i < 2000; i++) {
        if (p())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return p();
}

std::mutex order_lock;
std::vector<std::string> order;
void note(const char *what)
{
    std::lock_guard<std::mutex> g(order_lock);
    order.push_back(what);
}
size_t noted()
{
    std::lock_guard<std::mutex> g(order_lock);
    return order.size();
}

TEST(PercpuRwsem, ReaderMayReleaseOnAnotherCpu)
{
    Sem s;
    host_set_cpu(0);
    percpu_down_read(&s.sem);
    EXPECT_TRUE(percpu_is_read_locked(&s.sem));
    host_set_cpu(1);
    percpu_up_read(&s.sem);
    EXPECT_EQ(*per_cpu_ptr(s.sem.read_count, 0), 1u);
    EXPECT_EQ(*per_cpu_ptr(s.sem.read_count, 1), 0xFFFFFFFFu);
    EXPECT_FALSE(percpu_is_read_locked(&s.sem));
    // The sum is zero: a writer does not wait.
    percpu_down_write(&s.sem);
    EXPECT_FALSE(percpu_down_read_trylock(&s.sem));
    percpu_up_write(&s.sem);
    EXPECT_TRUE(percpu_down_read_trylock(&s.sem));
    percpu_up_read(&s.sem);
    host_set_cpu(0);
}

TEST(PercpuRwsem, WriterWaitsForReadersAndBlocksNewOnes)
{
    Sem s;
    order.clear();
    std::atomic<bool> release{ false };
    std::thread reader([&] {
        host_set_cpu(1);
        percpu_down_read(&s.sem);
        note("reader in");
        while (!release)
            std::this_thread::sleep_for(1ms);
        note("reader out");
        percpu_up_read(&s.sem);
    });
    ASSERT_TRUE(eventually([] { return noted() == 1; }));

    std::thread writer([&] {
        host_set_cpu(0);
        percpu_down_write(&s.sem);
        note("writer in");
        std::this_thread::sleep_for(20ms);
        note("writer out");
        percpu_up_write(&s.sem);
    });
    // The writer has closed the gate: a new reader cannot get in.
    ASSERT_TRUE(eventually([&] { return atomic_read(&s.sem.block) == 1; }));
    EXPECT_FALSE(percpu_down_read_trylock(&s.sem));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(noted(), 1u);

    release = true;
    std::thread late_reader([&] {
        host_set_cpu(0);
        percpu_down_read(&s.sem);
        note("late reader in");
        percpu_up_read(&s.sem);
    });
    reader.join();
    writer.join();
    late_reader.join();
    EXPECT_EQ(order, (std::vector<std::string>{ "reader in", "reader out", "writer in", "writer out",
                                                "late reader in" }));
}

TEST(PercpuRwsem, WakeUpsAreFifoAndStopAtAWriter)
{
    Sem s;
    order.clear();
    percpu_down_write(&s.sem);

    std::vector<std::thread> threads;
    auto reader = [&](const char *name) {
        threads.emplace_back([&s, name] {
            percpu_down_read(&s.sem);
            note(name);
            std::this_thread::sleep_for(30ms);
            percpu_up_read(&s.sem);
        });
    };
    auto queued = [&](size_t n) {
        return eventually([&] {
            spin_lock_irq(&s.sem.waiters.lock);
            size_t k = 0;
            for (struct list_head *p = s.sem.waiters.head.next; p != &s.sem.waiters.head; p = p->next)
                k++;
            spin_unlock_irq(&s.sem.waiters.lock);
            return k == n;
        });
    };
    reader("r1");
    ASSERT_TRUE(queued(1));
    reader("r2");
    ASSERT_TRUE(queued(2));
    threads.emplace_back([&s] {
        percpu_down_write(&s.sem);
        note("w");
        std::this_thread::sleep_for(30ms);
        percpu_up_write(&s.sem);
    });
    ASSERT_TRUE(queued(3));
    reader("r3");
    ASSERT_TRUE(queued(4));

    percpu_up_write(&s.sem);
    // r1 and r2 get in together; the writer behind them takes the lock
    // (and waits for them to leave), which ends the walk: r3 stays queued.
    ASSERT_TRUE(eventually([] { return noted() == 2; }));
    EXPECT_TRUE(queued(1));
    EXPECT_EQ(atomic_read(&s.sem.block), 1);
    for (auto &t : threads)
        t.join();
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[2], "w");
    EXPECT_EQ(order[3], "r3");
}

TEST(PercpuRwsem, InitFailureAndFreeOfAnUnsetSemaphore)
{
    struct percpu_rw_semaphore sem = {};
    percpu_free_rwsem(&sem); // never initialised: nothing to do
    host_fail_all_allocs(true);
    EXPECT_EQ(percpu_init_rwsem(&sem), -ENOMEM);
    host_fail_all_allocs(false);
    EXPECT_EQ(sem.read_count, nullptr);
    percpu_free_rwsem(&sem);
}

} // namespace
