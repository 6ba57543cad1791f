// Lock-free updates of a lockref's count while its lock is free. The
// compare-exchange covers the lock half too, so an update never lands while
// someone holds the lock and changes the count under it.
#include <norix/lockref.h>
#include <norix/kernel.h>

namespace {

enum class step { update, fail };

constexpr int lockref_retries = 100;

static inline bool lock_is_free(u64 word)
{
    struct lockref l;
    l.lock_count = word;
    return arch_spin_value_unlocked(l.lock.rlock.raw_lock);
}

// Tries `op` on a copy of the word until the compare-exchange sticks, the
// operation refuses (step::fail), the lock is seen taken or the retry
// budget runs out. Returns true when the lockless path settled the matter;
// *applied tells whether the operation was applied.
template <typename Op>
static inline bool lockref_try(struct lockref *lockref, Op op, bool *applied)
{
    struct lockref old;
    old.lock_count = READ_ONCE(lockref->lock_count);

    for (int retry = lockref_retries; lock_is_free(old.lock_count);) {
        struct lockref n = old;
        if (op(&n.count) == step::fail) {
            *applied = false;
            return true;
        }
        if (__atomic_compare_exchange_n(&lockref->lock_count, &old.lock_count, n.lock_count, false,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            *applied = true;
            return true;
        }
        if (!--retry)
            break;
    }
    return false;
}

} // namespace

void lockref_get(struct lockref *lockref)
{
    bool applied;
    if (lockref_try(lockref, [](int *c) { ++*c; return step::update; }, &applied))
        return;

    spin_lock(&lockref->lock);
    lockref->count++;
    spin_unlock(&lockref->lock);
}

int lockref_get_not_zero(struct lockref *lockref)
{
    bool applied;
    auto op = [](int *c) {
        if (*c <= 0)
            return step::fail;
        ++*c;
        return step::update;
    };
    if (lockref_try(lockref, op, &applied))
        return applied;

    int retval = 0;
    spin_lock(&lockref->lock);
    if (lockref->count > 0) {
        lockref->count++;
        retval = 1;
    }
    spin_unlock(&lockref->lock);
    return retval;
}

int lockref_put_not_zero(struct lockref *lockref)
{
    bool applied;
    auto op = [](int *c) {
        if (*c <= 1)
            return step::fail;
        --*c;
        return step::update;
    };
    if (lockref_try(lockref, op, &applied))
        return applied;

    int retval = 0;
    spin_lock(&lockref->lock);
    if (lockref->count > 1) {
        lockref->count--;
        retval = 1;
    }
    spin_unlock(&lockref->lock);
    return retval;
}

// Lockless only: the new count, or -1 when the count was not positive or
// the lock was busy. Never waits.
int lockref_put_return(struct lockref *lockref)
{
    bool applied;
    int newcount = -1;
    auto op = [&newcount](int *c) {
        if (*c <= 0)
            return step::fail;
        newcount = --*c;
        return step::update;
    };
    if (lockref_try(lockref, op, &applied) && applied)
        return newcount;
    return -1;
}

// 1 when decremented without the lock; 0 with the lock held when this
// would drop the last reference (or the count was already 1 or less).
int lockref_put_or_lock(struct lockref *lockref)
{
    bool applied;
    auto op = [](int *c) {
        if (*c <= 1)
            return step::fail;
        --*c;
        return step::update;
    };
    if (lockref_try(lockref, op, &applied) && applied)
        return 1;

    spin_lock(&lockref->lock);
    if (lockref->count <= 1)
        return 0;
    lockref->count--;
    spin_unlock(&lockref->lock);
    return 1;
}

void lockref_mark_dead(struct lockref *lockref)
{
    BUG_ON(!spin_is_locked(&lockref->lock));
    lockref->count = LOCKREF_DEAD;
}

int lockref_get_not_dead(struct lockref *lockref)
{
    bool applied;
    auto op = [](int *c) {
        if (*c < 0)
            return step::fail;
        ++*c;
        return step::update;
    };
    if (lockref_try(lockref, op, &applied))
        return applied;

    int retval = 0;
    spin_lock(&lockref->lock);
    if (lockref->count >= 0) {
        lockref->count++;
        retval = 1;
    }
    spin_unlock(&lockref->lock);
    return retval;
}
