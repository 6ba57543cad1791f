// The scheduler as the task tests need it: a new task is only marked
// runnable, completions wake through the host layer, and timers never fire.
#include <norix/sched/task.h>
#include <norix/completion.h>
#include <norix/timekeeping.h>
#include <norix/timer.h>
#include <norix/preempt.h>
#include <norix/cpumask.h>

// sched: a new task is not runnable until it is woken.
__attribute__((weak)) int sched_fork(unsigned long clone_flags, struct task_struct *p)
{
    WRITE_ONCE(p->__state, TASK_NEW);
    return 0;
}

// sched: nothing to do without run queues.
__attribute__((weak)) void sched_post_fork(struct task_struct *p) {}

// sched: without a context switch the task cannot run; it is only marked
// runnable.
__attribute__((weak)) void wake_up_new_task(struct task_struct *p) { WRITE_ONCE(p->__state, TASK_RUNNING); }

// sched: the idle task of a CPU is only marked as such.
__attribute__((weak)) void init_idle(struct task_struct *idle, int cpu)
{
    idle->flags |= PF_IDLE;
    WRITE_ONCE(idle->__state, TASK_RUNNING);
    idle->thread_info.cpu = cpu;
}

// sched: the task is taken as off its CPU once it is in the state.
__attribute__((weak)) unsigned long wait_task_inactive(struct task_struct *p, unsigned int match_state)
{
    while (READ_ONCE(p->__state) != match_state)
        cpu_relax();
    return 1;
}

// sched.
__attribute__((weak)) void schedule_preempt_disabled(void)
{
    preempt_enable();
    schedule();
    preempt_disable();
}

// sched: the dead task never runs again.
__attribute__((weak)) void do_task_dead(void)
{
    WRITE_ONCE(current->__state, TASK_DEAD);
    for (;;)
        schedule();
}

// sched: one policy and no CPU choice yet.
__attribute__((weak)) void sched_set_normal(struct task_struct *p, int nice) {}
__attribute__((weak)) int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask) { return 0; }
__attribute__((weak)) void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask)
{
    cpumask_copy(&p->cpus_mask, new_mask);
}

// time: no clock is read yet.
__attribute__((weak)) ktime_t ktime_get(void) { return 0; }
__attribute__((weak)) ktime_t ktime_get_with_offset(enum tk_offsets offs) { return 0; }

// timers: the wheel. A delayed item is never expired by it yet.
__attribute__((weak)) void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *),
                                          unsigned int flags, const char *name, struct lock_class_key *key)
{
    timer->entry.pprev = nullptr;
    timer->function = func;
    timer->flags = flags;
}
__attribute__((weak)) void add_timer(struct timer_list *timer) {}
__attribute__((weak)) int timer_delete_sync(struct timer_list *timer) { return 0; }

// timers: completions, over the simple wait queue's lock and list.
__attribute__((weak)) void __init_swait_queue_head(struct swait_queue_head *q, const char *name,
                                                   struct lock_class_key *key)
{
    raw_spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->task_list);
}

__attribute__((weak)) void complete(struct completion *x)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&x->wait.lock, flags);
    if (x->done != UINT_MAX)
        x->done++;
    if (!list_empty(&x->wait.task_list)) {
        struct swait_queue *w = list_first_entry(&x->wait.task_list, struct swait_queue, task_list);
        list_del_init(&w->task_list);
        wake_up_process(w->task);
    }
    raw_spin_unlock_irqrestore(&x->wait.lock, flags);
}

__attribute__((weak)) int wait_for_completion_state(struct completion *x, unsigned int state)
{
    unsigned long flags;
    DECLARE_SWAITQUEUE(wait);
    raw_spin_lock_irqsave(&x->wait.lock, flags);
    while (!x->done) {
        if (list_empty(&wait.task_list))
            list_add_tail(&wait.task_list, &x->wait.task_list);
        __set_current_state(state);
        raw_spin_unlock_irqrestore(&x->wait.lock, flags);
        schedule();
        raw_spin_lock_irqsave(&x->wait.lock, flags);
    }
    list_del_init(&wait.task_list);
    if (x->done != UINT_MAX)
        x->done--;
    __set_current_state(TASK_RUNNING);
    raw_spin_unlock_irqrestore(&x->wait.lock, flags);
    return 0;
}

__attribute__((weak)) void wait_for_completion(struct completion *x)
{
    wait_for_completion_state(x, TASK_UNINTERRUPTIBLE);
}

__attribute__((weak)) int wait_for_completion_killable(struct completion *x)
{
    return wait_for_completion_state(x, TASK_KILLABLE);
}

// timers.
__attribute__((weak)) bool completion_done(struct completion *x)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&x->wait.lock, flags);
    bool done = x->done;
    raw_spin_unlock_irqrestore(&x->wait.lock, flags);
    return done;
}

// sched: the stop class comes with the scheduler.
__attribute__((weak)) void sched_set_stop_task(int cpu, struct task_struct *stop) {}
