// Event reports from a traced task to its tracer: fork, vfork, clone,
// exec, vfork done and exit stop the tracee with the event number in the
// high byte of its exit code, the message waiting in ptrace_message.
#include <norix/ptrace.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/signal.h>
#include <norix/pid.h>
#include <norix/pid_namespace.h>
#include <norix/rcupdate.h>

bool ptrace_event_enabled(struct task_struct *task, int event)
{
    return task->ptrace & PT_EVENT_FLAG(event);
}

void ptrace_event(int event, unsigned long message)
{
    if (unlikely(ptrace_event_enabled(current, event))) {
        ptrace_notify((event << 8) | SIGTRAP, message);
    } else if (event == PTRACE_EVENT_EXEC) {
        // The old way of telling a plainly attached tracer of an exec.
        if ((current->ptrace & (PT_PTRACED | PT_SEIZED)) == PT_PTRACED)
            send_sig(SIGTRAP, current, 0);
    }
}

void ptrace_event_pid(int event, struct pid *pid)
{
    unsigned long message = 0;

    // The tracer may live in another namespace: it gets the number it
    // can use, or 0 when it cannot see the task.
    rcu_read_lock();
    struct pid_namespace *ns = task_active_pid_ns(rcu_dereference(current->parent));
    if (ns)
        message = pid_nr_ns(pid, ns);
    rcu_read_unlock();
    ptrace_event(event, message);
}
