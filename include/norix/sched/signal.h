#pragma once
// The thread-group signal record and the signal-handler table.
#include <norix/types.h>
#include <norix/list.h>
#include <norix/refcount.h>
#include <norix/spinlock.h>
#include <norix/pid_types.h>
#include <norix/atomic.h>
#include <norix/seqlock.h>
#include <norix/sched.h>
#include <norix/signal_types.h>
#include <norix/bug.h>

struct pid;

// Group flags. The four stop bits are always replaced together.
#define SIGNAL_STOP_STOPPED 0x00000001   // group stop completed
#define SIGNAL_STOP_CONTINUED 0x00000002 // continued after a stop
#define SIGNAL_GROUP_EXIT 0x00000004     // group exit in progress
#define SIGNAL_CLD_STOPPED 0x00000010    // the parent must be told: stopped
#define SIGNAL_CLD_CONTINUED 0x00000020  // the parent must be told: continued
#define SIGNAL_CLD_MASK (SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED)
#define SIGNAL_UNKILLABLE 0x00000040 // the namespace's init
#define SIGNAL_STOP_MASK (SIGNAL_CLD_MASK | SIGNAL_STOP_STOPPED | SIGNAL_STOP_CONTINUED)

#define RLIMIT_FSIZE 1  // largest file size a write may reach
#define RLIMIT_NPROC 6
#define RLIMIT_NOFILE 7 // descriptor numbers stay below it
#define RLIMIT_SIGPENDING 11
#define RLIMIT_NICE 13   // 20 - the lowest nice level allowed
#define RLIMIT_RTPRIO 14 // the highest real-time priority allowed
#define RLIMIT_RTTIME 15 // real-time CPU time without a sleep, us
#define RLIM_NLIMITS 16
#define RLIM_INFINITY (~0UL)

struct rlimit {
    unsigned long rlim_cur;
    unsigned long rlim_max;
};

struct sighand_struct {
    refcount_t count;
    spinlock_t siglock;
    struct k_sigaction action[_NSIG];
};

// A fork in progress collects the signals sent meanwhile to its process
// group or session, to deliver them to the child as well.
struct multiprocess_signals {
    sigset_t signal;
    struct hlist_node node;
};

struct core_state;

struct signal_struct {
    refcount_t sigcnt;
    atomic_t live;
    int nr_threads;
    int quick_threads;
    struct list_head thread_head;
    unsigned int flags; // SIGNAL_*
    struct pid *pids[PIDTYPE_MAX]; // the group's identifiers (index 0 unused)
    struct rlimit rlim[RLIM_NLIMITS];
    // CPU time of the group's exited threads, ns; stats_lock lets readers
    // retry around an exiting thread's update.
    seqcount_t stats_lock;
    u64 utime, stime;
    unsigned long long sum_sched_runtime;
    struct prev_cputime prev_cputime;
    // Signals: the shared pending set, where a wake-up search starts, the
    // group stop and exit state.
    struct sigpending shared_pending;
    struct task_struct *curr_target;
    struct hlist_head multiprocess;
    int group_exit_code;
    int group_stop_count;
    struct task_struct *group_exec_task;
    struct core_state *core_state;
};

// Replace the four stop bits at once.
static inline void signal_set_stop_flags(struct signal_struct *sig, unsigned int flags)
{
    WARN_ON(sig->flags & SIGNAL_GROUP_EXIT);
    sig->flags = (sig->flags & ~SIGNAL_STOP_MASK) | flags;
}

static inline bool signal_group_exit(const struct signal_struct *sig)
{
    return (sig->flags & SIGNAL_GROUP_EXIT) || (sig->group_exec_task != nullptr);
}

#define for_each_thread(leader, t) list_for_each_entry(t, &(leader)->signal->thread_head, thread_node)

static inline bool thread_group_leader(const struct task_struct *p) { return p->exit_signal >= 0; }

extern struct sighand_struct init_sighand;
extern struct signal_struct init_signals;
extern struct kmem_cache *sighand_cachep;
extern struct kmem_cache *signal_cachep;

void __cleanup_sighand(struct sighand_struct *sighand);


// A signal (or a notify-signal) is pending for the task.
bool signal_pending(struct task_struct *p);
// SIGKILL is in the task's own pending set.
bool __fatal_signal_pending(struct task_struct *p);

// Does a pending signal end a sleep in `state`? Only an interruptible
// sleep, or a wake-kill one for SIGKILL.
static inline bool signal_pending_state(unsigned int state, struct task_struct *p)
{
    if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
        return false;
    if (!signal_pending(p))
        return false;
    return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}
