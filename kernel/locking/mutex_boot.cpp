// Mutexes while the boot task is the only task: nobody can sleep, so a
// contended lock can only be held by another CPU's code and is waited for by
// spinning. The owner word keeps its meaning (task address above the flag
// bits) so mutex_is_locked and the callers' assertions behave as they will
// with the sleeping lock.
#include <norix/bug.h>
#include <norix/mutex.h>
#include <norix/sched.h>

void __mutex_init(struct mutex *lock, const char *, struct lock_class_key *)
{
    atomic_long_set(&lock->owner, 0);
    raw_spin_lock_init(&lock->wait_lock);
    atomic_set(&lock->osq.tail, 0);
    INIT_LIST_HEAD(&lock->wait_list);
}

int mutex_trylock(struct mutex *lock)
{
    long unlocked = 0;
    return atomic_long_try_cmpxchg_acquire(&lock->owner, &unlocked, (long)current);
}

void mutex_lock(struct mutex *lock)
{
    // The boot task taking a lock it already holds would wait forever.
    WARN_ON_ONCE((unsigned long)atomic_long_read(&lock->owner) == (unsigned long)current);
    while (!mutex_trylock(lock))
        cpu_relax();
}

// No signal can be pending for the boot task, so these always get the lock.
int mutex_lock_interruptible(struct mutex *lock)
{
    mutex_lock(lock);
    return 0;
}

int mutex_lock_killable(struct mutex *lock)
{
    mutex_lock(lock);
    return 0;
}

void mutex_unlock(struct mutex *lock)
{
    WARN_ON_ONCE((unsigned long)atomic_long_read(&lock->owner) != (unsigned long)current);
    atomic_long_set_release(&lock->owner, 0);
}
