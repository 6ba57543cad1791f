// The scheduler core on one test thread playing CPU 0: the switch is the
// test's __switch_to, which makes the next task current and returns, so a
// call of schedule() "runs" the picked task until the test switches again.
#include <gtest/gtest.h>
#include <host/layer.h>

#include "../../../kernel/sched/sched.h"
#include "../../../kernel/sched/fair.h"
#include <norix/sched/task.h>
#include <norix/cpumask.h>
#include <norix/sched_clock.h>
#include <norix/errno.h>

#include <memory>
#include <string>
#include <vector>

namespace {
u64 fake_clock;
int reschedule_ipis;
std::vector<struct task_struct *> switches;
} // namespace

int oops_in_progress;
unsigned long long sched_clock(void) { return fake_clock; }
// What the architecture provides around a switch; threads are never
// started from their fork return here.
DEFINE_PER_CPU(struct task_struct *, __entry_task);
int copy_thread(struct task_struct *p, const struct kernel_clone_args *args) { return 0; }
// The tests run after start-up: the boot task is in the idle loop.
void schedule_boot_task(void) { ADD_FAILURE() << "start-up sleep path taken"; }
void arch_smp_send_reschedule(int cpu) { reschedule_ipis++; }

namespace {
// Whether preempt_disable counts in this build; where it does not, the
// test raises the count itself where schedule() would.
int schedule_entry_count()
{
    static const bool counts = [] {
        int before = preempt_count();
        preempt_disable();
        bool r = preempt_count() != before;
        preempt_enable_no_resched();
        return r;
    }();
    return counts ? 0 : 1;
}
} // namespace

// Each task keeps its count while switched out. The switched-to task
// resumes where it left __schedule, with a count of 1 from schedule() and 1
// for the run-queue lock; a new task starts at 2. Where preempt_disable does
// not count, the lock's level is added here.
extern "C" struct task_struct *__switch_to(struct task_struct *prev, struct thread_info *prev_ti,
                                           struct thread_info *next_ti)
{
    auto *next = reinterpret_cast<struct task_struct *>(next_ti);
    prev_ti->preempt_count = preempt_count();
    switches.push_back(next);
    host_current_task = next;
    preempt_count_set(next_ti->preempt_count == 1 ? 2 : next_ti->preempt_count);
    return prev;
}

namespace {

struct Task {
    struct task_struct t {};
    explicit Task(const char *name, int policy = SCHED_NORMAL, int prio = DEFAULT_PRIO)
    {
        snprintf(t.comm, sizeof(t.comm), "%s", name);
        t.policy = policy;
        t.prio = t.normal_prio = prio;
        t.static_prio = policy == SCHED_NORMAL || policy == SCHED_IDLE ? prio : DEFAULT_PRIO;
        t.rt_priority = prio < MAX_RT_PRIO ? MAX_RT_PRIO - 1 - prio : 0;
        t.pid = next_pid++;
        raw_spin_lock_init(&t.pi_lock);
        cpumask_copy(&t.cpus_mask, cpumask_of(0));
        t.cpus_ptr = &t.cpus_mask;
        t.nr_cpus_allowed = 1;
        t.flags = PF_KTHREAD;
    }
    static inline int next_pid = 100;
};

class SchedTest : public ::testing::Test {
protected:
    struct rq *rq;

    void SetUp() override
    {
        host_set_cpu(0);
        set_cpu_possible(0, true);
        set_cpu_possible(1, true);
        set_cpu_online(0, true);
        set_cpu_active(0, true);
        fake_clock = 1000;
        // The scheduler clock reads 0 on every CPU until it is set up.
        static bool clock_running;
        if (!clock_running) {
            EXPECT_EQ(sched_clock_cpu(0), 0u);
            EXPECT_EQ(sched_clock_cpu(1), 0u);
            sched_clock_init();
            clock_running = true;
        }
        EXPECT_EQ(sched_clock_cpu(1), 1000u);
        reschedule_ipis = 0;
        switches.clear();
        init_task = {};
        raw_spin_lock_init(&init_task.pi_lock);
        init_task.cpus_ptr = &init_task.cpus_mask;
        init_task.static_prio = init_task.normal_prio = init_task.prio = DEFAULT_PRIO;
        // Per-CPU memory starts zeroed in the kernel.
        *cpu_rq(0) = {};
        *cpu_rq(1) = {};
        host_current_task = &init_task;
        sched_init();
        init_task.flags |= PF_IDLE; // as cpu_startup_entry does
        rq = cpu_rq(0);
        host_take_log();
    }

    // The scheduler's part of creating a task whose parent has the
    // task's own policy and priority.
    static int fork(Task &task)
    {
        struct task_struct *parent = current;
        host_current_task = &task.t;
        int ret = sched_fork(0, &task.t);
        host_current_task = parent;
        return ret;
    }

    // Fork and first wake-up, as copy_process would. Preemption stays off,
    // so that a preemption the new task asks for is only flagged and the
    // test decides when the switch happens.
    static void start(Task &task)
    {
        preempt_disable();
        ASSERT_EQ(fork(task), 0);
        set_load_weight(&task.t, false);
        wake_up_new_task(&task.t);
        preempt_enable_no_resched();
    }

    // The current task sleeps in `state` (or yields the CPU with 0).
    void sleep_current(unsigned int state)
    {
        WRITE_ONCE(current->__state, state);
        preempt_count_set(schedule_entry_count());
        schedule();
        preempt_count_set(0);
    }

    // Lets the current task call schedule() while still runnable.
    void schedule_running() { sleep_current(TASK_RUNNING); }
};

TEST_F(SchedTest, BootTaskBecomesIdleTask)
{
    EXPECT_STREQ(init_task.comm, "swapper/0");
    EXPECT_EQ(init_task.thread_info.preempt_count, 1);
    EXPECT_EQ(init_task.sched_class, &idle_sched_class);
    EXPECT_EQ(rq->curr, &init_task);
    EXPECT_EQ(rq->idle, &init_task);
    EXPECT_EQ(rq->nr_running, 0u);
    // The boot CPU is active from the start: no push callback.
    EXPECT_EQ(rq->balance_callback, nullptr);
    EXPECT_EQ(cpu_rq(1)->balance_callback, &balance_push_callback);
    EXPECT_TRUE(idle_cpu(0));
    rq->ttwu_pending = 1;
    EXPECT_FALSE(idle_cpu(0));
    rq->ttwu_pending = 0;
}

// Each task sleeps as soon as it runs; the order in which they ran is the
// order of the classes, then of priority, then of arrival.
TEST_F(SchedTest, PickOrderAcrossClasses)
{
    Task fair1("fair1"), fair2("fair2"), rt50("rt50", SCHED_FIFO, 50), rt10("rt10", SCHED_RR, 10),
        stopper("stopper", SCHED_NORMAL);
    start(fair1);
    start(rt50);
    start(fair2);
    start(rt10);
    ASSERT_EQ(fork(stopper), 0);
    sched_set_stop_task(0, &stopper.t);
    wake_up_new_task(&stopper.t);
    EXPECT_EQ(stopper.t.sched_class, &stop_sched_class);
    EXPECT_EQ(stopper.t.policy, (unsigned)SCHED_FIFO);

    preempt_count_set(1); // the idle loop runs with preemption disabled
    schedule_idle();
    std::vector<std::string> ran;
    while (current != &init_task) {
        ran.push_back(current->comm);
        sleep_current(TASK_UNINTERRUPTIBLE);
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"stopper", "rt10", "rt50", "fair1", "fair2"}));
    EXPECT_EQ(rq->nr_running, 0u);
    EXPECT_EQ(rq->nr_switches, 6u);
    EXPECT_EQ(rq->nr_uninterruptible, 5u);
    EXPECT_EQ(fair1.t.nvcsw, 1u);
    EXPECT_EQ(fair1.t.on_rq, 0);
    EXPECT_EQ(fair1.t.on_cpu, 0);
    EXPECT_EQ(host_take_log().find("BUG"), std::string::npos);
}

struct WakeCase {
    unsigned int sleep_state;
    unsigned int mask;
    int woken;
    unsigned int counts_as_load;
};

TEST_F(SchedTest, WakeUpTestsTheStateAgainstTheMask)
{
    const WakeCase cases[] = {
        { TASK_INTERRUPTIBLE, TASK_INTERRUPTIBLE, 1, 0 },
        { TASK_UNINTERRUPTIBLE, TASK_INTERRUPTIBLE, 0, 1 },
        { TASK_UNINTERRUPTIBLE, TASK_NORMAL, 1, 1 },
        { TASK_KILLABLE, TASK_NORMAL, 1, 1 },
        { TASK_IDLE, TASK_NORMAL, 1, 0 }, // no-load sleep
        { TASK_UNINTERRUPTIBLE | TASK_FROZEN, TASK_UNINTERRUPTIBLE, 1, 0 },
        { TASK_PARKED, TASK_NORMAL, 0, 0 },
        { TASK_PARKED, TASK_PARKED, 1, 0 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sleep_state);
        Task task("sleeper");
        start(task);
        schedule_running();
        ASSERT_EQ(current, &task.t);
        unsigned int load_before = rq->nr_uninterruptible;
        sleep_current(c.sleep_state);
        ASSERT_EQ(current, &init_task);
        EXPECT_EQ(task.t.on_rq, 0);
        EXPECT_EQ(rq->nr_uninterruptible - load_before, c.counts_as_load);

        EXPECT_EQ(try_to_wake_up(&task.t, c.mask, 0), c.woken);
        if (c.woken) {
            EXPECT_EQ(task.t.__state, (unsigned)TASK_RUNNING);
            EXPECT_EQ(task.t.on_rq, TASK_ON_RQ_QUEUED);
            EXPECT_EQ(rq->nr_running, 1u);
            EXPECT_EQ(rq->nr_uninterruptible, load_before); // the wake-up takes the sleep's load back
            // The woken fair task preempts the idle task as soon as the
            // wake-up re-enables preemption.
            EXPECT_EQ(current, &task.t);
            sleep_current(TASK_INTERRUPTIBLE);
        } else {
            EXPECT_EQ(task.t.__state, c.sleep_state);
            EXPECT_EQ(rq->nr_running, 0u);
            // Leave no task behind on the run queue.
            task.t.__state = TASK_INTERRUPTIBLE;
        }
        clear_tsk_need_resched(&init_task);
    }
}

TEST_F(SchedTest, WakingARunnableTaskOnlySetsItRunning)
{
    Task a("a"), b("b");
    start(a);
    start(b);
    schedule_running();
    ASSERT_EQ(current, &a.t);

    // The current task, about to sleep: woken without a lock or enqueue.
    WRITE_ONCE(a.t.__state, TASK_INTERRUPTIBLE);
    EXPECT_EQ(wake_up_process(&a.t), 1);
    EXPECT_EQ(a.t.__state, (unsigned)TASK_RUNNING);
    EXPECT_EQ(rq->nr_running, 2u);

    // A queued task that set a sleeping state but was preempted before it
    // switched out is not enqueued twice.
    WRITE_ONCE(b.t.__state, TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(wake_up_process(&b.t), 1);
    EXPECT_EQ(b.t.__state, (unsigned)TASK_RUNNING);
    EXPECT_EQ(rq->nr_running, 2u);
    EXPECT_EQ(rq->cfs.nr_running, 2u);

    // A new task cannot be woken before wake_up_new_task.
    Task fresh("fresh");
    ASSERT_EQ(fork(fresh), 0);
    EXPECT_EQ(wake_up_process(&fresh.t), 0);
    EXPECT_EQ(fresh.t.thread_info.preempt_count, 2);
}

TEST_F(SchedTest, WakeUpPreemptsOnlyFromAHigherClassOrPriority)
{
    Task fair("fair"), rt("rt", SCHED_FIFO, 40), rt_low("rt_low", SCHED_FIFO, 60), rt_high("rt_high", SCHED_FIFO, 20);
    start(fair);
    schedule_running();
    ASSERT_EQ(current, &fair.t);

    start(rt);
    EXPECT_TRUE(test_tsk_need_resched(&fair.t)); // higher class
    schedule_running();
    ASSERT_EQ(current, &rt.t);
    EXPECT_EQ(fair.t.nivcsw, 1u); // still runnable: an involuntary switch

    start(rt_low);
    EXPECT_FALSE(test_tsk_need_resched(&rt.t)); // lower priority
    Task fair2("fair2");
    start(fair2);
    EXPECT_FALSE(test_tsk_need_resched(&rt.t)); // lower class
    start(rt_high);
    EXPECT_TRUE(test_tsk_need_resched(&rt.t));
}

TEST_F(SchedTest, ReschedRequestOnAnotherCpuSendsOneIpi)
{
    Task remote("remote");
    cpu_rq(1)->curr = &remote.t;
    resched_curr(cpu_rq(1));
    resched_curr(cpu_rq(1));
    EXPECT_EQ(reschedule_ipis, 1);
    resched_curr(rq); // this CPU: the flag alone
    EXPECT_EQ(reschedule_ipis, 1);
    cpu_rq(1)->curr = nullptr;
}

TEST_F(SchedTest, SignalsEndInterruptibleAndFatalOnesKillableSleeps)
{
    Task task("sig");
    start(task);
    schedule_running();
    ASSERT_EQ(current, &task.t);

    // A pending signal ends an interruptible sleep before it starts.
    task.t.thread_info.flags |= 1UL << TIF_SIGPENDING;
    sleep_current(TASK_INTERRUPTIBLE);
    EXPECT_EQ(current, &task.t);
    EXPECT_EQ(task.t.__state, (unsigned)TASK_RUNNING);
    EXPECT_EQ(task.t.nvcsw, 0u); // nothing else ran

    // A killable sleep ignores a signal that is not SIGKILL.
    sleep_current(TASK_KILLABLE);
    EXPECT_EQ(current, &init_task);
    EXPECT_EQ(task.t.on_rq, 0);
}

TEST_F(SchedTest, PreemptionLeavesASleepingTaskQueued)
{
    Task task("preempted"), other("other");
    start(task);
    schedule_running();
    start(other);
    WRITE_ONCE(task.t.__state, TASK_UNINTERRUPTIBLE);
    set_tsk_need_resched(&task.t);
    // The running task has used its slice: the pick moves on.
    fake_clock += 2 * sysctl_sched_base_slice;
    preempt_count_set(0);
    preempt_schedule();
    EXPECT_EQ(current, &other.t);
    EXPECT_EQ(task.t.on_rq, TASK_ON_RQ_QUEUED);
    EXPECT_EQ(task.t.nivcsw, 1u);
    EXPECT_EQ(task.t.nvcsw, 0u);
    // preempt_schedule does nothing with preemption disabled.
    preempt_count_set(1);
    set_tsk_need_resched(&other.t);
    preempt_schedule();
    EXPECT_EQ(current, &other.t);
}

TEST_F(SchedTest, SchedulingWhileAtomicIsReportedAndRepaired)
{
    Task task("atomic");
    start(task);
    schedule_running();
    ASSERT_EQ(current, &task.t);
    task.t.preempt_disable_ip = 0x1234;
    WRITE_ONCE(task.t.__state, TASK_UNINTERRUPTIBLE);
    preempt_count_set(schedule_entry_count() + 1);
    schedule();
    std::string log = host_take_log();
    char expect[64];
    snprintf(expect, sizeof(expect), "BUG: scheduling while atomic: atomic/%d/0x00000002", task.t.pid);
    EXPECT_NE(log.find(expect), std::string::npos) << log;
    EXPECT_NE(log.find("Preemption disabled at:"), std::string::npos);
    // The switch went ahead.
    EXPECT_EQ(current, &init_task);
}

TEST_F(SchedTest, FinishTaskSwitchRepairsACorruptedCount)
{
    Task task("corrupt");
    start(task);
    task.t.thread_info.preempt_count = 3; // a new task must start at 2
    unsigned long warns = host_warn_count();
    schedule_running();
    ASSERT_EQ(current, &task.t);
    EXPECT_EQ(host_warn_count(), warns + 1);
    EXPECT_NE(host_take_log().find("corrupted preempt_count: corrupt/"), std::string::npos);
}

TEST_F(SchedTest, PreemptCountChecks)
{
    preempt_count_set(0);
    preempt_count_sub(1);
    EXPECT_EQ(preempt_count(), 0);
    EXPECT_NE(host_take_log().find("DEBUG_LOCKS_WARN_ON"), std::string::npos);
    preempt_count_add(1);
    EXPECT_EQ(preempt_count(), 1);
    EXPECT_NE(current->preempt_disable_ip, 0u);
    preempt_count_sub(1);
    EXPECT_EQ(preempt_count(), 0);
}

TEST_F(SchedTest, ForkResetsPolicyOnRequest)
{
    struct ForkCase {
        int policy, prio;
        bool reset;
        int want_policy, want_static_prio;
    } cases[] = {
        { SCHED_FIFO, 10, true, SCHED_NORMAL, DEFAULT_PRIO },
        { SCHED_NORMAL, NICE_TO_PRIO(-5), true, SCHED_NORMAL, DEFAULT_PRIO },
        { SCHED_NORMAL, NICE_TO_PRIO(-5), false, SCHED_NORMAL, NICE_TO_PRIO(-5) },
        { SCHED_NORMAL, NICE_TO_PRIO(5), true, SCHED_NORMAL, NICE_TO_PRIO(5) },
    };
    for (const auto &c : cases) {
        Task child("child", c.policy, c.prio);
        child.t.sched_reset_on_fork = c.reset;
        ASSERT_EQ(fork(child), 0);
        EXPECT_EQ(child.t.policy, (unsigned)c.want_policy);
        EXPECT_EQ(child.t.static_prio, c.want_static_prio);
        EXPECT_EQ(child.t.sched_reset_on_fork, 0u);
        EXPECT_EQ(child.t.sched_class, c.want_policy == SCHED_FIFO ? &rt_sched_class : &fair_sched_class);
    }
    Task dl("dl", SCHED_DEADLINE, -1);
    EXPECT_EQ(fork(dl), -EAGAIN);
}

TEST_F(SchedTest, LoadWeightsAndRatios)
{
    Task t("w", SCHED_NORMAL, NICE_TO_PRIO(-20));
    set_load_weight(&t.t, false);
    EXPECT_EQ(t.t.se.load.weight, 88761u);
    t.t.static_prio = NICE_TO_PRIO(19);
    set_load_weight(&t.t, false);
    EXPECT_EQ(t.t.se.load.weight, 15u);
    t.t.policy = SCHED_IDLE;
    set_load_weight(&t.t, false);
    EXPECT_EQ(t.t.se.load.weight, 3u);
    EXPECT_EQ(t.t.se.load.inv_weight, 0x55555555u);
    // Each inverse is 2^32 / weight.
    for (int i = 0; i < 40; i++)
        EXPECT_NEAR((double)sched_prio_to_wmult[i], 4294967296.0 / sched_prio_to_weight[i], 1.0) << i;

    EXPECT_EQ(to_ratio(0, ~0ULL), 1UL << 20);
    EXPECT_EQ(to_ratio(0, 5), 0UL);
    EXPECT_EQ(to_ratio(1000000, 950000), 996147UL);
}

TEST_F(SchedTest, RunQueueClockNeverGoesBack)
{
    raw_spin_rq_lock_irq(rq);
    fake_clock = 5000;
    update_rq_clock(rq);
    EXPECT_EQ(rq->clock, 5000u);
    EXPECT_EQ(rq->clock_task, 5000u);
    fake_clock = 4000;
    update_rq_clock(rq);
    EXPECT_EQ(rq->clock, 5000u);
    // A skip in force leaves the clock alone.
    fake_clock = 9000;
    rq->clock_update_flags = RQCF_ACT_SKIP;
    update_rq_clock(rq);
    EXPECT_EQ(rq->clock, 5000u);
    rq->clock_update_flags = 0;
    raw_spin_rq_unlock_irq(rq);

    // double_rq_lock of one run queue takes its lock once.
    local_irq_disable();
    double_rq_lock(rq, rq);
    double_rq_unlock(rq, rq);
    local_irq_enable();
    EXPECT_FALSE(raw_spin_is_locked(&rq->__lock));
}

TEST_F(SchedTest, TickRotatesFairTasksAfterASliceAndRoundRobinAfterItsTimeslice)
{
    Task a("a"), b("b");
    start(a);
    start(b);
    schedule_running();
    ASSERT_EQ(current, &a.t);
    local_irq_disable();
    // A new task's first slice is half the base slice.
    fake_clock += sysctl_sched_base_slice / 4;
    scheduler_tick();
    EXPECT_FALSE(test_tsk_need_resched(&a.t));
    fake_clock += sysctl_sched_base_slice;
    scheduler_tick();
    local_irq_enable();
    EXPECT_TRUE(test_tsk_need_resched(&a.t));
    schedule_running();
    EXPECT_EQ(current, &b.t);
    EXPECT_GE(a.t.se.sum_exec_runtime, (u64)sysctl_sched_base_slice);

    Task rr1("rr1", SCHED_RR, 30), rr2("rr2", SCHED_RR, 30);
    start(rr1);
    start(rr2);
    schedule_running();
    ASSERT_EQ(current, &rr1.t);
    local_irq_disable();
    for (int i = 0; i < sched_rr_timeslice - 1; i++)
        scheduler_tick();
    EXPECT_FALSE(test_tsk_need_resched(&rr1.t));
    scheduler_tick(); // the 100 ms slice is used up
    local_irq_enable();
    EXPECT_TRUE(test_tsk_need_resched(&rr1.t));
    schedule_running();
    EXPECT_EQ(current, &rr2.t);
}

TEST_F(SchedTest, YieldGoesBehindPeersAndYieldToNeedsTwoTasks)
{
    Task a("a");
    start(a);
    schedule_running();
    EXPECT_EQ(yield_to(&init_task, true), -ESRCH);

    Task b("b");
    start(b);
    preempt_count_set(schedule_entry_count());
    yield();
    EXPECT_EQ(current, &b.t);
    EXPECT_EQ(a.t.on_rq, TASK_ON_RQ_QUEUED);
}

TEST_F(SchedTest, IdleTasksAndTheIdleClass)
{
    Task idle1("x");
    init_idle(&idle1.t, 1);
    EXPECT_STREQ(idle1.t.comm, "swapper/1");
    EXPECT_EQ(idle1.t.thread_info.preempt_count, 1);
    EXPECT_EQ(idle1.t.sched_class, &idle_sched_class);
    EXPECT_EQ(cpu_rq(1)->idle, &idle1.t);
    EXPECT_TRUE(idle1.t.flags & PF_NO_SETAFFINITY);
    EXPECT_EQ(task_cpu(&idle1.t), 1u);
    cpu_rq(1)->curr = nullptr;

    // The idle task going to sleep is an error, reported; it keeps running.
    sleep_current(TASK_UNINTERRUPTIBLE);
    EXPECT_NE(host_take_log().find("bad: scheduling from the idle thread!"), std::string::npos);
    EXPECT_EQ(current, &init_task);
    init_task.__state = TASK_RUNNING;

    unsigned long warns = host_warn_count();
    cpu_idle_poll_ctrl(false);
    EXPECT_EQ(host_warn_count(), warns + 1);
    cpu_idle_poll_ctrl(true);
}

TEST_F(SchedTest, StopperTimeIsChargedWhenItSwitchesOut)
{
    Task stopper("migration/0");
    ASSERT_EQ(fork(stopper), 0);
    sched_set_stop_task(0, &stopper.t);
    wake_up_new_task(&stopper.t);
    schedule_running();
    ASSERT_EQ(current, &stopper.t);
    fake_clock += 3000;
    local_irq_disable();
    scheduler_tick();
    local_irq_enable();
    EXPECT_EQ(stopper.t.se.sum_exec_runtime, 0u);
    // A woken real-time task does not preempt it.
    Task rt("rt", SCHED_FIFO, 0);
    start(rt);
    EXPECT_FALSE(test_tsk_need_resched(&stopper.t));
    sleep_current(TASK_INTERRUPTIBLE);
    EXPECT_EQ(current, &rt.t);
    EXPECT_EQ(stopper.t.se.sum_exec_runtime, 3000u);
}

} // namespace

// At a switch between two queued entities, the entity that starts running
// takes only its own load update; the result must be what the full update
// gives: inside a period, across one, after many, with the clock gone back,
// and with load removed on another CPU meanwhile.
TEST_F(SchedTest, SwitchLoadUpdateOfTheNextEntityMatchesTheFullUpdate)
{
    struct cfs_rq *q = &rq->cfs;
    const u64 base = 1ULL << 30;
    struct Case {
        s64 delta;
        unsigned int removed_util;
    } cases[] = { { 3000, 0 }, { 700 * 1024, 0 }, { 40LL << 20, 0 }, { -5000, 0 }, { 3000, 50 }, { 700 * 1024, 50 } };
    for (const Case &c : cases) {
        struct sched_entity prev[2], next[2];
        struct sched_avg queue[2];
        u64 copy[2];
        for (int full = 0; full < 2; full++) {
            prev[full] = next[full] = {};
            for (struct sched_entity *se : { &prev[full], &next[full] }) {
                se->load.weight = 1024;
                se->on_rq = 1;
                se->cfs_rq = q;
                se->avg.last_update_time = base - 3 * 1024;
                se->avg.load_sum = se->avg.runnable_sum = 20000 * 1024;
                se->avg.util_sum = 20000 * 1024;
                se->avg.load_avg = se->avg.util_avg = se->avg.runnable_avg = 400;
            }
            q->avg = prev[full].avg;
            q->avg.last_update_time = base;
            q->load.weight = 2048;
            q->h_nr_running = q->nr_running = 2;
            q->removed.nr = c.removed_util ? 1 : 0;
            q->removed.util_avg = q->removed.load_avg = q->removed.runnable_avg = c.removed_util;
            rq->clock_pelt = base + c.delta;
            rq->lost_idle_time = 0;

            q->curr = &prev[full];
            update_load_avg(q, &prev[full], 0);
            q->curr = nullptr;
            // Load removed on another CPU between the two updates.
            if (c.removed_util && !q->removed.nr) {
                q->removed.nr = 1;
                q->removed.util_avg = q->removed.load_avg = q->removed.runnable_avg = c.removed_util;
            }
            if (full)
                update_load_avg(q, &next[full], UPDATE_TG);
            else
                update_load_avg_next(q, &next[full]);
            queue[full] = q->avg;
            copy[full] = q->last_update_time_copy;
        }
        EXPECT_EQ(memcmp(&next[0].avg, &next[1].avg, sizeof(next[0].avg)), 0) << c.delta;
        EXPECT_EQ(memcmp(&queue[0], &queue[1], sizeof(queue[0])), 0) << c.delta;
        EXPECT_EQ(copy[0], copy[1]) << c.delta;
        EXPECT_EQ(prev[0].avg.last_update_time, prev[1].avg.last_update_time) << c.delta;
    }
    q->curr = nullptr;
    q->removed = {};
}
