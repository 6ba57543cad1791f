// Kernel threads. A creator queues a request and wakes kthreadd, which
// forks the thread; the new thread reports back and sleeps until its
// creator wakes, binds or stops it. Park and stop are flags in the thread's
// struct kthread that the thread tests at its own safe points.
#include <norix/kthread.h>
#include <norix/completion.h>
#include <norix/sched/task.h>
#include <norix/cpumask.h>
#include <norix/slab.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <norix/preempt.h>
#include <norix/bitops.h>
#include <norix/bug.h>
#include <norix/errno.h>
#include <norix/memblock.h>

// Scheduler calls made for kernel threads.
void sched_set_normal(struct task_struct *p, int nice);
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask);

static DEFINE_SPINLOCK(kthread_create_lock);
static LIST_HEAD(kthread_create_list);
struct task_struct *kthreadd_task;

struct kthread_create_info {
    char *full_name;
    int (*threadfn)(void *data);
    void *data;
    int node;
    struct task_struct *result;
    // The creator's completion; whoever gives up first exchanges it to
    // null, and whoever then finds it null frees the request.
    struct completion *done;
    struct list_head list;
};

enum KTHREAD_BITS {
    KTHREAD_IS_PER_CPU = 0,
    KTHREAD_SHOULD_STOP,
    KTHREAD_SHOULD_PARK,
};

struct kthread {
    unsigned long flags;
    unsigned int cpu;
    int result;
    int (*threadfn)(void *);
    void *data;
    struct completion parked;
    struct completion exited; // the task's vfork_done: its exit completes it
    struct cgroup_subsys_state *blkcg_css;
    char *full_name; // comm holds only its first 15 characters
};

static inline struct kthread *to_kthread(struct task_struct *k)
{
    WARN_ON(!(k->flags & PF_KTHREAD));
    return static_cast<struct kthread *>(k->worker_private);
}

// For tasks that may not be kernel threads at all.
static inline struct kthread *__to_kthread(struct task_struct *p)
{
    return (p->flags & PF_KTHREAD) ? static_cast<struct kthread *>(p->worker_private) : nullptr;
}

void get_kthread_comm(char *buf, size_t buf_size, struct task_struct *tsk)
{
    struct kthread *kthread = to_kthread(tsk);

    if (!kthread || !kthread->full_name) {
        strscpy_pad(buf, tsk->comm, buf_size);
        return;
    }
    strscpy_pad(buf, kthread->full_name, buf_size);
}

bool set_kthread_struct(struct task_struct *p)
{
    if (WARN_ON_ONCE(to_kthread(p)))
        return false;

    auto *kthread = static_cast<struct kthread *>(kzalloc(sizeof(struct kthread), GFP_KERNEL));
    if (!kthread)
        return false;

    init_completion(&kthread->exited);
    init_completion(&kthread->parked);
    p->vfork_done = &kthread->exited;
    p->worker_private = kthread;
    return true;
}

void free_kthread_struct(struct task_struct *k)
{
    struct kthread *kthread = to_kthread(k);
    if (!kthread)
        return;
    WARN_ON_ONCE(kthread->blkcg_css);
    k->worker_private = nullptr;
    kfree(kthread->full_name);
    kfree(kthread);
}

bool kthread_should_stop(void) { return test_bit(KTHREAD_SHOULD_STOP, &to_kthread(current)->flags); }

static bool __kthread_should_park(struct task_struct *k)
{
    return test_bit(KTHREAD_SHOULD_PARK, &to_kthread(k)->flags);
}

bool kthread_should_park(void) { return __kthread_should_park(current); }

bool kthread_should_stop_or_park(void)
{
    struct kthread *self = __to_kthread(current);
    if (!self)
        return false;
    return READ_ONCE(self->flags) & ((1UL << KTHREAD_SHOULD_STOP) | (1UL << KTHREAD_SHOULD_PARK));
}

// Nothing is ever frozen: there is no freezer yet.
bool kthread_freezable_should_stop(bool *was_frozen)
{
    if (was_frozen)
        *was_frozen = false;
    return kthread_should_stop();
}

void *kthread_func(struct task_struct *task)
{
    struct kthread *kthread = __to_kthread(task);
    return kthread ? reinterpret_cast<void *>(kthread->threadfn) : nullptr;
}

void *kthread_data(struct task_struct *task) { return to_kthread(task)->data; }

void *kthread_probe_data(struct task_struct *task)
{
    struct kthread *kthread = __to_kthread(task);
    return kthread ? READ_ONCE(kthread->data) : nullptr;
}

static void __kthread_parkme(struct kthread *self)
{
    for (;;) {
        // Set under pi_lock so that a concurrent wake-up cannot overwrite
        // it; only kthread_unpark ends the parked state.
        unsigned long flags;
        raw_spin_lock_irqsave(&current->pi_lock, flags);
        WRITE_ONCE(current->__state, TASK_PARKED);
        raw_spin_unlock_irqrestore(&current->pi_lock, flags);
        smp_mb();
        if (!test_bit(KTHREAD_SHOULD_PARK, &self->flags))
            break;

        // The parker must not see the completion before we are off the CPU
        // for good.
        preempt_disable();
        complete(&self->parked);
        schedule_preempt_disabled();
        preempt_enable();
    }
    __set_current_state(TASK_RUNNING);
}

void kthread_parkme(void) { __kthread_parkme(to_kthread(current)); }

[[noreturn]] void kthread_exit(long result)
{
    struct kthread *kthread = to_kthread(current);
    kthread->result = (int)result;
    kthread_do_exit(0);
}

[[noreturn]] void kthread_complete_and_exit(struct completion *comp, long code)
{
    if (comp)
        complete(comp);
    kthread_exit(code);
}

// The first code of every kernel thread.
static int kthread(void *_create)
{
    auto *create = static_cast<struct kthread_create_info *>(_create);
    int (*threadfn)(void *data) = create->threadfn;
    void *data = create->data;
    struct kthread *self = to_kthread(current);
    int ret;

    struct completion *done = __atomic_exchange_n(&create->done, nullptr, __ATOMIC_SEQ_CST);
    if (!done) {
        // The creator gave up while kthreadd forked us.
        kfree(create->full_name);
        kfree(create);
        kthread_exit(-EINTR);
    }

    self->full_name = create->full_name;
    self->threadfn = threadfn;
    self->data = data;

    // Nothing inherited from kthreadd.
    sched_set_normal(current, 0);
    set_cpus_allowed_ptr(current, cpu_possible_mask);

    __set_current_state(TASK_UNINTERRUPTIBLE);
    create->result = current;
    // The creator may free `create` as soon as it sees the completion.
    preempt_disable();
    complete(done);
    schedule_preempt_disabled();
    preempt_enable();

    ret = -EINTR;
    if (!test_bit(KTHREAD_SHOULD_STOP, &self->flags)) {
        __kthread_parkme(self);
        ret = threadfn(data);
    }
    kthread_exit(ret);
}

int tsk_fork_get_node(struct task_struct *tsk) { return NUMA_NO_NODE; }

static void create_kthread(struct kthread_create_info *create)
{
    int pid = kernel_thread(kthread, create, create->full_name, CLONE_FS | CLONE_FILES | SIGCHLD);
    if (pid < 0) {
        struct completion *done = __atomic_exchange_n(&create->done, nullptr, __ATOMIC_SEQ_CST);
        kfree(create->full_name);
        if (!done) {
            kfree(create);
            return;
        }
        create->result = (struct task_struct *)ERR_PTR(pid);
        complete(done);
    }
}

static __printf(4, 0) struct task_struct *__kthread_create_on_node(int (*threadfn)(void *data), void *data,
                                                                  int node, const char namefmt[], va_list args)
{
    DECLARE_COMPLETION_ONSTACK(done);
    struct task_struct *task;

    // Until start-up has made kthreadd nobody would ever serve the request.
    if (unlikely(!kthreadd_task))
        return (struct task_struct *)ERR_PTR(-EAGAIN);
    auto *create = static_cast<struct kthread_create_info *>(kmalloc(sizeof(struct kthread_create_info), GFP_KERNEL));

    if (!create)
        return (struct task_struct *)ERR_PTR(-ENOMEM);
    create->threadfn = threadfn;
    create->data = data;
    create->node = node;
    create->done = &done;
    create->full_name = kvasprintf(GFP_KERNEL, namefmt, args);
    if (!create->full_name) {
        task = (struct task_struct *)ERR_PTR(-ENOMEM);
        goto free_create;
    }

    spin_lock(&kthread_create_lock);
    list_add_tail(&create->list, &kthread_create_list);
    spin_unlock(&kthread_create_lock);

    wake_up_process(kthreadd_task);

    // Killed while waiting: leave the request to kthreadd or the new
    // thread, unless one of them already took `done`, in which case it
    // completes it shortly.
    if (unlikely(wait_for_completion_killable(&done))) {
        if (__atomic_exchange_n(&create->done, nullptr, __ATOMIC_SEQ_CST))
            return (struct task_struct *)ERR_PTR(-EINTR);
        wait_for_completion(&done);
    }
    task = create->result;
free_create:
    kfree(create);
    return task;
}

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                           const char namefmt[], ...)
{
    va_list args;
    va_start(args, namefmt);
    struct task_struct *task = __kthread_create_on_node(threadfn, data, node, namefmt, args);
    va_end(args);
    return task;
}

static void __kthread_bind_mask(struct task_struct *p, const struct cpumask *mask, unsigned int state)
{
    if (!wait_task_inactive(p, state)) {
        WARN_ON(1);
        return;
    }
    // Under pi_lock: nothing may wake it onto another CPU meanwhile.
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    do_set_cpus_allowed(p, mask);
    p->flags |= PF_NO_SETAFFINITY;
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

static void __kthread_bind(struct task_struct *p, unsigned int cpu, unsigned int state)
{
    __kthread_bind_mask(p, cpumask_of(cpu), state);
}

void kthread_bind_mask(struct task_struct *p, const struct cpumask *mask)
{
    __kthread_bind_mask(p, mask, TASK_UNINTERRUPTIBLE);
}

void kthread_bind(struct task_struct *p, unsigned int cpu) { __kthread_bind(p, cpu, TASK_UNINTERRUPTIBLE); }

struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
                                          const char *namefmt)
{
    struct task_struct *p = kthread_create_on_node(threadfn, data, NUMA_NO_NODE, namefmt, cpu);
    if (IS_ERR(p))
        return p;
    kthread_bind(p, cpu);
    // Kept for rebinding on unpark.
    to_kthread(p)->cpu = cpu;
    return p;
}

void kthread_set_per_cpu(struct task_struct *k, int cpu)
{
    struct kthread *kthread = to_kthread(k);
    if (!kthread)
        return;

    WARN_ON_ONCE(!(k->flags & PF_NO_SETAFFINITY));

    if (cpu < 0) {
        clear_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
        return;
    }
    kthread->cpu = cpu;
    set_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
}

bool kthread_is_per_cpu(struct task_struct *p)
{
    struct kthread *kthread = __to_kthread(p);
    return kthread && test_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
}

void kthread_unpark(struct task_struct *k)
{
    struct kthread *kthread = to_kthread(k);

    // Not asked to park: nothing to undo.
    if (!test_bit(KTHREAD_SHOULD_PARK, &kthread->flags))
        return;

    // A per-CPU thread goes back to its CPU, which may have been away.
    if (test_bit(KTHREAD_IS_PER_CPU, &kthread->flags))
        __kthread_bind(k, kthread->cpu, TASK_PARKED);

    clear_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
    // Only a parked thread is woken: any other sleep is not ours to end.
    wake_up_state(k, TASK_PARKED);
}

int kthread_park(struct task_struct *k)
{
    struct kthread *kthread = to_kthread(k);

    if (WARN_ON(k->flags & PF_EXITING))
        return -ENOSYS;
    if (WARN_ON_ONCE(test_bit(KTHREAD_SHOULD_PARK, &kthread->flags)))
        return -EBUSY;

    set_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
    if (k != current) {
        wake_up_process(k);
        wait_for_completion(&kthread->parked);
        // It completed with preemption off just before it slept: it is off
        // the CPU, parked, once wait_task_inactive agrees.
        WARN_ON_ONCE(!wait_task_inactive(k, TASK_PARKED));
    }
    return 0;
}

int kthread_stop(struct task_struct *k)
{
    get_task_struct(k);
    struct kthread *kthread = to_kthread(k);
    set_bit(KTHREAD_SHOULD_STOP, &kthread->flags);
    kthread_unpark(k);
    // Interruptible waits of the thread end too.
    __atomic_fetch_or(&k->thread_info.flags, 1UL << TIF_NOTIFY_SIGNAL, __ATOMIC_SEQ_CST);
    wake_up_process(k);
    wait_for_completion(&kthread->exited);
    int ret = kthread->result;
    put_task_struct(k);
    return ret;
}

int kthread_stop_put(struct task_struct *k)
{
    int ret = kthread_stop(k);
    put_task_struct(k);
    return ret;
}

int kthreadd(void *unused)
{
    struct task_struct *tsk = current;

    strscpy_pad(tsk->comm, "kthreadd", sizeof(tsk->comm));
    set_cpus_allowed_ptr(tsk, cpu_possible_mask);
    current->flags |= PF_NOFREEZE;

    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (list_empty(&kthread_create_list))
            schedule();
        __set_current_state(TASK_RUNNING);

        spin_lock(&kthread_create_lock);
        while (!list_empty(&kthread_create_list)) {
            struct kthread_create_info *create =
                list_entry(kthread_create_list.next, struct kthread_create_info, list);
            list_del_init(&create->list);
            spin_unlock(&kthread_create_lock);

            create_kthread(create);

            spin_lock(&kthread_create_lock);
        }
        spin_unlock(&kthread_create_lock);
    }
    return 0;
}

// Kernel threads have no address space of their own to lend out until
// address spaces exist; these keep the calls' checks.
void kthread_use_mm(struct mm_struct *mm)
{
    WARN_ON_ONCE(!(current->flags & PF_KTHREAD));
    WARN_ON_ONCE(current->mm);
    task_lock(current);
    current->active_mm = mm;
    current->mm = mm;
    task_unlock(current);
}

void kthread_unuse_mm(struct mm_struct *mm)
{
    WARN_ON_ONCE(!(current->flags & PF_KTHREAD));
    WARN_ON_ONCE(!current->mm);
    task_lock(current);
    current->mm = nullptr;
    task_unlock(current);
}

void kthread_associate_blkcg(struct cgroup_subsys_state *css)
{
    if (!(current->flags & PF_KTHREAD))
        return;
    struct kthread *kthread = to_kthread(current);
    if (!kthread)
        return;
    kthread->blkcg_css = css;
}

struct cgroup_subsys_state *kthread_blkcg(void)
{
    struct kthread *kthread = __to_kthread(current);
    return kthread ? kthread->blkcg_css : nullptr;
}

// ---- Kthread workers ----

// A marker queued behind the items a flush waits for.
struct kthread_flush_work {
    struct kthread_work work;
    struct completion done;
};

static void kthread_flush_work_fn(struct kthread_work *work)
{
    struct kthread_flush_work *fwork = container_of(work, struct kthread_flush_work, work);
    complete(&fwork->done);
}

void __kthread_init_worker(struct kthread_worker *worker, const char *name, struct lock_class_key *key)
{
    *worker = {};
    raw_spin_lock_init(&worker->lock);
    INIT_LIST_HEAD(&worker->work_list);
    INIT_LIST_HEAD(&worker->delayed_work_list);
}

int kthread_worker_fn(void *worker_ptr)
{
    auto *worker = static_cast<struct kthread_worker *>(worker_ptr);
    struct kthread_work *work;

    WARN_ON(worker->task && worker->task != current);
    worker->task = current;

repeat:
    // The barrier pairs with kthread_stop's flag and wake-up.
    set_current_state(TASK_INTERRUPTIBLE);

    if (kthread_should_stop()) {
        __set_current_state(TASK_RUNNING);
        raw_spin_lock_irq(&worker->lock);
        worker->task = nullptr;
        raw_spin_unlock_irq(&worker->lock);
        return 0;
    }

    work = nullptr;
    raw_spin_lock_irq(&worker->lock);
    if (!list_empty(&worker->work_list)) {
        work = list_first_entry(&worker->work_list, struct kthread_work, node);
        list_del_init(&work->node);
    }
    worker->current_work = work;
    raw_spin_unlock_irq(&worker->lock);

    if (work) {
        kthread_work_func_t func = work->func;
        __set_current_state(TASK_RUNNING);
        // The item may be freed by its own function.
        func(work);
    } else {
        schedule();
    }
    goto repeat;
}

static __printf(3, 0) struct kthread_worker *__kthread_create_worker(int cpu, unsigned int flags,
                                                                     const char namefmt[], va_list args)
{
    auto *worker = static_cast<struct kthread_worker *>(kzalloc(sizeof(struct kthread_worker), GFP_KERNEL));
    struct task_struct *task;
    int node = NUMA_NO_NODE;

    if (!worker)
        return (struct kthread_worker *)ERR_PTR(-ENOMEM);
    kthread_init_worker(worker);

    if (cpu >= 0)
        node = NUMA_NO_NODE;
    task = __kthread_create_on_node(kthread_worker_fn, worker, node, namefmt, args);
    if (IS_ERR(task)) {
        kfree(worker);
        return (struct kthread_worker *)task;
    }
    if (cpu >= 0)
        kthread_bind(task, cpu);

    worker->flags = flags;
    worker->task = task;
    wake_up_process(task);
    return worker;
}

struct kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...)
{
    va_list args;
    va_start(args, namefmt);
    struct kthread_worker *worker = __kthread_create_worker(-1, flags, namefmt, args);
    va_end(args);
    return worker;
}

struct kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char namefmt[], ...)
{
    va_list args;
    va_start(args, namefmt);
    struct kthread_worker *worker = __kthread_create_worker(cpu, flags, namefmt, args);
    va_end(args);
    return worker;
}

static inline bool queuing_blocked(struct kthread_worker *worker, struct kthread_work *work)
{
    return !list_empty(&work->node) || work->canceling;
}

static void kthread_insert_work_sanity_check(struct kthread_worker *worker, struct kthread_work *work)
{
    WARN_ON_ONCE(!list_empty(&work->node));
    // One item, one worker.
    WARN_ON_ONCE(work->worker && work->worker != worker);
}

static void kthread_insert_work(struct kthread_worker *worker, struct kthread_work *work, struct list_head *pos)
{
    kthread_insert_work_sanity_check(worker, work);
    list_add_tail(&work->node, pos);
    work->worker = worker;
    if (!worker->current_work && likely(worker->task))
        wake_up_process(worker->task);
}

bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work)
{
    bool ret = false;
    unsigned long flags;

    raw_spin_lock_irqsave(&worker->lock, flags);
    if (!queuing_blocked(worker, work)) {
        kthread_insert_work(worker, work, &worker->work_list);
        ret = true;
    }
    raw_spin_unlock_irqrestore(&worker->lock, flags);
    return ret;
}

void kthread_delayed_work_timer_fn(struct timer_list *t)
{
    struct kthread_delayed_work *dwork = from_timer(dwork, t, timer);
    struct kthread_work *work = &dwork->work;
    struct kthread_worker *worker = work->worker;
    unsigned long flags;

    if (WARN_ON_ONCE(!worker))
        return;

    raw_spin_lock_irqsave(&worker->lock, flags);
    WARN_ON_ONCE(work->worker != worker);
    WARN_ON_ONCE(list_empty(&work->node));
    list_del_init(&work->node);
    // A cancel in progress owns the item now.
    if (!work->canceling)
        kthread_insert_work(worker, work, &worker->work_list);
    raw_spin_unlock_irqrestore(&worker->lock, flags);
}

static void __kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
                                         unsigned long delay)
{
    struct timer_list *timer = &dwork->timer;
    struct kthread_work *work = &dwork->work;

    WARN_ON_ONCE(timer->function != kthread_delayed_work_timer_fn);

    if (!delay) {
        kthread_insert_work(worker, work, &worker->work_list);
        return;
    }

    kthread_insert_work_sanity_check(worker, work);
    list_add(&work->node, &worker->delayed_work_list);
    work->worker = worker;
    timer->expires = jiffies + delay;
    add_timer(timer);
}

bool kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
                                unsigned long delay)
{
    struct kthread_work *work = &dwork->work;
    unsigned long flags;
    bool ret = false;

    raw_spin_lock_irqsave(&worker->lock, flags);
    if (!queuing_blocked(worker, work)) {
        __kthread_queue_delayed_work(worker, dwork, delay);
        ret = true;
    }
    raw_spin_unlock_irqrestore(&worker->lock, flags);
    return ret;
}

void kthread_flush_work(struct kthread_work *work)
{
    struct kthread_flush_work fwork;
    kthread_init_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);
    struct kthread_worker *worker = work->worker;
    bool noop = false;

    if (!worker)
        return;

    raw_spin_lock_irq(&worker->lock);
    WARN_ON_ONCE(work->worker != worker);

    if (!list_empty(&work->node))
        kthread_insert_work(worker, &fwork.work, work->node.next);
    else if (worker->current_work == work)
        kthread_insert_work(worker, &fwork.work, worker->work_list.next);
    else
        noop = true;
    raw_spin_unlock_irq(&worker->lock);

    if (!noop)
        wait_for_completion(&fwork.done);
}

// Stops the delay timer of an item. The lock is dropped around the
// synchronous delete, which would otherwise wait for a timer function that
// waits for the lock; `canceling` keeps the item from being queued
// meanwhile. Returns with the lock held again.
static void kthread_cancel_delayed_work_timer(struct kthread_work *work, unsigned long *flags)
{
    struct kthread_delayed_work *dwork = container_of(work, struct kthread_delayed_work, work);
    struct kthread_worker *worker = work->worker;

    work->canceling++;
    raw_spin_unlock_irqrestore(&worker->lock, *flags);
    timer_delete_sync(&dwork->timer);
    raw_spin_lock_irqsave(&worker->lock, *flags);
    work->canceling--;
}

// Takes the item off whatever list it is on; true if it was queued.
static bool __kthread_cancel_work(struct kthread_work *work)
{
    if (!list_empty(&work->node)) {
        list_del_init(&work->node);
        return true;
    }
    return false;
}

bool kthread_mod_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
                              unsigned long delay)
{
    struct kthread_work *work = &dwork->work;
    unsigned long flags;
    int ret;

    raw_spin_lock_irqsave(&worker->lock, flags);

    // Never queued: queue it now.
    if (!work->worker) {
        ret = false;
        goto fast_queue;
    }

    WARN_ON_ONCE(work->worker != worker);

    kthread_cancel_delayed_work_timer(work, &flags);
    // Another canceller is at work: it decides what happens to the item.
    if (work->canceling) {
        ret = true;
        goto out;
    }
    ret = __kthread_cancel_work(work);

fast_queue:
    __kthread_queue_delayed_work(worker, dwork, delay);
out:
    raw_spin_unlock_irqrestore(&worker->lock, flags);
    return ret;
}

static bool __kthread_cancel_work_sync(struct kthread_work *work, bool is_dwork)
{
    struct kthread_worker *worker = work->worker;
    unsigned long flags;
    bool ret = false;

    if (!worker)
        goto out;

    raw_spin_lock_irqsave(&worker->lock, flags);
    WARN_ON_ONCE(work->worker != worker);

    if (is_dwork)
        kthread_cancel_delayed_work_timer(work, &flags);

    ret = __kthread_cancel_work(work);

    if (worker->current_work != work)
        goto out_fast;

    // Running now: wait for it with queueing blocked.
    work->canceling++;
    raw_spin_unlock_irqrestore(&worker->lock, flags);
    kthread_flush_work(work);
    raw_spin_lock_irqsave(&worker->lock, flags);
    work->canceling--;

out_fast:
    raw_spin_unlock_irqrestore(&worker->lock, flags);
out:
    return ret;
}

bool kthread_cancel_work_sync(struct kthread_work *work) { return __kthread_cancel_work_sync(work, false); }

bool kthread_cancel_delayed_work_sync(struct kthread_delayed_work *dwork)
{
    return __kthread_cancel_work_sync(&dwork->work, true);
}

void kthread_flush_worker(struct kthread_worker *worker)
{
    struct kthread_flush_work fwork;
    kthread_init_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);

    kthread_queue_work(worker, &fwork.work);
    wait_for_completion(&fwork.done);
}

void kthread_destroy_worker(struct kthread_worker *worker)
{
    struct task_struct *task = worker->task;
    if (WARN_ON(!task))
        return;

    kthread_flush_worker(worker);
    kthread_stop(task);
    WARN_ON(!list_empty(&worker->delayed_work_list));
    WARN_ON(!list_empty(&worker->work_list));
    kfree(worker);
}
