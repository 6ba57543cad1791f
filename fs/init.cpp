// File operations for start-up code (mounting the root, unpacking the
// initial RAM file system, opening the console): kernel strings resolved
// from the calling task's working directory and root, passed to the same
// cores as the system calls. No stale-handle retry and no delegation
// breaks: nothing remote exists this early.
#include "namei_internal.h"
#include <norix/init_syscalls.h>
#include <norix/stat.h>
#include <norix/file.h>
#include <norix/fs_struct.h>
#include <norix/capability.h>
#include <norix/cred.h>
#include <norix/user_namespace.h>
#include <norix/kdev_t.h>
#include <norix/sched.h>
#include <norix/err.h>

int path_mount(const char *dev_name, struct path *path, const char *type_page, unsigned long flags,
               void *data_page);

int init_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
               void *data_page)
{
    struct path path;
    int ret = kern_path(dir_name, LOOKUP_FOLLOW, &path);
    if (ret)
        return ret;
    ret = path_mount(dev_name, &path, type_page, flags, data_page);
    path_put(&path);
    return ret;
}

int init_umount(const char *name, int flags)
{
    int lookup_flags = LOOKUP_MOUNTPOINT;
    struct path path;

    if (!(flags & UMOUNT_NOFOLLOW))
        lookup_flags |= LOOKUP_FOLLOW;
    int ret = kern_path(name, lookup_flags, &path);
    if (ret)
        return ret;
    return path_umount(&path, flags);
}

int init_chdir(const char *filename)
{
    struct path path;
    int error = kern_path(filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &path);
    if (error)
        return error;
    error = path_permission(&path, MAY_EXEC | MAY_CHDIR);
    if (!error)
        set_fs_pwd(current->fs, &path);
    path_put(&path);
    return error;
}

int init_chroot(const char *filename)
{
    struct path path;
    int error = kern_path(filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &path);
    if (error)
        return error;
    error = path_permission(&path, MAY_EXEC | MAY_CHDIR);
    if (!error && !ns_capable(current_user_ns(), CAP_SYS_CHROOT))
        error = -EPERM;
    if (!error)
        set_fs_root(current->fs, &path);
    path_put(&path);
    return error;
}

int init_chown(const char *filename, uid_t user, gid_t group, int flags)
{
    int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
    struct path path;
    int error = kern_path(filename, lookup_flags, &path);
    if (error)
        return error;
    error = mnt_want_write(path.mnt);
    if (!error) {
        error = chown_common(&path, user, group);
        mnt_drop_write(path.mnt);
    }
    path_put(&path);
    return error;
}

int init_chmod(const char *filename, umode_t mode)
{
    struct path path;
    int error = kern_path(filename, LOOKUP_FOLLOW, &path);
    if (error)
        return error;
    error = chmod_common(&path, mode);
    path_put(&path);
    return error;
}

int init_eaccess(const char *filename)
{
    struct path path;
    int error = kern_path(filename, LOOKUP_FOLLOW, &path);
    if (error)
        return error;
    error = path_permission(&path, MAY_ACCESS);
    path_put(&path);
    return error;
}

int init_stat(const char *filename, struct kstat *stat, int flags)
{
    int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
    struct path path;
    int error = kern_path(filename, lookup_flags, &path);
    if (error)
        return error;
    error = vfs_getattr(&path, stat, STATX_BASIC_STATS, flags | AT_NO_AUTOMOUNT);
    path_put(&path);
    return error;
}

int init_mknod(const char *filename, umode_t mode, unsigned int dev)
{
    struct path path;

    if (S_ISFIFO(mode) || S_ISSOCK(mode))
        dev = 0;
    else if (!(S_ISBLK(mode) || S_ISCHR(mode)))
        return -EINVAL;

    struct dentry *dentry = kern_path_create(AT_FDCWD, filename, &path, 0);
    if (IS_ERR(dentry))
        return PTR_ERR(dentry);
    if (!IS_POSIXACL(path.dentry->d_inode))
        mode &= ~current_umask();
    int error = vfs_mknod(mnt_idmap(path.mnt), path.dentry->d_inode, dentry, mode, new_decode_dev(dev));
    done_path_create(&path, dentry);
    return error;
}

int init_link(const char *oldname, const char *newname)
{
    struct path old_path, new_path;
    int error = kern_path(oldname, 0, &old_path);
    if (error)
        return error;

    struct dentry *new_dentry = kern_path_create(AT_FDCWD, newname, &new_path, 0);
    error = PTR_ERR_OR_ZERO(new_dentry);
    if (!error) {
        struct mnt_idmap *idmap = mnt_idmap(new_path.mnt);
        if (old_path.mnt != new_path.mnt)
            error = -EXDEV;
        else
            error = may_linkat(idmap, &old_path);
        if (!error)
            error = vfs_link(old_path.dentry, idmap, new_path.dentry->d_inode, new_dentry, nullptr);
        done_path_create(&new_path, new_dentry);
    }
    path_put(&old_path);
    return error;
}

int init_symlink(const char *oldname, const char *newname)
{
    struct path path;
    struct dentry *dentry = kern_path_create(AT_FDCWD, newname, &path, 0);
    if (IS_ERR(dentry))
        return PTR_ERR(dentry);
    int error = vfs_symlink(mnt_idmap(path.mnt), path.dentry->d_inode, dentry, oldname);
    done_path_create(&path, dentry);
    return error;
}

int init_unlink(const char *pathname) { return do_unlinkat(AT_FDCWD, getname_kernel(pathname)); }

int init_mkdir(const char *pathname, umode_t mode)
{
    struct path path;
    struct dentry *dentry = kern_path_create(AT_FDCWD, pathname, &path, LOOKUP_DIRECTORY);
    if (IS_ERR(dentry))
        return PTR_ERR(dentry);
    if (!IS_POSIXACL(path.dentry->d_inode))
        mode &= ~current_umask();
    int error = vfs_mkdir(mnt_idmap(path.mnt), path.dentry->d_inode, dentry, mode);
    done_path_create(&path, dentry);
    return error;
}

int init_rmdir(const char *pathname) { return do_rmdir(AT_FDCWD, getname_kernel(pathname)); }

int init_utimes(char *filename, struct timespec64 *ts)
{
    struct path path;
    int error = kern_path(filename, 0, &path);
    if (error)
        return error;
    error = vfs_utimes(&path, ts);
    path_put(&path);
    return error;
}

int init_dup(struct file *file)
{
    int fd = get_unused_fd_flags(0);
    if (fd < 0)
        return fd;
    fd_install((unsigned)fd, get_file(file));
    return 0;
}
