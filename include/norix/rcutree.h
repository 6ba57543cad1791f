#pragma once
// Tree RCU's hooks in the scheduler, the tick, start-up and CPU hotplug.
#include <norix/types.h>
#include <norix/rcupdate.h>
#include <norix/completion.h>
#include <norix/list.h>
#include <norix/sched.h>


// The scheduler, interrupts off, before every context switch.
void rcu_note_context_switch(bool preempt);
// Every tick on every CPU, interrupts off; user: the tick came from user mode.
void rcu_sched_clock_irq(int user);
// The tick must keep running while this CPU has callbacks.
bool rcu_needs_cpu(void);
// Deferred quiescent states the task owes, reported where it is safe.
void rcu_preempt_deferred_qs(struct task_struct *t);
void rcu_softirq_qs(void);
// A task leaves with a read section still open.
void exit_rcu(void);
// A new task starts outside any read section.
static inline void rcu_copy_process(struct task_struct *p)
{
    p->rcu_read_lock_nesting = 0;
    p->rcu_read_unlock_special.s = 0;
    p->rcu_blocked_node = nullptr;
    INIT_LIST_HEAD(&p->rcu_node_entry);
}
void rcu_request_urgent_qs_task(struct task_struct *t);
void rcu_momentary_dyntick_idle(void);

// Start-up, in this order: rcu_init (boot CPU, interrupts off), then
// rcu_scheduler_starting just before the first task switch, then the early
// initcall that spawns the grace-period kthread.
void rcu_init(void);
void rcu_scheduler_starting(void);
extern int rcu_scheduler_fully_active;

// CPU hotplug: the step table's callbacks and the direct calls of the
// hotplug core.
int rcutree_prepare_cpu(unsigned int cpu);
int rcutree_dead_cpu(unsigned int cpu);
int rcutree_dying_cpu(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);
int rcutree_offline_cpu(unsigned int cpu);
void rcu_cpu_starting(unsigned int cpu);
void rcu_report_dead(unsigned int cpu);
void rcutree_migrate_callbacks(int cpu);
bool rcu_cpu_online(int cpu);
bool rcu_cpu_beenfullyonline(int cpu);

unsigned long rcu_get_gp_seq(void);
int rcu_get_gp_kthreads_prio(void);
void rcutorture_get_gp_data(int test_type, int *flags, unsigned long *gp_seq);
void rcu_gp_slow_register(atomic_t *rgssp);
void rcu_gp_slow_unregister(atomic_t *rgssp);
void rcu_gp_set_torture_wait(int duration);
bool rcu_dynticks_zero_in_eqs(int cpu, int *vp);

// The on-stack record of a synchronous wait.
struct rcu_synchronize {
    struct callback_head head;
    struct completion completion;
};
