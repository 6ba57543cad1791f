#pragma once
// The task structure, reduced to what start-up needs: the scheduler and the
// process code add their fields as they are built.
#include <norix/types.h>
#include <norix/compiler.h>
#include <asm/barrier.h>
#include <asm/thread_info.h>
#include <norix/refcount.h>
#include <norix/spinlock.h>
#include <norix/pid_types.h>
#ifdef __NORIX_HOST__
#include <host/current.h>
#else
#include <asm/current.h>
#endif

#define TASK_COMM_LEN 16

struct task_struct {
    // Must stay first: the entry code treats the task pointer as a pointer
    // to its thread_info.
    struct thread_info thread_info;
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
    struct task_struct *real_parent;
    struct task_struct *parent;
    struct task_struct *group_leader;
    struct list_head children; // this task's children, linked by sibling
    struct list_head sibling;
    struct list_head tasks;    // on the global list headed by init_task
    struct list_head thread_group;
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
    struct nsproxy *nsproxy;
    struct mm_struct *mm;        // own address space, NULL for a kernel thread
    struct mm_struct *active_mm; // the one in use
    char comm[TASK_COMM_LEN];
    // What the task waits for: TASK_RUNNING, or the sleep it has entered
    // (wake-ups test it against the states they may end).
    unsigned int __state;
};

struct vm_struct;
struct completion;
struct cred;
struct signal_struct;
struct sighand_struct;
struct files_struct;
struct fs_struct;
struct nsproxy;
struct mm_struct;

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
#define TASK_NEW 0x0800
#define TASK_FREEZABLE 0x2000
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

// Task flags (flags).
#define PF_IDLE 0x00000002
#define PF_EXITING 0x00000004
#define PF_IO_WORKER 0x00000010
#define PF_WQ_WORKER 0x00000020
#define PF_FORKNOEXEC 0x00000040
#define PF_SUPERPRIV 0x00000100
#define PF_NPROC_EXCEEDED 0x00001000
#define PF_USER_WORKER 0x00004000
#define PF_NOFREEZE 0x00008000
#define PF_KTHREAD 0x00200000
#define PF_NO_SETAFFINITY 0x04000000

// Wake flags passed through to try_to_wake_up.
#define WF_SYNC 0x10        // the waker is about to sleep
#define WF_CURRENT_CPU 0x40 // wake the task onto the waker's CPU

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
// state); the result is the jiffies left, 0 when the time ran out. The I/O
// form counts the sleep as waiting for I/O.
long schedule_timeout(long timeout);
long io_schedule_timeout(long timeout);
