// The scheduler core: run queues and their locks and clocks, queueing
// around the class operations, reschedule requests, load weights, and the
// small queries other code makes of run queues.
#include "sched.h"
#include "topology.h"
#include "external.h"
#include <norix/cpumask.h>
#include <norix/printk.h>
#include <norix/init.h>
#include <norix/sched/task.h>
#include <norix/sched_clock.h>
#include <norix/sprintf.h>
#include <norix/math64.h>

DEFINE_PER_CPU_ALIGNED(struct rq, runqueues);

const struct sched_class *const sched_classes[5] = {
    &stop_sched_class, &dl_sched_class, &rt_sched_class, &fair_sched_class, &idle_sched_class,
};

// Nice -20..19 to load weight: each step is a factor of about 1.25, so a
// task one nice level lower gets about 10% more CPU than its peer.
const int sched_prio_to_weight[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
    9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
    1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
    110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};

// 2^32 / weight, for each entry above.
const u32 sched_prio_to_wmult[40] = {
    48388,     59856,     76040,     92818,     118348,    147320,    184698,    229616,    287308,    360437,
    449829,    563644,    704093,    875809,    1099582,   1376151,   1717300,   2157191,   2708050,   3363326,
    4194304,   5237765,   6557202,   8165337,   10153587,  12820798,  15790321,  19976592,  24970740,  31350126,
    39045157,  49367440,  61356676,  76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};

// ---- Run-queue locks ----

// A task's CPU changes only while its old run queue is locked with on_rq at
// TASK_ON_RQ_MIGRATING, or while its waker holds pi_lock; holding pi_lock
// and the lock of the run queue the task still names pins it.
struct rq *__task_rq_lock(struct task_struct *p, struct rq_flags *rf)
{
    for (;;) {
        struct rq *rq = task_rq(p);
        raw_spin_rq_lock(rq);
        if (likely(rq == task_rq(p) && !task_on_rq_migrating(p)))
            return rq;
        raw_spin_rq_unlock(rq);
        while (unlikely(task_on_rq_migrating(p)))
            cpu_relax();
    }
}

struct rq *task_rq_lock(struct task_struct *p, struct rq_flags *rf)
{
    for (;;) {
        raw_spin_lock_irqsave(&p->pi_lock, rf->flags);
        struct rq *rq = task_rq(p);
        raw_spin_rq_lock(rq);
        if (likely(rq == task_rq(p) && !task_on_rq_migrating(p)))
            return rq;
        raw_spin_rq_unlock(rq);
        raw_spin_unlock_irqrestore(&p->pi_lock, rf->flags);
        while (unlikely(task_on_rq_migrating(p)))
            cpu_relax();
    }
}

void double_rq_lock(struct rq *rq1, struct rq *rq2)
{
    WARN_ON_ONCE(!irqs_disabled());
    if (rq1->cpu > rq2->cpu) {
        struct rq *t = rq1;
        rq1 = rq2;
        rq2 = t;
    }
    raw_spin_rq_lock(rq1);
    if (rq1 != rq2)
        raw_spin_rq_lock_nested(rq2, 1);
}

void double_rq_unlock(struct rq *rq1, struct rq *rq2)
{
    if (rq1 != rq2)
        raw_spin_rq_unlock(rq2);
    raw_spin_rq_unlock(rq1);
}

// ---- Clock ----

void update_rq_clock(struct rq *rq)
{
    if (rq->clock_update_flags & RQCF_ACT_SKIP)
        return;
    s64 delta = (s64)(sched_clock_cpu(rq->cpu) - rq->clock);
    if (delta < 0)
        return;
    rq->clock += delta;
    rq->clock_task += delta;

    if (rq->curr && is_idle_task(rq->curr)) {
        // An idle CPU's load-tracking clock catches up with the task clock:
        // idle time is not scaled.
        rq->clock_pelt = rq->clock_task;
        WRITE_ONCE(rq->clock_idle, rq->clock);
        smp_wmb();
        WRITE_ONCE(rq->clock_idle_copy, rq->clock);
        smp_wmb();
        WRITE_ONCE(rq->clock_pelt_idle, rq->clock_pelt - rq->lost_idle_time);
        smp_wmb();
        WRITE_ONCE(rq->clock_pelt_idle_copy, rq->clock_pelt - rq->lost_idle_time);
    } else {
        unsigned long cpu_scale = arch_scale_cpu_capacity(rq->cpu);
        unsigned long freq_scale = arch_scale_freq_capacity(rq->cpu);
        u64 scaled = (u64)delta;
        // Full scale (1024) leaves delta as it is.
        if (cpu_scale != SCHED_CAPACITY_SCALE)
            scaled = scaled * cpu_scale >> 10;
        if (freq_scale != SCHED_CAPACITY_SCALE)
            scaled = scaled * freq_scale >> 10;
        rq->clock_pelt += scaled;
    }
}

// ---- Queueing ----

void sched_info_enqueue(struct rq *rq, struct task_struct *t)
{
    if (!t->sched_info.last_queued)
        t->sched_info.last_queued = rq_clock(rq);
}

void sched_info_dequeue(struct rq *rq, struct task_struct *t)
{
    if (t->sched_info.last_queued) {
        t->sched_info.run_delay += rq_clock(rq) - t->sched_info.last_queued;
        t->sched_info.last_queued = 0;
    }
}

static void enqueue_task(struct rq *rq, struct task_struct *p, int flags)
{
    if (!(flags & ENQUEUE_NOCLOCK))
        update_rq_clock(rq);
    if (!(flags & ENQUEUE_RESTORE))
        sched_info_enqueue(rq, p);
    p->sched_class->enqueue_task(rq, p, flags);
}

static void dequeue_task(struct rq *rq, struct task_struct *p, int flags)
{
    if (!(flags & DEQUEUE_NOCLOCK))
        update_rq_clock(rq);
    if (!(flags & DEQUEUE_SAVE))
        sched_info_dequeue(rq, p);
    p->sched_class->dequeue_task(rq, p, flags);
}

void activate_task(struct rq *rq, struct task_struct *p, int flags)
{
    if (task_on_rq_migrating(p))
        flags |= ENQUEUE_MIGRATED;
    enqueue_task(rq, p, flags);
    WRITE_ONCE(p->on_rq, TASK_ON_RQ_QUEUED);
}

void deactivate_task(struct rq *rq, struct task_struct *p, int flags)
{
    WRITE_ONCE(p->on_rq, (flags & DEQUEUE_SLEEP) ? 0 : TASK_ON_RQ_MIGRATING);
    dequeue_task(rq, p, flags);
}

// ---- Reschedule requests and preemption ----

void resched_curr(struct rq *rq)
{
    struct task_struct *curr = rq->curr;
    if (test_tsk_need_resched(curr))
        return;
    set_tsk_need_resched(curr);
    if (rq->cpu == (int)smp_processor_id())
        return;
    arch_smp_send_reschedule(rq->cpu);
}

void resched_cpu(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long flags;

    raw_spin_rq_lock_irqsave(rq, flags);
    if (cpu_online(cpu) || cpu == (int)smp_processor_id())
        resched_curr(rq);
    raw_spin_rq_unlock_irqrestore(rq, flags);
}

void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags)
{
    if (p->sched_class == rq->curr->sched_class)
        rq->curr->sched_class->check_preempt_curr(rq, p, flags);
    else if (sched_class_above(p->sched_class, rq->curr->sched_class))
        resched_curr(rq);

    // A reschedule is now due: the coming schedule may skip one clock update.
    if (task_on_rq_queued(rq->curr) && test_tsk_need_resched(rq->curr))
        rq->clock_update_flags |= RQCF_REQ_SKIP;
}

// ---- Weights ----

void set_load_weight(struct task_struct *p, bool update_load)
{
    struct load_weight lw;
    if (p->policy == SCHED_IDLE) {
        lw.weight = WEIGHT_IDLEPRIO;
        lw.inv_weight = WMULT_IDLEPRIO;
    } else {
        int prio = p->static_prio - MAX_RT_PRIO;
        lw.weight = sched_prio_to_weight[prio];
        lw.inv_weight = sched_prio_to_wmult[prio];
    }
    if (update_load && p->sched_class == &fair_sched_class)
        reweight_task(p, &lw);
    else
        p->se.load = lw;
}

unsigned long to_ratio(u64 period, u64 runtime)
{
    if (runtime == ~0ULL)
        return 1UL << 20;
    if (period == 0)
        return 0;
    return (unsigned long)div64_u64(runtime << 20, period);
}

// ---- Balance callbacks ----

void queue_balance_callback(struct rq *rq, struct balance_callback *head, void (*func)(struct rq *rq))
{
    if (unlikely(head->next || rq->balance_callback == &balance_push_callback))
        return;
    head->func = func;
    head->next = rq->balance_callback;
    rq->balance_callback = head;
}

// Takes the queued callbacks off the run queue; the hot-unplug push
// callback stays where it is.
struct balance_callback *splice_balance_callbacks(struct rq *rq)
{
    struct balance_callback *head = rq->balance_callback;
    if (head && head != &balance_push_callback)
        rq->balance_callback = nullptr;
    return head == &balance_push_callback ? nullptr : head;
}

void balance_callbacks(struct rq *rq, struct balance_callback *head)
{
    while (head) {
        struct balance_callback *next = head->next;
        void (*func)(struct rq *) = head->func;
        head->next = nullptr;
        func(rq);
        head = next;
    }
}

// Runs the callbacks queued on a locked run queue before its lock is
// released. The push callback of a CPU going down runs too: it is what
// moves tasks away from it.
void __balance_callbacks(struct rq *rq)
{
    struct balance_callback *head = rq->balance_callback;
    if (!head)
        return;
    rq->balance_callback = nullptr;
    balance_callbacks(rq, head);
}

// ---- Queries ----

unsigned int nr_running(void)
{
    unsigned int sum = 0;
    int i;
    for_each_online_cpu(i)
        sum += READ_ONCE(cpu_rq(i)->nr_running);
    return sum;
}

unsigned long long nr_context_switches_cpu(int cpu) { return cpu_rq(cpu)->nr_switches; }

unsigned long long nr_context_switches(void)
{
    unsigned long long sum = 0;
    int i;
    for_each_possible_cpu(i)
        sum += cpu_rq(i)->nr_switches;
    return sum;
}

unsigned int nr_iowait_cpu(int cpu) { return atomic_read(&cpu_rq(cpu)->nr_iowait); }

unsigned int nr_iowait(void)
{
    unsigned int sum = 0;
    int i;
    for_each_possible_cpu(i)
        sum += nr_iowait_cpu(i);
    return sum;
}

bool single_task_running(void) { return this_rq()->nr_running == 1; }

bool task_curr(const struct task_struct *p) { return cpu_curr(task_cpu(p)) == p; }

bool idle_cpu(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    if (READ_ONCE(rq->curr) != rq->idle)
        return false;
    if (READ_ONCE(rq->nr_running))
        return false;
    if (READ_ONCE(rq->ttwu_pending))
        return false;
    return true;
}

bool available_idle_cpu(int cpu) { return idle_cpu(cpu); }

struct task_struct *idle_task(int cpu) { return cpu_rq(cpu)->idle; }

bool sched_task_on_rq(struct task_struct *p) { return task_on_rq_queued(p); }

struct task_struct *cpu_curr_snapshot(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long flags;
    raw_spin_rq_lock_irqsave(rq, flags);
    struct task_struct *t = rq->curr;
    raw_spin_rq_unlock_irqrestore(rq, flags);
    smp_rmb();
    return t;
}

// ---- The stopper ----

void sched_set_stop_task(int cpu, struct task_struct *stop)
{
    struct rq *rq = cpu_rq(cpu);
    struct task_struct *old_stop = rq->stop;

    if (stop) {
        // Made FIFO 99 first, so that when it leaves the stop class it is
        // the most urgent real-time task.
        struct sched_param param = { .sched_priority = MAX_RT_PRIO - 1 };
        sched_setscheduler_nocheck(stop, SCHED_FIFO, &param);
        stop->sched_class = &stop_sched_class;
    }
    rq->stop = stop;
    if (old_stop)
        old_stop->sched_class = &rt_sched_class;
}

// ---- Scheduler-clock-driven queries ----

// The run time of p, including the time since the last tick when it runs.
u64 task_sched_runtime(struct task_struct *p)
{
    struct rq_flags rf;
    struct rq *rq = task_rq_lock(p, &rf);
    if (task_current(rq, p) && task_on_rq_queued(p)) {
        update_rq_clock(rq);
        p->sched_class->update_curr(rq);
    }
    u64 ns = p->se.sum_exec_runtime;
    task_rq_unlock(rq, p, &rf);
    return ns;
}

// ---- The tick ----

// Called by the tick of this CPU with interrupts off.
void scheduler_tick(void)
{
    int cpu = smp_processor_id();
    struct rq *rq = cpu_rq(cpu);

    raw_spin_rq_lock(rq);
    update_rq_clock(rq);
    struct task_struct *curr = rq->curr;
    curr->sched_class->task_tick(rq, curr, 0);
    calc_global_load_tick(rq);
    raw_spin_rq_unlock(rq);

    if (curr->flags & PF_WQ_WORKER)
        wq_worker_tick(curr);
    rq->idle_balance = idle_cpu(cpu);
    trigger_load_balance(rq);
}

// One CPU: a timer stays on the CPU that arms it, and no CPU needs a kick.
int get_nohz_timer_target(void) { return smp_processor_id(); }

void wake_up_nohz_cpu(int cpu)
{
    if (!cpu_online(cpu) || cpu == (int)smp_processor_id())
        return;
    set_tsk_need_resched(cpu_rq(cpu)->idle);
    arch_smp_send_reschedule(cpu);
}

// A log record from task context names the task that wrote it (its
// number in the initial namespace; the idle tasks are 0).
int printk_task_pid(void) { return current->pid; }

// ---- Start-up ----

int scheduler_running;

// The head a CPU's balance_callback holds until the CPU is activated. Its
// function runs only once CPUs can go away.
struct balance_callback balance_push_callback = { .next = nullptr, .func = balance_push };

void balance_push_set(int cpu, bool on)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long flags;
    raw_spin_rq_lock_irqsave(rq, flags);
    if (on)
        rq->balance_callback = &balance_push_callback;
    else if (rq->balance_callback == &balance_push_callback)
        rq->balance_callback = nullptr;
    raw_spin_rq_unlock_irqrestore(rq, flags);
}

#define SYSCTL_SCHED_MIGRATION_COST 500000ULL
#ifndef LOAD_FREQ
#define LOAD_FREQ (5 * HZ + 1) // load-average sampling interval
#endif

void init_idle(struct task_struct *idle, int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long flags;

    __sched_fork(0, idle);
    raw_spin_lock_irqsave(&idle->pi_lock, flags);
    raw_spin_rq_lock(rq);

    idle->__state = TASK_RUNNING;
    idle->se.exec_start = sched_clock();
    idle->flags |= PF_KTHREAD | PF_NO_SETAFFINITY;
    kthread_set_per_cpu(idle, cpu);
    struct affinity_context ac = { .new_mask = cpumask_of(cpu), .user_mask = nullptr, .flags = 0 };
    set_cpus_allowed_common(idle, &ac);
    idle->cpus_ptr = &idle->cpus_mask;
    __atomic_store_n(&idle->thread_info.cpu, (u32)cpu, __ATOMIC_RELEASE);
    idle->wake_cpu = cpu;

    rq->idle = idle;
    WRITE_ONCE(rq->curr, idle);
    idle->on_rq = TASK_ON_RQ_QUEUED;
    idle->on_cpu = 1;

    raw_spin_rq_unlock(rq);
    raw_spin_unlock_irqrestore(&idle->pi_lock, flags);

    // Idle tasks run with preemption disabled.
    idle->thread_info.preempt_count = 1;
    idle->sched_class = &idle_sched_class;
    snprintf(idle->comm, sizeof(idle->comm), "%s/%d", "swapper", cpu);
}

static void init_rq(struct rq *rq, int cpu)
{
    raw_spin_lock_init(&rq->__lock);
    rq->nr_running = 0;
    rq->calc_load_active = 0;
    rq->calc_load_update = jiffies + LOAD_FREQ;
    init_cfs_rq(&rq->cfs);
    rq->cfs.rq = rq;
    init_cfs_rq_leaf_list(rq);
    init_rt_rq(&rq->rt);
    init_dl_rq(&rq->dl);
    rq->cpu_capacity = rq->cpu_capacity_orig = SCHED_CAPACITY_SCALE;
    rq->balance_callback = &balance_push_callback;
    rq->next_balance = jiffies;
    rq->cpu = cpu;
    rq->online = 0;
    rq->idle_stamp = 0;
    rq->avg_idle = 2 * SYSCTL_SCHED_MIGRATION_COST;
    rq->wake_stamp = jiffies;
    rq->wake_avg_idle = rq->avg_idle;
    rq->max_idle_balance_cost = SYSCTL_SCHED_MIGRATION_COST;
    INIT_LIST_HEAD(&rq->cfs_tasks);
    atomic_set(&rq->nr_iowait, 0);
    init_rq_balance(rq);
}

void __init sched_init(void)
{
    int i;
    init_defrootdomain();
    for_each_possible_cpu(i)
        init_rq(cpu_rq(i), i);

    set_load_weight(&init_task, false);

    WARN_ON(!set_kthread_struct(current));
    // The boot task becomes this CPU's idle task.
    init_idle(current, smp_processor_id());
    balance_push_set(smp_processor_id(), false);
    init_sched_balance();
    scheduler_running = 1;
    sched_selftest();
}

// The boot CPU's starting step of CPU hotplug.
static int __init migration_init(void)
{
    struct rq *rq = this_rq();
    rq->calc_load_update = jiffies + LOAD_FREQ;
    return 0;
}
early_initcall(migration_init);
