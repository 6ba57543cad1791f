// Waiting for readers: synchronize_rcu, the polled cookies, and expedited
// grace periods, which interrupt every busy CPU instead of waiting for it
// to pass a quiescent state on its own. Before the scheduler runs there is
// one task on one CPU, so every wait is already over and only the counters
// move.
#define pr_fmt(fmt) "rcu: " fmt
#include "tree.h"
#include <norix/context_tracking.h>
#include <norix/jiffies.h>
#include <norix/preempt.h>
#include <norix/printk.h>
#include <norix/rcutree.h>
#include <norix/timer.h>

// ---- Normal grace periods ----

void synchronize_rcu(void)
{
    unsigned long flags;
    struct rcu_node *rnp;

    if (READ_ONCE(rcu_scheduler_active) != RCU_SCHEDULER_INACTIVE) {
        if (rcu_gp_is_expedited()) {
            synchronize_rcu_expedited();
        } else {
            call_rcu_func_t crcu = call_rcu_hurry;
            struct rcu_synchronize rs;
            __wait_rcu_gp(false, 1, &crcu, &rs);
        }
        return;
    }

    // Early boot: the wait is already over.
    WARN_ON_ONCE(num_online_cpus() > 1);
    rcu_poll_gp_seq_start_unlocked(&rcu_state.gp_seq_polled_snap);
    rcu_poll_gp_seq_end_unlocked(&rcu_state.gp_seq_polled_snap);
    local_irq_save(flags);
    rcu_state.gp_seq += (1 << RCU_SEQ_CTR_SHIFT);
    for (rnp = this_cpu_ptr(&rcu_data)->mynode; rnp; rnp = rnp->parent)
        rnp->gp_seq_needed = rnp->gp_seq = rcu_state.gp_seq;
    local_irq_restore(flags);
}

unsigned long get_state_synchronize_rcu(void)
{
    smp_mb(); // the caller's accesses come before the cookie
    return rcu_seq_snap(&rcu_state.gp_seq_polled);
}

void get_state_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp)
{
    struct rcu_node *rnp = rcu_get_root();

    smp_mb(); // the caller's accesses come before the cookie
    rgosp->rgos_norm = rcu_seq_snap(&rnp->gp_seq);
    rgosp->rgos_exp = rcu_seq_snap(&rcu_state.expedited_sequence);
}

static void start_poll_synchronize_rcu_common(void)
{
    unsigned long flags;
    bool needwake;
    struct rcu_data *rdp;
    struct rcu_node *rnp;

    local_irq_save(flags);
    rdp = this_cpu_ptr(&rcu_data);
    rnp = rdp->mynode;
    raw_spin_lock_rcu_node(rnp);
    needwake = rcu_start_this_gp(rnp, rdp, rcu_seq_snap(&rcu_state.gp_seq));
    raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
    if (needwake)
        rcu_gp_kthread_wake();
}

unsigned long start_poll_synchronize_rcu(void)
{
    unsigned long gp_seq = get_state_synchronize_rcu();
    start_poll_synchronize_rcu_common();
    return gp_seq;
}

void start_poll_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp)
{
    get_state_synchronize_rcu_full(rgosp);
    start_poll_synchronize_rcu_common();
}

bool poll_state_synchronize_rcu(unsigned long oldstate)
{
    if (oldstate == RCU_GET_STATE_COMPLETED || rcu_seq_done_exact(&rcu_state.gp_seq_polled, oldstate)) {
        smp_mb(); // the grace period ends before the caller goes on
        return true;
    }
    return false;
}

bool poll_state_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp)
{
    struct rcu_node *rnp = rcu_get_root();

    smp_mb(); // the caller's accesses come before the checks
    if (rgosp->rgos_norm == RCU_GET_STATE_COMPLETED || rcu_seq_done_exact(&rnp->gp_seq, rgosp->rgos_norm) ||
        rgosp->rgos_exp == RCU_GET_STATE_COMPLETED ||
        rcu_seq_done_exact(&rcu_state.expedited_sequence, rgosp->rgos_exp)) {
        smp_mb(); // the grace period ends before the caller goes on
        return true;
    }
    return false;
}

void cond_synchronize_rcu(unsigned long oldstate)
{
    if (!poll_state_synchronize_rcu(oldstate))
        synchronize_rcu();
}

void cond_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp)
{
    if (!poll_state_synchronize_rcu_full(rgosp))
        synchronize_rcu();
}

void get_completed_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp)
{
    rgosp->rgos_norm = RCU_GET_STATE_COMPLETED;
    rgosp->rgos_exp = RCU_GET_STATE_COMPLETED;
}

// ---- Expedited grace periods: reporting ----

unsigned long rcu_exp_batches_completed(void) { return rcu_state.expedited_sequence; }

static bool sync_rcu_exp_done(struct rcu_node *rnp)
{
    return READ_ONCE(rnp->exp_tasks) == nullptr && READ_ONCE(rnp->expmask) == 0;
}

static bool sync_rcu_exp_done_unlocked(struct rcu_node *rnp)
{
    unsigned long flags;
    raw_spin_lock_irqsave_rcu_node(rnp, flags);
    bool ret = sync_rcu_exp_done(rnp);
    raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
    return ret;
}

static void rcu_exp_wake_remote(void *unused) { swake_up_one(&rcu_state.expedited_wq); }

// rnp is locked with interrupts saved in flags; returns with it released.
void __rcu_report_exp_rnp(struct rcu_node *rnp, bool wake, unsigned long flags)
{
    unsigned long mask;

    for (;;) {
        if (!sync_rcu_exp_done(rnp)) {
            raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
            break;
        }
        if (rnp->parent == nullptr) {
            raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
            if (wake) {
                smp_mb(); // the quiescent states come before the wake-up
                if (cpu_online(smp_processor_id())) {
                    swake_up_one(&rcu_state.expedited_wq);
                } else {
                    int cpu = cpumask_any(cpu_online_mask);
                    if (cpu < (int)nr_cpu_ids)
                        smp_call_function_single(cpu, rcu_exp_wake_remote, nullptr, 0);
                }
            }
            break;
        }
        mask = rnp->grpmask;
        raw_spin_unlock_rcu_node(rnp); // interrupts stay off
        rnp = rnp->parent;
        raw_spin_lock_rcu_node(rnp);
        WARN_ON_ONCE(!(rnp->expmask & mask));
        WRITE_ONCE(rnp->expmask, rnp->expmask & ~mask);
    }
}

void rcu_report_exp_cpu_mult(struct rcu_node *rnp, unsigned long mask, bool wake)
{
    unsigned long flags;

    raw_spin_lock_irqsave_rcu_node(rnp, flags);
    if (!(rnp->expmask & mask)) {
        raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
        return;
    }
    WRITE_ONCE(rnp->expmask, rnp->expmask & ~mask);
    __rcu_report_exp_rnp(rnp, wake, flags); // releases rnp->lock
}

void rcu_report_exp_rdp(struct rcu_data *rdp)
{
    WRITE_ONCE(rdp->cpu_no_qs.b.exp, false);
    rcu_report_exp_cpu_mult(rdp->mynode, rdp->grpmask, true);
}

// ---- Funnel, selection, waiting ----

static bool rcu_exp_gp_seq_done(unsigned long s) { return rcu_seq_done(&rcu_state.expedited_sequence, s); }

static wait_queue_head_t *rcu_exp_wq(struct rcu_node *rnp, unsigned long s)
{
    return &rnp->exp_wq[rcu_seq_ctr(s) & 0x3];
}

static bool exp_funnel_lock(unsigned long s)
{
    struct rcu_data *rdp = per_cpu_ptr(&rcu_data, raw_smp_processor_id());
    struct rcu_node *rnp = rdp->mynode;
    struct rcu_node *rnp_root = rcu_get_root();

    if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_rq), s) &&
        (rnp == rnp_root || ULONG_CMP_LT(READ_ONCE(rnp_root->exp_seq_rq), s)) &&
        mutex_trylock(&rcu_state.exp_mutex))
        goto fastpath;

    for (; rnp != nullptr; rnp = rnp->parent) {
        if (rcu_exp_gp_seq_done(s))
            return true;
        spin_lock(&rnp->exp_lock);
        if (ULONG_CMP_GE(rnp->exp_seq_rq, s)) {
            // Someone else runs the grace period we need.
            spin_unlock(&rnp->exp_lock);
            wait_event(*rcu_exp_wq(rnp, s), rcu_exp_gp_seq_done(s));
            return true;
        }
        WRITE_ONCE(rnp->exp_seq_rq, s);
        spin_unlock(&rnp->exp_lock);
    }
    mutex_lock(&rcu_state.exp_mutex);
fastpath:
    if (rcu_exp_gp_seq_done(s)) {
        mutex_unlock(&rcu_state.exp_mutex);
        return true;
    }
    rcu_seq_start(&rcu_state.expedited_sequence);
    rcu_poll_gp_seq_start_unlocked(&rcu_state.gp_seq_polled_exp_snap);
    return false;
}

// Take in CPUs that have come online since the masks were last refreshed.
static void sync_exp_reset_tree_hotplug(void)
{
    bool done;
    unsigned long flags;
    unsigned long mask;
    unsigned long oldmask;
    int ncpus = smp_load_acquire(&rcu_state.ncpus);
    struct rcu_node *rnp;
    struct rcu_node *rnp_up;

    if (likely(ncpus == rcu_state.ncpus_snap))
        return;
    rcu_state.ncpus_snap = ncpus;

    rcu_for_each_leaf_node(rnp) {
        raw_spin_lock_irqsave_rcu_node(rnp, flags);
        if (rnp->expmaskinit == rnp->expmaskinitnext) {
            raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
            continue;
        }
        oldmask = rnp->expmaskinit;
        rnp->expmaskinit = rnp->expmaskinitnext;
        raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
        if (oldmask)
            continue;
        mask = rnp->grpmask;
        rnp_up = rnp->parent;
        done = false;
        while (rnp_up) {
            raw_spin_lock_irqsave_rcu_node(rnp_up, flags);
            if (rnp_up->expmaskinit)
                done = true;
            rnp_up->expmaskinit |= mask;
            raw_spin_unlock_irqrestore_rcu_node(rnp_up, flags);
            if (done)
                break;
            mask = rnp_up->grpmask;
            rnp_up = rnp_up->parent;
        }
    }
}

static void sync_exp_reset_tree(void)
{
    unsigned long flags;
    struct rcu_node *rnp;

    sync_exp_reset_tree_hotplug();
    rcu_for_each_node_breadth_first(rnp) {
        raw_spin_lock_irqsave_rcu_node(rnp, flags);
        WARN_ON_ONCE(rnp->expmask);
        WRITE_ONCE(rnp->expmask, rnp->expmaskinit);
        raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
    }
}

void rcu_exp_handler(void *unused)
{
    int depth = READ_ONCE(current->rcu_read_lock_nesting);
    unsigned long flags;
    struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
    struct rcu_node *rnp = rdp->mynode;
    struct task_struct *t = current;

    if (!depth) {
        if (!(preempt_count() & (PREEMPT_MASK | SOFTIRQ_MASK)) || rcu_is_cpu_rrupt_from_idle()) {
            rcu_report_exp_rdp(rdp);
        } else {
            WRITE_ONCE(rdp->cpu_no_qs.b.exp, true);
            set_tsk_need_resched(t);
        }
        return;
    }
    if (depth > 0) {
        raw_spin_lock_irqsave_rcu_node(rnp, flags);
        if (rnp->expmask & rdp->grpmask) {
            WRITE_ONCE(rdp->cpu_no_qs.b.exp, true);
            t->rcu_read_unlock_special.b.exp_hint = true;
        }
        raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
        return;
    }
    WARN_ON_ONCE(1); // negative nesting
}

static void __sync_rcu_exp_select_node_cpus(struct rcu_node *rnp)
{
    int cpu;
    unsigned long flags;
    unsigned long mask_ofl_test;
    unsigned long mask_ofl_ipi;
    int ret;

    raw_spin_lock_irqsave_rcu_node(rnp, flags);
    mask_ofl_test = 0;
    for_each_leaf_node_cpu_mask(rnp, cpu, rnp->expmask) {
        struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
        unsigned long mask = rdp->grpmask;
        int snap;

        if (raw_smp_processor_id() == cpu || !(rnp->qsmaskinitnext & mask)) {
            mask_ofl_test |= mask;
        } else {
            snap = rcu_dynticks_snap(cpu);
            if (rcu_dynticks_in_eqs(snap))
                mask_ofl_test |= mask;
            else
                rdp->exp_dynticks_snap = snap;
        }
    }
    mask_ofl_ipi = rnp->expmask & ~mask_ofl_test;

    // Every queued reader blocks the expedited grace period.
    if (rcu_preempt_has_tasks(rnp))
        WRITE_ONCE(rnp->exp_tasks, rnp->blkd_tasks.next);
    raw_spin_unlock_irqrestore_rcu_node(rnp, flags);

    for_each_leaf_node_cpu_mask(rnp, cpu, mask_ofl_ipi) {
        struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
        unsigned long mask = rdp->grpmask;

    retry_ipi:
        if (rcu_dynticks_in_eqs_since(rdp, rdp->exp_dynticks_snap & ~CT_STATE_MASK) ||
            raw_smp_processor_id() == cpu) {
            mask_ofl_test |= mask;
            continue;
        }
        ret = smp_call_function_single(cpu, rcu_exp_handler, nullptr, 0);
        if (!ret)
            continue;

        // The CPU is going offline: wait for it unless it is gone for RCU.
        raw_spin_lock_irqsave_rcu_node(rnp, flags);
        if ((rnp->qsmaskinitnext & mask) && (rnp->expmask & mask)) {
            raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
            schedule_timeout_idle(1);
            goto retry_ipi;
        }
        if (rnp->expmask & mask)
            mask_ofl_test |= mask;
        raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
    }
    if (mask_ofl_test)
        rcu_report_exp_cpu_mult(rnp, mask_ofl_test, false);
}

static void sync_rcu_exp_select_cpus(void)
{
    struct rcu_node *rnp;

    sync_exp_reset_tree();
    // One leaf here: its CPUs are always selected directly.
    rcu_for_each_leaf_node(rnp) {
        rnp->exp_need_flush = false;
        if (!READ_ONCE(rnp->expmask))
            continue;
        __sync_rcu_exp_select_node_cpus(rnp);
    }
}

// The expedited stall time-out in jiffies.
static unsigned long rcu_exp_jiffies_till_stall_check(void)
{
    extern int rcu_exp_cpu_stall_timeout;
    int exp_stall_delay_delta = 0;
    unsigned long j;

    if (rcu_exp_cpu_stall_timeout > 0) {
        j = msecs_to_jiffies(rcu_exp_cpu_stall_timeout);
        return j < 2 ? 2 : j;
    }
    j = rcu_jiffies_till_stall_check() + exp_stall_delay_delta;
    return j;
}

static void synchronize_rcu_expedited_wait(void)
{
    unsigned long jiffies_stall = rcu_exp_jiffies_till_stall_check();
    struct rcu_node *rnp_root = rcu_get_root();

    for (;;) {
        DECLARE_SWAITQUEUE(wait);
        long t = (long)jiffies_stall;
        for (;;) {
            prepare_to_swait_exclusive(&rcu_state.expedited_wq, &wait, TASK_IDLE);
            if (sync_rcu_exp_done_unlocked(rnp_root) || t <= 0)
                break;
            t = schedule_timeout(t);
        }
        finish_swait(&rcu_state.expedited_wq, &wait);
        if (sync_rcu_exp_done_unlocked(rnp_root))
            return;
        // Stall reports are not built here: keep waiting, longer.
        jiffies_stall = 3 * rcu_exp_jiffies_till_stall_check() + 3;
    }
}

static void rcu_exp_wait_wake(unsigned long s)
{
    struct rcu_node *rnp;

    synchronize_rcu_expedited_wait();

    mutex_lock(&rcu_state.exp_wake_mutex);
    rcu_poll_gp_seq_end_unlocked(&rcu_state.gp_seq_polled_exp_snap);
    WARN_ON_ONCE(!rcu_seq_state(rcu_state.expedited_sequence));
    rcu_seq_end(&rcu_state.expedited_sequence);
    smp_mb(); // the end is visible before the waiters wake

    rcu_for_each_node_breadth_first(rnp) {
        if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_rq), s)) {
            spin_lock(&rnp->exp_lock);
            if (ULONG_CMP_LT(rnp->exp_seq_rq, s))
                WRITE_ONCE(rnp->exp_seq_rq, s);
            spin_unlock(&rnp->exp_lock);
        }
        smp_mb(); // the request record comes before the wake-up
        wake_up_all(rcu_exp_wq(rnp, s));
    }
    mutex_unlock(&rcu_state.exp_wake_mutex);
}

static void rcu_exp_sel_wait_wake(unsigned long s)
{
    sync_rcu_exp_select_cpus();
    rcu_exp_wait_wake(s);
}

static void wait_rcu_exp_gp(struct work_struct *wp)
{
    struct rcu_exp_work *rewp = container_of(wp, struct rcu_exp_work, rew_work);
    rcu_exp_sel_wait_wake(rewp->rew_s);
}

void synchronize_rcu_expedited(void)
{
    unsigned long flags;
    struct rcu_exp_work rew;
    struct rcu_node *rnp;
    unsigned long s;

    if (READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INACTIVE) {
        // Early boot: the wait is already over.
        rcu_poll_gp_seq_start_unlocked(&rcu_state.gp_seq_polled_exp_snap);
        rcu_poll_gp_seq_end_unlocked(&rcu_state.gp_seq_polled_exp_snap);
        WARN_ON_ONCE(num_online_cpus() > 1);
        local_irq_save(flags);
        rcu_state.expedited_sequence += (1 << RCU_SEQ_CTR_SHIFT);
        local_irq_restore(flags);
        return;
    }

    if (rcu_gp_is_normal()) {
        call_rcu_func_t crcu = call_rcu_hurry;
        struct rcu_synchronize rs;
        __wait_rcu_gp(false, 1, &crcu, &rs);
        return;
    }

    s = rcu_seq_snap(&rcu_state.expedited_sequence);
    if (exp_funnel_lock(s))
        return; // someone else did the work

    if (rcu_scheduler_active == RCU_SCHEDULER_INIT || !READ_ONCE(rcu_gp_wq)) {
        rcu_exp_sel_wait_wake(s);
    } else {
        rew.rew_s = s;
        INIT_WORK(&rew.rew_work, wait_rcu_exp_gp);
        queue_work(rcu_gp_wq, &rew.rew_work);
    }

    rnp = rcu_get_root();
    wait_event(*rcu_exp_wq(rnp, s), rcu_exp_gp_seq_done(s));
    smp_mb(); // the grace period ends before the caller goes on
    mutex_unlock(&rcu_state.exp_mutex);
}

// ---- Polled expedited grace periods ----

void sync_rcu_do_polled_gp(struct work_struct *wp)
{
    unsigned long flags;
    int i = 0;
    struct rcu_node *rnp = container_of(wp, struct rcu_node, exp_poll_wq);
    unsigned long s;

    raw_spin_lock_irqsave(&rnp->exp_poll_lock, flags);
    s = rnp->exp_seq_poll_rq;
    rnp->exp_seq_poll_rq = RCU_GET_STATE_COMPLETED;
    raw_spin_unlock_irqrestore(&rnp->exp_poll_lock, flags);
    if (s == RCU_GET_STATE_COMPLETED)
        return;
    while (!poll_state_synchronize_rcu(s)) {
        synchronize_rcu_expedited();
        if (i == 10 || i == 20)
            pr_info("%s: i = %d s = %lx gp_seq_polled = %lx\n", __func__, i, s, READ_ONCE(rcu_state.gp_seq_polled));
        i++;
    }
    raw_spin_lock_irqsave(&rnp->exp_poll_lock, flags);
    s = rnp->exp_seq_poll_rq;
    if (poll_state_synchronize_rcu(s))
        rnp->exp_seq_poll_rq = RCU_GET_STATE_COMPLETED;
    raw_spin_unlock_irqrestore(&rnp->exp_poll_lock, flags);
}

unsigned long start_poll_synchronize_rcu_expedited(void)
{
    unsigned long flags;
    struct rcu_data *rdp;
    struct rcu_node *rnp;
    unsigned long s;

    s = get_state_synchronize_rcu();
    rdp = per_cpu_ptr(&rcu_data, raw_smp_processor_id());
    rnp = rdp->mynode;
    if (READ_ONCE(rcu_state.n_online_cpus)) {
        raw_spin_lock_irqsave(&rnp->exp_poll_lock, flags);
        if (!poll_state_synchronize_rcu(s)) {
            rnp->exp_seq_poll_rq = s;
            if (READ_ONCE(rcu_gp_wq))
                queue_work(rcu_gp_wq, &rnp->exp_poll_wq);
        }
        raw_spin_unlock_irqrestore(&rnp->exp_poll_lock, flags);
    }
    return s;
}

void start_poll_synchronize_rcu_expedited_full(struct rcu_gp_oldstate *rgosp)
{
    get_state_synchronize_rcu_full(rgosp);
    (void)start_poll_synchronize_rcu_expedited();
}

void cond_synchronize_rcu_expedited(unsigned long oldstate)
{
    if (!poll_state_synchronize_rcu(oldstate))
        synchronize_rcu_expedited();
}

void cond_synchronize_rcu_expedited_full(struct rcu_gp_oldstate *rgosp)
{
    if (!poll_state_synchronize_rcu_full(rgosp))
        synchronize_rcu_expedited();
}
