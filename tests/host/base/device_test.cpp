// The device core: naming, buses and drivers, binding with failure and
// deferral, class devices and their glue directories, driver overrides.
#include "base_env.h"
#include <norix/platform_device.h>
#include <norix/kernfs.h>
#include <norix/kdev_t.h>

int deferred_probe_initcall_for_test(void);

namespace {

class DeviceTest : public BaseTest {};

int test_match(struct device *dev, const struct device_driver *drv)
{
    return !strncmp(dev_name(dev), drv->name, strlen(drv->name));
}

const struct bus_type test_bus = { .name = "testbus", .dev_name = "tb", .match = test_match };

void free_dev(struct device *dev) { kfree(dev); }

struct device *new_dev(const char *name, u32 id)
{
    auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
    device_initialize(dev);
    dev->bus = &test_bus;
    dev->id = id;
    dev->release = free_dev;
    if (name)
        (void)dev_set_name(dev, "%s", name);
    return dev;
}

std::string order;
int probe_result(const char *name)
{
    if (strstr(name, "fail"))
        return -EIO;
    if (strstr(name, "nodev"))
        return -ENODEV;
    return 0;
}

int test_probe(struct device *dev)
{
    order += std::string("probe:") + dev_name(dev) + " ";
    return probe_result(dev_name(dev));
}

int test_remove(struct device *dev)
{
    order += std::string("remove:") + dev_name(dev) + " ";
    return 0;
}

struct device_driver tb_driver = { .name = "tb", .bus = &test_bus, .probe = test_probe, .remove = test_remove };

TEST_F(DeviceTest, NamingAndRegistration)
{
    ASSERT_EQ(bus_register(&test_bus), 0);
    // Without a name the bus's prefix and the id name the device.
    struct device *auto_named = new_dev(nullptr, 1);
    ASSERT_EQ(device_add(auto_named), 0);
    EXPECT_STREQ(dev_name(auto_named), "tb1");

    const struct bus_type anon_bus = { .name = "anon" };
    ASSERT_EQ(bus_register(&anon_bus), 0);
    struct device *nameless = new_dev(nullptr, 0);
    nameless->bus = &anon_bus;
    EXPECT_EQ(device_add(nameless), -EINVAL);
    EXPECT_EQ(nameless->p, nullptr);
    put_device(nameless);

    // Drivers: a second of the same name is refused.
    ASSERT_EQ(driver_register(&tb_driver), 0);
    struct device_driver dup = { .name = "tb", .bus = &test_bus };
    EXPECT_EQ(driver_register(&dup), -EBUSY);
    EXPECT_NE(base_log().find("Error: Driver 'tb' is already registered, aborting..."), std::string::npos);
    struct device_driver orphan = { .name = "orphan", .bus = &anon_bus };
    bus_unregister(&anon_bus);
    EXPECT_EQ(driver_register(&orphan), -EINVAL);
    EXPECT_NE(base_log().find("Driver 'orphan' was unable to register with bus_type 'anon' because the bus was not "
                              "initialized."),
              std::string::npos);

    EXPECT_TRUE(auto_named->driver == &tb_driver);
    device_unregister(auto_named);
    driver_unregister(&tb_driver);
    bus_unregister(&test_bus);
}

TEST_F(DeviceTest, BindingFailuresAndUnbindOrder)
{
    ASSERT_EQ(bus_register(&test_bus), 0);
    order.clear();
    struct device *a = new_dev("tb-a", 0), *fail = new_dev("tb-fail", 0), *nodev = new_dev("tb-nodev", 0);
    ASSERT_EQ(device_add(a), 0);
    ASSERT_EQ(device_add(fail), 0);
    ASSERT_EQ(device_add(nodev), 0);
    ASSERT_EQ(driver_register(&tb_driver), 0);
    std::string log = base_log();
    EXPECT_NE(log.find("tb: probe of tb-fail failed with error -5"), std::string::npos);
    // Rejecting the match is not a failure worth a warning.
    EXPECT_EQ(log.find("probe of tb-nodev failed"), std::string::npos);
    EXPECT_TRUE(a->driver && !fail->driver && !nodev->driver);

    struct device *b = new_dev("tb-b", 0);
    ASSERT_EQ(device_add(b), 0);
    order.clear();
    driver_unregister(&tb_driver);
    // Newest binding first.
    EXPECT_EQ(order, "remove:tb-b remove:tb-a ");
    for (struct device *d : { a, fail, nodev, b })
        device_unregister(d);
    bus_unregister(&test_bus);
}

int defer_until;
int deferring_probe(struct device *dev)
{
    if (--defer_until > 0)
        return -EPROBE_DEFER;
    return 0;
}

TEST_F(DeviceTest, DeferralRetriesAfterBinds)
{
    ASSERT_EQ(bus_register(&test_bus), 0);
    struct device_driver deferring = { .name = "tb-defer", .bus = &test_bus, .probe = deferring_probe };
    defer_until = 2;
    struct device *d = new_dev("tb-defer0", 0);
    ASSERT_EQ(device_add(d), 0);
    ASSERT_EQ(driver_register(&deferring), 0);
    EXPECT_EQ(d->driver, nullptr);
    EXPECT_FALSE(list_empty(&d->p->deferred_probe));
    // Retries happen once deferred probing is enabled at late start-up.
    deferred_probe_initcall_for_test();
    EXPECT_TRUE(d->driver == &deferring);
    EXPECT_TRUE(list_empty(&d->p->deferred_probe));
    device_unregister(d);
    driver_unregister(&deferring);
    bus_unregister(&test_bus);
}

TEST_F(DeviceTest, ClassDevicesAndGlueDirectories)
{
    struct class_ *cls = class_create("tclass");
    ASSERT_FALSE(IS_ERR(cls));
    struct device *x = device_create(cls, nullptr, MKDEV(250, 1), nullptr, "input!x");
    struct device *y = device_create(cls, nullptr, MKDEV(250, 2), nullptr, "y");
    ASSERT_FALSE(IS_ERR(x));
    ASSERT_FALSE(IS_ERR(y));
    struct kernfs_node *glue = kernfs_walk_and_get_ns(devices_kset->kobj.sd, "virtual/tclass", nullptr);
    ASSERT_NE(glue, nullptr);
    EXPECT_EQ(x->kobj.parent, y->kobj.parent);

    const char *tmp;
    umode_t mode = 0;
    kuid_t uid;
    kgid_t gid;
    const char *name = device_get_devnode(x, &mode, &uid, &gid, &tmp);
    EXPECT_STREQ(name, "input/x");
    kfree(tmp);

    device_destroy(cls, MKDEV(250, 1));
    device_destroy(cls, MKDEV(250, 2));
    // The last device took its glue directory along.
    EXPECT_EQ(kernfs_find_and_get(glue->parent, "tclass"), nullptr);
    kernfs_put(glue);
    class_destroy(cls);
}

TEST_F(DeviceTest, DriverOverride)
{
    struct device *dev = new_dev("ovr", 0);
    const char *ovr = nullptr;
    struct {
        const char *text;
        size_t len;
        int result;
        const char *stored;
    } cases[] = {
        { "foo", 3, 0, "foo" },
        { "one\ntwo", 7, 0, "one" },
        { "\n", 1, 0, nullptr },
        { "x", 4095, -EINVAL, nullptr },
        { "bar", 3, 0, "bar" },
        { "", 0, 0, nullptr },
    };
    for (auto &c : cases) {
        EXPECT_EQ(driver_set_override(dev, &ovr, c.text, c.len), c.result) << c.text;
        if (!c.result) {
            if (c.stored)
                EXPECT_STREQ(ovr, c.stored);
            else
                EXPECT_EQ(ovr, nullptr);
        }
    }
    kfree(ovr);
    put_device(dev);
}

} // namespace
