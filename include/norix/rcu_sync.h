#pragma once
// The RCU-based gate that sends readers of a lock to their slow path while
// a writer is about.
#include <norix/types.h>
#include <norix/wait.h>

struct rcu_sync {
    int gp_state;
    int gp_count;
    wait_queue_head_t gp_wait;
    struct callback_head cb_head;
};

// gp_state: GP_IDLE (0) lets readers take their fast path.
enum { GP_IDLE = 0, GP_ENTER, GP_PASSED, GP_EXIT, GP_REPLAY };

#define __RCU_SYNC_INITIALIZER(name) { .gp_state = GP_IDLE, .gp_count = 0, \
    .gp_wait = __WAIT_QUEUE_HEAD_INITIALIZER(name.gp_wait), .cb_head = {} }

void rcu_sync_init(struct rcu_sync *rsp);
void rcu_sync_enter(struct rcu_sync *rsp);
void rcu_sync_exit(struct rcu_sync *rsp);
void rcu_sync_dtor(struct rcu_sync *rsp);

static inline bool rcu_sync_is_idle(struct rcu_sync *rsp) { return !READ_ONCE(rsp->gp_state); }
