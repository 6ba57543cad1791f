#pragma once
// A reader-writer semaphore whose readers, while no writer is about, only
// bump a per-CPU counter. The CPU-hotplug lock is one.
#include <norix/atomic.h>
#include <norix/percpu.h>
#include <norix/preempt.h>
#include <norix/irqflags.h>
#include <norix/rcu_sync.h>
#include <norix/rcuwait.h>
#include <norix/wait.h>

struct percpu_rw_semaphore {
    struct rcu_sync rss;
    unsigned int *read_count; // per-CPU; only the sum over all CPUs means anything
    struct rcuwait writer;
    wait_queue_head_t waiters;
    atomic_t block;
};

#define __DEFINE_PERCPU_RWSEM(name, is_static)                                                                  \
    static DEFINE_PER_CPU(unsigned int, __percpu_rwsem_rc_##name);                                           \
    is_static struct percpu_rw_semaphore name = {                                                            \
        .rss = __RCU_SYNC_INITIALIZER(name.rss),                                                             \
        .read_count = &__percpu_rwsem_rc_##name,                                                             \
        .writer = __RCUWAIT_INITIALIZER(name.writer),                                                        \
        .waiters = __WAIT_QUEUE_HEAD_INITIALIZER(name.waiters),                                              \
        .block = ATOMIC_INIT(0),                                                                             \
    }
#define DEFINE_PERCPU_RWSEM(name) __DEFINE_PERCPU_RWSEM(name, )
#define DEFINE_STATIC_PERCPU_RWSEM(name) __DEFINE_PERCPU_RWSEM(name, static)

int __percpu_init_rwsem(struct percpu_rw_semaphore *sem, const char *name, struct lock_class_key *key);
#define percpu_init_rwsem(sem) __percpu_init_rwsem(sem, #sem, nullptr)
void percpu_free_rwsem(struct percpu_rw_semaphore *sem);

bool __percpu_down_read(struct percpu_rw_semaphore *sem, bool try_);
void percpu_down_write(struct percpu_rw_semaphore *sem);
void percpu_up_write(struct percpu_rw_semaphore *sem);
bool percpu_is_read_locked(struct percpu_rw_semaphore *sem);

// The counter's read-modify-write must not be split by an interrupt on
// this CPU whose handler takes the lock too.
static inline void __percpu_read_count_add(struct percpu_rw_semaphore *sem, int val)
{
    unsigned long flags;
    local_irq_save(flags);
    *this_cpu_ptr(sem->read_count) += val;
    local_irq_restore(flags);
}

static inline void percpu_down_read(struct percpu_rw_semaphore *sem)
{
    preempt_disable();
    if (likely(rcu_sync_is_idle(&sem->rss)))
        __percpu_read_count_add(sem, 1);
    else
        __percpu_down_read(sem, false);
    preempt_enable();
}

static inline bool percpu_down_read_trylock(struct percpu_rw_semaphore *sem)
{
    bool ret = true;
    preempt_disable();
    if (likely(rcu_sync_is_idle(&sem->rss)))
        __percpu_read_count_add(sem, 1);
    else
        ret = __percpu_down_read(sem, true);
    preempt_enable();
    return ret;
}

static inline void percpu_up_read(struct percpu_rw_semaphore *sem)
{
    preempt_disable();
    if (likely(rcu_sync_is_idle(&sem->rss))) {
        __percpu_read_count_add(sem, -1);
    } else {
        // Pairs with the writer's barrier after it set `block`: the writer
        // either sees this decrement in its sum or is woken after it.
        smp_mb();
        __percpu_read_count_add(sem, -1);
        rcuwait_wake_up(&sem->writer);
    }
    preempt_enable();
}
