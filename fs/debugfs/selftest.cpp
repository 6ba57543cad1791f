// Boot self-check of the debug file system's value files, only with
// "debugfs_selftest" on the command line: a directory "selftest" with one
// file of each kind, for user space to read and write, and the refusals of
// creation checked here.
#include "internal.h"
#include <norix/debugfs.h>
#include <norix/init.h>
#include <norix/dcache.h>
#include <norix/printk.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/err.h>

static bool debugfs_selftest_enabled;

static int __init early_debugfs_selftest(char *arg)
{
    debugfs_selftest_enabled = true;
    return 0;
}
early_param("debugfs_selftest", early_debugfs_selftest);

static u8 selftest_u8;
static u32 selftest_u32;
static u32 selftest_x32 = 0xbeef;
static atomic_t selftest_atomic = ATOMIC_INIT(-5);
static bool selftest_bool;
static char *selftest_str;
static u32 selftest_array_data[] = {1, 22, 333};
static struct debugfs_u32_array selftest_array = {selftest_array_data, 3};
static u32 selftest_empty_data[1];
static struct debugfs_u32_array selftest_empty = {selftest_empty_data, 0};
static char selftest_blob_data[] = "blob\n";
static struct debugfs_blob_wrapper selftest_blob = {selftest_blob_data, sizeof(selftest_blob_data) - 1};

static int __init debugfs_selftest(void)
{
    if (!debugfs_selftest_enabled)
        return 0;

    struct dentry *dir = debugfs_create_dir("selftest", nullptr);
    if (IS_ERR(dir)) {
        pr_err("debugfs_selftest: no directory (%ld)\n", PTR_ERR(dir));
        return 0;
    }
    selftest_str = kstrdup("abc", GFP_KERNEL);
    debugfs_create_u8("u8", 0644, dir, &selftest_u8);
    debugfs_create_u32("u32", 0644, dir, &selftest_u32);
    debugfs_create_u32("u32_ro", 0444, dir, &selftest_u32);
    debugfs_create_u32("u32_wo", 0200, dir, &selftest_u32);
    debugfs_create_x32("x32", 0644, dir, &selftest_x32);
    debugfs_create_atomic_t("atomic", 0644, dir, &selftest_atomic);
    debugfs_create_bool("bool", 0644, dir, &selftest_bool);
    debugfs_create_str("str", 0644, dir, &selftest_str);
    debugfs_create_u32_array("array", 0444, dir, &selftest_array);
    debugfs_create_u32_array("empty", 0444, dir, &selftest_empty);
    struct dentry *blob = debugfs_create_blob("blob", 0644, dir, &selftest_blob);

    int fail = 0;
    // A second file of one name is refused; the first stays.
    struct dentry *dup = debugfs_create_file("u8", 0644, dir, nullptr, nullptr);
    if (PTR_ERR(dup) != -EEXIST)
        fail = 1;
    // A gone parent takes no new entries, and removal of nothing is nothing.
    // The directory is still held when it is removed.
    struct dentry *gone = dget(debugfs_create_dir("gone", dir));
    debugfs_remove(gone);
    if (!fail && PTR_ERR(debugfs_create_file("late", 0444, gone, nullptr, nullptr)) != -ENOENT)
        fail = 2;
    dput(gone);
    debugfs_remove(nullptr);
    debugfs_remove(static_cast<struct dentry *>(ERR_PTR(-ENOENT)));
    // A blob keeps only its read bits; lookup finds what is there.
    if (!fail && (IS_ERR(blob) || (d_inode(blob)->i_mode & 07777) != 0444))
        fail = 3;
    struct dentry *found = debugfs_lookup("bool", dir);
    if (!fail && !found)
        fail = 4;
    dput(found);
    if (!fail && debugfs_lookup("missing", dir))
        fail = 5;

    if (fail)
        pr_err("debugfs_selftest: check %d failed\n", fail);
    else
        pr_info("debugfs_selftest: passed\n");
    return 0;
}
late_initcall(debugfs_selftest);
