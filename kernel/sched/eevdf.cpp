// The EEVDF entity queue of the fair class: virtual time, the weighted
// average V, lag, eligibility and the earliest-eligible-deadline pick.
//
// An entity is eligible when its virtual runtime is not past V, the
// weighted average virtual runtime of the queue: it has received no more
// than its share. Among the eligible entities the one with the earliest
// virtual deadline runs. The tree is ordered by vruntime; each node also
// keeps the smallest deadline in its subtree, so that the pick follows one
// path from the root.
#include "sched.h"
#include <norix/bitops.h>
#include <norix/bug.h>
#include <norix/cpumask.h>
#include <norix/kernel.h>
#include <norix/log2.h>
#include <norix/math64.h>
#include <norix/printk.h>
#include <norix/rbtree_augmented.h>
#include <asm/barrier.h>

unsigned int sysctl_sched_base_slice = 750000;
static unsigned int normalized_sysctl_sched_base_slice = 750000;
enum sched_tunable_scaling sysctl_sched_tunable_scaling = SCHED_TUNABLESCALING_LOG;

#define WMULT_CONST (~0U)
#define WMULT_SHIFT 32

// ---- Weights -----------------------------------------------------------

static void __update_inv_weight(struct load_weight *lw)
{
    if (lw->inv_weight)
        return;
    if (!lw->weight)
        lw->inv_weight = WMULT_CONST;
    else
        lw->inv_weight = WMULT_CONST / lw->weight;
}

// delta * weight / lw->weight, as a multiplication by the cached inverse
// and a shift, keeping the factor within 32 bits.
u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw)
{
    u64 fact;
    u32 fact_hi;
    int shift = WMULT_SHIFT;

    __update_inv_weight(lw);
    fact = mul_u32_u32((u32)weight, lw->inv_weight);
    fact_hi = (u32)(fact >> 32);
    if (fact_hi) {
        int fs = fls(fact_hi);
        shift -= fs;
        fact >>= fs;
    }
    return mul_u64_u32_shr(delta_exec, (u32)fact, shift);
}

// Real time to the entity's virtual time.
u64 calc_delta_fair(u64 delta, struct sched_entity *se)
{
    if (se->load.weight != NICE_0_LOAD)
        delta = __calc_delta(delta, NICE_0_LOAD, &se->load);
    return delta;
}

// ---- V and lag ---------------------------------------------------------

static inline s64 entity_key(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    return (s64)(se->vruntime - cfs_rq->min_vruntime);
}

static void avg_vruntime_add(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    unsigned long weight = se->load.weight;
    cfs_rq->avg_vruntime += entity_key(cfs_rq, se) * (s64)weight;
    cfs_rq->avg_load += weight;
}

static void avg_vruntime_sub(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    unsigned long weight = se->load.weight;
    cfs_rq->avg_vruntime -= entity_key(cfs_rq, se) * (s64)weight;
    cfs_rq->avg_load -= weight;
}

// The keys shrink by delta when min_vruntime advances by it.
static inline void avg_vruntime_update(struct cfs_rq *cfs_rq, s64 delta)
{
    cfs_rq->avg_vruntime -= (s64)cfs_rq->avg_load * delta;
}

// The weighted sum and the total weight, the running entity included.
static void vruntime_sums(struct cfs_rq *cfs_rq, s64 *avg, s32 *load)
{
    struct sched_entity *curr = cfs_rq->curr;

    *avg = cfs_rq->avg_vruntime;
    *load = (s32)cfs_rq->avg_load;
    if (curr && curr->on_rq) {
        unsigned long weight = curr->load.weight;
        *avg += entity_key(cfs_rq, curr) * (s64)weight;
        *load += weight;
    }
}

u64 avg_vruntime(struct cfs_rq *cfs_rq)
{
    s64 avg;
    s32 load;

    vruntime_sums(cfs_rq, &avg, &load);
    if (load) {
        // Floor, not truncation toward zero: V must never lie to the
        // right of the true average. A power-of-two total (one task, or
        // two or four of equal weight) floors by an arithmetic shift.
        if (is_power_of_2((u32)load)) {
            avg >>= __ffs((u32)load);
        } else {
            if (avg < 0)
                avg -= (load - 1);
            avg = div_s64(avg, load);
        }
    }
    return cfs_rq->min_vruntime + avg;
}

// v(se) <= V, without the division: avg >= key(se) * load, with the sums
// of vruntime_sums.
static inline bool eligible_against(struct cfs_rq *cfs_rq, struct sched_entity *se, s64 avg, s32 load)
{
    return avg >= entity_key(cfs_rq, se) * load;
}

int entity_eligible(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    s64 avg;
    s32 load;

    vruntime_sums(cfs_rq, &avg, &load);
    return eligible_against(cfs_rq, se, avg, load);
}

static inline s64 entity_lag(u64 avruntime, struct sched_entity *se)
{
    s64 vlag = (s64)(avruntime - se->vruntime);
    s64 limit = (s64)calc_delta_fair(max_t(u64, 2 * se->slice, 10000000ULL), se);
    return clamp(vlag, -limit, limit);
}

void update_entity_lag(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    WARN_ON_ONCE(!se->on_rq);
    se->vlag = entity_lag(avg_vruntime(cfs_rq), se);
}

static inline u64 min_vruntime_of(u64 min_vruntime, u64 vruntime)
{
    return (s64)(vruntime - min_vruntime) < 0 ? vruntime : min_vruntime;
}

static inline u64 max_vruntime_of(u64 max_vruntime, u64 vruntime)
{
    return (s64)(vruntime - max_vruntime) > 0 ? vruntime : max_vruntime;
}

static inline struct sched_entity *__node_2_se(struct rb_node *node)
{
    return rb_entry(node, struct sched_entity, run_node);
}

void update_min_vruntime(struct cfs_rq *cfs_rq)
{
    struct sched_entity *se = __pick_first_entity(cfs_rq);
    struct sched_entity *curr = cfs_rq->curr;
    u64 vruntime = cfs_rq->min_vruntime;

    if (curr) {
        if (curr->on_rq)
            vruntime = curr->vruntime;
        else
            curr = nullptr;
    }
    if (se) {
        if (!curr)
            vruntime = se->vruntime;
        else
            vruntime = min_vruntime_of(vruntime, se->vruntime);
    }

    // Never backwards.
    u64 next = max_vruntime_of(cfs_rq->min_vruntime, vruntime);
    avg_vruntime_update(cfs_rq, (s64)(next - cfs_rq->min_vruntime));
    cfs_rq->min_vruntime = next;
    smp_wmb();
    cfs_rq->min_vruntime_copy = next;
}

// ---- The tree ----------------------------------------------------------

static inline bool entity_before(const struct sched_entity *a, const struct sched_entity *b)
{
    return (s64)(a->vruntime - b->vruntime) < 0;
}

static inline bool __entity_less(struct rb_node *a, const struct rb_node *b)
{
    return entity_before(__node_2_se(a), __node_2_se(const_cast<struct rb_node *>(b)));
}

static inline bool deadline_gt(u64 a, u64 b) { return (s64)(a - b) > 0; }

static inline void __update_min_deadline(struct sched_entity *se, struct rb_node *node)
{
    if (node) {
        struct sched_entity *rse = __node_2_se(node);
        if (deadline_gt(se->min_deadline, rse->min_deadline))
            se->min_deadline = rse->min_deadline;
    }
}

// se->min_deadline = min(se->deadline, left->min_deadline, right->min_deadline)
static inline bool min_deadline_update(struct sched_entity *se, bool exit)
{
    u64 old_min_deadline = se->min_deadline;
    struct rb_node *node = &se->run_node;

    se->min_deadline = se->deadline;
    __update_min_deadline(se, node->rb_right);
    __update_min_deadline(se, node->rb_left);
    return exit && se->min_deadline == old_min_deadline;
}

RB_DECLARE_CALLBACKS(static, min_deadline_cb, struct sched_entity, run_node, min_deadline, min_deadline_update);

void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    avg_vruntime_add(cfs_rq, se);
    se->min_deadline = se->deadline;
    rb_add_augmented_cached(&se->run_node, &cfs_rq->tasks_timeline, __entity_less, &min_deadline_cb);
}

void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    rb_erase_augmented_cached(&se->run_node, &cfs_rq->tasks_timeline, &min_deadline_cb);
    avg_vruntime_sub(cfs_rq, se);
}

// A switch on one queue takes the next entity out of the tree and puts the
// previous one back; when the previous one sorts into the same gap between
// the neighbours (always so with the two of a ping-pong), one relink does
// both. Equal keys go right, as on insertion.
bool __replace_entity(struct cfs_rq *cfs_rq, struct sched_entity *out, struct sched_entity *in)
{
    struct rb_node *left = rb_prev(&out->run_node), *right = rb_next(&out->run_node);

    if (left && entity_before(in, __node_2_se(left)))
        return false;
    if (right && !entity_before(in, __node_2_se(right)))
        return false;

    avg_vruntime_sub(cfs_rq, out);
    avg_vruntime_add(cfs_rq, in);
    rb_replace_node_cached(&out->run_node, &in->run_node, &cfs_rq->tasks_timeline);
    // The ancestors hold out's subtree minimum: starting from it, the
    // propagation stops as soon as nothing above can change.
    in->min_deadline = out->min_deadline;
    min_deadline_cb_propagate(&in->run_node, nullptr);
    return true;
}

struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq)
{
    struct rb_node *left = rb_first_cached(&cfs_rq->tasks_timeline);
    return left ? __node_2_se(left) : nullptr;
}

// ---- The pick ----------------------------------------------------------

struct sched_entity *__pick_eevdf(struct cfs_rq *cfs_rq)
{
    struct rb_node *node = cfs_rq->tasks_timeline.rb_root.rb_node;
    struct sched_entity *curr = cfs_rq->curr;
    struct sched_entity *best = nullptr;
    struct sched_entity *best_left = nullptr;
    s64 avg;
    s32 load;

    // The queue does not change during the pick: V's sums serve every test.
    vruntime_sums(cfs_rq, &avg, &load);
    if (curr && (!curr->on_rq || !eligible_against(cfs_rq, curr, avg, load)))
        curr = nullptr;
    best = curr;

    // Until it has been given a new deadline the running entity keeps the
    // CPU (RUN_TO_PARITY): its vlag holds the deadline it was picked with.
    if (curr && (s64)curr->vlag == (s64)curr->deadline)
        return curr;

    while (node) {
        struct sched_entity *se = __node_2_se(node);

        // Everything to the right is further out in virtual time: not
        // eligible either.
        if (!eligible_against(cfs_rq, se, avg, load)) {
            node = node->rb_left;
            continue;
        }

        if (!best || deadline_gt(best->deadline, se->deadline))
            best = se;

        // Everything on the left is eligible: remember the subtree with
        // the earliest deadline for a later descent.
        if (node->rb_left) {
            struct sched_entity *left = __node_2_se(node->rb_left);

            if (!best_left || deadline_gt(best_left->min_deadline, left->min_deadline))
                best_left = left;

            // The subtree minimum is on the left: it cannot be bettered to
            // the right.
            if (left->min_deadline == se->min_deadline)
                break;
        }

        // se itself holds its subtree's earliest deadline.
        if (se->deadline == se->min_deadline)
            break;

        node = node->rb_right;
    }

    if (!best_left || deadline_gt(best_left->min_deadline, best->deadline))
        return best;

    // Descend to the node of best_left's subtree holding its minimum.
    node = &best_left->run_node;
    while (node) {
        struct sched_entity *se = __node_2_se(node);

        if (se->deadline == se->min_deadline)
            return se;
        if (node->rb_left && __node_2_se(node->rb_left)->min_deadline == se->min_deadline)
            node = node->rb_left;
        else
            node = node->rb_right;
    }
    return nullptr;
}

struct sched_entity *pick_eevdf(struct cfs_rq *cfs_rq)
{
    struct sched_entity *se = __pick_eevdf(cfs_rq);

    if (!se) {
        struct sched_entity *left = __pick_first_entity(cfs_rq);
        if (left) {
            pr_err("EEVDF scheduling fail, picking leftmost\n");
            return left;
        }
    }
    return se;
}

struct sched_entity *pick_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *curr)
{
    return pick_eevdf(cfs_rq);
}

// ---- Running entity, placement, weights --------------------------------

// The next buddy of a queue that has it (and of each ancestor queue whose
// next buddy is the ancestor entity) gives it up.
static void clear_buddies(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    for (; se; se = se->parent) {
        struct cfs_rq *q = se->cfs_rq;
        if (!q || q->next != se)
            break;
        q->next = nullptr;
    }
}

// A running entity that reached its deadline requests a new slice.
static bool update_deadline(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    if ((s64)(se->vruntime - se->deadline) < 0)
        return false;

    se->slice = sysctl_sched_base_slice;
    se->deadline = se->vruntime + calc_delta_fair(se->slice, se);

    if (cfs_rq->nr_running > 1) {
        clear_buddies(cfs_rq, se);
        return true;
    }
    return false;
}

bool __update_curr(struct cfs_rq *cfs_rq, u64 now)
{
    struct sched_entity *curr = cfs_rq->curr;
    s64 delta_exec;
    bool resched;

    if (!curr)
        return false;

    delta_exec = (s64)(now - curr->exec_start);
    if (delta_exec <= 0)
        return false;

    curr->exec_start = now;
    curr->sum_exec_runtime += delta_exec;
    curr->vruntime += calc_delta_fair(delta_exec, curr);
    resched = update_deadline(cfs_rq, curr);
    update_min_vruntime(cfs_rq);
    return resched;
}

// lag / load, truncated toward zero; a power-of-two load divides by a
// shift of the magnitude.
static inline s64 div_by_load(s64 lag, s64 load)
{
    if ((u64)load <= U32_MAX && is_power_of_2((u32)load)) {
        unsigned int shift = __ffs((u32)load);
        return lag < 0 ? -(s64)((u64)-lag >> shift) : (s64)((u64)lag >> shift);
    }
    return div64_s64(lag, load);
}

void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
    u64 vslice, vruntime = avg_vruntime(cfs_rq);
    s64 lag = 0;

    se->slice = sysctl_sched_base_slice;
    vslice = calc_delta_fair(se->slice, se);

    // Joining moves V by the entity's own weight; inflate the saved lag so
    // that the lag it ends up with, relative to the new V, is the one it
    // left with: vl' = vl * W / (W + w) is undone by vl = vl' * (W + w) / W.
    if (cfs_rq->nr_running) {
        struct sched_entity *curr = cfs_rq->curr;
        s64 load;

        lag = se->vlag;
        load = (s64)cfs_rq->avg_load;
        if (curr && curr->on_rq)
            load += curr->load.weight;

        lag *= load + (s64)se->load.weight;
        if (WARN_ON_ONCE(!load))
            load = 1;
        lag = div_by_load(lag, load);
    }

    se->vruntime = vruntime - lag;

    // A new task starts with half a slice, so that it gets in soon without
    // taking a full one ahead of everybody.
    if (flags & ENQUEUE_INITIAL)
        vslice /= 2;

    se->deadline = se->vruntime + vslice;
}

void reweight_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, unsigned long weight)
{
    unsigned long old_weight = se->load.weight;
    u64 avruntime = 0;

    if (se->on_rq) {
        avruntime = avg_vruntime(cfs_rq);
        if (cfs_rq->curr != se)
            __dequeue_entity(cfs_rq, se);
        cfs_rq->load.weight -= old_weight;
        cfs_rq->load.inv_weight = 0;
    }

    if (se->on_rq) {
        // Lag and the remaining virtual deadline scale inversely with the
        // weight, around V.
        if (avruntime != se->vruntime) {
            s64 vlag = entity_lag(avruntime, se);
            vlag = div64_s64(vlag * (s64)old_weight, (s64)weight);
            se->vruntime = avruntime - vlag;
        }
        s64 vslice = (s64)(se->deadline - avruntime);
        vslice = div64_s64(vslice * (s64)old_weight, (s64)weight);
        se->deadline = avruntime + vslice;
    } else {
        se->vlag = div64_s64(se->vlag * (s64)old_weight, (s64)weight);
    }

    se->load.weight = weight;
    se->load.inv_weight = 0;
    se->avg.load_avg = div_u64(se->load.weight * se->avg.load_sum, 46718 + se->avg.period_contrib);

    if (se->on_rq) {
        cfs_rq->load.weight += weight;
        cfs_rq->load.inv_weight = 0;
        if (cfs_rq->curr != se)
            __enqueue_entity(cfs_rq, se);
        // Last, so that everything above used a stable min_vruntime.
        update_min_vruntime(cfs_rq);
    }
}

// ---- The base slice ----------------------------------------------------

// 750 us times 1 + log2(online CPUs, at most 8) with the default scaling.
static unsigned int get_update_sysctl_factor(void)
{
    unsigned int cpus = min(num_online_cpus(), 8U);

    switch (sysctl_sched_tunable_scaling) {
    case SCHED_TUNABLESCALING_NONE:
        return 1;
    case SCHED_TUNABLESCALING_LINEAR:
        return cpus;
    case SCHED_TUNABLESCALING_LOG:
    default:
        return 1 + ilog2(cpus);
    }
}

void update_sysctl(void)
{
    sysctl_sched_base_slice = get_update_sysctl_factor() * normalized_sysctl_sched_base_slice;
}

void sched_init_granularity(void) { update_sysctl(); }
