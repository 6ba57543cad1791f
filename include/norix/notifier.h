#pragma once
// Notifier chains: priority-ordered callback lists one subsystem calls to
// tell others about an event. Atomic chains may be called in any context,
// blocking chains may sleep, raw chains leave locking to their owner, SRCU
// chains make calls cheap and registration expensive.
#include <norix/compiler.h>
#include <norix/errno.h>
#include <norix/mutex.h>
#if __has_include(<norix/rwsem.h>)
#include <norix/rwsem.h>
#define NOTIFIER_HAS_RWSEM 1
#endif
#include <norix/spinlock.h>
#include <norix/srcu.h>

struct notifier_block;
typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);

struct notifier_block {
    notifier_fn_t notifier_call;
    struct notifier_block *next;
    int priority;  // higher runs earlier; equal ones in registration order
};

struct atomic_notifier_head {
    spinlock_t lock;
    struct notifier_block *head;
};

struct blocking_notifier_head {
#ifdef NOTIFIER_HAS_RWSEM
    struct rw_semaphore rwsem;
#else
    // Until read-write semaphores exist, callers of one chain take turns.
    struct mutex rwsem;
#endif
    struct notifier_block *head;
};

struct raw_notifier_head {
    struct notifier_block *head;
};

struct srcu_notifier_head {
    struct mutex mutex;
    struct srcu_struct srcu;
    struct notifier_block *head;
};

#define ATOMIC_NOTIFIER_INIT(name) { __SPIN_LOCK_UNLOCKED(name.lock), nullptr }
#ifdef NOTIFIER_HAS_RWSEM
#define BLOCKING_NOTIFIER_INIT(name) { __RWSEM_INITIALIZER((name).rwsem), nullptr }
#else
#define BLOCKING_NOTIFIER_INIT(name) { __MUTEX_INITIALIZER((name).rwsem), nullptr }
#endif
#define RAW_NOTIFIER_INIT(name) { nullptr }
#define ATOMIC_NOTIFIER_HEAD(name) struct atomic_notifier_head name = ATOMIC_NOTIFIER_INIT(name)
#define BLOCKING_NOTIFIER_HEAD(name) struct blocking_notifier_head name = BLOCKING_NOTIFIER_INIT(name)
#define RAW_NOTIFIER_HEAD(name) struct raw_notifier_head name = RAW_NOTIFIER_INIT(name)

#define ATOMIC_INIT_NOTIFIER_HEAD(nh)      \
    do {                                   \
        spin_lock_init(&(nh)->lock);       \
        (nh)->head = nullptr;              \
    } while (0)
#ifdef NOTIFIER_HAS_RWSEM
#define BLOCKING_INIT_NOTIFIER_HEAD(nh)    \
    do {                                   \
        init_rwsem(&(nh)->rwsem);          \
        (nh)->head = nullptr;              \
    } while (0)
#else
#define BLOCKING_INIT_NOTIFIER_HEAD(nh)    \
    do {                                   \
        mutex_init(&(nh)->rwsem);          \
        (nh)->head = nullptr;              \
    } while (0)
#endif
#define RAW_INIT_NOTIFIER_HEAD(nh) ((nh)->head = nullptr)

// Callback results: a code in the low bits, bit 15 stops the walk.
#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

static inline int notifier_from_errno(int err)
{
    if (err)
        return NOTIFY_STOP_MASK | (NOTIFY_OK - err);
    return NOTIFY_OK;
}

static inline int notifier_to_errno(int ret)
{
    ret &= ~NOTIFY_STOP_MASK;
    return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb);
int atomic_notifier_chain_register_unique_prio(struct atomic_notifier_head *nh, struct notifier_block *nb);
int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb);
int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v);
bool atomic_notifier_call_chain_is_empty(struct atomic_notifier_head *nh);

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_register_unique_prio(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v);
int blocking_notifier_call_chain_robust(struct blocking_notifier_head *nh, unsigned long val_up,
                                        unsigned long val_down, void *v);

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v);
int raw_notifier_call_chain_robust(struct raw_notifier_head *nh, unsigned long val_up, unsigned long val_down,
                                   void *v);

void srcu_init_notifier_head(struct srcu_notifier_head *nh);
int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *nb);
int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *nb);
int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v);

// The die chain: told about every oops before it is reported.
enum die_val {
    DIE_UNUSED = 0,
    DIE_OOPS = 1,
};

struct die_args {
    struct pt_regs *regs;
    const char *str;
    long err;
    int trapnr;
    int signr;
};

int register_die_notifier(struct notifier_block *nb);
int unregister_die_notifier(struct notifier_block *nb);
int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap, int sig);
