// I/O priorities: the ioprio_set and ioprio_get system calls, the
// permission rule, and the value derived from CPU scheduling when a task
// set none.
#include <norix/ioprio.h>
#include <norix/iocontext.h>
#include <norix/capability.h>
#include <norix/cred.h>
#include <norix/pid.h>
#include <norix/rcupdate.h>
#include <norix/sched.h>
#include <norix/sched/prio.h>
#include <norix/sched/signal.h>
#include <norix/sched/task.h>
#include <norix/user_namespace.h>

namespace {

// Calls fn on every thread the selection names until it returns an error;
// -ESRCH when none was found, the first error, or 0.
template <typename Fn> int for_each_ioprio_target(int which, int who, Fn fn)
{
    int ret = -ESRCH;
    struct task_struct *p, *t;
    rcu_read_lock();
    switch (which) {
    case IOPRIO_WHO_PROCESS:
        p = who ? find_task_by_vpid(who) : current;
        if (p)
            ret = fn(p);
        break;
    case IOPRIO_WHO_PGRP: {
        spin_lock_irq(&tasklist_lock);
        struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
        do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
            for_each_thread(p, t) {
                ret = fn(t);
                if (ret)
                    goto out_group;
            }
        }
    out_group:
        spin_unlock_irq(&tasklist_lock);
        break;
    }
    case IOPRIO_WHO_USER: {
        kuid_t uid = who ? make_kuid(current_user_ns(), who) : current_uid();
        if (!uid_valid(uid))
            break;
        struct user_struct *user = who ? find_user(uid) : nullptr;
        if (who && !user)
            break;
        spin_lock_irq(&tasklist_lock);
        for_each_process(p) {
            for_each_thread(p, t) {
                if (!uid_eq(task_uid(t), uid) || !task_pid_vnr(t))
                    continue;
                ret = fn(t);
                if (ret)
                    goto out_user;
            }
        }
    out_user:
        spin_unlock_irq(&tasklist_lock);
        if (user)
            free_uid(user);
        break;
    }
    default:
        ret = -EINVAL;
    }
    rcu_read_unlock();
    return ret;
}

// The raw value: 0 when the task set none, so "not set" can be told apart.
int get_task_ioprio(struct task_struct *p)
{
    task_lock(p);
    int ret = p->io_context ? p->io_context->ioprio : IOPRIO_DEFAULT;
    task_unlock(p);
    return ret;
}

} // namespace

int ioprio_check_cap(int ioprio)
{
    int ioprio_class = IOPRIO_PRIO_CLASS(ioprio);
    int level = IOPRIO_PRIO_LEVEL(ioprio);
    switch (ioprio_class) {
    case IOPRIO_CLASS_RT:
        if (!capable(CAP_SYS_ADMIN) && !capable(CAP_SYS_NICE))
            return -EPERM;
        break;
    case IOPRIO_CLASS_BE:
    case IOPRIO_CLASS_IDLE:
        break;
    case IOPRIO_CLASS_NONE:
        if (level)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

int __get_task_ioprio(struct task_struct *p)
{
    struct io_context *ioc = p->io_context;
    if (ioc && IOPRIO_PRIO_CLASS(ioc->ioprio) != IOPRIO_CLASS_NONE)
        return ioc->ioprio;
    int prio_class;
    if (p->policy == SCHED_IDLE)
        prio_class = IOPRIO_CLASS_IDLE;
    else if (p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE)
        prio_class = IOPRIO_CLASS_RT;
    else
        prio_class = IOPRIO_CLASS_BE;
    // nice -20 .. 19 maps to levels 0 .. 7.
    int level = (p->static_prio - MAX_RT_PRIO) / 5;
    if (level < 0 || level >= IOPRIO_NR_LEVELS)
        return IOPRIO_PRIO_VALUE(IOPRIO_CLASS_INVALID, 0);
    return IOPRIO_PRIO_VALUE(prio_class, level);
}

long sys_ioprio_set(int which, int who, int ioprio)
{
    int ret = ioprio_check_cap(ioprio);
    if (ret)
        return ret;
    return for_each_ioprio_target(which, who, [&](struct task_struct *t) { return set_task_ioprio(t, ioprio); });
}

long sys_ioprio_get(int which, int who)
{
    if (which == IOPRIO_WHO_PROCESS) {
        int ret = -ESRCH;
        rcu_read_lock();
        struct task_struct *p = who ? find_task_by_vpid(who) : current;
        if (p)
            ret = get_task_ioprio(p);
        rcu_read_unlock();
        return ret;
    }
    // The highest priority of the selected threads: the smallest value.
    int best = -1;
    int ret = for_each_ioprio_target(which, who, [&](struct task_struct *t) {
        task_lock(t);
        int prio = __get_task_ioprio(t);
        task_unlock(t);
        if (best < 0 || static_cast<u16>(prio) < static_cast<u16>(best))
            best = static_cast<u16>(prio);
        return 0;
    });
    return ret ? ret : best;
}
