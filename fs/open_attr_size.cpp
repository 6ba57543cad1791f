// Truncating by name, and the size change every truncate ends in.
#include "namei_internal.h"
#include <norix/err.h>
#include <norix/syscalls.h>

#define FL_LEASE 32

static inline bool retry_estale(int error, unsigned int flags)
{
    return error == -ESTALE && !(flags & LOOKUP_REVAL);
}

// Leases held on the inode are broken before a writer changes it.
static inline int break_lease(struct inode *inode, unsigned int mode)
{
    smp_mb();
    if (inode->i_flctx)
        return __break_lease(inode, mode, FL_LEASE);
    return 0;
}

int do_truncate(struct mnt_idmap *idmap, struct dentry *dentry, loff_t length, unsigned int time_attrs,
                struct file *filp)
{
    struct iattr newattrs = {};
    if (length < 0)
        return -EINVAL;
    newattrs.ia_size = length;
    newattrs.ia_valid = ATTR_SIZE | time_attrs;
    if (filp) {
        newattrs.ia_file = filp;
        newattrs.ia_valid |= ATTR_FILE;
    }
    // Set-ID bits and file capabilities go with a size change.
    int ret = dentry_needs_remove_privs(idmap, dentry);
    if (ret < 0)
        return ret;
    if (ret)
        newattrs.ia_valid |= ret | ATTR_FORCE;
    inode_lock(dentry->d_inode);
    ret = notify_change(idmap, dentry, &newattrs, nullptr);
    inode_unlock(dentry->d_inode);
    return ret;
}

long vfs_truncate(const struct path *path, loff_t length)
{
    struct inode *inode = path->dentry->d_inode;
    if (S_ISDIR(inode->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode->i_mode))
        return -EINVAL;

    int error = mnt_want_write(path->mnt);
    if (error)
        return error;
    struct mnt_idmap *idmap = mnt_idmap(path->mnt);
    error = inode_permission(idmap, inode, MAY_WRITE);
    if (!error && IS_APPEND(inode))
        error = -EPERM;
    if (!error) {
        // Refused while the file is being executed.
        error = get_write_access(inode);
        if (!error) {
            error = break_lease(inode, O_WRONLY);
            if (!error)
                error = do_truncate(idmap, path->dentry, length, 0, nullptr);
            put_write_access(inode);
        }
    }
    mnt_drop_write(path->mnt);
    return error;
}

long do_sys_truncate(const char *pathname, loff_t length)
{
    unsigned int lookup_flags = LOOKUP_FOLLOW;
    int error;

    if (length < 0)
        return -EINVAL;
    for (;;) {
        struct path path;
        error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
        if (error)
            return error;
        error = vfs_truncate(&path, length);
        path_put(&path);
        if (!retry_estale(error, lookup_flags))
            return error;
        lookup_flags |= LOOKUP_REVAL;
    }
}

long sys_truncate(const char *path, long length) { return do_sys_truncate(path, length); }
long sys_truncate64(const char *path, loff_t length) { return do_sys_truncate(path, length); }
