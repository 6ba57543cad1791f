#pragma once
// The memory character devices of major 1 and the operations they borrow
// from other subsystems.
#include <norix/types.h>
#include <norix/fs.h>

#define MEMDEV_MINORS 12

struct memdev {
    const char *name;
    const struct file_operations *fops;
    fmode_t fmode;
    umode_t mode; // node mode; 0 is the device-node default
};

extern const struct memdev devlist[MEMDEV_MINORS];

extern const struct file_operations random_fops;
extern const struct file_operations urandom_fops;
extern const struct file_operations kmsg_fops;

int memory_open(struct inode *inode, struct file *filp);
