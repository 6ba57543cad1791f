// Tree RCU and the rest of the system: the "rcutree." parameters, whether a
// CPU is in an extended quiescent state, CPUs joining and leaving the node
// masks, a dead CPU's callbacks, and start-up (tree geometry, per-CPU data,
// the softirq, the workqueues and the kthreads).
#define pr_fmt(fmt) "rcu: " fmt
#define MODULE_PARAM_PREFIX "rcutree."
#include "tree.h"
#include <norix/context_tracking.h>
#include <norix/cpu.h>
#include <norix/init.h>
#include <norix/interrupt.h>
#include <norix/jiffies.h>
#include <norix/kthread.h>
#include <norix/kstrtox.h>
#include <norix/moduleparam.h>
#include <norix/notifier.h>
#include <norix/panic.h>
#include <norix/preempt.h>
#include <norix/printk.h>
#include <norix/rcutree.h>
#include <norix/sched/prio.h>
#include <asm/spinlock.h>

// ---- Parameters ----

bool use_softirq = true;
module_param(use_softirq, bool, 0444);
bool dump_tree;
module_param(dump_tree, bool, 0444);
bool rcu_fanout_exact;
module_param(rcu_fanout_exact, bool, 0444);
int rcu_fanout_leaf = RCU_FANOUT_LEAF;
module_param(rcu_fanout_leaf, int, 0444);
int kthread_prio;
module_param(kthread_prio, int, 0444);
int gp_preinit_delay;
module_param(gp_preinit_delay, int, 0444);
int gp_init_delay;
module_param(gp_init_delay, int, 0444);
int gp_cleanup_delay;
module_param(gp_cleanup_delay, int, 0444);
// The kfree batching reads these.
int rcu_min_cached_objs = 5;
module_param(rcu_min_cached_objs, int, 0444);
int rcu_delay_page_cache_fill_msec = 5000;
module_param(rcu_delay_page_cache_fill_msec, int, 0444);

#define DEFAULT_RCU_BLIMIT 10
#define DEFAULT_RCU_QHIMARK 10000
#define DEFAULT_RCU_QLOMARK 100
#define DEFAULT_RCU_QOVLD 20000
#define DEFAULT_RCU_QOVLD_MULT 2
long blimit = DEFAULT_RCU_BLIMIT;
module_param(blimit, long, 0444);
long qhimark = DEFAULT_RCU_QHIMARK;
module_param(qhimark, long, 0444);
long qlowmark = DEFAULT_RCU_QLOMARK;
module_param(qlowmark, long, 0444);
long qovld = DEFAULT_RCU_QOVLD;
module_param(qovld, long, 0444);
long qovld_calc = -1; // overload checks are off until set up
int rcu_divisor = 7;
module_param(rcu_divisor, int, 0644);
long rcu_resched_ns = 3000000L;
module_param(rcu_resched_ns, long, 0644);

unsigned long jiffies_till_sched_qs = ULONG_MAX;
module_param(jiffies_till_sched_qs, ulong, 0444);
unsigned long jiffies_to_sched_qs;
module_param(jiffies_to_sched_qs, ulong, 0444);
unsigned long jiffies_till_first_fqs = ULONG_MAX;
unsigned long jiffies_till_next_fqs = ULONG_MAX;
bool rcu_kick_kthreads;
module_param(rcu_kick_kthreads, bool, 0644);
bool sysrq_rcu;
module_param(sysrq_rcu, bool, 0444);

static int param_set_first_fqs_jiffies(const char *val, const struct kernel_param *kp)
{
    unsigned long j;
    int ret = kstrtoul(val, 0, &j);

    if (!ret) {
        WRITE_ONCE(*(unsigned long *)kp->arg, (j > HZ) ? HZ : j);
        adjust_jiffies_till_sched_qs();
    }
    return ret;
}

static int param_set_next_fqs_jiffies(const char *val, const struct kernel_param *kp)
{
    unsigned long j;
    int ret = kstrtoul(val, 0, &j);

    if (!ret) {
        WRITE_ONCE(*(unsigned long *)kp->arg, (j > HZ) ? HZ : (j ?: 1));
        adjust_jiffies_till_sched_qs();
    }
    return ret;
}

static const struct kernel_param_ops first_fqs_jiffies_ops = {
    0, param_set_first_fqs_jiffies, nullptr, nullptr,
};
static const struct kernel_param_ops next_fqs_jiffies_ops = {
    0, param_set_next_fqs_jiffies, nullptr, nullptr,
};
module_param_cb(jiffies_till_first_fqs, &first_fqs_jiffies_ops, &jiffies_till_first_fqs, 0644);
module_param_cb(jiffies_till_next_fqs, &next_fqs_jiffies_ops, &jiffies_till_next_fqs, 0644);

int rcu_num_lvls = RCU_NUM_LVLS;
int num_rcu_lvl[] = { NUM_RCU_NODES };
int rcu_num_nodes = NUM_RCU_NODES;

int rcu_scheduler_fully_active;
struct workqueue_struct *rcu_gp_wq;
struct workqueue_struct *rcu_par_gp_wq;

// Services of neighbouring code.
struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...);
int register_pm_notifier(struct notifier_block *nb);
void rcu_core_softirq_init(void);
#ifndef __NORIX_HOST__ // the host's C library has its own
struct sched_param {
    int sched_priority;
};
#endif
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);

// The workqueue flag for queues that the memory-reclaim path may use.
static constexpr unsigned int rcu_wq_mem_reclaim = 1U << 3;

// Power-management events (the PM notifier chain's actions).
enum {
    RCU_PM_HIBERNATION_PREPARE = 1,
    RCU_PM_POST_HIBERNATION = 2,
    RCU_PM_SUSPEND_PREPARE = 3,
    RCU_PM_POST_SUSPEND = 4,
};

// ---- Idle tracking ----

bool rcu_is_watching(void)
{
    bool ret;
    preempt_disable_notrace();
    ret = rcu_is_watching_curr_cpu();
    preempt_enable_notrace();
    return ret;
}

bool rcu_is_cpu_rrupt_from_idle(void)
{
    struct context_tracking *ct = this_cpu_context_tracking();
    long nesting = READ_ONCE(ct->dynticks_nmi_nesting);

    WARN_ON_ONCE(!nesting && !is_idle_task(current));
    if (nesting > 1)
        return false;
    return READ_ONCE(ct->dynticks_nesting) == 0;
}

bool rcu_dynticks_zero_in_eqs(int cpu, int *vp)
{
    int snap = atomic_read(&cpu_context_tracking(cpu)->state) & ~(CT_STATE_MASK | CT_DYNTICKS_IDX);
    smp_rmb();
    if (READ_ONCE(*vp))
        return false;
    smp_rmb();
    return snap == (atomic_read(&cpu_context_tracking(cpu)->state) & ~CT_STATE_MASK);
}

void rcu_momentary_dyntick_idle(void)
{
    int seq;

    raw_cpu_write(rcu_data.rcu_need_heavy_qs, false);
    smp_mb();
    seq = atomic_add_return(2 * CT_DYNTICKS_IDX, &this_cpu_context_tracking()->state);
    smp_mb();
    WARN_ON_ONCE(!(seq & CT_DYNTICKS_IDX));
    rcu_preempt_deferred_qs(current);
}

void rcu_request_urgent_qs_task(struct task_struct *t)
{
    int cpu;

    barrier();
    cpu = task_cpu(t);
    if (!task_curr(t))
        return;
    smp_store_release(per_cpu_ptr(&rcu_data.rcu_urgent_qs, cpu), true);
}

bool rcu_rdp_cpu_online(struct rcu_data *rdp) { return !!(rdp->grpmask & READ_ONCE(rdp->mynode->qsmaskinitnext)); }

bool rcu_cpu_online(int cpu) { return rcu_rdp_cpu_online(per_cpu_ptr(&rcu_data, cpu)); }

bool rcu_cpu_beenfullyonline(int cpu)
{
    return smp_load_acquire(&per_cpu_ptr(&rcu_data, cpu)->beenonline);
}

// ---- The tree's membership ----

// rnp_leaf has its first online CPU: let its ancestors wait for it.
void rcu_init_new_rnp(struct rcu_node *rnp_leaf)
{
    long mask;
    long oldmask;
    struct rcu_node *rnp = rnp_leaf;

    WARN_ON_ONCE(rnp->wait_blkd_tasks);
    for (;;) {
        mask = rnp->grpmask;
        rnp = rnp->parent;
        if (rnp == nullptr)
            return;
        raw_spin_lock_rcu_node(rnp);
        oldmask = rnp->qsmaskinit;
        rnp->qsmaskinit |= mask;
        raw_spin_unlock_rcu_node(rnp);
        if (oldmask)
            return;
    }
}

// rnp_leaf has no online CPU and no queued reader left: take it out of
// its ancestors.
void rcu_cleanup_dead_rnp(struct rcu_node *rnp_leaf)
{
    long mask;
    struct rcu_node *rnp = rnp_leaf;

    if (WARN_ON_ONCE(rnp_leaf->qsmaskinit) || WARN_ON_ONCE(rcu_preempt_has_tasks(rnp_leaf)))
        return;
    for (;;) {
        mask = rnp->grpmask;
        rnp = rnp->parent;
        if (!rnp)
            break;
        raw_spin_lock_rcu_node(rnp);
        rnp->qsmaskinit &= ~mask;
        WARN_ON_ONCE(rnp->qsmask);
        if (rnp->qsmaskinit) {
            raw_spin_unlock_rcu_node(rnp);
            return;
        }
        raw_spin_unlock_rcu_node(rnp);
    }
}

int rcutree_prepare_cpu(unsigned int cpu)
{
    unsigned long flags;
    struct context_tracking *ct = cpu_context_tracking(cpu);
    struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
    struct rcu_node *rnp = rcu_get_root();

    raw_spin_lock_irqsave_rcu_node(rnp, flags);
    rdp->qlen_last_fqs_check = 0;
    rdp->n_force_qs_snap = READ_ONCE(rcu_state.n_force_qs);
    rdp->blimit = blimit;
    ct->dynticks_nesting = 1;
    raw_spin_unlock_rcu_node(rnp); // interrupts stay off

    // A list still enabled holds callbacks queued in early boot: keep them.
    if (!rcu_segcblist_is_enabled(&rdp->cblist))
        rcu_segcblist_init(&rdp->cblist);

    rnp = rdp->mynode;
    raw_spin_lock_rcu_node(rnp);
    rdp->gp_seq = READ_ONCE(rnp->gp_seq);
    rdp->gp_seq_needed = rdp->gp_seq;
    rdp->cpu_no_qs.b.norm = true;
    rdp->core_needs_qs = false;
    rdp->rcu_iw_pending = false;
    rdp->rcu_iw = (struct irq_work)IRQ_WORK_INIT_HARD(rcu_iw_handler);
    rdp->rcu_iw_gp_seq = rdp->gp_seq - 1;
    raw_spin_unlock_irqrestore_rcu_node(rnp, flags);

    WRITE_ONCE(rcu_state.n_online_cpus, rcu_state.n_online_cpus + 1);
    return 0;
}

static void rcutree_affinity_setting(unsigned int cpu, int outgoing, bool online)
{
    unsigned long flags;
    struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
    struct rcu_node *rnp = rdp->mynode;

    raw_spin_lock_irqsave_rcu_node(rnp, flags);
    if (online)
        rnp->ffmask |= rdp->grpmask;
    else
        rnp->ffmask &= ~rdp->grpmask;
    raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
}

int rcutree_online_cpu(unsigned int cpu)
{
    rcutree_affinity_setting(cpu, -1, true);
    return 0;
}

int rcutree_offline_cpu(unsigned int cpu)
{
    rcutree_affinity_setting(cpu, cpu, false);
    return 0;
}

int rcutree_dying_cpu(unsigned int cpu) { return 0; }

int rcutree_dead_cpu(unsigned int cpu)
{
    WRITE_ONCE(rcu_state.n_online_cpus, rcu_state.n_online_cpus - 1);
    return 0;
}

void rcu_cpu_starting(unsigned int cpu)
{
    unsigned long mask;
    struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
    struct rcu_node *rnp = rdp->mynode;
    bool newcpu;

    if (rdp->cpu_started)
        return;
    rdp->cpu_started = true;

    mask = rdp->grpmask;
    arch_spin_lock(&rcu_state.ofl_lock);
    struct context_tracking *ct = cpu_context_tracking(cpu);
    if (!(atomic_read(&ct->state) & CT_DYNTICKS_IDX))
        (void)atomic_add_return(CT_DYNTICKS_IDX, &ct->state);
    raw_spin_lock(&rcu_state.barrier_lock);
    raw_spin_lock_rcu_node(rnp);
    WRITE_ONCE(rnp->qsmaskinitnext, rnp->qsmaskinitnext | mask);
    raw_spin_unlock(&rcu_state.barrier_lock);
    newcpu = !(rnp->expmaskinitnext & mask);
    rnp->expmaskinitnext |= mask;
    smp_mb(); // the masks come before the CPU count
    smp_store_release(&rcu_state.ncpus, rcu_state.ncpus + newcpu);
    rcu_gpnum_ovf(rnp, rdp);
    rdp->rcu_onl_gp_seq = READ_ONCE(rcu_state.gp_seq);
    rdp->rcu_onl_gp_flags = READ_ONCE(rcu_state.gp_flags);

    // A grace period should never wait for an incoming CPU.
    if (WARN_ON_ONCE(rnp->qsmask & mask)) {
        unsigned long flags;
        local_irq_save(flags);
        WRITE_ONCE(rdp->rcu_urgent_qs, false);
        WRITE_ONCE(rdp->rcu_need_heavy_qs, false);
        rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
    } else {
        raw_spin_unlock_rcu_node(rnp);
    }
    arch_spin_unlock(&rcu_state.ofl_lock);
    smp_store_release(&rdp->beenonline, true);
    smp_mb(); // the CPU is online for RCU before it runs readers
}

void rcu_report_dead(unsigned int cpu)
{
    unsigned long flags;
    unsigned long mask;
    struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
    struct rcu_node *rnp = rdp->mynode;

    rcu_preempt_deferred_qs(current);

    mask = rdp->grpmask;
    local_irq_save(flags);
    arch_spin_lock(&rcu_state.ofl_lock);
    raw_spin_lock_rcu_node(rnp);
    rdp->rcu_ofl_gp_seq = READ_ONCE(rcu_state.gp_seq);
    rdp->rcu_ofl_gp_flags = READ_ONCE(rcu_state.gp_flags);
    if (rnp->qsmask & mask) {
        // The grace period waits for this CPU: report it on the way out.
        WRITE_ONCE(rdp->rcu_urgent_qs, false);
        WRITE_ONCE(rdp->rcu_need_heavy_qs, false);
        rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
        raw_spin_lock_rcu_node(rnp);
    }
    WRITE_ONCE(rnp->qsmaskinitnext, rnp->qsmaskinitnext & ~mask);
    raw_spin_unlock_rcu_node(rnp);
    arch_spin_unlock(&rcu_state.ofl_lock);
    local_irq_restore(flags);
    rdp->cpu_started = false;
}

void rcutree_migrate_callbacks(int cpu)
{
    unsigned long flags;
    struct rcu_data *my_rdp;
    struct rcu_node *my_rnp;
    struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
    bool needwake;

    raw_spin_lock_irqsave(&rcu_state.barrier_lock, flags);
    if (rcu_segcblist_empty(&rdp->cblist)) {
        raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);
        return;
    }
    WARN_ON_ONCE(rcu_rdp_cpu_online(rdp));
    rcu_barrier_entrain(rdp);
    my_rdp = this_cpu_ptr(&rcu_data);
    my_rnp = my_rdp->mynode;
    raw_spin_lock_rcu_node(my_rnp);
    needwake = rcu_advance_cbs(my_rnp, rdp) || rcu_advance_cbs(my_rnp, my_rdp);
    rcu_segcblist_merge(&my_rdp->cblist, &rdp->cblist);
    raw_spin_unlock(&rcu_state.barrier_lock);
    needwake = needwake || rcu_advance_cbs(my_rnp, my_rdp);
    rcu_segcblist_disable(&rdp->cblist);
    WARN_ON_ONCE(rcu_segcblist_empty(&my_rdp->cblist) != !rcu_segcblist_n_cbs(&my_rdp->cblist));
    check_cb_ovld_locked(my_rdp, my_rnp);
    raw_spin_unlock_irqrestore_rcu_node(my_rnp, flags);
    if (needwake)
        rcu_gp_kthread_wake();
    WARN_ONCE(rcu_segcblist_n_cbs(&rdp->cblist) != 0 || !rcu_segcblist_empty(&rdp->cblist),
              "rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, 1stCB=%p\n", cpu,
              rcu_segcblist_n_cbs(&rdp->cblist), (void *)rcu_segcblist_first_cb(&rdp->cblist));
}

// ---- Start-up ----

void rcu_scheduler_starting(void)
{
    unsigned long flags;
    struct rcu_node *rnp;

    WARN_ON(num_online_cpus() != 1);
    WARN_ON(nr_context_switches() > 0);
    // Grace periods the early-boot waits counted are now the tree's too.
    local_irq_save(flags);
    rcu_for_each_node_breadth_first(rnp) {
        rnp->gp_seq_needed = rnp->gp_seq = rcu_state.gp_seq;
    }
    local_irq_restore(flags);
    rcu_scheduler_active = RCU_SCHEDULER_INIT;
}

void rcu_init_geometry(void)
{
    unsigned long d;
    static unsigned long old_nr_cpu_ids;
    static bool initialized;

    if (initialized) {
        // SRCU may have sized its tree first: the CPU count cannot change.
        WARN_ON_ONCE(old_nr_cpu_ids != nr_cpu_ids);
        return;
    }
    old_nr_cpu_ids = nr_cpu_ids;
    initialized = true;

    d = 1 + nr_cpu_ids / 256;
    if (jiffies_till_first_fqs == ULONG_MAX)
        jiffies_till_first_fqs = d;
    if (jiffies_till_next_fqs == ULONG_MAX)
        jiffies_till_next_fqs = d;
    adjust_jiffies_till_sched_qs();

    if (rcu_fanout_leaf == RCU_FANOUT_LEAF && nr_cpu_ids == NR_CPUS)
        return;
    pr_info("Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%u\n", rcu_fanout_leaf, nr_cpu_ids);

    // One level only: a leaf must cover every CPU.
    if (rcu_fanout_leaf < 2 || rcu_fanout_leaf > 32 ||
        nr_cpu_ids > (unsigned int)rcu_fanout_leaf) {
        rcu_fanout_leaf = RCU_FANOUT_LEAF;
        WARN_ON(1);
        return;
    }
    rcu_num_lvls = 1;
    num_rcu_lvl[0] = rcu_num_nodes = (nr_cpu_ids + rcu_fanout_leaf - 1) / rcu_fanout_leaf;
}

void rcu_init_one(void)
{
    int cpu;
    int i;
    int j;
    struct rcu_node *rnp;
    int levelspread[RCU_NUM_LVLS];

    if (rcu_num_lvls != RCU_NUM_LVLS)
        panic("rcu_init_one: rcu_num_lvls out of range");

    rcu_state.level[0] = &rcu_state.node[0];
    if (rcu_fanout_exact)
        levelspread[0] = rcu_fanout_leaf;
    else
        levelspread[0] = (nr_cpu_ids + num_rcu_lvl[0] - 1) / num_rcu_lvl[0];

    for (i = rcu_num_lvls - 1; i >= 0; i--) {
        int cpustride = levelspread[i];
        rnp = rcu_state.level[i];
        for (j = 0; j < num_rcu_lvl[i]; j++, rnp++) {
            raw_spin_lock_init(&rnp->lock);
            raw_spin_lock_init(&rnp->fqslock);
            rnp->gp_seq = rcu_state.gp_seq;
            rnp->gp_seq_needed = rcu_state.gp_seq;
            rnp->completedqs = rcu_state.gp_seq;
            rnp->qsmask = 0;
            rnp->qsmaskinit = 0;
            rnp->grplo = j * cpustride;
            rnp->grphi = (j + 1) * cpustride - 1;
            if (rnp->grphi >= (int)nr_cpu_ids)
                rnp->grphi = nr_cpu_ids - 1;
            rnp->grpnum = 0;
            rnp->grpmask = 0;
            rnp->parent = nullptr;
            rnp->level = i;
            INIT_LIST_HEAD(&rnp->blkd_tasks);
            for (auto &wq : rnp->exp_wq)
                init_waitqueue_head(&wq);
            spin_lock_init(&rnp->exp_lock);
            mutex_init(&rnp->boost_kthread_mutex);
            raw_spin_lock_init(&rnp->exp_poll_lock);
            rnp->exp_seq_poll_rq = RCU_GET_STATE_COMPLETED;
            INIT_WORK(&rnp->exp_poll_wq, sync_rcu_do_polled_gp);
        }
    }

    init_swait_queue_head(&rcu_state.gp_wq);
    init_swait_queue_head(&rcu_state.expedited_wq);
    rnp = rcu_first_leaf_node();
    for_each_possible_cpu(cpu) {
        while (cpu > rnp->grphi)
            rnp++;
        struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
        rdp->mynode = rnp;
        rdp->grpmask = leaf_node_cpu_bit(rnp, cpu);
        rcu_strict_work_init(rdp);
        WARN_ON_ONCE(cpu_context_tracking(cpu)->dynticks_nesting != 1);
        WARN_ON_ONCE(rcu_dynticks_in_eqs(rcu_dynticks_snap(cpu)));
        rdp->barrier_seq_snap = rcu_state.barrier_sequence;
        rdp->rcu_ofl_gp_seq = rcu_state.gp_seq;
        rdp->rcu_ofl_gp_flags = RCU_GP_CLEANED;
        rdp->rcu_onl_gp_seq = rcu_state.gp_seq;
        rdp->rcu_onl_gp_flags = RCU_GP_CLEANED;
        rdp->last_sched_clock = jiffies;
        rdp->cpu = cpu;
    }
}

static void rcu_dump_rcu_node_tree(void)
{
    int level = 0;
    struct rcu_node *rnp;

    pr_info("rcu_node tree layout dump\n");
    pr_info(" ");
    rcu_for_each_node_breadth_first(rnp) {
        if (rnp->level != level) {
            pr_cont("\n");
            pr_info(" ");
            level = rnp->level;
        }
        pr_cont("%d:%d ^%d  ", rnp->grplo, rnp->grphi, rnp->grpnum);
    }
    pr_cont("\n");
}

static void rcu_bootup_announce_oddness(void)
{
    pr_info("\tRCU event tracing is enabled.\n");
    if (rcu_fanout_exact)
        pr_info("\tHierarchical RCU autobalancing is disabled.\n");
    if (rcu_fanout_leaf != RCU_FANOUT_LEAF)
        pr_info("\tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
    if (nr_cpu_ids != NR_CPUS)
        pr_info("\tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%u.\n", NR_CPUS, nr_cpu_ids);
    if (blimit != DEFAULT_RCU_BLIMIT)
        pr_info("\tBoot-time adjustment of callback invocation limit to %ld.\n", blimit);
    if (qhimark != DEFAULT_RCU_QHIMARK)
        pr_info("\tBoot-time adjustment of callback high-water mark to %ld.\n", qhimark);
    if (qlowmark != DEFAULT_RCU_QLOMARK)
        pr_info("\tBoot-time adjustment of callback low-water mark to %ld.\n", qlowmark);
    if (qovld != DEFAULT_RCU_QOVLD)
        pr_info("\tBoot-time adjustment of callback overload level to %ld.\n", qovld);
    if (jiffies_till_first_fqs != ULONG_MAX)
        pr_info("\tBoot-time adjustment of first FQS scan delay to %ld jiffies.\n", (long)jiffies_till_first_fqs);
    if (jiffies_till_next_fqs != ULONG_MAX)
        pr_info("\tBoot-time adjustment of subsequent FQS scan delay to %ld jiffies.\n",
                (long)jiffies_till_next_fqs);
    if (jiffies_till_sched_qs != ULONG_MAX)
        pr_info("\tBoot-time adjustment of scheduler-enlistment delay to %ld jiffies.\n",
                (long)jiffies_till_sched_qs);
    if (rcu_kick_kthreads)
        pr_info("\tKick kthreads if too-long grace period.\n");
    if (gp_preinit_delay)
        pr_info("\tRCU debug GP pre-init slowdown %d jiffies.\n", gp_preinit_delay);
    if (gp_init_delay)
        pr_info("\tRCU debug GP init slowdown %d jiffies.\n", gp_init_delay);
    if (gp_cleanup_delay)
        pr_info("\tRCU debug GP cleanup slowdown %d jiffies.\n", gp_cleanup_delay);
    if (!use_softirq)
        pr_info("\tRCU_SOFTIRQ processing moved to rcuc kthreads.\n");
    rcupdate_announce_bootup_oddness();
}

static void sanitize_kthread_prio(void)
{
    int kthread_prio_in = kthread_prio;

    if (kthread_prio < 0)
        kthread_prio = 0;
    else if (kthread_prio > 99)
        kthread_prio = 99;
    if (kthread_prio != kthread_prio_in)
        pr_alert("%s: Limited prio to %d from %d\n", __func__, kthread_prio, kthread_prio_in);
}

static int rcu_pm_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
    switch (action) {
    case RCU_PM_HIBERNATION_PREPARE:
    case RCU_PM_SUSPEND_PREPARE:
        rcu_async_hurry();
        rcu_expedite_gp();
        break;
    case RCU_PM_POST_HIBERNATION:
    case RCU_PM_POST_SUSPEND:
        rcu_unexpedite_gp();
        rcu_async_relax();
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

static struct notifier_block rcu_pm_notify_nb = {
    .notifier_call = rcu_pm_notify,
    .next = nullptr,
    .priority = 0,
};

void rcu_init(void)
{
    int cpu = smp_processor_id();

    pr_info("Preemptible hierarchical RCU implementation.\n");
    rcu_bootup_announce_oddness();
    sanitize_kthread_prio();
    rcu_init_geometry();
    rcu_init_one();
    if (dump_tree)
        rcu_dump_rcu_node_tree();
    if (use_softirq)
        rcu_core_softirq_init();
    register_pm_notifier(&rcu_pm_notify_nb);

    // Only the boot CPU runs yet: take it in by hand.
    WARN_ON(num_online_cpus() > 1);
    rcutree_prepare_cpu(cpu);
    rcu_cpu_starting(cpu);
    rcutree_online_cpu(cpu);

    rcu_gp_wq = alloc_workqueue("rcu_gp", rcu_wq_mem_reclaim, 0);
    WARN_ON(!rcu_gp_wq);
    rcu_par_gp_wq = alloc_workqueue("rcu_par_gp", rcu_wq_mem_reclaim, 0);
    WARN_ON(!rcu_par_gp_wq);

    if (qovld < 0)
        qovld_calc = DEFAULT_RCU_QOVLD_MULT * qhimark;
    else
        qovld_calc = qovld;

    // Serve polled requests made before this point.
    (void)start_poll_synchronize_rcu_expedited();
}

static int rcu_spawn_gp_kthread(void)
{
    unsigned long flags;
    struct rcu_node *rnp;
    struct sched_param sp;
    struct task_struct *t;

    rcu_scheduler_fully_active = 1;
    t = kthread_create(rcu_gp_kthread, nullptr, "%s", rcu_state.name);
    if (WARN_ONCE(IS_ERR_OR_NULL(t), "%s: Could not start grace-period kthread, OOM is now expected behavior\n",
                  __func__))
        return 0;
    if (kthread_prio) {
        sp.sched_priority = kthread_prio;
        sched_setscheduler_nocheck(t, SCHED_FIFO, &sp);
    }
    rnp = rcu_get_root();
    raw_spin_lock_irqsave_rcu_node(rnp, flags);
    WRITE_ONCE(rcu_state.gp_activity, jiffies);
    WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
    smp_store_release(&rcu_state.gp_kthread, t);
    raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
    wake_up_process(t);
    WARN_ON(num_online_cpus() > 1);
    rcu_spawn_core_kthreads();
    return 0;
}
early_initcall(rcu_spawn_gp_kthread);
