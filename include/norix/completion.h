#pragma once
// Completions: a counted one-shot event. One side waits until the other
// signals that some work is done; each complete() releases one waiter,
// complete_all() every present and future one until re-initialised.
#include <norix/swait.h>
#include <norix/kernel.h>

struct completion {
    // Signals not yet consumed; UINT_MAX: completed for all waiters (never
    // counted again until re-initialised). Changed under wait.lock.
    unsigned int done;
    struct swait_queue_head wait;
};

#define COMPLETION_INITIALIZER(work) { 0, __SWAITQUEUE_HEAD_INITIALIZER((work).wait) }
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)
#define DECLARE_COMPLETION_ONSTACK(work) DECLARE_COMPLETION(work)

static inline void init_completion(struct completion *x)
{
    x->done = 0;
    init_swait_queue_head(&x->wait);
}

// For reuse: the queue must have no waiters.
static inline void reinit_completion(struct completion *x) { x->done = 0; }

void complete(struct completion *x);
void complete_on_current_cpu(struct completion *x);
void complete_all(struct completion *x);

void wait_for_completion(struct completion *x);
void wait_for_completion_io(struct completion *x);
int wait_for_completion_interruptible(struct completion *x);
int wait_for_completion_killable(struct completion *x);
int wait_for_completion_state(struct completion *x, unsigned int state);
// 0 on time-out, else the jiffies left (at least 1).
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout);
// As above, or -ERESTARTSYS when a signal ended the wait.
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout);

bool try_wait_for_completion(struct completion *x);
bool completion_done(struct completion *x);
