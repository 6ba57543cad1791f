// Looking up one name in a known directory, and moving a path across a
// mount boundary: ".." in reference mode and the mount-stepping calls.
#include "namei_internal.h"
#include <norix/rcupdate.h>
#include <norix/rwsem.h>
#include <norix/err.h>
#include <norix/bug.h>

// Under RCU and mount_lock: the (parent mount, mount point) above m, with
// a reference on each, unless the root or the top of the tree comes first.
static bool choose_mountpoint(struct mount *m, const struct path *root, struct path *path)
{
    bool found;

    rcu_read_lock();
    for (;;) {
        unsigned seq, mseq = read_seqbegin(&mount_lock);

        found = choose_mountpoint_rcu(&m->mnt, root, path, &seq);
        if (unlikely(!found)) {
            if (!read_seqretry(&mount_lock, mseq))
                break;
        } else {
            if (likely(__legitimize_path(path, seq, mseq)))
                break;
            rcu_read_unlock();
            path_put(path);
            rcu_read_lock();
        }
    }
    rcu_read_unlock();
    return found;
}

struct dentry *follow_dotdot(struct nameidata *nd)
{
    struct dentry *parent;

    if (path_equal(&nd->path, &nd->root))
        goto in_root;
    if (unlikely(nd->path.dentry == nd->path.mnt->mnt_root)) {
        struct path path;

        if (!choose_mountpoint(real_mount(nd->path.mnt), &nd->root, &path))
            goto in_root;
        path_put(&nd->path);
        nd->path = path;
        nd->inode = path.dentry->d_inode;
        if (unlikely(nd->flags & LOOKUP_NO_XDEV))
            return (struct dentry *)ERR_PTR(-EXDEV);
    }
    // Rare case of a legitimate dget_parent.
    parent = dget_parent(nd->path.dentry);
    if (unlikely(nd->path.mnt->mnt_root != nd->path.mnt->mnt_sb->s_root &&
                 !is_subdir(parent, nd->path.mnt->mnt_root))) {
        // The directory was moved out of the subtree this mount shows.
        dput(parent);
        return (struct dentry *)ERR_PTR(-ENOENT);
    }
    return parent;

in_root:
    if (unlikely(nd->flags & LOOKUP_BENEATH))
        return (struct dentry *)ERR_PTR(-EXDEV);
    return dget(nd->path.dentry);
}

int follow_up(struct path *path)
{
    struct mount *mnt = real_mount(path->mnt);
    struct mount *parent;
    struct dentry *mountpoint;

    read_seqlock_excl(&mount_lock);
    parent = mnt->mnt_parent;
    if (parent == mnt) {
        read_sequnlock_excl(&mount_lock);
        return 0;
    }
    mntget(&parent->mnt);
    mountpoint = dget(mnt->mnt_mountpoint);
    read_sequnlock_excl(&mount_lock);
    dput(path->dentry);
    path->dentry = mountpoint;
    mntput(path->mnt);
    path->mnt = &parent->mnt;
    return 1;
}

int follow_down_one(struct path *path)
{
    struct vfsmount *mounted = lookup_mnt(path);
    if (!mounted)
        return 0;
    dput(path->dentry);
    mntput(path->mnt);
    path->mnt = mounted;
    path->dentry = dget(mounted->mnt_root);
    return 1;
}

int follow_down(struct path *path, unsigned int flags)
{
    struct vfsmount *mnt = path->mnt;
    bool jumped;
    int ret = traverse_mounts(path, &jumped, nullptr, flags);

    // The caller's reference on the starting mount now belongs to the new
    // one.
    if (path->mnt != mnt)
        mntput(mnt);
    return ret;
}

int path_pts(struct path *path)
{
    struct dentry *parent = dget_parent(path->dentry);
    struct dentry *child;
    struct qstr this_name = QSTR_INIT("pts", 3);

    if (unlikely(path->mnt->mnt_root != path->mnt->mnt_sb->s_root && !is_subdir(parent, path->mnt->mnt_root))) {
        dput(parent);
        return -ENOENT;
    }
    dput(path->dentry);
    path->dentry = parent;
    child = d_hash_and_lookup(parent, &this_name);
    if (IS_ERR_OR_NULL(child))
        return -ENOENT;

    path->dentry = child;
    dput(parent);
    (void)follow_down(path, 0);
    return 0;
}

// ---- Single names ----

static int lookup_one_common(struct mnt_idmap *idmap, const char *name, struct dentry *base, int len,
                             struct qstr *this_name)
{
    this_name->name = (const unsigned char *)name;
    this_name->len = len;
    this_name->hash = full_name_hash(base, name, len);
    if (!len)
        return -EACCES;
    if (unlikely(name[0] == '.')) {
        if (len < 2 || (len == 2 && name[1] == '.'))
            return -EACCES;
    }
    while (len--) {
        unsigned int c = *(const unsigned char *)name++;
        if (c == '/' || c == '\0')
            return -EACCES;
    }
    // See if the low-level file system might want to use its own hash.
    if (base->d_flags & DCACHE_OP_HASH) {
        int err = base->d_op->d_hash(base, this_name);
        if (err < 0)
            return err;
    }
    return inode_permission(idmap, base->d_inode, MAY_EXEC);
}

struct dentry *lookup_dcache(const struct qstr *name, struct dentry *dir, unsigned int flags)
{
    struct dentry *dentry = d_lookup(dir, name);
    if (dentry) {
        int error = d_revalidate(dentry, flags);
        if (unlikely(error <= 0)) {
            if (!error)
                d_invalidate(dentry);
            dput(dentry);
            return (struct dentry *)ERR_PTR(error);
        }
    }
    return dentry;
}

struct dentry *lookup_one_qstr_excl(const struct qstr *name, struct dentry *base, unsigned int flags)
{
    struct dentry *dentry = lookup_dcache(name, base, flags);
    struct dentry *old;
    struct inode *dir = base->d_inode;

    if (dentry)
        return dentry;

    // Don't create child dentry for a dead directory.
    if (unlikely(IS_DEADDIR(dir)))
        return (struct dentry *)ERR_PTR(-ENOENT);

    dentry = d_alloc(base, name);
    if (unlikely(!dentry))
        return (struct dentry *)ERR_PTR(-ENOMEM);

    old = dir->i_op->lookup(dir, dentry, flags);
    if (unlikely(old)) {
        dput(dentry);
        dentry = old;
    }
    return dentry;
}

static void warn_unless_locked(struct dentry *base) { WARN_ON_ONCE(!rwsem_is_locked(&base->d_inode->i_rwsem)); }

struct dentry *try_lookup_one_len(const char *name, struct dentry *base, int len)
{
    struct qstr this_name;
    int err;

    warn_unless_locked(base);
    err = lookup_one_common(&nop_mnt_idmap, name, base, len, &this_name);
    if (err)
        return (struct dentry *)ERR_PTR(err);
    return lookup_dcache(&this_name, base, 0);
}

struct dentry *lookup_one(struct mnt_idmap *idmap, const char *name, struct dentry *base, int len)
{
    struct dentry *dentry;
    struct qstr this_name;
    int err;

    warn_unless_locked(base);
    err = lookup_one_common(idmap, name, base, len, &this_name);
    if (err)
        return (struct dentry *)ERR_PTR(err);
    dentry = lookup_dcache(&this_name, base, 0);
    return dentry ? dentry : __lookup_slow(&this_name, base, 0);
}

struct dentry *lookup_one_len(const char *name, struct dentry *base, int len)
{
    return lookup_one(&nop_mnt_idmap, name, base, len);
}

struct dentry *lookup_one_unlocked(struct mnt_idmap *idmap, const char *name, struct dentry *base, int len)
{
    struct qstr this_name;
    int err;
    struct dentry *ret;

    err = lookup_one_common(idmap, name, base, len, &this_name);
    if (err)
        return (struct dentry *)ERR_PTR(err);
    ret = lookup_dcache(&this_name, base, 0);
    if (!ret) {
        down_read(&base->d_inode->i_rwsem);
        ret = __lookup_slow(&this_name, base, 0);
        up_read(&base->d_inode->i_rwsem);
    }
    return ret;
}

struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len)
{
    return lookup_one_unlocked(&nop_mnt_idmap, name, base, len);
}

struct dentry *lookup_one_positive_unlocked(struct mnt_idmap *idmap, const char *name, struct dentry *base,
                                            int len)
{
    struct dentry *ret = lookup_one_unlocked(idmap, name, base, len);

    if (!IS_ERR(ret) && d_flags_negative(__atomic_load_n(&ret->d_flags, __ATOMIC_ACQUIRE))) {
        dput(ret);
        ret = (struct dentry *)ERR_PTR(-ENOENT);
    }
    return ret;
}

struct dentry *lookup_positive_unlocked(const char *name, struct dentry *base, int len)
{
    return lookup_one_positive_unlocked(&nop_mnt_idmap, name, base, len);
}
