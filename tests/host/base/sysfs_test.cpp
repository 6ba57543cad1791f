// Sysfs files and groups on kobjects: the one-page rules of show and
// store, binary attribute bounds, visibility and modes of groups, and
// all-or-nothing group creation.
#include "base_env.h"
#include <norix/kobject.h>
#include <norix/sysfs.h>
#include <norix/kernfs.h>
#include <norix/fs.h>
#include <norix/uio.h>
#include <norix/gfp.h>

namespace {

struct kattr_state {
    ssize_t show_result = 0;
    int stores = 0;
} st;

ssize_t a_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    if (st.show_result > 0)
        memset(buf, 'x', (size_t)min_t(ssize_t, st.show_result, 4096));
    return st.show_result;
}

ssize_t a_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
    st.stores++;
    return (ssize_t)count;
}

struct kobj_attribute attr_a = __ATTR(a, 0644, a_show, a_store);
struct kobj_attribute attr_b = __ATTR(b, 0777, a_show, a_store);
struct kobj_attribute attr_hidden = __ATTR(hidden, 0444, a_show, nullptr);

umode_t hide_one(struct kobject *, struct attribute *attr, int)
{
    return attr == &attr_hidden.attr ? 0 : attr->mode;
}

struct attribute *group_attrs[] = { &attr_a.attr, &attr_b.attr, &attr_hidden.attr, nullptr };
const struct attribute_group named_group = { .name = "grp", .is_visible = hide_one, .attrs = group_attrs };
const struct attribute_group plain_group = { .attrs = group_attrs };

class SysfsTest : public BaseTest {
protected:
    struct kobject *kobj = nullptr;
    void SetUp() override
    {
        BaseTest::SetUp();
        kobj = kobject_create_and_add("sysfs-test", nullptr);
        ASSERT_NE(kobj, nullptr);
        st = {};
    }
    void TearDown() override
    {
        kobject_put(kobj);
        BaseTest::TearDown();
    }
    struct kernfs_node *node(const char *path) { return kernfs_walk_and_get_ns(kobj->sd, path, nullptr); }
};

// Opens the node as the VFS would and reads or writes through kernfs.
ssize_t file_io(struct kernfs_node *kn, bool write, char *buf, size_t len, loff_t pos = 0)
{
    struct inode inode = {};
    struct file file = {};
    inode.i_private = kn;
    inode.i_mode = kn->mode;
    file.f_mode = write ? FMODE_WRITE : FMODE_READ;
    int err = kernfs_file_fops.open(&inode, &file);
    if (err)
        return err;
    struct kiocb kiocb = {};
    struct kvec iov = { buf, len };
    struct iov_iter iter;
    kiocb.ki_filp = &file;
    kiocb.ki_pos = pos;
    iov_iter_kvec(&iter, write ? ITER_SOURCE : ITER_DEST, &iov, 1, len);
    ssize_t n = write ? kernfs_file_fops.write_iter(&kiocb, &iter) : kernfs_file_fops.read_iter(&kiocb, &iter);
    kernfs_file_fops.release(&inode, &file);
    return n;
}

TEST_F(SysfsTest, EmitRules)
{
    char *page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
    char unaligned[64];
    unsigned long warns = host_warn_count();
    EXPECT_EQ(sysfs_emit(nullptr, "x"), 0);
    EXPECT_EQ(sysfs_emit(unaligned + 1, "x"), 0);
    EXPECT_EQ(sysfs_emit_at(page, 4096, "x"), 0);
    EXPECT_EQ(sysfs_emit_at(page, -1, "x"), 0);
    EXPECT_EQ(host_warn_count(), warns + 4);
    std::string big(5000, 'y');
    EXPECT_EQ(sysfs_emit(page, "%s", big.c_str()), 4095);
    EXPECT_EQ(sysfs_emit_at(page, 4000, "%s", big.c_str()), 95);
    free_page(reinterpret_cast<unsigned long>(page));
}

TEST_F(SysfsTest, ShowIsOnePageAndStoreSeesData)
{
    ASSERT_EQ(sysfs_create_file(kobj, &attr_a.attr), 0);
    struct kernfs_node *kn = node("a");
    ASSERT_NE(kn, nullptr);
    EXPECT_EQ(kn->attr.size, 4096);

    static char buf[8192];
    st.show_result = 5000;
    EXPECT_EQ(file_io(kn, false, buf, sizeof(buf)), 4095);
    EXPECT_NE(base_log().find("fill_read_buffer: "), std::string::npos);

    st.show_result = 10;
    EXPECT_EQ(file_io(kn, false, buf, sizeof(buf), 4), 6);

    // A zero-length write never reaches store; a long one is cut to a page.
    EXPECT_EQ(file_io(kn, true, buf, 0), 0);
    EXPECT_EQ(st.stores, 0);
    memset(buf, 'z', sizeof(buf));
    EXPECT_EQ(file_io(kn, true, buf, sizeof(buf)), 4096);
    EXPECT_EQ(st.stores, 1);

    EXPECT_EQ(sysfs_create_file(kobj, &attr_a.attr), -EEXIST);
    EXPECT_NE(base_log().find("sysfs: cannot create duplicate filename '/sysfs-test/a'"), std::string::npos);
    kernfs_put(kn);
}

ssize_t bin_read(struct file *, struct kobject *, const struct bin_attribute *, char *buf, loff_t off, size_t count)
{
    memset(buf, 'b', count);
    return (ssize_t)count;
}

TEST_F(SysfsTest, BinaryBounds)
{
    static const struct bin_attribute battr = { .attr = { .name = "blob", .mode = 0644 }, .size = 100,
                                                .read = bin_read, .write = bin_read };
    ASSERT_EQ(sysfs_create_bin_file(kobj, &battr), 0);
    struct kernfs_node *kn = node("blob");
    char buf[64];
    EXPECT_EQ(file_io(kn, false, buf, 50, 80), 20);
    EXPECT_EQ(file_io(kn, false, buf, 50, 100), 0);
    // Past the size a write is too big; before it, it is cut to fit.
    EXPECT_EQ(file_io(kn, true, buf, 10, 100), -EFBIG);
    EXPECT_EQ(file_io(kn, true, buf, 10, 95), 5);
    kernfs_put(kn);
}

TEST_F(SysfsTest, GroupsFilterAndFixModes)
{
    ASSERT_EQ(sysfs_create_group(kobj, &named_group), 0);
    EXPECT_NE(base_log().find("Attribute b: Invalid permissions 0777"), std::string::npos);
    struct kernfs_node *b = node("grp/b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->mode & 0777, 0664);
    kernfs_put(b);
    EXPECT_EQ(node("grp/hidden"), nullptr);

    EXPECT_EQ(sysfs_create_group(kobj, &named_group), -EEXIST);
    sysfs_remove_group(kobj, &named_group);
    EXPECT_EQ(node("grp"), nullptr);
    sysfs_remove_group(kobj, &named_group);
    EXPECT_NE(base_log().find("sysfs group 'grp' not found for kobject 'sysfs-test'"), std::string::npos);
}

TEST_F(SysfsTest, FailingGroupsLeaveNone)
{
    // The third group collides with the first: none of the three stays.
    static const struct attribute_group second = { .name = "two", .attrs = group_attrs };
    static const struct attribute_group *groups[] = { &plain_group, &second, &plain_group, nullptr };
    EXPECT_EQ(sysfs_create_groups(kobj, groups), -EEXIST);
    EXPECT_EQ(node("a"), nullptr);
    EXPECT_EQ(node("two"), nullptr);
}

} // namespace
