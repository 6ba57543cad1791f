// Wake-ups and schedule() while the boot task is the only task and only the
// boot CPU runs. There is nothing to switch to: a wake-up only marks the
// task running, and schedule() returns at once. A wait whose condition only
// another task could make true cannot end here, so schedule() reached in a
// sleeping state warns (once) and lets the caller re-test its condition.
// These override the scheduler's own entry points (kernel/sched/schedule.cpp
// and wakeup.cpp) until kernel threads exist to switch to.
#include <norix/sched.h>
#include <norix/wait.h>
#include <norix/bug.h>
#include <norix/irqflags.h>

int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
    unsigned long flags;
    int woken = 0;

    // An interrupt handler may wake the boot task between the test and the
    // store.
    local_irq_save(flags);
    if (READ_ONCE(p->__state) & state) {
        WRITE_ONCE(p->__state, TASK_RUNNING);
        woken = 1;
    }
    local_irq_restore(flags);
    return woken;
}

int wake_up_process(struct task_struct *p) { return try_to_wake_up(p, TASK_NORMAL, 0); }

int wake_up_state(struct task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0); }

int default_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int wake_flags, void *key)
{
    return try_to_wake_up(static_cast<struct task_struct *>(wq_entry->private_), mode, wake_flags);
}

void schedule(void)
{
    WARN_ONCE(READ_ONCE(current->__state) != TASK_RUNNING,
              "schedule: the boot task waits for something only another task could do\n");
    __set_current_state(TASK_RUNNING);
}

// Time spent here is not accounted as I/O wait until the scheduler keeps
// such accounts; the sleep itself is the timer wheel's.
long io_schedule_timeout(long timeout) { return schedule_timeout(timeout); }
