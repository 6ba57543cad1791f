// Default operations of block-device inodes for builds without the block
// layer (the host tests of the VFS): opening one fails as a socket does.
// The block layer's own table replaces this one.
#include <norix/fs.h>
#include "internal.h"

static int no_device_open(struct inode *inode, struct file *file) { return -ENXIO; }

__weak const struct file_operations def_blk_fops = { .open = no_device_open };
