// A found extent recorded on disk: its bits in the block bitmap, the
// descriptor's free count (a never-initialised group first given its fresh
// count), the free, dirty and flex-group counters, write access before
// every change; a range overlapping metadata refused with its bits kept
// set; journal errors returned with nothing changed; and an extent given
// back to the buddy or to its preallocation after a failure. Whole
// requests: space charged to the file and given back when less or nothing
// was had, the length halved until the counters allow it, a goal-only
// request refused, a file's second write served from the preallocation its
// first one left.
#include "../../../fs/ext4/ext4_jbd2.h"
#include "../../../fs/ext4/mballoc.h"
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
constexpr unsigned kBlkbits = 10;
constexpr int kClusters = 8192;
constexpr int kGroups = 4;
constexpr int kFreshCount = 8000; // what a never-used group has free

struct Volume {
    alignas(struct super_block) unsigned char sb_mem[sizeof(struct super_block)] = {};
    struct ext4_sb_info sbi = {};
    struct ext4_super_block es = {};
    struct ext4_group_info info[kGroups] = {};
    struct ext4_group_desc desc[kGroups] = {};
    struct buffer_head bitmap_bh[kGroups] = {}, desc_bh = {};
    std::vector<u8> disk[kGroups];
    std::vector<u32> bitmap[kGroups], buddy[kGroups];
    struct flex_groups flex = {};
    struct flex_groups *flex_array[1] = {&flex};
    // Metadata the allocator must never hand out: [meta_start, meta_end).
    ext4_fsblk_t meta_start = 0, meta_end = 0;
    int write_access_err = 0, dirty_err = 0;
    std::vector<std::string> log;
    std::vector<std::string> errors;
    struct super_block *sb() { return reinterpret_cast<struct super_block *>(sb_mem); }

    Volume()
    {
        sb()->s_fs_info = &sbi;
        sb()->s_blocksize_bits = kBlkbits;
        sb()->s_blocksize = 1u << kBlkbits;
        sbi.s_es = &es;
        sbi.s_clusters_per_group = kClusters;
        sbi.s_blocks_per_group = kClusters;
        sbi.s_groups_count = kGroups;
        sbi.s_group_info = info;
        sbi.s_desc_size = 32;
        sbi.s_log_groups_per_flex = 2;
        sbi.s_flex_groups = flex_array;
        es.s_first_data_block = cpu_to_le32(1);
        es.s_blocks_count_lo = cpu_to_le32(1 + kGroups * kClusters);
        ext4_mb_init_geometry(&sbi, kBlkbits);
        for (int g = 0; g < kGroups; g++) {
            disk[g].assign(sb()->s_blocksize, 0);
            bitmap_bh[g].b_data = (char *)disk[g].data();
            bitmap_bh[g].b_size = sb()->s_blocksize;
            bitmap[g].assign(sb()->s_blocksize / 4, 0);
            buddy[g].assign(sb()->s_blocksize / 4, 0xffffffff);
            struct ext4_group_info *grp = &info[g];
            grp->bb_group = g;
            grp->bb_largest_free_order = -1;
            grp->bb_avg_fragment_size_order = -1;
            INIT_LIST_HEAD(&grp->bb_largest_free_order_node);
            INIT_LIST_HEAD(&grp->bb_avg_fragment_size_node);
            INIT_LIST_HEAD(&grp->bb_prealloc_list);
            grp->bb_free = kClusters;
            ext4_mb_generate_buddy(sb(), buddy[g].data(), bitmap[g].data(), g, grp);
            ext4_free_group_clusters_set(sb(), &desc[g], kClusters);
        }
        sbi.s_freeclusters_counter.count = kGroups * kClusters;
        sbi.s_dirtyclusters_counter.count = 100;
        atomic64_set(&flex.free_clusters, kGroups * kClusters);
    }
    const char *name(struct buffer_head *bh) { return bh == &desc_bh ? "desc" : "bitmap"; }
};
Volume *vol;
} // namespace

void __ext4_grp_locked_error(const char *function, unsigned int line, struct super_block *sb, ext4_group_t grp,
                             unsigned long ino, ext4_fsblk_t block, const char *fmt, ...)
{
    vol->errors.push_back(fmt);
}
void __ext4_error(struct super_block *sb, const char *function, unsigned int line, bool force_ro, int error, u64 block,
                  const char *fmt, ...)
{
    vol->errors.push_back(fmt);
}
void ext4_mark_group_bitmap_corrupted(struct super_block *sb, ext4_group_t group, unsigned int flags) {}
ext4_fsblk_t ext4_group_first_block_no(struct super_block *sb, ext4_group_t group)
{
    return 1 + (ext4_fsblk_t)group * kClusters;
}
struct ext4_group_desc *ext4_get_group_desc(struct super_block *sb, ext4_group_t group, struct buffer_head **bh)
{
    *bh = &vol->desc_bh;
    return &vol->desc[group];
}
struct buffer_head *ext4_read_block_bitmap(struct super_block *sb, ext4_group_t group) { return &vol->bitmap_bh[group]; }
void __brelse(struct buffer_head *bh) {}
int __ext4_journal_get_write_access(const char *where, unsigned int line, handle_t *handle, struct super_block *sb,
                                    struct buffer_head *bh, enum ext4_journal_trigger_type trigger_type)
{
    vol->log.push_back(std::string("access ") + vol->name(bh));
    return vol->write_access_err;
}
int __ext4_handle_dirty_metadata(const char *where, unsigned int line, handle_t *handle, struct inode *inode,
                                 struct buffer_head *bh)
{
    vol->log.push_back(std::string("dirty ") + vol->name(bh));
    return vol->dirty_err;
}
int ext4_inode_block_valid(struct inode *inode, ext4_fsblk_t start, unsigned int count)
{
    return start + count <= vol->meta_start || start >= vol->meta_end;
}
unsigned ext4_free_clusters_after_init(struct super_block *sb, ext4_group_t group, struct ext4_group_desc *gdp)
{
    return kFreshCount;
}
void ext4_block_bitmap_csum_set(struct super_block *sb, struct ext4_group_desc *gdp, struct buffer_head *bh)
{
    gdp->bg_block_bitmap_csum_lo = cpu_to_le16(0xb17);
}
void ext4_group_desc_csum_set(struct super_block *sb, u32 group, struct ext4_group_desc *gdp)
{
    gdp->bg_checksum = cpu_to_le16(0xd5c);
}
// 32-byte descriptors: the low half of each count only.
u32 ext4_free_group_clusters(struct super_block *sb, struct ext4_group_desc *bg)
{
    return le16_to_cpu(bg->bg_free_blocks_count_lo);
}
void ext4_free_group_clusters_set(struct super_block *sb, struct ext4_group_desc *bg, u32 count)
{
    bg->bg_free_blocks_count_lo = cpu_to_le16((u16)count);
}
void ext4_lock_group(struct super_block *sb, ext4_group_t group) {}
int ext4_mb_load_buddy_gfp(struct super_block *sb, ext4_group_t group, struct ext4_buddy *e4b, gfp_t gfp)
{
    return ext4_mb_load_buddy(sb, group, e4b);
}
void ext4_get_group_no_and_offset(struct super_block *sb, ext4_fsblk_t blocknr, ext4_group_t *grp,
                                  ext4_grpblk_t *offset)
{
    *grp = (ext4_group_t)((blocknr - 1) / kClusters);
    *offset = (ext4_grpblk_t)((blocknr - 1) % kClusters);
}
// Admission by the free count alone; the reserve rules have their own test.
int ext4_claim_free_clusters(struct ext4_sb_info *sbi, s64 nclusters, unsigned int flags)
{
    if (sbi->s_freeclusters_counter.count - sbi->s_dirtyclusters_counter.count < nclusters)
        return -ENOSPC;
    sbi->s_dirtyclusters_counter.count += nclusters;
    return 0;
}
void inode_add_bytes(struct inode *inode, loff_t bytes) { inode->i_blocks += bytes >> 9; }
void inode_sub_bytes(struct inode *inode, loff_t bytes) { inode->i_blocks -= bytes >> 9; }
void mark_inode_dirty_sync(struct inode *inode) {}
void __mark_inode_dirty(struct inode *inode, int flags) {}
void __ext4_warning(struct super_block *sb, const char *function, unsigned int line, const char *fmt, ...)
{
    vol->errors.push_back(fmt);
}
int ext4_mb_init_group(struct super_block *sb, ext4_group_t group, gfp_t gfp) { return -EIO; }
ext4_group_t ext4_mb_prefetch(struct super_block *sb, ext4_group_t group, unsigned int nr, int *cnt)
{
    return (group + nr) % kGroups;
}
void ext4_mb_prefetch_fini(struct super_block *sb, ext4_group_t group, unsigned int nr) {}
long schedule_timeout_uninterruptible(long timeout) { return 0; }
void __folio_put(struct folio *folio) {} // no pages are pinned here
void ext4_unlock_group(struct super_block *sb, ext4_group_t group) {}
int ext4_mb_load_buddy(struct super_block *sb, ext4_group_t group, struct ext4_buddy *e4b)
{
    *e4b = {};
    e4b->bd_sb = sb;
    e4b->bd_blkbits = kBlkbits;
    e4b->bd_group = group;
    e4b->bd_info = &vol->info[group];
    e4b->bd_bitmap = vol->bitmap[group].data();
    e4b->bd_buddy = vol->buddy[group].data();
    return 0;
}
void ext4_mb_unload_buddy(struct ext4_buddy *e4b) {}
int read_current_timer(unsigned long *timer_val)
{
    *timer_val = 0;
    return 0;
}
struct cpumask __cpu_possible_mask = {{1}};
bool ext4_has_metadata_csum(struct super_block *sb) { return false; }
int percpu_counter_batch = 32;
s64 __percpu_counter_sum(struct percpu_counter *fbc) { return fbc->count; }
void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch) { fbc->count += amount; }

namespace {

class Mark : public ::testing::Test {
protected:
    Volume v;
    struct ext4_inode_info ei = {};
    void SetUp() override
    {
        vol = &v;
        ei.vfs_inode.i_sb = v.sb();
        ei.vfs_inode.i_blkbits = kBlkbits;
        ei.vfs_inode.i_mode = S_IFREG | 0644;
        ei.i_flags = EXT4_EXTENTS_FL;
        rwlock_init(&ei.i_prealloc_lock);
        ei.i_prealloc_node = RB_ROOT;
        v.sbi.s_mb_max_to_scan = 200;
        v.sbi.s_mb_min_to_scan = 10;
        v.sbi.s_mb_order2_reqs = 2;
        v.sbi.s_mb_stream_request = 16;
        v.sbi.s_mb_best_avail_max_trim_order = 3;
        v.sbi.s_cluster_ratio = 1;
        v.sbi.s_blockfile_groups = kGroups;
        v.sbi.s_log_groups_per_flex = 0;
    }
    ext4_fsblk_t allocate(unsigned len, ext4_fsblk_t goal, unsigned flags, int *err, ext4_lblk_t logical = 0)
    {
        struct ext4_allocation_request ar = {};
        ar.inode = &ei.vfs_inode;
        ar.len = len;
        ar.goal = goal;
        ar.flags = flags;
        ar.logical = logical;
        const ext4_fsblk_t block = ext4_mb_new_blocks(nullptr, &ar, err);
        last_len = ar.len;
        return block;
    }
    unsigned last_len = 0;
    const s64 total = kGroups * kClusters;
    // A context that has found (group, start, len), taken in the buddy.
    struct ext4_allocation_context found(ext4_group_t group, int start, int len, unsigned flags = 0)
    {
        struct ext4_allocation_context ac = {};
        ac.ac_sb = v.sb();
        ac.ac_inode = &ei.vfs_inode;
        ac.ac_flags = flags;
        ac.ac_status = AC_STATUS_FOUND;
        ac.ac_b_ex = {0, start, group, len};
        ac.ac_f_ex = ac.ac_b_ex;
        struct ext4_buddy e4b;
        ext4_mb_load_buddy(v.sb(), group, &e4b);
        mb_mark_used(&e4b, &ac.ac_f_ex);
        return ac;
    }
    int disk_bits(ext4_group_t g)
    {
        int n = 0;
        for (int i = 0; i < kClusters; i++)
            n += mb_test_bit(i, v.disk[g].data());
        return n;
    }
};

TEST_F(Mark, RecordsTheExtentOnDisk)
{
    struct Case {
        const char *what;
        bool csum, uninit;
        unsigned flags;
        u32 desc_free_after;
        s64 dirty_after;
    } cases[] = {
        {"initialised group", false, false, 0, kClusters - 40, 100 - 7},
        {"uninit flag without checksums is left alone", false, true, 0, kClusters - 40, 100 - 7},
        {"uninit group gets its fresh count first", true, true, 0, kFreshCount - 40, 100 - 7},
        {"delayed clusters were claimed at write time", false, false, EXT4_MB_DELALLOC_RESERVED, kClusters - 40, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Volume fresh;
        vol = &fresh;
        ei.vfs_inode.i_sb = fresh.sb();
        if (c.csum)
            fresh.sbi.s_es->s_feature_ro_compat |= cpu_to_le32(EXT4_FEATURE_RO_COMPAT_GDT_CSUM);
        if (c.uninit)
            fresh.desc[2].bg_flags = cpu_to_le16(EXT4_BG_BLOCK_UNINIT);
        struct ext4_allocation_context ac = {};
        ac.ac_sb = fresh.sb();
        ac.ac_inode = &ei.vfs_inode;
        ac.ac_flags = c.flags;
        ac.ac_status = AC_STATUS_FOUND;
        ac.ac_b_ex = {0, 300, 2, 40};
        ASSERT_EQ(ext4_mb_mark_diskspace_used(&ac, nullptr, 7), 0);
        for (int i = 0; i < kClusters; i++)
            ASSERT_EQ(mb_test_bit(i, fresh.disk[2].data()), i >= 300 && i < 340) << i;
        EXPECT_EQ(ext4_free_group_clusters(fresh.sb(), &fresh.desc[2]), c.desc_free_after);
        EXPECT_EQ(!!(le16_to_cpu(fresh.desc[2].bg_flags) & EXT4_BG_BLOCK_UNINIT), c.uninit && !c.csum);
        EXPECT_EQ(le16_to_cpu(fresh.desc[2].bg_checksum), 0xd5c);
        EXPECT_EQ(le16_to_cpu(fresh.desc[2].bg_block_bitmap_csum_lo), 0xb17);
        EXPECT_EQ(fresh.sbi.s_freeclusters_counter.count, kGroups * kClusters - 40);
        EXPECT_EQ(fresh.sbi.s_dirtyclusters_counter.count, c.dirty_after);
        EXPECT_EQ(atomic64_read(&fresh.flex.free_clusters), kGroups * kClusters - 40);
        EXPECT_EQ(fresh.log, (std::vector<std::string>{"access bitmap", "access desc", "dirty bitmap", "dirty desc"}));
        EXPECT_TRUE(fresh.errors.empty());
    }
    vol = &v;
}

TEST_F(Mark, RangeOverMetadataIsRefusedWithItsBitsSet)
{
    const ext4_fsblk_t first = ext4_group_first_block_no(v.sb(), 1);
    v.meta_start = first + 110;
    v.meta_end = first + 111;
    struct ext4_allocation_context ac = found(1, 100, 16);
    EXPECT_EQ(ext4_mb_mark_diskspace_used(&ac, nullptr, 16), -EUCLEAN);
    ASSERT_EQ(v.errors.size(), 1u);
    EXPECT_EQ(v.errors[0], "Allocating blocks %llu-%llu which overlap fs metadata");
    EXPECT_EQ(disk_bits(1), 16);
    EXPECT_EQ(ext4_free_group_clusters(v.sb(), &v.desc[1]), (u32)kClusters);
    EXPECT_EQ(v.sbi.s_freeclusters_counter.count, kGroups * kClusters);
    EXPECT_EQ(v.sbi.s_dirtyclusters_counter.count, 100);
    EXPECT_EQ(v.log, (std::vector<std::string>{"access bitmap", "access desc", "dirty bitmap"}));

    // The caller gives the extent back to the buddy; the disk keeps it.
    ext4_discard_allocated_blocks(&ac);
    EXPECT_EQ(v.info[1].bb_free, kClusters);
    EXPECT_EQ(mb_find_next_bit(v.bitmap[1].data(), kClusters, 0), kClusters);
}

TEST_F(Mark, JournalErrorsAreReturned)
{
    v.write_access_err = -EROFS;
    struct ext4_allocation_context ac = found(0, 0, 8);
    EXPECT_EQ(ext4_mb_mark_diskspace_used(&ac, nullptr, 8), -EROFS);
    EXPECT_EQ(disk_bits(0), 0);
    EXPECT_EQ(v.sbi.s_freeclusters_counter.count, kGroups * kClusters);

    v.write_access_err = 0;
    v.dirty_err = -EIO;
    v.log.clear();
    EXPECT_EQ(ext4_mb_mark_diskspace_used(&ac, nullptr, 8), -EIO);
    EXPECT_EQ(v.log, (std::vector<std::string>{"access bitmap", "access desc", "dirty bitmap"}));
}

TEST_F(Mark, GivenBackToBuddyOrPreallocation)
{
    struct ext4_allocation_context ac = found(3, 64, 32);
    EXPECT_EQ(v.info[3].bb_free, kClusters - 32);
    ext4_discard_allocated_blocks(&ac);
    EXPECT_EQ(v.info[3].bb_free, kClusters);
    EXPECT_EQ(mb_find_next_bit(v.bitmap[3].data(), kClusters, 0), kClusters);

    // Served from an inode preallocation: its free count takes it back and
    // the buddy, where the preallocation's clusters stay used, is untouched.
    struct ext4_prealloc_space pa = {};
    spin_lock_init(&pa.pa_lock);
    pa.pa_type = MB_INODE_PA;
    pa.pa_len = 64;
    pa.pa_free = 40;
    ac = found(3, 0, 64);
    ac.ac_pa = &pa;
    ac.ac_b_ex.fe_len = 24;
    ext4_discard_allocated_blocks(&ac);
    EXPECT_EQ(pa.pa_free, 64);
    EXPECT_EQ(v.info[3].bb_free, kClusters - 64);

    // A group preallocation changes only when it is released.
    pa.pa_type = MB_GROUP_PA;
    pa.pa_free = 10;
    ext4_discard_allocated_blocks(&ac);
    EXPECT_EQ(pa.pa_free, 10);
}

TEST_F(Mark, RequestsChargeTheFileAndGiveBackWhatFails)
{
    const ext4_fsblk_t g1 = ext4_group_first_block_no(v.sb(), 1);
    int err = 1;
    // Metadata at the goal: on disk, charged, the claim settled.
    EXPECT_EQ(allocate(8, g1 + 10, EXT4_MB_HINT_TRY_GOAL, &err), g1 + 10);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(last_len, 8u);
    EXPECT_EQ(disk_bits(1), 8);
    EXPECT_EQ(ei.vfs_inode.i_blocks, 8u * 2);
    EXPECT_EQ(v.sbi.s_freeclusters_counter.count, total - 8);
    EXPECT_EQ(v.sbi.s_dirtyclusters_counter.count, 100);

    // The same goal, now used, with nothing else allowed: refused after the
    // retries, the charge and the claim undone.
    EXPECT_EQ(allocate(8, g1 + 10, EXT4_MB_HINT_TRY_GOAL | EXT4_MB_HINT_GOAL_ONLY, &err), 0u);
    EXPECT_EQ(err, -ENOSPC);
    EXPECT_EQ(last_len, 0u);
    EXPECT_EQ(ei.vfs_inode.i_blocks, 8u * 2);
    EXPECT_EQ(v.sbi.s_dirtyclusters_counter.count, 100);

    // Recording fails over metadata: the extent goes back to the buddy.
    v.meta_start = g1 + 100;
    v.meta_end = g1 + 101;
    EXPECT_EQ(allocate(4, g1 + 98, EXT4_MB_HINT_TRY_GOAL, &err), 0u);
    EXPECT_EQ(err, -EUCLEAN);
    EXPECT_EQ(last_len, 0u);
    EXPECT_EQ(v.info[1].bb_free, kClusters - 8);
    EXPECT_EQ(ei.vfs_inode.i_blocks, 8u * 2);
    EXPECT_EQ(v.sbi.s_freeclusters_counter.count, total - 8);
    EXPECT_EQ(v.sbi.s_dirtyclusters_counter.count, 100);

    // Only 5 clusters admissible: 8 is halved to 4; with none, -ENOSPC
    // before any search.
    v.sbi.s_freeclusters_counter.count = 105;
    EXPECT_NE(allocate(8, 0, 0, &err), 0u);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(last_len, 4u);
    EXPECT_EQ(ei.vfs_inode.i_blocks, 12u * 2);
    v.sbi.s_freeclusters_counter.count = 100;
    EXPECT_EQ(allocate(1, 0, 0, &err), 0u);
    EXPECT_EQ(err, -ENOSPC);
    EXPECT_EQ(ei.vfs_inode.i_blocks, 12u * 2);
}

TEST_F(Mark, SecondWriteServedFromTheFirstOnesPreallocation)
{
    int err = 1;
    const ext4_fsblk_t first = allocate(1, 0, EXT4_MB_HINT_DATA, &err, 0);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(last_len, 1u);
    ASSERT_EQ(atomic_read(&ei.i_prealloc_active), 1);
    // The surplus is out of the buddy but not on disk.
    ext4_group_t group;
    ext4_grpblk_t offset;
    ext4_get_group_no_and_offset(v.sb(), first, &group, &offset);
    EXPECT_EQ(disk_bits(group), 1);
    EXPECT_LT(v.info[group].bb_free, kClusters - 1);

    const ext4_fsblk_t second = allocate(3, 0, EXT4_MB_HINT_DATA, &err, 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(last_len, 3u);
    EXPECT_EQ(disk_bits(group), 4);
    EXPECT_EQ(v.sbi.s_freeclusters_counter.count, total - 4);
    EXPECT_EQ(ei.vfs_inode.i_blocks, 4u * 2);

    // Under space pressure the preallocation's unused clusters come back.
    const int before = v.info[group].bb_free;
    const int freed = ext4_mb_discard_preallocations(v.sb(), 0);
    EXPECT_GT(freed, 0);
    EXPECT_EQ(v.info[group].bb_free, before + freed);
    EXPECT_EQ(v.info[group].bb_free, kClusters - 4);
    EXPECT_EQ(atomic_read(&ei.i_prealloc_active), 0);
}

} // namespace
