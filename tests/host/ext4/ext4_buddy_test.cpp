// The allocator's buddy pictures against a plain bitmap model: random runs
// of marking used and freeing, after each of which the in-core bitmap
// equals the model and the buddy layers and counters equal a buddy built
// afresh from that bitmap; free-extent lookups against the model's runs;
// the chunk shapes of fresh groups; double frees; the optimised-scan lists;
// which runs a trim of part of a group discards.
#include "../../../fs/ext4/mballoc.h"
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {
std::vector<std::string> errors;
}

void __ext4_grp_locked_error(const char *function, unsigned int line, struct super_block *sb, ext4_group_t grp,
                             unsigned long ino, ext4_fsblk_t block, const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    errors.push_back(std::string(buf) + " ino " + std::to_string(ino) + " block " + std::to_string(block));
}
void ext4_mark_group_bitmap_corrupted(struct super_block *sb, ext4_group_t group, unsigned int flags)
{
    set_bit(EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &ext4_get_group_info(sb, group)->bb_state);
}
ext4_fsblk_t ext4_group_first_block_no(struct super_block *sb, ext4_group_t group)
{
    return 1 + (ext4_fsblk_t)group * EXT4_SB(sb)->s_blocks_per_group;
}
struct cpumask __cpu_possible_mask = {{1}};

// Discards land here as (first block, block count).
namespace {
std::vector<std::pair<u64, u64>> discards;
}
int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask)
{
    discards.push_back({sector >> 3, nr_sects >> 3});
    return 0;
}
// What a whole-volume trim needs beyond one loaded group is not used here.
int ext4_mb_load_buddy(struct super_block *sb, ext4_group_t group, struct ext4_buddy *e4b) { return -EIO; }
void ext4_mb_unload_buddy(struct ext4_buddy *e4b) {}
int ext4_mb_init_group(struct super_block *sb, ext4_group_t group, gfp_t gfp) { return -EIO; }
atomic_t freezer_active;
bool freezing_slow_path(struct task_struct *p) { return false; }
// One test thread: the group lock has nothing to exclude.
void ext4_lock_group(struct super_block *sb, ext4_group_t group) {}
void ext4_unlock_group(struct super_block *sb, ext4_group_t group) {}
void __ext4_warning(struct super_block *sb, const char *function, unsigned int line, const char *fmt, ...) {}
void ext4_get_group_no_and_offset(struct super_block *sb, ext4_fsblk_t blocknr, ext4_group_t *blockgrpp,
                                  ext4_grpblk_t *offsetp)
{
}
int read_current_timer(unsigned long *timer_val)
{
    *timer_val = 0;
    return 0;
}

namespace {

// One group of a volume, its two pictures and a model bitmap.
struct Group {
    alignas(struct super_block) unsigned char sb_mem[sizeof(struct super_block)] = {};
    struct ext4_sb_info sbi = {};
    struct ext4_group_info info[2] = {};
    std::vector<u32> bitmap_words, buddy_words;
    struct ext4_buddy e4b = {};
    std::vector<bool> used; // the model, one entry per bitmap bit
    int clusters;

    struct super_block *sb() { return reinterpret_cast<struct super_block *>(sb_mem); }

    Group(unsigned blkbits, int clusters_per_group) : clusters(clusters_per_group)
    {
        const unsigned blocksize = 1u << blkbits;
        sb()->s_fs_info = &sbi;
        sb()->s_blocksize_bits = (unsigned char)blkbits;
        sb()->s_blocksize = blocksize;
        sbi.s_clusters_per_group = (unsigned long)clusters_per_group;
        sbi.s_blocks_per_group = (unsigned long)clusters_per_group;
        sbi.s_groups_count = 2;
        sbi.s_group_info = info;
        ext4_mb_init_geometry(&sbi, blkbits);
        for (auto &g : info) {
            g.bb_largest_free_order = -1;
            g.bb_avg_fragment_size_order = -1;
            INIT_LIST_HEAD(&g.bb_largest_free_order_node);
            INIT_LIST_HEAD(&g.bb_avg_fragment_size_node);
        }
        info[1].bb_group = 1;
        bitmap_words.assign(blocksize / 4, 0);
        buddy_words.assign(blocksize / 4, 0);
        used.assign(blocksize * 8, false);
        // Bits past the group's clusters are padding, always in use.
        for (unsigned i = (unsigned)clusters; i < blocksize * 8; i++)
            used[i] = true;
        e4b.bd_sb = sb();
        e4b.bd_blkbits = (u16)blkbits;
        e4b.bd_group = 1;
        e4b.bd_info = &info[1];
        e4b.bd_bitmap = bitmap_words.data();
        e4b.bd_buddy = buddy_words.data();
    }

    void load_model()
    {
        memset(e4b.bd_bitmap, 0, sb()->s_blocksize);
        for (size_t i = 0; i < used.size(); i++)
            if (used[i])
                mb_set_bit((int)i, e4b.bd_bitmap);
        int free = 0;
        for (int i = 0; i < clusters; i++)
            free += !used[i];
        info[1].bb_free = free;
        build(&info[1], e4b.bd_buddy, e4b.bd_bitmap);
    }

    void build(struct ext4_group_info *grp, void *buddy, void *bitmap)
    {
        memset(buddy, 0xff, sb()->s_blocksize);
        memset(grp->bb_counters, 0, sizeof(grp->bb_counters));
        grp->bb_fragments = 0;
        ext4_mb_generate_buddy(sb(), buddy, bitmap, 1, grp);
    }

    int model_run(int block)
    {
        int n = 0;
        while (block + n < clusters && !used[block + n])
            n++;
        return n;
    }
    int model_fragments()
    {
        int n = 0;
        for (int i = 0; i < clusters; i++)
            n += !used[i] && (i == 0 || used[i - 1]);
        return n;
    }

    // The incremental picture equals one built from scratch.
    void check(const char *what)
    {
        SCOPED_TRACE(what);
        for (int i = 0; i < (int)used.size(); i++)
            ASSERT_EQ(mb_test_bit(i, e4b.bd_bitmap), (int)used[i]) << "bit " << i;
        std::vector<u32> bitmap_copy = bitmap_words, fresh_buddy(buddy_words.size());
        struct ext4_group_info fresh = info[1];
        build(&fresh, fresh_buddy.data(), bitmap_copy.data());
        ASSERT_TRUE(errors.empty()) << errors.front();
        EXPECT_EQ(info[1].bb_free, fresh.bb_free);
        EXPECT_EQ(info[1].bb_fragments, model_fragments());
        for (int k = 0; k < ext4_mb_num_orders(sb()); k++)
            ASSERT_EQ(info[1].bb_counters[k], fresh.bb_counters[k]) << "order " << k;
        EXPECT_EQ(info[1].bb_largest_free_order, fresh.bb_largest_free_order);
        ASSERT_EQ(0, memcmp(buddy_words.data(), fresh_buddy.data(), sb()->s_blocksize));
    }
};

class Buddy : public ::testing::TestWithParam<std::pair<unsigned, int>> {
protected:
    void SetUp() override { errors.clear(); }
};

TEST_P(Buddy, RandomMarkAndFreeMatchTheModel)
{
    auto [blkbits, clusters] = GetParam();
    Group g(blkbits, clusters);
    g.load_model();
    g.check("empty");
    std::mt19937 rng(blkbits * 1000 + (unsigned)clusters);
    for (int step = 0; step < 3000; step++) {
        const int maxlen = (step % 7 == 0) ? clusters / 2 : 40;
        int start = (int)(rng() % (unsigned)clusters);
        int len = 1 + (int)(rng() % (unsigned)maxlen);
        if (start + len > clusters)
            len = clusters - start;
        bool all_free = true, all_used = true;
        for (int i = start; i < start + len; i++)
            (g.used[i] ? all_free : all_used) = false;
        if (all_free) {
            struct ext4_free_extent ex = {0, start, 1, len};
            mb_mark_used(&g.e4b, &ex);
            for (int i = start; i < start + len; i++)
                g.used[i] = true;
        } else if (all_used) {
            mb_free_blocks(nullptr, &g.e4b, start, len);
            for (int i = start; i < start + len; i++)
                g.used[i] = false;
        } else {
            // A free extent found at a free cluster never crosses a used one
            // and reaches what was asked for when the run allows it.
            int at = start;
            while (at < clusters && g.used[at])
                at++;
            if (at == clusters)
                continue;
            struct ext4_free_extent ex;
            const int found = mb_find_extent(&g.e4b, at, len, &ex);
            ASSERT_EQ(ex.fe_start, at);
            ASSERT_EQ(found, ex.fe_len);
            ASSERT_LE(found, g.model_run(at));
            ASSERT_GE(found, std::min(len, g.model_run(at)));
            continue;
        }
        if (step % 50 == 0 || step < 50)
            ASSERT_NO_FATAL_FAILURE(g.check(("step " + std::to_string(step)).c_str()));
    }
    ASSERT_NO_FATAL_FAILURE(g.check("end"));
    // Freeing everything merges back to the fresh shape.
    for (int i = 0; i < clusters;) {
        if (!g.used[i]) {
            i++;
            continue;
        }
        int n = 0;
        while (i + n < clusters && g.used[i + n])
            n++;
        mb_free_blocks(nullptr, &g.e4b, i, n);
        for (int j = i; j < i + n; j++)
            g.used[j] = false;
        i += n;
    }
    ASSERT_NO_FATAL_FAILURE(g.check("all freed"));
    EXPECT_EQ(g.info[1].bb_fragments, 1);
    EXPECT_EQ(g.info[1].bb_free, clusters);
    EXPECT_EQ(g.info[1].bb_first_free, 0);
}

// 1 KiB and 4 KiB blocks, full groups and a short last group with padding.
INSTANTIATE_TEST_SUITE_P(Shapes, Buddy,
                         ::testing::Values(std::pair{10u, 8192}, std::pair{12u, 32768}, std::pair{12u, 5003},
                                           std::pair{10u, 1000}));

TEST(BuddyShape, FreshGroupsAndRuns)
{
    errors.clear();
    Group full(12, 32768);
    full.load_model();
    EXPECT_EQ(full.info[1].bb_counters[13], 4);
    EXPECT_EQ(full.info[1].bb_fragments, 1);
    EXPECT_EQ(full.info[1].bb_largest_free_order, 13);

    // A run of 7 free clusters at 1: 1 at order 0, 2 at order 1, 4 at order 2.
    Group run(12, 32768);
    for (int i = 0; i < 32768; i++)
        run.used[i] = !(i >= 1 && i < 8);
    run.load_model();
    const int expect[4] = {1, 1, 1, 0};
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(run.info[1].bb_counters[k], expect[k]) << k;
    EXPECT_EQ(mb_find_order_for_block(&run.e4b, 1), 0);
    EXPECT_EQ(mb_find_order_for_block(&run.e4b, 3), 1);
    EXPECT_EQ(mb_find_order_for_block(&run.e4b, 6), 2);
    struct ext4_free_extent ex;
    EXPECT_EQ(mb_find_extent(&run.e4b, 0, 5, &ex), 0);
    EXPECT_EQ(ex.fe_len, 0);
    EXPECT_EQ(mb_find_extent(&run.e4b, 5, 1, &ex), 3); // to the end of its chunk
    EXPECT_EQ(mb_find_extent(&run.e4b, 1, 100, &ex), 7);
    EXPECT_TRUE(errors.empty());

    // Marking inside a chunk reports the first split.
    const int split = mb_mark_used(&run.e4b, &(ex = {0, 5, 1, 2}));
    EXPECT_EQ(split, 2 | (2 << 16));
}

TEST(BuddyShape, DoubleFree)
{
    errors.clear();
    Group g(12, 32768);
    for (int i = 0; i < 100; i++)
        g.used[i] = true;
    g.load_model();
    mb_free_blocks(nullptr, &g.e4b, 90, 20); // 100..109 are free already
    ASSERT_EQ(errors.size(), 1u);
    // The block is the group's first block plus the bit.
    EXPECT_EQ(errors[0], "freeing already freed block (bit 100); block bitmap corrupt. ino 0 block " +
                             std::to_string(1 + 32768 + 100));
    EXPECT_TRUE(ext4_mb_grp_bbitmap_corrupt(&g.info[1]));
    EXPECT_EQ(g.info[1].bb_free, 32768 - 100);
    // A corrupt group is left alone.
    mb_free_blocks(nullptr, &g.e4b, 0, 10);
    EXPECT_EQ(g.info[1].bb_free, 32768 - 100);

    // During replay the buddy follows the bitmap instead, quietly.
    errors.clear();
    Group r(12, 32768);
    for (int i = 0; i < 100; i++)
        r.used[i] = true;
    r.load_model();
    r.sbi.s_mount_state |= EXT4_FC_REPLAY;
    mb_free_blocks(nullptr, &r.e4b, 90, 20);
    for (int i = 90; i < 100; i++)
        r.used[i] = false;
    EXPECT_FALSE(ext4_mb_grp_bbitmap_corrupt(&r.info[1]));
    ASSERT_NO_FATAL_FAILURE(r.check("replayed"));
    EXPECT_EQ(r.info[1].bb_free, 32768 - 90);
}

TEST(BuddyShape, OptimisedScanLists)
{
    errors.clear();
    Group g(12, 32768);
    const int orders = ext4_mb_num_orders(g.sb());
    std::vector<struct list_head> largest(orders), avg(orders);
    std::vector<rwlock_t> largest_locks(orders), avg_locks(orders);
    for (int k = 0; k < orders; k++) {
        INIT_LIST_HEAD(&largest[k]);
        INIT_LIST_HEAD(&avg[k]);
        rwlock_init(&largest_locks[k]);
        rwlock_init(&avg_locks[k]);
    }
    g.sbi.s_mb_largest_free_orders = largest.data();
    g.sbi.s_mb_largest_free_orders_locks = largest_locks.data();
    g.sbi.s_mb_avg_fragment_size = avg.data();
    g.sbi.s_mb_avg_fragment_size_locks = avg_locks.data();
    g.sbi.s_mount_opt2 |= EXT4_MOUNT2_MB_OPTIMIZE_SCAN;
    g.load_model();
    EXPECT_EQ(largest[13].next, &g.info[1].bb_largest_free_order_node);

    // Average free run -> list: 3 -> 0, 4 -> 1, 2^(orders + 1) -> last.
    const struct {
        int free, fragments, list;
    } cases[] = {{3, 1, 0}, {4, 1, 1}, {7, 1, 1}, {8, 1, 2}, {1 << (orders + 1), 1, orders - 1}, {30, 10, 0}};
    for (auto c : cases) {
        g.info[1].bb_free = c.free;
        g.info[1].bb_fragments = c.fragments;
        mb_update_avg_fragment_size(g.sb(), &g.info[1]);
        EXPECT_EQ(g.info[1].bb_avg_fragment_size_order, c.list) << c.free << "/" << c.fragments;
        EXPECT_EQ(avg[c.list].next, &g.info[1].bb_avg_fragment_size_node);
        EXPECT_EQ(avg[c.list].prev, &g.info[1].bb_avg_fragment_size_node);
    }

    // Using the whole group takes it off every largest-order list.
    g.load_model();
    struct ext4_free_extent ex = {0, 0, 1, 32768};
    mb_mark_used(&g.e4b, &ex);
    EXPECT_EQ(g.info[1].bb_largest_free_order, -1);
    for (int k = 0; k < orders; k++)
        EXPECT_TRUE(list_empty(&largest[k])) << k;
}

// Runs that start inside [start, max] are discarded whole when at least
// minblocks long; the group counts as trimmed only when the range covered it.
TEST(Trim, RangesOfAGroup)
{
    errors.clear();
    Group g(12, 32768);
    struct ext4_super_block es = {};
    es.s_blocks_count_lo = cpu_to_le32(1 + 2 * 32768);
    g.sbi.s_es = &es;
    const int free_runs[][2] = {{10, 20}, {100, 103}, {200, 300}, {32760, 32768}};
    for (int i = 0; i < 32768; i++)
        g.used[i] = true;
    for (auto r : free_runs)
        for (int i = r[0]; i < r[1]; i++)
            g.used[i] = false;
    const u64 group_start = 1 + 32768;
    const struct {
        int start, max, minblocks;
        std::vector<std::pair<u64, u64>> want;
        bool trimmed;
    } cases[] = {
        {0, 32767, 1, {{10, 10}, {100, 3}, {200, 100}, {32760, 8}}, true},
        {15, 150, 1, {{15, 5}, {100, 3}}, false},
        {0, 210, 1, {{10, 10}, {100, 3}, {200, 100}}, false},
        {0, 32767, 4, {{10, 10}, {200, 100}, {32760, 8}}, true},
        {0, 32767, 101, {}, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.max) + " min " + std::to_string(c.minblocks));
        g.load_model();
        clear_bit(EXT4_GROUP_INFO_WAS_TRIMMED_BIT, &g.info[1].bb_state);
        discards.clear();
        u64 want_count = 0;
        for (auto &d : c.want)
            want_count += d.second;
        EXPECT_EQ(ext4_try_to_trim_range(g.sb(), &g.e4b, c.start, c.max, c.minblocks), (ext4_grpblk_t)want_count);
        std::vector<std::pair<u64, u64>> want;
        for (auto &d : c.want)
            want.push_back({group_start + d.first, d.second});
        EXPECT_EQ(discards, want);
        EXPECT_EQ(test_bit(EXT4_GROUP_INFO_WAS_TRIMMED_BIT, &g.info[1].bb_state), c.trimmed);
        // The clusters were lent out for the I/O and are free again.
        ASSERT_NO_FATAL_FAILURE(g.check("after trim"));
    }
}

} // namespace
