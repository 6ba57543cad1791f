#pragma once
// Process identifiers: a reference-counted object carrying one number per
// PID-namespace level, from the initial namespace down to the one it was
// made in. Tasks link onto the identifiers of their four roles, so an
// identifier can outlive its tasks.
#include <norix/types.h>
#include <norix/pid_types.h>
#include <norix/refcount.h>
#include <norix/spinlock.h>
#include <norix/wait.h>
#include <norix/sched.h>

struct pid_namespace;
struct task_struct;

struct upid {
    int nr;
    struct pid_namespace *ns;
};

struct pid {
    refcount_t count;
    unsigned int level; // depth of the namespace it was made in
    spinlock_t lock;
    struct hlist_head tasks[PIDTYPE_MAX]; // tasks using it, per role
    struct hlist_head inodes;
    wait_queue_head_t wait_pidfd; // woken when the process exits
    struct callback_head rcu;
    struct upid numbers[1]; // level + 1 entries
};

extern struct pid init_struct_pid;

// Defaults and bounds of pid_max; the variables back the "pid_max" sysctl.
#define PID_MAX_DEFAULT 32768
#define PID_MAX_LIMIT 32768
#define RESERVED_PIDS 300
#define PIDS_PER_CPU_DEFAULT 1024
#define PIDS_PER_CPU_MIN 8
extern int pid_max;
extern int pid_max_min, pid_max_max;

static inline struct pid *get_pid(struct pid *pid)
{
    if (pid)
        refcount_inc(&pid->count);
    return pid;
}
void put_pid(struct pid *pid);

struct pid *alloc_pid(struct pid_namespace *ns, pid_t *set_tid, size_t set_tid_size);
void free_pid(struct pid *pid);
void free_pids(struct pid **pids);
void disable_pid_allocation(struct pid_namespace *ns);

void attach_pid(struct task_struct *task, enum pid_type type);
void detach_pid(struct task_struct *task, enum pid_type type);
void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid);
void exchange_tids(struct task_struct *left, struct task_struct *right);
void transfer_pid(struct task_struct *old, struct task_struct *nt, enum pid_type type);

struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
struct pid *find_vpid(int nr);
struct pid *find_get_pid(int nr);
struct pid *find_ge_pid(int nr, struct pid_namespace *ns);
struct task_struct *pid_task(struct pid *pid, enum pid_type type);
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type);
struct pid *get_task_pid(struct task_struct *task, enum pid_type type);
struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns);
struct task_struct *find_task_by_vpid(pid_t nr);
struct task_struct *find_get_task_by_vpid(pid_t nr);

pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns);
pid_t pid_vnr(struct pid *pid);
pid_t task_pid_nr(struct task_struct *tsk);
pid_t task_ppid_nr(struct task_struct *tsk);
static inline pid_t pid_nr(struct pid *pid) { return pid ? pid->numbers[0].nr : 0; }
pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns);
struct pid_namespace *task_active_pid_ns(struct task_struct *tsk);
static inline struct pid_namespace *ns_of_pid(struct pid *pid)
{
    return pid ? pid->numbers[pid->level].ns : nullptr;
}

static inline struct pid *task_pid(struct task_struct *task) { return task->thread_pid; }
static inline pid_t task_pid_vnr(struct task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_PID, nullptr); }
static inline pid_t task_tgid_vnr(struct task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_TGID, nullptr); }

// True once no task uses the identifier as its own, or its task has exited
// and has no other thread.
bool thread_group_exited(struct pid *pid);
struct file;
struct pid *pidfd_pid(const struct file *file);
struct pid *pidfd_get_pid(unsigned int fd, unsigned int *flags);
int pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret);

void __init pid_idr_init(void);
