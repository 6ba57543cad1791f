// Preemptible readers: a read section is a nesting count in the task. A
// reader preempted inside its section is queued on its CPU's rcu_node, and
// the grace periods that began before it wait for it there until it leaves.
// Quiescent states that cannot be reported where they happen (interrupts,
// preemption or softirqs off) are deferred to the next safe point.
#define pr_fmt(fmt) "rcu: " fmt
#include "tree.h"
#include <norix/interrupt.h>
#include <norix/preempt.h>
#include <norix/printk.h>
#include <norix/rcutree.h>
#include <norix/jiffies.h>

#define RCU_NEST_PMAX (1 << 29)

static int rcu_preempt_depth(void) { return READ_ONCE(current->rcu_read_lock_nesting); }

void __rcu_read_lock(void)
{
    current->rcu_read_lock_nesting++;
    barrier(); // the section's accesses stay inside it
}

void __rcu_read_unlock(void)
{
    struct task_struct *t = current;

    barrier(); // the section's accesses stay inside it
    if (--t->rcu_read_lock_nesting == 0) {
        barrier(); // the nesting drops before the special word is read
        if (unlikely(READ_ONCE(t->rcu_read_unlock_special.s)))
            rcu_read_unlock_special(t);
    }
}

void rcu_read_lock(void) { __rcu_read_lock(); }
void rcu_read_unlock(void) { __rcu_read_unlock(); }
bool rcu_read_lock_held(void) { return rcu_preempt_depth() > 0; }

// Readers queued on rnp block the current normal grace period.
bool rcu_preempt_blocked_readers_cgp(struct rcu_node *rnp) { return READ_ONCE(rnp->gp_tasks) != nullptr; }

bool rcu_preempt_has_tasks(struct rcu_node *rnp) { return !list_empty(&rnp->blkd_tasks); }

// Queue the preempted task t on rnp (locked) where the grace periods it
// blocks will look for it.
static void rcu_preempt_ctxt_queue(struct rcu_node *rnp, struct rcu_data *rdp)
{
    enum { GP_TASKS = 8, EXP_TASKS = 4, GP_BLKD = 2, EXP_BLKD = 1 };
    int blkd_state = (rnp->gp_tasks ? GP_TASKS : 0) + (rnp->exp_tasks ? EXP_TASKS : 0) +
                     ((rnp->qsmask & rdp->grpmask) ? GP_BLKD : 0) +
                     ((rnp->expmask & rdp->grpmask) ? EXP_BLKD : 0);
    struct task_struct *t = current;

    WARN_ON_ONCE(rdp->mynode != rnp);
    WARN_ON_ONCE(!rcu_is_leaf_node(rnp));
    WARN_ON_ONCE(rnp->qsmaskinitnext & ~rnp->qsmaskinit & rnp->qsmask & rdp->grpmask);

    switch (blkd_state) {
    case 0:
    case EXP_TASKS:
    case EXP_TASKS + GP_BLKD:
    case GP_TASKS:
    case GP_TASKS + EXP_TASKS:
        // Blocks nothing new: ahead of every entry that blocks something.
        list_add(&t->rcu_node_entry, &rnp->blkd_tasks);
        break;
    case EXP_BLKD:
    case GP_BLKD:
    case GP_BLKD + EXP_BLKD:
    case GP_TASKS + EXP_BLKD:
    case GP_TASKS + GP_BLKD + EXP_BLKD:
    case GP_TASKS + EXP_TASKS + GP_BLKD + EXP_BLKD:
        // Blocks every grace period in progress: at the tail.
        list_add_tail(&t->rcu_node_entry, &rnp->blkd_tasks);
        break;
    case EXP_TASKS + EXP_BLKD:
    case EXP_TASKS + GP_BLKD + EXP_BLKD:
    case GP_TASKS + EXP_TASKS + EXP_BLKD:
        // Blocks the expedited grace period only.
        list_add(&t->rcu_node_entry, rnp->exp_tasks);
        break;
    case GP_TASKS + GP_BLKD:
    case GP_TASKS + EXP_TASKS + GP_BLKD:
        // Blocks the normal grace period only.
        list_add(&t->rcu_node_entry, rnp->gp_tasks);
        break;
    default:
        WARN_ON_ONCE(1);
        break;
    }

    if (!rnp->gp_tasks && (blkd_state & GP_BLKD)) {
        WRITE_ONCE(rnp->gp_tasks, &t->rcu_node_entry);
        WARN_ON_ONCE(rnp->completedqs == rnp->gp_seq);
    }
    if (!rnp->exp_tasks && (blkd_state & EXP_BLKD))
        WRITE_ONCE(rnp->exp_tasks, &t->rcu_node_entry);
    WARN_ON_ONCE(!(blkd_state & GP_BLKD) != !(rnp->qsmask & rdp->grpmask));
    WARN_ON_ONCE(!(blkd_state & EXP_BLKD) != !(rnp->expmask & rdp->grpmask));
    raw_spin_unlock_rcu_node(rnp);

    // A task that blocks the expedited grace period answers for this CPU
    // there: the CPU itself has passed a quiescent state.
    if (blkd_state & EXP_BLKD && rdp->cpu_no_qs.b.exp)
        rcu_report_exp_rdp(rdp);
    else
        WARN_ON_ONCE(rdp->cpu_no_qs.b.exp);
}

void rcu_qs(void)
{
    struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
    if (rdp->cpu_no_qs.b.norm) {
        WRITE_ONCE(rdp->cpu_no_qs.b.norm, false);
        WRITE_ONCE(current->rcu_read_unlock_special.b.need_qs, false);
    }
}

void rcu_note_context_switch(bool preempt)
{
    struct task_struct *t = current;
    struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
    struct rcu_node *rnp;

    // The common switch: outside any reader, with nothing deferred and no
    // expedited grace period waiting on this CPU, only the quiescent state
    // is noted.
    if (likely(!rcu_preempt_depth() && !rdp->cpu_no_qs.b.exp && !READ_ONCE(t->rcu_read_unlock_special.s))) {
        // need_qs is clear already, being part of the special word.
        if (rdp->cpu_no_qs.b.norm)
            WRITE_ONCE(rdp->cpu_no_qs.b.norm, false);
        return;
    }
    WARN_ONCE(!preempt && rcu_preempt_depth() > 0, "Voluntary context switch within RCU read-side critical section!");
    if (rcu_preempt_depth() > 0 && !t->rcu_read_unlock_special.b.blocked) {
        rnp = rdp->mynode;
        raw_spin_lock_rcu_node(rnp);
        t->rcu_read_unlock_special.b.blocked = true;
        t->rcu_blocked_node = rnp;
        WARN_ON_ONCE(!(rdp->grpmask & rnp->qsmaskinitnext));
        WARN_ON_ONCE(!list_empty(&t->rcu_node_entry));
        rcu_preempt_ctxt_queue(rnp, rdp);
    } else {
        rcu_preempt_deferred_qs(t);
    }
    rcu_qs();
    if (rdp->cpu_no_qs.b.exp)
        rcu_report_exp_rdp(rdp);
    // The RCU Tasks flavours keep no per-task state here.
}

bool rcu_preempt_need_deferred_qs(struct task_struct *t)
{
    return (__this_cpu_read(rcu_data.cpu_no_qs.b.exp) || READ_ONCE(t->rcu_read_unlock_special.s)) &&
           rcu_preempt_depth() == 0;
}

void rcu_preempt_deferred_qs(struct task_struct *t)
{
    unsigned long flags;

    if (!rcu_preempt_need_deferred_qs(t))
        return;
    local_irq_save(flags);
    rcu_preempt_deferred_qs_irqrestore(t, flags);
}

// The entry after t's on its node's list, or null when t's is the last.
static struct list_head *rcu_next_node_entry(struct task_struct *t, struct rcu_node *rnp)
{
    struct list_head *np = t->rcu_node_entry.next;
    return np == &rnp->blkd_tasks ? nullptr : np;
}

// All of rnp's quiescent states are in and no reader blocks it: pass its
// bit up, or end the grace period's waiting at the root. Entered with
// rnp locked, returns with it released.
static void rcu_report_unblock_qs_rnp(struct rcu_node *rnp, unsigned long flags)
{
    unsigned long gps, mask;
    struct rcu_node *rnp_p;

    if (WARN_ON_ONCE(rcu_preempt_blocked_readers_cgp(rnp)) || rnp->qsmask != 0) {
        raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
        return;
    }
    rnp->completedqs = rnp->gp_seq;
    rnp_p = rnp->parent;
    if (!rnp_p) {
        rcu_report_qs_rsp(flags);
        return;
    }
    gps = rnp->gp_seq;
    mask = rnp->grpmask;
    raw_spin_unlock_rcu_node(rnp);
    raw_spin_lock_rcu_node(rnp_p);
    rcu_report_qs_rnp(mask, rnp_p, gps, flags);
}

void rcu_preempt_deferred_qs_irqrestore(struct task_struct *t, unsigned long flags)
{
    bool empty_exp, empty_exp_now, empty_norm;
    struct list_head *np;
    union rcu_special special;
    struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
    struct rcu_node *rnp;

    special = t->rcu_read_unlock_special;
    if (!special.s && !rdp->cpu_no_qs.b.exp) {
        local_irq_restore(flags);
        return;
    }
    t->rcu_read_unlock_special.s = 0;
    if (special.b.need_qs)
        rcu_qs();

    // This CPU's expedited quiescent state: it passed one on the way here.
    if (rdp->cpu_no_qs.b.exp)
        rcu_report_exp_rdp(rdp);

    if (!special.b.blocked) {
        local_irq_restore(flags);
        return;
    }

    rnp = t->rcu_blocked_node;
    raw_spin_lock_rcu_node(rnp);
    WARN_ON_ONCE(rnp != t->rcu_blocked_node);
    WARN_ON_ONCE(!rcu_is_leaf_node(rnp));
    empty_norm = !rcu_preempt_blocked_readers_cgp(rnp);
    WARN_ON_ONCE(rnp->completedqs == rnp->gp_seq && (!empty_norm || rnp->qsmask));
    empty_exp = !READ_ONCE(rnp->exp_tasks) && !READ_ONCE(rnp->expmask);
    smp_mb(); // the section ends before the task leaves the list
    np = rcu_next_node_entry(t, rnp);
    list_del_init(&t->rcu_node_entry);
    t->rcu_blocked_node = nullptr;
    if (&t->rcu_node_entry == rnp->gp_tasks)
        WRITE_ONCE(rnp->gp_tasks, np);
    if (&t->rcu_node_entry == rnp->exp_tasks)
        WRITE_ONCE(rnp->exp_tasks, np);
    empty_exp_now = !READ_ONCE(rnp->exp_tasks) && !READ_ONCE(rnp->expmask);

    if (!empty_norm && !rcu_preempt_blocked_readers_cgp(rnp))
        rcu_report_unblock_qs_rnp(rnp, flags); // releases rnp->lock
    else
        raw_spin_unlock_irqrestore_rcu_node(rnp, flags);

    if (!empty_exp && empty_exp_now) {
        raw_spin_lock_irqsave_rcu_node(rnp, flags);
        __rcu_report_exp_rnp(rnp, true, flags);
    }
}

static void rcu_preempt_deferred_qs_handler(struct irq_work *iwp)
{
    struct rcu_data *rdp = container_of(iwp, struct rcu_data, defer_qs_iw);
    rdp->defer_qs_iw_pending = false;
}

void rcu_read_unlock_special(struct task_struct *t)
{
    unsigned long flags;
    bool irqs_were_disabled;
    bool preempt_bh_were_disabled = !!(preempt_count() & (PREEMPT_MASK | SOFTIRQ_MASK));

    if (in_nmi())
        return;
    local_irq_save(flags);
    irqs_were_disabled = irqs_disabled_flags(flags);
    if (preempt_bh_were_disabled || irqs_were_disabled) {
        struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
        struct rcu_node *rnp = rdp->mynode;
        bool expboost = (t->rcu_blocked_node && READ_ONCE(t->rcu_blocked_node->exp_tasks)) ||
                        (rdp->grpmask & READ_ONCE(rnp->expmask));

        if (use_softirq && (in_hardirq() || (expboost && !irqs_were_disabled))) {
            raise_softirq_irqoff(RCU_SOFTIRQ);
        } else {
            set_tsk_need_resched(current);
            if (irqs_were_disabled && expboost && !rdp->defer_qs_iw_pending && cpu_online(rdp->cpu)) {
                // The interrupt's return path reschedules and so reports.
                rdp->defer_qs_iw = (struct irq_work)IRQ_WORK_INIT_HARD(rcu_preempt_deferred_qs_handler);
                rdp->defer_qs_iw_pending = true;
                irq_work_queue_on(&rdp->defer_qs_iw, rdp->cpu);
            }
        }
        local_irq_restore(flags);
        return;
    }
    rcu_preempt_deferred_qs_irqrestore(t, flags);
}

// At the start of a grace period (rnp locked): every reader still queued
// blocks the new grace period.
void rcu_preempt_check_blocked_tasks(struct rcu_node *rnp)
{
    struct task_struct *t;

    if (WARN_ON_ONCE(rcu_preempt_blocked_readers_cgp(rnp))) {
        int n = 0;
        list_for_each_entry(t, &rnp->blkd_tasks, rcu_node_entry) {
            if (n++ >= 10)
                break;
            pr_err("%s: blocked task %s/%d\n", __func__, t->comm, t->pid);
        }
    }
    if (rcu_preempt_has_tasks(rnp) && (rnp->qsmaskinit || rnp->wait_blkd_tasks))
        WRITE_ONCE(rnp->gp_tasks, rnp->blkd_tasks.next);
    WARN_ON_ONCE(rnp->qsmask);
}

void rcu_flavor_sched_clock_irq(int user)
{
    struct task_struct *t = current;
    int depth = rcu_preempt_depth();

    if (depth > 0 || (preempt_count() & (PREEMPT_MASK | SOFTIRQ_MASK))) {
        if (rcu_preempt_need_deferred_qs(t))
            set_tsk_need_resched(t);
    } else if (rcu_preempt_need_deferred_qs(t)) {
        rcu_preempt_deferred_qs(t);
        return;
    } else if (!WARN_ON_ONCE(depth < 0)) {
        rcu_qs();
        return;
    }

    // A long reader on a CPU the grace period waits for reports on exit.
    struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
    if (depth > 0 && rdp->core_needs_qs && rdp->cpu_no_qs.b.norm && !t->rcu_read_unlock_special.b.need_qs &&
        time_after(jiffies, rcu_state.gp_start + HZ))
        t->rcu_read_unlock_special.b.need_qs = true;
}

void exit_rcu(void)
{
    struct task_struct *t = current;

    if (unlikely(!list_empty(&t->rcu_node_entry))) {
        t->rcu_read_lock_nesting = 1;
        barrier();
        WRITE_ONCE(t->rcu_read_unlock_special.b.blocked, true);
    } else if (unlikely(rcu_preempt_depth())) {
        t->rcu_read_lock_nesting = 1;
    } else {
        return;
    }
    __rcu_read_unlock();
    rcu_preempt_deferred_qs(current);
}

static void strict_work_handler(struct work_struct *work)
{
    struct task_struct *t = current;
    int nesting = t->rcu_read_lock_nesting;

    t->rcu_read_lock_nesting = nesting + 1;
    barrier();
    t->rcu_read_lock_nesting = nesting;
    if (!nesting && READ_ONCE(t->rcu_read_unlock_special.s))
        rcu_read_unlock_special(t);
}

void rcu_strict_work_init(struct rcu_data *rdp) { INIT_WORK(&rdp->strict_work, strict_work_handler); }

void rcu_softirq_qs(void)
{
    rcu_qs();
    rcu_preempt_deferred_qs(current);
}
