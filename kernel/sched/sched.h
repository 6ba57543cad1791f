#pragma once
// The scheduler's internal types: the per-CPU run queue, the scheduling
// class table, and the run-queue locking and clock helpers.
#include <norix/sched.h>
#include <norix/sched/rt.h>
#include <norix/percpu.h>
#include <norix/list.h>
#include <norix/bitmap.h>
#include <norix/atomic.h>
#include <norix/irqflags.h>
#include <norix/preempt.h>
#include <norix/smp.h>
#include <norix/bug.h>
#include <norix/jiffies.h>
#include <norix/rbtree_types.h>
#include <norix/stop_machine.h>
#include <norix/plist.h>
#include <norix/rcuwait.h>
#include <asm/processor.h>

struct rq;
struct rq_flags;

// The scheduler's own text: the functions in which a task sleeps, so that
// stack walkers can skip them when reporting where a task waits.
#ifdef __NORIX_HOST__
#define __sched __section("norix_sched_text") noinline
#else
#define __sched __section(".sched.text") noinline
#endif
// The boot task's sleeps before it enters the idle loop (boot.cpp).
void schedule_boot_task(void);
void __balance_callbacks(struct rq *rq);

// Enqueue flags.
#define ENQUEUE_WAKEUP 0x01
#define ENQUEUE_RESTORE 0x02 // put back after a change made while dequeued
#define ENQUEUE_MOVE 0x04    // priority or group changed
#define ENQUEUE_NOCLOCK 0x08 // the caller updated the clock
#define ENQUEUE_HEAD 0x10
#define ENQUEUE_REPLENISH 0x20
#define ENQUEUE_MIGRATED 0x40
#define ENQUEUE_INITIAL 0x80
// Dequeue flags.
#define DEQUEUE_SLEEP 0x01
#define DEQUEUE_SAVE 0x02 // will be put back with ENQUEUE_RESTORE
#define DEQUEUE_MOVE 0x04
#define DEQUEUE_NOCLOCK 0x08

// clock_update_flags bits.
#define RQCF_REQ_SKIP 0x01
#define RQCF_ACT_SKIP 0x02
#define RQCF_UPDATED 0x04

// Schedule modes.
#define SM_NONE 0
#define SM_PREEMPT 1
#define SM_YIELD 2 // the running task yields: its class hears of it under the switch's lock

// A class's pick_next_task may ask the schedule path to take the full path.
#define RETRY_TASK ((struct task_struct *)-1UL)

struct rq_flags {
    unsigned long flags; // interrupt state saved by task_rq_lock
};

// A callback queued under the run-queue lock, run before the lock is next
// released at the end of a switch. Queued entries have next set; the list
// ends at NULL.
struct balance_callback {
    struct balance_callback *next;
    void (*func)(struct rq *rq);
};

// An affinity change in progress (affinity.cpp). user_mask is installed
// as the task's user_cpus_ptr with SCA_USER, and the old one handed back.
struct affinity_context {
    const struct cpumask *new_mask;
    struct cpumask *user_mask;
    unsigned int flags;
};
#define SCA_CHECK 0x01
#define SCA_MIGRATE_DISABLE 0x02
#define SCA_MIGRATE_ENABLE 0x04
#define SCA_USER 0x08

// The operations of one scheduling class. A NULL slot means "not provided".
// `rank` orders the classes: a lower rank is a higher class.
struct sched_class {
    int rank;
    void (*enqueue_task)(struct rq *rq, struct task_struct *p, int flags);
    void (*dequeue_task)(struct rq *rq, struct task_struct *p, int flags);
    void (*yield_task)(struct rq *rq);
    bool (*yield_to_task)(struct rq *rq, struct task_struct *p);
    void (*check_preempt_curr)(struct rq *rq, struct task_struct *p, int flags);
    struct task_struct *(*pick_next_task)(struct rq *rq);
    void (*put_prev_task)(struct rq *rq, struct task_struct *p);
    void (*set_next_task)(struct rq *rq, struct task_struct *p, bool first);
    int (*balance)(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
    int (*select_task_rq)(struct task_struct *p, int task_cpu, int flags);
    struct task_struct *(*pick_task)(struct rq *rq);
    void (*migrate_task_rq)(struct task_struct *p, int new_cpu);
    void (*task_woken)(struct rq *this_rq, struct task_struct *task);
    void (*set_cpus_allowed)(struct task_struct *p, struct affinity_context *ctx);
    void (*rq_online)(struct rq *rq);
    void (*rq_offline)(struct rq *rq);
    struct rq *(*find_lock_rq)(struct task_struct *p, struct rq *rq);
    void (*task_tick)(struct rq *rq, struct task_struct *p, int queued);
    void (*task_fork)(struct task_struct *p);
    void (*task_dead)(struct task_struct *p);
    void (*switched_from)(struct rq *this_rq, struct task_struct *task);
    void (*switched_to)(struct rq *this_rq, struct task_struct *task);
    void (*prio_changed)(struct rq *this_rq, struct task_struct *task, int oldprio);
    unsigned int (*get_rr_interval)(struct rq *rq, struct task_struct *task);
    void (*update_curr)(struct rq *rq);
    void (*task_change_group)(struct task_struct *p);
};

extern const struct sched_class stop_sched_class;
extern const struct sched_class dl_sched_class;
extern const struct sched_class rt_sched_class;
extern const struct sched_class fair_sched_class;
extern const struct sched_class idle_sched_class;

// The classes from highest to lowest.
extern const struct sched_class *const sched_classes[5];
#define __sched_class_highest (&sched_classes[0])
#define __sched_class_lowest (&sched_classes[5])

// Walk the classes from `from` down to, excluding, `to` (both table slots).
#define for_class_range(class, from, to)                                                     \
    for (const struct sched_class *const *class##_slot = (from);                            \
         class##_slot < (to) && ((class) = *class##_slot, true); class##_slot++)
#define for_each_class(class) for_class_range(class, __sched_class_highest, __sched_class_lowest)

static inline const struct sched_class *const *sched_class_slot(const struct sched_class *c)
{
    return &sched_classes[c->rank];
}
static inline bool sched_class_above(const struct sched_class *a, const struct sched_class *b)
{
    return a->rank < b->rank;
}

// One queue of fair entities, ordered for the EEVDF pick (eevdf.cpp).
// Virtual times are kept relative to min_vruntime in the sums, so that they
// fit in 64 bits.
struct cfs_rq {
    struct load_weight load; // all queued entities, curr included
    unsigned int nr_running;
    unsigned int h_nr_running; // fair tasks queued here and below
    unsigned int idle_nr_running;
    unsigned int idle_h_nr_running;
    s64 avg_vruntime; // sum of (vruntime - min_vruntime) * weight over the tree
    u64 avg_load;     // sum of weights over the tree
    u64 exec_clock;
    u64 min_vruntime;
    u64 min_vruntime_copy; // for lock-free readers on this 32-bit machine
    struct rb_root_cached tasks_timeline;
    struct sched_entity *curr; // running; never in the tree
    struct sched_entity *next;
    struct sched_avg avg __aligned(64);
    u64 last_update_time_copy;
    // Load of entities that left without this queue's lock (wake-up
    // migration, death), taken off at the next update.
    struct {
        raw_spinlock_t lock;
        int nr;
        unsigned long load_avg;
        unsigned long util_avg;
        unsigned long runnable_avg;
    } removed;
    unsigned long tg_load_avg_contrib;
    long propagate;
    long prop_runnable_sum;
    unsigned long h_load;
    u64 last_h_load_update;
    struct sched_entity *h_load_next;
    struct rq *rq;
    int on_list;
    struct list_head leaf_cfs_rq_list;
    struct task_group *tg;
    int throttled;
    int throttle_count;
    u64 throttled_clock_pelt;
    u64 throttled_clock_pelt_time;
    u64 throttled_pelt_idle, throttled_pelt_idle_copy;
};

// The real-time queue: one FIFO list per priority and a bitmap of the
// non-empty ones (bit MAX_RT_PRIO is a delimiter for the search).
struct rt_prio_array {
    DECLARE_BITMAP(bitmap, MAX_RT_PRIO + 1);
    struct list_head queue[MAX_RT_PRIO];
};

struct rt_rq {
    struct rt_prio_array active;
    unsigned int rt_nr_running;
    unsigned int rr_nr_running;
    struct {
        int curr; // best queued priority, MAX_RT_PRIO - 1 when none
        int next; // best pushable priority
    } highest_prio;
    unsigned int rt_nr_migratory;
    unsigned int rt_nr_total;
    int overloaded;
    struct plist_head pushable_tasks;
    int rt_queued; // rt_nr_running is counted in the run queue's nr_running
    int rt_throttled;
    u64 rt_time;
    u64 rt_runtime;
    raw_spinlock_t rt_runtime_lock;
};

// The deadline queue; the deadline class queues nothing in this kernel.
struct dl_rq {
    unsigned int dl_nr_running;
    u64 running_bw;
};

struct rq {
    raw_spinlock_t __lock;
    unsigned int nr_running;
    unsigned int ttwu_pending; // remote wake-ups queued for this CPU
    u64 nr_switches;
    struct cfs_rq cfs;
    struct rt_rq rt;
    struct dl_rq dl;
    unsigned int nr_uninterruptible;
    struct task_struct *curr;
    struct task_struct *idle;
    struct task_struct *stop;
    unsigned long next_balance;
    struct mm_struct *prev_mm; // borrowed address space to drop after the switch
    unsigned int clock_update_flags;
    u64 clock;
    u64 clock_task;
    u64 clock_pelt;
    unsigned long lost_idle_time;
    u64 clock_pelt_idle, clock_idle;
    u64 clock_pelt_idle_copy, clock_idle_copy;
    // The load-tracking signals of the real-time and deadline classes and
    // of the capacity lost to thermal capping (pelt.cpp).
    struct sched_avg avg_rt;
    struct sched_avg avg_dl;
    struct sched_avg avg_thermal;
    atomic_t nr_iowait;
    unsigned long cpu_capacity, cpu_capacity_orig;
    struct balance_callback *balance_callback;
    unsigned char idle_balance;
    int cpu;
    int online;
    struct list_head cfs_tasks; // fair tasks queued here
    u64 idle_stamp, avg_idle;
    unsigned long wake_stamp;
    u64 wake_avg_idle, max_idle_balance_cost;
    unsigned long calc_load_update;
    long calc_load_active;
    u64 hrtick_time; // absolute expiry of the high-resolution tick, ns
    void *idle_state;
    unsigned int nr_pinned;
    struct rcuwait hotplug_wait; // the hotplug thread waiting for its CPU to empty
    // Fair queues with load left to decay, children before parents;
    // tmp_alone_branch is where a branch whose parent is not yet listed
    // goes (the list head itself when the list is consistent).
    struct list_head leaf_cfs_rq_list;
    struct list_head *tmp_alone_branch;
    int push_busy;
    struct cpu_stop_work push_work;
    struct cpumask scratch_mask;

    // Load balancing (topology.cpp, balance*.cpp, nohz.cpp).
    struct root_domain *rd;
    struct sched_domain *sd; // base of this CPU's domain chain (RCU)
    int active_balance;      // a stopper push is queued (active_balance_work)
    int push_cpu;
    struct cpu_stop_work active_balance_work;
    unsigned long misfit_task_load;
    unsigned int nohz_tick_stopped;
    atomic_t nohz_flags;
    call_single_data_t nohz_csd;
    unsigned int has_blocked_load;
    unsigned long last_blocked_load_update_tick;
    unsigned char nohz_idle_balance;
};

DECLARE_PER_CPU(struct rq, runqueues);

#define cpu_rq(cpu) (&per_cpu(runqueues, (cpu)))
#define this_rq() this_cpu_ptr(&runqueues)
#define task_rq(p) cpu_rq(task_cpu(p))
#define cpu_curr(cpu) (cpu_rq(cpu)->curr)

// The balance_callback head of a CPU that is not active: its function
// pushes the tasks of a CPU going offline away (affinity.cpp).
extern struct balance_callback balance_push_callback;
void balance_push(struct rq *rq);

static inline int task_on_rq_queued(const struct task_struct *p) { return READ_ONCE(p->on_rq) == TASK_ON_RQ_QUEUED; }
static inline int task_on_rq_migrating(const struct task_struct *p)
{
    return READ_ONCE(p->on_rq) == TASK_ON_RQ_MIGRATING;
}
static inline int task_on_cpu(struct rq *rq, const struct task_struct *p) { return p->on_cpu; }
static inline int task_current(struct rq *rq, const struct task_struct *p) { return rq->curr == p; }

// Run-queue locks. They are always taken with interrupts off. Each run
// queue has one lock for good, so these are the plain lock calls.
static inline void raw_spin_rq_lock_nested(struct rq *rq, int subclass) { raw_spin_lock(&rq->__lock); }
static inline void raw_spin_rq_lock(struct rq *rq) { raw_spin_lock(&rq->__lock); }
static inline bool raw_spin_rq_trylock(struct rq *rq) { return raw_spin_trylock(&rq->__lock); }
static inline void raw_spin_rq_unlock(struct rq *rq) { raw_spin_unlock(&rq->__lock); }
static inline void raw_spin_rq_lock_irq(struct rq *rq)
{
    local_irq_disable();
    raw_spin_rq_lock(rq);
}
static inline void raw_spin_rq_unlock_irq(struct rq *rq)
{
    raw_spin_rq_unlock(rq);
    local_irq_enable();
}
static inline unsigned long _raw_spin_rq_lock_irqsave(struct rq *rq)
{
    unsigned long flags;
    local_irq_save(flags);
    raw_spin_rq_lock(rq);
    return flags;
}
#define raw_spin_rq_lock_irqsave(rq, flags) ((flags) = _raw_spin_rq_lock_irqsave(rq))
static inline void raw_spin_rq_unlock_irqrestore(struct rq *rq, unsigned long flags)
{
    raw_spin_rq_unlock(rq);
    local_irq_restore(flags);
}
static inline raw_spinlock_t *__rq_lockp(struct rq *rq) { return &rq->__lock; }
#define lockdep_assert_rq_held(rq) lockdep_assert_held(__rq_lockp(rq))

struct rq *__task_rq_lock(struct task_struct *p, struct rq_flags *rf);
struct rq *task_rq_lock(struct task_struct *p, struct rq_flags *rf);
static inline void __task_rq_unlock(struct rq *rq, struct rq_flags *rf) { raw_spin_rq_unlock(rq); }
static inline void task_rq_unlock(struct rq *rq, struct task_struct *p, struct rq_flags *rf)
{
    raw_spin_rq_unlock(rq);
    raw_spin_unlock_irqrestore(&p->pi_lock, rf->flags);
}
static inline struct rq *this_rq_lock_irq(struct rq_flags *rf)
{
    local_irq_disable();
    struct rq *rq = this_rq();
    raw_spin_rq_lock(rq);
    return rq;
}
void double_rq_lock(struct rq *rq1, struct rq *rq2);
void double_rq_unlock(struct rq *rq1, struct rq *rq2);

// Run-queue clocks (lock held).
void update_rq_clock(struct rq *rq);
static inline u64 rq_clock(struct rq *rq) { return rq->clock; }
static inline u64 rq_clock_task(struct rq *rq) { return rq->clock_task; }
static inline u64 rq_clock_pelt(struct rq *rq) { return rq->clock_pelt - rq->lost_idle_time; }
// Set once the clock is set up; until then the run-queue clocks read 0.
extern int sched_clock_running;
unsigned long long sched_clock(void);
// Both CPUs read one clock: the argument does not matter. Inline, since
// every run-queue clock update reads it.
static inline u64 sched_clock_cpu(int cpu) { return READ_ONCE(sched_clock_running) ? sched_clock() : 0; }

// Generic queueing around the class operations.
void activate_task(struct rq *rq, struct task_struct *p, int flags);
void deactivate_task(struct rq *rq, struct task_struct *p, int flags);
void resched_curr(struct rq *rq);
void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags);
void set_task_cpu(struct task_struct *p, unsigned int new_cpu);
void __sched_fork(unsigned long clone_flags, struct task_struct *p);
void set_load_weight(struct task_struct *p, bool update_load);
unsigned long to_ratio(u64 period, u64 runtime);
void queue_balance_callback(struct rq *rq, struct balance_callback *head, void (*func)(struct rq *rq));
void balance_callbacks(struct rq *rq, struct balance_callback *head);
struct balance_callback *splice_balance_callbacks(struct rq *rq);
void set_cpus_allowed_common(struct task_struct *p, struct affinity_context *ctx);
void migrate_disable_switch(struct rq *rq, struct task_struct *p);
// Whether p may run on cpu now (online, active or not dying as its kind
// requires).
bool is_cpu_allowed(struct task_struct *p, int cpu);

static inline void add_nr_running(struct rq *rq, unsigned int count) { rq->nr_running += count; }
static inline void sub_nr_running(struct rq *rq, unsigned int count) { rq->nr_running -= count; }

static inline void put_prev_task(struct rq *rq, struct task_struct *prev)
{
    WARN_ON_ONCE(rq->curr != prev);
    prev->sched_class->put_prev_task(rq, prev);
}
static inline void set_next_task(struct rq *rq, struct task_struct *next)
{
    next->sched_class->set_next_task(rq, next, false);
}

// The wait-time statistics of sched_info.
void sched_info_enqueue(struct rq *rq, struct task_struct *t);
void sched_info_dequeue(struct rq *rq, struct task_struct *t);

extern const int sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];
#define WEIGHT_IDLEPRIO 3
#define WMULT_IDLEPRIO 0x55555555u

// Class set-up and the fair-class operations the core calls directly.
void init_cfs_rq(struct cfs_rq *cfs_rq);
void init_cfs_rq_leaf_list(struct rq *rq);
void init_rt_rq(struct rt_rq *rt_rq);
void init_dl_rq(struct dl_rq *dl_rq);
struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
struct task_struct *pick_next_task_idle(struct rq *rq);
void do_idle(void);
void sched_selftest(void);
void update_curr_common(struct rq *rq);
extern unsigned int sysctl_sched_base_slice;
extern int sched_rr_timeslice;
#define RR_TIMESLICE (100 * HZ / 1000)

// The architecture's register switch: returns the task switched away from.
extern "C" struct task_struct *__switch_to(struct task_struct *prev, struct thread_info *prev_ti,
                                           struct thread_info *next_ti);

// The EEVDF entity queue (eevdf.cpp).
#define NICE_0_LOAD 1024
enum sched_tunable_scaling {
    SCHED_TUNABLESCALING_NONE,
    SCHED_TUNABLESCALING_LOG,
    SCHED_TUNABLESCALING_LINEAR,
    SCHED_TUNABLESCALING_END,
};
extern enum sched_tunable_scaling sysctl_sched_tunable_scaling;

static inline bool entity_is_task(const struct sched_entity *se) { return !se->my_q; }

u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw);
u64 calc_delta_fair(u64 delta, struct sched_entity *se);
u64 avg_vruntime(struct cfs_rq *cfs_rq);
int entity_eligible(struct cfs_rq *cfs_rq, struct sched_entity *se);
void update_min_vruntime(struct cfs_rq *cfs_rq);
void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
// Puts `in` into the tree in place of `out` when it belongs at the same
// place in the order; returns false, changing nothing, when it does not.
bool __replace_entity(struct cfs_rq *cfs_rq, struct sched_entity *out, struct sched_entity *in);
struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq);
struct sched_entity *__pick_eevdf(struct cfs_rq *cfs_rq);
struct sched_entity *pick_eevdf(struct cfs_rq *cfs_rq);
struct sched_entity *pick_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *curr);
void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags);
void update_entity_lag(struct cfs_rq *cfs_rq, struct sched_entity *se);
// Charges the running entity for the time up to now (the run queue's task
// clock); returns whether it got a new deadline with others queued, so
// that the CPU must reschedule.
bool __update_curr(struct cfs_rq *cfs_rq, u64 now);
// Changes an entity's weight keeping its lag and relative deadline
// meaningful; the caller has charged the running entity up to now.
void reweight_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, unsigned long weight);
void update_sysctl(void);
void sched_init_granularity(void);

// Load balancing, wake-up CPU choice and idle balancing (balance*.cpp,
// nohz.cpp) as the fair class and the core call them.
int newidle_balance(struct rq *this_rq, struct rq_flags *rf);
int select_task_rq_fair_cpu(struct task_struct *p, int prev_cpu, int wake_flags);
void nohz_balance_enter_idle(int cpu);
void nohz_balance_exit_idle(struct rq *rq);
void nohz_csd_func(void *info);
void update_max_interval(void);
void init_sched_balance(void);
void init_rq_balance(struct rq *rq);
void balance_push_set(int cpu, bool on);
