// The "root=" forms resolved against a small set of registered disks and
// partitions: device names, numbers, PARTUUID with its offset, PARTLABEL,
// the malformed texts, and the partition listing shown when no root mounts.
#include <gtest/gtest.h>
#include <norix/blkdev.h>
#include <norix/device/class.h>
#include <norix/device/driver.h>
#include <norix/slab.h>
#include <norix/sprintf.h>
#include <host/layer.h>
#include <memory>
#include <string>
#include <vector>

// ---- a block class holding the test's devices, in registration order ----

const struct class_ block_class = {};
const struct device_type disk_type = {};
const struct device_type part_type = {};

namespace {
std::vector<struct device *> class_devices;
std::string kernel_log;

std::string take_log()
{
    std::string s;
    s.swap(kernel_log);
    return s;
}
} // namespace

// Messages formatted by the kernel's own vsnprintf (for %pg).
int vprintk(const char *fmt, va_list args)
{
    char buf[512];
    int n = vsnprintf(buf, sizeof(buf), fmt, args);
    kernel_log += buf;
    return n;
}

void class_dev_iter_init(struct class_dev_iter *iter, const struct class_ *cls, const struct device *start,
                         const struct device_type *type)
{
    *iter = {};
    iter->type = type;
    iter->sp = nullptr; // position, counted from 1
}

struct device *class_dev_iter_next(struct class_dev_iter *iter)
{
    auto pos = reinterpret_cast<uintptr_t>(iter->sp);
    while (pos < class_devices.size()) {
        struct device *dev = class_devices[pos++];
        iter->sp = reinterpret_cast<struct subsys_private *>(pos);
        if (!iter->type || iter->type == dev->type)
            return dev;
    }
    return nullptr;
}

void class_dev_iter_exit(struct class_dev_iter *iter) {}

namespace {
int held_references;
}

struct device *class_find_device(const struct class_ *cls, const struct device *start, const void *data,
                                 int (*match)(struct device *, const void *))
{
    for (struct device *dev : class_devices) {
        if (match(dev, data)) {
            held_references++;
            return dev;
        }
    }
    return nullptr;
}

void put_device(struct device *dev) { held_references--; }

dev_t part_devt(struct gendisk *disk, u8 partno)
{
    auto *part = static_cast<struct block_device *>(xa_load(&disk->part_tbl, partno));
    return part ? part->bd_dev : 0;
}

namespace {

struct FakeDisk {
    struct gendisk disk{};
    std::vector<std::unique_ptr<struct block_device>> parts;
    std::vector<std::unique_ptr<struct partition_meta_info>> infos;
    std::vector<std::string> names;

    FakeDisk(const char *name, unsigned major, unsigned first_minor, int minors, sector_t sectors)
    {
        strcpy(disk.disk_name, name);
        disk.major = (int)major;
        disk.first_minor = (int)first_minor;
        disk.minors = minors;
        xa_init(&disk.part_tbl);
        names.reserve(64);
        disk.part0 = add(0, MKDEV(major, first_minor), sectors, name, nullptr, nullptr);
        disk.part0->bd_device.type = &disk_type;
    }
    ~FakeDisk() { xa_destroy(&disk.part_tbl); }

    struct block_device *add(u8 partno, dev_t devt, sector_t sectors, const std::string &name, const char *uuid,
                             const char *label)
    {
        auto bdev = std::make_unique<struct block_device>();
        bdev->bd_partno = partno;
        bdev->bd_dev = devt;
        bdev->bd_nr_sectors = sectors;
        bdev->bd_disk = &disk;
        names.push_back(name);
        bdev->bd_device.init_name = names.back().c_str();
        bdev->bd_device.devt = devt;
        bdev->bd_device.type = &part_type;
        if (uuid || label) {
            auto info = std::make_unique<struct partition_meta_info>();
            if (uuid)
                strscpy(info->uuid, uuid, sizeof(info->uuid));
            if (label)
                strscpy(reinterpret_cast<char *>(info->volname), label, sizeof(info->volname));
            bdev->bd_meta_info = info.get();
            infos.push_back(std::move(info));
        }
        xa_store(&disk.part_tbl, partno, bdev.get(), GFP_KERNEL);
        class_devices.push_back(&bdev->bd_device);
        parts.push_back(std::move(bdev));
        return parts.back().get();
    }

    // A partition with the disk's next minor numbers.
    struct block_device *part(u8 partno, sector_t sectors, const char *uuid = nullptr, const char *label = nullptr)
    {
        std::string name = disk.disk_name;
        if (isdigit((unsigned char)name.back()))
            name += 'p';
        name += std::to_string(partno);
        return add(partno, MKDEV(disk.major, disk.first_minor + partno), sectors, name, uuid, label);
    }
};

struct XarrayReady {
    XarrayReady()
    {
        static bool done = (radix_tree_init(), true);
        (void)done;
    }
};

class EarlyLookup : public ::testing::Test {
protected:
    XarrayReady xarray_ready;
    FakeDisk vda{ "vda", 254, 0, 16, 8192 };
    FakeDisk mmc{ "mmcblk0", 179, 0, 8, 4096 };
    FakeDisk big{ "nvme0n1", 259, 0, 1, 2048 }; // partitions on extended minors

    void SetUp() override
    {
        vda.part(1, 2048, "4e6f7269-01");
        vda.part(2, 2048, "4e6f7269-02");
        vda.part(3, 0, "4e6f7269-03"); // empty: not listed
        mmc.part(1, 1024, "0a1b2c3d-0000-4000-8000-00000000aaaa", "boot");
        mmc.part(2, 2048, "0a1b2c3d-0000-4000-8000-00000000bbbb", "rootfs");
        big.add(1, MKDEV(259, 1), 1024, "nvme0n1p1", nullptr, nullptr);
        take_log();
    }
    void TearDown() override
    {
        class_devices.clear();
        EXPECT_EQ(held_references, 0) << "a found device was not released";
    }

    // The result and, when 0, the device number as "major:minor".
    std::string lookup(const char *text)
    {
        dev_t devt = 0xdeadbeef;
        int ret = early_lookup_bdev(text, &devt);
        if (ret)
            return std::to_string(ret);
        return std::to_string(MAJOR(devt)) + ":" + std::to_string(MINOR(devt));
    }
};

TEST_F(EarlyLookup, EachFormResolves)
{
    const struct {
        const char *text;
        const char *want;
    } cases[] = {
        { "/dev/vda", "254:0" },
        { "/dev/vda1", "254:1" },
        // Below the reserved minors: named before the partition exists.
        { "/dev/vda9", "254:9" },
        { "/dev/mmcblk0", "179:0" },
        { "/dev/mmcblk0p2", "179:2" },
        // Beyond the reserved minors only a registered partition counts.
        { "/dev/nvme0n1p1", "259:1" },
        { "/dev/nvme0n1p2", "-19" },
        { "/dev/vda0", "-19" },
        { "/dev/vda01", "-19" },
        { "/dev/", "-19" },
        { "/dev/123", "-19" },
        { "/dev/sdz", "-19" },
        { "/dev/abcdefghijklmnopqrstuvwxyz012345", "-22" },
        { "179:2", "179:2" },
        { "179:2:7", "179:2" },
        { "4096:0", "-22" },
        { "0:1048576", "-22" },
        { "179:2x", "-22" },
        { "b302", "179:2" },
        { "801", "8:1" },
        { "b302x", "-22" },
        { "fe00", "254:0" },
        // Minor bits 8-19 sit above the major in the old encoding.
        { "100fe01", "254:4097" },
        { "PARTLABEL=rootfs", "179:2" },
        { "PARTLABEL=RootFS", "-19" },
        { "PARTLABEL=rootfs2", "-19" },
    };
    for (const auto &c : cases)
        EXPECT_EQ(lookup(c.text), c.want) << c.text;
    EXPECT_EQ(take_log(), "");
}

TEST_F(EarlyLookup, PartuuidMatchesAndOffsets)
{
    const struct {
        const char *text;
        const char *want;
    } cases[] = {
        { "PARTUUID=4e6f7269-01", "254:1" },
        { "PARTUUID=4E6F7269-02", "254:2" },
        // A leading part selects the first device, in class order, that
        // begins with it.
        { "PARTUUID=4e6f7269", "254:1" },
        { "PARTUUID=0a1b2c3d-0000-4000-8000-00000000BBBB", "179:2" },
        { "PARTUUID=4e6f7269-02/PARTNROFF=1", "254:3" },
        { "PARTUUID=4e6f7269-02/PARTNROFF=-1", "254:1" },
        { "PARTUUID=0a1b2c3d-0000-4000-8000-00000000aaaa/PARTNROFF=1", "179:2" },
        // No partition at the offset: nothing to mount, so no success.
        { "PARTUUID=4e6f7269-02/PARTNROFF=5", "-19" },
        { "PARTUUID=4e6f7269-01/PARTNROFF=-2", "-19" },
        { "PARTUUID=4e6f7269-01/PARTNROFF=1000", "-19" },
        { "PARTUUID=12345678-01", "-19" },
        // Longer than every stored UUID.
        { "PARTUUID=4e6f7269-01-and-more-than-thirty-six-characters", "-19" },
    };
    for (const auto &c : cases)
        EXPECT_EQ(lookup(c.text), c.want) << c.text;
    EXPECT_EQ(take_log(), "");
}

TEST_F(EarlyLookup, MalformedPartuuidIsReported)
{
    for (const char *text : { "PARTUUID=", "PARTUUID=/PARTNROFF=1", "PARTUUID=4e6f7269-01/PARTNROFF=1x",
                              "PARTUUID=4e6f7269-01/foo", "PARTUUID=4e6f7269-01/PARTNROFF=", "PARTUUID=4e6f7269-01/" }) {
        EXPECT_EQ(lookup(text), "-22") << text;
        std::string log = take_log();
        EXPECT_NE(log.find("VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%d]\n"),
                  std::string::npos)
            << text << ": " << log;
    }
}

TEST_F(EarlyLookup, ListingShowsDisksWithTheirPartitions)
{
    struct device_driver drv = {};
    drv.name = "virtio_blk";
    struct device parent = {};
    parent.driver = &drv;
    vda.disk.part0->bd_device.parent = &parent;

    FakeDisk empty{ "vdb", 254, 16, 16, 0 };
    FakeDisk hidden{ "vdc", 254, 32, 16, 100 };
    hidden.disk.flags = GENHD_FL_HIDDEN;
    take_log();

    printk_all_partitions();
    std::string log = take_log();
    // Level markers are not part of the lines.
    std::string text;
    for (size_t i = 0; i < log.size(); i++) {
        if (log[i] == '\001' && i + 1 < log.size())
            i++;
        else
            text += log[i];
    }
    EXPECT_EQ(text, "fe00            4096 vda  driver: virtio_blk\n"
                    "  fe01            1024 vda1 4e6f7269-01\n"
                    "  fe02            1024 vda2 4e6f7269-02\n"
                    "b300            2048 mmcblk0  (driver?)\n"
                    "  b301             512 mmcblk0p1 0a1b2c3d-0000-4000-8000-00000000aaaa\n"
                    "  b302            1024 mmcblk0p2 0a1b2c3d-0000-4000-8000-00000000bbbb\n"
                    "103:00000       1024 nvme0n1  (driver?)\n"
                    "  103:00001        512 nvme0n1p1 \n");
}

} // namespace
