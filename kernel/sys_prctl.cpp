// prctl: per-task and per-process settings without a call of their own.
#include "sys_prctl.h"
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/sched/task.h>
#include <norix/signal.h>
#include <norix/capability.h>
#include <norix/mm.h>
#include <norix/mm_types.h>
#include <norix/uaccess.h>
#include <norix/string.h>
#include <norix/syscalls.h>
#include <norix/errno.h>

#define PR_SET_PDEATHSIG 1
#define PR_GET_PDEATHSIG 2
#define PR_GET_DUMPABLE 3
#define PR_SET_DUMPABLE 4
#define PR_GET_KEEPCAPS_UNUSED 13
#define PR_SET_KEEPCAPS_UNUSED 14
#define PR_SET_NAME 15
#define PR_GET_NAME 16
#define PR_GET_SECCOMP 21
#define PR_SET_TIMERSLACK 29
#define PR_GET_TIMERSLACK 30
#define PR_SET_CHILD_SUBREAPER 36
#define PR_GET_CHILD_SUBREAPER 37
#define PR_SET_NO_NEW_PRIVS 38
#define PR_GET_NO_NEW_PRIVS 39
#define PR_GET_TID_ADDRESS 40
#define PR_TASK_PERF_EVENTS_DISABLE 31
#define PR_TASK_PERF_EVENTS_ENABLE 32
#define PR_MCE_KILL 33
#define PR_MCE_KILL_GET 34
#define PR_SET_MM 35
#define PR_SET_THP_DISABLE 41
#define PR_GET_THP_DISABLE 42
#define PR_SET_IO_FLUSHER 57
#define PR_GET_IO_FLUSHER 58
#define PR_SET_MDWE 65
#define PR_GET_MDWE 66
#define PR_GET_AUXV 0x41555856

#define PR_MCE_KILL_CLEAR 0
#define PR_MCE_KILL_SET 1
#define PR_MCE_KILL_LATE 0
#define PR_MCE_KILL_EARLY 1
#define PR_MCE_KILL_DEFAULT 2

// The flags an I/O flusher (a user-space block or file-system server)
// runs with, so that its own allocations never wait on its I/O.
#define PF_IO_FLUSHER (PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE)

int perf_event_task_disable(void);
int perf_event_task_enable(void);

void __set_task_comm(struct task_struct *tsk, const char *from, bool exec);
void set_dumpable(struct mm_struct *mm, int value);

static int get_dumpable(struct mm_struct *mm) { return mm ? (int)(mm->flags & ((1UL << MMF_DUMPABLE_BITS) - 1)) : 0; }

static int propagate_has_child_subreaper(struct task_struct *p, void *data)
{
    // Below a process that already has the bit, or a namespace's init,
    // there is nothing to do.
    if (p->signal->has_child_subreaper || (p->signal->flags & SIGNAL_UNKILLABLE))
        return 0;
    p->signal->has_child_subreaper = 1;
    return 1;
}

long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    struct task_struct *me = current;
    char comm[TASK_COMM_LEN];
    long error;

    error = cap_task_prctl(option, arg2, arg3, arg4, arg5);
    if (error != -ENOSYS)
        return error;

    switch (option) {
    case PR_SET_PDEATHSIG:
        if (!valid_signal(arg2))
            return -EINVAL;
        me->pdeath_signal = arg2;
        return 0;
    case PR_GET_PDEATHSIG:
        return put_user(me->pdeath_signal, (int *)arg2);
    case PR_GET_DUMPABLE:
        return get_dumpable(me->mm);
    case PR_SET_DUMPABLE:
        if (arg2 != 0 && arg2 != 1)
            return -EINVAL;
        set_dumpable(me->mm, arg2);
        return 0;
    case PR_GET_KEEPCAPS_UNUSED:
        return 0;
    case PR_SET_KEEPCAPS_UNUSED:
        return arg2 ? -EINVAL : 0;
    case PR_SET_NAME: {
        // At most 15 bytes; the name ends at the first zero.
        size_t n = 0;
        for (; n < sizeof(comm) - 1; n++) {
            if (get_user(comm[n], (const char *)arg2 + n))
                return -EFAULT;
            if (!comm[n])
                break;
        }
        comm[n] = 0;
        __set_task_comm(me, comm, false);
        return 0;
    }
    case PR_GET_NAME:
        task_lock(me);
        memcpy(comm, me->comm, sizeof(comm));
        task_unlock(me);
        return copy_to_user((void *)arg2, comm, sizeof(comm)) ? -EFAULT : 0;
    case PR_GET_SECCOMP:
        return 0; // no filter mode is ever in force
    case PR_SET_TIMERSLACK:
        me->timer_slack_ns = arg2 ? arg2 : me->default_timer_slack_ns;
        return 0;
    case PR_GET_TIMERSLACK:
        return me->timer_slack_ns > U32_MAX ? (long)U32_MAX : (long)me->timer_slack_ns;
    case PR_SET_CHILD_SUBREAPER:
        me->signal->is_child_subreaper = !!arg2;
        if (arg2)
            walk_process_tree(me, propagate_has_child_subreaper, nullptr);
        return 0;
    case PR_GET_CHILD_SUBREAPER:
        return put_user((int)me->signal->is_child_subreaper, (int *)arg2);
    case PR_SET_NO_NEW_PRIVS:
        if (arg2 != 1 || arg3 || arg4 || arg5)
            return -EINVAL;
        me->no_new_privs = 1;
        return 0;
    case PR_GET_NO_NEW_PRIVS:
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        return me->no_new_privs;
    case PR_GET_TID_ADDRESS:
        return put_user((unsigned long)me->clear_child_tid, (unsigned long *)arg2);
    case PR_TASK_PERF_EVENTS_DISABLE:
        return perf_event_task_disable();
    case PR_TASK_PERF_EVENTS_ENABLE:
        return perf_event_task_enable();
    case PR_MCE_KILL:
        if (arg4 || arg5)
            return -EINVAL;
        switch (arg2) {
        case PR_MCE_KILL_CLEAR:
            if (arg3)
                return -EINVAL;
            me->flags &= ~PF_MCE_PROCESS;
            return 0;
        case PR_MCE_KILL_SET:
            me->flags |= PF_MCE_PROCESS;
            if (arg3 == PR_MCE_KILL_EARLY)
                me->flags |= PF_MCE_EARLY;
            else if (arg3 == PR_MCE_KILL_LATE)
                me->flags &= ~PF_MCE_EARLY;
            else if (arg3 == PR_MCE_KILL_DEFAULT)
                me->flags &= ~(PF_MCE_EARLY | PF_MCE_PROCESS);
            else
                return -EINVAL;
            return 0;
        default:
            return -EINVAL;
        }
    case PR_MCE_KILL_GET:
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        if (!(me->flags & PF_MCE_PROCESS))
            return PR_MCE_KILL_DEFAULT;
        return (me->flags & PF_MCE_EARLY) ? PR_MCE_KILL_EARLY : PR_MCE_KILL_LATE;
    case PR_SET_MM:
        return prctl_set_mm((int)arg2, arg3, arg4, arg5);
    case PR_SET_THP_DISABLE:
        if (arg3 || arg4 || arg5)
            return -EINVAL;
        return prctl_set_thp_disable(arg2);
    case PR_GET_THP_DISABLE:
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        return test_bit(MMF_DISABLE_THP, &me->mm->flags);
    case PR_SET_IO_FLUSHER:
        if (!capable(CAP_SYS_RESOURCE))
            return -EPERM;
        if (arg3 || arg4 || arg5)
            return -EINVAL;
        if (arg2 == 1)
            me->flags |= PF_IO_FLUSHER;
        else if (!arg2)
            me->flags &= ~PF_IO_FLUSHER;
        else
            return -EINVAL;
        return 0;
    case PR_GET_IO_FLUSHER:
        if (!capable(CAP_SYS_RESOURCE))
            return -EPERM;
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        return (me->flags & PF_IO_FLUSHER) == PF_IO_FLUSHER;
    case PR_SET_MDWE:
        if (arg3 || arg4 || arg5)
            return -EINVAL;
        return prctl_set_mdwe(arg2);
    case PR_GET_MDWE:
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        return prctl_get_mdwe();
    case PR_GET_AUXV:
        if (arg4 || arg5)
            return -EINVAL;
        return prctl_get_auxv((void *)arg2, arg3);
    default:
        return -EINVAL;
    }
}
