// Device messages: every line names the driver and the device, and every
// record carries the device's subsystem and identifier for log readers.
#include "base.h"
#include <norix/sprintf.h>
#include <norix/string.h>

const char *dev_driver_string(const struct device *dev)
{
    // The driver pointer may change under us: read it once.
    struct device_driver *drv = READ_ONCE(dev->driver);
    return drv ? drv->name : dev_bus_name(dev);
}

static void set_dev_info(const struct device *dev, struct dev_printk_info *dev_info)
{
    memset(dev_info, 0, sizeof(*dev_info));
    const char *subsys;
    if (dev->class_)
        subsys = dev->class_->name;
    else if (dev->bus)
        subsys = dev->bus->name;
    else
        return;
    strscpy(dev_info->subsystem, subsys, sizeof(dev_info->subsystem));

    if (MAJOR(dev->devt)) {
        char c = strcmp(subsys, "block") == 0 ? 'b' : 'c';
        snprintf(dev_info->device, sizeof(dev_info->device), "%c%u:%u", c, MAJOR(dev->devt), MINOR(dev->devt));
    } else {
        snprintf(dev_info->device, sizeof(dev_info->device), "+%s:%s", subsys, dev_name(dev));
    }
}

int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args)
{
    struct dev_printk_info dev_info;

    set_dev_info(dev, &dev_info);
    return vprintk_emit(0, level, dev_info.subsystem[0] ? &dev_info : nullptr, fmt, args);
}

int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = dev_vprintk_emit(level, dev, fmt, args);
    va_end(args);
    return r;
}

static void __dev_printk(const char *level, const struct device *dev, struct va_format *vaf)
{
    if (dev)
        dev_printk_emit(level[1] - '0', dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), vaf);
    else
        printk("%s(NULL device *): %pV", level, vaf);
}

void _dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
{
    struct va_format vaf;
    va_list args;

    va_start(args, fmt);
    vaf.fmt = fmt;
    vaf.va = &args;
    __dev_printk(level, dev, &vaf);
    va_end(args);
}

#define define_dev_printk_level(func, kern_level)                         \
    void func(const struct device *dev, const char *fmt, ...)            \
    {                                                                    \
        struct va_format vaf;                                            \
        va_list args;                                                    \
        va_start(args, fmt);                                             \
        vaf.fmt = fmt;                                                   \
        vaf.va = &args;                                                  \
        __dev_printk(kern_level, dev, &vaf);                             \
        va_end(args);                                                    \
    }

define_dev_printk_level(_dev_emerg, KERN_EMERG)
define_dev_printk_level(_dev_alert, KERN_ALERT)
define_dev_printk_level(_dev_crit, KERN_CRIT)
define_dev_printk_level(_dev_err, KERN_ERR)
define_dev_printk_level(_dev_warn, KERN_WARNING)
define_dev_printk_level(_dev_notice, KERN_NOTICE)
define_dev_printk_level(_dev_info, KERN_INFO)

// A deferral is recorded as the device's reason and logged at debug
// level; any other error is printed.
int dev_err_probe(const struct device *dev, int err, const char *fmt, ...)
{
    struct va_format vaf;
    va_list args;

    va_start(args, fmt);
    vaf.fmt = fmt;
    vaf.va = &args;
    if (err != -EPROBE_DEFER) {
        dev_err(dev, "error %pe: %pV", ERR_PTR(err), &vaf);
    } else {
        device_set_deferred_probe_reason(dev, &vaf);
        dev_dbg(dev, "error %pe: %pV", ERR_PTR(err), &vaf);
    }
    va_end(args);
    return err;
}
