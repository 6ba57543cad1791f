#pragma once
// Signals: set operations, the signal classes that decide default
// actions, siginfo layouts, and the generation core.
#include <norix/types.h>
#include <norix/string.h>
#include <norix/signal_types.h>
#include <norix/init.h>
#include <norix/gfp_types.h>
#include <norix/pid_types.h>

struct task_struct;
struct sighand_struct;

// Signal sets.
static inline void sigaddset(sigset_t *set, int sig)
{
    unsigned long s = sig - 1;
    set->sig[s / _NSIG_BPW] |= 1u << (s % _NSIG_BPW);
}
static inline void sigdelset(sigset_t *set, int sig)
{
    unsigned long s = sig - 1;
    set->sig[s / _NSIG_BPW] &= ~(1u << (s % _NSIG_BPW));
}
static inline bool sigismember(const sigset_t *set, int sig)
{
    unsigned long s = sig - 1;
    return (set->sig[s / _NSIG_BPW] >> (s % _NSIG_BPW)) & 1;
}
static inline bool sigisemptyset(const sigset_t *set) { return !(set->sig[0] | set->sig[1]); }
static inline bool sigequalsets(const sigset_t *a, const sigset_t *b)
{
    return a->sig[0] == b->sig[0] && a->sig[1] == b->sig[1];
}
static inline void sigorsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
    r->sig[0] = a->sig[0] | b->sig[0];
    r->sig[1] = a->sig[1] | b->sig[1];
}
static inline void sigandsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
    r->sig[0] = a->sig[0] & b->sig[0];
    r->sig[1] = a->sig[1] & b->sig[1];
}
static inline void sigandnsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
    r->sig[0] = a->sig[0] & ~b->sig[0];
    r->sig[1] = a->sig[1] & ~b->sig[1];
}
static inline void signotset(sigset_t *set)
{
    set->sig[0] = ~set->sig[0];
    set->sig[1] = ~set->sig[1];
}
static inline void sigemptyset(sigset_t *set) { set->sig[0] = set->sig[1] = 0; }
static inline void sigfillset(sigset_t *set) { set->sig[0] = set->sig[1] = ~0u; }
// The mask forms act on signals 1 to 32 (the first word).
static inline void sigaddsetmask(sigset_t *set, unsigned long mask) { set->sig[0] |= mask; }
static inline void sigdelsetmask(sigset_t *set, unsigned long mask) { set->sig[0] &= ~mask; }
static inline bool sigtestsetmask(const sigset_t *set, unsigned long mask) { return (set->sig[0] & mask) != 0; }
static inline void siginitset(sigset_t *set, unsigned long mask)
{
    set->sig[0] = mask;
    set->sig[1] = 0;
}
static inline void siginitsetinv(sigset_t *set, unsigned long mask)
{
    set->sig[0] = ~mask;
    set->sig[1] = ~0u;
}
static inline void init_sigpending(struct sigpending *sig)
{
    sigemptyset(&sig->signal);
    INIT_LIST_HEAD(&sig->list);
}

#define sigmask(sig) (1UL << ((sig) - 1))
static inline bool valid_signal(unsigned long sig) { return sig <= _NSIG; }

// Signal classes over signals 1 to 31; real-time signals are in none.
#define SIG_KERNEL_ONLY_MASK (sigmask(SIGKILL) | sigmask(SIGSTOP))
#define SIG_KERNEL_STOP_MASK (sigmask(SIGSTOP) | sigmask(SIGTSTP) | sigmask(SIGTTIN) | sigmask(SIGTTOU))
#define SIG_KERNEL_COREDUMP_MASK                                                                                 \
    (sigmask(SIGQUIT) | sigmask(SIGILL) | sigmask(SIGTRAP) | sigmask(SIGABRT) | sigmask(SIGFPE) |                \
     sigmask(SIGSEGV) | sigmask(SIGBUS) | sigmask(SIGSYS) | sigmask(SIGXCPU) | sigmask(SIGXFSZ))
#define SIG_KERNEL_IGNORE_MASK (sigmask(SIGCONT) | sigmask(SIGCHLD) | sigmask(SIGWINCH) | sigmask(SIGURG))
#define SYNCHRONOUS_MASK (sigmask(SIGSEGV) | sigmask(SIGBUS) | sigmask(SIGILL) | sigmask(SIGTRAP) | sigmask(SIGFPE) | sigmask(SIGSYS))
#define SIG_SPECIFIC_SICODES_MASK                                                                                \
    (sigmask(SIGILL) | sigmask(SIGFPE) | sigmask(SIGSEGV) | sigmask(SIGBUS) | sigmask(SIGTRAP) | sigmask(SIGCHLD) | \
     sigmask(SIGPOLL) | sigmask(SIGSYS))

static inline bool siginmask(int sig, unsigned long mask) { return sig < SIGRTMIN && (sigmask(sig) & mask); }
#define sig_kernel_only(sig) siginmask(sig, SIG_KERNEL_ONLY_MASK)
#define sig_kernel_coredump(sig) siginmask(sig, SIG_KERNEL_COREDUMP_MASK)
#define sig_kernel_ignore(sig) siginmask(sig, SIG_KERNEL_IGNORE_MASK)
#define sig_kernel_stop(sig) siginmask(sig, SIG_KERNEL_STOP_MASK)
#define sig_specific_sicodes(sig) siginmask(sig, SIG_SPECIFIC_SICODES_MASK)

// Handler-table markers of kernel threads: 3 accepts only signals the
// kernel generates.
#define SIG_KTHREAD ((__sighandler_t)2)
#define SIG_KTHREAD_KERNEL ((__sighandler_t)3)
#define SA_IMMUTABLE 0x00800000u

// The send operations' info markers.
#define SEND_SIG_NOINFO ((kernel_siginfo_t *)0)
#define SEND_SIG_PRIV ((kernel_siginfo_t *)1)

// Job-control word.
#define JOBCTL_STOP_SIGMASK 0xffffUL
#define JOBCTL_STOP_DEQUEUED (1UL << 16)
#define JOBCTL_STOP_PENDING (1UL << 17)
#define JOBCTL_STOP_CONSUME (1UL << 18)
#define JOBCTL_TRAP_STOP (1UL << 19)
#define JOBCTL_TRAP_NOTIFY (1UL << 20)
#define JOBCTL_TRAPPING_BIT 21
#define JOBCTL_TRAPPING (1UL << JOBCTL_TRAPPING_BIT)
#define JOBCTL_LISTENING (1UL << 22)
#define JOBCTL_TRAP_FREEZE (1UL << 23)
#define JOBCTL_PTRACE_FROZEN (1UL << 24)
#define JOBCTL_STOPPED (1UL << 26)
#define JOBCTL_TRACED (1UL << 27)
#define JOBCTL_TRAP_MASK (JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY)
#define JOBCTL_PENDING_MASK (JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK)

// ptrace flags of a task that this code tests.
#define PT_PTRACED 0x00000001
#define PT_SEIZED 0x00010000
// The stop event of a seized tracee, in bits 8-15 of its trap's code.
#define PTRACE_EVENT_STOP 128

enum siginfo_layout {
    SIL_KILL,
    SIL_TIMER,
    SIL_POLL,
    SIL_FAULT,
    SIL_FAULT_TRAPNO,
    SIL_FAULT_MCEERR,
    SIL_FAULT_BNDERR,
    SIL_FAULT_PKUERR,
    SIL_FAULT_PERF_EVENT,
    SIL_CHLD,
    SIL_RT,
    SIL_SYS,
};



enum siginfo_layout siginfo_layout(unsigned sig, int si_code);
bool known_siginfo_layout(unsigned sig, int si_code);
bool has_si_pid_and_uid(const kernel_siginfo_t *info);
static inline void clear_siginfo(kernel_siginfo_t *info) { memset(info, 0, sizeof(*info)); }
int copy_siginfo_to_user(void *to, const kernel_siginfo_t *from);
int copy_siginfo_from_user(kernel_siginfo_t *to, const void *from);

bool recalc_sigpending_tsk(struct task_struct *t);
void recalc_sigpending(void);
void recalc_sigpending_and_wake(struct task_struct *t);
void calculate_sigpending(void);
void signal_wake_up_state(struct task_struct *t, unsigned int state);

struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags);
void unlock_task_sighand(struct task_struct *task, unsigned long *flags);
void flush_sigqueue(struct sigpending *queue);
void flush_sigqueue_mask(const sigset_t *mask, struct sigpending *s);
void flush_signals(struct task_struct *t);
void flush_itimer_signals(void);
void ignore_signals(struct task_struct *t);
void flush_signal_handlers(struct task_struct *t, int force_default);
void kernel_sigaction(int sig, __sighandler_t action);
bool unhandled_signal(struct task_struct *tsk, int sig);
int zap_other_threads(struct task_struct *p);
void task_clear_jobctl_pending(struct task_struct *task, unsigned long mask);
void task_clear_jobctl_trapping(struct task_struct *task);
bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask);
bool task_participate_group_stop(struct task_struct *task);
void task_join_group_stop(struct task_struct *task);
void ptrace_trap_notify(struct task_struct *t);

struct sigqueue *__sigqueue_alloc(int sig, struct task_struct *t, gfp_t gfp_flags, int override_rlimit,
                                  int sigqueue_flags);
void __sigqueue_free(struct sigqueue *q);

bool prepare_signal(int sig, struct task_struct *p, bool force);
int __send_signal_locked(int sig, kernel_siginfo_t *info, struct task_struct *t, enum pid_type type, bool force);
int send_signal_locked(int sig, kernel_siginfo_t *info, struct task_struct *t, enum pid_type type);
void complete_signal(int sig, struct task_struct *p, enum pid_type type);
bool sig_fatal(struct task_struct *t, int sig);

int do_send_sig_info(int sig, kernel_siginfo_t *info, struct task_struct *p, enum pid_type type);
int send_sig_info(int sig, kernel_siginfo_t *info, struct task_struct *p);
// Queue a fault signal with its code and address to the task.
int send_sig_fault(int sig, int code, void *addr, struct task_struct *t);
int force_sig_fault(int sig, int code, void *addr);
int force_sig_fault_to_task(int sig, int code, void *addr, struct task_struct *t);
int force_sig_fault_trapno(int sig, int code, void *addr, int trapno);
int force_sig_ptrace_errno_trap(int errno_value, void *addr);
int force_sig_info(kernel_siginfo_t *info);
void force_sig(int sig);
void force_fatal_sig(int sig);
void force_exit_sig(int sig);
void force_sigsegv(int sig);
int send_sig(int sig, struct task_struct *p, int priv);
int group_send_sig_info(int sig, kernel_siginfo_t *info, struct task_struct *p, enum pid_type type);
struct pid;
int __kill_pgrp_info(int sig, kernel_siginfo_t *info, struct pid *pgrp);
int kill_pgrp(struct pid *pid, int sig, int priv);
int kill_pid_info(int sig, kernel_siginfo_t *info, struct pid *pid);
int kill_pid(struct pid *pid, int sig, int priv);

extern int print_fatal_signals;
extern struct kmem_cache *sigqueue_cachep;
void __init signals_init(void);

// A signal chosen for delivery, with the action in force for it.
struct ksignal {
    struct k_sigaction ka;
    kernel_siginfo_t info;
    int sig;
};
bool get_signal(struct ksignal *ksig);
void signal_setup_done(int failed, struct ksignal *ksig, int stepping);
int next_signal(const struct sigpending *pending, const sigset_t *mask);
int dequeue_signal(struct task_struct *tsk, sigset_t *mask, kernel_siginfo_t *info, enum pid_type *type);
bool do_signal_stop(int signr);
bool do_notify_parent(struct task_struct *tsk, int sig);
void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why);
void exit_signals(struct task_struct *tsk);
void retarget_shared_pending(struct task_struct *tsk, sigset_t *which);
void __set_task_blocked(struct task_struct *tsk, const sigset_t *newset);
int ptrace_stop(int exit_code, int why, unsigned long message, kernel_siginfo_t *info);
int ptrace_notify(int exit_code, unsigned long message);
void print_fatal_signal(int signr);
void __set_current_blocked(const sigset_t *newset);
void set_current_blocked(sigset_t *newset);
void restore_saved_sigmask(void);
int sigprocmask(int how, sigset_t *set, sigset_t *oldset);
int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact);
void do_sigpending(sigset_t *set);
int set_user_sigmask(const sigset_t *umask, size_t sigsetsize);
// The actions as user space passes them: the real-time form (20 bytes)
// and the legacy one (16 bytes, one-word mask).
struct user_sigaction {
    u32 sa_handler;
    u32 sa_flags;
    u32 sa_restorer;
    u32 sa_mask[2];
};
struct old_sigaction {
    u32 sa_handler;
    u32 sa_mask;
    u32 sa_flags;
    u32 sa_restorer;
};
// The alternate signal stack, as user space sees it (12 bytes).
struct user_stack_t {
    u32 ss_sp;
    int ss_flags;
    u32 ss_size;
};
int do_sigaltstack(const struct user_stack_t *ss, struct user_stack_t *oss, unsigned long sp, size_t min_ss_size);
int restore_altstack(const struct user_stack_t *uss, unsigned long sp);
int __save_altstack(struct user_stack_t *uss, unsigned long sp);

// Wait status words as wait4 reports them.
static inline int wait_status_exited(int code) { return (code & 0xff) << 8; }
static inline int wait_status_stopped(int sig) { return (sig << 8) | 0x7f; }
#define WAIT_STATUS_CONTINUED 0xffff
#define WAIT_STATUS_CORE 0x80
