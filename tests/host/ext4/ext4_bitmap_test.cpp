// Free-space admission (the root-reserved blocks, the reserved pool and
// delayed allocations held back from ordinary callers), the retry policy
// after running out of space, bitmap padding, and how many bits of a
// bitmap checksum count with small and large group descriptors.
#include "../../../fs/ext4/ext4.h"
#include <norix/cpumask.h>
#include <norix/cred.h>
#include <norix/sched.h>
#include <gtest/gtest.h>

namespace {
bool is_capable;
int commits;
u32 fake_csum = 0xabcd1234;
}

bool capable(int cap) { return is_capable; }
bool in_group_p(kgid_t grp) { return false; }
int jbd2_journal_force_commit_nested(journal_t *journal)
{
    commits++;
    return 1;
}
bool ext4_has_metadata_csum(struct super_block *sb) { return true; }
u32 ext4_chksum(struct ext4_sb_info *sbi, u32 crc, const void *address, unsigned int length) { return fake_csum; }
// Reading bitmaps needs a disk; not used here.
void __ext4_error(struct super_block *sb, const char *function, unsigned int line, bool force_ro, int error, u64 block,
                  const char *fmt, ...)
{
}
void __ext4_warning(struct super_block *sb, const char *function, unsigned int line, const char *fmt, ...) {}
void ext4_mark_group_bitmap_corrupted(struct super_block *sb, ext4_group_t group, unsigned int flags) {}
void ext4_lock_group(struct super_block *sb, ext4_group_t group) {}
void ext4_unlock_group(struct super_block *sb, ext4_group_t group) {}
struct ext4_group_desc *ext4_get_group_desc(struct super_block *sb, ext4_group_t block_group, struct buffer_head **bh)
{
    return nullptr;
}
ext4_fsblk_t ext4_block_bitmap(struct super_block *sb, struct ext4_group_desc *bg) { return 0; }
ext4_fsblk_t ext4_inode_bitmap(struct super_block *sb, struct ext4_group_desc *bg) { return 0; }
ext4_fsblk_t ext4_inode_table(struct super_block *sb, struct ext4_group_desc *bg) { return 0; }
ext4_fsblk_t ext4_group_first_block_no(struct super_block *sb, ext4_group_t group) { return 0; }
bool ext4_block_in_group(struct super_block *sb, ext4_fsblk_t block, ext4_group_t block_group) { return false; }
unsigned num_clusters_in_group(struct super_block *sb, ext4_group_t block_group) { return 0; }
unsigned int ext4_num_base_meta_clusters(struct super_block *sb, ext4_group_t block_group) { return 0; }
bool ext4_group_desc_csum_verify(struct super_block *sb, u32 block_group, struct ext4_group_desc *gdp) { return true; }
struct buffer_head *__getblk_gfp(struct block_device *bdev, sector_t block, unsigned size, gfp_t gfp) { return nullptr; }
void submit_bh(blk_opf_t opf, struct buffer_head *bh) {}
void __lock_buffer(struct buffer_head *bh) {}
void unlock_buffer(struct buffer_head *bh) {}
void __wait_on_buffer(struct buffer_head *bh) {}
void __brelse(struct buffer_head *bh) {}
// The buddy helpers linked for their bit operations.
void __ext4_grp_locked_error(const char *function, unsigned int line, struct super_block *sb, ext4_group_t grp,
                             unsigned long ino, ext4_fsblk_t block, const char *fmt, ...)
{
}
int read_current_timer(unsigned long *timer_val) { return 0; }
struct cpumask __cpu_possible_mask = {{1}};
unsigned int __bitmap_weight(const unsigned long *bitmap, unsigned int bits) { return 1; }
// One CPU: a counter is its count.
int percpu_counter_batch = 32;
int __percpu_counter_init_many(struct percpu_counter *fbc, s64 amount, gfp_t gfp, u32 nr_counters,
                               struct lock_class_key *key)
{
    fbc->count = amount;
    return 0;
}
void percpu_counter_destroy_many(struct percpu_counter *fbc, u32 nr_counters) {}
void percpu_counter_set(struct percpu_counter *fbc, s64 amount) { fbc->count = amount; }
void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch) { fbc->count += amount; }
s64 __percpu_counter_sum(struct percpu_counter *fbc) { return fbc->count; }

namespace {

class Admission : public ::testing::Test {
protected:
    alignas(struct super_block) unsigned char sb_mem[sizeof(struct super_block)] = {};
    struct ext4_sb_info sbi = {};
    struct ext4_super_block es = {};
    struct super_block *sb() { return reinterpret_cast<struct super_block *>(sb_mem); }
    void SetUp() override
    {
        sb()->s_fs_info = &sbi;
        sbi.s_es = &es;
        sbi.s_sb = sb();
        ASSERT_EQ(percpu_counter_init(&sbi.s_freeclusters_counter, 0, GFP_KERNEL), 0);
        ASSERT_EQ(percpu_counter_init(&sbi.s_dirtyclusters_counter, 0, GFP_KERNEL), 0);
        ASSERT_EQ(percpu_counter_init(&sbi.s_sra_exceeded_retry_limit, 0, GFP_KERNEL), 0);
        sbi.s_resuid = KUIDT_INIT(4242);
        sbi.s_resgid = GLOBAL_ROOT_GID;
        is_capable = false;
        commits = 0;
    }
    void TearDown() override
    {
        percpu_counter_destroy(&sbi.s_freeclusters_counter);
        percpu_counter_destroy(&sbi.s_dirtyclusters_counter);
        percpu_counter_destroy(&sbi.s_sra_exceeded_retry_limit);
    }
    void state(s64 free, s64 dirty, u32 root_reserved, s64 pool)
    {
        percpu_counter_set(&sbi.s_freeclusters_counter, free);
        percpu_counter_set(&sbi.s_dirtyclusters_counter, dirty);
        es.s_r_blocks_count_lo = cpu_to_le32(root_reserved);
        atomic64_set(&sbi.s_resv_clusters, pool);
    }
};

// free 1000, 100 promised to delayed allocation, 200 for root, a pool of 50.
TEST_F(Admission, WhoMayUseWhat)
{
    const struct {
        s64 want;
        unsigned flags;
        bool capable;
        bool resuid;
        int ok;
    } cases[] = {
        {650, 0, false, false, 1},                          // free exactly rsv + n + dirty
        {651, 0, false, false, 0},                          // one more: refused
        {850, 0, false, false, 0},                          // needs root's blocks
        {850, 0, true, false, 1},                           // capable may use them
        {850, 0, false, true, 1},                           // as may the reserved-blocks user
        {850, EXT4_MB_USE_ROOT_BLOCKS, false, false, 1},    // or a request that asks
        {851, EXT4_MB_USE_ROOT_BLOCKS, false, false, 0},    // but not the pool
        {900, EXT4_MB_USE_RESERVED, false, false, 1},       // the pool too
        {901, EXT4_MB_USE_RESERVED, false, false, 0},       // never the delayed ones
    };
    for (auto c : cases) {
        state(1000, 100, 200, 50);
        is_capable = c.capable;
        struct cred cred = {};
        cred.fsuid = c.resuid ? KUIDT_INIT(4242) : KUIDT_INIT(1000);
        const struct cred *saved = current->cred;
        current->cred = &cred;
        EXPECT_EQ(ext4_has_free_clusters(&sbi, c.want, c.flags), c.ok) << c.want << " flags " << c.flags;
        const int claim = ext4_claim_free_clusters(&sbi, c.want, c.flags);
        EXPECT_EQ(claim, c.ok ? 0 : -ENOSPC);
        EXPECT_EQ(percpu_counter_sum(&sbi.s_dirtyclusters_counter), 100 + (c.ok ? c.want : 0));
        current->cred = saved;
    }
}

TEST_F(Admission, RetriesAfterRunningOut)
{
    journal_t *journal = reinterpret_cast<journal_t *>(this); // only tested for presence
    int retries = 0;
    // Without a journal nothing can free space: no retry.
    EXPECT_EQ(ext4_should_retry_alloc(sb(), &retries), 0);
    sbi.s_journal = journal;
    // Frees waiting for a commit: force it and retry, three times at most.
    sbi.s_mb_free_pending = 8;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(ext4_should_retry_alloc(sb(), &retries), 1);
    EXPECT_EQ(commits, 3);
    EXPECT_EQ(ext4_should_retry_alloc(sb(), &retries), 0);
    EXPECT_EQ(percpu_counter_sum(&sbi.s_sra_exceeded_retry_limit), 1);
    // Nothing pending: retry only while a cluster is free.
    sbi.s_mb_free_pending = 0;
    retries = 0;
    struct cred cred = {};
    const struct cred *saved = current->cred;
    current->cred = &cred;
    state(0, 0, 0, 0);
    EXPECT_EQ(ext4_should_retry_alloc(sb(), &retries), 0);
    state(1, 0, 0, 0);
    EXPECT_EQ(ext4_should_retry_alloc(sb(), &retries), 1);
    current->cred = saved;
}

TEST(Bitmaps, PaddingAndChecksumWidths)
{
    std::vector<char> bitmap(4096, 0);
    ext4_mark_bitmap_end(5, 4096 * 8, bitmap.data());
    EXPECT_EQ((unsigned char)bitmap[0], 0xe0);
    for (size_t i = 1; i < bitmap.size(); i++)
        ASSERT_EQ((unsigned char)bitmap[i], 0xff) << i;
    std::vector<char> untouched(16, 0);
    ext4_mark_bitmap_end(64, 64, untouched.data());
    ext4_mark_bitmap_end(70, 64, untouched.data());
    for (char c : untouched)
        EXPECT_EQ(c, 0);

    // A 32-byte descriptor keeps 16 bits of a bitmap checksum and compares
    // only those; a 64-byte one keeps and compares all 32.
    alignas(struct super_block) unsigned char sb_mem[sizeof(struct super_block)] = {};
    struct super_block *sb = reinterpret_cast<struct super_block *>(sb_mem);
    struct ext4_sb_info sbi = {};
    sb->s_fs_info = &sbi;
    sbi.s_chksum_driver = reinterpret_cast<struct crypto_shash *>(&sbi);
    sbi.s_clusters_per_group = 32768;
    sbi.s_inodes_per_group = 8192;
    struct buffer_head bh = {};
    bh.b_data = bitmap.data();
    for (unsigned desc_size : {32u, 64u}) {
        SCOPED_TRACE(desc_size);
        sbi.s_desc_size = desc_size;
        struct ext4_group_desc gdp = {};
        fake_csum = 0xabcd1234;
        ext4_block_bitmap_csum_set(sb, &gdp, &bh);
        ext4_inode_bitmap_csum_set(sb, &gdp, &bh, 1024);
        EXPECT_EQ(le16_to_cpu(gdp.bg_block_bitmap_csum_lo), 0x1234);
        EXPECT_EQ(le16_to_cpu(gdp.bg_block_bitmap_csum_hi), desc_size == 64 ? 0xabcd : 0);
        EXPECT_EQ(le16_to_cpu(gdp.bg_inode_bitmap_csum_hi), desc_size == 64 ? 0xabcd : 0);
        EXPECT_EQ(ext4_block_bitmap_csum_verify(sb, &gdp, &bh), 1);
        EXPECT_EQ(ext4_inode_bitmap_csum_verify(sb, &gdp, &bh, 1024), 1);
        fake_csum = 0xffff1234; // differs in the high half only
        EXPECT_EQ(ext4_block_bitmap_csum_verify(sb, &gdp, &bh), desc_size == 64 ? 0 : 1);
        EXPECT_EQ(ext4_inode_bitmap_csum_verify(sb, &gdp, &bh, 1024), desc_size == 64 ? 0 : 1);
        fake_csum = 0xabcd1235;
        EXPECT_EQ(ext4_block_bitmap_csum_verify(sb, &gdp, &bh), 0);
    }
}

} // namespace
