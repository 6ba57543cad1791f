// Independent access ranges: parts of a device that serve I/O in parallel,
// each a contiguous run of sectors, published under the queue directory.
#include "blk.h"
#include <norix/printk.h>
#include <norix/sprintf.h>

namespace {

struct blk_ia_range_sysfs_entry {
    struct attribute attr;
    ssize_t (*show)(struct blk_independent_access_range *iar, char *buf);
};

ssize_t blk_ia_range_sector_show(struct blk_independent_access_range *iar, char *buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)iar->sector);
}

ssize_t blk_ia_range_nr_sectors_show(struct blk_independent_access_range *iar, char *buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)iar->nr_sectors);
}

blk_ia_range_sysfs_entry blk_ia_range_sector_entry = {{"sector", 0444}, blk_ia_range_sector_show};
blk_ia_range_sysfs_entry blk_ia_range_nr_sectors_entry = {{"nr_sectors", 0444}, blk_ia_range_nr_sectors_show};

struct attribute *blk_ia_range_attrs[] = {
    &blk_ia_range_sector_entry.attr,
    &blk_ia_range_nr_sectors_entry.attr,
    nullptr,
};
const struct attribute_group blk_ia_range_group = {.attrs = blk_ia_range_attrs};
const struct attribute_group *blk_ia_range_groups[] = {&blk_ia_range_group, nullptr};

ssize_t blk_ia_range_sysfs_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    auto *entry = container_of(attr, struct blk_ia_range_sysfs_entry, attr);
    auto *iar = container_of(kobj, struct blk_independent_access_range, kobj);
    return entry->show(iar, buf);
}

const struct sysfs_ops blk_ia_range_sysfs_ops = {blk_ia_range_sysfs_show, nullptr};

// A range lives inside the set; the set's last reference frees both.
void blk_ia_range_sysfs_nop_release(struct kobject *) {}

void blk_ia_ranges_sysfs_release(struct kobject *kobj)
{
    kfree(container_of(kobj, struct blk_independent_access_ranges, kobj));
}

const struct kobj_type blk_ia_range_ktype = {
    .release = blk_ia_range_sysfs_nop_release,
    .sysfs_ops = &blk_ia_range_sysfs_ops,
    .default_groups = blk_ia_range_groups,
};
const struct kobj_type blk_ia_ranges_ktype = {.release = blk_ia_ranges_sysfs_release};

struct blk_independent_access_range *disk_find_ia_range(struct blk_independent_access_ranges *iars, sector_t sector)
{
    for (unsigned int i = 0; i < iars->nr_ia_ranges; i++) {
        struct blk_independent_access_range *iar = &iars->ia_range[i];
        if (sector >= iar->sector && sector < iar->sector + iar->nr_sectors)
            return iar;
    }
    return nullptr;
}

bool disk_check_ia_ranges(struct gendisk *disk, struct blk_independent_access_ranges *iars)
{
    sector_t sector = 0;
    if (WARN_ON_ONCE(!iars->nr_ia_ranges))
        return false;
    // The ranges must cover the disk exactly; sort them on the way.
    for (unsigned int i = 0; i < iars->nr_ia_ranges; i++) {
        struct blk_independent_access_range *iar = disk_find_ia_range(iars, sector);
        if (!iar || iar->sector != sector) {
            pr_warn("Invalid non-contiguous independent access ranges\n");
            return false;
        }
        struct blk_independent_access_range tmp = *iar;
        iar->sector = iars->ia_range[i].sector;
        iar->nr_sectors = iars->ia_range[i].nr_sectors;
        iars->ia_range[i].sector = tmp.sector;
        iars->ia_range[i].nr_sectors = tmp.nr_sectors;
        sector += tmp.nr_sectors;
    }
    if (sector != get_capacity(disk)) {
        pr_warn("Independent access ranges do not match disk capacity\n");
        return false;
    }
    return true;
}

bool disk_ia_ranges_changed(struct gendisk *disk, struct blk_independent_access_ranges *new_iars)
{
    struct blk_independent_access_ranges *old = disk->ia_ranges;
    if (!old || !new_iars || old->nr_ia_ranges != new_iars->nr_ia_ranges)
        return true;
    for (unsigned int i = 0; i < new_iars->nr_ia_ranges; i++)
        if (new_iars->ia_range[i].sector != old->ia_range[i].sector ||
            new_iars->ia_range[i].nr_sectors != old->ia_range[i].nr_sectors)
            return true;
    return false;
}

} // namespace

int disk_register_independent_access_ranges(struct gendisk *disk)
{
    struct blk_independent_access_ranges *iars = disk->ia_ranges;
    if (!iars)
        return 0;
    WARN_ON(iars->sysfs_registered);
    int ret = kobject_add(&iars->kobj, &disk->queue_kobj, "%s", "independent_access_ranges");
    if (ret) {
        disk->ia_ranges = nullptr;
        kobject_put(&iars->kobj);
        return ret;
    }
    for (unsigned int i = 0; i < iars->nr_ia_ranges; i++) {
        ret = kobject_add(&iars->ia_range[i].kobj, &iars->kobj, "%d", i);
        if (ret) {
            while (i--)
                kobject_del(&iars->ia_range[i].kobj);
            kobject_del(&iars->kobj);
            kobject_put(&iars->kobj);
            disk->ia_ranges = nullptr;
            return ret;
        }
    }
    iars->sysfs_registered = true;
    return 0;
}

void disk_unregister_independent_access_ranges(struct gendisk *disk)
{
    struct blk_independent_access_ranges *iars = disk->ia_ranges;
    if (!iars)
        return;
    if (iars->sysfs_registered) {
        for (unsigned int i = 0; i < iars->nr_ia_ranges; i++)
            kobject_del(&iars->ia_range[i].kobj);
        kobject_del(&iars->kobj);
    }
    kobject_put(&iars->kobj);
    disk->ia_ranges = nullptr;
}

struct blk_independent_access_ranges *disk_alloc_independent_access_ranges(struct gendisk *disk, int nr_ia_ranges)
{
    size_t size = sizeof(struct blk_independent_access_ranges);
    size_t each = sizeof(struct blk_independent_access_range);
    // Saturates rather than wraps: the allocation then simply fails.
    size_t total = nr_ia_ranges < 0 || (size_t)nr_ia_ranges > (SIZE_MAX - size) / each ? SIZE_MAX
                                                                                      : size + each * nr_ia_ranges;
    auto *iars = static_cast<struct blk_independent_access_ranges *>(kzalloc(total, GFP_KERNEL));
    if (!iars)
        return nullptr;
    kobject_init(&iars->kobj, &blk_ia_ranges_ktype);
    for (int i = 0; i < nr_ia_ranges; i++)
        kobject_init(&iars->ia_range[i].kobj, &blk_ia_range_ktype);
    iars->nr_ia_ranges = nr_ia_ranges;
    return iars;
}

void disk_set_independent_access_ranges(struct gendisk *disk, struct blk_independent_access_ranges *iars)
{
    struct request_queue *q = disk->queue;
    mutex_lock(&q->sysfs_dir_lock);
    mutex_lock(&q->sysfs_lock);
    if (iars && !disk_check_ia_ranges(disk, iars)) {
        kobject_put(&iars->kobj);
        iars = nullptr;
    }
    if (iars && !disk_ia_ranges_changed(disk, iars)) {
        kobject_put(&iars->kobj);
        goto unlock;
    }
    disk_unregister_independent_access_ranges(disk);
    disk->ia_ranges = iars;
    if (blk_queue_registered(q) && disk_register_independent_access_ranges(disk))
        pr_warn("%s: failed to register independent access ranges\n", disk->disk_name);
unlock:
    mutex_unlock(&q->sysfs_lock);
    mutex_unlock(&q->sysfs_dir_lock);
}
