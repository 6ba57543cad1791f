// Partition devices: reading the disk for the parsers, creating and
// deleting the block devices of the partitions they find, and rescans.
#include "check.h"
#include "../disk_internal.h"
#include <norix/pagemap.h>
#include <norix/mm.h>
#include <norix/err.h>
#include <norix/device.h>
#include <norix/device/class.h>
#include <norix/kobject.h>
#include <norix/slab.h>
#include <norix/sprintf.h>
#include <norix/ctype.h>


// Sectors come through the whole disk's page cache, a page at a time.
void *read_part_sector(struct parsed_partitions *state, sector_t n, Sector *p)
{
    struct address_space *mapping = state->disk->part0->bd_inode->i_mapping;
    if (n >= get_capacity(state->disk)) {
        state->access_beyond_eod = true;
        goto out;
    }
    {
        struct folio *folio = read_cache_folio(mapping, (pgoff_t)(n >> (PAGE_SHIFT - 9)), nullptr, nullptr);
        if (IS_ERR(folio))
            goto out;
        p->v = folio;
        return static_cast<char *>(folio_address(folio)) + ((n & ((1 << (PAGE_SHIFT - 9)) - 1)) << 9);
    }
out:
    p->v = nullptr;
    return nullptr;
}

void put_dev_sector(Sector p)
{
    if (p.v)
        folio_put(p.v);
}

// ---- partition devices ----

static ssize_t part_partition_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", dev_to_bdev(dev)->bd_partno);
}
static ssize_t part_start_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%llu\n", (unsigned long long)dev_to_bdev(dev)->bd_start_sect);
}
static ssize_t part_size_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%llu\n", (unsigned long long)bdev_nr_sectors(dev_to_bdev(dev)));
}
static ssize_t part_ro_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", bdev_read_only(dev_to_bdev(dev)) ? 1 : 0);
}
static ssize_t part_alignment_offset_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%u\n", (unsigned)bdev_alignment_offset(dev_to_bdev(dev)));
}
static ssize_t part_discard_alignment_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%u\n", (unsigned)bdev_discard_alignment(dev_to_bdev(dev)));
}
static ssize_t whole_disk_show(struct device *dev, struct device_attribute *attr, char *buf) { return 0; }

static DEVICE_ATTR(partition, 0444, part_partition_show, nullptr);
static DEVICE_ATTR(start, 0444, part_start_show, nullptr);
static DEVICE_ATTR(size, 0444, part_size_show, nullptr);
static DEVICE_ATTR(ro, 0444, part_ro_show, nullptr);
static DEVICE_ATTR(alignment_offset, 0444, part_alignment_offset_show, nullptr);
static DEVICE_ATTR(discard_alignment, 0444, part_discard_alignment_show, nullptr);
static DEVICE_ATTR(stat, 0444, part_stat_show, nullptr);
static DEVICE_ATTR(inflight, 0444, part_inflight_show, nullptr);
static DEVICE_ATTR(whole_disk, 0444, whole_disk_show, nullptr);

static struct attribute *part_attrs[] = {
    &dev_attr_partition.attr, &dev_attr_start.attr, &dev_attr_size.attr, &dev_attr_ro.attr,
    &dev_attr_alignment_offset.attr, &dev_attr_discard_alignment.attr, &dev_attr_stat.attr,
    &dev_attr_inflight.attr, nullptr,
};
static const struct attribute_group part_attr_group = {.attrs = part_attrs};
const struct attribute_group *part_attr_groups[] = {&part_attr_group, nullptr};

static void part_release(struct device *dev)
{
    struct block_device *part = dev_to_bdev(dev);
    put_disk(part->bd_disk);
    iput(part->bd_inode);
}

static int part_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
    const struct block_device *part = dev_to_bdev(const_cast<struct device *>(dev));
    add_uevent_var(env, "PARTN=%u", part->bd_partno);
    if (part->bd_meta_info && part->bd_meta_info->volname[0])
        add_uevent_var(env, "PARTNAME=%s", part->bd_meta_info->volname);
    return 0;
}

const struct device_type part_type = {
    .name = "partition",
    .groups = part_attr_groups,
    .uevent = part_uevent,
    .release = part_release,
};

void drop_partition(struct block_device *part)
{
    lockdep_assert_held(&part->bd_disk->open_mutex);
    xa_erase(&part->bd_disk->part_tbl, part->bd_partno);
    kobject_put(part->bd_holder_dir);
    device_del(&part->bd_device);
    put_device(&part->bd_device);
}

void delete_partition(struct block_device *part)
{
    // No new opens; existing openers keep the device and see I/O fail.
    remove_inode_hash(part->bd_inode);
    bdev_mark_dead(part, false);
    drop_partition(part);
}

struct block_device *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len, int flags,
                                   struct partition_meta_info *info)
{
    struct device *ddev = disk_to_dev(disk);
    struct device *pdev;
    struct block_device *bdev;
    dev_t devt;
    int err;

    lockdep_assert_held(&disk->open_mutex);
    if (partno >= DISK_MAX_PARTS)
        return static_cast<struct block_device *>(ERR_PTR(-EINVAL));
    // Zones cannot be split between partitions: a host-managed device takes
    // none, a host-aware one gives up its zones for them.
    switch (disk->queue->limits.zoned) {
    case BLK_ZONED_HM:
        pr_warn("%s: partitions not supported on host managed zoned block device\n", disk->disk_name);
        return static_cast<struct block_device *>(ERR_PTR(-ENXIO));
    case BLK_ZONED_HA:
        pr_info("%s: disabling host aware zoned block device support due to partitions\n", disk->disk_name);
        disk_set_zoned(disk, BLK_ZONED_NONE);
        break;
    case BLK_ZONED_NONE:
        break;
    }
    if (xa_load(&disk->part_tbl, partno))
        return static_cast<struct block_device *>(ERR_PTR(-EBUSY));

    get_device(ddev);
    err = -ENOMEM;
    bdev = bdev_alloc(disk, (u8)partno);
    if (!bdev) {
        put_device(ddev);
        return static_cast<struct block_device *>(ERR_PTR(err));
    }
    bdev->bd_start_sect = start;
    bdev_set_nr_sectors(bdev, len);

    pdev = &bdev->bd_device;
    {
        size_t n = strlen(dev_name(ddev));
        if (n && isdigit(dev_name(ddev)[n - 1]))
            err = dev_set_name(pdev, "%sp%d", dev_name(ddev), partno);
        else
            err = dev_set_name(pdev, "%s%d", dev_name(ddev), partno);
    }
    device_initialize(pdev);
    pdev->class_ = &block_class;
    pdev->type = &part_type;
    pdev->parent = ddev;
    // From here on the partition's release drops the disk and the inode.
    if (err)
        goto out_put;

    if (partno < disk->minors) {
        devt = MKDEV(disk->major, disk->first_minor + partno);
    } else {
        err = blk_alloc_ext_minor();
        if (err < 0)
            goto out_put;
        devt = MKDEV(BLOCK_EXT_MAJOR, err);
    }
    pdev->devt = devt;
    // Numbered now so that the inode's release frees an extended minor.
    bdev->bd_dev = devt;

    if (info) {
        err = -ENOMEM;
        bdev->bd_meta_info = static_cast<struct partition_meta_info *>(kmemdup(info, sizeof(*info), GFP_KERNEL));
        if (!bdev->bd_meta_info)
            goto out_put;
    }

    dev_set_uevent_suppress(pdev, 1);
    err = device_add(pdev);
    if (err)
        goto out_put;
    err = -ENOMEM;
    bdev->bd_holder_dir = kobject_create_and_add("holders", &pdev->kobj);
    if (!bdev->bd_holder_dir)
        goto out_del;
    dev_set_uevent_suppress(pdev, 0);
    if (flags & PART_FLAG_WHOLEDISK) {
        err = device_create_file(pdev, &dev_attr_whole_disk);
        if (err)
            goto out_del;
    }

    err = xa_insert(&disk->part_tbl, partno, bdev, GFP_KERNEL);
    if (err)
        goto out_del;
    bdev_add(bdev, devt);
    // While the disk is being added it announces its partitions itself.
    if (!dev_get_uevent_suppress(ddev))
        kobject_uevent(&pdev->kobj, KOBJ_ADD);
    return bdev;

out_del:
    kobject_put(bdev->bd_holder_dir);
    device_del(pdev);
out_put:
    put_device(pdev);
    return static_cast<struct block_device *>(ERR_PTR(err));
}

static bool partition_overlaps(struct gendisk *disk, sector_t start, sector_t length, int skip_partno)
{
    void *part_entry;
    unsigned long idx;
    bool overlap = false;

    rcu_read_lock();
    xa_for_each_start(&disk->part_tbl, idx, part_entry, 1) {
        auto *part = static_cast<struct block_device *>(part_entry);
        if (part->bd_partno != skip_partno && start < part->bd_start_sect + bdev_nr_sectors(part) &&
            start + length > part->bd_start_sect) {
            overlap = true;
            break;
        }
    }
    rcu_read_unlock();
    return overlap;
}

int bdev_add_partition(struct gendisk *disk, int partno, sector_t start, sector_t length)
{
    sector_t capacity = get_capacity(disk), end;
    int ret;

    if (__builtin_add_overflow(start, length, &end))
        return -EINVAL;
    if (start >= capacity || end > capacity)
        return -EINVAL;

    mutex_lock(&disk->open_mutex);
    if (!disk_live(disk)) {
        ret = -ENXIO;
        goto out;
    }
    if (disk->flags & GENHD_FL_NO_PART) {
        ret = -EINVAL;
        goto out;
    }
    if (partition_overlaps(disk, start, length, -1)) {
        ret = -EBUSY;
        goto out;
    }
    {
        struct block_device *part = add_partition(disk, partno, start, length, 0, nullptr);
        ret = PTR_ERR_OR_ZERO(part);
    }
out:
    mutex_unlock(&disk->open_mutex);
    return ret;
}

int bdev_del_partition(struct gendisk *disk, int partno)
{
    struct block_device *part = nullptr;
    int ret = -ENXIO;

    mutex_lock(&disk->open_mutex);
    part = static_cast<struct block_device *>(xa_load(&disk->part_tbl, partno));
    if (!part || !partno)
        goto out_unlock;
    ret = -EBUSY;
    if (atomic_read(&part->bd_openers))
        goto out_unlock;
    delete_partition(part);
    ret = 0;
out_unlock:
    mutex_unlock(&disk->open_mutex);
    return ret;
}

int bdev_resize_partition(struct gendisk *disk, int partno, sector_t start, sector_t length)
{
    struct block_device *part = nullptr;
    int ret = -ENXIO;

    mutex_lock(&disk->open_mutex);
    part = static_cast<struct block_device *>(xa_load(&disk->part_tbl, partno));
    if (!part || !partno)
        goto out_unlock;
    ret = -EINVAL;
    if (start != part->bd_start_sect)
        goto out_unlock;
    ret = -EBUSY;
    if (partition_overlaps(disk, start, length, partno))
        goto out_unlock;
    bdev_set_nr_sectors(part, length);
    ret = 0;
out_unlock:
    mutex_unlock(&disk->open_mutex);
    return ret;
}

// ---- rescans ----

static bool disk_unlock_native_capacity_tried(struct gendisk *disk)
{
    bool had = test_bit(DISK_NATIVE_CAPACITY, &disk->state) || !disk->fops->unlock_native_capacity;
    disk_unlock_native_capacity(disk);
    return !had;
}

static bool blk_add_partition(struct gendisk *disk, struct parsed_partitions *state, int p)
{
    sector_t size = state->parts[p].size;
    sector_t from = state->parts[p].from;

    if (!size)
        return true;
    if (from >= get_capacity(disk)) {
        printk(KERN_WARNING "%s: p%d start %llu is beyond EOD, ", disk->disk_name, p, (unsigned long long)from);
        if (disk_unlock_native_capacity_tried(disk))
            return false;
        return true;
    }
    if (from + size > get_capacity(disk)) {
        printk(KERN_WARNING "%s: p%d size %llu extends beyond EOD, ", disk->disk_name, p,
               (unsigned long long)size);
        if (disk_unlock_native_capacity_tried(disk))
            return false;
        // Tables written by broken firmware are still usable, truncated.
        size = get_capacity(disk) - from;
    }
    struct block_device *part = add_partition(disk, p, from, size, state->parts[p].flags,
                                              state->parts[p].has_info ? &state->parts[p].info : nullptr);
    if (IS_ERR(part) && PTR_ERR(part) != -ENXIO)
        printk(KERN_ERR " %s: p%d could not be added: %ld\n", disk->disk_name, p, -PTR_ERR(part));
    return true;
}

static int blk_add_partitions(struct gendisk *disk)
{
    if (!disk_has_partscan(disk))
        return 0;
    struct parsed_partitions *state = check_partition(disk);
    if (!state)
        return 0;
    if (IS_ERR(state)) {
        // The table ends past the device: perhaps the device hides part
        // of itself.
        if (PTR_ERR(state) == -ENOSPC) {
            printk(KERN_WARNING "%s: partition table beyond EOD, ", disk->disk_name);
            if (disk_unlock_native_capacity_tried(disk))
                return -EAGAIN;
        }
        return -EIO;
    }

    int ret = -EAGAIN;
    if (disk->queue->limits.zoned == BLK_ZONED_HM) {
        pr_warn("%s: ignoring partition table on host managed zoned block device\n", disk->disk_name);
        ret = 0;
        goto out_free_state;
    }
    if (state->access_beyond_eod) {
        printk(KERN_WARNING "%s: partition table partially beyond EOD, ", disk->disk_name);
        if (disk_unlock_native_capacity_tried(disk))
            goto out_free_state;
    }

    // The medium or its table may have changed.
    kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);

    for (int p = 1; p < state->limit; p++)
        if (!blk_add_partition(disk, state, p))
            goto out_free_state;
    ret = 0;
out_free_state:
    free_partitions(state);
    return ret;
}

int bdev_disk_changed(struct gendisk *disk, bool invalidate)
{
    void *part_entry;
    unsigned long idx;
    int ret = 0;

    lockdep_assert_held(&disk->open_mutex);
    if (!disk_live(disk))
        return -ENXIO;
rescan:
    if (disk->open_partitions)
        return -EBUSY;
    sync_blockdev(disk->part0);
    invalidate_bdev(disk->part0);

    xa_for_each_start(&disk->part_tbl, idx, part_entry, 1) {

        auto *part = static_cast<struct block_device *>(part_entry);

        delete_partition(part);

    }
    clear_bit(DISK_NEED_PART_SCAN, &disk->state);

    // Media gone or changed: forget the old size, except on a removable
    // disk without partitions, whose size the driver keeps.
    if (invalidate && !((disk->flags & GENHD_FL_REMOVABLE) && (disk->flags & GENHD_FL_NO_PART)))
        set_capacity(disk, 0);

    if (get_capacity(disk)) {
        ret = blk_add_partitions(disk);
        if (ret == -EAGAIN)
            goto rescan;
    } else if (invalidate) {
        kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
    }
    return ret;
}
