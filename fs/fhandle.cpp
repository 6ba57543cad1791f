// The file-handle system calls: name_to_handle_at gives a path's handle
// and its mount's ID; open_by_handle_at opens the file a handle names,
// relative to a mount, for callers allowed to bypass directory search.
#include <norix/exportfs.h>
#include <norix/syscalls.h>
#include <norix/file.h>
#include <norix/namei.h>
#include <norix/dcache.h>
#include <norix/mount.h>
#include <norix/fs_struct.h>
#include <norix/capability.h>
#include <norix/sched.h>
#include <norix/uaccess.h>
#include <norix/slab.h>
#include <norix/fcntl.h>
#include <norix/err.h>
#include "mount.h"

static bool exportfs_can_decode_fh(const struct export_operations *nop) { return nop && nop->fh_to_dentry; }

static long do_sys_name_to_handle(const struct path *path, struct file_handle *ufh, int *mnt_id, int fh_flags)
{
    const struct export_operations *nop = path->dentry->d_sb->s_export_op;
    struct file_handle f_handle;
    long retval = 0;

    if (!nop || (!(fh_flags & EXPORT_FH_FID) && !exportfs_can_decode_fh(nop)))
        return -EOPNOTSUPP;
    if (copy_from_user(&f_handle, ufh, sizeof(struct file_handle)))
        return -EFAULT;
    if (f_handle.handle_bytes > MAX_HANDLE_SZ)
        return -EINVAL;

    auto *handle = static_cast<struct file_handle *>(kzalloc(sizeof(struct file_handle) + f_handle.handle_bytes,
                                                            GFP_KERNEL));
    if (!handle)
        return -ENOMEM;

    // The length is in 32-bit words; a remainder is dropped.
    int handle_dwords = (int)(f_handle.handle_bytes >> 2);
    handle->handle_type =
        exportfs_encode_fh(path->dentry, reinterpret_cast<struct fid *>(handle->f_handle), &handle_dwords, fh_flags);
    handle->handle_bytes = (u32)handle_dwords * sizeof(u32);
    if (handle->handle_bytes > f_handle.handle_bytes || handle->handle_type == FILEID_INVALID ||
        handle->handle_type < 0) {
        // Only the header goes back: the size needed and, for a handle
        // that did not fit, the invalid type.
        if (handle->handle_type == FILEID_INVALID || handle->handle_bytes > f_handle.handle_bytes)
            retval = -EOVERFLOW;
        else
            retval = handle->handle_type;
        if (retval == -ENOSPC)
            retval = -EOVERFLOW;
        f_handle.handle_bytes = 0;
    } else {
        f_handle.handle_bytes = handle->handle_bytes;
    }
    if (put_user(real_mount(path->mnt)->mnt_id, mnt_id) ||
        copy_to_user(ufh, handle, sizeof(struct file_handle) + f_handle.handle_bytes))
        retval = -EFAULT;
    kfree(handle);
    return retval;
}

long sys_name_to_handle_at(int dfd, const char *name, struct file_handle *handle, int *mnt_id, int flag)
{
    struct path path;
    int lookup_flags;
    int fh_flags;
    long err;

    if (flag & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH | AT_HANDLE_FID))
        return -EINVAL;
    lookup_flags = (flag & AT_SYMLINK_FOLLOW) ? LOOKUP_FOLLOW : 0;
    fh_flags = (flag & AT_HANDLE_FID) ? EXPORT_FH_FID : 0;
    if (flag & AT_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
    err = user_path_at(dfd, name, lookup_flags, &path);
    if (!err) {
        err = do_sys_name_to_handle(&path, handle, mnt_id, fh_flags);
        path_put(&path);
    }
    return err;
}

static struct vfsmount *get_vfsmount_from_fd(int fd)
{
    struct vfsmount *mnt;

    if (fd == AT_FDCWD) {
        struct fs_struct *fs = current->fs;
        spin_lock(&fs->lock);
        mnt = mntget(fs->pwd.mnt);
        spin_unlock(&fs->lock);
    } else {
        struct fd f = fdget((unsigned int)fd);
        if (!fd_file(f))
            return (struct vfsmount *)ERR_PTR(-EBADF);
        mnt = mntget(fd_file(f)->f_path.mnt);
        fdput(f);
    }
    return mnt;
}

static int do_handle_to_path(int mountdirfd, struct file_handle *handle, struct path *path)
{
    path->mnt = get_vfsmount_from_fd(mountdirfd);
    if (IS_ERR(path->mnt))
        return (int)PTR_ERR(path->mnt);

    int handle_dwords = (int)(handle->handle_bytes >> 2);
    path->dentry = exportfs_decode_fh(path->mnt, reinterpret_cast<struct fid *>(handle->f_handle), handle_dwords,
                                      handle->handle_type, vfs_dentry_acceptable, nullptr);
    if (IS_ERR(path->dentry)) {
        int retval = (int)PTR_ERR(path->dentry);
        mntput(path->mnt);
        return retval;
    }
    return 0;
}

static int handle_to_path(int mountdirfd, struct file_handle *ufh, struct path *path)
{
    struct file_handle f_handle;

    // Decoding a handle skips every directory on the way to the file.
    if (!capable(CAP_DAC_READ_SEARCH))
        return -EPERM;
    if (copy_from_user(&f_handle, ufh, sizeof(struct file_handle)))
        return -EFAULT;
    if (f_handle.handle_bytes > MAX_HANDLE_SZ || f_handle.handle_bytes == 0)
        return -EINVAL;
    auto *handle = static_cast<struct file_handle *>(kmalloc(sizeof(struct file_handle) + f_handle.handle_bytes,
                                                            GFP_KERNEL));
    if (!handle)
        return -ENOMEM;
    *handle = f_handle;
    int retval = 0;
    if (copy_from_user(handle->f_handle, ufh->f_handle, f_handle.handle_bytes))
        retval = -EFAULT;
    else
        retval = do_handle_to_path(mountdirfd, handle, path);
    kfree(handle);
    return retval;
}

long sys_open_by_handle_at(int mountdirfd, struct file_handle *ufh, int flags)
{
    struct path path;
    int retval = handle_to_path(mountdirfd, ufh, &path);
    if (retval)
        return retval;

    int fd = get_unused_fd_flags((unsigned)flags);
    if (fd < 0) {
        path_put(&path);
        return fd;
    }
    // The found path itself, opened as an empty name relative to it.
    struct file *file = file_open_root(&path, "", flags, 0);
    if (IS_ERR(file)) {
        put_unused_fd((unsigned)fd);
        retval = (int)PTR_ERR(file);
    } else {
        retval = fd;
        fd_install((unsigned)fd, file);
    }
    path_put(&path);
    return retval;
}
