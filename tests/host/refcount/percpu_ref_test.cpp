// Per-CPU reference counts: mode switches over RCU grace periods, with
// host threads playing the two CPUs.
#include <norix/percpu-refcount.h>
#include <norix/cpumask.h>
#include <host/layer.h>
#include <gtest/gtest.h>
#include <atomic>
#include <thread>

namespace {

struct Cpus : ::testing::Environment {
    void SetUp() override
    {
        for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
            set_cpu_possible(cpu, true);
            set_cpu_online(cpu, true);
        }
    }
};
[[maybe_unused]] auto *const cpus_env = ::testing::AddGlobalTestEnvironment(new Cpus);

int released;
void count_release(struct percpu_ref *) { released++; }
int confirmed;
void count_confirm(struct percpu_ref *) { confirmed++; }

struct PercpuRef : ::testing::Test {
    struct percpu_ref ref {};
    void SetUp() override
    {
        host_rcu_flush();
        host_set_cpu(0);
        released = confirmed = 0;
    }
    void TearDown() override
    {
        host_rcu_flush();
        host_set_cpu(0);
    }
};

bool is_atomic(struct percpu_ref *r) { return r->percpu_count_ptr & __PERCPU_REF_ATOMIC; }

TEST_F(PercpuRef, KillReleasesAfterGracePeriodAndLastPut)
{
    ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
    EXPECT_FALSE(is_atomic(&ref));
    percpu_ref_get(&ref);
    EXPECT_TRUE(percpu_ref_tryget(&ref));
    EXPECT_TRUE(percpu_ref_tryget_live(&ref));
    EXPECT_FALSE(percpu_ref_is_zero(&ref));

    percpu_ref_kill_and_confirm(&ref, count_confirm);
    EXPECT_TRUE(percpu_ref_is_dying(&ref));
    EXPECT_TRUE(is_atomic(&ref));
    EXPECT_FALSE(percpu_ref_tryget_live(&ref));
    EXPECT_EQ(confirmed, 0);
    // Before the grace period the count still carries the bias.
    percpu_ref_put(&ref);
    percpu_ref_put(&ref);
    percpu_ref_put(&ref);
    EXPECT_EQ(released, 0);

    host_rcu_flush();
    EXPECT_EQ(confirmed, 1);
    // The per-CPU counter ended at 3 (gets) and the atomic puts came out
    // of the bias: the reference is zero and released.
    EXPECT_EQ(released, 1);
    EXPECT_TRUE(percpu_ref_is_zero(&ref));
    EXPECT_FALSE(percpu_ref_tryget(&ref));
    percpu_ref_exit(&ref);
    EXPECT_TRUE(percpu_ref_is_zero(&ref));
    EXPECT_EQ(ref.data, nullptr);
}

TEST_F(PercpuRef, TrygetAfterKillUntilZero)
{
    ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
    percpu_ref_get(&ref);
    percpu_ref_kill(&ref);
    host_rcu_flush();
    EXPECT_EQ(released, 0);
    EXPECT_TRUE(percpu_ref_tryget(&ref));
    EXPECT_FALSE(percpu_ref_tryget_live(&ref));
    percpu_ref_put(&ref);
    percpu_ref_put(&ref);
    EXPECT_EQ(released, 1);
    EXPECT_FALSE(percpu_ref_tryget(&ref));
    percpu_ref_exit(&ref);
}

// Gets on CPU 1 and puts on CPU 0: both counters wrap, the sum is exact.
TEST_F(PercpuRef, CrossCpuCountersWrapButSumExactly)
{
    ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
    std::thread([&] {
        host_set_cpu(1);
        percpu_ref_get_many(&ref, 5);
    }).join();
    percpu_ref_put_many(&ref, 3);
    auto *pc = (unsigned long *)ref.percpu_count_ptr;
    EXPECT_EQ(*per_cpu_ptr(pc, 0), (unsigned long)-3);
    EXPECT_EQ(*per_cpu_ptr(pc, 1), 5ul);

    percpu_ref_kill(&ref);
    host_rcu_flush();
    EXPECT_EQ(released, 0);
    EXPECT_EQ(atomic_long_read(&ref.data->count), 2);
    percpu_ref_put_many(&ref, 2);
    EXPECT_EQ(released, 1);
    percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, InitDeadThenReinit)
{
    ASSERT_EQ(percpu_ref_init(&ref, count_release, PERCPU_REF_INIT_DEAD, GFP_KERNEL), 0);
    EXPECT_TRUE(percpu_ref_is_zero(&ref));
    EXPECT_TRUE(percpu_ref_is_dying(&ref));
    EXPECT_FALSE(percpu_ref_tryget(&ref));

    unsigned long w = host_warn_count();
    percpu_ref_reinit(&ref);
    EXPECT_EQ(host_warn_count(), w);
    EXPECT_FALSE(is_atomic(&ref));
    EXPECT_FALSE(percpu_ref_is_dying(&ref));
    EXPECT_FALSE(percpu_ref_is_zero(&ref));

    // The one reference it holds is the one the reinit took.
    percpu_ref_kill(&ref);
    host_rcu_flush();
    EXPECT_EQ(released, 1);
    percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, ForcedAtomicAndBackToPercpu)
{
    ASSERT_EQ(percpu_ref_init(&ref, count_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL), 0);
    EXPECT_TRUE(is_atomic(&ref));
    EXPECT_EQ(atomic_long_read(&ref.data->count), 1);
    percpu_ref_get(&ref);
    EXPECT_EQ(atomic_long_read(&ref.data->count), 2);

    percpu_ref_switch_to_percpu(&ref);
    EXPECT_FALSE(is_atomic(&ref));
    percpu_ref_get(&ref);
    percpu_ref_get(&ref);

    percpu_ref_switch_to_atomic(&ref, count_confirm);
    EXPECT_TRUE(is_atomic(&ref));
    EXPECT_EQ(confirmed, 0);
    host_rcu_flush();
    EXPECT_EQ(confirmed, 1);
    EXPECT_EQ(atomic_long_read(&ref.data->count), 4);
    // Already atomic: confirms at once.
    percpu_ref_switch_to_atomic(&ref, count_confirm);
    EXPECT_EQ(confirmed, 2);
    EXPECT_EQ(host_rcu_pending(), 0);

    percpu_ref_put_many(&ref, 3);
    percpu_ref_kill(&ref);
    EXPECT_EQ(released, 1);
    percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, SecondSwitchWaitsForTheFirst)
{
    ASSERT_EQ(percpu_ref_init(&ref, count_release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
    percpu_ref_switch_to_atomic(&ref, count_confirm);
    std::atomic<bool> second_done{false};
    std::thread t([&] {
        percpu_ref_switch_to_atomic(&ref, count_confirm);
        second_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(second_done);
    EXPECT_EQ(confirmed, 0);
    host_rcu_flush();
    t.join();
    EXPECT_EQ(confirmed, 2);

    // The sync form returns only once confirmed.
    percpu_ref_switch_to_percpu(&ref);
    EXPECT_FALSE(is_atomic(&ref));
    std::thread flusher([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        host_rcu_flush();
    });
    percpu_ref_switch_to_atomic_sync(&ref);
    EXPECT_EQ(ref.data->confirm_switch, nullptr);
    flusher.join();
    percpu_ref_kill(&ref);
    EXPECT_EQ(released, 1);
    percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, WithoutReinitTheCounterIsFreedOnceAtomic)
{
    long live = host_live_allocs();
    ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
    EXPECT_EQ(host_live_allocs(), live + 2);
    percpu_ref_switch_to_atomic(&ref, nullptr);
    host_rcu_flush();
    EXPECT_EQ(host_live_allocs(), live + 1);
    // Atomic, but not taken for killed.
    EXPECT_EQ(ref.percpu_count_ptr, (unsigned long)__PERCPU_REF_ATOMIC);
    EXPECT_FALSE(percpu_ref_is_dying(&ref));
    EXPECT_TRUE(percpu_ref_tryget_live(&ref));
    percpu_ref_put(&ref);

    // Back to per-CPU is refused with a warning.
    unsigned long w = host_warn_count();
    percpu_ref_switch_to_percpu(&ref);
    EXPECT_EQ(host_warn_count(), w + 1);
    host_take_log();
    EXPECT_TRUE(percpu_ref_tryget_live(&ref));
    percpu_ref_put(&ref);

    w = host_warn_count();
    percpu_ref_kill(&ref);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(host_warn_count(), w);
    percpu_ref_exit(&ref);
    EXPECT_EQ(host_live_allocs(), live);
    EXPECT_TRUE(percpu_ref_is_zero(&ref));
    EXPECT_TRUE(percpu_ref_is_dying(&ref));
}

TEST_F(PercpuRef, KillTwiceWarns)
{
    ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
    percpu_ref_get(&ref);
    percpu_ref_kill(&ref);
    host_rcu_flush();
    unsigned long w = host_warn_count();
    host_take_log();
    percpu_ref_kill(&ref); // drops a reference it does not own
    EXPECT_EQ(host_warn_count(), w + 1);
    EXPECT_NE(host_take_log().find("percpu_ref_kill_and_confirm called more than once on"), std::string::npos);
    EXPECT_EQ(released, 1);
    percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, UnderflowAfterSwitchIsReported)
{
    ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
    percpu_ref_put_many(&ref, 2); // one more put than references
    percpu_ref_kill(&ref);
    unsigned long w = host_warn_count();
    host_take_log();
    host_rcu_flush();
    EXPECT_EQ(host_warn_count(), w + 1);
    std::string log = host_take_log();
    EXPECT_NE(log.find("<= 0 (-1) after switching to atomic"), std::string::npos);
    EXPECT_NE(log.find("percpu_ref_switch_to_atomic_rcu(): percpu_ref underflow"), std::string::npos);
    EXPECT_EQ(released, 0);
    percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, InitFailuresLeaveNothing)
{
    long live = host_live_allocs();
    for (long n : {0L, 1L}) {
        host_fail_alloc_after(n);
        EXPECT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), -ENOMEM);
        EXPECT_EQ(ref.percpu_count_ptr, 0ul);
        EXPECT_EQ(host_live_allocs(), live);
    }
    host_fail_alloc_after(-1);
}

// Gets and puts on two CPUs while the owner kills: the release runs
// exactly once, after everybody's puts.
TEST_F(PercpuRef, ConcurrentGetPutAcrossKill)
{
    ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
    std::atomic<int> go{0};
    std::thread t([&] {
        host_set_cpu(1);
        go = 1;
        for (int i = 0; i < 20000; i++) {
            if (percpu_ref_tryget(&ref))
                percpu_ref_put(&ref);
        }
    });
    while (!go)
        std::this_thread::yield();
    for (int i = 0; i < 5000; i++) {
        percpu_ref_get(&ref);
        percpu_ref_put(&ref);
    }
    percpu_ref_kill(&ref);
    host_rcu_flush();
    t.join();
    EXPECT_EQ(released, 1);
    percpu_ref_exit(&ref);
}

} // namespace
