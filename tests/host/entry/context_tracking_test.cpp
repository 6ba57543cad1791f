// Context tracking: idle is an extended quiescent state; interrupts and
// NMIs from idle are watched for their duration and counted in steps of 4.
#include <norix/context_tracking.h>
#include <host/layer.h>
#include <gtest/gtest.h>

void rcu_preempt_deferred_qs(struct task_struct *t) {}

namespace {

TEST(ContextTracking, IdleAndInterruptsFromIdle)
{
    host_set_cpu(0);
    struct context_tracking *ct = this_cpu_context_tracking();
    int start = atomic_read(&ct->state);
    EXPECT_TRUE(rcu_is_watching_curr_cpu());

    // An interrupt while running a task leaves the state alone.
    ct_irq_enter();
    EXPECT_EQ(ct->dynticks_nmi_nesting, 0x40000002);
    ct_irq_exit();
    EXPECT_EQ(ct->dynticks_nmi_nesting, 0x40000000);
    EXPECT_EQ(atomic_read(&ct->state), start);

    ct_idle_enter();
    EXPECT_FALSE(rcu_is_watching_curr_cpu());
    EXPECT_EQ(atomic_read(&ct->state) & CT_STATE_MASK, CONTEXT_IDLE);
    EXPECT_EQ(ct->dynticks_nesting, 0);

    // From idle: watched for the handler, nested NMI counts 1 -> 3 -> 1.
    ct_irq_enter();
    EXPECT_TRUE(rcu_is_watching_curr_cpu());
    EXPECT_EQ(ct->dynticks_nmi_nesting, 1);
    int during = atomic_read(&ct->state);
    ct_nmi_enter();
    EXPECT_EQ(ct->dynticks_nmi_nesting, 3);
    ct_nmi_exit();
    EXPECT_EQ(ct->dynticks_nmi_nesting, 1);
    EXPECT_EQ(atomic_read(&ct->state), during);
    ct_irq_exit();
    EXPECT_FALSE(rcu_is_watching_curr_cpu());
    EXPECT_EQ(ct->dynticks_nmi_nesting, 0);

    ct_idle_exit();
    EXPECT_TRUE(rcu_is_watching_curr_cpu());
    EXPECT_EQ(ct->dynticks_nesting, 1);
    EXPECT_EQ(ct->dynticks_nmi_nesting, 0x40000000);
    // An idle period and an interrupt from idle advance the counter by 8 each.
    EXPECT_EQ(atomic_read(&ct->state), start + 16);
    EXPECT_EQ(atomic_read(&ct->state) & CT_STATE_MASK, CONTEXT_KERNEL);
}

TEST(ContextTracking, IdleEntryTwiceWarns)
{
    host_set_cpu(1);
    ct_idle_enter();
    unsigned long warnings = host_warn_count();
    ct_idle_enter();
    EXPECT_GT(host_warn_count(), warnings);
}

} // namespace
