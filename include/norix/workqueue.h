#pragma once
// Deferred work run in process context. An object embeds a work_struct,
// initialises it with a callback and queues it; an item already pending is
// not queued twice.
#include <norix/atomic.h>
#include <norix/list.h>
#include <norix/smp.h>

struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);

enum {
    WORK_STRUCT_PENDING_BIT = 0,
    WORK_STRUCT_INACTIVE_BIT = 1,
    WORK_STRUCT_PWQ_BIT = 2,
    WORK_STRUCT_LINKED_BIT = 3,
    WORK_STRUCT_PENDING = 1 << WORK_STRUCT_PENDING_BIT,
    WORK_STRUCT_FLAG_BITS = 8,
    WORK_OFFQ_POOL_SHIFT = 5,
    WORK_OFFQ_POOL_BITS = 27,
    WORK_CPU_UNBOUND = NR_CPUS,
};
// Off queue, never run: no pool, no flags.
#define WORK_STRUCT_NO_POOL 0xFFFFFFE0UL

struct work_struct {
    atomic_long_t data;
    struct list_head entry;
    work_func_t func;
};

#define __WORK_INITIALIZER(n, f) { ATOMIC_LONG_INIT((long)WORK_STRUCT_NO_POOL), LIST_HEAD_INIT((n).entry), (f) }
#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)

static inline void INIT_WORK(struct work_struct *work, work_func_t func)
{
    atomic_long_set(&work->data, (long)WORK_STRUCT_NO_POOL);
    INIT_LIST_HEAD(&work->entry);
    work->func = func;
}

static inline bool work_pending(const struct work_struct *work)
{
    return atomic_long_read(&work->data) & WORK_STRUCT_PENDING;
}

struct workqueue_struct;
extern struct workqueue_struct *system_wq;
extern struct workqueue_struct *system_highpri_wq;
extern struct workqueue_struct *system_unbound_wq;

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
static inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
    return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
static inline bool schedule_work(struct work_struct *work) { return queue_work(system_wq, work); }

bool flush_work(struct work_struct *work);
bool cancel_work(struct work_struct *work);
bool cancel_work_sync(struct work_struct *work);
void flush_workqueue(struct workqueue_struct *wq);
static inline void flush_scheduled_work(void) { flush_workqueue(system_wq); }
