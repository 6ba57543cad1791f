// The shape of the mount tree: mount-point records, locking a place to
// mount on, attaching trees, detaching them (umount_tree), the unmount
// call with its force, lazy and expire modes, mounts whose mount point is
// deleted, expiry, finishing automounts, and mount namespaces.
#include "mount.h"
#include <norix/proc_ns.h>
#include <norix/fs_context.h>
#include <norix/fs_struct.h>
#include <norix/namei.h>
#include <norix/slab.h>
#include <norix/rculist.h>
#include <norix/rwsem.h>
#include <norix/sched.h>
#include <norix/capability.h>
#include <norix/cred.h>
#include <norix/syscalls.h>
#include <norix/bug.h>
#include <norix/nsproxy.h>

DECLARE_RWSEM(namespace_sem);
static HLIST_HEAD(unmounted);
static LIST_HEAD(ex_mountpoints);
u64 mount_event;
unsigned int sysctl_mount_max = 100000;
struct mnt_namespace *init_mnt_ns;
static atomic64_t mnt_ns_seq = ATOMIC64_INIT(1);

static inline struct hlist_head *mp_hash(struct dentry *dentry)
{
    unsigned long tmp = ((unsigned long)dentry / HASH_LINE_BYTES);
    tmp = tmp + (tmp >> mp_hash_shift);
    return &mountpoint_hashtable[tmp & mp_hash_mask];
}

void namespace_lock(void) { down_write(&namespace_sem); }

void namespace_unlock(void)
{
    struct hlist_head head;
    struct hlist_node *p;
    struct mount *m;
    LIST_HEAD(list);

    hlist_move_list(&unmounted, &head);
    list_splice_init(&ex_mountpoints, &list);
    up_write(&namespace_sem);

    shrink_dentry_list(&list);
    if (likely(hlist_empty(&head)))
        return;
    // Lock-free walkers that saw the mounts finish before the namespace
    // references go.
    synchronize_rcu_expedited();
    hlist_for_each_entry_safe(m, p, &head, mnt_umount) {
        hlist_del(&m->mnt_umount);
        mntput(&m->mnt);
    }
}

// ---- Mount-point records ----

struct mountpoint *lookup_mountpoint(struct dentry *dentry)
{
    struct hlist_head *chain = mp_hash(dentry);
    struct mountpoint *mp;

    hlist_for_each_entry(mp, chain, m_hash) {
        if (mp->m_dentry == dentry) {
            mp->m_count++;
            return mp;
        }
    }
    return nullptr;
}

struct mountpoint *get_mountpoint(struct dentry *dentry)
{
    struct mountpoint *mp, *n = nullptr;
    int ret;

    if (d_mountpoint(dentry)) {
        if (d_unlinked(dentry))
            return (struct mountpoint *)ERR_PTR(-ENOENT);
mountpoint:
        read_seqlock_excl(&mount_lock);
        mp = lookup_mountpoint(dentry);
        read_sequnlock_excl(&mount_lock);
        if (mp)
            goto done;
    }
    if (!n)
        n = (struct mountpoint *)kmalloc(sizeof(struct mountpoint), GFP_KERNEL);
    if (!n)
        return (struct mountpoint *)ERR_PTR(-ENOMEM);

    ret = d_set_mounted(dentry);
    // Someone else set the flag first: use their record.
    if (ret == -EBUSY)
        goto mountpoint;
    mp = (struct mountpoint *)ERR_PTR(ret);
    if (ret)
        goto done;

    read_seqlock_excl(&mount_lock);
    n->m_dentry = dget(dentry);
    n->m_count = 1;
    hlist_add_head(&n->m_hash, mp_hash(dentry));
    INIT_HLIST_HEAD(&n->m_list);
    read_sequnlock_excl(&mount_lock);
    mp = n;
    n = nullptr;
done:
    kfree(n);
    return mp;
}

// Caller holds mount_lock's spinlock; the dentry goes on list to be put
// once the locks are released.
static void __put_mountpoint(struct mountpoint *mp, struct list_head *list)
{
    if (!--mp->m_count) {
        struct dentry *dentry = mp->m_dentry;
        BUG_ON(!hlist_empty(&mp->m_list));
        spin_lock(&dentry->d_lock);
        dentry->d_flags &= ~DCACHE_MOUNTED;
        spin_unlock(&dentry->d_lock);
        dput_to_list(dentry, list);
        hlist_del(&mp->m_hash);
        kfree(mp);
    }
}

void put_mountpoint(struct mountpoint *mp) { __put_mountpoint(mp, &ex_mountpoints); }

bool check_mnt(struct mount *mnt) { return mnt->mnt_ns == current->nsproxy->mnt_ns; }

void touch_mnt_namespace(struct mnt_namespace *ns)
{
    if (ns) {
        ns->event = ++mount_event;
        wake_up_interruptible(&ns->poll);
    }
}

static void __touch_mnt_namespace(struct mnt_namespace *ns)
{
    if (ns && ns->event != mount_event) {
        ns->event = mount_event;
        wake_up_interruptible(&ns->poll);
    }
}

// ---- Attaching primitives ----

struct mountpoint *unhash_mnt(struct mount *mnt)
{
    struct mountpoint *mp;
    mnt->mnt_parent = mnt;
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    list_del_init(&mnt->mnt_child);
    hlist_del_init_rcu(&mnt->mnt_hash);
    hlist_del_init(&mnt->mnt_mp_list);
    mp = mnt->mnt_mp;
    mnt->mnt_mp = nullptr;
    return mp;
}

void umount_mnt(struct mount *mnt) { put_mountpoint(unhash_mnt(mnt)); }

void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child_mnt)
{
    mp->m_count++;
    mnt_add_count(mnt, 1); // the child's hold on its parent
    child_mnt->mnt_mountpoint = mp->m_dentry;
    child_mnt->mnt_parent = mnt;
    child_mnt->mnt_mp = mp;
    hlist_add_head(&child_mnt->mnt_mp_list, &mp->m_list);
}

static void __attach_mnt(struct mount *mnt, struct mount *parent)
{
    hlist_add_head_rcu(&mnt->mnt_hash, m_hash(&parent->mnt, mnt->mnt_mountpoint));
    list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
}

void attach_mnt(struct mount *mnt, struct mount *parent, struct mountpoint *mp)
{
    mnt_set_mountpoint(parent, mp, mnt);
    __attach_mnt(mnt, mnt->mnt_parent);
}

void mnt_change_mountpoint(struct mount *parent, struct mountpoint *mp, struct mount *mnt)
{
    struct mountpoint *old_mp = mnt->mnt_mp;
    struct mount *old_parent = mnt->mnt_parent;

    list_del_init(&mnt->mnt_child);
    hlist_del_init(&mnt->mnt_mp_list);
    hlist_del_init_rcu(&mnt->mnt_hash);
    attach_mnt(mnt, parent, mp);
    put_mountpoint(old_mp);
    mnt_add_count(old_parent, -1);
}

struct mount *next_mnt(struct mount *p, struct mount *root)
{
    struct list_head *next = p->mnt_mounts.next;
    if (next == &p->mnt_mounts) {
        while (1) {
            if (p == root)
                return nullptr;
            next = p->mnt_child.next;
            if (next != &p->mnt_parent->mnt_mounts)
                break;
            p = p->mnt_parent;
        }
    }
    return list_entry(next, struct mount, mnt_child);
}

void commit_tree(struct mount *mnt)
{
    struct mount *parent = mnt->mnt_parent;
    struct mount *m;
    LIST_HEAD(head);
    struct mnt_namespace *n = parent->mnt_ns;

    BUG_ON(parent == mnt);
    list_add_tail(&head, &mnt->mnt_list);
    list_for_each_entry(m, &head, mnt_list)
        m->mnt_ns = n;
    list_splice(&head, n->list.prev);
    n->mounts += n->pending_mounts;
    n->pending_mounts = 0;
    __attach_mnt(mnt, parent);
    touch_mnt_namespace(n);
}

int count_mounts(struct mnt_namespace *ns, struct mount *mnt)
{
    unsigned int max = READ_ONCE(sysctl_mount_max);
    unsigned int mounts = 0;
    struct mount *p;

    if (ns->mounts >= max)
        return -ENOSPC;
    max -= ns->mounts;
    if (ns->pending_mounts >= max)
        return -ENOSPC;
    max -= ns->pending_mounts;
    for (p = mnt; p; p = next_mnt(p, mnt))
        mounts++;
    if (mounts > max)
        return -ENOSPC;
    ns->pending_mounts += mounts;
    return 0;
}

// Attaches source_mnt's tree on top_mnt at dest_mp, or moves it there,
// together with the copies propagation makes for every peer and slave of
// the destination. Caller holds namespace_sem and the mount point's lock.
int attach_recursive_mnt(struct mount *source_mnt, struct mount *top_mnt, struct mountpoint *dest_mp,
                         enum mnt_tree_flags_t flags)
{
    struct user_namespace *user_ns = current->nsproxy->mnt_ns->user_ns;
    HLIST_HEAD(tree_list);
    struct mnt_namespace *ns = top_mnt->mnt_ns;
    struct mountpoint *smp;
    struct mount *child, *p;
    struct hlist_node *n;
    bool moving = flags & MNT_TREE_MOVE;
    int err = 0;

    // Where a copy lands on something already mounted, that mount moves
    // on top of the copy's root.
    smp = get_mountpoint(source_mnt->mnt.mnt_root);
    if (IS_ERR(smp))
        return (int)PTR_ERR(smp);

    if (!moving) {
        err = count_mounts(ns, source_mnt);
        if (err)
            goto out;
    }
    if (IS_MNT_SHARED(top_mnt)) {
        err = invent_group_ids(source_mnt, true);
        if (err)
            goto out;
        err = propagate_mnt(top_mnt, dest_mp, source_mnt, &tree_list);
    }
    lock_mount_hash();
    if (err)
        goto out_cleanup_ids;

    if (IS_MNT_SHARED(top_mnt))
        for (p = source_mnt; p; p = next_mnt(p, source_mnt))
            set_mnt_shared(p);

    if (moving) {
        unhash_mnt(source_mnt);
        attach_mnt(source_mnt, top_mnt, dest_mp);
        touch_mnt_namespace(source_mnt->mnt_ns);
    } else {
        // A detached tree's anonymous namespace: its caller destroys it.
        if (source_mnt->mnt_ns)
            list_del_init(&source_mnt->mnt_ns->list);
        mnt_set_mountpoint(top_mnt, dest_mp, source_mnt);
        commit_tree(source_mnt);
    }

    hlist_for_each_entry_safe(child, n, &tree_list, mnt_hash) {
        hlist_del_init(&child->mnt_hash);
        struct mount *q = __lookup_mnt(&child->mnt_parent->mnt, child->mnt_mountpoint);
        if (q)
            mnt_change_mountpoint(child, smp, q);
        // A copy in a less privileged namespace is locked there.
        if (child->mnt_parent->mnt_ns->user_ns != user_ns)
            lock_mnt_tree(child);
        child->mnt.mnt_flags &= ~MNT_LOCKED;
        commit_tree(child);
    }
    put_mountpoint(smp);
    unlock_mount_hash();
    return 0;

out_cleanup_ids:
    while (!hlist_empty(&tree_list)) {
        child = hlist_entry(tree_list.first, struct mount, mnt_hash);
        child->mnt_parent->mnt_ns->pending_mounts = 0;
        umount_tree(child, UMOUNT_SYNC);
    }
    unlock_mount_hash();
    cleanup_group_ids(source_mnt, nullptr);
out:
    ns->pending_mounts = 0;
    read_seqlock_excl(&mount_lock);
    put_mountpoint(smp);
    read_sequnlock_excl(&mount_lock);
    return err;
}

// A less privileged namespace may not loosen these mounts' flags nor
// uncover what they hide.
void lock_mnt_tree(struct mount *mnt)
{
    for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
        int flags = p->mnt.mnt_flags;
        flags |= MNT_LOCK_ATIME;
        if (flags & MNT_READONLY)
            flags |= MNT_LOCK_READONLY;
        if (flags & MNT_NODEV)
            flags |= MNT_LOCK_NODEV;
        if (flags & MNT_NOSUID)
            flags |= MNT_LOCK_NOSUID;
        if (flags & MNT_NOEXEC)
            flags |= MNT_LOCK_NOEXEC;
        if (list_empty(&p->mnt_expire))
            flags |= MNT_LOCKED;
        p->mnt.mnt_flags = flags;
    }
}

int graft_tree(struct mount *mnt, struct mount *p, struct mountpoint *mp)
{
    if (mnt->mnt.mnt_sb->s_flags & SB_NOUSER)
        return -EINVAL;
    if (d_is_dir(mp->m_dentry) != d_is_dir(mnt->mnt.mnt_root))
        return -ENOTDIR;
    return attach_recursive_mnt(mnt, p, mp, (enum mnt_tree_flags_t)0);
}

int do_add_mount(struct mount *newmnt, struct mountpoint *mp, const struct path *path, int mnt_flags)
{
    struct mount *parent = real_mount(path->mnt);

    mnt_flags &= ~MNT_INTERNAL_FLAGS;
    if (unlikely(!check_mnt(parent))) {
        if (!(mnt_flags & MNT_SHRINKABLE))
            return -EINVAL;
        if (!parent->mnt_ns)
            return -EINVAL;
    }
    if (path->mnt->mnt_sb == newmnt->mnt.mnt_sb && path->mnt->mnt_root == path->dentry)
        return -EBUSY;
    if (d_is_symlink(newmnt->mnt.mnt_root))
        return -EINVAL;
    newmnt->mnt.mnt_flags = mnt_flags;
    return graft_tree(newmnt, parent, mp);
}

// Locks the place to mount on, always at the top of a stack of mounts.
struct mountpoint *lock_mount(struct path *path)
{
    struct vfsmount *mnt;
    struct dentry *dentry;
    struct mountpoint *mp;

    for (;;) {
        dentry = path->dentry;
        inode_lock(dentry->d_inode);
        if (unlikely(cant_mount(dentry))) {
            inode_unlock(dentry->d_inode);
            return (struct mountpoint *)ERR_PTR(-ENOENT);
        }
        namespace_lock();
        mnt = lookup_mnt(path);
        if (likely(!mnt))
            break;
        namespace_unlock();
        inode_unlock(dentry->d_inode);
        path_put(path);
        path->mnt = mnt;
        path->dentry = dget(mnt->mnt_root);
    }
    mp = get_mountpoint(dentry);
    if (IS_ERR(mp)) {
        namespace_unlock();
        inode_unlock(dentry->d_inode);
    }
    return mp;
}

void unlock_mount(struct mountpoint *where)
{
    struct dentry *dentry = where->m_dentry;
    read_seqlock_excl(&mount_lock);
    put_mountpoint(where);
    read_sequnlock_excl(&mount_lock);
    namespace_unlock();
    inode_unlock(dentry->d_inode);
}

// ---- Detaching ----

static bool disconnect_mount(struct mount *mnt, enum umount_tree_flags how)
{
    if (how & UMOUNT_SYNC)
        return true;
    if (!mnt_has_parent(mnt))
        return true;
    if (!(mnt->mnt_parent->mnt.mnt_flags & MNT_UMOUNT))
        return true;
    if (how & UMOUNT_CONNECTED)
        return false;
    if (IS_MNT_LOCKED(mnt))
        return false;
    return true;
}

void umount_tree(struct mount *mnt, enum umount_tree_flags how)
{
    LIST_HEAD(tmp_list);
    struct mount *p;

    if (how & UMOUNT_PROPAGATE)
        propagate_mount_unlock(mnt);

    for (p = mnt; p; p = next_mnt(p, mnt)) {
        p->mnt.mnt_flags |= MNT_UMOUNT;
        list_move(&p->mnt_list, &tmp_list);
    }
    list_for_each_entry(p, &tmp_list, mnt_list)
        list_del_init(&p->mnt_child);

    if (how & UMOUNT_PROPAGATE)
        propagate_umount(&tmp_list);

    while (!list_empty(&tmp_list)) {
        struct mnt_namespace *ns;
        bool disconnect;
        p = list_first_entry(&tmp_list, struct mount, mnt_list);
        list_del_init(&p->mnt_expire);
        list_del_init(&p->mnt_list);
        ns = p->mnt_ns;
        if (ns) {
            ns->mounts--;
            __touch_mnt_namespace(ns);
        }
        p->mnt_ns = nullptr;
        if (how & UMOUNT_SYNC)
            p->mnt.mnt_flags |= MNT_SYNC_UMOUNT;

        disconnect = disconnect_mount(p, how);
        if (mnt_has_parent(p)) {
            mnt_add_count(p->mnt_parent, -1);
            if (!disconnect)
                list_add_tail(&p->mnt_child, &p->mnt_parent->mnt_mounts);
            else
                umount_mnt(p);
        }
        change_mnt_propagation(p, MS_PRIVATE);
        if (disconnect)
            hlist_add_head(&p->mnt_umount, &unmounted);
    }
}

static void shrink_submounts(struct mount *mnt);

static int do_umount_root(struct super_block *sb)
{
    int ret = 0;

    down_write(&sb->s_umount);
    if (!sb_rdonly(sb)) {
        struct fs_context *fc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY, SB_RDONLY);
        if (IS_ERR(fc)) {
            ret = (int)PTR_ERR(fc);
        } else {
            ret = parse_monolithic_mount_data(fc, nullptr);
            if (!ret)
                ret = reconfigure_super(fc);
            put_fs_context(fc);
        }
    }
    up_write(&sb->s_umount);
    return ret;
}

static bool is_current_root_mount(struct mount *mnt)
{
    struct path root;
    get_fs_root(current->fs, &root);
    bool res = &mnt->mnt == root.mnt;
    path_put(&root);
    return res;
}

int do_umount(struct mount *mnt, int flags)
{
    struct super_block *sb = mnt->mnt.mnt_sb;
    int retval;

    if (flags & MNT_EXPIRE) {
        if (is_current_root_mount(mnt) || flags & (MNT_FORCE | MNT_DETACH))
            return -EINVAL;
        // The parent's hold and the caller's are the only users.
        lock_mount_hash();
        if (mnt_get_count(mnt) != 2) {
            unlock_mount_hash();
            return -EBUSY;
        }
        unlock_mount_hash();
        if (!xchg(&mnt->mnt_expiry_mark, 1))
            return -EAGAIN;
    }

    if (flags & MNT_FORCE && sb->s_op->umount_begin)
        sb->s_op->umount_begin(sb);

    if (is_current_root_mount(mnt) && !(flags & MNT_DETACH)) {
        // Unmounting the caller's own root turns it read-only instead.
        if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
            return -EPERM;
        return do_umount_root(sb);
    }

    namespace_lock();
    lock_mount_hash();

    retval = -EINVAL;
    if (mnt->mnt.mnt_flags & MNT_LOCKED)
        goto out;

    mount_event++;
    if (flags & MNT_DETACH) {
        if (!list_empty(&mnt->mnt_list))
            umount_tree(mnt, UMOUNT_PROPAGATE);
        retval = 0;
    } else {
        shrink_submounts(mnt);
        retval = -EBUSY;
        if (!propagate_mount_busy(mnt, 2)) {
            if (!list_empty(&mnt->mnt_list))
                umount_tree(mnt, (enum umount_tree_flags)(UMOUNT_PROPAGATE | UMOUNT_SYNC));
            retval = 0;
        }
    }
out:
    unlock_mount_hash();
    namespace_unlock();
    return retval;
}

void __detach_mounts(struct dentry *dentry)
{
    struct mountpoint *mp;
    struct mount *mnt;

    namespace_lock();
    lock_mount_hash();
    mp = lookup_mountpoint(dentry);
    if (!mp)
        goto out_unlock;

    mount_event++;
    while (!hlist_empty(&mp->m_list)) {
        mnt = hlist_entry(mp->m_list.first, struct mount, mnt_mp_list);
        if (mnt->mnt.mnt_flags & MNT_UMOUNT) {
            umount_mnt(mnt);
            hlist_add_head(&mnt->mnt_umount, &unmounted);
        } else {
            umount_tree(mnt, UMOUNT_CONNECTED);
        }
    }
    put_mountpoint(mp);
out_unlock:
    unlock_mount_hash();
    namespace_unlock();
}

void detach_mounts(struct dentry *dentry)
{
    if (!d_mountpoint(dentry))
        return;
    __detach_mounts(dentry);
}

bool __is_local_mountpoint(struct dentry *dentry)
{
    struct mnt_namespace *ns = current->nsproxy->mnt_ns;
    struct mount *mnt;
    bool is_covered = false;

    down_read(&namespace_sem);
    spin_lock(&ns->ns_lock);
    list_for_each_entry(mnt, &ns->list, mnt_list) {
        if (mnt->mnt.mnt_flags & MNT_CURSOR)
            continue;
        is_covered = (mnt->mnt_mountpoint == dentry);
        if (is_covered)
            break;
    }
    spin_unlock(&ns->ns_lock);
    up_read(&namespace_sem);
    return is_covered;
}

int may_umount_tree(struct vfsmount *m)
{
    struct mount *mnt = real_mount(m);
    int actual_refs = 0;
    int minimum_refs = 0;

    BUG_ON(!m);
    lock_mount_hash();
    for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
        actual_refs += mnt_get_count(p);
        minimum_refs += 2;
    }
    unlock_mount_hash();
    return actual_refs <= minimum_refs;
}

int may_umount(struct vfsmount *mnt)
{
    int ret = 1;
    down_read(&namespace_sem);
    lock_mount_hash();
    if (propagate_mount_busy(real_mount(mnt), 2))
        ret = 0;
    unlock_mount_hash();
    up_read(&namespace_sem);
    return ret;
}

bool may_mount(void) { return ns_capable(current->nsproxy->mnt_ns->user_ns, CAP_SYS_ADMIN); }

static void mntput_no_expire_path(struct path *path)
{
    dput(path->dentry);
    mntput_no_expire(real_mount(path->mnt));
}

int path_umount(struct path *path, int flags)
{
    struct mount *mnt = real_mount(path->mnt);
    int ret;

    ret = -EPERM;
    if (!may_mount())
        goto out;
    ret = -EINVAL;
    if (!path_mounted(path))
        goto out;
    if (!check_mnt(mnt))
        goto out;
    if (mnt->mnt.mnt_flags & MNT_LOCKED)
        goto out;
    ret = -EPERM;
    if (flags & MNT_FORCE && !capable(CAP_SYS_ADMIN))
        goto out;
    ret = do_umount(mnt, flags);
out:
    // The put leaves the expiry mark alone: an expire is not a use.
    mntput_no_expire_path(path);
    return ret;
}

static int ksys_umount(const char *name, int flags)
{
    int lookup_flags = LOOKUP_MOUNTPOINT;
    struct path path;
    int ret;

    if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
        return -EINVAL;
    if (!(flags & UMOUNT_NOFOLLOW))
        lookup_flags |= LOOKUP_FOLLOW;
    ret = user_path_at(AT_FDCWD, name, lookup_flags, &path);
    if (ret)
        return ret;
    return path_umount(&path, flags);
}

long sys_umount(char *name, int flags) { return ksys_umount(name, flags); }

// ---- Expiry and automounts ----

void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list)
{
    namespace_lock();
    list_add_tail(&real_mount(mnt)->mnt_expire, expiry_list);
    namespace_unlock();
}

void mark_mounts_for_expiry(struct list_head *mounts)
{
    struct mount *mnt, *next;
    LIST_HEAD(graveyard);

    if (list_empty(mounts))
        return;
    namespace_lock();
    lock_mount_hash();
    list_for_each_entry_safe(mnt, next, mounts, mnt_expire) {
        if (!xchg(&mnt->mnt_expiry_mark, 1) || propagate_mount_busy(mnt, 1))
            continue;
        list_move(&mnt->mnt_expire, &graveyard);
    }
    while (!list_empty(&graveyard)) {
        mnt = list_first_entry(&graveyard, struct mount, mnt_expire);
        touch_mnt_namespace(mnt->mnt_ns);
        umount_tree(mnt, (enum umount_tree_flags)(UMOUNT_PROPAGATE | UMOUNT_SYNC));
    }
    unlock_mount_hash();
    namespace_unlock();
}

// Collects, depth-first below parent, shrinkable mounts with no children
// that nobody uses.
static int select_submounts(struct mount *parent, struct list_head *graveyard)
{
    struct mount *this_parent = parent;
    struct list_head *next;
    int found = 0;

repeat:
    next = this_parent->mnt_mounts.next;
resume:
    while (next != &this_parent->mnt_mounts) {
        struct list_head *tmp = next;
        struct mount *mnt = list_entry(tmp, struct mount, mnt_child);

        next = tmp->next;
        if (!(mnt->mnt.mnt_flags & MNT_SHRINKABLE))
            continue;
        if (!list_empty(&mnt->mnt_mounts)) {
            this_parent = mnt;
            goto repeat;
        }
        if (!propagate_mount_busy(mnt, 1)) {
            list_move_tail(&mnt->mnt_expire, graveyard);
            found++;
        }
    }
    if (this_parent != parent) {
        next = this_parent->mnt_child.next;
        this_parent = this_parent->mnt_parent;
        goto resume;
    }
    return found;
}

static void shrink_submounts(struct mount *mnt)
{
    LIST_HEAD(graveyard);
    struct mount *m;

    while (select_submounts(mnt, &graveyard)) {
        while (!list_empty(&graveyard)) {
            m = list_first_entry(&graveyard, struct mount, mnt_expire);
            touch_mnt_namespace(m->mnt_ns);
            umount_tree(m, (enum umount_tree_flags)(UMOUNT_PROPAGATE | UMOUNT_SYNC));
        }
    }
}

int finish_automount(struct vfsmount *m, const struct path *path)
{
    struct dentry *dentry = path->dentry;
    struct mountpoint *mp;
    struct mount *mnt;
    int err;

    if (!m)
        return 0;
    if (IS_ERR(m))
        return (int)PTR_ERR(m);

    mnt = real_mount(m);
    BUG_ON(mnt_get_count(mnt) < 2);

    if (m->mnt_sb == path->mnt->mnt_sb && m->mnt_root == dentry) {
        err = -ELOOP;
        goto discard_locked;
    }

    // Something already mounted here wins: the new mount is dropped.
    inode_lock(dentry->d_inode);
    namespace_lock();
    if (unlikely(cant_mount(dentry))) {
        err = -ENOENT;
        goto discard_locked;
    }
    rcu_read_lock();
    if (unlikely(__lookup_mnt(path->mnt, dentry))) {
        rcu_read_unlock();
        err = 0;
        goto discard_locked;
    }
    rcu_read_unlock();
    mp = get_mountpoint(dentry);
    if (IS_ERR(mp)) {
        err = (int)PTR_ERR(mp);
        goto discard_locked;
    }

    err = do_add_mount(mnt, mp, path, path->mnt->mnt_flags | MNT_SHRINKABLE);
    unlock_mount(mp);
    if (unlikely(err))
        goto discard;
    mntput(m);
    return 0;

discard_locked:
    if (err != -ELOOP) {
        namespace_unlock();
        inode_unlock(dentry->d_inode);
    }
discard:
    if (!list_empty(&mnt->mnt_expire)) {
        namespace_lock();
        list_del_init(&mnt->mnt_expire);
        namespace_unlock();
    }
    mntput(m);
    mntput(m);
    return err;
}

// ---- Namespaces ----

struct mnt_namespace *alloc_mnt_ns(struct user_namespace *user_ns, bool anon)
{
    struct mnt_namespace *new_ns;
    struct ucounts *ucounts;

    ucounts = inc_ucount(user_ns, current_euid(), UCOUNT_MNT_NAMESPACES);
    if (!ucounts)
        return (struct mnt_namespace *)ERR_PTR(-ENOSPC);

    new_ns = (struct mnt_namespace *)kzalloc(sizeof(struct mnt_namespace), GFP_KERNEL_ACCOUNT);
    if (!new_ns) {
        dec_ucount(ucounts, UCOUNT_MNT_NAMESPACES);
        return (struct mnt_namespace *)ERR_PTR(-ENOMEM);
    }
    if (!anon) {
        int ret = ns_alloc_inum(&new_ns->ns);
        if (ret) {
            kfree(new_ns);
            dec_ucount(ucounts, UCOUNT_MNT_NAMESPACES);
            return (struct mnt_namespace *)ERR_PTR(ret);
        }
    }
    new_ns->ns.ops = &mntns_operations;
    if (!anon)
        new_ns->seq = (u64)atomic64_inc_return(&mnt_ns_seq);
    refcount_set(&new_ns->ns.count, 1);
    INIT_LIST_HEAD(&new_ns->list);
    init_waitqueue_head(&new_ns->poll);
    spin_lock_init(&new_ns->ns_lock);
    new_ns->user_ns = get_user_ns(user_ns);
    new_ns->ucounts = ucounts;
    return new_ns;
}

void free_mnt_ns(struct mnt_namespace *ns)
{
    if (!is_anon_ns(ns))
        ns_free_inum(&ns->ns);
    dec_ucount(ns->ucounts, UCOUNT_MNT_NAMESPACES);
    put_user_ns(ns->user_ns);
    kfree(ns);
}

void put_mnt_ns(struct mnt_namespace *ns)
{
    if (!refcount_dec_and_test(&ns->ns.count))
        return;
    namespace_lock();
    lock_mount_hash();
    umount_tree(ns->root, (enum umount_tree_flags)0);
    unlock_mount_hash();
    namespace_unlock();
    free_mnt_ns(ns);
}

// ---- The mount limit's sysctl ----

#include <norix/sysctl.h>
#include <norix/init.h>

static const struct ctl_table fs_namespace_sysctls[] = {
    {
        .procname = "mount-max",
        .data = &sysctl_mount_max,
        .maxlen = sizeof(unsigned int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = SYSCTL_ONE,
    },
};

static int __init init_fs_namespace_sysctls(void)
{
    register_sysctl_init("fs", fs_namespace_sysctls);
    return 0;
}
fs_initcall(init_fs_namespace_sysctls);
