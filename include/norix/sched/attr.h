#pragma once
// Scheduling policies and parameters as user space and kernel threads set
// them (kernel/sched/syscalls.cpp), and CPU affinity (affinity.cpp).
#include <norix/types.h>

struct task_struct;
struct cpumask;
struct timespec64;

// The old calls' policy may carry this to ask for reset-on-fork.
#define SCHED_RESET_ON_FORK 0x40000000

#define SCHED_FLAG_RESET_ON_FORK 0x01
#define SCHED_FLAG_RECLAIM 0x02
#define SCHED_FLAG_DL_OVERRUN 0x04
#define SCHED_FLAG_KEEP_POLICY 0x08
#define SCHED_FLAG_KEEP_PARAMS 0x10
#define SCHED_FLAG_UTIL_CLAMP_MIN 0x20
#define SCHED_FLAG_UTIL_CLAMP_MAX 0x40
#define SCHED_FLAG_KEEP_ALL (SCHED_FLAG_KEEP_POLICY | SCHED_FLAG_KEEP_PARAMS)
#define SCHED_FLAG_UTIL_CLAMP (SCHED_FLAG_UTIL_CLAMP_MIN | SCHED_FLAG_UTIL_CLAMP_MAX)
#define SCHED_FLAG_ALL 0x7f
// The frequency governor's own deadline entity; never from user space.
#define SCHED_FLAG_SUGOV 0x10000000

#define SCHED_ATTR_SIZE_VER0 48
#define SCHED_ATTR_SIZE_VER1 56

// The user ABI of sched_setattr and sched_getattr (little-endian).
struct sched_attr {
    u32 size;
    u32 sched_policy;
    u64 sched_flags;
    s32 sched_nice;
    u32 sched_priority;
    u64 sched_runtime;
    u64 sched_deadline;
    u64 sched_period;
    u32 sched_util_min;
    u32 sched_util_max;
};
static_assert(sizeof(struct sched_attr) == SCHED_ATTR_SIZE_VER1);

#ifndef __NORIX_HOST__
struct sched_param {
    int sched_priority;
};
#else
#include <sched.h>
#endif

int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param);
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
int sched_setattr(struct task_struct *p, const struct sched_attr *attr);
int sched_setattr_nocheck(struct task_struct *p, const struct sched_attr *attr);
void sched_set_fifo(struct task_struct *p);
void sched_set_fifo_low(struct task_struct *p);
void sched_set_normal(struct task_struct *p, int nice);
void set_user_nice(struct task_struct *p, long nice);
bool can_nice(const struct task_struct *p, int nice);
int task_prio(const struct task_struct *p);
void rt_mutex_setprio(struct task_struct *p, struct task_struct *pi_task);
void normalize_rt_tasks(void);
int sched_rr_get_interval(pid_t pid, struct timespec64 *t);

// The system calls.
long sys_nice(int increment);
long sys_sched_yield(void);
long sys_sched_setscheduler(pid_t pid, int policy, struct sched_param *param);
long sys_sched_setparam(pid_t pid, struct sched_param *param);
long sys_sched_setattr(pid_t pid, struct sched_attr *uattr, unsigned int flags);
long sys_sched_getscheduler(pid_t pid);
long sys_sched_getparam(pid_t pid, struct sched_param *param);
long sys_sched_getattr(pid_t pid, struct sched_attr *uattr, unsigned int usize, unsigned int flags);
long sys_sched_get_priority_max(int policy);
long sys_sched_get_priority_min(int policy);
struct old_timespec32;
long sys_sched_rr_get_interval(pid_t pid, struct __kernel_timespec *interval);
long sys_sched_rr_get_interval_time32(pid_t pid, struct old_timespec32 *interval);
long sys_sched_setaffinity(pid_t pid, unsigned int len, unsigned long *user_mask_ptr);
long sys_sched_getaffinity(pid_t pid, unsigned int len, unsigned long *user_mask_ptr);

// CPU affinity.
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask);
long sched_setaffinity(pid_t pid, const struct cpumask *in_mask);
long sched_getaffinity(pid_t pid, struct cpumask *mask);
int dup_user_cpus_ptr(struct task_struct *dst, struct task_struct *src, int node);
void release_user_cpus_ptr(struct task_struct *p);
int task_can_attach(struct task_struct *p);
void migrate_disable(void);
void migrate_enable(void);
// The same with preemption already off around the call.
void migrate_disable_preempt_off(void);
void migrate_enable_preempt_off(void);
void sched_exec(void);
