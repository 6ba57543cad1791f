// File status: the attribute record filled by the file system or from the
// inode, its three user-visible layouts (stat, stat64, statx), the stat
// calls and readlink, and the byte accounting of inodes.
#include "namei_internal.h"
#include <norix/stat.h>
#include <norix/file.h>
#include <norix/kdev_t.h>
#include <norix/cred.h>
#include <norix/user_namespace.h>
#include <norix/uaccess.h>
#include <norix/string.h>
#include <norix/libfs.h>
#include <norix/err.h>
#include <norix/bug.h>
#include <norix/syscalls.h>

void generic_fillattr(struct mnt_idmap *idmap, u32 request_mask, struct inode *inode, struct kstat *stat)
{
    vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);
    vfsgid_t vfsgid = i_gid_into_vfsgid(idmap, inode);

    stat->dev = inode->i_sb->s_dev;
    stat->ino = inode->i_ino;
    stat->mode = inode->i_mode;
    stat->nlink = inode->i_nlink;
    stat->uid = vfsuid_into_kuid(vfsuid);
    stat->gid = vfsgid_into_kgid(vfsgid);
    stat->rdev = inode->i_rdev;
    stat->size = i_size_read(inode);
    stat->atime = inode->i_atime;
    stat->mtime = inode->i_mtime;
    stat->ctime = inode_get_ctime(inode);
    stat->blksize = 1u << inode->i_blkbits;
    stat->blocks = inode->i_blocks;

    if ((request_mask & STATX_CHANGE_COOKIE) && IS_I_VERSION(inode)) {
        stat->result_mask |= STATX_CHANGE_COOKIE;
        stat->change_cookie = inode_query_iversion(inode);
    }
}

void generic_fill_statx_attr(struct inode *inode, struct kstat *stat)
{
    if (inode->i_flags & S_IMMUTABLE)
        stat->attributes |= STATX_ATTR_IMMUTABLE;
    if (inode->i_flags & S_APPEND)
        stat->attributes |= STATX_ATTR_APPEND;
    stat->attributes_mask |= STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
}

int vfs_getattr_nosec(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags)
{
    struct mnt_idmap *idmap;
    struct inode *inode = d_backing_inode(path->dentry);

    memset(stat, 0, sizeof(*stat));
    stat->result_mask |= STATX_BASIC_STATS;
    query_flags &= AT_STATX_SYNC_TYPE;

    // Times the file system does not keep are not reported.
    if (inode->i_sb->s_flags & SB_NOATIME)
        stat->result_mask &= ~STATX_ATIME;

    // Reported whether or not the automount will be triggered.
    if (IS_AUTOMOUNT(inode))
        stat->attributes |= STATX_ATTR_AUTOMOUNT;
    stat->attributes_mask |= STATX_ATTR_AUTOMOUNT | STATX_ATTR_DAX;

    idmap = mnt_idmap(path->mnt);
    if (inode->i_op->getattr)
        return inode->i_op->getattr(idmap, path, stat, request_mask, query_flags | AT_GETATTR_NOSEC);

    generic_fillattr(idmap, request_mask, inode, stat);
    return 0;
}

int vfs_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags)
{
    if (WARN_ON_ONCE(query_flags & AT_GETATTR_NOSEC))
        return -EPERM;
    return vfs_getattr_nosec(path, stat, request_mask, query_flags);
}

int vfs_fstat(int fd, struct kstat *stat)
{
    struct fd f = fdget_raw(fd);
    if (!fd_file(f))
        return -EBADF;
    int error = vfs_getattr_nosec(&fd_file(f)->f_path, stat, STATX_BASIC_STATS, 0);
    fdput(f);
    return error;
}

int getname_statx_lookup_flags(int flags)
{
    int lookup_flags = 0;
    if (!(flags & AT_SYMLINK_NOFOLLOW))
        lookup_flags |= LOOKUP_FOLLOW;
    if (!(flags & AT_NO_AUTOMOUNT))
        lookup_flags |= LOOKUP_AUTOMOUNT;
    if (flags & AT_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
    return lookup_flags;
}

static int vfs_statx(int dfd, struct filename *filename, int flags, struct kstat *stat, u32 request_mask)
{
    struct path path;
    unsigned int lookup_flags = getname_statx_lookup_flags(flags);
    int error;

    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH | AT_STATX_SYNC_TYPE))
        return -EINVAL;
    for (;;) {
        error = filename_lookup(dfd, filename, lookup_flags, &path, nullptr);
        if (error)
            return error;
        error = vfs_getattr(&path, stat, request_mask, flags);
        // Filled even when getattr failed; nothing is copied out then.
        stat->mnt_id = (u64)real_mount(path.mnt)->mnt_id;
        stat->result_mask |= STATX_MNT_ID;
        if (path.mnt->mnt_root == path.dentry)
            stat->attributes |= STATX_ATTR_MOUNT_ROOT;
        stat->attributes_mask |= STATX_ATTR_MOUNT_ROOT;
        // Block devices (and so their direct-I/O alignment) do not exist
        // in this system yet: STATX_DIOALIGN is never reported.
        path_put(&path);
        if (error != -ESTALE || (lookup_flags & LOOKUP_REVAL))
            return error;
        lookup_flags |= LOOKUP_REVAL;
    }
}

int vfs_fstatat(int dfd, const char *filename, struct kstat *stat, int flags)
{
    // The descriptor itself, without copying the name.
    if (dfd >= 0 && flags == AT_EMPTY_PATH) {
        char c;
        if (get_user(c, filename))
            return -EFAULT;
        if (!c)
            return vfs_fstat(dfd, stat);
    }
    // Stat does not trigger an automount of the last component.
    flags |= AT_NO_AUTOMOUNT;
    struct filename *name = getname_flags(filename, getname_statx_lookup_flags(flags), nullptr);
    int ret = vfs_statx(dfd, name, flags, stat, STATX_BASIC_STATS);
    putname(name);
    return ret;
}

// The 16-bit owner of the old record: ids that do not fit become the
// overflow ids.
static inline u16 high2lowuid(u32 uid) { return uid & ~0xffffu ? (u16)overflowuid : (u16)uid; }
static inline u16 high2lowgid(u32 gid) { return gid & ~0xffffu ? (u16)overflowgid : (u16)gid; }

int cp_new_stat(struct kstat *stat, struct stat *statbuf)
{
    struct stat tmp;

    if (stat->size > 0x7fffffffll)
        return -EOVERFLOW;
    if (stat->ino != (u32)stat->ino)
        return -EOVERFLOW;
    if (stat->nlink != (u16)stat->nlink)
        return -EOVERFLOW;

    memset(&tmp, 0, sizeof(tmp));
    tmp.st_dev = new_encode_dev(stat->dev);
    tmp.st_ino = (u32)stat->ino;
    tmp.st_mode = stat->mode;
    tmp.st_nlink = (u16)stat->nlink;
    tmp.st_uid = high2lowuid(from_kuid_munged(current_user_ns(), stat->uid));
    tmp.st_gid = high2lowgid(from_kgid_munged(current_user_ns(), stat->gid));
    tmp.st_rdev = new_encode_dev(stat->rdev);
    tmp.st_size = (u32)stat->size;
    tmp.st_atime = (u32)stat->atime.tv_sec;
    tmp.st_mtime = (u32)stat->mtime.tv_sec;
    tmp.st_ctime = (u32)stat->ctime.tv_sec;
    tmp.st_atime_nsec = (u32)stat->atime.tv_nsec;
    tmp.st_mtime_nsec = (u32)stat->mtime.tv_nsec;
    tmp.st_ctime_nsec = (u32)stat->ctime.tv_nsec;
    tmp.st_blocks = (u32)stat->blocks;
    tmp.st_blksize = stat->blksize;
    return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

int cp_new_stat64(struct kstat *stat, struct stat64 *statbuf)
{
    struct stat64 tmp;
    struct user_namespace *ns = current_user_ns();

    memset(&tmp, 0, sizeof(tmp));
    tmp.st_dev = new_encode_dev(stat->dev);
    tmp.st_ino = stat->ino;
    tmp.__st_ino = (u32)stat->ino;
    tmp.st_mode = stat->mode;
    tmp.st_nlink = stat->nlink;
    tmp.st_uid = from_kuid_munged(ns, stat->uid);
    tmp.st_gid = from_kgid_munged(ns, stat->gid);
    tmp.st_rdev = new_encode_dev(stat->rdev);
    tmp.st_atime = (u32)stat->atime.tv_sec;
    tmp.st_atime_nsec = (u32)stat->atime.tv_nsec;
    tmp.st_mtime = (u32)stat->mtime.tv_sec;
    tmp.st_mtime_nsec = (u32)stat->mtime.tv_nsec;
    tmp.st_ctime = (u32)stat->ctime.tv_sec;
    tmp.st_ctime_nsec = (u32)stat->ctime.tv_nsec;
    tmp.st_size = stat->size;
    tmp.st_blocks = stat->blocks;
    tmp.st_blksize = stat->blksize;
    return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static void fill_statx_timestamp(struct statx_timestamp *t, const struct timespec64 *ts)
{
    t->tv_sec = ts->tv_sec;
    t->tv_nsec = (u32)ts->tv_nsec;
}

int cp_statx(const struct kstat *stat, struct statx *buffer)
{
    struct statx tmp;

    memset(&tmp, 0, sizeof(tmp));
    // The change cookie and the monotonic-change attribute stay inside.
    tmp.stx_mask = stat->result_mask & ~STATX_CHANGE_COOKIE;
    tmp.stx_blksize = stat->blksize;
    tmp.stx_attributes = stat->attributes & ~STATX_ATTR_CHANGE_MONOTONIC;
    tmp.stx_nlink = stat->nlink;
    tmp.stx_uid = from_kuid_munged(current_user_ns(), stat->uid);
    tmp.stx_gid = from_kgid_munged(current_user_ns(), stat->gid);
    tmp.stx_mode = stat->mode;
    tmp.stx_ino = stat->ino;
    tmp.stx_size = (u64)stat->size;
    tmp.stx_blocks = stat->blocks;
    tmp.stx_attributes_mask = stat->attributes_mask;
    fill_statx_timestamp(&tmp.stx_atime, &stat->atime);
    fill_statx_timestamp(&tmp.stx_btime, &stat->btime);
    fill_statx_timestamp(&tmp.stx_ctime, &stat->ctime);
    fill_statx_timestamp(&tmp.stx_mtime, &stat->mtime);
    tmp.stx_rdev_major = MAJOR(stat->rdev);
    tmp.stx_rdev_minor = MINOR(stat->rdev);
    tmp.stx_dev_major = MAJOR(stat->dev);
    tmp.stx_dev_minor = MINOR(stat->dev);
    tmp.stx_mnt_id = stat->mnt_id;
    tmp.stx_dio_mem_align = stat->dio_mem_align;
    tmp.stx_dio_offset_align = stat->dio_offset_align;
    return copy_to_user(buffer, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

int do_statx(int dfd, struct filename *filename, unsigned int flags, unsigned int mask, struct statx *buffer)
{
    struct kstat stat;

    if (mask & STATX__RESERVED)
        return -EINVAL;
    if ((flags & AT_STATX_SYNC_TYPE) == AT_STATX_SYNC_TYPE)
        return -EINVAL;
    // The change cookie is for the kernel's own users only.
    mask &= ~STATX_CHANGE_COOKIE;
    int error = vfs_statx(dfd, filename, (int)flags, &stat, mask);
    if (error)
        return error;
    return cp_statx(&stat, buffer);
}

long sys_statx(int dfd, const char *filename, unsigned flags, unsigned int mask, struct statx *buffer)
{
    struct filename *name = getname_flags(filename, getname_statx_lookup_flags((int)flags), nullptr);
    int ret = do_statx(dfd, name, flags, mask, buffer);
    putname(name);
    return ret;
}

long sys_newstat(const char *filename, struct stat *statbuf)
{
    struct kstat stat;
    int error = vfs_fstatat(AT_FDCWD, filename, &stat, 0);
    return error ? error : cp_new_stat(&stat, statbuf);
}

long sys_newlstat(const char *filename, struct stat *statbuf)
{
    struct kstat stat;
    int error = vfs_fstatat(AT_FDCWD, filename, &stat, AT_SYMLINK_NOFOLLOW);
    return error ? error : cp_new_stat(&stat, statbuf);
}

long sys_newfstat(unsigned int fd, struct stat *statbuf)
{
    struct kstat stat;
    int error = vfs_fstat((int)fd, &stat);
    return error ? error : cp_new_stat(&stat, statbuf);
}

long sys_stat64(const char *filename, struct stat64 *statbuf)
{
    struct kstat stat;
    int error = vfs_fstatat(AT_FDCWD, filename, &stat, 0);
    return error ? error : cp_new_stat64(&stat, statbuf);
}

long sys_lstat64(const char *filename, struct stat64 *statbuf)
{
    struct kstat stat;
    int error = vfs_fstatat(AT_FDCWD, filename, &stat, AT_SYMLINK_NOFOLLOW);
    return error ? error : cp_new_stat64(&stat, statbuf);
}

long sys_fstat64(unsigned long fd, struct stat64 *statbuf)
{
    struct kstat stat;
    int error = vfs_fstat((int)fd, &stat);
    return error ? error : cp_new_stat64(&stat, statbuf);
}

long sys_fstatat64(int dfd, const char *filename, struct stat64 *statbuf, int flag)
{
    struct kstat stat;
    int error = vfs_fstatat(dfd, filename, &stat, flag);
    return error ? error : cp_new_stat64(&stat, statbuf);
}

static int do_readlinkat(int dfd, const char *pathname, char *buf, int bufsiz)
{
    unsigned int lookup_flags = LOOKUP_EMPTY;
    int error, empty = 0;

    if (bufsiz <= 0)
        return -EINVAL;
    for (;;) {
        struct path path;
        error = user_path_at_empty(dfd, pathname, lookup_flags, &path, &empty);
        if (error)
            return error;
        struct inode *inode = d_backing_inode(path.dentry);
        if (d_is_symlink(path.dentry) || inode->i_op->readlink) {
            touch_atime(&path);
            error = vfs_readlink(path.dentry, buf, bufsiz);
        } else {
            // An empty name stands for the descriptor, which is no link.
            error = empty ? -ENOENT : -EINVAL;
        }
        path_put(&path);
        if (error != -ESTALE || (lookup_flags & LOOKUP_REVAL))
            return error;
        lookup_flags |= LOOKUP_REVAL;
    }
}

long sys_readlinkat(int dfd, const char *pathname, char *buf, int bufsiz)
{
    return do_readlinkat(dfd, pathname, buf, bufsiz);
}

long sys_readlink(const char *path, char *buf, int bufsiz) { return do_readlinkat(AT_FDCWD, path, buf, bufsiz); }

// ---- Byte accounting ----

void __inode_add_bytes(struct inode *inode, loff_t bytes)
{
    inode->i_blocks += (u64)(bytes >> 9);
    bytes &= 511;
    inode->i_bytes += (unsigned short)bytes;
    if (inode->i_bytes >= 512) {
        inode->i_blocks++;
        inode->i_bytes -= 512;
    }
}

void inode_add_bytes(struct inode *inode, loff_t bytes)
{
    spin_lock(&inode->i_lock);
    __inode_add_bytes(inode, bytes);
    spin_unlock(&inode->i_lock);
}

void __inode_sub_bytes(struct inode *inode, loff_t bytes)
{
    inode->i_blocks -= (u64)(bytes >> 9);
    bytes &= 511;
    if (inode->i_bytes < bytes) {
        inode->i_blocks--;
        inode->i_bytes += 512;
    }
    inode->i_bytes -= (unsigned short)bytes;
}

void inode_sub_bytes(struct inode *inode, loff_t bytes)
{
    spin_lock(&inode->i_lock);
    __inode_sub_bytes(inode, bytes);
    spin_unlock(&inode->i_lock);
}

loff_t inode_get_bytes(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    loff_t ret = (loff_t)(inode->i_blocks << 9) + inode->i_bytes;
    spin_unlock(&inode->i_lock);
    return ret;
}

void inode_set_bytes(struct inode *inode, loff_t bytes)
{
    // The caller serialises against other changes.
    inode->i_blocks = (u64)(bytes >> 9);
    inode->i_bytes = bytes & 511;
}
