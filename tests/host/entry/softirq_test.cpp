// Softirq passes and budgets, bottom-half sections, interrupt exit and the
// tasklet queue rules, run by the real softirq code on one host thread.
#include <norix/interrupt.h>
#include <norix/hardirq.h>
#include <norix/irqflags.h>
#include <norix/cpumask.h>
#include <norix/context_tracking.h>
#include <norix/sched.h>
#include <norix/smpboot.h>
#include <host/layer.h>

#include <gtest/gtest.h>
#include <vector>

// What softirq.cpp needs of its neighbours.
bool idle_cpu(int cpu) { return false; }
void tick_irq_enter(void) {}
void tick_nohz_irq_exit(void) {}
void rcu_preempt_deferred_qs(struct task_struct *t) {}
int rcu_softirq_qs_calls;
void rcu_softirq_qs(void) { rcu_softirq_qs_calls++; }
int smpboot_register_percpu_thread(struct smp_hotplug_thread *) { return 0; }
void do_softirq_own_stack(void) { __do_softirq(); }

namespace {

std::vector<int> ran;      // vectors in the order their handlers ran
int reraise_budget;        // how often the HRTIMER handler raises itself again
bool leak_preempt_count;

bool memalloc_seen;
void record_timer(struct softirq_action *)
{
    ran.push_back(TIMER_SOFTIRQ);
    memalloc_seen = current->flags & PF_MEMALLOC;
}
void record_net_rx(struct softirq_action *) { ran.push_back(NET_RX_SOFTIRQ); }
void reraising(struct softirq_action *)
{
    ran.push_back(HRTIMER_SOFTIRQ);
    if (reraise_budget-- > 0)
        raise_softirq(HRTIMER_SOFTIRQ);
    if (leak_preempt_count)
        preempt_count_add(1);
}

struct task_struct fake_ksoftirqd;
struct task_struct interrupted_task; // what the test thread runs as

class Softirq : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_set_cpu(0);
        host_current_task = &interrupted_task;
        cpumask_set_cpu(0, &__cpu_possible_mask);
        cpumask_set_cpu(1, &__cpu_possible_mask);
        static bool once;
        if (!once) {
            softirq_init();
            open_softirq(TIMER_SOFTIRQ, record_timer);
            open_softirq(NET_RX_SOFTIRQ, record_net_rx);
            open_softirq(HRTIMER_SOFTIRQ, reraising);
            once = true;
        }
        ran.clear();
        reraise_budget = 0;
        leak_preempt_count = false;
        force_irqthreads_key = false;
        set_ksoftirqd(0, nullptr);
        fake_ksoftirqd.__state = TASK_INTERRUPTIBLE;
        preempt_count_set(0);
        local_irq_enable();
        host_take_log();
    }
    void TearDown() override
    {
        set_softirq_pending(0);
        EXPECT_EQ(preempt_count(), 0);
    }
    static bool ksoftirqd_woken() { return fake_ksoftirqd.__state == TASK_RUNNING; }

    // One hard interrupt that raises `vectors` and leaves.
    static void interrupt_raising(std::initializer_list<int> vectors)
    {
        local_irq_disable();
        irq_enter();
        for (int nr : vectors)
            raise_softirq_irqoff(nr);
        irq_exit();
        local_irq_enable();
    }
};

TEST_F(Softirq, InterruptExitRunsRaisedVectorsLowestFirst)
{
    interrupt_raising({ NET_RX_SOFTIRQ, TIMER_SOFTIRQ });
    EXPECT_EQ(ran, (std::vector<int>{ TIMER_SOFTIRQ, NET_RX_SOFTIRQ }));
    EXPECT_EQ(local_softirq_pending(), 0u);
    EXPECT_EQ(kstat_softirqs_cpu(TIMER_SOFTIRQ, 0), kstat_softirqs_cpu(NET_RX_SOFTIRQ, 0));
}

TEST_F(Softirq, HandlersRunWithoutTheInterruptedTasksReserves)
{
    interrupted_task.flags = PF_MEMALLOC;
    memalloc_seen = true;
    interrupt_raising({ TIMER_SOFTIRQ });
    EXPECT_FALSE(memalloc_seen);
    EXPECT_EQ(interrupted_task.flags, (unsigned)PF_MEMALLOC);
    interrupted_task.flags = 0;
}

TEST_F(Softirq, NestedInterruptLeavesSoftirqsToTheOutermostExit)
{
    local_irq_disable();
    irq_enter();
    irq_enter();
    raise_softirq_irqoff(TIMER_SOFTIRQ);
    irq_exit();
    EXPECT_TRUE(ran.empty());
    irq_exit();
    local_irq_enable();
    EXPECT_EQ(ran, std::vector<int>{ TIMER_SOFTIRQ });
}

TEST_F(Softirq, SelfRaisingHandlerStopsAfterTenPassesAndWakesTheThread)
{
    set_ksoftirqd(0, &fake_ksoftirqd);
    reraise_budget = 100;
    interrupt_raising({ HRTIMER_SOFTIRQ });
    EXPECT_EQ(ran.size(), 10u);
    EXPECT_TRUE(local_softirq_pending() & (1u << HRTIMER_SOFTIRQ));
    EXPECT_TRUE(ksoftirqd_woken());
}

TEST_F(Softirq, SelfRaisingHandlerRunsAgainInTheSameCall)
{
    reraise_budget = 2;
    interrupt_raising({ HRTIMER_SOFTIRQ });
    EXPECT_EQ(ran.size(), 3u);
    EXPECT_EQ(local_softirq_pending(), 0u);
}

TEST_F(Softirq, BottomHalfSectionHoldsRaisedWorkUntilItsEnd)
{
    set_ksoftirqd(0, &fake_ksoftirqd);
    local_bh_disable();
    EXPECT_TRUE(in_softirq());
    EXPECT_FALSE(in_serving_softirq());
    raise_softirq(TIMER_SOFTIRQ);
    EXPECT_TRUE(ran.empty());
    EXPECT_FALSE(ksoftirqd_woken());
    local_bh_enable();
    EXPECT_EQ(ran, std::vector<int>{ TIMER_SOFTIRQ });
}

TEST_F(Softirq, RaiseFromTaskContextWakesTheThread)
{
    set_ksoftirqd(0, &fake_ksoftirqd);
    raise_softirq(TIMER_SOFTIRQ);
    EXPECT_TRUE(ksoftirqd_woken());
    EXPECT_TRUE(ran.empty());
    // The thread's pass runs it and reports a quiescent state to RCU.
    int qs = rcu_softirq_qs_calls;
    run_ksoftirqd(0);
    EXPECT_EQ(ran, std::vector<int>{ TIMER_SOFTIRQ });
    EXPECT_EQ(rcu_softirq_qs_calls, qs + 1);
}

TEST_F(Softirq, ThreadedInterruptsLeaveSoftirqsToTheThread)
{
    force_irqthreads_key = true;
    set_ksoftirqd(0, &fake_ksoftirqd);
    interrupt_raising({ TIMER_SOFTIRQ });
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(ksoftirqd_woken());
}

TEST_F(Softirq, HandlerLeakingPreemptCountIsReportedAndRepaired)
{
    leak_preempt_count = true;
    interrupt_raising({ HRTIMER_SOFTIRQ });
    EXPECT_NE(host_take_log().find("softirq: huh, entered softirq 8 HRTIMER"), std::string::npos);
    EXPECT_EQ(preempt_count(), 0);
}

TEST_F(Softirq, PreemptCountLayout)
{
    // One test per byte: the context tests read the right field.
    struct {
        int count;
        bool task, irq, softirq, serving, nmi, interrupt;
    } cases[] = {
        { 0x000001, true, false, false, false, false, false },
        { 0x000100, false, false, true, true, false, true },
        { 0x000200, true, false, true, false, false, true },
        { 0x010000, false, true, false, false, false, true },
        { 0x100000, false, false, false, false, true, true },
    };
    for (auto &c : cases) {
        preempt_count_set(c.count);
        EXPECT_EQ(in_task(), c.task) << std::hex << c.count;
        EXPECT_EQ(in_hardirq(), c.irq) << std::hex << c.count;
        EXPECT_EQ(in_softirq(), c.softirq) << std::hex << c.count;
        EXPECT_EQ(in_serving_softirq(), c.serving) << std::hex << c.count;
        EXPECT_EQ(in_nmi(), c.nmi) << std::hex << c.count;
        EXPECT_EQ(in_interrupt(), c.interrupt) << std::hex << c.count;
        EXPECT_TRUE(in_atomic());
    }
    preempt_count_set(0);
}

// Tasklets.

int tasklet_runs;
struct tasklet_struct *self_rescheduling;
void count_run(struct tasklet_struct *t)
{
    tasklet_runs++;
    if (t == self_rescheduling) {
        self_rescheduling = nullptr;
        tasklet_schedule(t);
    }
}
int func_data_seen;
void old_style(unsigned long data) { func_data_seen = (int)data; }

class Tasklet : public Softirq {
protected:
    void SetUp() override
    {
        Softirq::SetUp();
        tasklet_runs = 0;
        self_rescheduling = nullptr;
        tasklet_setup(&t, count_run);
    }
    void TearDown() override
    {
        // No tasklet of this test may stay queued past it.
        EXPECT_EQ(t.state, 0ul);
        Softirq::TearDown();
    }
    struct tasklet_struct t;
};

TEST_F(Tasklet, ScheduledTwiceRunsOnce)
{
    local_bh_disable();
    tasklet_schedule(&t);
    tasklet_schedule(&t);
    local_bh_enable();
    EXPECT_EQ(tasklet_runs, 1);
    EXPECT_EQ(t.state, 0ul);
}

TEST_F(Tasklet, RescheduledWhileRunningRunsAgain)
{
    self_rescheduling = &t;
    local_bh_disable();
    tasklet_schedule(&t);
    local_bh_enable();
    EXPECT_EQ(tasklet_runs, 2);
    EXPECT_EQ(t.state, 0ul);
}

TEST_F(Tasklet, DisabledStaysQueuedUntilEnabled)
{
    tasklet_disable_nosync(&t);
    local_bh_disable();
    tasklet_schedule(&t);
    local_bh_enable();
    EXPECT_EQ(tasklet_runs, 0);
    EXPECT_TRUE(test_bit(TASKLET_STATE_SCHED, &t.state));
    // Still queued and re-raised at every pass.
    EXPECT_TRUE(local_softirq_pending() & (1u << TASKLET_SOFTIRQ));
    do_softirq();
    EXPECT_EQ(tasklet_runs, 0);
    tasklet_enable(&t);
    do_softirq();
    EXPECT_EQ(tasklet_runs, 1);
}

TEST_F(Tasklet, HiTaskletsAndOldStyleFunctions)
{
    struct tasklet_struct old;
    tasklet_init(&old, old_style, 42);
    func_data_seen = 0;
    interrupt_raising({});
    local_irq_disable();
    irq_enter();
    tasklet_hi_schedule(&old);
    irq_exit();
    local_irq_enable();
    EXPECT_EQ(func_data_seen, 42);
}

TEST_F(Tasklet, DeadCpusTaskletsRunOnTheSurvivor)
{
    host_set_cpu(1);
    local_bh_disable();
    tasklet_schedule(&t);
    preempt_count_set(0); // CPU 1 "dies" with the tasklet queued
    set_softirq_pending(0);
    host_set_cpu(0);
    takeover_tasklets(1);
    EXPECT_EQ(tasklet_runs, 0);
    do_softirq();
    EXPECT_EQ(tasklet_runs, 1);
}

TEST_F(Tasklet, KillWaitsForAQueuedTaskletToRun)
{
    local_bh_disable();
    tasklet_schedule(&t);
    _local_bh_enable();
    tasklet_kill(&t);
    EXPECT_EQ(tasklet_runs, 1);
    EXPECT_EQ(t.state, 0ul);
}

} // namespace
