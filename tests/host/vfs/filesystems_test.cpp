// The file-system type registry.
#include <gtest/gtest.h>
#include <host/layer.h>
#include <norix/fs.h>
#include <norix/seq_buf.h>
#include <string>

namespace {

TEST(Filesystems, RegistryLookupsAndListings)
{
    struct file_system_type sysfs_t = {}, ext4_t = {}, fuse_t = {}, dup_t = {};
    sysfs_t.name = "sysfs";
    ext4_t.name = "ext4";
    ext4_t.fs_flags = FS_REQUIRES_DEV;
    fuse_t.name = "fuse";
    fuse_t.fs_flags = FS_HAS_SUBTYPE;
    dup_t.name = "ext4";

    ASSERT_EQ(register_filesystem(&sysfs_t), 0);
    ASSERT_EQ(register_filesystem(&ext4_t), 0);
    EXPECT_EQ(register_filesystem(&dup_t), -EBUSY);
    EXPECT_EQ(register_filesystem(&ext4_t), -EBUSY); // already linked

    char buf[256];
    struct seq_buf s;
    seq_buf_init(&s, buf, sizeof(buf));
    filesystems_proc_show(&s);
    EXPECT_EQ(std::string(buf, seq_buf_used(&s)), "nodev\tsysfs\n\text4\n");

    EXPECT_EQ(fs_maxindex(), 2);
    EXPECT_EQ(fs_index("ext4"), 1);
    EXPECT_EQ(fs_index("ext"), -EINVAL);
    EXPECT_EQ(fs_type_by_index(2), nullptr);
    EXPECT_EQ(fs_type_by_index(0), &sysfs_t);

    EXPECT_EQ(get_fs_type("ext4"), &ext4_t);
    EXPECT_EQ(get_fs_type("ext"), nullptr);
    EXPECT_EQ(get_fs_type("ext4.foo"), nullptr);
    ASSERT_EQ(register_filesystem(&fuse_t), 0);
    EXPECT_EQ(get_fs_type("fuse.sshfs"), &fuse_t);

    char names[8];
    host_take_log();
    ext4_t.fs_flags = FS_REQUIRES_DEV;
    fuse_t.fs_flags |= FS_REQUIRES_DEV;
    EXPECT_EQ(list_bdev_fs_names(names, sizeof(names)), 1);
    EXPECT_STREQ(names, "ext4");
    EXPECT_NE(host_take_log().find("list_bdev_fs_names: truncating file system list"), std::string::npos);

    EXPECT_EQ(unregister_filesystem(&ext4_t), 0);
    EXPECT_EQ(unregister_filesystem(&ext4_t), -EINVAL);
    EXPECT_EQ(fs_index("fuse"), 1);
    EXPECT_EQ(unregister_filesystem(&sysfs_t), 0);
    EXPECT_EQ(unregister_filesystem(&fuse_t), 0);
    EXPECT_EQ(fs_maxindex(), 0);
}

} // namespace
