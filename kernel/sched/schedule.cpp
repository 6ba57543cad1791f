// The schedule path: __schedule picks the next task through the classes and
// switches to it; finish_task_switch completes the switch in the task that
// now runs. Around it: the voluntary and preemption entry points, yielding,
// lock breaks, task death and a new task's first return.
#include <norix/highmem.h>
#include "sched.h"
#include "external.h"
#include <norix/printk.h>
#include <norix/errno.h>
#include <norix/init.h>
#include <norix/stop_machine.h>
#include <norix/rcupdate.h>
#include <norix/sched/signal.h>
#include <norix/blkdev.h>

#ifdef __NORIX_HOST__
extern "C" char __start_norix_sched_text[], __stop_norix_sched_text[];
#define __sched_text_start __start_norix_sched_text
#define __sched_text_end __stop_norix_sched_text
#else
extern "C" char __sched_text_start[], __sched_text_end[];
#endif

// ---- Preemption-count checks ----

// Reported once: the first report turns lock debugging off.
static void preempt_count_report(const char *cond)
{
    if (debug_locks_off() && !debug_locks_silent) {
        pr_warn("DEBUG_LOCKS_WARN_ON(%s)\n", cond);
        dump_stack();
    }
}

static unsigned long preempt_disable_caller(unsigned long ip)
{
    return in_lock_functions(ip) ? 0 : ip;
}

// A count that is negative or about to run out of preemption levels (the
// inline preempt_count_add_ip handles the rest).
void preempt_count_add_slow(int val, unsigned long ip)
{
    if (!oops_in_progress && preempt_count() < 0) {
        preempt_count_report("(preempt_count() < 0)");
        return;
    }
    __preempt_count_add(val);
    if (!oops_in_progress && (preempt_count() & PREEMPT_MASK) >= PREEMPT_MASK - 10)
        preempt_count_report("(preempt_count() & PREEMPT_MASK) >= PREEMPT_MASK - 10");
    if (preempt_count() == val)
        current->preempt_disable_ip = preempt_disable_caller(ip);
}

// Lowering below zero or a preemption level that is not there.
void preempt_count_sub_slow(int val)
{
    if (oops_in_progress) {
        __preempt_count_sub(val);
        return;
    }
    if (val > preempt_count()) {
        preempt_count_report("val > preempt_count()");
        return;
    }
    if (val < (int)PREEMPT_MASK && !(preempt_count() & PREEMPT_MASK)) {
        preempt_count_report("(val < PREEMPT_MASK) && !(preempt_count() & PREEMPT_MASK)");
        return;
    }
    __preempt_count_sub(val);
}

// ---- Diagnostics ----

static noinline void __schedule_bug(struct task_struct *prev)
{
    if (oops_in_progress)
        return;
    printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, task_pid_nr(prev),
           preempt_count());
    print_modules();
    if (preempt_count() != 1) {
        pr_err("Preemption disabled at:");
        printk(KERN_CONT "%s[<%px>] %pS\n", " ", (void *)prev->preempt_disable_ip,
               (void *)prev->preempt_disable_ip);
    }
    check_panic_on_warn("scheduling while atomic");
    dump_stack();
    add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

void sched_show_task(struct task_struct *p)
{
    if (!try_get_task_stack(p))
        return;
    unsigned int state = READ_ONCE(p->__state);
    pr_info("task:%-15.15s state:%c", p->comm, task_index_to_char(__task_state_index(state, 0)));
    if (state == TASK_RUNNING)
        pr_cont("  running task    ");
    pr_cont(" stack:%-5lu pid:%-5d ppid:%-6d flags:0x%08lx\n", 0UL, task_pid_nr(p),
            task_ppid_nr(p), (unsigned long)READ_ONCE(p->thread_info.flags));
    print_stop_info(KERN_INFO, p);
    show_stack(p, nullptr, KERN_INFO);
    put_task_stack(p);
}

void show_state_filter(unsigned int state_filter)
{
    struct task_struct *g, *p;

    rcu_read_lock();
    for_each_process(g) {
        for_each_thread(g, p) {
            unsigned int state = READ_ONCE(p->__state);
            if (state_filter && !(state & state_filter))
                continue;
            // Idle waits that count for no load are not worth reporting
            // among the blocked tasks.
            if (state_filter == TASK_UNINTERRUPTIBLE && (state & TASK_NOLOAD))
                continue;
            sched_show_task(p);
        }
    }
    rcu_read_unlock();
}

// ---- The switch ----

static inline void prepare_task(struct task_struct *next) { WRITE_ONCE(next->on_cpu, 1); }

// Publishes that prev has left the CPU: a waker spinning on on_cpu may now
// go on. Everything of prev read by the switch is read before this.
static inline void finish_task(struct task_struct *prev) { __atomic_store_n(&prev->on_cpu, 0, __ATOMIC_RELEASE); }

static void sched_info_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
    if (prev != rq->idle && READ_ONCE(prev->__state) == TASK_RUNNING)
        sched_info_enqueue(rq, prev);
    if (next != rq->idle && next->sched_info.last_queued) {
        u64 now = rq_clock(rq);
        next->sched_info.run_delay += now - next->sched_info.last_queued;
        next->sched_info.last_queued = 0;
        next->sched_info.last_arrival = now;
        next->sched_info.pcount++;
    }
}

static struct rq *finish_task_switch(struct task_struct *prev)
{
    struct rq *rq = this_rq();

    // The run-queue lock was taken by the previous task's __schedule with
    // a count of 1, and the lock holds one more level.
    if (WARN_ONCE(preempt_count() != 2, "corrupted preempt_count: %s/%d/0x%x\n", current->comm,
                  task_pid_nr(current), preempt_count()))
        preempt_count_set(2);

    struct mm_struct *mm = rq->prev_mm;
    rq->prev_mm = nullptr;
    unsigned int prev_state = READ_ONCE(prev->__state);
    current->sched_migrated = 0;
    if (unlikely(current->kmap_ctrl.idx))
        __kmap_local_sched_in();

    finish_task(prev);
    __balance_callbacks(rq);
    raw_spin_rq_unlock_irq(rq);

    if (mm)
        mmdrop(mm);
    if (unlikely(prev_state == TASK_DEAD)) {
        if (prev->sched_class->task_dead)
            prev->sched_class->task_dead(prev);
        put_task_stack(prev);
        put_task_struct_rcu_user(prev);
    }
    return rq;
}

static struct rq *context_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
    sched_info_switch(rq, prev, next);
    if (unlikely(prev->kmap_ctrl.idx))
        __kmap_local_sched_out();
    prepare_task(next);

    if (!next->mm) {
        // A kernel thread borrows the address space of whoever ran before.
        enter_lazy_tlb(prev->active_mm, next);
        next->active_mm = prev->active_mm;
        if (prev->mm)
            mmgrab(prev->active_mm);
        else
            prev->active_mm = nullptr;
    } else {
        switch_mm_irqs_off(prev->active_mm, next->mm, next);
        if (!prev->mm) {
            // Dropped by finish_task_switch once off prev's stack.
            rq->prev_mm = prev->active_mm;
            prev->active_mm = nullptr;
        }
    }

    // TLB maintenance of the address-space switch completes before the
    // entry code can see next as current.
    dsb(ish);
    this_cpu_write(__entry_task, next);
    prev = __switch_to(prev, &prev->thread_info, &next->thread_info);
    barrier();
    return finish_task_switch(prev);
}

// The next task: the fair class alone when every runnable task is fair,
// else every class from the highest.
static struct task_struct *pick_next_task(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
    const struct sched_class *cls;
    struct task_struct *p;

    if (likely(!sched_class_above(prev->sched_class, &fair_sched_class) &&
               rq->nr_running == rq->cfs.h_nr_running)) {
        p = pick_next_task_fair(rq, prev, rf);
        if (unlikely(p == RETRY_TASK))
            goto restart;
        if (!p) {
            put_prev_task(rq, prev);
            p = pick_next_task_idle(rq);
        }
        return p;
    }

restart:
    for_class_range(cls, sched_class_slot(prev->sched_class), sched_class_slot(&idle_sched_class)) {
        if (cls->balance(rq, prev, rf))
            break;
    }
    put_prev_task(rq, prev);
    for_each_class(cls) {
        p = cls->pick_next_task(rq);
        if (p)
            return p;
    }
    BUG(); // the idle class always has a task
}

static bool sleep_ended_by_signal(struct task_struct *prev, unsigned int prev_state)
{
    if (!(prev_state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
        return false;
    if (!(test_bit(TIF_SIGPENDING, &prev->thread_info.flags) ||
          test_bit(TIF_NOTIFY_SIGNAL, &prev->thread_info.flags) || signal_pending(prev)))
        return false;
    return (prev_state & TASK_INTERRUPTIBLE) || sigkill_pending_self(prev);
}

// Called with preemption disabled exactly once.
static void __sched notrace __schedule(unsigned int sched_mode)
{
    int cpu = smp_processor_id();
    struct rq *rq = cpu_rq(cpu);
    struct task_struct *prev = rq->curr;
    struct rq_flags rf;

    if (unlikely(preempt_count() != 1)) {
        __schedule_bug(prev);
        preempt_count_set(1);
    }

    local_irq_disable();
    rcu_note_context_switch(sched_mode == SM_PREEMPT);

    raw_spin_rq_lock(rq);
    // A yield is the class's adjustment and the switch under one lock; the
    // class may read the clock and ask the switch not to read it again.
    if (sched_mode == SM_YIELD)
        prev->sched_class->yield_task(rq);
    rq->clock_update_flags <<= 1;
    if (!(rq->clock_update_flags & RQCF_ACT_SKIP))
        update_rq_clock(rq);
    rq->clock_update_flags = RQCF_UPDATED;

    unsigned long *switch_count = &prev->nivcsw;
    // The state is read once: a concurrent wake-up either sees prev still
    // queued or sees it dequeued after this read.
    unsigned int prev_state = READ_ONCE(prev->__state);
    if (sched_mode == SM_NONE && prev_state) {
        if (sleep_ended_by_signal(prev, prev_state)) {
            WRITE_ONCE(prev->__state, TASK_RUNNING);
        } else {
            prev->sched_contributes_to_load =
                (prev_state & (TASK_UNINTERRUPTIBLE | TASK_NOLOAD | TASK_FROZEN)) == TASK_UNINTERRUPTIBLE;
            if (prev->sched_contributes_to_load)
                rq->nr_uninterruptible++;
            deactivate_task(rq, prev, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK);
            if (prev->in_iowait)
                atomic_inc(&rq->nr_iowait);
        }
        switch_count = &prev->nvcsw;
    }

    struct task_struct *next = pick_next_task(rq, prev, &rf);
    clear_tsk_need_resched(prev);

    if (likely(prev != next)) {
        rq->nr_switches++;
        WRITE_ONCE(rq->curr, next);
        ++*switch_count;
        if (unlikely(prev->migration_disabled))
            migrate_disable_switch(rq, prev);
        context_switch(rq, prev, next);
    } else {
        rq->clock_update_flags &= ~(RQCF_ACT_SKIP | RQCF_REQ_SKIP);
        __balance_callbacks(rq);
        raw_spin_rq_unlock_irq(rq);
    }
}

static void sched_submit_work(struct task_struct *tsk)
{
    if (READ_ONCE(tsk->__state) == TASK_RUNNING)
        return;
    if (tsk->flags & PF_WQ_WORKER)
        wq_worker_sleeping(tsk);
    // Requests held back in the plug would wait for this task to wake.
    if (tsk->plug)
        blk_flush_plug(tsk->plug, true);
}

static void sched_update_worker(struct task_struct *tsk)
{
    if (tsk->flags & PF_WQ_WORKER)
        wq_worker_running(tsk);
}

// The boot task runs start-up work until rest_init has started the first
// threads; until then its sleeps take the start-up path of boot.cpp.
static bool boot_task_before_idle_loop(struct task_struct *tsk)
{
    return !scheduler_running || (system_state < SYSTEM_SCHEDULING && tsk == this_rq()->idle);
}

void __sched schedule(void)
{
    struct task_struct *tsk = current;

    if (unlikely(boot_task_before_idle_loop(tsk))) {
        schedule_boot_task();
        return;
    }

    sched_submit_work(tsk);
    do {
        preempt_disable();
        __schedule(SM_NONE);
        sched_preempt_enable_no_resched();
    } while (need_resched());
    sched_update_worker(tsk);
}

// The idle task's schedule: preemption is already off in the idle loop.
void __sched schedule_idle(void)
{
    WARN_ON_ONCE(current->__state);
    do {
        __schedule(SM_NONE);
    } while (need_resched());
}

void __sched schedule_preempt_disabled(void)
{
    sched_preempt_enable_no_resched();
    schedule();
    preempt_disable();
}

static void __sched notrace preempt_schedule_common(void)
{
    do {
        // Raised directly: the preemption code must not recurse into itself.
        __preempt_count_add(1);
        if (preempt_count() == 1)
            current->preempt_disable_ip = (unsigned long)__builtin_return_address(0);
        __schedule(SM_PREEMPT);
        __preempt_count_sub(1);
    } while (need_resched());
}

// Reached from preempt_enable at zero: a reschedule may not be due.
extern "C" void __sched notrace preempt_schedule(void)
{
    if (likely(preempt_count() || irqs_disabled() || !need_resched()))
        return;
    preempt_schedule_common();
}

extern "C" void __sched notrace preempt_schedule_notrace(void)
{
    if (likely(preempt_count() || irqs_disabled() || !need_resched()))
        return;
    preempt_schedule_common();
}

// From the return of an interrupt to kernel code, interrupts off.
extern "C" void __sched preempt_schedule_irq(void)
{
    BUG_ON(preempt_count() || !irqs_disabled());
    do {
        preempt_count_add(1);
        local_irq_enable();
        __schedule(SM_PREEMPT);
        local_irq_disable();
        __preempt_count_sub(1);
    } while (need_resched());
}

// ---- I/O wait ----

int io_schedule_prepare(void)
{
    int old_iowait = current->in_iowait;
    current->in_iowait = 1;
    if (current->plug)
        blk_flush_plug(current->plug, true);
    return old_iowait;
}

void io_schedule_finish(int token) { current->in_iowait = token; }

long __sched io_schedule_timeout(long timeout)
{
    int token = io_schedule_prepare();
    long ret = schedule_timeout(timeout);
    io_schedule_finish(token);
    return ret;
}

void __sched io_schedule(void)
{
    int token = io_schedule_prepare();
    schedule();
    io_schedule_finish(token);
}

// ---- Lock breaks ----

// The lock's own level is the only one held, and a reschedule is due.
static bool resched_due_at_lock_level(void) { return preempt_count() == 1 && need_resched(); }

// Drops the lock for a moment if a reschedule is due (the release takes
// it) or another CPU waits for the lock; returns 1 if it did.
int __cond_resched_lock(spinlock_t *lock)
{
    if (spin_needbreak(lock) || resched_due_at_lock_level()) {
        spin_unlock(lock);
        cpu_relax();
        spin_lock(lock);
        return 1;
    }
    return 0;
}

int __cond_resched_rwlock_read(rwlock_t *lock)
{
    if (!resched_due_at_lock_level())
        return 0;
    read_unlock(lock);
    cpu_relax();
    read_lock(lock);
    return 1;
}

int __cond_resched_rwlock_write(rwlock_t *lock)
{
    if (!resched_due_at_lock_level())
        return 0;
    write_unlock(lock);
    cpu_relax();
    write_lock(lock);
    return 1;
}

// ---- Yielding ----

void do_sched_yield(void)
{
    struct task_struct *tsk = current;

    // The boot task does not switch away before the idle loop: only its
    // class hears of the yield.
    if (unlikely(boot_task_before_idle_loop(tsk))) {
        struct rq_flags rf;
        struct rq *rq = this_rq_lock_irq(&rf);
        tsk->sched_class->yield_task(rq);
        raw_spin_rq_unlock_irq(rq);
        return;
    }

    // What schedule does for a running task, the first pass yielding.
    int mode = SM_YIELD;
    do {
        preempt_disable();
        __schedule(mode);
        sched_preempt_enable_no_resched();
        mode = SM_NONE;
    } while (need_resched());
    sched_update_worker(tsk);
}

void __sched yield(void)
{
    set_current_state(TASK_RUNNING);
    do_sched_yield();
}

int __sched yield_to(struct task_struct *p, bool preempt)
{
    struct task_struct *curr = current;
    struct rq *rq, *p_rq;
    unsigned long flags;
    int yielded = 0;

    local_irq_save(flags);
    rq = this_rq();
again:
    p_rq = task_rq(p);
    if (rq->nr_running == 1 && p_rq->nr_running == 1) {
        local_irq_restore(flags);
        return -ESRCH;
    }
    double_rq_lock(rq, p_rq);
    if (task_rq(p) != p_rq) {
        double_rq_unlock(rq, p_rq);
        goto again;
    }
    if (curr->sched_class->yield_to_task && curr->sched_class == p->sched_class && !task_on_cpu(p_rq, p) &&
        READ_ONCE(p->__state) == TASK_RUNNING) {
        yielded = curr->sched_class->yield_to_task(rq, p);
        if (yielded && preempt && rq != p_rq)
            resched_curr(p_rq);
    }
    double_rq_unlock(rq, p_rq);
    local_irq_restore(flags);
    if (yielded > 0)
        schedule();
    return yielded;
}

// ---- Death and birth ----

void __noreturn do_task_dead(void)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&current->pi_lock, flags);
    WRITE_ONCE(current->__state, TASK_DEAD);
    raw_spin_unlock_irqrestore(&current->pi_lock, flags);
    current->flags |= PF_NOFREEZE;
    __schedule(SM_NONE);
    BUG();
    for (;;)
        cpu_relax();
}

// The first code a new task runs, from the architecture's fork return: it
// completes the switch that the task never started.
extern "C" void schedule_tail(struct task_struct *prev)
{
    finish_task_switch(prev);
    preempt_enable();
    calculate_sigpending();
}

// ---- Where a task waits ----

bool in_sched_functions(unsigned long addr)
{
    return in_lock_functions(addr) ||
           (addr >= (unsigned long)__sched_text_start && addr < (unsigned long)__sched_text_end);
}

unsigned long get_wchan(struct task_struct *p)
{
    if (!p || p == current)
        return 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    unsigned int state = READ_ONCE(p->__state);
    smp_rmb();
    unsigned long ip = 0;
    if (state != TASK_RUNNING && state != TASK_WAKING && !p->on_rq)
        ip = __get_wchan(p);
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    return ip;
}
