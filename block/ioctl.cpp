// The generic block-device ioctls: sizes and geometry, the read-only
// state, read-ahead, the soft block size, partition rescans and explicit
// partition changes, discard and zero-out of byte ranges, reservations.
// Commands not known here go to the driver's own ioctl.
#include "disk_internal.h"
#include <norix/blk-ioctl.h>
#include <norix/backing-dev.h>
#include <norix/blkdev.h>
#include <norix/capability.h>
#include <norix/file.h>
#include <norix/fs.h>
#include <norix/pagemap.h>
#include <norix/string.h>
#include <norix/uaccess.h>
#include <norix/err.h>

static int put_ushort(unsigned short *argp, unsigned short val) { return put_user(val, argp); }
static int put_int(int *argp, int val) { return put_user(val, argp); }
static int put_uint(unsigned int *argp, unsigned int val) { return put_user(val, argp); }
static int put_long(long *argp, long val) { return put_user(val, argp); }
static int put_ulong(unsigned long *argp, unsigned long val) { return put_user(val, argp); }
static int put_u64(u64 *argp, u64 val) { return copy_to_user(argp, &val, sizeof(val)) ? -EFAULT : 0; }

static int blkpg_do_ioctl(struct block_device *bdev, struct blkpg_partition *upart, int op)
{
    struct gendisk *disk = bdev->bd_disk;
    struct blkpg_partition p;

    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    if (copy_from_user(&p, upart, sizeof(struct blkpg_partition)))
        return -EFAULT;
    // Partitions change through the whole disk.
    if (bdev_is_partition(bdev))
        return -EINVAL;
    if (p.pno <= 0)
        return -EINVAL;

    if (op == BLKPG_DEL_PARTITION)
        return bdev_del_partition(disk, p.pno);

    if (!blkpg_range_ok(p.start, p.length, bdev_logical_block_size(bdev)))
        return -EINVAL;
    sector_t start = (sector_t)p.start >> SECTOR_SHIFT;
    sector_t length = (sector_t)p.length >> SECTOR_SHIFT;

    switch (op) {
    case BLKPG_ADD_PARTITION:
        return bdev_add_partition(disk, p.pno, start, length);
    case BLKPG_RESIZE_PARTITION:
        return bdev_resize_partition(disk, p.pno, start, length);
    default:
        return -EINVAL;
    }
}

static int blkpg_ioctl(struct block_device *bdev, struct blkpg_ioctl_arg *arg)
{
    int op;
    void *udata;
    if (get_user(op, &arg->op) || get_user(udata, &arg->data))
        return -EFAULT;
    return blkpg_do_ioctl(bdev, static_cast<struct blkpg_partition *>(udata), op);
}

// Drops the range from the page cache and issues the device command under
// the invalidate lock, so that readers cannot bring the old data back.
static int blk_range_op(struct block_device *bdev, blk_mode_t mode, u64 start, u64 len,
                        int (*issue)(struct block_device *, u64, u64))
{
    struct inode *inode = bdev->bd_inode;
    filemap_invalidate_lock(inode->i_mapping);
    int err = truncate_bdev_range(bdev, mode, (loff_t)start, (loff_t)(start + len - 1));
    if (!err)
        err = issue(bdev, start, len);
    filemap_invalidate_unlock(inode->i_mapping);
    return err;
}

static int issue_discard(struct block_device *bdev, u64 start, u64 len)
{
    return blkdev_issue_discard(bdev, start >> 9, len >> 9, GFP_KERNEL);
}

static int issue_secure_erase(struct block_device *bdev, u64 start, u64 len)
{
    return blkdev_issue_secure_erase(bdev, start >> 9, len >> 9, GFP_KERNEL);
}

static int issue_zeroout(struct block_device *bdev, u64 start, u64 len)
{
    // The range stays allocated on thin-provisioned devices.
    return blkdev_issue_zeroout(bdev, start >> 9, len >> 9, GFP_KERNEL, BLKDEV_ZERO_NOUNMAP);
}

static int blk_ioctl_discard(struct block_device *bdev, blk_mode_t mode, unsigned long arg)
{
    u64 range[2];

    if (!(mode & BLK_MODE_WRITE))
        return -EBADF;
    if (!bdev_max_discard_sectors(bdev))
        return -EOPNOTSUPP;
    if (copy_from_user(range, reinterpret_cast<void *>(arg), sizeof(range)))
        return -EFAULT;
    if (!blk_discard_range_ok(range[0], range[1], (u64)bdev_nr_bytes(bdev)))
        return -EINVAL;
    return blk_range_op(bdev, mode, range[0], range[1], issue_discard);
}

static int blk_ioctl_secure_erase(struct block_device *bdev, blk_mode_t mode, void *argp)
{
    u64 range[2];

    if (!(mode & BLK_MODE_WRITE))
        return -EBADF;
    if (!bdev_get_queue(bdev)->limits.max_secure_erase_sectors)
        return -EOPNOTSUPP;
    if (copy_from_user(range, argp, sizeof(range)))
        return -EFAULT;
    if (!blk_discard_range_ok(range[0], range[1], (u64)bdev_nr_bytes(bdev)))
        return -EINVAL;
    return blk_range_op(bdev, mode, range[0], range[1], issue_secure_erase);
}

static int blk_ioctl_zeroout(struct block_device *bdev, blk_mode_t mode, unsigned long arg)
{
    u64 range[2];

    if (!(mode & BLK_MODE_WRITE))
        return -EBADF;
    if (copy_from_user(range, reinterpret_cast<void *>(arg), sizeof(range)))
        return -EFAULT;
    if (!blk_zeroout_range_ok(range[0], range[1], (u64)bdev_nr_bytes(bdev)))
        return -EINVAL;
    return blk_range_op(bdev, mode, range[0], range[1], issue_zeroout);
}

static int blkdev_pr_allowed(struct block_device *bdev, blk_mode_t mode)
{
    // Reservations belong to whole disks.
    if (bdev_is_partition(bdev))
        return -EPERM;
    if (!capable(CAP_SYS_ADMIN) && !(mode & BLK_MODE_WRITE))
        return -EPERM;
    return 0;
}

static int blkdev_pr_ioctl(struct block_device *bdev, blk_mode_t mode, unsigned int cmd, void *argp)
{
    const struct pr_ops *ops = bdev->bd_disk->fops->pr_ops;
    int err = blkdev_pr_allowed(bdev, mode);
    if (err)
        return err;

    switch (cmd) {
    case IOC_PR_REGISTER: {
        struct pr_registration reg;
        if (!ops || !ops->pr_register)
            return -EOPNOTSUPP;
        if (copy_from_user(&reg, argp, sizeof(reg)))
            return -EFAULT;
        if (reg.flags & ~PR_FL_IGNORE_KEY)
            return -EOPNOTSUPP;
        return ops->pr_register(bdev, reg.old_key, reg.new_key, reg.flags);
    }
    case IOC_PR_RESERVE: {
        struct pr_reservation rsv;
        if (!ops || !ops->pr_reserve)
            return -EOPNOTSUPP;
        if (copy_from_user(&rsv, argp, sizeof(rsv)))
            return -EFAULT;
        if (rsv.flags & ~PR_FL_IGNORE_KEY)
            return -EOPNOTSUPP;
        return ops->pr_reserve(bdev, rsv.key, (enum pr_type)rsv.type, rsv.flags);
    }
    case IOC_PR_RELEASE: {
        struct pr_reservation rsv;
        if (!ops || !ops->pr_release)
            return -EOPNOTSUPP;
        if (copy_from_user(&rsv, argp, sizeof(rsv)))
            return -EFAULT;
        if (rsv.flags)
            return -EOPNOTSUPP;
        return ops->pr_release(bdev, rsv.key, (enum pr_type)rsv.type);
    }
    case IOC_PR_PREEMPT:
    case IOC_PR_PREEMPT_ABORT: {
        struct pr_preempt p;
        if (!ops || !ops->pr_preempt)
            return -EOPNOTSUPP;
        if (copy_from_user(&p, argp, sizeof(p)))
            return -EFAULT;
        if (p.flags)
            return -EOPNOTSUPP;
        return ops->pr_preempt(bdev, p.old_key, p.new_key, (enum pr_type)p.type, cmd == IOC_PR_PREEMPT_ABORT);
    }
    case IOC_PR_CLEAR: {
        struct pr_clear c;
        if (!ops || !ops->pr_clear)
            return -EOPNOTSUPP;
        if (copy_from_user(&c, argp, sizeof(c)))
            return -EFAULT;
        if (c.flags)
            return -EOPNOTSUPP;
        return ops->pr_clear(bdev, c.key);
    }
    }
    return -ENOTTY;
}

static int blkdev_flushbuf(struct block_device *bdev, unsigned int cmd, unsigned long arg)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;

    mutex_lock(&bdev->bd_holder_lock);
    if (bdev->bd_holder_ops && bdev->bd_holder_ops->sync) {
        bdev->bd_holder_ops->sync(bdev);
        mutex_unlock(&bdev->bd_holder_lock);
    } else {
        mutex_unlock(&bdev->bd_holder_lock);
        sync_blockdev(bdev);
    }
    invalidate_bdev(bdev);
    return 0;
}

static int blkdev_roset(struct block_device *bdev, unsigned int cmd, unsigned long arg)
{
    int ret, n;

    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    if (get_user(n, reinterpret_cast<int *>(arg)))
        return -EFAULT;
    if (bdev->bd_disk->fops->set_read_only) {
        ret = bdev->bd_disk->fops->set_read_only(bdev, n != 0);
        if (ret)
            return ret;
    }
    bdev->bd_read_only = n != 0;
    return 0;
}

static int blkdev_getgeo(struct block_device *bdev, struct hd_geometry *argp)
{
    struct gendisk *disk = bdev->bd_disk;
    struct hd_geometry geo;

    if (!argp)
        return -EINVAL;
    if (!disk->fops->getgeo)
        return -ENOTTY;

    memset(&geo, 0, sizeof(geo));
    geo.start = (unsigned long)bdev->bd_start_sect;
    int ret = disk->fops->getgeo(bdev, &geo);
    if (ret)
        return ret;
    if (copy_to_user(argp, &geo, sizeof(geo)))
        return -EFAULT;
    return 0;
}

static int blkdev_bszset(struct block_device *bdev, blk_mode_t mode, int *argp)
{
    int n;

    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    if (!argp)
        return -EINVAL;
    if (get_user(n, argp))
        return -EFAULT;

    if (mode & BLK_MODE_EXCL)
        return set_blocksize(bdev, n);

    // Changing it under another exclusive holder is refused.
    struct bdev_handle *handle = bdev_open_by_dev(bdev->bd_dev, mode | BLK_MODE_EXCL, &bdev, nullptr);
    if (IS_ERR(handle))
        return -EBUSY;
    int ret = set_blocksize(bdev, n);
    bdev_release(handle);
    return ret;
}

// Commands whose records are the same for every caller.
static int blkdev_common_ioctl(struct block_device *bdev, blk_mode_t mode, unsigned int cmd, unsigned long arg,
                               void *argp)
{
    unsigned int max_sectors;

    switch (cmd) {
    case BLKFLSBUF:
        return blkdev_flushbuf(bdev, cmd, arg);
    case BLKROSET:
        return blkdev_roset(bdev, cmd, arg);
    case BLKDISCARD:
        return blk_ioctl_discard(bdev, mode, arg);
    case BLKSECDISCARD:
        return blk_ioctl_secure_erase(bdev, mode, argp);
    case BLKZEROOUT:
        return blk_ioctl_zeroout(bdev, mode, arg);
    case BLKGETDISKSEQ:
        return put_u64(static_cast<u64 *>(argp), bdev->bd_disk->diskseq);
    case BLKREPORTZONE:
    case BLKRESETZONE:
    case BLKOPENZONE:
    case BLKCLOSEZONE:
    case BLKFINISHZONE:
        return -ENOTTY;
    case BLKGETZONESZ:
    case BLKGETNRZONES:
        return put_uint(static_cast<unsigned int *>(argp), 0);
    case BLKROGET:
        return put_int(static_cast<int *>(argp), bdev_read_only(bdev) != 0);
    case BLKSSZGET:
        return put_int(static_cast<int *>(argp), (int)bdev_logical_block_size(bdev));
    case BLKPBSZGET:
        return put_uint(static_cast<unsigned int *>(argp), bdev_get_queue(bdev)->limits.physical_block_size);
    case BLKIOMIN:
        return put_uint(static_cast<unsigned int *>(argp), bdev_get_queue(bdev)->limits.io_min);
    case BLKIOOPT:
        return put_uint(static_cast<unsigned int *>(argp), bdev_get_queue(bdev)->limits.io_opt);
    case BLKALIGNOFF:
        return put_int(static_cast<int *>(argp), bdev_alignment_offset(bdev));
    case BLKDISCARDZEROES:
        return put_uint(static_cast<unsigned int *>(argp), 0);
    case BLKSECTGET:
        max_sectors = queue_max_sectors(bdev_get_queue(bdev));
        if (max_sectors > 65535)
            max_sectors = 65535;
        return put_ushort(static_cast<unsigned short *>(argp), (unsigned short)max_sectors);
    case BLKROTATIONAL:
        return put_ushort(static_cast<unsigned short *>(argp), !bdev_nonrot(bdev));
    case BLKRASET:
    case BLKFRASET:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        bdev->bd_disk->bdi->ra_pages = blk_ra_pages_from_sectors(arg);
        return 0;
    case BLKRRPART:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        if (bdev_is_partition(bdev))
            return -EINVAL;
        return disk_scan_partitions(bdev->bd_disk, mode);
    case BLKTRACESTART:
    case BLKTRACESTOP:
    case BLKTRACETEARDOWN:
        return -ENOTTY;
    case IOC_PR_REGISTER:
    case IOC_PR_RESERVE:
    case IOC_PR_RELEASE:
    case IOC_PR_PREEMPT:
    case IOC_PR_PREEMPT_ABORT:
    case IOC_PR_CLEAR:
        return blkdev_pr_ioctl(bdev, mode, cmd, argp);
    default:
        return -ENOIOCTLCMD;
    }
}

long blkdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct block_device *bdev = I_BDEV(file->f_mapping->host);
    void *argp = reinterpret_cast<void *>(arg);
    blk_mode_t mode = file_to_blk_mode(file);

    switch (cmd) {
    case HDIO_GETGEO:
        return blkdev_getgeo(bdev, static_cast<struct hd_geometry *>(argp));
    case BLKPG:
        return blkpg_ioctl(bdev, static_cast<struct blkpg_ioctl_arg *>(argp));
    case BLKRAGET:
    case BLKFRAGET:
        if (!argp)
            return -EINVAL;
        return put_long(static_cast<long *>(argp), blk_ra_sectors_from_pages(bdev->bd_disk->bdi->ra_pages));
    case BLKGETSIZE:
        if (bdev_nr_sectors(bdev) > ~0UL)
            return -EFBIG;
        return put_ulong(static_cast<unsigned long *>(argp), (unsigned long)bdev_nr_sectors(bdev));
    case BLKBSZGET:
        return put_int(static_cast<int *>(argp), (int)block_size(bdev));
    case BLKBSZSET:
        return blkdev_bszset(bdev, mode, static_cast<int *>(argp));
    case BLKGETSIZE64:
        return put_u64(static_cast<u64 *>(argp), (u64)bdev_nr_bytes(bdev));
    case BLKTRACESETUP:
        return -ENOTTY;
    }

    int ret = blkdev_common_ioctl(bdev, mode, cmd, arg, argp);
    if (ret != -ENOIOCTLCMD)
        return ret;
    if (!bdev->bd_disk->fops->ioctl)
        return -ENOTTY;
    return bdev->bd_disk->fops->ioctl(bdev, mode, cmd, arg);
}
