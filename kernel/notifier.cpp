// Notifier chains. Registration keeps a chain sorted by priority (stable
// for equal priorities) and publishes new links with release ordering, so
// that a reader walking the chain without a lock sees either the old or the
// new list. Removal leaves the removed block's own link intact: a reader
// standing on it continues correctly; the kind's grace period then makes
// the block reusable.
#include <norix/notifier.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/rcupdate.h>

static int notifier_chain_register(struct notifier_block **nl, struct notifier_block *n, bool unique_priority)
{
    while (*nl) {
        if (unlikely(*nl == n)) {
            WARN(1, "notifier callback %ps already registered", n->notifier_call);
            return -EEXIST;
        }
        if (n->priority > (*nl)->priority)
            break;
        if (n->priority == (*nl)->priority && unique_priority)
            return -EBUSY;
        nl = &((*nl)->next);
    }
    n->next = *nl;
    rcu_assign_pointer(*nl, n);
    return 0;
}

static int notifier_chain_unregister(struct notifier_block **nl, struct notifier_block *n)
{
    while (*nl) {
        if (*nl == n) {
            rcu_assign_pointer(*nl, n->next);
            return 0;
        }
        nl = &((*nl)->next);
    }
    return -ENOENT;
}

static int notifier_call_chain(struct notifier_block **nl, unsigned long val, void *v, int nr_to_call, int *nr_calls)
{
    int ret = NOTIFY_DONE;
    struct notifier_block *nb = rcu_dereference_raw(*nl);

    while (nb && nr_to_call) {
        // The callback may unregister its own block.
        struct notifier_block *next_nb = rcu_dereference_raw(nb->next);
        ret = nb->notifier_call(nb, val, v);
        if (nr_calls)
            (*nr_calls)++;
        if (ret & NOTIFY_STOP_MASK)
            break;
        nb = next_nb;
        nr_to_call--;
    }
    return ret;
}

// Calls the chain with val_up; when a callback refuses, the ones before it
// are told val_down (the refusing one is not).
static int notifier_call_chain_robust(struct notifier_block **nl, unsigned long val_up, unsigned long val_down,
                                      void *v)
{
    int ret, nr = 0;
    ret = notifier_call_chain(nl, val_up, v, -1, &nr);
    if (ret & NOTIFY_STOP_MASK)
        notifier_call_chain(nl, val_down, v, nr - 1, nullptr);
    return ret;
}

// Atomic chains.

static int __atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n, bool unique)
{
    guard<spinlock_irqsave> g(&nh->lock);
    return notifier_chain_register(&nh->head, n, unique);
}

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n)
{
    return __atomic_notifier_chain_register(nh, n, false);
}

int atomic_notifier_chain_register_unique_prio(struct atomic_notifier_head *nh, struct notifier_block *n)
{
    return __atomic_notifier_chain_register(nh, n, true);
}

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n)
{
    int ret;
    {
        guard<spinlock_irqsave> g(&nh->lock);
        ret = notifier_chain_unregister(&nh->head, n);
    }
    synchronize_rcu();
    return ret;
}

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
    rcu_read_lock();
    int ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
    rcu_read_unlock();
    return ret;
}

bool atomic_notifier_call_chain_is_empty(struct atomic_notifier_head *nh) { return !rcu_access_pointer(nh->head); }

// Blocking chains. While booting only one thread runs and the scheduler may
// not exist yet, so the chain is changed without its lock.

#ifdef NOTIFIER_HAS_RWSEM
#define chain_read_lock(nh) down_read(&(nh)->rwsem)
#define chain_read_unlock(nh) up_read(&(nh)->rwsem)
#define chain_write_lock(nh) down_write(&(nh)->rwsem)
#define chain_write_unlock(nh) up_write(&(nh)->rwsem)
#else
#define chain_read_lock(nh) mutex_lock(&(nh)->rwsem)
#define chain_read_unlock(nh) mutex_unlock(&(nh)->rwsem)
#define chain_write_lock(nh) mutex_lock(&(nh)->rwsem)
#define chain_write_unlock(nh) mutex_unlock(&(nh)->rwsem)
#endif

static int __blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *n,
                                              bool unique)
{
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_register(&nh->head, n, unique);
    chain_write_lock(nh);
    int ret = notifier_chain_register(&nh->head, n, unique);
    chain_write_unlock(nh);
    return ret;
}

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
    return __blocking_notifier_chain_register(nh, n, false);
}

int blocking_notifier_chain_register_unique_prio(struct blocking_notifier_head *nh, struct notifier_block *n)
{
    return __blocking_notifier_chain_register(nh, n, true);
}

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *n)
{
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_unregister(&nh->head, n);
    chain_write_lock(nh);
    int ret = notifier_chain_unregister(&nh->head, n);
    chain_write_unlock(nh);
    return ret;
}

int blocking_notifier_call_chain_robust(struct blocking_notifier_head *nh, unsigned long val_up,
                                        unsigned long val_down, void *v)
{
    // An empty chain is common and needs no lock.
    if (!rcu_access_pointer(nh->head))
        return NOTIFY_DONE;
    chain_read_lock(nh);
    int ret = notifier_call_chain_robust(&nh->head, val_up, val_down, v);
    chain_read_unlock(nh);
    return ret;
}

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
    int ret = NOTIFY_DONE;
    if (rcu_access_pointer(nh->head)) {
        chain_read_lock(nh);
        ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
        chain_read_unlock(nh);
    }
    return ret;
}

// Raw chains: the owner provides all locking.

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n)
{
    return notifier_chain_register(&nh->head, n, false);
}

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *n)
{
    return notifier_chain_unregister(&nh->head, n);
}

int raw_notifier_call_chain_robust(struct raw_notifier_head *nh, unsigned long val_up, unsigned long val_down,
                                   void *v)
{
    return notifier_call_chain_robust(&nh->head, val_up, val_down, v);
}

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v)
{
    return notifier_call_chain(&nh->head, val, v, -1, nullptr);
}

// SRCU chains.

int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *n)
{
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_register(&nh->head, n, false);
    mutex_lock(&nh->mutex);
    int ret = notifier_chain_register(&nh->head, n, false);
    mutex_unlock(&nh->mutex);
    return ret;
}

int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *n)
{
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_unregister(&nh->head, n);
    mutex_lock(&nh->mutex);
    int ret = notifier_chain_unregister(&nh->head, n);
    mutex_unlock(&nh->mutex);
    synchronize_srcu(&nh->srcu);
    return ret;
}

int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v)
{
    int idx = srcu_read_lock(&nh->srcu);
    int ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
    srcu_read_unlock(&nh->srcu, idx);
    return ret;
}

void srcu_init_notifier_head(struct srcu_notifier_head *nh)
{
    mutex_init(&nh->mutex);
    if (init_srcu_struct(&nh->srcu) < 0)
        BUG();
    nh->head = nullptr;
}

// The die chain.

static ATOMIC_NOTIFIER_HEAD(die_chain);

int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap, int sig)
{
    struct die_args args = {
        .regs = regs,
        .str = str,
        .err = err,
        .trapnr = trap,
        .signr = sig,
    };
    return atomic_notifier_call_chain(&die_chain, val, &args);
}

int register_die_notifier(struct notifier_block *nb) { return atomic_notifier_chain_register(&die_chain, nb); }

int unregister_die_notifier(struct notifier_block *nb) { return atomic_notifier_chain_unregister(&die_chain, nb); }
