#pragma once
// A switch that moves readers off a fast path and back, a grace period
// after each change: readers test rcu_sync_is_idle inside an RCU read
// section and may use their fast path while it is true.
#include <norix/types.h>
#include <norix/wait.h>

struct rcu_sync {
    int gp_state;
    int gp_count;
    wait_queue_head_t gp_wait; // its lock guards the whole record
    struct callback_head cb_head;
};

enum { GP_IDLE = 0, GP_ENTER, GP_PASSED, GP_EXIT, GP_REPLAY };

#define __RCU_SYNC_INITIALIZER(name) { .gp_state = GP_IDLE, .gp_count = 0, \
    .gp_wait = __WAIT_QUEUE_HEAD_INITIALIZER(name.gp_wait), .cb_head = {} }

static inline bool rcu_sync_is_idle(struct rcu_sync *rsp) { return !READ_ONCE(rsp->gp_state); }

void rcu_sync_init(struct rcu_sync *rsp);
void rcu_sync_enter_start(struct rcu_sync *rsp);
void rcu_sync_enter(struct rcu_sync *rsp);
void rcu_sync_exit(struct rcu_sync *rsp);
void rcu_sync_dtor(struct rcu_sync *rsp);
