// Asynchronous function calls on the unbound system workqueue, ordered by
// cookie so that callers can wait for everything scheduled before a point.
#include <norix/async.h>
#include <norix/atomic.h>
#include <norix/ktime.h>
#include <norix/timekeeping.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/pid.h>
#include <norix/slab.h>
#include <norix/spinlock.h>
#include <norix/wait.h>
#include <norix/workqueue.h>
#include "workqueue_internal.h"

// Beyond this many outstanding calls new ones run at once.
static constexpr int MAX_WORK = 32768;
static constexpr async_cookie_t ASYNC_COOKIE_MAX = ~0ULL;

static async_cookie_t next_cookie = 1;
static LIST_HEAD(async_global_pending);
static struct async_domain async_dfl_domain = { .pending = LIST_HEAD_INIT(async_dfl_domain.pending), .registered = 1 };
static DEFINE_SPINLOCK(async_lock);
static DECLARE_WAIT_QUEUE_HEAD(async_done);
static atomic_t entry_count;

struct async_entry {
    struct list_head domain_list;
    struct list_head global_list;
    struct work_struct work;
    async_cookie_t cookie;
    async_func_t func;
    void *data;
    struct async_domain *domain;
};

static async_cookie_t lowest_in_progress(struct async_domain *domain)
{
    struct async_entry *first = nullptr;
    async_cookie_t ret = ASYNC_COOKIE_MAX;
    unsigned long flags;

    spin_lock_irqsave(&async_lock, flags);
    if (domain) {
        if (!list_empty(&domain->pending))
            first = list_first_entry(&domain->pending, struct async_entry, domain_list);
    } else {
        if (!list_empty(&async_global_pending))
            first = list_first_entry(&async_global_pending, struct async_entry, global_list);
    }
    if (first)
        ret = first->cookie;
    spin_unlock_irqrestore(&async_lock, flags);
    return ret;
}

static void async_run_entry_fn(struct work_struct *work)
{
    struct async_entry *entry = container_of(work, struct async_entry, work);
    unsigned long flags;

    pr_debug("calling  %lli_%pS @ %i\n", (long long)entry->cookie, entry->func, task_pid_nr(current));
    ktime_t calltime = ktime_get();
    entry->func(entry->data, entry->cookie);
    pr_debug("initcall %lli_%pS returned after %lld usecs\n", (long long)entry->cookie, entry->func,
             (long long)((ktime_get() - calltime) >> 10));

    spin_lock_irqsave(&async_lock, flags);
    list_del_init(&entry->domain_list);
    list_del_init(&entry->global_list);
    kfree(entry);
    atomic_dec(&entry_count);
    spin_unlock_irqrestore(&async_lock, flags);

    wake_up_all(&async_done);
}

static async_cookie_t __async_schedule_node_domain(async_func_t func, void *data, int node,
                                                   struct async_domain *domain, struct async_entry *entry)
{
    unsigned long flags;
    async_cookie_t newcookie;

    INIT_LIST_HEAD(&entry->domain_list);
    INIT_LIST_HEAD(&entry->global_list);
    INIT_WORK(&entry->work, async_run_entry_fn);
    entry->func = func;
    entry->data = data;
    entry->domain = domain;

    spin_lock_irqsave(&async_lock, flags);
    newcookie = entry->cookie = next_cookie++;
    list_add_tail(&entry->domain_list, &domain->pending);
    if (domain->registered)
        list_add_tail(&entry->global_list, &async_global_pending);
    atomic_inc(&entry_count);
    spin_unlock_irqrestore(&async_lock, flags);

    queue_work_node(node, system_unbound_wq, &entry->work);
    return newcookie;
}

async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node, struct async_domain *domain)
{
    auto *entry = static_cast<struct async_entry *>(kzalloc(sizeof(struct async_entry), GFP_ATOMIC));

    // Short of memory or overloaded: run the call here and now.
    if (!entry || atomic_read(&entry_count) > MAX_WORK) {
        kfree(entry);
        unsigned long flags;
        spin_lock_irqsave(&async_lock, flags);
        async_cookie_t newcookie = next_cookie++;
        spin_unlock_irqrestore(&async_lock, flags);
        func(data, newcookie);
        return newcookie;
    }
    return __async_schedule_node_domain(func, data, node, domain, entry);
}

async_cookie_t async_schedule_node(async_func_t func, void *data, int node)
{
    return async_schedule_node_domain(func, data, node, &async_dfl_domain);
}

bool async_schedule_dev_nocall(async_func_t func, struct device *dev)
{
    auto *entry = static_cast<struct async_entry *>(kzalloc(sizeof(struct async_entry), GFP_KERNEL));
    if (!entry || atomic_read(&entry_count) > MAX_WORK) {
        kfree(entry);
        return false;
    }
    __async_schedule_node_domain(func, dev, -1, &async_dfl_domain, entry);
    return true;
}

void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain)
{
    pr_debug("async_waiting @ %i\n", task_pid_nr(current));
    ktime_t starttime = ktime_get();
    wait_event(async_done, lowest_in_progress(domain) >= cookie);
    pr_debug("async_continuing @ %i after %lli usec\n", task_pid_nr(current),
             (long long)((ktime_get() - starttime) >> 10));
}

void async_synchronize_cookie(async_cookie_t cookie)
{
    async_synchronize_cookie_domain(cookie, &async_dfl_domain);
}

void async_synchronize_full(void) { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr); }

void async_synchronize_full_domain(struct async_domain *domain)
{
    async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

bool current_is_async(void)
{
    struct worker *worker = current_wq_worker();
    return worker && worker->current_func == async_run_entry_fn;
}
