// Boot self-check of the scheduler, run only with "sched_selftest" on the
// command line, at the end of sched_init: the boot task as this CPU's idle
// task, a new real-time and a new fair task queued and picked in class
// order, a tick, and the text regions that stack walkers and the back-trace
// printer rely on.
#include "sched.h"
#include <norix/init.h>
#include <norix/printk.h>
#include <norix/string.h>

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
    if (err)
        pr_err("sched selftest: FAILED: %s\n", err);
    else
        pr_info("sched selftest: passed\n");
}
