// The character-device registry: regions per major with overlap checks,
// regions split at major boundaries, dynamic majors, and the number map
// that open consults.
#include <norix/cdev.h>
#include <norix/fs.h>
#include <norix/device.h>
#include <norix/errno.h>
#include <host/layer.h>
#include <gtest/gtest.h>

namespace {

struct ChrdevRegistry : ::testing::Test {
    static void SetUpTestSuite() { chrdev_init(); }
};

TEST_F(ChrdevRegistry, OverlapsAreRefused)
{
    EXPECT_EQ(register_chrdev_region(MKDEV(4, 64), 32, "a"), 0);
    EXPECT_EQ(register_chrdev_region(MKDEV(4, 80), 16, "b"), -EBUSY);
    EXPECT_EQ(register_chrdev_region(MKDEV(4, 96), 16, "c"), 0);
    unregister_chrdev_region(MKDEV(4, 64), 32);
    unregister_chrdev_region(MKDEV(4, 96), 16);
    EXPECT_EQ(register_chrdev_region(MKDEV(4, 80), 16, "b"), 0);
    unregister_chrdev_region(MKDEV(4, 80), 16);
}

TEST_F(ChrdevRegistry, RegionCrossingAMajorIsSplit)
{
    EXPECT_EQ(register_chrdev_region(MKDEV(5, 1048570), 10, "x"), 0);
    // The pieces are 6 minors of major 5 and 4 of major 6.
    EXPECT_EQ(register_chrdev_region(MKDEV(6, 3), 1, "y"), -EBUSY);
    EXPECT_EQ(register_chrdev_region(MKDEV(6, 4), 1, "y"), 0);
    unregister_chrdev_region(MKDEV(6, 4), 1);
    unregister_chrdev_region(MKDEV(5, 1048570), 10);
}

TEST_F(ChrdevRegistry, LimitsAndDynamicMajors)
{
    host_take_log();
    EXPECT_EQ(register_chrdev_region(MKDEV(600, 0), 1, "big"), -EINVAL);
    EXPECT_NE(host_take_log().find("CHRDEV \"big\" major requested (600) is greater than the maximum (511)"),
              std::string::npos);
    dev_t first, second;
    ASSERT_EQ(alloc_chrdev_region(&first, 3, 2, "dyn"), 0);
    EXPECT_EQ(MAJOR(first), 254u);
    EXPECT_EQ(MINOR(first), 3u);
    ASSERT_EQ(alloc_chrdev_region(&second, 0, 1, "dyn2"), 0);
    EXPECT_EQ(MAJOR(second), 253u);
    unregister_chrdev_region(first, 2);
    unregister_chrdev_region(second, 1);
}

int opened;
int counting_open(struct inode *inode, struct file *file)
{
    opened++;
    return 0;
}
const struct file_operations counting_fops = {.open = counting_open};

TEST_F(ChrdevRegistry, OpenFindsTheDeviceByNumber)
{
    struct cdev dev;
    cdev_init(&dev, &counting_fops);
    EXPECT_EQ(cdev_add(&dev, 0, 1), -EBUSY); // device number 0 is refused
    cdev_init(&dev, &counting_fops);
    ASSERT_EQ(cdev_add(&dev, MKDEV(10, 7), 2), 0);

    struct inode inode = {};
    struct file file = {};
    INIT_LIST_HEAD(&inode.i_devices);
    inode.i_rdev = MKDEV(10, 8);
    opened = 0;
    EXPECT_EQ(chrdev_open(&inode, &file), 0);
    EXPECT_EQ(file.f_op, &counting_fops);
    EXPECT_EQ(inode.i_cdev, &dev);
    EXPECT_EQ(opened, 1);
    cdev_put(inode.i_cdev);
    cd_forget(&inode);

    inode.i_rdev = MKDEV(10, 9);
    EXPECT_EQ(chrdev_open(&inode, &file), -ENXIO);
    cdev_del(&dev);
}

int device_add_result;
int device_adds, device_dels;
void keep_device(struct kobject *) {}
const struct kobj_type device_ktype = {.release = keep_device};

// A device and its cdev come and go together: the number is reachable only
// while the device is added, and a failed add leaves no mapping behind.
TEST_F(ChrdevRegistry, DeviceAndCdevTogether)
{
    struct device device = {};
    kobject_init(&device.kobj, &device_ktype);
    device.devt = MKDEV(11, 3);
    struct inode inode = {};
    struct file file = {};
    INIT_LIST_HEAD(&inode.i_devices);
    inode.i_rdev = device.devt;

    struct cdev dev;
    cdev_init(&dev, &counting_fops);
    device_add_result = -ENOMEM;
    device_adds = device_dels = 0;
    EXPECT_EQ(cdev_device_add(&dev, &device), -ENOMEM);
    EXPECT_EQ(chrdev_open(&inode, &file), -ENXIO);

    cdev_init(&dev, &counting_fops);
    device_add_result = 0;
    ASSERT_EQ(cdev_device_add(&dev, &device), 0);
    EXPECT_EQ(dev.kobj.parent, &device.kobj);
    EXPECT_EQ(device_adds, 2);
    EXPECT_EQ(chrdev_open(&inode, &file), 0);
    cdev_put(inode.i_cdev);
    cd_forget(&inode);

    cdev_device_del(&dev, &device);
    EXPECT_EQ(device_dels, 1);
    EXPECT_EQ(chrdev_open(&inode, &file), -ENXIO);
    // The cdev gave back the reference it held on the device.
    EXPECT_EQ(kref_read(&device.kobj.kref), 1u);

    // A device without a number adds no cdev.
    struct device plain = {};
    struct cdev unused;
    cdev_init(&unused, &counting_fops);
    EXPECT_EQ(cdev_device_add(&unused, &plain), 0);
    EXPECT_EQ(unused.kobj.parent, nullptr);
    cdev_device_del(&unused, &plain);
    EXPECT_EQ(device_dels, 2);
}

} // namespace

// The device model, as far as the cdev pairing sees it.
int device_add(struct device *dev)
{
    device_adds++;
    return device_add_result;
}
void device_del(struct device *dev) { device_dels++; }

// What the registry borrows: a name copy, the seek of device files and
// the /proc/devices printer.
#include <norix/string.h>
#include <cstring>
ssize_t strscpy(char *dst, const char *src, size_t count)
{
    size_t len = strnlen(src, count - 1);
    memcpy(dst, src, len);
    dst[len] = 0;
    return len;
}
loff_t noop_llseek(struct file *file, loff_t offset, int whence) { return file->f_pos; }
void seq_printf(struct seq_file *m, const char *fmt, ...) {}
