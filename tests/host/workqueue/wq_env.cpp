// The workqueue engine's neighbours over host threads. A kernel thread is a
// host thread playing a task_struct: it waits (in the layer's schedule())
// until woken, then plays the first CPU it was bound to and runs its
// function. Timers are armed into a list that the test fires.
#include "wq_env.h"

#include <norix/cpumask.h>
#include <norix/kthread.h>
#include <norix/sched.h>
#include <norix/string.h>
#include <norix/timer.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <norix/jiffies.h>
#include <norix/sprintf.h>
#include <host/current.h>
#include <host/layer.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace {

struct host_kthread {
    struct task_struct task{};
    int (*threadfn)(void *) = nullptr;
    void *data = nullptr;
    std::atomic<bool> should_stop{ false };
    std::atomic<bool> exited{ false };
    std::atomic<int> cpu{ 0 };
    int result = 0;
};

std::atomic<int> kthreads_created;
// Every thread's task stays allocated and listed: stale pointers to a
// worker that exited are still read by tests.
std::mutex &kthreads_lock = *new std::mutex;
std::vector<host_kthread *> &kthreads = *new std::vector<host_kthread *>;
std::atomic<int> kthread_fail_err;

host_kthread *host_kthread_of(struct task_struct *t) { return static_cast<host_kthread *>(t->worker_private); }

} // namespace

int host_kthreads_created() { return kthreads_created; }
void host_fail_kthreads(int err) { kthread_fail_err = err; }

bool host_wait_for(const std::function<bool()> &cond)
{
    for (int i = 0; i < 10000; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

void host_wq_cpus()
{
    for (unsigned int cpu = 0; cpu < 2; cpu++) {
        set_cpu_possible(cpu, true);
        set_cpu_present(cpu, true);
        set_cpu_online(cpu, true);
        set_cpu_active(cpu, true);
    }
}

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char namefmt[],
                                           ...)
{
    if (int err = kthread_fail_err.load())
        return static_cast<struct task_struct *>(ERR_PTR(err));

    auto *k = new host_kthread;
    va_list args;
    va_start(args, namefmt);
    std::vsnprintf(k->task.comm, sizeof(k->task.comm), namefmt, args);
    va_end(args);
    k->task.flags = PF_KTHREAD;
    k->task.pid = 1000 + kthreads_created++;
    k->task.worker_private = k;
    k->task.__state = TASK_UNINTERRUPTIBLE;
    k->task.cpus_ptr = &k->task.cpus_mask;
    cpumask_setall(&k->task.cpus_mask);
    k->threadfn = threadfn;
    k->data = data;
    {
        std::lock_guard<std::mutex> g(kthreads_lock);
        kthreads.push_back(k);
    }

    std::thread([k] {
        host_current_task = &k->task;
        schedule(); // until the creator wakes it
        host_set_cpu(k->cpu);
        k->result = k->threadfn(k->data);
        k->exited = true;
    }).detach();
    return &k->task;
}

void kthread_bind_mask(struct task_struct *p, const struct cpumask *mask)
{
    host_kthread_of(p)->cpu = cpumask_first(mask);
    cpumask_copy(&p->cpus_mask, mask);
}

void kthread_set_per_cpu(struct task_struct *k, int cpu) {}

int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask)
{
    cpumask_copy(&p->cpus_mask, new_mask);
    return 0;
}

void *kthread_data(struct task_struct *k) { return host_kthread_of(k)->data; }
void *kthread_probe_data(struct task_struct *k) { return (k->flags & PF_KTHREAD) ? host_kthread_of(k)->data : nullptr; }

bool kthread_should_stop(void) { return host_kthread_of(current)->should_stop; }

int kthread_stop(struct task_struct *k)
{
    host_kthread *hk = host_kthread_of(k);
    hk->should_stop = true;
    wake_up_process(k);
    host_wait_for([hk] { return hk->exited.load(); });
    return hk->result;
}

void set_user_nice(struct task_struct *p, long nice) { p->static_prio = 120 + (int)nice; }
void __set_task_comm(struct task_struct *tsk, const char *from, bool exec)
{
    std::snprintf(tsk->comm, sizeof(tsk->comm), "%s", from);
}

// The kthread worker releasing links: one host thread running items in
// order.
// Never destroyed: the worker thread still waits on them at exit.
namespace {
std::mutex &release_lock = *new std::mutex;
std::condition_variable &release_cv = *new std::condition_variable;
std::deque<struct kthread_work *> &release_queue = *new std::deque<struct kthread_work *>;
int release_running;
} // namespace

struct kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...)
{
    static struct kthread_worker worker;
    std::thread([] {
        for (;;) {
            struct kthread_work *work;
            {
                std::unique_lock<std::mutex> g(release_lock);
                release_cv.wait(g, [] { return !release_queue.empty(); });
                work = release_queue.front();
                release_queue.pop_front();
                release_running++;
            }
            INIT_LIST_HEAD(&work->node);
            work->func(work);
            {
                std::lock_guard<std::mutex> g(release_lock);
                release_running--;
            }
            release_cv.notify_all();
        }
    }).detach();
    return &worker;
}

bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work)
{
    std::lock_guard<std::mutex> g(release_lock);
    release_queue.push_back(work);
    release_cv.notify_all();
    return true;
}

void host_flush_release_worker()
{
    std::unique_lock<std::mutex> g(release_lock);
    release_cv.wait(g, [] { return release_queue.empty() && !release_running; });
}

void kthread_flush_worker(struct kthread_worker *worker) { host_flush_release_worker(); }

// Timers.
namespace {
std::mutex timer_lock;
std::list<struct timer_list *> armed;

void arm(struct timer_list *t)
{
    std::lock_guard<std::mutex> g(timer_lock);
    if (!timer_pending(t)) {
        armed.push_back(t);
        t->entry.pprev = &t->entry.next;
    }
}

bool disarm(struct timer_list *t)
{
    std::lock_guard<std::mutex> g(timer_lock);
    if (!timer_pending(t))
        return false;
    armed.remove(t);
    t->entry.pprev = nullptr;
    return true;
}
} // namespace

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags, const char *name,
                    struct lock_class_key *key)
{
    timer->entry.pprev = nullptr;
    timer->entry.next = nullptr;
    timer->function = func;
    timer->flags = flags;
}

void add_timer(struct timer_list *timer) { arm(timer); }
void add_timer_on(struct timer_list *timer, int cpu) { arm(timer); }
int mod_timer(struct timer_list *timer, unsigned long expires)
{
    bool was = disarm(timer);
    timer->expires = expires;
    arm(timer);
    return was;
}
int timer_delete(struct timer_list *timer) { return disarm(timer); }
int timer_delete_sync(struct timer_list *timer) { return disarm(timer); }

int host_pending_timers()
{
    std::lock_guard<std::mutex> g(timer_lock);
    return (int)armed.size();
}

void host_fire_timers(bool all)
{
    std::vector<struct timer_list *> due;
    {
        std::lock_guard<std::mutex> g(timer_lock);
        for (auto it = armed.begin(); it != armed.end();) {
            if (all || !time_before(jiffies, (*it)->expires)) {
                (*it)->entry.pprev = nullptr;
                due.push_back(*it);
                it = armed.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto *t : due) {
        unsigned long flags;
        local_irq_save(flags);
        t->function(t);
        local_irq_restore(flags);
    }
}

long schedule_timeout_interruptible(long timeout)
{
    __set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}

void cpus_read_lock(void) {}
void cpus_read_unlock(void) {}
int cpu_to_node(int cpu) { return 0; }
bool cpus_share_cache(int this_cpu, int that_cpu) { return true; }
enum hk_type { HK_TYPE_DOMAIN, HK_TYPE_WQ };
const struct cpumask *housekeeping_cpumask(enum hk_type type) { return cpu_possible_mask; }
long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
    std::memcpy(dst, src, size);
    return 0;
}
void __printk_safe_enter(void) {}
void __printk_safe_exit(void) {}

// What calibrate_delay would have found: 250 BogoMIPS.
unsigned long loops_per_jiffy = 1250000;
