// The interrupt core over the host layer: descriptor allocation, flow
// handlers against a recording chip, requesting and freeing, the disable
// depth, the trigger, resend, suspend and spurious detection.
#include "fakes.h"

#include <gtest/gtest.h>
#include <host/layer.h>

#include <norix/errno.h>
#include <norix/irqflags.h>
#include <norix/irq_regs.h>
#include <norix/jiffies.h>
#include <norix/kernel_stat.h>
#include <norix/maple_tree.h>
#include <norix/preempt.h>
#include <norix/radix-tree.h>
#include <norix/sched.h>
#include <norix/slab.h>
#include <norix/timer.h>

#include "../../../kernel/irq/internals.h"

// The architecture's register frame; only its address matters here.
struct pt_regs {
    unsigned long uregs[18];
};

namespace {

struct IrqEnv : ::testing::Environment {
    void SetUp() override
    {
        static struct task_struct task;
        host_current_task = &task;
        for (unsigned int cpu = 0; cpu < 2; cpu++) {
            set_cpu_possible(cpu, true);
            set_cpu_online(cpu, true);
        }
        maple_tree_init();
        radix_tree_init();
        ASSERT_EQ(early_irq_init(), 0);
    }
    // Descriptors go after a grace period: let them go while the per-CPU
    // pool still exists.
    void TearDown() override { host_rcu_flush(); }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new IrqEnv);

// A fresh requestable line on a recording chip.
struct Line {
    RecordingChip rc;
    unsigned int irq;

    explicit Line(irq_flow_handler_t flow, unsigned long chip_flags = 0)
    {
        recording_chip_init(&rc, "rec", chip_flags);
        int n = irq_alloc_descs(-1, 32, 1, 0);
        EXPECT_GT(n, 0);
        irq = n;
        irq_set_chip_and_handler(irq, &rc.chip, flow);
        irq_get_irq_data(irq)->hwirq = 7;
        irq_clear_status_flags(irq, IRQ_NOREQUEST);
    }
    ~Line()
    {
        irq_free_descs(irq, 1);
        host_rcu_flush();
    }
    struct irq_desc *desc() { return irq_to_desc(irq); }
    unsigned int state() { return desc()->irq_common_data.state_use_accessors; }
    std::string ops()
    {
        std::string s;
        for (auto &o : rc.ops)
            s += (s.empty() ? "" : " ") + o;
        rc.ops.clear();
        return s;
    }
    // One event, as the root handler delivers it: interrupts masked.
    void fire()
    {
        local_irq_disable();
        EXPECT_EQ(generic_handle_irq(irq), 0);
        local_irq_enable();
    }
};

int handled_count;
irqreturn_t handled(int, void *) { handled_count++; return IRQ_HANDLED; }
irqreturn_t unhandled(int, void *) { return IRQ_NONE; }
irqreturn_t bogus(int, void *) { return static_cast<irqreturn_t>(7); }
irqreturn_t thread_fn(int, void *) { return IRQ_HANDLED; }

} // namespace

TEST(IrqDesc, AllocationErrors)
{
    struct {
        int irq;
        unsigned int from, cnt;
        int want;
    } cases[] = {
        {-1, 1, 0, -EINVAL}, // nothing asked for
        {5, 6, 1, -EINVAL},  // fixed start below `from`
        {3, 3, 1, -EEXIST},  // preallocated at boot
    };
    for (auto &c : cases)
        EXPECT_EQ(__irq_alloc_descs(c.irq, c.from, c.cnt, 0, nullptr, nullptr), c.want) << c.irq << "/" << c.cnt;

    // An empty mask anywhere fails the whole group before anything exists.
    struct irq_affinity_desc aff[2] = {};
    cpumask_set_cpu(0, &aff[0].mask);
    long live = host_live_allocs();
    EXPECT_EQ(__irq_alloc_descs(-1, 100, 2, 0, nullptr, aff), -EINVAL);
    EXPECT_EQ(host_live_allocs(), live);
    EXPECT_EQ(irq_to_desc(100), nullptr);
}

TEST(IrqDesc, FailedAllocationLeavesNothingAndRaisesNrIrqs)
{
    unsigned int before = nr_irqs;
    // The third descriptor's allocation fails: the two made are undone.
    host_fail_alloc_after(4);
    int ret = __irq_alloc_descs(-1, 200, 3, 0, nullptr, nullptr);
    host_fail_alloc_after(-1);
    host_rcu_flush();
    EXPECT_EQ(ret, -ENOMEM);
    for (unsigned int i = 200; i < 203; i++)
        EXPECT_EQ(irq_to_desc(i), nullptr);
    EXPECT_GE(nr_irqs, 203u);
    EXPECT_GE(nr_irqs, before);

    int irq = __irq_alloc_descs(-1, 200, 3, 0, nullptr, nullptr);
    ASSERT_EQ(irq, 200);
    // A range reaching past nr_irqs is ignored.
    irq_free_descs(200, nr_irqs);
    EXPECT_NE(irq_to_desc(200), nullptr);
    irq_free_descs(200, 3);
    EXPECT_EQ(irq_to_desc(200), nullptr);
    EXPECT_EQ(generic_handle_irq(200), -EINVAL);
    host_rcu_flush();
}

TEST(IrqDesc, NewDescriptorDefaults)
{
    struct irq_desc *desc = irq_to_desc(5);
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->depth, 1u);
    EXPECT_EQ(desc->irq_data.chip, &no_irq_chip);
    EXPECT_EQ(desc->handle_irq, handle_bad_irq);
    EXPECT_EQ(desc->status_use_accessors, unsigned(IRQ_NOPROBE | IRQ_NOREQUEST));
    EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));
    EXPECT_TRUE(irqd_irq_masked(&desc->irq_data));
    EXPECT_EQ(request_irq(5, handled, 0, "x", nullptr), -EINVAL);
}

TEST(IrqDesc, PercpuCountsAreSummedForUsers)
{
    Line l(handle_percpu_devid_irq);
    ASSERT_EQ(irq_set_percpu_devid(l.irq), 0);
    EXPECT_EQ(irq_set_percpu_devid(l.irq), -EINVAL);
    host_set_cpu(1);
    kstat_incr_irq_this_cpu(l.irq);
    host_set_cpu(0);
    kstat_incr_irq_this_cpu(l.irq);
    l.desc()->tot_count = 0; // per-CPU lines are not counted under the lock
    EXPECT_EQ(kstat_irqs_usr(l.irq), 2u);
    EXPECT_EQ(kstat_irqs_cpu(l.irq, 1), 1u);
}

TEST(IrqChip, ModifyStatusMaskAndTrigger)
{
    Line l(handle_level_irq);
    irq_modify_status(l.irq, 0, IRQ_NO_DEBUG | IRQ_TYPE_PROBE | IRQ_LEVEL | IRQ_TYPE_EDGE_FALLING);
    EXPECT_FALSE(irq_check_status_bit(l.irq, IRQ_NO_DEBUG | IRQ_TYPE_PROBE));
    EXPECT_TRUE(l.state() & IRQD_LEVEL);
    EXPECT_EQ(irq_get_trigger_type(l.irq), unsigned(IRQ_TYPE_EDGE_FALLING));
    // No trigger in the settings: the state word keeps its own.
    irq_modify_status(l.irq, IRQ_TYPE_SENSE_MASK | IRQ_LEVEL, 0);
    EXPECT_EQ(irq_get_trigger_type(l.irq), unsigned(IRQ_TYPE_EDGE_FALLING));
    EXPECT_FALSE(l.state() & IRQD_LEVEL);

    EXPECT_EQ(irq_set_chip(l.irq, nullptr), 0);
    EXPECT_STREQ(irq_get_irq_data(l.irq)->chip->name, "none");
}

void chained_flow(struct irq_desc *desc) {}

TEST(IrqChip, ChainedInstallAppliesTriggerAndKeepsItsHandler)
{
    Line l(handle_fasteoi_irq);
    irqd_set_trigger_type(irq_get_irq_data(l.irq), IRQ_TYPE_LEVEL_HIGH);
    l.rc.set_type_installs = handle_edge_irq;
    int data;
    irq_set_chained_handler_and_data(l.irq, chained_flow, &data);
    EXPECT_EQ(l.ops(), "set_type:7 unmask:7");
    EXPECT_EQ(l.desc()->handle_irq, chained_flow);
    EXPECT_EQ(l.desc()->irq_common_data.handler_data, &data);
    EXPECT_TRUE(irqd_is_started(irq_get_irq_data(l.irq)));
    EXPECT_TRUE(irq_check_status_bit(l.irq, IRQ_NOREQUEST));
    EXPECT_EQ(request_irq(l.irq, handled, 0, "c", nullptr), -EINVAL);
    // Uninstalling masks the line and drops the chained action.
    irq_set_chained_handler_and_data(l.irq, nullptr, nullptr);
    EXPECT_EQ(l.desc()->action, nullptr);
    EXPECT_EQ(l.desc()->handle_irq, handle_bad_irq);
    EXPECT_EQ(l.desc()->depth, 1u);
}

TEST(IrqFlow, FasteoiRunsActionsAndEnds)
{
    Line l(handle_fasteoi_irq);
    handled_count = 0;
    ASSERT_EQ(request_irq(l.irq, handled, 0, "t", nullptr), 0);
    EXPECT_EQ(l.ops(), "request_resources:7 unmask:7");
    l.fire();
    EXPECT_EQ(handled_count, 1);
    EXPECT_EQ(l.ops(), "eoi:7");
    EXPECT_EQ(kstat_irqs_usr(l.irq), 1u);

    // Disabled lazily: the chip is left unmasked until the next event,
    // which is masked, marked pending and ended.
    disable_irq_nosync(l.irq);
    EXPECT_EQ(l.ops(), "");
    l.fire();
    EXPECT_EQ(handled_count, 1);
    EXPECT_EQ(l.ops(), "mask:7 eoi:7");
    EXPECT_TRUE(l.desc()->istate & IRQS_PENDING);
    // Enabling replays it through the chip's retrigger.
    l.rc.retrigger_result = 1;
    enable_irq(l.irq);
    EXPECT_EQ(l.ops(), "unmask:7 retrigger:7");
    EXPECT_TRUE(l.desc()->istate & IRQS_REPLAY);
    EXPECT_STREQ(static_cast<const char *>(free_irq(l.irq, nullptr)), "t");
    EXPECT_EQ(l.ops(), "mask:7 release_resources:7");
}

TEST(IrqFlow, EoiIfHandledChipSkipsUnhandledEnd)
{
    Line l(handle_fasteoi_irq, IRQCHIP_EOI_IF_HANDLED);
    l.fire(); // no action: pending, left masked, not ended
    EXPECT_EQ(l.ops(), "");
    EXPECT_TRUE(l.desc()->istate & IRQS_PENDING);
}

TEST(IrqFlow, EdgeInProgressElsewhereIsReplayedByRunner)
{
    Line l(handle_edge_irq);
    handled_count = 0;
    ASSERT_EQ(request_irq(l.irq, handled, 0, "e", nullptr), 0);
    l.ops();
    // Another CPU runs the actions: this event is noted and masked.
    irqd_set(irq_get_irq_data(l.irq), IRQD_IRQ_INPROGRESS);
    l.fire();
    EXPECT_EQ(handled_count, 0);
    EXPECT_EQ(l.ops(), "mask:7 ack:7");
    EXPECT_TRUE(l.desc()->istate & IRQS_PENDING);
    irqd_clear(irq_get_irq_data(l.irq), IRQD_IRQ_INPROGRESS);
    // The next run unmasks the line again before running the actions.
    l.fire();
    EXPECT_EQ(handled_count, 1);
    EXPECT_EQ(l.ops(), "ack:7 unmask:7");
    free_irq(l.irq, nullptr);
}

TEST(IrqFlow, LevelLeavesDisabledLineMasked)
{
    Line l(handle_level_irq);
    handled_count = 0;
    ASSERT_EQ(request_irq(l.irq, handled, 0, "lv", nullptr), 0);
    l.ops();
    l.fire();
    EXPECT_EQ(l.ops(), "mask:7 ack:7 unmask:7");
    disable_irq_nosync(l.irq);
    l.fire();
    EXPECT_EQ(l.ops(), "mask:7 ack:7");
    EXPECT_EQ(handled_count, 1);
    free_irq(l.irq, nullptr);
}

TEST(IrqFlow, PercpuDevidWithoutActionDisablesThisCpu)
{
    Line l(handle_percpu_devid_irq);
    ASSERT_EQ(irq_set_percpu_devid(l.irq), 0);
    int *cookie = static_cast<int *>(__alloc_percpu(sizeof(int), 4));
    EXPECT_EQ(__request_percpu_irq(l.irq, handled, IRQF_SHARED, "p", cookie), -EINVAL);
    ASSERT_EQ(request_percpu_irq(l.irq, handled, "p", cookie), 0);
    enable_percpu_irq(l.irq, IRQ_TYPE_NONE);
    EXPECT_TRUE(irq_percpu_is_enabled(l.irq));
    // Still enabled on this CPU: freeing refuses.
    unsigned long warns = host_warn_count();
    free_percpu_irq(l.irq, cookie);
    EXPECT_EQ(host_warn_count(), warns + 1);
    EXPECT_NE(l.desc()->action, nullptr);
    disable_percpu_irq(l.irq);
    free_percpu_irq(l.irq, cookie);
    EXPECT_EQ(l.desc()->action, nullptr);

    enable_percpu_irq(l.irq, IRQ_TYPE_NONE);
    l.ops();
    l.fire();
    EXPECT_FALSE(irq_percpu_is_enabled(l.irq));
    EXPECT_NE(host_take_log().find("Spurious and unmasked percpu IRQ"), std::string::npos);
    free_percpu(cookie);
}

TEST(IrqRequest, RefusedRequests)
{
    Line l(handle_fasteoi_irq);
    int cookie;
    struct {
        unsigned long flags;
        void *dev;
        int want;
    } cases[] = {
        {IRQF_SHARED, nullptr, -EINVAL},
        {IRQF_SHARED | IRQF_NO_AUTOEN, &cookie, -EINVAL},
        {IRQF_COND_SUSPEND, &cookie, -EINVAL},
        {IRQF_SHARED | IRQF_COND_SUSPEND | IRQF_NO_SUSPEND, &cookie, -EINVAL},
    };
    for (auto &c : cases)
        EXPECT_EQ(request_irq(l.irq, handled, c.flags, "r", c.dev), c.want) << c.flags;
    EXPECT_EQ(request_irq(IRQ_NOTCONNECTED, handled, 0, "r", nullptr), -ENOTCONN);
    EXPECT_EQ(request_threaded_irq(l.irq, nullptr, nullptr, 0, "r", nullptr), -EINVAL);
    // No kernel threads yet: a threaded request fails cleanly.
    EXPECT_EQ(request_threaded_irq(l.irq, nullptr, thread_fn, IRQF_ONESHOT, "r", nullptr), -EAGAIN);
    EXPECT_EQ(l.desc()->action, nullptr);
    EXPECT_EQ(l.ops(), "");
    EXPECT_EQ(free_irq(l.irq, &cookie), nullptr);
}

TEST(IrqRequest, SharingRules)
{
    Line l(handle_fasteoi_irq);
    int a, b, c;
    ASSERT_EQ(request_irq(l.irq, handled, IRQF_SHARED, "a", &a), 0);
    host_take_log();
    EXPECT_EQ(request_irq(l.irq, handled, IRQF_SHARED | IRQF_ONESHOT, "b", &b), -EBUSY);
    EXPECT_NE(host_take_log().find("genirq: Flags mismatch irq"), std::string::npos);
    EXPECT_EQ(request_irq(l.irq, handled, IRQF_SHARED | IRQF_ONESHOT | IRQF_PROBE_SHARED, "b", &b), -EBUSY);
    EXPECT_EQ(host_take_log().find("Flags mismatch"), std::string::npos);
    ASSERT_EQ(request_irq(l.irq, handled, IRQF_SHARED, "c", &c), 0);
    EXPECT_EQ(can_request_irq(l.irq, IRQF_SHARED), 1);
    EXPECT_EQ(can_request_irq(l.irq, 0), 0);
    EXPECT_STREQ(static_cast<const char *>(free_irq(l.irq, &a)), "a");
    EXPECT_TRUE(irqd_is_started(irq_get_irq_data(l.irq)));
    free_irq(l.irq, &c);
    EXPECT_FALSE(irqd_is_started(irq_get_irq_data(l.irq)));
}

// Freeing waits for the line's handlers and stops its threads: from
// interrupt context that would wait for itself. It is refused instead.
TEST(IrqRequest, FreeFromInterruptContextIsRefused)
{
#ifndef HARDIRQ_OFFSET
    GTEST_SKIP() << "needs the preemption count";
#else
    Line l(handle_fasteoi_irq);
    ASSERT_EQ(request_irq(l.irq, handled, 0, "f", nullptr), 0);
    unsigned long warns = host_warn_count();
    preempt_count_add(HARDIRQ_OFFSET);
    EXPECT_EQ(free_irq(l.irq, nullptr), nullptr);
    preempt_count_sub(HARDIRQ_OFFSET);
    EXPECT_EQ(host_warn_count(), warns + 1);
    EXPECT_NE(host_take_log().find("Trying to free IRQ"), std::string::npos);
    EXPECT_NE(l.desc()->action, nullptr);
    EXPECT_TRUE(irqd_is_started(irq_get_irq_data(l.irq)));
    EXPECT_STREQ(static_cast<const char *>(free_irq(l.irq, nullptr)), "f");
#endif
}

TEST(IrqRequest, NmiRefusals)
{
    Line l(handle_fasteoi_nmi, IRQCHIP_SUPPORTS_NMI);
    EXPECT_EQ(request_nmi(l.irq, handled, 0, "n", nullptr), -EINVAL);           // not per CPU
    EXPECT_EQ(request_nmi(l.irq, handled, IRQF_PERCPU, "n", nullptr), -EINVAL); // would start at once
    struct irq_data parent = {};
    irq_get_irq_data(l.irq)->parent_data = &parent; // a line of a stacked domain
    EXPECT_EQ(request_nmi(l.irq, handled, IRQF_PERCPU | IRQF_NO_AUTOEN, "n", nullptr), -EINVAL);
    irq_get_irq_data(l.irq)->parent_data = nullptr;
    // The chip cannot set up NMI delivery: installed, then undone.
    EXPECT_EQ(request_nmi(l.irq, handled, IRQF_PERCPU | IRQF_NO_AUTOEN, "n", nullptr), -EINVAL);
    EXPECT_EQ(l.desc()->action, nullptr);
    EXPECT_FALSE(l.desc()->istate & IRQS_NMI);
}

TEST(IrqRequest, NoAutoEnableNeedsOneEnable)
{
    Line l(handle_fasteoi_irq);
    ASSERT_EQ(request_irq(l.irq, handled, IRQF_NO_AUTOEN, "n", nullptr), 0);
    EXPECT_EQ(l.desc()->depth, 1u);
    EXPECT_FALSE(irqd_is_started(irq_get_irq_data(l.irq)));
    enable_irq(l.irq);
    EXPECT_EQ(l.desc()->depth, 0u);
    EXPECT_TRUE(irqd_is_started(irq_get_irq_data(l.irq)));
    free_irq(l.irq, nullptr);
}

TEST(IrqManage, DepthAndWakeNesting)
{
    Line l(handle_fasteoi_irq);
    ASSERT_EQ(request_irq(l.irq, handled, 0, "d", nullptr), 0);
    disable_irq(l.irq);
    disable_irq(l.irq);
    enable_irq(l.irq);
    EXPECT_EQ(l.desc()->depth, 1u);
    EXPECT_TRUE(irqd_irq_disabled(irq_get_irq_data(l.irq)));
    enable_irq(l.irq);
    EXPECT_EQ(l.desc()->depth, 0u);
    unsigned long warns = host_warn_count();
    enable_irq(l.irq);
    EXPECT_EQ(host_warn_count(), warns + 1);
    EXPECT_NE(host_take_log().find("Unbalanced enable for IRQ"), std::string::npos);
    EXPECT_EQ(l.desc()->depth, 0u);

    // Neither irq_set_wake nor the skip flag: refused, depth unchanged.
    EXPECT_EQ(irq_set_irq_wake(l.irq, 1), -ENXIO);
    EXPECT_EQ(l.desc()->wake_depth, 0u);
    l.rc.chip.flags |= IRQCHIP_SKIP_SET_WAKE;
    EXPECT_EQ(irq_set_irq_wake(l.irq, 1), 0);
    EXPECT_EQ(irq_set_irq_wake(l.irq, 1), 0);
    EXPECT_EQ(irq_set_irq_wake(l.irq, 0), 0);
    EXPECT_TRUE(l.state() & IRQD_WAKEUP_STATE);
    free_irq(l.irq, nullptr);
}

TEST(IrqManage, TriggerSetsLevelAndUnmasksAfterFailure)
{
    Line l(handle_fasteoi_irq, IRQCHIP_SET_TYPE_MASKED);
    ASSERT_EQ(request_irq(l.irq, handled, 0, "tr", nullptr), 0);
    l.ops();
    EXPECT_EQ(irq_set_irq_type(l.irq, IRQ_TYPE_LEVEL_HIGH), 0);
    EXPECT_TRUE(irq_check_status_bit(l.irq, IRQ_LEVEL));
    EXPECT_TRUE(l.state() & IRQD_LEVEL);
    EXPECT_EQ(irq_set_irq_type(l.irq, IRQ_TYPE_EDGE_RISING), 0);
    EXPECT_FALSE(irq_check_status_bit(l.irq, IRQ_LEVEL));
    l.ops();
    l.rc.set_type_result = -EINVAL;
    EXPECT_EQ(irq_set_irq_type(l.irq, IRQ_TYPE_LEVEL_LOW), -EINVAL);
    EXPECT_EQ(l.ops(), "mask:7 set_type:7 unmask:7");
    EXPECT_EQ(irq_get_trigger_type(l.irq), unsigned(IRQ_TYPE_EDGE_RISING));
    free_irq(l.irq, nullptr);
}

TEST(IrqResend, Rules)
{
    Line l(handle_edge_irq);
    struct irq_desc *desc = l.desc();
    desc->istate |= IRQS_PENDING;
    l.rc.retrigger_result = 1;
    EXPECT_EQ(check_irq_resend(desc, false), 0);
    EXPECT_TRUE(desc->istate & IRQS_REPLAY);
    EXPECT_TRUE(hlist_unhashed(&desc->resend_node));
    EXPECT_EQ(check_irq_resend(desc, true), -EBUSY);

    // Without a hardware retrigger the line is queued once.
    desc->istate &= ~IRQS_REPLAY;
    l.rc.retrigger_result = 0;
    EXPECT_EQ(check_irq_resend(desc, true), 0);
    EXPECT_FALSE(hlist_unhashed(&desc->resend_node));
    desc->istate &= ~IRQS_REPLAY;
    EXPECT_EQ(check_irq_resend(desc, true), 0);
    clear_irq_resend(desc);
    EXPECT_TRUE(hlist_unhashed(&desc->resend_node));

    // A nested line without a parent cannot be replayed.
    desc->istate &= ~IRQS_REPLAY;
    irq_set_nested_thread(l.irq, true);
    EXPECT_EQ(check_irq_resend(desc, true), -EINVAL);
    irq_set_nested_thread(l.irq, false);
    // Level lines are never replayed.
    irq_set_status_flags(l.irq, IRQ_LEVEL);
    desc->istate |= IRQS_PENDING;
    EXPECT_EQ(check_irq_resend(desc, false), -EINVAL);
    EXPECT_FALSE(desc->istate & IRQS_PENDING);
}

TEST(IrqPm, SuspendResumeAndWakeup)
{
    Line keep(handle_fasteoi_irq), wake(handle_fasteoi_irq), plain(handle_fasteoi_irq);
    ASSERT_EQ(request_irq(keep.irq, handled, IRQF_NO_SUSPEND, "keep", nullptr), 0);
    ASSERT_EQ(request_irq(wake.irq, handled, 0, "wake", nullptr), 0);
    ASSERT_EQ(request_irq(plain.irq, handled, 0, "plain", nullptr), 0);
    wake.rc.chip.flags |= IRQCHIP_SKIP_SET_WAKE;
    ASSERT_EQ(enable_irq_wake(wake.irq), 0);

    suspend_device_irqs();
    EXPECT_EQ(keep.desc()->depth, 0u);
    EXPECT_EQ(plain.desc()->depth, 1u);
    EXPECT_TRUE(plain.desc()->istate & IRQS_SUSPENDED);
    EXPECT_TRUE(wake.state() & IRQD_WAKEUP_ARMED);

    // The armed line's event ends the suspend and waits for resume.
    int wakeups = host_pm_wakeups;
    handled_count = 0;
    wake.fire();
    EXPECT_EQ(handled_count, 0);
    EXPECT_EQ(host_pm_wakeups, wakeups + 1);
    EXPECT_EQ(wake.desc()->depth, 1u);
    EXPECT_TRUE(wake.desc()->istate & IRQS_PENDING);

    resume_device_irqs();
    EXPECT_EQ(plain.desc()->depth, 0u);
    EXPECT_EQ(wake.desc()->depth, 0u);
    EXPECT_FALSE(wake.state() & IRQD_WAKEUP_ARMED);
    free_irq(keep.irq, nullptr);
    free_irq(wake.irq, nullptr);
    free_irq(plain.irq, nullptr);
}

TEST(IrqSpurious, WindowDisablesOnlyAStorm)
{
    for (int unhandled_events : {99900, 99901}) {
        Line l(handle_fasteoi_irq);
        ASSERT_EQ(request_irq(l.irq, handled, IRQF_SHARED, "h", &l), 0);
        ASSERT_EQ(request_irq(l.irq, unhandled, IRQF_SHARED, "u", &l.rc), 0);
        host_take_log();
        int arms = host_timer_arms;
        struct irq_desc *desc = l.desc();
        // 100,000 events, of which `unhandled_events` nobody claimed.
        for (int i = 0; i < 100000; i++) {
            local_irq_disable();
            desc->action->handler = i < unhandled_events ? unhandled : handled;
            generic_handle_irq(l.irq);
            local_irq_enable();
        }
        bool disabled = desc->istate & IRQS_SPURIOUS_DISABLED;
        std::string log = host_take_log();
        EXPECT_EQ(disabled, unhandled_events == 99901) << unhandled_events;
        EXPECT_EQ(log.find("Disabling IRQ #") != std::string::npos, disabled);
        if (disabled) {
            EXPECT_NE(log.find("nobody cared (try booting with the \"irqpoll\" option)"), std::string::npos);
            EXPECT_EQ(desc->depth, 1u);
            EXPECT_EQ(host_timer_arms, arms + 1); // the poller takes over
            // Each poll runs the disabled shared line's handlers and re-arms.
            desc->action->handler = handled;
            handled_count = 0;
            host_last_timer->function(host_last_timer);
            EXPECT_EQ(handled_count, 1);
            EXPECT_EQ(host_timer_arms, arms + 2);
            // A new handler on the line gives it another chance.
            int extra;
            ASSERT_EQ(request_irq(l.irq, handled, IRQF_SHARED, "x", &extra), 0);
            EXPECT_FALSE(desc->istate & IRQS_SPURIOUS_DISABLED);
            EXPECT_EQ(desc->depth, 0u);
            free_irq(l.irq, &extra);
        }
        desc->action->handler = handled;
        free_irq(l.irq, &l);
        free_irq(l.irq, &l.rc);
    }
}

TEST(IrqSpurious, QuietGapRestartsCountAndBogusResultsAreNotCounted)
{
    Line l(handle_fasteoi_irq);
    ASSERT_EQ(request_irq(l.irq, unhandled, 0, "u", nullptr), 0);
    l.fire();
    l.fire();
    EXPECT_EQ(l.desc()->irqs_unhandled, 2u);
    jiffies += HZ / 10 + 1;
    l.fire();
    EXPECT_EQ(l.desc()->irqs_unhandled, 1u);

    l.desc()->action->handler = bogus;
    unsigned int count = l.desc()->irq_count;
    host_take_log();
    l.fire();
    EXPECT_EQ(l.desc()->irq_count, count);
    EXPECT_NE(host_take_log().find("bogus return value 7"), std::string::npos);
    free_irq(l.irq, nullptr);
}

TEST(IrqSpurious, ThreadOnlyResultIsJudgedAtTheNextEvent)
{
    Line l(handle_fasteoi_irq);
    struct irq_desc *desc = l.desc();
    desc->irq_count = 0;
    desc->irqs_unhandled = 0;
    note_interrupt(desc, IRQ_WAKE_THREAD);
    EXPECT_EQ(desc->irqs_unhandled, 0u); // deferred
    EXPECT_TRUE(desc->threads_handled_last & 0x80000000);
    atomic_inc(&desc->threads_handled);
    note_interrupt(desc, IRQ_WAKE_THREAD);
    EXPECT_EQ(desc->irqs_unhandled, 0u); // a thread handled one meanwhile
    note_interrupt(desc, IRQ_WAKE_THREAD);
    EXPECT_EQ(desc->irqs_unhandled, 1u); // nothing moved since
}

TEST(IrqEntry, RootHandlerRegistrationAndRegs)
{
    static struct pt_regs *seen;
    auto root = [](struct pt_regs *regs) { seen = get_irq_regs(); };
    void (*saved)(struct pt_regs *) = handle_arch_irq;
    handle_arch_irq = nullptr;
    ASSERT_EQ(set_handle_irq(root), 0);
    EXPECT_EQ(set_handle_irq(+[](struct pt_regs *) {}), -EBUSY);

    struct pt_regs outer, inner;
    set_irq_regs(&outer);
    generic_handle_arch_irq(&inner);
    EXPECT_EQ(seen, &inner);
    EXPECT_EQ(get_irq_regs(), &outer);
    EXPECT_EQ(host_hardirq_depth, 0);
    set_irq_regs(nullptr);
    handle_arch_irq = saved;
}

TEST(IrqAutoprobe, FindsTheLineThatFired)
{
    Line a(handle_fasteoi_irq), b(handle_fasteoi_irq);
    irq_set_probe(a.irq);
    irq_set_probe(b.irq);

    unsigned long mask = probe_irq_on();
    EXPECT_EQ(mask, 0ul); // both numbers are above 31
    EXPECT_TRUE(a.desc()->istate & IRQS_AUTODETECT);
    b.fire();
    EXPECT_EQ(probe_irq_off(mask), int(b.irq));
    EXPECT_FALSE(irqd_is_started(irq_get_irq_data(b.irq)));

    probe_irq_on();
    a.fire();
    b.fire();
    EXPECT_EQ(probe_irq_off(0), -int(a.irq));
    EXPECT_FALSE(a.desc()->istate & IRQS_AUTODETECT);
}

TEST(IrqResend, InjectNeedsAnActivatedLine)
{
    Line l(handle_edge_irq);
    EXPECT_EQ(irq_inject_interrupt(l.irq), -EINVAL);
    ASSERT_EQ(request_irq(l.irq, handled, 0, "inj", nullptr), 0);
    l.ops();
    l.rc.retrigger_result = 1;
    EXPECT_EQ(irq_inject_interrupt(l.irq), 0);
    EXPECT_EQ(l.ops(), "retrigger:7");
    free_irq(l.irq, nullptr);
}
