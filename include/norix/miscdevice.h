#pragma once
// Miscellaneous character devices: one minor each of the shared major 10,
// registered by drivers that need a single device node.
#include <norix/types.h>
#include <norix/list.h>

struct device;
struct file_operations;
struct attribute_group;

#define MISC_MAJOR 10
#define MISC_DYNAMIC_MINOR 255
#define LOOP_CTRL_MINOR 237

struct miscdevice {
    int minor;
    const char *name;
    const struct file_operations *fops;
    struct list_head list;
    struct device *parent;
    struct device *this_device;
    const struct attribute_group **groups;
    const char *nodename;
    umode_t mode;
};

[[nodiscard]] int misc_register(struct miscdevice *misc);
void misc_deregister(struct miscdevice *misc);
