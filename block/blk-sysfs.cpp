// The "queue" directory of a disk: limits and flags to read, a few to set,
// the blk-mq attributes and the scheduler choice.
#include "blk-mq-debugfs.h"
#include <norix/debugfs.h>
#include "blk-mq.h"
#include <norix/jiffies.h>
#include <norix/kstrtox.h>
#include <norix/printk.h>
#include <norix/ratelimit.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <norix/writeback.h>

namespace {

struct queue_sysfs_entry {
    struct attribute attr;
    ssize_t (*show)(struct request_queue *, char *);
    ssize_t (*store)(struct request_queue *, const char *, size_t);
};

ssize_t queue_var_show(unsigned long var, char *page) { return sprintf(page, "%lu\n", var); }

ssize_t queue_var_store(unsigned long *var, const char *page, size_t count)
{
    unsigned long v;
    int err = kstrtoul(page, 10, &v);
    if (err || v > UINT_MAX)
        return -EINVAL;
    *var = v;
    return count;
}

ssize_t queue_requests_show(struct request_queue *q, char *page) { return queue_var_show(q->nr_requests, page); }

ssize_t queue_requests_store(struct request_queue *q, const char *page, size_t count)
{
    unsigned long nr;
    if (!queue_is_mq(q))
        return -EINVAL;
    ssize_t ret = queue_var_store(&nr, page, count);
    if (ret < 0)
        return ret;
    if (nr < BLKDEV_MIN_RQ)
        nr = BLKDEV_MIN_RQ;
    int err = blk_mq_update_nr_requests(q, nr);
    return err ? err : ret;
}

ssize_t queue_ra_show(struct request_queue *q, char *page)
{
    if (!q->disk || !q->disk->bdi)
        return -EINVAL;
    return queue_var_show(q->disk->bdi->ra_pages << (PAGE_SHIFT - 10), page);
}

ssize_t queue_ra_store(struct request_queue *q, const char *page, size_t count)
{
    unsigned long ra_kb;
    if (!q->disk || !q->disk->bdi)
        return -EINVAL;
    ssize_t ret = queue_var_store(&ra_kb, page, count);
    if (ret < 0)
        return ret;
    q->disk->bdi->ra_pages = ra_kb >> (PAGE_SHIFT - 10);
    return ret;
}

#define QUEUE_SYSFS_LIMIT_SHOW(_field)                                                                 \
    ssize_t queue_##_field##_show(struct request_queue *q, char *page)                                \
    {                                                                                                  \
        return queue_var_show(q->limits._field, page);                                                 \
    }
QUEUE_SYSFS_LIMIT_SHOW(max_segments)
QUEUE_SYSFS_LIMIT_SHOW(max_discard_segments)
QUEUE_SYSFS_LIMIT_SHOW(max_integrity_segments)
QUEUE_SYSFS_LIMIT_SHOW(max_segment_size)
QUEUE_SYSFS_LIMIT_SHOW(physical_block_size)
QUEUE_SYSFS_LIMIT_SHOW(chunk_sectors)
QUEUE_SYSFS_LIMIT_SHOW(discard_granularity)
QUEUE_SYSFS_LIMIT_SHOW(zone_write_granularity)
QUEUE_SYSFS_LIMIT_SHOW(virt_boundary_mask)
QUEUE_SYSFS_LIMIT_SHOW(dma_alignment)

ssize_t queue_io_min_show(struct request_queue *q, char *page) { return queue_var_show(q->limits.io_min, page); }
ssize_t queue_io_opt_show(struct request_queue *q, char *page) { return queue_var_show(q->limits.io_opt, page); }
ssize_t queue_logical_block_size_show(struct request_queue *q, char *page)
{
    return queue_var_show(queue_logical_block_size(q), page);
}

#define QUEUE_SYSFS_BYTES_SHOW(_name, _field)                                                          \
    ssize_t queue_##_name##_show(struct request_queue *q, char *page)                                 \
    {                                                                                                  \
        return sprintf(page, "%llu\n", (unsigned long long)q->limits._field << SECTOR_SHIFT);          \
    }
QUEUE_SYSFS_BYTES_SHOW(discard_max, max_discard_sectors)
QUEUE_SYSFS_BYTES_SHOW(discard_max_hw, max_hw_discard_sectors)
QUEUE_SYSFS_BYTES_SHOW(write_zeroes_max, max_write_zeroes_sectors)
QUEUE_SYSFS_BYTES_SHOW(zone_append_max, max_zone_append_sectors)

ssize_t queue_discard_max_store(struct request_queue *q, const char *page, size_t count)
{
    unsigned long max_discard;
    ssize_t ret = queue_var_store(&max_discard, page, count);
    if (ret < 0)
        return ret;
    // A granularity of 0 makes the mask all ones: only 0 passes.
    if (max_discard & (q->limits.discard_granularity - 1))
        return -EINVAL;
    max_discard >>= SECTOR_SHIFT;
    if (max_discard > q->limits.max_hw_discard_sectors)
        max_discard = q->limits.max_hw_discard_sectors;
    q->limits.max_discard_sectors = max_discard;
    return ret;
}

ssize_t queue_zero_show(struct request_queue *q, char *page) { return queue_var_show(0, page); }

ssize_t queue_max_sectors_show(struct request_queue *q, char *page)
{
    return queue_var_show(queue_max_sectors(q) >> 1, page);
}

ssize_t queue_max_hw_sectors_show(struct request_queue *q, char *page)
{
    return queue_var_show(queue_max_hw_sectors(q) >> 1, page);
}

ssize_t queue_max_sectors_store(struct request_queue *q, const char *page, size_t count)
{
    unsigned long var;
    unsigned int max_sectors_kb, max_hw_sectors_kb = queue_max_hw_sectors(q) >> 1;
    unsigned int page_kb = 1 << (PAGE_SHIFT - 10);
    ssize_t ret = queue_var_store(&var, page, count);
    if (ret < 0)
        return ret;
    max_sectors_kb = var;
    if (q->limits.max_dev_sectors && (q->limits.max_dev_sectors >> 1) < max_hw_sectors_kb)
        max_hw_sectors_kb = q->limits.max_dev_sectors >> 1;
    if (max_sectors_kb == 0) {
        q->limits.max_user_sectors = 0;
        max_sectors_kb = min(max_hw_sectors_kb, BLK_DEF_MAX_SECTORS_CAP >> 1);
    } else {
        if (max_sectors_kb > max_hw_sectors_kb || max_sectors_kb < page_kb)
            return -EINVAL;
        q->limits.max_user_sectors = max_sectors_kb << 1;
    }
    spin_lock_irq(&q->queue_lock);
    q->limits.max_sectors = max_sectors_kb << 1;
    if (q->disk && q->disk->bdi)
        q->disk->bdi->io_pages = max_sectors_kb >> (PAGE_SHIFT - 10);
    spin_unlock_irq(&q->queue_lock);
    return ret;
}

#define QUEUE_SYSFS_BIT_FNS(name, flag, neg)                                                           \
    ssize_t queue_##name##_show(struct request_queue *q, char *page)                                  \
    {                                                                                                  \
        int bit = test_bit(QUEUE_FLAG_##flag, &q->queue_flags);                                        \
        return queue_var_show(neg ? !bit : bit, page);                                                 \
    }                                                                                                  \
    ssize_t queue_##name##_store(struct request_queue *q, const char *page, size_t count)             \
    {                                                                                                  \
        unsigned long val;                                                                             \
        ssize_t ret = queue_var_store(&val, page, count);                                              \
        if (ret < 0)                                                                                   \
            return ret;                                                                                \
        if (neg)                                                                                       \
            val = !val;                                                                                \
        if (val)                                                                                       \
            blk_queue_flag_set(QUEUE_FLAG_##flag, q);                                                  \
        else                                                                                           \
            blk_queue_flag_clear(QUEUE_FLAG_##flag, q);                                                \
        return ret;                                                                                    \
    }
QUEUE_SYSFS_BIT_FNS(nonrot, NONROT, 1)
QUEUE_SYSFS_BIT_FNS(random, ADD_RANDOM, 0)
QUEUE_SYSFS_BIT_FNS(iostats, IO_STAT, 0)
QUEUE_SYSFS_BIT_FNS(stable_writes, STABLE_WRITES, 0)

ssize_t queue_zoned_show(struct request_queue *q, char *page) { return sprintf(page, "none\n"); }

ssize_t queue_nomerges_show(struct request_queue *q, char *page)
{
    return queue_var_show((blk_queue_nomerges(q) << 1) | blk_queue_noxmerges(q), page);
}

ssize_t queue_nomerges_store(struct request_queue *q, const char *page, size_t count)
{
    unsigned long nm;
    ssize_t ret = queue_var_store(&nm, page, count);
    if (ret < 0)
        return ret;
    blk_queue_flag_clear(QUEUE_FLAG_NOMERGES, q);
    blk_queue_flag_clear(QUEUE_FLAG_NOXMERGES, q);
    if (nm == 2)
        blk_queue_flag_set(QUEUE_FLAG_NOMERGES, q);
    else if (nm)
        blk_queue_flag_set(QUEUE_FLAG_NOXMERGES, q);
    return ret;
}

ssize_t queue_rq_affinity_show(struct request_queue *q, char *page)
{
    bool set = test_bit(QUEUE_FLAG_SAME_COMP, &q->queue_flags);
    bool force = test_bit(QUEUE_FLAG_SAME_FORCE, &q->queue_flags);
    return queue_var_show(set << force, page);
}

ssize_t queue_rq_affinity_store(struct request_queue *q, const char *page, size_t count)
{
    unsigned long val;
    ssize_t ret = queue_var_store(&val, page, count);
    if (ret < 0)
        return ret;
    if (val == 2) {
        blk_queue_flag_set(QUEUE_FLAG_SAME_COMP, q);
        blk_queue_flag_set(QUEUE_FLAG_SAME_FORCE, q);
    } else if (val == 1) {
        blk_queue_flag_set(QUEUE_FLAG_SAME_COMP, q);
        blk_queue_flag_clear(QUEUE_FLAG_SAME_FORCE, q);
    } else if (val == 0) {
        blk_queue_flag_clear(QUEUE_FLAG_SAME_COMP, q);
        blk_queue_flag_clear(QUEUE_FLAG_SAME_FORCE, q);
    }
    return ret;
}

ssize_t queue_poll_delay_show(struct request_queue *q, char *page) { return sprintf(page, "%d\n", -1); }
ssize_t queue_poll_delay_store(struct request_queue *q, const char *page, size_t count) { return count; }

ssize_t queue_poll_show(struct request_queue *q, char *page)
{
    return queue_var_show(test_bit(QUEUE_FLAG_POLL, &q->queue_flags), page);
}

DEFINE_RATELIMIT_STATE(poll_ratelimit, 5 * HZ, 10);

ssize_t queue_poll_store(struct request_queue *q, const char *page, size_t count)
{
    if (!test_bit(QUEUE_FLAG_POLL, &q->queue_flags))
        return -EINVAL;
    if (__ratelimit(&poll_ratelimit)) {
        pr_info("writes to the poll attribute are ignored.\n");
        pr_info("please use driver specific parameters instead.\n");
    }
    return count;
}

ssize_t queue_io_timeout_show(struct request_queue *q, char *page)
{
    return sprintf(page, "%u\n", jiffies_to_msecs(q->rq_timeout));
}

ssize_t queue_io_timeout_store(struct request_queue *q, const char *page, size_t count)
{
    unsigned int val;
    int err = kstrtouint(page, 10, &val);
    if (err || val == 0)
        return -EINVAL;
    blk_queue_rq_timeout(q, msecs_to_jiffies(val));
    return count;
}

ssize_t queue_wc_show(struct request_queue *q, char *page)
{
    if (test_bit(QUEUE_FLAG_WC, &q->queue_flags))
        return sprintf(page, "write back\n");
    return sprintf(page, "write through\n");
}

ssize_t queue_wc_store(struct request_queue *q, const char *page, size_t count)
{
    if (!strncmp(page, "write back", 10)) {
        if (!test_bit(QUEUE_FLAG_WC_PRESENT, &q->queue_flags))
            return -EINVAL;
        blk_queue_flag_set(QUEUE_FLAG_WC, q);
    } else if (!strncmp(page, "write through", 13) || !strncmp(page, "none", 4)) {
        blk_queue_flag_clear(QUEUE_FLAG_WC, q);
    } else {
        return -EINVAL;
    }
    return count;
}

ssize_t queue_fua_show(struct request_queue *q, char *page)
{
    return sprintf(page, "%u\n", (unsigned int)test_bit(QUEUE_FLAG_FUA, &q->queue_flags));
}

ssize_t queue_dax_show(struct request_queue *q, char *page)
{
    return queue_var_show(test_bit(QUEUE_FLAG_DAX, &q->queue_flags), page);
}

ssize_t queue_scheduler_show(struct request_queue *q, char *page) { return elv_iosched_show(q, page); }
ssize_t queue_scheduler_store(struct request_queue *q, const char *page, size_t count)
{
    return elv_iosched_store(q, page, count);
}

#define QUEUE_RO_ENTRY(_prefix, _name) queue_sysfs_entry _prefix##_entry = {{_name, 0444}, _prefix##_show, nullptr}
#define QUEUE_RW_ENTRY(_prefix, _name)                                                                 \
    queue_sysfs_entry _prefix##_entry = {{_name, 0644}, _prefix##_show, _prefix##_store}

QUEUE_RW_ENTRY(queue_requests, "nr_requests");
QUEUE_RW_ENTRY(queue_ra, "read_ahead_kb");
QUEUE_RW_ENTRY(queue_max_sectors, "max_sectors_kb");
QUEUE_RO_ENTRY(queue_max_hw_sectors, "max_hw_sectors_kb");
QUEUE_RO_ENTRY(queue_max_segments, "max_segments");
QUEUE_RO_ENTRY(queue_max_integrity_segments, "max_integrity_segments");
QUEUE_RO_ENTRY(queue_max_segment_size, "max_segment_size");
QUEUE_RW_ENTRY(queue_scheduler, "scheduler");
queue_sysfs_entry queue_hw_sector_size_entry = {{"hw_sector_size", 0444}, queue_logical_block_size_show, nullptr};
QUEUE_RO_ENTRY(queue_logical_block_size, "logical_block_size");
QUEUE_RO_ENTRY(queue_physical_block_size, "physical_block_size");
QUEUE_RO_ENTRY(queue_chunk_sectors, "chunk_sectors");
QUEUE_RO_ENTRY(queue_io_min, "minimum_io_size");
QUEUE_RO_ENTRY(queue_io_opt, "optimal_io_size");
QUEUE_RO_ENTRY(queue_max_discard_segments, "max_discard_segments");
QUEUE_RO_ENTRY(queue_discard_granularity, "discard_granularity");
QUEUE_RO_ENTRY(queue_discard_max_hw, "discard_max_hw_bytes");
QUEUE_RW_ENTRY(queue_discard_max, "discard_max_bytes");
queue_sysfs_entry queue_discard_zeroes_data_entry = {{"discard_zeroes_data", 0444}, queue_zero_show, nullptr};
queue_sysfs_entry queue_write_same_max_entry = {{"write_same_max_bytes", 0444}, queue_zero_show, nullptr};
QUEUE_RO_ENTRY(queue_write_zeroes_max, "write_zeroes_max_bytes");
QUEUE_RO_ENTRY(queue_zone_append_max, "zone_append_max_bytes");
QUEUE_RO_ENTRY(queue_zone_write_granularity, "zone_write_granularity");
QUEUE_RO_ENTRY(queue_zoned, "zoned");
queue_sysfs_entry queue_nr_zones_entry = {{"nr_zones", 0444}, queue_zero_show, nullptr};
queue_sysfs_entry queue_max_open_zones_entry = {{"max_open_zones", 0444}, queue_zero_show, nullptr};
queue_sysfs_entry queue_max_active_zones_entry = {{"max_active_zones", 0444}, queue_zero_show, nullptr};
QUEUE_RW_ENTRY(queue_nomerges, "nomerges");
QUEUE_RW_ENTRY(queue_rq_affinity, "rq_affinity");
QUEUE_RW_ENTRY(queue_poll, "io_poll");
QUEUE_RW_ENTRY(queue_poll_delay, "io_poll_delay");
QUEUE_RW_ENTRY(queue_wc, "write_cache");
QUEUE_RO_ENTRY(queue_fua, "fua");
QUEUE_RO_ENTRY(queue_dax, "dax");
QUEUE_RW_ENTRY(queue_io_timeout, "io_timeout");
QUEUE_RO_ENTRY(queue_virt_boundary_mask, "virt_boundary_mask");
QUEUE_RO_ENTRY(queue_dma_alignment, "dma_alignment");
queue_sysfs_entry queue_rotational_entry = {{"rotational", 0644}, queue_nonrot_show, queue_nonrot_store};
queue_sysfs_entry queue_iostats_entry = {{"iostats", 0644}, queue_iostats_show, queue_iostats_store};
queue_sysfs_entry queue_stable_writes_entry = {{"stable_writes", 0644}, queue_stable_writes_show,
                                               queue_stable_writes_store};
queue_sysfs_entry queue_random_entry = {{"add_random", 0644}, queue_random_show, queue_random_store};

struct attribute *queue_attrs[] = {
    &queue_ra_entry.attr,
    &queue_max_hw_sectors_entry.attr,
    &queue_max_sectors_entry.attr,
    &queue_max_segments_entry.attr,
    &queue_max_discard_segments_entry.attr,
    &queue_max_integrity_segments_entry.attr,
    &queue_max_segment_size_entry.attr,
    &queue_hw_sector_size_entry.attr,
    &queue_logical_block_size_entry.attr,
    &queue_physical_block_size_entry.attr,
    &queue_chunk_sectors_entry.attr,
    &queue_io_min_entry.attr,
    &queue_io_opt_entry.attr,
    &queue_discard_granularity_entry.attr,
    &queue_discard_max_entry.attr,
    &queue_discard_max_hw_entry.attr,
    &queue_discard_zeroes_data_entry.attr,
    &queue_write_same_max_entry.attr,
    &queue_write_zeroes_max_entry.attr,
    &queue_zone_append_max_entry.attr,
    &queue_zone_write_granularity_entry.attr,
    &queue_rotational_entry.attr,
    &queue_zoned_entry.attr,
    &queue_nr_zones_entry.attr,
    &queue_max_open_zones_entry.attr,
    &queue_max_active_zones_entry.attr,
    &queue_nomerges_entry.attr,
    &queue_iostats_entry.attr,
    &queue_stable_writes_entry.attr,
    &queue_random_entry.attr,
    &queue_poll_entry.attr,
    &queue_wc_entry.attr,
    &queue_fua_entry.attr,
    &queue_dax_entry.attr,
    &queue_poll_delay_entry.attr,
    &queue_virt_boundary_mask_entry.attr,
    &queue_dma_alignment_entry.attr,
    nullptr,
};

struct attribute *blk_mq_queue_attrs[] = {
    &queue_requests_entry.attr,
    &queue_scheduler_entry.attr,
    &queue_rq_affinity_entry.attr,
    &queue_io_timeout_entry.attr,
    nullptr,
};

struct request_queue *queue_of(struct kobject *kobj)
{
    return container_of(kobj, struct gendisk, queue_kobj)->queue;
}

umode_t queue_attr_visible(struct kobject *kobj, struct attribute *attr, int n)
{
    if (attr == &queue_max_open_zones_entry.attr || attr == &queue_max_active_zones_entry.attr)
        return 0;
    return attr->mode;
}

umode_t blk_mq_queue_attr_visible(struct kobject *kobj, struct attribute *attr, int n)
{
    struct request_queue *q = queue_of(kobj);
    if (!queue_is_mq(q))
        return 0;
    if (attr == &queue_io_timeout_entry.attr && !q->mq_ops->timeout)
        return 0;
    return attr->mode;
}

const struct attribute_group queue_attr_group = {.is_visible = queue_attr_visible, .attrs = queue_attrs};
const struct attribute_group blk_mq_queue_attr_group = {.is_visible = blk_mq_queue_attr_visible,
                                                        .attrs = blk_mq_queue_attrs};
const struct attribute_group *blk_queue_attr_groups[] = {&queue_attr_group, &blk_mq_queue_attr_group, nullptr};

ssize_t queue_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
    auto *entry = container_of(attr, struct queue_sysfs_entry, attr);
    struct request_queue *q = queue_of(kobj);
    if (!entry->show)
        return -EIO;
    guard<struct mutex> g(&q->sysfs_lock);
    return entry->show(q, page);
}

ssize_t queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
    auto *entry = container_of(attr, struct queue_sysfs_entry, attr);
    struct request_queue *q = queue_of(kobj);
    if (!entry->store)
        return -EIO;
    guard<struct mutex> g(&q->sysfs_lock);
    return entry->store(q, page, length);
}

// The directory lives inside the disk: nothing to free.
void blk_queue_release(struct kobject *) {}

const struct sysfs_ops queue_sysfs_ops = {queue_attr_show, queue_attr_store};
const struct kobj_type blk_queue_ktype = {
    .release = blk_queue_release,
    .sysfs_ops = &queue_sysfs_ops,
    .default_groups = blk_queue_attr_groups,
};

} // namespace

int blk_register_queue(struct gendisk *disk)
{
    struct request_queue *q = disk->queue;
    int ret;
    mutex_lock(&q->sysfs_dir_lock);
    kobject_init(&disk->queue_kobj, &blk_queue_ktype);
    ret = kobject_add(&disk->queue_kobj, &disk_to_dev(disk)->kobj, "queue");
    if (ret < 0)
        goto out_put_queue_kobj;
    if (queue_is_mq(q)) {
        ret = blk_mq_sysfs_register(disk);
        if (ret)
            goto out_put_queue_kobj;
    }
    mutex_lock(&q->sysfs_lock);
    ret = disk_register_independent_access_ranges(disk);
    if (ret)
        goto out_unlock;
    if (q->elevator) {
        ret = elv_register_queue(q, false);
        if (ret) {
            disk_unregister_independent_access_ranges(disk);
            goto out_unlock;
        }
    }
    mutex_lock(&q->debugfs_mutex);
    q->debugfs_dir = debugfs_create_dir(disk->disk_name, blk_debugfs_root);
    if (IS_ERR(q->debugfs_dir))
        q->debugfs_dir = nullptr;
    if (queue_is_mq(q))
        blk_mq_debugfs_register(q);
    mutex_unlock(&q->debugfs_mutex);

    blk_queue_flag_set(QUEUE_FLAG_REGISTERED, q);
    kobject_uevent(&disk->queue_kobj, KOBJ_ADD);
    if (q->elevator)
        kobject_uevent(&q->elevator->kobj, KOBJ_ADD);
    mutex_unlock(&q->sysfs_lock);
    mutex_unlock(&q->sysfs_dir_lock);
    // From the first registration on, entering the queue is a per-CPU add;
    // a queue never registered stays atomic and is torn down quickly.
    if (!blk_queue_flag(q, QUEUE_FLAG_INIT_DONE)) {
        blk_queue_flag_set(QUEUE_FLAG_INIT_DONE, q);
        percpu_ref_switch_to_percpu(&q->q_usage_counter);
    }
    return ret;
out_unlock:
    mutex_unlock(&q->sysfs_lock);
    if (queue_is_mq(q))
        blk_mq_sysfs_unregister(disk);
out_put_queue_kobj:
    kobject_put(&disk->queue_kobj);
    mutex_unlock(&q->sysfs_dir_lock);
    return ret;
}

void blk_unregister_queue(struct gendisk *disk)
{
    struct request_queue *q = disk->queue;
    if (WARN_ON(!q))
        return;
    if (!blk_queue_registered(q))
        return;
    mutex_lock(&q->sysfs_lock);
    blk_queue_flag_clear(QUEUE_FLAG_REGISTERED, q);
    mutex_unlock(&q->sysfs_lock);
    mutex_lock(&q->sysfs_dir_lock);
    if (queue_is_mq(q))
        blk_mq_sysfs_unregister(disk);
    mutex_lock(&q->sysfs_lock);
    elv_unregister_queue(q);
    disk_unregister_independent_access_ranges(disk);
    mutex_unlock(&q->sysfs_lock);
    kobject_uevent(&disk->queue_kobj, KOBJ_REMOVE);
    kobject_del(&disk->queue_kobj);
    mutex_unlock(&q->sysfs_dir_lock);

    mutex_lock(&q->debugfs_mutex);
    if (queue_is_mq(q))
        blk_mq_debugfs_unregister_hctxs(q);
    debugfs_remove(q->debugfs_dir);
    q->debugfs_dir = nullptr;
    q->sched_debugfs_dir = nullptr;
    mutex_unlock(&q->debugfs_mutex);
}
