// The real-time class: first-in-first-out and round-robin tasks by fixed
// priority, one FIFO list per priority and a bitmap of the non-empty ones.
// Only the root task group exists, so there is one queue per CPU and every
// entity is a task. Moving tasks between CPUs (push and pull), the
// run-time limit and the CPU priority map are called through hooks.
#include "sched.h"
#include "external.h"
#include "rt.h"
#include "pelt.h"
#include "services.h"
#include <norix/find.h>
#include <norix/rcupdate.h>
#include <norix/init.h>
#include <norix/sched/signal.h>

int sched_rr_timeslice = RR_TIMESLICE;
int sysctl_sched_rr_timeslice = (MSEC_PER_SEC / HZ) * RR_TIMESLICE;

// Scratch mask of the search for a CPU to push a task to.
DEFINE_PER_CPU(struct cpumask, local_cpu_mask);

// Once the other CPUs are up.
void __init init_sched_rt_class(void)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        cpumask_clear(&per_cpu(local_cpu_mask, cpu));
}

void init_rt_rq(struct rt_rq *rt_rq)
{
    struct rt_prio_array *array = &rt_rq->active;
    for (int i = 0; i < MAX_RT_PRIO; i++)
        INIT_LIST_HEAD(&array->queue[i]);
    bitmap_zero(array->bitmap, MAX_RT_PRIO + 1);
    // The delimiter bit ends the search for the first non-empty list.
    __set_bit(MAX_RT_PRIO, array->bitmap);
    rt_rq->rt_nr_running = 0;
    rt_rq->rr_nr_running = 0;
    rt_rq->highest_prio.curr = rt_rq->highest_prio.next = MAX_RT_PRIO - 1;
    rt_rq->rt_nr_migratory = 0;
    rt_rq->rt_nr_total = 0;
    rt_rq->overloaded = 0;
    plist_head_init(&rt_rq->pushable_tasks);
    rt_rq->rt_queued = 0;
    rt_rq->rt_time = 0;
    rt_rq->rt_throttled = 0;
    rt_rq->rt_runtime = 0;
    raw_spin_lock_init(&rt_rq->rt_runtime_lock);
}

// Task groups carry no real-time queues.
int alloc_rt_sched_group(struct task_group *tg, struct task_group *parent) { return 1; }
void free_rt_sched_group(struct task_group *tg) {}
void unregister_rt_sched_group(struct task_group *tg) {}

static inline struct task_struct *rt_task_of(struct sched_rt_entity *rt_se)
{
    return container_of(rt_se, struct task_struct, rt);
}
static inline struct rq *rq_of_rt_rq(struct rt_rq *rt_rq) { return container_of(rt_rq, struct rq, rt); }
static inline struct rt_rq *rt_rq_of_se(struct sched_rt_entity *rt_se) { return &task_rq(rt_task_of(rt_se))->rt; }
static inline int rt_se_prio(struct sched_rt_entity *rt_se) { return rt_task_of(rt_se)->prio; }

static inline bool move_entity(unsigned int flags)
{
    // Taken out and put back around an attribute change: the list place
    // stays.
    return (flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE;
}

// ---- Counting ----

static void inc_rt_prio(struct rt_rq *rt_rq, int prio)
{
    int prev_prio = rt_rq->highest_prio.curr;
    if (prio < prev_prio) {
        rt_rq->highest_prio.curr = prio;
        struct rq *rq = rq_of_rt_rq(rt_rq);
        if (rq->online)
            cpupri_set(rq->cpu, prio);
    }
}

static void dec_rt_prio(struct rt_rq *rt_rq, int prio)
{
    int prev_prio = rt_rq->highest_prio.curr;

    if (rt_rq->rt_nr_running) {
        WARN_ON(prio < prev_prio);
        if (prio == prev_prio)
            rt_rq->highest_prio.curr = (int)find_first_bit(rt_rq->active.bitmap, MAX_RT_PRIO);
    } else {
        rt_rq->highest_prio.curr = MAX_RT_PRIO - 1;
    }
    struct rq *rq = rq_of_rt_rq(rt_rq);
    if (rq->online && rt_rq->highest_prio.curr != prev_prio)
        cpupri_set(rq->cpu, rt_rq->highest_prio.curr);
}

static void inc_rt_tasks(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
    struct task_struct *p = rt_task_of(rt_se);
    int prio = rt_se_prio(rt_se);

    WARN_ON(!rt_prio(prio));
    rt_rq->rt_nr_running++;
    if (p->policy == SCHED_RR)
        rt_rq->rr_nr_running++;
    inc_rt_prio(rt_rq, prio);
    rt_rq->rt_nr_total++;
    if (p->nr_cpus_allowed > 1)
        rt_rq->rt_nr_migratory++;
    update_rt_migration(rt_rq);
}

static void dec_rt_tasks(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
    struct task_struct *p = rt_task_of(rt_se);
    int prio = rt_se_prio(rt_se);

    WARN_ON(!rt_prio(prio));
    WARN_ON(!rt_rq->rt_nr_running);
    rt_rq->rt_nr_running--;
    if (p->policy == SCHED_RR)
        rt_rq->rr_nr_running--;
    dec_rt_prio(rt_rq, prio);
    rt_rq->rt_nr_total--;
    if (p->nr_cpus_allowed > 1)
        rt_rq->rt_nr_migratory--;
    update_rt_migration(rt_rq);
}

// ---- Queue positions ----

static void __enqueue_rt_entity(struct sched_rt_entity *rt_se, unsigned int flags)
{
    struct rt_rq *rt_rq = rt_rq_of_se(rt_se);
    struct rt_prio_array *array = &rt_rq->active;
    int prio = rt_se_prio(rt_se);

    if (move_entity(flags)) {
        WARN_ON_ONCE(rt_se->on_list);
        if (flags & ENQUEUE_HEAD)
            list_add(&rt_se->run_list, &array->queue[prio]);
        else
            list_add_tail(&rt_se->run_list, &array->queue[prio]);
        __set_bit(prio, array->bitmap);
        rt_se->on_list = 1;
    }
    rt_se->on_rq = 1;
    inc_rt_tasks(rt_se, rt_rq);
    start_rt_bandwidth(rt_rq);
}

static void __dequeue_rt_entity(struct sched_rt_entity *rt_se, unsigned int flags)
{
    struct rt_rq *rt_rq = rt_rq_of_se(rt_se);
    struct rt_prio_array *array = &rt_rq->active;
    int prio = rt_se_prio(rt_se);

    if (move_entity(flags)) {
        WARN_ON_ONCE(!rt_se->on_list);
        list_del_init(&rt_se->run_list);
        if (list_empty(&array->queue[prio]))
            __clear_bit(prio, array->bitmap);
        rt_se->on_list = 0;
    }
    rt_se->on_rq = 0;
    dec_rt_tasks(rt_se, rt_rq);
}

// The queue's tasks leave the run queue's count while it changes...
static void dequeue_top_rt_rq(struct rt_rq *rt_rq, unsigned int count)
{
    struct rq *rq = rq_of_rt_rq(rt_rq);

    if (!rt_rq->rt_queued)
        return;
    BUG_ON(!rq->nr_running);
    sub_nr_running(rq, count);
    rt_rq->rt_queued = 0;
}

// ...and come back after, unless the queue is throttled.
static void enqueue_top_rt_rq(struct rt_rq *rt_rq)
{
    struct rq *rq = rq_of_rt_rq(rt_rq);

    if (rt_rq->rt_queued || rt_rq->rt_throttled)
        goto out;
    if (rt_rq->rt_nr_running) {
        add_nr_running(rq, rt_rq->rt_nr_running);
        rt_rq->rt_queued = 1;
    }
out:
    cpufreq_update_util(rq, 0);
}

static void dequeue_rt_stack(struct sched_rt_entity *rt_se, unsigned int flags)
{
    struct rt_rq *rt_rq = rt_rq_of_se(rt_se);
    unsigned int rt_nr_running = rt_rq->rt_nr_running;

    if (rt_se->on_rq)
        __dequeue_rt_entity(rt_se, flags);
    dequeue_top_rt_rq(rt_rq, rt_nr_running);
}

// ---- Pushable tasks ----

static void update_highest_next(struct rq *rq)
{
    if (plist_head_empty(&rq->rt.pushable_tasks))
        rq->rt.highest_prio.next = MAX_RT_PRIO - 1;
    else
        rq->rt.highest_prio.next = plist_first(&rq->rt.pushable_tasks)->prio;
}

static void enqueue_pushable_task(struct rq *rq, struct task_struct *p)
{
    plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
    plist_node_init(&p->pushable_tasks, p->prio);
    plist_add(&p->pushable_tasks, &rq->rt.pushable_tasks);
    if (p->prio < rq->rt.highest_prio.next)
        rq->rt.highest_prio.next = p->prio;
}

static void dequeue_pushable_task(struct rq *rq, struct task_struct *p)
{
    plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
    update_highest_next(rq);
}

static DEFINE_PER_CPU(struct balance_callback, rt_push_head);
static DEFINE_PER_CPU(struct balance_callback, rt_pull_head);

static inline void rt_queue_push_tasks(struct rq *rq)
{
    if (!plist_head_empty(&rq->rt.pushable_tasks))
        queue_balance_callback(rq, &per_cpu(rt_push_head, rq->cpu), push_rt_tasks);
}

static inline void rt_queue_pull_task(struct rq *rq)
{
    queue_balance_callback(rq, &per_cpu(rt_pull_head, rq->cpu), pull_rt_task);
}

// ---- Class operations ----

static void enqueue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
    struct sched_rt_entity *rt_se = &p->rt;

    if (flags & ENQUEUE_WAKEUP)
        rt_se->timeout = 0;
    dequeue_rt_stack(rt_se, (unsigned int)flags);
    __enqueue_rt_entity(rt_se, (unsigned int)flags);
    enqueue_top_rt_rq(&rq->rt);

    if (!task_current(rq, p) && p->nr_cpus_allowed > 1)
        enqueue_pushable_task(rq, p);
}

// The running task's time (the run-time limit is not kept in this build).
static void update_curr_rt(struct rq *rq)
{
    struct task_struct *curr = rq->curr;
    if (curr->sched_class != &rt_sched_class)
        return;
    s64 delta = (s64)(rq_clock_task(rq) - curr->se.exec_start);
    if (delta <= 0)
        return;
    curr->se.sum_exec_runtime += delta;
    curr->se.exec_start = rq_clock_task(rq);
}

static void dequeue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
    struct sched_rt_entity *rt_se = &p->rt;

    update_curr_rt(rq);
    dequeue_rt_stack(rt_se, (unsigned int)flags);
    enqueue_top_rt_rq(&rq->rt);
    dequeue_pushable_task(rq, p);
}

static void requeue_task_rt(struct rq *rq, struct task_struct *p, int head)
{
    struct sched_rt_entity *rt_se = &p->rt;
    if (!rt_se->on_rq)
        return;
    struct list_head *queue = &rq->rt.active.queue[rt_se_prio(rt_se)];
    if (head)
        list_move(&rt_se->run_list, queue);
    else
        list_move_tail(&rt_se->run_list, queue);
}

// The yield path schedules; no reschedule is asked for here.
static void yield_task_rt(struct rq *rq) { requeue_task_rt(rq, rq->curr, 0); }

static void check_preempt_equal_prio(struct rq *rq, struct task_struct *p)
{
    // The running task cannot go elsewhere: let it run.
    if (rq->curr->nr_cpus_allowed == 1 || !cpupri_find(rq, rq->curr, nullptr))
        return;
    // The woken one can go elsewhere: let it be pushed or pulled.
    if (p->nr_cpus_allowed != 1 && cpupri_find(rq, p, nullptr))
        return;
    // The woken task stays here; the running one is preempted so that it
    // can be pushed away.
    requeue_task_rt(rq, p, 1);
    resched_curr(rq);
}

static void check_preempt_curr_rt(struct rq *rq, struct task_struct *p, int flags)
{
    if (p->prio < rq->curr->prio) {
        resched_curr(rq);
        return;
    }
    if (p->prio == rq->curr->prio && !test_tsk_need_resched(rq->curr))
        check_preempt_equal_prio(rq, p);
}

static struct task_struct *pick_task_rt(struct rq *rq)
{
    if (rq->rt.rt_queued != 1)
        return nullptr;
    struct rt_prio_array *array = &rq->rt.active;
    unsigned long idx = find_first_bit(array->bitmap, MAX_RT_PRIO + 1);
    BUG_ON(idx >= MAX_RT_PRIO);
    return rt_task_of(list_first_entry(&array->queue[idx], struct sched_rt_entity, run_list));
}

static void set_next_task_rt(struct rq *rq, struct task_struct *p, bool first)
{
    p->se.exec_start = rq_clock_task(rq);
    // The running task is never pushable.
    dequeue_pushable_task(rq, p);
    if (!first)
        return;
    // The utilisation signal starts accruing from now.
    if (rq->curr->sched_class != &rt_sched_class)
        update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 0);
    rt_queue_push_tasks(rq);
}

static struct task_struct *pick_next_task_rt(struct rq *rq)
{
    struct task_struct *p = pick_task_rt(rq);
    if (p)
        set_next_task_rt(rq, p, true);
    return p;
}

static void put_prev_task_rt(struct rq *rq, struct task_struct *p)
{
    update_curr_rt(rq);
    update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 1);
    if (p->rt.on_rq && p->nr_cpus_allowed > 1)
        enqueue_pushable_task(rq, p);
}

static int select_task_rq_rt(struct task_struct *p, int cpu, int flags)
{
    if (!(flags & (WF_TTWU | WF_FORK)))
        return cpu;

    rcu_read_lock();
    struct rq *rq = cpu_rq(cpu);
    struct task_struct *curr = READ_ONCE(rq->curr);
    // Another CPU may serve p sooner when this one runs real-time work
    // that cannot move or is at least as urgent.
    if (curr && rt_task(curr) && (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio)) {
        int target = find_lowest_rq(p);
        if (target != -1 && p->prio < cpu_rq(target)->rt.highest_prio.curr)
            cpu = target;
    }
    rcu_read_unlock();
    return cpu;
}

// The watchdog of the real-time CPU-time limit: once the task has run
// more ticks than the limit allows since it last woke, the POSIX CPU
// timer check enforces it.
static void watchdog(struct rq *rq, struct task_struct *p)
{
    unsigned long soft, hard;

    if (!p->signal)
        return;
    soft = READ_ONCE(p->signal->rlim[RLIMIT_RTTIME].rlim_cur);
    hard = READ_ONCE(p->signal->rlim[RLIMIT_RTTIME].rlim_max);
    if (soft == RLIM_INFINITY)
        return;

    if (p->rt.watchdog_stamp != jiffies) {
        p->rt.timeout++;
        p->rt.watchdog_stamp = jiffies;
    }
    unsigned long next = DIV_ROUND_UP(min(soft, hard), USEC_PER_SEC / HZ);
    if (p->rt.timeout > next)
        posix_cputimers_rt_watchdog(p, p->se.sum_exec_runtime);
}

static void task_tick_rt(struct rq *rq, struct task_struct *p, int queued)
{
    struct sched_rt_entity *rt_se = &p->rt;

    update_curr_rt(rq);
    update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 1);
    watchdog(rq, p);

    // Round-robin tasks rotate among their priority when their slice is
    // used; a FIFO task runs until it blocks or yields.
    if (p->policy != SCHED_RR)
        return;
    if (--p->rt.time_slice)
        return;
    p->rt.time_slice = sched_rr_timeslice;
    if (rt_se->run_list.prev != rt_se->run_list.next) {
        requeue_task_rt(rq, p, 0);
        resched_curr(rq);
    }
}

static void switched_to_rt(struct rq *rq, struct task_struct *p)
{
    if (task_current(rq, p)) {
        update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 0);
        return;
    }
    if (task_on_rq_queued(p)) {
        if (p->nr_cpus_allowed > 1 && rq->rt.overloaded)
            rt_queue_push_tasks(rq);
        if (p->prio < rq->curr->prio && cpu_online(rq->cpu))
            resched_curr(rq);
    }
}

static void switched_from_rt(struct rq *rq, struct task_struct *p)
{
    // The last real-time task left: maybe another CPU has one to spare.
    if (!task_on_rq_queued(p) || rq->rt.rt_nr_running)
        return;
    rt_queue_pull_task(rq);
}

static void prio_changed_rt(struct rq *rq, struct task_struct *p, int oldprio)
{
    if (!task_on_rq_queued(p))
        return;
    if (task_current(rq, p)) {
        // Less urgent now: a more urgent task may wait elsewhere.
        if (oldprio < p->prio)
            rt_queue_pull_task(rq);
        if (p->prio > rq->rt.highest_prio.curr)
            resched_curr(rq);
    } else if (p->prio < rq->curr->prio) {
        resched_curr(rq);
    }
}

static unsigned int get_rr_interval_rt(struct rq *rq, struct task_struct *task)
{
    return task->policy == SCHED_RR ? (unsigned int)sched_rr_timeslice : 0;
}

// Whether this class or one above has work, after a pull from other CPUs.
static int balance_rt(struct rq *rq, struct task_struct *p, struct rq_flags *rf)
{
    // prev leaves the CPU less urgent than this queue's best: maybe
    // another CPU has a more urgent task to spare.
    if (!p->rt.on_rq && rq->rt.highest_prio.curr > p->prio)
        pull_rt_task(rq);
    return (rq->stop && task_on_rq_queued(rq->stop)) || rq->dl.dl_nr_running || rq->rt.rt_queued;
}

const struct sched_class rt_sched_class = {
    .rank = 2,
    .enqueue_task = enqueue_task_rt,
    .dequeue_task = dequeue_task_rt,
    .yield_task = yield_task_rt,
    .check_preempt_curr = check_preempt_curr_rt,
    .pick_next_task = pick_next_task_rt,
    .put_prev_task = put_prev_task_rt,
    .set_next_task = set_next_task_rt,
    .balance = balance_rt,
    .select_task_rq = select_task_rq_rt,
    .pick_task = pick_task_rt,
    .task_woken = task_woken_rt,
    .set_cpus_allowed = set_cpus_allowed_common,
    .rq_online = rq_online_rt,
    .rq_offline = rq_offline_rt,
    .find_lock_rq = find_lock_lowest_rq,
    .task_tick = task_tick_rt,
    .switched_from = switched_from_rt,
    .switched_to = switched_to_rt,
    .prio_changed = prio_changed_rt,
    .get_rr_interval = get_rr_interval_rt,
    .update_curr = update_curr_rt,
};
