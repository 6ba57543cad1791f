// Dentry aliases and moves: one file-system lookup per (parent, name) with
// the in-lookup protocol, splicing looked-up inodes into the tree, anonymous
// and disconnected dentries, and renames of dentries.
#include <norix/dcache.h>
#include <norix/printk.h>
#include <norix/ratelimit.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <norix/bug.h>
#include <norix/sched.h>
#include "internal.h"
#include "dcache_internal.h"

#define IN_LOOKUP_SHIFT 10
static struct hlist_bl_head in_lookup_hashtable[1 << IN_LOOKUP_SHIFT];

void in_lookup_hash_init(void) { memset(in_lookup_hashtable, 0, sizeof(in_lookup_hashtable)); }

static inline struct hlist_bl_head *in_lookup_hash(const struct dentry *parent, unsigned int hash)
{
    u32 h = (hash + (u32)((unsigned long)parent / 64)) * 0x61c88647u;
    return in_lookup_hashtable + (h >> (32 - IN_LOOKUP_SHIFT));
}

// The directory's i_dir_seq is odd while one of its dentries leaves the
// in-lookup state; lookups that sampled it retry.
static inline unsigned start_dir_add(struct inode *dir)
{
    preempt_disable();
    for (;;) {
        unsigned n = READ_ONCE(dir->i_dir_seq);
        if (!(n & 1) && __atomic_compare_exchange_n(&dir->i_dir_seq, &n, n + 1, false, __ATOMIC_SEQ_CST,
                                                    __ATOMIC_RELAXED))
            return n;
        cpu_relax();
    }
}

static inline void end_dir_add(struct inode *dir, unsigned n, wait_queue_head_t *d_wait)
{
    smp_store_release(&dir->i_dir_seq, n + 2);
    preempt_enable();
    wake_up_all(d_wait);
}

static void d_wait_lookup(struct dentry *dentry)
{
    if (d_in_lookup(dentry)) {
        DEFINE_WAIT(wait);
        // The queue belongs to the other lookup, which discards it.
        add_wait_queue(dentry->d_wait, &wait);
        do {
            set_current_state(TASK_UNINTERRUPTIBLE);
            spin_unlock(&dentry->d_lock);
            schedule();
            spin_lock(&dentry->d_lock);
        } while (d_in_lookup(dentry));
        __set_current_state(TASK_RUNNING);
    }
}

struct dentry *d_alloc_parallel(struct dentry *parent, const struct qstr *name, wait_queue_head_t *wq)
{
    unsigned int hash = name->hash;
    struct hlist_bl_head *b = in_lookup_hash(parent, hash);
    struct hlist_bl_node *node;
    struct dentry *dentry;
    unsigned seq, r_seq, d_seq;

    struct dentry *new_dentry = d_alloc(parent, name);
    if (unlikely(!new_dentry))
        return (struct dentry *)ERR_PTR(-ENOMEM);

retry:
    rcu_read_lock();
    seq = smp_load_acquire(&parent->d_inode->i_dir_seq);
    r_seq = read_seqbegin(&rename_lock);
    dentry = __d_lookup_rcu(parent, name, &d_seq);
    if (unlikely(dentry)) {
        if (!lockref_get_not_dead(&dentry->d_lockref)) {
            rcu_read_unlock();
            goto retry;
        }
        if (read_seqcount_retry(&dentry->d_seq, d_seq)) {
            rcu_read_unlock();
            dput(dentry);
            goto retry;
        }
        rcu_read_unlock();
        dput(new_dentry);
        return dentry;
    }
    if (unlikely(read_seqretry(&rename_lock, r_seq))) {
        rcu_read_unlock();
        goto retry;
    }
    if (unlikely(seq & 1)) {
        rcu_read_unlock();
        goto retry;
    }

    hlist_bl_lock(b);
    if (unlikely(READ_ONCE(parent->d_inode->i_dir_seq) != seq)) {
        hlist_bl_unlock(b);
        rcu_read_unlock();
        goto retry;
    }
    // No dentry can leave this bucket until we unlock it.
    hlist_bl_for_each_entry(dentry, node, b, d_u.d_in_lookup_hash) {
        if (dentry->d_name.hash != hash)
            continue;
        if (dentry->d_parent != parent)
            continue;
        if (!d_same_name(dentry, parent, name))
            continue;
        hlist_bl_unlock(b);
        if (!lockref_get_not_dead(&dentry->d_lockref)) {
            rcu_read_unlock();
            goto retry;
        }
        rcu_read_unlock();
        spin_lock(&dentry->d_lock);
        d_wait_lookup(dentry);
        // It must now be a real entry with the name we wanted.
        if (unlikely(dentry->d_name.hash != hash) || unlikely(dentry->d_parent != parent) ||
            unlikely(d_unhashed(dentry)) || unlikely(!d_same_name(dentry, parent, name))) {
            spin_unlock(&dentry->d_lock);
            dput(dentry);
            goto retry;
        }
        spin_unlock(&dentry->d_lock);
        dput(new_dentry);
        return dentry;
    }
    rcu_read_unlock();
    new_dentry->d_flags |= DCACHE_PAR_LOOKUP;
    new_dentry->d_wait = wq;
    hlist_bl_add_head(&new_dentry->d_u.d_in_lookup_hash, b);
    hlist_bl_unlock(b);
    return new_dentry;
}

wait_queue_head_t *__d_lookup_unhash(struct dentry *dentry)
{
    struct hlist_bl_head *b = in_lookup_hash(dentry->d_parent, dentry->d_name.hash);
    wait_queue_head_t *d_wait;

    hlist_bl_lock(b);
    dentry->d_flags &= ~DCACHE_PAR_LOOKUP;
    __hlist_bl_del(&dentry->d_u.d_in_lookup_hash);
    d_wait = dentry->d_wait;
    dentry->d_wait = nullptr;
    hlist_bl_unlock(b);
    INIT_HLIST_NODE(&dentry->d_u.d_alias);
    INIT_LIST_HEAD(&dentry->d_lru);
    return d_wait;
}

void __d_lookup_unhash_wake(struct dentry *dentry)
{
    spin_lock(&dentry->d_lock);
    wake_up_all(__d_lookup_unhash(dentry));
    spin_unlock(&dentry->d_lock);
}

// Called with the inode's i_lock held (when there is an inode); releases it.
void __d_add(struct dentry *dentry, struct inode *inode)
{
    wait_queue_head_t *d_wait = nullptr;
    struct inode *dir = nullptr;
    unsigned n = 0;

    spin_lock(&dentry->d_lock);
    if (unlikely(d_in_lookup(dentry))) {
        dir = dentry->d_parent->d_inode;
        n = start_dir_add(dir);
        d_wait = __d_lookup_unhash(dentry);
    }
    if (inode) {
        unsigned add_flags = d_flags_for_inode(inode);
        hlist_add_head(&dentry->d_u.d_alias, &inode->i_dentry);
        write_seqcount_begin(&dentry->d_seq);
        __d_set_inode_and_type(dentry, inode, add_flags);
        write_seqcount_end(&dentry->d_seq);
        fsnotify_update_flags(dentry);
    }
    __d_rehash(dentry);
    if (dir)
        end_dir_add(dir, n, d_wait);
    spin_unlock(&dentry->d_lock);
    if (inode)
        spin_unlock(&inode->i_lock);
}

static struct dentry *__d_find_any_alias(struct inode *inode)
{
    if (hlist_empty(&inode->i_dentry))
        return nullptr;
    struct dentry *alias = hlist_entry(inode->i_dentry.first, struct dentry, d_u.d_alias);
    lockref_get(&alias->d_lockref);
    return alias;
}

struct dentry *d_find_any_alias(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    struct dentry *de = __d_find_any_alias(inode);
    spin_unlock(&inode->i_lock);
    return de;
}

static struct dentry *__d_find_alias(struct inode *inode)
{
    struct dentry *alias;

    if (S_ISDIR(inode->i_mode))
        return __d_find_any_alias(inode);

    hlist_for_each_entry(alias, &inode->i_dentry, d_u.d_alias) {
        spin_lock(&alias->d_lock);
        if (!d_unhashed(alias)) {
            dget_dlock(alias);
            spin_unlock(&alias->d_lock);
            return alias;
        }
        spin_unlock(&alias->d_lock);
    }
    return nullptr;
}

struct dentry *d_find_alias(struct inode *inode)
{
    struct dentry *de = nullptr;
    if (!hlist_empty(&inode->i_dentry)) {
        spin_lock(&inode->i_lock);
        de = __d_find_alias(inode);
        spin_unlock(&inode->i_lock);
    }
    return de;
}

struct dentry *d_find_alias_rcu(struct inode *inode)
{
    struct hlist_head *l = &inode->i_dentry;
    struct dentry *de = nullptr;

    spin_lock(&inode->i_lock);
    if (likely(!(inode->i_state & I_FREEING) && !hlist_empty(l))) {
        if (S_ISDIR(inode->i_mode)) {
            de = hlist_entry(l->first, struct dentry, d_u.d_alias);
        } else {
            hlist_for_each_entry(de, l, d_u.d_alias)
                if (!d_unhashed(de))
                    break;
        }
    }
    spin_unlock(&inode->i_lock);
    return de;
}

static struct dentry *__d_instantiate_anon(struct dentry *dentry, struct inode *inode, bool disconnected)
{
    struct dentry *res;
    unsigned add_flags;

    spin_lock(&inode->i_lock);
    res = __d_find_any_alias(inode);
    if (res) {
        spin_unlock(&inode->i_lock);
        dput(dentry);
        goto out_iput;
    }

    add_flags = d_flags_for_inode(inode);
    if (disconnected)
        add_flags |= DCACHE_DISCONNECTED;

    spin_lock(&dentry->d_lock);
    __d_set_inode_and_type(dentry, inode, add_flags);
    hlist_add_head(&dentry->d_u.d_alias, &inode->i_dentry);
    if (!disconnected) {
        hlist_bl_lock(&dentry->d_sb->s_roots);
        hlist_bl_add_head(&dentry->d_hash, &dentry->d_sb->s_roots);
        hlist_bl_unlock(&dentry->d_sb->s_roots);
    }
    spin_unlock(&dentry->d_lock);
    spin_unlock(&inode->i_lock);
    return dentry;

out_iput:
    iput(inode);
    return res;
}

struct dentry *d_instantiate_anon(struct dentry *root, struct inode *inode)
{
    return __d_instantiate_anon(root, inode, true);
}

static struct dentry *__d_obtain_alias(struct inode *inode, bool disconnected)
{
    struct dentry *tmp, *res;

    if (!inode)
        return (struct dentry *)ERR_PTR(-ESTALE);
    if (IS_ERR(inode))
        return (struct dentry *)ERR_CAST(inode);

    res = d_find_any_alias(inode);
    if (res)
        goto out;

    tmp = d_alloc_anon(inode->i_sb);
    if (!tmp) {
        res = (struct dentry *)ERR_PTR(-ENOMEM);
        goto out;
    }
    return __d_instantiate_anon(tmp, inode, disconnected);
out:
    iput(inode);
    return res;
}

struct dentry *d_obtain_alias(struct inode *inode) { return __d_obtain_alias(inode, true); }
struct dentry *d_obtain_root(struct inode *inode) { return __d_obtain_alias(inode, false); }

struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2)
{
    struct dentry *p;
    for (p = p2; !IS_ROOT(p); p = p->d_parent) {
        if (p->d_parent == p1)
            return p;
    }
    return nullptr;
}

static void copy_name(struct dentry *dentry, struct dentry *target)
{
    struct external_name *old_name = nullptr;
    if (unlikely(dentry->d_name.name != dentry->d_iname))
        old_name = container_of(dentry->d_name.name, struct external_name, name[0]);
    if (unlikely(target->d_name.name != target->d_iname)) {
        atomic_inc(&container_of(target->d_name.name, struct external_name, name[0])->u.count);
        dentry->d_name = target->d_name;
    } else {
        memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
        dentry->d_name.name = dentry->d_iname;
        dentry->d_name.hash_len = target->d_name.hash_len;
    }
    if (old_name)
        put_external_name(old_name);
}

static void swap_names(struct dentry *dentry, struct dentry *target)
{
    bool d_ext = dentry->d_name.name != dentry->d_iname;
    bool t_ext = target->d_name.name != target->d_iname;

    if (t_ext) {
        if (d_ext) {
            // Both external: swap the pointers.
            const unsigned char *tmp = target->d_name.name;
            target->d_name.name = dentry->d_name.name;
            dentry->d_name.name = tmp;
        } else {
            // dentry's inline name goes to target's inline area; the
            // external record moves to dentry.
            memcpy(target->d_iname, dentry->d_name.name, dentry->d_name.len + 1);
            dentry->d_name.name = target->d_name.name;
            target->d_name.name = target->d_iname;
        }
    } else {
        if (d_ext) {
            memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
            target->d_name.name = dentry->d_name.name;
            dentry->d_name.name = dentry->d_iname;
        } else {
            unsigned char tmp[DNAME_INLINE_LEN];
            memcpy(tmp, dentry->d_iname, DNAME_INLINE_LEN);
            memcpy(dentry->d_iname, target->d_iname, DNAME_INLINE_LEN);
            memcpy(target->d_iname, tmp, DNAME_INLINE_LEN);
        }
    }
    u64 hl = dentry->d_name.hash_len;
    dentry->d_name.hash_len = target->d_name.hash_len;
    target->d_name.hash_len = hl;
}

// rename_lock held for writing.
static void __d_move(struct dentry *dentry, struct dentry *target, bool exchange)
{
    struct dentry *old_parent, *p;
    wait_queue_head_t *d_wait = nullptr;
    struct inode *dir = nullptr;
    unsigned n = 0;

    WARN_ON(!dentry->d_inode);
    if (WARN_ON(dentry == target))
        return;

    old_parent = dentry->d_parent;
    p = d_ancestor(old_parent, target);
    if (IS_ROOT(dentry)) {
        BUG_ON(p);
        spin_lock(&target->d_parent->d_lock);
    } else if (!p) {
        spin_lock(&target->d_parent->d_lock);
        spin_lock_nested(&old_parent->d_lock, 1);
    } else {
        BUG_ON(p == dentry);
        spin_lock(&old_parent->d_lock);
        if (p != target)
            spin_lock_nested(&target->d_parent->d_lock, 1);
    }
    spin_lock_nested(&dentry->d_lock, 2);
    spin_lock_nested(&target->d_lock, 3);

    if (unlikely(d_in_lookup(target))) {
        dir = target->d_parent->d_inode;
        n = start_dir_add(dir);
        d_wait = __d_lookup_unhash(target);
    }

    write_seqcount_begin(&dentry->d_seq);
    write_seqcount_begin(&target->d_seq);

    if (!d_unhashed(dentry))
        ___d_drop(dentry);
    if (!d_unhashed(target))
        ___d_drop(target);

    dentry->d_parent = target->d_parent;
    if (!exchange) {
        copy_name(dentry, target);
        target->d_hash.pprev = nullptr;
        dentry->d_parent->d_lockref.count++;
        if (dentry != old_parent)
            WARN_ON(!--old_parent->d_lockref.count);
    } else {
        target->d_parent = old_parent;
        swap_names(dentry, target);
        list_move(&target->d_child, &target->d_parent->d_subdirs);
        __d_rehash(target);
        fsnotify_update_flags(target);
    }
    list_move(&dentry->d_child, &dentry->d_parent->d_subdirs);
    __d_rehash(dentry);
    fsnotify_update_flags(dentry);

    write_seqcount_end(&target->d_seq);
    write_seqcount_end(&dentry->d_seq);

    if (dir)
        end_dir_add(dir, n, d_wait);

    if (dentry->d_parent != old_parent)
        spin_unlock(&dentry->d_parent->d_lock);
    if (dentry != old_parent)
        spin_unlock(&old_parent->d_lock);
    spin_unlock(&target->d_lock);
    spin_unlock(&dentry->d_lock);
}

void d_move(struct dentry *dentry, struct dentry *target)
{
    write_seqlock(&rename_lock);
    __d_move(dentry, target, false);
    write_sequnlock(&rename_lock);
}

void d_exchange(struct dentry *dentry1, struct dentry *dentry2)
{
    write_seqlock(&rename_lock);
    WARN_ON(!dentry1->d_inode);
    WARN_ON(!dentry2->d_inode);
    WARN_ON(IS_ROOT(dentry1));
    WARN_ON(IS_ROOT(dentry2));
    __d_move(dentry1, dentry2, true);
    write_sequnlock(&rename_lock);
}

// rename_lock held for writing; the alias's directory must not be blocked
// on, so both locks are only tried.
static int __d_unalias(struct dentry *dentry, struct dentry *alias)
{
    struct mutex *m1 = nullptr;
    struct rw_semaphore *m2 = nullptr;
    int ret = -ESTALE;

    if (alias->d_parent == dentry->d_parent)
        goto out_move;
    if (!mutex_trylock(&dentry->d_sb->s_vfs_rename_mutex))
        goto out_err;
    m1 = &dentry->d_sb->s_vfs_rename_mutex;
    if (!down_read_trylock(&alias->d_parent->d_inode->i_rwsem))
        goto out_err;
    m2 = &alias->d_parent->d_inode->i_rwsem;
out_move:
    __d_move(alias, dentry, false);
    ret = 0;
out_err:
    if (m2)
        up_read(m2);
    if (m1)
        mutex_unlock(m1);
    return ret;
}

static DEFINE_RATELIMIT_STATE(splice_loop_rs, 5 * HZ, 10);

struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry)
{
    if (IS_ERR(inode))
        return (struct dentry *)ERR_CAST(inode);

    BUG_ON(!d_unhashed(dentry));

    if (!inode)
        goto out;

    spin_lock(&inode->i_lock);
    if (S_ISDIR(inode->i_mode)) {
        struct dentry *new_dentry = __d_find_any_alias(inode);
        if (unlikely(new_dentry)) {
            spin_unlock(&inode->i_lock);
            write_seqlock(&rename_lock);
            if (unlikely(d_ancestor(new_dentry, dentry))) {
                write_sequnlock(&rename_lock);
                dput(new_dentry);
                new_dentry = (struct dentry *)ERR_PTR(-ELOOP);
                if (__ratelimit(&splice_loop_rs))
                    printk(KERN_WARNING "VFS: Lookup of '%s' in %s %s would have caused loop\n",
                           dentry->d_name.name, inode->i_sb->s_type ? inode->i_sb->s_type->name : "",
                           inode->i_sb->s_id);
            } else if (!IS_ROOT(new_dentry)) {
                struct dentry *old_parent = dget(new_dentry->d_parent);
                int err = __d_unalias(dentry, new_dentry);
                write_sequnlock(&rename_lock);
                if (err) {
                    dput(new_dentry);
                    new_dentry = (struct dentry *)ERR_PTR(err);
                }
                dput(old_parent);
            } else {
                __d_move(new_dentry, dentry, false);
                write_sequnlock(&rename_lock);
            }
            iput(inode);
            return new_dentry;
        }
    }
out:
    __d_add(dentry, inode);
    return nullptr;
}

struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name)
{
    struct dentry *found, *res;

    found = d_hash_and_lookup(dentry->d_parent, name);
    if (found) {
        iput(inode);
        return found;
    }
    if (d_in_lookup(dentry)) {
        found = d_alloc_parallel(dentry->d_parent, name, dentry->d_wait);
        if (IS_ERR(found) || !d_in_lookup(found)) {
            iput(inode);
            return found;
        }
    } else {
        found = d_alloc(dentry->d_parent, name);
        if (!found) {
            iput(inode);
            return (struct dentry *)ERR_PTR(-ENOMEM);
        }
    }
    res = d_splice_alias(inode, found);
    if (res) {
        if (d_in_lookup(found))
            __d_lookup_unhash_wake(found);
        dput(found);
        return res;
    }
    return found;
}

struct dentry *d_exact_alias(struct dentry *entry, struct inode *inode)
{
    struct dentry *alias;
    unsigned int hash = entry->d_name.hash;

    spin_lock(&inode->i_lock);
    hlist_for_each_entry(alias, &inode->i_dentry, d_u.d_alias) {
        if (alias->d_name.hash != hash)
            continue;
        if (alias->d_parent != entry->d_parent)
            continue;
        if (!d_same_name(alias, entry->d_parent, &entry->d_name))
            continue;
        spin_lock(&alias->d_lock);
        if (!d_unhashed(alias)) {
            spin_unlock(&alias->d_lock);
            alias = nullptr;
        } else {
            dget_dlock(alias);
            __d_rehash(alias);
            spin_unlock(&alias->d_lock);
        }
        spin_unlock(&inode->i_lock);
        return alias;
    }
    spin_unlock(&inode->i_lock);
    return nullptr;
}

bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry)
{
    bool result;
    unsigned seq = 0;

    if (new_dentry == old_dentry)
        return true;

    rcu_read_lock();
    for (;;) {
        read_seqbegin_or_lock(&rename_lock, &seq);
        result = d_ancestor(old_dentry, new_dentry) != nullptr;
        if (!need_seqretry(&rename_lock, seq))
            break;
        seq = 1;
    }
    done_seqretry(&rename_lock, seq);
    rcu_read_unlock();
    return result;
}

void d_tmpfile(struct file *file, struct inode *inode)
{
    struct dentry *dentry = file->f_path.dentry;

    drop_nlink(inode);
    mark_inode_dirty(inode);
    BUG_ON(dentry->d_name.name != dentry->d_iname || !hlist_unhashed(&dentry->d_u.d_alias) ||
           !d_unlinked(dentry));
    spin_lock(&dentry->d_parent->d_lock);
    spin_lock_nested(&dentry->d_lock, 1);
    dentry->d_name.len = (u32)snprintf((char *)dentry->d_iname, DNAME_INLINE_LEN, "#%llu",
                                       (unsigned long long)inode->i_ino);
    spin_unlock(&dentry->d_lock);
    spin_unlock(&dentry->d_parent->d_lock);
    d_instantiate(dentry, inode);
}

void d_set_fallthru(struct dentry *dentry)
{
    spin_lock(&dentry->d_lock);
    dentry->d_flags |= DCACHE_FALLTHRU;
    spin_unlock(&dentry->d_lock);
}
