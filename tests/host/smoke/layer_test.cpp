// The host layer itself: per-CPU copies, allocation failure injection, and
// RCU callbacks that wait for readers.
#include <norix/kernel.h>
#include <norix/percpu.h>
#include <norix/rcupdate.h>
#include <norix/slab.h>
#include <norix/spinlock.h>
#include <host/layer.h>

#include <gtest/gtest.h>
#include <thread>

static DEFINE_PER_CPU(int, counter);

TEST(HostLayer, PerCpuCopiesAreDistinct)
{
    per_cpu(counter, 0) = 1;
    per_cpu(counter, 1) = 2;
    EXPECT_EQ(per_cpu(counter, 0), 1);
    EXPECT_EQ(per_cpu(counter, 1), 2);
    host_set_cpu(1);
    this_cpu_inc(counter);
    host_set_cpu(0);
    EXPECT_EQ(per_cpu(counter, 1), 3);
}

TEST(HostLayer, AllocationFailureInjection)
{
    host_fail_alloc_after(1);
    void *a = kmalloc(8, GFP_KERNEL);
    void *b = kmalloc(8, GFP_KERNEL);
    void *c = kmalloc(8, GFP_KERNEL);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    kfree(a);
    kfree(c);
}

struct obj {
    int value;
    rcu_head rcu;
};

TEST(HostLayer, RcuCallbackWaitsForGracePeriod)
{
    auto *o = static_cast<obj *>(kzalloc(sizeof(obj), GFP_KERNEL));
    kfree_rcu(o, rcu);
    EXPECT_GE(host_rcu_pending(), 1);
    host_rcu_flush();
    EXPECT_EQ(host_rcu_pending(), 0);
}

TEST(HostLayer, SpinlockGuardsCounter)
{
    static DEFINE_SPINLOCK(lock);
    long total = 0;
    auto work = [&] {
        for (int i = 0; i < 10000; i++) {
            guard<spinlock_irqsave> g(&lock);
            total++;
        }
    };
    std::thread t1(work), t2(work);
    t1.join();
    t2.join();
    EXPECT_EQ(total, 20000);
}
