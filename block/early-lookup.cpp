// Start-up's lookup of the root device by the text of "root=", and the
// listing of every disk and partition printed when the root cannot be
// mounted.
#include <norix/blkdev.h>
#include <norix/ctype.h>
#include <norix/device.h>
#include <norix/device/class.h>
#include <norix/device/driver.h>
#include <norix/init.h>
#include <norix/kdev_t.h>
#include <norix/kstrtox.h>
#include <norix/printk.h>
#include <norix/rcupdate.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <norix/xarray.h>

struct uuidcmp {
    const char *uuid;
    int len;
};

static int match_dev_by_uuid(struct device *dev, const void *data)
{
    struct block_device *bdev = dev_to_bdev(dev);
    const struct uuidcmp *cmp = static_cast<const struct uuidcmp *>(data);
    if (!bdev->bd_meta_info)
        return 0;
    // A stored UUID shorter than the key cannot match: the key is compared
    // over its whole length.
    if (strnlen(bdev->bd_meta_info->uuid, sizeof(bdev->bd_meta_info->uuid)) < (size_t)cmp->len)
        return 0;
    return !strncasecmp(cmp->uuid, bdev->bd_meta_info->uuid, cmp->len);
}

// "UUID[/PARTNROFF=N]": the device whose partition UUID begins with UUID,
// or the partition N places after it on the same disk.
static int __init devt_from_partuuid(const char *uuid_str, dev_t *devt)
{
    struct uuidcmp cmp;
    int offset = 0;
    const char *slash = strchr(uuid_str, '/');
    if (slash) {
        char c = 0;
        // Exactly one conversion: a number with nothing after it.
        if (sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &c) != 1)
            goto out_invalid;
        cmp.len = (int)(slash - uuid_str);
    } else {
        cmp.len = (int)strlen(uuid_str);
    }
    if (!cmp.len)
        goto out_invalid;
    cmp.uuid = uuid_str;

    {
        struct device *dev = class_find_device(&block_class, nullptr, &cmp, match_dev_by_uuid);
        if (!dev)
            return -ENODEV;
        int ret = 0;
        if (offset) {
            struct block_device *bdev = dev_to_bdev(dev);
            int partno = bdev->bd_partno + offset;
            // Past either end of the table there is no partition to name;
            // device 0 would only fail later as unknown-block(0,0).
            *devt = (partno >= 0 && partno < DISK_MAX_PARTS) ? part_devt(bdev->bd_disk, (u8)partno) : 0;
            if (!*devt)
                ret = -ENODEV;
        } else {
            *devt = dev->devt;
        }
        put_device(dev);
        return ret;
    }

out_invalid:
    pr_err("VFS: PARTUUID= is invalid.\n"
           "Expected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
    return -EINVAL;
}

static int match_dev_by_label(struct device *dev, const void *data)
{
    struct block_device *bdev = dev_to_bdev(dev);
    const char *label = static_cast<const char *>(data);
    if (!bdev->bd_meta_info)
        return 0;
    return !strcmp(label, reinterpret_cast<const char *>(bdev->bd_meta_info->volname));
}

static int __init devt_from_partlabel(const char *label, dev_t *devt)
{
    struct device *dev = class_find_device(&block_class, nullptr, label, match_dev_by_label);
    if (!dev)
        return -ENODEV;
    *devt = dev->devt;
    put_device(dev);
    return 0;
}

// The device number of partition partno of the disk called name; a number
// below the disk's reserved minors is given even before that partition
// exists. 0: no such disk or partition.
dev_t __init blk_lookup_devt(const char *name, int partno)
{
    dev_t devt = 0;
    struct class_dev_iter iter;
    struct device *dev;

    class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
    while ((dev = class_dev_iter_next(&iter))) {
        struct gendisk *disk = dev_to_disk(dev);
        if (strcmp(dev_name(dev), name))
            continue;
        if (partno < disk->minors) {
            devt = MKDEV(MAJOR(dev->devt), MINOR(dev->devt) + (unsigned)partno);
        } else if (partno < DISK_MAX_PARTS) {
            devt = part_devt(disk, (u8)partno);
            if (devt)
                break;
        }
    }
    class_dev_iter_exit(&iter);
    return devt;
}

static int __init devt_from_devname(const char *name, dev_t *devt)
{
    char s[32];
    if (strlen(name) > 31)
        return -EINVAL;
    strscpy(s, name, sizeof(s));
    for (char *p = s; *p; p++) {
        if (*p == '/')
            *p = '!';
    }

    *devt = blk_lookup_devt(s, 0);
    if (*devt)
        return 0;

    // A partition: the number at the end of the name.
    char *p = s + strlen(s);
    while (p > s && isdigit(p[-1]))
        p--;
    if (p == s || !*p || *p == '0')
        return -ENODEV;

    int part = (int)simple_strtoul(p, nullptr, 10);
    *p = '\0';
    *devt = blk_lookup_devt(s, part);
    if (*devt)
        return 0;

    // A disk whose own name ends in a digit separates the number by a "p".
    if (p < s + 2 || !isdigit(p[-2]) || p[-1] != 'p')
        return -ENODEV;
    p[-1] = '\0';
    *devt = blk_lookup_devt(s, part);
    if (*devt)
        return 0;
    return -ENODEV;
}

// "major:minor", "major:minor:n", or the old hexadecimal encoding.
static int __init devt_from_devnum(const char *name, dev_t *devt)
{
    unsigned maj, min, offset;
    char dummy;
    if (sscanf(name, "%u:%u%c", &maj, &min, &dummy) == 2 ||
        sscanf(name, "%u:%u:%u:%c", &maj, &min, &offset, &dummy) == 3) {
        *devt = MKDEV(maj, min);
        if (maj != MAJOR(*devt) || min != MINOR(*devt))
            return -EINVAL;
        return 0;
    }

    char *p;
    unsigned long number = simple_strtoul(name, &p, 16);
    if (*p)
        return -EINVAL;
    // Major in bits 8-19; minor in bits 0-7 with bits 20-31 above them.
    *devt = MKDEV((unsigned)((number >> 8) & 0xfff), (unsigned)((number & 0xff) | ((number >> 12) & 0xfff00)));
    return 0;
}

// 0 with *devt set; -EINVAL when the text can never name a device;
// -ENODEV when nothing registered so far matches it.
int __init early_lookup_bdev(const char *name, dev_t *devt)
{
    if (strncmp(name, "PARTUUID=", 9) == 0)
        return devt_from_partuuid(name + 9, devt);
    if (strncmp(name, "PARTLABEL=", 10) == 0)
        return devt_from_partlabel(name + 10, devt);
    if (strncmp(name, "/dev/", 5) == 0)
        return devt_from_devname(name + 5, devt);
    return devt_from_devnum(name, devt);
}

static char __init *bdevt_str(dev_t devt, char *buf)
{
    if (MAJOR(devt) <= 0xff && MINOR(devt) <= 0xff) {
        char tbuf[10];
        snprintf(tbuf, sizeof(tbuf), "%02x%02x", MAJOR(devt), MINOR(devt));
        snprintf(buf, 10, "%-9s", tbuf);
    } else {
        snprintf(buf, 10, "%03x:%05x", MAJOR(devt), MINOR(devt));
    }
    return buf;
}

// Every disk with a size and every partition with one, so that the user
// can choose a correct "root=".
void __init printk_all_partitions(void)
{
    struct class_dev_iter iter;
    struct device *dev;

    class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
    while ((dev = class_dev_iter_next(&iter))) {
        struct gendisk *disk = dev_to_disk(dev);
        if (get_capacity(disk) == 0 || (disk->flags & GENHD_FL_HIDDEN))
            continue;

        rcu_read_lock();
        unsigned long idx;
        void *entry;
        xa_for_each(&disk->part_tbl, idx, entry) {
            auto *part = static_cast<struct block_device *>(entry);
            if (!bdev_nr_sectors(part))
                continue;
            char devt_buf[10];
            printk(KERN_DEFAULT "%s%s %10llu %pg %s", bdev_is_partition(part) ? "  " : "",
                   bdevt_str(part->bd_dev, devt_buf), (unsigned long long)bdev_nr_sectors(part) >> 1, part,
                   part->bd_meta_info ? part->bd_meta_info->uuid : "");
            if (bdev_is_partition(part))
                printk(KERN_CONT "\n");
            else if (dev->parent && dev->parent->driver)
                printk(KERN_CONT " driver: %s\n", dev->parent->driver->name);
            else
                printk(KERN_CONT " (driver?)\n");
        }
        rcu_read_unlock();
    }
    class_dev_iter_exit(&iter);
}
