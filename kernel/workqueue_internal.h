#pragma once
// The workqueue engine's structures and the calls its files share: the
// work item's data word, workqueues, their links to pools
// (pool_workqueue), worker pools and workers.
//
// Lock order: cpus_read_lock -> wq_pool_mutex -> wq->mutex -> pool->lock;
// wq_pool_attach_mutex -> pool->lock; pool->lock -> wq_mayday_lock.
#include <norix/workqueue.h>
#include <norix/completion.h>
#include <norix/cpumask.h>
#include <norix/idr.h>
#include <norix/kthread.h>
#include <norix/list.h>
#include <norix/mutex.h>
#include <norix/percpu.h>
#include <norix/rculist.h>
#include <norix/rcupdate.h>
#include <norix/sched.h>
#include <norix/spinlock.h>
#include <norix/timer.h>
#include <norix/wait.h>

enum {
    POOL_MANAGER_ACTIVE = 1 << 0,
    POOL_DISASSOCIATED = 1 << 2,

    WORKER_DIE = 1 << 1,
    WORKER_IDLE = 1 << 2,
    WORKER_PREP = 1 << 3,
    WORKER_CPU_INTENSIVE = 1 << 6,
    WORKER_UNBOUND = 1 << 7,
    WORKER_REBOUND = 1 << 8,
    WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND,

    NR_STD_WORKER_POOLS = 2,
    UNBOUND_POOL_HASH_ORDER = 6,
    BUSY_WORKER_HASH_ORDER = 6,

    MAX_IDLE_WORKERS_RATIO = 4,
    IDLE_WORKER_TIMEOUT = 300 * HZ,
    MAYDAY_INITIAL_TIMEOUT = HZ / 100 >= 2 ? HZ / 100 : 2,
    MAYDAY_INTERVAL = HZ / 10,
    CREATE_COOLDOWN = HZ,

    RESCUER_NICE_LEVEL = MIN_NICE,
    HIGHPRI_NICE_LEVEL = MIN_NICE,

    WQ_NAME_LEN = 24,
};

enum pool_workqueue_stats {
    PWQ_STAT_STARTED,
    PWQ_STAT_COMPLETED,
    PWQ_STAT_CPU_TIME,
    PWQ_STAT_CPU_INTENSIVE,
    PWQ_STAT_CM_WAKEUP,
    PWQ_STAT_REPATRIATED,
    PWQ_STAT_MAYDAY,
    PWQ_STAT_RESCUED,
    PWQ_NR_STATS,
};

struct worker;

struct worker_pool {
    raw_spinlock_t lock;
    int cpu;            // -1 for an unbound pool
    int node;           // memory node, -1 for none
    int id;             // in worker_pool_idr, -1 until assigned
    unsigned int flags; // POOL_*
    unsigned long watchdog_ts; // jiffies of the last progress
    int nr_running;            // concurrency-managed workers running
    struct list_head worklist;
    int nr_workers;
    int nr_idle;
    struct list_head idle_list; // most recently idle first
    struct timer_list idle_timer;
    struct work_struct idle_cull_work;
    struct timer_list mayday_timer;
    struct hlist_head busy_hash[1 << BUSY_WORKER_HASH_ORDER];
    struct worker *manager;
    struct list_head workers;       // under wq_pool_attach_mutex
    struct list_head dying_workers; // under wq_pool_attach_mutex
    struct completion *detach_completion;
    struct ida worker_ida;
    struct workqueue_attrs *attrs;
    struct hlist_node hash_node; // in unbound_pool_hash
    int refcnt;                  // unbound pools, under wq_pool_mutex
    struct callback_head rcu;
};

// The link between one workqueue and one pool. Allocated 256-byte aligned
// from pwq_cache: a work item's data word holds its address above the
// eight flag bits.
struct pool_workqueue {
    struct worker_pool *pool;
    struct workqueue_struct *wq;
    int work_color;
    int flush_color; // -1 when not flushing
    int refcnt;      // under pool->lock
    int nr_in_flight[WORK_NR_COLORS];
    int nr_active;
    int max_active; // 0 while frozen
    struct list_head inactive_works;
    struct list_head pwqs_node;   // on wq->pwqs
    struct list_head mayday_node; // on wq->maydays
    u64 stats[PWQ_NR_STATS];
    struct kthread_work release_work;
    struct callback_head rcu;
};

struct wq_flusher {
    struct list_head list;
    int flush_color; // -1 until assigned
    struct completion done;
};

struct wq_device;

struct workqueue_struct {
    struct list_head pwqs; // RCU readers; written under mutex
    struct list_head list; // on workqueues; written under wq_pool_mutex
    struct mutex mutex;
    int work_color;
    int flush_color;
    atomic_t nr_pwqs_to_flush;
    struct wq_flusher *first_flusher;
    struct list_head flusher_queue;
    struct list_head flusher_overflow;
    struct list_head maydays; // under wq_mayday_lock
    struct worker *rescuer;
    int nr_drainers;
    int saved_max_active;
    struct workqueue_attrs *unbound_attrs;
    struct pool_workqueue *dfl_pwq;
    struct wq_device *wq_dev;
    char name[WQ_NAME_LEN];
    // Tells this workqueue's name apart from any other's, also from a
    // freed workqueue's at the same address; never 0.
    unsigned int name_serial;
    struct callback_head rcu;
    // Read by every queueing: kept together, after the fields flushing
    // and attribute changes write.
    unsigned int flags;
    struct pool_workqueue **cpu_pwq; // per-CPU slots
};

struct worker {
    union {
        struct list_head entry;  // on idle_list while idle
        struct hlist_node hentry; // in busy_hash while executing
    };
    struct work_struct *current_work;
    work_func_t current_func;
    struct pool_workqueue *current_pwq;
    u64 current_at;
    unsigned int current_color;
    int sleeping;
    work_func_t last_func;
    struct list_head scheduled;
    struct task_struct *task;
    struct worker_pool *pool;
    struct list_head node; // on pool->workers or dying_workers
    unsigned long last_active;
    unsigned int flags;
    int id;
    char desc[WORKER_DESC_LEN];
    // The name_serial of the workqueue whose name desc holds, 0 when desc
    // holds something else: the name is copied only when it changes.
    unsigned int desc_serial;
    struct workqueue_struct *rescue_wq;
};

struct wq_barrier {
    struct work_struct work;
    struct completion done;
    struct task_struct *task;
};

struct wq_pod_type {
    int nr_pods;
    cpumask_var_t *pod_cpus;
    int *pod_node;
    int *cpu_pod;
};

struct apply_wqattrs_ctx {
    struct workqueue_struct *wq;
    struct workqueue_attrs *attrs;
    struct list_head list;
    struct pool_workqueue *dfl_pwq;
    struct pool_workqueue *pwq_tbl[NR_CPUS];
};

// Memory node of a CPU (topology).
int cpu_to_node(int cpu);

// Global state (workqueue.cpp unless noted).
extern struct mutex wq_pool_mutex;
extern struct mutex wq_pool_attach_mutex;
extern raw_spinlock_t wq_mayday_lock;
extern struct list_head workqueues;
extern struct idr worker_pool_idr;
extern struct hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];
extern struct cpumask wq_unbound_cpumask;
extern bool wq_online;
extern bool workqueue_freezing;
extern struct kmem_cache *pwq_cache;
extern struct kthread_worker *pwq_release_worker;
extern struct wait_queue_head manager_wait;
extern bool wq_debug_force_rr_cpu;
extern bool wq_power_efficient;
extern unsigned long wq_cpu_intensive_thresh_us;
extern struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
extern struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
extern struct wq_pod_type wq_pod_types[WQ_AFFN_NR_TYPES];
extern enum wq_affn_scope wq_affn_dfl;
extern struct workqueue_attrs *wq_update_pod_attrs_buf;
DECLARE_PER_CPU(struct worker_pool, cpu_worker_pools[NR_STD_WORKER_POOLS]);

#define for_each_cpu_worker_pool(pool, cpu) \
    for ((pool) = &per_cpu(cpu_worker_pools, cpu)[0]; (pool) < &per_cpu(cpu_worker_pools, cpu)[NR_STD_WORKER_POOLS]; (pool)++)
#define for_each_pwq(pwq, wq) list_for_each_entry_rcu(pwq, &(wq)->pwqs, pwqs_node)

static inline u32 wq_hash_32(u32 val, unsigned int bits) { return (val * 0x61C88647u) >> (32 - bits); }

static inline struct pool_workqueue **per_cpu_pwq_slot(struct workqueue_struct *wq, int cpu)
{
    return per_cpu_ptr(wq->cpu_pwq, cpu);
}

static inline int work_color_to_flags(int color) { return color << WORK_STRUCT_COLOR_SHIFT; }
static inline int get_work_color(unsigned long work_data)
{
    return (work_data >> WORK_STRUCT_COLOR_SHIFT) & ((1 << WORK_STRUCT_COLOR_BITS) - 1);
}
static inline int work_next_color(int color) { return (color + 1) % WORK_NR_COLORS; }

static inline unsigned long get_work_data(struct work_struct *work) { return atomic_long_read(&work->data); }

static inline struct pool_workqueue *work_struct_pwq(unsigned long data)
{
    return reinterpret_cast<struct pool_workqueue *>(data & WORK_STRUCT_WQ_DATA_MASK);
}
static inline struct pool_workqueue *get_work_pwq(struct work_struct *work)
{
    unsigned long data = get_work_data(work);
    return (data & WORK_STRUCT_PWQ) ? work_struct_pwq(data) : nullptr;
}
// The off-queue pool id of an item (WORK_OFFQ_POOL_NONE if none), through
// its link when it is queued.
int get_work_pool_id(struct work_struct *work);

// workqueue.cpp: the data word, queueing, links.
void set_work_data(struct work_struct *work, unsigned long data);
void set_work_pwq(struct work_struct *work, struct pool_workqueue *pwq, unsigned long flags);
void set_work_pool_and_keep_pending(struct work_struct *work, int pool_id, unsigned long flags);
void set_work_pool_and_clear_pending(struct work_struct *work, int pool_id, unsigned long flags);
struct worker_pool *get_work_pool(struct work_struct *work);
struct worker *find_worker_executing_work(struct worker_pool *pool, struct work_struct *work);
void insert_work(struct pool_workqueue *pwq, struct work_struct *work, struct list_head *head, unsigned int extra_flags);
bool __queue_work(int cpu, struct workqueue_struct *wq, struct work_struct *work);
int wq_select_unbound_cpu(int cpu);
bool kick_pool(struct worker_pool *pool);
void move_linked_works(struct work_struct *work, struct list_head *head, struct work_struct **nextp);
void pwq_activate_inactive_work(struct work_struct *work);
void pwq_dec_nr_in_flight(struct pool_workqueue *pwq, unsigned long work_data);
void pwq_adjust_max_active(struct pool_workqueue *pwq);
void get_pwq(struct pool_workqueue *pwq);
void put_pwq(struct pool_workqueue *pwq);
void put_pwq_unlocked(struct pool_workqueue *pwq);
void pwq_release_workfn(struct kthread_work *work);
int try_to_grab_pending(struct work_struct *work, bool is_dwork, unsigned long *flags);
struct worker *current_wq_worker(void);

// workqueue_worker.cpp: workers, concurrency management, rescuers.
bool need_more_worker(struct worker_pool *pool);
bool may_start_working(struct worker_pool *pool);
bool keep_working(struct worker_pool *pool);
bool need_to_create_worker(struct worker_pool *pool);
bool too_many_workers(struct worker_pool *pool);
const struct cpumask *pool_allowed_cpus(struct worker_pool *pool);
struct worker *alloc_worker(int node);
struct worker *create_worker(struct worker_pool *pool);
void worker_attach_to_pool(struct worker *worker, struct worker_pool *pool);
void unbind_worker(struct worker *worker);
void set_worker_dying(struct worker *worker, struct list_head *list);
void wake_dying_workers(struct list_head *cull_list);
int init_rescuer(struct workqueue_struct *wq);
void idle_worker_timeout(struct timer_list *t);
void idle_cull_fn(struct work_struct *work);
void pool_mayday_timeout(struct timer_list *t);
bool assign_work(struct work_struct *work, struct worker *worker, struct work_struct **nextp);
void worker_set_flags(struct worker *worker, unsigned int flags);
void worker_clr_flags(struct worker *worker, unsigned int flags);

// workqueue_flush.cpp.
void check_flush_dependency(struct workqueue_struct *target_wq, struct work_struct *target_work);
bool __flush_work(struct work_struct *work, bool from_cancel);
void wq_barrier_func(struct work_struct *work);

// workqueue_attrs.cpp: creation, attributes, unbound pools.
int init_worker_pool(struct worker_pool *pool);
int worker_pool_assign_id(struct worker_pool *pool);
struct worker_pool *get_unbound_pool(const struct workqueue_attrs *attrs);
void put_unbound_pool(struct worker_pool *pool);
struct pool_workqueue *alloc_unbound_pwq(struct workqueue_struct *wq, const struct workqueue_attrs *attrs);
void init_pwq(struct pool_workqueue *pwq, struct workqueue_struct *wq, struct worker_pool *pool);
void link_pwq(struct pool_workqueue *pwq);
struct pool_workqueue *install_unbound_pwq(struct workqueue_struct *wq, int cpu, struct pool_workqueue *pwq);
void copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from);
void wqattrs_clear_for_pool(struct workqueue_attrs *attrs);
u32 wqattrs_hash(const struct workqueue_attrs *attrs);
bool wqattrs_equal(const struct workqueue_attrs *a, const struct workqueue_attrs *b);
struct apply_wqattrs_ctx *apply_wqattrs_prepare(struct workqueue_struct *wq, const struct workqueue_attrs *attrs,
                                                const struct cpumask *unbound_cpumask, int *errp);
void apply_wqattrs_commit(struct apply_wqattrs_ctx *ctx);
void apply_wqattrs_cleanup(struct apply_wqattrs_ctx *ctx);
int apply_workqueue_attrs_locked(struct workqueue_struct *wq, const struct workqueue_attrs *attrs);
void rcu_free_wq(struct callback_head *rcu);

// workqueue_affinity.cpp: pods, the unbound mask, parameters.
const struct wq_pod_type *wqattrs_pod_type(const struct workqueue_attrs *attrs);
void wq_calc_pod_cpumask(struct workqueue_attrs *attrs, int cpu, int cpu_going_down);
void wq_update_pod(struct workqueue_struct *wq, int cpu, int hotplug_cpu, bool online);
void init_pod_type(struct wq_pod_type *pt, bool (*cpus_share_pod)(int, int));
void restrict_unbound_cpumask(const char *name, const struct cpumask *mask);
int workqueue_unbound_cpus_setup(char *str);
extern struct cpumask wq_cmdline_cpumask;
extern const char *const wq_affn_names[WQ_AFFN_NR_TYPES];
int parse_affn_scope(const char *val);

// workqueue_sysfs.cpp: the attribute files' contents.
ssize_t wq_per_cpu_show(struct workqueue_struct *wq, char *buf);
ssize_t wq_max_active_show(struct workqueue_struct *wq, char *buf);
ssize_t wq_max_active_store(struct workqueue_struct *wq, const char *buf, size_t count);
ssize_t wq_nice_show(struct workqueue_struct *wq, char *buf);
ssize_t wq_nice_store(struct workqueue_struct *wq, const char *buf, size_t count);
ssize_t wq_cpumask_show(struct workqueue_struct *wq, char *buf);
ssize_t wq_cpumask_store(struct workqueue_struct *wq, const char *buf, size_t count);
ssize_t wq_affn_scope_show(struct workqueue_struct *wq, char *buf);
ssize_t wq_affn_scope_store(struct workqueue_struct *wq, const char *buf, size_t count);
ssize_t wq_affinity_strict_show(struct workqueue_struct *wq, char *buf);
ssize_t wq_affinity_strict_store(struct workqueue_struct *wq, const char *buf, size_t count);
ssize_t wq_unbound_cpumask_show(char *buf);
ssize_t wq_unbound_cpumask_store(const char *buf, size_t count);
int workqueue_sysfs_register(struct workqueue_struct *wq);
void workqueue_sysfs_unregister(struct workqueue_struct *wq);

// workqueue_show.cpp: diagnostics.
void show_pwq(struct pool_workqueue *pwq);
