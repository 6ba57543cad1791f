#pragma once
// Read-copy update: readers run lock-free inside rcu_read_lock sections;
// writers publish with rcu_assign_pointer and free old versions only after
// a grace period (every reader that could see them has left its section).
#include <norix/compiler.h>
#include <asm/barrier.h>

void rcu_read_lock(void);
void rcu_read_unlock(void);
bool rcu_read_lock_held(void);
void call_rcu(struct callback_head *head, void (*func)(struct callback_head *head));
void synchronize_rcu(void);
void rcu_barrier(void);
void rcu_scheduler_starting(void);
void kvfree_call_rcu(struct callback_head *head, void *ptr);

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
