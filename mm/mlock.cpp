// Memory locking: locked areas keep their pages resident on the
// unevictable list, and locked shared memory is counted per user.
#include <norix/mm.h>
#include <norix/swap.h>
#include <norix/capability.h>
#include <norix/user_namespace.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/spinlock.h>
#include "vma_internal.h"

static DEFINE_SPINLOCK(shmlock_user_lock);

bool user_shm_lock(size_t size, struct ucounts *ucounts)
{
    unsigned long lock_limit, locked;
    long memlock;
    bool allowed = false;

    locked = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    lock_limit = rlimit(RLIMIT_MEMLOCK);
    if (lock_limit != RLIM_INFINITY)
        lock_limit >>= PAGE_SHIFT;
    spin_lock(&shmlock_user_lock);
    memlock = inc_rlimit_ucounts(ucounts, UCOUNT_RLIMIT_MEMLOCK, (long)locked);
    if ((memlock == LONG_MAX || (unsigned long)memlock > lock_limit) && !capable(CAP_IPC_LOCK)) {
        dec_rlimit_ucounts(ucounts, UCOUNT_RLIMIT_MEMLOCK, (long)locked);
        goto out;
    }
    if (!get_ucounts(ucounts)) {
        dec_rlimit_ucounts(ucounts, UCOUNT_RLIMIT_MEMLOCK, (long)locked);
        goto out;
    }
    allowed = true;
out:
    spin_unlock(&shmlock_user_lock);
    return allowed;
}

void user_shm_unlock(size_t size, struct ucounts *ucounts)
{
    spin_lock(&shmlock_user_lock);
    dec_rlimit_ucounts(ucounts, UCOUNT_RLIMIT_MEMLOCK, (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT));
    spin_unlock(&shmlock_user_lock);
    put_ucounts(ucounts);
}
