// Sending signals on behalf of the kernel and of user space: permission
// checks, sends to a process, a thread or a process group, forced signals
// the target cannot block or ignore, and the kill family of calls.
#include <norix/signal.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/sched/task.h>
#include <norix/cred.h>
#include <norix/capability.h>
#include <norix/user_namespace.h>
#include <norix/pid.h>
#include <norix/pid_namespace.h>
#include <norix/rcupdate.h>
#include <norix/syscalls.h>
#include <norix/errno.h>
#include <norix/bug.h>

enum sig_handler {
    HANDLER_CURRENT, // keep an installed handler unless ignored or blocked
    HANDLER_SIG_DFL, // always back to the default action
    HANDLER_EXIT,    // the default, and nobody may change or trace it
};

// ---- Permission ----

static bool si_fromuser(const kernel_siginfo_t *info)
{
    return info == SEND_SIG_NOINFO || (info != SEND_SIG_PRIV && SI_FROMUSER(info->si_code));
}

static bool kill_ok_by_cred(struct task_struct *t)
{
    const struct cred *cred = current_cred();
    const struct cred *tcred = __task_cred(t);

    return uid_eq(cred->euid, tcred->suid) || uid_eq(cred->euid, tcred->uid) || uid_eq(cred->uid, tcred->suid) ||
           uid_eq(cred->uid, tcred->uid) || ns_capable(tcred->user_ns, CAP_KILL);
}

static int check_kill_permission(int sig, kernel_siginfo_t *info, struct task_struct *t)
{
    if (!valid_signal(sig))
        return -EINVAL;
    if (!si_fromuser(info))
        return 0;
    if (same_thread_group(current, t))
        return 0;
    if (kill_ok_by_cred(t))
        return 0;
    // A continue within the session is always allowed.
    if (sig == SIGCONT) {
        struct pid *sid = task_session(t);
        if (!sid || sid == task_session(current))
            return 0;
    }
    return -EPERM;
}

// ---- Sends ----

int group_send_sig_info(int sig, kernel_siginfo_t *info, struct task_struct *p, enum pid_type type)
{
    rcu_read_lock();
    int ret = check_kill_permission(sig, info, p);
    rcu_read_unlock();
    if (!ret && sig)
        ret = do_send_sig_info(sig, info, p, type);
    return ret;
}

// tasklist_lock held.
int __kill_pgrp_info(int sig, kernel_siginfo_t *info, struct pid *pgrp)
{
    struct task_struct *p = nullptr;
    int retval = -ESRCH;
    bool success = false;

    do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
        int err = group_send_sig_info(sig, info, p, PIDTYPE_PGID);
        success |= !err;
        retval = err;
    }
    return success ? 0 : retval;
}

int kill_pgrp(struct pid *pid, int sig, int priv)
{
    spin_lock_irq(&tasklist_lock);
    int ret = __kill_pgrp_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
    spin_unlock_irq(&tasklist_lock);
    return ret;
}

int kill_pid_info(int sig, kernel_siginfo_t *info, struct pid *pid)
{
    int error = -ESRCH;
    for (;;) {
        rcu_read_lock();
        struct task_struct *p = pid_task(pid, PIDTYPE_PID);
        if (p)
            error = group_send_sig_info(sig, info, p, PIDTYPE_TGID);
        rcu_read_unlock();
        // A task that lost its handler table while exiting: look again.
        if (likely(!p || error != -ESRCH))
            return error;
    }
}

int kill_pid(struct pid *pid, int sig, int priv)
{
    return kill_pid_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
}

int send_sig(int sig, struct task_struct *p, int priv)
{
    return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p);
}

// ---- Forced signals ----

static int force_sig_info_to_task(kernel_siginfo_t *info, struct task_struct *t, enum sig_handler handler)
{
    unsigned long flags;
    int sig = info->si_signo;

    spin_lock_irqsave(&t->sighand->siglock, flags);
    struct k_sigaction *action = &t->sighand->action[sig - 1];
    bool ignored = action->sa.sa_handler == SIG_IGN;
    bool blocked = sigismember(&t->blocked, sig);
    if (blocked || ignored || handler != HANDLER_CURRENT) {
        action->sa.sa_handler = SIG_DFL;
        if (handler == HANDLER_EXIT)
            action->sa.sa_flags |= SA_IMMUTABLE;
        if (blocked) {
            sigdelset(&t->blocked, sig);
            recalc_sigpending_and_wake(t);
        }
    }
    // A traced namespace init keeps its protection unless the exit is
    // forced.
    if (action->sa.sa_handler == SIG_DFL && (!t->ptrace || handler == HANDLER_EXIT))
        t->signal->flags &= ~SIGNAL_UNKILLABLE;
    int ret = send_signal_locked(sig, info, t, PIDTYPE_PID);
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
    return ret;
}

int force_sig_info(kernel_siginfo_t *info) { return force_sig_info_to_task(info, current, HANDLER_CURRENT); }

static void force_sig_with(int sig, enum sig_handler handler)
{
    kernel_siginfo_t info;
    clear_siginfo(&info);
    info.si_signo = sig;
    info.si_errno = 0;
    info.si_code = SI_KERNEL;
    info.si_pid = 0;
    info.si_uid = 0;
    force_sig_info_to_task(&info, current, handler);
}

void force_sig(int sig) { force_sig_with(sig, HANDLER_CURRENT); }
void force_fatal_sig(int sig) { force_sig_with(sig, HANDLER_SIG_DFL); }
void force_exit_sig(int sig) { force_sig_with(sig, HANDLER_EXIT); }

// A handler frame could not be built: for SIGSEGV itself that is fatal.
void force_sigsegv(int sig)
{
    if (sig == SIGSEGV)
        force_fatal_sig(SIGSEGV);
    else
        force_sig(SIGSEGV);
}

int force_sig_fault_to_task(int sig, int code, void *addr, struct task_struct *t)
{
    kernel_siginfo_t info;
    clear_siginfo(&info);
    info.si_signo = sig;
    info.si_errno = 0;
    info.si_code = code;
    info.si_addr = addr;
    return force_sig_info_to_task(&info, t, HANDLER_CURRENT);
}

int force_sig_fault(int sig, int code, void *addr) { return force_sig_fault_to_task(sig, code, addr, current); }

int force_sig_fault_trapno(int sig, int code, void *addr, int trapno)
{
    kernel_siginfo_t info;
    clear_siginfo(&info);
    info.si_signo = sig;
    info.si_errno = 0;
    info.si_code = code;
    info.si_addr = addr;
    info.si_trapno = trapno;
    return force_sig_info_to_task(&info, current, HANDLER_CURRENT);
}

int force_sig_ptrace_errno_trap(int errno_value, void *addr)
{
    kernel_siginfo_t info;
    clear_siginfo(&info);
    info.si_signo = SIGTRAP;
    info.si_errno = errno_value;
    info.si_code = TRAP_HWBKPT;
    info.si_addr = addr;
    return force_sig_info(&info);
}

// ---- kill, tkill, tgkill, rt_sigqueueinfo ----

static void prepare_kill_siginfo(int sig, kernel_siginfo_t *info, int code)
{
    clear_siginfo(info);
    info->si_signo = sig;
    info->si_errno = 0;
    info->si_code = code;
    info->si_pid = task_tgid_vnr(current);
    info->si_uid = from_kuid_munged(current_user_ns(), current_uid());
}

static int kill_something_info(int sig, kernel_siginfo_t *info, pid_t pid)
{
    int ret;

    if (pid > 0)
        return kill_pid_info(sig, info, find_vpid(pid));
    // -INT_MIN cannot be negated.
    if (pid == INT_MIN)
        return -ESRCH;

    spin_lock_irq(&tasklist_lock);
    if (pid != -1) {
        ret = __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : task_pgrp(current));
    } else {
        int retval = 0, count = 0;
        struct task_struct *p;

        for_each_process(p) {
            if (task_pid_vnr(p) > 1 && !same_thread_group(p, current)) {
                int err = group_send_sig_info(sig, info, p, PIDTYPE_MAX);
                ++count;
                if (err != -EPERM)
                    retval = err;
            }
        }
        ret = count ? retval : -ESRCH;
    }
    spin_unlock_irq(&tasklist_lock);
    return ret;
}

long sys_kill(pid_t pid, int sig)
{
    kernel_siginfo_t info;
    prepare_kill_siginfo(sig, &info, SI_USER);
    return kill_something_info(sig, &info, pid);
}

static int do_send_specific(pid_t tgid, pid_t pid, int sig, kernel_siginfo_t *info)
{
    int error = -ESRCH;

    rcu_read_lock();
    struct task_struct *p = find_task_by_vpid(pid);
    if (p && (tgid <= 0 || task_tgid_vnr(p) == tgid)) {
        error = check_kill_permission(sig, info, p);
        if (!error && sig) {
            error = do_send_sig_info(sig, info, p, PIDTYPE_PID);
            // A thread that died meanwhile counts as signalled.
            if (unlikely(error == -ESRCH))
                error = 0;
        }
    }
    rcu_read_unlock();
    return error;
}

static int do_tkill(pid_t tgid, pid_t pid, int sig)
{
    kernel_siginfo_t info;
    prepare_kill_siginfo(sig, &info, SI_TKILL);
    return do_send_specific(tgid, pid, sig, &info);
}

long sys_tgkill(pid_t tgid, pid_t pid, int sig)
{
    if (pid <= 0 || tgid <= 0)
        return -EINVAL;
    return do_tkill(tgid, pid, sig);
}

long sys_tkill(pid_t pid, int sig)
{
    if (pid <= 0)
        return -EINVAL;
    return do_tkill(0, pid, sig);
}

static int copy_siginfo_from_user_any(kernel_siginfo_t *kinfo, const void *info, int sig)
{
    int ret = copy_siginfo_from_user(kinfo, info);
    if (unlikely(ret))
        return ret;
    // The number is the call's, whatever the record says.
    kinfo->si_signo = sig;
    return 0;
}

// Nobody may forge kernel or kill-style information for another process.
static bool forged_siginfo(const kernel_siginfo_t *info, pid_t target)
{
    return (info->si_code >= 0 || info->si_code == SI_TKILL) && task_pid_vnr(current) != target;
}

long sys_rt_sigqueueinfo(pid_t pid, int sig, const void *uinfo)
{
    kernel_siginfo_t info;
    int ret = copy_siginfo_from_user_any(&info, uinfo, sig);
    if (unlikely(ret))
        return ret;
    if (forged_siginfo(&info, pid))
        return -EPERM;
    return kill_pid_info(sig, &info, find_vpid(pid));
}

long sys_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, const void *uinfo)
{
    kernel_siginfo_t info;
    if (pid <= 0 || tgid <= 0)
        return -EINVAL;
    int ret = copy_siginfo_from_user_any(&info, uinfo, sig);
    if (unlikely(ret))
        return ret;
    if (forged_siginfo(&info, pid))
        return -EPERM;
    return do_send_specific(tgid, pid, sig, &info);
}
