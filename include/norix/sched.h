#pragma once
// The task structure, reduced to what start-up needs: the scheduler and the
// process code add their fields as they are built.
#include <norix/types.h>
#include <norix/compiler.h>
#include <asm/barrier.h>
#include <asm/thread_info.h>
#include <norix/restart_block.h>
#include <norix/signal_types.h>
#include <norix/cpumask.h>
#include <norix/llist.h>
#include <norix/spinlock.h>
#include <norix/sched/entity.h>
#include <norix/task_io_accounting.h>
#include <norix/sched/prio.h>
#include <norix/refcount.h>
#include <norix/pid_types.h>
#include <asm/processor.h>
#include <norix/sched/wake_q.h>
#include <norix/plist.h>
#include <norix/timer.h>
#ifdef __NORIX_HOST__
#include <host/current.h>
#else
#include <asm/current.h>
#endif

#define TASK_COMM_LEN 16

// What leaving the outermost RCU read section owes; s is non-zero exactly
// when the slow path must run.
union rcu_special {
    struct {
        u8 blocked;
        u8 need_qs;
        u8 exp_hint;
        u8 need_mb;
    } b;
    u32 s;
};
struct rcu_node;

// The user and system times last reported for a task or thread group:
// reports never go backwards (kernel/sched/cputime.cpp).
struct prev_cputime {
    u64 utime;
    u64 stime;
    raw_spinlock_t lock;
};

struct set_affinity_pending;

// A task's stack of high-memory local mappings: how many it holds and
// what each depth maps (physical address | protection).
#define KM_MAX_IDX 16
struct kmap_ctrl {
    int idx;
    unsigned long pteval[KM_MAX_IDX];
};

struct pipe_inode_info;
struct task_struct {
    // Must stay first: the entry code treats the task pointer as a pointer
    // to its thread_info.
    struct thread_info thread_info;
    // Where preemption was last disabled from 0. Right after thread_info:
    // the inline preemption count reaches it from there (asm/preempt.h).
    unsigned long preempt_disable_ip;
    void *stack; // lowest address of the kernel stack (THREAD_SIZE bytes)

    // The process code's part of the task (kernel/fork.cpp, kernel/pid.cpp,
    // kernel/kthread.cpp).
    unsigned int flags; // PF_*
    int exit_state;     // 0 alive, EXIT_ZOMBIE, EXIT_DEAD
    int exit_signal;    // sent to the parent at exit; -1 for a thread
    pid_t pid;          // number of thread_pid in the initial namespace
    pid_t tgid;
    // Anyone holding a task pointer holds a usage reference; the initial
    // one belongs to rcu_users, which the task's visible existence and the
    // scheduler's last switch away each hold.
    refcount_t usage;
    refcount_t rcu_users;
    refcount_t stack_refcount; // the stack lives while this is above zero
    struct vm_struct *stack_vm_area;
    unsigned long stack_canary;
    struct callback_head rcu;
    // RCU's part of the task (kernel/rcu/tree_plugin.cpp): read-side
    // nesting, what the outermost unlock owes, and the link on the
    // rcu_node that queued the task when it was preempted in a section.
    int rcu_read_lock_nesting;
    union rcu_special rcu_read_unlock_special;
    struct list_head rcu_node_entry;
    struct rcu_node *rcu_blocked_node;
    struct task_struct *real_parent;
    struct task_struct *parent;
    struct task_struct *group_leader;
    struct list_head children; // this task's children, linked by sibling
    struct list_head sibling;
    struct list_head tasks;    // on the global list headed by init_task
    struct list_head thread_group;
    struct list_head thread_node; // on signal->thread_head
    struct pid *thread_pid;
    struct hlist_node pid_links[PIDTYPE_MAX];
    // Completed when the task releases its address space or exits; a
    // kernel thread's points at its struct kthread's exited.
    struct completion *vfork_done;
    int *set_child_tid; // user addresses
    int *clear_child_tid;
    void *worker_private; // a kernel thread's struct kthread
    // Guards mm, fs, files, nsproxy and comm against readers from other
    // tasks.
    spinlock_t alloc_lock;
    u64 start_time;     // monotonic ns at creation
    u64 start_boottime; // boot-based ns at creation
    const struct cred *real_cred;
    const struct cred *cred;
    struct signal_struct *signal;
    struct sighand_struct *sighand;
    struct files_struct *files;
    struct fs_struct *fs;
    struct nameidata *nameidata; // the path walk in progress, if any
    struct nsproxy *nsproxy;
    struct mm_struct *mm;        // own address space, NULL for a kernel thread
    struct mm_struct *active_mm; // the one in use
    char comm[TASK_COMM_LEN];
    // What the task waits for: TASK_RUNNING, or the sleep it has entered
    // (wake-ups test it against the states they may end).
    unsigned int __state;

    // The scheduler's part of the task (kernel/sched/).
    int on_cpu;  // 1 from being picked to run until the switch away completes
    int on_rq;   // TASK_ON_RQ_QUEUED or TASK_ON_RQ_MIGRATING, 0 when not queued
    int wake_cpu; // CPU the task last ran or is to be woken on
    int recent_used_cpu;
    // How often the task switches between the tasks it wakes: many
    // wakees are not pulled to the waker's CPU.
    unsigned int wakee_flips;
    unsigned long wakee_flip_decay_ts;
    struct task_struct *last_wakee;
    struct llist_node wake_entry; // link on a CPU's remote wake list
    int prio;        // effective priority (see sched/prio.h)
    int static_prio; // from the nice level
    int normal_prio; // without priority boosting
    unsigned int rt_priority; // 0..99
    const struct sched_class *sched_class;
    struct sched_entity se;
    struct sched_rt_entity rt;
    struct sched_dl_entity dl;
    struct task_group *sched_task_group;
    unsigned int policy;
    int nr_cpus_allowed;
    const struct cpumask *cpus_ptr; // the allowed CPUs in force (&cpus_mask)
    struct cpumask cpus_mask;
    unsigned short migration_disabled;
    unsigned short migration_flags;
    // The mask last asked for by sched_setaffinity, or NULL; owned by the
    // task.
    struct cpumask *user_cpus_ptr;
    struct set_affinity_pending *migration_pending; // an affinity change waits for the task to move
    struct task_struct *pi_top_task; // most urgent waiter on a real-time mutex it holds
    struct plist_node pushable_tasks; // on its run queue's pushable real-time tasks
    // Sampled user, system and guest time, ns (kernel/sched/cputime.cpp).
    u64 utime, stime, gtime;
    struct prev_cputime prev_cputime;
    struct sched_info sched_info;
    unsigned sched_reset_on_fork : 1;
    unsigned sched_contributes_to_load : 1; // sleep counted in nr_uninterruptible
    unsigned sched_migrated : 1;
    unsigned sched_remote_wakeup : 1;
    unsigned in_iowait : 1;
    // Serialises wake-ups, affinity and policy changes; taken before any
    // run-queue lock.
    raw_spinlock_t pi_lock;
    unsigned long nvcsw, nivcsw;      // voluntary and involuntary switches away
    unsigned long min_flt, maj_flt;   // page faults without and with I/O
    // Architecture state: fault record and debug registers.
    struct thread_struct thread;
    struct wake_q_node wake_q; // link on a wake queue (sched/wake_q.h)
    // Slack added to the task's high-resolution sleeps.
    u64 timer_slack_ns;
    // What the restart system call runs after an interrupted sleep.
    struct restart_block restart_block;
    // Nesting of pagefault_disable: while above zero a fault on a user
    // address goes straight to its fix-up.
    int pagefault_disabled;
    // Sent to this task when its parent dies (prctl); cleared when its
    // credentials change.
    int pdeath_signal;

    // Signals (kernel/signal.cpp): the blocked set, the set saved while a
    // wait temporarily unblocks, the mask to restore after a handler, the
    // private pending set, job control and the alternate signal stack.
    sigset_t blocked;
    sigset_t real_blocked;
    sigset_t saved_sigmask;
    struct sigpending pending;
    unsigned long jobctl;
    unsigned int ptrace;
    unsigned long sas_ss_sp;
    size_t sas_ss_size;
    unsigned int sas_ss_flags;
    kernel_siginfo_t *last_siginfo;
    unsigned long ptrace_message;
    int exit_code;

    // Tracing (kernel/ptrace.cpp): the tracees of this task, and this
    // task's link on its tracer's list (also a local list at exit).
    struct list_head ptraced;
    struct list_head ptrace_entry;
    const struct cred *ptracer_cred; // the tracer's credentials at attach
    // Work queued for the task to run itself (kernel/task_work.cpp).
    struct callback_head *task_works;
    // Bumped by exec; a child's exit signal falls back to SIGCHLD when its
    // parent has exec'd since the fork.
    u64 parent_exec_id;
    u64 self_exec_id;
    // What prctl's timer-slack reset returns to: the slack at fork.
    u64 default_timer_slack_ns;
    // No exec may grant privileges (prctl); never cleared.
    unsigned int no_new_privs : 1;
    // Out of memory: the link in the reaper's queue and the timer that
    // queues a victim that did not exit by itself.
    struct task_struct *oom_reaper_list;
    struct timer_list oom_reaper_timer;
    // The private pipe of direct splices (sendfile, copy_file_range),
    // made on first use and freed at exit.
    struct pipe_inode_info *splice_pipe;
    // Exec (fs/exec*.cpp): set while the task is inside execve; the
    // execution domain and layout flags the last exec chose.
    unsigned int in_execve : 1;
    unsigned int personality;
    // High-memory local mappings held (a stack, saved and restored across
    // switches; mm/highmem_local.cpp).
    struct kmap_ctrl kmap_ctrl;
    // Bytes and calls through read and write (zeroed at fork).
    struct task_io_accounting ioac;
    // Block I/O (block/blk-core.cpp): the two bio lists of a submission in
    // progress on this stack, and the task's plug; both null otherwise.
    struct bio_list *bio_list;
    struct blk_plug *plug;
    // The task's I/O context (block/blk-ioc.cpp), made lazily; guarded by
    // alloc_lock.
    struct io_context *io_context;
    // Dirty throttling (mm/page-writeback_throttle.cpp): pages dirtied
    // since the last evaluation, the count at which the next one is due,
    // and the time up to which pauses are accounted (0: none).
    int nr_dirtied;
    int nr_dirtied_pause;
    unsigned long dirty_paused_when;
    // File-system journalling (fs/jbd2, fs/ext4): the task's open journal
    // handle, or on a volume without a journal the nesting count of its
    // pseudo-handles; null when none is open.
    void *journal_info;
};

#ifndef __NORIX_HOST__
static_assert(__builtin_offsetof(struct task_struct, preempt_disable_ip) == sizeof(struct thread_info));
#endif

static inline int task_nice(const struct task_struct *p) { return PRIO_TO_NICE(p->static_prio); }

// Whether the task runs on a CPU now; a lock waiter spins on its owner
// only while this holds.
static inline bool owner_on_cpu(const struct task_struct *owner) { return READ_ONCE(owner->on_cpu); }

struct sched_class;
struct task_group;
struct mm_struct;
struct vm_struct;
struct completion;
struct cred;
struct signal_struct;
struct sighand_struct;
struct files_struct;
struct fs_struct;
struct nameidata;
struct nsproxy;

// Task states. The low bits name the sleep a task has entered; wake-ups
// test them against the states they may end.
#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define __TASK_STOPPED 0x0004
#define __TASK_TRACED 0x0008
#define EXIT_DEAD 0x0010
#define EXIT_ZOMBIE 0x0020
#define TASK_PARKED 0x0040
#define TASK_DEAD 0x0080
#define TASK_WAKEKILL 0x0100
#define TASK_WAKING 0x0200
#define TASK_NOLOAD 0x0400
#define TASK_NEW 0x0800
#define TASK_RTLOCK_WAIT 0x1000
#define TASK_FREEZABLE 0x2000
#define TASK_FROZEN 0x8000
#define TASK_STATE_MAX 0x10000
#define TASK_REPORT_IDLE (TASK_REPORT + 1)
#define TASK_REPORT 0x7f
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

// on_rq values.
#define TASK_ON_RQ_QUEUED 1
#define TASK_ON_RQ_MIGRATING 2

// Task flags (flags).
#define PF_VCPU 0x00000001      // runs a virtual CPU (its time is guest time)
#define PF_IDLE 0x00000002      // runs the idle loop
#define PF_EXITING 0x00000004
#define PF_POSTCOREDUMP 0x00000008 // past the core-dump point of exit
#define PF_IO_WORKER 0x00000010
#define PF_WQ_WORKER 0x00000020
#define PF_FORKNOEXEC 0x00000040 // forked and not yet exec'd
#define PF_SUPERPRIV 0x00000100
#define PF_DUMPCORE 0x00000200
#define PF_SIGNALED 0x00000400 // killed by a signal
#define PF_NPROC_EXCEEDED 0x00001000
#define PF_USER_WORKER 0x00004000
#define PF_MEMALLOC 0x00000800 // may dip into the memory reserves
#define PF_NOFREEZE 0x00008000
#define PF_MEMALLOC_NOFS 0x00040000 // allocations behave as without __GFP_FS
#define PF_MEMALLOC_NOIO 0x00080000 // allocations behave as without __GFP_IO
#define PF_KTHREAD 0x00200000
#define PF_KSWAPD 0x00020000 // the background reclaim thread
#define PF_NO_SETAFFINITY 0x04000000
#define PF_RANDOMIZE 0x00400000 // randomise the layout of the address space
#define PF_MCE_PROCESS 0x00000080   // a machine-check policy of its own (prctl)
#define PF_MCE_EARLY 0x08000000     // ... which is to be killed early
#define PF_LOCAL_THROTTLE 0x00100000 // writeback throttled by its own device only

// Scheduling policies.
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_DEADLINE 6

// Wake flags passed through to try_to_wake_up and the classes.
#define WF_EXEC 0x02
#define WF_FORK 0x04
#define WF_TTWU 0x08
#define WF_SYNC 0x10        // the waker is about to sleep
#define WF_MIGRATED 0x20    // the task changed CPU during this wake-up
#define WF_CURRENT_CPU 0x40 // wake the task onto the waker's CPU

// Thread-info flag bits.
#ifndef TIF_NEED_RESCHED
#define TIF_SIGPENDING 0
#define TIF_NEED_RESCHED 1
#define TIF_NOTIFY_RESUME 2
#define TIF_NOTIFY_SIGNAL 4
#endif
#ifndef TIF_MEMDIE
#define TIF_MEMDIE 18
#endif

// A sleeper stores its state before it tests its condition; the barrier
// makes a waker that changed the condition afterwards see the sleeping
// state, so the wake-up cannot fall between the test and the sleep.
#define __set_current_state(state_value) WRITE_ONCE(current->__state, (state_value))
#define set_current_state(state_value) smp_store_mb(current->__state, (state_value))

// Returns 1 if the task slept in one of `state` and is now running.
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
// Gives up the CPU; returns once the task's state is running again.
void schedule(void);
// As schedule(), for at most `timeout` jiffies (the caller set the task
// state); the result is the jiffies left, 0 when the time ran out.
long schedule_timeout(long timeout);
void schedule_idle(void);
void schedule_preempt_disabled(void);
// Bracket a sleep that waits for I/O; finish takes what prepare returned.
int io_schedule_prepare(void);
void io_schedule_finish(int token);
void io_schedule(void);
long io_schedule_timeout(long timeout);
void yield(void);
// Break a lock held with preemption off once, if a reschedule is due (or,
// for a spinlock, another CPU waits); 1 if the lock was dropped and retaken.
int __cond_resched_lock(spinlock_t *lock);
int __cond_resched_rwlock_read(rwlock_t *lock);
int __cond_resched_rwlock_write(rwlock_t *lock);
int yield_to(struct task_struct *p, bool preempt);
[[noreturn]] void do_task_dead(void);
extern "C" void schedule_tail(struct task_struct *prev);

static inline unsigned int task_cpu(const struct task_struct *p) { return READ_ONCE(p->thread_info.cpu); }

static inline void set_tsk_need_resched(struct task_struct *p)
{
    __atomic_fetch_or(&p->thread_info.flags, 1UL << TIF_NEED_RESCHED, __ATOMIC_RELAXED);
}
static inline void clear_tsk_need_resched(struct task_struct *p)
{
    __atomic_fetch_and(&p->thread_info.flags, ~(1UL << TIF_NEED_RESCHED), __ATOMIC_RELAXED);
}
static inline bool test_tsk_need_resched(const struct task_struct *p)
{
    return READ_ONCE(p->thread_info.flags) & (1UL << TIF_NEED_RESCHED);
}
// Whether the current task should give up the CPU at the next chance.
static inline bool need_resched(void) { return test_tsk_need_resched(current); }

static inline bool is_idle_task(const struct task_struct *p) { return p->flags & PF_IDLE; }

// The task's state as one index into "RSDTtXZPI".
static inline unsigned int __task_state_index(unsigned int tsk_state, unsigned int tsk_exit_state)
{
    unsigned int state = (tsk_state | tsk_exit_state) & TASK_REPORT;
    if ((tsk_state & TASK_IDLE) == TASK_IDLE)
        state = TASK_REPORT_IDLE;
    if (tsk_state & TASK_RTLOCK_WAIT)
        state = TASK_UNINTERRUPTIBLE;
    return state ? 32 - __builtin_clz(state) : 0;
}
static inline char task_index_to_char(unsigned int state)
{
    static const char state_char[] = "RSDTtXZPI";
    return state < sizeof(state_char) - 1 ? state_char[state] : '?';
}

// Scheduler entry points for the rest of the kernel.
void sched_init(void);
void init_idle(struct task_struct *idle, int cpu);
int sched_fork(unsigned long clone_flags, struct task_struct *p);
struct kernel_clone_args;
void sched_cgroup_fork(struct task_struct *p, struct kernel_clone_args *kargs);
void sched_post_fork(struct task_struct *p);
void wake_up_new_task(struct task_struct *p);
void scheduler_tick(void);
void sched_set_stop_task(int cpu, struct task_struct *stop);
bool idle_cpu(int cpu);
bool available_idle_cpu(int cpu);
struct task_struct *idle_task(int cpu);
bool task_curr(const struct task_struct *p);
bool single_task_running(void);
unsigned int nr_running(void);
unsigned long long nr_context_switches(void);
unsigned long long nr_context_switches_cpu(int cpu);
unsigned int nr_iowait(void);
unsigned int nr_iowait_cpu(int cpu);
void resched_cpu(int cpu);
void wake_up_if_idle(int cpu);
void kick_process(struct task_struct *p);
unsigned long wait_task_inactive(struct task_struct *p, unsigned int match_state);
int task_call_func(struct task_struct *p, int (*func)(struct task_struct *, void *), void *arg);
u64 task_sched_runtime(struct task_struct *p);
void sched_show_task(struct task_struct *p);
void show_state_filter(unsigned int state_filter);
unsigned long get_wchan(struct task_struct *p);
bool in_sched_functions(unsigned long addr);
[[noreturn]] void cpu_startup_entry(int state);
void cpu_idle_poll_ctrl(bool enable);
bool cpu_in_idle(unsigned long pc);
void play_idle_precise(u64 duration_ns, u64 latency_ns);
extern int scheduler_running;

// Preemption points: re-enabling preemption with a reschedule pending, and
// the return from an interrupt to kernel code.
extern "C" void preempt_schedule(void);
extern "C" void preempt_schedule_notrace(void);
extern "C" void preempt_schedule_irq(void);

// Task references.
struct task_struct *get_task_struct(struct task_struct *t);
void put_task_struct(struct task_struct *t);

// Reclaim marks its task so that its own allocations neither recurse into
// reclaim nor wait.
static inline unsigned int memalloc_noreclaim_save(void)
{
    unsigned int flags = current->flags & PF_MEMALLOC;
    current->flags |= PF_MEMALLOC;
    return flags;
}
static inline void memalloc_noreclaim_restore(unsigned int flags)
{
    current->flags = (current->flags & ~PF_MEMALLOC) | flags;
}

// A scope whose allocations must not recurse into file-system reclaim (a
// journal handle is open in it).
static inline unsigned int memalloc_nofs_save(void)
{
    unsigned int flags = current->flags & PF_MEMALLOC_NOFS;
    current->flags |= PF_MEMALLOC_NOFS;
    return flags;
}
static inline void memalloc_nofs_restore(unsigned int flags)
{
    current->flags = (current->flags & ~PF_MEMALLOC_NOFS) | flags;
}
