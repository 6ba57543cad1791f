// The grace-period kthread "rcu_preempt" and quiescent-state reporting:
// the kthread waits for a request, initialises the node tree for a new
// grace period, scans for CPUs that still owe a quiescent state (crediting
// idle and offline ones, prodding busy ones) and cleans up once every
// quiescent state is in. CPUs report through the tick, the RCU core and
// the reader paths, each report climbing the tree to the root.
#define pr_fmt(fmt) "rcu: " fmt
#include "tree.h"
#include <norix/context_tracking.h>
#include <norix/interrupt.h>
#include <norix/jiffies.h>
#include <norix/preempt.h>
#include <norix/printk.h>
#include <norix/rcutree.h>
#include <norix/sched/signal.h>
#include <norix/timer.h>

struct rcu_state rcu_state = {
    .level = { &rcu_state.node[0] },
    .gp_seq = RCU_GP_SEQ_START,
    .gp_wq = __SWAITQUEUE_HEAD_INITIALIZER(rcu_state.gp_wq),
    .barrier_mutex = __MUTEX_INITIALIZER(rcu_state.barrier_mutex),
    .barrier_lock = __RAW_SPIN_LOCK_UNLOCKED(rcu_state.barrier_lock),
    .exp_mutex = __MUTEX_INITIALIZER(rcu_state.exp_mutex),
    .exp_wake_mutex = __MUTEX_INITIALIZER(rcu_state.exp_wake_mutex),
    .expedited_wq = __SWAITQUEUE_HEAD_INITIALIZER(rcu_state.expedited_wq),
    .name = "rcu_preempt",
    .abbr = 'p',
    .ofl_lock = __ARCH_SPIN_LOCK_UNLOCKED,
};

DEFINE_PER_CPU(struct rcu_data, rcu_data) = {
    .gpwrap = true,
};

const char *const gp_state_names[] = {
    "RCU_GP_IDLE",      "RCU_GP_WAIT_GPS", "RCU_GP_DONE_GPS", "RCU_GP_ONOFF",   "RCU_GP_INIT",
    "RCU_GP_WAIT_FQS",  "RCU_GP_DOING_FQS", "RCU_GP_CLEANUP", "RCU_GP_CLEANED",
};

const char *gp_state_getname(short gs)
{
    if (gs < 0 || gs >= (short)ARRAY_SIZE(gp_state_names))
        return "???";
    return gp_state_names[gs];
}

atomic_t *rcu_gp_slow_suppress;

void rcu_gp_slow_register(atomic_t *rgssp)
{
    WARN_ON_ONCE(rcu_gp_slow_suppress);
    WRITE_ONCE(rcu_gp_slow_suppress, rgssp);
}

void rcu_gp_slow_unregister(atomic_t *rgssp)
{
    WARN_ON_ONCE(rgssp && rgssp != rcu_gp_slow_suppress);
    WRITE_ONCE(rcu_gp_slow_suppress, nullptr);
}

void rcu_gp_set_torture_wait(int duration) {}

static bool rcu_gp_slow_is_suppressed(void)
{
    atomic_t *rgssp = READ_ONCE(rcu_gp_slow_suppress);
    return rgssp && atomic_read(rgssp);
}

void rcu_gp_slow(int delay)
{
    if (!rcu_gp_slow_is_suppressed() && delay > 0 &&
        !(rcu_seq_ctr(rcu_state.gp_seq) % (unsigned long)(rcu_num_nodes * 3 * delay)))
        schedule_timeout_idle(delay);
}

unsigned long rcu_get_gp_seq(void) { return READ_ONCE(rcu_state.gp_seq); }
int rcu_get_gp_kthreads_prio(void) { return kthread_prio; }

void rcutorture_get_gp_data(int test_type, int *flags, unsigned long *gp_seq)
{
    if (test_type != 0)
        return;
    *flags = READ_ONCE(rcu_state.gp_flags);
    *gp_seq = rcu_seq_current(&rcu_state.gp_seq);
}

// Sleep on the swait queue until cond() holds; exclusive and idle.
template <typename Cond> static void rcu_swait_idle(struct swait_queue_head *q, Cond cond)
{
    DECLARE_SWAITQUEUE(wait);
    for (;;) {
        prepare_to_swait_exclusive(q, &wait, TASK_IDLE);
        if (cond())
            break;
        schedule();
    }
    finish_swait(q, &wait);
}

// The same with a limit in jiffies; returns what was left of it.
template <typename Cond> static long rcu_swait_idle_timeout(struct swait_queue_head *q, long timeout, Cond cond)
{
    DECLARE_SWAITQUEUE(wait);
    for (;;) {
        prepare_to_swait_exclusive(q, &wait, TASK_IDLE);
        if (cond())
            break;
        if (timeout <= 0)
            break;
        timeout = schedule_timeout(timeout);
    }
    finish_swait(q, &wait);
    return timeout;
}

// ---- Polled grace periods' counter, advanced with each normal one ----

void rcu_poll_gp_seq_start(unsigned long *snap)
{
    if (!rcu_seq_state(rcu_state.gp_seq_polled))
        rcu_seq_start(&rcu_state.gp_seq_polled);
    *snap = rcu_state.gp_seq_polled;
}

void rcu_poll_gp_seq_end(unsigned long *snap)
{
    if (*snap && *snap == rcu_state.gp_seq_polled) {
        WARN_ON_ONCE(!rcu_seq_state(rcu_state.gp_seq_polled));
        rcu_seq_end(&rcu_state.gp_seq_polled);
        rcu_state.gp_seq_polled_snap = 0;
        rcu_state.gp_seq_polled_exp_snap = 0;
    } else {
        *snap = 0;
    }
}

void rcu_poll_gp_seq_start_unlocked(unsigned long *snap)
{
    unsigned long flags;
    struct rcu_node *rnp = rcu_get_root();
    bool locked = READ_ONCE(rcu_state.n_online_cpus) != 0;

    if (locked)
        raw_spin_lock_irqsave_rcu_node(rnp, flags);
    rcu_poll_gp_seq_start(snap);
    if (locked)
        raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
}

void rcu_poll_gp_seq_end_unlocked(unsigned long *snap)
{
    unsigned long flags;
    struct rcu_node *rnp = rcu_get_root();
    bool locked = READ_ONCE(rcu_state.n_online_cpus) != 0;

    if (locked)
        raw_spin_lock_irqsave_rcu_node(rnp, flags);
    rcu_poll_gp_seq_end(snap);
    if (locked)
        raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
}

// ---- Requests and the kthread's wake-up ----

bool rcu_start_this_gp(struct rcu_node *rnp_start, struct rcu_data *rdp, unsigned long gp_seq_req)
{
    bool ret = false;
    struct rcu_node *rnp;

    for (rnp = rnp_start; true; rnp = rnp->parent) {
        if (rnp != rnp_start)
            raw_spin_lock_rcu_node(rnp);
        if (ULONG_CMP_GE(rnp->gp_seq_needed, gp_seq_req) ||
            // Started: the node has moved past the value that precedes
            // the request's start (not merely reached it, which an idle
            // node always has).
            ULONG_CMP_LT((gp_seq_req - 1) & ~RCU_SEQ_STATE_MASK, rcu_seq_current(&rnp->gp_seq)) ||
            (rnp != rnp_start && rcu_seq_state(rcu_seq_current(&rnp->gp_seq))))
            goto unlock_out;
        WRITE_ONCE(rnp->gp_seq_needed, gp_seq_req);
        if (rcu_seq_state(rcu_seq_current(&rnp_start->gp_seq)))
            goto unlock_out;
        if (rnp != rnp_start && rnp->parent)
            raw_spin_unlock_rcu_node(rnp);
        if (!rnp->parent)
            break;
    }

    // At the root: the kthread starts the grace period.
    if (rcu_gp_in_progress())
        goto unlock_out;
    WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags | GP_REQ_START);
    WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
    if (!READ_ONCE(rcu_state.gp_kthread))
        goto unlock_out;
    ret = true;
unlock_out:
    if (ULONG_CMP_LT(gp_seq_req, rnp->gp_seq_needed)) {
        WRITE_ONCE(rnp_start->gp_seq_needed, rnp->gp_seq_needed);
        WRITE_ONCE(rdp->gp_seq_needed, rnp->gp_seq_needed);
    }
    if (rnp != rnp_start)
        raw_spin_unlock_rcu_node(rnp);
    return ret;
}

static void rcu_gp_kthread_wake_remote(void *unused) { swake_up_one(&rcu_state.gp_wq); }

void rcu_gp_kthread_wake(void)
{
    struct task_struct *t = READ_ONCE(rcu_state.gp_kthread);

    if ((current == t && !in_hardirq() && !in_serving_softirq()) || !READ_ONCE(rcu_state.gp_flags) || !t)
        return;
    WRITE_ONCE(rcu_state.gp_wake_time, jiffies);
    WRITE_ONCE(rcu_state.gp_wake_seq, READ_ONCE(rcu_state.gp_seq));
    if (cpu_online(smp_processor_id())) {
        swake_up_one(&rcu_state.gp_wq);
        return;
    }
    // Late in its unplug this CPU can no longer wake anyone itself.
    int cpu = cpumask_any(cpu_online_mask);
    if (cpu < (int)nr_cpu_ids)
        smp_call_function_single(cpu, rcu_gp_kthread_wake_remote, nullptr, 0);
}

// ---- Reporting up the tree ----

void rcu_report_qs_rsp(unsigned long flags)
{
    WARN_ON_ONCE(!rcu_gp_in_progress());
    WRITE_ONCE(rcu_state.gp_flags, READ_ONCE(rcu_state.gp_flags) | GP_REQ_FQS);
    raw_spin_unlock_irqrestore_rcu_node(rcu_get_root(), flags);
    rcu_gp_kthread_wake();
}

void rcu_report_qs_rnp(unsigned long mask, struct rcu_node *rnp, unsigned long gps, unsigned long flags)
{
    unsigned long oldmask = 0;
    struct rcu_node *rnp_c;

    for (;;) {
        if ((!(rnp->qsmask & mask) && mask) || rnp->gp_seq != gps) {
            // Stale: this grace period no longer waits on these.
            raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
            return;
        }
        WARN_ON_ONCE(oldmask);
        WARN_ON_ONCE(!rcu_is_leaf_node(rnp) && rcu_preempt_blocked_readers_cgp(rnp));
        WRITE_ONCE(rnp->qsmask, rnp->qsmask & ~mask);
        if (rnp->qsmask != 0 || rcu_preempt_blocked_readers_cgp(rnp)) {
            raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
            return;
        }
        rnp->completedqs = rnp->gp_seq;
        mask = rnp->grpmask;
        if (!rnp->parent)
            break;
        raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
        rnp_c = rnp;
        rnp = rnp->parent;
        raw_spin_lock_irqsave_rcu_node(rnp, flags);
        oldmask = READ_ONCE(rnp_c->qsmask);
    }
    rcu_report_qs_rsp(flags); // releases the root's lock
}

// ---- A CPU noticing grace periods ----

void rcu_gpnum_ovf(struct rcu_node *rnp, struct rcu_data *rdp)
{
    if (ULONG_CMP_LT(rcu_seq_current(&rdp->gp_seq) + ULONG_MAX / 4, rnp->gp_seq))
        WRITE_ONCE(rdp->gpwrap, true);
    if (ULONG_CMP_LT(rdp->rcu_iw_gp_seq + ULONG_MAX / 4, rnp->gp_seq))
        rdp->rcu_iw_gp_seq = rnp->gp_seq + ULONG_MAX / 4;
}

bool __note_gp_changes(struct rcu_node *rnp, struct rcu_data *rdp)
{
    bool ret = false;
    bool need_qs;

    if (rdp->gp_seq == rnp->gp_seq)
        return false;

    if (rcu_seq_completed_gp(rdp->gp_seq, rnp->gp_seq) || unlikely(READ_ONCE(rdp->gpwrap))) {
        if (!rcu_segcblist_is_offloaded(&rdp->cblist))
            ret = rcu_advance_cbs(rnp, rdp);
        rdp->core_needs_qs = false;
    } else {
        if (!rcu_segcblist_is_offloaded(&rdp->cblist))
            ret = rcu_accelerate_cbs(rnp, rdp);
        if (rdp->core_needs_qs)
            rdp->core_needs_qs = !!(rnp->qsmask & rdp->grpmask);
    }

    if (rcu_seq_started(rdp->gp_seq, rnp->gp_seq) || unlikely(READ_ONCE(rdp->gpwrap))) {
        need_qs = !!(rnp->qsmask & rdp->grpmask);
        rdp->cpu_no_qs.b.norm = need_qs;
        rdp->core_needs_qs = need_qs;
        rdp->ticks_this_gp = 0;
        rdp->softirq_snap = 0;
        rdp->last_fqs_resched = jiffies;
    }
    rdp->gp_seq = rnp->gp_seq;
    if (ULONG_CMP_LT(rdp->gp_seq_needed, rnp->gp_seq_needed) || rdp->gpwrap)
        WRITE_ONCE(rdp->gp_seq_needed, rnp->gp_seq_needed);
    WRITE_ONCE(rdp->gpwrap, false);
    rcu_gpnum_ovf(rnp, rdp);
    return ret;
}

void note_gp_changes(struct rcu_data *rdp)
{
    unsigned long flags;
    bool needwake;
    struct rcu_node *rnp;

    local_irq_save(flags);
    rnp = rdp->mynode;
    if ((rdp->gp_seq == rcu_seq_current(&rnp->gp_seq) && !unlikely(READ_ONCE(rdp->gpwrap))) ||
        !raw_spin_trylock_rcu_node(rnp)) {
        local_irq_restore(flags);
        return;
    }
    needwake = __note_gp_changes(rnp, rdp);
    raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
    if (needwake)
        rcu_gp_kthread_wake();
}

// This CPU's quiescent state, reported by the RCU core.
void rcu_report_qs_rdp(struct rcu_data *rdp)
{
    unsigned long flags;
    unsigned long mask;
    bool needacc = false;
    struct rcu_node *rnp;

    WARN_ON_ONCE(rdp->cpu != smp_processor_id());
    rnp = rdp->mynode;
    raw_spin_lock_irqsave_rcu_node(rnp, flags);
    if (rdp->cpu_no_qs.b.norm || rdp->gp_seq != rnp->gp_seq || rdp->gpwrap) {
        // The quiescent state belongs to a grace period that has ended.
        rdp->cpu_no_qs.b.norm = true;
        raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
        return;
    }
    mask = rdp->grpmask;
    rdp->core_needs_qs = false;
    if ((rnp->qsmask & mask) == 0) {
        raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
        return;
    }
    if (!rcu_segcblist_is_offloaded(&rdp->cblist))
        needacc = rcu_accelerate_cbs(rnp, rdp);
    WARN_ON_ONCE(needacc);
    WRITE_ONCE(rdp->rcu_urgent_qs, false);
    WRITE_ONCE(rdp->rcu_need_heavy_qs, false);
    rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags); // releases rnp->lock
}

// ---- Sampling other CPUs ----

int rcu_dynticks_snap(int cpu)
{
    smp_mb(); // earlier accesses come before the sample
    return __atomic_load_n(&cpu_context_tracking(cpu)->state.counter, __ATOMIC_ACQUIRE);
}

bool rcu_dynticks_in_eqs(int snap) { return !(snap & CT_DYNTICKS_IDX); }

bool rcu_dynticks_in_eqs_since(struct rcu_data *rdp, int snap)
{
    return snap != (rcu_dynticks_snap(rdp->cpu) & ~CT_STATE_MASK);
}

static int dyntick_save_progress_counter(struct rcu_data *rdp)
{
    int snap = rcu_dynticks_snap(rdp->cpu);
    rdp->dynticks_snap = snap & ~CT_STATE_MASK;
    if (rcu_dynticks_in_eqs(snap)) {
        rcu_gpnum_ovf(rdp->mynode, rdp);
        return 1;
    }
    return 0;
}

void rcu_iw_handler(struct irq_work *iwp)
{
    struct rcu_data *rdp = container_of(iwp, struct rcu_data, rcu_iw);
    struct rcu_node *rnp = rdp->mynode;

    raw_spin_lock_rcu_node(rnp);
    if (!WARN_ON_ONCE(!rdp->rcu_iw_pending)) {
        rdp->rcu_iw_gp_seq = rnp->gp_seq;
        rdp->rcu_iw_pending = false;
    }
    raw_spin_unlock_rcu_node(rnp);
}

static int rcu_implicit_dynticks_qs(struct rcu_data *rdp)
{
    unsigned long jtsq;
    int ret = 0;
    struct rcu_node *rnp = rdp->mynode;

    if (rcu_dynticks_in_eqs_since(rdp, rdp->dynticks_snap)) {
        rcu_gpnum_ovf(rnp, rdp);
        return 1;
    }

    // Offline as far as RCU knows: report it so the grace period goes on,
    // and say what the tree looked like.
    if (WARN_ON_ONCE(!rcu_rdp_cpu_online(rdp))) {
        struct rcu_node *rnp1;
        const char *fn = "rcu_implicit_dynticks_qs";

        pr_info("%s: grp: %d-%d level: %d ->gp_seq %ld ->completedqs %ld\n", fn, rnp->grplo, rnp->grphi,
                rnp->level, (long)rnp->gp_seq, (long)rnp->completedqs);
        for (rnp1 = rnp; rnp1; rnp1 = rnp1->parent)
            pr_info("%s: %d:%d ->qsmask %#lx ->qsmaskinit %#lx ->qsmaskinitnext %#lx ->rcu_gp_init_mask %#lx\n",
                    fn, rnp1->grplo, rnp1->grphi, rnp1->qsmask, rnp1->qsmaskinit, rnp1->qsmaskinitnext,
                    rnp1->rcu_gp_init_mask);
        pr_info("%s %d: %c online: %ld(%d) offline: %ld(%d)\n", fn, rdp->cpu,
                cpu_online(rdp->cpu) ? 'o' : '.', (long)rdp->rcu_onl_gp_seq, rdp->rcu_onl_gp_flags,
                (long)rdp->rcu_ofl_gp_seq, rdp->rcu_ofl_gp_flags);
        return 1;
    }

    jtsq = READ_ONCE(jiffies_to_sched_qs);
    if (!READ_ONCE(rdp->rcu_need_heavy_qs) &&
        (time_after(jiffies, rcu_state.gp_start + 2 * jtsq) || time_after(jiffies, rcu_state.jiffies_resched) ||
         rcu_state.cbovld)) {
        WRITE_ONCE(rdp->rcu_need_heavy_qs, true);
        smp_store_release(&rdp->rcu_urgent_qs, true); // after the heavy request
    } else if (time_after(jiffies, rcu_state.gp_start + jtsq)) {
        WRITE_ONCE(rdp->rcu_urgent_qs, true);
    }

    if (time_after(jiffies, rcu_state.jiffies_resched)) {
        if (time_after(jiffies, READ_ONCE(rdp->last_fqs_resched) + jtsq)) {
            WRITE_ONCE(rdp->last_fqs_resched, jiffies);
            ret = -1;
        }
        if (!rdp->rcu_iw_pending && rdp->rcu_iw_gp_seq != rnp->gp_seq && (rnp->ffmask & rdp->grpmask)) {
            rdp->rcu_iw_pending = true;
            rdp->rcu_iw_gp_seq = rnp->gp_seq;
            irq_work_queue_on(&rdp->rcu_iw, rdp->cpu);
        }
        // The CPU-time snapshot for stall reports is taken only when those
        // reports ask for it; they are not built here.
    }
    return ret;
}

// Run f on every CPU the current grace period still waits for; report
// those it clears and force a reschedule on those it asks to.
static void force_qs_rnp(int (*f)(struct rcu_data *rdp))
{
    int cpu;
    unsigned long flags;
    struct rcu_node *rnp;

    rcu_state.cbovld = rcu_state.cbovldnext;
    rcu_state.cbovldnext = false;
    rcu_for_each_leaf_node(rnp) {
        unsigned long mask = 0;
        unsigned long rsmask = 0;

        raw_spin_lock_irqsave_rcu_node(rnp, flags);
        rcu_state.cbovldnext |= !!rnp->cbovldmask;
        if (rnp->qsmask == 0) {
            raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
            continue;
        }
        for_each_leaf_node_cpu_mask(rnp, cpu, rnp->qsmask) {
            struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
            int ret = f(rdp);
            if (ret > 0) {
                mask |= rdp->grpmask;
                WRITE_ONCE(rdp->rcu_urgent_qs, false);
                WRITE_ONCE(rdp->rcu_need_heavy_qs, false);
            }
            if (ret < 0)
                rsmask |= rdp->grpmask;
        }
        if (mask)
            rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags); // releases rnp->lock
        else
            raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
        for_each_leaf_node_cpu_mask(rnp, cpu, rsmask)
            resched_cpu(cpu);
    }
}

void rcu_force_quiescent_state(void)
{
    unsigned long flags;
    bool ret;
    struct rcu_node *rnp;
    struct rcu_node *rnp_old = nullptr;

    if (!rcu_gp_in_progress())
        return;
    rnp = raw_cpu_ptr(&rcu_data)->mynode;
    for (; rnp != nullptr; rnp = rnp->parent) {
        ret = (READ_ONCE(rcu_state.gp_flags) & GP_REQ_FQS) || !raw_spin_trylock(&rnp->fqslock);
        if (rnp_old != nullptr)
            raw_spin_unlock(&rnp_old->fqslock);
        if (ret)
            return;
        rnp_old = rnp;
    }
    // rnp_old is the root, its fqslock held.
    raw_spin_lock_irqsave_rcu_node(rnp_old, flags);
    raw_spin_unlock(&rnp_old->fqslock);
    if (READ_ONCE(rcu_state.gp_flags) & GP_REQ_FQS) {
        raw_spin_unlock_irqrestore_rcu_node(rnp_old, flags);
        return;
    }
    WRITE_ONCE(rcu_state.gp_flags, READ_ONCE(rcu_state.gp_flags) | GP_REQ_FQS);
    raw_spin_unlock_irqrestore_rcu_node(rnp_old, flags);
    rcu_gp_kthread_wake();
}

// ---- The kthread's phases ----

bool rcu_gp_init(void)
{
    unsigned long flags;
    unsigned long oldmask;
    unsigned long mask;
    struct rcu_data *rdp;
    struct rcu_node *rnp = rcu_get_root();

    WRITE_ONCE(rcu_state.gp_activity, jiffies);
    raw_spin_lock_irq_rcu_node(rnp);
    if (!READ_ONCE(rcu_state.gp_flags)) {
        raw_spin_unlock_irq_rcu_node(rnp);
        return false;
    }
    WRITE_ONCE(rcu_state.gp_flags, 0);
    if (WARN_ON_ONCE(rcu_gp_in_progress())) {
        raw_spin_unlock_irq_rcu_node(rnp);
        return false;
    }

    // Stall-check timing for the grace period about to start.
    WRITE_ONCE(rcu_state.gp_start, jiffies);
    unsigned long j1 = rcu_jiffies_till_stall_check();
    smp_mb();
    WRITE_ONCE(rcu_state.nr_fqs_jiffies_stall, 0);
    WRITE_ONCE(rcu_state.jiffies_stall, jiffies + j1);
    rcu_state.jiffies_resched = jiffies + j1 / 2;
    rcu_state.n_force_qs_gpstart = READ_ONCE(rcu_state.n_force_qs);

    rcu_seq_start(&rcu_state.gp_seq);
    rcu_poll_gp_seq_start(&rcu_state.gp_seq_polled_snap);
    raw_spin_unlock_irq_rcu_node(rnp);

    // Apply the CPUs that came and went since the last grace period.
    WRITE_ONCE(rcu_state.gp_state, RCU_GP_ONOFF);
    rcu_for_each_leaf_node(rnp) {
        local_irq_save(flags);
        arch_spin_lock(&rcu_state.ofl_lock);
        raw_spin_lock_rcu_node(rnp);
        if (rnp->qsmaskinit == rnp->qsmaskinitnext && !rnp->wait_blkd_tasks) {
            raw_spin_unlock_rcu_node(rnp);
            arch_spin_unlock(&rcu_state.ofl_lock);
            local_irq_restore(flags);
            continue;
        }
        oldmask = rnp->qsmaskinit;
        rnp->qsmaskinit = rnp->qsmaskinitnext;
        if (!oldmask != !rnp->qsmaskinit) {
            if (!oldmask) {
                if (!rnp->wait_blkd_tasks)
                    rcu_init_new_rnp(rnp);
            } else if (rcu_preempt_has_tasks(rnp)) {
                rnp->wait_blkd_tasks = true;
            } else {
                rcu_cleanup_dead_rnp(rnp);
            }
        }
        if (rnp->wait_blkd_tasks && (!rcu_preempt_has_tasks(rnp) || rnp->qsmaskinit)) {
            rnp->wait_blkd_tasks = false;
            if (!rnp->qsmaskinit)
                rcu_cleanup_dead_rnp(rnp);
        }
        raw_spin_unlock_rcu_node(rnp);
        arch_spin_unlock(&rcu_state.ofl_lock);
        local_irq_restore(flags);
    }
    rcu_gp_slow(gp_preinit_delay);

    // Set every node's masks for the new grace period, root first.
    WRITE_ONCE(rcu_state.gp_state, RCU_GP_INIT);
    rcu_for_each_node_breadth_first(rnp) {
        rcu_gp_slow(gp_init_delay);
        raw_spin_lock_irqsave_rcu_node(rnp, flags);
        rdp = this_cpu_ptr(&rcu_data);
        rcu_preempt_check_blocked_tasks(rnp);
        rnp->qsmask = rnp->qsmaskinit;
        WRITE_ONCE(rnp->gp_seq, rcu_state.gp_seq);
        if (rnp == rdp->mynode)
            (void)__note_gp_changes(rnp, rdp);
        mask = rnp->qsmask & ~rnp->qsmaskinitnext;
        rnp->rcu_gp_init_mask = mask;
        if ((mask || rnp->wait_blkd_tasks) && rcu_is_leaf_node(rnp))
            rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
        else
            raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
        WRITE_ONCE(rcu_state.gp_activity, jiffies);
    }
    return true;
}

// The kthread wakes early from its scan wait when this holds.
static bool rcu_gp_fqs_check_wake(int *gfp)
{
    struct rcu_node *rnp = rcu_get_root();

    if (*gfp & GP_REQ_OVLD)
        return true;
    *gfp = READ_ONCE(rcu_state.gp_flags);
    if (*gfp & GP_REQ_FQS)
        return true;
    if (!READ_ONCE(rnp->qsmask) && !rcu_preempt_blocked_readers_cgp(rnp))
        return true;
    return false;
}

void rcu_gp_fqs(bool first_time)
{
    int nr_fqs = READ_ONCE(rcu_state.nr_fqs_jiffies_stall);
    struct rcu_node *rnp = rcu_get_root();

    WRITE_ONCE(rcu_state.gp_activity, jiffies);
    WRITE_ONCE(rcu_state.n_force_qs, rcu_state.n_force_qs + 1);

    WARN_ON_ONCE(nr_fqs > 3);
    if (nr_fqs) {
        if (nr_fqs == 1)
            WRITE_ONCE(rcu_state.jiffies_stall, jiffies + rcu_jiffies_till_stall_check());
        WRITE_ONCE(rcu_state.nr_fqs_jiffies_stall, --nr_fqs);
    }

    if (first_time)
        force_qs_rnp(dyntick_save_progress_counter);
    else
        force_qs_rnp(rcu_implicit_dynticks_qs);
    if (READ_ONCE(rcu_state.gp_flags) & GP_REQ_FQS) {
        raw_spin_lock_irq_rcu_node(rnp);
        WRITE_ONCE(rcu_state.gp_flags, READ_ONCE(rcu_state.gp_flags) & ~GP_REQ_FQS);
        raw_spin_unlock_irq_rcu_node(rnp);
    }
}

void rcu_gp_fqs_loop(void)
{
    bool first_gp_fqs = true;
    int gf = 0;
    unsigned long j;
    int ret = 0;
    struct rcu_node *rnp = rcu_get_root();

    j = READ_ONCE(jiffies_till_first_fqs);
    if (rcu_state.cbovld)
        gf = GP_REQ_OVLD;
    for (;;) {
        if (rcu_state.cbovld) {
            j = (j + 2) / 3;
            if (j <= 0)
                j = 1;
        }
        if (!ret || time_before(jiffies + j, rcu_state.jiffies_force_qs)) {
            WRITE_ONCE(rcu_state.jiffies_force_qs, jiffies + j);
            smp_wmb(); // the deadline before the state, for the stall checks
            WRITE_ONCE(rcu_state.jiffies_kick_kthreads, jiffies + (j ? 3 * j : 2));
        }
        WRITE_ONCE(rcu_state.gp_state, RCU_GP_WAIT_FQS);
        (void)rcu_swait_idle_timeout(&rcu_state.gp_wq, (long)j, [&gf] { return rcu_gp_fqs_check_wake(&gf); });
        WRITE_ONCE(rcu_state.gp_state, RCU_GP_DOING_FQS);
        if (!READ_ONCE(rnp->qsmask) && !rcu_preempt_blocked_readers_cgp(rnp))
            break;
        if (!time_after(rcu_state.jiffies_force_qs, jiffies) || (gf & (GP_REQ_FQS | GP_REQ_OVLD))) {
            rcu_gp_fqs(first_gp_fqs);
            gf = 0;
            if (first_gp_fqs) {
                first_gp_fqs = false;
                gf = rcu_state.cbovld ? GP_REQ_OVLD : 0;
            }
            WRITE_ONCE(rcu_state.gp_activity, jiffies);
            ret = 0;
            j = READ_ONCE(jiffies_till_next_fqs);
        } else {
            // Woken early: keep the old deadline.
            WRITE_ONCE(rcu_state.gp_activity, jiffies);
            ret = 1;
            WARN_ON(signal_pending(current));
            j = jiffies;
            if (time_after(jiffies, rcu_state.jiffies_force_qs))
                j = 1;
            else
                j = rcu_state.jiffies_force_qs - j;
            gf = 0;
        }
    }
}

void rcu_gp_cleanup(void)
{
    int cpu;
    bool needgp = false;
    unsigned long gp_duration;
    unsigned long new_gp_seq;
    bool offloaded;
    struct rcu_data *rdp;
    struct rcu_node *rnp = rcu_get_root();

    WRITE_ONCE(rcu_state.gp_activity, jiffies);
    raw_spin_lock_irq_rcu_node(rnp);
    rcu_state.gp_end = jiffies;
    gp_duration = rcu_state.gp_end - rcu_state.gp_start;
    if (gp_duration > rcu_state.gp_max)
        rcu_state.gp_max = gp_duration;
    rcu_poll_gp_seq_end(&rcu_state.gp_seq_polled_snap);
    raw_spin_unlock_irq_rcu_node(rnp);

    // Every node learns that the grace period has ended, root first.
    new_gp_seq = rcu_state.gp_seq;
    WARN_ON_ONCE(!rcu_seq_state(new_gp_seq));
    new_gp_seq = rcu_seq_endval(&new_gp_seq);
    rcu_for_each_node_breadth_first(rnp) {
        raw_spin_lock_irq_rcu_node(rnp);
        if (WARN_ON_ONCE(rcu_preempt_blocked_readers_cgp(rnp))) {
            struct task_struct *t;
            int n = 0;
            list_for_each_entry(t, &rnp->blkd_tasks, rcu_node_entry) {
                if (n++ >= 10)
                    break;
                pr_err("%s: blocked task %s/%d\n", __func__, t->comm, t->pid);
            }
        }
        WARN_ON_ONCE(rnp->qsmask);
        WRITE_ONCE(rnp->gp_seq, new_gp_seq);
        if (!rnp->parent)
            smp_mb(); // the new number is seen before the grace period's end
        rdp = this_cpu_ptr(&rcu_data);
        if (rnp == rdp->mynode)
            needgp = __note_gp_changes(rnp, rdp) || needgp;
        needgp = ULONG_CMP_LT(rnp->gp_seq, rnp->gp_seq_needed) || needgp;
        if (ULONG_CMP_GE(rnp->gp_seq, rnp->gp_seq_needed))
            WRITE_ONCE(rnp->gp_seq_needed, rnp->gp_seq);
        if (rcu_is_leaf_node(rnp)) {
            for_each_leaf_node_cpu_mask(rnp, cpu, rnp->cbovldmask) {
                check_cb_ovld_locked(per_cpu_ptr(&rcu_data, cpu), rnp);
            }
        }
        raw_spin_unlock_irq_rcu_node(rnp);
        WRITE_ONCE(rcu_state.gp_activity, jiffies);
        rcu_gp_slow(gp_cleanup_delay);
    }
    rnp = rcu_get_root();
    raw_spin_lock_irq_rcu_node(rnp);

    WARN_ON_ONCE(!rcu_seq_state(rcu_state.gp_seq));
    rcu_seq_end(&rcu_state.gp_seq);
    WRITE_ONCE(rcu_state.gp_state, RCU_GP_IDLE);
    if (!needgp && ULONG_CMP_LT(rnp->gp_seq, rnp->gp_seq_needed))
        needgp = true;
    rdp = this_cpu_ptr(&rcu_data);
    offloaded = rcu_segcblist_is_offloaded(&rdp->cblist);
    if (!offloaded && rcu_accelerate_cbs(rnp, rdp)) {
        // The acceleration already asked for the next grace period.
    } else if (needgp) {
        WRITE_ONCE(rcu_state.gp_flags, GP_REQ_START);
        WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
    } else {
        WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags & GP_REQ_START);
    }
    raw_spin_unlock_irq_rcu_node(rnp);
}

int rcu_gp_kthread(void *unused)
{
    for (;;) {
        // Wait for a start request.
        for (;;) {
            WRITE_ONCE(rcu_state.gp_state, RCU_GP_WAIT_GPS);
            rcu_swait_idle(&rcu_state.gp_wq, [] { return (READ_ONCE(rcu_state.gp_flags) & GP_REQ_START) != 0; });
            WRITE_ONCE(rcu_state.gp_state, RCU_GP_DONE_GPS);
            if (rcu_gp_init())
                break;
            WRITE_ONCE(rcu_state.gp_activity, jiffies);
            WARN_ON(signal_pending(current));
        }
        rcu_gp_fqs_loop();
        WRITE_ONCE(rcu_state.gp_state, RCU_GP_CLEANUP);
        rcu_gp_cleanup();
        WRITE_ONCE(rcu_state.gp_state, RCU_GP_CLEANED);
    }
    return 0;
}

// ---- The tick ----

// Whether this CPU has work for the RCU core now.
static bool rcu_pending(int user)
{
    struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
    struct rcu_node *rnp = rdp->mynode;

    if (rdp->core_needs_qs && !rdp->cpu_no_qs.b.norm && rcu_gp_in_progress())
        return true;
    if (rcu_segcblist_ready_cbs(&rdp->cblist))
        return true;
    if (!rcu_gp_in_progress() && rcu_segcblist_is_enabled(&rdp->cblist) &&
        !rcu_segcblist_restempty(&rdp->cblist, SEG_NEXT_READY))
        return true;
    if (rcu_seq_current(&rnp->gp_seq) != rdp->gp_seq || unlikely(READ_ONCE(rdp->gpwrap)))
        return true;
    return false;
}

void rcu_sched_clock_irq(int user)
{
    struct rcu_data *rdp = raw_cpu_ptr(&rcu_data);

    rdp->ticks_this_gp++;
    if (smp_load_acquire(&rdp->rcu_urgent_qs)) {
        if (!user && !rcu_is_cpu_rrupt_from_idle())
            set_tsk_need_resched(current);
        WRITE_ONCE(rdp->rcu_urgent_qs, false);
    }
    rcu_flavor_sched_clock_irq(user);
    if (rcu_pending(user))
        invoke_rcu_core();
}

// ---- Timing parameters ----

void adjust_jiffies_till_sched_qs(void)
{
    unsigned long j;

    if (jiffies_till_sched_qs != ULONG_MAX) {
        WRITE_ONCE(jiffies_to_sched_qs, jiffies_till_sched_qs);
        return;
    }
    j = READ_ONCE(jiffies_till_first_fqs) + 2 * READ_ONCE(jiffies_till_next_fqs);
    if (j < HZ / 10 + nr_cpu_ids / 256)
        j = HZ / 10 + nr_cpu_ids / 256;
    WRITE_ONCE(jiffies_to_sched_qs, j);
    pr_info("RCU calculated value of scheduler-enlistment delay is %ld jiffies.\n", (long)j);
}
