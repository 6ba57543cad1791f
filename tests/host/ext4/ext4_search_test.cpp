// The search for free space over several groups held in memory, against a
// plain bitmap per group: goals taken when free, power-of-two requests
// served aligned, every result free before and used after, full-length
// results whenever some group has a run that long (within the scan limit), block-mapped files kept
// to their low groups; with and without the optimised-scan lists.
#include "../../../fs/ext4/mballoc.h"
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {
constexpr unsigned kBlkbits = 10; // 1 KiB blocks: 8192 clusters a group
constexpr int kClusters = 8192;
constexpr int kGroups = 6;
std::vector<std::string> errors;

struct Volume {
    alignas(struct super_block) unsigned char sb_mem[sizeof(struct super_block)] = {};
    struct ext4_sb_info sbi = {};
    struct ext4_super_block es = {};
    struct ext4_group_info info[kGroups] = {};
    struct ext4_group_desc desc[kGroups] = {};
    std::vector<u32> bitmap[kGroups], buddy[kGroups];
    std::vector<bool> used[kGroups];
    std::vector<struct list_head> largest, avg;
    std::vector<rwlock_t> largest_locks, avg_locks;
    struct super_block *sb() { return reinterpret_cast<struct super_block *>(sb_mem); }

    Volume(bool optimize)
    {
        sb()->s_fs_info = &sbi;
        sb()->s_blocksize_bits = kBlkbits;
        sb()->s_blocksize = 1u << kBlkbits;
        sbi.s_es = &es;
        sbi.s_clusters_per_group = kClusters;
        sbi.s_blocks_per_group = kClusters;
        sbi.s_groups_count = kGroups;
        sbi.s_blockfile_groups = 2;
        sbi.s_group_info = info;
        sbi.s_mb_max_to_scan = 200;
        sbi.s_mb_min_to_scan = 10;
        sbi.s_mb_order2_reqs = 2;
        sbi.s_mb_best_avail_max_trim_order = 3;
        es.s_first_data_block = cpu_to_le32(1);
        es.s_blocks_count_lo = cpu_to_le32(1 + kGroups * kClusters);
        spin_lock_init(&sbi.s_md_lock);
        ext4_mb_init_geometry(&sbi, kBlkbits);
        const int orders = ext4_mb_num_orders(sb());
        largest.resize(orders);
        avg.resize(orders);
        largest_locks.resize(orders);
        avg_locks.resize(orders);
        for (int k = 0; k < orders; k++) {
            INIT_LIST_HEAD(&largest[k]);
            INIT_LIST_HEAD(&avg[k]);
            rwlock_init(&largest_locks[k]);
            rwlock_init(&avg_locks[k]);
        }
        sbi.s_mb_largest_free_orders = largest.data();
        sbi.s_mb_largest_free_orders_locks = largest_locks.data();
        sbi.s_mb_avg_fragment_size = avg.data();
        sbi.s_mb_avg_fragment_size_locks = avg_locks.data();
        if (optimize)
            sbi.s_mount_opt2 |= EXT4_MOUNT2_MB_OPTIMIZE_SCAN;
        for (int g = 0; g < kGroups; g++) {
            bitmap[g].assign(sb()->s_blocksize / 4, 0);
            buddy[g].assign(sb()->s_blocksize / 4, 0);
            used[g].assign(kClusters, false);
        }
    }

    void build()
    {
        for (int g = 0; g < kGroups; g++) {
            struct ext4_group_info *grp = &info[g];
            grp->bb_group = g;
            grp->bb_largest_free_order = -1;
            grp->bb_avg_fragment_size_order = -1;
            INIT_LIST_HEAD(&grp->bb_largest_free_order_node);
            INIT_LIST_HEAD(&grp->bb_avg_fragment_size_node);
            memset(bitmap[g].data(), 0, sb()->s_blocksize);
            int free = 0;
            for (int i = 0; i < kClusters; i++) {
                if (used[g][i])
                    mb_set_bit(i, bitmap[g].data());
                else
                    free++;
            }
            grp->bb_free = free;
            grp->bb_fragments = 0;
            memset(grp->bb_counters, 0, sizeof(grp->bb_counters));
            memset(buddy[g].data(), 0xff, sb()->s_blocksize);
            ext4_mb_generate_buddy(sb(), buddy[g].data(), bitmap[g].data(), g, grp);
        }
    }
    int longest_run(int max_group)
    {
        int best = 0;
        for (int g = 0; g < max_group; g++)
            for (int i = 0, n = 0; i < kClusters; i++) {
                n = used[g][i] ? 0 : n + 1;
                best = std::max(best, n);
            }
        return best;
    }
};
Volume *vol;
} // namespace

void __ext4_grp_locked_error(const char *function, unsigned int line, struct super_block *sb, ext4_group_t grp,
                             unsigned long ino, ext4_fsblk_t block, const char *fmt, ...)
{
    errors.push_back(fmt);
}
void ext4_mark_group_bitmap_corrupted(struct super_block *sb, ext4_group_t group, unsigned int flags)
{
    set_bit(EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &ext4_get_group_info(sb, group)->bb_state);
}
ext4_fsblk_t ext4_group_first_block_no(struct super_block *sb, ext4_group_t group)
{
    return 1 + (ext4_fsblk_t)group * kClusters;
}
void ext4_get_group_no_and_offset(struct super_block *sb, ext4_fsblk_t blocknr, ext4_group_t *grp,
                                  ext4_grpblk_t *offset)
{
    *grp = (ext4_group_t)((blocknr - 1) / kClusters);
    *offset = (ext4_grpblk_t)((blocknr - 1) % kClusters);
}
struct ext4_group_desc *ext4_get_group_desc(struct super_block *sb, ext4_group_t group, struct buffer_head **bh)
{
    return &vol->desc[group];
}
int read_current_timer(unsigned long *timer_val)
{
    *timer_val = 0;
    return 0;
}
struct cpumask __cpu_possible_mask = {{1}};
void ext4_lock_group(struct super_block *sb, ext4_group_t group) {}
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
// Every group's buddy is built before a search here.
int ext4_mb_init_group(struct super_block *sb, ext4_group_t group, gfp_t gfp) { return -EIO; }
ext4_group_t ext4_mb_prefetch(struct super_block *sb, ext4_group_t group, unsigned int nr, int *cnt)
{
    return (group + nr) % kGroups;
}
void ext4_mb_prefetch_fini(struct super_block *sb, ext4_group_t group, unsigned int nr) {}
bool ext4_has_metadata_csum(struct super_block *sb) { return false; }
// Requests here are not normalised, so nothing is ever left over.
void ext4_mb_new_inode_pa(struct ext4_allocation_context *ac) { ADD_FAILURE() << "surplus preallocated"; }

namespace {

struct Request {
    struct ext4_allocation_context ac = {};
    struct ext4_inode_info ei = {};
};

// Runs one search; returns the context.
std::unique_ptr<Request> search(Volume &v, int len, int goal_group, int goal_start, unsigned flags, bool extents = true)
{
    auto r = std::make_unique<Request>();
    r->ei.vfs_inode.i_sb = v.sb();
    if (extents)
        r->ei.i_flags |= EXT4_EXTENTS_FL;
    struct ext4_allocation_request ar = {};
    ar.inode = &r->ei.vfs_inode;
    ar.len = (unsigned)len;
    ar.goal = ext4_group_first_block_no(v.sb(), goal_group) + goal_start;
    ar.flags = flags;
    ext4_mb_initialize_context(&r->ac, &ar);
    EXPECT_EQ(ext4_mb_regular_allocator(&r->ac), 0);
    return r;
}

// The result was free and is now used, in the model too.
void take(Volume &v, const struct ext4_allocation_context &ac)
{
    const auto &ex = ac.ac_f_ex;
    ASSERT_LT(ex.fe_group, (ext4_group_t)kGroups);
    ASSERT_GT(ex.fe_len, 0);
    for (int i = ex.fe_start; i < ex.fe_start + ex.fe_len; i++) {
        ASSERT_FALSE(v.used[ex.fe_group][i]) << "group " << ex.fe_group << " cluster " << i << " was used";
        v.used[ex.fe_group][i] = true;
        ASSERT_TRUE(mb_test_bit(i, v.bitmap[ex.fe_group].data()));
    }
}

class Search : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { errors.clear(); }
};

TEST_P(Search, GoalsAndAlignment)
{
    Volume v(GetParam());
    vol = &v;
    for (int i = 0; i < 100; i++)
        v.used[2][i] = true;
    v.build();

    // A free goal is taken where it is.
    auto r = search(v, 7, 2, 100, EXT4_MB_HINT_TRY_GOAL);
    ASSERT_EQ(r->ac.ac_status, AC_STATUS_FOUND);
    EXPECT_EQ(r->ac.ac_f_ex.fe_group, 2u);
    EXPECT_EQ(r->ac.ac_f_ex.fe_start, 100);
    EXPECT_EQ(r->ac.ac_f_ex.fe_len, 7);
    take(v, r->ac);

    // A used goal with nothing else allowed finds nothing.
    r = search(v, 7, 2, 50, EXT4_MB_HINT_GOAL_ONLY);
    EXPECT_NE(r->ac.ac_status, AC_STATUS_FOUND);

    // Power-of-two goals start in the aligned pass and come back aligned;
    // other lengths do not use it.
    const struct {
        int len, order2;
    } orders[] = {{16, 4}, {12, 0}, {1, 0}, {2, 1}, {256, 8}};
    for (auto o : orders) {
        r = search(v, o.len, 2, 50, 0);
        EXPECT_EQ(r->ac.ac_2order, o.order2) << o.len;
        ASSERT_EQ(r->ac.ac_status, AC_STATUS_FOUND);
        EXPECT_EQ(r->ac.ac_f_ex.fe_len, o.len);
        if (o.order2)
            EXPECT_EQ(r->ac.ac_f_ex.fe_start % o.len, 0) << o.len;
        take(v, r->ac);
    }

    // A file mapped by blocks never leaves the groups its map can address.
    for (int i = 0; i < 20; i++) {
        r = search(v, 300, 0, 0, 0, false);
        ASSERT_EQ(r->ac.ac_status, AC_STATUS_FOUND);
        EXPECT_LT(r->ac.ac_f_ex.fe_group, v.sbi.s_blockfile_groups);
        take(v, r->ac);
    }
    EXPECT_TRUE(errors.empty());
}

TEST_P(Search, RandomRequestsOnFragmentedGroups)
{
    Volume v(GetParam());
    vol = &v;
    std::mt19937 rng(GetParam() ? 7 : 11);
    for (int g = 0; g < kGroups; g++)
        for (int i = 0; i < kClusters;) {
            const int run = 1 + (int)(rng() % (unsigned)(g * 40 + 10));
            const bool u = rng() % 3 == 0;
            for (int j = i; j < std::min(kClusters, i + run); j++)
                v.used[g][j] = u;
            i += run;
        }
    v.build();
    for (int step = 0; step < 400; step++) {
        const int len = 1 + (int)(rng() % 200);
        const int longest = v.longest_run(kGroups);
        if (longest == 0)
            break;
        auto r = search(v, len, (int)(rng() % kGroups), (int)(rng() % kClusters),
                        (step % 3 == 0 ? EXT4_MB_HINT_TRY_GOAL : 0) | EXT4_MB_HINT_DATA);
        ASSERT_EQ(r->ac.ac_status, AC_STATUS_FOUND) << "step " << step << " len " << len;
        // Full length whenever a run that long exists, unless the best-fit
        // search gave up after measuring its limit of extents.
        if (longest >= len && r->ac.ac_found <= v.sbi.s_mb_max_to_scan)
            EXPECT_EQ(r->ac.ac_f_ex.fe_len, len) << "step " << step;
        EXPECT_LE(r->ac.ac_f_ex.fe_len, len);
        ASSERT_NO_FATAL_FAILURE(take(v, r->ac));
    }
    // The pictures stayed consistent with the model throughout.
    for (int g = 0; g < kGroups; g++) {
        std::vector<u32> fresh(v.buddy[g].size());
        struct ext4_group_info copy = v.info[g];
        copy.bb_fragments = 0;
        memset(copy.bb_counters, 0, sizeof(copy.bb_counters));
        memset(fresh.data(), 0xff, v.sb()->s_blocksize);
        const u32 saved = v.sbi.s_mount_opt2;
        v.sbi.s_mount_opt2 = 0; // the copy is on no list
        ext4_mb_generate_buddy(v.sb(), fresh.data(), v.bitmap[g].data(), g, &copy);
        v.sbi.s_mount_opt2 = saved;
        EXPECT_EQ(0, memcmp(fresh.data(), v.buddy[g].data(), v.sb()->s_blocksize)) << "group " << g;
        for (int i = 0; i < kClusters; i++)
            ASSERT_EQ(mb_test_bit(i, v.bitmap[g].data()), (int)v.used[g][i]);
    }
    EXPECT_TRUE(errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Scan, Search, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "optimised" : "linear"; });

} // namespace
