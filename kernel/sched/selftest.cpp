// Boot self-check of the scheduler, run only with "sched_selftest" on the
// command line, at the end of sched_init: the boot task as this CPU's idle
// task, a new real-time and a new fair task queued and picked in class
// order, a tick, the text regions that stack walkers and the back-trace
// printer rely on, and real context switches: two threads started through
// the fork return preempt each other in turn and die, and the idle task
// runs again.
#include "sched.h"
#include <norix/init.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/sprintf.h>
#include <norix/sched/task.h>

void default_idle_call(void);

static bool sched_selftest_enabled;

static int __init early_sched_selftest(char *arg)
{
    sched_selftest_enabled = true;
    return 0;
}
early_param("sched_selftest", early_sched_selftest);

namespace {

struct task_struct fair_task, rt_task_;

void __init prepare(struct task_struct *p, int policy, int prio)
{
    memset(p, 0, sizeof(*p));
    raw_spin_lock_init(&p->pi_lock);
    p->policy = policy;
    p->prio = p->normal_prio = prio;
    p->static_prio = prio < MAX_RT_PRIO ? DEFAULT_PRIO : prio;
    cpumask_copy(&p->cpus_mask, cpumask_of(smp_processor_id()));
    p->cpus_ptr = &p->cpus_mask;
    p->nr_cpus_allowed = 1;
    p->flags = PF_KTHREAD;
    p->thread_info.cpu = smp_processor_id();
}

const char *__init check_boot_idle(struct rq *rq)
{
    if (rq->curr != current || rq->idle != current)
        return "boot task is not the run queue's idle task";
    if (strcmp(current->comm, "swapper/0") || current->sched_class != &idle_sched_class)
        return "idle task name or class";
    if (current->thread_info.preempt_count != 1)
        return "idle task preemption count";
    return nullptr;
}

const char *__init check_class_order(struct rq *rq)
{
    // sched_fork reads the parent's normal priority: fork each as its own
    // parent would.
    struct task_struct *tasks[] = { &fair_task, &rt_task_ };
    prepare(&fair_task, SCHED_NORMAL, DEFAULT_PRIO);
    prepare(&rt_task_, SCHED_FIFO, 50);
    for (struct task_struct *p : tasks) {
        int saved = current->normal_prio;
        current->normal_prio = p->normal_prio;
        int ret = sched_fork(0, p);
        current->normal_prio = saved;
        if (ret)
            return "sched_fork";
        set_load_weight(p, false);
        wake_up_new_task(p);
    }
    const char *err = nullptr;
    if (rq->nr_running != 2 || rq->cfs.h_nr_running != 1 || rq->rt.rt_nr_running != 1)
        err = "run-queue counts";
    else if (!test_tsk_need_resched(current))
        err = "a new task does not preempt the idle task";

    const struct sched_class *cls;
    struct task_struct *first = nullptr;
    unsigned long flags;
    raw_spin_rq_lock_irqsave(rq, flags);
    for_each_class(cls) {
        first = cls->pick_task(rq);
        if (first)
            break;
    }
    if (!err && first != &rt_task_)
        err = "class order";
    for (struct task_struct *p : tasks)
        deactivate_task(rq, p, DEQUEUE_SLEEP);
    raw_spin_rq_unlock_irqrestore(rq, flags);
    clear_tsk_need_resched(current);
    if (!err && rq->nr_running)
        err = "run queue not empty after dequeue";
    return err;
}

const char *__init check_tick(struct rq *rq)
{
    unsigned long flags;
    local_irq_save(flags);
    scheduler_tick();
    local_irq_restore(flags);
    if (!rq->idle_balance)
        return "idle CPU not seen as idle by the tick";
    return nullptr;
}

const char *__init check_text_regions(void)
{
    if (!in_sched_functions((unsigned long)yield) || in_sched_functions((unsigned long)sched_init))
        return "scheduler text region";
    if (!cpu_in_idle((unsigned long)default_idle_call) || cpu_in_idle((unsigned long)sched_init))
        return "idle text region";
    return nullptr;
}

// Ping-pong through the preemption path: each thread asks for a reschedule
// and takes it at once, so the two alternate.
#define SWITCH_ROUNDS 4

union thread_union switch_stacks[2] __aligned(THREAD_ALIGN);
struct task_struct switch_threads[2];
char switch_trace[2 * SWITCH_ROUNDS + 1];
unsigned int switch_trace_len;
bool switch_context_ok = true;

int switch_thread_fn(void *arg)
{
    char name = (char)(unsigned long)arg;
    for (int i = 0; i < SWITCH_ROUNDS; i++) {
        // A new thread leaves schedule_tail with preemption and
        // interrupts enabled, and so does every later switch back.
        if (preempt_count() || irqs_disabled() || current != &switch_threads[name - 'A'])
            switch_context_ok = false;
        switch_trace[switch_trace_len++] = name;
        // The fair class moves on only from a thread that has used its
        // slice: give up the rest of it first.
        struct rq_flags rf;
        struct rq *rq = this_rq_lock_irq(&rf);
        current->sched_class->yield_task(rq);
        raw_spin_rq_unlock_irq(rq);
        set_tsk_need_resched(current);
        preempt_schedule();
    }
    preempt_disable();
    do_task_dead();
}

const char *__init check_context_switch(struct rq *rq)
{
    u64 switches_before = rq->nr_switches;
    for (int i = 0; i < 2; i++) {
        struct task_struct *p = &switch_threads[i];
        // Nice 0 and 1: their slices differ in virtual time, so that no two
        // deadlines tie while the clock stands still this early.
        prepare(p, SCHED_NORMAL, DEFAULT_PRIO + i);
        p->stack = switch_stacks[i].stack;
        // The threads live in static storage: the self-check holds one
        // reference of each kind, so the one a thread's death drops never
        // frees it.
        refcount_set(&p->usage, 2);
        refcount_set(&p->rcu_users, 2);
        refcount_set(&p->stack_refcount, 2);
        snprintf(p->comm, sizeof(p->comm), "sched_test/%c", 'A' + i);
        if (sched_fork(0, p))
            return "sched_fork";
        struct kernel_clone_args args = {};
        args.fn = switch_thread_fn;
        args.fn_arg = (void *)(unsigned long)('A' + i);
        if (copy_thread(p, &args))
            return "copy_thread";
        set_load_weight(p, false);
        wake_up_new_task(p);
    }
    clear_tsk_need_resched(current);

    // The threads run with interrupts enabled; nothing can interrupt this
    // early, and the boot task gets its masked state back.
    unsigned long flags;
    local_irq_save(flags);
    schedule_idle();
    local_irq_restore(flags);

    if (strcmp(switch_trace, "ABABABAB"))
        return "the threads did not alternate";
    if (!switch_context_ok)
        return "preemption count, interrupts or current wrong after a switch";
    if (rq->curr != current || current != rq->idle || preempt_count() != 1)
        return "idle task not back with its count";
    // idle -> A, one switch per round of each thread, A's death -> B, B's
    // death -> idle.
    if (rq->nr_switches - switches_before != 2 * SWITCH_ROUNDS + 3)
        return "switch count";
    for (struct task_struct &p : switch_threads) {
        if (p.__state != TASK_DEAD || p.on_cpu || p.on_rq || p.nivcsw != SWITCH_ROUNDS)
            return "dead thread state";
        if (refcount_read(&p.rcu_users) != 1 || refcount_read(&p.stack_refcount) != 1)
            return "a dead thread's references not dropped once";
    }
    return nullptr;
}

} // namespace

void __init sched_selftest(void)
{
    if (!sched_selftest_enabled)
        return;
    struct rq *rq = this_rq();
    const char *err = check_boot_idle(rq);
    if (!err)
        err = check_class_order(rq);
    if (!err)
        err = check_tick(rq);
    if (!err)
        err = check_text_regions();
    if (!err)
        err = check_context_switch(rq);
    if (err)
        pr_err("sched selftest: FAILED: %s\n", err);
    else
        pr_info("sched selftest: passed\n");
}
