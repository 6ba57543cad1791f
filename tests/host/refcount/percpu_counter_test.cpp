#include <norix/percpu_counter.h>
#include <norix/cpumask.h>
#include <host/layer.h>
#include <gtest/gtest.h>
#include <thread>

namespace {

struct PercpuCounter : ::testing::Test {
    struct percpu_counter c {};
    void SetUp() override
    {
        host_set_cpu(0);
        for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
            set_cpu_possible(cpu, true);
            set_cpu_online(cpu, true);
        }
        percpu_counter_batch = 32;
        ASSERT_EQ(percpu_counter_init(&c, 100, GFP_KERNEL), 0);
    }
    void TearDown() override
    {
        percpu_counter_destroy(&c);
        host_set_cpu(0);
    }
    s32 delta(unsigned cpu) { return *per_cpu_ptr(c.counters, cpu); }
};

TEST_F(PercpuCounter, BatchFolding)
{
    percpu_counter_add_batch(&c, 10, 16);
    EXPECT_EQ(percpu_counter_read(&c), 100);
    EXPECT_EQ(delta(0), 10);
    EXPECT_EQ(percpu_counter_sum(&c), 110);
    percpu_counter_add_batch(&c, 6, 16); // 16 reaches the batch: fold
    EXPECT_EQ(percpu_counter_read(&c), 116);
    EXPECT_EQ(delta(0), 0);

    // -batch on a zero delta folds at once.
    percpu_counter_add_batch(&c, -16, 16);
    EXPECT_EQ(percpu_counter_read(&c), 100);
    EXPECT_EQ(delta(0), 0);

    // A large amount goes straight through.
    percpu_counter_add_batch(&c, 1LL << 40, 16);
    EXPECT_EQ(percpu_counter_read(&c), 100 + (1LL << 40));
    percpu_counter_set(&c, -5);
    EXPECT_EQ(percpu_counter_sum(&c), -5);
    EXPECT_EQ(percpu_counter_read_positive(&c), 0);
    EXPECT_EQ(percpu_counter_sum_positive(&c), 0);
}

TEST_F(PercpuCounter, DeltasOnTwoCpusSumAndSync)
{
    percpu_counter_add(&c, 7);
    std::thread([&] {
        host_set_cpu(1);
        percpu_counter_add(&c, -20);
    }).join();
    EXPECT_EQ(percpu_counter_read(&c), 100);
    EXPECT_EQ(percpu_counter_sum(&c), 87);
    percpu_counter_sync(&c);
    EXPECT_EQ(percpu_counter_read(&c), 107);
    EXPECT_EQ(delta(0), 0);
    EXPECT_EQ(delta(1), -20);
    percpu_counter_set(&c, 3);
    EXPECT_EQ(delta(1), 0);
    EXPECT_EQ(percpu_counter_sum(&c), 3);
}

TEST_F(PercpuCounter, CompareUsesFoldedValueWhenFarAndSumWhenClose)
{
    // Deltas of 31 per CPU: within batch x CPUs of the folded value.
    percpu_counter_add(&c, 31);
    std::thread([&] {
        host_set_cpu(1);
        percpu_counter_add(&c, 31);
    }).join();
    EXPECT_EQ(percpu_counter_read(&c), 100);
    // Far: rhs 0 is more than 64 below 100, the folded value decides.
    EXPECT_EQ(percpu_counter_compare(&c, 0), 1);
    EXPECT_EQ(percpu_counter_compare(&c, 1000), -1);
    // Close: the exact sum (162) decides, against the folded value's verdict.
    EXPECT_EQ(percpu_counter_compare(&c, 150), 1);
    EXPECT_EQ(percpu_counter_compare(&c, 162), 0);
    EXPECT_EQ(percpu_counter_compare(&c, 163), -1);
}

TEST_F(PercpuCounter, DeadCpuDeltaIsFolded)
{
    std::thread([&] {
        host_set_cpu(1);
        percpu_counter_add(&c, 9);
    }).join();
    set_cpu_online(1, false);
    EXPECT_EQ(percpu_counter_sum(&c), 100); // an offline CPU's delta is not summed
    percpu_counter_cpu_dead(1);
    EXPECT_EQ(percpu_counter_read(&c), 109);
    EXPECT_EQ(delta(1), 0);
    EXPECT_EQ(percpu_counter_sum(&c), 109);
    EXPECT_EQ(percpu_counter_batch, 32);
}

TEST(PercpuCounterBatch, FollowsOnlineCpus)
{
    compute_batch_value(0);
    EXPECT_EQ(percpu_counter_batch, 32);
}

TEST(PercpuCounterInit, ManyFailureAndNullDestroy)
{
    struct percpu_counter arr[3];
    long live = host_live_allocs();
    host_fail_alloc_after(0);
    EXPECT_EQ(percpu_counter_init_many(arr, 5, GFP_KERNEL, 3), -ENOMEM);
    EXPECT_EQ(arr[0].counters, nullptr);
    EXPECT_EQ(host_live_allocs(), live);
    percpu_counter_destroy_many(arr, 3); // no storage: nothing to do

    ASSERT_EQ(percpu_counter_init_many(arr, 5, GFP_KERNEL, 3), 0);
    EXPECT_EQ(host_live_allocs(), live + 1);
    percpu_counter_add_batch(&arr[1], 2, 10);
    EXPECT_EQ(percpu_counter_sum(&arr[0]), 5);
    EXPECT_EQ(percpu_counter_sum(&arr[1]), 7);
    percpu_counter_destroy_many(arr, 3);
    EXPECT_EQ(host_live_allocs(), live);
    for (auto &a : arr)
        EXPECT_FALSE(percpu_counter_initialized(&a));

    unsigned long w = host_warn_count();
    percpu_counter_destroy_many(nullptr, 1);
    EXPECT_EQ(host_warn_count(), w + 1);
    host_take_log();
}

TEST_F(PercpuCounter, ConcurrentAddsOnTwoCpus)
{
    auto work = [&](unsigned cpu) {
        host_set_cpu(cpu);
        for (int i = 0; i < 20000; i++)
            percpu_counter_add(&c, (i & 1) ? 3 : -1);
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(percpu_counter_sum(&c), 100 + 2 * 20000);
}

} // namespace
