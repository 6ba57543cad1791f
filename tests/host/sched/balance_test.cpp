// Scheduling domains, load balancing, wake-up CPU choice and idle
// balancing on a model of the two-CPU board: the run queues are real, the
// test thread plays either CPU (host_set_cpu), and the architecture's
// core-group masks are the test's.
#include <gtest/gtest.h>
#include <host/layer.h>

#include "../../../kernel/sched/balance.h"
#include "balance_env.h"
#include <norix/sched/hotplug.h>
#include <norix/sched/task.h>
#include <norix/sched_clock.h>
#include <norix/slab.h>
#include <norix/sched/signal.h>
#include <norix/init.h>

#include <string>
#include <utility>

#include <memory>
#include <vector>

namespace {
u64 fake_clock;
bool separate_core_groups; // else both CPUs share one core group (one cache)
bool little_cpu1;          // CPU 1 has half the capacity of CPU 0
bool topology_changed;     // reported once to the next partition
} // namespace

int oops_in_progress;
unsigned long long sched_clock(void) { return fake_clock; }
DEFINE_PER_CPU(struct task_struct *, __entry_task);
int copy_thread(struct task_struct *p, const struct kernel_clone_args *args) { return 0; }
void schedule_boot_task(void) {}
void arch_smp_send_reschedule(int cpu) {}
extern "C" struct task_struct *__switch_to(struct task_struct *prev, struct thread_info *prev_ti,
                                           struct thread_info *next_ti)
{
    return prev;
}

unsigned long arch_scale_cpu_capacity(int cpu) { return cpu == 1 && little_cpu1 ? 512 : 1024; }
int topology_update_cpu_topology(void) { return std::exchange(topology_changed, false); }

const struct cpumask *cpu_coregroup_mask(int cpu)
{
    return separate_core_groups ? cpumask_of(cpu) : cpu_possible_mask;
}

namespace {

struct Task {
    struct task_struct t {};
    explicit Task(const char *name, int cpu = 0)
    {
        snprintf(t.comm, sizeof(t.comm), "%s", name);
        t.policy = SCHED_NORMAL;
        t.prio = t.normal_prio = t.static_prio = DEFAULT_PRIO;
        raw_spin_lock_init(&t.pi_lock);
        cpumask_copy(&t.cpus_mask, cpu_possible_mask);
        t.cpus_ptr = &t.cpus_mask;
        t.nr_cpus_allowed = 2;
        t.sched_class = &fair_sched_class;
        t.recent_used_cpu = -1;
        INIT_LIST_HEAD(&t.se.group_node);
        t.thread_info.cpu = cpu;
        t.wake_cpu = cpu;
        set_load_weight(&t, false);
    }
    void pin(int cpu)
    {
        cpumask_copy(&t.cpus_mask, cpumask_of(cpu));
        t.nr_cpus_allowed = 1;
    }
};

class BalanceTest : public ::testing::Test {
protected:
    Task idle1{ "swapper/1", 1 };
    std::vector<std::unique_ptr<Task>> tasks;

    void SetUp() override
    {
        host_set_cpu(0);
        for (int cpu = 0; cpu < 2; cpu++) {
            set_cpu_possible(cpu, true);
            set_cpu_online(cpu, true);
            set_cpu_active(cpu, true);
        }
        separate_core_groups = false;
        fake_clock = 1000000000;
        static bool clock_running;
        if (!clock_running) {
            sched_clock_init();
            clock_running = true;
        }
        balance_env = {};
        init_task = {};
        raw_spin_lock_init(&init_task.pi_lock);
        init_task.cpus_ptr = &init_task.cpus_mask;
        init_task.static_prio = init_task.normal_prio = init_task.prio = DEFAULT_PRIO;
        *cpu_rq(0) = {};
        *cpu_rq(1) = {};
        host_current_task = &init_task;
        sched_init();
        init_idle(&idle1.t, 1);
        update_max_interval();
        for (int cpu = 0; cpu < 2; cpu++) {
            update_rq_clock(cpu_rq(cpu));
            cpu_rq(cpu)->avg_idle = 10 * SYSCTL_SCHED_MIGRATION_COST;
        }
        host_take_log();
    }

    void TearDown() override
    {
        // Detach every CPU, so that the domains and root domains built
        // are freed before the next test's sched_init starts afresh.
        partition_sched_domains(0, alloc_sched_domains(1), nullptr);
        host_rcu_flush();
        set_cpu_active(1, true);
    }

    // Start-up builds the first partition (and from then on the hotplug
    // callbacks rebuild the domains); later tests rebuild it the way
    // hotplug does.
    void build()
    {
        static bool started;
        if (!started) {
            // As PID 1 calls it: the idle task has no affinity to change.
            static Task pid1("init");
            pid1.t.sched_class = &fair_sched_class;
            struct task_struct *idle = current;
            host_current_task = &pid1.t;
            sched_init_smp();
            host_current_task = idle;
            started = true;
        } else {
            partition_sched_domains(1, nullptr, nullptr);
        }
    }

    // A runnable fair task queued on cpu that last ran long ago.
    struct task_struct *queue(int cpu, const char *name = "hog")
    {
        tasks.push_back(std::make_unique<Task>(name, cpu));
        struct task_struct *p = &tasks.back()->t;
        struct rq *rq = cpu_rq(cpu);
        raw_spin_rq_lock_irq(rq);
        update_rq_clock(rq);
        activate_task(rq, p, ENQUEUE_NOCLOCK);
        raw_spin_rq_unlock_irq(rq);
        p->se.exec_start = 0;
        return p;
    }

    // CPU-bound: its CPU's utilisation is full.
    static void saturate(int cpu) { cpu_rq(cpu)->cfs.avg.util_avg = 1024; }

    static struct sched_domain *base(int cpu) { return cpu_rq(cpu)->sd; }

    static int balance(int cpu, enum cpu_idle_type idle)
    {
        int cont = 1;
        host_set_cpu(cpu);
        int moved = load_balance(cpu, cpu_rq(cpu), base(cpu), idle, &cont);
        host_set_cpu(0);
        return moved;
    }
};

// ---- Domains ----

TEST_F(BalanceTest, OneCoreGroupGivesOneCacheDomainWithTwoGroups)
{
    build();
    for (int cpu = 0; cpu < 2; cpu++) {
        struct sched_domain *sd = base(cpu);
        ASSERT_NE(sd, nullptr);
        EXPECT_EQ(sd->parent, nullptr);
        EXPECT_EQ(sd->child, nullptr);
        EXPECT_EQ(sd->level, 0);
        EXPECT_EQ(sd->flags, 0x917);
        EXPECT_EQ(sd->span_weight, 2u);
        EXPECT_EQ(sd->imbalance_pct, 117u);
        EXPECT_EQ(sd->cache_nice_tries, 1u);
        EXPECT_EQ(sd->busy_factor, 16u);
        EXPECT_EQ(sd->min_interval, 2u);
        EXPECT_EQ(sd->max_interval, 4u);
        EXPECT_EQ(sd->balance_interval, 2u);
        // Two single-CPU groups, this CPU's first.
        struct sched_group *sg = sd->groups;
        EXPECT_EQ((int)cpumask_first(sched_group_span(sg)), cpu);
        EXPECT_EQ(sg->group_weight, 1u);
        EXPECT_EQ(sg->sgc->capacity, 1024u);
        EXPECT_EQ((int)cpumask_first(sched_group_span(sg->next)), 1 - cpu);
        EXPECT_EQ(sg->next->next, sg);
        EXPECT_EQ(per_cpu(sd_llc, cpu), sd);
        EXPECT_EQ(per_cpu(sd_llc_size, cpu), 2);
        EXPECT_EQ(per_cpu(sd_llc_id, cpu), 0);
        ASSERT_NE(sd->shared, nullptr);
        EXPECT_EQ(atomic_read(&sd->shared->nr_busy_cpus), 2);
    }
    // One shared object and one root domain for both.
    EXPECT_EQ(base(0)->shared, base(1)->shared);
    struct root_domain *rd = cpu_rq(0)->rd;
    EXPECT_EQ(cpu_rq(1)->rd, rd);
    EXPECT_NE(rd, &def_root_domain);
    EXPECT_EQ(cpumask_weight(&rd->span), 2u);
    EXPECT_EQ(cpumask_weight(&rd->online), 2u);
    EXPECT_EQ(rd->max_cpu_capacity, 1024u);
    EXPECT_TRUE(cpus_share_cache(0, 1));
}

TEST_F(BalanceTest, SeparateCoreGroupsKeepOnlyTheMachineLevel)
{
    separate_core_groups = true;
    build();
    for (int cpu = 0; cpu < 2; cpu++) {
        struct sched_domain *sd = base(cpu);
        ASSERT_NE(sd, nullptr);
        EXPECT_EQ(sd->level, 1);
        EXPECT_EQ(sd->child, nullptr);
        EXPECT_EQ(sd->parent, nullptr);
        EXPECT_EQ(sd->flags, 0x817);
        EXPECT_EQ(sd->shared, nullptr);
        EXPECT_EQ(sd->span_weight, 2u);
        EXPECT_EQ(sd->groups->flags, 0);
        EXPECT_EQ(sd->groups->next->next, sd->groups);
        EXPECT_EQ(per_cpu(sd_llc, cpu), nullptr);
        EXPECT_EQ(per_cpu(sd_llc_size, cpu), 1);
        EXPECT_EQ(per_cpu(sd_llc_id, cpu), cpu);
    }
    EXPECT_FALSE(cpus_share_cache(0, 1));
}

TEST_F(BalanceTest, OneActiveCpuHasNoDomain)
{
    set_cpu_active(1, false);
    build();
    EXPECT_EQ(base(0), nullptr);
    struct root_domain *rd = cpu_rq(0)->rd;
    EXPECT_NE(rd, &def_root_domain);
    EXPECT_TRUE(cpumask_equal(&rd->span, cpumask_of(0)));
    EXPECT_EQ(cpu_rq(1)->rd, &def_root_domain);
    EXPECT_EQ(per_cpu(sd_llc_size, 0), 1);
}

TEST_F(BalanceTest, PartitionsAreRebuiltOnlyWhenTheyChange)
{
    build();
    struct sched_domain *sd0 = base(0);
    struct root_domain *rd = cpu_rq(0)->rd;

    // The same single partition: the domains stay.
    partition_sched_domains(1, nullptr, nullptr);
    EXPECT_EQ(base(0), sd0);
    EXPECT_EQ(cpu_rq(0)->rd, rd);

    // Relaxed to level 0: rebuilt without new-idle balancing.
    struct cpumask *doms = alloc_sched_domains(1);
    cpumask_copy(&doms[0], cpu_active_mask);
    auto *attr = static_cast<struct sched_domain_attr *>(kzalloc(sizeof(struct sched_domain_attr), GFP_KERNEL));
    attr->relax_domain_level = 0;
    partition_sched_domains(1, doms, attr);
    ASSERT_NE(base(0), nullptr);
    EXPECT_NE(base(0), sd0);
    EXPECT_EQ(base(0)->flags & (SD_BALANCE_NEWIDLE | SD_BALANCE_WAKE), 0);
    EXPECT_EQ(base(1)->flags & SD_BALANCE_NEWIDLE, 0);

    // CPU 1 leaves: it goes back to the default root domain, CPU 0 alone
    // has no domain left.
    set_cpu_active(1, false);
    partition_sched_domains(1, nullptr, nullptr);
    EXPECT_EQ(base(0), nullptr);
    EXPECT_EQ(base(1), nullptr);
    EXPECT_EQ(cpu_rq(1)->rd, &def_root_domain);
    EXPECT_TRUE(cpumask_test_cpu(1, &def_root_domain.span));
    EXPECT_FALSE(cpumask_test_cpu(1, &def_root_domain.online));
    EXPECT_TRUE(cpumask_equal(&cpu_rq(0)->rd->online, cpumask_of(0)));
    EXPECT_EQ(cpu_rq(1)->online, 0);
}

const struct obs_kernel_param *option(const char *name)
{
    for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++)
        if (!strcmp(p->str, name))
            return p;
    return nullptr;
}

TEST_F(BalanceTest, RelaxDomainLevelOption)
{
    auto *opt = option("relax_domain_level=");
    ASSERT_NE(opt, nullptr);
    char bad[] = "x1";
    opt->setup_func(bad);
    EXPECT_EQ(default_relax_domain_level, -1);
    EXPECT_NE(host_take_log().find("Unable to set relax_domain_level"), std::string::npos);

    char zero[] = "0x0";
    opt->setup_func(zero);
    EXPECT_EQ(default_relax_domain_level, 0);
    build();
    EXPECT_EQ(base(0)->flags & SD_BALANCE_NEWIDLE, 0);
    EXPECT_EQ(base(0)->flags & SD_WAKE_AFFINE, SD_WAKE_AFFINE);
    default_relax_domain_level = -1;
}

TEST_F(BalanceTest, AsymmetricCapacitiesMarkTheDomainAndSteerWakeups)
{
    little_cpu1 = topology_changed = true;
    build();
    EXPECT_EQ(base(0)->flags & (SD_ASYM_CPUCAPACITY | SD_ASYM_CPUCAPACITY_FULL),
              SD_ASYM_CPUCAPACITY | SD_ASYM_CPUCAPACITY_FULL);
    EXPECT_EQ(per_cpu(sd_asym_cpucapacity, 1), base(1));
    EXPECT_EQ(sched_asym_cpucapacity, 1);
    EXPECT_EQ(capacity_of(1), 512u);
    EXPECT_EQ(cpu_rq(1)->rd->max_cpu_capacity, 1024u);

    // Both CPUs idle: a task too big for the little CPU it last ran on
    // wakes on the big one.
    Task p("p", 1);
    p.t.se.avg.util_avg = 600;
    EXPECT_EQ(select_idle_sibling(&p.t, 1, 1), 0);
    p.t.se.avg.util_avg = 300;
    EXPECT_EQ(select_idle_sibling(&p.t, 1, 1), 1);

    // Symmetric again: the counted switch goes off with the domains.
    little_cpu1 = false;
    topology_changed = true;
    partition_sched_domains(1, nullptr, nullptr);
    EXPECT_EQ(sched_asym_cpucapacity, 0);
    EXPECT_EQ(base(0)->flags & SD_ASYM_CPUCAPACITY, 0);
}

// ---- Load balancing ----

TEST_F(BalanceTest, IdleCpuPullsOneOfThreeTasks)
{
    build();
    for (int i = 0; i < 3; i++)
        queue(0);
    saturate(0);
    EXPECT_EQ(balance(1, CPU_IDLE), 1);
    EXPECT_EQ(cpu_rq(0)->nr_running, 2u);
    EXPECT_EQ(cpu_rq(1)->nr_running, 1u);
    int moved = 0;
    for (auto &t : tasks) {
        EXPECT_EQ(t->t.on_rq, TASK_ON_RQ_QUEUED);
        moved += task_cpu(&t->t) == 1;
    }
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(base(1)->nr_balance_failed, 0u);
    EXPECT_EQ(base(1)->balance_interval, base(1)->min_interval);
    // A full CPU makes the root domain overloaded.
    EXPECT_EQ(cpu_rq(1)->rd->overload, 1);
}

TEST_F(BalanceTest, PinnedTasksStayAndTheIntervalBacksOffTo512)
{
    build();
    for (int i = 0; i < 3; i++)
        queue(0);
    for (auto &t : tasks)
        t->pin(0);
    saturate(0);
    std::vector<unsigned int> intervals;
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(balance(1, CPU_IDLE), 0);
        intervals.push_back(base(1)->balance_interval);
    }
    EXPECT_EQ(intervals, (std::vector<unsigned int>{ 4, 8, 16, 32, 64, 128, 256, 512, 512, 512 }));
    EXPECT_EQ(cpu_rq(0)->nr_running, 3u);
}

TEST_F(BalanceTest, CacheHotTaskMovesAfterCacheNiceTriesFailures)
{
    build();
    struct task_struct *a = queue(0), *b = queue(0);
    saturate(0);
    // Both ran just now.
    a->se.exec_start = b->se.exec_start = cpu_rq(0)->clock_task;
    EXPECT_EQ(balance(1, CPU_IDLE), 0);
    EXPECT_EQ(base(1)->nr_balance_failed, 1u);
    EXPECT_EQ(balance(1, CPU_IDLE), 0);
    EXPECT_EQ(base(1)->nr_balance_failed, 2u);
    EXPECT_EQ(balance(1, CPU_IDLE), 1);
    EXPECT_EQ(base(1)->nr_balance_failed, 0u);
}

// Between core groups the idle CPU fills its spare capacity: tasks move by
// utilisation, a task bigger than what is left stays.
TEST_F(BalanceTest, AcrossCoreGroupsTasksMoveByUtilisation)
{
    separate_core_groups = true;
    build();
    // 1024 spare: two tasks of 300 fit, the third would exceed the 424
    // left (one task each would be the count between cache siblings).
    for (int i = 0; i < 3; i++)
        queue(0)->se.avg.util_avg = 300;
    saturate(0);
    EXPECT_EQ(balance(1, CPU_IDLE), 2);
    EXPECT_EQ(cpu_rq(1)->nr_running, 2u);
}

TEST(BalanceIntervals, BusyFactorAndCap)
{
    struct sched_domain sd = {};
    sd.busy_factor = 16;
    max_load_balance_interval = 20;
    struct {
        unsigned int ms;
        int busy;
        unsigned long jiffies;
    } cases[] = {
        { 2, 0, 1 },   // 2 ms rounds up to one jiffy
        { 2, 1, 3 },   // 32 ms busy: four jiffies, one less to stagger levels
        { 64, 0, 7 },  // 64 ms: seven jiffies
        { 64, 1, 20 }, // capped at 100 ms per online CPU
        { 512, 0, 20 },
    };
    for (auto &c : cases) {
        sd.balance_interval = c.ms;
        EXPECT_EQ(get_sd_balance_interval(&sd, c.busy), c.jiffies) << c.ms << " " << c.busy;
    }
}

TEST(BalanceIntervals, NewIdleCostDecaysAboutOnePercentASecond)
{
    struct sched_domain sd = {};
    sd.last_decay_max_lb_cost = jiffies;
    EXPECT_FALSE(update_newidle_cost(&sd, 256000));
    EXPECT_EQ(sd.max_newidle_lb_cost, 256000u);
    EXPECT_FALSE(update_newidle_cost(&sd, 0)); // within a second
    jiffies_64 += HZ + 1;
    EXPECT_TRUE(update_newidle_cost(&sd, 0));
    EXPECT_EQ(sd.max_newidle_lb_cost, 253000u);
    EXPECT_EQ(sd.last_decay_max_lb_cost, jiffies);
    jiffies_64 -= HZ + 1;
}

TEST_F(BalanceTest, BusyCpuDoesNotPullFromAGroupThatIsNotOverloaded)
{
    build();
    queue(0);
    queue(0);
    struct task_struct *own = queue(1);
    cpu_rq(1)->curr = own;
    EXPECT_EQ(balance(1, CPU_NOT_IDLE), 0);
    EXPECT_EQ(cpu_rq(0)->nr_running, 2u);
    cpu_rq(1)->curr = cpu_rq(1)->idle;
}

TEST_F(BalanceTest, RunningTaskIsPushedByTheStopperAfterRepeatedFailures)
{
    build();
    struct task_struct *running = queue(0, "running");
    struct task_struct *pinned = queue(0, "pinned");
    tasks[1]->pin(0);
    saturate(0);
    struct rq *rq0 = cpu_rq(0);
    rq0->curr = running;
    running->on_cpu = 1;

    // Task migrations fail; the fourth failure exceeds cache_nice_tries + 2.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(balance(1, CPU_IDLE), 0);
    EXPECT_TRUE(balance_env.stops.empty());
    EXPECT_EQ(balance(1, CPU_IDLE), 0);
    ASSERT_EQ(balance_env.stops.size(), 1u);
    EXPECT_EQ(balance_env.stops[0].cpu, 0u);
    EXPECT_EQ(rq0->active_balance, 1);
    EXPECT_EQ(rq0->push_cpu, 1);

    // The stopper now runs on CPU 0 in place of the task.
    Task stopper("migration/0");
    rq0->curr = &stopper.t;
    running->on_cpu = 0;
    host_set_cpu(0);
    balance_env.stops[0].fn(balance_env.stops[0].arg);
    EXPECT_EQ(task_cpu(running), 1u);
    EXPECT_EQ(task_cpu(pinned), 0u);
    EXPECT_EQ(rq0->active_balance, 0);
    EXPECT_EQ(cpu_rq(1)->nr_running, 1u);
    rq0->curr = rq0->idle;
}

TEST_F(BalanceTest, NewIdleBalancePullsWhenTheRootDomainIsOverloaded)
{
    build();
    queue(0);
    queue(0);
    struct rq *rq1 = cpu_rq(1);
    struct rq_flags rf;

    host_set_cpu(1);
    raw_spin_rq_lock_irq(rq1);
    rq1->rd->overload = 0;
    EXPECT_EQ(newidle_balance(rq1, &rf), 0);
    EXPECT_NE(rq1->idle_stamp, 0u);
    rq1->rd->overload = 1;
    EXPECT_EQ(newidle_balance(rq1, &rf), 1);
    EXPECT_EQ(rq1->idle_stamp, 0u);
    EXPECT_EQ(rq1->nr_running, 1u);
    raw_spin_rq_unlock_irq(rq1);
    host_set_cpu(0);
}

// ---- Wake-up CPU choice ----

class WakeTest : public BalanceTest {
protected:
    Task waker{ "waker", 0 };
    void SetUp() override
    {
        BalanceTest::SetUp();
        build();
        // The waker runs alone on CPU 0.
        struct rq *rq0 = cpu_rq(0);
        raw_spin_rq_lock_irq(rq0);
        activate_task(rq0, &waker.t, 0);
        raw_spin_rq_unlock_irq(rq0);
        rq0->curr = &waker.t;
        host_current_task = &waker.t;
    }
    void TearDown() override
    {
        cpu_rq(0)->curr = cpu_rq(0)->idle;
        cpu_rq(1)->curr = cpu_rq(1)->idle;
        host_current_task = &init_task;
        BalanceTest::TearDown();
    }
    // CPU 1 busy with a running task and another queued.
    void busy1()
    {
        cpu_rq(1)->curr = queue(1);
        queue(1);
    }
};

TEST_F(WakeTest, PreferCurrentReturnsTheBusyCurrentCpu)
{
    busy1();
    Task p("p", 1);
    EXPECT_EQ(select_task_rq_fair_cpu(&p.t, 1, WF_TTWU | WF_CURRENT_CPU), 0);
}

TEST_F(WakeTest, SyncWakeupStaysOnTheWakersCpuUnlessTheWakeIsWide)
{
    busy1();
    Task p("p", 1);
    EXPECT_EQ(select_task_rq_fair_cpu(&p.t, 1, WF_TTWU | WF_SYNC), 0);
    // A waker flipping between many wakees leaves them where they were.
    waker.t.wakee_flip_decay_ts = jiffies;
    waker.t.wakee_flips = 8;
    p.t.wakee_flips = 4;
    EXPECT_EQ(select_task_rq_fair_cpu(&p.t, 1, WF_TTWU | WF_SYNC), 1);
    EXPECT_EQ(waker.t.last_wakee, &p.t);
}

TEST_F(WakeTest, IdleScanIsBoundedByNrIdleScan)
{
    busy1();
    Task p("p", 1);
    cpu_rq(0)->curr = cpu_rq(0)->idle; // CPU 0 is idle, but not the target
    cpu_rq(0)->nr_running = 0;
    per_cpu(sd_llc_shared, 1)->nr_idle_scan = 0;
    EXPECT_EQ(select_idle_sibling(&p.t, 1, 1), 1);
    per_cpu(sd_llc_shared, 1)->nr_idle_scan = 2;
    EXPECT_EQ(select_idle_sibling(&p.t, 1, 1), 0);
    // The previous CPU becomes the recently used one, chosen or not.
    EXPECT_EQ(p.t.recent_used_cpu, 1);
    cpu_rq(0)->nr_running = 1;
}

TEST_F(WakeTest, ForkGoesToTheIdleCpu)
{
    queue(0);
    Task child("child", 0);
    EXPECT_EQ(select_task_rq_fair_cpu(&child.t, 0, WF_FORK), 1);
}

TEST_F(WakeTest, IdleCpuScanShrinksWithUtilisation)
{
    struct lb_env env = {};
    env.sd = base(0);
    env.dst_cpu = 0;
    env.idle = CPU_IDLE;
    struct sched_domain_shared *sds = per_cpu(sd_llc_shared, 0);
    update_idle_cpu_scan(&env, 0);
    EXPECT_EQ(sds->nr_idle_scan, 2);
    update_idle_cpu_scan(&env, 2 * 600); // x = 600: t = 600² × 117² / 10240000 = 481
    EXPECT_EQ(sds->nr_idle_scan, 1);
    update_idle_cpu_scan(&env, 2 * 880); // above about 85%: no scan at all
    EXPECT_EQ(sds->nr_idle_scan, 0);
}

// ---- Idle balancing ----

TEST_F(BalanceTest, BusyTickKicksTheTickStoppedIdleCpuOnce)
{
    build();
    struct rq *rq0 = cpu_rq(0), *rq1 = cpu_rq(1);
    EXPECT_EQ(max_load_balance_interval, 20u);

    // No CPU is tick-stopped: no kick.
    queue(0);
    queue(0);
    rq0->idle_balance = 0;
    trigger_load_balance(rq0);
    EXPECT_TRUE(balance_env.calls.empty());

    host_set_cpu(1);
    nohz_balance_enter_idle(1);
    host_set_cpu(0);
    EXPECT_EQ(rq1->nohz_tick_stopped, 1u);
    EXPECT_EQ(atomic_read(&base(1)->shared->nr_busy_cpus), 1);

    trigger_load_balance(rq0);
    ASSERT_EQ(balance_env.calls.size(), 1u);
    EXPECT_EQ(balance_env.calls[0].cpu, 1);
    EXPECT_EQ(atomic_read(&rq1->nohz_flags), NOHZ_BALANCE_KICK | NOHZ_STATS_KICK | NOHZ_NEXT_KICK);

    // A second kick while the first is in flight only adds bits.
    jiffies_64 += 2;
    trigger_load_balance(rq0);
    EXPECT_EQ(balance_env.calls.size(), 1u);

    // The kicked CPU takes the bits and raises the SCHED softirq, whose
    // handler balances on behalf of the idle CPUs and pulls a task.
    host_set_cpu(1);
    balance_env.calls[0].csd->func(balance_env.calls[0].csd->info);
    EXPECT_EQ(atomic_read(&rq1->nohz_flags), 0);
    EXPECT_TRUE(balance_env.raised & (1u << SCHED_SOFTIRQ));
    ASSERT_NE(balance_env.softirq_handler[SCHED_SOFTIRQ], nullptr);
    saturate(0);
    rq1->next_balance = jiffies;
    base(1)->last_balance = jiffies - 100;
    balance_env.softirq_handler[SCHED_SOFTIRQ](nullptr);
    EXPECT_EQ(rq1->nr_running, 1u);
    host_set_cpu(0);

    // The CPU's first busy tick takes it out of the idle set.
    rq1->idle_balance = 0;
    trigger_load_balance(rq1);
    EXPECT_EQ(rq1->nohz_tick_stopped, 0u);
    EXPECT_EQ(atomic_read(&base(1)->shared->nr_busy_cpus), 2);
    jiffies_64 -= 2;
}

// A CPU going idle with nothing to pull asks its idle loop to decay the
// blocked load of the idle CPUs, which it does before it sleeps.
TEST_F(BalanceTest, NewIdleRequestsABlockedLoadUpdate)
{
    build();
    struct rq *rq1 = cpu_rq(1);
    struct rq_flags rf;
    host_set_cpu(1);
    nohz_balance_enter_idle(1);
    jiffies_64 += 5;
    raw_spin_rq_lock_irq(rq1);
    rq1->rd->overload = 0;
    EXPECT_EQ(newidle_balance(rq1, &rf), 0);
    raw_spin_rq_unlock_irq(rq1);
    EXPECT_EQ(atomic_read(&rq1->nohz_flags), NOHZ_NEWILB_KICK);
    EXPECT_EQ(rq1->has_blocked_load, 1u);
    nohz_run_idle_balance(1);
    EXPECT_EQ(atomic_read(&rq1->nohz_flags), 0);
    EXPECT_EQ(rq1->has_blocked_load, 0u);
    nohz_balance_exit_idle(rq1);
    host_set_cpu(0);
    jiffies_64 -= 5;
}

TEST_F(BalanceTest, CpuWithoutDomainsNeverEntersTheIdleSet)
{
    nohz_balance_enter_idle(0);
    EXPECT_EQ(cpu_rq(0)->nohz_tick_stopped, 0u);
    EXPECT_EQ(cpu_rq(0)->has_blocked_load, 1u);
}

// ---- Hotplug ----

TEST_F(BalanceTest, DeactivateAndActivateRebuildTheDomains)
{
    build();
    EXPECT_EQ(sched_cpu_deactivate(1), 0);
    EXPECT_EQ(base(0), nullptr);
    EXPECT_EQ(base(1), nullptr);
    EXPECT_EQ(cpu_rq(1)->rd, &def_root_domain);
    EXPECT_TRUE(cpumask_equal(&cpu_rq(0)->rd->span, cpumask_of(0)));
    EXPECT_EQ(sched_cpu_activate(1), 0);
    ASSERT_NE(base(1), nullptr);
    EXPECT_EQ(base(1)->span_weight, 2u);
    EXPECT_EQ(cpu_rq(0)->rd, cpu_rq(1)->rd);
    EXPECT_EQ(cpumask_weight(&cpu_rq(1)->rd->online), 2u);
}

TEST_F(BalanceTest, DeactivateAndActivateMoveTheCpuOutOfAndBackIntoItsRootDomain)
{
    build();
    struct rq *rq1 = cpu_rq(1);
    struct root_domain *rd = rq1->rd;
    EXPECT_TRUE(cpumask_test_cpu(1, &rd->online));
    EXPECT_EQ(sched_cpu_deactivate(1), 0);
    EXPECT_FALSE(cpu_active(1));
    EXPECT_EQ(rq1->online, 0);
    EXPECT_FALSE(cpumask_test_cpu(1, &rd->online));
    EXPECT_EQ(rq1->balance_callback, &balance_push_callback);
    EXPECT_EQ(sched_cpu_activate(1), 0);
    EXPECT_TRUE(cpu_active(1));
    EXPECT_EQ(rq1->online, 1);
    EXPECT_TRUE(cpumask_test_cpu(1, &rq1->rd->online));
    EXPECT_EQ(rq1->balance_callback, nullptr);
}

TEST_F(BalanceTest, DyingCpuWithTasksLeftListsThem)
{
    // The thread list's head, placed so that the list walk's end test
    // (the head seen as a task) stays suitably aligned.
    alignas(64) static char area[sizeof(struct signal_struct) + 128];
    size_t shift = (offsetof(struct task_struct, thread_node) - offsetof(struct signal_struct, thread_head)) & 63;
    auto &sig = *new (area + shift) signal_struct{};
    INIT_LIST_HEAD(&sig.thread_head);
    INIT_LIST_HEAD(&init_task.tasks);
    for (int i = 0; i < 2; i++) {
        struct task_struct *p = queue(1, i ? "left2" : "left1");
        p->pid = 700 + i;
        p->signal = &sig;
        list_add_tail(&p->thread_node, &sig.thread_head);
    }
    // One thread group headed by the first task.
    list_add_tail(&tasks[0]->t.tasks, &init_task.tasks);
    host_take_log();
    EXPECT_EQ(sched_cpu_dying(1), 0);
    std::string log = host_take_log();
    EXPECT_NE(log.find("Dying CPU not properly vacated!"), std::string::npos);
    EXPECT_NE(log.find("CPU1 enqueued tasks (2 total):"), std::string::npos);
    EXPECT_NE(log.find("\tpid: 700, name: left1"), std::string::npos);
    EXPECT_NE(log.find("\tpid: 701, name: left2"), std::string::npos);
    INIT_LIST_HEAD(&init_task.tasks);
}

} // namespace
