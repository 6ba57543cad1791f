#pragma once
// Read-copy update: readers run lock-free inside rcu_read_lock sections;
// writers publish with rcu_assign_pointer and free old versions only after
// a grace period (every reader that could see them has left its section).
#include <norix/compiler.h>
#include <norix/types.h>
#include <asm/barrier.h>

void rcu_read_lock(void);
void rcu_read_unlock(void);
bool rcu_read_lock_held(void);
// The preemptible reader's own steps: the task's nesting count and, on the
// outermost unlock, the slow path when something is owed.
void __rcu_read_lock(void);
void __rcu_read_unlock(void);

typedef void (*rcu_callback_t)(struct callback_head *head);
void call_rcu(struct callback_head *head, rcu_callback_t func);
void call_rcu_hurry(struct callback_head *head, rcu_callback_t func);
void synchronize_rcu(void);
void synchronize_rcu_expedited(void);
void rcu_barrier(void);
void rcu_scheduler_starting(void);
void kvfree_call_rcu(struct callback_head *head, void *ptr);

// Polled grace periods. A cookie is a snapshot of a grace-period counter;
// the value 1 stands for a grace period that has already completed.
struct rcu_gp_oldstate {
    unsigned long rgos_norm;
    unsigned long rgos_exp;
};
#define RCU_GET_STATE_COMPLETED 0x1
unsigned long get_state_synchronize_rcu(void);
unsigned long start_poll_synchronize_rcu(void);
bool poll_state_synchronize_rcu(unsigned long oldstate);
void cond_synchronize_rcu(unsigned long oldstate);
unsigned long get_completed_synchronize_rcu(void);
void get_state_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp);
void get_completed_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp);
void start_poll_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp);
bool poll_state_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp);
void cond_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp);
unsigned long start_poll_synchronize_rcu_expedited(void);
void start_poll_synchronize_rcu_expedited_full(struct rcu_gp_oldstate *rgosp);
void cond_synchronize_rcu_expedited(unsigned long oldstate);
void cond_synchronize_rcu_expedited_full(struct rcu_gp_oldstate *rgosp);
unsigned long rcu_exp_batches_completed(void);
void rcu_force_quiescent_state(void);

// Common switches and the scheduler-running state: 0 before the first task
// switch, 1 while the scheduler is initialising, 2 once it runs.
#define RCU_SCHEDULER_INACTIVE 0
#define RCU_SCHEDULER_INIT 1
#define RCU_SCHEDULER_RUNNING 2
extern int rcu_scheduler_active;
bool rcu_gp_is_normal(void);
bool rcu_gp_is_expedited(void);
void rcu_expedite_gp(void);
void rcu_unexpedite_gp(void);
void rcu_end_inkernel_boot(void);
bool rcu_inkernel_boot_has_ended(void);
bool rcu_async_should_hurry(void);
void rcu_async_hurry(void);
void rcu_async_relax(void);
bool rcu_is_watching(void);

// Waiting for one grace period of each of several flavours, named by
// their call functions.
struct completion;
void wakeme_after_rcu(struct callback_head *head);
struct rcu_synchronize;
typedef void (*call_rcu_func_t)(struct callback_head *head, rcu_callback_t func);
void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t *crcu_array, struct rcu_synchronize *rs_array);

#define rcu_read_lock_bh rcu_read_lock
#define rcu_read_unlock_bh rcu_read_unlock
#define rcu_read_lock_sched rcu_read_lock
#define rcu_read_unlock_sched rcu_read_unlock

#define __rcu
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define rcu_dereference_raw(p) __atomic_load_n(&(p), __ATOMIC_CONSUME)
#define rcu_dereference(p) rcu_dereference_raw(p)
#define rcu_dereference_check(p, c) rcu_dereference_raw(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p) READ_ONCE(p)
#define rcu_replace_pointer(rcu_ptr, ptr, c)      \
    ({                                            \
        __typeof__(ptr) __tmp = (rcu_ptr);        \
        rcu_assign_pointer((rcu_ptr), (ptr));     \
        __tmp;                                    \
    })

// Free the object holding `field` (an rcu_head) after a grace period.
#define kfree_rcu(ptr, field) kvfree_call_rcu(&((ptr)->field), (void *)(ptr))
