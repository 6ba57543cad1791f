#pragma once
// The swap test environment's own calls.
struct file;
struct block_device;
void swap_test_register_file(const char *path, struct file *file);
// Devices blkdev_get_by_dev finds by their bd_dev.
void swap_test_register_bdev(struct block_device *bdev);
void swap_test_unregister_bdev(struct block_device *bdev);
