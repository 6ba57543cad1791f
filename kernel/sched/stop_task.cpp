// The stop class: the highest class, holding at most one task per CPU, the
// CPU's stopper thread. While it is queued it runs, and nothing preempts it.
#include "sched.h"

static bool stop_runnable(struct rq *rq) { return rq->stop && task_on_rq_queued(rq->stop); }

static int select_task_rq_stop(struct task_struct *p, int cpu, int flags) { return task_cpu(p); }

static int balance_stop(struct rq *rq, struct task_struct *prev, struct rq_flags *rf) { return stop_runnable(rq); }

static void check_preempt_curr_stop(struct rq *rq, struct task_struct *p, int flags) {}

static void set_next_task_stop(struct rq *rq, struct task_struct *stop, bool first)
{
    stop->se.exec_start = rq_clock_task(rq);
}

static struct task_struct *pick_task_stop(struct rq *rq) { return stop_runnable(rq) ? rq->stop : nullptr; }

static struct task_struct *pick_next_task_stop(struct rq *rq)
{
    struct task_struct *p = pick_task_stop(rq);
    if (p)
        set_next_task_stop(rq, p, true);
    return p;
}

static void enqueue_task_stop(struct rq *rq, struct task_struct *p, int flags) { add_nr_running(rq, 1); }

static void dequeue_task_stop(struct rq *rq, struct task_struct *p, int flags) { sub_nr_running(rq, 1); }

static void yield_task_stop(struct rq *rq) { BUG(); }

// The stopper's run time is charged only when it is switched out.
static void put_prev_task_stop(struct rq *rq, struct task_struct *prev)
{
    s64 delta = (s64)(rq_clock_task(rq) - prev->se.exec_start);
    if (delta < 0)
        delta = 0;
    prev->se.sum_exec_runtime += delta;
    prev->se.exec_start = rq_clock_task(rq);
}

static void task_tick_stop(struct rq *rq, struct task_struct *curr, int queued) {}

static void switched_to_stop(struct rq *rq, struct task_struct *p) { BUG(); }

static void prio_changed_stop(struct rq *rq, struct task_struct *p, int oldprio) { BUG(); }

static void update_curr_stop(struct rq *rq) {}

const struct sched_class stop_sched_class = {
    .rank = 0,
    .enqueue_task = enqueue_task_stop,
    .dequeue_task = dequeue_task_stop,
    .yield_task = yield_task_stop,
    .check_preempt_curr = check_preempt_curr_stop,
    .pick_next_task = pick_next_task_stop,
    .put_prev_task = put_prev_task_stop,
    .set_next_task = set_next_task_stop,
    .balance = balance_stop,
    .select_task_rq = select_task_rq_stop,
    .pick_task = pick_task_stop,
    .set_cpus_allowed = set_cpus_allowed_common,
    .task_tick = task_tick_stop,
    .switched_to = switched_to_stop,
    .prio_changed = prio_changed_stop,
    .update_curr = update_curr_stop,
};
