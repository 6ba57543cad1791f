#pragma once
// Character devices: the registry of reserved device-number regions (shown
// in /proc/devices) and the map from numbers to the cdev whose operations an
// open of a character-device node switches to.
#include <norix/types.h>
#include <norix/kobject.h>
#include <norix/kdev_t.h>
#include <norix/list.h>

struct file_operations;
struct inode;
struct file;
struct module;
struct device;
struct seq_file;

#define CHRDEV_MAJOR_MAX 512
#define CHRDEV_MAJOR_HASH_SIZE 255
// Dynamic majors: first 254 down to 234, then 511 down to 384.
#define CHRDEV_MAJOR_DYN_END 234
#define CHRDEV_MAJOR_DYN_EXT_START 511
#define CHRDEV_MAJOR_DYN_EXT_END 384

struct cdev {
    struct kobject kobj;
    struct module *owner;
    const struct file_operations *ops;
    struct list_head list; // inodes caching this device (i_devices)
    dev_t dev;
    unsigned int count;
};

void cdev_init(struct cdev *cdev, const struct file_operations *fops);
[[nodiscard]] struct cdev *cdev_alloc(void);
void cdev_put(struct cdev *p);
[[nodiscard]] int cdev_add(struct cdev *p, dev_t dev, unsigned count);
void cdev_set_parent(struct cdev *p, struct kobject *kobj);
[[nodiscard]] int cdev_device_add(struct cdev *cdev, struct device *dev);
void cdev_device_del(struct cdev *cdev, struct device *dev);
void cdev_del(struct cdev *p);
void cd_forget(struct inode *inode);

[[nodiscard]] int register_chrdev_region(dev_t from, unsigned count, const char *name);
[[nodiscard]] int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned count);
[[nodiscard]] int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                                    const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);

int chrdev_open(struct inode *inode, struct file *filp);
void chrdev_show(struct seq_file *f, unsigned int offset);
void chrdev_init(void);
