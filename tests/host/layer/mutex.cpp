// Mutexes for host tests: threads spin (yielding) on the owner word. Tests
// need not set `current`, so a thread without a task owns the lock through a
// per-thread token of the same alignment.
#include <norix/mutex.h>
#include <norix/sched.h>
#include <norix/bottom_half.h>
#include <thread>

// No softirqs run on the host: the bottom-half lock forms only count.
__attribute__((weak)) void local_bh_disable(void) {}
__attribute__((weak)) void local_bh_enable(void) {}

static long host_mutex_owner()
{
    alignas(8) static thread_local char token;
    return current ? (long)current : (long)&token;
}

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
    return atomic_long_try_cmpxchg_acquire(&lock->owner, &unlocked, host_mutex_owner());
}

void mutex_lock(struct mutex *lock)
{
    while (!mutex_trylock(lock))
        std::this_thread::yield();
}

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
    if (atomic_long_read(&lock->owner) != host_mutex_owner())
        abort(); // unlocking a mutex this thread does not hold
    atomic_long_set_release(&lock->owner, 0);
}
