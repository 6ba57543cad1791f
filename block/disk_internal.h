#pragma once
// What the disk, block-device and partition code shares inside block/.
#include <norix/blkdev.h>

extern const struct address_space_operations def_blk_aops;
extern const struct file_operations def_blk_fops;
blk_mode_t file_to_blk_mode(struct file *file);
extern const struct attribute_group *disk_attr_groups[];
extern const struct attribute_group *part_attr_groups[];

// Media events (disk-events.cpp).
void disk_block_events(struct gendisk *disk);
void disk_unblock_events(struct gendisk *disk);
void disk_flush_events(struct gendisk *disk, unsigned int mask);
int disk_alloc_events(struct gendisk *disk);
void disk_add_events(struct gendisk *disk);
void disk_del_events(struct gendisk *disk);
void disk_release_events(struct gendisk *disk);
extern const struct attribute_group disk_events_attr_group;

ssize_t part_stat_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t part_inflight_show(struct device *dev, struct device_attribute *attr, char *buf);
