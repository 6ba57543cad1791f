// TTY drivers: allocation and registration of driver line ranges, their
// character devices and per-line nodes, lookup by device number, and the
// system nodes /dev/tty and /dev/console.
#include <norix/tty.h>
#include <norix/cdev.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/sprintf.h>
#include <norix/kstrtox.h>
#include <norix/ctype.h>
#include <norix/console.h>
#include <norix/panic.h>
#include <norix/init.h>
#include "tty.h"

LIST_HEAD(tty_drivers);
DEFINE_MUTEX(tty_mutex);

bool tty_legacy_tiocsti = true;

struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags)
{
    struct tty_driver *driver;
    unsigned int cdevs = 1;
    int err;

    if (!lines || (flags & TTY_DRIVER_UNNUMBERED_NODE && lines > 1))
        return (struct tty_driver *)ERR_PTR(-EINVAL);

    driver = (struct tty_driver *)kzalloc(sizeof(*driver), GFP_KERNEL);
    if (!driver)
        return (struct tty_driver *)ERR_PTR(-ENOMEM);

    kref_init(&driver->kref);
    driver->num = lines;
    driver->owner = owner;
    driver->flags = flags;

    if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
        driver->ttys = (struct tty_struct **)kcalloc(lines, sizeof(*driver->ttys), GFP_KERNEL);
        driver->termios = (struct ktermios **)kcalloc(lines, sizeof(*driver->termios), GFP_KERNEL);
        if (!driver->ttys || !driver->termios) {
            err = -ENOMEM;
            goto err_free_all;
        }
    }
    if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
        driver->ports = (struct tty_port **)kcalloc(lines, sizeof(*driver->ports), GFP_KERNEL);
        if (!driver->ports) {
            err = -ENOMEM;
            goto err_free_all;
        }
        cdevs = lines;
    }
    driver->cdevs = (struct cdev **)kcalloc(cdevs, sizeof(*driver->cdevs), GFP_KERNEL);
    if (!driver->cdevs) {
        err = -ENOMEM;
        goto err_free_all;
    }
    return driver;
err_free_all:
    kfree(driver->ports);
    kfree(driver->ttys);
    kfree(driver->termios);
    kfree(driver->cdevs);
    kfree(driver);
    return (struct tty_driver *)ERR_PTR(err);
}

static void destruct_tty_driver(struct kref *kref)
{
    struct tty_driver *driver = container_of(kref, struct tty_driver, kref);
    unsigned int i;

    if (driver->flags & TTY_DRIVER_INSTALLED) {
        for (i = 0; i < driver->num; i++) {
            kfree(driver->termios[i]);
            driver->termios[i] = nullptr;
            if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV))
                tty_unregister_device(driver, i);
        }
        if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)
            cdev_del(driver->cdevs[0]);
    }
    kfree(driver->cdevs);
    kfree(driver->ports);
    kfree(driver->termios);
    kfree(driver->ttys);
    kfree(driver);
}

void tty_driver_kref_put(struct tty_driver *driver) { kref_put(&driver->kref, destruct_tty_driver); }

static int tty_cdev_add(struct tty_driver *driver, dev_t dev, unsigned int index, unsigned int count)
{
    int err;

    driver->cdevs[index] = cdev_alloc();
    if (!driver->cdevs[index])
        return -ENOMEM;
    driver->cdevs[index]->ops = &tty_fops;
    driver->cdevs[index]->owner = driver->owner;
    err = cdev_add(driver->cdevs[index], dev, count);
    if (err) {
        kobject_put(&driver->cdevs[index]->kobj);
        driver->cdevs[index] = nullptr;
    }
    return err;
}

static void pty_line_name(struct tty_driver *driver, int index, char *p)
{
    static const char ptychar[] = "pqrstuvwxyzabcde";
    int i = index + driver->name_base;

    sprintf(p, "%s%c%x", driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name, ptychar[i >> 4 & 0xf], i & 0xf);
}

static ssize_t tty_line_name(struct tty_driver *driver, int index, char *p)
{
    if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
        return sprintf(p, "%s", driver->name);
    return sprintf(p, "%s%d", driver->name, index + driver->name_base);
}

struct device *tty_register_device(struct tty_driver *driver, unsigned index, struct device *device)
{
    return tty_register_device_attr(driver, index, device, nullptr, nullptr);
}

struct device *tty_register_device_attr(struct tty_driver *driver, unsigned index, struct device *device,
                                        void *drvdata, const struct attribute_group **attr_grp)
{
    char name[64];
    dev_t devt = MKDEV(driver->major, driver->minor_start) + index;
    struct device *dev;
    int retval;

    if (index >= driver->num) {
        pr_err("%s: Attempt to register invalid tty line number (%d)\n", driver->name, index);
        return (struct device *)ERR_PTR(-EINVAL);
    }

    if (driver->type == TTY_DRIVER_TYPE_PTY)
        pty_line_name(driver, index, name);
    else
        tty_line_name(driver, index, name);

    dev = tty_device_create(devt, device, name, drvdata, attr_grp);
    if (IS_ERR(dev))
        return dev;

    if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
        // A reused line starts from the driver's settings.
        kfree(driver->termios[index]);
        driver->termios[index] = nullptr;
        retval = tty_cdev_add(driver, devt, index, 1);
        if (retval) {
            tty_device_destroy(devt);
            return (struct device *)ERR_PTR(retval);
        }
    }
    return dev;
}

void tty_unregister_device(struct tty_driver *driver, unsigned index)
{
    tty_device_destroy(MKDEV(driver->major, driver->minor_start) + index);
    if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
        cdev_del(driver->cdevs[index]);
        driver->cdevs[index] = nullptr;
    }
}

int tty_register_driver(struct tty_driver *driver)
{
    int error;
    unsigned int i;
    dev_t dev;
    struct device *d;

    if (!driver->major) {
        error = alloc_chrdev_region(&dev, driver->minor_start, driver->num, driver->name);
        if (!error) {
            driver->major = MAJOR(dev);
            driver->minor_start = MINOR(dev);
        }
    } else {
        dev = MKDEV(driver->major, driver->minor_start);
        error = register_chrdev_region(dev, driver->num, driver->name);
    }
    if (error < 0)
        goto err;

    if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
        error = tty_cdev_add(driver, dev, 0, driver->num);
        if (error)
            goto err_unreg_char;
    }

    mutex_lock(&tty_mutex);
    list_add(&driver->tty_drivers, &tty_drivers);
    mutex_unlock(&tty_mutex);

    if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
        for (i = 0; i < driver->num; i++) {
            d = tty_register_device(driver, i, nullptr);
            if (IS_ERR(d)) {
                error = PTR_ERR(d);
                goto err_unreg_devs;
            }
        }
    }
    driver->flags |= TTY_DRIVER_INSTALLED;
    return 0;

err_unreg_devs:
    while (i-- > 0)
        tty_unregister_device(driver, i);
    mutex_lock(&tty_mutex);
    list_del(&driver->tty_drivers);
    mutex_unlock(&tty_mutex);
    if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
        cdev_del(driver->cdevs[0]);
        driver->cdevs[0] = nullptr;
    }
err_unreg_char:
    unregister_chrdev_region(dev, driver->num);
err:
    return error;
}

void tty_unregister_driver(struct tty_driver *driver)
{
    unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), driver->num);
    mutex_lock(&tty_mutex);
    list_del(&driver->tty_drivers);
    mutex_unlock(&tty_mutex);
}

dev_t tty_devnum(struct tty_struct *tty) { return MKDEV(tty->driver->major, tty->driver->minor_start) + tty->index; }

const char *tty_name(const struct tty_struct *tty)
{
    if (!tty)
        return "NULL tty";
    return tty->name;
}

const char *tty_driver_name(const struct tty_struct *tty)
{
    if (!tty || !tty->driver)
        return "";
    return tty->driver->name;
}

static struct tty_driver *get_tty_driver(dev_t device, int *index)
{
    struct tty_driver *p;

    // The newest driver wins when ranges overlap.
    list_for_each_entry(p, &tty_drivers, tty_drivers) {
        dev_t base = MKDEV(p->major, p->minor_start);

        if (device < base || device >= base + p->num)
            continue;
        *index = device - base;
        return tty_driver_kref_get(p);
    }
    return nullptr;
}

int tty_dev_name_to_number(const char *name, dev_t *number)
{
    struct tty_driver *p;
    int ret;
    int index, prefix_length = 0;
    const char *str;

    for (str = name; *str && !isdigit(*str); str++)
        ;
    if (!*str)
        return -EINVAL;

    ret = kstrtoint(str, 10, &index);
    if (ret)
        return ret;

    prefix_length = str - name;
    guard<struct mutex> g(&tty_mutex);
    list_for_each_entry(p, &tty_drivers, tty_drivers) {
        if (prefix_length == (int)strlen(p->name) && strncmp(name, p->name, prefix_length) == 0) {
            if (index < (int)p->num) {
                *number = MKDEV(p->major, p->minor_start) + index;
                return 0;
            }
        }
    }
    return -ENODEV;
}

// Called under tty_mutex.
struct tty_driver *tty_lookup_driver(dev_t device, struct file *filp, int *index)
{
    struct tty_driver *driver = nullptr;

    switch (device) {
    case MKDEV(TTYAUX_MAJOR, 1): {
        struct tty_driver *console_driver = console_device(index);
        if (console_driver) {
            driver = tty_driver_kref_get(console_driver);
            if (driver && filp) {
                // /dev/console never blocks an open.
                filp->f_flags |= O_NONBLOCK;
                break;
            }
        }
        if (driver)
            tty_driver_kref_put(driver);
        return (struct tty_driver *)ERR_PTR(-ENODEV);
    }
    default:
        driver = get_tty_driver(device, index);
        if (!driver)
            return (struct tty_driver *)ERR_PTR(-ENODEV);
        break;
    }
    return driver;
}

static struct cdev tty_cdev, console_cdev;

int tty_init(void)
{
    tty_sysctl_init();
    cdev_init(&tty_cdev, &tty_fops);
    if (cdev_add(&tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) ||
        register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
        panic("Couldn't register /dev/tty driver\n");
    (void)tty_device_create(MKDEV(TTYAUX_MAJOR, 0), nullptr, "tty", nullptr, nullptr);

    cdev_init(&console_cdev, &console_fops);
    if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
        register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
        panic("Couldn't register /dev/console driver\n");
    tty_console_device_create();
    return 0;
}
