#pragma once
// The thread-group signal record and the signal-handler table, reduced to
// their counts, locks and process-tree fields until signals exist.
#include <norix/types.h>
#include <norix/list.h>
#include <norix/refcount.h>
#include <norix/spinlock.h>
#include <norix/pid_types.h>
#include <norix/atomic.h>
#include <norix/seqlock.h>
#include <norix/sched.h>

struct pid;

#define SIGNAL_UNKILLABLE 0x00000040 // the namespace's init

#define RLIMIT_NPROC 6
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
};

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
};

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
