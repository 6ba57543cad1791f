// Host RCU: readers hold a shared lock for the span of their outermost
// read section; a grace period is taking the lock exclusively once, which
// waits out every reader that began before it. Callbacks queue until a
// grace period is forced (host_rcu_flush, synchronize_rcu, rcu_barrier).
#include <norix/rcupdate.h>
#include <norix/rcuwait.h>
#include <norix/slab.h>
#include <host/layer.h>

#include <mutex>
#include <shared_mutex>
#include <vector>

namespace {
std::shared_mutex readers;
std::mutex queue_lock;
std::vector<callback_head *> queue;
thread_local int depth;

void run_callbacks(std::vector<callback_head *> &batch)
{
    for (callback_head *h : batch)
        h->func(h);
}

struct flush_at_exit {
    ~flush_at_exit() { host_rcu_flush(); }
} flusher;
} // namespace

__attribute__((weak)) void rcu_read_lock(void)
{
    if (depth++ == 0)
        readers.lock_shared();
}

__attribute__((weak)) void rcu_read_unlock(void)
{
    if (--depth == 0)
        readers.unlock_shared();
}

__attribute__((weak)) bool rcu_read_lock_held(void) { return depth > 0; }

__attribute__((weak)) void call_rcu(struct callback_head *head, void (*func)(struct callback_head *))
{
    head->func = func;
    std::lock_guard<std::mutex> g(queue_lock);
    queue.push_back(head);
}

__attribute__((weak)) void synchronize_rcu(void)
{
    readers.lock();
    readers.unlock();
}

void host_rcu_flush()
{
    std::vector<callback_head *> batch;
    {
        std::lock_guard<std::mutex> g(queue_lock);
        batch.swap(queue);
    }
    synchronize_rcu();
    run_callbacks(batch);
}

long host_rcu_pending()
{
    std::lock_guard<std::mutex> g(queue_lock);
    return static_cast<long>(queue.size());
}

__attribute__((weak)) void rcu_barrier(void) { host_rcu_flush(); }

static void kvfree_rcu_cb(struct callback_head *head)
{
    // The object's address travels in the head's next field (see below).
    kvfree(reinterpret_cast<void *>(head->next));
}

__attribute__((weak)) void kvfree_call_rcu(struct callback_head *head, void *ptr)
{
    head->next = reinterpret_cast<callback_head *>(ptr);
    call_rcu(head, kvfree_rcu_cb);
}

__attribute__((weak)) void finish_rcuwait(struct rcuwait *w)
{
    WRITE_ONCE(w->task, nullptr);
    __set_current_state(TASK_RUNNING);
}
