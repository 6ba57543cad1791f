#pragma once
// What the scheduling policy, affinity and CPU-time accounting code asks
// of other areas: credentials, resource limits, cpusets, real-time mutexes,
// the deadline class, user memory, and the users of CPU time.
#include <norix/types.h>

struct task_struct;
struct sched_attr;
struct cpumask;

#define CAP_SYS_NICE 23

// Credentials and their security hooks.
bool capable(int cap);
// The caller's effective user ID is the task's effective or real one.
bool check_same_owner(struct task_struct *p);
int cap_task_setscheduler(struct task_struct *p);
int cap_task_setnice(struct task_struct *p, int nice);

// cpusets, real-time mutexes.
void cpuset_lock(void);
void cpuset_unlock(void);
void rt_mutex_adjust_pi(struct task_struct *task);

// The deadline class's parameters and admission control.
extern int sysctl_sched_rt_runtime;
bool __checkparam_dl(const struct sched_attr *attr);
void __setparam_dl(struct task_struct *p, const struct sched_attr *attr);
void __getparam_dl(struct task_struct *p, struct sched_attr *attr);
bool dl_param_changed(struct task_struct *p, const struct sched_attr *attr);
int sched_dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr);

// User memory: bytes not copied; a failed read zero-fills.
#if __has_include(<norix/uaccess.h>)
#include <norix/uaccess.h>
#else
unsigned long _copy_from_user(void *to, const void *from, unsigned long n);
unsigned long _copy_to_user(void *to, const void *from, unsigned long n);
static inline unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
    return _copy_from_user(to, from, n);
}
static inline unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
    return _copy_to_user(to, from, n);
}
#define get_user(x, ptr) (copy_from_user(&(x), (ptr), sizeof(*(ptr))) ? -EFAULT : 0)
#define put_user(x, ptr)                                                                     \
    ({                                                                                       \
        __typeof__(*(ptr)) __pu_val = (x);                                                   \
        copy_to_user((ptr), &__pu_val, sizeof(*(ptr))) ? -EFAULT : 0;                        \
    })
#endif

// cpusets: the CPUs of the task's cpuset; widening a task's mask to its
// cpuset when none of its CPUs is left.
void cpuset_cpus_allowed(struct task_struct *p, struct cpumask *mask);
bool cpuset_cpus_allowed_fallback(struct task_struct *p);
int dl_cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial);

// The other users of the tick's CPU-time charges: the thread group's POSIX
// CPU-timer sums, the cpu accounting controller, cgroup statistics and
// extended task accounting.

void account_group_user_time(struct task_struct *p, u64 cputime);
void account_group_system_time(struct task_struct *p, u64 cputime);
void cpuacct_account_field(struct task_struct *p, int index, u64 val);
void cgroup_account_cputime_field(struct task_struct *p, int index, u64 delta_exec);
void acct_account_cputime(struct task_struct *tsk);
