// The workqueue engine on host threads playing two CPUs. The engine's state
// is global: the first test brings it up in its start-up steps, the others
// use it as it then stands (gtest runs them in order).
#include "wq_env.h"
#include "../../../kernel/workqueue_internal.h"

#include <norix/preempt.h>
#include <norix/xarray.h>
#include <norix/moduleparam.h>
#include <norix/err.h>
#include <host/current.h>
#include <host/layer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// A gate a callback can wait at, in the kernel's own terms (a completion),
// so that the worker sleeps as it would in the kernel.
struct gate {
    struct completion open;
    gate() { init_completion(&open); }
    void release() { complete_all(&open); }
    void wait() { wait_for_completion(&open); }
};

struct test_work {
    struct work_struct work;
    std::atomic<int> runs{ 0 };
    std::atomic<int> running{ 0 };
    std::atomic<int> max_running{ 0 };
    gate *stop_at = nullptr; // the callback waits here
    std::atomic<int> requeue{ 0 }; // re-queue itself this many times
    struct workqueue_struct *wq = nullptr;
    std::vector<int> *order = nullptr;
    std::mutex *order_lock = nullptr;
    int tag = 0;
    std::atomic<unsigned int> cpu_seen{ ~0u };
};

void test_fn(struct work_struct *w)
{
    auto *t = container_of(w, struct test_work, work);
    int now = ++t->running;
    int prev = t->max_running;
    while (now > prev && !t->max_running.compare_exchange_weak(prev, now))
        ;
    t->cpu_seen = raw_smp_processor_id();
    if (t->order) {
        std::lock_guard<std::mutex> g(*t->order_lock);
        t->order->push_back(t->tag);
    }
    if (t->stop_at)
        t->stop_at->wait();
    t->running--;
    t->runs++;
    if (t->requeue > 0) {
        t->requeue--;
        queue_work(t->wq ? t->wq : system_wq, w);
    }
}

// Items stay allocated for the whole run: an idle item may still be
// looked up by address in a pool's busy hash.
test_work *new_work()
{
    static auto &all = *new std::vector<test_work *>;
    auto *t = new test_work;
    all.push_back(t);
    INIT_WORK(&t->work, test_fn);
    return t;
}

unsigned long data_of(struct work_struct *w) { return (unsigned long)atomic_long_read(&w->data); }

bool wait_runs(test_work *t, int n) { return host_wait_for([t, n] { return t->runs.load() >= n; }); }

struct worker_pool *cpu_pool(int cpu, int highpri) { return &per_cpu(cpu_worker_pools, cpu)[highpri]; }

class Workqueue : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static bool done;
        if (done)
            return;
        done = true;
        host_wq_cpus();
        host_set_cpu(0);
        radix_tree_init(); // start_kernel makes the node cache first
        workqueue_init_early();
    }
    // Links and workqueues are freed through RCU: free them before the
    // host layer's own state goes away at exit.
    static void TearDownTestSuite()
    {
        host_flush_release_worker();
        host_rcu_flush();
    }
};

// Start-up: items queued before workers exist wait, flushing warns and
// returns, cancelling works; workqueue_init starts the workers, which run
// them, and names them after their pools.
TEST_F(Workqueue, StartUpStepsAndTheDataWord)
{
    ASSERT_FALSE(wq_online);
    test_work *early = new_work(), *dropped = new_work();
    EXPECT_EQ(data_of(&early->work), 0xFFFFFFE0ul);

    EXPECT_TRUE(queue_work_on(0, system_wq, &early->work));
    EXPECT_FALSE(queue_work_on(0, system_wq, &early->work)); // already pending
    struct pool_workqueue *pwq = *per_cpu_pwq_slot(system_wq, 0);
    EXPECT_EQ(((unsigned long)pwq & 0xFF), 0ul); // room for the flag bits
    unsigned long d = data_of(&early->work);
    EXPECT_EQ(d & ~0xFFul, (unsigned long)pwq);
    EXPECT_EQ(d & 0xF, (unsigned long)(WORK_STRUCT_PENDING | WORK_STRUCT_PWQ));
    EXPECT_EQ(get_work_color(d), pwq->work_color);

    unsigned long warns = host_warn_count();
    EXPECT_FALSE(flush_work(&early->work));
    __flush_workqueue(system_wq);
    EXPECT_EQ(host_warn_count(), warns + 2);

    EXPECT_TRUE(queue_work_on(0, system_wq, &dropped->work));
    EXPECT_TRUE(cancel_work_sync(&dropped->work));
    EXPECT_EQ(data_of(&dropped->work), 0xFFFFFFE0ul);
    EXPECT_EQ(early->runs, 0);

    workqueue_init();
    ASSERT_TRUE(wq_online);
    EXPECT_TRUE(wait_runs(early, 1));
    EXPECT_EQ(early->cpu_seen, 0u);
    // Executed: the pool's id, nothing else.
    EXPECT_TRUE(host_wait_for([&] { return data_of(&early->work) == (unsigned long)cpu_pool(0, 0)->id << 5; }));
    EXPECT_EQ(dropped->runs, 0);

    // One worker per CPU pool; "H" marks the high-priority ones.
    struct worker *w = list_first_entry(&cpu_pool(1, 1)->workers, struct worker, node);
    EXPECT_STREQ(w->task->comm, "kworker/1:0H");
    w = list_first_entry(&cpu_pool(0, 0)->workers, struct worker, node);
    EXPECT_STREQ(w->task->comm, "kworker/0:0");
    struct pool_workqueue *upwq = *per_cpu_pwq_slot(system_unbound_wq, 0);
    w = list_first_entry(&upwq->pool->workers, struct worker, node);
    EXPECT_EQ(std::string(w->task->comm), "kworker/u" + std::to_string(upwq->pool->id) + ":0");

    // Flushing an idle item returns false at once; a queued one waits for
    // its callback.
    EXPECT_FALSE(flush_work(&early->work));
    EXPECT_TRUE(queue_work_on(1, system_wq, &early->work));
    flush_work(&early->work);
    EXPECT_EQ(early->runs, 2);
    EXPECT_EQ(early->cpu_seen, 1u);
}

TEST_F(Workqueue, MaxActiveClampsAndTheDefault)
{
    struct {
        int requested, saved;
        bool warns;
    } cases[] = { { 0, 256, false }, { 1, 1, false }, { 512, 512, false }, { 1000, 512, true }, { -1, 1, true } };
    for (auto &c : cases) {
        host_take_log();
        struct workqueue_struct *wq = alloc_workqueue("clamp%d", 0, c.requested, c.requested);
        ASSERT_NE(wq, nullptr);
        EXPECT_EQ(wq->saved_max_active, c.saved) << c.requested;
        std::string want = "workqueue: max_active " + std::to_string(c.requested) + " requested for clamp" +
                           std::to_string(c.requested) + " is out of range, clamping between 1 and 512\n";
        EXPECT_EQ(host_take_log().find(want) != std::string::npos, c.warns) << c.requested;
        destroy_workqueue(wq);
    }
    // A name longer than 23 characters is cut.
    struct workqueue_struct *wq = alloc_workqueue("%s", 0, 0, "a-rather-long-workqueue-name");
    EXPECT_STREQ(wq->name, "a-rather-long-workqueue");
    destroy_workqueue(wq);
}

// With max_active 1, one item is active and the others wait inactive; each
// completion activates the next in queueing order.
TEST_F(Workqueue, InactiveItemsWaitForTheLimitInOrder)
{
    struct workqueue_struct *wq = alloc_workqueue("limit1", 0, 1);
    gate g;
    std::vector<int> order;
    std::mutex order_lock;
    test_work *t[3];
    for (int i = 0; i < 3; i++) {
        t[i] = new_work();
        t[i]->stop_at = &g;
        t[i]->order = &order;
        t[i]->order_lock = &order_lock;
        t[i]->tag = i;
        EXPECT_TRUE(queue_work_on(0, wq, &t[i]->work));
    }
    struct pool_workqueue *pwq = *per_cpu_pwq_slot(wq, 0);
    EXPECT_TRUE(host_wait_for([&] { return t[0]->running == 1; }));
    {
        guard<raw_spinlock_irq> lg(&pwq->pool->lock);
        EXPECT_EQ(pwq->nr_active, 1);
        EXPECT_TRUE(data_of(&t[1]->work) & WORK_STRUCT_INACTIVE);
        EXPECT_TRUE(data_of(&t[2]->work) & WORK_STRUCT_INACTIVE);
        EXPECT_TRUE(workqueue_congested(0, wq));
    }
    g.release();
    __flush_workqueue(wq);
    EXPECT_EQ(order, (std::vector<int>{ 0, 1, 2 }));
    for (auto *w : t)
        EXPECT_EQ(w->max_running, 1);
    EXPECT_FALSE(workqueue_congested(0, wq));
    destroy_workqueue(wq);
}

// Queued again on another CPU while it runs, an item is queued in the pool
// where it runs and runs there after the first instance, never at once.
TEST_F(Workqueue, AnItemNeverRunsTwiceAtOnce)
{
    gate g;
    test_work *t = new_work();
    t->stop_at = &g;
    queue_work_on(0, system_wq, &t->work);
    ASSERT_TRUE(host_wait_for([&] { return t->running == 1; }));
    EXPECT_EQ(work_busy(&t->work), (unsigned)WORK_BUSY_RUNNING);
    EXPECT_TRUE(queue_work_on(1, system_wq, &t->work));
    EXPECT_EQ(work_busy(&t->work), (unsigned)(WORK_BUSY_PENDING | WORK_BUSY_RUNNING));
    // Queued in CPU 0's pool, where it still runs.
    EXPECT_EQ(get_work_pwq(&t->work)->pool, cpu_pool(0, 0));
    g.release();
    EXPECT_TRUE(wait_runs(t, 2));
    EXPECT_EQ(t->max_running, 1);
    EXPECT_EQ(t->cpu_seen, 0u);
}

// A workqueue that is draining or being destroyed refuses items from
// outside its own work: queue_work_on says so and the item is left idle,
// not marked pending on no list. Its own items may still chain.
TEST_F(Workqueue, DrainingRefusesOutsideItemsAndLetsChainsEnd)
{
    struct workqueue_struct *wq = alloc_workqueue("drainme", 0, 0);
    test_work *chain = new_work(), *outside = new_work();
    gate g;
    chain->wq = wq;
    chain->requeue = 3;
    chain->stop_at = &g;
    queue_work_on(0, wq, &chain->work);

    std::thread drainer([wq] { drain_workqueue(wq); });
    ASSERT_TRUE(host_wait_for([wq] { return (READ_ONCE(wq->flags) & __WQ_DRAINING) != 0; }));
    unsigned long warns = host_warn_count();
    EXPECT_FALSE(queue_work_on(0, wq, &outside->work));
    EXPECT_FALSE(work_pending(&outside->work));
    EXPECT_TRUE(list_empty(&outside->work.entry));
    EXPECT_EQ(host_warn_count(), warns + 1);

    g.release();
    drainer.join();
    EXPECT_EQ(chain->runs, 4);
    EXPECT_FALSE(wq->flags & __WQ_DRAINING);
    EXPECT_TRUE(queue_work_on(0, wq, &outside->work));
    flush_work(&outside->work);
    EXPECT_EQ(outside->runs, 1);
    destroy_workqueue(wq);
}

// cancel_work_sync waits for a running callback, and leaves an item that
// re-queues itself idle.
TEST_F(Workqueue, CancelSyncWaitsForTheRunningCallback)
{
    gate g;
    test_work *t = new_work();
    t->stop_at = &g;
    t->requeue = 100;
    queue_work_on(1, system_wq, &t->work);
    ASSERT_TRUE(host_wait_for([&] { return t->running == 1; }));

    std::atomic<bool> cancelled{ false };
    std::atomic<int> result{ -1 };
    std::thread canceller([&] {
        result = cancel_work_sync(&t->work);
        cancelled = true;
    });
    // The canceller has taken the item once PENDING shows (nothing else
    // sets it while the callback runs); only then may the callback end, or
    // on a loaded host its re-queue could win the race.
    ASSERT_TRUE(host_wait_for([&] { return (data_of(&t->work) & WORK_STRUCT_PENDING) != 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(cancelled); // still running
    g.release();
    canceller.join();
    EXPECT_EQ(t->running, 0);
    EXPECT_EQ(result, 0); // nothing was pending: it was running
    // Its re-queue was refused while cancelling (PENDING was held).
    EXPECT_EQ(data_of(&t->work), 0xFFFFFFE0ul);
    EXPECT_EQ(t->runs, 1);

    // Two cancellers of one pending item: both return, only one with true.
    gate g2;
    test_work *blocker = new_work(), *item = new_work();
    blocker->stop_at = &g2;
    struct workqueue_struct *wq = alloc_workqueue("one", 0, 1);
    queue_work_on(0, wq, &blocker->work);
    queue_work_on(0, wq, &item->work);
    std::atomic<int> trues{ 0 };
    std::vector<std::thread> cancellers;
    for (int i = 0; i < 2; i++)
        cancellers.emplace_back([&] { trues += cancel_work_sync(&item->work); });
    for (auto &c : cancellers)
        c.join();
    EXPECT_EQ(trues, 1);
    g2.release();
    __flush_workqueue(wq);
    EXPECT_EQ(item->runs, 0);
    destroy_workqueue(wq);
}

TEST_F(Workqueue, DelayedWorkTimersAndStealing)
{
    struct test_dwork {
        struct delayed_work dwork;
        std::atomic<int> runs{ 0 };
    };
    static auto fn = [](struct work_struct *w) { container_of(to_delayed_work(w), test_dwork, dwork)->runs++; };
    static test_dwork storage;
    auto *d = &storage;
    INIT_DELAYED_WORK(&d->dwork, +fn);

    // No delay: queued at once, no timer.
    EXPECT_TRUE(queue_delayed_work(system_wq, &d->dwork, 0));
    EXPECT_FALSE(timer_pending(&d->dwork.timer));
    flush_delayed_work(&d->dwork);
    EXPECT_EQ(d->runs, 1);

    // Idle: mod queues it and says it was not pending; pending: re-arms.
    EXPECT_FALSE(mod_delayed_work(system_wq, &d->dwork, 50));
    EXPECT_TRUE(timer_pending(&d->dwork.timer));
    EXPECT_TRUE(mod_delayed_work(system_wq, &d->dwork, 100));
    EXPECT_EQ(d->dwork.timer.expires, jiffies + 100);
    // Cancelled while its timer runs: the callback never runs.
    EXPECT_TRUE(cancel_delayed_work(&d->dwork));
    EXPECT_FALSE(timer_pending(&d->dwork.timer));
    host_fire_timers(true);
    EXPECT_EQ(d->runs, 1);

    EXPECT_TRUE(queue_delayed_work_on(1, system_wq, &d->dwork, 5));
    host_fire_timers(true);
    flush_work(&d->dwork.work);
    EXPECT_EQ(d->runs, 2);

    // Stolen off a queue: the pool's id with PENDING kept.
    gate g;
    test_work *blocker = new_work();
    blocker->stop_at = &g;
    struct workqueue_struct *wq = alloc_workqueue("steal", 0, 1);
    queue_work_on(0, wq, &blocker->work);
    test_work *t = new_work();
    queue_work_on(0, wq, &t->work);
    unsigned long flags;
    EXPECT_EQ(try_to_grab_pending(&t->work, false, &flags), 1);
    local_irq_restore(flags);
    EXPECT_EQ(data_of(&t->work), ((unsigned long)cpu_pool(0, 0)->id << 5) | WORK_STRUCT_PENDING);
    // A plain cancel leaves the pool id with PENDING clear.
    set_work_pool_and_clear_pending(&t->work, cpu_pool(0, 0)->id, 0);
    g.release();
    destroy_workqueue(wq);
}

// Unbound queueing stays on the local CPU unless it is outside the unbound
// mask or rotation is forced.
TEST_F(Workqueue, UnboundCpuSelection)
{
    EXPECT_EQ(wq_select_unbound_cpu(0), 0);
    EXPECT_EQ(wq_select_unbound_cpu(1), 1);

    host_take_log();
    wq_debug_force_rr_cpu = true;
    int a = wq_select_unbound_cpu(0), b = wq_select_unbound_cpu(0), c = wq_select_unbound_cpu(0);
    wq_debug_force_rr_cpu = false;
    EXPECT_NE(a, b);
    EXPECT_EQ(a, c);
    EXPECT_NE(host_take_log().find("workqueue: round-robin CPU selection forced, expect performance impact\n"),
              std::string::npos);

    // The option turns it on from the command line, as the others are set.
    char line[] = "workqueue.debug_force_rr_cpu workqueue.default_affinity_scope=SMT "
                  "workqueue.cpu_intensive_thresh_us=5000000";
    unsigned long saved_thresh = wq_cpu_intensive_thresh_us;
    EXPECT_EQ(parse_args("test", line, __start___param, __stop___param - __start___param, -1, -1, nullptr, nullptr),
              nullptr);
    EXPECT_TRUE(wq_debug_force_rr_cpu);
    EXPECT_EQ(wq_affn_dfl, WQ_AFFN_SMT);
    EXPECT_EQ(wq_cpu_intensive_thresh_us, 5000000ul);
    char bad[] = "workqueue.default_affinity_scope=default";
    EXPECT_EQ(parse_args("test", bad, __start___param, __stop___param - __start___param, -1, -1, nullptr, nullptr),
              ERR_PTR(-EINVAL));
    wq_debug_force_rr_cpu = false;
    wq_affn_dfl = WQ_AFFN_CACHE;
    wq_cpu_intensive_thresh_us = saved_thresh;

    struct cpumask saved;
    cpumask_copy(&saved, &wq_unbound_cpumask);
    cpumask_copy(&wq_unbound_cpumask, cpumask_of(1));
    EXPECT_EQ(wq_select_unbound_cpu(0), 1);
    cpumask_copy(&wq_unbound_cpumask, &saved);
}

// Equal attributes share pools; attribute changes are refused for bound
// and explicitly ordered workqueues and build new pools otherwise.
TEST_F(Workqueue, UnboundPoolsAndAttributes)
{
    struct workqueue_struct *a = alloc_workqueue("ua", WQ_UNBOUND, 0);
    struct workqueue_struct *b = alloc_workqueue("ub", WQ_UNBOUND, 0);
    struct workqueue_struct *ord = alloc_ordered_workqueue("ord", 0);
    struct workqueue_struct *one = alloc_workqueue("one", WQ_UNBOUND, 1);
    ASSERT_TRUE(a && b && ord && one);
    EXPECT_TRUE(one->flags & __WQ_ORDERED);
    EXPECT_EQ((*per_cpu_pwq_slot(a, 0))->pool, (*per_cpu_pwq_slot(b, 0))->pool);
    EXPECT_EQ(*per_cpu_pwq_slot(ord, 0), *per_cpu_pwq_slot(ord, 1));
    EXPECT_EQ(*per_cpu_pwq_slot(ord, 0), ord->dfl_pwq);

    struct workqueue_attrs *attrs = alloc_workqueue_attrs();
    attrs->nice = -5;
    EXPECT_EQ(apply_workqueue_attrs(a, attrs), 0);
    struct worker_pool *pa = (*per_cpu_pwq_slot(a, 0))->pool;
    EXPECT_EQ(pa->attrs->nice, -5);
    EXPECT_NE(pa, (*per_cpu_pwq_slot(b, 0))->pool);
    EXPECT_EQ((*per_cpu_pwq_slot(b, 0))->pool->attrs->nice, 0);
    EXPECT_EQ(a->unbound_attrs->nice, -5);

    unsigned long warns = host_warn_count();
    EXPECT_EQ(apply_workqueue_attrs(ord, attrs), -EINVAL);
    EXPECT_EQ(apply_workqueue_attrs(system_wq, attrs), -EINVAL);
    EXPECT_EQ(host_warn_count(), warns + 2);
    // The implicitly ordered one loses its ordering.
    EXPECT_EQ(apply_workqueue_attrs(one, attrs), 0);
    EXPECT_FALSE(one->flags & __WQ_ORDERED);

    // Out of memory while preparing: the old links stay.
    struct pool_workqueue *old = *per_cpu_pwq_slot(b, 1);
    attrs->nice = 3;
    host_fail_all_allocs(true);
    EXPECT_EQ(apply_workqueue_attrs(b, attrs), -ENOMEM);
    host_fail_all_allocs(false);
    EXPECT_EQ(*per_cpu_pwq_slot(b, 1), old);
    EXPECT_EQ(b->unbound_attrs->nice, 0);

    // Items run on unbound workers.
    test_work *t = new_work();
    EXPECT_TRUE(queue_work(a, &t->work));
    flush_work(&t->work);
    EXPECT_EQ(t->runs, 1);

    free_workqueue_attrs(attrs);
    destroy_workqueue(one);
    destroy_workqueue(ord);
    destroy_workqueue(b);
    destroy_workqueue(a);
    host_flush_release_worker();
}

TEST_F(Workqueue, AffinityScopesAndTheUnboundMask)
{
    workqueue_init_topology();
    // One cache for both CPUs; "cpu" gives a pod each.
    EXPECT_EQ(wq_pod_types[WQ_AFFN_CACHE].nr_pods, 1);
    EXPECT_EQ(wq_pod_types[WQ_AFFN_CPU].nr_pods, 2);
    EXPECT_EQ(wq_pod_types[WQ_AFFN_CPU].cpu_pod[1], 1);

    struct { const char *text; int scope; } cases[] = {
        { "numa\n", WQ_AFFN_NUMA }, { "CPU", WQ_AFFN_CPU }, { "default", WQ_AFFN_DFL }, { "bogus", -EINVAL },
    };
    for (auto &c : cases)
        EXPECT_EQ(parse_affn_scope(c.text), c.scope) << c.text;

    struct workqueue_struct *wq = alloc_workqueue("scoped", WQ_UNBOUND, 0);
    char buf[4096];
    wq_affn_scope_show(wq, buf);
    EXPECT_STREQ(buf, "default (cache)\n");
    EXPECT_EQ((*per_cpu_pwq_slot(wq, 0))->pool, (*per_cpu_pwq_slot(wq, 1))->pool);
    EXPECT_EQ(wq_affn_scope_store(wq, "cpu\n", 4), 4);
    wq_affn_scope_show(wq, buf);
    EXPECT_STREQ(buf, "cpu\n");
    EXPECT_NE((*per_cpu_pwq_slot(wq, 0))->pool, (*per_cpu_pwq_slot(wq, 1))->pool);
    EXPECT_TRUE(cpumask_equal((*per_cpu_pwq_slot(wq, 1))->pool->attrs->__pod_cpumask, cpumask_of(1)));

    // A mask sharing no CPU with the unbound mask falls back to it.
    EXPECT_EQ(wq_cpumask_store(wq, "0", 1), 1);
    EXPECT_TRUE(cpumask_equal(wq->dfl_pwq->pool->attrs->cpumask, &wq_unbound_cpumask));
    EXPECT_EQ(wq_nice_store(wq, "40", 2), -EINVAL);
    EXPECT_EQ(wq_max_active_store(wq, "0", 1), -EINVAL);
    EXPECT_EQ(wq_max_active_store(wq, "7", 1), 1);
    wq_max_active_show(wq, buf);
    EXPECT_STREQ(buf, "7\n");
    wq_per_cpu_show(system_wq, buf);
    EXPECT_STREQ(buf, "1\n");

    // The root mask: no possible CPU is refused and changes nothing.
    EXPECT_EQ(wq_unbound_cpumask_store("0", 1), -EINVAL);
    EXPECT_TRUE(cpumask_equal(&wq_unbound_cpumask, cpu_possible_mask));
    EXPECT_EQ(wq_unbound_cpumask_store("2", 1), 1);
    EXPECT_TRUE(cpumask_equal(&wq_unbound_cpumask, cpumask_of(1)));
    EXPECT_TRUE(cpumask_equal((*per_cpu_pwq_slot(wq, 0))->pool->attrs->cpumask, cpumask_of(1)));
    EXPECT_EQ(wq_unbound_cpumask_store("3", 1), 1);

    destroy_workqueue(wq);
    host_flush_release_worker();

    // An unparsable "workqueue.unbound_cpus=" leaves the default.
    host_take_log();
    EXPECT_EQ(workqueue_unbound_cpus_setup((char *)"0-x"), 1);
    EXPECT_TRUE(cpumask_empty(&wq_cmdline_cpumask));
    EXPECT_NE(host_take_log().find("workqueue.unbound_cpus: incorrect CPU range, using default\n"),
              std::string::npos);
    EXPECT_EQ(workqueue_unbound_cpus_setup((char *)"1"), 1);
    EXPECT_TRUE(cpumask_equal(&wq_cmdline_cpumask, cpumask_of(1)));
    cpumask_clear(&wq_cmdline_cpumask);
}

// A long CPU-hog threshold must not wrap: 5 s (above 4294967 us) is not
// reached by a callback that has run 1 s.
TEST_F(Workqueue, CpuHogThresholdDoesNotWrap)
{
    struct hog {
        struct work_struct work;
        u64 ran_ns;
        std::atomic<int> intensive{ -1 };
    };
    static auto fn = [](struct work_struct *w) {
        auto *h = container_of(w, struct hog, work);
        struct worker *worker = current_wq_worker();
        current->se.sum_exec_runtime += h->ran_ns;
        wq_worker_tick(current);
        h->intensive = !!(worker->flags & WORKER_CPU_INTENSIVE);
    };
    struct { unsigned long thresh_us; u64 ran_ns; int intensive; } cases[] = {
        { 5000000, 1000000000ull, 0 },  // 5 s threshold, 1 s run
        { 5000000, 6000000000ull, 1 },  // 6 s run
        { 10000, 20000000ull, 1 },      // 10 ms threshold, 20 ms run
        { 0, 6000000000ull, 0 },        // detection off
    };
    unsigned long saved = wq_cpu_intensive_thresh_us;
    for (auto &c : cases) {
        wq_cpu_intensive_thresh_us = c.thresh_us;
        hog h;
        h.ran_ns = c.ran_ns;
        INIT_WORK(&h.work, +fn);
        queue_work_on(0, system_wq, &h.work);
        flush_work(&h.work);
        EXPECT_EQ(h.intensive, c.intensive) << c.thresh_us << " " << c.ran_ns;
    }
    wq_cpu_intensive_thresh_us = saved;
}

TEST_F(Workqueue, FreezingHoldsFreezableWorkBack)
{
    test_work *t = new_work();
    freeze_workqueues_begin();
    EXPECT_TRUE(queue_work_on(0, system_freezable_wq, &t->work));
    EXPECT_TRUE(data_of(&t->work) & WORK_STRUCT_INACTIVE);
    EXPECT_FALSE(freeze_workqueues_busy());
    // Others run meanwhile.
    test_work *other = new_work();
    queue_work_on(0, system_wq, &other->work);
    EXPECT_TRUE(wait_runs(other, 1));
    EXPECT_EQ(t->runs, 0);
    thaw_workqueues();
    EXPECT_TRUE(wait_runs(t, 1));
}

// Diagnostics: a run of equal callbacks is one "5*" entry; a worker's name
// in listings carries its workqueue.
TEST_F(Workqueue, ShowingStateAndWorkerNames)
{
    struct workqueue_struct *wq = alloc_workqueue("showme", 0, 1);
    gate g;
    test_work *blocker = new_work();
    blocker->stop_at = &g;
    queue_work_on(0, wq, &blocker->work);
    ASSERT_TRUE(host_wait_for([&] { return blocker->running == 1; }));
    test_work *items[5];
    for (auto &i : items) {
        i = new_work();
        queue_work_on(0, wq, &i->work);
    }

    struct worker *worker = nullptr;
    {
        struct worker_pool *pool = cpu_pool(0, 0);
        guard<raw_spinlock_irq> lg(&pool->lock);
        worker = find_worker_executing_work(pool, &blocker->work);
    }
    ASSERT_NE(worker, nullptr);
    char comm[64];
    wq_worker_comm(comm, sizeof(comm), worker->task);
    EXPECT_EQ(std::string(comm), std::string(worker->task->comm) + "+showme");

    host_take_log();
    show_all_workqueues();
    std::string log = host_take_log();
    EXPECT_NE(log.find("Showing busy workqueues and worker pools:\n"), std::string::npos);
    // (The host log keeps each continuation's level marker.)
    EXPECT_NE(log.find("workqueue showme: flags=0x0\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" active=1/1 refcnt=7\n"), std::string::npos) << log;
    EXPECT_NE(log.find("    inactive:"), std::string::npos) << log;
    EXPECT_NE(log.find(" 5*"), std::string::npos) << log;
    EXPECT_NE(log.find("    in-flight:"), std::string::npos) << log;
    EXPECT_NE(log.find(" " + std::to_string(worker->task->pid) + ":"), std::string::npos) << log;

    g.release();
    __flush_workqueue(wq);
    wq_worker_comm(comm, sizeof(comm), worker->task);
    EXPECT_EQ(std::string(comm), std::string(worker->task->comm) + "-showme");
    destroy_workqueue(wq);
}

// Flushing a workqueue waits for what was queued before, not after; more
// flushers than colours wait on the overflow list and all return.
TEST_F(Workqueue, FlushColoursAndOverflow)
{
    struct workqueue_struct *wq = alloc_workqueue("colours", WQ_UNBOUND, 1);
    gate g;
    test_work *blocker = new_work();
    blocker->stop_at = &g;
    queue_work(wq, &blocker->work);
    ASSERT_TRUE(host_wait_for([&] { return blocker->running == 1; }));

    std::vector<std::thread> flushers;
    std::atomic<int> returned{ 0 };
    for (int i = 0; i < 17; i++)
        flushers.emplace_back([&] {
            __flush_workqueue(wq);
            returned++;
        });
    ASSERT_TRUE(host_wait_for([&] {
        guard<struct mutex> mg(&wq->mutex);
        return !list_empty(&wq->flusher_overflow);
    }));
    {
        guard<struct mutex> mg(&wq->mutex);
        // The colour space is full: next work colour is the one flushed.
        EXPECT_EQ(work_next_color(wq->work_color), wq->flush_color);
    }
    EXPECT_EQ(returned, 0);
    g.release();
    for (auto &f : flushers)
        f.join();
    EXPECT_EQ(returned, 17);

    // A flush does not wait for items queued after it started.
    gate g2, g3;
    test_work *later = new_work();
    later->stop_at = &g2;
    blocker->stop_at = &g3;
    queue_work(wq, &blocker->work);
    ASSERT_TRUE(host_wait_for([&] { return blocker->running == 1; }));
    std::atomic<bool> flushed{ false };
    std::thread f([&] {
        __flush_workqueue(wq);
        flushed = true;
    });
    ASSERT_TRUE(host_wait_for([&] { return READ_ONCE(wq->first_flusher) != nullptr; }));
    queue_work(wq, &later->work);
    g3.release();
    EXPECT_TRUE(host_wait_for([&] { return flushed.load(); }));
    EXPECT_EQ(later->runs, 0);
    f.join();
    g2.release();
    destroy_workqueue(wq);
}

// A CPU going offline: its pools leave concurrency management, so queued
// items run beside a sleeping one; coming back re-binds the workers.
TEST_F(Workqueue, CpuOfflineAndOnline)
{
    unsigned long warns = host_warn_count();
    EXPECT_EQ(workqueue_offline_cpu(1), -1); // must run on that CPU
    EXPECT_EQ(host_warn_count(), warns + 1);

    host_set_cpu(1);
    EXPECT_EQ(workqueue_offline_cpu(1), 0);
    host_set_cpu(0);
    struct worker_pool *pool = cpu_pool(1, 0);
    struct worker *worker;
    {
        guard<struct mutex> mg(&wq_pool_attach_mutex);
        guard<raw_spinlock_irq> lg(&pool->lock);
        EXPECT_TRUE(pool->flags & POOL_DISASSOCIATED);
        EXPECT_EQ(pool->nr_running, 0);
        list_for_each_entry(worker, &pool->workers, node)
            EXPECT_TRUE(worker->flags & WORKER_UNBOUND);
    }

    gate g;
    test_work *t[3];
    for (auto &w : t) {
        w = new_work();
        w->stop_at = &g;
        queue_work_on(1, system_wq, &w->work);
    }
    // All three run at once: nobody waits for the sleepers.
    EXPECT_TRUE(host_wait_for([&] { return t[0]->running + t[1]->running + t[2]->running == 3; }));
    g.release();
    for (auto *w : t)
        EXPECT_TRUE(wait_runs(w, 1));

    host_set_cpu(1);
    EXPECT_EQ(workqueue_online_cpu(1), 0);
    host_set_cpu(0);
    {
        guard<struct mutex> mg(&wq_pool_attach_mutex);
        guard<raw_spinlock_irq> lg(&pool->lock);
        EXPECT_FALSE(pool->flags & POOL_DISASSOCIATED);
        list_for_each_entry(worker, &pool->workers, node)
            EXPECT_EQ(worker->flags & (WORKER_UNBOUND | WORKER_REBOUND), (unsigned)WORKER_REBOUND);
    }
    // Back under concurrency management once a worker takes work again.
    test_work *after = new_work();
    queue_work_on(1, system_wq, &after->work);
    EXPECT_TRUE(wait_runs(after, 1));
    EXPECT_EQ(after->cpu_seen, 1u);
    EXPECT_EQ(workqueue_prepare_cpu(1), 0); // its workers stayed
}

// A callback returning in atomic context is reported. (Last: the worker
// thread that ran it keeps its raised count.)
TEST_F(Workqueue, LeakedAtomicIsReported)
{
    static auto leak = [](struct work_struct *) { preempt_disable(); };
    static struct work_struct a;
    INIT_WORK(&a, +leak);
    host_take_log();
    queue_work_on(1, system_wq, &a);
    std::string log;
    host_wait_for([&] {
        log += host_take_log();
        return log.find("last function") != std::string::npos;
    });
    EXPECT_NE(log.find("BUG: workqueue leaked lock or atomic: kworker/1:"), std::string::npos) << log;
    EXPECT_NE(log.find("\n     last function: "), std::string::npos);
}

} // namespace
