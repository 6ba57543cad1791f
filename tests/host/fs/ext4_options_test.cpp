// ext4 mount options: parsing one option into the mount context with its
// limits and messages, the consistency checks, options stored in the
// superblock, applying, and showing them for /proc/mounts and the options
// file.
#include "../../../fs/ext4/ext4.h"
#include "../../../fs/ext4/super_context.h"
#include <norix/fs_parser.h>
#include <norix/seq_file.h>
#include <norix/dcache.h>
#include <norix/kdev_t.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {
std::vector<std::string> lines;
}

int vprintk(const char *fmt, va_list args)
{
    char buf[512];
    int n = vsnprintf(buf, sizeof(buf), fmt, args);
    std::string s(buf);
    // Drop the level prefix and the newline.
    if (s.size() > 2 && s[0] == '\001')
        s = s.substr(2);
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    lines.push_back(s);
    return n;
}
void __ext4_msg(struct super_block *sb, const char *prefix, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    lines.push_back(std::string("EXT4-fs (vda): ") + buf);
}
void logfc(struct fc_log *log, const char *prefix, char level, const char *fmt, ...) {}
struct file_system_type ext4_fs_type = {.name = "ext4"};
struct file_system_type ext3_fs_type = {.name = "ext3"};
struct file_system_type ext2_fs_type = {.name = "ext2"};
// Only /dev/journal exists, as a block device.
int kern_path(const char *name, unsigned flags, struct path *path)
{
    static struct inode journal_inode;
    static struct dentry journal_dentry;
    if (strcmp(name, "/dev/journal"))
        return -ENOENT;
    journal_inode.i_mode = S_IFBLK;
    journal_inode.i_rdev = MKDEV(8, 17);
    journal_dentry.d_inode = &journal_inode;
    path->dentry = &journal_dentry;
    path->mnt = nullptr;
    return 0;
}
void path_put(const struct path *path) {}
struct filename *getname_kernel(const char *name) { return static_cast<struct filename *>(ERR_PTR(-ENOENT)); }
void putname(struct filename *name) {}
int filename_lookup(int dfd, struct filename *name, unsigned flags, struct path *path, struct path *root)
{
    return -ENOENT;
}
kuid_t make_kuid(struct user_namespace *ns, uid_t uid) { return KUIDT_INIT(uid); }
kgid_t make_kgid(struct user_namespace *ns, gid_t gid) { return KGIDT_INIT(gid); }
uid_t from_kuid_munged(struct user_namespace *ns, kuid_t uid) { return __kuid_val(uid); }
gid_t from_kgid_munged(struct user_namespace *ns, kgid_t gid) { return __kgid_val(gid); }
// The text a show function writes, kept whole.
void seq_printf(struct seq_file *m, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    m->count += (size_t)vsnprintf(m->buf + m->count, m->size - m->count, fmt, ap);
    va_end(ap);
}
void seq_puts(struct seq_file *m, const char *s) { seq_printf(m, "%s", s); }
void seq_putc(struct seq_file *m, char c) { seq_printf(m, "%c", c); }

namespace {

class Ext4Options : public ::testing::Test {
protected:
    alignas(struct super_block) unsigned char sb_mem[sizeof(struct super_block)] = {};
    struct ext4_sb_info sbi = {};
    struct ext4_super_block es = {};
    struct ext4_fs_context ctx = {};
    struct fs_context fc = {};

    struct super_block *sb() { return reinterpret_cast<struct super_block *>(sb_mem); }

    void SetUp() override
    {
        lines.clear();
        sb()->s_fs_info = &sbi;
        sb()->s_type = &ext4_fs_type;
        sb()->s_blocksize = 4096;
        sbi.s_sb = sb();
        sbi.s_es = &es;
        sbi.s_inode_size = 256;
        sbi.s_sb_block = 1;
        es.s_errors = cpu_to_le16(EXT4_ERRORS_RO);
        fc.fs_private = &ctx;
        fc.purpose = FS_CONTEXT_FOR_MOUNT;
        ext4_set_def_opts(sb(), &es);
        sbi.s_commit_interval = 5 * HZ;
        sbi.s_max_batch_time = 15000;
        sbi.s_li_wait_mult = 10;
        sbi.s_inode_readahead_blks = 32;
        sbi.s_def_mount_opt = sbi.s_mount_opt;
        sbi.s_def_mount_opt2 = sbi.s_mount_opt2;
    }

    int parse(const char *key, const char *value = nullptr)
    {
        struct fs_parameter param = {};
        param.key = key;
        std::string v = value ? value : "";
        if (value) {
            param.type = fs_value_is_string;
            param.string = v.data();
            param.size = v.size();
        } else {
            param.type = fs_value_is_flag;
        }
        return ext4_parse_param(&fc, &param);
    }

    std::string show(int nodefs)
    {
        struct seq_file seq = {};
        char buf[2048] = {};
        seq.buf = buf;
        seq.size = sizeof(buf);
        _ext4_show_options(&seq, sb(), nodefs);
        return std::string(buf, seq.count);
    }
};

TEST_F(Ext4Options, ValuesAndTheirLimits)
{
    struct Case {
        const char *key, *value;
        int result;
        const char *message; // nullptr: none
    } cases[] = {
        {"commit", "0", 0, nullptr},
        {"commit", "21474836", 0, nullptr},
        {"commit", "21474837", -EINVAL, "EXT4-fs: Invalid commit interval 21474837, must be smaller than 21474836"},
        {"inode_readahead_blks", "0", 0, nullptr},
        {"inode_readahead_blks", "1073741824", 0, nullptr},
        {"inode_readahead_blks", "3", -EINVAL,
         "EXT4-fs: EXT4-fs: inode_readahead_blks must be 0 or a power of 2 smaller than 2^31"},
        {"journal_ioprio", "8", -EINVAL, "EXT4-fs: Invalid journal IO priority (must be 0-7)"},
        {"debug_want_extra_isize", "5", -EINVAL, "EXT4-fs: Invalid want_extra_isize 5"},
        {"debug_want_extra_isize", "2", -EINVAL, "EXT4-fs: Invalid want_extra_isize 2"},
        {"mb_optimize_scan", "2", -EINVAL, "EXT4-fs: mb_optimize_scan should be set to 0 or 1."},
        {"usrquota", nullptr, 0, "EXT4-fs: usrquota option not supported"},
        {"inlinecrypt", nullptr, 0, "EXT4-fs: inline encryption not supported"},
        {"dax", nullptr, -EINVAL, "EXT4-fs: dax option not supported"},
        {"test_dummy_encryption", nullptr, -EINVAL, "EXT4-fs: test_dummy_encryption option not supported"},
        {"nobh", nullptr, 0, "EXT4-fs: Ignoring removed nobh option"},
        {"journal_path", "/dev/nothing", -EINVAL, "EXT4-fs: error: could not find journal device path"},
        {"journal_path", "/dev/journal", 0, nullptr},
    };
    for (const auto &c : cases) {
        lines.clear();
        ctx = {};
        EXPECT_EQ(parse(c.key, c.value), c.result) << c.key << "=" << (c.value ? c.value : "");
        if (c.message) {
            ASSERT_EQ(lines.size(), 1u) << c.key;
            EXPECT_EQ(lines[0], c.message);
        } else {
            EXPECT_TRUE(lines.empty()) << c.key << ": " << lines[0];
        }
    }
    ctx = {};
    ASSERT_EQ(parse("commit", "0"), 0);
    EXPECT_EQ(ctx.s_commit_interval, 5u * HZ);
    ASSERT_EQ(parse("journal_path", "/dev/journal"), 0);
    EXPECT_EQ(ctx.journal_devnum, MKDEV(8, 17));
    // init_itable alone waits 10; with a value it waits that, bit set both ways.
    ASSERT_EQ(parse("init_itable"), 0);
    EXPECT_EQ(ctx.s_li_wait_mult, 10u);
    ASSERT_EQ(parse("init_itable", "0"), 0);
    EXPECT_EQ(ctx.s_li_wait_mult, 0u);
    EXPECT_TRUE(ctx.vals_s_mount_opt & EXT4_MOUNT_INIT_INODE_TABLE);
}

TEST_F(Ext4Options, FlagsSetClearAndExplicit)
{
    ASSERT_EQ(parse("journal_async_commit"), 0);
    EXPECT_EQ(ctx.vals_s_mount_opt & 0x01800000u, 0x01800000u);
    EXPECT_TRUE(ctx.vals_s_mount_opt2 & EXT4_MOUNT2_EXPLICIT_JOURNAL_CHECKSUM);
    // barrier=0 is nobarrier, auto_da_alloc=0 is noauto_da_alloc.
    ASSERT_EQ(parse("barrier", "0"), 0);
    EXPECT_TRUE(ctx.mask_s_mount_opt & EXT4_MOUNT_BARRIER);
    EXPECT_FALSE(ctx.vals_s_mount_opt & EXT4_MOUNT_BARRIER);
    ASSERT_EQ(parse("auto_da_alloc", "0"), 0);
    EXPECT_TRUE(ctx.vals_s_mount_opt & EXT4_MOUNT_NO_AUTO_DA_ALLOC);
    ext4_apply_options(&fc, sb());
    EXPECT_FALSE(sbi.s_mount_opt & EXT4_MOUNT_BARRIER);
    EXPECT_EQ(show(0), ",journal_checksum,journal_async_commit,nobarrier,noauto_da_alloc");
}

TEST_F(Ext4Options, ConsistencyAndRemount)
{
    sb()->s_type = &ext2_fs_type;
    ASSERT_EQ(parse("data", "journal"), 0);
    EXPECT_EQ(ext4_check_opt_consistency(&fc, sb()), -EINVAL);
    EXPECT_EQ(lines.back(), "EXT4-fs: Mount option(s) incompatible with ext2");

    sb()->s_type = &ext4_fs_type;
    ctx = {};
    ASSERT_EQ(parse("debug_want_extra_isize", "132"), 0);
    EXPECT_EQ(ext4_check_opt_consistency(&fc, sb()), -EINVAL);
    EXPECT_EQ(lines.back(), "EXT4-fs: Invalid want_extra_isize 132");

    // A remount cannot name a journal; sb= is ignored with a warning.
    ctx = {};
    fc.purpose = FS_CONTEXT_FOR_RECONFIGURE;
    EXPECT_EQ(parse("journal_path", "/dev/journal"), -EINVAL);
    EXPECT_EQ(lines.back(), "EXT4-fs: Cannot specify journal on remount");
    EXPECT_EQ(parse("sb", "8193"), 0);
    EXPECT_EQ(lines.back(), "EXT4-fs: Ignoring sb option on remount");
    EXPECT_FALSE(ctx.given & EXT4_GIVEN_s_sb_block);
    // Without a journal a data= option is dropped with a warning.
    ASSERT_EQ(parse("data", "journal"), 0);
    EXPECT_EQ(ext4_check_opt_consistency(&fc, sb()), 0);
    EXPECT_EQ(lines.back(), "EXT4-fs: Remounting file system with no journal so ignoring journalled data option");
    EXPECT_EQ(ctx.vals_s_mount_opt & EXT4_MOUNT_DATA_FLAGS, 0u);
}

TEST_F(Ext4Options, StoredOptions)
{
    // A bad stored string is reported and ignored as a whole.
    strcpy(reinterpret_cast<char *>(es.s_mount_opts), "nodelalloc,bogus");
    const unsigned before = sbi.s_mount_opt;
    EXPECT_EQ(parse_apply_sb_mount_options(sb(), &fc), 0);
    EXPECT_EQ(sbi.s_mount_opt, before);
    EXPECT_EQ(lines.back(), "EXT4-fs (vda): failed to parse options in superblock: nodelalloc,bogus");
    // A good one counts as a default: /proc/mounts does not show it.
    strcpy(reinterpret_cast<char *>(es.s_mount_opts), "nodelalloc");
    EXPECT_EQ(parse_apply_sb_mount_options(sb(), &fc), 0);
    EXPECT_FALSE(sbi.s_mount_opt & EXT4_MOUNT_DELALLOC);
    sbi.s_def_mount_opt = sbi.s_mount_opt;
    EXPECT_EQ(show(0), "");
}

TEST_F(Ext4Options, ShowAllForTheOptionsFile)
{
    sbi.s_groups_count = 20; // mb_optimize_scan=0 shows from 16 groups
    std::string all = show(1);
    for (const char *want : {"\nbsddf\n", "\nblock_validity\n", "\ndioread_nolock\n", "\ndelalloc\n", "\nbarrier\n",
                             "\nuser_xattr\n", "\nacl\n", "\nresuid=0\n", "\nerrors=remount-ro\n", "\ncommit=5\n",
                             "\nmax_batch_time=15000\n", "\ninode_readahead_blks=32\n", "\ninit_itable=10\n",
                             "\nmax_dir_size_kb=0\n", "\nmb_optimize_scan=0"})
        EXPECT_NE(all.find(want), std::string::npos) << want << " not in " << all;
    EXPECT_EQ(show(0), ",mb_optimize_scan=0");
}

} // namespace
