// The real-time class: FIFO and round-robin tasks, one FIFO list per
// priority, the most urgent non-empty list first. Pushing and pulling
// between CPUs and the bandwidth limit are not part of this body.
#include "sched.h"
#include <norix/find.h>

int sched_rr_timeslice = RR_TIMESLICE;

void init_rt_rq(struct rt_rq *rt_rq)
{
    struct rt_prio_array *array = &rt_rq->active;
    for (int i = 0; i < MAX_RT_PRIO; i++)
        INIT_LIST_HEAD(&array->queue[i]);
    bitmap_zero(array->bitmap, MAX_RT_PRIO + 1);
    // The delimiter bit ends the search for the first non-empty list.
    __set_bit(MAX_RT_PRIO, array->bitmap);
    rt_rq->rt_nr_running = 0;
    rt_rq->rt_queued = 0;
}

static inline struct task_struct *rt_task_of(struct sched_rt_entity *rt_se)
{
    return container_of(rt_se, struct task_struct, rt);
}

static void enqueue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
    struct rt_prio_array *array = &rq->rt.active;
    struct list_head *queue = &array->queue[p->prio];

    if (flags & ENQUEUE_HEAD)
        list_add(&p->rt.run_list, queue);
    else
        list_add_tail(&p->rt.run_list, queue);
    __set_bit(p->prio, array->bitmap);
    p->rt.on_rq = 1;
    p->rt.on_list = 1;
    rq->rt.rt_nr_running++;
    rq->rt.rt_queued = 1;
    add_nr_running(rq, 1);
}

static void dequeue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
    struct rt_prio_array *array = &rq->rt.active;

    list_del_init(&p->rt.run_list);
    if (list_empty(&array->queue[p->prio]))
        __clear_bit(p->prio, array->bitmap);
    p->rt.on_rq = 0;
    p->rt.on_list = 0;
    rq->rt.rt_nr_running--;
    rq->rt.rt_queued = rq->rt.rt_nr_running != 0;
    sub_nr_running(rq, 1);
}

static void requeue_task_rt(struct rq *rq, struct task_struct *p, int head)
{
    if (!p->rt.on_rq)
        return;
    struct list_head *queue = &rq->rt.active.queue[p->prio];
    if (head)
        list_move(&p->rt.run_list, queue);
    else
        list_move_tail(&p->rt.run_list, queue);
}

static void yield_task_rt(struct rq *rq) { requeue_task_rt(rq, rq->curr, 0); }

// A more urgent task preempts; an equal one waits its turn.
static void check_preempt_curr_rt(struct rq *rq, struct task_struct *p, int flags)
{
    if (p->prio < rq->curr->prio)
        resched_curr(rq);
}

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

static struct task_struct *pick_task_rt(struct rq *rq)
{
    if (!rq->rt.rt_queued)
        return nullptr;
    struct rt_prio_array *array = &rq->rt.active;
    unsigned long idx = find_first_bit(array->bitmap, MAX_RT_PRIO);
    return rt_task_of(list_first_entry(&array->queue[idx], struct sched_rt_entity, run_list));
}

static void set_next_task_rt(struct rq *rq, struct task_struct *p, bool first)
{
    p->se.exec_start = rq_clock_task(rq);
}

static struct task_struct *pick_next_task_rt(struct rq *rq)
{
    struct task_struct *p = pick_task_rt(rq);
    if (p)
        set_next_task_rt(rq, p, true);
    return p;
}

static void put_prev_task_rt(struct rq *rq, struct task_struct *p) { update_curr_rt(rq); }

static int balance_rt(struct rq *rq, struct task_struct *p, struct rq_flags *rf)
{
    return (rq->stop && task_on_rq_queued(rq->stop)) || rq->dl.dl_nr_running || rq->rt.rt_queued;
}

static int select_task_rq_rt(struct task_struct *p, int cpu, int flags) { return cpu; }

// Round-robin tasks rotate among their priority when their slice is used.
static void task_tick_rt(struct rq *rq, struct task_struct *p, int queued)
{
    update_curr_rt(rq);
    if (p->policy != SCHED_RR)
        return;
    if (--p->rt.time_slice)
        return;
    p->rt.time_slice = sched_rr_timeslice;
    if (p->rt.run_list.prev != p->rt.run_list.next) {
        requeue_task_rt(rq, p, 0);
        resched_curr(rq);
    }
}

static void switched_to_rt(struct rq *rq, struct task_struct *p)
{
    if (task_on_rq_queued(p) && rq->curr != p && p->prio < rq->curr->prio)
        resched_curr(rq);
}

static void prio_changed_rt(struct rq *rq, struct task_struct *p, int oldprio)
{
    if (!task_on_rq_queued(p))
        return;
    if (rq->curr == p) {
        if (oldprio < p->prio)
            resched_curr(rq);
    } else if (p->prio < rq->curr->prio) {
        resched_curr(rq);
    }
}

static unsigned int get_rr_interval_rt(struct rq *rq, struct task_struct *task)
{
    return task->policy == SCHED_RR ? sched_rr_timeslice : 0;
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
    .set_cpus_allowed = set_cpus_allowed_common,
    .task_tick = task_tick_rt,
    .switched_to = switched_to_rt,
    .prio_changed = prio_changed_rt,
    .get_rr_interval = get_rr_interval_rt,
    .update_curr = update_curr_rt,
};
