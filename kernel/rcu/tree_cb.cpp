// Callbacks: call_rcu queues on the running CPU's segmented list, the
// callbacks are tagged with the grace period they wait for, moved to the
// done segment when it ends and invoked in bounded batches by the RCU core
// (the RCU softirq, or the per-CPU "rcuc/%u" threads). rcu_barrier waits
// for every callback queued before it.
#define pr_fmt(fmt) "rcu: " fmt
#include "tree.h"
#include <norix/context_tracking.h>
#include <norix/interrupt.h>
#include <norix/bottom_half.h>
#include <norix/jiffies.h>
#include <norix/kthread.h>
#include <norix/preempt.h>
#include <norix/printk.h>
#include <norix/rcutree.h>
#include <norix/sched_clock.h>
#include <norix/slab.h>
#include <norix/smpboot.h>
#include <norix/timer.h>

#define RCU_RESCHED_NS_MIN 1000000L
#define RCU_RESCHED_NS_MAX 1000000000L

// ---- Tagging and advancing ----

bool rcu_accelerate_cbs(struct rcu_node *rnp, struct rcu_data *rdp)
{
    unsigned long gp_seq_req;

    if (!rcu_segcblist_pend_cbs(&rdp->cblist))
        return false;
    gp_seq_req = rcu_seq_snap(&rcu_state.gp_seq);
    if (rcu_segcblist_accelerate(&rdp->cblist, gp_seq_req))
        return rcu_start_this_gp(rnp, rdp, gp_seq_req);
    return false;
}

void rcu_accelerate_cbs_unlocked(struct rcu_node *rnp, struct rcu_data *rdp)
{
    unsigned long c;
    bool needwake;

    c = rcu_seq_snap(&rcu_state.gp_seq);
    if (!READ_ONCE(rdp->gpwrap) && ULONG_CMP_GE(rdp->gp_seq_needed, c)) {
        // The request is already on record.
        (void)rcu_segcblist_accelerate(&rdp->cblist, c);
        return;
    }
    raw_spin_lock_rcu_node(rnp); // interrupts already off
    needwake = rcu_accelerate_cbs(rnp, rdp);
    raw_spin_unlock_rcu_node(rnp);
    if (needwake)
        rcu_gp_kthread_wake();
}

// Move the callbacks whose grace period has ended to the done segment and
// tag the rest. Node lock held.
bool rcu_advance_cbs(struct rcu_node *rnp, struct rcu_data *rdp)
{
    if (!rcu_segcblist_pend_cbs(&rdp->cblist))
        return false;
    rcu_segcblist_advance(&rdp->cblist, rnp->gp_seq);
    return rcu_accelerate_cbs(rnp, rdp);
}

// Keep rdp's bit in its leaf's overload mask in step with its queue length.
void check_cb_ovld_locked(struct rcu_data *rdp, struct rcu_node *rnp)
{
    if (qovld_calc <= 0)
        return; // not yet set up
    if (rcu_segcblist_n_cbs(&rdp->cblist) >= qovld_calc)
        WRITE_ONCE(rnp->cbovldmask, rnp->cbovldmask | rdp->grpmask);
    else
        WRITE_ONCE(rnp->cbovldmask, rnp->cbovldmask & ~rdp->grpmask);
}

static void check_cb_ovld(struct rcu_data *rdp)
{
    struct rcu_node *const rnp = rdp->mynode;

    if (qovld_calc <= 0 ||
        ((rcu_segcblist_n_cbs(&rdp->cblist) >= qovld_calc) == !!(READ_ONCE(rnp->cbovldmask) & rdp->grpmask)))
        return;
    raw_spin_lock_rcu_node(rnp);
    check_cb_ovld_locked(rdp, rnp);
    raw_spin_unlock_rcu_node(rnp);
}

// ---- Queuing ----

// A flood of callbacks on this CPU: push the grace periods along.
static void call_rcu_core(struct rcu_data *rdp, struct callback_head *head, unsigned long flags)
{
    // Interrupts are off: this CPU's own state needs no guard against
    // moving to another CPU.
    if (!rcu_is_watching_curr_cpu())
        invoke_rcu_core();
    if (irqs_disabled_flags(flags) || !cpu_online(smp_processor_id()))
        return;
    if (unlikely(rcu_segcblist_n_cbs(&rdp->cblist) > rdp->qlen_last_fqs_check + qhimark)) {
        note_gp_changes(rdp);
        if (!rcu_gp_in_progress()) {
            rcu_accelerate_cbs_unlocked(rdp->mynode, rdp);
        } else {
            rdp->blimit = DEFAULT_MAX_RCU_BLIMIT;
            if (READ_ONCE(rcu_state.n_force_qs) == rdp->n_force_qs_snap &&
                rcu_segcblist_first_pend_cb(&rdp->cblist) != head)
                rcu_force_quiescent_state();
            rdp->n_force_qs_snap = READ_ONCE(rcu_state.n_force_qs);
            rdp->qlen_last_fqs_check = rcu_segcblist_n_cbs(&rdp->cblist);
        }
    }
}

static void __call_rcu_common(struct callback_head *head, rcu_callback_t func)
{
    unsigned long flags;
    struct rcu_data *rdp;

    WARN_ON_ONCE((unsigned long)head & 0x3); // misaligned: queued all the same
    head->func = func;
    head->next = nullptr;
    local_irq_save(flags);
    rdp = this_cpu_ptr(&rcu_data);

    if (unlikely(!rcu_segcblist_is_enabled(&rdp->cblist))) {
        // Very early boot, or a CPU on its way out.
        WARN_ON_ONCE(rcu_scheduler_active != RCU_SCHEDULER_INACTIVE);
        WARN_ON_ONCE(!rcu_is_watching());
        if (rcu_segcblist_empty(&rdp->cblist))
            rcu_segcblist_init(&rdp->cblist);
    }
    check_cb_ovld(rdp);
    rcu_segcblist_enqueue(&rdp->cblist, head);
    call_rcu_core(rdp, head, flags);
    local_irq_restore(flags);
}

void call_rcu(struct callback_head *head, rcu_callback_t func) { __call_rcu_common(head, func); }
void call_rcu_hurry(struct callback_head *head, rcu_callback_t func) { __call_rcu_common(head, func); }

// Freeing an object after a grace period: the head's offset in the object
// (below 4096) travels in the function slot, which no function address
// uses; the value 0 is kept free for the null function of a head queued
// twice.
#define KVFREE_OFFSET_BIAS 1UL
#define KVFREE_OFFSET_LIMIT 4096UL

static bool rcu_is_kvfree_offset(rcu_callback_t f)
{
    unsigned long v = (unsigned long)f;
    return v >= KVFREE_OFFSET_BIAS && v < KVFREE_OFFSET_LIMIT + KVFREE_OFFSET_BIAS;
}

void kvfree_call_rcu(struct callback_head *head, void *ptr)
{
    unsigned long offset = (unsigned long)head - (unsigned long)ptr;
    WARN_ON_ONCE(offset >= KVFREE_OFFSET_LIMIT);
    call_rcu(head, (rcu_callback_t)(offset + KVFREE_OFFSET_BIAS));
}

static void rcu_invoke_one(struct callback_head *head, rcu_callback_t f)
{
    if (rcu_is_kvfree_offset(f))
        kvfree((char *)head - ((unsigned long)f - KVFREE_OFFSET_BIAS));
    else
        f(head);
}

// ---- The core ----

bool rcu_needs_cpu(void) { return !rcu_segcblist_empty(&this_cpu_ptr(&rcu_data)->cblist); }

static void invoke_rcu_core_kthread(void)
{
    struct task_struct *t;
    unsigned long flags;
    struct rcu_data *rdp = this_cpu_ptr(&rcu_data);

    local_irq_save(flags);
    WRITE_ONCE(rdp->rcu_cpu_has_work, 1);
    t = rdp->rcu_cpu_kthread_task;
    if (t && t != current &&
        (rdp->rcu_cpu_kthread_status != RCU_KTHREAD_YIELDING || is_idle_task(current)))
        wake_up_process(t);
    local_irq_restore(flags);
}

void invoke_rcu_core(void)
{
    if (!cpu_online(smp_processor_id()))
        return;
    if (use_softirq)
        raise_softirq(RCU_SOFTIRQ);
    else
        invoke_rcu_core_kthread();
}

void rcu_do_batch(struct rcu_data *rdp)
{
    long bl;
    long count = 0;
    int div;
    bool __maybe_unused empty;
    unsigned long flags;
    struct callback_head *rhp;
    struct rcu_cblist rcl;
    long pending;
    long tlimit = 0;
    long long tlimit_ns = 0;

    if (!rcu_segcblist_ready_cbs(&rdp->cblist))
        return;

    local_irq_save(flags);
    WARN_ON_ONCE(!cpu_online(smp_processor_id()));
    pending = rcu_segcblist_get_seglen(&rdp->cblist, SEG_DONE);
    div = READ_ONCE(rcu_divisor);
    div = div < 0 ? 7 : div > 30 ? 30 : div;
    bl = max(rdp->blimit, pending >> div);
    if ((in_serving_softirq() || rdp->rcu_cpu_kthread_status == RCU_KTHREAD_RUNNING) && unlikely(bl > 100)) {
        long rrn = READ_ONCE(rcu_resched_ns);
        rrn = rrn < RCU_RESCHED_NS_MIN ? RCU_RESCHED_NS_MIN : rrn > RCU_RESCHED_NS_MAX ? RCU_RESCHED_NS_MAX : rrn;
        tlimit_ns = (long long)sched_clock() + rrn;
        tlimit = 1;
    }
    rcl = {};
    rcu_cblist_init(&rcl);
    rcu_segcblist_extract_done_cbs(&rdp->cblist, &rcl);
    local_irq_restore(flags);

    for (rhp = rcu_cblist_dequeue(&rcl); rhp; rhp = rcu_cblist_dequeue(&rcl)) {
        rcu_callback_t f;

        count++;
        f = rhp->func;
        if (unlikely(!f)) {
            // Queued twice: the second queuing cleared the function the
            // first had stored. Report the object; there is nothing to call.
            pr_err("%s: callback %p queued twice (null function):", __func__, (void *)rhp);
            mem_dump_obj(rhp);
            continue;
        }
        WRITE_ONCE(rhp->func, (rcu_callback_t)nullptr);
        rcu_invoke_one(rhp, f);

        if (in_serving_softirq()) {
            if (count >= bl && (need_resched() || !is_idle_task(current)))
                break;
            if (tlimit && !(count & 31) && (long long)sched_clock() >= tlimit_ns)
                break;
        } else {
            // Bottom halves open briefly between callbacks: pending
            // softirqs run here rather than waiting out the batch.
            local_bh_enable();
            local_bh_disable();
            if (rdp->rcu_cpu_kthread_status == RCU_KTHREAD_RUNNING && tlimit && !(count & 31) &&
                (long long)sched_clock() >= tlimit_ns) {
                rdp->rcu_cpu_has_work = 1;
                break;
            }
        }
    }

    local_irq_save(flags);
    rdp->n_cbs_invoked += count;
    rcu_segcblist_insert_done_cbs(&rdp->cblist, &rcl);
    rcu_segcblist_add_len(&rdp->cblist, -count);

    count = rcu_segcblist_n_cbs(&rdp->cblist);
    if (rdp->blimit >= DEFAULT_MAX_RCU_BLIMIT && count <= qlowmark)
        rdp->blimit = blimit;

    if (count == 0 && rdp->qlen_last_fqs_check != 0) {
        rdp->qlen_last_fqs_check = 0;
        rdp->n_force_qs_snap = READ_ONCE(rcu_state.n_force_qs);
    } else if (count < rdp->qlen_last_fqs_check - qhimark) {
        rdp->qlen_last_fqs_check = count;
    }

    empty = rcu_segcblist_empty(&rdp->cblist);
    WARN_ON_ONCE(count == 0 && !empty);
    WARN_ON_ONCE(count != 0 && empty);
    WARN_ON_ONCE(count == 0 && rcu_segcblist_n_segment_cbs(&rdp->cblist) != 0);
    WARN_ON_ONCE(!empty && rcu_segcblist_n_segment_cbs(&rdp->cblist) == 0);
    local_irq_restore(flags);
}

void rcu_core(void)
{
    unsigned long flags;
    struct rcu_data *rdp = raw_cpu_ptr(&rcu_data);
    struct rcu_node *rnp = rdp->mynode;

    if (!cpu_online(smp_processor_id()))
        return;
    WARN_ON_ONCE(!rdp->beenonline);

    if (!(preempt_count() & PREEMPT_MASK)) {
        rcu_preempt_deferred_qs(current);
    } else if (rcu_preempt_need_deferred_qs(current)) {
        set_tsk_need_resched(current);
    }

    note_gp_changes(rdp);
    if (rdp->core_needs_qs && !rdp->cpu_no_qs.b.norm)
        rcu_report_qs_rdp(rdp);

    // No grace period in progress while callbacks wait for one: ask.
    if (!rcu_gp_in_progress() && rcu_segcblist_is_enabled(&rdp->cblist)) {
        local_irq_save(flags);
        if (!rcu_segcblist_restempty(&rdp->cblist, SEG_NEXT_READY))
            rcu_accelerate_cbs_unlocked(rnp, rdp);
        local_irq_restore(flags);
    }

    (void)rcu_jiffies_till_stall_check();

    if (rcu_segcblist_ready_cbs(&rdp->cblist) && likely(READ_ONCE(rcu_scheduler_fully_active))) {
        rcu_do_batch(rdp);
        if (rcu_segcblist_ready_cbs(&rdp->cblist))
            invoke_rcu_core();
    }
}

static void rcu_core_si(struct softirq_action *h) { rcu_core(); }

void rcu_core_softirq_init(void) { open_softirq(RCU_SOFTIRQ, rcu_core_si); }

// ---- The per-CPU "rcuc/%u" threads ----

static void rcu_cpu_kthread_park(unsigned int cpu)
{
    per_cpu(rcu_data.rcu_cpu_kthread_status, cpu) = RCU_KTHREAD_OFFCPU;
}

static int rcu_cpu_kthread_should_run(unsigned int cpu) { return __this_cpu_read(rcu_data.rcu_cpu_has_work); }

static void rcu_cpu_kthread_setup(unsigned int cpu)
{
    WRITE_ONCE(per_cpu(rcu_data.rcuc_activity, cpu), jiffies);
}

static void rcu_cpu_kthread(unsigned int cpu)
{
    struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
    unsigned int *statusp = &rdp->rcu_cpu_kthread_status;
    char work;
    char *workp = &rdp->rcu_cpu_has_work;

    for (int spincnt = 0; spincnt < 10; spincnt++) {
        WRITE_ONCE(rdp->rcuc_activity, jiffies);
        local_bh_disable();
        *statusp = RCU_KTHREAD_RUNNING;
        local_irq_disable();
        work = *workp;
        WRITE_ONCE(*workp, 0);
        local_irq_enable();
        if (work)
            rcu_core();
        local_bh_enable();
        if (!READ_ONCE(*workp)) {
            *statusp = RCU_KTHREAD_WAITING;
            return;
        }
    }
    *statusp = RCU_KTHREAD_YIELDING;
    schedule_timeout_idle(2);
    *statusp = RCU_KTHREAD_WAITING;
    WRITE_ONCE(rdp->rcuc_activity, jiffies);
}

static struct smp_hotplug_thread rcu_cpu_thread_spec = {
    .store = &rcu_data.rcu_cpu_kthread_task,
    .list = {},
    .thread_should_run = rcu_cpu_kthread_should_run,
    .thread_fn = rcu_cpu_kthread,
    .create = nullptr,
    .setup = rcu_cpu_kthread_setup,
    .cleanup = nullptr,
    .park = rcu_cpu_kthread_park,
    .unpark = nullptr,
    .selfparking = false,
    .thread_comm = "rcuc/%u",
};

void rcu_spawn_core_kthreads(void)
{
    int cpu;

    for_each_possible_cpu(cpu)
        per_cpu(rcu_data.rcu_cpu_has_work, cpu) = 0;
    if (use_softirq)
        return;
    WARN_ONCE(smpboot_register_percpu_thread(&rcu_cpu_thread_spec),
              "%s: Could not start rcuc kthread, OOM is now expected behavior\n", __func__);
}

// ---- rcu_barrier ----

static void rcu_barrier_callback(struct callback_head *rhp)
{
    if (atomic_dec_and_test(&rcu_state.barrier_cpu_count))
        complete(&rcu_state.barrier_completion);
}

// Queue the barrier's marker behind rdp's callbacks. barrier_lock held.
void rcu_barrier_entrain(struct rcu_data *rdp)
{
    unsigned long gseq = READ_ONCE(rcu_state.barrier_sequence);
    unsigned long lseq = READ_ONCE(rdp->barrier_seq_snap);

    if (rcu_seq_state(lseq) || !rcu_seq_state(gseq) || rcu_seq_ctr(gseq) != rcu_seq_ctr(lseq))
        return;
    rdp->barrier_head.func = rcu_barrier_callback;
    if (rcu_segcblist_entrain(&rdp->cblist, &rdp->barrier_head))
        atomic_inc(&rcu_state.barrier_cpu_count);
    smp_store_release(&rdp->barrier_seq_snap, gseq);
}

static void rcu_barrier_handler(void *cpu_in)
{
    uintptr_t cpu = (uintptr_t)cpu_in;
    struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);

    WARN_ON_ONCE(cpu != (uintptr_t)rdp->cpu);
    WARN_ON_ONCE(cpu != (uintptr_t)smp_processor_id());
    raw_spin_lock(&rcu_state.barrier_lock);
    rcu_barrier_entrain(rdp);
    raw_spin_unlock(&rcu_state.barrier_lock);
}

void rcu_barrier(void)
{
    uintptr_t cpu;
    unsigned long flags;
    unsigned long gseq;
    struct rcu_data *rdp;
    unsigned long s = rcu_seq_snap(&rcu_state.barrier_sequence);

    mutex_lock(&rcu_state.barrier_mutex);

    // Another caller's barrier that started after our request has ended.
    if (rcu_seq_done(&rcu_state.barrier_sequence, s)) {
        smp_mb();
        mutex_unlock(&rcu_state.barrier_mutex);
        return;
    }

    raw_spin_lock_irqsave(&rcu_state.barrier_lock, flags);
    rcu_seq_start(&rcu_state.barrier_sequence);
    gseq = rcu_state.barrier_sequence;
    init_completion(&rcu_state.barrier_completion);
    // Two, not zero: no marker's callback can complete the barrier before
    // every CPU has been visited; they are taken off below.
    atomic_set(&rcu_state.barrier_cpu_count, 2);
    raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);

    for_each_possible_cpu(cpu) {
        rdp = per_cpu_ptr(&rcu_data, cpu);
    retry:
        if (smp_load_acquire(&rdp->barrier_seq_snap) == gseq)
            continue;
        raw_spin_lock_irqsave(&rcu_state.barrier_lock, flags);
        if (!rcu_segcblist_n_cbs(&rdp->cblist)) {
            WRITE_ONCE(rdp->barrier_seq_snap, gseq);
            raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);
            continue;
        }
        if (!rcu_rdp_cpu_online(rdp)) {
            rcu_barrier_entrain(rdp);
            WARN_ON_ONCE(READ_ONCE(rdp->barrier_seq_snap) != gseq);
            raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);
            continue;
        }
        raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);
        if (smp_call_function_single(cpu, rcu_barrier_handler, (void *)cpu, 1)) {
            schedule_timeout_uninterruptible(1);
            goto retry;
        }
        WARN_ON_ONCE(READ_ONCE(rdp->barrier_seq_snap) != gseq);
    }

    if (atomic_sub_and_test(2, &rcu_state.barrier_cpu_count))
        complete(&rcu_state.barrier_completion);
    wait_for_completion(&rcu_state.barrier_completion);

    WARN_ON_ONCE(!rcu_seq_state(rcu_state.barrier_sequence));
    rcu_seq_end(&rcu_state.barrier_sequence);
    gseq = rcu_state.barrier_sequence;
    for_each_possible_cpu(cpu) {
        rdp = per_cpu_ptr(&rcu_data, cpu);
        WRITE_ONCE(rdp->barrier_seq_snap, gseq);
    }
    mutex_unlock(&rcu_state.barrier_mutex);
}
