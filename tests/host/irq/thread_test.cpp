// Threaded handlers with host threads standing in for kernel threads: the
// ONESHOT hand-shake, forced threading, and the ONESHOT bit budget.
#include "fakes.h"

#include <gtest/gtest.h>
#include <host/layer.h>

#include <norix/errno.h>
#include <norix/irqflags.h>

#include <atomic>
#include <thread>

#include "../../../kernel/irq/internals.h"

namespace {

struct Threads {
    Threads()
    {
        host_kthreads_work = true;
        host_kthread_names.clear();
    }
    ~Threads()
    {
        host_kthreads_work = false;
        force_irqthreads_key = false;
    }
};

struct TLine {
    RecordingChip rc;
    unsigned int irq;
    explicit TLine(unsigned long chip_flags = 0)
    {
        recording_chip_init(&rc, "thr", chip_flags);
        irq = irq_alloc_descs(-1, 32, 1, 0);
        irq_set_chip_and_handler(irq, &rc.chip, handle_level_irq);
        irq_get_irq_data(irq)->hwirq = 3;
        irq_clear_status_flags(irq, IRQ_NOREQUEST);
        rc.ops.clear();
    }
    ~TLine()
    {
        irq_free_descs(irq, 1);
        host_rcu_flush();
    }
    std::string ops()
    {
        std::string s;
        for (auto &o : rc.ops)
            s += (s.empty() ? "" : " ") + o;
        rc.ops.clear();
        return s;
    }
    void fire()
    {
        local_irq_disable();
        generic_handle_irq(irq);
        local_irq_enable();
    }
};

std::atomic<int> thread_runs;
irqreturn_t count_thread(int, void *)
{
    thread_runs++;
    return IRQ_HANDLED;
}
irqreturn_t primary(int, void *) { return IRQ_WAKE_THREAD; }
irqreturn_t nop_thread(int, void *) { return IRQ_HANDLED; }

} // namespace

TEST(IrqThread, OneshotLineStaysMaskedUntilTheThreadRan)
{
    Threads t;
    TLine l;
    int cookie;
    ASSERT_EQ(request_threaded_irq(l.irq, nullptr, count_thread, IRQF_ONESHOT, "th", &cookie), 0);
    ASSERT_EQ(host_kthread_names.size(), 1u);
    EXPECT_EQ(host_kthread_names[0], "irq/" + std::to_string(l.irq) + "-th");
    l.ops();

    thread_runs = 0;
    l.fire();
    // The flow handler leaves the line masked: the thread still has to run.
    synchronize_irq(l.irq);
    EXPECT_EQ(thread_runs, 1);
    EXPECT_EQ(l.ops(), "mask:3 ack:3 unmask:3");
    EXPECT_EQ(irq_to_desc(l.irq)->threads_oneshot, 0ul);
    EXPECT_EQ(atomic_read(&irq_to_desc(l.irq)->threads_handled), 1);
    EXPECT_STREQ(static_cast<const char *>(free_irq(l.irq, &cookie)), "th");
}

std::atomic<bool> release_thread;
irqreturn_t blocking_thread(int, void *)
{
    while (!release_thread)
        std::this_thread::yield();
    return IRQ_HANDLED;
}

TEST(IrqThread, DisableHardirqReportsARunningThread)
{
    Threads t;
    TLine l;
    release_thread = false;
    ASSERT_EQ(request_threaded_irq(l.irq, nullptr, blocking_thread, IRQF_ONESHOT, "b", nullptr), 0);
    l.fire();
    EXPECT_FALSE(disable_hardirq(l.irq));
    release_thread = true;
    synchronize_irq(l.irq);
    EXPECT_TRUE(synchronize_hardirq(l.irq));
    enable_irq(l.irq);
    free_irq(l.irq, nullptr);
}

TEST(IrqThread, ThreadOnlyNeedsOneshotUnlessTheChipIsSafe)
{
    Threads t;
    {
        TLine l;
        host_take_log();
        EXPECT_EQ(request_threaded_irq(l.irq, nullptr, nop_thread, 0, "t", nullptr), -EINVAL);
        EXPECT_NE(host_take_log().find("Threaded irq requested with handler=NULL and !ONESHOT"), std::string::npos);
        EXPECT_EQ(irq_to_desc(l.irq)->action, nullptr);
    }
    TLine safe(IRQCHIP_ONESHOT_SAFE);
    ASSERT_EQ(request_threaded_irq(safe.irq, nullptr, nop_thread, IRQF_ONESHOT, "t", nullptr), 0);
    EXPECT_FALSE(irq_to_desc(safe.irq)->action->flags & IRQF_ONESHOT);
    free_irq(safe.irq, nullptr);
}

TEST(IrqThread, ForcedThreadingMakesTwoThreads)
{
    Threads t;
    force_irqthreads_key = true;
    TLine l;
    ASSERT_EQ(request_threaded_irq(l.irq, primary, nop_thread, 0, "ft", nullptr), 0);
    std::string n = std::to_string(l.irq);
    ASSERT_EQ(host_kthread_names.size(), 2u);
    EXPECT_EQ(host_kthread_names[0], "irq/" + n + "-ft");
    EXPECT_EQ(host_kthread_names[1], "irq/" + n + "-s-ft");
    struct irqaction *action = irq_to_desc(l.irq)->action;
    EXPECT_TRUE(action->flags & IRQF_ONESHOT);
    EXPECT_TRUE(test_bit(IRQTF_FORCED_THREAD, &action->thread_flags));
    EXPECT_NE(action->secondary, nullptr);
    free_irq(l.irq, nullptr);
}

// One ONESHOT bit per action in a word: 32 on the kernel's 32-bit build.
TEST(IrqThread, OneshotActionsBeyondTheWordDoNotFit)
{
    constexpr int bits = 8 * sizeof(unsigned long);
    Threads t;
    TLine l;
    int cookies[bits + 1];
    for (int i = 0; i < bits; i++)
        ASSERT_EQ(request_threaded_irq(l.irq, nullptr, nop_thread, IRQF_SHARED | IRQF_ONESHOT, "o", &cookies[i]), 0)
            << i;
    EXPECT_EQ(request_threaded_irq(l.irq, nullptr, nop_thread, IRQF_SHARED | IRQF_ONESHOT, "o", &cookies[bits]),
              -EBUSY);
    for (int i = 0; i < bits; i++)
        free_irq(l.irq, &cookies[i]);
}
