// Dentry references: dput with its lock-free fast path, killing, the
// per-superblock LRU with a second chance, private shrink lists, and the
// tree walk that unmount, invalidation and d_genocide share.
#include <norix/dcache.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/sched.h>
#include <norix/mount.h>
#include "internal.h"
#include "dcache_internal.h"

// ---- LRU accounting (all under d_lock) ----

static void d_lru_add(struct dentry *dentry)
{
    WARN_ON_ONCE(dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST));
    dentry->d_flags |= DCACHE_LRU_LIST;
    this_cpu_inc(nr_dentry_unused);
    if (d_is_negative(dentry))
        this_cpu_inc(nr_dentry_negative);
    WARN_ON_ONCE(!list_lru_add(&dentry->d_sb->s_dentry_lru, &dentry->d_lru));
}

static void d_lru_del(struct dentry *dentry)
{
    WARN_ON_ONCE((dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) != DCACHE_LRU_LIST);
    dentry->d_flags &= ~DCACHE_LRU_LIST;
    this_cpu_dec(nr_dentry_unused);
    if (d_is_negative(dentry))
        this_cpu_dec(nr_dentry_negative);
    WARN_ON_ONCE(!list_lru_del(&dentry->d_sb->s_dentry_lru, &dentry->d_lru));
}

static void d_shrink_del(struct dentry *dentry)
{
    WARN_ON_ONCE((dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) !=
                 (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST));
    list_del_init(&dentry->d_lru);
    dentry->d_flags &= ~(DCACHE_SHRINK_LIST | DCACHE_LRU_LIST);
    this_cpu_dec(nr_dentry_unused);
}

static void d_shrink_add(struct dentry *dentry, struct list_head *list)
{
    WARN_ON_ONCE(dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST));
    list_add(&dentry->d_lru, list);
    dentry->d_flags |= DCACHE_SHRINK_LIST | DCACHE_LRU_LIST;
    this_cpu_inc(nr_dentry_unused);
}

static void d_lru_isolate(struct list_lru_one *lru, struct dentry *dentry)
{
    WARN_ON_ONCE((dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) != DCACHE_LRU_LIST);
    dentry->d_flags &= ~DCACHE_LRU_LIST;
    this_cpu_dec(nr_dentry_unused);
    if (d_is_negative(dentry))
        this_cpu_dec(nr_dentry_negative);
    list_lru_isolate(lru, &dentry->d_lru);
}

static void d_lru_shrink_move(struct list_lru_one *lru, struct dentry *dentry, struct list_head *list)
{
    WARN_ON_ONCE((dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) != DCACHE_LRU_LIST);
    dentry->d_flags |= DCACHE_SHRINK_LIST;
    if (d_is_negative(dentry))
        this_cpu_dec(nr_dentry_negative);
    list_lru_isolate_move(lru, &dentry->d_lru, list);
}

// ---- Unhashing ----

void ___d_drop(struct dentry *dentry)
{
    struct hlist_bl_head *b;
    // Roots from d_obtain_root hang on the superblock, not in the hash.
    if (unlikely(IS_ROOT(dentry)))
        b = &dentry->d_sb->s_roots;
    else
        b = d_hash(dentry->d_name.hash);

    hlist_bl_lock(b);
    __hlist_bl_del(&dentry->d_hash);
    hlist_bl_unlock(b);
}

void __d_drop(struct dentry *dentry)
{
    if (!d_unhashed(dentry)) {
        ___d_drop(dentry);
        dentry->d_hash.pprev = nullptr;
        // Invalidate every lock-free reader's sample.
        write_seqcount_begin(&dentry->d_seq);
        write_seqcount_end(&dentry->d_seq);
    }
}

void d_drop(struct dentry *dentry)
{
    spin_lock(&dentry->d_lock);
    __d_drop(dentry);
    spin_unlock(&dentry->d_lock);
}

// ---- Killing ----

// Holds d_lock and the inode's i_lock; releases both.
static void dentry_unlink_inode(struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;

    write_seqcount_begin(&dentry->d_seq);
    __d_clear_type_and_inode(dentry);
    hlist_del_init(&dentry->d_u.d_alias);
    write_seqcount_end(&dentry->d_seq);
    spin_unlock(&dentry->d_lock);
    spin_unlock(&inode->i_lock);
    if (dentry->d_op && dentry->d_op->d_iput)
        dentry->d_op->d_iput(dentry, inode);
    else
        iput(inode);
}

static void dentry_unlist(struct dentry *dentry)
{
    struct dentry *next;

    dentry->d_flags |= DCACHE_DENTRY_KILLED;
    if (unlikely(list_empty(&dentry->d_child)))
        return;
    __list_del_entry(&dentry->d_child);
    // A tree walk resuming from this child continues through its stale
    // next link: move it past cursors, which can move, to a sibling that
    // cannot.
    while (dentry->d_child.next != &dentry->d_parent->d_subdirs) {
        next = list_entry(dentry->d_child.next, struct dentry, d_child);
        if (likely(!(next->d_flags & DCACHE_DENTRY_CURSOR)))
            break;
        dentry->d_child.next = next->d_child.next;
    }
}

// Holds d_lock, the parent's d_lock unless a root, and the inode's i_lock
// when positive; releases all of them.
void __dentry_kill(struct dentry *dentry)
{
    struct dentry *parent = nullptr;
    bool can_free = true;

    if (!IS_ROOT(dentry))
        parent = dentry->d_parent;

    lockref_mark_dead(&dentry->d_lockref);
    if (dentry->d_flags & DCACHE_OP_PRUNE)
        dentry->d_op->d_prune(dentry);
    if (dentry->d_flags & DCACHE_LRU_LIST) {
        if (!(dentry->d_flags & DCACHE_SHRINK_LIST))
            d_lru_del(dentry);
    }
    __d_drop(dentry);
    dentry_unlist(dentry);
    if (parent)
        spin_unlock(&parent->d_lock);
    if (dentry->d_inode)
        dentry_unlink_inode(dentry);
    else
        spin_unlock(&dentry->d_lock);
    this_cpu_dec(nr_dentry);
    if (dentry->d_op && dentry->d_op->d_release)
        dentry->d_op->d_release(dentry);

    spin_lock(&dentry->d_lock);
    if (dentry->d_flags & DCACHE_SHRINK_LIST) {
        dentry->d_flags |= DCACHE_MAY_FREE;
        can_free = false;
    }
    spin_unlock(&dentry->d_lock);
    if (likely(can_free))
        dentry_free(dentry);
}

struct dentry *__lock_parent(struct dentry *dentry)
{
    struct dentry *parent;
    rcu_read_lock();
    spin_unlock(&dentry->d_lock);
again:
    parent = READ_ONCE(dentry->d_parent);
    spin_lock(&parent->d_lock);
    if (unlikely(parent != dentry->d_parent)) {
        spin_unlock(&parent->d_lock);
        goto again;
    }
    rcu_read_unlock();
    if (parent != dentry)
        spin_lock_nested(&dentry->d_lock, 1);
    else
        parent = nullptr;
    return parent;
}

static inline struct dentry *lock_parent(struct dentry *dentry)
{
    struct dentry *parent = dentry->d_parent;
    if (IS_ROOT(dentry))
        return nullptr;
    if (likely(spin_trylock(&parent->d_lock)))
        return parent;
    return __lock_parent(dentry);
}

// d_lock held, count 1: keep the dentry (count 0, on the LRU) or not.
static bool retain_dentry(struct dentry *dentry)
{
    WARN_ON(d_in_lookup(dentry));

    if (unlikely(d_unhashed(dentry)))
        return false;
    if (unlikely(dentry->d_flags & DCACHE_DISCONNECTED))
        return false;
    if (unlikely(dentry->d_flags & DCACHE_OP_DELETE)) {
        if (dentry->d_op->d_delete(dentry))
            return false;
    }
    if (unlikely(dentry->d_flags & DCACHE_DONTCACHE))
        return false;

    dentry->d_lockref.count = 0;
    if (unlikely(!(dentry->d_flags & DCACHE_LRU_LIST)))
        d_lru_add(dentry);
    else if (unlikely(!(dentry->d_flags & DCACHE_REFERENCED)))
        dentry->d_flags |= DCACHE_REFERENCED;
    return true;
}

// True: done, the reference is gone. False: d_lock held, count still 1.
static bool fast_dput(struct dentry *dentry)
{
    int ret;

    if (unlikely(dentry->d_flags & DCACHE_OP_DELETE))
        return lockref_put_or_lock(&dentry->d_lockref);

    ret = lockref_put_return(&dentry->d_lockref);
    if (unlikely(ret < 0)) {
        spin_lock(&dentry->d_lock);
        if (WARN_ON_ONCE(dentry->d_lockref.count <= 0)) {
            spin_unlock(&dentry->d_lock);
            return true;
        }
        dentry->d_lockref.count--;
        goto locked;
    }
    if (ret)
        return true;

    // Count 0 and a referenced, hashed LRU resident: nothing to do.
    smp_rmb();
    {
        unsigned d_flags = READ_ONCE(dentry->d_flags);
        d_flags &= DCACHE_REFERENCED | DCACHE_LRU_LIST | DCACHE_OP_DELETE | DCACHE_DISCONNECTED | DCACHE_DONTCACHE;
        if (d_flags == (DCACHE_REFERENCED | DCACHE_LRU_LIST) && !d_unhashed(dentry))
            return true;
    }
    spin_lock(&dentry->d_lock);
locked:
    if (dentry->d_lockref.count) {
        spin_unlock(&dentry->d_lock);
        return true;
    }
    dentry->d_lockref.count = 1;
    return false;
}

// Lock the dentry's inode and parent for killing; the dentry stays locked
// in every case. Returns the parent to continue with, or `dentry` itself
// when it was kept.
static struct dentry *dentry_kill_or_keep(struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    struct dentry *parent = nullptr;

    if (inode && unlikely(!spin_trylock(&inode->i_lock)))
        goto slow_positive;

    if (!IS_ROOT(dentry)) {
        parent = dentry->d_parent;
        if (unlikely(!spin_trylock(&parent->d_lock))) {
            parent = __lock_parent(dentry);
            if (likely(inode || !dentry->d_inode))
                goto got_locks;
            // Negative before, positive now: take the inode lock in order.
            if (parent)
                spin_unlock(&parent->d_lock);
            inode = dentry->d_inode;
            goto slow_positive;
        }
    }
    __dentry_kill(dentry);
    return parent;

slow_positive:
    spin_unlock(&dentry->d_lock);
    spin_lock(&inode->i_lock);
    spin_lock(&dentry->d_lock);
    parent = lock_parent(dentry);
got_locks:
    if (unlikely(dentry->d_lockref.count != 1)) {
        dentry->d_lockref.count--;
    } else if (likely(!retain_dentry(dentry))) {
        __dentry_kill(dentry);
        return parent;
    }
    // Kept.
    if (inode)
        spin_unlock(&inode->i_lock);
    if (parent)
        spin_unlock(&parent->d_lock);
    spin_unlock(&dentry->d_lock);
    return dentry;
}

void dput(struct dentry *dentry)
{
    while (dentry) {
        rcu_read_lock();
        if (likely(fast_dput(dentry))) {
            rcu_read_unlock();
            return;
        }
        rcu_read_unlock();

        if (likely(retain_dentry(dentry))) {
            spin_unlock(&dentry->d_lock);
            return;
        }
        struct dentry *next = dentry_kill_or_keep(dentry);
        if (next == dentry)
            return;
        dentry = next;
    }
}

void __dput_to_list(struct dentry *dentry, struct list_head *list)
{
    if (dentry->d_flags & DCACHE_SHRINK_LIST) {
        // Its list's owner deals with it.
        --dentry->d_lockref.count;
    } else {
        if (dentry->d_flags & DCACHE_LRU_LIST)
            d_lru_del(dentry);
        if (!--dentry->d_lockref.count)
            d_shrink_add(dentry, list);
    }
}

void dput_to_list(struct dentry *dentry, struct list_head *list)
{
    rcu_read_lock();
    if (likely(fast_dput(dentry))) {
        rcu_read_unlock();
        return;
    }
    rcu_read_unlock();
    if (!retain_dentry(dentry))
        __dput_to_list(dentry, list);
    spin_unlock(&dentry->d_lock);
}

struct dentry *dget_parent(struct dentry *dentry)
{
    int gotref;
    struct dentry *ret;
    unsigned seq;

    rcu_read_lock();
    seq = raw_read_seqcount(&dentry->d_seq);
    ret = READ_ONCE(dentry->d_parent);
    gotref = lockref_get_not_zero(&ret->d_lockref);
    rcu_read_unlock();
    if (likely(gotref)) {
        if (!read_seqcount_retry(&dentry->d_seq, seq))
            return ret;
        dput(ret);
    }

repeat:
    rcu_read_lock();
    ret = dentry->d_parent;
    spin_lock(&ret->d_lock);
    if (unlikely(ret != dentry->d_parent)) {
        spin_unlock(&ret->d_lock);
        rcu_read_unlock();
        goto repeat;
    }
    rcu_read_unlock();
    BUG_ON(!ret->d_lockref.count);
    ret->d_lockref.count++;
    spin_unlock(&ret->d_lock);
    return ret;
}

void d_delete(struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;

    spin_lock(&inode->i_lock);
    spin_lock(&dentry->d_lock);
    if (dentry->d_lockref.count == 1) {
        // The only user: the entry stays hashed, now negative.
        dentry->d_flags &= ~DCACHE_CANT_MOUNT;
        dentry_unlink_inode(dentry);
    } else {
        __d_drop(dentry);
        spin_unlock(&dentry->d_lock);
        spin_unlock(&inode->i_lock);
    }
}

void d_prune_aliases(struct inode *inode)
{
    struct dentry *dentry;
restart:
    spin_lock(&inode->i_lock);
    hlist_for_each_entry(dentry, &inode->i_dentry, d_u.d_alias) {
        spin_lock(&dentry->d_lock);
        if (!dentry->d_lockref.count) {
            struct dentry *parent = lock_parent(dentry);
            if (likely(!dentry->d_lockref.count)) {
                __dentry_kill(dentry);
                dput(parent);
                goto restart;
            }
            if (parent)
                spin_unlock(&parent->d_lock);
        }
        spin_unlock(&dentry->d_lock);
    }
    spin_unlock(&inode->i_lock);
}

void d_mark_dontcache(struct inode *inode)
{
    struct dentry *de;

    spin_lock(&inode->i_lock);
    hlist_for_each_entry(de, &inode->i_dentry, d_u.d_alias) {
        spin_lock(&de->d_lock);
        de->d_flags |= DCACHE_DONTCACHE;
        spin_unlock(&de->d_lock);
    }
    inode->i_state |= I_DONTCACHE;
    spin_unlock(&inode->i_lock);
}

// ---- Shrink lists ----

bool shrink_lock_dentry(struct dentry *dentry)
{
    struct inode *inode;
    struct dentry *parent;

    if (dentry->d_lockref.count)
        return false;

    inode = dentry->d_inode;
    if (inode && unlikely(!spin_trylock(&inode->i_lock))) {
        spin_unlock(&dentry->d_lock);
        spin_lock(&inode->i_lock);
        spin_lock(&dentry->d_lock);
        if (unlikely(dentry->d_lockref.count))
            goto out;
        if (unlikely(inode != dentry->d_inode))
            goto out;
    }

    parent = dentry->d_parent;
    if (IS_ROOT(dentry) || likely(spin_trylock(&parent->d_lock)))
        return true;

    spin_unlock(&dentry->d_lock);
    spin_lock(&parent->d_lock);
    if (unlikely(parent != dentry->d_parent)) {
        spin_unlock(&parent->d_lock);
        spin_lock(&dentry->d_lock);
        goto out;
    }
    spin_lock_nested(&dentry->d_lock, 1);
    if (likely(!dentry->d_lockref.count))
        return true;
    spin_unlock(&parent->d_lock);
out:
    if (inode)
        spin_unlock(&inode->i_lock);
    return false;
}

void shrink_dentry_list(struct list_head *list)
{
    while (!list_empty(list)) {
        struct dentry *dentry = list_entry(list->prev, struct dentry, d_lru);

        spin_lock(&dentry->d_lock);
        rcu_read_lock();
        if (!shrink_lock_dentry(dentry)) {
            bool can_free = false;
            rcu_read_unlock();
            d_shrink_del(dentry);
            if (dentry->d_lockref.count < 0)
                can_free = dentry->d_flags & DCACHE_MAY_FREE;
            spin_unlock(&dentry->d_lock);
            if (can_free)
                dentry_free(dentry);
            continue;
        }
        rcu_read_unlock();
        d_shrink_del(dentry);
        if (!IS_ROOT(dentry))
            __dput_to_list(dentry->d_parent, list);
        __dentry_kill(dentry);
    }
}

static enum lru_status dentry_lru_isolate(struct list_head *item, struct list_lru_one *lru, spinlock_t *lru_lock,
                                          void *arg)
{
    struct list_head *freeable = (struct list_head *)arg;
    struct dentry *dentry = container_of(item, struct dentry, d_lru);

    // The LRU lock is held: only try d_lock.
    if (!spin_trylock(&dentry->d_lock))
        return LRU_SKIP;

    // Used again while on the LRU: leave the cache list lazily here.
    if (dentry->d_lockref.count) {
        d_lru_isolate(lru, dentry);
        spin_unlock(&dentry->d_lock);
        return LRU_REMOVED;
    }

    if (dentry->d_flags & DCACHE_REFERENCED) {
        dentry->d_flags &= ~DCACHE_REFERENCED;
        spin_unlock(&dentry->d_lock);
        return LRU_ROTATE; // a second chance
    }

    d_lru_shrink_move(lru, dentry, freeable);
    spin_unlock(&dentry->d_lock);
    return LRU_REMOVED;
}

long prune_dcache_sb(struct super_block *sb, struct shrink_control *sc)
{
    LIST_HEAD(dispose);
    long freed = (long)list_lru_shrink_walk(&sb->s_dentry_lru, sc, dentry_lru_isolate, &dispose);
    shrink_dentry_list(&dispose);
    return freed;
}

static enum lru_status dentry_lru_isolate_shrink(struct list_head *item, struct list_lru_one *lru,
                                                 spinlock_t *lru_lock, void *arg)
{
    struct list_head *freeable = (struct list_head *)arg;
    struct dentry *dentry = container_of(item, struct dentry, d_lru);

    if (!spin_trylock(&dentry->d_lock))
        return LRU_SKIP;
    d_lru_shrink_move(lru, dentry, freeable);
    spin_unlock(&dentry->d_lock);
    return LRU_REMOVED;
}

void shrink_dcache_sb(struct super_block *sb)
{
    do {
        LIST_HEAD(dispose);
        unsigned long nr = 1024;
        list_lru_walk_node(&sb->s_dentry_lru, 0, dentry_lru_isolate_shrink, &dispose, &nr);
        shrink_dentry_list(&dispose);
    } while (list_lru_count(&sb->s_dentry_lru) > 0);
}

// ---- Tree walks ----

void d_walk(struct dentry *parent, void *data, enum d_walk_ret (*enter)(void *, struct dentry *))
{
    struct dentry *this_parent;
    struct list_head *next;
    unsigned seq = 0;
    enum d_walk_ret ret;
    bool retry = true;

again:
    read_seqbegin_or_lock(&rename_lock, &seq);
    this_parent = parent;
    spin_lock(&this_parent->d_lock);

    ret = enter(data, this_parent);
    switch (ret) {
    case D_WALK_CONTINUE:
        break;
    case D_WALK_QUIT:
    case D_WALK_SKIP:
        goto out_unlock;
    case D_WALK_NORETRY:
        retry = false;
        break;
    }
repeat:
    next = this_parent->d_subdirs.next;
resume:
    while (next != &this_parent->d_subdirs) {
        struct list_head *tmp = next;
        struct dentry *dentry = list_entry(tmp, struct dentry, d_child);
        next = tmp->next;

        if (unlikely(dentry->d_flags & DCACHE_DENTRY_CURSOR))
            continue;

        spin_lock_nested(&dentry->d_lock, 1);
        ret = enter(data, dentry);
        switch (ret) {
        case D_WALK_CONTINUE:
            break;
        case D_WALK_QUIT:
            spin_unlock(&dentry->d_lock);
            goto out_unlock;
        case D_WALK_NORETRY:
            retry = false;
            break;
        case D_WALK_SKIP:
            spin_unlock(&dentry->d_lock);
            continue;
        }

        if (!list_empty(&dentry->d_subdirs)) {
            spin_unlock(&this_parent->d_lock);
            this_parent = dentry;
            goto repeat;
        }
        spin_unlock(&dentry->d_lock);
    }
    // All done at this level: ascend and resume the search.
    rcu_read_lock();
ascend:
    if (this_parent != parent) {
        struct dentry *child = this_parent;
        this_parent = child->d_parent;

        spin_unlock(&child->d_lock);
        spin_lock(&this_parent->d_lock);

        // Might have gone through a rename or a deletion meanwhile.
        if (need_seqretry(&rename_lock, seq))
            goto rename_retry;
        // Our stale next link of a killed child still leads to a sibling.
        do {
            next = child->d_child.next;
            if (next == &this_parent->d_subdirs)
                goto ascend;
            child = list_entry(next, struct dentry, d_child);
        } while (unlikely(child->d_flags & DCACHE_DENTRY_KILLED));
        rcu_read_unlock();
        goto resume;
    }
    if (need_seqretry(&rename_lock, seq))
        goto rename_retry;
    rcu_read_unlock();

out_unlock:
    spin_unlock(&this_parent->d_lock);
    done_seqretry(&rename_lock, seq);
    return;

rename_retry:
    spin_unlock(&this_parent->d_lock);
    rcu_read_unlock();
    BUG_ON(seq & 1);
    if (!retry)
        return;
    seq = 1;
    goto again;
}

struct select_data {
    struct dentry *start;
    union {
        long found;
        struct dentry *victim;
    };
    struct list_head dispose;
};

static enum d_walk_ret select_collect(void *_data, struct dentry *dentry)
{
    struct select_data *data = (struct select_data *)_data;
    enum d_walk_ret ret = D_WALK_CONTINUE;

    if (data->start == dentry)
        goto out;

    if (dentry->d_flags & DCACHE_SHRINK_LIST) {
        data->found++;
    } else {
        if (dentry->d_flags & DCACHE_LRU_LIST)
            d_lru_del(dentry);
        if (!dentry->d_lockref.count) {
            d_shrink_add(dentry, &data->dispose);
            data->found++;
        }
    }
out:
    if (!list_empty(&data->dispose))
        ret = test_tsk_need_resched(current) ? D_WALK_QUIT : D_WALK_NORETRY;
    return ret;
}

static enum d_walk_ret select_collect2(void *_data, struct dentry *dentry)
{
    struct select_data *data = (struct select_data *)_data;
    enum d_walk_ret ret = D_WALK_CONTINUE;

    if (data->start == dentry)
        goto out;

    if (dentry->d_flags & DCACHE_SHRINK_LIST) {
        if (!dentry->d_lockref.count) {
            rcu_read_lock();
            data->victim = dentry;
            return D_WALK_QUIT;
        }
    } else {
        if (dentry->d_flags & DCACHE_LRU_LIST)
            d_lru_del(dentry);
        if (!dentry->d_lockref.count)
            d_shrink_add(dentry, &data->dispose);
    }
out:
    if (!list_empty(&data->dispose))
        ret = test_tsk_need_resched(current) ? D_WALK_QUIT : D_WALK_NORETRY;
    return ret;
}

void shrink_dcache_parent(struct dentry *parent)
{
    for (;;) {
        struct select_data data = {};
        data.start = parent;
        INIT_LIST_HEAD(&data.dispose);

        d_walk(parent, &data, select_collect);

        if (!list_empty(&data.dispose)) {
            shrink_dentry_list(&data.dispose);
            continue;
        }
        if (!data.found)
            break;
        data.victim = nullptr;
        d_walk(parent, &data, select_collect2);
        if (data.victim) {
            struct dentry *v = data.victim;
            spin_lock(&v->d_lock);
            if (!shrink_lock_dentry(v)) {
                spin_unlock(&v->d_lock);
                rcu_read_unlock();
            } else {
                rcu_read_unlock();
                struct dentry *vparent = v->d_parent;
                if (vparent != v)
                    __dput_to_list(vparent, &data.dispose);
                // Killed here although another list holds it: that list's
                // owner frees it through DCACHE_MAY_FREE.
                __dentry_kill(v);
            }
        }
        if (!list_empty(&data.dispose))
            shrink_dentry_list(&data.dispose);
    }
}

static enum d_walk_ret umount_check(void *_data, struct dentry *dentry)
{
    struct dentry *root = (struct dentry *)_data;

    // Its descendants are reported instead.
    if (!list_empty(&dentry->d_subdirs))
        return D_WALK_CONTINUE;
    if (dentry == root && dentry->d_lockref.count == 1)
        return D_WALK_CONTINUE;
    WARN(1, "BUG: Dentry %p{i=%lx,n=%pd}  still in use (%d) [unmount of %s %s]\n", dentry,
         dentry->d_inode ? dentry->d_inode->i_ino : 0UL, dentry, dentry->d_lockref.count,
         dentry->d_sb->s_type ? dentry->d_sb->s_type->name : "", dentry->d_sb->s_id);
    return D_WALK_CONTINUE;
}

static void do_one_tree(struct dentry *dentry)
{
    shrink_dcache_parent(dentry);
    d_walk(dentry, dentry, umount_check);
    d_drop(dentry);
    dput(dentry);
}

void shrink_dcache_for_umount(struct super_block *sb)
{
    struct dentry *dentry;

    WARN(down_read_trylock(&sb->s_umount) ? (up_read(&sb->s_umount), 1) : 0, "s_umount should've been locked");

    dentry = sb->s_root;
    sb->s_root = nullptr;
    if (dentry)
        do_one_tree(dentry);

    while (!hlist_bl_empty(&sb->s_roots)) {
        dentry = dget(hlist_bl_entry(hlist_bl_first(&sb->s_roots), struct dentry, d_hash));
        do_one_tree(dentry);
    }
}

enum d_walk_ret find_submount(void *_data, struct dentry *dentry)
{
    struct dentry **victim = (struct dentry **)_data;
    if (d_mountpoint(dentry)) {
        *victim = dget_dlock(dentry);
        return D_WALK_QUIT;
    }
    return D_WALK_CONTINUE;
}

void d_invalidate(struct dentry *dentry)
{
    bool had_submounts = false;

    spin_lock(&dentry->d_lock);
    if (d_unhashed(dentry)) {
        spin_unlock(&dentry->d_lock);
        return;
    }
    __d_drop(dentry);
    spin_unlock(&dentry->d_lock);

    if (!dentry->d_inode)
        return;

    shrink_dcache_parent(dentry);
    for (;;) {
        struct dentry *victim = nullptr;
        d_walk(dentry, &victim, find_submount);
        if (!victim) {
            if (had_submounts)
                shrink_dcache_parent(dentry);
            return;
        }
        had_submounts = true;
        detach_mounts(victim);
        dput(victim);
    }
}

int d_set_mounted(struct dentry *dentry)
{
    struct dentry *p;
    int ret = -ENOENT;

    write_seqlock(&rename_lock);
    for (p = dentry->d_parent; !IS_ROOT(p); p = p->d_parent) {
        spin_lock(&p->d_lock);
        if (unlikely(d_unhashed(p))) {
            spin_unlock(&p->d_lock);
            goto out;
        }
        spin_unlock(&p->d_lock);
    }
    spin_lock(&dentry->d_lock);
    if (!d_unlinked(dentry)) {
        ret = -EBUSY;
        if (!d_mountpoint(dentry)) {
            dentry->d_flags |= DCACHE_MOUNTED;
            ret = 0;
        }
    }
    spin_unlock(&dentry->d_lock);
out:
    write_sequnlock(&rename_lock);
    return ret;
}

static enum d_walk_ret d_genocide_kill(void *data, struct dentry *dentry)
{
    struct dentry *root = (struct dentry *)data;
    if (dentry != root) {
        if (d_unhashed(dentry) || !dentry->d_inode)
            return D_WALK_SKIP;
        if (!(dentry->d_flags & DCACHE_GENOCIDE)) {
            dentry->d_flags |= DCACHE_GENOCIDE;
            dentry->d_lockref.count--;
        }
    }
    return D_WALK_CONTINUE;
}

void d_genocide(struct dentry *parent) { d_walk(parent, parent, d_genocide_kill); }
