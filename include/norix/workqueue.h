#pragma once
// Deferred work run in process context by "kworker" threads of shared
// worker pools. An object embeds a work_struct, initialises it with a
// callback and queues it on a workqueue; an item already pending is not
// queued twice, and one item never runs concurrently with itself on one
// workqueue.
#include <norix/atomic.h>
#include <norix/list.h>
#include <norix/smp.h>
#include <norix/cpumask.h>
#include <norix/timer.h>
#include <norix/types.h>
#include <norix/compiler.h>

struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);

// The item's one-word state. With PWQ set the word holds the address of
// the pool_workqueue the item is queued on (256-byte aligned) above the
// eight flag bits; with PWQ clear it holds the id of the pool the item last
// ran in, shifted left by WORK_OFFQ_POOL_SHIFT.
enum {
    WORK_STRUCT_PENDING_BIT = 0,
    WORK_STRUCT_INACTIVE_BIT = 1,
    WORK_STRUCT_PWQ_BIT = 2,
    WORK_STRUCT_LINKED_BIT = 3,
    WORK_STRUCT_COLOR_SHIFT = 4,
    WORK_STRUCT_COLOR_BITS = 4,

    WORK_STRUCT_PENDING = 1 << WORK_STRUCT_PENDING_BIT,
    WORK_STRUCT_INACTIVE = 1 << WORK_STRUCT_INACTIVE_BIT,
    WORK_STRUCT_PWQ = 1 << WORK_STRUCT_PWQ_BIT,
    WORK_STRUCT_LINKED = 1 << WORK_STRUCT_LINKED_BIT,
    WORK_STRUCT_STATIC = 0,

    WORK_NR_COLORS = 1 << WORK_STRUCT_COLOR_BITS,
    WORK_STRUCT_FLAG_BITS = 8,

    // Off queue: a task is cancelling the item.
    WORK_OFFQ_CANCELING_BIT = 4,
    __WORK_OFFQ_CANCELING = 1 << WORK_OFFQ_CANCELING_BIT,
    WORK_OFFQ_POOL_SHIFT = 5,
    WORK_OFFQ_POOL_BITS = 27,
    WORK_OFFQ_POOL_NONE = (1 << WORK_OFFQ_POOL_BITS) - 1,

    WORK_CPU_UNBOUND = NR_CPUS,

    WORK_BUSY_PENDING = 1 << 0,
    WORK_BUSY_RUNNING = 1 << 1,

    WORKER_DESC_LEN = 32,
};
#define WORK_STRUCT_FLAG_MASK ((1UL << WORK_STRUCT_FLAG_BITS) - 1)
#define WORK_STRUCT_WQ_DATA_MASK (~WORK_STRUCT_FLAG_MASK)
// Off queue, never run: no pool, no flags.
#define WORK_STRUCT_NO_POOL ((unsigned long)WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT)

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
#define INIT_WORK_ONSTACK(w, f) INIT_WORK((w), (f))

static inline unsigned long *work_data_bits(struct work_struct *work)
{
    return reinterpret_cast<unsigned long *>(&work->data);
}

static inline bool work_pending(const struct work_struct *work)
{
    return atomic_long_read(&work->data) & WORK_STRUCT_PENDING;
}

struct workqueue_struct;

struct delayed_work {
    struct work_struct work;
    struct timer_list timer;
    struct workqueue_struct *wq; // target recorded when the timer is armed
    int cpu;
};

struct rcu_work {
    struct work_struct work;
    struct callback_head rcu;
    struct workqueue_struct *wq; // target recorded at queueing
};

struct execute_work {
    struct work_struct work;
};

void delayed_work_timer_fn(struct timer_list *t);

#define __DELAYED_WORK_INITIALIZER(n, f, tflags)                                                    \
    { .work = __WORK_INITIALIZER((n).work, (f)),                                                \
      .timer = __TIMER_INITIALIZER(delayed_work_timer_fn, (tflags) | TIMER_F_IRQSAFE), .wq = nullptr, .cpu = 0 }
#define DECLARE_DELAYED_WORK(n, f) struct delayed_work n = __DELAYED_WORK_INITIALIZER(n, f, 0)
#define DECLARE_DEFERRABLE_WORK(n, f) struct delayed_work n = __DELAYED_WORK_INITIALIZER(n, f, TIMER_F_DEFERRABLE)

static inline void __INIT_DELAYED_WORK(struct delayed_work *dwork, work_func_t func, unsigned int tflags)
{
    INIT_WORK(&dwork->work, func);
    timer_setup(&dwork->timer, delayed_work_timer_fn, tflags | TIMER_F_IRQSAFE);
    dwork->wq = nullptr;
    dwork->cpu = 0;
}
#define INIT_DELAYED_WORK(w, f) __INIT_DELAYED_WORK((w), (f), 0)
#define INIT_DEFERRABLE_WORK(w, f) __INIT_DELAYED_WORK((w), (f), TIMER_F_DEFERRABLE)

static inline void INIT_RCU_WORK(struct rcu_work *rwork, work_func_t func) { INIT_WORK(&rwork->work, func); }

static inline struct delayed_work *to_delayed_work(struct work_struct *work)
{
    return container_of(work, struct delayed_work, work);
}
static inline struct rcu_work *to_rcu_work(struct work_struct *work) { return container_of(work, struct rcu_work, work); }
static inline bool delayed_work_pending(const struct delayed_work *dwork) { return work_pending(&dwork->work); }

// Workqueue flags.
enum {
    WQ_UNBOUND = 1 << 1,
    WQ_FREEZABLE = 1 << 2,
    WQ_MEM_RECLAIM = 1 << 3,
    WQ_HIGHPRI = 1 << 4,
    WQ_CPU_INTENSIVE = 1 << 5,
    WQ_SYSFS = 1 << 6,
    WQ_POWER_EFFICIENT = 1 << 7,

    __WQ_DESTROYING = 1 << 15,
    __WQ_DRAINING = 1 << 16,
    __WQ_ORDERED = 1 << 17,
    __WQ_LEGACY = 1 << 18,
    __WQ_ORDERED_EXPLICIT = 1 << 19,

    WQ_MAX_ACTIVE = 512,
    WQ_UNBOUND_MAX_ACTIVE = WQ_MAX_ACTIVE,
    WQ_DFL_ACTIVE = WQ_MAX_ACTIVE / 2,
};

enum wq_affn_scope {
    WQ_AFFN_DFL,
    WQ_AFFN_CPU,
    WQ_AFFN_SMT,
    WQ_AFFN_CACHE,
    WQ_AFFN_NUMA,
    WQ_AFFN_SYSTEM,
    WQ_AFFN_NR_TYPES,
};

struct workqueue_attrs {
    int nice;
    cpumask_var_t cpumask;
    cpumask_var_t __pod_cpumask;
    bool affn_strict;
    enum wq_affn_scope affn_scope;
    bool ordered;
};

extern struct workqueue_struct *system_wq;
extern struct workqueue_struct *system_highpri_wq;
extern struct workqueue_struct *system_long_wq;
extern struct workqueue_struct *system_unbound_wq;
extern struct workqueue_struct *system_freezable_wq;
extern struct workqueue_struct *system_power_efficient_wq;
extern struct workqueue_struct *system_freezable_power_efficient_wq;

__printf(1, 4) struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...);
#define alloc_ordered_workqueue(fmt, flags, ...) \
    alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | __WQ_ORDERED_EXPLICIT | (flags), 1, ##__VA_ARGS__)
void destroy_workqueue(struct workqueue_struct *wq);

struct workqueue_attrs *alloc_workqueue_attrs(void);
void free_workqueue_attrs(struct workqueue_attrs *attrs);
int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs);
int workqueue_set_unbound_cpumask(cpumask_var_t cpumask);
void workqueue_set_max_active(struct workqueue_struct *wq, int max_active);

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
bool queue_work_node(int node, struct workqueue_struct *wq, struct work_struct *work);
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *work, unsigned long delay);
bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work *rwork);
int execute_in_process_context(work_func_t fn, struct execute_work *ew);

void __flush_workqueue(struct workqueue_struct *wq);
void __warn_flushing_systemwide_wq(void);
void drain_workqueue(struct workqueue_struct *wq);
bool flush_work(struct work_struct *work);
bool cancel_work(struct work_struct *work);
bool cancel_work_sync(struct work_struct *work);
bool flush_delayed_work(struct delayed_work *dwork);
bool cancel_delayed_work(struct delayed_work *dwork);
bool cancel_delayed_work_sync(struct delayed_work *dwork);
bool flush_rcu_work(struct rcu_work *rwork);
int schedule_on_each_cpu(work_func_t func);

struct lock_class_key;
long work_on_cpu_key(int cpu, long (*fn)(void *), void *arg, struct lock_class_key *key);
long work_on_cpu_safe_key(int cpu, long (*fn)(void *), void *arg, struct lock_class_key *key);
#define work_on_cpu(cpu, fn, arg) work_on_cpu_key((cpu), (fn), (arg), nullptr)
#define work_on_cpu_safe(cpu, fn, arg) work_on_cpu_safe_key((cpu), (fn), (arg), nullptr)

bool workqueue_congested(int cpu, struct workqueue_struct *wq);
unsigned int work_busy(struct work_struct *work);
struct work_struct *current_work(void);
bool current_is_workqueue_rescuer(void);
__printf(1, 2) void set_worker_desc(const char *fmt, ...);
struct task_struct;
void print_worker_info(const char *log_lvl, struct task_struct *task);
void show_all_workqueues(void);
void show_freezable_workqueues(void);
void show_one_workqueue(struct workqueue_struct *wq);
void wq_worker_comm(char *buf, size_t size, struct task_struct *task);

// Scheduler hooks for tasks carrying PF_WQ_WORKER.
void wq_worker_running(struct task_struct *task);
void wq_worker_sleeping(struct task_struct *task);
void wq_worker_tick(struct task_struct *task);
work_func_t wq_worker_last_func(struct task_struct *task);

void freeze_workqueues_begin(void);
bool freeze_workqueues_busy(void);
void thaw_workqueues(void);

void workqueue_init_early(void);
void workqueue_init(void);
void workqueue_init_topology(void);
int workqueue_prepare_cpu(unsigned int cpu);
int workqueue_online_cpu(unsigned int cpu);
int workqueue_offline_cpu(unsigned int cpu);

static inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
    return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
static inline bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
    return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
static inline bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
    return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
static inline bool schedule_work_on(int cpu, struct work_struct *work) { return queue_work_on(cpu, system_wq, work); }
static inline bool schedule_work(struct work_struct *work) { return queue_work(system_wq, work); }
static inline bool schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
    return queue_delayed_work_on(cpu, system_wq, dwork, delay);
}
static inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
    return queue_delayed_work(system_wq, dwork, delay);
}
static inline void flush_workqueue(struct workqueue_struct *wq) { __flush_workqueue(wq); }
static inline void flush_scheduled_work(void) { __flush_workqueue(system_wq); }
