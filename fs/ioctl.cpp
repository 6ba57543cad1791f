// ioctl: the generic commands every file answers, then the file's own
// operation.
#include <norix/fcntl.h>
#include <norix/file.h>
#include <norix/fs.h>
#include <norix/uaccess.h>
#include <norix/capability.h>
#include <norix/sched.h>
#include <norix/syscalls.h>
#include <norix/fiemap.h>
#include <norix/fileattr.h>
#include <norix/mount.h>
#include <norix/mnt_idmapping.h>
#include <norix/slab.h>
#include <norix/printk.h>
#include <norix/ratelimit.h>
#include <norix/pid.h>

// Space reservation, cloning and deduplication: their own areas.
int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
loff_t vfs_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out, loff_t len,
                            unsigned int remap_flags);
int vfs_dedupe_file_range(struct file *file, struct file_dedupe_range *same);

#define FALLOC_FL_KEEP_SIZE 0x01
#define FALLOC_FL_PUNCH_HOLE 0x02
#define FALLOC_FL_ZERO_RANGE 0x10

// The argument of the clone-range command (32 bytes).
struct file_clone_range {
    s64 src_fd;
    u64 src_offset;
    u64 src_length;
    u64 dest_offset;
};

// The preallocation commands' argument; only these fields are used.
struct space_resv {
    s16 l_type;
    s16 l_whence;
    s64 l_start;
    s64 l_len;
    s32 l_sysid;
    u32 l_pid;
    s32 l_pad[4];
};
static_assert(sizeof(struct space_resv) == 48);

struct file_dedupe_range_info {
    s64 dest_fd;
    u64 dest_offset;
    u64 bytes_deduped;
    s32 status;
    u32 reserved;
};
struct file_dedupe_range {
    u64 src_offset;
    u64 src_length;
    u16 dest_count;
    u16 reserved1;
    u32 reserved2;
    struct file_dedupe_range_info info[];
};

long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    if (!filp->f_op->unlocked_ioctl)
        return -ENOTTY;
    long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
    if (error == -ENOIOCTLCMD)
        error = -ENOTTY;
    return error;
}

static int ioctl_fionbio(struct file *filp, int *argp)
{
    int on;
    if (get_user(on, argp))
        return -EFAULT;
    spin_lock(&filp->f_lock);
    if (on)
        filp->f_flags |= O_NONBLOCK;
    else
        filp->f_flags &= ~O_NONBLOCK;
    spin_unlock(&filp->f_lock);
    return 0;
}

static int ioctl_fioasync(unsigned int fd, struct file *filp, int *argp)
{
    int on;
    if (get_user(on, argp))
        return -EFAULT;
    unsigned int flag = on ? FASYNC : 0;

    // Only a change of state reaches the operation.
    if ((flag ^ filp->f_flags) & FASYNC) {
        if (!filp->f_op->fasync)
            return -ENOTTY;
        int error = filp->f_op->fasync(fd, filp, on);
        return error < 0 ? error : 0;
    }
    return 0;
}

static int ioctl_fsfreeze(struct file *filp)
{
    struct super_block *sb = file_inode(filp)->i_sb;
    if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    if (!sb->s_op->freeze_fs && !sb->s_op->freeze_super)
        return -EOPNOTSUPP;
    if (sb->s_op->freeze_super)
        return sb->s_op->freeze_super(sb, (int)FREEZE_HOLDER_USERSPACE);
    return freeze_super(sb, FREEZE_HOLDER_USERSPACE);
}

static int ioctl_fsthaw(struct file *filp)
{
    struct super_block *sb = file_inode(filp)->i_sb;
    if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    if (sb->s_op->thaw_super)
        return sb->s_op->thaw_super(sb, (int)FREEZE_HOLDER_USERSPACE);
    return thaw_super(sb, FREEZE_HOLDER_USERSPACE);
}

static int ioctl_file_fiqsize(struct file *filp, u64 *argp)
{
    struct inode *inode = file_inode(filp);
    if (!S_ISDIR(inode->i_mode) && !S_ISREG(inode->i_mode) && !S_ISLNK(inode->i_mode))
        return -ENOTTY;
    loff_t res = ((loff_t)inode->i_blocks << 9) + inode->i_bytes;
    return copy_to_user(argp, &res, sizeof(res)) ? -EFAULT : 0;
}

static int ioctl_figetbsz(struct file *filp, int *argp)
{
    struct super_block *sb = file_inode(filp)->i_sb;
    if (!sb->s_blocksize)
        return -EINVAL;
    return put_user((int)sb->s_blocksize, argp);
}

static int ioctl_fibmap(struct file *filp, int *p)
{
    struct inode *inode = file_inode(filp);
    struct super_block *sb = inode->i_sb;
    int error, ur_block;
    sector_t block;

    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    if (get_user(ur_block, p))
        return -EFAULT;
    if (ur_block < 0)
        return -EINVAL;

    block = ur_block;
    error = bmap(inode, &block);
    if (block > INT_MAX) {
        error = -ERANGE;
        static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
        if (__ratelimit(&rs))
            pr_warn("[%s/%d] FS: %s File: %pD4 would truncate fibmap result\n", current->comm, task_pid_nr(current),
                    sb->s_id, filp);
    }
    ur_block = error ? 0 : (int)block;
    if (put_user(ur_block, p))
        error = -EFAULT;
    return error;
}

static int ioctl_fiemap(struct file *filp, struct fiemap *ufiemap)
{
    struct fiemap fiemap;
    struct fiemap_extent_info fieinfo = {};
    struct inode *inode = file_inode(filp);
    int error;

    if (!inode->i_op->fiemap)
        return -EOPNOTSUPP;
    if (copy_from_user(&fiemap, ufiemap, sizeof(fiemap)))
        return -EFAULT;
    if (fiemap.fm_extent_count > FIEMAP_MAX_EXTENTS)
        return -EINVAL;

    fieinfo.fi_flags = fiemap.fm_flags;
    fieinfo.fi_extents_max = fiemap.fm_extent_count;
    fieinfo.fi_extents_start = ufiemap->fm_extents;

    error = inode->i_op->fiemap(inode, &fieinfo, fiemap.fm_start, fiemap.fm_length);

    // The header goes back even after a failure: how far it got.
    fiemap.fm_flags = fieinfo.fi_flags;
    fiemap.fm_mapped_extents = fieinfo.fi_extents_mapped;
    if (copy_to_user(ufiemap, &fiemap, sizeof(fiemap)))
        error = -EFAULT;
    return error;
}

static long ioctl_file_clone(struct file *dst_file, unsigned long srcfd, u64 off, u64 olen, u64 destoff)
{
    struct fd src_file = fdget((unsigned int)srcfd);
    loff_t cloned;
    int ret;

    if (fd_empty(src_file))
        return -EBADF;
    cloned = vfs_clone_file_range(fd_file(src_file), off, dst_file, destoff, olen, 0);
    if (cloned < 0)
        ret = (int)cloned;
    else if (olen && (u64)cloned != olen)
        ret = -EINVAL;
    else
        ret = 0;
    fdput(src_file);
    return ret;
}

static long ioctl_file_clone_range(struct file *file, struct file_clone_range *argp)
{
    struct file_clone_range args;
    if (copy_from_user(&args, argp, sizeof(args)))
        return -EFAULT;
    return ioctl_file_clone(file, args.src_fd, args.src_offset, args.src_length, args.dest_offset);
}

static long ioctl_file_dedupe_range(struct file *file, struct file_dedupe_range *argp)
{
    struct file_dedupe_range *same = nullptr;
    int ret;
    unsigned long size;
    u16 count;

    if (get_user(count, &argp->dest_count))
        return -EFAULT;

    size = sizeof(struct file_dedupe_range) + count * sizeof(struct file_dedupe_range_info);
    if (size > PAGE_SIZE)
        return -ENOMEM;

    same = static_cast<struct file_dedupe_range *>(kmalloc(size, GFP_KERNEL));
    if (!same)
        return -ENOMEM;
    if (copy_from_user(same, argp, size)) {
        ret = -EFAULT;
        goto out;
    }

    // The count read first holds, whatever the second copy found.
    same->dest_count = count;
    ret = vfs_dedupe_file_range(file, same);
    if (ret)
        goto out;
    if (copy_to_user(argp, same, size))
        ret = -EFAULT;
out:
    kfree(same);
    return ret;
}

static int ioctl_preallocate(struct file *filp, int mode, struct space_resv *argp)
{
    struct inode *inode = file_inode(filp);
    struct space_resv sr;

    if (copy_from_user(&sr, argp, sizeof(sr)))
        return -EFAULT;

    switch (sr.l_whence) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        sr.l_start += filp->f_pos;
        break;
    case SEEK_END:
        sr.l_start += i_size_read(inode);
        break;
    default:
        return -EINVAL;
    }
    return vfs_fallocate(filp, mode | FALLOC_FL_KEEP_SIZE, sr.l_start, sr.l_len);
}

// The regular-file-only commands; others go on to the file's own handler.
static int file_ioctl(struct file *filp, unsigned int cmd, void *argp)
{
    switch (cmd) {
    case FIBMAP:
        return ioctl_fibmap(filp, (int *)argp);
    case FS_IOC_RESVSP:
    case FS_IOC_RESVSP64:
        return ioctl_preallocate(filp, 0, (struct space_resv *)argp);
    case FS_IOC_UNRESVSP:
    case FS_IOC_UNRESVSP64:
        return ioctl_preallocate(filp, FALLOC_FL_PUNCH_HOLE, (struct space_resv *)argp);
    case FS_IOC_ZERO_RANGE:
        return ioctl_preallocate(filp, FALLOC_FL_ZERO_RANGE, (struct space_resv *)argp);
    }
    return -ENOIOCTLCMD;
}

static int ioctl_getflags(struct file *file, unsigned int *argp)
{
    struct fileattr fa = {};
    fa.flags_valid = true;
    int err = vfs_fileattr_get(file->f_path.dentry, &fa);
    if (!err)
        err = put_user(fa.flags, argp);
    return err;
}

static int ioctl_setflags(struct file *file, unsigned int *argp)
{
    struct fileattr fa;
    unsigned int flags;
    if (get_user(flags, argp))
        return -EFAULT;
    int err = mnt_want_write_file(file);
    if (!err) {
        fileattr_fill_flags(&fa, flags);
        err = vfs_fileattr_set(mnt_idmap(file->f_path.mnt), file->f_path.dentry, &fa);
        mnt_drop_write_file(file);
    }
    return err;
}

static int ioctl_fsgetxattr(struct file *file, struct fsxattr *argp)
{
    struct fileattr fa = {};
    fa.fsx_valid = true;
    int err = vfs_fileattr_get(file->f_path.dentry, &fa);
    if (!err)
        err = copy_fsxattr_to_user(&fa, argp);
    return err;
}

static int ioctl_fssetxattr(struct file *file, struct fsxattr *argp)
{
    struct fsxattr xfa;
    struct fileattr fa;
    if (copy_from_user(&xfa, argp, sizeof(xfa)))
        return -EFAULT;
    fileattr_fill_xflags(&fa, xfa.fsx_xflags);
    fa.fsx_extsize = xfa.fsx_extsize;
    fa.fsx_nextents = xfa.fsx_nextents;
    fa.fsx_projid = xfa.fsx_projid;
    fa.fsx_cowextsize = xfa.fsx_cowextsize;
    int err = mnt_want_write_file(file);
    if (!err) {
        err = vfs_fileattr_set(mnt_idmap(file->f_path.mnt), file->f_path.dentry, &fa);
        mnt_drop_write_file(file);
    }
    return err;
}

// The commands every file answers; -ENOIOCTLCMD hands the rest on.
static int do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
    void *argp = (void *)arg;
    struct inode *inode = file_inode(filp);

    switch (cmd) {
    case FIOCLEX:
        set_close_on_exec(fd, 1);
        return 0;
    case FIONCLEX:
        set_close_on_exec(fd, 0);
        return 0;
    case FIONBIO:
        return ioctl_fionbio(filp, (int *)argp);
    case FIOASYNC:
        return ioctl_fioasync(fd, filp, (int *)argp);
    case FIOQSIZE:
        return ioctl_file_fiqsize(filp, (u64 *)argp);
    case FIFREEZE:
        return ioctl_fsfreeze(filp);
    case FITHAW:
        return ioctl_fsthaw(filp);
    case FIGETBSZ:
        return ioctl_figetbsz(filp, (int *)argp);
    case FIONREAD:
        if (!S_ISREG(inode->i_mode))
            return (int)vfs_ioctl(filp, cmd, arg);
        return put_user((int)(i_size_read(inode) - filp->f_pos), (int *)argp);
    case FS_IOC_FIEMAP:
        return ioctl_fiemap(filp, (struct fiemap *)argp);
    case FICLONE:
        return (int)ioctl_file_clone(filp, arg, 0, 0, 0);
    case FICLONERANGE:
        return (int)ioctl_file_clone_range(filp, (struct file_clone_range *)argp);
    case FIDEDUPERANGE:
        return (int)ioctl_file_dedupe_range(filp, (struct file_dedupe_range *)argp);
    case FS_IOC_GETFLAGS:
        return ioctl_getflags(filp, (unsigned int *)argp);
    case FS_IOC_SETFLAGS:
        return ioctl_setflags(filp, (unsigned int *)argp);
    case FS_IOC_FSGETXATTR:
        return ioctl_fsgetxattr(filp, (struct fsxattr *)argp);
    case FS_IOC_FSSETXATTR:
        return ioctl_fssetxattr(filp, (struct fsxattr *)argp);
    default:
        if (S_ISREG(inode->i_mode))
            return file_ioctl(filp, cmd, argp);
        break;
    }
    return -ENOIOCTLCMD;
}

long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    struct fd f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    long error = do_vfs_ioctl(fd_file(f), fd, cmd, arg);
    if (error == -ENOIOCTLCMD)
        error = vfs_ioctl(fd_file(f), cmd, arg);
    fdput(f);
    return error;
}
