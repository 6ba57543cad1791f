#pragma once
// Whether a priority or a task is real-time (deadline included).
#include <norix/sched.h>

static inline bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }
static inline bool rt_task(const struct task_struct *p) { return rt_prio(p->prio); }
static inline bool dl_prio(int prio) { return prio < MAX_DL_PRIO; }
static inline bool dl_task(const struct task_struct *p) { return dl_prio(p->prio); }
