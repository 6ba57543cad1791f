// Default operations of device inodes: character and block devices are not
// built, so opening one fails as a socket does.
#include <norix/fs.h>
#include "internal.h"

static int no_device_open(struct inode *inode, struct file *file) { return -ENXIO; }

const struct file_operations def_chr_fops = { .open = no_device_open };
const struct file_operations def_blk_fops = { .open = no_device_open };
