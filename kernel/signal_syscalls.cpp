// Signal system calls: handlers, masks, pending sets, waiting for a
// signal, and the alternate signal stack.
#include <norix/signal.h>
#include <norix/syscalls.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/uaccess.h>
#include <norix/bitops.h>
#include <norix/errno.h>
#include <asm/ptrace.h>
#include <norix/hrtimer.h>
#include <norix/time64.h>
#include <norix/ktime.h>

// The sa_flags bits the kernel keeps; all others are cleared.
#define UAPI_SA_FLAGS 0xde000807UL

static bool task_sigpending_flags(struct task_struct *t)
{
    return test_bit(TIF_SIGPENDING, &t->thread_info.flags) || test_bit(TIF_NOTIFY_SIGNAL, &t->thread_info.flags);
}

int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact)
{
    struct task_struct *p = current, *t;
    struct k_sigaction *k;
    sigset_t mask;

    if (!valid_signal(sig) || sig < 1 || (act && sig_kernel_only(sig)))
        return -EINVAL;

    k = &p->sighand->action[sig - 1];
    spin_lock_irq(&p->sighand->siglock);
    // The action of a forced fatal signal cannot change any more.
    if (k->sa.sa_flags & SA_IMMUTABLE) {
        spin_unlock_irq(&p->sighand->siglock);
        return -EINVAL;
    }
    if (oact)
        *oact = *k;
    if (oact)
        oact->sa.sa_flags &= UAPI_SA_FLAGS;
    if (act)
        act->sa.sa_flags &= UAPI_SA_FLAGS;

    if (act) {
        sigdelsetmask(&act->sa.sa_mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
        *k = *act;
        // Now ignored: pending instances go, blocked or not.
        if (act->sa.sa_handler == SIG_IGN || (act->sa.sa_handler == SIG_DFL && sig_kernel_ignore(sig))) {
            sigemptyset(&mask);
            sigaddset(&mask, sig);
            flush_sigqueue_mask(&mask, &p->signal->shared_pending);
            for_each_thread(p, t)
                flush_sigqueue_mask(&mask, &t->pending);
        }
    }
    spin_unlock_irq(&p->sighand->siglock);
    return 0;
}

long sys_rt_sigaction(int sig, const struct user_sigaction *act, struct user_sigaction *oact, size_t sigsetsize)
{
    struct k_sigaction new_sa, old_sa;
    struct user_sigaction u;
    int ret;

    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    if (act) {
        if (copy_from_user(&u, act, sizeof(u)))
            return -EFAULT;
        new_sa.sa.sa_handler = (__sighandler_t)(unsigned long)u.sa_handler;
        new_sa.sa.sa_flags = u.sa_flags;
        new_sa.sa.sa_restorer = (__sigrestore_t)(unsigned long)u.sa_restorer;
        new_sa.sa.sa_mask.sig[0] = u.sa_mask[0];
        new_sa.sa.sa_mask.sig[1] = u.sa_mask[1];
    }
    ret = do_sigaction(sig, act ? &new_sa : nullptr, oact ? &old_sa : nullptr);
    if (!ret && oact) {
        u.sa_handler = (u32)(unsigned long)old_sa.sa.sa_handler;
        u.sa_flags = (u32)old_sa.sa.sa_flags;
        u.sa_restorer = (u32)(unsigned long)old_sa.sa.sa_restorer;
        u.sa_mask[0] = (u32)old_sa.sa.sa_mask.sig[0];
        u.sa_mask[1] = (u32)old_sa.sa.sa_mask.sig[1];
        if (copy_to_user(oact, &u, sizeof(u)))
            return -EFAULT;
    }
    return ret;
}

long sys_sigaction(int sig, const struct old_sigaction *act, struct old_sigaction *oact)
{
    struct k_sigaction new_ka, old_ka;
    int ret;

    if (act) {
        u32 handler, restorer, flags, mask;
        if (get_user(handler, &act->sa_handler) || get_user(restorer, &act->sa_restorer) ||
            get_user(flags, &act->sa_flags) || get_user(mask, &act->sa_mask))
            return -EFAULT;
        new_ka.sa.sa_handler = (__sighandler_t)(unsigned long)handler;
        new_ka.sa.sa_restorer = (__sigrestore_t)(unsigned long)restorer;
        new_ka.sa.sa_flags = flags;
        siginitset(&new_ka.sa.sa_mask, mask);
    }
    ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
    if (!ret && oact) {
        if (put_user((u32)(unsigned long)old_ka.sa.sa_handler, &oact->sa_handler) ||
            put_user((u32)(unsigned long)old_ka.sa.sa_restorer, &oact->sa_restorer) ||
            put_user((u32)old_ka.sa.sa_flags, &oact->sa_flags) || put_user((u32)old_ka.sa.sa_mask.sig[0], &oact->sa_mask))
            return -EFAULT;
    }
    return ret;
}

int sigprocmask(int how, sigset_t *set, sigset_t *oldset)
{
    struct task_struct *tsk = current;
    sigset_t newset;

    if (oldset)
        *oldset = tsk->blocked;
    switch (how) {
    case SIG_BLOCK:
        sigorsets(&newset, &tsk->blocked, set);
        break;
    case SIG_UNBLOCK:
        sigandnsets(&newset, &tsk->blocked, set);
        break;
    case SIG_SETMASK:
        newset = *set;
        break;
    default:
        return -EINVAL;
    }
    __set_current_blocked(&newset);
    return 0;
}

long sys_rt_sigprocmask(int how, sigset_t *nset, sigset_t *oset, size_t sigsetsize)
{
    sigset_t old_set, new_set;
    int error;

    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    old_set = current->blocked;
    if (nset) {
        if (copy_from_user(&new_set, nset, sizeof(sigset_t)))
            return -EFAULT;
        sigdelsetmask(&new_set, sigmask(SIGKILL) | sigmask(SIGSTOP));
        error = sigprocmask(how, &new_set, nullptr);
        if (error)
            return error;
    }
    if (oset && copy_to_user(oset, &old_set, sizeof(sigset_t)))
        return -EFAULT;
    return 0;
}

long sys_sigprocmask(int how, u32 *nset, u32 *oset)
{
    u32 old_set = (u32)current->blocked.sig[0], new_set;
    sigset_t new_blocked;

    if (nset) {
        if (get_user(new_set, nset))
            return -EFAULT;
        new_blocked = current->blocked;
        switch (how) {
        case SIG_BLOCK:
            sigaddsetmask(&new_blocked, new_set);
            break;
        case SIG_UNBLOCK:
            sigdelsetmask(&new_blocked, new_set);
            break;
        case SIG_SETMASK:
            new_blocked.sig[0] = new_set;
            break;
        default:
            return -EINVAL;
        }
        set_current_blocked(&new_blocked);
    }
    if (oset && put_user(old_set, oset))
        return -EFAULT;
    return 0;
}

// Only blocked pending signals are reported.
void do_sigpending(sigset_t *set)
{
    spin_lock_irq(&current->sighand->siglock);
    sigorsets(set, &current->pending.signal, &current->signal->shared_pending.signal);
    spin_unlock_irq(&current->sighand->siglock);
    sigandsets(set, &current->blocked, set);
}

long sys_rt_sigpending(sigset_t *uset, size_t sigsetsize)
{
    sigset_t set;
    if (sigsetsize > sizeof(sigset_t))
        return -EINVAL;
    do_sigpending(&set);
    if (copy_to_user(uset, &set, sigsetsize))
        return -EFAULT;
    return 0;
}

long sys_sigpending(u32 *uset)
{
    sigset_t set;
    do_sigpending(&set);
    if (put_user((u32)set.sig[0], uset))
        return -EFAULT;
    return 0;
}

// The mask is swapped and the sleep begins under the same pending check,
// so a signal that arrives in between ends the sleep at once.
static long sigsuspend(sigset_t *set)
{
    current->saved_sigmask = current->blocked;
    set_current_blocked(set);
    while (!task_sigpending_flags(current)) {
        __set_current_state(TASK_INTERRUPTIBLE);
        if (task_sigpending_flags(current)) {
            __set_current_state(TASK_RUNNING);
            break;
        }
        schedule();
    }
    set_bit(TIF_RESTORE_SIGMASK, &current->thread_info.flags);
    return -ERESTARTNOHAND;
}

long sys_rt_sigsuspend(sigset_t *unewset, size_t sigsetsize)
{
    sigset_t newset;
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    if (copy_from_user(&newset, unewset, sizeof(newset)))
        return -EFAULT;
    return sigsuspend(&newset);
}

long sys_sigsuspend(u32 mask)
{
    sigset_t blocked;
    siginitset(&blocked, mask);
    return sigsuspend(&blocked);
}

long sys_pause(void)
{
    while (!task_sigpending_flags(current)) {
        __set_current_state(TASK_INTERRUPTIBLE);
        if (task_sigpending_flags(current)) {
            __set_current_state(TASK_RUNNING);
            break;
        }
        schedule();
    }
    return -ERESTARTNOHAND;
}

// Alternate signal stacks.

static bool on_sig_stack(unsigned long sp)
{
    // An auto-disarmed stack is never "on".
    if (current->sas_ss_flags & SS_AUTODISARM)
        return false;
    return sp > current->sas_ss_sp && sp - current->sas_ss_sp <= current->sas_ss_size;
}

static int sas_ss_flags(unsigned long sp)
{
    if (!current->sas_ss_size)
        return SS_DISABLE;
    return on_sig_stack(sp) ? SS_ONSTACK : 0;
}

int do_sigaltstack(const struct user_stack_t *ss, struct user_stack_t *oss, unsigned long sp, size_t min_ss_size)
{
    struct task_struct *t = current;
    if (oss) {
        memset(oss, 0, sizeof(*oss));
        oss->ss_sp = (u32)t->sas_ss_sp;
        oss->ss_size = (u32)t->sas_ss_size;
        oss->ss_flags = sas_ss_flags(sp) | (int)(t->sas_ss_flags & SS_FLAG_BITS);
    }
    if (ss) {
        unsigned long ss_sp = ss->ss_sp;
        size_t ss_size = ss->ss_size;
        unsigned int ss_flags = (unsigned int)ss->ss_flags;
        unsigned int ss_mode;

        if (unlikely(on_sig_stack(sp)))
            return -EPERM;
        ss_mode = ss_flags & ~SS_FLAG_BITS;
        if (unlikely(ss_mode != SS_DISABLE && ss_mode != SS_ONSTACK && ss_mode != 0))
            return -EINVAL;
        if (t->sas_ss_sp == ss_sp && t->sas_ss_size == ss_size && t->sas_ss_flags == ss_flags)
            return 0;
        if (ss_mode == SS_DISABLE) {
            ss_size = 0;
            ss_sp = 0;
        } else if (unlikely(ss_size < min_ss_size)) {
            return -ENOMEM;
        }
        t->sas_ss_sp = ss_sp;
        t->sas_ss_size = ss_size;
        t->sas_ss_flags = ss_flags;
    }
    return 0;
}

// The user stack pointer comes from the caller's frame.
long do_sys_sigaltstack(const struct user_stack_t *uss, struct user_stack_t *uoss, unsigned long sp)
{
    struct user_stack_t new_ss, old_ss;
    if (uss && copy_from_user(&new_ss, uss, sizeof(new_ss)))
        return -EFAULT;
    int err = do_sigaltstack(uss ? &new_ss : nullptr, uoss ? &old_ss : nullptr, sp, MINSIGSTKSZ);
    if (!err && uoss && copy_to_user(uoss, &old_ss, sizeof(old_ss)))
        err = -EFAULT;
    return err;
}

int restore_altstack(const struct user_stack_t *uss, unsigned long sp)
{
    struct user_stack_t new_ss;
    if (copy_from_user(&new_ss, uss, sizeof(new_ss)))
        return -EFAULT;
    (void)do_sigaltstack(&new_ss, nullptr, sp, MINSIGSTKSZ);
    return 0;
}

int __save_altstack(struct user_stack_t *uss, unsigned long sp)
{
    struct task_struct *t = current;
    return put_user((u32)t->sas_ss_sp, &uss->ss_sp) | put_user((int)t->sas_ss_flags, &uss->ss_flags) |
           put_user((u32)t->sas_ss_size, &uss->ss_size);
}

int set_user_sigmask(const sigset_t *umask, size_t sigsetsize)
{
    sigset_t kmask;
    if (!umask)
        return 0;
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    if (copy_from_user(&kmask, umask, sizeof(sigset_t)))
        return -EFAULT;
    set_bit(TIF_RESTORE_SIGMASK, &current->thread_info.flags);
    current->saved_sigmask = current->blocked;
    set_current_blocked(&kmask);
    return 0;
}

long sys_sigaltstack(const struct user_stack_t *uss, struct user_stack_t *uoss)
{
    return do_sys_sigaltstack(uss, uoss, task_pt_regs(current)->ARM_sp);
}

// ---- Waiting for a signal ----

// Takes one of the signals in `which`, sleeping at most `ts` (for ever
// without it) with them unblocked meanwhile.
static int do_sigtimedwait(const sigset_t *which, kernel_siginfo_t *info, const struct timespec64 *ts)
{
    ktime_t *to = nullptr, timeout = KTIME_MAX;
    struct task_struct *tsk = current;
    sigset_t mask = *which;
    enum pid_type type;
    int sig, ret = 0;

    if (ts) {
        if (!timespec64_valid(ts))
            return -EINVAL;
        timeout = timespec64_to_ktime(*ts);
        to = &timeout;
    }

    // The signals not waited for; kill and stop are never taken here.
    sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
    signotset(&mask);

    spin_lock_irq(&tsk->sighand->siglock);
    sig = dequeue_signal(tsk, &mask, info, &type);
    if (!sig && timeout) {
        // Unblock what we wait for while asleep; the old mask is kept in
        // real_blocked so that the senders still see them as blocked.
        tsk->real_blocked = tsk->blocked;
        sigandsets(&tsk->blocked, &tsk->blocked, &mask);
        recalc_sigpending();
        spin_unlock_irq(&tsk->sighand->siglock);

        __set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
        ret = schedule_hrtimeout_range(to, tsk->timer_slack_ns, HRTIMER_MODE_REL);
        spin_lock_irq(&tsk->sighand->siglock);
        __set_task_blocked(tsk, &tsk->real_blocked);
        sigemptyset(&tsk->real_blocked);
        sig = dequeue_signal(tsk, &mask, info, &type);
    }
    spin_unlock_irq(&tsk->sighand->siglock);

    if (sig)
        return sig;
    return ret ? -EINTR : -EAGAIN;
}

template <typename UserTs>
static long sigtimedwait_common(const sigset_t *uthese, void *uinfo, const UserTs *uts, size_t sigsetsize,
                                int (*get_ts)(struct timespec64 *, const UserTs *))
{
    sigset_t these;
    struct timespec64 ts;
    kernel_siginfo_t info;

    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    if (copy_from_user(&these, uthese, sizeof(these)))
        return -EFAULT;
    if (uts && get_ts(&ts, uts))
        return -EFAULT;
    long ret = do_sigtimedwait(&these, &info, uts ? &ts : nullptr);
    if (ret > 0 && uinfo && copy_siginfo_to_user(uinfo, &info))
        ret = -EFAULT;
    return ret;
}

long sys_rt_sigtimedwait(const sigset_t *uthese, void *uinfo, const struct __kernel_timespec *uts, size_t sigsetsize)
{
    return sigtimedwait_common(uthese, uinfo, uts, sigsetsize, get_timespec64);
}

long sys_rt_sigtimedwait_time32(const sigset_t *uthese, void *uinfo, const struct old_timespec32 *uts,
                                size_t sigsetsize)
{
    return sigtimedwait_common(uthese, uinfo, uts, sigsetsize, get_old_timespec32);
}
