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
#include <norix/wait.h>
#include <norix/mutex.h>
#include <norix/rwsem.h>

struct pid;
struct tty_struct;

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
#define RLIMIT_RSS 5    // resident-set soft limit (reported only)
#define RLIMIT_DATA 2   // data segment and private writable mappings
#define RLIMIT_STACK 3
#define RLIMIT_NPROC 6
#define RLIMIT_NOFILE 7 // descriptor numbers stay below it
#define RLIMIT_MEMLOCK 8
#define RLIMIT_SIGPENDING 11
#define RLIMIT_MSGQUEUE 12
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

    // Waiters for a child's state change (wait4, waitid).
    wait_queue_head_t wait_chldexit;
    // Orphans of descendants are reparented to the nearest subreaper;
    // has_child_subreaper is inherited so the search can be skipped.
    unsigned int is_child_subreaper : 1;
    unsigned int has_child_subreaper : 1;
    // An exec waits for the other threads: the count of threads still to
    // go, or negative while it waits for the leader.
    int notify_count;
    // Usage of the group's exited threads (under stats_lock) and of its
    // reaped children.
    u64 gtime;
    u64 cutime, cstime, cgtime;
    unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
    unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
    unsigned long inblock, oublock, cinblock, coublock;
    unsigned long maxrss, cmaxrss;
    // Set by the first thread to see a pending subreaper/parent-death
    // change (prctl); the session leader flag.
    int leader;
    // Out of memory: the badness adjustment (-1000 never kill), its
    // lower bound for unprivileged writers, the victim's address space
    // (set once it was chosen) and the ask to be killed first.
    short oom_score_adj;
    short oom_score_adj_min;
    struct mm_struct *oom_mm;
    bool oom_flag_origin;
    // Exec (fs/exec*.cpp): the credential guard keeps tracing attach out
    // while an exec prepares and commits credentials; the exec-update lock,
    // held for writing from the address-space switch to the end of set-up,
    // lets readers see the old image with old credentials or the new with new.
    struct mutex cred_guard_mutex;
    struct rw_semaphore exec_update_lock;
    // The controlling terminal (a reference), and the foreground group it
    // had when it was hung up, kept so the leader's exit can signal it;
    // both under the signal-handler lock.
    struct tty_struct *tty;
    struct pid *tty_old_pgrp;
    // The I/O counters of the group's exited threads.
    struct task_io_accounting ioac;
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

// Whether the task is not yet unhashed by release (its IDs still valid).
static inline bool pid_alive(const struct task_struct *p) { return p->thread_pid != nullptr; }
static inline int get_nr_threads(const struct task_struct *task) { return READ_ONCE(task->signal->nr_threads); }
static inline bool thread_group_leader(const struct task_struct *p) { return p->exit_signal >= 0; }
static inline bool thread_group_empty(const struct task_struct *p) { return list_is_singular(&p->signal->thread_head); }
static inline bool same_thread_group(const struct task_struct *a, const struct task_struct *b)
{
    return a->signal == b->signal;
}
// The next thread of the group, wrapping round.
static inline struct task_struct *next_thread(const struct task_struct *t)
{
    struct list_head *next = t->thread_node.next;
    if (next == &t->signal->thread_head)
        next = next->next;
    return list_entry(next, struct task_struct, thread_node);
}
static inline struct pid *task_tgid(const struct task_struct *t) { return t->signal->pids[PIDTYPE_TGID]; }
static inline struct pid *task_pgrp(const struct task_struct *t) { return t->signal->pids[PIDTYPE_PGID]; }
static inline struct pid *task_session(const struct task_struct *t) { return t->signal->pids[PIDTYPE_SID]; }
// Every task that uses pid in the given role.
#define do_each_pid_task(pid, type, task)                                                                        \
    if ((pid) != nullptr)                                                                                        \
        hlist_for_each_entry(task, &(pid)->tasks[type], pid_links[type])

extern struct sighand_struct init_sighand;
extern struct signal_struct init_signals;
extern struct kmem_cache *sighand_cachep;
extern struct kmem_cache *signal_cachep;

void __cleanup_sighand(struct sighand_struct *sighand);


// The wake-up that makes a task look at its signals; fatal also ends a
// stopped or traced sleep.
void signal_wake_up(struct task_struct *t, bool fatal);

// A signal (or a notify-signal) is pending for the task.
bool signal_pending(struct task_struct *p);
// SIGKILL is in the task's own pending set.
bool __fatal_signal_pending(struct task_struct *p);
static inline bool fatal_signal_pending(struct task_struct *p) { return signal_pending(p) && __fatal_signal_pending(p); }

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

// The soft limit of the current process.
static inline unsigned long rlimit(unsigned int limit) { return READ_ONCE(current->signal->rlim[limit].rlim_cur); }
