// Disks: allocation, making them live with their device numbers and sysfs
// directories, deletion, capacity and read-only changes, and the registry
// of block major numbers.
#include <norix/random.h>
#include <norix/backing-dev.h>
#include <norix/blkdev.h>
#include <norix/blk-mq.h>
#include <norix/elevator.h>
#include <norix/writeback.h>
#include <norix/device.h>
#include <norix/device/class.h>
#include <norix/kobject.h>
#include <norix/sysfs.h>
#include <norix/idr.h>
#include <norix/slab.h>
#include <norix/percpu.h>
#include <norix/seq_file.h>
#include <norix/sprintf.h>
#include <norix/kmod.h>
#include <norix/init.h>
#include <norix/err.h>
#include <norix/bug.h>
#include <norix/ctype.h>
#include "disk_internal.h"

static atomic64_t diskseq;
static DEFINE_IDA(ext_devt_ida);
struct kobject *block_depr;

#define BLKDEV_MAJOR_HASH_SIZE 255
#define BLKDEV_MAJOR_MAX 512

static struct blk_major_name {
    struct blk_major_name *next;
    int major;
    char name[16];
    void (*probe)(dev_t devt);
} *major_names[BLKDEV_MAJOR_HASH_SIZE];
static DEFINE_MUTEX(major_names_lock);
static DEFINE_SPINLOCK(major_names_spinlock);

static inline int major_to_index(unsigned major) { return major % BLKDEV_MAJOR_HASH_SIZE; }

bool get_disk_ro(struct gendisk *disk)
{
    return disk->part0->bd_read_only || test_bit(DISK_READ_ONLY, &disk->state);
}

void set_capacity(struct gendisk *disk, sector_t sectors) { bdev_set_nr_sectors(disk->part0, sectors); }

bool set_capacity_and_notify(struct gendisk *disk, sector_t size)
{
    sector_t capacity = get_capacity(disk);
    char event[] = "RESIZE=1";
    char *envp[] = {event, nullptr};

    set_capacity(disk, size);
    if (size == capacity || !disk_live(disk) || (disk->flags & GENHD_FL_HIDDEN))
        return false;
    pr_info("%s: detected capacity change from %lld to %lld\n", disk->disk_name, (long long)capacity,
            (long long)size);
    // No uevent for changes from or to an empty device.
    if (!capacity || !size)
        return false;
    kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
    return true;
}

void set_disk_ro(struct gendisk *disk, bool read_only)
{
    bool changed = read_only ? !test_and_set_bit(DISK_READ_ONLY, &disk->state)
                             : test_and_clear_bit(DISK_READ_ONLY, &disk->state);
    if (!changed)
        return;
    char event[] = "DISK_RO=1";
    event[8] = read_only ? '1' : '0';
    char *envp[] = {event, nullptr};
    kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

void inc_diskseq(struct gendisk *disk) { disk->diskseq = (u64)atomic64_inc_return(&diskseq); }

// ---- the major registry ----

void blkdev_show(struct seq_file *seqf, long offset)
{
    spin_lock(&major_names_spinlock);
    if (offset < BLKDEV_MAJOR_HASH_SIZE)
        for (struct blk_major_name *dp = major_names[major_to_index(offset)]; dp; dp = dp->next)
            if (dp->major == offset)
                seq_printf(seqf, "%3d %s\n", dp->major, dp->name);
    spin_unlock(&major_names_spinlock);
}

int __register_blkdev(unsigned int major, const char *name, void (*probe)(dev_t devt))
{
    struct blk_major_name **n, *p;
    int index, ret = 0;

    mutex_lock(&major_names_lock);
    if (major == 0) {
        // The first index, counting down, whose chain is empty.
        for (index = BLKDEV_MAJOR_HASH_SIZE - 1; index > 0; index--)
            if (!major_names[index])
                break;
        if (index == 0) {
            printk("%s: failed to get major for %s\n", __func__, name);
            ret = -EBUSY;
            goto out;
        }
        major = index;
        ret = major;
    }
    if (major >= BLKDEV_MAJOR_MAX) {
        pr_err("%s: major requested (%u) is greater than the maximum (%u) for %s\n", "__register_blkdev", major,
               BLKDEV_MAJOR_MAX - 1, name);
        ret = -EINVAL;
        goto out;
    }
    p = static_cast<struct blk_major_name *>(kmalloc(sizeof(struct blk_major_name), GFP_KERNEL));
    if (!p) {
        ret = -ENOMEM;
        goto out;
    }
    p->major = major;
    p->probe = probe;
    strscpy(p->name, name, sizeof(p->name));
    p->next = nullptr;
    index = major_to_index(major);

    spin_lock(&major_names_spinlock);
    for (n = &major_names[index]; *n; n = &(*n)->next)
        if ((*n)->major == (int)major)
            break;
    if (!*n)
        *n = p;
    else
        ret = -EBUSY;
    spin_unlock(&major_names_spinlock);

    if (ret < 0) {
        printk("register_blkdev: cannot get major %u for %s\n", major, name);
        kfree(p);
    }
out:
    mutex_unlock(&major_names_lock);
    return ret;
}

void unregister_blkdev(unsigned int major, const char *name)
{
    struct blk_major_name **n, *p = nullptr;
    int index = major_to_index(major);

    mutex_lock(&major_names_lock);
    spin_lock(&major_names_spinlock);
    for (n = &major_names[index]; *n; n = &(*n)->next)
        if ((*n)->major == (int)major)
            break;
    if (!*n || strcmp((*n)->name, name)) {
        WARN_ON(1);
    } else {
        p = *n;
        *n = p->next;
    }
    spin_unlock(&major_names_spinlock);
    mutex_unlock(&major_names_lock);
    kfree(p);
}

void blk_request_module(dev_t devt)
{
    unsigned int major = MAJOR(devt);

    mutex_lock(&major_names_lock);
    for (struct blk_major_name *n = major_names[major_to_index(major)]; n; n = n->next) {
        if (n->major == (int)major && n->probe) {
            n->probe(devt);
            mutex_unlock(&major_names_lock);
            return;
        }
    }
    mutex_unlock(&major_names_lock);

    if (request_module("block-major-%d-%d", MAJOR(devt), MINOR(devt)) > 0)
        request_module("block-major-%d", MAJOR(devt));
}

int blk_alloc_ext_minor(void)
{
    int idx = ida_alloc_range(&ext_devt_ida, 0, MINORMASK, GFP_KERNEL);
    if (idx == -ENOSPC)
        return -EBUSY;
    return idx;
}

void blk_free_ext_minor(unsigned int minor) { ida_free(&ext_devt_ida, minor); }

// ---- uevents and partitions of a disk ----

void disk_uevent(struct gendisk *disk, enum kobject_action action)
{
    void *part_entry;
    unsigned long idx;

    rcu_read_lock();
    xa_for_each(&disk->part_tbl, idx, part_entry) {
        auto *part = static_cast<struct block_device *>(part_entry);
        if (bdev_is_partition(part) && !bdev_nr_sectors(part))
            continue;
        if (!kobject_get_unless_zero(&part->bd_device.kobj))
            continue;
        rcu_read_unlock();
        kobject_uevent(bdev_kobj(part), action);
        put_device(&part->bd_device);
        rcu_read_lock();
    }
    rcu_read_unlock();
}

dev_t part_devt(struct gendisk *disk, u8 partno)
{
    dev_t devt = 0;
    rcu_read_lock();
    struct block_device *part = static_cast<struct block_device *>(xa_load(&disk->part_tbl, partno));
    if (part)
        devt = part->bd_dev;
    rcu_read_unlock();
    return devt;
}

bool disk_has_partscan(struct gendisk *disk)
{
    return !(disk->flags & (GENHD_FL_NO_PART | GENHD_FL_HIDDEN)) &&
           !test_bit(DISK_SUPPRESS_PART_SCAN, &disk->state);
}

int disk_scan_partitions(struct gendisk *disk, blk_mode_t mode)
{
    int ret;

    if (!disk_has_partscan(disk))
        return -EINVAL;
    if (disk->open_partitions)
        return -EBUSY;
    // Hold the whole disk for the scan unless the caller already does.
    if (!(mode & BLK_MODE_EXCL)) {
        ret = bd_prepare_to_claim(disk->part0, (void *)disk_scan_partitions, nullptr);
        if (ret)
            return ret;
    }
    set_bit(DISK_NEED_PART_SCAN, &disk->state);
    struct block_device *bdev = blkdev_get_by_dev(disk_devt(disk), mode & ~BLK_MODE_EXCL, nullptr, nullptr);
    if (IS_ERR(bdev))
        ret = (int)PTR_ERR(bdev);
    else {
        ret = 0;
        blkdev_put(bdev, nullptr);
    }
    // A failed open leaves no scan pending.
    clear_bit(DISK_NEED_PART_SCAN, &disk->state);
    if (!(mode & BLK_MODE_EXCL))
        bd_abort_claiming(disk->part0, (void *)disk_scan_partitions);
    return ret;
}

// ---- adding and deleting ----

int device_add_disk(struct device *parent, struct gendisk *disk, const struct attribute_group **groups)
{
    struct device *ddev = disk_to_dev(disk);
    int ret;

    if (queue_is_mq(disk->queue) && disk->fops->poll_bio)
        return -EINVAL;

    if (queue_is_mq(disk->queue))
        elevator_init_mq(disk->queue);
    disk->part0->bd_has_submit_bio = disk->fops->submit_bio != nullptr;

    if (disk->major) {
        if (WARN_ON(!disk->minors)) {
            ret = -EINVAL;
            goto out_exit_elevator;
        }
        if (disk->minors > DISK_MAX_PARTS) {
            pr_err("block: can't allocate more than %d partitions\n", DISK_MAX_PARTS);
            disk->minors = DISK_MAX_PARTS;
        }
        if (disk->first_minor > (int)MINORMASK || disk->minors > (int)MINORMASK + 1 ||
            disk->first_minor + disk->minors > (int)MINORMASK + 1) {
            ret = -EINVAL;
            goto out_exit_elevator;
        }
    } else {
        if (WARN_ON(disk->minors)) {
            ret = -EINVAL;
            goto out_exit_elevator;
        }
        ret = blk_alloc_ext_minor();
        if (ret < 0)
            goto out_exit_elevator;
        disk->major = BLOCK_EXT_MAJOR;
        disk->first_minor = ret;
    }

    ret = disk_alloc_events(disk);
    if (ret)
        goto out_free_ext_minor;

    dev_set_uevent_suppress(ddev, 1);
    ddev->parent = parent;
    ddev->groups = groups;
    ret = dev_set_name(ddev, "%s", disk->disk_name);
    if (ret)
        goto out_free_ext_minor;
    if (!(disk->flags & GENHD_FL_HIDDEN))
        ddev->devt = MKDEV(disk->major, disk->first_minor);
    ret = device_add(ddev);
    if (ret)
        goto out_free_ext_minor;

    ret = sysfs_create_link(block_depr, &ddev->kobj, kobject_name(&ddev->kobj));
    if (ret)
        goto out_device_del;
    ret = -ENOMEM;
    disk->part0->bd_holder_dir = kobject_create_and_add("holders", &ddev->kobj);
    if (!disk->part0->bd_holder_dir)
        goto out_del_block_link;
    disk->slave_dir = kobject_create_and_add("slaves", &ddev->kobj);
    if (!disk->slave_dir)
        goto out_put_holder_dir;
    ret = blk_register_queue(disk);
    if (ret)
        goto out_put_slave_dir;

    if (!(disk->flags & GENHD_FL_HIDDEN)) {
        ret = bdi_register(disk->bdi, "%u:%u", disk->major, disk->first_minor);
        if (ret)
            goto out_unregister_queue;
        bdi_set_owner(disk->bdi, ddev);
        ret = sysfs_create_link(&ddev->kobj, &disk->bdi->dev->kobj, "bdi");
        if (ret)
            goto out_unregister_bdi;
        if (get_capacity(disk) && disk_has_partscan(disk))
            set_bit(DISK_NEED_PART_SCAN, &disk->state);
        bdev_add(disk->part0, ddev->devt);
        if (get_capacity(disk))
            disk_scan_partitions(disk, BLK_MODE_READ);
        dev_set_uevent_suppress(ddev, 0);
        disk_uevent(disk, KOBJ_ADD);
    } else {
        // Only so that the extended minor can be freed later.
        disk->part0->bd_dev = MKDEV(disk->major, disk->first_minor);
    }

    disk_update_readahead(disk);
    disk_add_events(disk);
    set_bit(DISK_ADDED, &disk->state);
    return 0;

out_unregister_bdi:
    bdi_unregister(disk->bdi);
out_unregister_queue:
    blk_unregister_queue(disk);
out_put_slave_dir:
    kobject_put(disk->slave_dir);
    disk->slave_dir = nullptr;
out_put_holder_dir:
    kobject_put(disk->part0->bd_holder_dir);
out_del_block_link:
    sysfs_remove_link(block_depr, dev_name(ddev));
out_device_del:
    device_del(ddev);
out_free_ext_minor:
    if (disk->major == BLOCK_EXT_MAJOR)
        blk_free_ext_minor(disk->first_minor);
out_exit_elevator:
    if (disk->queue->elevator)
        elevator_exit(disk->queue);
    return ret;
}

static void __blk_mark_disk_dead(struct gendisk *disk)
{
    if (test_and_set_bit(DISK_DEAD, &disk->state))
        return;
    if (test_bit(DISK_OWNS_QUEUE, &disk->state))
        blk_queue_flag_set(QUEUE_FLAG_DYING, disk->queue);
    // Buffered writers stop at a zero capacity.
    set_capacity(disk, 0);
    blk_queue_start_drain(disk->queue);
}

void blk_mark_disk_dead(struct gendisk *disk)
{
    __blk_mark_disk_dead(disk);
    void *bdev_entry;
    unsigned long idx;
    xa_for_each(&disk->part_tbl, idx, bdev_entry) {
        auto *bdev = static_cast<struct block_device *>(bdev_entry);
        bdev_mark_dead(bdev, true);
    }
}

void del_gendisk(struct gendisk *disk)
{
    struct request_queue *q = disk->queue;
    void *part_entry;
    unsigned long idx;

    if (WARN_ON_ONCE(!disk_live(disk) && !(disk->flags & GENHD_FL_HIDDEN)))
        return;

    disk_del_events(disk);

    mutex_lock(&disk->open_mutex);
    xa_for_each(&disk->part_tbl, idx, part_entry) {
        auto *part = static_cast<struct block_device *>(part_entry);
        remove_inode_hash(part->bd_inode);
    }
    mutex_unlock(&disk->open_mutex);

    // Holders may call into file systems: not under open_mutex.
    if (!test_bit(DISK_DEAD, &disk->state))
        xa_for_each(&disk->part_tbl, idx, part_entry) {
            auto *part = static_cast<struct block_device *>(part_entry);
            bdev_mark_dead(part, false);
        }

    mutex_lock(&disk->open_mutex);
    __blk_mark_disk_dead(disk);
    xa_for_each_start(&disk->part_tbl, idx, part_entry, 1) {
        auto *part = static_cast<struct block_device *>(part_entry);
        drop_partition(part);
    }
    mutex_unlock(&disk->open_mutex);

    // The numbers may be reused once the disk goes: its bdi name with them.
    if (!(disk->flags & GENHD_FL_HIDDEN)) {
        sysfs_remove_link(&disk_to_dev(disk)->kobj, "bdi");
        bdi_unregister(disk->bdi);
    }
    blk_unregister_queue(disk);
    kobject_put(disk->part0->bd_holder_dir);
    kobject_put(disk->slave_dir);
    disk->slave_dir = nullptr;

    int cpu;
    for_each_possible_cpu(cpu) memset(per_cpu_ptr(disk->part0->bd_stats, cpu), 0, sizeof(struct disk_stats));
    disk->part0->bd_stamp = 0;
    sysfs_remove_link(block_depr, dev_name(disk_to_dev(disk)));
    device_del(disk_to_dev(disk));

    blk_mq_freeze_queue_wait(q);
    blk_sync_queue(q);
    if (queue_is_mq(q))
        blk_mq_cancel_work_sync(q);
    blk_mq_quiesce_queue(q);
    if (q->elevator) {
        mutex_lock(&q->sysfs_lock);
        elevator_exit(q);
        mutex_unlock(&q->sysfs_lock);
    }
    blk_mq_unquiesce_queue(q);

    // A queue that outlives the disk works again for passthrough requests.
    if (!test_bit(DISK_OWNS_QUEUE, &disk->state)) {
        blk_queue_flag_clear(QUEUE_FLAG_INIT_DONE, q);
        __blk_mq_unfreeze_queue(q, true);
    } else if (queue_is_mq(q)) {
        blk_mq_exit_queue(q);
    }
}

void invalidate_disk(struct gendisk *disk)
{
    struct block_device *bdev = disk->part0;
    invalidate_bdev(bdev);
    bdev->bd_inode->i_mapping->wb_err = 0;
    set_capacity(disk, 0);
}

void put_disk(struct gendisk *disk)
{
    if (disk)
        put_device(disk_to_dev(disk));
}

static void disk_release(struct device *dev)
{
    struct gendisk *disk = dev_to_disk(dev);

    WARN_ON_ONCE(disk_live(disk));
    // A probe that failed before adding the disk leaves the queue to us.
    if (queue_is_mq(disk->queue) && test_bit(DISK_OWNS_QUEUE, &disk->state) &&
        !test_bit(DISK_ADDED, &disk->state))
        blk_mq_exit_queue(disk->queue);
    disk_release_events(disk);
    bioset_exit(&disk->bio_split);
    xa_destroy(&disk->part_tbl);
    kfree(disk->random);
    disk->queue->disk = nullptr;
    blk_put_queue(disk->queue);
    if (test_bit(DISK_ADDED, &disk->state) && disk->fops->free_disk)
        disk->fops->free_disk(disk);
    bdi_put(disk->bdi);
    disk->bdi = nullptr;
    // The gendisk memory goes with the whole-disk inode.
    iput(disk->part0->bd_inode);
}

static int block_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
    const struct gendisk *disk = dev_to_disk(const_cast<struct device *>(dev));
    return add_uevent_var(env, "DISKSEQ=%llu", (unsigned long long)disk->diskseq);
}

const struct class_ block_class = {
    .name = "block",
    .dev_uevent = block_uevent,
};

static char *block_devnode(const struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid)
{
    struct gendisk *disk = dev_to_disk(const_cast<struct device *>(dev));
    if (disk->fops->devnode)
        return disk->fops->devnode(disk, mode);
    return nullptr;
}

const struct device_type disk_type = {
    .name = "disk",
    .groups = disk_attr_groups,
    .devnode = block_devnode,
    .release = disk_release,
};

struct gendisk *__alloc_disk_node(struct request_queue *q, int node_id)
{
    auto *disk = static_cast<struct gendisk *>(kzalloc(sizeof(struct gendisk), GFP_KERNEL));
    if (!disk)
        return nullptr;
    if (bioset_init(&disk->bio_split, 2, 0, 0))
        goto out_free_disk;
    disk->bdi = bdi_alloc(node_id);
    if (!disk->bdi)
        goto out_free_bioset;
    disk->queue = q;
    disk->part0 = bdev_alloc(disk, 0);
    if (!disk->part0)
        goto out_free_bdi;
    disk->node_id = node_id;
    mutex_init(&disk->open_mutex);
    xa_init(&disk->part_tbl);
    if (xa_insert(&disk->part_tbl, 0, disk->part0, GFP_KERNEL))
        goto out_destroy_part_tbl;

    disk_to_dev(disk)->class_ = &block_class;
    disk_to_dev(disk)->type = &disk_type;
    device_initialize(disk_to_dev(disk));
    inc_diskseq(disk);
    rand_initialize_disk(disk);
    q->disk = disk;
    INIT_LIST_HEAD(&disk->slave_bdevs);
    return disk;

out_destroy_part_tbl:
    xa_destroy(&disk->part_tbl);
    // Detached first, so that the inode does not free the disk.
    disk->part0->bd_disk = nullptr;
    iput(disk->part0->bd_inode);
out_free_bdi:
    bdi_put(disk->bdi);
out_free_bioset:
    bioset_exit(&disk->bio_split);
out_free_disk:
    kfree(disk);
    return nullptr;
}

struct gendisk *__blk_alloc_disk(int node)
{
    struct request_queue *q = blk_alloc_queue(node);
    if (!q)
        return nullptr;
    struct gendisk *disk = __alloc_disk_node(q, node);
    if (!disk) {
        blk_put_queue(q);
        return nullptr;
    }
    set_bit(DISK_OWNS_QUEUE, &disk->state);
    return disk;
}

void disk_unlock_native_capacity(struct gendisk *disk)
{
    if (!disk->fops->unlock_native_capacity || test_and_set_bit(DISK_NATIVE_CAPACITY, &disk->state)) {
        printk(KERN_CONT "truncated\n");
        return;
    }
    printk(KERN_CONT "enabling native capacity\n");
    disk->fops->unlock_native_capacity(disk);
}

static int __init genhd_device_init(void)
{
    int error = class_register(&block_class);
    if (error)
        return error;
    blk_dev_init();
    register_blkdev(BLOCK_EXT_MAJOR, "blkext");
    block_depr = kobject_create_and_add("block", nullptr);
    return 0;
}
subsys_initcall(genhd_device_init);
