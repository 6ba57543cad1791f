// Tree RCU on two host CPUs, the grace-period kthread's phases driven by
// hand: requests and grace-period numbers across the wrap, quiescent states
// climbing the node tree, preempted readers holding a grace period,
// callbacks advancing and running in batches, rcu_barrier's count, the
// early-boot shortcuts, polled cookies, CPU hot-unplug and rcu_sync.
#include "../../../kernel/rcu/tree.h"
#include "tree_support.h"
#include <norix/context_tracking.h>
#include <norix/moduleparam.h>
#include <norix/rcu_sync.h>
#include <norix/rcutree.h>
#include <host/layer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>
#include <thread>
#include <vector>

extern int rcu_normal;

namespace {

// Run fn playing CPU cpu, interrupts off as in the tick and the softirq.
template <typename F> void on_cpu(unsigned int cpu, F fn)
{
    host_set_cpu(cpu);
    fn();
    host_set_cpu(0);
}

std::string boot_log;

// Boot RCU once per process: CPU 0 through rcu_init, CPU 1 through the
// hotplug steps, the scheduler not yet running.
void rcu_host_boot()
{
    static bool booted;
    if (booted)
        return;
    booted = true;
    host_set_cpu(0);
    set_cpu_online(0, true);
    set_cpu_possible(0, true);
    set_cpu_possible(1, true);
    kthread_prio = 150;
    host_take_log();
    rcu_init();
    boot_log = host_take_log();
    set_cpu_online(1, true);
    rcutree_prepare_cpu(1);
    on_cpu(1, [] { rcu_cpu_starting(1); });
    rcutree_online_cpu(1);
}

// The scheduler runs and callbacks may be invoked.
void rcu_host_running()
{
    rcu_host_boot();
    rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
    rcu_scheduler_fully_active = 1;
}

// What each CPU does between two grace-period phases: notice, pass a
// quiescent state at the tick, report it.
void cpus_pass_quiescent_states()
{
    for (unsigned int cpu = 0; cpu < 2; cpu++) {
        on_cpu(cpu, [] {
            rcu_core();
            rcu_sched_clock_irq(0);
            rcu_core();
        });
    }
}

void cpus_run_core()
{
    for (unsigned int cpu = 0; cpu < 2; cpu++)
        on_cpu(cpu, [] { rcu_core(); });
}

bool root_done()
{
    struct rcu_node *rnp = rcu_get_root();
    return !rnp->qsmask && !rnp->gp_tasks;
}

// One whole grace period as the kthread would run it; the caller has asked
// for it. Returns whether one started.
bool run_one_gp()
{
    if (!rcu_gp_init())
        return false;
    cpus_pass_quiescent_states();
    EXPECT_TRUE(root_done());
    rcu_gp_cleanup();
    cpus_run_core();
    return true;
}

std::vector<int> invoked;
struct numbered_cb {
    struct callback_head head;
    int n;
};
void record_cb(struct callback_head *h) { invoked.push_back(container_of(h, numbered_cb, head)->n); }

struct task_struct *new_task()
{
    auto *t = static_cast<struct task_struct *>(calloc(1, sizeof(struct task_struct)));
    rcu_copy_process(t);
    return t;
}

// ---- Start-up, before the scheduler runs ----

TEST(RcuBoot, MessagesAndStartingValues)
{
    rcu_host_boot();
    EXPECT_NE(boot_log.find("rcu: Preemptible hierarchical RCU implementation.\n"), std::string::npos) << boot_log;
    EXPECT_NE(boot_log.find("rcu: \tRCU event tracing is enabled.\n"), std::string::npos);
    EXPECT_NE(boot_log.find("rcu: \tTrampoline variant of Tasks RCU enabled.\n"), std::string::npos);
    EXPECT_NE(boot_log.find("rcu: \tTracing variant of Tasks RCU enabled.\n"), std::string::npos);
    EXPECT_NE(boot_log.find("rcu: sanitize_kthread_prio: Limited prio to 99 from 150\n"), std::string::npos);
    EXPECT_NE(boot_log.find("rcu: RCU calculated value of scheduler-enlistment delay is 10 jiffies.\n"),
              std::string::npos);
    EXPECT_EQ(kthread_prio, 99);
    EXPECT_EQ(jiffies_till_first_fqs, 1ul);
    EXPECT_EQ(jiffies_till_next_fqs, 1ul);
    EXPECT_EQ(qovld_calc, 20000);
    EXPECT_EQ(rcu_get_root()->qsmaskinitnext, 3ul);
    EXPECT_EQ(rcu_state.ncpus, 2);
    EXPECT_EQ(rcu_state.n_online_cpus, 2);
    EXPECT_EQ(rcu_seq_state(rcu_state.gp_seq), 0ul);
    EXPECT_EQ(rcu_state.gp_seq & 0xffffffffUL, 0xfffffb50UL & ~3UL & 0xffffffffUL) << std::hex << rcu_state.gp_seq;
}

TEST(RcuBoot, EarlyWaitsOnlyMoveTheCounters)
{
    rcu_host_boot();
    ASSERT_EQ(rcu_scheduler_active, RCU_SCHEDULER_INACTIVE);
    unsigned long gp = rcu_state.gp_seq, exp = rcu_state.expedited_sequence;
    unsigned long cookie = get_state_synchronize_rcu();
    EXPECT_FALSE(poll_state_synchronize_rcu(cookie));
    EXPECT_TRUE(poll_state_synchronize_rcu(RCU_GET_STATE_COMPLETED));

    synchronize_rcu();
    EXPECT_EQ(rcu_state.gp_seq, gp + 4);
    EXPECT_EQ(rcu_get_root()->gp_seq, gp + 4);
    EXPECT_TRUE(poll_state_synchronize_rcu(cookie));

    cookie = get_state_synchronize_rcu();
    synchronize_rcu_expedited();
    EXPECT_EQ(rcu_state.expedited_sequence, exp + 4);
    EXPECT_TRUE(poll_state_synchronize_rcu(cookie)) << "either kind of grace period satisfies a cookie";
    host_take_log();
}

TEST(RcuBoot, JiffiesTillFqsSetters)
{
    rcu_host_boot();
    const struct kernel_param *first = nullptr;
    for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
        if (!strcmp(kp->name, "rcutree.jiffies_till_first_fqs"))
            first = kp;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ops->set("500", first), 0);
    EXPECT_EQ(jiffies_till_first_fqs, 100ul) << "clamped to HZ";
    EXPECT_EQ(jiffies_to_sched_qs, 102ul);
    EXPECT_NE(first->ops->set("x", first), 0);
    EXPECT_EQ(jiffies_till_first_fqs, 100ul);
    EXPECT_EQ(first->ops->set("1", first), 0);
    EXPECT_EQ(jiffies_to_sched_qs, 10ul);
    host_take_log();
}

// ---- Grace periods ----

// 600 grace periods from the start value, each serving a callback queued
// on alternating CPUs: the counter wraps through zero after 300 and every
// callback runs after exactly the grace period it waited for.
TEST(RcuTree, GracePeriodsAcrossTheWrap)
{
    rcu_host_running();
    invoked.clear();
    std::vector<numbered_cb> cbs(600);
    bool wrapped = false;
    unsigned long warns = host_warn_count();
    for (int i = 0; i < 600; i++) {
        unsigned long before = rcu_state.gp_seq;
        cbs[i].n = i;
        on_cpu(i & 1, [&] { call_rcu(&cbs[i].head, record_cb); });
        cpus_run_core(); // the queuing CPU asks for a grace period
        ASSERT_TRUE(READ_ONCE(rcu_state.gp_flags) & GP_REQ_START) << i;
        EXPECT_EQ(invoked.size(), (size_t)i) << "no callback runs before its grace period";
        ASSERT_TRUE(run_one_gp()) << i;
        EXPECT_TRUE(ULONG_CMP_GE(rcu_state.gp_seq, before + 4)) << std::hex << before << " " << rcu_state.gp_seq;
        if (rcu_state.gp_seq < before)
            wrapped = true;
        // Two grace periods may be needed (one in flight when queued).
        if (invoked.size() == (size_t)i && READ_ONCE(rcu_state.gp_flags) & GP_REQ_START)
            ASSERT_TRUE(run_one_gp());
        ASSERT_EQ(invoked.size(), (size_t)i + 1) << i;
        EXPECT_EQ(invoked.back(), i);
    }
    EXPECT_TRUE(wrapped);
    EXPECT_EQ(rcu_seq_state(rcu_state.gp_seq), 0ul);
    EXPECT_EQ(host_warn_count(), warns) << host_take_log();
}

TEST(RcuTree, SpuriousWakeStartsNothing)
{
    rcu_host_running();
    ASSERT_EQ(READ_ONCE(rcu_state.gp_flags) & GP_REQ_START, 0);
    unsigned long gp = rcu_state.gp_seq;
    EXPECT_FALSE(rcu_gp_init());
    EXPECT_EQ(rcu_state.gp_seq, gp);
}

// The root completes only when the last CPU reports; a stale report (an
// older grace period's number) changes nothing.
TEST(RcuTree, QuiescentStatesClimbToTheRoot)
{
    rcu_host_running();
    struct rcu_node *rnp = rcu_get_root();
    raw_spin_lock_irq(&rnp->lock);
    WRITE_ONCE(rcu_state.gp_flags, GP_REQ_START);
    raw_spin_unlock_irq(&rnp->lock);
    ASSERT_TRUE(rcu_gp_init());
    EXPECT_EQ(rnp->qsmask, 3ul);

    unsigned long flags;
    raw_spin_lock_irqsave_rcu_node(rnp, flags);
    rcu_report_qs_rnp(1, rnp, rnp->gp_seq - 4, flags); // stale
    EXPECT_EQ(rnp->qsmask, 3ul);
    raw_spin_lock_irqsave_rcu_node(rnp, flags);
    rcu_report_qs_rnp(2, rnp, rnp->gp_seq, flags);
    EXPECT_EQ(rnp->qsmask, 1ul);
    EXPECT_FALSE(READ_ONCE(rcu_state.gp_flags) & GP_REQ_FQS);
    raw_spin_lock_irqsave_rcu_node(rnp, flags);
    rcu_report_qs_rnp(1, rnp, rnp->gp_seq, flags);
    EXPECT_EQ(rnp->qsmask, 0ul);
    EXPECT_EQ(rnp->completedqs, rnp->gp_seq);
    EXPECT_TRUE(READ_ONCE(rcu_state.gp_flags) & GP_REQ_FQS) << "the root report asks for the final scan";
    rcu_gp_cleanup();
    cpus_run_core();
}

// The first scan credits a CPU that is idle (RCU not watching it) without
// any action of its own; a busy one stays owed.
TEST(RcuTree, FirstScanCreditsIdleCpus)
{
    rcu_host_running();
    struct rcu_node *rnp = rcu_get_root();
    raw_spin_lock_irq(&rnp->lock);
    WRITE_ONCE(rcu_state.gp_flags, GP_REQ_START);
    raw_spin_unlock_irq(&rnp->lock);
    ASSERT_TRUE(rcu_gp_init());
    on_cpu(1, [] { ct_idle_enter(); });
    rcu_gp_fqs(true);
    EXPECT_EQ(rnp->qsmask, 1ul) << "CPU 1 idle: credited";
    on_cpu(1, [] { ct_idle_exit(); });
    // CPU 0 is busy at the first scan and idle in between: the second scan
    // sees its counter moved.
    on_cpu(0, [] {
        ct_idle_enter();
        ct_idle_exit();
    });
    rcu_gp_fqs(false);
    EXPECT_EQ(rnp->qsmask, 0ul);
    rcu_gp_cleanup();
    cpus_run_core();
}

// ---- Preempted readers ----

TEST(RcuReaders, PreemptedReaderHoldsTheGracePeriod)
{
    rcu_host_running();
    struct rcu_node *rnp = rcu_get_root();
    struct task_struct *early = new_task(), *late = new_task();
    unsigned long warns = host_warn_count();

    raw_spin_lock_irq(&rnp->lock);
    WRITE_ONCE(rcu_state.gp_flags, GP_REQ_START);
    raw_spin_unlock_irq(&rnp->lock);
    ASSERT_TRUE(rcu_gp_init());
    cpus_run_core(); // both CPUs notice the grace period

    // `early` is preempted in its section while CPU 0 still owes the
    // grace period: it is queued where the grace period looks.
    host_current_task = early;
    rcu_read_lock();
    host_irq_flags = 1;
    rcu_note_context_switch(true);
    host_irq_flags = 0;
    EXPECT_TRUE(early->rcu_read_unlock_special.b.blocked);
    EXPECT_EQ(rnp->gp_tasks, &early->rcu_node_entry);
    host_current_task = nullptr;
    on_cpu(0, [] { rcu_core(); });
    EXPECT_EQ(rnp->qsmask & 1, 0ul) << "CPU 0 switched: its own quiescent state is in";

    // `late` is preempted after CPU 0 reported: at the head, blocks nothing.
    host_current_task = late;
    rcu_read_lock();
    host_irq_flags = 1;
    rcu_note_context_switch(true);
    host_irq_flags = 0;
    EXPECT_EQ(rnp->blkd_tasks.next, &late->rcu_node_entry);
    EXPECT_EQ(rnp->gp_tasks, &early->rcu_node_entry);
    host_current_task = nullptr;

    on_cpu(1, [] {
        rcu_sched_clock_irq(0);
        rcu_core();
    });
    EXPECT_EQ(rnp->qsmask, 0ul);
    EXPECT_FALSE(root_done()) << "the preempted reader still holds the grace period";
    EXPECT_FALSE(READ_ONCE(rcu_state.gp_flags) & GP_REQ_FQS);

    host_current_task = late;
    rcu_read_unlock();
    EXPECT_FALSE(root_done());
    host_current_task = early;
    rcu_read_unlock();
    host_current_task = nullptr;
    EXPECT_TRUE(root_done());
    EXPECT_TRUE(list_empty(&rnp->blkd_tasks));
    EXPECT_TRUE(READ_ONCE(rcu_state.gp_flags) & GP_REQ_FQS) << "the last reader's exit reported the node";
    rcu_gp_cleanup();
    cpus_run_core();
    EXPECT_EQ(host_warn_count(), warns) << host_take_log();
    free(early);
    free(late);
}

TEST(RcuReaders, ExitInsideASectionUnqueues)
{
    rcu_host_running();
    struct rcu_node *rnp = rcu_get_root();
    struct task_struct *t = new_task();
    host_current_task = t;
    rcu_read_lock();
    rcu_read_lock();
    host_irq_flags = 1;
    rcu_note_context_switch(true);
    host_irq_flags = 0;
    EXPECT_FALSE(list_empty(&rnp->blkd_tasks));
    exit_rcu();
    EXPECT_EQ(t->rcu_read_lock_nesting, 0);
    EXPECT_TRUE(list_empty(&rnp->blkd_tasks));
    EXPECT_EQ(t->rcu_blocked_node, nullptr);
    host_current_task = nullptr;
    free(t);
}

// ---- Callbacks ----

// A head whose function was cleared (queued twice) is reported through the
// allocator's object dump and skipped; the callbacks around it still run.
TEST(RcuCallbacks, NullFunctionIsReportedAndSkipped)
{
    rcu_host_running();
    invoked.clear();
    numbered_cb a{{}, 1}, twice{{}, 2}, b{{}, 3};
    unsigned long dumps = tree_host.objects_dumped;
    call_rcu(&a.head, record_cb);
    call_rcu(&twice.head, record_cb);
    call_rcu(&b.head, record_cb);
    twice.head.func = nullptr;
    cpus_run_core();
    for (int i = 0; i < 3 && invoked.size() < 2; i++)
        run_one_gp();
    EXPECT_EQ(invoked, (std::vector<int>{1, 3}));
    EXPECT_EQ(tree_host.objects_dumped, dumps + 1);
    EXPECT_NE(host_take_log().find("queued twice"), std::string::npos);
}

// 25 ready callbacks with a batch limit of 10: a softirq batch on a busy
// CPU invokes 10 and leaves 15 ready at the front of the list.
TEST(RcuCallbacks, SoftirqBatchStopsAtTheLimit)
{
    rcu_host_running();
    invoked.clear();
    std::vector<numbered_cb> cbs(25);
    struct rcu_data *rdp = per_cpu_ptr(&rcu_data, 0);
    struct task_struct *busy = new_task();
    ASSERT_EQ(rdp->blimit, 10);
    for (int i = 0; i < 25; i++) {
        cbs[i].n = i;
        call_rcu(&cbs[i].head, record_cb);
    }
    // Ready them without invoking: the grace periods run with callback
    // invocation held back.
    rcu_scheduler_fully_active = 0;
    cpus_run_core();
    for (int i = 0; i < 3 && !rcu_segcblist_ready_cbs(&rdp->cblist); i++)
        run_one_gp();
    EXPECT_TRUE(invoked.empty()) << "no callback runs before the grace-period kthread is spawned";
    rcu_scheduler_fully_active = 1;
    ASSERT_EQ(rcu_segcblist_get_seglen(&rdp->cblist, SEG_DONE), 25);

    host_current_task = busy;
    host_preempt_count += SOFTIRQ_OFFSET;
    rcu_do_batch(rdp);
    host_preempt_count -= SOFTIRQ_OFFSET;
    host_current_task = nullptr;
    EXPECT_EQ(invoked.size(), 10u);
    EXPECT_EQ(rcu_segcblist_get_seglen(&rdp->cblist, SEG_DONE), 15);
    EXPECT_EQ(rcu_segcblist_n_cbs(&rdp->cblist), 15);
    rcu_do_batch(rdp); // outside a softirq: all of them
    EXPECT_EQ(invoked.size(), 25u);
    for (int i = 0; i < 25; i++)
        EXPECT_EQ(invoked[i], i);
    free(busy);
}

// A queue growing by qhimark while a grace period runs lifts the batch
// limit and asks for a scan now; queuing with interrupts off only queues.
// Once the queue has drained to qlowmark the limit falls back.
TEST(RcuCallbacks, FloodLiftsTheBatchLimit)
{
    rcu_host_running();
    invoked.clear();
    long saved_qhimark = qhimark;
    qhimark = 5;
    struct rcu_data *rdp = per_cpu_ptr(&rcu_data, 0);
    struct rcu_node *rnp = rcu_get_root();
    std::vector<numbered_cb> cbs(8);

    raw_spin_lock_irq(&rnp->lock);
    WRITE_ONCE(rcu_state.gp_flags, GP_REQ_START);
    raw_spin_unlock_irq(&rnp->lock);
    ASSERT_TRUE(rcu_gp_init());
    cpus_run_core();

    rdp->n_force_qs_snap = rcu_state.n_force_qs; // no scan since the last check
    host_irq_flags = 1;
    for (int i = 0; i < 7; i++)
        call_rcu(&cbs[i].head, record_cb);
    host_irq_flags = 0;
    EXPECT_EQ(rdp->blimit, 10) << "queued with interrupts off: no overload handling";
    EXPECT_FALSE(READ_ONCE(rcu_state.gp_flags) & GP_REQ_FQS);

    call_rcu(&cbs[7].head, record_cb);
    EXPECT_EQ(rdp->blimit, DEFAULT_MAX_RCU_BLIMIT);
    EXPECT_EQ(rdp->qlen_last_fqs_check, 8);
    EXPECT_TRUE(READ_ONCE(rcu_state.gp_flags) & GP_REQ_FQS) << "a scan is asked for at once";

    cpus_pass_quiescent_states();
    rcu_gp_cleanup();
    cpus_run_core();
    for (int i = 0; i < 4 && invoked.size() < 8; i++)
        run_one_gp();
    EXPECT_EQ(invoked.size(), 8u);
    EXPECT_EQ(rdp->blimit, 10) << "drained: the normal limit again";
    EXPECT_EQ(rdp->qlen_last_fqs_check, 0);
    qhimark = saved_qhimark;
}

// rcu_barrier with no callbacks anywhere returns after one pass; with
// callbacks on CPU 1 it waits until they (and its marker) have run. The
// count starts at 2 so no marker can complete it before every CPU was seen.
TEST(RcuCallbacks, BarrierWaitsForEarlierCallbacks)
{
    rcu_host_running();
    unsigned long seq = rcu_state.barrier_sequence;
    rcu_barrier();
    EXPECT_EQ(rcu_state.barrier_sequence, seq + 4);
    EXPECT_EQ(atomic_read(&rcu_state.barrier_cpu_count), 0);

    invoked.clear();
    numbered_cb cb{{}, 7};
    on_cpu(1, [&] { call_rcu(&cb.head, record_cb); });
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        host_set_cpu(0);
        rcu_barrier();
        done = true;
    });
    // Wait until the barrier has visited both CPUs and entrained its marker.
    while (atomic_read(&rcu_state.barrier_cpu_count) != 1 && !done)
        std::this_thread::yield();
    EXPECT_FALSE(done);
    EXPECT_EQ(atomic_read(&rcu_state.barrier_cpu_count), 1) << "2 + one marker - 2";
    cpus_run_core();
    for (int i = 0; i < 4 && !done; i++) {
        run_one_gp();
        for (int j = 0; j < 100 && !done; j++)
            std::this_thread::yield();
    }
    waiter.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(invoked, (std::vector<int>{7}));
}

// ---- Polled cookies ----

TEST(RcuPolled, CookiesAndTheWrap)
{
    rcu_host_running();
    unsigned long cookie = start_poll_synchronize_rcu();
    EXPECT_FALSE(poll_state_synchronize_rcu(cookie));
    EXPECT_TRUE(READ_ONCE(rcu_state.gp_flags) & GP_REQ_START);
    while (!poll_state_synchronize_rcu(cookie))
        ASSERT_TRUE(run_one_gp());
    // A cookie 1 to 7 ahead of the counter is not done; one far behind is.
    unsigned long now = rcu_state.gp_seq_polled;
    EXPECT_FALSE(poll_state_synchronize_rcu(now + 4));
    EXPECT_TRUE(poll_state_synchronize_rcu(now - ULONG_MAX / 2));

    struct rcu_gp_oldstate full;
    get_completed_synchronize_rcu_full(&full);
    EXPECT_TRUE(poll_state_synchronize_rcu_full(&full));
    get_state_synchronize_rcu_full(&full);
    EXPECT_FALSE(poll_state_synchronize_rcu_full(&full));
}

// ---- Expedited grace periods ----

// Once the scheduler runs, an expedited grace period interrupts the other
// CPU (credited at once: it is outside any section) and credits the caller's
// own; a reader preempted in its section holds it through exp_tasks until it
// leaves.
TEST(RcuExpedited, PreemptedReaderHoldsTheExpeditedGracePeriod)
{
    rcu_host_running();
    struct rcu_node *rnp = rcu_get_root();
    unsigned long seq = rcu_state.expedited_sequence;
    unsigned long calls = tree_host.cross_calls;
    unsigned long warns = host_warn_count();

    synchronize_rcu_expedited();
    EXPECT_EQ(rcu_state.expedited_sequence, seq + 4);
    EXPECT_EQ(tree_host.cross_calls, calls + 1) << "one interrupt, for the other CPU";

    struct task_struct *reader = new_task();
    host_current_task = reader;
    rcu_read_lock();
    host_irq_flags = 1;
    rcu_note_context_switch(true);
    host_irq_flags = 0;
    host_current_task = nullptr;

    std::atomic<bool> done{false};
    std::thread writer([&] {
        host_set_cpu(1);
        synchronize_rcu_expedited();
        done = true;
    });
    while (!READ_ONCE(rnp->exp_tasks))
        std::this_thread::yield();
    for (int i = 0; i < 1000; i++)
        std::this_thread::yield();
    EXPECT_FALSE(done) << "the preempted reader holds the expedited grace period";
    EXPECT_EQ(READ_ONCE(rnp->expmask), 0ul);
    host_current_task = reader;
    rcu_read_unlock();
    host_current_task = nullptr;
    writer.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(rcu_state.expedited_sequence, seq + 8);
    EXPECT_EQ(rnp->exp_tasks, nullptr);
    EXPECT_EQ(host_warn_count(), warns) << host_take_log();
    free(reader);
}

// ---- CPU hotplug ----

// CPU 1 goes away while the grace period waits for it: it reports on its
// way out, and its callbacks move, in order, behind CPU 0's.
TEST(RcuHotplug, DeadCpuReportsAndHandsOverCallbacks)
{
    rcu_host_running();
    invoked.clear();
    struct rcu_node *rnp = rcu_get_root();
    numbered_cb c0{{}, 0}, c1{{}, 1}, c2{{}, 2};
    unsigned long warns = host_warn_count();
    call_rcu(&c0.head, record_cb);
    on_cpu(1, [&] {
        call_rcu(&c1.head, record_cb);
        call_rcu(&c2.head, record_cb);
    });
    cpus_run_core();
    ASSERT_TRUE(rcu_gp_init());
    cpus_run_core();
    ASSERT_EQ(rnp->qsmask, 3ul);

    rcutree_offline_cpu(1);
    rcutree_dying_cpu(1);
    on_cpu(1, [] { rcu_report_dead(1); });
    EXPECT_EQ(rnp->qsmask, 1ul) << "CPU 1 reported on its way out";
    EXPECT_EQ(rnp->qsmaskinitnext, 1ul);
    set_cpu_online(1, false);
    rcutree_migrate_callbacks(1);
    rcutree_dead_cpu(1);
    EXPECT_FALSE(rcu_segcblist_is_enabled(&per_cpu_ptr(&rcu_data, 1)->cblist));
    EXPECT_EQ(rcu_segcblist_n_cbs(&per_cpu_ptr(&rcu_data, 0)->cblist), 3);

    on_cpu(0, [] {
        rcu_sched_clock_irq(0);
        rcu_core();
    });
    EXPECT_TRUE(root_done());
    rcu_gp_cleanup();
    for (int i = 0; i < 4 && invoked.size() < 3; i++) {
        on_cpu(0, [] { rcu_core(); });
        if (READ_ONCE(rcu_state.gp_flags) & GP_REQ_START) {
            ASSERT_TRUE(rcu_gp_init());
            on_cpu(0, [] {
                rcu_core();
                rcu_sched_clock_irq(0);
                rcu_core();
            });
            rcu_gp_cleanup();
        }
    }
    on_cpu(0, [] { rcu_core(); });
    EXPECT_EQ(invoked, (std::vector<int>{0, 1, 2}));

    // Back online: the next grace period waits for it again.
    set_cpu_online(1, true);
    rcutree_prepare_cpu(1);
    on_cpu(1, [] { rcu_cpu_starting(1); });
    rcutree_online_cpu(1);
    EXPECT_EQ(rnp->qsmaskinitnext, 3ul);
    EXPECT_EQ(rcu_state.n_online_cpus, 2);
    EXPECT_EQ(host_warn_count(), warns) << host_take_log();
}

// ---- Common switches ----

int fake_calls;
void fake_call_rcu(struct callback_head *head, rcu_callback_t func)
{
    fake_calls++;
    func(head);
}

TEST(RcuUpdate, WaitForSeveralFlavoursOncePerFlavour)
{
    call_rcu_func_t crcu[] = { fake_call_rcu, fake_call_rcu };
    struct rcu_synchronize rs[2];
    fake_calls = 0;
    __wait_rcu_gp(false, 2, crcu, rs);
    EXPECT_EQ(fake_calls, 1);
}

TEST(RcuUpdate, NormalAndExpeditedSwitches)
{
    int saved_active = rcu_scheduler_active;
    int saved_normal = rcu_normal;
    rcu_normal = 1;
    rcu_scheduler_active = RCU_SCHEDULER_INIT;
    EXPECT_FALSE(rcu_gp_is_normal());
    rcu_scheduler_active = RCU_SCHEDULER_INACTIVE;
    EXPECT_TRUE(rcu_gp_is_normal());
    rcu_scheduler_active = saved_active;
    rcu_normal = saved_normal;

    EXPECT_TRUE(rcu_gp_is_expedited()) << "expedited while booting";
    rcu_expedite_gp();
    rcu_unexpedite_gp();
    EXPECT_TRUE(rcu_gp_is_expedited());
}

// ---- rcu_sync ----

TEST(RcuSync, ReplayNeedsTwoCallbackPeriods)
{
    rcu_host_running();
    struct rcu_sync rs;
    rcu_sync_init(&rs);
    rcu_sync_enter_start(&rs);
    EXPECT_EQ(rs.gp_state, GP_PASSED);
    rcu_sync_exit(&rs);
    EXPECT_EQ(rs.gp_state, GP_EXIT);
    rcu_sync_enter(&rs); // within the grace period: no wait
    EXPECT_EQ(rs.gp_count, 1);
    rcu_sync_exit(&rs);
    EXPECT_EQ(rs.gp_state, GP_REPLAY);
    EXPECT_FALSE(rcu_sync_is_idle(&rs));

    // Drive grace periods until the state moves: the first callback finds
    // the replay and queues itself again; the second idles the switch.
    auto drive_until = [&](auto cond) {
        cpus_run_core();
        for (int i = 0; i < 10 && !cond(); i++) {
            if (READ_ONCE(rcu_state.gp_flags) & GP_REQ_START)
                run_one_gp();
            else
                cpus_run_core();
        }
    };
    drive_until([&] { return rs.gp_state != GP_REPLAY; });
    EXPECT_EQ(rs.gp_state, GP_EXIT);
    drive_until([&] { return rcu_sync_is_idle(&rs); });
    EXPECT_TRUE(rcu_sync_is_idle(&rs));
    rcu_sync_dtor(&rs);
}

// ---- The grace-period kthread itself ----

// Whoever plays CPU 0 holds this, as interrupts-off would on the CPU.
std::mutex cpu0;

void call_rcu_on_cpu0(struct callback_head *head, rcu_callback_t func)
{
    std::lock_guard<std::mutex> g(cpu0);
    host_set_cpu(0);
    call_rcu_hurry(head, func);
}

// The kthread on a thread of its own (playing CPU 1, which is idle), CPU 0
// ticking on another, jiffies moving: a writer's wait for a normal grace
// period ends once the kthread has started it, credited the idle CPU at its
// first scan, heard CPU 0's report and cleaned up. Runs last: the kthread
// never returns.
TEST(RcuKthread, WaitForANormalGracePeriod)
{
    rcu_host_running();
    rcu_end_inkernel_boot(); // grace periods are no longer expedited
    ASSERT_FALSE(rcu_gp_is_expedited());
    on_cpu(1, [] { ct_idle_enter(); });
    unsigned long gp = rcu_state.gp_seq;

    std::atomic<bool> stop{false};
    std::thread ticker_jiffies([&] {
        while (!stop) {
            jiffies = jiffies + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread cpu0_ticks([&] {
        while (!stop) {
            {
                std::lock_guard<std::mutex> g(cpu0);
                host_set_cpu(0);
                host_irq_flags = 1;
                rcu_sched_clock_irq(0);
                host_irq_flags = 0;
                rcu_core();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    struct task_struct *kthread = new_task();
    smp_store_release(&rcu_state.gp_kthread, kthread);
    std::thread gp_thread([kthread] {
        host_current_task = kthread;
        host_set_cpu(1);
        rcu_gp_kthread(nullptr);
    });

    std::atomic<bool> done{false};
    std::thread writer([&] {
        call_rcu_func_t crcu = call_rcu_on_cpu0;
        struct rcu_synchronize rs;
        __wait_rcu_gp(false, 1, &crcu, &rs);
        done = true;
    });
    for (int i = 0; i < 1000 && !done; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done) << "gp_state " << gp_state_getname(READ_ONCE(rcu_state.gp_state)) << " qsmask "
                      << rcu_get_root()->qsmask;
    stop = true;
    cpu0_ticks.join();
    ticker_jiffies.join();
    if (done)
        writer.join();
    else
        writer.detach();
    EXPECT_TRUE(ULONG_CMP_GE(rcu_state.gp_seq, gp + 4));
    EXPECT_GE(rcu_state.n_force_qs, 1ul) << "the idle CPU was credited by a scan";
    // The kthread never returns: end its thread where it sleeps.
    pthread_cancel(gp_thread.native_handle());
    gp_thread.join();
    smp_store_release(&rcu_state.gp_kthread, (struct task_struct *)nullptr);
    free(kthread);
    // Nothing ticks any more: later waits (the host layer's at exit) go
    // expedited, which the calling thread completes by itself.
    rcu_expedite_gp();
}

} // namespace
