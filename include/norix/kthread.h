#pragma once
// Kernel threads: tasks that run only kernel code, all forked by kthreadd
// on request, which sleep after creation until woken, bound or stopped.
// Also the kthread worker: one thread running queued work items in order.
#include <norix/types.h>
#include <norix/list.h>
#include <norix/spinlock.h>
#include <norix/timer.h>
#include <norix/cpumask.h>
#include <norix/err.h>
#include <norix/sched.h>

struct task_struct;
struct mm_struct;
struct cgroup_subsys_state;

__printf(4, 5) struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                                          const char namefmt[], ...);
#define kthread_create(threadfn, data, namefmt, ...) \
    kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)

struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
                                          const char *namefmt);

// Creates the thread and wakes it: it runs threadfn at once.
#define kthread_run(threadfn, data, namefmt, ...)                                     \
    ({                                                                                \
        struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
        if (!IS_ERR(__k))                                                             \
            wake_up_process(__k);                                                     \
        __k;                                                                          \
    })

bool set_kthread_struct(struct task_struct *p);
void free_kthread_struct(struct task_struct *k);

void kthread_bind(struct task_struct *k, unsigned int cpu);
void kthread_bind_mask(struct task_struct *k, const struct cpumask *mask);
void kthread_set_per_cpu(struct task_struct *k, int cpu);
bool kthread_is_per_cpu(struct task_struct *k);
int kthread_stop(struct task_struct *k);
int kthread_stop_put(struct task_struct *k);
bool kthread_should_stop(void);
bool kthread_should_park(void);
bool kthread_should_stop_or_park(void);
bool kthread_freezable_should_stop(bool *was_frozen);
void *kthread_func(struct task_struct *k);
void *kthread_data(struct task_struct *k);
void *kthread_probe_data(struct task_struct *k);
int kthread_park(struct task_struct *k);
void kthread_unpark(struct task_struct *k);
void kthread_parkme(void);
[[noreturn]] void kthread_exit(long result);
[[noreturn]] void kthread_complete_and_exit(struct completion *comp, long code);
void get_kthread_comm(char *buf, size_t buf_size, struct task_struct *tsk);
int tsk_fork_get_node(struct task_struct *tsk);

void kthread_use_mm(struct mm_struct *mm);
void kthread_unuse_mm(struct mm_struct *mm);
void kthread_associate_blkcg(struct cgroup_subsys_state *css);
struct cgroup_subsys_state *kthread_blkcg(void);

int kthreadd(void *unused);
extern struct task_struct *kthreadd_task;

// Kthread workers.
enum {
    KTW_FREEZABLE = 1 << 0, // the worker thread may be frozen
};

struct kthread_work;
typedef void (*kthread_work_func_t)(struct kthread_work *work);

struct kthread_worker {
    unsigned int flags;
    raw_spinlock_t lock; // taken with interrupts off: the delay timer takes it too
    struct list_head work_list;         // ready items, in order
    struct list_head delayed_work_list; // items whose timer runs
    struct task_struct *task;
    struct kthread_work *current_work;
};

struct kthread_work {
    struct list_head node; // empty while not queued
    kthread_work_func_t func;
    struct kthread_worker *worker; // the worker it was last queued on
    int canceling;                 // non-zero: cannot be queued
};

struct kthread_delayed_work {
    struct kthread_work work;
    struct timer_list timer;
};

void __kthread_init_worker(struct kthread_worker *worker, const char *name, struct lock_class_key *key);
#define kthread_init_worker(worker) __kthread_init_worker((worker), "(" #worker ")->lock", nullptr)

static inline void kthread_init_work(struct kthread_work *work, kthread_work_func_t fn)
{
    *work = {};
    INIT_LIST_HEAD(&work->node);
    work->func = fn;
}

void kthread_delayed_work_timer_fn(struct timer_list *t);

static inline void kthread_init_delayed_work(struct kthread_delayed_work *dwork, kthread_work_func_t fn)
{
    kthread_init_work(&dwork->work, fn);
    timer_setup(&dwork->timer, kthread_delayed_work_timer_fn, TIMER_F_IRQSAFE);
}

int kthread_worker_fn(void *worker_ptr);

__printf(2, 3) struct kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...);
__printf(3, 4) struct kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags,
                                                                   const char namefmt[], ...);

bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work);
bool kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
                                unsigned long delay);
bool kthread_mod_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
                              unsigned long delay);
void kthread_flush_work(struct kthread_work *work);
void kthread_flush_worker(struct kthread_worker *worker);
bool kthread_cancel_work_sync(struct kthread_work *work);
bool kthread_cancel_delayed_work_sync(struct kthread_delayed_work *dwork);
void kthread_destroy_worker(struct kthread_worker *worker);

// Scheduler calls that kernel-thread users make: a real-time FIFO policy at
// the default priority, and the allowed CPUs.
void sched_set_fifo(struct task_struct *p);
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
