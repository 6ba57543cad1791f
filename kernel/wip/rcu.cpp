// Services tree RCU calls that other work of this wave provides; each
// placeholder gives way to the real definition when that lands.
#include <norix/compiler.h>
#include <norix/notifier.h>
#include <norix/sched.h>
#include <norix/workqueue.h>

#ifndef __NORIX_HOST__
struct sched_param {
    int sched_priority;
};
#endif

// board (scheduler core): whether the task runs on its CPU now.
__weak bool task_curr(const struct task_struct *p) { return p == current; }

// board (scheduler core): context switches since boot.
__weak unsigned long long nr_context_switches(void) { return 0; }

// board (scheduler core): make a CPU reschedule; this CPU's task only.
__weak void resched_cpu(int cpu) { set_tsk_need_resched(current); }

// fair (policies): a real-time policy without permission checks.
__weak int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param)
{
    p->policy = policy;
    p->rt_priority = param->sched_priority;
    return 0;
}

// wq (workqueues): no workqueue can be made yet, so expedited grace
// periods run their work in the caller.
__weak struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
    return nullptr;
}

// Power management: there is no system suspend yet, so no event to tell.
__weak int register_pm_notifier(struct notifier_block *nb) { return 0; }
