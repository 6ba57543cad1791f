#pragma once
// The freezer: tasks park themselves in the frozen state at safe points
// while a suspend or the cgroup freezer asks them to.
#include <norix/types.h>
#include <norix/atomic.h>
#include <norix/sched.h>

// Counts the freezing conditions in force; zero makes every test false.
extern atomic_t freezer_active;
extern bool pm_freezing;       // a system-wide freeze of user tasks
extern bool pm_nosig_freezing; // a system-wide freeze of kernel threads too

bool freezing_slow_path(struct task_struct *p);
static inline bool freezing(struct task_struct *p)
{
    if (likely(!atomic_read(&freezer_active)))
        return false;
    return freezing_slow_path(p);
}
static inline bool frozen(struct task_struct *p) { return READ_ONCE(p->__state) & TASK_FROZEN; }

bool freeze_task(struct task_struct *p);
void __thaw_task(struct task_struct *p);
bool __refrigerator(bool check_kthr_stop);
bool set_freezable(void);

static inline bool try_to_freeze(void)
{
    if (likely(!freezing(current)))
        return false;
    return __refrigerator(false);
}

// The cgroup freezer's per-task answer; no cgroup freezes yet.
bool cgroup_freezing(struct task_struct *task);
