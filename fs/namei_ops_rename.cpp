// Rename: moving a name to another name of the same mount, replacing or
// exchanging a target atomically, and the locking of two directories of
// one file system (an ancestor first, else the new parent first, under
// the superblock's rename mutex so that ancestry cannot change meanwhile).
#include "namei_internal.h"
#include <norix/err.h>
#include <norix/bug.h>
#include <norix/syscalls.h>

// p1 and p2 differ and the rename mutex is held.
static struct dentry *lock_two_directories(struct dentry *p1, struct dentry *p2)
{
    struct dentry *p = d_ancestor(p2, p1);
    if (p) {
        inode_lock_nested(p2->d_inode, I_MUTEX_PARENT);
        inode_lock_nested(p1->d_inode, I_MUTEX_CHILD);
        return p;
    }
    p = d_ancestor(p1, p2);
    inode_lock_nested(p1->d_inode, I_MUTEX_PARENT);
    inode_lock_nested(p2->d_inode, I_MUTEX_PARENT2);
    return p;
}

struct dentry *lock_rename(struct dentry *p1, struct dentry *p2)
{
    if (p1 == p2) {
        inode_lock_nested(p1->d_inode, I_MUTEX_PARENT);
        return nullptr;
    }
    mutex_lock(&p1->d_sb->s_vfs_rename_mutex);
    return lock_two_directories(p1, p2);
}

struct dentry *lock_rename_child(struct dentry *c1, struct dentry *p2)
{
    // The child may move until its parent or the rename mutex is held:
    // check again under each.
    if (READ_ONCE(c1->d_parent) == p2) {
        inode_lock_nested(p2->d_inode, I_MUTEX_PARENT);
        if (likely(c1->d_parent == p2))
            return nullptr;
        inode_unlock(p2->d_inode);
    }
    mutex_lock(&c1->d_sb->s_vfs_rename_mutex);
    if (likely(c1->d_parent != p2))
        return lock_two_directories(c1->d_parent, p2);
    inode_lock_nested(p2->d_inode, I_MUTEX_PARENT);
    mutex_unlock(&c1->d_sb->s_vfs_rename_mutex);
    return nullptr;
}

void unlock_rename(struct dentry *p1, struct dentry *p2)
{
    inode_unlock(p1->d_inode);
    if (p1 != p2) {
        inode_unlock(p2->d_inode);
        mutex_unlock(&p1->d_sb->s_vfs_rename_mutex);
    }
}

int vfs_rename(struct renamedata *rd)
{
    struct inode *old_dir = rd->old_dir, *new_dir = rd->new_dir;
    struct dentry *old_dentry = rd->old_dentry, *new_dentry = rd->new_dentry;
    struct inode **delegated_inode = rd->delegated_inode;
    unsigned int flags = rd->flags;
    bool is_dir = d_is_dir(old_dentry);
    struct inode *source = old_dentry->d_inode;
    struct inode *target = new_dentry->d_inode;
    bool new_is_dir = false;
    unsigned max_links = new_dir->i_sb->s_max_links;
    struct name_snapshot old_name;
    bool lock_old_subdir, lock_new_subdir;
    int error;

    // Two names of one inode: nothing to do.
    if (source == target)
        return 0;

    error = may_delete(rd->old_mnt_idmap, old_dir, old_dentry, is_dir);
    if (error)
        return error;
    if (!target) {
        error = may_create(rd->new_mnt_idmap, new_dir, new_dentry);
    } else {
        new_is_dir = d_is_dir(new_dentry);
        // A directory replaces only a directory, a non-directory only a
        // non-directory; an exchange swaps whatever the two are.
        if (!(flags & RENAME_EXCHANGE))
            error = may_delete(rd->new_mnt_idmap, new_dir, new_dentry, is_dir);
        else
            error = may_delete(rd->new_mnt_idmap, new_dir, new_dentry, new_is_dir);
    }
    if (error)
        return error;
    if (!old_dir->i_op->rename)
        return -EPERM;

    // A directory moving to another parent rewrites its "..".
    if (new_dir != old_dir) {
        if (is_dir) {
            error = inode_permission(rd->old_mnt_idmap, source, MAY_WRITE);
            if (error)
                return error;
        }
        if ((flags & RENAME_EXCHANGE) && new_is_dir) {
            error = inode_permission(rd->new_mnt_idmap, target, MAY_WRITE);
            if (error)
                return error;
        }
    }

    take_dentry_name_snapshot(&old_name, old_dentry);
    dget(new_dentry);
    // Across directories both children are locked; within one directory
    // only what changes: a replaced target, or both for an exchange.
    lock_old_subdir = new_dir != old_dir;
    lock_new_subdir = new_dir != old_dir || !(flags & RENAME_EXCHANGE);
    if (is_dir) {
        if (lock_old_subdir)
            inode_lock_nested(source, I_MUTEX_CHILD);
        if (target && (!new_is_dir || lock_new_subdir))
            inode_lock(target);
    } else if (new_is_dir) {
        if (lock_new_subdir)
            inode_lock_nested(target, I_MUTEX_CHILD);
        inode_lock(source);
    } else {
        lock_two_nondirectories(source, target);
    }

    error = -EPERM;
    if (IS_SWAPFILE(source) || (target && IS_SWAPFILE(target)))
        goto out;
    error = -EBUSY;
    if (is_local_mountpoint(old_dentry) || is_local_mountpoint(new_dentry))
        goto out;
    if (max_links && new_dir != old_dir) {
        error = -EMLINK;
        if (is_dir && !new_is_dir && new_dir->i_nlink >= max_links)
            goto out;
        if ((flags & RENAME_EXCHANGE) && !is_dir && new_is_dir && old_dir->i_nlink >= max_links)
            goto out;
    }
    if (!is_dir) {
        error = try_break_deleg(source, delegated_inode);
        if (error)
            goto out;
    }
    if (target && !new_is_dir) {
        error = try_break_deleg(target, delegated_inode);
        if (error)
            goto out;
    }
    error = old_dir->i_op->rename(rd->new_mnt_idmap, old_dir, old_dentry, new_dir, new_dentry, flags);
    if (error)
        goto out;

    if (!(flags & RENAME_EXCHANGE) && target) {
        if (is_dir) {
            shrink_dcache_parent(new_dentry);
            target->i_flags |= S_DEAD;
        }
        dont_mount(new_dentry);
        detach_mounts(new_dentry);
    }
    if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE)) {
        if (!(flags & RENAME_EXCHANGE))
            d_move(old_dentry, new_dentry);
        else
            d_exchange(old_dentry, new_dentry);
    }
out:
    if (!is_dir || lock_old_subdir)
        inode_unlock(source);
    if (target && (!new_is_dir || lock_new_subdir))
        inode_unlock(target);
    dput(new_dentry);
    if (!error) {
        fsnotify_move(old_dir, new_dir, &old_name.name, is_dir, !(flags & RENAME_EXCHANGE) ? target : nullptr,
                      old_dentry);
        if (flags & RENAME_EXCHANGE)
            fsnotify_move(new_dir, old_dir, &old_dentry->d_name, new_is_dir, nullptr, new_dentry);
    }
    release_dentry_name_snapshot(&old_name);
    return error;
}

// Checks of the names against each other and the two dentries found,
// with both parents locked; 0 when vfs_rename may run.
static int rename_checks(const struct qstr *old_last, const struct qstr *new_last, struct dentry *old_dentry,
                         struct dentry *new_dentry, struct dentry *trap, unsigned int flags)
{
    if ((flags & RENAME_NOREPLACE) && d_is_positive(new_dentry))
        return -EEXIST;
    if (flags & RENAME_EXCHANGE) {
        if (d_is_negative(new_dentry))
            return -ENOENT;
        if (!d_is_dir(new_dentry) && new_last->name[new_last->len])
            return -ENOTDIR;
    }
    // A trailing slash names a directory.
    if (!d_is_dir(old_dentry)) {
        if (old_last->name[old_last->len])
            return -ENOTDIR;
        if (!(flags & RENAME_EXCHANGE) && new_last->name[new_last->len])
            return -ENOTDIR;
    }
    // The source may not become its own descendant...
    if (old_dentry == trap)
        return -EINVAL;
    // ...and the target may not be an ancestor of the source.
    if (new_dentry == trap)
        return (flags & RENAME_EXCHANGE) ? -EINVAL : -ENOTEMPTY;
    return 0;
}

int do_renameat2(int olddfd, struct filename *from, int newdfd, struct filename *to, unsigned int flags)
{
    struct renamedata rd = {};
    struct inode *delegated_inode = nullptr;
    unsigned int lookup_flags = 0, target_flags = LOOKUP_RENAME_TARGET;
    int error = -EINVAL;

    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
        goto put_names;
    if ((flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)) && (flags & RENAME_EXCHANGE))
        goto put_names;
    if (flags & RENAME_EXCHANGE)
        target_flags = 0;

    for (;;) {
        struct path old_path, new_path;
        struct qstr old_last, new_last;
        int old_type, new_type;

        error = __filename_parentat(olddfd, from, lookup_flags, &old_path, &old_last, &old_type, nullptr);
        if (error)
            break;
        error = __filename_parentat(newdfd, to, lookup_flags, &new_path, &new_last, &new_type, nullptr);
        if (error) {
            path_put(&old_path);
            break;
        }

        if (old_path.mnt != new_path.mnt)
            error = -EXDEV;
        else if (old_type != LAST_NORM)
            error = -EBUSY;
        else if (new_type != LAST_NORM)
            error = (flags & RENAME_NOREPLACE) ? -EEXIST : -EBUSY;
        else
            error = mnt_want_write(old_path.mnt);

        if (!error) {
            for (;;) {
                struct dentry *trap = lock_rename(new_path.dentry, old_path.dentry);
                struct dentry *old_dentry = lookup_one_qstr_excl(&old_last, old_path.dentry, lookup_flags);
                error = PTR_ERR_OR_ZERO(old_dentry);
                if (!error) {
                    struct dentry *new_dentry = nullptr;
                    if (d_is_negative(old_dentry))
                        error = -ENOENT;
                    else {
                        new_dentry = lookup_one_qstr_excl(&new_last, new_path.dentry, lookup_flags | target_flags);
                        error = PTR_ERR_OR_ZERO(new_dentry);
                        if (error)
                            new_dentry = nullptr;
                    }
                    if (!error)
                        error = rename_checks(&old_last, &new_last, old_dentry, new_dentry, trap, flags);
                    if (!error) {
                        rd.old_mnt_idmap = mnt_idmap(old_path.mnt);
                        rd.old_dir = old_path.dentry->d_inode;
                        rd.old_dentry = old_dentry;
                        rd.new_mnt_idmap = mnt_idmap(new_path.mnt);
                        rd.new_dir = new_path.dentry->d_inode;
                        rd.new_dentry = new_dentry;
                        rd.delegated_inode = &delegated_inode;
                        rd.flags = flags;
                        error = vfs_rename(&rd);
                    }
                    dput(new_dentry);
                    dput(old_dentry);
                }
                unlock_rename(new_path.dentry, old_path.dentry);
                if (!delegated_inode)
                    break;
                error = break_deleg_wait(&delegated_inode);
                if (error)
                    break;
            }
            mnt_drop_write(old_path.mnt);
        }
        path_put(&new_path);
        path_put(&old_path);
        if (error != -ESTALE || (lookup_flags & LOOKUP_REVAL))
            break;
        lookup_flags |= LOOKUP_REVAL;
    }
put_names:
    putname(from);
    putname(to);
    return error;
}

long sys_renameat2(int olddfd, const char *oldname, int newdfd, const char *newname, unsigned int flags)
{
    return do_renameat2(olddfd, getname(oldname), newdfd, getname(newname), flags);
}

long sys_renameat(int olddfd, const char *oldname, int newdfd, const char *newname)
{
    return do_renameat2(olddfd, getname(oldname), newdfd, getname(newname), 0);
}

long sys_rename(const char *oldname, const char *newname)
{
    return do_renameat2(AT_FDCWD, getname(oldname), AT_FDCWD, getname(newname), 0);
}
