// Kernel threads made through kthreadd on host threads: create, run, bind,
// park, unpark and stop, creation failures that leave nothing behind; and
// the kthread worker's queue, delayed queue, flush and cancel.
#include "support.h"

#include <norix/kthread.h>
#include <norix/pid.h>
#include <norix/pid_namespace.h>
#include <host/layer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

struct task_struct creator_task;

struct Kthreads : ::testing::Test {
    void SetUp() override
    {
        host_start_kthreadd();
        // The creator: a kernel thread of its own, as callers are.
        creator_task = init_task;
        creator_task.thread_info.flags = 0;
        creator_task.__state = TASK_RUNNING;
        creator_task.worker_private = nullptr;
        host_current_task = &creator_task;
    }
    void TearDown() override
    {
        host_fail_alloc_after(-1);
        host_current_task = nullptr;
    }
};

// Stops a thread and waits until it has died for good.
int stop_and_reap(struct task_struct *k)
{
    long dead = host_dead_tasks();
    int ret = kthread_stop(k);
    host_wait_dead(dead + 1);
    return ret;
}

struct Probe {
    std::atomic<int> runs{ 0 };
    std::atomic<int> parks{ 0 };
    int result = 0;
};

int loop_until_stopped(void *data)
{
    auto *probe = static_cast<Probe *>(data);
    probe->runs++;
    while (!kthread_should_stop()) {
        if (kthread_should_park()) {
            probe->parks++;
            kthread_parkme();
            continue;
        }
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop_or_park())
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    return probe->result;
}

TEST_F(Kthreads, CreateRunStop)
{
    long dead = host_dead_tasks();
    Probe probe;
    probe.result = 42;
    struct task_struct *k = kthread_create(loop_until_stopped, &probe, "worker-%d-with-a-long-name", 7);
    ASSERT_FALSE(IS_ERR(k));
    EXPECT_STREQ(k->comm, "worker-7-with-a");
    char name[64];
    get_kthread_comm(name, sizeof(name), k);
    EXPECT_STREQ(name, "worker-7-with-a-long-name");
    EXPECT_TRUE(k->flags & PF_KTHREAD);
    EXPECT_EQ(k->real_parent, kthreadd_task);
    EXPECT_EQ(kthread_data(k), &probe);
    EXPECT_EQ(kthread_func(k), reinterpret_cast<void *>(loop_until_stopped));
    EXPECT_EQ(kthread_func(&init_task), nullptr);
    EXPECT_EQ(probe.runs, 0) << "it runs only once woken";
    pid_t pid = k->pid;

    wake_up_process(k);
    while (probe.runs == 0)
        std::this_thread::yield();
    EXPECT_EQ(kthread_stop(k), 42);
    EXPECT_EQ(probe.runs, 1);
    host_wait_dead(dead + 1);
    host_rcu_flush();
    EXPECT_EQ(find_pid_ns(pid, &init_pid_ns), nullptr);
}

TEST_F(Kthreads, StoppedBeforeItRanNeverCallsItsFunction)
{
    Probe probe;
    struct task_struct *k = kthread_create(loop_until_stopped, &probe, "never");
    ASSERT_FALSE(IS_ERR(k));
    EXPECT_EQ(stop_and_reap(k), -EINTR);
    EXPECT_EQ(probe.runs, 0);
}

TEST_F(Kthreads, BindParkUnparkStop)
{
    Probe probe;
    struct task_struct *k = kthread_create_on_cpu(loop_until_stopped, &probe, 1, "percpu/%u");
    ASSERT_FALSE(IS_ERR(k));
    EXPECT_STREQ(k->comm, "percpu/1");
    EXPECT_TRUE(k->flags & PF_NO_SETAFFINITY);
    EXPECT_TRUE(cpumask_test_cpu(1, &k->cpus_mask));
    EXPECT_FALSE(cpumask_test_cpu(0, &k->cpus_mask));
    kthread_set_per_cpu(k, 1);
    EXPECT_TRUE(kthread_is_per_cpu(k));

    // Parked before it ever ran: it parks at its first safe point.
    EXPECT_EQ(kthread_park(k), 0);
    EXPECT_EQ(READ_ONCE(k->__state), (unsigned)TASK_PARKED);
    EXPECT_EQ(probe.runs, 0);
    // An ordinary wake-up does not end a park.
    EXPECT_EQ(wake_up_process(k), 0);
    unsigned long warns = host_warn_count();
    EXPECT_EQ(kthread_park(k), -EBUSY);
    EXPECT_EQ(host_warn_count(), warns + 1);

    // Unparking rebinds to the recorded CPU.
    cpumask_setall(&k->cpus_mask);
    kthread_unpark(k);
    while (probe.runs == 0)
        std::this_thread::yield();
    EXPECT_FALSE(cpumask_test_cpu(0, &k->cpus_mask));

    EXPECT_EQ(kthread_park(k), 0);
    EXPECT_EQ(probe.parks, 1);
    // Stopping a parked thread unparks it first.
    probe.result = 5;
    EXPECT_EQ(stop_and_reap(k), 5);
}

TEST_F(Kthreads, CreationFailuresLeaveNothingBehind)
{
    // Let the first thread's creation fill the allocators' caches.
    Probe probe;
    stop_and_reap(kthread_create(loop_until_stopped, &probe, "warm"));
    host_rcu_flush();

    int failures = 0;
    for (long n = 0;; n++) {
        long allocs = host_live_allocs();
        int threads = nr_threads;
        host_fail_alloc_after(n);
        struct task_struct *k = kthread_create(loop_until_stopped, &probe, "fails-%ld", n);
        host_fail_alloc_after(-1);
        if (!IS_ERR(k)) {
            stop_and_reap(k);
            break;
        }
        failures++;
        int err = PTR_ERR(k);
        EXPECT_TRUE(err == -ENOMEM || err == -EAGAIN) << err;
        host_rcu_flush();
        EXPECT_EQ(host_live_allocs(), allocs) << "allocation " << n;
        EXPECT_EQ(nr_threads, threads);
    }
    EXPECT_GE(failures, 6);
}

// ---- Kthread workers ----

struct Item {
    struct kthread_work work;
    std::vector<int> *log;
    int id;
    std::atomic<bool> *gate = nullptr; // held until opened
    std::atomic<bool> started{ false };
};

void item_fn(struct kthread_work *work)
{
    Item *item = container_of(work, Item, work);
    item->started = true;
    if (item->gate)
        while (!item->gate->load())
            std::this_thread::yield();
    item->log->push_back(item->id);
}

struct Workers : Kthreads {
    struct kthread_worker *worker = nullptr;
    std::vector<int> log;
    void SetUp() override
    {
        Kthreads::SetUp();
        worker = kthread_create_worker(0, "kworker-test");
        ASSERT_FALSE(IS_ERR(worker));
    }
    void TearDown() override
    {
        kthread_destroy_worker(worker);
        Kthreads::TearDown();
    }
    void init(Item &item, int id)
    {
        kthread_init_work(&item.work, item_fn);
        item.log = &log;
        item.id = id;
    }
};

TEST_F(Workers, RunsInOrderAndFlushes)
{
    Item items[4];
    std::atomic<bool> gate{ false };
    for (int i = 0; i < 4; i++)
        init(items[i], i);
    items[0].gate = &gate;
    for (auto &item : items)
        EXPECT_TRUE(kthread_queue_work(worker, &item.work));
    // Queued again while pending: refused.
    while (!items[0].started)
        std::this_thread::yield();
    EXPECT_FALSE(kthread_queue_work(worker, &items[2].work));
    gate = true;
    kthread_flush_work(&items[1].work);
    EXPECT_GE(log.size(), 2u);
    kthread_flush_worker(worker);
    EXPECT_EQ(log, (std::vector<int>{ 0, 1, 2, 3 }));
    // Neither queued nor running: returns at once.
    kthread_flush_work(&items[3].work);
}

TEST_F(Workers, CancelWaitsForARunningItemAndBlocksQueueing)
{
    Item running, queued;
    std::atomic<bool> gate{ false };
    init(running, 1);
    init(queued, 2);
    running.gate = &gate;
    kthread_queue_work(worker, &running.work);
    kthread_queue_work(worker, &queued.work);
    while (!running.started)
        std::this_thread::yield();

    EXPECT_TRUE(kthread_cancel_work_sync(&queued.work));
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Queueing is refused while the cancel waits.
        EXPECT_FALSE(kthread_queue_work(worker, &running.work));
        gate = true;
    });
    host_current_task = &creator_task;
    EXPECT_FALSE(kthread_cancel_work_sync(&running.work)) << "it was running, not queued";
    EXPECT_EQ(log, (std::vector<int>{ 1 }));
    opener.join();
}

TEST_F(Workers, DelayedItems)
{
    struct kthread_delayed_work delayed;
    kthread_init_delayed_work(&delayed, [](struct kthread_work *w) {});

    // Pending on its timer; cancelled before it fires: never runs.
    EXPECT_TRUE(kthread_queue_delayed_work(worker, &delayed, 10));
    EXPECT_TRUE(host_timer_armed(&delayed.timer));
    EXPECT_FALSE(kthread_queue_delayed_work(worker, &delayed, 10));
    EXPECT_TRUE(kthread_cancel_delayed_work_sync(&delayed));
    EXPECT_FALSE(host_timer_armed(&delayed.timer));
    EXPECT_TRUE(list_empty(&worker->delayed_work_list));

    // Fired by its timer: runs.
    static std::atomic<int> fired;
    fired = 0;
    kthread_init_delayed_work(&delayed, [](struct kthread_work *w) { fired++; });
    EXPECT_TRUE(kthread_queue_delayed_work(worker, &delayed, 10));
    host_fire_timer(&delayed.timer);
    kthread_flush_worker(worker);
    EXPECT_EQ(fired, 1);

    // Modified to no delay: straight to the ready list.
    EXPECT_TRUE(kthread_queue_delayed_work(worker, &delayed, 100));
    EXPECT_TRUE(kthread_mod_delayed_work(worker, &delayed, 0));
    EXPECT_FALSE(host_timer_armed(&delayed.timer));
    kthread_flush_worker(worker);
    EXPECT_EQ(fired, 2);
    // Never queued before: queued now, reported as not pending.
    struct kthread_delayed_work fresh;
    kthread_init_delayed_work(&fresh, [](struct kthread_work *w) { fired++; });
    EXPECT_FALSE(kthread_mod_delayed_work(worker, &fresh, 0));
    kthread_flush_worker(worker);
    EXPECT_EQ(fired, 3);
}

} // namespace
