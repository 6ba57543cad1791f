// Per-namespace user counts: objects and resources a user created inside
// a user namespace, charged to its record there and to the namespace
// owner's record in every ancestor.
#include <norix/user_namespace.h>
#include <norix/cred.h>
#include <norix/spinlock.h>
#include <norix/slab.h>
#include <norix/list.h>
#include <norix/kernel.h>
#include <norix/init.h>

#define UCOUNTS_HASHTABLE_BITS 10
static struct hlist_head ucounts_hashtable[1 << UCOUNTS_HASHTABLE_BITS];
static DEFINE_SPINLOCK(ucounts_lock);

struct ucounts init_ucounts = {
    .ns = &init_user_ns,
    .uid = GLOBAL_ROOT_UID,
    .count = ATOMIC_INIT(1),
};

static struct hlist_head *ucounts_hashentry(struct user_namespace *ns, kuid_t uid)
{
    u32 key = (u32)((unsigned long)ns + __kuid_val(uid));
    return &ucounts_hashtable[(key * 0x61c88647u) >> (32 - UCOUNTS_HASHTABLE_BITS)];
}

static struct ucounts *find_ucounts(struct user_namespace *ns, kuid_t uid, struct hlist_head *hashent)
{
    struct ucounts *ucounts;
    hlist_for_each_entry(ucounts, hashent, node)
        if (uid_eq(ucounts->uid, uid) && ucounts->ns == ns)
            return ucounts;
    return nullptr;
}

static void hlist_add_ucounts(struct ucounts *ucounts)
{
    struct hlist_head *hashent = ucounts_hashentry(ucounts->ns, ucounts->uid);
    guard<spinlock_irqsave> g(&ucounts_lock);
    hlist_add_head(&ucounts->node, hashent);
}

// A reference that makes the count wrap negative is refused.
static bool get_ucounts_or_wrap(struct ucounts *ucounts) { return !atomic_add_negative(1, &ucounts->count); }

struct ucounts *get_ucounts(struct ucounts *ucounts)
{
    if (ucounts && !get_ucounts_or_wrap(ucounts)) {
        put_ucounts(ucounts);
        ucounts = nullptr;
    }
    return ucounts;
}

struct ucounts *alloc_ucounts(struct user_namespace *ns, kuid_t uid)
{
    struct hlist_head *hashent = ucounts_hashentry(ns, uid);
    struct ucounts *ucounts, *new_ucounts;
    bool wrapped;

    spin_lock_irq(&ucounts_lock);
    ucounts = find_ucounts(ns, uid, hashent);
    if (!ucounts) {
        spin_unlock_irq(&ucounts_lock);
        new_ucounts = (struct ucounts *)kzalloc(sizeof(*new_ucounts), GFP_KERNEL);
        if (!new_ucounts)
            return nullptr;
        new_ucounts->ns = ns;
        new_ucounts->uid = uid;
        atomic_set(&new_ucounts->count, 1);

        spin_lock_irq(&ucounts_lock);
        ucounts = find_ucounts(ns, uid, hashent);
        if (ucounts) {
            kfree(new_ucounts);
        } else {
            hlist_add_head(&new_ucounts->node, hashent);
            get_user_ns(new_ucounts->ns);
            spin_unlock_irq(&ucounts_lock);
            return new_ucounts;
        }
    }
    wrapped = !get_ucounts_or_wrap(ucounts);
    spin_unlock_irq(&ucounts_lock);
    if (wrapped) {
        put_ucounts(ucounts);
        return nullptr;
    }
    return ucounts;
}

void put_ucounts(struct ucounts *ucounts)
{
    unsigned long flags;
    spin_lock_irqsave(&ucounts_lock, flags);
    if (atomic_dec_and_test(&ucounts->count)) {
        hlist_del_init(&ucounts->node);
        spin_unlock_irqrestore(&ucounts_lock, flags);
        put_user_ns(ucounts->ns);
        kfree(ucounts);
        return;
    }
    spin_unlock_irqrestore(&ucounts_lock, flags);
}

static bool atomic_long_inc_below(atomic_long_t *v, long u)
{
    long c = atomic_long_read(v);
    for (;;) {
        if (c >= u)
            return false;
        if (atomic_long_try_cmpxchg(v, &c, c + 1))
            return true;
    }
}

struct ucounts *inc_ucount(struct user_namespace *ns, kuid_t uid, enum ucount_type type)
{
    struct ucounts *ucounts = alloc_ucounts(ns, uid), *iter, *bad;
    if (!ucounts)
        return nullptr;
    for (iter = ucounts; iter; iter = iter->ns->ucounts) {
        long max = READ_ONCE(iter->ns->ucount_max[type]);
        if (!atomic_long_inc_below(&iter->ucount[type], max))
            goto fail;
    }
    return ucounts;
fail:
    bad = iter;
    for (iter = ucounts; iter != bad; iter = iter->ns->ucounts)
        atomic_long_dec(&iter->ucount[type]);
    put_ucounts(ucounts);
    return nullptr;
}

void dec_ucount(struct ucounts *ucounts, enum ucount_type type)
{
    for (struct ucounts *iter = ucounts; iter; iter = iter->ns->ucounts) {
        long dec = atomic_long_dec_if_positive(&iter->ucount[type]);
        WARN_ON_ONCE(dec < 0);
    }
    put_ucounts(ucounts);
}

// The ceiling of level iter is the one its namespace got at creation.
static long rlimit_ceiling(struct ucounts *iter, enum rlimit_type type) { return READ_ONCE(iter->ns->rlimit_max[type]); }

long inc_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v)
{
    long ret = 0;
    long max = LONG_MAX;
    for (struct ucounts *iter = ucounts; iter; iter = iter->ns->ucounts) {
        long new_count = atomic_long_add_return(v, &iter->rlimit[type]);
        if (new_count < 0 || new_count > max)
            ret = LONG_MAX;
        else if (iter == ucounts)
            ret = new_count;
        max = rlimit_ceiling(iter, type);
    }
    return ret;
}

bool dec_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v)
{
    long new_count, ret = -1;
    for (struct ucounts *iter = ucounts; iter; iter = iter->ns->ucounts) {
        new_count = atomic_long_sub_return(v, &iter->rlimit[type]);
        WARN_ON_ONCE(new_count < 0);
        if (iter == ucounts)
            ret = new_count;
    }
    return ret == 0;
}

static void do_dec_rlimit_put_ucounts(struct ucounts *ucounts, struct ucounts *last, enum rlimit_type type)
{
    struct ucounts *iter, *next;
    for (iter = ucounts; iter != last; iter = next) {
        long dec = atomic_long_sub_return(1, &iter->rlimit[type]);
        WARN_ON_ONCE(dec < 0);
        next = iter->ns->ucounts;
        if (dec == 0)
            put_ucounts(iter);
    }
}

void dec_rlimit_put_ucounts(struct ucounts *ucounts, enum rlimit_type type)
{
    do_dec_rlimit_put_ucounts(ucounts, nullptr, type);
}

long inc_rlimit_get_ucounts(struct ucounts *ucounts, enum rlimit_type type)
{
    long max = LONG_MAX, ret = 0;
    struct ucounts *iter;
    for (iter = ucounts; iter; iter = iter->ns->ucounts) {
        long new_count = atomic_long_add_return(1, &iter->rlimit[type]);
        if (new_count < 0 || new_count > max)
            goto unwind;
        if (iter == ucounts)
            ret = new_count;
        max = rlimit_ceiling(iter, type);
        // A record with a resource count stays alive.
        if (new_count != 1)
            continue;
        if (!get_ucounts(iter))
            goto dec_unwind;
    }
    return ret;
dec_unwind:
    atomic_long_sub(1, &iter->rlimit[type]);
unwind:
    do_dec_rlimit_put_ucounts(ucounts, iter, type);
    return 0;
}

bool is_rlimit_overlimit(struct ucounts *ucounts, enum rlimit_type type, unsigned long rlimit)
{
    long max = rlimit > LONG_MAX ? LONG_MAX : (long)rlimit;
    for (struct ucounts *iter = ucounts; iter; iter = iter->ns->ucounts) {
        long val = get_rlimit_value(iter, type);
        if (val < 0 || val > max)
            return true;
        max = rlimit_ceiling(iter, type);
    }
    return false;
}

// The sysctl table of the "user" directory waits for the sysctl code; the
// boot record is hashed and carries the boot task's process.
static int __init user_namespace_sysctl_init(void)
{
    hlist_add_ucounts(&init_ucounts);
    inc_rlimit_ucounts(&init_ucounts, UCOUNT_RLIMIT_NPROC, 1);
    return 0;
}
subsys_initcall(user_namespace_sysctl_init);
