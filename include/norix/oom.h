#pragma once
// The OOM killer: when reclaim cannot free memory, a victim is chosen by
// its badness, killed, and its address space reaped.
#include <norix/types.h>
#include <norix/gfp_types.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>

struct zonelist;
struct mem_cgroup;
struct task_struct;
struct mm_struct;
struct notifier_block;

enum oom_constraint {
    CONSTRAINT_NONE,
    CONSTRAINT_CPUSET,
    CONSTRAINT_MEMORY_POLICY,
    CONSTRAINT_MEMCG,
};

struct oom_control {
    struct zonelist *zonelist;
    void *nodemask;
    struct mem_cgroup *memcg;
    const gfp_t gfp_mask;
    const int order; // -1: forced by the system-request key
    unsigned long totalpages;
    struct task_struct *chosen;
    long chosen_points;
    enum oom_constraint constraint;
};

#define OOM_SCORE_ADJ_MIN (-1000)
#define OOM_SCORE_ADJ_MAX 1000

extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;

bool out_of_memory(struct oom_control *oc);
long oom_badness(struct task_struct *p, unsigned long totalpages);
struct task_struct *find_lock_task_mm(struct task_struct *p);
bool process_shares_mm(struct task_struct *p, struct mm_struct *mm);
int register_oom_notifier(struct notifier_block *nb);
int unregister_oom_notifier(struct notifier_block *nb);
void exit_oom_victim(void);
bool oom_killer_disable(long timeout);
void oom_killer_enable(void);
void pagefault_out_of_memory(void);
bool __oom_reap_task_mm(struct mm_struct *mm);
long sys_process_mrelease(int pidfd, unsigned int flags);
// oom_lock is held by every caller of out_of_memory.
struct mutex;
extern struct mutex oom_lock;

static inline bool tsk_is_oom_victim(struct task_struct *tsk) { return tsk->signal && tsk->signal->oom_mm; }
