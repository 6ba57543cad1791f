// /sys/kernel: the directory under which other subsystems hang their own
// kernel-wide files (reboot, software nodes, ...).
#include <norix/init.h>
#include <norix/errno.h>
#include <norix/kobject.h>

struct kobject *kernel_kobj;

static int __init ksysfs_init(void)
{
    kernel_kobj = kobject_create_and_add("kernel", nullptr);
    if (!kernel_kobj)
        return -ENOMEM;
    return 0;
}
core_initcall(ksysfs_init);
