#pragma once
// Creating and releasing tasks: the clone request, the boot task and the
// kernel-stack helpers, and the reference counts that keep a task alive.
#include <norix/sched.h>

// The lowest word of every kernel stack; an overwritten value shows the
// stack ran over its end.
#define STACK_END_MAGIC 0x57ac6e9du

union thread_union {
    unsigned long stack[THREAD_SIZE / sizeof(long)];
};

extern struct task_struct init_task;
extern union thread_union init_thread_union;

static inline unsigned long *end_of_stack(const struct task_struct *tsk)
{
    return (unsigned long *)tsk->stack;
}

void set_task_stack_end_magic(struct task_struct *tsk);

static inline bool task_stack_end_corrupted(const struct task_struct *tsk)
{
    return *end_of_stack(tsk) != STACK_END_MAGIC;
}

// Clone flags. The low byte of a legacy clone or kernel-thread request is
// the exit signal, not flags.
#define CSIGNAL 0x000000ff
#define CLONE_NEWTIME 0x00000080
#define CLONE_VM 0x00000100
#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800
#define CLONE_PIDFD 0x00001000
#define CLONE_PTRACE 0x00002000
#define CLONE_VFORK 0x00004000
#define CLONE_PARENT 0x00008000
#define CLONE_THREAD 0x00010000
#define CLONE_NEWNS 0x00020000
#define CLONE_SYSVSEM 0x00040000
#define CLONE_SETTLS 0x00080000
#define CLONE_PARENT_SETTID 0x00100000
#define CLONE_CHILD_CLEARTID 0x00200000
#define CLONE_DETACHED 0x00400000
#define CLONE_UNTRACED 0x00800000
#define CLONE_CHILD_SETTID 0x01000000
#define CLONE_NEWCGROUP 0x02000000
#define CLONE_NEWUTS 0x04000000
#define CLONE_NEWIPC 0x08000000
#define CLONE_NEWUSER 0x10000000
#define CLONE_NEWPID 0x20000000
#define CLONE_NEWNET 0x40000000
#define CLONE_IO 0x80000000
#define CLONE_CLEAR_SIGHAND 0x100000000ULL
#define CLONE_INTO_CGROUP 0x200000000ULL

#define SIGCHLD 17

struct pid;

// One request to create a task, built by the clone entry points and carried
// out by copy_process.
struct kernel_clone_args {
    u64 flags;
    int *pidfd;      // user addresses
    int *child_tid;
    int *parent_tid;
    const char *name; // comm of a kernel thread
    int exit_signal;
    u32 kthread : 1;
    u32 io_thread : 1;
    u32 user_worker : 1;
    u32 no_files : 1;
    unsigned long stack;
    unsigned long stack_size;
    unsigned long tls;
    pid_t *set_tid;
    size_t set_tid_size;
    int cgroup;
    int idle;
    int (*fn)(void *);
    void *fn_arg;
    struct cgroup *cgrp;
    struct css_set *cset;
};

struct pt_regs;
int copy_thread(struct task_struct *p, const struct kernel_clone_args *args);
void exit_thread(struct task_struct *tsk);
void flush_thread(void);
void start_thread(struct pt_regs *regs, unsigned long pc, unsigned long sp);
void show_regs(struct pt_regs *regs);
void __show_regs(struct pt_regs *regs);
void __show_regs_alloc_free(struct pt_regs *regs);

struct task_struct *copy_process(struct pid *pid, int trace, int node, struct kernel_clone_args *args);
pid_t kernel_clone(struct kernel_clone_args *args);
pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags);
pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags);
struct task_struct *create_io_thread(int (*fn)(void *), void *arg, int node);
struct task_struct *fork_idle(int cpu);

// Task memory.
struct task_struct *dup_task_struct(struct task_struct *orig, int node);
void free_task(struct task_struct *tsk);
void __put_task_struct(struct task_struct *t);
void __put_task_struct_rcu_cb(struct callback_head *rhp);
void put_task_struct_rcu_user(struct task_struct *task);
void put_task_stack(struct task_struct *tsk);
void exit_task_stack_account(struct task_struct *tsk);
// Releases a kernel thread that has finished: unhashes it and drops the
// references its existence held.
void release_task(struct task_struct *p);
// The exit of a kernel thread.
[[noreturn]] void kthread_do_exit(long code);
// The end of the current task with a wait status word.
[[noreturn]] void do_exit(long code);
// Waits for the exit of the child with that number; the status word is
// stored when the wait reports the child.
pid_t kernel_wait(pid_t pid, int *stat);
[[noreturn]] void do_group_exit(int exit_code);

static inline void *try_get_task_stack(struct task_struct *tsk)
{
    return refcount_inc_not_zero(&tsk->stack_refcount) ? tsk->stack : nullptr;
}

static inline void task_lock(struct task_struct *p) { spin_lock(&p->alloc_lock); }
static inline void task_unlock(struct task_struct *p) { spin_unlock(&p->alloc_lock); }

extern int max_threads;
extern int nr_threads;
extern unsigned long total_forks;
int nr_processes(void);
int walk_process_tree(struct task_struct *top, int (*visitor)(struct task_struct *, void *), void *data);

void __init fork_init(void);
void __init proc_caches_init(void);

// The process tree: guarded by tasklist_lock, headed by init_task.
extern spinlock_t tasklist_lock;
#define for_each_process(p) list_for_each_entry(p, &init_task.tasks, tasks)
