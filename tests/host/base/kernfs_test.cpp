// Kernfs trees without a super block: names and their order, namespace
// and removal rules, deactivated roots, removal that waits for active
// references, and open files whose node goes away.
#include "base_env.h"
#include <norix/kernfs.h>
#include <norix/fs.h>
#include <norix/uio.h>
#include <atomic>
#include <thread>
#include <chrono>

namespace {

class KernfsTest : public BaseTest {
protected:
    struct kernfs_root *root = nullptr;
    struct kernfs_node *top = nullptr;

    void make_root(unsigned flags = 0)
    {
        root = kernfs_create_root(nullptr, flags, nullptr);
        ASSERT_FALSE(IS_ERR(root));
        top = kernfs_root_to_node(root);
    }
    void TearDown() override
    {
        if (root)
            kernfs_destroy_root(root);
        host_rcu_flush();
        BaseTest::TearDown();
    }
    struct kernfs_node *mkdir(struct kernfs_node *parent, const char *name, const void *ns = nullptr)
    {
        return kernfs_create_dir_ns(parent, name, 0755, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, nullptr, ns);
    }
};

TEST_F(KernfsTest, NameHashAvoidsReservedPositions)
{
    // Every hash lies in 2 .. 0x7ffffffe: 0, 1 and 0x7fffffff are the
    // reading positions of ".", ".." and the end.
    for (int i = 0; i < 20000; i++) {
        char name[16];
        snprintf(name, sizeof(name), "n%d", i);
        unsigned int h = kernfs_name_hash(name, nullptr);
        ASSERT_GE(h, 2u);
        ASSERT_LE(h, 0x7ffffffeu);
    }
    // A tag changes the hash.
    EXPECT_NE(kernfs_name_hash("a", nullptr), kernfs_name_hash("a", (const void *)0x1000));
}

TEST_F(KernfsTest, AddRules)
{
    make_root();
    struct kernfs_node *d = mkdir(top, "d");
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(PTR_ERR(mkdir(top, "d")), -EEXIST);

    unsigned long warns = host_warn_count();
    EXPECT_EQ(PTR_ERR(mkdir(top, "tagged", (const void *)0x10)), -EINVAL);
    EXPECT_GT(host_warn_count(), warns);
    EXPECT_NE(host_take_log().find("kernfs: ns invalid in '' for 'tagged'"), std::string::npos);

    struct kernfs_node *empty = kernfs_create_empty_dir(top, "mnt");
    ASSERT_FALSE(IS_ERR(empty));
    EXPECT_EQ(PTR_ERR(mkdir(empty, "x")), -ENOENT);

    // Lookup finds by name; a file cannot hold children.
    struct kernfs_node *found = kernfs_find_and_get(top, "d");
    EXPECT_EQ(found, d);
    kernfs_put(found);
    EXPECT_EQ(kernfs_find_and_get(top, "nope"), nullptr);
}

TEST_F(KernfsTest, AllocationFailureLeavesNothing)
{
    make_root();
    long before = host_live_allocs();
    for (long n = 0; n < 4; n++) {
        host_fail_alloc_after(n);
        struct kernfs_node *kn = mkdir(top, "d");
        host_fail_alloc_after(-1);
        if (!IS_ERR(kn)) {
            kernfs_remove(kn);
            continue;
        }
        EXPECT_EQ(PTR_ERR(kn), -ENOMEM);
        EXPECT_EQ(kernfs_find_and_get(top, "d"), nullptr);
    }
    host_rcu_flush();
    EXPECT_EQ(host_live_allocs(), before);
}

TEST_F(KernfsTest, DeactivatedRootHidesUntilActivated)
{
    make_root(KERNFS_ROOT_CREATE_DEACTIVATED);
    struct kernfs_node *d = mkdir(top, "d");
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(kernfs_get_active(d), nullptr);
    kernfs_activate(top);
    EXPECT_EQ(kernfs_get_active(d), d);
    kernfs_put_active(d);
}

TEST_F(KernfsTest, RemovalWaitsForActiveReferences)
{
    make_root();
    struct kernfs_node *d = mkdir(top, "d");
    ASSERT_FALSE(IS_ERR(d));
    ASSERT_EQ(kernfs_get_active(d), d);

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        kernfs_remove(d);
        removed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Still inside the callback: the removal cannot have finished, and
    // no new active reference can be taken.
    EXPECT_FALSE(removed);
    EXPECT_EQ(kernfs_get_active(d), nullptr);
    kernfs_put_active(d);
    remover.join();
    EXPECT_TRUE(removed);
    EXPECT_EQ(kernfs_find_and_get(top, "d"), nullptr);
    // Removing again does nothing.
    EXPECT_EQ(kernfs_remove_by_name_ns(top, "d", nullptr), -ENOENT);
}

TEST_F(KernfsTest, PathsAndLinks)
{
    make_root();
    struct kernfs_node *a = mkdir(top, "a");
    struct kernfs_node *b = mkdir(a, "b");
    struct kernfs_node *c = mkdir(top, "c");
    char buf[64];
    EXPECT_EQ(kernfs_path(b, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "/a/b");
    kernfs_path_from_node(b, c, buf, sizeof(buf));
    EXPECT_STREQ(buf, "/../a/b");

    struct kernfs_node *l = kernfs_create_link(c, "to-b", b);
    ASSERT_FALSE(IS_ERR(l));
    EXPECT_EQ(l->symlink.target_kn, b);
    struct kernfs_node *w = kernfs_walk_and_get_ns(top, "a/b", nullptr);
    EXPECT_EQ(w, b);
    kernfs_put(w);
    EXPECT_EQ(kernfs_rename_ns(b, c, "moved", nullptr), 0);
    EXPECT_EQ(kernfs_find_and_get(a, "b"), nullptr);
    w = kernfs_find_and_get(c, "moved");
    EXPECT_EQ(w, b);
    kernfs_put(w);
}

struct file_state {
    int reads = 0;
    int releases = 0;
    std::atomic<bool> in_read{false};
    std::atomic<bool> may_leave{false};
};
file_state fs;

ssize_t test_read(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off)
{
    fs.reads++;
    fs.in_read = true;
    while (!fs.may_leave)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fs.in_read = false;
    memcpy(buf, "hello\n", 6);
    return off ? 0 : 6;
}

void test_release(struct kernfs_open_file *of) { fs.releases++; }

const struct kernfs_ops test_ops = { .release = test_release, .read = test_read };

ssize_t read_file(struct file *f, char *buf, size_t len)
{
    struct kiocb kiocb = {};
    struct kvec iov = { buf, len };
    struct iov_iter iter;
    kiocb.ki_filp = f;
    iov_iter_kvec(&iter, ITER_DEST, &iov, 1, len);
    return kernfs_file_fops.read_iter(&kiocb, &iter);
}

TEST_F(KernfsTest, RemovalDrainsOpenFiles)
{
    make_root();
    fs.reads = 0;
    fs.releases = 0;
    fs.in_read = false;
    fs.may_leave = false;
    struct kernfs_node *kn = __kernfs_create_file(top, "f", 0444, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 4096, &test_ops,
                                                  nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(kn));
    // The inode's reference, as the VFS side holds it.
    kernfs_get(kn);
    struct inode inode = {};
    struct file file = {};
    inode.i_private = kn;
    inode.i_mode = S_IFREG | 0444;
    file.f_mode = FMODE_READ;
    ASSERT_EQ(kernfs_file_fops.open(&inode, &file), 0);

    char buf[16];
    std::thread reader([&] { EXPECT_EQ(read_file(&file, buf, sizeof(buf)), 6); });
    while (!fs.in_read)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        kernfs_remove(kn);
        removed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(removed);
    fs.may_leave = true;
    reader.join();
    remover.join();
    // Removal released the open file for its owner; reads now fail.
    EXPECT_EQ(fs.releases, 1);
    EXPECT_EQ(read_file(&file, buf, sizeof(buf)), -ENODEV);
    kernfs_file_fops.release(&inode, &file);
    EXPECT_EQ(fs.releases, 1);
    kernfs_put(kn);
}

} // namespace
