// The line-discipline semaphore: a reader-writer lock whose waits time
// out, with writers preferred at every wake-up. The count holds the
// active holders in its low 16 bits; each waiting or writing task adds
// the wait bias.
#include <norix/tty_ldisc.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/list.h>
#include <norix/bug.h>

#define LDSEM_ACTIVE_MASK 0xffff
#define LDSEM_UNLOCKED 0
#define LDSEM_ACTIVE_BIAS 1
#define LDSEM_WAIT_BIAS (-0x10000)
#define LDSEM_READ_BIAS LDSEM_ACTIVE_BIAS
#define LDSEM_WRITE_BIAS (LDSEM_WAIT_BIAS + LDSEM_ACTIVE_BIAS)

struct ldsem_waiter {
    struct list_head list;
    struct task_struct *task;
};

void __init_ldsem(struct ld_semaphore *sem, const char *name)
{
    atomic_set(&sem->count, LDSEM_UNLOCKED);
    sem->wait_readers = 0;
    raw_spin_lock_init(&sem->wait_lock);
    INIT_LIST_HEAD(&sem->read_wait);
    INIT_LIST_HEAD(&sem->write_wait);
}

static void __ldsem_wake_readers(struct ld_semaphore *sem)
{
    struct ldsem_waiter *waiter, *next;
    int adjust = sem->wait_readers * (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);
    int count = atomic_add_return(adjust, &sem->count);

    // A writer got in first: take the grant back.
    do {
        if (count > 0)
            break;
        if (atomic_try_cmpxchg(&sem->count, &count, count - adjust))
            return;
    } while (1);

    list_for_each_entry_safe(waiter, next, &sem->read_wait, list) {
        struct task_struct *tsk = waiter->task;
        smp_store_release(&waiter->task, (struct task_struct *)nullptr);
        wake_up_process(tsk);
        put_task_struct(tsk);
    }
    INIT_LIST_HEAD(&sem->read_wait);
    sem->wait_readers = 0;
}

static inline int writer_trylock(struct ld_semaphore *sem)
{
    int count = atomic_add_return(LDSEM_ACTIVE_BIAS, &sem->count);
    do {
        if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS)
            return 1;
        if (atomic_try_cmpxchg(&sem->count, &count, count - LDSEM_ACTIVE_BIAS))
            return 0;
    } while (1);
}

static void __ldsem_wake_writer(struct ld_semaphore *sem)
{
    struct ldsem_waiter *waiter = list_entry(sem->write_wait.next, struct ldsem_waiter, list);
    wake_up_process(waiter->task);
}

// Writers first; readers only when no writer waits.
static void __ldsem_wake(struct ld_semaphore *sem)
{
    if (!list_empty(&sem->write_wait))
        __ldsem_wake_writer(sem);
    else if (!list_empty(&sem->read_wait))
        __ldsem_wake_readers(sem);
}

static void ldsem_wake(struct ld_semaphore *sem)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->wait_lock, flags);
    __ldsem_wake(sem);
    raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
}

static struct ld_semaphore *down_read_failed(struct ld_semaphore *sem, int count, long timeout)
{
    struct ldsem_waiter waiter;
    int adjust = -LDSEM_ACTIVE_BIAS + LDSEM_WAIT_BIAS;

    raw_spin_lock_irq(&sem->wait_lock);
    // Turn the attempt into a wait, unless the lock became free meanwhile.
    do {
        if (atomic_try_cmpxchg(&sem->count, &count, count + adjust)) {
            count += adjust;
            break;
        }
        if (count > 0) {
            raw_spin_unlock_irq(&sem->wait_lock);
            return sem;
        }
    } while (1);

    list_add_tail(&waiter.list, &sem->read_wait);
    sem->wait_readers++;
    waiter.task = current;
    get_task_struct(current);

    if ((count & LDSEM_ACTIVE_MASK) == 0)
        __ldsem_wake(sem);

    set_current_state(TASK_UNINTERRUPTIBLE);
    raw_spin_unlock_irq(&sem->wait_lock);

    for (;;) {
        if (!smp_load_acquire(&waiter.task))
            break;
        if (!timeout)
            break;
        timeout = schedule_timeout(timeout);
        set_current_state(TASK_UNINTERRUPTIBLE);
    }
    __set_current_state(TASK_RUNNING);

    if (!timeout) {
        // Granted after all while the timeout expired: keep it.
        raw_spin_lock_irq(&sem->wait_lock);
        if (waiter.task) {
            atomic_add(-LDSEM_WAIT_BIAS, &sem->count);
            sem->wait_readers--;
            list_del(&waiter.list);
            raw_spin_unlock_irq(&sem->wait_lock);
            put_task_struct(waiter.task);
            return nullptr;
        }
        raw_spin_unlock_irq(&sem->wait_lock);
    }
    return sem;
}

static struct ld_semaphore *down_write_failed(struct ld_semaphore *sem, int count, long timeout)
{
    struct ldsem_waiter waiter;
    int adjust = -LDSEM_ACTIVE_BIAS;
    int locked = 0;

    raw_spin_lock_irq(&sem->wait_lock);
    do {
        if (atomic_try_cmpxchg(&sem->count, &count, count + adjust))
            break;
        if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) {
            raw_spin_unlock_irq(&sem->wait_lock);
            return sem;
        }
    } while (1);

    list_add_tail(&waiter.list, &sem->write_wait);
    waiter.task = current;

    set_current_state(TASK_UNINTERRUPTIBLE);
    for (;;) {
        if (!timeout)
            break;
        raw_spin_unlock_irq(&sem->wait_lock);
        timeout = schedule_timeout(timeout);
        raw_spin_lock_irq(&sem->wait_lock);
        set_current_state(TASK_UNINTERRUPTIBLE);
        locked = writer_trylock(sem);
        if (locked)
            break;
    }

    if (!locked)
        atomic_add(-LDSEM_WAIT_BIAS, &sem->count);
    list_del(&waiter.list);

    // A timed-out writer that was the last one lets the waiting readers in.
    if (!locked && list_empty(&sem->write_wait))
        __ldsem_wake_readers(sem);

    raw_spin_unlock_irq(&sem->wait_lock);
    __set_current_state(TASK_RUNNING);

    if (!locked)
        return nullptr;
    return sem;
}

int ldsem_down_read(struct ld_semaphore *sem, long timeout)
{
    int count = atomic_add_return(LDSEM_READ_BIAS, &sem->count);
    if (count <= 0) {
        if (!down_read_failed(sem, count, timeout))
            return 0;
    }
    return 1;
}

int ldsem_down_read_trylock(struct ld_semaphore *sem)
{
    int count = atomic_read(&sem->count);
    while (count >= 0) {
        if (atomic_try_cmpxchg(&sem->count, &count, count + LDSEM_READ_BIAS))
            return 1;
    }
    return 0;
}

int ldsem_down_write(struct ld_semaphore *sem, long timeout)
{
    int count = atomic_add_return(LDSEM_WRITE_BIAS, &sem->count);
    if ((count & LDSEM_ACTIVE_MASK) != LDSEM_ACTIVE_BIAS) {
        if (!down_write_failed(sem, count, timeout))
            return 0;
    }
    return 1;
}

int ldsem_down_write_trylock(struct ld_semaphore *sem)
{
    int count = atomic_read(&sem->count);
    while ((count & LDSEM_ACTIVE_MASK) == 0) {
        if (atomic_try_cmpxchg(&sem->count, &count, count + LDSEM_WRITE_BIAS))
            return 1;
    }
    return 0;
}

void ldsem_up_read(struct ld_semaphore *sem)
{
    int count = atomic_add_return(-LDSEM_READ_BIAS, &sem->count);
    if (count < 0 && (count & LDSEM_ACTIVE_MASK) == 0)
        ldsem_wake(sem);
}

void ldsem_up_write(struct ld_semaphore *sem)
{
    int count = atomic_add_return(-LDSEM_WRITE_BIAS, &sem->count);
    if (count < 0)
        ldsem_wake(sem);
}
