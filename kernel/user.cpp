// Per-user records: one for each user id that runs processes, hashed by
// uid; the record of uid 0 is static.
#include <norix/cred.h>
#include <norix/slab.h>
#include <norix/list.h>
#include <norix/spinlock.h>
#include <norix/init.h>

#define UIDHASH_BITS 7
#define UIDHASH_SZ (1 << UIDHASH_BITS)
#define UIDHASH_MASK (UIDHASH_SZ - 1)

struct user_struct root_user = { .__count = REFCOUNT_INIT(1), .uid = GLOBAL_ROOT_UID };

static struct hlist_head uidhash_table[UIDHASH_SZ];
static DEFINE_SPINLOCK(uidhash_lock);
static struct kmem_cache *uid_cachep;

static struct hlist_head *uidhashentry(kuid_t uid)
{
    u32 v = __kuid_val(uid);
    return &uidhash_table[(v + (v >> UIDHASH_BITS)) & UIDHASH_MASK];
}

static struct user_struct *uid_hash_find(kuid_t uid, struct hlist_head *hashent)
{
    struct user_struct *user;
    hlist_for_each_entry(user, hashent, uidhash_node) {
        if (uid_eq(user->uid, uid)) {
            refcount_inc(&user->__count);
            return user;
        }
    }
    return nullptr;
}

struct user_struct *find_user(kuid_t uid)
{
    unsigned long flags;
    spin_lock_irqsave(&uidhash_lock, flags);
    struct user_struct *ret = uid_hash_find(uid, uidhashentry(uid));
    spin_unlock_irqrestore(&uidhash_lock, flags);
    return ret;
}

// The last reference unhashes the record under the lock, so that a
// concurrent lookup cannot revive it.
void free_uid(struct user_struct *up)
{
    unsigned long flags;
    if (!up)
        return;
    if (refcount_dec_and_lock_irqsave(&up->__count, &uidhash_lock, &flags)) {
        hlist_del_init(&up->uidhash_node);
        spin_unlock_irqrestore(&uidhash_lock, flags);
        if (up != &root_user)
            kmem_cache_free(uid_cachep, up);
    }
}

struct user_struct *alloc_uid(kuid_t uid)
{
    struct hlist_head *hashent = uidhashentry(uid);
    struct user_struct *up;

    spin_lock_irq(&uidhash_lock);
    up = uid_hash_find(uid, hashent);
    spin_unlock_irq(&uidhash_lock);
    if (up)
        return up;

    struct user_struct *new_user = (struct user_struct *)kmem_cache_zalloc(uid_cachep, GFP_KERNEL);
    if (!new_user)
        return nullptr;
    new_user->uid = uid;
    refcount_set(&new_user->__count, 1);

    // Another task may have made it meanwhile.
    spin_lock_irq(&uidhash_lock);
    up = uid_hash_find(uid, hashent);
    if (up) {
        kmem_cache_free(uid_cachep, new_user);
    } else {
        hlist_add_head(&new_user->uidhash_node, hashent);
        up = new_user;
    }
    spin_unlock_irq(&uidhash_lock);
    return up;
}

static int __init uid_cache_init(void)
{
    uid_cachep = kmem_cache_create("uid_cache", sizeof(struct user_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                   nullptr);
    spin_lock_irq(&uidhash_lock);
    hlist_add_head(&root_user.uidhash_node, uidhashentry(GLOBAL_ROOT_UID));
    spin_unlock_irq(&uidhash_lock);
    return 0;
}
core_initcall(uid_cache_init);
