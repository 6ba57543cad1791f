// The /proc entry tree through its creation, listing and removal calls.
#include <gtest/gtest.h>
#include <host/layer.h>
#include <asm/uaccess.h>
#include "../../../fs/proc/internal.h"
#include <norix/string.h>
#include <string>
#include <vector>

static int show_nothing(struct seq_file *m, void *v) { return 0; }

static struct proc_dir_entry *file_in(struct proc_dir_entry *dir, const char *name)
{
    return proc_create_single(name, 0, dir, show_nothing);
}

struct Listing {
    struct dir_context ctx;
    std::vector<std::string> names;
    int budget; // names taken per call
};

static bool take(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned type)
{
    auto *l = container_of(ctx, Listing, ctx);
    if (l->budget-- <= 0)
        return false;
    l->names.emplace_back(name, (size_t)len);
    return true;
}

// Lists `dir` one name per call, as a caller with a tiny buffer would.
static std::vector<std::string> list_one_at_a_time(struct proc_dir_entry *dir)
{
    struct dentry parent {};
    struct inode parent_inode {}, dir_inode {};
    struct dentry self {};
    parent.d_inode = &parent_inode;
    self.d_parent = &parent;
    self.d_inode = &dir_inode;
    struct file f {};
    f.f_path.dentry = &self;
    f.f_inode = &dir_inode;

    Listing l{};
    l.ctx.actor = take;
    for (int calls = 0; calls < 100; calls++) {
        l.budget = 1;
        if (proc_readdir_de(&f, &l.ctx, dir) == 1)
            break;
    }
    return l.names;
}

TEST(ProcEntryTree, NameRules)
{
    host_take_log();
    struct proc_dir_entry *dir = proc_mkdir("rules", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string long_name(255, 'n');
    struct {
        const char *name;
        struct proc_dir_entry *parent;
        bool created;
        const char *warning;
    } cases[] = {
        { "missing/child", nullptr, false, "name 'missing/child'" },
        { "rules", nullptr, false, "proc_dir_entry '/proc/rules' already registered" },
        { "123", nullptr, false, "create '/proc/123' by hand" },
        { "0123", nullptr, true, nullptr },
        { "123", dir, true, nullptr },
        { "rules/456", nullptr, true, nullptr },
        { ".", dir, false, "name '.'" },
        { "..", dir, false, "name '..'" },
        { "", dir, false, "name len 0" },
        { long_name.c_str(), dir, true, nullptr },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct proc_dir_entry *e = file_in(c.parent, c.name);
        EXPECT_EQ(e != nullptr, c.created);
        std::string log = host_take_log();
        if (c.warning)
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }
    std::string too_long(256, 'n');
    EXPECT_EQ(file_in(dir, too_long.c_str()), nullptr);
    EXPECT_NE(host_take_log().find("name len 256"), std::string::npos);

    // Names under 16 characters live in the entry.
    struct proc_dir_entry *short_one = file_in(dir, "fifteen-chars-x");
    struct proc_dir_entry *long_one = file_in(dir, "sixteen-chars-xx");
    ASSERT_TRUE(short_one && long_one);
    EXPECT_EQ(short_one->name, short_one->inline_name);
    EXPECT_NE(long_one->name, long_one->inline_name);
    EXPECT_STREQ(long_one->name, "sixteen-chars-xx");

    EXPECT_EQ(remove_proc_subtree("rules", nullptr), 0);
    remove_proc_entry("0123", nullptr);
    EXPECT_EQ(host_take_log(), "");
}

TEST(ProcEntryTree, MountPointStaysEmpty)
{
    host_take_log();
    ASSERT_NE(proc_mkdir("mp", nullptr), nullptr);
    struct proc_dir_entry *mp = proc_create_mount_point("mp/nfsd");
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(file_in(nullptr, "mp/nfsd/x"), nullptr);
    EXPECT_NE(host_take_log().find("attempt to add to permanently empty directory"), std::string::npos);
    EXPECT_EQ(remove_proc_subtree("mp", nullptr), 0);
}

TEST(ProcEntryTree, LinkCountsAndOrder)
{
    struct proc_dir_entry *dir = proc_mkdir("order", nullptr);
    ASSERT_NE(dir, nullptr);
    for (const char *name : { "mounts", "fs", "bus", "b", "zz" })
        ASSERT_NE(file_in(dir, name), nullptr);
    struct proc_dir_entry *sub = proc_mkdir("order/sub", nullptr);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(dir->nlink, 2u + 6u);

    // By length, then bytes; each name once although every call takes one.
    std::vector<std::string> want = { ".", "..", "b", "fs", "zz", "bus", "sub", "mounts" };
    EXPECT_EQ(list_one_at_a_time(dir), want);

    remove_proc_entry("zz", dir);
    EXPECT_EQ(dir->nlink, 8u); // files do not count down
    remove_proc_entry("sub", dir);
    EXPECT_EQ(dir->nlink, 7u);
    EXPECT_EQ(remove_proc_subtree("order", nullptr), 0);
    EXPECT_EQ(remove_proc_subtree("order", nullptr), -ENOENT);
}

TEST(ProcEntryTree, InodeNumbersAreReused)
{
    struct proc_dir_entry *a = file_in(nullptr, "inum-a");
    ASSERT_NE(a, nullptr);
    unsigned int first = a->low_ino;
    EXPECT_GE(first, 0xF0000000u);
    remove_proc_entry("inum-a", nullptr);
    struct proc_dir_entry *b = file_in(nullptr, "inum-b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->low_ino, first);
    remove_proc_entry("inum-b", nullptr);
}

TEST(ProcEntryTree, PermanentEntriesStay)
{
    host_take_log();
    static const struct proc_ops permanent = { .proc_flags = PROC_ENTRY_PERMANENT };
    ASSERT_NE(proc_create("keep", 0, nullptr, &permanent), nullptr);
    remove_proc_entry("keep", nullptr);
    std::string log = host_take_log();
    EXPECT_NE(log.find("removing permanent /proc entry 'keep'"), std::string::npos);
    EXPECT_EQ(remove_proc_subtree("keep", nullptr), -EINVAL);
    // Still there: a second one is a duplicate.
    EXPECT_EQ(proc_create("keep", 0, nullptr, &permanent), nullptr);
    host_take_log();
}

TEST(ProcEntryTree, FileModes)
{
    struct {
        umode_t mode;
        umode_t result; // 0: refused
    } cases[] = {
        { 0, S_IFREG | 0444 }, { S_IFREG, S_IFREG | 0444 }, { 0600, S_IFREG | 0600 }, { S_IFDIR | 0555, 0 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.mode);
        struct proc_dir_entry *e = proc_create_single("mode", c.mode, nullptr, show_nothing);
        EXPECT_EQ(e ? e->mode : 0, c.result);
        if (e)
            remove_proc_entry("mode", nullptr);
    }
    host_take_log();
    struct proc_dir_entry *d = proc_mkdir_mode("dirmode", 0, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->mode, S_IFDIR | 0555);
    struct proc_dir_entry *l = proc_symlink("link", nullptr, "self/mounts");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->mode, S_IFLNK | 0777);
    EXPECT_EQ(l->size, 11);
    remove_proc_entry("dirmode", nullptr);
    remove_proc_entry("link", nullptr);
}

static int write_calls;
static int record_write(struct file *file, char *text, size_t size)
{
    write_calls++;
    EXPECT_EQ(text[size], '\0');
    return 0;
}

TEST(ProcEntryTree, SimpleWriteSizes)
{
    struct proc_dir_entry *e = file_in(nullptr, "writable");
    ASSERT_NE(e, nullptr);
    // The entry is found through the inode's /proc part.
    struct proc_inode pi {};
    pi.pde = e;
    struct file f {};
    f.f_inode = &pi.vfs_inode;
    static char text[4096];
    const unsigned long user = 0x10000;
    host_user_map(user, text, sizeof(text));
    loff_t pos = 0;
    EXPECT_EQ(proc_simple_write(&f, (const char *)user, 10, &pos), -EACCES);
    e->write = record_write;
    EXPECT_EQ(proc_simple_write(&f, (const char *)user, 0, &pos), -EINVAL);
    EXPECT_EQ(proc_simple_write(&f, (const char *)user, 4096, &pos), -EINVAL);
    EXPECT_EQ(proc_simple_write(&f, (const char *)user, 4095, &pos), 4095);
    EXPECT_EQ(write_calls, 1);
    host_user_unmap_all();
    remove_proc_entry("writable", nullptr);
}

TEST(ProcNameToInt, Table)
{
    struct {
        const char *name;
        unsigned int value;
    } cases[] = {
        { "0", 0 },           { "1", 1 },       { "32768", 32768 },   { "0123", ~0U },
        { "", ~0U },          { "12a", ~0U },   { "4294967279", 4294967279U },
        { "4294967280", ~0U }, { "99999999999", ~0U }, { "-1", ~0U },
    };
    for (auto &c : cases) {
        struct qstr q = QSTR_INIT(c.name, (unsigned int)strlen(c.name));
        EXPECT_EQ(name_to_int(&q), c.value) << c.name;
    }
}
