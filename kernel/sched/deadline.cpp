// The deadline class holds no tasks in this kernel: a task cannot be given
// the deadline policy, so the class only keeps its place between the stop
// and real-time classes and answers "nothing here".
#include "sched.h"

void init_dl_rq(struct dl_rq *dl_rq)
{
    dl_rq->dl_nr_running = 0;
    dl_rq->running_bw = 0;
}

static void enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags) { WARN_ON_ONCE(1); }
static void dequeue_task_dl(struct rq *rq, struct task_struct *p, int flags) { WARN_ON_ONCE(1); }
static void yield_task_dl(struct rq *rq) {}
static void check_preempt_curr_dl(struct rq *rq, struct task_struct *p, int flags) {}
static struct task_struct *pick_task_dl(struct rq *rq) { return nullptr; }
static void put_prev_task_dl(struct rq *rq, struct task_struct *p) {}
static void set_next_task_dl(struct rq *rq, struct task_struct *p, bool first) {}
static int balance_dl(struct rq *rq, struct task_struct *p, struct rq_flags *rf)
{
    return rq->stop && task_on_rq_queued(rq->stop);
}
static int select_task_rq_dl(struct task_struct *p, int cpu, int flags) { return cpu; }
static void task_tick_dl(struct rq *rq, struct task_struct *p, int queued) {}
static void switched_to_dl(struct rq *rq, struct task_struct *p) {}
static void prio_changed_dl(struct rq *rq, struct task_struct *p, int oldprio) {}
static void update_curr_dl(struct rq *rq) {}

const struct sched_class dl_sched_class = {
    .rank = 1,
    .enqueue_task = enqueue_task_dl,
    .dequeue_task = dequeue_task_dl,
    .yield_task = yield_task_dl,
    .check_preempt_curr = check_preempt_curr_dl,
    .pick_next_task = pick_task_dl,
    .put_prev_task = put_prev_task_dl,
    .set_next_task = set_next_task_dl,
    .balance = balance_dl,
    .select_task_rq = select_task_rq_dl,
    .pick_task = pick_task_dl,
    .set_cpus_allowed = set_cpus_allowed_common,
    .task_tick = task_tick_dl,
    .switched_to = switched_to_dl,
    .prio_changed = prio_changed_dl,
    .update_curr = update_curr_dl,
};
