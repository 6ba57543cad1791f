// The fair class: the normal, batch and idle policies, scheduled by the
// EEVDF entity queue (eevdf.cpp) of each CPU. The operations walk from a
// task's entity up through its groups' entities to the root queue; only
// the root task group exists, so the walk has one step, but it is written
// for the hierarchy. Load tracking is fair_load.cpp.
#include "sched.h"
#include "external.h"
#include "fair.h"
#include "pelt.h"
#include "topology.h"

#define for_each_sched_entity(se) for (; se; se = (se)->parent)

static inline struct task_struct *task_of(struct sched_entity *se)
{
    return container_of(se, struct task_struct, se);
}
static inline struct cfs_rq *cfs_rq_of(struct sched_entity *se) { return se->cfs_rq; }
static inline struct rq *rq_of(struct cfs_rq *cfs_rq) { return cfs_rq->rq; }
static inline struct cfs_rq *task_cfs_rq(struct task_struct *p) { return p->se.cfs_rq; }
static inline struct cfs_rq *group_cfs_rq(struct sched_entity *se) { return se->my_q; }
static inline int cfs_rq_throttled(struct cfs_rq *cfs_rq) { return cfs_rq->throttled; }
static inline int throttled_hierarchy(struct cfs_rq *cfs_rq) { return cfs_rq->throttle_count; }
// Group queues carry no idle flag without task groups below the root.
static inline int cfs_rq_is_idle(struct cfs_rq *cfs_rq) { return 0; }
static inline int task_has_idle_policy(struct task_struct *p) { return p->policy == SCHED_IDLE; }
static inline int se_is_idle(struct sched_entity *se)
{
    return entity_is_task(se) ? task_has_idle_policy(task_of(se)) : cfs_rq_is_idle(group_cfs_rq(se));
}

void init_cfs_rq(struct cfs_rq *cfs_rq)
{
    cfs_rq->load = {};
    cfs_rq->nr_running = 0;
    cfs_rq->h_nr_running = 0;
    cfs_rq->idle_nr_running = 0;
    cfs_rq->idle_h_nr_running = 0;
    cfs_rq->avg_vruntime = 0;
    cfs_rq->avg_load = 0;
    cfs_rq->tasks_timeline = RB_ROOT_CACHED;
    // Start far from 0, so that wrapping of the virtual clock is exercised
    // early.
    cfs_rq->min_vruntime = (u64)(-(1LL << 20));
    cfs_rq->min_vruntime_copy = cfs_rq->min_vruntime;
    cfs_rq->curr = cfs_rq->next = nullptr;
    cfs_rq->avg = {};
    cfs_rq->last_update_time_copy = 0;
    raw_spin_lock_init(&cfs_rq->removed.lock);
    cfs_rq->removed.nr = 0;
    cfs_rq->removed.load_avg = cfs_rq->removed.util_avg = cfs_rq->removed.runnable_avg = 0;
    cfs_rq->on_list = 0;
    INIT_LIST_HEAD(&cfs_rq->leaf_cfs_rq_list);
}

// Called for each run queue by sched_init.
void init_cfs_rq_leaf_list(struct rq *rq)
{
    INIT_LIST_HEAD(&rq->leaf_cfs_rq_list);
    rq->tmp_alone_branch = &rq->leaf_cfs_rq_list;
}

// ---- Accounting the running entity ----

static void update_curr(struct cfs_rq *cfs_rq)
{
    struct sched_entity *curr = cfs_rq->curr;
    if (!curr)
        return;
    u64 now = rq_clock_task(rq_of(cfs_rq));
    // Already charged up to this clock reading (a switch charges the
    // running entity more than once under one reading): nothing to add.
    if (now == curr->exec_start)
        return;
    if (__update_curr(cfs_rq, now))
        resched_curr(rq_of(cfs_rq));
}

static void update_curr_fair(struct rq *rq) { update_curr(cfs_rq_of(&rq->curr->se)); }

// A weight change of a queued or running task keeps its lag and deadline
// meaningful.
void reweight_task(struct task_struct *p, const struct load_weight *lw)
{
    struct sched_entity *se = &p->se;
    struct cfs_rq *cfs_rq = cfs_rq_of(se);

    if (!cfs_rq || !se->on_rq) {
        se->load = *lw;
        return;
    }
    if (cfs_rq->curr == se)
        update_curr(cfs_rq);
    dequeue_load_avg(cfs_rq, se);
    reweight_entity(cfs_rq, se, lw->weight);
    se->load.inv_weight = lw->inv_weight;
    enqueue_load_avg(cfs_rq, se);
}

// A group entity's weight follows its group's load; tasks have none.
static inline void update_cfs_group(struct sched_entity *se) {}

static void clear_buddies(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    for_each_sched_entity(se) {
        struct cfs_rq *q = cfs_rq_of(se);
        if (q->next != se)
            break;
        q->next = nullptr;
    }
}

// The entity chain becomes each level's next buddy, up to the first idle
// entity.
static void set_next_buddy(struct sched_entity *se)
{
    for_each_sched_entity(se) {
        if (WARN_ON_ONCE(!se->on_rq))
            return;
        if (se_is_idle(se))
            return;
        cfs_rq_of(se)->next = se;
    }
}

void update_idle_cfs_rq_clock_pelt(struct cfs_rq *cfs_rq)
{
    u64 throttled = cfs_rq->throttle_count ? U64_MAX : cfs_rq->throttled_clock_pelt_time;
    WRITE_ONCE(cfs_rq->throttled_pelt_idle, throttled);
    smp_wmb();
    WRITE_ONCE(cfs_rq->throttled_pelt_idle_copy, throttled);
}

// The PELT clock of a CPU that goes idle: time when the CPU was always
// busy cannot be told from time when it had more work than it could run,
// so such stretches are recorded as lost idle time.
static void update_idle_rq_clock_pelt(struct rq *rq)
{
    u32 divider = ((LOAD_AVG_MAX - 1024) << SCHED_CAPACITY_SHIFT) - LOAD_AVG_MAX;
    u32 util_sum = rq->cfs.avg.util_sum + rq->avg_rt.util_sum + rq->avg_dl.util_sum;

    if (util_sum >= divider)
        rq->lost_idle_time += rq_clock_task(rq) - rq->clock_pelt;
    rq->clock_pelt = rq_clock_task(rq);
}

// ---- Enqueue and dequeue ----

static void account_entity_enqueue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    cfs_rq->load.weight += se->load.weight;
    cfs_rq->load.inv_weight = 0;
    if (entity_is_task(se)) {
        struct rq *rq = rq_of(cfs_rq);
        list_add(&se->group_node, &rq->cfs_tasks);
    }
    cfs_rq->nr_running++;
    if (se_is_idle(se))
        cfs_rq->idle_nr_running++;
}

static void account_entity_dequeue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    cfs_rq->load.weight -= se->load.weight;
    cfs_rq->load.inv_weight = 0;
    if (entity_is_task(se))
        list_del_init(&se->group_node);
    cfs_rq->nr_running--;
    if (se_is_idle(se))
        cfs_rq->idle_nr_running--;
}

static void enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
    bool curr = cfs_rq->curr == se;

    // The running entity is placed before its time is charged, so that
    // the charge moves it relative to its new position.
    if (curr)
        place_entity(cfs_rq, se, flags);
    update_curr(cfs_rq);

    update_load_avg(cfs_rq, se, UPDATE_TG | DO_ATTACH);
    if (!entity_is_task(se))
        se->runnable_weight = group_cfs_rq(se)->h_nr_running;
    update_cfs_group(se);

    // Placed after the reweight, so that the lag is placed with the final
    // weight.
    if (!curr)
        place_entity(cfs_rq, se, flags);

    account_entity_enqueue(cfs_rq, se);
    if (flags & ENQUEUE_MIGRATED)
        se->exec_start = 0;
    if (!curr)
        __enqueue_entity(cfs_rq, se);
    se->on_rq = 1;

    if (cfs_rq->nr_running == 1 && !throttled_hierarchy(cfs_rq))
        list_add_leaf_cfs_rq(cfs_rq);
}

static void dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
    int action = UPDATE_TG;

    if (entity_is_task(se) && task_on_rq_migrating(task_of(se)))
        action |= DO_DETACH;
    update_curr(cfs_rq);
    update_load_avg(cfs_rq, se, action);
    if (!entity_is_task(se))
        se->runnable_weight = group_cfs_rq(se)->h_nr_running;

    clear_buddies(cfs_rq, se);
    update_entity_lag(cfs_rq, se);
    if (se != cfs_rq->curr)
        __dequeue_entity(cfs_rq, se);
    se->on_rq = 0;
    account_entity_dequeue(cfs_rq, se);

    update_cfs_group(se);

    // An entity that is put straight back keeps the queue's minimum.
    if ((flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE)
        update_min_vruntime(cfs_rq);

    if (cfs_rq->nr_running == 0)
        update_idle_cfs_rq_clock_pelt(cfs_rq);
}

static inline int sched_idle_rq(struct rq *rq)
{
    return unlikely(rq->nr_running == rq->cfs.idle_h_nr_running && rq->nr_running);
}

static void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
    struct sched_entity *se = &p->se;
    int idle_h_nr_running = task_has_idle_policy(p);

    // Only the root group exists: a task queues on its CPU's root queue.
    se->cfs_rq = &rq->cfs;
    util_est_enqueue(&rq->cfs, p);
    if (p->in_iowait)
        cpufreq_update_util(rq, 1);

    for_each_sched_entity(se) {
        if (se->on_rq)
            break;
        struct cfs_rq *cfs_rq = cfs_rq_of(se);
        enqueue_entity(cfs_rq, se, flags);
        cfs_rq->h_nr_running++;
        cfs_rq->idle_h_nr_running += idle_h_nr_running;
        if (cfs_rq_is_idle(cfs_rq))
            idle_h_nr_running = 1;
        if (cfs_rq_throttled(cfs_rq))
            return;
        flags = ENQUEUE_WAKEUP;
    }

    for_each_sched_entity(se) {
        struct cfs_rq *cfs_rq = cfs_rq_of(se);
        update_load_avg(cfs_rq, se, UPDATE_TG);
        if (!entity_is_task(se))
            se->runnable_weight = group_cfs_rq(se)->h_nr_running;
        update_cfs_group(se);
        cfs_rq->h_nr_running++;
        cfs_rq->idle_h_nr_running += idle_h_nr_running;
        if (cfs_rq_is_idle(cfs_rq))
            idle_h_nr_running = 1;
        if (cfs_rq_throttled(cfs_rq))
            return;
    }

    unsigned int prev_nr = rq->nr_running;
    add_nr_running(rq, 1);
    // Balancing looks for CPUs with more than one task to spread.
    if (prev_nr < 2 && rq->nr_running >= 2 && rq->rd && !READ_ONCE(rq->rd->overload))
        WRITE_ONCE(rq->rd->overload, 1);
}

static void dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
    struct sched_entity *se = &p->se;
    int task_sleep = flags & DEQUEUE_SLEEP;
    int idle_h_nr_running = task_has_idle_policy(p);
    bool was_sched_idle = sched_idle_rq(rq);

    util_est_dequeue(&rq->cfs, p);

    for_each_sched_entity(se) {
        struct cfs_rq *cfs_rq = cfs_rq_of(se);
        dequeue_entity(cfs_rq, se, flags);
        cfs_rq->h_nr_running--;
        cfs_rq->idle_h_nr_running -= idle_h_nr_running;
        if (cfs_rq_is_idle(cfs_rq))
            idle_h_nr_running = 1;
        if (cfs_rq_throttled(cfs_rq))
            goto dequeue_throttle;

        // The group still has entities: it stays queued above.
        if (cfs_rq->load.weight) {
            se = se->parent;
            if (task_sleep && se && !throttled_hierarchy(cfs_rq))
                set_next_buddy(se);
            break;
        }
        flags |= DEQUEUE_SLEEP;
    }

    for_each_sched_entity(se) {
        struct cfs_rq *cfs_rq = cfs_rq_of(se);
        update_load_avg(cfs_rq, se, UPDATE_TG);
        if (!entity_is_task(se))
            se->runnable_weight = group_cfs_rq(se)->h_nr_running;
        update_cfs_group(se);
        cfs_rq->h_nr_running--;
        cfs_rq->idle_h_nr_running -= idle_h_nr_running;
        if (cfs_rq_is_idle(cfs_rq))
            idle_h_nr_running = 1;
        if (cfs_rq_throttled(cfs_rq))
            goto dequeue_throttle;
    }

    sub_nr_running(rq, 1);
    // Only idle-policy tasks left: let balancing pull work soon.
    if (unlikely(!was_sched_idle && sched_idle_rq(rq)))
        rq->next_balance = jiffies;

dequeue_throttle:
    util_est_update(&rq->cfs, p, task_sleep);
}

// ---- Picking ----

// out_of_tree: a queued se already left the tree (__replace_entity), and
// the entity it replaces has just had its load updated at this clock.
static void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, bool out_of_tree = false)
{
    clear_buddies(cfs_rq, se);
    if (se->on_rq) {
        if (!out_of_tree) {
            __dequeue_entity(cfs_rq, se);
            update_load_avg(cfs_rq, se, UPDATE_TG);
        } else {
            update_load_avg_next(cfs_rq, se);
        }
        // What RUN_TO_PARITY compares against until a new deadline.
        se->vlag = (s64)se->deadline;
    }
    se->exec_start = rq_clock_task(rq_of(cfs_rq));
    cfs_rq->curr = se;
    se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

static void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev)
{
    if (prev->on_rq) {
        update_curr(cfs_rq);
        __enqueue_entity(cfs_rq, prev);
        update_load_avg(cfs_rq, prev, 0);
    }
    cfs_rq->curr = nullptr;
}

// prev stops and se starts on one queue, both staying queued: prev takes
// se's place in the tree where it can, instead of an insertion and an
// erase.
static void put_prev_set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev, struct sched_entity *se)
{
    if (prev->on_rq && se->on_rq) {
        update_curr(cfs_rq);
        if (__replace_entity(cfs_rq, se, prev)) {
            update_load_avg(cfs_rq, prev, 0);
            cfs_rq->curr = nullptr;
            set_next_entity(cfs_rq, se, true);
            return;
        }
    }
    put_prev_entity(cfs_rq, prev);
    set_next_entity(cfs_rq, se);
}

static void update_misfit_status(struct task_struct *p, struct rq *rq)
{
    // Without CPUs of different capacities no task is misfit.
    if (!sched_asym_cpucapacity) {
        rq->misfit_task_load = 0;
        return;
    }
    if (!p || p->nr_cpus_allowed == 1) {
        rq->misfit_task_load = 0;
        return;
    }
    if (task_util_est(p) * 1280 < rq->cpu_capacity * 1024) {
        rq->misfit_task_load = 0;
        return;
    }
    rq->misfit_task_load = max_t(unsigned long, task_h_load(p), 1);
}

struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
    struct cfs_rq *cfs_rq;
    struct sched_entity *se;
    struct task_struct *p;
    int new_tasks;

again:
    cfs_rq = &rq->cfs;
    if (!cfs_rq->nr_running)
        goto idle;

    if (!prev || prev->sched_class != &fair_sched_class)
        goto simple;

    // Group fast path: the picked task and prev meet at a common queue,
    // and only the levels below it are put and set.
    do {
        struct sched_entity *curr = cfs_rq->curr;
        if (curr && curr->on_rq)
            update_curr(cfs_rq);
        se = pick_next_entity(cfs_rq, curr);
        cfs_rq = group_cfs_rq(se);
    } while (cfs_rq);
    p = task_of(se);

    if (prev != p) {
        struct sched_entity *pse = &prev->se;
        while ((cfs_rq = cfs_rq_of(se)) != cfs_rq_of(pse)) {
            int se_depth = se->depth, pse_depth = pse->depth;
            if (se_depth <= pse_depth) {
                put_prev_entity(cfs_rq_of(pse), pse);
                pse = pse->parent;
            }
            if (se_depth >= pse_depth) {
                set_next_entity(cfs_rq_of(se), se);
                se = se->parent;
            }
        }
        put_prev_set_next_entity(cfs_rq, pse, se);
    }
    goto done;

simple:
    if (prev)
        put_prev_task(rq, prev);
    do {
        se = pick_next_entity(cfs_rq, nullptr);
        set_next_entity(cfs_rq, se);
        cfs_rq = group_cfs_rq(se);
    } while (cfs_rq);
    p = task_of(se);

done:
    list_move(&p->se.group_node, &rq->cfs_tasks);
    update_misfit_status(p, rq);
    return p;

idle:
    if (!rf)
        return nullptr;
    new_tasks = newidle_balance(rq, rf);
    if (new_tasks < 0)
        return RETRY_TASK;
    if (new_tasks > 0)
        goto again;
    update_idle_rq_clock_pelt(rq);
    return nullptr;
}

static struct task_struct *__pick_next_task_fair(struct rq *rq) { return pick_next_task_fair(rq, nullptr, nullptr); }

static struct task_struct *pick_task_fair(struct rq *rq)
{
    struct sched_entity *se;
    struct cfs_rq *cfs_rq = &rq->cfs;

    if (!cfs_rq->nr_running)
        return nullptr;
    do {
        struct sched_entity *curr = cfs_rq->curr;
        if (curr && curr->on_rq)
            update_curr(cfs_rq);
        se = pick_next_entity(cfs_rq, curr);
        cfs_rq = group_cfs_rq(se);
    } while (cfs_rq);
    return task_of(se);
}

static void put_prev_task_fair(struct rq *rq, struct task_struct *prev)
{
    struct sched_entity *se = &prev->se;
    for_each_sched_entity(se) put_prev_entity(cfs_rq_of(se), se);
}

static void set_next_task_fair(struct rq *rq, struct task_struct *p, bool first)
{
    struct sched_entity *se = &p->se;

    if (task_on_rq_queued(p))
        list_move(&se->group_node, &rq->cfs_tasks);
    for_each_sched_entity(se) set_next_entity(cfs_rq_of(se), se);
}

// The wake-up CPU choice is the balancing code's.
static int select_task_rq_fair(struct task_struct *p, int prev_cpu, int wake_flags)
{
    return select_task_rq_fair_cpu(p, prev_cpu, wake_flags);
}

static int balance_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
    if (rq->nr_running)
        return 1;
    return newidle_balance(rq, rf) != 0;
}

// ---- Preemption and yielding ----

static void find_matching_se(struct sched_entity **se, struct sched_entity **pse)
{
    int se_depth = (*se)->depth, pse_depth = (*pse)->depth;

    while (se_depth > pse_depth) {
        se_depth--;
        *se = (*se)->parent;
    }
    while (pse_depth > se_depth) {
        pse_depth--;
        *pse = (*pse)->parent;
    }
    while ((*se)->cfs_rq != (*pse)->cfs_rq) {
        *se = (*se)->parent;
        *pse = (*pse)->parent;
    }
}

static void check_preempt_wakeup(struct rq *rq, struct task_struct *p, int wake_flags)
{
    struct task_struct *curr = rq->curr;
    struct sched_entity *se = &curr->se, *pse = &p->se;

    if (unlikely(se == pse))
        return;
    if (throttled_hierarchy(cfs_rq_of(pse)))
        return;
    if (test_tsk_need_resched(curr))
        return;

    // An idle-policy task gives way to any other at once.
    if (unlikely(task_has_idle_policy(curr)) && likely(!task_has_idle_policy(p)))
        goto preempt;
    // Batch and idle tasks never preempt on wake-up.
    if (unlikely(p->policy != SCHED_NORMAL))
        return;

    find_matching_se(&se, &pse);
    WARN_ON_ONCE(!pse);
    {
        int cse_is_idle = se_is_idle(se), pse_is_idle = se_is_idle(pse);
        if (cse_is_idle && !pse_is_idle)
            goto preempt;
        if (cse_is_idle != pse_is_idle)
            return;
    }

    {
        struct cfs_rq *cfs_rq = cfs_rq_of(se);
        update_curr(cfs_rq);
        // The woken entity preempts if the pick would choose it now.
        if (pick_eevdf(cfs_rq) == pse)
            goto preempt;
    }
    return;

preempt:
    resched_curr(rq);
}

static void yield_task_fair(struct rq *rq)
{
    struct task_struct *curr = rq->curr;
    struct cfs_rq *cfs_rq = task_cfs_rq(curr);
    struct sched_entity *se = &curr->se;

    // Alone: nobody to yield to.
    if (unlikely(rq->nr_running == 1))
        return;
    clear_buddies(cfs_rq, se);
    update_rq_clock(rq);
    update_curr(cfs_rq);
    // The schedule that follows need not read the clock again.
    rq->clock_update_flags |= RQCF_REQ_SKIP;
    se->deadline += calc_delta_fair(se->slice, se);
}

static bool yield_to_task_fair(struct rq *rq, struct task_struct *p)
{
    struct sched_entity *se = &p->se;

    if (!se->on_rq || throttled_hierarchy(cfs_rq_of(se)))
        return false;
    set_next_buddy(se);
    yield_task_fair(rq);
    return true;
}

// ---- The tick, fork, class and priority changes ----

static void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued)
{
    struct sched_entity *se = &curr->se;

    for_each_sched_entity(se) {
        struct cfs_rq *cfs_rq = cfs_rq_of(se);
        update_curr(cfs_rq);
        update_load_avg(cfs_rq, se, UPDATE_TG);
        update_cfs_group(se);
        if (queued)
            resched_curr(rq);
    }
    update_misfit_status(curr, rq);
}

// The child is placed on the parent's queue with half a slice.
static void task_fork_fair(struct task_struct *p)
{
    struct sched_entity *se = &p->se;
    struct rq *rq = this_rq();

    raw_spin_rq_lock(rq);
    update_rq_clock(rq);
    struct cfs_rq *cfs_rq = task_cfs_rq(current);
    if (!cfs_rq || current->sched_class != &fair_sched_class)
        cfs_rq = &rq->cfs;
    if (cfs_rq->curr)
        update_curr(cfs_rq);
    se->cfs_rq = cfs_rq;
    place_entity(cfs_rq, se, ENQUEUE_INITIAL);
    raw_spin_rq_unlock(rq);
}

static void task_dead_fair(struct task_struct *p)
{
    if (p->se.cfs_rq)
        remove_entity_load_avg(&p->se);
}

static void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio)
{
    if (!task_on_rq_queued(p))
        return;
    if (rq->cfs.nr_running == 1)
        return;
    // A task whose priority got worse gives up the CPU.
    if (task_current(rq, p)) {
        if (p->prio > oldprio)
            resched_curr(rq);
    } else {
        check_preempt_curr(rq, p, 0);
    }
}

static void switched_from_fair(struct rq *rq, struct task_struct *p) { detach_entity_cfs_rq(&p->se); }

static void switched_to_fair(struct rq *rq, struct task_struct *p)
{
    if (!p->se.cfs_rq)
        p->se.cfs_rq = &rq->cfs;
    attach_entity_cfs_rq(&p->se);
    if (task_on_rq_queued(p)) {
        if (task_current(rq, p))
            resched_curr(rq);
        else
            check_preempt_curr(rq, p, 0);
    }
}

// Called from set_task_cpu: the task's load leaves its old CPU.
static void migrate_task_rq_fair(struct task_struct *p, int new_cpu)
{
    struct sched_entity *se = &p->se;

    if (!task_on_rq_migrating(p) && se->cfs_rq) {
        remove_entity_load_avg(se);
        migrate_se_pelt_lag(se);
    }
    // The first enqueue on the new CPU attaches it there.
    se->avg.last_update_time = 0;
    se->cfs_rq = &cpu_rq(new_cpu)->cfs;
}

static unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *task)
{
    // Truncated to 32 bits, then to whole ticks.
    if (!rq->cfs.load.weight)
        return 0;
    return (u32)task->se.slice / (NSEC_PER_SEC / HZ);
}

// The base slice scales with the number of CPUs: recomputed as they come
// and go.
static void rq_online_fair(struct rq *rq) { update_sysctl(); }
static void rq_offline_fair(struct rq *rq) { update_sysctl(); }

const struct sched_class fair_sched_class = {
    .rank = 3,
    .enqueue_task = enqueue_task_fair,
    .dequeue_task = dequeue_task_fair,
    .yield_task = yield_task_fair,
    .yield_to_task = yield_to_task_fair,
    .check_preempt_curr = check_preempt_wakeup,
    .pick_next_task = __pick_next_task_fair,
    .put_prev_task = put_prev_task_fair,
    .set_next_task = set_next_task_fair,
    .balance = balance_fair,
    .select_task_rq = select_task_rq_fair,
    .pick_task = pick_task_fair,
    .migrate_task_rq = migrate_task_rq_fair,
    .set_cpus_allowed = set_cpus_allowed_common,
    .rq_online = rq_online_fair,
    .rq_offline = rq_offline_fair,
    .task_tick = task_tick_fair,
    .task_fork = task_fork_fair,
    .task_dead = task_dead_fair,
    .switched_from = switched_from_fair,
    .switched_to = switched_to_fair,
    .prio_changed = prio_changed_fair,
    .get_rr_interval = get_rr_interval_fair,
    .update_curr = update_curr_fair,
};
