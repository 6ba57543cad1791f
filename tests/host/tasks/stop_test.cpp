// Per-CPU hotplug threads and the CPU stopper on host threads: the
// callbacks' order through park and unpark, stop_one_cpu and stop_machine
// through "migration/0", and the reports of misuse.
#include "support.h"

#include <norix/smpboot.h>
#include <norix/stop_machine.h>
#include <norix/kthread.h>
#include <norix/percpu.h>
#include <norix/preempt.h>
#include <host/layer.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

struct task_struct caller_task;

struct PerCpu : ::testing::Test {
    void SetUp() override
    {
        host_start_kthreadd();
        set_cpu_possible(0, true);
        set_cpu_possible(1, true);
        set_cpu_online(0, true);
        caller_task = init_task;
        caller_task.thread_info.flags = 0;
        caller_task.worker_private = nullptr;
        host_current_task = &caller_task;
    }
    void TearDown() override { host_current_task = nullptr; }
};

std::mutex events_lock;
std::vector<std::string> events;
int pending_work;
DEFINE_PER_CPU(struct task_struct *, test_threads);

void note(const char *what, unsigned int cpu)
{
    std::lock_guard<std::mutex> g(events_lock);
    events.push_back(std::string(what) + std::to_string(cpu));
}
std::vector<std::string> taken()
{
    std::lock_guard<std::mutex> g(events_lock);
    std::vector<std::string> e;
    e.swap(events);
    return e;
}

int should_run(unsigned int cpu) { return READ_ONCE(pending_work); }
void work_fn(unsigned int cpu)
{
    WRITE_ONCE(pending_work, 0);
    note("work", cpu);
}

TEST_F(PerCpu, ThreadCallbacksFollowParkAndUnpark)
{
    static struct smp_hotplug_thread ht = {
        .store = &test_threads,
        .thread_should_run = should_run,
        .thread_fn = work_fn,
        .setup = [](unsigned int cpu) { note("setup", cpu); },
        .cleanup = [](unsigned int cpu, bool online) { note(online ? "cleanup-online" : "cleanup", cpu); },
        .park = [](unsigned int cpu) { note("park", cpu); },
        .unpark = [](unsigned int cpu) { note("unpark", cpu); },
        .thread_comm = "percpu-test/%u",
    };
    ASSERT_EQ(smpboot_register_percpu_thread(&ht), 0);
    struct task_struct *t = per_cpu(test_threads, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->comm, "percpu-test/0");
    EXPECT_EQ(per_cpu(test_threads, 1), nullptr) << "only online CPUs";

    WRITE_ONCE(pending_work, 1);
    wake_up_process(t);
    while (READ_ONCE(pending_work))
        std::this_thread::yield();
    smpboot_park_threads(0);
    smpboot_unpark_threads(0);
    WRITE_ONCE(pending_work, 1);
    wake_up_process(t);
    while (READ_ONCE(pending_work))
        std::this_thread::yield();
    smpboot_unregister_percpu_thread(&ht);
    EXPECT_EQ(per_cpu(test_threads, 0), nullptr);
    EXPECT_EQ(taken(), (std::vector<std::string>{ "setup0", "work0", "park0", "unpark0", "work0",
                                                  "cleanup-online0" }));
}

int answer(void *arg)
{
    note(current->comm, smp_processor_id());
    return *static_cast<int *>(arg);
}

int leak_preemption(void *) { preempt_count_inc(); return 0; }
int restore_preemption(void *) { preempt_count_dec(); return 0; }

TEST_F(PerCpu, StopperRunsWorksAndStopMachine)
{
    int value = 7;
    // Before the stoppers exist the function runs here, interrupts off.
    EXPECT_EQ(stop_machine(answer, &value, nullptr), 7);
    EXPECT_EQ(taken(), (std::vector<std::string>{ std::string(caller_task.comm) + "0" }));

    ASSERT_EQ(cpu_stop_init(), 0);
    value = 3;
    EXPECT_EQ(stop_one_cpu(0, answer, &value), 3);
    EXPECT_EQ(taken(), (std::vector<std::string>{ "migration/00" }));
    EXPECT_EQ(stop_one_cpu(1, answer, &value), -ENOENT) << "CPU 1's stopper is not enabled";
    EXPECT_TRUE(taken().empty());

    value = 9;
    EXPECT_EQ(stop_machine(answer, &value, nullptr), 9);
    EXPECT_EQ(taken(), (std::vector<std::string>{ "migration/00" }));

    unsigned long warns = host_warn_count();
    host_take_log();
    EXPECT_EQ(stop_one_cpu(0, leak_preemption, nullptr), 0);
    // The report follows the completion; the next work follows the report.
    stop_one_cpu(0, restore_preemption, nullptr);
    EXPECT_EQ(host_warn_count(), warns + 1);
    EXPECT_NE(host_take_log().find("cpu_stop: "), std::string::npos);
}

} // namespace
