// ext4's error reports: the line formats of the inode, file and locked-group
// variants, the errors= policy they apply, the error record folded into the
// superblock with the daily report it arms, and bitmap corruption marks
// taking a group's free space out of the counters.
#include "../../../fs/ext4/ext4.h"
#include <norix/percpu_counter.h>
#include <norix/printk.h>
#include <norix/fs.h>
#include <norix/init.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {
std::vector<std::string> lines;
int commits, aborts, locks;
struct ext4_group_desc gdesc;
}

// The C library knows no %pV: it prints the record's address between
// markers, which is then replaced by the record formatted.
struct record { // the kernel's va_format
    const char *fmt;
    va_list *va;
};
static std::string format(const char *fmt, va_list args)
{
    std::string f(fmt);
    for (size_t at; (at = f.find("%pV")) != std::string::npos;)
        f.replace(at, 3, "\002%p\002");
    char buf[1024];
    vsnprintf(buf, sizeof(buf), f.c_str(), args);
    std::string s(buf);
    for (size_t at; (at = s.find('\002')) != std::string::npos;) {
        size_t end = s.find('\002', at + 1);
        auto *vaf = reinterpret_cast<const struct record *>(strtoul(s.substr(at + 1, end - at - 1).c_str(), nullptr, 16));
        va_list copy;
        va_copy(copy, *vaf->va);
        std::string inner = format(vaf->fmt, copy);
        va_end(copy);
        s.replace(at, end - at + 1, inner);
    }
    return s;
}

int vprintk(const char *fmt, va_list args)
{
    std::string s = format(fmt, args);
    int n = (int)s.size();
    // Continuation lines join the last one; level prefixes go.
    const bool cont = s.size() >= 2 && s[0] == '\001' && s[1] == 'c';
    if (s.size() >= 2 && s[0] == '\001')
        s = s.substr(2);
    if (cont && !lines.empty())
        lines.back() += s;
    else
        lines.push_back(s);
    if (!lines.back().empty() && lines.back().back() == '\n')
        lines.back().pop_back();
    return n;
}
void ext4_update_super_errors(struct super_block *sb);
int ext4_commit_super(struct super_block *sb)
{
    commits++;
    ext4_update_super_errors(sb);
    return 0;
}
void jbd2_journal_abort(journal_t *journal, int errno_) { aborts++; }
bool bdev_read_only(struct block_device *bdev) { return false; }
char *file_path(struct file *file, char *buf, int buflen)
{
    snprintf(buf, buflen, "/mnt/damaged");
    return buf;
}
void ext4_lock_group(struct super_block *sb, ext4_group_t group) { locks++; }
void ext4_unlock_group(struct super_block *sb, ext4_group_t group) { locks--; }
struct ext4_group_desc *ext4_get_group_desc(struct super_block *sb, ext4_group_t group, struct buffer_head **bh)
{
    return group < EXT4_SB(sb)->s_groups_count ? &gdesc : nullptr;
}
u32 ext4_free_inodes_count(struct super_block *sb, struct ext4_group_desc *bg) { return 40; }
u32 ext4_free_group_clusters(struct super_block *sb, struct ext4_group_desc *bg) { return 100; }
unsigned ext4_free_clusters_after_init(struct super_block *sb, ext4_group_t group, struct ext4_group_desc *bg)
{
    return 100;
}
void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key) {}
bool ext4_has_metadata_csum(struct super_block *sb) { return false; }
int percpu_counter_batch = 32;
void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch) { fbc->count += amount; }
int __percpu_counter_init_many(struct percpu_counter *fbc, s64 amount, gfp_t gfp, u32 nr_counters,
                               struct lock_class_key *key)
{
    fbc->count = amount;
    return 0;
}
time64_t ktime_get_real_seconds(void) { return 0x123456789; }
enum system_states system_state = SYSTEM_RUNNING;

namespace {

class Ext4Errors : public ::testing::Test {
protected:
    alignas(struct super_block) unsigned char sb_mem[sizeof(struct super_block)] = {};
    struct ext4_sb_info sbi = {};
    struct ext4_super_block es = {};
    struct ext4_inode_info ei = {};
    struct super_block *sb() { return reinterpret_cast<struct super_block *>(sb_mem); }

    void SetUp() override
    {
        lines.clear();
        commits = aborts = locks = 0;
        sb()->s_fs_info = &sbi;
        strcpy(sb()->s_id, "vda");
        sbi.s_sb = sb();
        sbi.s_es = &es;
        sbi.s_groups_count = 2;
        spin_lock_init(&sbi.s_error_lock);
        INIT_WORK(&sbi.s_sb_upd_work, update_super_work);
        sbi.s_mount_opt = EXT4_MOUNT_ERRORS_RO;
        ei.vfs_inode.i_sb = sb();
        ei.vfs_inode.i_ino = 12;
        strcpy(current->comm, "cat");
    }
    void TearDown() override { ext4_group_info_free(&sbi); }
};

TEST_F(Ext4Errors, LineFormats)
{
    sbi.s_mount_opt = EXT4_MOUNT_ERRORS_CONT; // no shutdown: every report prints
    __ext4_warning_inode(&ei.vfs_inode, "ext4_lookup", 7, "bad %s", "name");
    struct file file = {};
    file.f_inode = &ei.vfs_inode;
    __ext4_error_file(&file, "ext4_readdir", 9, 0, "entry %d", 3);
    __ext4_error_file(&file, "ext4_readdir", 9, 77, "entry %d", 4);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "EXT4-fs warning (device vda): ext4_lookup:7: inode #12: comm cat: bad name");
    EXPECT_EQ(lines[1], "EXT4-fs error (device vda): ext4_readdir:9: inode #12: comm cat: path /mnt/damaged: entry 3");
    EXPECT_EQ(lines[2],
              "EXT4-fs error (device vda): ext4_readdir:9: inode #12: block 77: comm cat: path /mnt/damaged: entry 4");
    // A file error is a corruption, recorded with the inode and block.
    EXPECT_EQ(le32_to_cpu(es.s_error_count), 2u);
    EXPECT_EQ(le32_to_cpu(es.s_last_error_ino), 12u);
    EXPECT_EQ(le64_to_cpu(es.s_last_error_block), 77u);
    EXPECT_EQ(es.s_last_error_errcode, ext4_errno_to_code(EUCLEAN));
    EXPECT_EQ(atomic_read(&sbi.s_warning_count), 1);
    char nbuf[16];
    EXPECT_STREQ(ext4_decode_error(sb(), -28, nbuf), "error 28");
    EXPECT_STREQ(ext4_decode_error(sb(), -EBADMSG, nbuf), "Filesystem failed CRC");
}

TEST_F(Ext4Errors, PolicyOnAWritableVolume)
{
    // remount-ro: shut down, the journal aborted, read-only from now on.
    journal_t journal = {};
    sbi.s_journal = &journal;
    struct file file = {};
    file.f_inode = &ei.vfs_inode;
    __ext4_error_file(&file, "f", 1, 0, "x");
    EXPECT_TRUE(test_bit(EXT4_FLAGS_SHUTDOWN, &sbi.s_ext4_flags));
    EXPECT_EQ(aborts, 1);
    EXPECT_TRUE(sb_rdonly(sb()));
    EXPECT_EQ(lines.back(), "EXT4-fs (vda): Remounting filesystem read-only");
    // After a shutdown nothing more is printed or recorded.
    lines.clear();
    __ext4_error_file(&file, "f", 2, 0, "y");
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(le32_to_cpu(es.s_error_count), 1u);
}

TEST_F(Ext4Errors, LockedGroupErrors)
{
    // continue with a journal: only work is queued, the lock is kept and
    // the volume stays writable.
    journal_t journal = {};
    sbi.s_journal = &journal;
    sbi.s_mount_opt = EXT4_MOUNT_ERRORS_CONT;
    ext4_lock_group(sb(), 1);
    __ext4_grp_locked_error("ext4_mb_check", 5, sb(), 1, 14, 300, "free %d", 9);
    EXPECT_EQ(locks, 1);
    EXPECT_EQ(lines.back(), "EXT4-fs error (device vda): ext4_mb_check:5: group 1, inode 14: block 300:free 9");
    EXPECT_FALSE(sb_rdonly(sb()));
    EXPECT_EQ(aborts, 0);
    EXPECT_TRUE(sbi.s_mount_state & EXT4_ERROR_FS);
    flush_work(&sbi.s_sb_upd_work);
    EXPECT_EQ(le32_to_cpu(es.s_error_count), 1u);
    // remount-ro: the lock is dropped around the policy and taken again.
    sbi.s_mount_opt = EXT4_MOUNT_ERRORS_RO;
    __ext4_grp_locked_error("ext4_mb_check", 6, sb(), 1, 0, 0, "again");
    EXPECT_EQ(locks, 1);
    EXPECT_TRUE(sb_rdonly(sb()));
    ext4_unlock_group(sb(), 1);
}

TEST_F(Ext4Errors, DailyReport)
{
    EXT4_ERROR_INODE(&ei.vfs_inode, "first");
    lines.clear();
    print_daily_error_info(&sbi.s_err_report);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "EXT4-fs (vda): error count since last fsck: 1");
    const std::string at = "at time " + std::to_string(0x123456789ull) + ": ";
    EXPECT_EQ(lines[1], "EXT4-fs (vda): initial error " + at + "TestBody:" +
                            std::to_string(le32_to_cpu(es.s_first_error_line)) + ": inode 12");
    EXPECT_EQ(lines[2].substr(0, 30), "EXT4-fs (vda): last error at t");
}

TEST_F(Ext4Errors, BitmapCorruptionTakesFreeSpaceOnce)
{
    ASSERT_EQ(percpu_counter_init(&sbi.s_freeclusters_counter, 1000, GFP_KERNEL), 0);
    ASSERT_EQ(percpu_counter_init(&sbi.s_freeinodes_counter, 500, GFP_KERNEL), 0);
    // Without group information nothing changes.
    ext4_mark_group_bitmap_corrupted(sb(), 1, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
    EXPECT_EQ(sbi.s_freeclusters_counter.count, 1000);
    ASSERT_EQ(ext4_group_info_init(sb()), 0);
    for (int i = 0; i < 2; i++)
        ext4_mark_group_bitmap_corrupted(sb(), 1, EXT4_GROUP_INFO_BBITMAP_CORRUPT | EXT4_GROUP_INFO_IBITMAP_CORRUPT);
    EXPECT_EQ(sbi.s_freeclusters_counter.count, 900);
    EXPECT_EQ(sbi.s_freeinodes_counter.count, 460);
    EXPECT_TRUE(test_bit(EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &ext4_get_group_info(sb(), 1)->bb_state));
    EXPECT_FALSE(test_bit(EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &ext4_get_group_info(sb(), 0)->bb_state));
    ext4_mark_group_bitmap_corrupted(sb(), 5, EXT4_GROUP_INFO_BBITMAP_CORRUPT); // no such group
    EXPECT_EQ(sbi.s_freeclusters_counter.count, 900);
}

} // namespace
