// CPU 1 comes up and goes down through the real walkers. Its start, its
// death and its "cpuhp/1" thread are host threads playing CPU 1; every
// callback of the table is a recorder that can be told to fail.
#include <gtest/gtest.h>
#include <host/layer.h>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include <norix/cpu.h>
#include <norix/errno.h>
#include <norix/ktime.h>
#include <norix/mm_types.h>
#include <norix/printk.h>
#include <norix/rcu_sync.h>
#include <norix/workqueue.h>
#include <norix/sched.h>
#include <norix/smp.h>
#include <norix/smpboot.h>
#include "../../../kernel/cpuhp_internal.h"

namespace {
std::vector<std::string> trace;
std::map<std::string, int> fail_once; // callback name -> error to return once
std::atomic<bool> report_dead{ true };
std::atomic<bool> thread_stop{ false };
struct task_struct idle1;
int ktime_steps;

int record(const char *name)
{
    trace.push_back(name);
    auto it = fail_once.find(name);
    if (it == fail_once.end())
        return 0;
    int err = it->second;
    fail_once.erase(it);
    return err;
}
} // namespace

#define CB(name) \
    int name(unsigned int cpu) { return record(#name); }
CB(workqueue_prepare_cpu) CB(workqueue_online_cpu) CB(workqueue_offline_cpu) CB(hrtimers_prepare_cpu)
CB(hrtimers_cpu_dying) CB(smpcfd_prepare_cpu) CB(smpcfd_dead_cpu) CB(smpcfd_dying_cpu) CB(rcutree_prepare_cpu)
CB(rcutree_dead_cpu) CB(rcutree_dying_cpu) CB(rcutree_online_cpu) CB(rcutree_offline_cpu) CB(timers_prepare_cpu)
CB(timers_dead_cpu) CB(sched_cpu_starting) CB(sched_cpu_dying) CB(sched_cpu_wait_empty) CB(sched_cpu_activate)
CB(sched_cpu_deactivate) CB(irq_affinity_online_cpu) CB(smpboot_unpark_threads) CB(smpboot_park_threads)
CB(smpboot_create_threads)

// The rest of the kernel, as far as the walkers reach it.
void rcu_sync_init(struct rcu_sync *rsp) { *rsp = {}; init_waitqueue_head(&rsp->gp_wait); }
void rcu_sync_enter(struct rcu_sync *rsp) { WRITE_ONCE(rsp->gp_state, GP_PASSED); }
void rcu_sync_exit(struct rcu_sync *rsp) { WRITE_ONCE(rsp->gp_state, GP_IDLE); }
void rcu_sync_dtor(struct rcu_sync *rsp) {}
void rcu_cpu_starting(unsigned int cpu) { trace.push_back("rcu_cpu_starting"); }
void rcu_report_dead(unsigned int cpu) {}
void rcutree_migrate_callbacks(int cpu) { trace.push_back("rcutree_migrate_callbacks"); }
void tick_cleanup_dead_cpu(int cpu) { trace.push_back("tick_cleanup_dead_cpu"); }
void tick_offline_cpu(unsigned int cpu) {}
void tick_handover_do_timer(void) {}
void hotplug_cpu__broadcast_tick_pull(int deadcpu) {}
void irq_lock_sparse(void) {}
void irq_unlock_sparse(void) {}
void stop_machine_park(int cpu) {}
void stop_machine_unpark(int cpu) {}
void kthread_unpark(struct task_struct *k) {}
int kthread_park(struct task_struct *k) { return 0; }
struct task_struct *idle_thread_get(unsigned int cpu) { return &idle1; }
struct mm_struct init_mm;
std::vector<struct mm_struct *> dropped_mms;
void mmdrop(struct mm_struct *mm) { dropped_mms.push_back(mm); }
int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread) { return 0; }
void usleep_range_state(unsigned long min, unsigned long max, unsigned int state) {}
// Each reading of the clock is a second later: a CPU that never reports
// dead times out after ten readings.
ktime_t ktime_get(void) { return (ktime_t)(ktime_steps++) * NSEC_PER_SEC; }
long work_on_cpu_key(int cpu, long (*fn)(void *), void *arg, struct lock_class_key *key) { return fn(arg); }
int smp_call_function_single_async(int cpu, call_single_data_t *csd)
{
    csd->func(csd->info);
    return 0;
}
unsigned int setup_max_cpus = NR_CPUS;
void idle_threads_init(void) {}
void smp_cpus_done(unsigned int max_cpus) { trace.push_back("smp_cpus_done"); }
void arch_cpuhp_cleanup_dead_cpu(unsigned int cpu) { trace.push_back("arch_cpuhp_cleanup_dead_cpu"); }

// CPU 1 starts: its starting states with interrupts off, online, then its
// idle task's first entry.
int __cpu_up(unsigned int cpu, struct task_struct *idle)
{
    std::thread ap([cpu] {
        host_set_cpu(cpu);
        notify_cpu_starting(cpu);
        set_cpu_online(cpu, true);
        cpuhp_online_idle(CPUHP_AP_ONLINE_IDLE);
    });
    ap.join();
    return 0;
}

int __cpu_disable(void)
{
    set_cpu_online(smp_processor_id(), false);
    return 0;
}

// The dying CPU runs take_cpu_down, then its idle task reports death.
int stop_machine_cpuslocked(int (*fn)(void *), void *data, const struct cpumask *cpus)
{
    int ret;
    std::thread ap([&] {
        host_set_cpu(1);
        ret = fn(data);
        if (ret)
            return;
        cpuhp_report_idle_dead();
        if (report_dead)
            cpuhp_ap_report_dead();
    });
    ap.join();
    return ret;
}

namespace {

// "cpuhp/1": runs the thread function while it has work.
std::thread hotplug_thread;

void start_cpu1_thread()
{
    static std::atomic<struct task_struct *> task{ nullptr };
    hotplug_thread = std::thread([] {
        host_set_cpu(1);
        task = current;
        for (;;) {
            set_current_state(TASK_INTERRUPTIBLE);
            if (thread_stop)
                break;
            if (READ_ONCE(per_cpu_ptr(&cpuhp_state, 1)->should_run)) {
                __set_current_state(TASK_RUNNING);
                cpuhp_thread_fun(1);
                continue;
            }
            schedule();
        }
        __set_current_state(TASK_RUNNING);
    });
    while (!task)
        std::this_thread::yield();
    per_cpu_ptr(&cpuhp_state, 1)->thread = task;
}

class Cpuhp : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        host_set_cpu(0);
        for (unsigned int cpu = 0; cpu < 2; cpu++) {
            set_cpu_possible(cpu, true);
            set_cpu_present(cpu, true);
        }
        boot_cpu_init();
        setup_nr_cpu_ids();
        cpuhp_threads_init();
        boot_cpu_hotplug_init();
        start_cpu1_thread();
    }
    static void TearDownTestSuite()
    {
        thread_stop = true;
        wake_up_process(per_cpu_ptr(&cpuhp_state, 1)->thread);
        hotplug_thread.join();
    }
    void SetUp() override
    {
        trace.clear();
        fail_once.clear();
        report_dead = true;
        host_take_log();
    }
};

const std::vector<std::string> up_order = {
    "smpboot_create_threads", "workqueue_prepare_cpu", "hrtimers_prepare_cpu", "smpcfd_prepare_cpu",
    "rcutree_prepare_cpu", "timers_prepare_cpu", "rcu_cpu_starting", "sched_cpu_starting",
    "smpboot_unpark_threads", "irq_affinity_online_cpu", "workqueue_online_cpu", "rcutree_online_cpu",
    "sched_cpu_activate",
};
const std::vector<std::string> down_order = {
    "sched_cpu_deactivate", "rcutree_offline_cpu", "workqueue_offline_cpu", "smpboot_park_threads",
    "sched_cpu_wait_empty", "hrtimers_cpu_dying", "smpcfd_dying_cpu", "rcutree_dying_cpu", "sched_cpu_dying",
    "arch_cpuhp_cleanup_dead_cpu", "tick_cleanup_dead_cpu", "rcutree_migrate_callbacks", "timers_dead_cpu",
    "rcutree_dead_cpu", "smpcfd_dead_cpu",
};

TEST_F(Cpuhp, UpAndDownRunEveryStateInOrder)
{
    EXPECT_EQ(cpu_up(1, CPUHP_ONLINE), 0);
    EXPECT_EQ(trace, up_order);
    EXPECT_TRUE(cpu_online(1));
    EXPECT_EQ(cpuhp_get_state(1), CPUHP_ONLINE);
    // Already online: nothing runs.
    trace.clear();
    EXPECT_EQ(cpu_up(1, CPUHP_ONLINE), 0);
    EXPECT_TRUE(trace.empty());

    trace.clear();
    EXPECT_EQ(cpu_down(1), 0);
    EXPECT_EQ(trace, down_order);
    EXPECT_FALSE(cpu_online(1));
    EXPECT_EQ(cpuhp_get_state(1), CPUHP_OFFLINE);
    // The last online CPU cannot go.
    EXPECT_EQ(cpu_down(0), -EBUSY);
}

// The dead CPU's idle task borrowed the last user task's address space;
// the surviving CPU drops that reference once the CPU is dead, and an
// idle task on the kernel's own space has nothing to drop.
TEST_F(Cpuhp, DeadIdleTaskLetsGoOfItsBorrowedAddressSpace)
{
    struct mm_struct borrowed = {};
    for (struct mm_struct *mm : { &borrowed, &init_mm, (struct mm_struct *)nullptr }) {
        ASSERT_EQ(cpu_up(1, CPUHP_ONLINE), 0);
        idle1.active_mm = mm;
        dropped_mms.clear();
        ASSERT_EQ(cpu_down(1), 0);
        if (mm == &borrowed) {
            EXPECT_EQ(dropped_mms, std::vector<struct mm_struct *>{ &borrowed });
            EXPECT_EQ(idle1.active_mm, nullptr);
        } else {
            EXPECT_TRUE(dropped_mms.empty());
            EXPECT_EQ(idle1.active_mm, mm);
        }
    }
    idle1.active_mm = nullptr;
}

TEST_F(Cpuhp, FailingStartupRollsBackInReverse)
{
    // A preparation state on the control CPU, then an online state in the
    // thread: each failure leaves the CPU at 0 with the earlier startups
    // undone, newest first.
    fail_once["rcutree_prepare_cpu"] = -ENOMEM;
    EXPECT_EQ(cpu_up(1, CPUHP_ONLINE), -ENOMEM);
    EXPECT_EQ(trace, (std::vector<std::string>{ "smpboot_create_threads", "workqueue_prepare_cpu",
                                                "hrtimers_prepare_cpu", "smpcfd_prepare_cpu",
                                                "rcutree_prepare_cpu", "smpcfd_dead_cpu" }));
    EXPECT_EQ(cpuhp_get_state(1), CPUHP_OFFLINE);
    EXPECT_FALSE(cpu_online(1));

    trace.clear();
    fail_once["workqueue_online_cpu"] = -EIO;
    EXPECT_EQ(cpu_up(1, CPUHP_ONLINE), -EIO);
    EXPECT_EQ(cpuhp_get_state(1), CPUHP_OFFLINE);
    EXPECT_FALSE(cpu_online(1));
    std::vector<std::string> expect(up_order.begin(), up_order.begin() + 11);
    // Undo: the online states before it, then the whole way down.
    for (auto *s : { "smpboot_park_threads", "sched_cpu_wait_empty", "hrtimers_cpu_dying", "smpcfd_dying_cpu",
                     "rcutree_dying_cpu", "sched_cpu_dying", "arch_cpuhp_cleanup_dead_cpu",
                     "tick_cleanup_dead_cpu", "rcutree_migrate_callbacks", "timers_dead_cpu", "rcutree_dead_cpu",
                     "smpcfd_dead_cpu" })
        expect.push_back(s);
    EXPECT_EQ(trace, expect);

    // Failure injection: exactly one invocation fails with -EAGAIN.
    trace.clear();
    EXPECT_EQ(cpuhp_set_fail(1, 120), -EINVAL); // atomic
    EXPECT_EQ(cpuhp_set_fail(1, 100), -EINVAL); // atomic and empty
    EXPECT_EQ(cpuhp_set_fail(1, CPUHP_AP_WORKQUEUE_ONLINE), 0);
    EXPECT_EQ(cpu_up(1, CPUHP_ONLINE), -EAGAIN);
    EXPECT_EQ(cpuhp_get_state(1), CPUHP_OFFLINE);
    EXPECT_EQ(cpu_up(1, CPUHP_ONLINE), 0);
    EXPECT_EQ(cpu_down(1), 0);
}

TEST_F(Cpuhp, FailuresThatCannotStopTheWalkAreReported)
{
    // A starting state runs with interrupts off and cannot be undone: the
    // walk goes on and says which state failed.
    fail_once["sched_cpu_starting"] = -EIO;
    EXPECT_EQ(cpu_up(1, CPUHP_ONLINE), 0);
    EXPECT_NE(host_take_log().find("CPU 1 UP state sched:starting (97) failed (-5)\n"), std::string::npos);
    // A teardown failing while a walk rolls back is reported the same way.
    EXPECT_EQ(cpu_down(1), 0);
    fail_once["timers_prepare_cpu"] = -ENOMEM;
    fail_once["smpcfd_dead_cpu"] = -EBUSY;
    unsigned long warns = host_warn_count();
    EXPECT_EQ(cpu_up(1, CPUHP_ONLINE), -ENOMEM);
    EXPECT_NE(host_take_log().find("CPU 1 DOWN state smpcfd:prepare (47) failed (-16)\n"), std::string::npos);
    EXPECT_GT(host_warn_count(), warns);
    EXPECT_EQ(cpuhp_get_state(1), CPUHP_OFFLINE);
}

TEST_F(Cpuhp, CpuThatNeverReportsDeadIsLeftAlone)
{
    ASSERT_EQ(cpu_up(1, CPUHP_ONLINE), 0);
    trace.clear();
    report_dead = false;
    EXPECT_EQ(cpu_down(1), -ETIMEDOUT);
    EXPECT_NE(host_take_log().find("CPU1 failed to report dead state\n"), std::string::npos);
    // Its tick, timers and RCU callbacks are not touched, nor are the dead
    // states run, nor is the CPU rolled back up.
    for (auto *s : { "arch_cpuhp_cleanup_dead_cpu", "tick_cleanup_dead_cpu", "rcutree_migrate_callbacks",
                     "timers_dead_cpu", "rcutree_dead_cpu", "smpcfd_dead_cpu", "sched_cpu_activate" })
        EXPECT_EQ(std::count(trace.begin(), trace.end(), s), 0) << s;
    EXPECT_EQ(cpuhp_get_state(1), CPUHP_AP_IDLE_DEAD);
    EXPECT_FALSE(cpu_online(1));
    // Put the model back for the tests after this one.
    per_cpu_ptr(&cpuhp_state, 1)->state = CPUHP_OFFLINE;
    per_cpu_ptr(&cpuhp_state, 1)->target = CPUHP_OFFLINE;
}

TEST_F(Cpuhp, SmpInitBringsUpToTheLimit)
{
    struct {
        unsigned int max_cpus;
        const char *line;
        bool cpu1;
    } cases[] = {
        { 1, "smp: Brought up 1 node, 1 CPU\n", false },
        { 0, "smp: Brought up 1 node, 1 CPU\n", false },
        { 2, "smp: Brought up 1 node, 2 CPUs\n", true },
    };
    for (auto c : cases) {
        setup_max_cpus = c.max_cpus;
        host_take_log();
        smp_init();
        std::string log = host_take_log();
        EXPECT_NE(log.find(KERN_INFO "smp: Bringing up secondary CPUs ...\n"), std::string::npos);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(cpu_online(1), c.cpu1);
        EXPECT_EQ(trace.back(), "smp_cpus_done");
    }
    EXPECT_EQ(cpu_down(1), 0);
    setup_max_cpus = NR_CPUS;
}

int dyn_startup(unsigned int cpu) { return record(cpu ? "dyn_up1" : "dyn_up0"); }
int dyn_teardown(unsigned int cpu) { return record(cpu ? "dyn_down1" : "dyn_down0"); }

TEST_F(Cpuhp, Registration)
{
    ASSERT_EQ(cpu_up(1, CPUHP_ONLINE), 0);
    trace.clear();

    EXPECT_EQ(__cpuhp_setup_state(CPUHP_OFFLINE, "x", true, dyn_startup, nullptr, false), -EINVAL);
    EXPECT_EQ(__cpuhp_setup_state(CPUHP_ONLINE, "x", true, dyn_startup, nullptr, false), -EINVAL);
    EXPECT_EQ(__cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, nullptr, true, dyn_startup, nullptr, false), -EINVAL);
    EXPECT_EQ(__cpuhp_setup_state(CPUHP_AP_WORKQUEUE_ONLINE, "x", true, dyn_startup, nullptr, false), -EBUSY);

    // A dynamic slot; the startup runs on both CPUs at once.
    int a = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:a", dyn_startup, dyn_teardown);
    EXPECT_EQ(a, CPUHP_AP_ONLINE_DYN);
    EXPECT_EQ(trace, (std::vector<std::string>{ "dyn_up0", "dyn_up1" }));

    // Failing on CPU 1 after CPU 0: CPU 0 is undone, the slot is free again.
    trace.clear();
    fail_once["dyn_up1"] = -ENODEV;
    EXPECT_EQ(cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:b", dyn_startup, dyn_teardown), -ENODEV);
    EXPECT_EQ(trace, (std::vector<std::string>{ "dyn_up0", "dyn_up1", "dyn_down0" }));
    EXPECT_EQ(cpuhp_get_step((enum cpuhp_state)(a + 1))->name, nullptr);

    // Removing the first dynamic slot frees that slot, not another one.
    int b = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "test:b", dyn_startup, dyn_teardown);
    EXPECT_EQ(b, a + 1);
    trace.clear();
    cpuhp_remove_state((enum cpuhp_state)a);
    EXPECT_EQ(trace, (std::vector<std::string>{ "dyn_down0", "dyn_down1" }));
    EXPECT_EQ(cpuhp_get_step((enum cpuhp_state)a)->name, nullptr);
    EXPECT_STREQ(cpuhp_get_step((enum cpuhp_state)b)->name, "test:b");
    cpuhp_remove_state_nocalls((enum cpuhp_state)b);

    // The online range holds 31 slots.
    std::vector<int> got;
    for (int i = 0; i < 31; i++)
        got.push_back(cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "test:fill", dyn_startup, nullptr));
    EXPECT_EQ(got.front(), 202);
    EXPECT_EQ(got.back(), 232);
    unsigned long warns = host_warn_count();
    EXPECT_EQ(cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "test:full", dyn_startup, nullptr), -ENOSPC);
    EXPECT_GT(host_warn_count(), warns);
    for (int s : got)
        cpuhp_remove_state_nocalls((enum cpuhp_state)s);

    // Instances belong to multi-instance states only.
    struct hlist_node node = {};
    EXPECT_EQ(__cpuhp_state_add_instance(CPUHP_AP_WORKQUEUE_ONLINE, &node, true), -EINVAL);
    EXPECT_EQ(cpu_down(1), 0);
}

} // namespace
