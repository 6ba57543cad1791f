// Per-CPU reader-writer semaphores: readers count on their own CPU while
// the rcu_sync gate is idle; a writer closes the gate, blocks new readers
// and waits for the sum of the counters to drop to zero. Blocked readers
// and writers queue in FIFO order on one wait queue.
#include <norix/percpu-rwsem.h>
#include <norix/errno.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/smp.h>

int __percpu_init_rwsem(struct percpu_rw_semaphore *sem, const char *name, struct lock_class_key *key)
{
    sem->read_count = alloc_percpu(unsigned int);
    if (unlikely(!sem->read_count))
        return -ENOMEM;
    rcu_sync_init(&sem->rss);
    rcuwait_init(&sem->writer);
    init_waitqueue_head(&sem->waiters);
    atomic_set(&sem->block, 0);
    return 0;
}

void percpu_free_rwsem(struct percpu_rw_semaphore *sem)
{
    // A zero-filled semaphore whose set-up never ran (or failed) has
    // nothing to free.
    if (!sem->read_count)
        return;
    rcu_sync_dtor(&sem->rss);
    free_percpu(sem->read_count);
    sem->read_count = nullptr;
}

static bool __percpu_down_read_trylock(struct percpu_rw_semaphore *sem)
{
    __percpu_read_count_add(sem, 1);
    // Pairs with the writer's barrier between setting `block` and summing
    // the counters: either this reader sees `block`, or the writer counts it.
    smp_mb();
    if (likely(!atomic_read_acquire(&sem->block)))
        return true;
    __percpu_read_count_add(sem, -1);
    // The writer may be summing right now: make it look again.
    rcuwait_wake_up(&sem->writer);
    return false;
}

static bool __percpu_down_write_trylock(struct percpu_rw_semaphore *sem)
{
    if (atomic_read(&sem->block))
        return false;
    return atomic_xchg(&sem->block, 1) == 0;
}

static bool __percpu_rwsem_trylock(struct percpu_rw_semaphore *sem, bool reader)
{
    if (reader) {
        preempt_disable();
        bool ret = __percpu_down_read_trylock(sem);
        preempt_enable();
        return ret;
    }
    return __percpu_down_write_trylock(sem);
}

// Runs from the wake-up walk with the queue's lock held. The waiter is
// handed the lock here, so that a writer arriving later cannot take it in
// between: returning 1 for a failed trylock (or for a writer) ends the walk.
static int percpu_rwsem_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int wake_flags,
                                      void *key)
{
    bool reader = wq_entry->flags & WQ_FLAG_CUSTOM;
    auto *sem = static_cast<struct percpu_rw_semaphore *>(key);
    struct task_struct *p;

    if (!__percpu_rwsem_trylock(sem, reader))
        return 1;

    p = static_cast<struct task_struct *>(wq_entry->private_);
    get_task_struct(p);
    list_del_init(&wq_entry->entry);
    smp_store_release(&wq_entry->private_, nullptr);
    wake_up_process(p);
    put_task_struct(p);
    return !reader;
}

static void percpu_rwsem_wait(struct percpu_rw_semaphore *sem, bool reader)
{
    struct wait_queue_entry wq_entry = {};
    bool wait;

    wq_entry.private_ = current;
    wq_entry.func = percpu_rwsem_wake_function;
    INIT_LIST_HEAD(&wq_entry.entry);

    spin_lock_irq(&sem->waiters.lock);
    // Trying once more under the queue's lock orders this waiter against
    // the wake-up walk: either the lock is free now or the walk finds us.
    wait = !__percpu_rwsem_trylock(sem, reader);
    if (wait) {
        wq_entry.flags |= WQ_FLAG_EXCLUSIVE | (reader ? WQ_FLAG_CUSTOM : 0);
        __add_wait_queue_entry_tail(&sem->waiters, &wq_entry);
    }
    spin_unlock_irq(&sem->waiters.lock);

    while (wait) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!smp_load_acquire(&wq_entry.private_))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

bool __percpu_down_read(struct percpu_rw_semaphore *sem, bool try_)
{
    if (__percpu_down_read_trylock(sem))
        return true;
    if (try_)
        return false;

    preempt_enable();
    percpu_rwsem_wait(sem, true);
    preempt_disable();
    return true;
}

static unsigned int per_cpu_sum(unsigned int *counters)
{
    unsigned int sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += *per_cpu_ptr(counters, cpu);
    return sum;
}

// Readers that incremented after `block` was set see it and back out, so
// once the sum reads zero it stays zero.
static bool readers_active_check(struct percpu_rw_semaphore *sem)
{
    if (per_cpu_sum(sem->read_count) != 0)
        return false;
    smp_mb();
    return true;
}

void percpu_down_write(struct percpu_rw_semaphore *sem)
{
    // From here on every new reader takes the slow path.
    rcu_sync_enter(&sem->rss);

    if (!__percpu_down_write_trylock(sem))
        percpu_rwsem_wait(sem, false);

    // `block` is set: wait for the readers already inside to leave.
    WRITE_ONCE(sem->writer.task, current);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (readers_active_check(sem))
            break;
        schedule();
    }
    WRITE_ONCE(sem->writer.task, nullptr);
    __set_current_state(TASK_RUNNING);
}

void percpu_up_write(struct percpu_rw_semaphore *sem)
{
    atomic_set_release(&sem->block, 0);
    // One exclusive wake-up: the wake function hands the lock to every
    // queued reader up to the first writer, or to that writer alone.
    __wake_up(&sem->waiters, TASK_NORMAL, 1, sem);
    // Readers go back to the fast path once a grace period has passed.
    rcu_sync_exit(&sem->rss);
}

bool percpu_is_read_locked(struct percpu_rw_semaphore *sem)
{
    return per_cpu_sum(sem->read_count) != 0 && !atomic_read(&sem->block);
}
