// Opening and closing: validating an open request, binding a file to its
// inode, the in-kernel open entries, and close.
#include <norix/file.h>
#include <norix/namei.h>
#include <norix/dcache.h>
#include <norix/cred.h>
#include <norix/sched.h>
#include <norix/uaccess.h>
#include <norix/printk.h>
#include <norix/syscalls.h>
#include <norix/errno.h>
#include <norix/capability.h>
#include <norix/tty.h>
#include <norix/readahead.h>

// Open flags as open, openat, creat and the in-kernel callers give them.
struct open_how build_open_how(int flags, umode_t mode)
{
    struct open_how how = {
        .flags = (u64)(flags & VALID_OPEN_FLAGS),
        .mode = (u64)(mode & S_IALLUGO),
        .resolve = 0,
    };
    if (how.flags & O_PATH)
        how.flags &= O_PATH_FLAGS;
    if (!(how.flags & O_CREAT_LIKE))
        how.mode = 0;
    return how;
}

int build_open_flags(const struct open_how *how, struct open_flags *op)
{
    u64 flags = how->flags;
    u64 strip = __FMODE_NONOTIFY | O_CLOEXEC;
    int lookup_flags = 0;
    int acc_mode;
    static const int acc_mode_of[4] = { MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE, MAY_READ | MAY_WRITE };

    if (flags & ~(u64)(VALID_OPEN_FLAGS | strip))
        return -EINVAL;
    flags &= ~strip;
    if (how->resolve & ~(u64)VALID_RESOLVE_FLAGS)
        return -EINVAL;
    if ((how->resolve & RESOLVE_BENEATH) && (how->resolve & RESOLVE_IN_ROOT))
        return -EINVAL;

    if (flags & O_CREAT_LIKE) {
        if (how->mode & ~(u64)S_IALLUGO)
            return -EINVAL;
        op->mode = (umode_t)(how->mode | S_IFREG);
    } else {
        if (how->mode != 0)
            return -EINVAL;
        op->mode = 0;
    }
    if ((flags & O_DIRECTORY) && (flags & O_CREAT))
        return -EINVAL;
    if (flags & __O_TMPFILE) {
        if (!(flags & O_DIRECTORY))
            return -EINVAL;
        if (!(acc_mode_of[flags & O_ACCMODE] & MAY_WRITE))
            return -EINVAL;
    }
    if (flags & O_PATH) {
        if (flags & ~(u64)O_PATH_FLAGS)
            return -EINVAL;
        acc_mode = 0;
    } else {
        acc_mode = acc_mode_of[flags & O_ACCMODE];
    }
    if (flags & __O_SYNC)
        flags |= O_DSYNC;
    op->open_flag = (int)flags;

    if (flags & O_TRUNC)
        acc_mode |= MAY_WRITE;
    if (flags & O_APPEND)
        acc_mode |= MAY_APPEND;
    op->acc_mode = acc_mode;

    op->intent = (flags & O_PATH) ? 0 : LOOKUP_OPEN;
    if (flags & O_CREAT) {
        op->intent |= LOOKUP_CREATE;
        if (flags & O_EXCL) {
            op->intent |= LOOKUP_EXCL;
            flags |= O_NOFOLLOW; // for the lookup only
        }
    }
    if (flags & O_DIRECTORY)
        lookup_flags |= LOOKUP_DIRECTORY;
    if (!(flags & O_NOFOLLOW))
        lookup_flags |= LOOKUP_FOLLOW;
    if (how->resolve & RESOLVE_NO_XDEV)
        lookup_flags |= LOOKUP_NO_XDEV;
    if (how->resolve & RESOLVE_NO_MAGICLINKS)
        lookup_flags |= LOOKUP_NO_MAGICLINKS;
    if (how->resolve & RESOLVE_NO_SYMLINKS)
        lookup_flags |= LOOKUP_NO_SYMLINKS;
    if (how->resolve & RESOLVE_BENEATH)
        lookup_flags |= LOOKUP_BENEATH;
    if (how->resolve & RESOLVE_IN_ROOT)
        lookup_flags |= LOOKUP_IN_ROOT;
    if (how->resolve & RESOLVE_CACHED) {
        if (flags & (O_TRUNC | O_CREAT | __O_TMPFILE))
            return -EAGAIN;
        lookup_flags |= LOOKUP_CACHED;
    }
    op->lookup_flags = lookup_flags;
    return 0;
}

// The table O_PATH files get: no operation at all.
static const struct file_operations empty_fops = {};

static int do_dentry_open(struct file *f, struct inode *inode, int (*open)(struct inode *, struct file *))
{
    int error;
    path_get(&f->f_path);
    f->f_inode = inode;
    f->f_mapping = inode->i_mapping;
    f->f_wb_err = errseq_sample(&f->f_mapping->wb_err);
    f->f_sb_err = errseq_sample(&inode->i_sb->s_wb_err);

    if (unlikely(f->f_flags & O_PATH)) {
        f->f_mode = FMODE_PATH | FMODE_OPENED;
        f->f_op = &empty_fops;
        return 0;
    }

    if ((f->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ) {
        i_readcount_inc(inode);
    } else if ((f->f_mode & FMODE_WRITE) && !S_ISCHR(inode->i_mode) && !S_ISBLK(inode->i_mode) &&
               !S_ISFIFO(inode->i_mode) && !S_ISSOCK(inode->i_mode)) {
        error = get_write_access(inode);
        if (unlikely(error))
            goto cleanup_file;
        error = __mnt_want_write(f->f_path.mnt);
        if (unlikely(error)) {
            put_write_access(inode);
            goto cleanup_file;
        }
        f->f_mode |= FMODE_WRITER;
    }

    if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode))
        f->f_mode |= FMODE_ATOMIC_POS;

    f->f_op = inode->i_fop;
    if (WARN_ON(!f->f_op)) {
        error = -ENODEV;
        goto cleanup_all;
    }
    // No file has leases to break yet.
    f->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    if (!open)
        open = f->f_op->open;
    if (open) {
        error = open(inode, f);
        if (error)
            goto cleanup_all;
    }
    f->f_mode |= FMODE_OPENED;
    if ((f->f_mode & FMODE_READ) && (f->f_op->read || f->f_op->read_iter))
        f->f_mode |= FMODE_CAN_READ;
    if ((f->f_mode & FMODE_WRITE) && (f->f_op->write || f->f_op->write_iter))
        f->f_mode |= FMODE_CAN_WRITE;
    if (!f->f_op->llseek)
        f->f_mode &= ~FMODE_LSEEK;
    if (f->f_mapping->a_ops && f->f_mapping->a_ops->direct_IO)
        f->f_mode |= FMODE_CAN_ODIRECT;

    f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
    f->f_iocb_flags = iocb_flags_of(f->f_flags);
    // From the mapping the open settled on: a device node's file reads
    // through its disk's page cache and readahead window.
    file_ra_state_init(&f->f_ra, f->f_mapping->host->i_mapping);

    // Already opened: the caller's fput runs the whole release.
    if ((f->f_flags & O_DIRECT) && !(f->f_mode & FMODE_CAN_ODIRECT))
        return -EINVAL;
    // Pairs with the page cache's checks for writers.
    if (f->f_mode & FMODE_WRITE)
        smp_mb();
    return 0;

cleanup_all:
    if (WARN_ON_ONCE(error > 0))
        error = -EINVAL;
    if ((f->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ)
        i_readcount_dec(inode);
    if (f->f_mode & FMODE_WRITER) {
        put_write_access(inode);
        __mnt_drop_write(f->f_path.mnt);
    }
cleanup_file:
    path_put(&f->f_path);
    f->f_path.mnt = nullptr;
    f->f_path.dentry = nullptr;
    f->f_inode = nullptr;
    return error;
}

int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *))
{
    BUG_ON(file->f_mode & FMODE_OPENED);
    file->f_path.dentry = dentry;
    return do_dentry_open(file, d_backing_inode(dentry), open);
}

int finish_no_open(struct file *file, struct dentry *dentry)
{
    file->f_path.dentry = dentry;
    return 0;
}

int vfs_open(const struct path *path, struct file *file)
{
    file->f_path = *path;
    return do_dentry_open(file, d_backing_inode(path->dentry), nullptr);
}

struct file *dentry_open(const struct path *path, int flags, const struct cred *cred)
{
    BUG_ON(!path->mnt);
    struct file *f = alloc_empty_file(flags, cred);
    if (!IS_ERR(f)) {
        int error = vfs_open(path, f);
        if (error) {
            fput(f);
            f = (struct file *)ERR_PTR(error);
        }
    }
    return f;
}

struct file *kernel_file_open(const struct path *path, int flags, struct inode *inode, const struct cred *cred)
{
    struct file *f = alloc_empty_file_noaccount(flags, cred);
    if (IS_ERR(f))
        return f;
    f->f_path = *path;
    int error = do_dentry_open(f, inode, nullptr);
    if (error) {
        fput(f);
        f = (struct file *)ERR_PTR(error);
    }
    return f;
}

struct file *file_open_name(struct filename *name, int flags, umode_t mode)
{
    struct open_flags op;
    struct open_how how = build_open_how(flags, mode);
    int err = build_open_flags(&how, &op);
    if (err)
        return (struct file *)ERR_PTR(err);
    return do_filp_open(AT_FDCWD, name, &op);
}

struct file *filp_open(const char *filename, int flags, umode_t mode)
{
    struct filename *name = getname_kernel(filename);
    if (IS_ERR(name))
        return (struct file *)ERR_CAST(name);
    struct file *file = file_open_name(name, flags, mode);
    putname(name);
    return file;
}

struct file *file_open_root(const struct path *root, const char *filename, int flags, umode_t mode)
{
    struct open_flags op;
    struct open_how how = build_open_how(flags, mode);
    int err = build_open_flags(&how, &op);
    if (err)
        return (struct file *)ERR_PTR(err);
    return do_file_open_root(root, filename, &op);
}

long do_sys_openat2(int dfd, const char *filename, struct open_how *how)
{
    struct open_flags op;
    int fd = build_open_flags(how, &op);
    if (fd)
        return fd;
    struct filename *tmp = getname(filename);
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);
    fd = get_unused_fd_flags((unsigned)how->flags);
    if (fd >= 0) {
        struct file *f = do_filp_open(dfd, tmp, &op);
        if (IS_ERR(f)) {
            put_unused_fd(fd);
            fd = PTR_ERR(f);
        } else {
            fd_install(fd, f);
        }
    }
    putname(tmp);
    return fd;
}

long do_sys_open(int dfd, const char *filename, int flags, umode_t mode)
{
    struct open_how how = build_open_how(flags, mode);
    return do_sys_openat2(dfd, filename, &how);
}

long sys_open(const char *filename, int flags, umode_t mode) { return do_sys_open(AT_FDCWD, filename, flags, mode); }

long sys_openat(int dfd, const char *filename, int flags, umode_t mode)
{
    return do_sys_open(dfd, filename, flags, mode);
}

long sys_creat(const char *pathname, umode_t mode)
{
    return do_sys_open(AT_FDCWD, pathname, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

// Bytes beyond the structure this kernel knows must be zero.
static int check_zeroed_user(const char *from, size_t size)
{
    char buf[64];
    while (size) {
        size_t n = size < sizeof(buf) ? size : sizeof(buf);
        if (copy_from_user(buf, from, n))
            return -EFAULT;
        for (size_t i = 0; i < n; i++)
            if (buf[i])
                return -E2BIG;
        from += n;
        size -= n;
    }
    return 0;
}

long sys_openat2(int dfd, const char *filename, struct open_how *how, size_t usize)
{
    struct open_how tmp;
    if (unlikely(usize < OPEN_HOW_SIZE_VER0))
        return -EINVAL;
    if (usize > sizeof(tmp)) {
        int err = check_zeroed_user((const char *)how + sizeof(tmp), usize - sizeof(tmp));
        if (err)
            return err;
    }
    if (copy_from_user(&tmp, how, sizeof(tmp)))
        return -EFAULT;
    return do_sys_openat2(dfd, filename, &tmp);
}

int generic_file_open(struct inode *inode, struct file *filp)
{
    if (!(filp->f_flags & O_LARGEFILE) && i_size_read(inode) > MAX_NON_LFS)
        return -EOVERFLOW;
    return 0;
}

int nonseekable_open(struct inode *inode, struct file *filp)
{
    filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
    return 0;
}

int stream_open(struct inode *inode, struct file *filp)
{
    filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE | FMODE_ATOMIC_POS);
    filp->f_mode |= FMODE_STREAM;
    return 0;
}

// Every close of a descriptor, with the table as the owner identity.
// Directory-change watches and record locks would be dropped here; neither
// exists yet.
int filp_flush(struct file *filp, fl_owner_t id)
{
    if (!file_count(filp)) {
        pr_err("VFS: Close: file count is 0 (f_op=%ps)\n", filp->f_op);
        return 0;
    }
    if (filp->f_op->flush)
        return filp->f_op->flush(filp, id);
    return 0;
}

int filp_close(struct file *filp, fl_owner_t id)
{
    int retval = filp_flush(filp, id);
    fput(filp);
    return retval;
}

// Hang up the caller's controlling terminal, as at the end of a session.
long sys_vhangup(void)
{
    if (!capable(CAP_SYS_TTY_CONFIG))
        return -EPERM;
    tty_vhangup_self();
    return 0;
}

long sys_close(unsigned int fd)
{
    struct file *file = close_fd_get_file(fd);
    if (!file)
        return -EBADF;
    int retval = filp_flush(file, current->files);
    // The release runs before the call returns: nothing is held and the
    // task goes straight back to user space.
    __fput_sync(file);
    // The descriptor is gone: the call cannot be restarted.
    if (unlikely(retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -ERESTARTNOHAND ||
                 retval == -ERESTART_RESTARTBLOCK))
        retval = -EINTR;
    return retval;
}
