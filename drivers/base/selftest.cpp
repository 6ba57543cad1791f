// The device model's boot self-check ("devices_selftest"): the board's
// devices as sysfs shows them (AMBA identification through "apb_pclk",
// platform devices from the tree, CPU devices, uevent files), a failing
// and a deferring probe, and a class device with a device number.
#include "base.h"
#include <norix/platform_device.h>
#include <norix/amba/bus.h>
#include <norix/clk.h>
#include <norix/file.h>
#include <norix/fs.h>
#include <norix/mount.h>
#include <norix/namei.h>
#include <norix/sysfs.h>
#include <norix/string.h>
#include <norix/slab.h>
#include <norix/init.h>
#include <norix/kdev_t.h>
#include <norix/dcache.h>
#include <norix/mnt_idmapping.h>
#include <norix/fcntl.h>
#include <norix/cpumask.h>
#include <norix/irq.h>
#include <norix/of.h>
#include <norix/sprintf.h>

static bool devices_selftest_enabled;
static int failures;

static int __init set_devices_selftest(char *arg)
{
    devices_selftest_enabled = true;
    return 1;
}
__setup("devices_selftest", set_devices_selftest);

#define CHECK(cond)                                                                             \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            pr_err("devices selftest: %s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                                         \
        }                                                                                       \
    } while (0)

static struct path sysfs_root;

// Reads a sysfs file into `buf` (NUL-terminated); the length or an error.
static ssize_t read_sysfs(const char *name, char *buf, size_t size)
{
    struct file *f = file_open_root(&sysfs_root, name, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t n = kernel_read(f, buf, size - 1, &pos);
    __fput_sync(f);
    if (n >= 0)
        buf[n] = '\0';
    return n;
}

static bool sysfs_exists(const char *name)
{
    struct file *f = file_open_root(&sysfs_root, name, O_RDONLY, 0);
    if (IS_ERR(f))
        return false;
    __fput_sync(f);
    return true;
}

static void check_board_devices(char *buf)
{
    ssize_t n = read_sysfs("bus/amba/devices/9000000.pl011/id", buf, PAGE_SIZE);
    CHECK(n == 9);
    // The PL011's part number and designer: any revision.
    CHECK(n == 9 && !strncmp(buf + 3, "41011", 5));
    pr_info("devices selftest: 9000000.pl011 id %s", n > 0 ? buf : "?\n");

    n = read_sysfs("bus/amba/devices/9000000.pl011/uevent", buf, PAGE_SIZE);
    CHECK(n > 0 && strstr(buf, "OF_NAME=pl011\n"));
    CHECK(n > 0 && strstr(buf, "OF_COMPATIBLE_N=2\n"));
    CHECK(n > 0 && strstr(buf, "MODALIAS=amba:d"));
    CHECK(n > 0 && strstr(buf, "AMBA_ID="));

    n = read_sysfs("bus/amba/devices/9000000.pl011/resource", buf, PAGE_SIZE);
    CHECK(n == 52);

    // Tree nodes that are not PrimeCells are platform devices.
    CHECK(sysfs_exists("bus/platform/devices/9020000.fw-cfg"));
    CHECK(sysfs_exists("devices/platform/9020000.fw-cfg/uevent"));
    n = read_sysfs("bus/platform/devices/9020000.fw-cfg/modalias", buf, PAGE_SIZE);
    CHECK(n > 0 && !strncmp(buf, "of:Nfw-cfgT", 11));

    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        char name[40];
        snprintf(name, sizeof(name), "devices/system/cpu/cpu%u/uevent", cpu);
        CHECK(sysfs_exists(name));
    }
    n = read_sysfs("devices/system/cpu/online", buf, PAGE_SIZE);
    CHECK(n > 0 && !strcmp(buf, num_online_cpus() == 2 ? "0-1\n" : "0\n"));
    n = read_sysfs("devices/system/cpu/vulnerabilities/meltdown", buf, PAGE_SIZE);
    CHECK(n > 0 && !strcmp(buf, "Not affected\n"));

    struct device *dev = bus_find_device_by_name(&amba_bustype, nullptr, "9000000.pl011");
    CHECK(dev);
    if (dev) {
        struct clk *clk = clk_get(dev, "apb_pclk");
        CHECK(!IS_ERR(clk) && clk_get_rate(clk) == 24000000);
        if (!IS_ERR(clk))
            clk_put(clk);
        put_device(dev);
    }
}

static int probe_calls;
static int selftest_probe(struct platform_device *pdev)
{
    probe_calls++;
    // The first device fails for good, the second defers once.
    if (pdev->id == 1)
        return -EIO;
    if (pdev->id == 2 && probe_calls < 3)
        return -EPROBE_DEFER;
    return 0;
}

static struct platform_driver selftest_driver = {
    .probe = selftest_probe,
    .driver = {
        .name = "devices-selftest",
    },
};

static void check_binding(char *buf)
{
    struct platform_device *failing = platform_device_register_simple("devices-selftest", 1, nullptr, 0);
    struct platform_device *deferring = platform_device_register_simple("devices-selftest", 2, nullptr, 0);
    CHECK(!IS_ERR(failing) && !IS_ERR(deferring));
    CHECK(platform_driver_register(&selftest_driver) == 0);
    // The failing probe is not retried; the deferred one is, after the
    // next successful bind anywhere.
    struct platform_device *trigger = platform_device_register_simple("devices-selftest", 3, nullptr, 0);
    wait_for_device_probe();
    CHECK(!IS_ERR(failing) && !failing->dev.driver);
    CHECK(!IS_ERR(deferring) && deferring->dev.driver);
    CHECK(!IS_ERR(trigger) && trigger->dev.driver);
    CHECK(sysfs_exists("bus/platform/drivers/devices-selftest/devices-selftest.2"));
    CHECK(sysfs_exists("devices/platform/devices-selftest.2/driver"));
    ssize_t n = read_sysfs("devices/platform/devices-selftest.3/uevent", buf, PAGE_SIZE);
    CHECK(n > 0 && strstr(buf, "DRIVER=devices-selftest\n") && strstr(buf, "MODALIAS=platform:devices-selftest\n"));

    platform_driver_unregister(&selftest_driver);
    CHECK(!IS_ERR(deferring) && !deferring->dev.driver);
    platform_device_unregister(trigger);
    platform_device_unregister(deferring);
    platform_device_unregister(failing);
    CHECK(!sysfs_exists("devices/platform/devices-selftest.1"));
}

// A window that the PL011 already claimed: the add fails and leaves
// neither a device nor a half-claimed set behind.
static void check_resource_conflict(void)
{
    struct resource res[] = {
        DEFINE_RES_MEM(0x0a100000, 0x1000),
        DEFINE_RES_MEM(0x09000f00, 0x200),
    };
    struct platform_device *pdev = platform_device_register_simple("devices-selftest", 9, res, 2);
    CHECK(PTR_ERR(pdev) == -EBUSY);
    CHECK(!sysfs_exists("devices/platform/devices-selftest.9"));
    // The first window went back: claiming it now works.
    struct resource *r = request_mem_region(0x0a100000, 0x1000, "selftest");
    CHECK(r);
    if (r)
        release_mem_region(0x0a100000, 0x1000);
    struct resource *ram = lookup_resource(&iomem_resource, 0x40000000);
    CHECK(ram && !strcmp(ram->name, "System RAM"));
}

static struct path dev_root;

static struct file *dev_open(const char *name, int flags, umode_t mode = 0)
{
    return file_open_root(&dev_root, name, flags, mode);
}

static bool dev_node(const char *name, umode_t want_mode, dev_t devt)
{
    struct file *f = dev_open(name, O_PATH);
    if (IS_ERR(f))
        return false;
    struct inode *inode = file_inode(f);
    bool ok = (inode->i_mode & (S_IFMT | 07777)) == want_mode && inode->i_rdev == devt;
    __fput_sync(f);
    return ok;
}

static bool dev_exists(const char *name)
{
    struct file *f = dev_open(name, O_PATH);
    if (IS_ERR(f))
        return false;
    __fput_sync(f);
    return true;
}

static char *selftest_devnode(const struct device *dev, umode_t *mode)
{
    if (mode && MINOR(dev->devt) == 1)
        *mode = 0666;
    return nullptr;
}

// Nodes come with the class's mode (0600 without one), directories for
// names with '/', and go with their devices, except a node the user made.
static void check_devtmpfs(void)
{
    struct file_system_type *type = get_fs_type("devtmpfs");
    CHECK(type);
    if (!type)
        return;
    struct vfsmount *mnt = vfs_kern_mount(type, 0, "devtmpfs", nullptr);
    put_filesystem(type);
    CHECK(!IS_ERR(mnt));
    if (IS_ERR(mnt))
        return;
    dev_root.mnt = mnt;
    dev_root.dentry = mnt->mnt_root;

    static struct class_ cls = { .name = "stnodes", .devnode = selftest_devnode };
    CHECK(class_register(&cls) == 0);
    struct device *a = device_create(&cls, nullptr, MKDEV(241, 1), nullptr, "stnull");
    struct device *b = device_create(&cls, nullptr, MKDEV(241, 2), nullptr, "sub!deep!node");
    struct device *c = device_create(&cls, nullptr, MKDEV(241, 3), nullptr, "replaced");
    CHECK(!IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c));
    CHECK(dev_node("stnull", S_IFCHR | 0666, MKDEV(241, 1)));
    CHECK(dev_node("sub/deep/node", S_IFCHR | 0600, MKDEV(241, 2)));
    CHECK(dev_node("replaced", S_IFCHR | 0600, MKDEV(241, 3)));

    // The user puts a file of their own where the node was.
    struct inode *dir = d_inode(dev_root.dentry);
    inode_lock(dir);
    struct dentry *victim = lookup_one_len("replaced", dev_root.dentry, 8);
    CHECK(!IS_ERR(victim));
    if (!IS_ERR(victim)) {
        CHECK(vfs_unlink(&nop_mnt_idmap, dir, victim, nullptr) == 0);
        dput(victim);
    }
    inode_unlock(dir);
    struct file *f = dev_open("replaced", O_CREAT | O_WRONLY, 0644);
    CHECK(!IS_ERR(f));
    if (!IS_ERR(f))
        __fput_sync(f);

    device_destroy(&cls, MKDEV(241, 1));
    device_destroy(&cls, MKDEV(241, 2));
    device_destroy(&cls, MKDEV(241, 3));
    CHECK(!dev_exists("stnull"));
    CHECK(!dev_exists("sub/deep/node"));
    CHECK(!dev_exists("sub"));
    CHECK(dev_exists("replaced"));
    class_unregister(&cls);
    mntput(mnt);
}

static void check_class_device(char *buf)
{
    struct class_ *cls = class_create("selftest");
    CHECK(!IS_ERR(cls));
    if (IS_ERR(cls))
        return;
    struct device *dev = device_create(cls, nullptr, MKDEV(240, 7), nullptr, "st%d", 7);
    CHECK(!IS_ERR(dev));
    if (!IS_ERR(dev)) {
        ssize_t n = read_sysfs("class/selftest/st7/dev", buf, PAGE_SIZE);
        CHECK(n > 0 && !strcmp(buf, "240:7\n"));
        n = read_sysfs("dev/char/240:7/uevent", buf, PAGE_SIZE);
        CHECK(n > 0 && strstr(buf, "MAJOR=240\nMINOR=7\nDEVNAME=st7\n"));
        CHECK(sysfs_exists("devices/virtual/selftest/st7/subsystem"));
        device_destroy(cls, MKDEV(240, 7));
    }
    // The glue directory goes with its last device.
    CHECK(!sysfs_exists("devices/virtual/selftest"));
    class_destroy(cls);
    CHECK(!sysfs_exists("class/selftest"));
}

static int __init devices_selftest(void)
{
    if (!devices_selftest_enabled)
        return 0;

    struct vfsmount *mnt = vfs_kern_mount(&sysfs_fs_type, 0, "sysfs", nullptr);
    if (IS_ERR(mnt)) {
        pr_err("devices selftest: cannot mount sysfs: %ld\n", PTR_ERR(mnt));
        return 0;
    }
    sysfs_root.mnt = mnt;
    sysfs_root.dentry = mnt->mnt_root;

    char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (buf) {
        check_board_devices(buf);
        check_binding(buf);
        check_resource_conflict();
        check_class_device(buf);
        check_devtmpfs();
        kfree(buf);
    } else {
        failures++;
    }
    mntput(mnt);

    if (failures)
        pr_err("devices selftest: %d failures\n", failures);
    else
        pr_info("devices selftest: passed\n");
    return 0;
}
late_initcall_sync(devices_selftest);

// "devices_dts_report": one line per device made from a node compatible
// with "norix,dts-test", for checks against trees compiled by dtc.
static bool dts_report_enabled;
static int __init set_dts_report(char *arg)
{
    dts_report_enabled = true;
    return 1;
}
__setup("devices_dts_report", set_dts_report);

static int report_one(struct device *dev, void *data)
{
    if (!dev->of_node || !of_device_is_compatible(dev->of_node, "norix,dts-test"))
        return 0;
    struct platform_device *pdev = to_platform_device(dev);
    struct resource *mem = platform_get_resource(pdev, IORES_TYPE_MEM, 0);
    int irq = platform_get_irq_optional(pdev, 0);
    struct irq_data *d = irq > 0 ? irq_get_irq_data((unsigned int)irq) : nullptr;
    if (mem)
        pr_info("devices dts: %s %pR hwirq %ld\n", dev_name(dev), mem, d ? (long)d->hwirq : -1L);
    else
        pr_info("devices dts: %s no-reg hwirq %ld\n", dev_name(dev), d ? (long)d->hwirq : -1L);
    return 0;
}

static int __init devices_dts_report(void)
{
    if (!dts_report_enabled)
        return 0;
    bus_for_each_dev(&platform_bus_type, nullptr, nullptr, report_one);
    pr_info("devices dts: done\n");
    return 0;
}
late_initcall_sync(devices_dts_report);
