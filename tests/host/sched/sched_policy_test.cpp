// Policies, priorities and the scheduling system calls; CPU affinity; the
// fair and real-time classes under the tick; CPU-time accounting. One test
// thread plays CPU 0; the switch makes the next task current and returns,
// so a call of schedule() "runs" the picked task until the test switches
// again.
#include <gtest/gtest.h>
#include <host/layer.h>

#include "../../../kernel/sched/sched.h"
#include "../../../kernel/sched/fair.h"
#include "../../../kernel/sched/external.h"
#include "sched_services.h"
#include <norix/sched/attr.h>
#include <norix/sched/signal.h>
#include <norix/sched/task.h>
#include <norix/kernel_stat.h>
#include <norix/cpumask.h>
#include <norix/sched_clock.h>
#include <norix/time64.h>
#include <norix/errno.h>

#include <cstring>
#include <vector>

namespace {
u64 fake_clock;
} // namespace

int oops_in_progress;
unsigned long long sched_clock(void) { return fake_clock; }
DEFINE_PER_CPU(struct task_struct *, __entry_task);
int copy_thread(struct task_struct *p, const struct kernel_clone_args *args) { return 0; }
void schedule_boot_task(void) { ADD_FAILURE() << "start-up sleep path taken"; }
void arch_smp_send_reschedule(int cpu) {}

// A switched-to task resumes inside __schedule with the count of schedule()
// and of the run-queue lock; a new task starts at 2.
extern "C" struct task_struct *__switch_to(struct task_struct *prev, struct thread_info *prev_ti,
                                           struct thread_info *next_ti)
{
    auto *next = reinterpret_cast<struct task_struct *>(next_ti);
    prev_ti->preempt_count = preempt_count();
    host_current_task = next;
    preempt_count_set(next_ti->preempt_count == 1 ? 2 : next_ti->preempt_count);
    return prev;
}

namespace {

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

struct Task {
    struct task_struct t {};
    struct signal_struct sig {};
    explicit Task(const char *name, int policy = SCHED_NORMAL, int nice_or_rt = 0)
    {
        snprintf(t.comm, sizeof(t.comm), "%s", name);
        t.policy = policy;
        if (policy == SCHED_FIFO || policy == SCHED_RR) {
            t.rt_priority = nice_or_rt;
            t.prio = t.normal_prio = MAX_RT_PRIO - 1 - nice_or_rt;
            t.static_prio = DEFAULT_PRIO;
        } else {
            t.prio = t.normal_prio = t.static_prio = NICE_TO_PRIO(nice_or_rt);
        }
        t.pid = next_pid++;
        raw_spin_lock_init(&t.pi_lock);
        raw_spin_lock_init(&t.prev_cputime.lock);
        cpumask_copy(&t.cpus_mask, cpumask_of(0));
        t.cpus_ptr = &t.cpus_mask;
        t.nr_cpus_allowed = 1;
        for (auto &r : sig.rlim)
            r = { RLIM_INFINITY, RLIM_INFINITY };
        raw_spin_lock_init(&sig.prev_cputime.lock);
        t.signal = &sig;
        plist_node_init(&t.pushable_tasks, MAX_PRIO);
        host_pid_register(&t);
    }
    ~Task() { release_user_cpus_ptr(&t); }
    static inline int next_pid = 100;
};

class PolicyTest : public ::testing::Test {
protected:
    struct rq *rq;

    void SetUp() override
    {
        host_set_cpu(0);
        set_cpu_possible(0, true);
        set_cpu_possible(1, true);
        set_cpu_online(0, true);
        set_cpu_active(0, true);
        set_cpu_online(1, false);
        set_cpu_active(1, false);
        static bool clock_running;
        if (!clock_running) {
            sched_clock_init();
            clock_running = true;
        }
        fake_clock = 1000;
        test_capable = true;
        stopper_runs = 0;
        host_pid_forget_all();
        init_task = {};
        raw_spin_lock_init(&init_task.pi_lock);
        init_task.cpus_ptr = &init_task.cpus_mask;
        init_task.static_prio = init_task.normal_prio = init_task.prio = DEFAULT_PRIO;
        *cpu_rq(0) = {};
        *cpu_rq(1) = {};
        for (int cpu = 0; cpu < 2; cpu++)
            memset(&kcpustat_cpu(cpu), 0, sizeof(struct kernel_cpustat));
        host_current_task = &init_task;
        sched_init();
        init_task.flags |= PF_IDLE;
        rq = cpu_rq(0);
        update_sysctl();
        host_take_log();
    }

    void TearDown() override { preempt_count_set(0); }

    static void start(Task &task)
    {
        preempt_disable();
        struct task_struct *parent = current;
        host_current_task = &task.t;
        ASSERT_EQ(sched_fork(0, &task.t), 0);
        host_current_task = parent;
        set_load_weight(&task.t, false);
        sched_cgroup_fork(&task.t, nullptr);
        wake_up_new_task(&task.t);
        preempt_enable_no_resched();
    }

    void sleep_current(unsigned int state)
    {
        WRITE_ONCE(current->__state, state);
        preempt_count_set(schedule_entry_count());
        schedule();
        preempt_count_set(0);
    }
    void schedule_running() { sleep_current(TASK_RUNNING); }

    // One tick of `ns` on this CPU; switches when the tick asks for it.
    void tick(u64 ns = 10000000)
    {
        fake_clock += ns;
        local_irq_disable();
        scheduler_tick();
        local_irq_enable();
        if (test_tsk_need_resched(current))
            schedule_running();
    }
};

// ---- Policies and their system calls ----

TEST_F(PolicyTest, SetschedulerChecksInOrder)
{
    Task a("a");
    start(a);
    struct sched_param p0 = { 0 }, p1 = { 1 }, p100 = { 100 };
    struct {
        pid_t pid;
        int policy;
        struct sched_param *param;
        long want;
    } cases[] = {
        { a.t.pid, 4, &p0, -EINVAL },            // no such policy
        { a.t.pid, 7, &p0, -EINVAL },
        { a.t.pid, SCHED_FIFO, &p0, -EINVAL },   // real-time needs 1..99
        { a.t.pid, SCHED_FIFO, &p100, -EINVAL },
        { a.t.pid, SCHED_NORMAL, &p1, -EINVAL }, // fair takes priority 0
        { a.t.pid, -1, &p0, -EINVAL },
        { -1, SCHED_NORMAL, &p0, -EINVAL },      // the pid is checked before the lookup
        { a.t.pid, SCHED_NORMAL, nullptr, -EINVAL },
        { a.t.pid, SCHED_NORMAL, reinterpret_cast<struct sched_param *>(16), -EFAULT },
        { 9999, SCHED_NORMAL, &p0, -ESRCH },
        { a.t.pid, SCHED_DEADLINE, &p0, -EINVAL }, // no deadline parameters are valid yet
        { a.t.pid, SCHED_BATCH, &p0, 0 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pid << " " << c.policy);
        EXPECT_EQ(sys_sched_setscheduler(c.pid, c.policy, c.param), c.want);
    }
    EXPECT_EQ(a.t.policy, (unsigned)SCHED_BATCH);

    // The stopper's policy cannot change.
    Task stopper("migration/0");
    stopper.t.flags |= PF_KTHREAD;
    sched_fork(0, &stopper.t);
    sched_set_stop_task(0, &stopper.t);
    EXPECT_EQ(stopper.t.policy, (unsigned)SCHED_FIFO);
    EXPECT_EQ(stopper.t.rt_priority, 99u);
    EXPECT_EQ(sys_sched_setscheduler(stopper.t.pid, SCHED_NORMAL, &p0), -EINVAL);
}

TEST_F(PolicyTest, SetattrSizesAndFlags)
{
    Task a("a");
    start(a);
    struct {
        struct sched_attr attr;
        char tail[64];
    } u;
    auto reset = [&](u32 size) {
        memset(&u, 0, sizeof(u));
        u.attr.size = size;
        u.attr.sched_policy = SCHED_NORMAL;
        u.attr.sched_nice = 3;
    };

    reset(47);
    EXPECT_EQ(sys_sched_setattr(a.t.pid, &u.attr, 0), -E2BIG);
    EXPECT_EQ(u.attr.size, 56u); // the kernel's size is written back
    reset(4097);
    EXPECT_EQ(sys_sched_setattr(a.t.pid, &u.attr, 0), -E2BIG);
    reset(64);
    u.tail[7] = 1;
    EXPECT_EQ(sys_sched_setattr(a.t.pid, &u.attr, 0), -E2BIG);
    EXPECT_EQ(u.attr.size, 56u);
    reset(64);
    EXPECT_EQ(sys_sched_setattr(a.t.pid, &u.attr, 0), 0);
    EXPECT_EQ(task_nice(&a.t), 3);

    // Size 0 is the first version, 48 bytes.
    reset(0);
    u.attr.sched_nice = 4;
    EXPECT_EQ(sys_sched_setattr(a.t.pid, &u.attr, 0), 0);
    EXPECT_EQ(task_nice(&a.t), 4);

    // Utilisation clamping: invalid on a 48-byte record, unsupported else.
    reset(48);
    u.attr.sched_flags = SCHED_FLAG_UTIL_CLAMP_MIN;
    EXPECT_EQ(sys_sched_setattr(a.t.pid, &u.attr, 0), -EINVAL);
    reset(56);
    u.attr.sched_flags = SCHED_FLAG_UTIL_CLAMP_MAX;
    EXPECT_EQ(sys_sched_setattr(a.t.pid, &u.attr, 0), -EOPNOTSUPP);

    reset(56);
    EXPECT_EQ(sys_sched_setattr(a.t.pid, &u.attr, 1), -EINVAL);
    EXPECT_EQ(sys_sched_setattr(-3, &u.attr, 0), -EINVAL);
    EXPECT_EQ(sys_sched_setattr(a.t.pid, nullptr, 0), -EINVAL);
    EXPECT_EQ(sys_sched_setattr(9999, &u.attr, 0), -ESRCH);
    u.attr.sched_policy = (u32)-2;
    EXPECT_EQ(sys_sched_setattr(a.t.pid, &u.attr, 0), -EINVAL);
    reset(56);
    u.attr.sched_flags = 0x80;
    EXPECT_EQ(sys_sched_setattr(a.t.pid, &u.attr, 0), -EINVAL);
    // The governor's flag is the kernel's alone.
    reset(56);
    u.attr.sched_nice = 0;
    u.attr.sched_flags = SCHED_FLAG_SUGOV;
    EXPECT_EQ(sys_sched_setattr(a.t.pid, &u.attr, 0), -EINVAL);

    // Keep the policy: only the parameters change.
    struct sched_param rr20 = { 20 };
    ASSERT_EQ(sched_setscheduler_nocheck(&a.t, SCHED_RR, &rr20), 0);
    reset(56);
    u.attr.sched_flags = SCHED_FLAG_KEEP_POLICY;
    u.attr.sched_priority = 30;
    EXPECT_EQ(sys_sched_setattr(a.t.pid, &u.attr, 0), 0);
    EXPECT_EQ(a.t.policy, (unsigned)SCHED_RR);
    EXPECT_EQ(a.t.rt_priority, 30u);
}

TEST_F(PolicyTest, GetattrGetparamAndGetscheduler)
{
    Task a("a", SCHED_NORMAL, -3);
    start(a);
    char buf[128];
    auto *attr = reinterpret_cast<struct sched_attr *>(buf);

    memset(buf, 0x5a, sizeof(buf));
    EXPECT_EQ(sys_sched_getattr(a.t.pid, attr, 48, 0), 0);
    EXPECT_EQ(attr->size, 48u);
    EXPECT_EQ(attr->sched_nice, -3);
    EXPECT_EQ((unsigned char)buf[48], 0x5au); // nothing beyond the caller's size
    EXPECT_EQ(sys_sched_getattr(a.t.pid, attr, 100, 0), 0);
    EXPECT_EQ(attr->size, 56u);
    EXPECT_EQ((unsigned char)buf[56], 0x5au);
    EXPECT_EQ(sys_sched_getattr(a.t.pid, attr, 47, 0), -EINVAL);
    EXPECT_EQ(sys_sched_getattr(a.t.pid, attr, 56, 1), -EINVAL);
    EXPECT_EQ(sys_sched_getattr(9999, attr, 56, 0), -ESRCH);

    struct sched_param sp = { 7 };
    ASSERT_EQ(sched_setscheduler(&a.t, SCHED_FIFO | SCHED_RESET_ON_FORK, &sp), 0);
    EXPECT_EQ(sys_sched_getscheduler(a.t.pid), SCHED_FIFO | SCHED_RESET_ON_FORK);
    EXPECT_EQ(sys_sched_getparam(a.t.pid, &sp), 0);
    EXPECT_EQ(sp.sched_priority, 7);
    EXPECT_EQ(sys_sched_getattr(a.t.pid, attr, 56, 0), 0);
    EXPECT_EQ(attr->sched_flags, (u64)SCHED_FLAG_RESET_ON_FORK);
    EXPECT_EQ(attr->sched_priority, 7u);
    EXPECT_EQ(sys_sched_getscheduler(-1), -EINVAL);
    EXPECT_EQ(sys_sched_getparam(a.t.pid, nullptr), -EINVAL);

    // The same policy and priority again: only reset-on-fork changes.
    sp.sched_priority = 7;
    EXPECT_EQ(sched_setscheduler(&a.t, SCHED_FIFO, &sp), 0);
    EXPECT_EQ(sys_sched_getscheduler(a.t.pid), SCHED_FIFO);

    const int max_min[][3] = { { SCHED_NORMAL, 0, 0 }, { SCHED_FIFO, 99, 1 }, { SCHED_RR, 99, 1 },
                               { SCHED_BATCH, 0, 0 },  { SCHED_IDLE, 0, 0 },  { SCHED_DEADLINE, 0, 0 },
                               { 4, -EINVAL, -EINVAL }, { 7, -EINVAL, -EINVAL } };
    for (const auto &m : max_min) {
        EXPECT_EQ(sys_sched_get_priority_max(m[0]), m[1]) << m[0];
        EXPECT_EQ(sys_sched_get_priority_min(m[0]), m[2]) << m[0];
    }
}

TEST_F(PolicyTest, UnprivilegedCallersStayWithinTheirLimits)
{
    Task a("a");
    start(a);
    host_current_task = &a.t; // the task changes itself
    test_capable = false;
    a.sig.rlim[RLIMIT_NICE].rlim_cur = 20; // down to nice 0
    a.sig.rlim[RLIMIT_RTPRIO].rlim_cur = 0;

    ASSERT_EQ(sys_nice(5), 0);
    EXPECT_EQ(task_nice(&a.t), 5);
    EXPECT_EQ(sys_nice(-5), 0);
    EXPECT_EQ(task_nice(&a.t), 0);
    EXPECT_EQ(sys_nice(-1), -EPERM);
    EXPECT_EQ(sys_nice(100), 0); // clamped to 19
    EXPECT_EQ(task_nice(&a.t), 19);

    struct sched_param p0 = { 0 }, p10 = { 10 };
    EXPECT_EQ(sched_setscheduler(&a.t, SCHED_FIFO, &p10), -EPERM);
    // Into the idle policy, and out again only while nice allows it.
    EXPECT_EQ(sched_setscheduler(&a.t, SCHED_IDLE, &p0), 0);
    EXPECT_EQ(a.t.se.load.weight, 3u);
    a.t.static_prio = NICE_TO_PRIO(-5);
    EXPECT_EQ(sched_setscheduler(&a.t, SCHED_NORMAL, &p0), -EPERM);
    a.t.static_prio = NICE_TO_PRIO(5);
    EXPECT_EQ(sched_setscheduler(&a.t, SCHED_NORMAL, &p0), 0);

    a.sig.rlim[RLIMIT_RTPRIO].rlim_cur = 20;
    EXPECT_EQ(sched_setscheduler(&a.t, SCHED_FIFO, &p10), 0);
    test_capable = true;
    host_current_task = &init_task;
}

TEST_F(PolicyTest, PolicyChangesMoveTasksBetweenClasses)
{
    Task a("a"), b("b");
    start(a);
    start(b);
    schedule_running();
    struct task_struct *running = current, *waiting = running == &a.t ? &b.t : &a.t;

    // The waiting task becomes FIFO: it preempts at once (as the call
    // enables preemption again).
    struct sched_param sp = { 10 };
    ASSERT_EQ(sched_setscheduler_nocheck(waiting, SCHED_FIFO, &sp), 0);
    EXPECT_EQ(waiting->sched_class, &rt_sched_class);
    EXPECT_EQ(waiting->prio, 89);
    EXPECT_EQ(current, waiting);
    EXPECT_EQ(running->nivcsw, 1u);
    EXPECT_EQ(rq->rt.rt_nr_running, 1u);
    EXPECT_EQ(rq->cfs.nr_running, 1u);

    // set_user_nice of a real-time task keeps only the nice level.
    set_user_nice(waiting, 7);
    EXPECT_EQ(waiting->prio, 89);
    EXPECT_EQ(task_nice(waiting), 7);

    // Back to normal: the task keeps its stored nice and gives way.
    sched_set_normal(waiting, 7);
    EXPECT_EQ(waiting->sched_class, &fair_sched_class);
    EXPECT_EQ(waiting->prio, NICE_TO_PRIO(7));
    EXPECT_EQ(rq->rt.rt_nr_running, 0u);
    EXPECT_EQ(rq->rt.highest_prio.curr, MAX_RT_PRIO - 1);
    EXPECT_EQ(rq->cfs.nr_running, 2u);
    EXPECT_EQ(rq->nr_running, 2u);

    sched_set_fifo(waiting);
    EXPECT_EQ(waiting->rt_priority, 50u);
    sched_set_fifo_low(waiting);
    EXPECT_EQ(waiting->rt_priority, 1u);
    EXPECT_EQ(task_prio(waiting), -2);
    sched_set_normal(waiting, 0);

    // Boosting through a real-time mutex keeps the boost across a nice
    // change, and ends with the waiter gone.
    Task booster("booster", SCHED_FIFO, 30);
    raw_spin_lock_irq(&waiting->pi_lock);
    rt_mutex_setprio(waiting, &booster.t);
    raw_spin_unlock_irq(&waiting->pi_lock);
    EXPECT_EQ(waiting->prio, booster.t.prio);
    EXPECT_EQ(waiting->sched_class, &rt_sched_class);
    set_user_nice(waiting, 2);
    EXPECT_EQ(waiting->prio, booster.t.prio);
    raw_spin_lock_irq(&waiting->pi_lock);
    rt_mutex_setprio(waiting, nullptr);
    raw_spin_unlock_irq(&waiting->pi_lock);
    EXPECT_EQ(waiting->prio, NICE_TO_PRIO(2));
    EXPECT_EQ(waiting->sched_class, &fair_sched_class);
    EXPECT_EQ(rq->nr_running, 2u);
}

TEST_F(PolicyTest, NormalizeResetsUserTasksOnly)
{
    Task user("user", SCHED_FIFO, 20), kthread("kthread", SCHED_FIFO, 20), neg("neg", SCHED_NORMAL, -4);
    kthread.t.flags |= PF_KTHREAD;
    start(user);
    start(kthread);
    start(neg);
    // One thread group each, on the task list.
    INIT_LIST_HEAD(&init_task.tasks);
    for (Task *t : { &user, &kthread, &neg }) {
        INIT_LIST_HEAD(&t->sig.thread_head);
        list_add_tail(&t->t.thread_node, &t->sig.thread_head);
        list_add_tail(&t->t.tasks, &init_task.tasks);
    }
    normalize_rt_tasks();
    EXPECT_EQ(user.t.policy, (unsigned)SCHED_NORMAL);
    EXPECT_EQ(kthread.t.policy, (unsigned)SCHED_FIFO);
    EXPECT_EQ(task_nice(&neg.t), 0);
    for (Task *t : { &user, &kthread, &neg })
        list_del(&t->t.tasks);
}

TEST_F(PolicyTest, RoundRobinIntervalByClass)
{
    Task rr("rr", SCHED_RR, 5), fifo("fifo", SCHED_FIFO, 5), fair("fair");
    start(rr);
    start(fifo);
    start(fair);
    struct timespec64 ts;
    EXPECT_EQ(sched_rr_get_interval(rr.t.pid, &ts), 0);
    EXPECT_EQ(ts.tv_sec, 0);
    EXPECT_EQ(ts.tv_nsec, 100000000);
    EXPECT_EQ(sched_rr_get_interval(fifo.t.pid, &ts), 0);
    EXPECT_EQ(ts.tv_nsec, 0);
    // The default fair slice is under a tick.
    EXPECT_EQ(sched_rr_get_interval(fair.t.pid, &ts), 0);
    EXPECT_EQ(ts.tv_nsec, 0);
    EXPECT_EQ(sched_rr_get_interval(-1, &ts), -EINVAL);
    EXPECT_EQ(sched_rr_get_interval(9999, &ts), -ESRCH);
}

// ---- Affinity ----

TEST_F(PolicyTest, AffinityCallsAndMoves)
{
    Task idle1("idle1");
    init_idle(&idle1.t, 1);
    set_cpu_online(1, true);
    set_cpu_active(1, true);

    Task a("a"), b("b");
    cpumask_setall(&a.t.cpus_mask);
    a.t.nr_cpus_allowed = 2;
    start(a);
    start(b);
    // No preemption until the test switches.
    clear_tsk_need_resched(&init_task);

    unsigned long mask[4] = {};
    EXPECT_EQ(sys_sched_getaffinity(a.t.pid, 2, mask), -EINVAL);
    EXPECT_EQ(sys_sched_getaffinity(a.t.pid, 6, mask), -EINVAL);
    EXPECT_EQ(sys_sched_getaffinity(a.t.pid, 32, mask), (long)cpumask_size());
    EXPECT_EQ(mask[0], 3ul);
    EXPECT_EQ(sys_sched_getaffinity(9999, 8, mask), -ESRCH);

    // The same mask again moves nothing.
    EXPECT_EQ(sys_sched_setaffinity(a.t.pid, sizeof(mask), mask), 0);
    EXPECT_EQ(stopper_runs, 0);
    ASSERT_NE(a.t.user_cpus_ptr, nullptr);

    // A queued task that may no longer use its CPU moves at once.
    ASSERT_EQ(task_cpu(&a.t), 0u);
    mask[0] = 2;
    EXPECT_EQ(sys_sched_setaffinity(a.t.pid, sizeof(mask), mask), 0);
    EXPECT_EQ(task_cpu(&a.t), 1u);
    EXPECT_EQ(a.t.nr_cpus_allowed, 1);
    EXPECT_EQ(cpu_rq(1)->nr_running, 1u);
    EXPECT_EQ(cpumask_bits(a.t.user_cpus_ptr)[0], 2ul);
    mask[0] = 0;
    EXPECT_EQ(sys_sched_setaffinity(a.t.pid, sizeof(mask), mask), -EINVAL);
    EXPECT_EQ(sys_sched_setaffinity(a.t.pid, sizeof(mask), reinterpret_cast<unsigned long *>(8)), -EFAULT);

    // Threads that must stay put refuse.
    b.t.flags |= PF_NO_SETAFFINITY;
    mask[0] = 3;
    EXPECT_EQ(sys_sched_setaffinity(b.t.pid, sizeof(mask), mask), -EINVAL);
    EXPECT_EQ(task_can_attach(&b.t), -EINVAL);

    // The running task is moved by its CPU's stopper.
    schedule_running();
    ASSERT_EQ(current, &b.t);
    b.t.flags &= ~PF_NO_SETAFFINITY;
    b.t.nr_cpus_allowed = 1;
    EXPECT_EQ(set_cpus_allowed_ptr(&b.t, cpumask_of(1)), 0);
    EXPECT_EQ(stopper_runs, 1);
    EXPECT_EQ(b.t.migration_pending, nullptr);

    cpu_rq(1)->curr = nullptr;
}

TEST_F(PolicyTest, MigrateDisableNestsAndWarnsWhenUnbalanced)
{
    Task a("a");
    start(a);
    schedule_running();
    ASSERT_EQ(current, &a.t);
    migrate_disable();
    migrate_disable();
    EXPECT_EQ(a.t.migration_disabled, 2);
    EXPECT_EQ(rq->nr_pinned, 1u);
    migrate_enable();
    EXPECT_EQ(a.t.migration_disabled, 1);
    migrate_enable();
    EXPECT_EQ(a.t.migration_disabled, 0);
    EXPECT_EQ(rq->nr_pinned, 0u);
    unsigned long warns = host_warn_count();
    migrate_enable();
    EXPECT_EQ(host_warn_count(), warns + 1);
}

TEST_F(PolicyTest, FallbackCpuIsTheFirstAllowedOne)
{
    Task a("a");
    ASSERT_EQ(sched_fork(0, &a.t), 0);
    set_cpu_online(1, true);
    set_cpu_active(1, true);
    cpumask_copy(&a.t.cpus_mask, cpumask_of(1));
    EXPECT_EQ(select_fallback_rq(0, &a.t), 1);
    // No allowed CPU is online: the mask is widened, and a user task hears
    // of it.
    set_cpu_online(1, false);
    set_cpu_active(1, false);
    a.t.mm = reinterpret_cast<struct mm_struct *>(&a); // any non-null address space
    raw_spin_lock_irq(&a.t.pi_lock);
    EXPECT_EQ(select_fallback_rq(1, &a.t), 0);
    raw_spin_unlock_irq(&a.t.pi_lock);
    EXPECT_TRUE(cpumask_test_cpu(0, &a.t.cpus_mask));
    EXPECT_NE(host_take_log().find("process 1"), std::string::npos);
    a.t.mm = nullptr;
}

TEST_F(PolicyTest, DyingCpuPushesItsTasksAway)
{
    Task idle1("idle1"), x("x");
    init_idle(&idle1.t, 1);
    set_cpu_online(1, true);
    set_cpu_active(1, true);
    cpumask_copy(&x.t.cpus_mask, cpumask_of(1));
    start(x);
    ASSERT_EQ(task_cpu(&x.t), 1u);
    cpumask_setall(&x.t.cpus_mask);
    x.t.nr_cpus_allowed = 2;
    struct rq *rq1 = cpu_rq(1);

    // The CPU goes down: its push callback sends x to CPU 0.
    set_cpu_active(1, false);
    set_cpu_dying(1, true);
    host_set_cpu(1);
    raw_spin_rq_lock_irq(rq1);
    rq1->curr = &x.t;
    balance_push(rq1);
    EXPECT_EQ(rq1->balance_callback, &balance_push_callback);
    rq1->curr = &idle1.t;
    raw_spin_rq_unlock_irq(rq1);
    host_set_cpu(0);
    EXPECT_EQ(stopper_runs, 1);
    EXPECT_EQ(task_cpu(&x.t), 0u);
    EXPECT_EQ(rq1->nr_running, 0u);
    EXPECT_EQ(rq->nr_running, 1u);

    set_cpu_dying(1, false);
    rq1->curr = nullptr;
}

// ---- The fair class under the tick ----

TEST_F(PolicyTest, BaseSliceScalesWithOnlineCpus)
{
    EXPECT_EQ(sysctl_sched_base_slice, 750000u);
    set_cpu_online(1, true);
    fair_sched_class.rq_online(cpu_rq(1));
    EXPECT_EQ(sysctl_sched_base_slice, 1500000u);
    set_cpu_online(1, false);
    fair_sched_class.rq_offline(cpu_rq(1));
    EXPECT_EQ(sysctl_sched_base_slice, 750000u);
}

TEST_F(PolicyTest, NewTaskGetsHalfASlice)
{
    Task a("a");
    start(a);
    EXPECT_EQ(a.t.se.deadline - a.t.se.vruntime, calc_delta_fair(sysctl_sched_base_slice, &a.t.se) / 2);
    // A new task on an idle CPU gets half its capacity as utilisation.
    EXPECT_EQ(a.t.se.avg.util_avg, 512u);
    EXPECT_EQ(a.t.se.avg.runnable_avg, 512u);
}

struct ShareCase {
    int nice_a, nice_b;
    double want_ratio;
};

TEST_F(PolicyTest, CpuBoundTasksShareByWeight)
{
    const ShareCase cases[] = { { 0, 0, 1.0 }, { 0, 5, 1024.0 / 335.0 }, { -3, 2, 1991.0 / 655.0 } };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.nice_a << " vs " << c.nice_b);
        SetUp();
        Task a("a", SCHED_NORMAL, c.nice_a), b("b", SCHED_NORMAL, c.nice_b);
        start(a);
        start(b);
        schedule_running();
        for (int i = 0; i < 400; i++)
            tick();
        double ratio = (double)a.t.se.sum_exec_runtime / (double)b.t.se.sum_exec_runtime;
        EXPECT_NEAR(ratio, c.want_ratio, c.want_ratio * 0.1);
        EXPECT_NEAR((double)(a.t.se.sum_exec_runtime + b.t.se.sum_exec_runtime), 400 * 10e6, 20e6);
        // Back to the idle task for the next case.
        for (Task *t : { &a, &b }) {
            if (current == &t->t)
                sleep_current(TASK_INTERRUPTIBLE);
        }
        for (Task *t : { &a, &b }) {
            if (current == &t->t)
                sleep_current(TASK_INTERRUPTIBLE);
        }
        ASSERT_EQ(current, &init_task);
    }
}

TEST_F(PolicyTest, WakeUpPreemptionOfTheFairClass)
{
    Task idle_pol("idlepol"), batch("batch"), normal("normal");
    idle_pol.t.policy = SCHED_IDLE;
    start(idle_pol);
    schedule_running();
    ASSERT_EQ(current, &idle_pol.t);
    // A batch task never preempts on wake-up, except an idle-policy one.
    batch.t.policy = SCHED_BATCH;
    start(batch);
    EXPECT_TRUE(test_tsk_need_resched(&idle_pol.t));
    // The pick keeps the running entity until its slice is used.
    tick(sysctl_sched_base_slice);
    ASSERT_EQ(current, &batch.t);
    tick(1000000);
    start(normal);
    // The woken normal task preempts only if the pick would choose it.
    EXPECT_EQ(test_tsk_need_resched(&batch.t), pick_eevdf(&rq->cfs) == &normal.t.se);
}

// ---- The real-time class ----

TEST_F(PolicyTest, FifoPreemptsAtOnceAndRoundRobinRotates)
{
    Task fair("fair");
    start(fair);
    schedule_running();
    Task fifo("fifo", SCHED_FIFO, 10);
    start(fifo);
    EXPECT_TRUE(test_tsk_need_resched(&fair.t));
    schedule_running();
    EXPECT_EQ(current, &fifo.t);
    for (int i = 0; i < 30; i++)
        tick();
    EXPECT_EQ(current, &fifo.t); // FIFO runs until it blocks
    sleep_current(TASK_INTERRUPTIBLE);

    Task rr1("rr1", SCHED_RR, 20), rr2("rr2", SCHED_RR, 20);
    start(rr1);
    schedule_running();
    ASSERT_EQ(current, &rr1.t);
    // Alone at its priority: a fresh slice, no switch.
    for (int i = 0; i < 25; i++)
        tick();
    EXPECT_EQ(current, &rr1.t);
    start(rr2);
    EXPECT_FALSE(test_tsk_need_resched(&rr1.t));
    std::vector<struct task_struct *> ran;
    for (int i = 0; i < 40; i++) {
        ran.push_back(current);
        tick();
    }
    // Each runs 10 ticks (100 ms) in turn.
    int switches = 0;
    for (size_t i = 1; i < ran.size(); i++)
        switches += ran[i] != ran[i - 1];
    EXPECT_GE(switches, 3);
    EXPECT_LE(switches, 4);
    EXPECT_EQ(rq->rt.rr_nr_running, 2u);
    EXPECT_EQ(rq->rt.highest_prio.curr, 79);
}

TEST_F(PolicyTest, RealTimeQueueKeepsPlacesAndMarks)
{
    Task x("x", SCHED_FIFO, 40), y("y", SCHED_FIFO, 40);
    start(x);
    start(y);
    raw_spin_rq_lock_irq(rq);
    // Save without move keeps y's place behind x.
    rt_sched_class.dequeue_task(rq, &x.t, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
    EXPECT_EQ(rq->rt.rt_nr_running, 1u);
    rt_sched_class.enqueue_task(rq, &x.t, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
    EXPECT_EQ(rt_sched_class.pick_task(rq), &x.t);
    // A throttled queue counts its tasks but offers none.
    rt_sched_class.dequeue_task(rq, &y.t, 0);
    rq->rt.rt_throttled = 1;
    unsigned int nr = rq->nr_running;
    rt_sched_class.enqueue_task(rq, &y.t, 0);
    EXPECT_EQ(rq->rt.rt_nr_running, 2u);
    EXPECT_LT(rq->nr_running, nr + 1);
    EXPECT_EQ(rt_sched_class.pick_task(rq), nullptr);
    rq->rt.rt_throttled = 0;
    raw_spin_rq_unlock_irq(rq);
}

// ---- CPU-time accounting ----

TEST_F(PolicyTest, TicksAreChargedToWhatTheyInterrupt)
{
    Task a("a"), n("n", SCHED_NORMAL, 5);
    u64 *cpustat = kcpustat_this_cpu->cpustat;
    const u64 tick_ns = 10000000;

    preempt_count_set(HARDIRQ_OFFSET);
    account_process_tick(&a.t, 1);
    account_process_tick(&n.t, 1);
    account_process_tick(&a.t, 0);
    preempt_count_set(HARDIRQ_OFFSET + SOFTIRQ_OFFSET);
    account_process_tick(&a.t, 0);
    preempt_count_set(2 * HARDIRQ_OFFSET);
    account_process_tick(&a.t, 0);
    preempt_count_set(HARDIRQ_OFFSET);
    account_process_tick(&init_task, 0); // the idle task
    atomic_set(&rq->nr_iowait, 1);
    account_process_tick(&init_task, 0);
    atomic_set(&rq->nr_iowait, 0);
    preempt_count_set(0);

    EXPECT_EQ(cpustat[CPUTIME_USER], tick_ns);
    EXPECT_EQ(cpustat[CPUTIME_NICE], tick_ns);
    EXPECT_EQ(n.t.utime, tick_ns);
    EXPECT_EQ(cpustat[CPUTIME_SYSTEM], tick_ns);
    EXPECT_EQ(cpustat[CPUTIME_SOFTIRQ], tick_ns);
    EXPECT_EQ(cpustat[CPUTIME_IRQ], tick_ns);
    EXPECT_EQ(cpustat[CPUTIME_IDLE], tick_ns);
    EXPECT_EQ(cpustat[CPUTIME_IOWAIT], tick_ns);
    EXPECT_EQ(a.t.utime, tick_ns);
    EXPECT_EQ(a.t.stime, 3 * tick_ns);

    account_idle_ticks(500);
    EXPECT_EQ(cpustat[CPUTIME_IDLE], tick_ns + 5000000000ull);
}

TEST_F(PolicyTest, AdjustedTimesAddUpAndNeverGoBack)
{
    struct {
        u64 utime, stime, rtime;
        u64 want_user, want_sys;
    } cases[] = {
        { 30000000, 10000000, 50000000, 37500000, 12500000 }, // 3:1 of the precise time
        { 0, 20000000, 50000000, 0, 50000000 },               // system ticks only
        { 20000000, 0, 50000000, 50000000, 0 },               // user ticks only
    };
    for (const auto &c : cases) {
        struct prev_cputime prev = {};
        raw_spin_lock_init(&prev.lock);
        struct task_cputime curr = { .stime = c.stime, .utime = c.utime, .sum_exec_runtime = c.rtime };
        u64 ut, st;
        cputime_adjust(&curr, &prev, &ut, &st);
        EXPECT_EQ(ut, c.want_user);
        EXPECT_EQ(st, c.want_sys);
        // A smaller precise time later: the previous report stands.
        curr.sum_exec_runtime = c.rtime - 1000;
        cputime_adjust(&curr, &prev, &ut, &st);
        EXPECT_EQ(ut, c.want_user);
        EXPECT_EQ(st, c.want_sys);
    }

    // Samples that shift towards system time cannot take user time back.
    struct prev_cputime prev = {};
    raw_spin_lock_init(&prev.lock);
    struct task_cputime curr = { .stime = 10, .utime = 30, .sum_exec_runtime = 400 };
    u64 ut, st;
    cputime_adjust(&curr, &prev, &ut, &st);
    EXPECT_EQ(ut, 300u);
    curr = { .stime = 100, .utime = 30, .sum_exec_runtime = 410 };
    cputime_adjust(&curr, &prev, &ut, &st);
    EXPECT_EQ(ut, 300u);
    EXPECT_EQ(st, 110u);
}

// ---- Load tracking ----

TEST_F(PolicyTest, UtilisationEstimateFollowsSleeps)
{
    Task a("a");
    struct cfs_rq *cfs_rq = &rq->cfs;
    auto sleep_with = [&](unsigned int util) {
        a.t.se.avg.util_avg = util;
        a.t.se.avg.util_est.enqueued &= ~UTIL_AVG_UNCHANGED;
        util_est_update(cfs_rq, &a.t, true);
    };
    a.t.se.avg.util_est = { 0, 200 };
    sleep_with(300); // a rise is taken at once
    EXPECT_EQ(a.t.se.avg.util_est.ewma, 300u);
    sleep_with(295); // within the margin of both: unchanged
    EXPECT_EQ(a.t.se.avg.util_est.ewma, 300u);
    a.t.se.avg.util_est.enqueued = 300;
    sleep_with(260); // a fall of 40 moves a quarter of the way
    EXPECT_EQ(a.t.se.avg.util_est.ewma, 290u);
    EXPECT_TRUE(a.t.se.avg.util_est.enqueued & UTIL_AVG_UNCHANGED);
    // Unchanged since enqueue: nothing learnt; not asleep: nothing either.
    util_est_update(cfs_rq, &a.t, true);
    a.t.se.avg.util_est.enqueued = 0;
    util_est_update(cfs_rq, &a.t, false);
    EXPECT_EQ(a.t.se.avg.util_est.ewma, 290u);

    // Taking away more than the queue holds leaves 0.
    cfs_rq->avg.util_est.enqueued = 100;
    a.t.se.avg.util_est = { 0, 150 };
    util_est_dequeue(cfs_rq, &a.t);
    EXPECT_EQ(cfs_rq->avg.util_est.enqueued, 0u);
}

TEST_F(PolicyTest, RemovedLoadIsTakenAtTheNextUpdate)
{
    Task a("a");
    start(a);
    struct cfs_rq *cfs_rq = &rq->cfs;
    raw_spin_rq_lock_irq(rq);
    cfs_rq->removed.nr = 1;
    cfs_rq->removed.load_avg = cfs_rq->avg.load_avg + 100;
    cfs_rq->removed.util_avg = cfs_rq->avg.util_avg + 100;
    update_load_avg(cfs_rq, &a.t.se, 0);
    raw_spin_rq_unlock_irq(rq);
    EXPECT_EQ(cfs_rq->removed.nr, 0);
    EXPECT_EQ(cfs_rq->avg.load_avg, 0u);
    EXPECT_EQ(cfs_rq->avg.util_avg, 0u);
}

} // namespace
