// Disk statistics and the text files that show them: /proc/partitions,
// /proc/diskstats, and the attribute files of disks and partitions.
#include <norix/blkdev.h>
#include <norix/blk-mq.h>
#include <norix/device.h>
#include <norix/device/class.h>
#include <norix/percpu.h>
#include <norix/preempt.h>
#include <norix/proc_fs.h>
#include <norix/seq_file.h>
#include <norix/sprintf.h>
#include <norix/slab.h>
#include <norix/jiffies.h>
#include <norix/init.h>
#include <norix/err.h>
#include "disk_internal.h"

void part_stat_read_all(struct block_device *part, struct disk_stats *stat)
{
    int cpu;

    memset(stat, 0, sizeof(struct disk_stats));
    for_each_possible_cpu(cpu) {
        struct disk_stats *ptr = per_cpu_ptr(part->bd_stats, cpu);
        for (int group = 0; group < NR_STAT_GROUPS; group++) {
            stat->nsecs[group] += ptr->nsecs[group];
            stat->sectors[group] += ptr->sectors[group];
            stat->ios[group] += ptr->ios[group];
            stat->merges[group] += ptr->merges[group];
        }
        stat->io_ticks += ptr->io_ticks;
    }
}

// An I/O may start on one CPU and end on another: a per-CPU counter can be
// negative, and so can a total read while they move.
static void part_in_flight_rw(struct block_device *part, unsigned int inflight[2])
{
    long rw[2] = {0, 0};
    int cpu;
    for_each_possible_cpu(cpu) {
        rw[0] += per_cpu_ptr(part->bd_stats, cpu)->in_flight[0];
        rw[1] += per_cpu_ptr(part->bd_stats, cpu)->in_flight[1];
    }
    inflight[0] = rw[0] < 0 ? 0 : (unsigned int)rw[0];
    inflight[1] = rw[1] < 0 ? 0 : (unsigned int)rw[1];
}

unsigned int part_in_flight(struct block_device *part)
{
    long inflight = 0;
    int cpu;
    for_each_possible_cpu(cpu) inflight += per_cpu_ptr(part->bd_stats, cpu)->in_flight[0] +
                                           per_cpu_ptr(part->bd_stats, cpu)->in_flight[1];
    return inflight < 0 ? 0 : (unsigned int)inflight;
}

static unsigned int bdev_in_flight(struct block_device *part)
{
    struct request_queue *q = part->bd_queue;
    if (q && queue_is_mq(q))
        return blk_mq_in_flight(q, part);
    return part_in_flight(part);
}

// Brings io_ticks up to now while I/O is in flight, then sums the counters.
static void part_stat_refresh(struct block_device *part, struct disk_stats *stat, unsigned int *inflight)
{
    *inflight = bdev_in_flight(part);
    if (*inflight) {
        preempt_disable();
        update_io_ticks(part, jiffies, true);
        preempt_enable();
    }
    part_stat_read_all(part, stat);
}

static unsigned int ms(u64 nsecs) { return (unsigned int)(nsecs / 1000000); }

ssize_t part_stat_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct block_device *bdev = dev_to_bdev(dev);
    struct disk_stats stat;
    unsigned int inflight;

    part_stat_refresh(bdev, &stat, &inflight);
    return snprintf(buf, PAGE_SIZE,
                    "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u %8lu %8lu %8llu %8u %8lu %8u\n",
                    stat.ios[STAT_READ], stat.merges[STAT_READ], (unsigned long long)stat.sectors[STAT_READ],
                    ms(stat.nsecs[STAT_READ]), stat.ios[STAT_WRITE], stat.merges[STAT_WRITE],
                    (unsigned long long)stat.sectors[STAT_WRITE], ms(stat.nsecs[STAT_WRITE]), inflight,
                    jiffies_to_msecs(stat.io_ticks),
                    ms(stat.nsecs[STAT_READ] + stat.nsecs[STAT_WRITE] + stat.nsecs[STAT_DISCARD] +
                       stat.nsecs[STAT_FLUSH]),
                    stat.ios[STAT_DISCARD], stat.merges[STAT_DISCARD],
                    (unsigned long long)stat.sectors[STAT_DISCARD], ms(stat.nsecs[STAT_DISCARD]),
                    stat.ios[STAT_FLUSH], ms(stat.nsecs[STAT_FLUSH]));
}

ssize_t part_inflight_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct block_device *bdev = dev_to_bdev(dev);
    struct request_queue *q = bdev->bd_queue;
    unsigned int inflight[2];

    if (q && queue_is_mq(q))
        blk_mq_in_flight_rw(q, bdev, inflight);
    else
        part_in_flight_rw(bdev, inflight);
    return snprintf(buf, PAGE_SIZE, "%8u %8u\n", inflight[0], inflight[1]);
}

// ---- the disk's own attribute files ----

static ssize_t disk_range_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", dev_to_disk(dev)->minors);
}
static ssize_t disk_ext_range_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", (dev_to_disk(dev)->flags & GENHD_FL_NO_PART) ? 1 : DISK_MAX_PARTS);
}
static ssize_t disk_removable_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", (dev_to_disk(dev)->flags & GENHD_FL_REMOVABLE) ? 1 : 0);
}
static ssize_t disk_hidden_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", (dev_to_disk(dev)->flags & GENHD_FL_HIDDEN) ? 1 : 0);
}
static ssize_t disk_ro_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", get_disk_ro(dev_to_disk(dev)) ? 1 : 0);
}
static ssize_t disk_size_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%llu\n", (unsigned long long)bdev_nr_sectors(dev_to_bdev(dev)));
}
static ssize_t disk_alignment_offset_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", bdev_alignment_offset(dev_to_disk(dev)->part0));
}
static ssize_t disk_discard_alignment_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", bdev_alignment_offset(dev_to_disk(dev)->part0));
}
static ssize_t disk_capability_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    static bool warned;
    if (!warned) {
        warned = true;
        dev_warn(dev, "the capability attribute has been deprecated.\n");
    }
    return snprintf(buf, PAGE_SIZE, "0\n");
}
static ssize_t diskseq_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%llu\n", (unsigned long long)dev_to_disk(dev)->diskseq);
}
static ssize_t partscan_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%u\n", disk_has_partscan(dev_to_disk(dev)) ? 1 : 0);
}

static DEVICE_ATTR(range, 0444, disk_range_show, nullptr);
static DEVICE_ATTR(ext_range, 0444, disk_ext_range_show, nullptr);
static DEVICE_ATTR(removable, 0444, disk_removable_show, nullptr);
static DEVICE_ATTR(hidden, 0444, disk_hidden_show, nullptr);
static DEVICE_ATTR(ro, 0444, disk_ro_show, nullptr);
static DEVICE_ATTR(size, 0444, disk_size_show, nullptr);
static DEVICE_ATTR(alignment_offset, 0444, disk_alignment_offset_show, nullptr);
static DEVICE_ATTR(discard_alignment, 0444, disk_discard_alignment_show, nullptr);
static DEVICE_ATTR(capability, 0444, disk_capability_show, nullptr);
static DEVICE_ATTR(stat, 0444, part_stat_show, nullptr);
static DEVICE_ATTR(inflight, 0444, part_inflight_show, nullptr);
static DEVICE_ATTR(diskseq, 0444, diskseq_show, nullptr);
static DEVICE_ATTR(partscan, 0444, partscan_show, nullptr);

static struct attribute *disk_attrs[] = {
    &dev_attr_range.attr, &dev_attr_ext_range.attr, &dev_attr_removable.attr, &dev_attr_hidden.attr,
    &dev_attr_ro.attr, &dev_attr_size.attr, &dev_attr_alignment_offset.attr, &dev_attr_discard_alignment.attr,
    &dev_attr_capability.attr, &dev_attr_stat.attr, &dev_attr_inflight.attr, &dev_attr_diskseq.attr,
    &dev_attr_partscan.attr, nullptr,
};

static const struct attribute_group disk_attr_group = {.attrs = disk_attrs};
const struct attribute_group *disk_attr_groups[] = {&disk_attr_group, &disk_events_attr_group, nullptr};

// ---- /proc/partitions and /proc/diskstats ----

static const struct device_type *const disk_only = &disk_type;

static void *disk_seqf_start(struct seq_file *seqf, loff_t *pos)
{
    auto *iter = static_cast<struct class_dev_iter *>(kmalloc(sizeof(struct class_dev_iter), GFP_KERNEL));
    if (!iter)
        return ERR_PTR(-ENOMEM);
    seqf->private_ = iter;
    class_dev_iter_init(iter, &block_class, nullptr, disk_only);
    struct device *dev;
    loff_t skip = *pos;
    do {
        dev = class_dev_iter_next(iter);
        if (!dev)
            return nullptr;
    } while (skip--);
    return dev_to_disk(dev);
}

static void *disk_seqf_next(struct seq_file *seqf, void *v, loff_t *pos)
{
    (*pos)++;
    struct device *dev = class_dev_iter_next(static_cast<struct class_dev_iter *>(seqf->private_));
    return dev ? dev_to_disk(dev) : nullptr;
}

static void disk_seqf_stop(struct seq_file *seqf, void *v)
{
    auto *iter = static_cast<struct class_dev_iter *>(seqf->private_);
    if (iter) {
        class_dev_iter_exit(iter);
        kfree(iter);
        seqf->private_ = nullptr;
    }
}

static void *show_partition_start(struct seq_file *seqf, loff_t *pos)
{
    void *p = disk_seqf_start(seqf, pos);
    if (!IS_ERR_OR_NULL(p) && !*pos)
        seq_puts(seqf, "major minor  #blocks  name\n\n");
    return p;
}

static int show_partition(struct seq_file *seqf, void *v)
{
    auto *sgp = static_cast<struct gendisk *>(v);
    void *part_entry;
    unsigned long idx;

    if (!get_capacity(sgp) || (sgp->flags & GENHD_FL_HIDDEN))
        return 0;
    rcu_read_lock();
    xa_for_each(&sgp->part_tbl, idx, part_entry) {
        auto *part = static_cast<struct block_device *>(part_entry);
        if (!bdev_nr_sectors(part))
            continue;
        seq_printf(seqf, "%4d  %7d %10llu %pg\n", MAJOR(part->bd_dev), MINOR(part->bd_dev),
                   (unsigned long long)bdev_nr_sectors(part) >> 1, part);
    }
    rcu_read_unlock();
    return 0;
}

static const struct seq_operations partitions_op = {
    .start = show_partition_start,
    .stop = disk_seqf_stop,
    .next = disk_seqf_next,
    .show = show_partition,
};

static int diskstats_show(struct seq_file *seqf, void *v)
{
    auto *gp = static_cast<struct gendisk *>(v);
    void *hd_entry;
    struct disk_stats stat;
    unsigned long idx;
    unsigned int inflight;

    rcu_read_lock();
    xa_for_each(&gp->part_tbl, idx, hd_entry) {
        auto *hd = static_cast<struct block_device *>(hd_entry);
        if (bdev_is_partition(hd) && !bdev_nr_sectors(hd))
            continue;
        part_stat_refresh(hd, &stat, &inflight);
        seq_printf(seqf, "%4d %7d %pg %lu %lu %lu %u %lu %lu %lu %u %u %u %u %lu %lu %lu %u %lu %u\n",
                   MAJOR(hd->bd_dev), MINOR(hd->bd_dev), hd, stat.ios[STAT_READ], stat.merges[STAT_READ],
                   stat.sectors[STAT_READ], ms(stat.nsecs[STAT_READ]), stat.ios[STAT_WRITE],
                   stat.merges[STAT_WRITE], stat.sectors[STAT_WRITE], ms(stat.nsecs[STAT_WRITE]), inflight,
                   jiffies_to_msecs(stat.io_ticks),
                   ms(stat.nsecs[STAT_READ] + stat.nsecs[STAT_WRITE] + stat.nsecs[STAT_DISCARD] +
                      stat.nsecs[STAT_FLUSH]),
                   stat.ios[STAT_DISCARD], stat.merges[STAT_DISCARD], stat.sectors[STAT_DISCARD],
                   ms(stat.nsecs[STAT_DISCARD]), stat.ios[STAT_FLUSH], ms(stat.nsecs[STAT_FLUSH]));
    }
    rcu_read_unlock();
    return 0;
}

static const struct seq_operations diskstats_op = {
    .start = disk_seqf_start,
    .stop = disk_seqf_stop,
    .next = disk_seqf_next,
    .show = diskstats_show,
};

static int __init proc_genhd_init(void)
{
    proc_create_seq("diskstats", 0, nullptr, &diskstats_op);
    proc_create_seq("partitions", 0, nullptr, &partitions_op);
    return 0;
}
device_initcall(proc_genhd_init);
