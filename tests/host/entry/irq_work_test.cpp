// irq_work claim and queue rules: one queued instance per item, re-queue
// from its own function, last-in-first-run order, and the lazy list riding
// the tick.
#include <norix/irq_work.h>
#include <norix/cpumask.h>
#include <norix/irqflags.h>
#include <host/layer.h>

#include <gtest/gtest.h>
#include <string>

namespace {
bool has_interrupt;
int raises;
bool tick_stopped;
} // namespace

bool arch_irq_work_has_interrupt(void) { return has_interrupt; }
void arch_irq_work_raise(void) { raises++; }
bool tick_nohz_tick_stopped(void) { return tick_stopped; }
void __smp_call_single_queue(int cpu, struct llist_node *node) { ADD_FAILURE() << "remote queue for CPU " << cpu; }

namespace {

std::string order;
int requeues_left;

void record(struct irq_work *w)
{
    order += *static_cast<const char *>(static_cast<void *>(w + 1));
}

struct named_work {
    struct irq_work work;
    char name;
};

void requeue_self(struct irq_work *w)
{
    order += 'R';
    EXPECT_TRUE(irq_work_is_busy(w));
    if (requeues_left-- > 0)
        EXPECT_TRUE(irq_work_queue(w));
}

class IrqWork : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_set_cpu(0);
        cpumask_set_cpu(0, &__cpu_online_mask);
        has_interrupt = false;
        tick_stopped = false;
        raises = 0;
        order.clear();
        local_irq_disable();
    }
    void TearDown() override { local_irq_enable(); }
};

TEST_F(IrqWork, QueuedTwiceBeforeItRunsRunsOnce)
{
    named_work a = { IRQ_WORK_INIT(record), 'A' };
    EXPECT_TRUE(irq_work_queue(&a.work));
    EXPECT_FALSE(irq_work_queue(&a.work));
    EXPECT_EQ(raises, 1);
    EXPECT_TRUE(irq_work_is_pending(&a.work));
    irq_work_run();
    EXPECT_EQ(order, "A");
    EXPECT_FALSE(irq_work_is_busy(&a.work));
    irq_work_run();
    EXPECT_EQ(order, "A");
}

TEST_F(IrqWork, RunsNewestFirstAndRaisesOnlyForTheFirst)
{
    named_work a = { IRQ_WORK_INIT(record), 'A' }, b = { IRQ_WORK_INIT(record), 'B' },
               c = { IRQ_WORK_INIT(record), 'C' };
    irq_work_queue(&a.work);
    irq_work_queue(&b.work);
    irq_work_queue_on(&c.work, 0);
    EXPECT_EQ(raises, 1);
    irq_work_run();
    EXPECT_EQ(order, "CBA");
}

TEST_F(IrqWork, RequeueFromItsOwnFunctionRunsInALaterPassAndStaysBusy)
{
    struct irq_work w = IRQ_WORK_INIT(requeue_self);
    requeues_left = 1;
    irq_work_queue(&w);
    irq_work_run();
    EXPECT_EQ(order, "R");
    EXPECT_TRUE(irq_work_is_busy(&w));
    EXPECT_TRUE(irq_work_is_pending(&w));
    irq_work_run();
    EXPECT_EQ(order, "RR");
    EXPECT_FALSE(irq_work_is_busy(&w));
}

TEST_F(IrqWork, LazyWorkWaitsForTheTickUnlessTheTickIsStopped)
{
    named_work lazy = { IRQ_WORK_INIT_LAZY(record), 'L' };
    irq_work_queue(&lazy.work);
    EXPECT_EQ(raises, 0);
    EXPECT_TRUE(irq_work_needs_cpu());
    irq_work_tick();
    EXPECT_EQ(order, "L");
    EXPECT_FALSE(irq_work_needs_cpu());

    tick_stopped = true;
    irq_work_queue(&lazy.work);
    EXPECT_EQ(raises, 1);
    irq_work_run();
}

TEST_F(IrqWork, TheTickRunsRaisedWorkOnlyWithoutAnInterrupt)
{
    named_work a = { IRQ_WORK_INIT(record), 'A' };
    has_interrupt = true;
    irq_work_queue(&a.work);
    EXPECT_FALSE(irq_work_needs_cpu());
    irq_work_tick();
    EXPECT_EQ(order, "");
    has_interrupt = false;
    EXPECT_TRUE(irq_work_needs_cpu());
    irq_work_tick();
    EXPECT_EQ(order, "A");
}

} // namespace
