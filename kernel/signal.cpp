// Signal state and generation: pending sets and queued instances, the
// handler table, and the core through which every signal is generated.
// Everything that touches a pending set, a handler, jobctl or the group's
// flags runs under the target's siglock with interrupts disabled.
#include <norix/signal.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/sched/task.h>
#include <norix/cred.h>
#include <norix/user_namespace.h>
#include <norix/pid.h>
#include <norix/slab.h>
#include <norix/uaccess.h>
#include <norix/printk.h>
#include <norix/ratelimit.h>
#include <norix/rcupdate.h>
#include <norix/bitops.h>
#include <norix/errno.h>
#include <norix/init.h>
#include <norix/cmdline.h>
#include <norix/pid_namespace.h>
#include <norix/wait_bit.h>

static pid_t task_tgid_nr_ns(struct task_struct *t, struct pid_namespace *ns)
{
    return ns ? __task_pid_nr_ns(t, PIDTYPE_TGID, ns) : 0;
}
static pid_t task_pid_nr_ns(struct task_struct *t, struct pid_namespace *ns)
{
    return ns ? __task_pid_nr_ns(t, PIDTYPE_PID, ns) : 0;
}

struct kmem_cache *sigqueue_cachep;
int print_fatal_signals;

static int __init setup_print_fatal_signals(char *str)
{
    get_option(&str, &print_fatal_signals);
    return 1;
}
__setup("print-fatal-signals=", setup_print_fatal_signals);

static inline void set_tsk_sigpending(struct task_struct *t) { set_bit(TIF_SIGPENDING, &t->thread_info.flags); }
static inline void clear_tsk_sigpending(struct task_struct *t) { clear_bit(TIF_SIGPENDING, &t->thread_info.flags); }

static __sighandler_t sig_handler(struct task_struct *t, int sig) { return t->sighand->action[sig - 1].sa.sa_handler; }

static bool sig_handler_ignored(__sighandler_t handler, int sig)
{
    return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

static bool is_global_init(struct task_struct *t) { return task_tgid_nr_ns(t, &init_pid_ns) == 1; }

static bool sig_task_ignored(struct task_struct *t, int sig, bool force)
{
    __sighandler_t handler = sig_handler(t, sig);

    // The global init never gets kill or stop unless it asks for them.
    if (unlikely(is_global_init(t) && sig_kernel_only(sig)))
        return true;
    if (unlikely(t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL && !(force && sig_kernel_only(sig)))
        return true;
    // Only kernel-generated signals reach a kernel thread that asked so.
    if (unlikely((t->flags & PF_KTHREAD) && handler == SIG_KTHREAD_KERNEL && !force))
        return true;
    return sig_handler_ignored(handler, sig);
}

static bool sig_ignored(struct task_struct *t, int sig, bool force)
{
    // Blocked signals stay queued: the handler may change before they are
    // unblocked.
    if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig))
        return false;
    // A tracer sees every signal but kill.
    if (t->ptrace && sig != SIGKILL)
        return false;
    return sig_task_ignored(t, sig, force);
}

// Fatal by default: neither ignored nor stopping, with the default handler.
bool sig_fatal(struct task_struct *t, int sig)
{
    return !siginmask(sig, SIG_KERNEL_IGNORE_MASK | SIG_KERNEL_STOP_MASK) &&
           t->sighand->action[sig - 1].sa.sa_handler == SIG_DFL;
}

static bool has_pending_signals(const sigset_t *signal, const sigset_t *blocked)
{
    return (signal->sig[0] & ~blocked->sig[0]) | (signal->sig[1] & ~blocked->sig[1]);
}

bool recalc_sigpending_tsk(struct task_struct *t)
{
    if ((t->jobctl & (JOBCTL_PENDING_MASK | JOBCTL_TRAP_FREEZE)) ||
        has_pending_signals(&t->pending.signal, &t->blocked) ||
        has_pending_signals(&t->signal->shared_pending.signal, &t->blocked)) {
        set_tsk_sigpending(t);
        return true;
    }
    return false;
}

void recalc_sigpending_and_wake(struct task_struct *t)
{
    if (recalc_sigpending_tsk(t))
        signal_wake_up_state(t, 0);
}

// A task being frozen keeps its flag so that it reaches the freezer.
void recalc_sigpending(void)
{
    if (!recalc_sigpending_tsk(current))
        clear_tsk_sigpending(current);
}

// A new task looks for pending signals once it runs. Tasks made without a
// handler table (the scheduler's self-check builds such) have none.
void calculate_sigpending(void)
{
    if (!current->sighand)
        return;
    spin_lock_irq(&current->sighand->siglock);
    set_tsk_sigpending(current);
    recalc_sigpending();
    spin_unlock_irq(&current->sighand->siglock);
}

void signal_wake_up_state(struct task_struct *t, unsigned int state)
{
    set_tsk_sigpending(t);
    if (!wake_up_state(t, state | TASK_INTERRUPTIBLE))
        kick_process(t);
}

void signal_wake_up(struct task_struct *t, bool fatal)
{
    unsigned int state = 0;
    if (fatal && !(t->jobctl & JOBCTL_PTRACE_FROZEN)) {
        t->jobctl &= ~(JOBCTL_STOPPED | JOBCTL_TRACED);
        state = TASK_WAKEKILL | __TASK_TRACED;
    }
    signal_wake_up_state(t, state);
}

struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
    struct sighand_struct *sighand;
    rcu_read_lock();
    for (;;) {
        sighand = rcu_dereference(tsk->sighand);
        if (unlikely(sighand == nullptr))
            break;
        spin_lock_irqsave(&sighand->siglock, *flags);
        // The table may have been replaced (exec) or dropped meanwhile.
        if (likely(sighand == rcu_dereference(tsk->sighand)))
            break;
        spin_unlock_irqrestore(&sighand->siglock, *flags);
    }
    rcu_read_unlock();
    return sighand;
}

void unlock_task_sighand(struct task_struct *task, unsigned long *flags)
{
    spin_unlock_irqrestore(&task->sighand->siglock, *flags);
}

// Queue records.

static void print_dropped_signal(int sig)
{
    static DEFINE_RATELIMIT_STATE(ratelimit_state, 5 * HZ, 10);
    if (!print_fatal_signals)
        return;
    if (!__ratelimit(&ratelimit_state))
        return;
    pr_info("%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->comm, current->pid, sig);
}

struct sigqueue *__sigqueue_alloc(int sig, struct task_struct *t, gfp_t gfp_flags, int override_rlimit,
                                  int sigqueue_flags)
{
    struct sigqueue *q = nullptr;
    struct ucounts *ucounts;
    long sigpending;

    rcu_read_lock();
    ucounts = __task_cred(t)->ucounts;
    sigpending = ucounts ? inc_rlimit_get_ucounts(ucounts, UCOUNT_RLIMIT_SIGPENDING) : 1;
    rcu_read_unlock();
    if (!sigpending)
        return nullptr;

    if (override_rlimit || (unsigned long)sigpending <= t->signal->rlim[RLIMIT_SIGPENDING].rlim_cur)
        q = (struct sigqueue *)kmem_cache_alloc(sigqueue_cachep, gfp_flags);
    else
        print_dropped_signal(sig);

    if (unlikely(q == nullptr)) {
        if (ucounts)
            dec_rlimit_put_ucounts(ucounts, UCOUNT_RLIMIT_SIGPENDING);
        return nullptr;
    }
    INIT_LIST_HEAD(&q->list);
    q->flags = sigqueue_flags;
    q->ucounts = ucounts;
    return q;
}

void __sigqueue_free(struct sigqueue *q)
{
    if (q->flags & SIGQUEUE_PREALLOC)
        return;
    if (q->ucounts) {
        dec_rlimit_put_ucounts(q->ucounts, UCOUNT_RLIMIT_SIGPENDING);
        q->ucounts = nullptr;
    }
    kmem_cache_free(sigqueue_cachep, q);
}

void flush_sigqueue(struct sigpending *queue)
{
    sigemptyset(&queue->signal);
    while (!list_empty(&queue->list)) {
        struct sigqueue *q = list_first_entry(&queue->list, struct sigqueue, list);
        list_del_init(&q->list);
        __sigqueue_free(q);
    }
}

void flush_sigqueue_mask(const sigset_t *mask, struct sigpending *s)
{
    sigset_t m;
    sigandsets(&m, mask, &s->signal);
    if (sigisemptyset(&m))
        return;
    sigandnsets(&s->signal, &s->signal, mask);
    struct sigqueue *q, *n;
    list_for_each_entry_safe(q, n, &s->list, list) {
        if (sigismember(mask, q->info.si_signo)) {
            list_del_init(&q->list);
            __sigqueue_free(q);
        }
    }
}

void flush_signals(struct task_struct *t)
{
    unsigned long flags;
    spin_lock_irqsave(&t->sighand->siglock, flags);
    clear_tsk_sigpending(t);
    flush_sigqueue(&t->pending);
    flush_sigqueue(&t->signal->shared_pending);
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

// POSIX timer signals do not survive exec; a signal keeps its bit while
// another instance of it is still queued.
static void __flush_itimer_signals(struct sigpending *pending)
{
    sigset_t signal, retain;
    struct sigqueue *q, *n;

    signal = pending->signal;
    sigemptyset(&retain);
    list_for_each_entry_safe(q, n, &pending->list, list) {
        int sig = q->info.si_signo;
        if (likely(q->info.si_code != SI_TIMER)) {
            sigaddset(&retain, sig);
        } else {
            sigdelset(&signal, sig);
            list_del_init(&q->list);
            __sigqueue_free(q);
        }
    }
    sigorsets(&pending->signal, &signal, &retain);
}

void flush_itimer_signals(void)
{
    struct task_struct *tsk = current;
    unsigned long flags;
    spin_lock_irqsave(&tsk->sighand->siglock, flags);
    __flush_itimer_signals(&tsk->pending);
    __flush_itimer_signals(&tsk->signal->shared_pending);
    spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

void ignore_signals(struct task_struct *t)
{
    for (int i = 0; i < _NSIG; ++i)
        t->sighand->action[i].sa.sa_handler = SIG_IGN;
    flush_signals(t);
}

void flush_signal_handlers(struct task_struct *t, int force_default)
{
    struct k_sigaction *ka = &t->sighand->action[0];
    for (int i = _NSIG; i != 0; i--, ka++) {
        if (force_default || ka->sa.sa_handler != SIG_IGN)
            ka->sa.sa_handler = SIG_DFL;
        ka->sa.sa_flags = 0;
        ka->sa.sa_restorer = nullptr;
        sigemptyset(&ka->sa.sa_mask);
    }
}

void kernel_sigaction(int sig, __sighandler_t action)
{
    spin_lock_irq(&current->sighand->siglock);
    current->sighand->action[sig - 1].sa.sa_handler = action;
    if (action == SIG_IGN) {
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, sig);
        flush_sigqueue_mask(&mask, &current->signal->shared_pending);
        flush_sigqueue_mask(&mask, &current->pending);
        recalc_sigpending();
    }
    spin_unlock_irq(&current->sighand->siglock);
}

bool unhandled_signal(struct task_struct *tsk, int sig)
{
    __sighandler_t handler = tsk->sighand->action[sig - 1].sa.sa_handler;
    if (is_global_init(tsk))
        return true;
    if (handler != SIG_IGN && handler != SIG_DFL)
        return false;
    // A kill already on its way: the task dies anyway.
    if (sigismember(&tsk->pending.signal, SIGKILL))
        return false;
    return !tsk->ptrace;
}

// Job control.

bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask)
{
    BUG_ON(mask & ~(JOBCTL_PENDING_MASK | JOBCTL_STOP_CONSUME | JOBCTL_STOP_SIGMASK | JOBCTL_TRAPPING));
    BUG_ON((mask & JOBCTL_TRAPPING) && !(mask & JOBCTL_PENDING_MASK));
    // A task on its way out takes part in nothing.
    if (unlikely(fatal_signal_pending(task) || (task->flags & PF_EXITING)))
        return false;
    if (mask & JOBCTL_STOP_SIGMASK)
        task->jobctl &= ~JOBCTL_STOP_SIGMASK;
    task->jobctl |= mask;
    return true;
}

// A tracer in attach waits on the trapping bit.
void task_clear_jobctl_trapping(struct task_struct *task)
{
    if (unlikely(task->jobctl & JOBCTL_TRAPPING)) {
        task->jobctl &= ~JOBCTL_TRAPPING;
        smp_mb();
        wake_up_bit(&task->jobctl, JOBCTL_TRAPPING_BIT);
    }
}

void task_clear_jobctl_pending(struct task_struct *task, unsigned long mask)
{
    if (mask & JOBCTL_STOP_PENDING)
        mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
    task->jobctl &= ~mask;
    if (!(task->jobctl & JOBCTL_PENDING_MASK))
        task_clear_jobctl_trapping(task);
}

// A tracee of a seize is trapped to tell its tracer that the group's
// stop state changed; a listening tracee is woken out of its trap.
void ptrace_trap_notify(struct task_struct *t)
{
    WARN_ON_ONCE(!(t->ptrace & PT_SEIZED));
    task_set_jobctl_pending(t, JOBCTL_TRAP_NOTIFY);
    if (t->jobctl & JOBCTL_LISTENING) {
        t->jobctl &= ~JOBCTL_TRACED;
        signal_wake_up_state(t, __TASK_TRACED);
        return;
    }
    signal_wake_up(t, false);
}

int zap_other_threads(struct task_struct *p)
{
    struct task_struct *t;
    int count = 0;

    p->signal->group_stop_count = 0;
    for_each_thread(p, t) {
        if (t == p)
            continue;
        task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
        // User workers that are not I/O workers leave by themselves.
        if ((t->flags & (PF_IO_WORKER | PF_USER_WORKER)) != PF_USER_WORKER)
            count++;
        if (t->exit_state)
            continue;
        sigaddset(&t->pending.signal, SIGKILL);
        signal_wake_up(t, true);
    }
    return count;
}

// Generation.

bool prepare_signal(int sig, struct task_struct *p, bool force)
{
    struct signal_struct *signal = p->signal;
    struct task_struct *t;
    sigset_t flush;

    if (signal->flags & SIGNAL_GROUP_EXIT) {
        // Only a kill gets through a core dump; nothing else once exiting.
        if (signal->core_state)
            return sig == SIGKILL;
        return false;
    } else if (sig_kernel_stop(sig)) {
        // A stop cancels a pending continue.
        siginitset(&flush, sigmask(SIGCONT));
        flush_sigqueue_mask(&flush, &signal->shared_pending);
        for_each_thread(p, t)
            flush_sigqueue_mask(&flush, &t->pending);
    } else if (sig == SIGCONT) {
        unsigned int why;
        // A continue cancels pending stops and wakes the stopped threads.
        siginitset(&flush, SIG_KERNEL_STOP_MASK);
        flush_sigqueue_mask(&flush, &signal->shared_pending);
        for_each_thread(p, t) {
            flush_sigqueue_mask(&flush, &t->pending);
            task_clear_jobctl_pending(t, JOBCTL_STOP_PENDING);
            if (likely(!(t->ptrace & PT_SEIZED))) {
                t->jobctl &= ~JOBCTL_STOPPED;
                wake_up_state(t, __TASK_STOPPED);
            } else {
                ptrace_trap_notify(t);
            }
        }

        // The parent hears "continued" if the group had stopped; a stop
        // still in progress is reported as completed first.
        why = 0;
        if (signal->flags & SIGNAL_STOP_STOPPED)
            why |= SIGNAL_CLD_CONTINUED;
        else if (signal->group_stop_count)
            why |= SIGNAL_CLD_STOPPED;
        if (why) {
            signal_set_stop_flags(signal, why | SIGNAL_STOP_CONTINUED);
            signal->group_stop_count = 0;
            signal->group_exit_code = 0;
        }
    }
    return !sig_ignored(p, sig, force);
}

// Would t take the signal now?
static bool wants_signal(int sig, struct task_struct *p)
{
    if (sigismember(&p->blocked, sig))
        return false;
    if (p->flags & PF_EXITING)
        return false;
    if (sig == SIGKILL)
        return true;
    if (p->jobctl & (JOBCTL_STOPPED | JOBCTL_TRACED))
        return false;
    return task_curr(p) || !test_bit(TIF_SIGPENDING, &p->thread_info.flags);
}


void complete_signal(int sig, struct task_struct *p, enum pid_type type)
{
    struct signal_struct *signal = p->signal;
    struct task_struct *t;

    if (wants_signal(sig, p)) {
        t = p;
    } else if ((type == PIDTYPE_PID) || thread_group_empty(p)) {
        // Only p may take it, and p will see it on its way to user mode.
        return;
    } else {
        t = signal->curr_target;
        while (!wants_signal(sig, t)) {
            t = next_thread(t);
            if (t == signal->curr_target)
                return; // no thread wants it now
        }
        signal->curr_target = t;
    }

    // A fatal signal takes the whole group down at once, unless it dumps
    // core: then the thread that dequeues it does the dump.
    if (sig_fatal(p, sig) && (signal->core_state || !(signal->flags & SIGNAL_GROUP_EXIT)) &&
        !sigismember(&t->real_blocked, sig) && (sig == SIGKILL || !p->ptrace)) {
        if (!sig_kernel_coredump(sig)) {
            signal->flags = SIGNAL_GROUP_EXIT;
            signal->group_exit_code = sig;
            signal->group_stop_count = 0;
            t = p;
            do {
                task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
                sigaddset(&t->pending.signal, SIGKILL);
                signal_wake_up(t, true);
            } while ((t = next_thread(t)) != p);
            return;
        }
    }
    signal_wake_up(t, sig == SIGKILL);
}

static bool legacy_queue(struct sigpending *signals, int sig)
{
    return (sig < SIGRTMIN) && sigismember(&signals->signal, sig);
}

static void signalfd_notify(struct task_struct *tsk, int sig)
{
    // No signalfd exists in this kernel: there is nobody to wake.
}

int __send_signal_locked(int sig, kernel_siginfo_t *info, struct task_struct *t, enum pid_type type, bool force)
{
    struct sigpending *pending;
    struct sigqueue *q;
    int override_rlimit;

    if (!prepare_signal(sig, t, force))
        return 0;

    pending = (type != PIDTYPE_PID) ? &t->signal->shared_pending : &t->pending;
    // A classic signal is pending at most once.
    if (legacy_queue(pending, sig))
        return 0;

    // No record for kill, nor for kernel threads.
    if ((sig == SIGKILL) || (t->flags & PF_KTHREAD))
        goto out_set;

    if (sig < SIGRTMIN)
        override_rlimit = (info <= SEND_SIG_PRIV) || (info->si_code >= 0);
    else
        override_rlimit = 0;

    q = __sigqueue_alloc(sig, t, GFP_ATOMIC, override_rlimit, 0);
    if (q) {
        list_add_tail(&q->list, &pending->list);
        if (info == SEND_SIG_NOINFO) {
            clear_siginfo(&q->info);
            q->info.si_signo = sig;
            q->info.si_errno = 0;
            q->info.si_code = SI_USER;
            rcu_read_lock();
            q->info.si_pid = task_tgid_nr_ns(current, task_active_pid_ns(t));
            q->info.si_uid = from_kuid_munged(__task_cred(t)->user_ns, current_uid());
            rcu_read_unlock();
        } else if (info == SEND_SIG_PRIV) {
            clear_siginfo(&q->info);
            q->info.si_signo = sig;
            q->info.si_errno = 0;
            q->info.si_code = SI_KERNEL;
            q->info.si_pid = 0;
            q->info.si_uid = 0;
        } else {
            q->info = *info;
        }
    } else if (info > SEND_SIG_PRIV && sig >= SIGRTMIN && info->si_code != SI_USER) {
        // A queued real-time signal must not be lost silently.
        return -EAGAIN;
    }
    // Otherwise the signal is recorded without its information.

out_set:
    signalfd_notify(t, sig);
    sigaddset(&pending->signal, sig);

    // Forks in progress deliver process-group and session signals to the
    // new child as well.
    if (type > PIDTYPE_TGID) {
        struct multiprocess_signals *delayed;
        hlist_for_each_entry(delayed, &t->signal->multiprocess, node) {
            sigset_t *signal = &delayed->signal;
            if (sig == SIGCONT)
                sigdelsetmask(signal, SIG_KERNEL_STOP_MASK);
            else if (sig_kernel_stop(sig))
                sigdelset(signal, SIGCONT);
            sigaddset(signal, sig);
        }
    }

    complete_signal(sig, t, type);
    return 0;
}

bool has_si_pid_and_uid(const kernel_siginfo_t *info)
{
    switch (siginfo_layout(info->si_signo, info->si_code)) {
    case SIL_KILL:
    case SIL_CHLD:
    case SIL_RT:
        return true;
    default:
        return false;
    }
}

int send_signal_locked(int sig, kernel_siginfo_t *info, struct task_struct *t, enum pid_type type)
{
    bool force = false;

    if (info == SEND_SIG_NOINFO) {
        // A sender in an ancestor PID namespace has no pid in t's.
        force = !task_pid_nr_ns(current, task_active_pid_ns(t));
    } else if (info == SEND_SIG_PRIV) {
        force = true;
    } else if (has_si_pid_and_uid(info)) {
        rcu_read_lock();
        struct user_namespace *t_user_ns = __task_cred(t)->user_ns;
        if (current_user_ns() != t_user_ns) {
            kuid_t uid = make_kuid(current_user_ns(), info->si_uid);
            info->si_uid = from_kuid_munged(t_user_ns, uid);
        }
        rcu_read_unlock();
        force = (info->si_code == SI_KERNEL);
        if (!task_pid_nr_ns(current, task_active_pid_ns(t))) {
            info->si_pid = 0;
            force = true;
        }
    }
    return __send_signal_locked(sig, info, t, type, force);
}

// Siginfo layouts.

// Per classic signal: its highest own si_code and the layout of those.
#define TRAP_PERF 6
#define NSIGPOLL 6
static const struct {
    unsigned char limit, layout;
} sig_sicodes[SIGRTMIN] = {
    [SIGILL] = { 11, SIL_FAULT },  [SIGTRAP] = { 6, SIL_FAULT }, [SIGBUS] = { 5, SIL_FAULT },
    [SIGFPE] = { 15, SIL_FAULT },  [SIGSEGV] = { 10, SIL_FAULT }, [SIGCHLD] = { 6, SIL_CHLD },
    [SIGPOLL] = { 6, SIL_POLL },   [SIGSYS] = { 2, SIL_SYS },
};

static bool known_siginfo_layout_code(unsigned sig, int si_code)
{
    if (si_code == SI_KERNEL)
        return true;
    if (si_code > SI_USER && si_code < SI_KERNEL) {
        if (sig_specific_sicodes(sig)) {
            if (si_code <= sig_sicodes[sig].limit)
                return true;
        } else if (si_code <= NSIGPOLL) {
            return true;
        }
    } else if (si_code <= SI_USER && si_code >= SI_DETHREAD) {
        return true;
    } else if (si_code == SI_ASYNCNL) {
        return true;
    }
    return false;
}

bool known_siginfo_layout(unsigned sig, int si_code) { return known_siginfo_layout_code(sig, si_code); }

enum siginfo_layout siginfo_layout(unsigned sig, int si_code)
{
    enum siginfo_layout layout = SIL_KILL;
    if ((si_code > SI_USER) && (si_code < SI_KERNEL)) {
        if ((sig < ARRAY_SIZE(sig_sicodes)) && (si_code <= sig_sicodes[sig].limit)) {
            layout = (enum siginfo_layout)sig_sicodes[sig].layout;
            if ((sig == SIGBUS) && (si_code >= BUS_MCEERR_AR) && (si_code <= BUS_MCEERR_AO))
                layout = SIL_FAULT_MCEERR;
            else if ((sig == SIGSEGV) && (si_code == SEGV_BNDERR))
                layout = SIL_FAULT_BNDERR;
            else if ((sig == SIGSEGV) && (si_code == SEGV_PKUERR))
                layout = SIL_FAULT_PKUERR;
            else if ((sig == SIGTRAP) && (si_code == TRAP_PERF))
                layout = SIL_FAULT_PERF_EVENT;
        } else if (si_code <= NSIGPOLL) {
            layout = SIL_POLL;
        }
    } else {
        if (si_code == SI_TIMER)
            layout = SIL_TIMER;
        else if (si_code == SI_SIGIO)
            layout = SIL_POLL;
        else if (si_code < 0)
            layout = SIL_RT;
    }
    return layout;
}

// The user siginfo is 128 bytes: the kernel's 32, then zeros.
int copy_siginfo_to_user(void *to, const kernel_siginfo_t *from)
{
    char *dst = (char *)to;
    if (copy_to_user(dst, from, sizeof(kernel_siginfo_t)))
        return -EFAULT;
    if (clear_user(dst + sizeof(kernel_siginfo_t), SI_MAX_SIZE - sizeof(kernel_siginfo_t)))
        return -EFAULT;
    return 0;
}

static int post_copy_siginfo_from_user(kernel_siginfo_t *info, const void *from)
{
    if (unlikely(!known_siginfo_layout(info->si_signo, info->si_code))) {
        // Unknown layouts must not hide data in the expansion area.
        const char *expansion = (const char *)from + sizeof(kernel_siginfo_t);
        size_t size = SI_MAX_SIZE - sizeof(kernel_siginfo_t);
        for (size_t i = 0; i < size; i++) {
            unsigned char c;
            if (get_user(c, (const unsigned char *)expansion + i))
                return -EFAULT;
            if (c)
                return -E2BIG;
        }
    }
    return 0;
}

int copy_siginfo_from_user(kernel_siginfo_t *to, const void *from)
{
    if (copy_from_user(to, from, sizeof(kernel_siginfo_t)))
        return -EFAULT;
    return post_copy_siginfo_from_user(to, from);
}

void __init signals_init(void)
{
    sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(struct sigqueue), __alignof__(struct sigqueue),
                                        SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

// Sending on behalf of the kernel.

int do_send_sig_info(int sig, kernel_siginfo_t *info, struct task_struct *p, enum pid_type type)
{
    unsigned long flags;
    int ret = -ESRCH;
    if (__lock_task_sighand(p, &flags)) {
        ret = send_signal_locked(sig, info, p, type);
        unlock_task_sighand(p, &flags);
    }
    return ret;
}

int send_sig_info(int sig, kernel_siginfo_t *info, struct task_struct *p)
{
    // Only kernel markers and real infos get here: check the number.
    if (!valid_signal(sig))
        return -EINVAL;
    return do_send_sig_info(sig, info, p, PIDTYPE_TGID);
}

int send_sig_fault(int sig, int code, void *addr, struct task_struct *t)
{
    kernel_siginfo_t info;
    clear_siginfo(&info);
    info.si_signo = sig;
    info.si_errno = 0;
    info.si_code = code;
    info.si_addr = addr;
    return send_sig_info(info.si_signo, &info, t);
}

// The blocked set of the current task: changed under its siglock, and the
// pending flag follows.
// Signals that become blocked while pending for the group are handed to
// a thread that still takes them.
void __set_task_blocked(struct task_struct *tsk, const sigset_t *newset)
{
    if (test_bit(TIF_SIGPENDING, &tsk->thread_info.flags) && !thread_group_empty(tsk)) {
        sigset_t newblocked;
        sigandnsets(&newblocked, newset, &current->blocked);
        retarget_shared_pending(tsk, &newblocked);
    }
    tsk->blocked = *newset;
    recalc_sigpending();
}

void __set_current_blocked(const sigset_t *newset)
{
    struct task_struct *tsk = current;
    if (sigequalsets(&tsk->blocked, newset))
        return;
    spin_lock_irq(&tsk->sighand->siglock);
    __set_task_blocked(tsk, newset);
    spin_unlock_irq(&tsk->sighand->siglock);
}

// Kill and stop cannot be blocked.
void set_current_blocked(sigset_t *newset)
{
    sigdelsetmask(newset, sigmask(SIGKILL) | sigmask(SIGSTOP));
    __set_current_blocked(newset);
}

// After a call such as sigsuspend returned without running a handler.
void restore_saved_sigmask(void)
{
    if (test_and_clear_bit(TIF_RESTORE_SIGMASK, &current->thread_info.flags))
        __set_current_blocked(&current->saved_sigmask);
}
