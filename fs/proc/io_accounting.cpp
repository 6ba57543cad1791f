// /proc/<pid>/io and /proc/<pid>/task/<tid>/io: the I/O counters of a
// thread, or of a whole thread group with its exited threads.
#include "internal.h"
#include <norix/ptrace.h>
#include <norix/signal.h>
#include <norix/sched/signal.h>
#include <norix/seq_file.h>

static int do_io_accounting(struct task_struct *task, struct seq_file *m, bool whole)
{
    struct task_io_accounting acct = task->ioac;
    unsigned long flags;
    int result = down_read_killable(&task->signal->exec_update_lock);
    if (result)
        return result;
    if (!ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
        result = -EACCES;
        goto out_unlock;
    }
    if (whole && __lock_task_sighand(task, &flags)) {
        struct task_struct *t;
        task_io_accounting_add(&acct, &task->signal->ioac);
        for_each_thread(task, t)
            if (t != task)
                task_io_accounting_add(&acct, &t->ioac);
        unlock_task_sighand(task, &flags);
    }
    seq_printf(m,
               "rchar: %llu\nwchar: %llu\nsyscr: %llu\nsyscw: %llu\nread_bytes: %llu\nwrite_bytes: %llu\n"
               "cancelled_write_bytes: %llu\n",
               (unsigned long long)acct.rchar, (unsigned long long)acct.wchar, (unsigned long long)acct.syscr,
               (unsigned long long)acct.syscw, (unsigned long long)acct.read_bytes,
               (unsigned long long)acct.write_bytes, (unsigned long long)acct.cancelled_write_bytes);
out_unlock:
    up_read(&task->signal->exec_update_lock);
    return result;
}

int proc_tid_io_accounting(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task)
{
    return do_io_accounting(task, m, false);
}

int proc_tgid_io_accounting(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task)
{
    return do_io_accounting(task, m, true);
}
