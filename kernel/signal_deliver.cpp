// Signal delivery and job control: taking pending signals off the queues
// on the way back to user mode, default actions, group stop and continue,
// the traced stop, telling parents of exits, stops and continues, and the
// signal side of a thread's exit. Runs under the current thread's siglock;
// every place that must take tasklist_lock or sleep drops it first and
// starts again, since a continue, kill or detach may come in between.
#include <norix/signal.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/sched/task.h>
#include <norix/cred.h>
#include <norix/user_namespace.h>
#include <norix/pid.h>
#include <norix/pid_namespace.h>
#include <norix/task_work.h>
#include <norix/freezer.h>
#include <norix/kernel_stat.h>
#include <norix/jiffies.h>
#include <norix/uaccess.h>
#include <norix/printk.h>
#include <norix/preempt.h>
#include <norix/bitops.h>
#include <norix/errno.h>
#include <norix/bug.h>
#include <norix/fs.h>
#include <asm/ptrace.h>

[[noreturn]] void do_group_exit(int exit_code);
bool is_current_pgrp_orphaned(void);
void __wake_up_parent(struct task_struct *p, struct task_struct *parent);
void show_regs(struct pt_regs *regs);

bool signal_pending(struct task_struct *p)
{
    return READ_ONCE(p->thread_info.flags) & ((1UL << TIF_SIGPENDING) | (1UL << TIF_NOTIFY_SIGNAL));
}

bool __fatal_signal_pending(struct task_struct *p) { return sigismember(&p->pending.signal, SIGKILL); }

static void clear_tsk_sigpending(struct task_struct *t) { clear_bit(TIF_SIGPENDING, &t->thread_info.flags); }

static bool has_pending_signals_in(const sigset_t *signal, const sigset_t *blocked)
{
    return (signal->sig[0] & ~blocked->sig[0]) | (signal->sig[1] & ~blocked->sig[1]);
}

// ---- Taking signals off the queues ----

int next_signal(const struct sigpending *pending, const sigset_t *mask)
{
    unsigned long x = pending->signal.sig[0] & ~mask->sig[0];
    if (x) {
        // Synchronous faults first: their handlers must see the fault.
        if (x & SYNCHRONOUS_MASK)
            x &= SYNCHRONOUS_MASK;
        return __builtin_ctzl(x) + 1;
    }
    x = pending->signal.sig[1] & ~mask->sig[1];
    return x ? __builtin_ctzl(x) + 1 + _NSIG_BPW : 0;
}

static void collect_signal(int sig, struct sigpending *list, kernel_siginfo_t *info, bool *resched_timer)
{
    struct sigqueue *q, *first = nullptr;

    // The bit stays set while a second instance is queued.
    list_for_each_entry(q, &list->list, list) {
        if (q->info.si_signo == sig) {
            if (first)
                goto still_pending;
            first = q;
        }
    }
    sigdelset(&list->signal, sig);
    if (!first) {
        // Queued without a record (the record could not be allocated).
        clear_siginfo(info);
        info->si_signo = sig;
        return;
    }
still_pending:
    list_del_init(&first->list);
    *info = first->info;
    *resched_timer = (first->flags & SIGQUEUE_PREALLOC) && info->si_code == SI_TIMER && info->si_sys_private;
    __sigqueue_free(first);
}

static int __dequeue_signal(struct sigpending *pending, sigset_t *mask, kernel_siginfo_t *info, bool *resched_timer)
{
    int sig = next_signal(pending, mask);
    if (sig)
        collect_signal(sig, pending, info, resched_timer);
    return sig;
}

__attribute__((weak)) void posixtimer_rearm(kernel_siginfo_t *info) {}

int dequeue_signal(struct task_struct *tsk, sigset_t *mask, kernel_siginfo_t *info, enum pid_type *type)
{
    bool resched_timer = false;

    *type = PIDTYPE_PID;
    int signr = __dequeue_signal(&tsk->pending, mask, info, &resched_timer);
    if (!signr) {
        *type = PIDTYPE_TGID;
        signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info, &resched_timer);
    }
    recalc_sigpending();
    if (!signr)
        return 0;

    if (unlikely(sig_kernel_stop(signr)))
        current->jobctl |= JOBCTL_STOP_DEQUEUED;

    if (resched_timer) {
        spin_unlock(&tsk->sighand->siglock);
        posixtimer_rearm(info);
        spin_lock(&tsk->sighand->siglock);
        info->si_sys_private = 0;
    }
    return signr;
}

// A fault signal queued by the kernel to this thread is taken before any
// other, with its own information.
static int dequeue_synchronous_signal(kernel_siginfo_t *info)
{
    struct task_struct *tsk = current;
    struct sigpending *pending = &tsk->pending;
    struct sigqueue *q, *sync = nullptr;

    if (!((pending->signal.sig[0] & ~tsk->blocked.sig[0]) & SYNCHRONOUS_MASK))
        return 0;
    list_for_each_entry(q, &pending->list, list) {
        if ((q->info.si_code > SI_USER) && (sigmask(q->info.si_signo) & SYNCHRONOUS_MASK)) {
            sync = q;
            goto next;
        }
    }
    return 0;
next:
    // The bit goes only when no later instance of the signal is queued.
    for (q = list_entry(sync->list.next, struct sigqueue, list); &q->list != &pending->list;
         q = list_entry(q->list.next, struct sigqueue, list)) {
        if (q->info.si_signo == sync->info.si_signo)
            goto still_pending;
    }
    sigdelset(&pending->signal, sync->info.si_signo);
    recalc_sigpending();
still_pending:
    list_del_init(&sync->list);
    *info = sync->info;
    __sigqueue_free(sync);
    return info->si_signo;
}

// ---- Telling parents ----

static u64 ticks_of(u64 ns) { return nsec_to_clock_t(ns); }

static void fill_child_status(kernel_siginfo_t *info, int exit_code)
{
    if (exit_code & WAIT_STATUS_CORE) {
        info->si_code = CLD_DUMPED;
        info->si_status = exit_code & 0x7f;
    } else if (exit_code & 0x7f) {
        info->si_code = CLD_KILLED;
        info->si_status = exit_code & 0x7f;
    } else {
        info->si_code = CLD_EXITED;
        info->si_status = exit_code >> 8;
    }
}

bool do_notify_parent(struct task_struct *tsk, int sig)
{
    kernel_siginfo_t info;
    unsigned long flags;
    struct sighand_struct *psig;
    bool autoreap = false;
    u64 utime, stime;

    WARN_ON_ONCE(sig == -1);
    WARN_ON_ONCE(READ_ONCE(tsk->__state) & (__TASK_STOPPED | __TASK_TRACED));
    WARN_ON_ONCE(!tsk->ptrace && (tsk->group_leader != tsk || !thread_group_empty(tsk)));
    WARN_ON_ONCE(!tsk->exit_state);
    wake_up_all(&tsk->thread_pid->wait_pidfd);

    // A parent that has exec'd since the fork only ever hears SIGCHLD.
    if (sig != SIGCHLD && tsk->parent_exec_id != READ_ONCE(tsk->parent->self_exec_id))
        sig = SIGCHLD;

    clear_siginfo(&info);
    info.si_signo = sig;
    info.si_errno = 0;
    rcu_read_lock();
    info.si_pid = __task_pid_nr_ns(tsk, PIDTYPE_TGID, task_active_pid_ns(tsk->parent));
    info.si_uid = from_kuid_munged(__task_cred(tsk->parent)->user_ns, __task_cred(tsk)->uid);
    rcu_read_unlock();
    task_cputime_adjusted(tsk, &utime, &stime);
    info.si_utime = ticks_of(utime + tsk->signal->utime);
    info.si_stime = ticks_of(stime + tsk->signal->stime);
    fill_child_status(&info, tsk->exit_code);

    psig = tsk->parent->sighand;
    spin_lock_irqsave(&psig->siglock, flags);
    if (!tsk->ptrace && sig == SIGCHLD &&
        (psig->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN ||
         (psig->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDWAIT))) {
        // Nobody will wait: the child is reaped at once, and an ignored
        // SIGCHLD is not even sent.
        autoreap = true;
        if (psig->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN)
            sig = 0;
    }
    if (valid_signal(sig) && sig)
        __send_signal_locked(sig, &info, tsk->parent, PIDTYPE_TGID, false);
    __wake_up_parent(tsk, tsk->parent);
    spin_unlock_irqrestore(&psig->siglock, flags);
    return autoreap;
}

void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why)
{
    kernel_siginfo_t info;
    unsigned long flags;
    struct task_struct *parent;
    struct sighand_struct *sighand;
    u64 utime, stime;

    if (for_ptracer) {
        parent = tsk->parent;
    } else {
        tsk = tsk->group_leader;
        parent = tsk->real_parent;
    }

    clear_siginfo(&info);
    info.si_signo = SIGCHLD;
    info.si_errno = 0;
    rcu_read_lock();
    info.si_pid = __task_pid_nr_ns(tsk, PIDTYPE_TGID, task_active_pid_ns(parent));
    info.si_uid = from_kuid_munged(__task_cred(parent)->user_ns, __task_cred(tsk)->uid);
    rcu_read_unlock();
    task_cputime_adjusted(tsk, &utime, &stime);
    info.si_utime = ticks_of(utime);
    info.si_stime = ticks_of(stime);
    info.si_code = why;
    switch (why) {
    case CLD_CONTINUED:
        info.si_status = SIGCONT;
        break;
    case CLD_STOPPED:
        info.si_status = tsk->signal->group_exit_code & 0x7f;
        break;
    case CLD_TRAPPED:
        info.si_status = tsk->exit_code & 0x7f;
        break;
    default:
        BUG();
    }

    sighand = parent->sighand;
    spin_lock_irqsave(&sighand->siglock, flags);
    if (sighand->action[SIGCHLD - 1].sa.sa_handler != SIG_IGN &&
        !(sighand->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDSTOP))
        send_signal_locked(SIGCHLD, &info, parent, PIDTYPE_TGID);
    __wake_up_parent(tsk, parent);
    spin_unlock_irqrestore(&sighand->siglock, flags);
}

// ---- Group stop ----

bool task_participate_group_stop(struct task_struct *task)
{
    struct signal_struct *sig = task->signal;
    bool consume = task->jobctl & JOBCTL_STOP_CONSUME;

    WARN_ON_ONCE(!(task->jobctl & JOBCTL_STOP_PENDING));
    task_clear_jobctl_pending(task, JOBCTL_STOP_PENDING);
    if (!consume)
        return false;
    if (!WARN_ON_ONCE(sig->group_stop_count == 0))
        sig->group_stop_count--;
    // The last thread to stop completes the group stop.
    if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
        signal_set_stop_flags(sig, SIGNAL_STOP_STOPPED);
        return true;
    }
    return false;
}

void task_join_group_stop(struct task_struct *task)
{
    unsigned long mask = current->jobctl & JOBCTL_STOP_SIGMASK;
    struct signal_struct *sig = current->signal;

    if (sig->group_stop_count) {
        sig->group_stop_count++;
        mask |= JOBCTL_STOP_CONSUME;
    } else if (!(sig->flags & SIGNAL_STOP_STOPPED)) {
        return;
    }
    // A new thread of a stopped group stops too, without counting.
    task_set_jobctl_pending(task, mask | JOBCTL_STOP_PENDING);
}

bool do_signal_stop(int signr)
{
    struct signal_struct *sig = current->signal;

    if (!(current->jobctl & JOBCTL_STOP_PENDING)) {
        unsigned long gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
        struct task_struct *t;

        WARN_ON_ONCE(signr & ~JOBCTL_STOP_SIGMASK);
        // A continue or kill since the dequeue cancels the stop.
        if (!likely(current->jobctl & JOBCTL_STOP_DEQUEUED) || unlikely(sig->flags & SIGNAL_GROUP_EXIT) ||
            unlikely(sig->group_exec_task))
            return false;
        if (!(sig->flags & SIGNAL_STOP_STOPPED))
            sig->group_exit_code = signr;

        sig->group_stop_count = 0;
        if (task_set_jobctl_pending(current, signr | gstop))
            sig->group_stop_count++;

        for (t = next_thread(current); t != current; t = next_thread(t)) {
            if (!(t->jobctl & JOBCTL_STOPPED) && task_set_jobctl_pending(t, signr | gstop)) {
                sig->group_stop_count++;
                if (likely(!(t->ptrace & PT_SEIZED)))
                    signal_wake_up(t, false);
                else
                    ptrace_trap_notify(t);
            }
        }
    }

    if (likely(!current->ptrace)) {
        bool notify = false;

        if (task_participate_group_stop(current))
            notify = true;

        current->jobctl |= JOBCTL_STOPPED;
        unsigned long flags;
        raw_spin_lock_irqsave(&current->pi_lock, flags);
        WRITE_ONCE(current->__state, TASK_WAKEKILL | __TASK_STOPPED);
        raw_spin_unlock_irqrestore(&current->pi_lock, flags);
        spin_unlock_irq(&current->sighand->siglock);

        if (notify) {
            spin_lock_irq(&tasklist_lock);
            do_notify_parent_cldstop(current, false, CLD_STOPPED);
            spin_unlock_irq(&tasklist_lock);
        }
        schedule();
        return true;
    }
    // A tracee reports the stop to its tracer through a trap.
    task_set_jobctl_pending(current, JOBCTL_TRAP_STOP);
    return false;
}

// ---- The traced stop ----

int ptrace_stop(int exit_code, int why, unsigned long message, kernel_siginfo_t *info)
{
    bool gstop_done = false;

    if (!current->ptrace || __fatal_signal_pending(current))
        return exit_code;

    unsigned long flags;
    raw_spin_lock_irqsave(&current->pi_lock, flags);
    WRITE_ONCE(current->__state, __TASK_TRACED);
    raw_spin_unlock_irqrestore(&current->pi_lock, flags);
    current->jobctl |= JOBCTL_TRACED;
    smp_wmb();

    current->ptrace_message = message;
    current->last_siginfo = info;
    current->exit_code = exit_code;

    if (why == CLD_STOPPED && (current->jobctl & JOBCTL_STOP_PENDING))
        gstop_done = task_participate_group_stop(current);

    task_clear_jobctl_pending(current, JOBCTL_TRAP_STOP);
    if (info && info->si_code >> 8 == PTRACE_EVENT_STOP)
        task_clear_jobctl_pending(current, JOBCTL_TRAP_NOTIFY);
    task_clear_jobctl_trapping(current);

    spin_unlock_irq(&current->sighand->siglock);
    spin_lock_irq(&tasklist_lock);
    if (current->ptrace)
        do_notify_parent_cldstop(current, true, why);
    if (gstop_done && (!current->ptrace || !same_thread_group(current->parent, current->real_parent)))
        do_notify_parent_cldstop(current, false, why);
    preempt_disable();
    spin_unlock_irq(&tasklist_lock);
    preempt_enable_no_resched();
    schedule();

    spin_lock_irq(&current->sighand->siglock);
    exit_code = current->exit_code;
    current->last_siginfo = nullptr;
    current->ptrace_message = 0;
    current->exit_code = 0;
    current->jobctl &= ~(JOBCTL_LISTENING | JOBCTL_PTRACE_FROZEN);
    recalc_sigpending_tsk(current);
    return exit_code;
}

static int ptrace_do_notify(int signr, int exit_code, int why, unsigned long message)
{
    kernel_siginfo_t info;

    clear_siginfo(&info);
    info.si_signo = signr;
    info.si_code = exit_code;
    info.si_pid = task_pid_vnr(current);
    info.si_uid = from_kuid_munged(current_user_ns(), current_uid());
    return ptrace_stop(exit_code, why, message, &info);
}

int ptrace_notify(int exit_code, unsigned long message)
{
    BUG_ON((exit_code & 0xffff007f) != SIGTRAP);
    if (unlikely(task_work_pending(current)))
        task_work_run();

    spin_lock_irq(&current->sighand->siglock);
    int ret = ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED, message);
    spin_unlock_irq(&current->sighand->siglock);
    return ret;
}

static void do_jobctl_trap(void)
{
    struct signal_struct *signal = current->signal;
    int signr = current->jobctl & JOBCTL_STOP_SIGMASK;

    if (current->ptrace & PT_SEIZED) {
        if (!signal->group_stop_count && !(signal->flags & SIGNAL_STOP_STOPPED))
            signr = SIGTRAP;
        WARN_ON_ONCE(!signr);
        ptrace_do_notify(signr, signr | (PTRACE_EVENT_STOP << 8), CLD_STOPPED, 0);
    } else {
        WARN_ON_ONCE(!signr);
        ptrace_stop(signr, CLD_STOPPED, 0, nullptr);
    }
}

// The cgroup freezer's trap: sleeps until the group is thawed.
static void do_freezer_trap(void)
{
    if ((current->jobctl & (JOBCTL_PENDING_MASK | JOBCTL_TRAP_FREEZE)) != JOBCTL_TRAP_FREEZE) {
        spin_unlock_irq(&current->sighand->siglock);
        return;
    }
    __set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
    clear_tsk_sigpending(current);
    spin_unlock_irq(&current->sighand->siglock);
    schedule();
    clear_bit(TIF_NOTIFY_SIGNAL, &current->thread_info.flags);
    smp_mb();
    if (unlikely(task_work_pending(current)))
        task_work_run();
}

static int ptrace_signal(int signr, kernel_siginfo_t *info, enum pid_type type)
{
    // A stop signal the tracer passes on still stops, unless a continue
    // comes first.
    current->jobctl |= JOBCTL_STOP_DEQUEUED;
    signr = ptrace_stop(signr, CLD_TRAPPED, 0, info);
    if (signr == 0)
        return signr;

    // The tracer replaced the signal: the information becomes its own.
    if (signr != info->si_signo) {
        clear_siginfo(info);
        info->si_signo = signr;
        info->si_errno = 0;
        info->si_code = SI_USER;
        rcu_read_lock();
        info->si_pid = __task_pid_nr_ns(current->parent, PIDTYPE_TGID, task_active_pid_ns(current));
        info->si_uid = from_kuid_munged(current_user_ns(), __task_cred(current->parent)->uid);
        rcu_read_unlock();
    }
    if (sigismember(&current->blocked, signr) || fatal_signal_pending(current)) {
        send_signal_locked(signr, info, current, type);
        signr = 0;
    }
    return signr;
}

// ---- Delivery ----

__attribute__((weak)) const char *task_exe_path(struct task_struct *tsk, char *buf, int len) { return nullptr; }

void print_fatal_signal(int signr)
{
    struct pt_regs *regs = task_pt_regs(current);
    char buf[64];
    const char *exe = task_exe_path(current, buf, sizeof(buf));

    if (exe)
        pr_info("%s: %s: potentially unexpected fatal signal %d.\n", exe, current->comm, signr);
    else
        pr_info("%s: potentially unexpected fatal signal %d.\n", current->comm, signr);
    preempt_disable();
    show_regs(regs);
    preempt_enable();
}

bool get_signal(struct ksignal *ksig)
{
    struct sighand_struct *sighand = current->sighand;
    struct signal_struct *signal = current->signal;
    int signr;

    clear_bit(TIF_NOTIFY_SIGNAL, &current->thread_info.flags);
    smp_mb();
    if (unlikely(task_work_pending(current)))
        task_work_run();

    if (!test_bit(TIF_SIGPENDING, &current->thread_info.flags))
        return false;

    try_to_freeze();

relock:
    spin_lock_irq(&sighand->siglock);

    // A continue or completed stop since the last pass: tell the parent
    // (the thread that runs first does it, once).
    if (unlikely(signal->flags & SIGNAL_CLD_MASK)) {
        int why = (signal->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
        signal->flags &= ~SIGNAL_CLD_MASK;
        spin_unlock_irq(&sighand->siglock);

        spin_lock_irq(&tasklist_lock);
        do_notify_parent_cldstop(current, false, why);
        if (current->group_leader->ptrace &&
            !same_thread_group(current->group_leader->parent, current->group_leader->real_parent))
            do_notify_parent_cldstop(current->group_leader, true, why);
        spin_unlock_irq(&tasklist_lock);
        goto relock;
    }

    for (;;) {
        struct k_sigaction *ka;
        enum pid_type type;

        // The group is dying: take the kill that ends this thread.
        if ((signal->flags & SIGNAL_GROUP_EXIT) || signal->group_exec_task) {
            clear_siginfo(&ksig->info);
            ksig->info.si_signo = signr = SIGKILL;
            sigdelset(&current->pending.signal, SIGKILL);
            recalc_sigpending();
            goto fatal;
        }

        if (unlikely(current->jobctl & JOBCTL_STOP_PENDING) && do_signal_stop(0))
            goto relock;

        if (unlikely(current->jobctl & (JOBCTL_TRAP_MASK | JOBCTL_TRAP_FREEZE))) {
            if (current->jobctl & JOBCTL_TRAP_MASK) {
                do_jobctl_trap();
                spin_unlock_irq(&sighand->siglock);
            } else {
                do_freezer_trap();
            }
            goto relock;
        }

        signr = dequeue_synchronous_signal(&ksig->info);
        type = PIDTYPE_PID;
        if (!signr)
            signr = dequeue_signal(current, &current->blocked, &ksig->info, &type);
        if (!signr)
            break;

        if (unlikely(current->ptrace) && (signr != SIGKILL) &&
            !(sighand->action[signr - 1].sa.sa_flags & SA_IMMUTABLE)) {
            signr = ptrace_signal(signr, &ksig->info, type);
            if (!signr)
                continue;
        }

        ka = &sighand->action[signr - 1];
        if (ka->sa.sa_handler == SIG_IGN)
            continue;
        if (ka->sa.sa_handler != SIG_DFL) {
            ksig->ka = *ka;
            if (ka->sa.sa_flags & SA_ONESHOT)
                ka->sa.sa_handler = SIG_DFL;
            break;
        }

        // The default action.
        if (sig_kernel_ignore(signr))
            continue;
        // A namespace's init takes only the signals it has handlers for.
        if (unlikely(signal->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr))
            continue;

        if (sig_kernel_stop(signr)) {
            // Terminal stops do nothing in an orphaned process group.
            if (signr != SIGSTOP) {
                spin_unlock_irq(&sighand->siglock);
                if (is_current_pgrp_orphaned())
                    goto relock;
                spin_lock_irq(&sighand->siglock);
            }
            if (likely(do_signal_stop(signr)))
                goto relock;
            continue;
        }

    fatal:
        spin_unlock_irq(&sighand->siglock);
        current->flags |= PF_SIGNALED;

        if (sig_kernel_coredump(signr)) {
            if (print_fatal_signals)
                print_fatal_signal(signr);
            // No core file is written: the task ends without the core bit.
        }

        // A user worker leaves by its own road; it starts no group exit.
        if (current->flags & PF_USER_WORKER)
            goto out;
        do_group_exit(signr);
    }
    spin_unlock_irq(&sighand->siglock);
out:
    ksig->sig = signr;
    return signr > 0;
}

// A handler frame is in place: the blocked set grows by the action's mask
// (and the signal itself unless SA_NODEFER).
static void signal_delivered(struct ksignal *ksig, int stepping)
{
    sigset_t blocked;

    clear_bit(TIF_RESTORE_SIGMASK, &current->thread_info.flags);
    sigorsets(&blocked, &current->blocked, &ksig->ka.sa.sa_mask);
    if (!(ksig->ka.sa.sa_flags & SA_NODEFER))
        sigaddset(&blocked, ksig->sig);
    set_current_blocked(&blocked);
    if (current->sas_ss_flags & SS_AUTODISARM) {
        current->sas_ss_sp = 0;
        current->sas_ss_size = 0;
        current->sas_ss_flags = SS_DISABLE;
    }
    if (stepping)
        ptrace_notify(SIGTRAP, 0);
}



void signal_setup_done(int failed, struct ksignal *ksig, int stepping)
{
    if (failed)
        force_sigsegv(ksig->sig);
    else
        signal_delivered(ksig, stepping);
}

// ---- A thread's exit ----

void retarget_shared_pending(struct task_struct *tsk, sigset_t *which)
{
    sigset_t retarget;
    struct task_struct *t;

    sigandsets(&retarget, &tsk->signal->shared_pending.signal, which);
    if (sigisemptyset(&retarget))
        return;

    for (t = next_thread(tsk); t != tsk; t = next_thread(t)) {
        if (t->flags & PF_EXITING)
            continue;
        if (!has_pending_signals_in(&retarget, &t->blocked))
            continue;
        // t takes what it does not block.
        sigandsets(&retarget, &retarget, &t->blocked);
        if (!test_bit(TIF_SIGPENDING, &t->thread_info.flags))
            signal_wake_up(t, false);
        if (sigisemptyset(&retarget))
            break;
    }
}

void exit_signals(struct task_struct *tsk)
{
    bool group_stop = false;
    sigset_t unblocked;

    if (thread_group_empty(tsk) || (tsk->signal->flags & SIGNAL_GROUP_EXIT)) {
        tsk->flags |= PF_EXITING;
        return;
    }

    spin_lock_irq(&tsk->sighand->siglock);
    tsk->flags |= PF_EXITING;
    if (!test_bit(TIF_SIGPENDING, &tsk->thread_info.flags))
        goto out;

    unblocked = tsk->blocked;
    signotset(&unblocked);
    retarget_shared_pending(tsk, &unblocked);

    if (unlikely(tsk->jobctl & JOBCTL_STOP_PENDING) && task_participate_group_stop(tsk))
        group_stop = true;
out:
    spin_unlock_irq(&tsk->sighand->siglock);

    if (unlikely(group_stop)) {
        spin_lock_irq(&tasklist_lock);
        do_notify_parent_cldstop(tsk, false, CLD_STOPPED);
        spin_unlock_irq(&tasklist_lock);
    }
}
