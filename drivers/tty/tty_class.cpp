// The "tty" device class: one device per registered line, the console
// device with its "active" attribute, and the node modes of /dev/tty and
// /dev/ptmx.
#include <norix/tty.h>
#include <norix/device.h>
#include <norix/device/class.h>
#include <norix/device/bus.h>
#include <norix/sysfs.h>
#include <norix/console.h>
#include <norix/init.h>
#include <norix/err.h>
#include "tty.h"

static char *tty_devnode(const struct device *dev, umode_t *mode)
{
    if (!mode)
        return nullptr;
    if (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2))
        *mode = 0666;
    return nullptr;
}

static const struct class_ tty_class = {
    .name = "tty",
    .devnode = tty_devnode,
};

static int __init tty_class_init(void) { return class_register(&tty_class); }
postcore_initcall(tty_class_init);

struct device *tty_device_create(dev_t devt, struct device *parent, const char *name, void *drvdata,
                                 const struct attribute_group **groups)
{
    return device_create_with_groups(&tty_class, parent, devt, drvdata, groups, "%s", name);
}

void tty_device_destroy(dev_t devt) { device_destroy(&tty_class, devt); }

struct device *tty_device_find(dev_t devt) { return class_find_device(&tty_class, nullptr, &devt, device_match_devt); }

void tty_device_put(struct device *dev) { put_device(dev); }

static struct device *consdev;

// The consoles in use, last registered first; the VT console of index 0
// follows the foreground console and is listed under its own name.
static ssize_t active_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct console *cs[16];
    int i = 0;
    struct console *c;
    ssize_t count = 0;

    console_list_lock();
    console_lock();
    int cookie = console_srcu_read_lock();
    for_each_console_srcu(c) {
        if (!c->device || !c->write)
            continue;
        if ((console_srcu_read_flags(c) & CON_ENABLED) == 0)
            continue;
        cs[i++] = c;
        if (i >= (int)ARRAY_SIZE(cs))
            break;
    }
    console_srcu_read_unlock(cookie);

    while (i--) {
        int index = cs[i]->index;
        struct tty_driver *drv = cs[i]->device(cs[i], &index);

        if (drv && (cs[i]->index > 0 || drv->major != TTY_MAJOR)) {
            if (drv->flags & TTY_DRIVER_UNNUMBERED_NODE)
                count += sysfs_emit_at(buf, count, "%s", drv->name);
            else
                count += sysfs_emit_at(buf, count, "%s%d", drv->name, index + drv->name_base);
        } else {
            count += sysfs_emit_at(buf, count, "%s%d", cs[i]->name, cs[i]->index);
        }
        count += sysfs_emit_at(buf, count, "%c", i ? ' ' : '\n');
    }
    console_unlock();
    console_list_unlock();
    return count;
}
static DEVICE_ATTR_RO(active);

static struct attribute *cons_dev_attrs[] = {&dev_attr_active.attr, nullptr};
ATTRIBUTE_GROUPS(cons_dev);

void tty_console_device_create(void)
{
    consdev = device_create_with_groups(&tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr, cons_dev_groups,
                                        "console");
    if (IS_ERR(consdev))
        consdev = nullptr;
}

void console_sysfs_notify(void)
{
    if (consdev)
        sysfs_notify(&consdev->kobj, nullptr, "active");
}
