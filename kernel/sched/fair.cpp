// The fair class, in its first-come body: runnable fair tasks wait in the
// order they were queued on the run queue's cfs_tasks list; a task that
// gives up the CPU while runnable goes to the back, and the tick asks the
// running task to give it up once it has run a base slice while others wait. The weighted virtual-runtime ordering replaces this body.
#include "sched.h"

void init_cfs_rq(struct cfs_rq *cfs_rq)
{
    cfs_rq->load = {};
    cfs_rq->nr_running = 0;
    cfs_rq->h_nr_running = 0;
    cfs_rq->idle_h_nr_running = 0;
    cfs_rq->min_vruntime = 0;
    cfs_rq->curr = nullptr;
}

void reweight_task(struct task_struct *p, const struct load_weight *lw) { p->se.load = *lw; }

static inline struct task_struct *fair_task_of(struct list_head *node)
{
    return container_of(node, struct task_struct, se.group_node);
}

static void update_curr_fair(struct rq *rq)
{
    struct task_struct *curr = rq->curr;
    if (curr->sched_class != &fair_sched_class)
        return;
    s64 delta = (s64)(rq_clock_task(rq) - curr->se.exec_start);
    if (delta <= 0)
        return;
    curr->se.sum_exec_runtime += delta;
    curr->se.exec_start = rq_clock_task(rq);
}

static void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
    list_add_tail(&p->se.group_node, &rq->cfs_tasks);
    p->se.on_rq = 1;
    p->se.cfs_rq = &rq->cfs;
    rq->cfs.nr_running++;
    rq->cfs.h_nr_running++;
    if (p->policy == SCHED_IDLE)
        rq->cfs.idle_h_nr_running++;
    add_nr_running(rq, 1);
}

static void dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
    if (rq->curr == p)
        update_curr_fair(rq);
    list_del_init(&p->se.group_node);
    p->se.on_rq = 0;
    rq->cfs.nr_running--;
    rq->cfs.h_nr_running--;
    if (p->policy == SCHED_IDLE)
        rq->cfs.idle_h_nr_running--;
    sub_nr_running(rq, 1);
}

static void requeue_fair(struct rq *rq, struct task_struct *p)
{
    if (p->se.on_rq)
        list_move_tail(&p->se.group_node, &rq->cfs_tasks);
}

static void yield_task_fair(struct rq *rq)
{
    update_curr_fair(rq);
    requeue_fair(rq, rq->curr);
}

static bool yield_to_task_fair(struct rq *rq, struct task_struct *p)
{
    if (!p->se.on_rq)
        return false;
    // p goes first on its own run queue.
    list_move(&p->se.group_node, &task_rq(p)->cfs_tasks);
    yield_task_fair(rq);
    return true;
}

// Only an idle-policy task gives way at once to a normal one.
static void check_preempt_wakeup_fair(struct rq *rq, struct task_struct *p, int wake_flags)
{
    if (rq->curr->policy == SCHED_IDLE && p->policy != SCHED_IDLE)
        resched_curr(rq);
}

static void set_next_task_fair(struct rq *rq, struct task_struct *p, bool first)
{
    p->se.exec_start = rq_clock_task(rq);
    p->se.prev_sum_exec_runtime = p->se.sum_exec_runtime;
    rq->cfs.curr = &p->se;
}

static struct task_struct *pick_task_fair(struct rq *rq)
{
    if (list_empty(&rq->cfs_tasks))
        return nullptr;
    return fair_task_of(rq->cfs_tasks.next);
}

static struct task_struct *__pick_next_task_fair(struct rq *rq)
{
    struct task_struct *p = pick_task_fair(rq);
    if (p)
        set_next_task_fair(rq, p, true);
    return p;
}

// A task that gives up the CPU while runnable goes behind the others.
static void put_prev_task_fair(struct rq *rq, struct task_struct *prev)
{
    update_curr_fair(rq);
    requeue_fair(rq, prev);
    rq->cfs.curr = nullptr;
}

// The schedule path's fast path, when every runnable task is fair: NULL
// when none is runnable (prev is then put by the caller).
// Before going idle, try to pull work from another CPU (which drops the
// run-queue lock): RETRY_TASK when a higher class got work meanwhile.
struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
again:
    if (!rq->cfs.nr_running) {
        int new_tasks = newidle_balance(rq, rf);
        if (new_tasks < 0)
            return RETRY_TASK;
        if (new_tasks > 0)
            goto again;
        return nullptr;
    }
    put_prev_task(rq, prev);
    return __pick_next_task_fair(rq);
}

static int balance_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
    if (rq->nr_running)
        return 1;
    return newidle_balance(rq, rf) != 0;
}

static int select_task_rq_fair(struct task_struct *p, int prev_cpu, int wake_flags)
{
    return select_task_rq_fair_cpu(p, prev_cpu, wake_flags);
}

static void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued)
{
    update_curr_fair(rq);
    if (rq->cfs.nr_running < 2)
        return;
    if (curr->se.sum_exec_runtime - curr->se.prev_sum_exec_runtime >= curr->se.slice)
        resched_curr(rq);
}

static void switched_to_fair(struct rq *rq, struct task_struct *p)
{
    if (task_on_rq_queued(p) && rq->curr != p)
        check_preempt_curr(rq, p, 0);
}

static void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio) {}

static unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *task)
{
    return (unsigned int)((u64)task->se.slice * HZ / 1000000000ULL);
}

const struct sched_class fair_sched_class = {
    .rank = 3,
    .enqueue_task = enqueue_task_fair,
    .dequeue_task = dequeue_task_fair,
    .yield_task = yield_task_fair,
    .yield_to_task = yield_to_task_fair,
    .check_preempt_curr = check_preempt_wakeup_fair,
    .pick_next_task = __pick_next_task_fair,
    .put_prev_task = put_prev_task_fair,
    .set_next_task = set_next_task_fair,
    .balance = balance_fair,
    .select_task_rq = select_task_rq_fair,
    .pick_task = pick_task_fair,
    .set_cpus_allowed = set_cpus_allowed_common,
    .task_tick = task_tick_fair,
    .switched_to = switched_to_fair,
    .prio_changed = prio_changed_fair,
    .get_rr_interval = get_rr_interval_fair,
    .update_curr = update_curr_fair,
};
