// Creating and removing names: mknod, mkdir, symlink, link, unlink and
// rmdir, as vfs_* operations on dentries the caller holds (parent locked,
// mount write access taken) and as the system calls that resolve the
// names, lock the parent and retry once on a stale handle.
#include "namei_internal.h"
#include <norix/capability.h>
#include <norix/kdev_t.h>
#include <norix/sched.h>
#include <norix/err.h>
#include <norix/bug.h>
#include <norix/syscalls.h>

static inline bool retry_estale(int error, unsigned int flags)
{
    return error == -ESTALE && !(flags & LOOKUP_REVAL);
}

struct dentry *filename_create(int dfd, struct filename *name, struct path *path, unsigned int lookup_flags)
{
    bool want_dir = lookup_flags & LOOKUP_DIRECTORY;
    unsigned int reval_flag = lookup_flags & LOOKUP_REVAL;
    unsigned int create_flags = LOOKUP_CREATE | LOOKUP_EXCL;
    struct qstr last;
    int type;

    int error = __filename_parentat(dfd, name, reval_flag, path, &last, &type, nullptr);
    if (error)
        return (struct dentry *)ERR_PTR(error);
    // "/", "." and ".." name something that exists.
    if (unlikely(type != LAST_NORM)) {
        path_put(path);
        return (struct dentry *)ERR_PTR(-EEXIST);
    }
    // Reported only after the existence checks: EEXIST beats EROFS.
    int err2 = mnt_want_write(path->mnt);
    // A trailing slash makes sense only for a directory.
    if (last.name[last.len] && !want_dir)
        create_flags = 0;
    struct inode *dir = path->dentry->d_inode;
    inode_lock_nested(dir, I_MUTEX_PARENT);
    struct dentry *dentry = lookup_one_qstr_excl(&last, path->dentry, reval_flag | create_flags);
    if (!IS_ERR(dentry)) {
        error = 0;
        if (d_is_positive(dentry))
            error = -EEXIST;
        else if (unlikely(!create_flags))
            error = -ENOENT;
        else if (unlikely(err2))
            error = err2;
        if (!error)
            return dentry;
        dput(dentry);
        dentry = (struct dentry *)ERR_PTR(error);
    }
    inode_unlock(dir);
    if (!err2)
        mnt_drop_write(path->mnt);
    path_put(path);
    return dentry;
}

struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path, unsigned int lookup_flags)
{
    struct filename *filename = getname_kernel(pathname);
    struct dentry *res = IS_ERR(filename) ? (struct dentry *)ERR_CAST(filename)
                                          : filename_create(dfd, filename, path, lookup_flags);
    putname(filename);
    return res;
}

struct dentry *user_path_create(int dfd, const char *pathname, struct path *path, unsigned int lookup_flags)
{
    struct filename *filename = getname(pathname);
    struct dentry *res = IS_ERR(filename) ? (struct dentry *)ERR_CAST(filename)
                                          : filename_create(dfd, filename, path, lookup_flags);
    putname(filename);
    return res;
}

void done_path_create(struct path *path, struct dentry *dentry)
{
    dput(dentry);
    inode_unlock(path->dentry->d_inode);
    mnt_drop_write(path->mnt);
    path_put(path);
}

int break_deleg_wait(struct inode **delegated_inode)
{
    int error = __break_lease(*delegated_inode, O_WRONLY, LEASE_BREAK_DELEG);
    iput(*delegated_inode);
    *delegated_inode = nullptr;
    return error;
}

// The name is gone: drop it from the cache and tell the directory's
// watchers, keeping the inode alive across both.
static void d_delete_notify(struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    ihold(inode);
    d_delete(dentry);
    fsnotify_delete(dir, inode, dentry);
    iput(inode);
}

int vfs_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
    enum { DEVCG_DEV_BLOCK = 1, DEVCG_DEV_CHAR = 2, DEVCG_ACC_MKNOD = 1 };
    bool is_whiteout = S_ISCHR(mode) && dev == WHITEOUT_DEV;
    int error = may_create(idmap, dir, dentry);
    if (error)
        return error;
    if ((S_ISCHR(mode) || S_ISBLK(mode)) && !is_whiteout && !capable(CAP_MKNOD))
        return -EPERM;
    if (!dir->i_op->mknod)
        return -EPERM;
    mode = vfs_prepare_mode(idmap, dir, mode, mode, mode);
    if (S_ISBLK(mode) || (S_ISCHR(mode) && !is_whiteout)) {
        short type = S_ISBLK(mode) ? DEVCG_DEV_BLOCK : DEVCG_DEV_CHAR;
        error = devcgroup_check_permission(type, MAJOR(dev), MINOR(dev), DEVCG_ACC_MKNOD);
        if (error)
            return error;
    }
    error = dir->i_op->mknod(idmap, dir, dentry, mode, dev);
    if (!error)
        fsnotify_create(dir, dentry);
    return error;
}

int vfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
    unsigned max_links = dir->i_sb->s_max_links;
    int error = may_create(idmap, dir, dentry);
    if (error)
        return error;
    if (!dir->i_op->mkdir)
        return -EPERM;
    mode = vfs_prepare_mode(idmap, dir, mode, S_IRWXUGO | S_ISVTX, 0);
    if (max_links && dir->i_nlink >= max_links)
        return -EMLINK;
    error = dir->i_op->mkdir(idmap, dir, dentry, mode);
    if (!error)
        fsnotify_mkdir(dir, dentry);
    return error;
}

int vfs_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *oldname)
{
    int error = may_create(idmap, dir, dentry);
    if (error)
        return error;
    if (!dir->i_op->symlink)
        return -EPERM;
    error = dir->i_op->symlink(idmap, dir, dentry, oldname);
    if (!error)
        fsnotify_create(dir, dentry);
    return error;
}

int vfs_link(struct dentry *old_dentry, struct mnt_idmap *idmap, struct inode *dir, struct dentry *new_dentry,
             struct inode **delegated_inode)
{
    struct inode *inode = old_dentry->d_inode;
    unsigned max_links = dir->i_sb->s_max_links;

    if (!inode)
        return -ENOENT;
    int error = may_create(idmap, dir, new_dentry);
    if (error)
        return error;
    if (dir->i_sb != inode->i_sb)
        return -EXDEV;
    if (IS_APPEND(inode) || IS_IMMUTABLE(inode))
        return -EPERM;
    // Writing back an id with no mapping would corrupt it.
    if (inode_has_unmapped_id(idmap, inode))
        return -EPERM;
    if (!dir->i_op->link)
        return -EPERM;
    if (S_ISDIR(inode->i_mode))
        return -EPERM;

    inode_lock(inode);
    // A removed file cannot come back, unless it is an unnamed temporary
    // file that was made to be linked.
    if (inode->i_nlink == 0 && !(inode->i_state & I_LINKABLE))
        error = -ENOENT;
    else if (max_links && inode->i_nlink >= max_links)
        error = -EMLINK;
    else {
        error = try_break_deleg(inode, delegated_inode);
        if (!error)
            error = dir->i_op->link(old_dentry, dir, new_dentry);
    }
    if (!error && (inode->i_state & I_LINKABLE)) {
        spin_lock(&inode->i_lock);
        inode->i_state &= ~I_LINKABLE;
        spin_unlock(&inode->i_lock);
    }
    inode_unlock(inode);
    if (!error)
        fsnotify_link(dir, inode, new_dentry);
    return error;
}

int vfs_unlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, struct inode **delegated_inode)
{
    struct inode *target = dentry->d_inode;
    int error = may_delete(idmap, dir, dentry, false);
    if (error)
        return error;
    if (!dir->i_op->unlink)
        return -EPERM;

    inode_lock(target);
    if (IS_SWAPFILE(target))
        error = -EPERM;
    else if (is_local_mountpoint(dentry))
        error = -EBUSY;
    else {
        error = try_break_deleg(target, delegated_inode);
        if (!error) {
            error = dir->i_op->unlink(dir, dentry);
            if (!error) {
                dont_mount(dentry);
                detach_mounts(dentry);
            }
        }
    }
    inode_unlock(target);

    if (error)
        return error;
    if (dentry->d_flags & DCACHE_NFSFS_RENAMED) {
        // Still open under a temporary name: the dentry stays.
        WARN_ON_ONCE(d_is_negative(dentry));
        fsnotify_unlink(dir, dentry);
    } else {
        fsnotify_link_count(target);
        d_delete_notify(dir, dentry);
    }
    return 0;
}

int vfs_rmdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry)
{
    int error = may_delete(idmap, dir, dentry, true);
    if (error)
        return error;
    if (!dir->i_op->rmdir)
        return -EPERM;

    dget(dentry);
    struct inode *victim = dentry->d_inode;
    inode_lock(victim);
    if (is_local_mountpoint(dentry) || (victim->i_flags & S_KERNEL_FILE))
        error = -EBUSY;
    else {
        error = dir->i_op->rmdir(dir, dentry);
        if (!error) {
            shrink_dcache_parent(dentry);
            victim->i_flags |= S_DEAD;
            dont_mount(dentry);
            detach_mounts(dentry);
        }
    }
    inode_unlock(victim);
    dput(dentry);
    if (!error)
        d_delete_notify(dir, dentry);
    return error;
}

// ---- The system calls ----

// Types mknod may make: 0 means regular; a directory needs mkdir.
static int may_mknod(umode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
    case 0:
        return 0;
    case S_IFDIR:
        return -EPERM;
    default:
        return -EINVAL;
    }
}

int do_mknodat(int dfd, struct filename *name, umode_t mode, unsigned int dev)
{
    unsigned int lookup_flags = 0;
    int error = may_mknod(mode);
    if (error)
        goto out;
    for (;;) {
        struct path path;
        struct dentry *dentry = filename_create(dfd, name, &path, lookup_flags);
        error = PTR_ERR_OR_ZERO(dentry);
        if (error)
            break;
        struct mnt_idmap *idmap = mnt_idmap(path.mnt);
        struct inode *dir = path.dentry->d_inode;
        switch (mode & S_IFMT) {
        case 0:
        case S_IFREG:
            error = vfs_create(idmap, dir, dentry, mode, true);
            break;
        case S_IFCHR:
        case S_IFBLK:
            error = vfs_mknod(idmap, dir, dentry, mode, new_decode_dev(dev));
            break;
        default:
            error = vfs_mknod(idmap, dir, dentry, mode, 0);
            break;
        }
        done_path_create(&path, dentry);
        if (!retry_estale(error, lookup_flags))
            break;
        lookup_flags |= LOOKUP_REVAL;
    }
out:
    putname(name);
    return error;
}

int do_mkdirat(int dfd, struct filename *name, umode_t mode)
{
    unsigned int lookup_flags = LOOKUP_DIRECTORY;
    int error;
    for (;;) {
        struct path path;
        struct dentry *dentry = filename_create(dfd, name, &path, lookup_flags);
        error = PTR_ERR_OR_ZERO(dentry);
        if (error)
            break;
        error = vfs_mkdir(mnt_idmap(path.mnt), path.dentry->d_inode, dentry, mode);
        done_path_create(&path, dentry);
        if (!retry_estale(error, lookup_flags))
            break;
        lookup_flags |= LOOKUP_REVAL;
    }
    putname(name);
    return error;
}

int do_rmdir(int dfd, struct filename *name)
{
    unsigned int lookup_flags = 0;
    int error;
    for (;;) {
        struct path path;
        struct qstr last;
        int type;
        error = __filename_parentat(dfd, name, lookup_flags, &path, &last, &type, nullptr);
        if (error)
            break;
        switch (type) {
        case LAST_DOTDOT:
            error = -ENOTEMPTY;
            break;
        case LAST_DOT:
            error = -EINVAL;
            break;
        case LAST_ROOT:
            error = -EBUSY;
            break;
        default:
            error = mnt_want_write(path.mnt);
            break;
        }
        if (!error) {
            struct inode *dir = path.dentry->d_inode;
            inode_lock_nested(dir, I_MUTEX_PARENT);
            struct dentry *dentry = lookup_one_qstr_excl(&last, path.dentry, lookup_flags);
            error = PTR_ERR_OR_ZERO(dentry);
            if (!error) {
                if (d_is_negative(dentry))
                    error = -ENOENT;
                else
                    error = vfs_rmdir(mnt_idmap(path.mnt), dir, dentry);
                dput(dentry);
            }
            inode_unlock(dir);
            mnt_drop_write(path.mnt);
        }
        path_put(&path);
        if (!retry_estale(error, lookup_flags))
            break;
        lookup_flags |= LOOKUP_REVAL;
    }
    putname(name);
    return error;
}

// One unlink attempt with the parent locked: the inode reference taken
// here is dropped by the caller after unlocking, so the final release of
// a removed file happens outside the parent's lock.
static int unlink_locked(struct path *path, const struct qstr *last, unsigned int lookup_flags,
                         struct inode **inode, struct inode **delegated_inode)
{
    struct dentry *dentry = lookup_one_qstr_excl(last, path->dentry, lookup_flags);
    if (IS_ERR(dentry))
        return PTR_ERR(dentry);
    int error;
    if (last->name[last->len] || d_is_negative(dentry)) {
        // "name/" must be a directory, which unlink never removes.
        if (d_is_negative(dentry))
            error = -ENOENT;
        else if (d_is_dir(dentry))
            error = -EISDIR;
        else
            error = -ENOTDIR;
    } else {
        *inode = dentry->d_inode;
        ihold(*inode);
        error = vfs_unlink(mnt_idmap(path->mnt), path->dentry->d_inode, dentry, delegated_inode);
    }
    dput(dentry);
    return error;
}

int do_unlinkat(int dfd, struct filename *name)
{
    unsigned int lookup_flags = 0;
    int error;
    for (;;) {
        struct path path;
        struct qstr last;
        int type;
        error = __filename_parentat(dfd, name, lookup_flags, &path, &last, &type, nullptr);
        if (error)
            break;
        if (type != LAST_NORM)
            error = -EISDIR;
        else
            error = mnt_want_write(path.mnt);
        if (!error) {
            struct inode *delegated_inode = nullptr;
            for (;;) {
                struct inode *inode = nullptr;
                struct inode *dir = path.dentry->d_inode;
                inode_lock_nested(dir, I_MUTEX_PARENT);
                error = unlink_locked(&path, &last, lookup_flags, &inode, &delegated_inode);
                inode_unlock(dir);
                if (inode)
                    iput(inode);
                if (!delegated_inode)
                    break;
                error = break_deleg_wait(&delegated_inode);
                if (error)
                    break;
            }
            mnt_drop_write(path.mnt);
        }
        path_put(&path);
        if (!retry_estale(error, lookup_flags))
            break;
        lookup_flags |= LOOKUP_REVAL;
    }
    putname(name);
    return error;
}

int do_symlinkat(struct filename *from, int newdfd, struct filename *to)
{
    unsigned int lookup_flags = 0;
    int error;
    if (IS_ERR(from)) {
        error = PTR_ERR(from);
        goto out;
    }
    for (;;) {
        struct path path;
        struct dentry *dentry = filename_create(newdfd, to, &path, lookup_flags);
        error = PTR_ERR_OR_ZERO(dentry);
        if (error)
            break;
        error = vfs_symlink(mnt_idmap(path.mnt), path.dentry->d_inode, dentry, from->name);
        done_path_create(&path, dentry);
        if (!retry_estale(error, lookup_flags))
            break;
        lookup_flags |= LOOKUP_REVAL;
    }
out:
    putname(to);
    putname(from);
    return error;
}

int do_linkat(int olddfd, struct filename *old, int newdfd, struct filename *new_name, int flags)
{
    unsigned int how = 0;
    int error;

    if ((flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) != 0) {
        error = -EINVAL;
        goto out;
    }
    // Linking an open file by descriptor could give a name to a file the
    // caller reached only through a descriptor passed to it.
    if ((flags & AT_EMPTY_PATH) && !capable(CAP_DAC_READ_SEARCH)) {
        error = -ENOENT;
        goto out;
    }
    if (flags & AT_SYMLINK_FOLLOW)
        how |= LOOKUP_FOLLOW;
    for (;;) {
        struct path old_path, new_path;
        struct inode *delegated_inode = nullptr;
        error = filename_lookup(olddfd, old, how, &old_path, nullptr);
        if (error)
            break;
        struct dentry *new_dentry = filename_create(newdfd, new_name, &new_path, how & LOOKUP_REVAL);
        error = PTR_ERR_OR_ZERO(new_dentry);
        if (!error) {
            struct mnt_idmap *idmap = mnt_idmap(new_path.mnt);
            if (old_path.mnt != new_path.mnt)
                error = -EXDEV;
            else
                error = may_linkat(idmap, &old_path);
            if (!error)
                error = vfs_link(old_path.dentry, idmap, new_path.dentry->d_inode, new_dentry, &delegated_inode);
            done_path_create(&new_path, new_dentry);
        }
        path_put(&old_path);
        if (delegated_inode) {
            error = break_deleg_wait(&delegated_inode);
            if (!error)
                continue;
        }
        if (!retry_estale(error, how))
            break;
        how |= LOOKUP_REVAL;
    }
out:
    putname(old);
    putname(new_name);
    return error;
}

long sys_mknodat(int dfd, const char *filename, umode_t mode, unsigned int dev)
{
    return do_mknodat(dfd, getname(filename), mode, dev);
}

long sys_mknod(const char *filename, umode_t mode, unsigned int dev)
{
    return do_mknodat(AT_FDCWD, getname(filename), mode, dev);
}

long sys_mkdirat(int dfd, const char *pathname, umode_t mode) { return do_mkdirat(dfd, getname(pathname), mode); }

long sys_mkdir(const char *pathname, umode_t mode) { return do_mkdirat(AT_FDCWD, getname(pathname), mode); }

long sys_rmdir(const char *pathname) { return do_rmdir(AT_FDCWD, getname(pathname)); }

long sys_unlinkat(int dfd, const char *pathname, int flag)
{
    if ((flag & ~AT_REMOVEDIR) != 0)
        return -EINVAL;
    if (flag & AT_REMOVEDIR)
        return do_rmdir(dfd, getname(pathname));
    return do_unlinkat(dfd, getname(pathname));
}

long sys_unlink(const char *pathname) { return do_unlinkat(AT_FDCWD, getname(pathname)); }

long sys_symlinkat(const char *oldname, int newdfd, const char *newname)
{
    return do_symlinkat(getname(oldname), newdfd, getname(newname));
}

long sys_symlink(const char *oldname, const char *newname)
{
    return do_symlinkat(getname(oldname), AT_FDCWD, getname(newname));
}

long sys_linkat(int olddfd, const char *oldname, int newdfd, const char *newname, int flags)
{
    return do_linkat(olddfd, getname_uflags(oldname, flags), newdfd, getname(newname), flags);
}

long sys_link(const char *oldname, const char *newname)
{
    return do_linkat(AT_FDCWD, getname(oldname), AT_FDCWD, getname(newname), 0);
}
