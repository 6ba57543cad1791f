// %pd and %pD over hand-built dentries of /a/b/c; %pg over hand-built disks.
#include "fmt.h"
#include <norix/dcache.h>
#include <norix/genhd.h>

namespace {

struct DentryNames : ::testing::Test {
    struct dentry root{}, a{}, b{}, c{}, etc{};
    static void name(struct dentry *d, struct dentry *parent, const char *n)
    {
        d->d_parent = parent;
        d->d_name.name = (const unsigned char *)n;
        d->d_name.len = (u32)strlen(n);
    }
    void SetUp() override
    {
        name(&root, &root, "/");
        name(&a, &root, "a");
        name(&b, &a, "b");
        name(&c, &b, "c");
        name(&etc, &root, "etc");
    }
};

TEST_F(DentryNames, DepthsPrecisionAndFiles)
{
    EXPECT_EQ(fmt("%pd", &c), "c");
    EXPECT_EQ(fmt("%pd2", &c), "b/c");
    EXPECT_EQ(fmt("%pd3", &c), "a/b/c");
    EXPECT_EQ(fmt("%pd4", &c), "/a/b/c");
    EXPECT_EQ(fmt("%pd5", &c), "c"); // not a depth digit: depth 1
    EXPECT_EQ(fmt("%pd2", &etc), "/etc");
    EXPECT_EQ(fmt("%pd", &root), "/");
    EXPECT_EQ(fmt("%pd4", &root), "/");
    EXPECT_EQ(fmt("%.2pd", &c), "c");
    EXPECT_EQ(fmt("%.2pd3", &c), "a/");
    EXPECT_EQ(fmt("%6pd|%-6pd|", &c, &c), "     c|c     |");

    struct file f = {};
    f.f_path.dentry = &b;
    EXPECT_EQ(fmt("%pD2", &f), "a/b");
    EXPECT_EQ(fmt("%pD", (struct file *)nullptr), "(null)");
    EXPECT_EQ(fmt("%pd", (struct dentry *)nullptr), "(null)");
}

} // namespace

// %pg: a digit at the end of the disk name puts a 'p' before the number.
TEST(BlockDeviceNames, WholeDisksAndPartitions)
{
    struct gendisk sda = {}, mmc = {};
    strcpy(sda.disk_name, "sda");
    strcpy(mmc.disk_name, "mmcblk1");
    struct block_device sda0 = {}, sda1 = {}, mmc0 = {}, mmc2 = {};
    sda0.bd_disk = sda1.bd_disk = &sda;
    mmc0.bd_disk = mmc2.bd_disk = &mmc;
    sda1.bd_partno = 1;
    mmc2.bd_partno = 2;
    EXPECT_EQ(fmt("%pg", &sda0), "sda");
    EXPECT_EQ(fmt("%pg", &sda1), "sda1");
    EXPECT_EQ(fmt("%pg", &mmc0), "mmcblk1");
    EXPECT_EQ(fmt("%pg|", &mmc2), "mmcblk1p2|");
    EXPECT_EQ(fmt("%pg", (void *)nullptr), "(null)");
}
