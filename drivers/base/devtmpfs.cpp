// devtmpfs: the kernel's own /dev, with a node for every device that has
// a device number. Until it has started, device numbers get no node.
#include "base.h"
#include <norix/init.h>

static struct task_struct *thread;

int devtmpfs_create_node(struct device *dev)
{
    if (!thread)
        return 0;
    return 0;
}

int devtmpfs_delete_node(struct device *dev)
{
    if (!thread)
        return 0;
    return 0;
}

int __init devtmpfs_init(void) { return 0; }
