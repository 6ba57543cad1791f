#pragma once
// What the disk, block-device and partition code shares inside block/.
#include <norix/blkdev.h>

extern const struct address_space_operations def_blk_aops;
extern const struct file_operations def_blk_fops;
extern const struct attribute_group *disk_attr_groups[];
extern const struct attribute_group *part_attr_groups[];

// Media events: no driver reports them, so there is nothing to block,
// unblock or flush.
static inline void disk_block_events(struct gendisk *disk) {}
static inline void disk_unblock_events(struct gendisk *disk) {}
static inline void disk_flush_events(struct gendisk *disk, unsigned int mask) {}

ssize_t part_stat_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t part_inflight_show(struct device *dev, struct device_attribute *attr, char *buf);
