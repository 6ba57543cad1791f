// Start-up of the device model: the sysfs skeleton, the platform bus, the
// CPU and container subsystems and devtmpfs, in the order drivers need.
#include "base.h"
#include <norix/of.h>
#include <norix/init.h>
#include <norix/backing-dev.h>

static struct kobject *firmware_kobj;

int __init firmware_init(void)
{
    firmware_kobj = kobject_create_and_add("firmware", nullptr);
    if (!firmware_kobj)
        return -ENOMEM;
    return 0;
}

// Each step's result is ignored: a failed step leaves its objects absent.
void __init driver_init(void)
{
    devtmpfs_init();
    devices_init();
    buses_init();
    classes_init();
    firmware_init();
    of_core_init();
    platform_bus_init();
    cpu_dev_init();
    container_dev_init();
    noop_bdi_init();
}
