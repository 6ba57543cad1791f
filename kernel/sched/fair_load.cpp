// Load tracking of the fair class: keeping the entities' and queues'
// decaying averages consistent as entities join, leave and migrate, the
// decay of blocked load on idle CPUs, the utilisation estimate of tasks,
// and the utilisation and hierarchical-load queries of other code. Only
// the root task group exists: every task entity sits on its CPU's root
// queue.
#include "sched.h"
#include "external.h"
#include "fair.h"
#include "pelt.h"
#include "topology.h"
#include "balance.h"
#include <norix/init.h>
#include <norix/kstrtox.h>
#include <norix/printk.h>
#include <norix/rculist.h>
#include <norix/math64.h>

int sched_thermal_decay_shift;

static int __init setup_sched_thermal_decay_shift(char *str)
{
    int shift = 0;

    if (kstrtoint(str, 0, &shift))
        pr_warn("Unable to set scheduler thermal pressure decay shift parameter\n");
    sched_thermal_decay_shift = clamp(shift, 0, 10);
    return 1;
}
__setup("sched_thermal_decay_shift=", setup_sched_thermal_decay_shift);

// ---- Clocks and the copy protocol ----

u64 cfs_rq_clock_pelt(struct cfs_rq *cfs_rq)
{
    if (unlikely(cfs_rq->throttle_count))
        return cfs_rq->throttled_clock_pelt - cfs_rq->throttled_clock_pelt_time;
    return rq_clock_pelt(cfs_rq->rq) - cfs_rq->throttled_clock_pelt_time;
}

u64 cfs_rq_last_update_time(struct cfs_rq *cfs_rq)
{
    u64 last_update_time, copy;
    do {
        copy = READ_ONCE(cfs_rq->last_update_time_copy);
        smp_rmb();
        last_update_time = READ_ONCE(cfs_rq->avg.last_update_time);
    } while (last_update_time != copy);
    return last_update_time;
}

// The frequency governor hears of utilisation changes of a CPU's root
// queue.
static inline void cfs_rq_util_change(struct cfs_rq *cfs_rq, int flags)
{
    struct rq *rq = cfs_rq->rq;
    if (cfs_rq == &rq->cfs)
        cpufreq_update_util(rq, flags);
}

// Only the root group exists, and its queues report to no group total.
static inline void update_tg_load_avg(struct cfs_rq *cfs_rq) {}

// ---- Adding and taking away ----

// Subtract, never below 0.
#define sub_positive(ptr, val)                                                               \
    do {                                                                                     \
        __typeof__(ptr) __ptr = (ptr);                                                       \
        __typeof__(*__ptr) __val = (val);                                                    \
        __typeof__(*__ptr) __res = *__ptr;                                                   \
        *__ptr = __res > __val ? __res - __val : 0;                                          \
    } while (0)

// A sum is never below what its average implies for the smallest divider.
#define lsub_positive_floor(sum, avg)                                                        \
    do {                                                                                     \
        (sum) = max_t(u32, (u32)(sum), (u32)((avg) * PELT_MIN_DIVIDER));                      \
    } while (0)

void enqueue_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    cfs_rq->avg.load_avg += se->avg.load_avg;
    cfs_rq->avg.load_sum += se->load.weight * se->avg.load_sum;
}

void dequeue_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    sub_positive(&cfs_rq->avg.load_avg, se->avg.load_avg);
    sub_positive(&cfs_rq->avg.load_sum, se->load.weight * se->avg.load_sum);
    cfs_rq->avg.load_sum = max_t(u32, (u32)cfs_rq->avg.load_sum, (u32)(cfs_rq->avg.load_avg * PELT_MIN_DIVIDER));
}

static inline void add_tg_cfs_propagate(struct cfs_rq *cfs_rq, long runnable_sum)
{
    cfs_rq->propagate = 1;
    cfs_rq->prop_runnable_sum += runnable_sum;
}

void attach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    u32 divider = get_pelt_divider(&cfs_rq->avg);

    // The entity's decay window lines up with the queue's.
    se->avg.last_update_time = cfs_rq->avg.last_update_time;
    se->avg.period_contrib = cfs_rq->avg.period_contrib;
    se->avg.util_sum = (u32)(se->avg.util_avg * divider);
    se->avg.runnable_sum = se->avg.runnable_avg * divider;
    se->avg.load_sum = se->avg.load_avg * divider;
    if (se->load.weight < se->avg.load_sum)
        se->avg.load_sum = div_u64(se->avg.load_sum, (u32)se->load.weight);
    else
        se->avg.load_sum = 1;

    enqueue_load_avg(cfs_rq, se);
    cfs_rq->avg.util_avg += se->avg.util_avg;
    cfs_rq->avg.util_sum += se->avg.util_sum;
    cfs_rq->avg.runnable_avg += se->avg.runnable_avg;
    cfs_rq->avg.runnable_sum += se->avg.runnable_sum;
    add_tg_cfs_propagate(cfs_rq, (long)se->avg.load_sum);
    cfs_rq_util_change(cfs_rq, 0);
}

void detach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    dequeue_load_avg(cfs_rq, se);
    sub_positive(&cfs_rq->avg.util_avg, se->avg.util_avg);
    sub_positive(&cfs_rq->avg.util_sum, se->avg.util_sum);
    lsub_positive_floor(cfs_rq->avg.util_sum, cfs_rq->avg.util_avg);
    sub_positive(&cfs_rq->avg.runnable_avg, se->avg.runnable_avg);
    sub_positive(&cfs_rq->avg.runnable_sum, se->avg.runnable_sum);
    cfs_rq->avg.runnable_sum =
        max_t(u32, (u32)cfs_rq->avg.runnable_sum, (u32)(cfs_rq->avg.runnable_avg * PELT_MIN_DIVIDER));
    add_tg_cfs_propagate(cfs_rq, -(long)se->avg.load_sum);
    cfs_rq_util_change(cfs_rq, 0);
}

// Takes off the load of entities that left without the lock (rare: kept
// out of the inline update below).
static noinline void take_removed_load(struct cfs_rq *cfs_rq)
{
    unsigned long removed_load, removed_util, removed_runnable;
    struct sched_avg *sa = &cfs_rq->avg;
    u32 divider = get_pelt_divider(&cfs_rq->avg);

    raw_spin_lock(&cfs_rq->removed.lock);
    removed_util = cfs_rq->removed.util_avg;
    removed_load = cfs_rq->removed.load_avg;
    removed_runnable = cfs_rq->removed.runnable_avg;
    cfs_rq->removed.util_avg = cfs_rq->removed.load_avg = cfs_rq->removed.runnable_avg = 0;
    cfs_rq->removed.nr = 0;
    raw_spin_unlock(&cfs_rq->removed.lock);

    sub_positive(&sa->load_avg, removed_load);
    sub_positive(&sa->load_sum, (u64)removed_load * divider);
    sa->load_sum = max_t(u32, (u32)sa->load_sum, (u32)(sa->load_avg * PELT_MIN_DIVIDER));

    sub_positive(&sa->util_avg, removed_util);
    sub_positive(&sa->util_sum, (u32)(removed_util * divider));
    lsub_positive_floor(sa->util_sum, sa->util_avg);

    sub_positive(&sa->runnable_avg, removed_runnable);
    sub_positive(&sa->runnable_sum, (u64)removed_runnable * divider);
    sa->runnable_sum = max_t(u32, (u32)sa->runnable_sum, (u32)(sa->runnable_avg * PELT_MIN_DIVIDER));

    add_tg_cfs_propagate(cfs_rq, -(long)(((u64)removed_runnable * divider) >> SCHED_CAPACITY_SHIFT));
}

// Takes off removed load, then brings the queue's signal up to now;
// returns whether anything changed.
static inline int update_cfs_rq_load_avg(u64 now, struct cfs_rq *cfs_rq)
{
    struct sched_avg *sa = &cfs_rq->avg;
    int decayed = 0;

    if (cfs_rq->removed.nr) {
        take_removed_load(cfs_rq);
        decayed = 1;
    }

    if (!pelt_update_due(now, sa)) {
        if (!decayed)
            return 0; // untouched: the copy already matches
    } else if (!pelt_accumulate_in_period(now, sa, cfs_rq->load.weight, cfs_rq->h_nr_running,
                                          cfs_rq->curr != nullptr)) {
        decayed |= __update_load_avg_cfs_rq(now, cfs_rq);
    }
    smp_wmb();
    cfs_rq->last_update_time_copy = sa->last_update_time;
    return decayed;
}

// A group entity takes up its queue's change; a task has nothing below it.
static int propagate_entity_load_avg(struct sched_entity *se)
{
    if (entity_is_task(se))
        return 0;
    struct cfs_rq *gcfs_rq = se->my_q;
    if (!gcfs_rq->propagate)
        return 0;
    gcfs_rq->propagate = 0;
    add_tg_cfs_propagate(se->cfs_rq, gcfs_rq->prop_runnable_sum);
    // Group entities exist only with task groups below the root.
    return 1;
}

void update_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
    u64 now = cfs_rq_clock_pelt(cfs_rq);
    int decayed;

    if (se->avg.last_update_time && !(flags & SKIP_AGE_LOAD) && pelt_update_due(now, &se->avg) &&
        !pelt_accumulate_in_period(now, &se->avg, !!se->on_rq, se_runnable(se), cfs_rq->curr == se))
        __update_load_avg_se(now, cfs_rq, se);

    decayed = update_cfs_rq_load_avg(now, cfs_rq);
    decayed |= propagate_entity_load_avg(se);

    if (!se->avg.last_update_time && (flags & DO_ATTACH)) {
        // New, or arrived from another CPU.
        attach_entity_load_avg(cfs_rq, se);
        update_tg_load_avg(cfs_rq);
    } else if (flags & DO_DETACH) {
        detach_entity_load_avg(cfs_rq, se);
        update_tg_load_avg(cfs_rq);
    } else if (decayed) {
        cfs_rq_util_change(cfs_rq, 0);
        if (flags & UPDATE_TG)
            update_tg_load_avg(cfs_rq);
    }
}

// The queue's part of update_load_avg would find nothing to do: its signal
// is within one unit of this clock and, unless load removed on another CPU
// came in meanwhile, nothing changed it; a task has nothing to propagate.
// Only the entity's own signal is left.
void update_load_avg_next(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    u64 now = cfs_rq_clock_pelt(cfs_rq);

    if (unlikely(READ_ONCE(cfs_rq->removed.nr) || !entity_is_task(se) || pelt_update_due(now, &cfs_rq->avg))) {
        update_load_avg(cfs_rq, se, UPDATE_TG);
        return;
    }
    if (se->avg.last_update_time && pelt_update_due(now, &se->avg) &&
        !pelt_accumulate_in_period(now, &se->avg, !!se->on_rq, se_runnable(se), cfs_rq->curr == se))
        __update_load_avg_se(now, cfs_rq, se);
}

// Brings a blocked entity's averages up to its queue's last update.
void sync_entity_load_avg(struct sched_entity *se)
{
    struct cfs_rq *cfs_rq = se->cfs_rq;
    // Never queued: nothing to age.
    if (!cfs_rq)
        return;
    __update_load_avg_blocked_se(cfs_rq_last_update_time(cfs_rq), se);
}

// Drops an entity's load from its queue without the queue's run-queue
// lock: the queue subtracts it at its next update.
void remove_entity_load_avg(struct sched_entity *se)
{
    struct cfs_rq *cfs_rq = se->cfs_rq;
    unsigned long flags;

    sync_entity_load_avg(se);
    raw_spin_lock_irqsave(&cfs_rq->removed.lock, flags);
    ++cfs_rq->removed.nr;
    cfs_rq->removed.util_avg += se->avg.util_avg;
    cfs_rq->removed.load_avg += se->avg.load_avg;
    cfs_rq->removed.runnable_avg += se->avg.runnable_avg;
    raw_spin_unlock_irqrestore(&cfs_rq->removed.lock, flags);
}

// ---- Whole entities ----

// The change of an entity's queue travels up the hierarchy.
static void propagate_entity_cfs_rq(struct sched_entity *se)
{
    struct cfs_rq *cfs_rq = se->cfs_rq;

    if (cfs_rq->throttled)
        return;
    if (!cfs_rq->throttle_count)
        list_add_leaf_cfs_rq(cfs_rq);
    for (se = se->parent; se; se = se->parent) {
        cfs_rq = se->cfs_rq;
        update_load_avg(cfs_rq, se, UPDATE_TG);
        if (cfs_rq->throttled)
            break;
        if (!cfs_rq->throttle_count)
            list_add_leaf_cfs_rq(cfs_rq);
    }
}

void attach_entity_cfs_rq(struct sched_entity *se)
{
    struct cfs_rq *cfs_rq = se->cfs_rq;

    update_load_avg(cfs_rq, se, 0);
    attach_entity_load_avg(cfs_rq, se);
    update_tg_load_avg(cfs_rq);
    propagate_entity_cfs_rq(se);
}

void detach_entity_cfs_rq(struct sched_entity *se)
{
    struct cfs_rq *cfs_rq = se->cfs_rq;

    // Never attached: new and not yet woken, or waiting on a remote wake
    // list.
    if (!se->avg.last_update_time)
        return;
    update_load_avg(cfs_rq, se, 0);
    detach_entity_load_avg(cfs_rq, se);
    update_tg_load_avg(cfs_rq);
    propagate_entity_cfs_rq(se);
}

// ---- The leaf list ----

// Returns whether the list is consistent afterwards (no branch waits for
// its parent).
bool list_add_leaf_cfs_rq(struct cfs_rq *cfs_rq)
{
    struct rq *rq = cfs_rq->rq;

    if (cfs_rq->on_list)
        return rq->tmp_alone_branch == &rq->leaf_cfs_rq_list;
    cfs_rq->on_list = 1;

    // The root group's queue goes at the tail: parents after children.
    // (Group queues below the root do not exist yet.)
    list_add_tail_rcu(&cfs_rq->leaf_cfs_rq_list, &rq->leaf_cfs_rq_list);
    rq->tmp_alone_branch = &rq->leaf_cfs_rq_list;
    return true;
}

void list_del_leaf_cfs_rq(struct cfs_rq *cfs_rq)
{
    if (!cfs_rq->on_list)
        return;
    struct rq *rq = cfs_rq->rq;
    if (rq->tmp_alone_branch == &cfs_rq->leaf_cfs_rq_list)
        rq->tmp_alone_branch = cfs_rq->leaf_cfs_rq_list.prev;
    list_del_rcu(&cfs_rq->leaf_cfs_rq_list);
    cfs_rq->on_list = 0;
}

static inline bool cfs_rq_is_decayed(struct cfs_rq *cfs_rq)
{
    return !cfs_rq->load.weight && !cfs_rq->avg.load_sum && !cfs_rq->avg.util_sum && !cfs_rq->avg.runnable_sum;
}

// ---- Blocked load on idle CPUs ----

static bool others_have_blocked(struct rq *rq)
{
    return READ_ONCE(rq->avg_rt.util_avg) || READ_ONCE(rq->avg_dl.util_avg) || READ_ONCE(rq->avg_thermal.load_avg);
}

static bool __update_blocked_others(struct rq *rq, bool *done)
{
    const struct sched_class *curr_class = rq->curr->sched_class;
    u64 now = rq_clock_pelt(rq);
    unsigned long thermal_pressure = arch_scale_thermal_pressure(rq->cpu);

    bool decayed = update_rt_rq_load_avg(now, rq, curr_class == &rt_sched_class) |
                   update_dl_rq_load_avg(now, rq, curr_class == &dl_sched_class) |
                   update_thermal_load_avg(rq_clock_task(rq) >> sched_thermal_decay_shift, rq, thermal_pressure);
    if (others_have_blocked(rq))
        *done = false;
    return decayed;
}

static bool __update_blocked_fair(struct rq *rq, bool *done)
{
    struct list_head *node, *next;
    bool decayed = false;

    // The list's head lies in the run queue, not in a queue.
    list_for_each_safe(node, next, &rq->leaf_cfs_rq_list) {
        struct cfs_rq *cfs_rq = list_entry(node, struct cfs_rq, leaf_cfs_rq_list);
        if (update_cfs_rq_load_avg(cfs_rq_clock_pelt(cfs_rq), cfs_rq)) {
            update_tg_load_avg(cfs_rq);
            if (cfs_rq->nr_running == 0)
                update_idle_cfs_rq_clock_pelt(cfs_rq);
            if (cfs_rq == &rq->cfs)
                decayed = true;
        }
        // The root queue has no children and no group entity.
        if (cfs_rq_is_decayed(cfs_rq))
            list_del_leaf_cfs_rq(cfs_rq);
        if (cfs_rq->avg.load_avg || cfs_rq->avg.util_avg)
            *done = false;
    }
    return decayed;
}

void update_blocked_averages(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    bool decayed = false, done = true;
    unsigned long flags;

    raw_spin_rq_lock_irqsave(rq, flags);
    rq->last_blocked_load_update_tick = jiffies;
    update_rq_clock(rq);
    decayed |= __update_blocked_others(rq, &done);
    decayed |= __update_blocked_fair(rq, &done);
    if (done)
        rq->has_blocked_load = 0;
    if (decayed)
        cpufreq_update_util(rq, 0);
    raw_spin_rq_unlock_irqrestore(rq, flags);
}

// ---- Hierarchical load ----

// The task's share of its CPU's root-queue load (cached per jiffy).
unsigned long task_h_load(struct task_struct *p)
{
    struct cfs_rq *cfs_rq = p->se.cfs_rq;
    u64 now = jiffies;

    if (cfs_rq->last_h_load_update != now) {
        // With only the root group every task queue is a root queue.
        cfs_rq->h_load = cfs_rq->avg.load_avg;
        cfs_rq->last_h_load_update = now;
        cfs_rq->h_load_next = nullptr;
    }
    return (unsigned long)div64_u64((u64)p->se.avg.load_avg * cfs_rq->h_load, cfs_rq->avg.load_avg + 1);
}

// ---- Utilisation ----

static inline unsigned long _task_util_est(struct task_struct *p)
{
    struct util_est ue = p->se.avg.util_est;
    return max(ue.ewma, ue.enqueued & ~UTIL_AVG_UNCHANGED);
}

static inline unsigned long task_util(struct task_struct *p) { return READ_ONCE(p->se.avg.util_avg); }

unsigned long task_util_est(struct task_struct *p) { return max(task_util(p), _task_util_est(p)); }

unsigned long cpu_util(int cpu, struct task_struct *p, int dst_cpu, int boost)
{
    struct cfs_rq *cfs_rq = &cpu_rq(cpu)->cfs;
    unsigned long util = READ_ONCE(cfs_rq->avg.util_avg);

    if (boost)
        util = max(util, READ_ONCE(cfs_rq->avg.runnable_avg));

    // The task leaves this CPU, or arrives on it.
    if (p && (int)task_cpu(p) == cpu && dst_cpu != cpu)
        sub_positive(&util, task_util(p));
    else if (p && (int)task_cpu(p) != cpu && dst_cpu == cpu)
        util += task_util(p);

    unsigned long runnable = READ_ONCE(cfs_rq->avg.util_est.enqueued);
    if (dst_cpu == cpu)
        runnable += _task_util_est(p);
    else if (p && unlikely(task_on_rq_queued(p) || current == p))
        sub_positive(&runnable, _task_util_est(p));
    util = max(util, runnable);

    return min(util, cpu_rq(cpu)->cpu_capacity_orig);
}

unsigned long cpu_util_cfs(int cpu) { return cpu_util(cpu, nullptr, -1, 0); }
unsigned long cpu_util_cfs_boost(int cpu) { return cpu_util(cpu, nullptr, -1, 1); }

unsigned long cpu_util_without(int cpu, struct task_struct *p)
{
    // A task elsewhere or never attached takes nothing from this CPU.
    if ((int)task_cpu(p) != cpu || !READ_ONCE(p->se.avg.last_update_time))
        p = nullptr;
    return cpu_util(cpu, p, -1, 0);
}

// ---- Utilisation estimate ----

void util_est_enqueue(struct cfs_rq *cfs_rq, struct task_struct *p)
{
    unsigned int enqueued = cfs_rq->avg.util_est.enqueued;
    enqueued += (unsigned int)_task_util_est(p);
    WRITE_ONCE(cfs_rq->avg.util_est.enqueued, enqueued);
}

void util_est_dequeue(struct cfs_rq *cfs_rq, struct task_struct *p)
{
    unsigned int enqueued = cfs_rq->avg.util_est.enqueued;
    enqueued -= min_t(unsigned int, enqueued, (unsigned int)_task_util_est(p));
    WRITE_ONCE(cfs_rq->avg.util_est.enqueued, enqueued);
}

#define UTIL_EST_MARGIN (SCHED_CAPACITY_SCALE / 100)

static inline bool within_margin(int value, int margin) { return (unsigned int)(value + margin - 1) < (2 * margin - 1); }

void util_est_update(struct cfs_rq *cfs_rq, struct task_struct *p, bool task_sleep)
{
    // Only a task going to sleep updates its estimate.
    if (!task_sleep)
        return;

    struct util_est ue = p->se.avg.util_est;
    // Unchanged since it was enqueued: nothing to learn.
    if (ue.enqueued & UTIL_AVG_UNCHANGED)
        return;

    unsigned int last_enqueued_diff = ue.enqueued;
    ue.enqueued = (unsigned int)task_util(p);
    if (ue.ewma < ue.enqueued) {
        ue.ewma = ue.enqueued;
        goto done;
    }

    {
        last_enqueued_diff -= ue.enqueued;
        int last_ewma_diff = (int)ue.enqueued - (int)ue.ewma;
        if (within_margin(last_ewma_diff, UTIL_EST_MARGIN)) {
            if (!within_margin((int)last_enqueued_diff, UTIL_EST_MARGIN))
                goto done;
            return;
        }
        if (task_util(p) > cpu_rq(cfs_rq->rq->cpu)->cpu_capacity_orig)
            return;
        // ewma += (sample - ewma) / 4, in fixed point.
        ue.ewma <<= UTIL_EST_WEIGHT_SHIFT;
        ue.ewma = (unsigned int)((int)ue.ewma + last_ewma_diff);
        ue.ewma >>= UTIL_EST_WEIGHT_SHIFT;
    }
done:
    ue.enqueued |= UTIL_AVG_UNCHANGED;
    WRITE_ONCE(p->se.avg.util_est.ewma, ue.ewma);
    WRITE_ONCE(p->se.avg.util_est.enqueued, ue.enqueued);
}

// ---- New tasks ----

void init_entity_runnable_average(struct sched_entity *se)
{
    struct sched_avg *sa = &se->avg;

    memset(sa, 0, sizeof(*sa));
    // A new task counts as heavy until its history says otherwise; group
    // entities start empty.
    if (entity_is_task(se))
        sa->load_avg = scale_load_down(se->load.weight);
}

void post_init_entity_util_avg(struct task_struct *p)
{
    struct sched_entity *se = &p->se;
    struct cfs_rq *cfs_rq = se->cfs_rq = &task_rq(p)->cfs;
    struct sched_avg *sa = &se->avg;
    long cpu_scale = (long)arch_scale_cpu_capacity(cfs_rq->rq->cpu);
    long cap = (cpu_scale - (long)cfs_rq->avg.util_avg) / 2;

    if (p->sched_class != &fair_sched_class) {
        // A later switch to the fair class attaches it at this time.
        se->avg.last_update_time = cfs_rq_clock_pelt(cfs_rq);
        return;
    }
    if (cap > 0) {
        if (cfs_rq->avg.util_avg != 0) {
            sa->util_avg = (unsigned long)div64_u64((u64)cfs_rq->avg.util_avg * se->load.weight,
                                                    cfs_rq->avg.load_avg + 1);
            if (sa->util_avg > (unsigned long)cap)
                sa->util_avg = (unsigned long)cap;
        } else {
            sa->util_avg = (unsigned long)cap;
        }
    }
    sa->runnable_avg = sa->util_avg;
}

// Ages the averages of an entity that changes queue to the old queue's
// time, then starts it at the new one's.
void set_task_rq_fair(struct sched_entity *se, struct cfs_rq *prev, struct cfs_rq *next)
{
    if (!se->avg.last_update_time || !prev)
        return;
    u64 p_last_update_time = cfs_rq_last_update_time(prev);
    u64 n_last_update_time = cfs_rq_last_update_time(next);
    __update_load_avg_blocked_se(p_last_update_time, se);
    se->avg.last_update_time = n_last_update_time;
}

// A task waking on another CPU left its old CPU idle for a while, and that
// CPU's clock has not been updated since: estimate the PELT time it missed
// and decay the task's averages to it, so that it arrives with its real
// blocked load.
void migrate_se_pelt_lag(struct sched_entity *se)
{
    u64 throttled = 0, now, lut;
    struct cfs_rq *cfs_rq = se->cfs_rq;
    struct rq *rq = cfs_rq->rq;
    bool is_idle;

    if (load_avg_is_decayed(&se->avg))
        return;

    rcu_read_lock();
    is_idle = is_idle_task(READ_ONCE(rq->curr));
    rcu_read_unlock();
    // A busy CPU's clock is current enough.
    if (!is_idle)
        return;

    do {
        lut = READ_ONCE(cfs_rq->throttled_pelt_idle_copy);
        smp_rmb();
        throttled = READ_ONCE(cfs_rq->throttled_pelt_idle);
    } while (throttled != lut);
    // Throttled: its PELT clock is frozen.
    if (throttled == U64_MAX)
        return;

    u64 now_copy;
    do {
        now_copy = READ_ONCE(rq->clock_pelt_idle_copy);
        smp_rmb();
        now = READ_ONCE(rq->clock_pelt_idle);
    } while (now != now_copy);
    smp_rmb();
    lut = cfs_rq_last_update_time(cfs_rq);

    now -= throttled;
    if (now < lut) {
        now = lut;
    } else {
        u64 idle_copy, idle;
        do {
            idle_copy = READ_ONCE(rq->clock_idle_copy);
            smp_rmb();
            idle = READ_ONCE(rq->clock_idle);
        } while (idle != idle_copy);
        now += sched_clock_cpu(rq->cpu) - idle;
    }
    __update_load_avg_blocked_se(now, se);
}

// ---- CPU capacity ----

// What the real-time and deadline classes and thermal capping leave of the
// CPU to the fair class.
void update_cpu_capacity(struct sched_domain *sd, int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long max = arch_scale_cpu_capacity(cpu);
    unsigned long used = READ_ONCE(rq->avg_rt.util_avg) + READ_ONCE(rq->avg_dl.util_avg) +
                         READ_ONCE(rq->avg_thermal.load_avg);
    unsigned long capacity = (max && used < max) ? max - used : 1;

    rq->cpu_capacity_orig = max;
    rq->cpu_capacity = capacity;
    struct sched_group *sdg = sd->groups;
    sdg->sgc->capacity = capacity;
    sdg->sgc->min_capacity = capacity;
    sdg->sgc->max_capacity = capacity;
}
