// Default operations of block-device and FIFO inodes: block devices and
// pipes are not built, so opening one fails as a socket does.
#include <norix/fs.h>
#include "internal.h"

static int no_device_open(struct inode *inode, struct file *file) { return -ENXIO; }

const struct file_operations def_blk_fops = { .open = no_device_open };
const struct file_operations pipefifo_fops = { .open = no_device_open };
