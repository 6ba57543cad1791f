// Waiting for children: the wait engine with its choice of eligible
// children and tracees, the zombie, stopped and continued reports, the
// reaped child's usage joining the parent's, and wait4/waitid.
#include <norix/sched/task.h>
#include <norix/sched/signal.h>
#include <norix/signal.h>
#include <norix/cred.h>
#include <norix/user_namespace.h>
#include <norix/pid.h>
#include <norix/fcntl.h>
#include <norix/err.h>
#include <norix/pid_namespace.h>
#include <norix/resource.h>
#include <norix/kernel_stat.h>
#include <norix/uaccess.h>
#include <norix/syscalls.h>
#include <norix/wait.h>
#include <norix/errno.h>
#include <norix/bug.h>

#define WNOHANG 0x00000001
#define WUNTRACED 0x00000002
#define WSTOPPED WUNTRACED
#define WEXITED 0x00000004
#define WCONTINUED 0x00000008
#define WNOWAIT 0x01000000
#define __WNOTHREAD 0x20000000
#define __WALL 0x40000000
#define __WCLONE 0x80000000

#define P_ALL 0
#define P_PID 1
#define P_PGID 2
#define P_PIDFD 3

#define EXIT_TRACE (EXIT_ZOMBIE | EXIT_DEAD)

struct waitid_info {
    pid_t pid;
    uid_t uid;
    int status;
    int cause;
};

struct wait_opts {
    enum pid_type wo_type;
    int wo_flags;
    struct pid *wo_pid;
    struct waitid_info *wo_info;
    int wo_stat;
    struct rusage *wo_rusage;
    wait_queue_entry_t child_wait;
    int notask_error;
};

void release_task(struct task_struct *p);
void __ptrace_unlink(struct task_struct *child);

static bool is_effectively_child(struct wait_opts *wo, bool ptrace, struct task_struct *target)
{
    struct task_struct *parent = !ptrace ? target->real_parent : target->parent;
    return current == parent || (!(wo->wo_flags & __WNOTHREAD) && same_thread_group(current, parent));
}

static struct pid *task_pid_type(struct task_struct *task, enum pid_type type)
{
    return type == PIDTYPE_PID ? task_pid(task) : task->signal->pids[type];
}

static bool eligible_pid(struct wait_opts *wo, struct task_struct *p)
{
    return wo->wo_type == PIDTYPE_MAX || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

static bool eligible_child(struct wait_opts *wo, bool ptrace, struct task_struct *p)
{
    if (!eligible_pid(wo, p))
        return false;
    // Tracees and __WALL see every child; otherwise __WCLONE picks the
    // children that do not signal SIGCHLD.
    if (ptrace || (wo->wo_flags & __WALL))
        return true;
    if ((p->exit_signal != SIGCHLD) ^ !!(wo->wo_flags & __WCLONE))
        return false;
    return true;
}

static uid_t task_uid_for_waiter(struct task_struct *p)
{
    return from_kuid_munged(current_user_ns(), task_uid(p));
}

static void fill_info_from_status(struct waitid_info *info, int status)
{
    if ((status & 0x7f) == 0) {
        info->cause = CLD_EXITED;
        info->status = status >> 8;
    } else {
        info->cause = (status & WAIT_STATUS_CORE) ? CLD_DUMPED : CLD_KILLED;
        info->status = status & 0x7f;
    }
}

// Claims and reaps (or, with WNOWAIT, only reports) a zombie. Drops
// tasklist_lock when it reports.
static int wait_task_zombie(struct wait_opts *wo, struct task_struct *p)
{
    int state, status;
    pid_t pid = task_pid_vnr(p);
    uid_t uid = task_uid_for_waiter(p);
    struct waitid_info *infop;

    if (!(wo->wo_flags & WEXITED))
        return 0;

    if (unlikely(wo->wo_flags & WNOWAIT)) {
        status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
        get_task_struct(p);
        spin_unlock_irq(&tasklist_lock);
        if (wo->wo_rusage)
            getrusage(p, RUSAGE_BOTH, wo->wo_rusage);
        put_task_struct(p);
        goto out_info;
    }

    // A leader reparented to a tracer outside its real parent's group is
    // passed back to the real parent after the tracer has seen it.
    state = (p->ptrace && thread_group_leader(p) && !same_thread_group(p->real_parent, p->parent)) ? EXIT_TRACE
                                                                                                    : EXIT_DEAD;
    {
        int expected = EXIT_ZOMBIE;
        if (!__atomic_compare_exchange_n(&p->exit_state, &expected, state, false, __ATOMIC_SEQ_CST,
                                         __ATOMIC_RELAXED))
            return 0; // another waiter won
    }
    spin_unlock_irq(&tasklist_lock);

    if (state == EXIT_DEAD && thread_group_leader(p)) {
        struct signal_struct *sig = p->signal;
        struct signal_struct *psig = current->signal;
        u64 tgutime, tgstime;

        thread_group_cputime_adjusted(p, &tgutime, &tgstime);
        spin_lock_irq(&current->sighand->siglock);
        write_seqcount_begin(&psig->stats_lock);
        psig->cutime += tgutime + sig->cutime;
        psig->cstime += tgstime + sig->cstime;
        psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
        psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
        psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
        psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
        psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
        psig->cinblock += sig->inblock + sig->cinblock;
        psig->coublock += sig->oublock + sig->coublock;
        unsigned long maxrss = sig->maxrss > sig->cmaxrss ? sig->maxrss : sig->cmaxrss;
        if (psig->cmaxrss < maxrss)
            psig->cmaxrss = maxrss;
        write_seqcount_end(&psig->stats_lock);
        spin_unlock_irq(&current->sighand->siglock);
    }

    if (wo->wo_rusage)
        getrusage(p, RUSAGE_BOTH, wo->wo_rusage);
    status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
    wo->wo_stat = status;

    if (state == EXIT_TRACE) {
        spin_lock_irq(&tasklist_lock);
        // Back to the real parent, which may want it too.
        __ptrace_unlink(p);
        state = EXIT_ZOMBIE;
        if (do_notify_parent(p, p->exit_signal))
            state = EXIT_DEAD;
        p->exit_state = state;
        spin_unlock_irq(&tasklist_lock);
    }
    if (state == EXIT_DEAD)
        release_task(p);

out_info:
    infop = wo->wo_info;
    if (infop) {
        fill_info_from_status(infop, status);
        infop->pid = pid;
        infop->uid = uid;
    }
    return pid;
}

static int *task_stopped_code(struct task_struct *p, bool ptrace)
{
    if (ptrace) {
        if ((p->jobctl & JOBCTL_TRACED) && !(p->jobctl & JOBCTL_LISTENING))
            return &p->exit_code;
    } else {
        if (p->signal->flags & SIGNAL_STOP_STOPPED)
            return &p->signal->group_exit_code;
    }
    return nullptr;
}

static int wait_task_stopped(struct wait_opts *wo, bool ptrace, struct task_struct *p)
{
    struct waitid_info *infop;
    int exit_code, *p_code, why;
    uid_t uid = 0;
    pid_t pid;

    if (!ptrace && !(wo->wo_flags & WUNTRACED))
        return 0;
    if (!task_stopped_code(p, ptrace))
        return 0;

    exit_code = 0;
    spin_lock_irq(&p->sighand->siglock);
    p_code = task_stopped_code(p, ptrace);
    if (unlikely(!p_code))
        goto unlock_sig;
    exit_code = *p_code;
    if (!exit_code)
        goto unlock_sig;
    if (!(wo->wo_flags & WNOWAIT))
        *p_code = 0;
    uid = task_uid_for_waiter(p);
unlock_sig:
    spin_unlock_irq(&p->sighand->siglock);
    if (!exit_code)
        return 0;

    get_task_struct(p);
    pid = task_pid_vnr(p);
    why = ptrace ? CLD_TRAPPED : CLD_STOPPED;
    spin_unlock_irq(&tasklist_lock);
    if (wo->wo_rusage)
        getrusage(p, RUSAGE_BOTH, wo->wo_rusage);
    put_task_struct(p);

    if (likely(!(wo->wo_flags & WNOWAIT)))
        wo->wo_stat = wait_status_stopped(exit_code);

    infop = wo->wo_info;
    if (infop) {
        infop->cause = why;
        infop->status = exit_code;
        infop->pid = pid;
        infop->uid = uid;
    }
    return pid;
}

static int wait_task_continued(struct wait_opts *wo, struct task_struct *p)
{
    struct waitid_info *infop;
    pid_t pid;
    uid_t uid;

    if (!(wo->wo_flags & WCONTINUED))
        return 0;
    if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
        return 0;

    spin_lock_irq(&p->sighand->siglock);
    if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) {
        spin_unlock_irq(&p->sighand->siglock);
        return 0;
    }
    if (!(wo->wo_flags & WNOWAIT))
        p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
    uid = task_uid_for_waiter(p);
    spin_unlock_irq(&p->sighand->siglock);

    pid = task_pid_vnr(p);
    get_task_struct(p);
    spin_unlock_irq(&tasklist_lock);
    if (wo->wo_rusage)
        getrusage(p, RUSAGE_BOTH, wo->wo_rusage);
    put_task_struct(p);

    infop = wo->wo_info;
    if (!infop) {
        wo->wo_stat = WAIT_STATUS_CONTINUED;
    } else {
        infop->cause = CLD_CONTINUED;
        infop->pid = pid;
        infop->uid = uid;
        infop->status = SIGCONT;
    }
    return pid;
}

// Reports p (returning its pid, tasklist_lock dropped) or returns 0 with
// the lock still held.
static int wait_consider_task(struct wait_opts *wo, bool ptrace, struct task_struct *p)
{
    int exit_state = READ_ONCE(p->exit_state);
    int ret;

    if (unlikely(exit_state == EXIT_DEAD))
        return 0;
    if (!eligible_child(wo, ptrace, p))
        return 0;

    if (unlikely(exit_state == EXIT_TRACE)) {
        // The tracer hands it back to us later.
        if (likely(!ptrace))
            wo->notask_error = 0;
        return 0;
    }

    if (likely(!ptrace) && unlikely(p->ptrace)) {
        // Traced by a thread of ours: reported once, as a tracee.
        if (same_thread_group(current, p->parent))
            ptrace = true;
    }

    if (exit_state == EXIT_ZOMBIE) {
        if (!(thread_group_leader(p) && !thread_group_empty(p))) {
            if (ptrace || likely(!p->ptrace))
                return wait_task_zombie(wo, p);
        }
        if (likely(!ptrace) || (wo->wo_flags & (WCONTINUED | WEXITED)))
            wo->notask_error = 0;
    } else {
        wo->notask_error = 0;
    }

    ret = wait_task_stopped(wo, ptrace, p);
    if (ret)
        return ret;
    return wait_task_continued(wo, p);
}

static int do_wait_thread(struct wait_opts *wo, struct task_struct *tsk)
{
    struct task_struct *p;
    list_for_each_entry(p, &tsk->children, sibling) {
        int ret = wait_consider_task(wo, false, p);
        if (ret)
            return ret;
    }
    return 0;
}

static int ptrace_do_wait(struct wait_opts *wo, struct task_struct *tsk)
{
    struct task_struct *p;
    list_for_each_entry(p, &tsk->ptraced, ptrace_entry) {
        int ret = wait_consider_task(wo, true, p);
        if (ret)
            return ret;
    }
    return 0;
}

static int do_wait_pid(struct wait_opts *wo)
{
    struct task_struct *target;
    int retval;

    target = pid_task(wo->wo_pid, PIDTYPE_TGID);
    if (target && is_effectively_child(wo, false, target)) {
        retval = wait_consider_task(wo, false, target);
        if (retval)
            return retval;
    }
    target = pid_task(wo->wo_pid, PIDTYPE_PID);
    if (target && target->ptrace && is_effectively_child(wo, true, target)) {
        retval = wait_consider_task(wo, true, target);
        if (retval)
            return retval;
    }
    return 0;
}

static int child_wait_callback(wait_queue_entry_t *wait, unsigned mode, int sync, void *key)
{
    struct wait_opts *wo = container_of(wait, struct wait_opts, child_wait);
    struct task_struct *p = (struct task_struct *)key;

    if (!eligible_pid(wo, p))
        return 0;
    if ((wo->wo_flags & __WNOTHREAD) && wait->private_ != p->parent)
        return 0;
    return default_wake_function(wait, mode, sync, key);
}

static long do_wait(struct wait_opts *wo)
{
    int retval;

    init_waitqueue_func_entry(&wo->child_wait, child_wait_callback);
    wo->child_wait.private_ = current;
    add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);

    for (;;) {
        wo->notask_error = -ECHILD;
        if ((wo->wo_type < PIDTYPE_MAX) && (!wo->wo_pid || !pid_task(wo->wo_pid, wo->wo_type))) {
            retval = -ECHILD;
            break;
        }

        set_current_state(TASK_INTERRUPTIBLE);
        spin_lock_irq(&tasklist_lock);
        if (wo->wo_type == PIDTYPE_PID) {
            retval = do_wait_pid(wo);
            if (retval)
                goto done;
        } else {
            struct task_struct *tsk = current;
            do {
                retval = do_wait_thread(wo, tsk);
                if (retval)
                    goto done;
                retval = ptrace_do_wait(wo, tsk);
                if (retval)
                    goto done;
                if (wo->wo_flags & __WNOTHREAD)
                    break;
                tsk = next_thread(tsk);
            } while (tsk != current);
        }
        spin_unlock_irq(&tasklist_lock);

        retval = wo->notask_error;
        if (!retval && !(wo->wo_flags & WNOHANG)) {
            retval = -ERESTARTSYS;
            if (!signal_pending(current)) {
                schedule();
                continue;
            }
        }
        break;
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
    return retval;

done:
    // The report dropped tasklist_lock.
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
    return retval;
}

static long kernel_waitid(int which, pid_t upid, struct waitid_info *infop, int options, struct rusage *ru)
{
    struct wait_opts wo;
    struct pid *pid = nullptr;
    enum pid_type type;
    long ret;

    if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
        return -EINVAL;
    if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
        return -EINVAL;

    switch (which) {
    case P_ALL:
        type = PIDTYPE_MAX;
        break;
    case P_PID:
        type = PIDTYPE_PID;
        if (upid <= 0)
            return -EINVAL;
        pid = find_get_pid(upid);
        break;
    case P_PGID:
        type = PIDTYPE_PGID;
        if (upid < 0)
            return -EINVAL;
        if (upid)
            pid = find_get_pid(upid);
        else
            pid = get_pid(task_pgrp(current));
        break;
    case P_PIDFD: {
        unsigned int f_flags;
        type = PIDTYPE_PID;
        if (upid < 0)
            return -EINVAL;
        pid = pidfd_get_pid((unsigned int)upid, &f_flags);
        if (IS_ERR(pid))
            return PTR_ERR(pid);
        // A non-blocking pidfd never waits.
        if (f_flags & O_NONBLOCK)
            options |= WNOHANG;
        break;
    }
    default:
        return -EINVAL;
    }

    wo.wo_type = type;
    wo.wo_pid = pid;
    wo.wo_flags = options;
    wo.wo_info = infop;
    wo.wo_rusage = ru;
    wo.wo_stat = 0;
    ret = do_wait(&wo);
    put_pid(pid);
    return ret;
}

long sys_waitid(int which, pid_t upid, void *infop, int options, struct rusage *ru)
{
    struct rusage r;
    struct waitid_info info = {};
    long err = kernel_waitid(which, upid, &info, options, ru ? &r : nullptr);
    int signo = 0;

    if (err > 0) {
        signo = SIGCHLD;
        err = 0;
        if (ru && copy_to_user(ru, &r, sizeof(struct rusage)))
            return -EFAULT;
    }
    if (!infop)
        return err;

    // The whole record must be writable; only the six fields are stored.
    if (!access_ok(infop, SI_MAX_SIZE))
        return -EFAULT;
    char *base = (char *)infop;
    if (put_user(signo, (int *)(base + 0)) || put_user(0, (int *)(base + 4)) ||
        put_user(info.cause, (int *)(base + 8)) || put_user(info.pid, (int *)(base + 12)) ||
        put_user(info.uid, (int *)(base + 16)) || put_user(info.status, (int *)(base + 20)))
        return -EFAULT;
    return err;
}

long kernel_wait4(pid_t upid, int *stat_addr, int options, struct rusage *ru)
{
    struct wait_opts wo;
    struct pid *pid = nullptr;
    enum pid_type type;
    long ret;

    if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
        return -EINVAL;
    // -INT_MIN has no process group to name.
    if (upid == INT_MIN)
        return -ESRCH;

    if (upid == -1) {
        type = PIDTYPE_MAX;
    } else if (upid < 0) {
        type = PIDTYPE_PGID;
        pid = find_get_pid(-upid);
    } else if (upid == 0) {
        type = PIDTYPE_PGID;
        pid = get_pid(task_pgrp(current));
    } else {
        type = PIDTYPE_PID;
        pid = find_get_pid(upid);
    }

    wo.wo_type = type;
    wo.wo_pid = pid;
    wo.wo_flags = options | WEXITED;
    wo.wo_info = nullptr;
    wo.wo_stat = 0;
    wo.wo_rusage = ru;
    ret = do_wait(&wo);
    put_pid(pid);
    if (ret > 0 && stat_addr && put_user(wo.wo_stat, stat_addr))
        ret = -EFAULT;
    return ret;
}

// For in-kernel callers: waits for the exit of one child, storing its
// status word when there is one.
pid_t kernel_wait(pid_t pid, int *stat)
{
    struct wait_opts wo = {};
    wo.wo_type = PIDTYPE_PID;
    wo.wo_pid = find_get_pid(pid);
    wo.wo_flags = WEXITED;

    int ret = do_wait(&wo);
    if (ret > 0 && wo.wo_stat)
        *stat = wo.wo_stat;
    put_pid(wo.wo_pid);
    return ret;
}

long sys_wait4(pid_t upid, int *stat_addr, int options, struct rusage *ru)
{
    struct rusage r;
    long err = kernel_wait4(upid, stat_addr, options, ru ? &r : nullptr);

    if (err > 0 && ru && copy_to_user(ru, &r, sizeof(struct rusage)))
        return -EFAULT;
    return err;
}
