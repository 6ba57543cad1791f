#pragma once
// Firmware-node handles: the common head of device-tree nodes and of the
// named nodes interrupt controllers make for themselves.
#include <norix/types.h>

struct fwnode_handle;

struct fwnode_operations {
    struct fwnode_handle *(*get)(struct fwnode_handle *fwnode);
    void (*put)(struct fwnode_handle *fwnode);
    const char *(*get_name)(const struct fwnode_handle *fwnode);
};

// The node has been bound to the object that serves it (an interrupt
// domain for a controller).
#define FWNODE_FLAG_INITIALIZED 0x04

struct device;

// A primary node may chain a secondary one behind it; a secondary node
// carries the error pointer for -ENODEV here. `dev` is the device made
// for the node, once there is one.
struct fwnode_handle {
    struct fwnode_handle *secondary;
    const struct fwnode_operations *ops;
    struct device *dev;
    u8 flags;
};

static inline struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode)
{
    if (fwnode && (unsigned long)fwnode < (unsigned long)-4095 && fwnode->ops && fwnode->ops->get)
        return fwnode->ops->get(fwnode);
    return fwnode;
}

static inline void fwnode_handle_put(struct fwnode_handle *fwnode)
{
    if (fwnode && (unsigned long)fwnode < (unsigned long)-4095 && fwnode->ops && fwnode->ops->put)
        fwnode->ops->put(fwnode);
}

static inline void fwnode_dev_initialized(struct fwnode_handle *fwnode, bool initialized)
{
    if (!fwnode || (unsigned long)fwnode >= (unsigned long)-4095)
        return;
    if (initialized)
        fwnode->flags |= FWNODE_FLAG_INITIALIZED;
    else
        fwnode->flags &= ~FWNODE_FLAG_INITIALIZED;
}
