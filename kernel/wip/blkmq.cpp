// Placeholders for what the disks area of this wave provides.
#include <norix/blkdev.h>
#include <norix/genhd.h>
#include <norix/init.h>

// Disks area (block/bdev.cpp): the partition's or disk's read-only state.
__attribute__((weak)) bool bdev_read_only(struct block_device *bdev) { return bdev->bd_read_only; }

// Disks area (block/genhd_stat.cpp): requests of a device in flight.
__attribute__((weak)) unsigned int part_in_flight(struct block_device *part) { return 0; }

// Disks area (block/genhd.cpp): genhd_device_init runs blk_dev_init at
// subsystem start-up; this runs it first until then.
static int __init blk_dev_init_placeholder(void)
{
    blk_dev_init();
    return 0;
}
postcore_initcall(blk_dev_init_placeholder);
