// Loop devices "loop%d" (block major 7): binding a backing file to a
// device, describing and changing the binding, detaching it, and the
// control device "loop-control" that creates, removes and hands out
// devices. How requests reach the file is in loop_io.cpp.
#define MODULE_PARAM_PREFIX "loop."
#include <norix/loop.h>
#include <norix/blkdev.h>
#include <norix/fs.h>
#include <norix/capability.h>
#include <norix/d_path.h>
#include <norix/device.h>
#include <norix/file.h>
#include <norix/idr.h>
#include <norix/init.h>
#include <norix/kstrtox.h>
#include <norix/libfs.h>
#include <norix/miscdevice.h>
#include <norix/moduleparam.h>
#include <norix/pagemap.h>
#include <norix/printk.h>
#include <norix/slab.h>
#include <norix/sprintf.h>
#include <norix/stat.h>
#include <norix/sysfs.h>
#include <norix/uaccess.h>
#include <norix/bug.h>
#include <norix/err.h>

int vfs_statfs(const struct path *path, struct kstatfs *buf);

static DEFINE_IDR(loop_index_idr);
static DEFINE_MUTEX(loop_ctl_mutex);
static DEFINE_MUTEX(loop_validate_mutex);

static int max_loop = 8;
static bool max_loop_specified;
static int max_part;
static int part_shift;
static int hw_queue_depth = 128;

static int max_loop_param_set_int(const char *val, const struct kernel_param *kp)
{
    int ret = param_set_int(val, kp);
    if (ret < 0)
        return ret;
    max_loop_specified = true;
    return 0;
}

static const struct kernel_param_ops max_loop_param_ops = {
    .set = max_loop_param_set_int,
    .get = param_get_int,
};
module_param_cb(max_loop, &max_loop_param_ops, &max_loop, 0444);
module_param(max_part, int, 0444);

static int loop_set_hw_queue_depth(const char *s, const struct kernel_param *p)
{
    int qd;
    int ret = kstrtoint(s, 0, &qd);
    if (ret < 0)
        return ret;
    if (qd < 1)
        return -EINVAL;
    hw_queue_depth = qd;
    return 0;
}

static const struct kernel_param_ops loop_hw_qdepth_param_ops = {
    .set = loop_set_hw_queue_depth,
    .get = param_get_int,
};
module_param_cb(hw_queue_depth, &loop_hw_qdepth_param_ops, &hw_queue_depth, 0444);

static int __init max_loop_setup(char *str)
{
    long v;
    if (!kstrtol(str, 0, &v)) {
        max_loop = (int)v;
        max_loop_specified = true;
    }
    return 1;
}
__setup("max_loop=", max_loop_setup);

// ---- locking for configuration ----

static bool is_loop_device(struct file *file)
{
    struct inode *i = file->f_mapping->host;
    return i && S_ISBLK(i->i_mode) && imajor(i) == LOOP_MAJOR;
}

// A chain of loop devices is walked under loop_validate_mutex, so none of
// them can be detached meanwhile.
static int loop_global_lock_killable(struct loop_device *lo, bool global)
{
    int err;
    if (global) {
        err = mutex_lock_killable(&loop_validate_mutex);
        if (err)
            return err;
    }
    err = mutex_lock_killable(&lo->lo_mutex);
    if (err && global)
        mutex_unlock(&loop_validate_mutex);
    return err;
}

static void loop_global_unlock(struct loop_device *lo, bool global)
{
    mutex_unlock(&lo->lo_mutex);
    if (global)
        mutex_unlock(&loop_validate_mutex);
}

static int disk_openers(struct gendisk *disk) { return atomic_read(&disk->part0->bd_openers); }

// ---- sizes ----

static loff_t get_size(loff_t offset, loff_t sizelimit, struct file *file)
{
    return lo_calculate_size(offset, sizelimit, i_size_read(file->f_mapping->host));
}

static loff_t get_loop_size(struct loop_device *lo, struct file *file)
{
    return get_size(lo->lo_offset, lo->lo_sizelimit, file);
}

static void loop_set_size(struct loop_device *lo, loff_t size)
{
    if (!set_capacity_and_notify(lo->lo_disk, (sector_t)size))
        kobject_uevent(&disk_to_dev(lo->lo_disk)->kobj, KOBJ_CHANGE);
}

// ---- direct I/O and discard ----

static struct block_device *backing_bdev_of(struct file *file)
{
    struct inode *inode = file->f_mapping->host;
    if (S_ISBLK(inode->i_mode))
        return I_BDEV(inode);
    return inode->i_sb->s_bdev;
}

static void __loop_update_dio(struct loop_device *lo, bool dio)
{
    struct file *file = lo->lo_backing_file;
    struct block_device *sb_bdev = backing_bdev_of(file);
    unsigned short sb_bsize = 0;
    bool use_dio;

    if (sb_bdev)
        sb_bsize = (unsigned short)bdev_logical_block_size(sb_bdev);

    // The loop's blocks must be whole blocks of the device under the file.
    if (dio) {
        if (!(file->f_mode & FMODE_CAN_ODIRECT))
            use_dio = false;
        else if (!sb_bdev)
            use_dio = true;
        else
            use_dio = queue_logical_block_size(lo->lo_queue) >= sb_bsize &&
                      !(lo->lo_offset & (sb_bsize - 1));
    } else {
        use_dio = false;
    }

    if (lo->use_dio == use_dio)
        return;

    vfs_fsync(file, 0);

    if (lo->lo_state == Lo_bound)
        blk_mq_freeze_queue(lo->lo_queue);
    lo->use_dio = use_dio;
    if (use_dio) {
        blk_queue_flag_clear(QUEUE_FLAG_NOMERGES, lo->lo_queue);
        lo->lo_flags |= LO_FLAGS_DIRECT_IO;
    } else {
        blk_queue_flag_set(QUEUE_FLAG_NOMERGES, lo->lo_queue);
        lo->lo_flags &= ~LO_FLAGS_DIRECT_IO;
    }
    if (lo->lo_state == Lo_bound)
        blk_mq_unfreeze_queue(lo->lo_queue);
}

static void loop_config_discard(struct loop_device *lo)
{
    struct file *file = lo->lo_backing_file;
    struct inode *inode = file->f_mapping->host;
    struct request_queue *q = lo->lo_queue;
    u32 granularity, max_discard_sectors;

    if (S_ISBLK(inode->i_mode)) {
        // Discards on a loop over a block device become zeroing there.
        struct request_queue *backingq = bdev_get_queue(I_BDEV(inode));
        max_discard_sectors = backingq->limits.max_write_zeroes_sectors;
        granularity = backingq->limits.discard_granularity ?: backingq->limits.physical_block_size;
    } else if (!file->f_op->fallocate) {
        max_discard_sectors = 0;
        granularity = 0;
    } else {
        struct kstatfs sbuf;
        max_discard_sectors = UINT_MAX >> 9;
        if (!vfs_statfs(&file->f_path, &sbuf))
            granularity = (u32)sbuf.f_bsize;
        else
            max_discard_sectors = 0;
    }

    if (max_discard_sectors) {
        q->limits.discard_granularity = granularity;
        blk_queue_max_discard_sectors(q, max_discard_sectors);
        blk_queue_max_write_zeroes_sectors(q, max_discard_sectors);
    } else {
        q->limits.discard_granularity = 0;
        blk_queue_max_discard_sectors(q, 0);
        blk_queue_max_write_zeroes_sectors(q, 0);
    }
}

// ---- validation ----

static int loop_validate_file(struct file *file, struct block_device *bdev)
{
    struct inode *inode = file->f_mapping->host;
    struct file *f = file;

    // Walk down a chain of stacked loop devices; it must not come back.
    while (is_loop_device(f)) {
        struct loop_device *l;
        lockdep_assert_held(&loop_validate_mutex);
        if (f->f_mapping->host->i_rdev == bdev->bd_dev)
            return -EBADF;
        l = static_cast<struct loop_device *>(I_BDEV(f->f_mapping->host)->bd_disk->private_data);
        if (l->lo_state != Lo_bound)
            return -EINVAL;
        // The state was read before the file that it guards.
        smp_rmb();
        f = l->lo_backing_file;
    }
    if (!S_ISREG(inode->i_mode) && !S_ISBLK(inode->i_mode))
        return -EINVAL;
    return 0;
}

// ---- sysfs ----

static struct loop_device *dev_to_loop(struct device *dev)
{
    return static_cast<struct loop_device *>(dev_to_disk(dev)->private_data);
}

static ssize_t loop_attr_backing_file_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct loop_device *lo = dev_to_loop(dev);
    ssize_t ret;
    char *p = nullptr;

    spin_lock_irq(&lo->lo_lock);
    if (lo->lo_backing_file)
        p = file_path(lo->lo_backing_file, buf, PAGE_SIZE - 1);
    spin_unlock_irq(&lo->lo_lock);

    if (IS_ERR_OR_NULL(p))
        ret = p ? PTR_ERR(p) : 0;
    else {
        ret = (ssize_t)strlen(p);
        memmove(buf, p, (size_t)ret);
        buf[ret++] = '\n';
        buf[ret] = 0;
    }
    return ret;
}

static ssize_t loop_attr_offset_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)dev_to_loop(dev)->lo_offset);
}

static ssize_t loop_attr_sizelimit_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)dev_to_loop(dev)->lo_sizelimit);
}

static ssize_t loop_attr_flag_show(struct device *dev, char *buf, int flag)
{
    return sysfs_emit(buf, "%s\n", (dev_to_loop(dev)->lo_flags & flag) ? "1" : "0");
}

static ssize_t loop_attr_autoclear_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return loop_attr_flag_show(dev, buf, LO_FLAGS_AUTOCLEAR);
}

static ssize_t loop_attr_partscan_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return loop_attr_flag_show(dev, buf, LO_FLAGS_PARTSCAN);
}

static ssize_t loop_attr_dio_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return loop_attr_flag_show(dev, buf, LO_FLAGS_DIRECT_IO);
}

static struct device_attribute loop_attr_backing_file = __ATTR(backing_file, 0444, loop_attr_backing_file_show, nullptr);
static struct device_attribute loop_attr_offset = __ATTR(offset, 0444, loop_attr_offset_show, nullptr);
static struct device_attribute loop_attr_sizelimit = __ATTR(sizelimit, 0444, loop_attr_sizelimit_show, nullptr);
static struct device_attribute loop_attr_autoclear = __ATTR(autoclear, 0444, loop_attr_autoclear_show, nullptr);
static struct device_attribute loop_attr_partscan = __ATTR(partscan, 0444, loop_attr_partscan_show, nullptr);
static struct device_attribute loop_attr_dio = __ATTR(dio, 0444, loop_attr_dio_show, nullptr);

static struct attribute *loop_attrs[] = {
    &loop_attr_backing_file.attr, &loop_attr_offset.attr,  &loop_attr_sizelimit.attr,
    &loop_attr_autoclear.attr,    &loop_attr_partscan.attr, &loop_attr_dio.attr,
    nullptr,
};

static const struct attribute_group loop_attribute_group = {
    .name = "loop",
    .attrs = loop_attrs,
};

static void loop_sysfs_init(struct loop_device *lo)
{
    lo->sysfs_inited = !sysfs_create_group(&disk_to_dev(lo->lo_disk)->kobj, &loop_attribute_group);
}

static void loop_sysfs_exit(struct loop_device *lo)
{
    if (lo->sysfs_inited)
        sysfs_remove_group(&disk_to_dev(lo->lo_disk)->kobj, &loop_attribute_group);
}

// ---- partitions ----

static void loop_reread_partitions(struct loop_device *lo)
{
    mutex_lock(&lo->lo_disk->open_mutex);
    int rc = bdev_disk_changed(lo->lo_disk, false);
    mutex_unlock(&lo->lo_disk->open_mutex);
    if (rc)
        pr_warn("%s: partition scan of loop%d (%s) failed (rc=%d)\n", __func__, lo->lo_number, lo->lo_file_name,
                rc);
}

// ---- status ----

static int loop_set_status_from_info(struct loop_device *lo, const struct loop_info64 *info)
{
    int err = loop_info64_check(info);
    if (err)
        return err;

    lo->lo_offset = (loff_t)info->lo_offset;
    lo->lo_sizelimit = (loff_t)info->lo_sizelimit;
    memcpy(lo->lo_file_name, info->lo_file_name, LO_NAME_SIZE);
    lo->lo_file_name[LO_NAME_SIZE - 1] = 0;
    lo->lo_flags = (int)info->lo_flags;
    return 0;
}

static void loop_update_limits(struct loop_device *lo, unsigned int bsize)
{
    struct request_queue *q = lo->lo_queue;
    blk_queue_logical_block_size(q, bsize);
    blk_queue_physical_block_size(q, bsize);
    blk_queue_io_min(q, bsize);
}

static unsigned int loop_default_blocksize(struct loop_device *lo, struct block_device *backing_bdev)
{
    // An O_DIRECT file is read in whole blocks of the device under it.
    if ((lo->lo_backing_file->f_flags & O_DIRECT) && backing_bdev)
        return bdev_logical_block_size(backing_bdev);
    return SECTOR_SIZE;
}

static void loop_assign_backing_file(struct loop_device *lo, struct file *file)
{
    spin_lock_irq(&lo->lo_lock);
    lo->lo_backing_file = file;
    spin_unlock_irq(&lo->lo_lock);
    // Page-cache allocations for the file must not recurse into I/O.
    lo->old_gfp_mask = mapping_gfp_mask(file->f_mapping);
    mapping_set_gfp_mask(file->f_mapping, lo->old_gfp_mask & ~(__GFP_IO | __GFP_FS));
}

static int loop_configure(struct loop_device *lo, blk_mode_t mode, struct block_device *bdev,
                          const struct loop_config *config)
{
    struct file *file = fget(config->fd);
    if (!file)
        return -EBADF;
    bool is_loop = is_loop_device(file);
    bool partscan;
    unsigned int bsize;
    struct block_device *backing_bdev;
    int error;

    // Keep an exclusive opener from taking the device meanwhile.
    if (!(mode & BLK_MODE_EXCL)) {
        error = bd_prepare_to_claim(bdev, (void *)loop_configure, nullptr);
        if (error)
            goto out_putf;
    }

    error = loop_global_lock_killable(lo, is_loop);
    if (error)
        goto out_bdev;

    error = -EBUSY;
    if (lo->lo_state != Lo_unbound)
        goto out_unlock;

    error = loop_validate_file(file, bdev);
    if (error)
        goto out_unlock;

    if ((config->info.lo_flags & ~LOOP_CONFIGURE_SETTABLE_FLAGS) != 0) {
        error = -EINVAL;
        goto out_unlock;
    }
    if (config->block_size && !loop_block_size_valid(config->block_size)) {
        error = -EINVAL;
        goto out_unlock;
    }

    error = loop_set_status_from_info(lo, &config->info);
    if (error)
        goto out_unlock;

    if (!(file->f_mode & FMODE_WRITE) || !(mode & BLK_MODE_WRITE) || !file->f_op->write_iter)
        lo->lo_flags |= LO_FLAGS_READ_ONLY;

    if (!lo->workqueue) {
        lo->workqueue = alloc_workqueue("loop%d", WQ_UNBOUND | WQ_FREEZABLE, 0, lo->lo_number);
        if (!lo->workqueue) {
            error = -ENOMEM;
            goto out_unlock;
        }
    }

    // The uevent comes at the end, for the finished binding.
    dev_set_uevent_suppress(disk_to_dev(lo->lo_disk), 1);

    disk_force_media_change(lo->lo_disk);
    set_disk_ro(lo->lo_disk, (lo->lo_flags & LO_FLAGS_READ_ONLY) != 0);

    lo->use_dio = lo->lo_flags & LO_FLAGS_DIRECT_IO;
    lo->lo_device = bdev;
    loop_assign_backing_file(lo, file);

    if (!(lo->lo_flags & LO_FLAGS_READ_ONLY) && file->f_op->fsync)
        blk_queue_write_cache(lo->lo_queue, true, false);

    backing_bdev = backing_bdev_of(file);
    bsize = config->block_size ? config->block_size : loop_default_blocksize(lo, backing_bdev);
    loop_update_limits(lo, bsize);

    loop_config_discard(lo);
    if (!backing_bdev || bdev_nonrot(backing_bdev))
        blk_queue_flag_set(QUEUE_FLAG_NONROT, lo->lo_queue);
    else
        blk_queue_flag_clear(QUEUE_FLAG_NONROT, lo->lo_queue);
    __loop_update_dio(lo, (file->f_flags & O_DIRECT) || lo->use_dio);
    loop_sysfs_init(lo);

    loop_set_size(lo, get_loop_size(lo, file));

    // Readers of the chain see the file before the state.
    smp_wmb();
    lo->lo_state = Lo_bound;
    if (part_shift)
        lo->lo_flags |= LO_FLAGS_PARTSCAN;
    partscan = lo->lo_flags & LO_FLAGS_PARTSCAN;
    if (partscan)
        clear_bit(DISK_SUPPRESS_PART_SCAN, &lo->lo_disk->state);

    dev_set_uevent_suppress(disk_to_dev(lo->lo_disk), 0);
    kobject_uevent(&disk_to_dev(lo->lo_disk)->kobj, KOBJ_CHANGE);

    loop_global_unlock(lo, is_loop);
    if (partscan)
        loop_reread_partitions(lo);
    if (!(mode & BLK_MODE_EXCL))
        bd_abort_claiming(bdev, (void *)loop_configure);
    return 0;

out_unlock:
    loop_global_unlock(lo, is_loop);
out_bdev:
    if (!(mode & BLK_MODE_EXCL))
        bd_abort_claiming(bdev, (void *)loop_configure);
out_putf:
    fput(file);
    return error;
}

static void __loop_clr_fd(struct loop_device *lo, bool release)
{
    struct request_queue *q = lo->lo_queue;
    struct file *filp;

    if (blk_queue_flag(q, QUEUE_FLAG_WC))
        blk_queue_write_cache(q, false, false);

    // On the release path nothing can be in flight any more.
    if (!release)
        blk_mq_freeze_queue(q);

    spin_lock_irq(&lo->lo_lock);
    filp = lo->lo_backing_file;
    lo->lo_backing_file = nullptr;
    spin_unlock_irq(&lo->lo_lock);

    lo->lo_device = nullptr;
    lo->lo_offset = 0;
    lo->lo_sizelimit = 0;
    memset(lo->lo_file_name, 0, LO_NAME_SIZE);
    loop_update_limits(lo, SECTOR_SIZE);
    invalidate_disk(lo->lo_disk);
    loop_sysfs_exit(lo);
    lo->sysfs_inited = false;
    kobject_uevent(&disk_to_dev(lo->lo_disk)->kobj, KOBJ_CHANGE);
    mapping_set_gfp_mask(filp->f_mapping, lo->old_gfp_mask);

    if (!release)
        blk_mq_unfreeze_queue(q);

    disk_force_media_change(lo->lo_disk);

    if (lo->lo_flags & LO_FLAGS_PARTSCAN) {
        // The release path holds open_mutex already.
        if (!release)
            mutex_lock(&lo->lo_disk->open_mutex);
        int err = bdev_disk_changed(lo->lo_disk, false);
        if (!release)
            mutex_unlock(&lo->lo_disk->open_mutex);
        if (err)
            pr_warn("%s: partition scan of loop%d failed (rc=%d)\n", "__loop_clr_fd", lo->lo_number, err);
    }

    lo->lo_flags = 0;
    if (!part_shift)
        set_bit(DISK_SUPPRESS_PART_SCAN, &lo->lo_disk->state);
    mutex_lock(&lo->lo_mutex);
    lo->lo_state = Lo_unbound;
    mutex_unlock(&lo->lo_mutex);

    // Dropped last and outside lo_mutex: the file's release may reach
    // back into block devices.
    fput(filp);
}

static int loop_clr_fd(struct loop_device *lo)
{
    int err = mutex_lock_killable(&loop_validate_mutex);
    if (err)
        return err;
    err = mutex_lock_killable(&lo->lo_mutex);
    if (err)
        goto out_unlock_validate;

    if (lo->lo_state != Lo_bound) {
        err = -ENXIO;
        goto out_unlock;
    }
    // Others still have it open: detach at the last close.
    if (disk_openers(lo->lo_disk) > 1) {
        lo->lo_flags |= LO_FLAGS_AUTOCLEAR;
        goto out_unlock;
    }
    lo->lo_state = Lo_rundown;
    mutex_unlock(&lo->lo_mutex);
    mutex_unlock(&loop_validate_mutex);
    __loop_clr_fd(lo, false);
    return 0;

out_unlock:
    mutex_unlock(&lo->lo_mutex);
out_unlock_validate:
    mutex_unlock(&loop_validate_mutex);
    return err;
}

static int loop_change_fd(struct loop_device *lo, struct block_device *bdev, unsigned int arg)
{
    struct file *file = fget(arg);
    if (!file)
        return -EBADF;
    bool is_loop = is_loop_device(file);
    struct file *old_file;
    bool partscan;

    dev_set_uevent_suppress(disk_to_dev(lo->lo_disk), 1);

    int error = loop_global_lock_killable(lo, is_loop);
    if (error)
        goto out_putf;

    error = -ENXIO;
    if (lo->lo_state != Lo_bound)
        goto out_err;

    // Only a read-only medium may be swapped underneath a live device.
    error = -EINVAL;
    if (!(lo->lo_flags & LO_FLAGS_READ_ONLY))
        goto out_err;

    error = loop_validate_file(file, bdev);
    if (error)
        goto out_err;

    old_file = lo->lo_backing_file;
    error = -EINVAL;
    if (get_loop_size(lo, file) != get_loop_size(lo, old_file))
        goto out_err;

    disk_force_media_change(lo->lo_disk);
    blk_mq_freeze_queue(lo->lo_queue);
    mapping_set_gfp_mask(old_file->f_mapping, lo->old_gfp_mask);
    loop_assign_backing_file(lo, file);
    __loop_update_dio(lo, (file->f_flags & O_DIRECT) || lo->use_dio);
    blk_mq_unfreeze_queue(lo->lo_queue);
    partscan = lo->lo_flags & LO_FLAGS_PARTSCAN;
    loop_global_unlock(lo, is_loop);

    // A walk of a chain may still be looking at the old file.
    if (!is_loop) {
        mutex_lock(&loop_validate_mutex);
        mutex_unlock(&loop_validate_mutex);
    }
    fput(old_file);
    dev_set_uevent_suppress(disk_to_dev(lo->lo_disk), 0);
    if (partscan)
        loop_reread_partitions(lo);
    return 0;

out_err:
    loop_global_unlock(lo, is_loop);
out_putf:
    fput(file);
    dev_set_uevent_suppress(disk_to_dev(lo->lo_disk), 0);
    return error;
}

static int loop_set_status(struct loop_device *lo, const struct loop_info64 *info)
{
    int err = mutex_lock_killable(&lo->lo_mutex);
    if (err)
        return err;
    if (lo->lo_state != Lo_bound) {
        mutex_unlock(&lo->lo_mutex);
        return -ENXIO;
    }

    bool size_changed = false;
    if (lo->lo_offset != (loff_t)info->lo_offset || lo->lo_sizelimit != (loff_t)info->lo_sizelimit) {
        size_changed = true;
        sync_blockdev(lo->lo_device);
        invalidate_bdev(lo->lo_device);
    }

    blk_mq_freeze_queue(lo->lo_queue);
    int prev_lo_flags = lo->lo_flags;
    err = loop_set_status_from_info(lo, info);
    if (err) {
        blk_mq_unfreeze_queue(lo->lo_queue);
        mutex_unlock(&lo->lo_mutex);
        return err;
    }

    // Auto-clear may come and go, partition scanning only come; read-only
    // and direct I/O keep what the binding has.
    lo->lo_flags &= LOOP_SET_STATUS_SETTABLE_FLAGS;
    lo->lo_flags |= prev_lo_flags & ~LOOP_SET_STATUS_SETTABLE_FLAGS;
    lo->lo_flags |= prev_lo_flags & ~LOOP_SET_STATUS_CLEARABLE_FLAGS;

    if (size_changed)
        loop_set_size(lo, get_loop_size(lo, lo->lo_backing_file));
    loop_config_discard(lo);
    __loop_update_dio(lo, lo->use_dio);
    blk_mq_unfreeze_queue(lo->lo_queue);

    bool rescan = (lo->lo_flags & LO_FLAGS_PARTSCAN) && !(prev_lo_flags & LO_FLAGS_PARTSCAN);
    if (rescan)
        clear_bit(DISK_SUPPRESS_PART_SCAN, &lo->lo_disk->state);
    mutex_unlock(&lo->lo_mutex);
    if (rescan)
        loop_reread_partitions(lo);
    return 0;
}

static int loop_get_status(struct loop_device *lo, struct loop_info64 *info)
{
    int ret = mutex_lock_killable(&lo->lo_mutex);
    if (ret)
        return ret;
    if (lo->lo_state != Lo_bound) {
        mutex_unlock(&lo->lo_mutex);
        return -ENXIO;
    }

    memset(info, 0, sizeof(*info));
    info->lo_number = (u32)lo->lo_number;
    info->lo_offset = (u64)lo->lo_offset;
    info->lo_sizelimit = (u64)lo->lo_sizelimit;
    info->lo_flags = (u32)lo->lo_flags;
    memcpy(info->lo_file_name, lo->lo_file_name, LO_NAME_SIZE);

    // The file system is not called under lo_mutex.
    struct path path = lo->lo_backing_file->f_path;
    path_get(&path);
    mutex_unlock(&lo->lo_mutex);

    struct kstat stat;
    ret = vfs_getattr(&path, &stat, STATX_INO, AT_STATX_SYNC_AS_STAT);
    if (!ret) {
        info->lo_device = loop_encode_dev(stat.dev);
        info->lo_inode = stat.ino;
        info->lo_rdevice = loop_encode_dev(stat.rdev);
    }
    path_put(&path);
    return ret;
}

static int loop_set_status_old(struct loop_device *lo, const struct loop_info *arg)
{
    struct loop_info info;
    struct loop_info64 info64;
    if (copy_from_user(&info, arg, sizeof(struct loop_info)))
        return -EFAULT;
    loop_info64_from_old(&info, &info64);
    return loop_set_status(lo, &info64);
}

static int loop_set_status64(struct loop_device *lo, const struct loop_info64 *arg)
{
    struct loop_info64 info64;
    if (copy_from_user(&info64, arg, sizeof(struct loop_info64)))
        return -EFAULT;
    return loop_set_status(lo, &info64);
}

static int loop_get_status_old(struct loop_device *lo, struct loop_info *arg)
{
    if (!arg)
        return -EINVAL;
    struct loop_info64 info64;
    int err = loop_get_status(lo, &info64);
    if (err)
        return err;
    struct loop_info info;
    err = loop_info64_to_old(&info64, &info);
    if (!err && copy_to_user(arg, &info, sizeof(info)))
        err = -EFAULT;
    return err;
}

static int loop_get_status64(struct loop_device *lo, struct loop_info64 *arg)
{
    if (!arg)
        return -EINVAL;
    struct loop_info64 info64;
    int err = loop_get_status(lo, &info64);
    if (!err && copy_to_user(arg, &info64, sizeof(info64)))
        err = -EFAULT;
    return err;
}

static int loop_set_capacity(struct loop_device *lo)
{
    if (unlikely(lo->lo_state != Lo_bound))
        return -ENXIO;
    loop_set_size(lo, get_loop_size(lo, lo->lo_backing_file));
    return 0;
}

static int loop_set_dio(struct loop_device *lo, unsigned long arg)
{
    if (lo->lo_state != Lo_bound)
        return -ENXIO;
    __loop_update_dio(lo, !!arg);
    return lo->use_dio == !!arg ? 0 : -EINVAL;
}

static int loop_set_block_size(struct loop_device *lo, unsigned long arg)
{
    if (lo->lo_state != Lo_bound)
        return -ENXIO;
    if (!loop_block_size_valid(arg))
        return -EINVAL;
    if (lo->lo_queue->limits.logical_block_size == arg)
        return 0;

    sync_blockdev(lo->lo_device);
    invalidate_bdev(lo->lo_device);

    blk_mq_freeze_queue(lo->lo_queue);
    loop_update_limits(lo, (unsigned int)arg);
    __loop_update_dio(lo, (lo->lo_backing_file->f_flags & O_DIRECT) || lo->use_dio);
    blk_mq_unfreeze_queue(lo->lo_queue);
    return 0;
}

static int lo_simple_ioctl(struct loop_device *lo, unsigned int cmd, unsigned long arg)
{
    int err = mutex_lock_killable(&lo->lo_mutex);
    if (err)
        return err;
    switch (cmd) {
    case LOOP_SET_CAPACITY:
        err = loop_set_capacity(lo);
        break;
    case LOOP_SET_DIRECT_IO:
        err = loop_set_dio(lo, arg);
        break;
    case LOOP_SET_BLOCK_SIZE:
        err = loop_set_block_size(lo, arg);
        break;
    default:
        err = -EINVAL;
    }
    mutex_unlock(&lo->lo_mutex);
    return err;
}

static int lo_ioctl(struct block_device *bdev, blk_mode_t mode, unsigned int cmd, unsigned long arg)
{
    auto *lo = static_cast<struct loop_device *>(bdev->bd_disk->private_data);
    void *argp = reinterpret_cast<void *>(arg);

    switch (cmd) {
    case LOOP_SET_FD: {
        struct loop_config config;
        memset(&config, 0, sizeof(config));
        config.fd = (u32)arg;
        return loop_configure(lo, mode, bdev, &config);
    }
    case LOOP_CONFIGURE: {
        struct loop_config config;
        if (copy_from_user(&config, argp, sizeof(config)))
            return -EFAULT;
        return loop_configure(lo, mode, bdev, &config);
    }
    case LOOP_CHANGE_FD:
        return loop_change_fd(lo, bdev, (unsigned int)arg);
    case LOOP_CLR_FD:
        return loop_clr_fd(lo);
    case LOOP_SET_STATUS:
        if (!(mode & BLK_MODE_WRITE) && !capable(CAP_SYS_ADMIN))
            return -EPERM;
        return loop_set_status_old(lo, static_cast<const struct loop_info *>(argp));
    case LOOP_GET_STATUS:
        return loop_get_status_old(lo, static_cast<struct loop_info *>(argp));
    case LOOP_SET_STATUS64:
        if (!(mode & BLK_MODE_WRITE) && !capable(CAP_SYS_ADMIN))
            return -EPERM;
        return loop_set_status64(lo, static_cast<const struct loop_info64 *>(argp));
    case LOOP_GET_STATUS64:
        return loop_get_status64(lo, static_cast<struct loop_info64 *>(argp));
    case LOOP_SET_CAPACITY:
    case LOOP_SET_DIRECT_IO:
    case LOOP_SET_BLOCK_SIZE:
        if (!(mode & BLK_MODE_WRITE) && !capable(CAP_SYS_ADMIN))
            return -EPERM;
        return lo_simple_ioctl(lo, cmd, arg);
    default:
        return lo_simple_ioctl(lo, cmd, arg);
    }
}

static void lo_release(struct gendisk *disk)
{
    auto *lo = static_cast<struct loop_device *>(disk->private_data);

    if (disk_openers(disk) > 0)
        return;

    mutex_lock(&lo->lo_mutex);
    if (lo->lo_state == Lo_bound && (lo->lo_flags & LO_FLAGS_AUTOCLEAR)) {
        lo->lo_state = Lo_rundown;
        mutex_unlock(&lo->lo_mutex);
        __loop_clr_fd(lo, true);
        return;
    }
    mutex_unlock(&lo->lo_mutex);
}

static void lo_free_disk(struct gendisk *disk)
{
    auto *lo = static_cast<struct loop_device *>(disk->private_data);
    if (lo->workqueue)
        destroy_workqueue(lo->workqueue);
    loop_free_idle_workers(lo, true);
    timer_shutdown_sync(&lo->timer);
    kfree(lo);
}

static const struct block_device_operations lo_fops = {
    .release = lo_release,
    .ioctl = lo_ioctl,
    .free_disk = lo_free_disk,
};

// ---- creating and removing devices ----

static int loop_add(int i)
{
    auto *lo = static_cast<struct loop_device *>(kzalloc(sizeof(struct loop_device), GFP_KERNEL));
    if (!lo)
        return -ENOMEM;
    lo->worker_tree = RB_ROOT;
    INIT_LIST_HEAD(&lo->idle_worker_list);
    timer_setup(&lo->timer, loop_free_idle_workers_timer, TIMER_F_DEFERRABLE);
    lo->lo_state = Lo_unbound;

    struct gendisk *disk;
    int err = mutex_lock_killable(&loop_ctl_mutex);
    if (err)
        goto out_free_dev;

    // An index of our own, or the lowest free one.
    if (i >= 0) {
        err = idr_alloc(&loop_index_idr, lo, i, i + 1, GFP_KERNEL);
        if (err == -ENOSPC)
            err = -EEXIST;
    } else {
        err = idr_alloc(&loop_index_idr, lo, 0, 0, GFP_KERNEL);
    }
    mutex_unlock(&loop_ctl_mutex);
    if (err < 0)
        goto out_free_dev;
    i = err;

    lo->tag_set.ops = &loop_mq_ops;
    lo->tag_set.nr_hw_queues = 1;
    lo->tag_set.queue_depth = (unsigned int)hw_queue_depth;
    lo->tag_set.numa_node = NUMA_NO_NODE;
    lo->tag_set.cmd_size = sizeof(struct loop_cmd);
    lo->tag_set.flags = BLK_MQ_F_SHOULD_MERGE | BLK_MQ_F_STACKING | BLK_MQ_F_NO_SCHED_BY_DEFAULT;
    lo->tag_set.driver_data = lo;

    err = blk_mq_alloc_tag_set(&lo->tag_set);
    if (err)
        goto out_free_idr;

    disk = lo->lo_disk = blk_mq_alloc_disk(&lo->tag_set, lo);
    if (IS_ERR_OR_NULL(disk)) {
        err = disk ? (int)PTR_ERR(disk) : -ENOMEM;
        goto out_cleanup_tags;
    }
    lo->lo_queue = lo->lo_disk->queue;

    blk_queue_max_hw_sectors(lo->lo_queue, BLK_DEF_MAX_SECTORS_CAP);
    // Merging comes back when direct I/O is switched on.
    blk_queue_flag_set(QUEUE_FLAG_NOMERGES, lo->lo_queue);

    if (!part_shift)
        set_bit(DISK_SUPPRESS_PART_SCAN, &disk->state);
    mutex_init(&lo->lo_mutex);
    lo->lo_number = i;
    spin_lock_init(&lo->lo_lock);
    spin_lock_init(&lo->lo_work_lock);
    INIT_WORK(&lo->rootcg_work, loop_rootcg_workfn);
    INIT_LIST_HEAD(&lo->rootcg_cmd_list);

    disk->major = LOOP_MAJOR;
    disk->first_minor = i << part_shift;
    disk->minors = 1 << part_shift;
    disk->fops = &lo_fops;
    disk->private_data = lo;
    disk->queue = lo->lo_queue;
    disk->events = DISK_EVENT_MEDIA_CHANGE;
    disk->event_flags = DISK_EVENT_FLAG_UEVENT;
    snprintf(disk->disk_name, DISK_NAME_LEN, "loop%d", i);

    err = add_disk(disk);
    if (err)
        goto out_cleanup_disk;

    mutex_lock(&loop_ctl_mutex);
    lo->idr_visible = true;
    mutex_unlock(&loop_ctl_mutex);
    return i;

out_cleanup_disk:
    // The disk's release would free the device: take it back first.
    disk->private_data = nullptr;
    put_disk(disk);
out_cleanup_tags:
    blk_mq_free_tag_set(&lo->tag_set);
out_free_idr:
    mutex_lock(&loop_ctl_mutex);
    idr_remove(&loop_index_idr, (unsigned long)i);
    mutex_unlock(&loop_ctl_mutex);
out_free_dev:
    kfree(lo);
    return err;
}

static void loop_remove(struct loop_device *lo)
{
    del_gendisk(lo->lo_disk);
    blk_mq_free_tag_set(&lo->tag_set);

    mutex_lock(&loop_ctl_mutex);
    idr_remove(&loop_index_idr, (unsigned long)lo->lo_number);
    mutex_unlock(&loop_ctl_mutex);

    put_disk(lo->lo_disk);
}

static void loop_probe(dev_t dev)
{
    int idx = (int)(MINOR(dev) >> part_shift);
    if (max_loop_specified && max_loop && idx >= max_loop)
        return;
    (void)loop_add(idx);
}

static int loop_control_remove(int idx)
{
    if (idx < 0) {
        pr_warn_once("deleting an unspecified loop device is not supported.\n");
        return -EINVAL;
    }

    // Hide it from other removals and from get-free first.
    int ret = mutex_lock_killable(&loop_ctl_mutex);
    if (ret)
        return ret;
    auto *lo = static_cast<struct loop_device *>(idr_find(&loop_index_idr, (unsigned long)idx));
    if (!lo || !lo->idr_visible)
        ret = -ENODEV;
    else
        lo->idr_visible = false;
    mutex_unlock(&loop_ctl_mutex);
    if (ret)
        return ret;

    ret = mutex_lock_killable(&lo->lo_mutex);
    if (ret)
        goto mark_visible;
    if (lo->lo_state != Lo_unbound || disk_openers(lo->lo_disk) > 0) {
        mutex_unlock(&lo->lo_mutex);
        ret = -EBUSY;
        goto mark_visible;
    }
    lo->lo_state = Lo_deleting;
    mutex_unlock(&lo->lo_mutex);

    loop_remove(lo);
    return 0;

mark_visible:
    mutex_lock(&loop_ctl_mutex);
    lo->idr_visible = true;
    mutex_unlock(&loop_ctl_mutex);
    return ret;
}

static int loop_control_get_free(int idx)
{
    int ret = mutex_lock_killable(&loop_ctl_mutex);
    if (ret)
        return ret;
    void *entry;
    int id;
    // The state is read without lo_mutex: a race only costs a new device.
    idr_for_each_entry(&loop_index_idr, entry, id) {
        auto *lo = static_cast<struct loop_device *>(entry);
        if (lo->idr_visible && READ_ONCE(lo->lo_state) == Lo_unbound) {
            mutex_unlock(&loop_ctl_mutex);
            return id;
        }
    }
    mutex_unlock(&loop_ctl_mutex);
    return loop_add(-1);
}

static long loop_control_ioctl(struct file *file, unsigned int cmd, unsigned long parm)
{
    switch (cmd) {
    case LOOP_CTL_ADD:
        return loop_add((int)parm);
    case LOOP_CTL_REMOVE:
        return loop_control_remove((int)parm);
    case LOOP_CTL_GET_FREE:
        return loop_control_get_free((int)parm);
    default:
        return -ENOSYS;
    }
}

static const struct file_operations loop_ctl_fops = {
    .llseek = noop_llseek,
    .unlocked_ioctl = loop_control_ioctl,
    .open = nonseekable_open,
};

static struct miscdevice loop_misc = {
    .minor = LOOP_CTRL_MINOR,
    .name = "loop-control",
    .fops = &loop_ctl_fops,
};

static int __init loop_init(void)
{
    part_shift = 0;
    if (max_part > 0) {
        part_shift = fls((unsigned int)max_part);
        // One minor for the whole disk, the rest for its partitions.
        max_part = (1 << part_shift) - 1;
    }

    if ((1UL << part_shift) > DISK_MAX_PARTS)
        return -EINVAL;
    if ((unsigned int)max_loop > 1UL << (MINORBITS - part_shift))
        return -EINVAL;

    int err = misc_register(&loop_misc);
    if (err < 0)
        return err;

    if (__register_blkdev(LOOP_MAJOR, "loop", loop_probe)) {
        misc_deregister(&loop_misc);
        return -EIO;
    }

    for (int i = 0; i < max_loop; i++)
        (void)loop_add(i);

    pr_info("loop: module loaded\n");
    return 0;
}
device_initcall(loop_init);
