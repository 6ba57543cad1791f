// Boot options of the block layer that belong to no single driver.
#include <norix/init.h>
#include <norix/printk.h>

// Schedulers are chosen per queue in sysfs; the old global option is only
// answered with a pointer there.
static int __init elevator_setup(char *str)
{
    pr_warn("Kernel parameter elevator= does not have any effect anymore.\n"
            "Please use sysfs to set IO scheduler for individual devices.\n");
    return 1;
}
__setup("elevator=", elevator_setup);

// The text of partitions given on the command line, for its parser.
char *blkdevparts_cmdline;
static int __init cmdline_parts_setup(char *s)
{
    blkdevparts_cmdline = s;
    return 1;
}
__setup("blkdevparts=", cmdline_parts_setup);
