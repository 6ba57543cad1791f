// Setting a file's access and modification times: the request becomes an
// attribute change whose bits decide which rights notify_change demands
// (owner or CAP_FOWNER for explicit times, write permission for "now").
#include "namei_internal.h"
#include <norix/file.h>
#include <norix/time64.h>
#include <norix/uaccess.h>
#include <norix/err.h>
#include <norix/syscalls.h>

static bool nsec_valid(long nsec)
{
    if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
        return true;
    return (unsigned long)nsec <= 999999999ul;
}

int vfs_utimes(const struct path *path, struct timespec64 *times)
{
    struct inode *inode = path->dentry->d_inode;
    struct inode *delegated_inode = nullptr;
    struct iattr newattrs = {};
    int error;

    if (times) {
        if (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec))
            return -EINVAL;
        if (times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
            times = nullptr;
    }

    error = mnt_want_write(path->mnt);
    if (error)
        return error;

    newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
    if (times) {
        if (times[0].tv_nsec == UTIME_OMIT)
            newattrs.ia_valid &= ~ATTR_ATIME;
        else if (times[0].tv_nsec != UTIME_NOW) {
            newattrs.ia_atime = times[0];
            newattrs.ia_valid |= ATTR_ATIME_SET;
        }
        if (times[1].tv_nsec == UTIME_OMIT)
            newattrs.ia_valid &= ~ATTR_MTIME;
        else if (times[1].tv_nsec != UTIME_NOW) {
            newattrs.ia_mtime = times[1];
            newattrs.ia_valid |= ATTR_MTIME_SET;
        }
        // Any explicit request, even "now" for one time, needs the owner.
        newattrs.ia_valid |= ATTR_TIMES_SET;
    } else {
        newattrs.ia_valid |= ATTR_TOUCH;
    }
    for (;;) {
        inode_lock(inode);
        error = notify_change(mnt_idmap(path->mnt), path->dentry, &newattrs, &delegated_inode);
        inode_unlock(inode);
        if (!delegated_inode)
            break;
        error = break_deleg_wait(&delegated_inode);
        if (error)
            break;
    }
    mnt_drop_write(path->mnt);
    return error;
}

static int do_utimes_path(int dfd, const char *filename, struct timespec64 *times, int flags)
{
    unsigned int lookup_flags = 0;
    int error;

    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
        return -EINVAL;
    if (!(flags & AT_SYMLINK_NOFOLLOW))
        lookup_flags |= LOOKUP_FOLLOW;
    if (flags & AT_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
    for (;;) {
        struct path path;
        error = user_path_at(dfd, filename, lookup_flags, &path);
        if (error)
            return error;
        error = vfs_utimes(&path, times);
        path_put(&path);
        if (error != -ESTALE || (lookup_flags & LOOKUP_REVAL))
            return error;
        lookup_flags |= LOOKUP_REVAL;
    }
}

static int do_utimes_fd(int fd, struct timespec64 *times, int flags)
{
    if (flags)
        return -EINVAL;
    struct fd f = fdget(fd);
    if (!fd_file(f))
        return -EBADF;
    int error = vfs_utimes(&fd_file(f)->f_path, times);
    fdput(f);
    return error;
}

// A null name with a descriptor sets the times of the open file; with
// AT_FDCWD it fails in the name copy.
long do_utimes(int dfd, const char *filename, struct timespec64 *times, int flags)
{
    if (filename == nullptr && dfd != AT_FDCWD)
        return do_utimes_fd(dfd, times, flags);
    return do_utimes_path(dfd, filename, times, flags);
}

long sys_utimensat(int dfd, const char *filename, struct __kernel_timespec *utimes, int flags)
{
    struct timespec64 tstimes[2];
    if (utimes) {
        if (get_timespec64(&tstimes[0], &utimes[0]) || get_timespec64(&tstimes[1], &utimes[1]))
            return -EFAULT;
        // Nothing to do: not even the name is looked up.
        if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT)
            return 0;
    }
    return do_utimes(dfd, filename, utimes ? tstimes : nullptr, flags);
}

long sys_utimensat_time32(unsigned int dfd, const char *filename, struct old_timespec32 *t, int flags)
{
    struct timespec64 tv[2];
    if (t) {
        if (get_old_timespec32(&tv[0], &t[0]) || get_old_timespec32(&tv[1], &t[1]))
            return -EFAULT;
        if (tv[0].tv_nsec == UTIME_OMIT && tv[1].tv_nsec == UTIME_OMIT)
            return 0;
    }
    return do_utimes((int)dfd, filename, t ? tv : nullptr, flags);
}

struct old_timeval32 {
    s32 tv_sec;
    s32 tv_usec;
};

// The microsecond forms know neither UTIME_NOW nor UTIME_OMIT: those are
// out of range here.
static long do_futimesat(int dfd, const char *filename, struct old_timeval32 *t)
{
    struct timespec64 tv[2];
    if (t) {
        struct old_timeval32 times[2];
        if (copy_from_user(times, t, sizeof(times)))
            return -EFAULT;
        for (int i = 0; i < 2; i++) {
            if (times[i].tv_usec >= 1000000 || times[i].tv_usec < 0)
                return -EINVAL;
            tv[i].tv_sec = times[i].tv_sec;
            tv[i].tv_nsec = 1000l * times[i].tv_usec;
        }
    }
    return do_utimes(dfd, filename, t ? tv : nullptr, 0);
}

long sys_futimesat_time32(unsigned int dfd, const char *filename, struct old_timeval32 *t)
{
    return do_futimesat((int)dfd, filename, t);
}

long sys_utimes_time32(const char *filename, struct old_timeval32 *t) { return do_futimesat(AT_FDCWD, filename, t); }

struct old_utimbuf32 {
    s32 actime;
    s32 modtime;
};

// Whole seconds only.
long sys_utime32(const char *filename, struct old_utimbuf32 *t)
{
    struct timespec64 tv[2];
    if (t) {
        struct old_utimbuf32 times;
        if (copy_from_user(&times, t, sizeof(times)))
            return -EFAULT;
        tv[0] = { times.actime, 0 };
        tv[1] = { times.modtime, 0 };
    }
    return do_utimes(AT_FDCWD, filename, t ? tv : nullptr, 0);
}
