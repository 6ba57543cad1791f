// The device-link boot self-check ("devlink_selftest"), on a tree edited
// by the boot case: /devlink-con takes a clock from /devlink-sup, whose
// driver registers later, and /devlink-con2 one from /devlink-orphan, which
// never gets a driver. The links are made from the description, shown in
// sysfs, hold the consumers back until their suppliers bind (or, for the
// orphan, until the deferred-probe time-out relaxes the link), and order
// unbinding. /devlink-cyc-a and /devlink-cyc-b depend on each other.
#include "base.h"
#include <norix/platform_device.h>
#include <norix/of.h>
#include <norix/of_platform.h>
#include <norix/fwnode.h>
#include <norix/file.h>
#include <norix/fs.h>
#include <norix/mount.h>
#include <norix/namei.h>
#include <norix/sysfs.h>
#include <norix/fcntl.h>
#include <norix/string.h>
#include <norix/sprintf.h>
#include <norix/slab.h>
#include <norix/delay.h>
#include <norix/init.h>

static bool devlink_selftest_enabled;
static int failures;

static int __init set_devlink_selftest(char *arg)
{
    devlink_selftest_enabled = true;
    return 1;
}
__setup("devlink_selftest", set_devlink_selftest);

#define CHECK(cond)                                                                             \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            pr_err("devlink selftest: %s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                                         \
        }                                                                                       \
    } while (0)

static struct path sysfs_root;

static bool read_sysfs(const char *name, char *buf, size_t size)
{
    struct file *f = file_open_root(&sysfs_root, name, O_RDONLY, 0);
    if (IS_ERR(f))
        return false;
    loff_t pos = 0;
    ssize_t n = kernel_read(f, buf, size - 1, &pos);
    __fput_sync(f);
    if (n < 0)
        return false;
    buf[n] = '\0';
    return true;
}

// Probe and removal order: each event takes the next number.
static int events;
struct seen {
    int probed;
    int removed;
};
static struct seen sup_seen, con_seen, con2_seen, other_seen;

static struct device *sup, *con, *orphan, *con2;

static struct seen *seen_of(struct device *dev)
{
    if (dev == sup)
        return &sup_seen;
    if (dev == con)
        return &con_seen;
    if (dev == con2)
        return &con2_seen;
    return &other_seen;
}

static int devlink_test_probe(struct platform_device *pdev)
{
    seen_of(&pdev->dev)->probed = ++events;
    return 0;
}

static void devlink_test_remove(struct platform_device *pdev) { seen_of(&pdev->dev)->removed = ++events; }

static const struct of_device_id supplier_ids[] = { { .compatible = "norix,devlink-supplier" }, {} };
static const struct of_device_id consumer_ids[] = { { .compatible = "norix,devlink-consumer" }, {} };

static struct platform_driver supplier_driver = {
    .probe = devlink_test_probe,
    .remove_new = devlink_test_remove,
    .driver = { .name = "devlink-test-supplier", .of_match_table = supplier_ids },
};
static struct platform_driver consumer_driver = {
    .probe = devlink_test_probe,
    .remove_new = devlink_test_remove,
    .driver = { .name = "devlink-test-consumer", .of_match_table = consumer_ids },
};

static struct device *device_of_path(const char *path)
{
    struct device_node *np = of_find_node_by_path(path);
    struct platform_device *pdev = np ? of_find_device_by_node(np) : nullptr;
    of_node_put(np);
    return pdev ? &pdev->dev : nullptr;
}

// The sysfs text of a link attribute, "" when the file is not there.
static const char *link_attr(struct device *sup, struct device *con, const char *attr, char *buf, size_t size)
{
    char path[160];
    snprintf(path, sizeof(path), "class/devlink/platform:%s--platform:%s/%s", dev_name(sup), dev_name(con), attr);
    if (!read_sysfs(path, buf, size))
        buf[0] = '\0';
    return buf;
}

static bool device_link_file(struct device *dev, const char *kind, struct device *other)
{
    char path[160], buf[64];
    snprintf(path, sizeof(path), "devices/platform/%s/%s:platform:%s/status", dev_name(dev), kind, dev_name(other));
    return read_sysfs(path, buf, sizeof(buf));
}

// Refusals of device_link_add, and a stateless link on top of a managed
// one: the same link, dropped again by its own reference.
static void check_link_add(void)
{
    static const u32 refused[] = {
        DL_LINK_STATELESS | DL_LINK_AUTOREMOVE_CONSUMER,
        DL_LINK_AUTOPROBE_CONSUMER | DL_LINK_AUTOREMOVE_SUPPLIER,
        DL_LINK_MANAGED,
        0x400,
    };
    for (u32 flags : refused)
        CHECK(!device_link_add(con, sup, flags));
    // The other way round would close a loop.
    CHECK(!device_link_add(sup, con, 0));
    CHECK(!device_link_add(con, con, DL_LINK_STATELESS));

    struct device_link *managed = nullptr, *link;
    list_for_each_entry(link, &sup->links.consumers, s_node)
        if (link->consumer == con)
            managed = link;
    CHECK(managed && (managed->flags & DL_LINK_INFERRED));
    link = device_link_add(con, sup, DL_LINK_STATELESS);
    CHECK(link && link == managed && (link->flags & DL_LINK_STATELESS) && !(link->flags & DL_LINK_INFERRED));
    if (link) {
        CHECK(kref_read(&link->kref) == 2);
        device_link_del(link);
        CHECK(kref_read(&link->kref) == 1);
    }
}

static int __init devlink_selftest(void)
{
    char buf[64];

    if (!devlink_selftest_enabled)
        return 0;
    struct vfsmount *mnt = vfs_kern_mount(&sysfs_fs_type, 0, "sysfs", nullptr);
    if (IS_ERR(mnt)) {
        pr_err("devlink selftest: cannot mount sysfs: %ld\n", PTR_ERR(mnt));
        return 0;
    }
    sysfs_root.mnt = mnt;
    sysfs_root.dentry = mnt->mnt_root;

    sup = device_of_path("/devlink-sup");
    con = device_of_path("/devlink-con");
    orphan = device_of_path("/devlink-orphan");
    con2 = device_of_path("/devlink-con2");
    CHECK(sup && con && orphan && con2);
    if (!sup || !con || !orphan || !con2)
        goto out;

    // The description's clocks became links; nothing is bound yet.
    CHECK(!strcmp(link_attr(sup, con, "status", buf, sizeof(buf)), "dormant\n"));
    CHECK(!strcmp(link_attr(sup, con, "auto_remove_on", buf, sizeof(buf)), "never\n"));
    CHECK(!strcmp(link_attr(sup, con, "sync_state_only", buf, sizeof(buf)), "0\n"));
    CHECK(!strcmp(link_attr(orphan, con2, "status", buf, sizeof(buf)), "dormant\n"));
    CHECK(device_link_file(con, "supplier", sup) && device_link_file(sup, "consumer", con));
    snprintf(buf, sizeof(buf), "devices/platform/%s/waiting_for_supplier", dev_name(con));
    CHECK(read_sysfs(buf, buf, sizeof(buf)) && !strcmp(buf, "0\n"));
    check_link_add();

    // Consumers first: both wait for their suppliers. The pair that
    // depend on each other had the cycle relaxed and both bind.
    CHECK(platform_driver_register(&consumer_driver) == 0);
    wait_for_device_probe();
    CHECK(!con_seen.probed && !con2_seen.probed && !device_is_bound(con) && !device_is_bound(con2));
    {
        struct device *a = device_of_path("/devlink-cyc-a"), *b = device_of_path("/devlink-cyc-b");
        CHECK(a && b && device_is_bound(a) && device_is_bound(b));
        put_device(a);
        put_device(b);
    }

    // The supplier binds, then its consumer.
    CHECK(platform_driver_register(&supplier_driver) == 0);
    wait_for_device_probe();
    CHECK(sup_seen.probed && con_seen.probed > sup_seen.probed && device_is_bound(con));
    CHECK(!strcmp(link_attr(sup, con, "status", buf, sizeof(buf)), "active\n"));
    CHECK(!con2_seen.probed);
    pr_info("devlink selftest: consumer probed after its supplier\n");

    // The orphan's consumer probes once the time-out gave up on it.
    for (int i = 0; i < 100 && !device_is_bound(con2); i++)
        msleep(100);
    CHECK(device_is_bound(con2));
    // Relaxed to sync-state only, the link went when the consumer bound.
    CHECK(!strcmp(link_attr(orphan, con2, "status", buf, sizeof(buf)), ""));
    CHECK(!device_link_file(con2, "supplier", orphan));
    pr_info("devlink selftest: consumer of a driverless supplier probed after the time-out\n");

    // Unbinding the supplier unbinds its consumer first.
    device_release_driver(sup);
    CHECK(con_seen.removed && sup_seen.removed > con_seen.removed && !device_is_bound(con));
    CHECK(!strcmp(link_attr(sup, con, "status", buf, sizeof(buf)), "dormant\n"));

out:
    put_device(sup);
    put_device(con);
    put_device(orphan);
    put_device(con2);
    mntput(mnt);
    if (failures)
        pr_err("devlink selftest: %d failures\n", failures);
    else
        pr_info("devlink selftest: passed\n");
    return 0;
}
late_initcall_sync(devlink_selftest);
