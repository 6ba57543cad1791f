// Request normalisation: the predicted size and alignment by file size and
// block size, mapped neighbours and the file's live preallocations left
// uncovered, and the physical goal placed to extend a neighbour. Inode
// preallocations made from a found extent and later requests served by them.
#include "../../../fs/ext4/mballoc.h"
#include <norix/cpumask.h>
#include <norix/slab.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

void ext4_get_group_no_and_offset(struct super_block *sb, ext4_fsblk_t blocknr, ext4_group_t *grp,
                                  ext4_grpblk_t *offset)
{
    const ext4_fsblk_t rel = blocknr - le32_to_cpu(EXT4_SB(sb)->s_es->s_first_data_block);
    *grp = (ext4_group_t)(rel / EXT4_SB(sb)->s_blocks_per_group);
    *offset = (ext4_grpblk_t)(rel % EXT4_SB(sb)->s_blocks_per_group);
}

// One group held in memory for giving preallocations back: its buddy
// pictures and its on-disk bitmap.
namespace {
struct ext4_buddy *loaded;
struct buffer_head disk_bitmap;
std::vector<std::string> errors;
}
int ext4_mb_load_buddy_gfp(struct super_block *sb, ext4_group_t group, struct ext4_buddy *e4b, gfp_t gfp)
{
    *e4b = *loaded;
    return 0;
}
void ext4_mb_unload_buddy(struct ext4_buddy *e4b) {}
struct buffer_head *ext4_read_block_bitmap(struct super_block *sb, ext4_group_t group)
{
    get_bh(&disk_bitmap);
    return &disk_bitmap;
}
void __brelse(struct buffer_head *bh) { put_bh(bh); }
void ext4_lock_group(struct super_block *sb, ext4_group_t group) {}
void ext4_unlock_group(struct super_block *sb, ext4_group_t group) {}
long schedule_timeout_uninterruptible(long timeout) { return 0; }
void __folio_put(struct folio *folio) {} // no pages are pinned here
void __ext4_grp_locked_error(const char *function, unsigned int line, struct super_block *sb, ext4_group_t grp,
                             unsigned long ino, ext4_fsblk_t block, const char *fmt, ...)
{
    errors.push_back(fmt);
}
void __ext4_error(struct super_block *sb, const char *function, unsigned int line, bool force_ro, int error, u64 block,
                  const char *fmt, ...)
{
    errors.push_back(fmt);
}
void __ext4_warning(struct super_block *sb, const char *function, unsigned int line, const char *fmt, ...)
{
    errors.push_back(fmt);
}
void ext4_mark_group_bitmap_corrupted(struct super_block *sb, ext4_group_t group, unsigned int flags) {}
int read_current_timer(unsigned long *timer_val) { return 0; }
struct cpumask __cpu_possible_mask = {{1}};
ext4_fsblk_t ext4_group_first_block_no(struct super_block *sb, ext4_group_t group)
{
    return le32_to_cpu(EXT4_SB(sb)->s_es->s_first_data_block) + (ext4_fsblk_t)group * EXT4_SB(sb)->s_blocks_per_group;
}

namespace {

struct File {
    alignas(struct super_block) unsigned char sb_mem[sizeof(struct super_block)] = {};
    struct ext4_sb_info sbi = {};
    struct ext4_super_block es = {};
    struct ext4_inode_info ei = {};
    std::vector<struct ext4_prealloc_space> pas;
    struct super_block *sb() { return reinterpret_cast<struct super_block *>(sb_mem); }

    File(unsigned blkbits, loff_t isize)
    {
        sb()->s_fs_info = &sbi;
        sb()->s_blocksize_bits = (unsigned char)blkbits;
        sb()->s_blocksize = 1u << blkbits;
        sbi.s_es = &es;
        sbi.s_blocks_per_group = 8u << blkbits;
        sbi.s_clusters_per_group = sbi.s_blocks_per_group;
        sbi.s_cluster_ratio = 1;
        es.s_first_data_block = cpu_to_le32(blkbits == 10 ? 1 : 0);
        es.s_blocks_count_lo = cpu_to_le32(1u << 24);
        ei.vfs_inode.i_sb = sb();
        ei.vfs_inode.i_size = isize;
        ei.i_prealloc_node = RB_ROOT;
        rwlock_init(&ei.i_prealloc_lock);
        pas.reserve(8);
    }
    // A live (or deleted) preallocation of the file at [lstart, lstart + len).
    void prealloc(ext4_lblk_t lstart, int len, bool deleted = false)
    {
        pas.push_back({});
        struct ext4_prealloc_space *pa = &pas.back();
        spin_lock_init(&pa->pa_lock);
        pa->pa_lstart = lstart;
        pa->pa_len = len;
        pa->pa_deleted = deleted;
        struct rb_node **p = &ei.i_prealloc_node.rb_node, *parent = nullptr;
        while (*p) {
            parent = *p;
            auto *cur = rb_entry(parent, struct ext4_prealloc_space, pa_node.inode_node);
            p = lstart < cur->pa_lstart ? &parent->rb_left : &parent->rb_right;
        }
        rb_link_node(&pa->pa_node.inode_node, parent, p);
        rb_insert_color(&pa->pa_node.inode_node, &ei.i_prealloc_node);
    }
    struct ext4_allocation_context normalise(struct ext4_allocation_request ar)
    {
        ar.inode = &ei.vfs_inode;
        ar.flags |= EXT4_MB_HINT_DATA;
        struct ext4_allocation_context ac = {};
        ac.ac_sb = sb();
        ac.ac_inode = &ei.vfs_inode;
        ac.ac_o_ex.fe_logical = ar.logical;
        ac.ac_o_ex.fe_len = (ext4_grpblk_t)ar.len;
        ac.ac_g_ex = ac.ac_o_ex;
        ac.ac_flags = ar.flags;
        ext4_mb_normalize_request(&ac, &ar);
        return ac;
    }
};

TEST(Normalise, PredictedSizes)
{
    const struct {
        unsigned blkbits;
        loff_t isize;
        ext4_lblk_t logical;
        unsigned len;
        ext4_lblk_t want_start;
        int want_len;
    } cases[] = {
        {12, 0, 0, 1, 0, 4},                 // 16 KiB
        {12, 0, 4, 1, 0, 8},                 // 20 KiB -> 32 KiB
        {12, 0, 200, 1, 0, 256},             // 804 KiB -> 1 MiB
        {12, 3 << 20, 1000, 1, 512, 512},    // 3 MiB: 2 MiB aligned on 2 MiB
        {12, 6 << 20, 1000, 1, 0, 1024},     // 6 MiB: 4 MiB aligned
        {12, 20 << 20, 3000, 1, 2048, 2048}, // larger: 8 MiB aligned
        {10, 2 << 20, 3000, 1, 2048, 2048},  // 1 KiB blocks above 1 MiB: 2 MiB on 2 MiB
        {10, 0, 1500, 1, 0, 2048},           // 1.5 MiB with 1 KiB blocks, likewise
    };
    for (auto c : cases) {
        File f(c.blkbits, c.isize);
        struct ext4_allocation_request ar = {};
        ar.logical = c.logical;
        ar.len = c.len;
        auto ac = f.normalise(ar);
        EXPECT_EQ(ac.ac_g_ex.fe_logical, c.want_start) << c.blkbits << "/" << c.isize << "/" << c.logical;
        EXPECT_EQ(ac.ac_g_ex.fe_len, c.want_len) << c.blkbits << "/" << c.isize << "/" << c.logical;
        EXPECT_EQ(ac.ac_orig_goal_len, ac.ac_g_ex.fe_len);
    }
}

TEST(Normalise, NeighboursAndPreallocations)
{
    // Blocks 0-3 mapped at 5000-5003, writing block 4: [4, 8), goal 5004.
    File f(12, 16384);
    struct ext4_allocation_request ar = {};
    ar.logical = 4;
    ar.len = 1;
    ar.lleft = 3;
    ar.pleft = 5003;
    auto ac = f.normalise(ar);
    EXPECT_EQ(ac.ac_g_ex.fe_logical, 4u);
    EXPECT_EQ(ac.ac_g_ex.fe_len, 4);
    EXPECT_TRUE(ac.ac_flags & EXT4_MB_HINT_TRY_GOAL);
    EXPECT_EQ(ac.ac_g_ex.fe_group, 0u);
    EXPECT_EQ(ac.ac_g_ex.fe_start, 5004);

    // A mapped right neighbour at 700 ends the goal before it, and the goal
    // is placed to run into it.
    File r(12, 3 << 20);
    ar = {};
    ar.logical = 600;
    ar.len = 1;
    ar.lright = 700;
    ar.pright = 90000;
    ac = r.normalise(ar);
    EXPECT_EQ(ac.ac_g_ex.fe_logical, 512u);
    EXPECT_EQ(ac.ac_g_ex.fe_len, 700 - 512);
    EXPECT_EQ((ext4_fsblk_t)ac.ac_g_ex.fe_group * r.sbi.s_blocks_per_group + ac.ac_g_ex.fe_start,
              (ext4_fsblk_t)90000 - (700 - 512));

    // Live preallocations on either side narrow the goal; deleted ones do not.
    File p(12, 3 << 20);
    p.prealloc(520, 80);        // ends at 600
    p.prealloc(900, 10);        // starts at 900
    p.prealloc(620, 50, true);  // deleted: ignored
    p.prealloc(950, 5);
    ar = {};
    ar.logical = 700;
    ar.len = 1;
    ac = p.normalise(ar);
    EXPECT_EQ(ac.ac_g_ex.fe_logical, 600u);
    EXPECT_EQ(ac.ac_g_ex.fe_len, 300);
}

TEST(Normalise, LeftAlone)
{
    File f(12, 0);
    for (unsigned flags : {0u, (unsigned)EXT4_MB_HINT_GOAL_ONLY, (unsigned)EXT4_MB_HINT_NOPREALLOC}) {
        struct ext4_allocation_request ar = {};
        ar.logical = 10;
        ar.len = 3;
        ar.flags = flags;
        struct ext4_allocation_context ac = {};
        ac.ac_sb = f.sb();
        ac.ac_inode = &f.ei.vfs_inode;
        ac.ac_o_ex.fe_logical = 10;
        ac.ac_o_ex.fe_len = 3;
        ac.ac_g_ex = ac.ac_o_ex;
        ac.ac_flags = flags ? flags | EXT4_MB_HINT_DATA : 0; // metadata requests are left alone too
        ext4_mb_normalize_request(&ac, &ar);
        EXPECT_EQ(ac.ac_g_ex.fe_len, 3) << flags;
        EXPECT_EQ(ac.ac_g_ex.fe_logical, 10u) << flags;
    }
}

TEST(InodePreallocation, MadeFromTheFoundExtentAndUsedLater)
{
    File f(12, 0);
    struct ext4_group_info grp = {};
    INIT_LIST_HEAD(&grp.bb_prealloc_list);
    f.sbi.s_group_info = &grp;
    f.sbi.s_groups_count = 1;
    f.ei.vfs_inode.i_mode = S_IFREG | 0644;
    f.ei.i_flags |= EXT4_EXTENTS_FL;

    // Writing block 4 of a new file: the goal is [0, 8) and the search found
    // 8 clusters at 100, so the file's blocks 0-7 map to 100-107: the
    // request takes 104 and the other seven stay preallocated.
    struct ext4_allocation_request ar = {};
    ar.logical = 4;
    ar.len = 1;
    auto ac = f.normalise(ar);
    ASSERT_EQ(ac.ac_g_ex.fe_logical, 0u);
    ASSERT_EQ(ac.ac_g_ex.fe_len, 8);
    struct ext4_prealloc_space spare = {};
    atomic_set(&spare.pa_count, 1);
    ac.ac_pa = &spare;
    ac.ac_b_ex = {0, 100, 0, 8};
    ac.ac_status = AC_STATUS_FOUND;
    ext4_mb_new_inode_pa(&ac);
    EXPECT_EQ(spare.pa_lstart, 0u);
    EXPECT_EQ(spare.pa_pstart, 100u);
    EXPECT_EQ(spare.pa_len, 8);
    EXPECT_EQ(spare.pa_free, 7);
    EXPECT_EQ(ac.ac_b_ex.fe_start, 104); // block 4 maps to 100 + 4
    EXPECT_EQ(ac.ac_b_ex.fe_len, 1);
    EXPECT_EQ(atomic_read(&f.ei.i_prealloc_active), 1);
    EXPECT_EQ(grp.bb_prealloc_list.next, &spare.pa_group_list);
    atomic_set(&spare.pa_count, 0);

    // Later writes inside the range are served from it, clipped to its end.
    const struct {
        ext4_lblk_t logical;
        unsigned len, flags;
        bool served;
        int start, got;
    } later[] = {
        {6, 1, 0, true, 106, 1},
        {7, 5, 0, true, 107, 1}, // only one block left in the range
        {8, 1, 0, false, 0, 0},  // past the end
        {5, 1, EXT4_MB_HINT_GOAL_ONLY, false, 0, 0}, // goal elsewhere
    };
    int free = 7;
    for (auto l : later) {
        struct ext4_allocation_context next = {};
        next.ac_sb = f.sb();
        next.ac_inode = &f.ei.vfs_inode;
        next.ac_o_ex = {l.logical, 0, 0, (ext4_grpblk_t)l.len};
        next.ac_g_ex = {l.logical, 3000, 0, (ext4_grpblk_t)l.len};
        next.ac_flags = EXT4_MB_HINT_DATA | l.flags;
        EXPECT_EQ(ext4_mb_use_preallocated(&next), l.served) << l.logical;
        if (l.served) {
            EXPECT_EQ(next.ac_b_ex.fe_start, l.start);
            EXPECT_EQ(next.ac_b_ex.fe_len, l.got);
            EXPECT_EQ(next.ac_pa, &spare);
            free -= l.got;
            atomic_dec(&spare.pa_count);
        }
        EXPECT_EQ(spare.pa_free, free);
    }
    // A deleted preallocation serves nothing.
    spare.pa_deleted = 1;
    struct ext4_allocation_context next = {};
    next.ac_sb = f.sb();
    next.ac_inode = &f.ei.vfs_inode;
    next.ac_o_ex = {5, 0, 0, 1};
    next.ac_g_ex = next.ac_o_ex;
    next.ac_flags = EXT4_MB_HINT_DATA;
    EXPECT_FALSE(ext4_mb_use_preallocated(&next));
}

// Discarding the file's preallocations gives back exactly what the disk
// bitmap shows was never handed out.
TEST(InodePreallocation, DiscardGivesBackWhatWasNotUsed)
{
    errors.clear();
    File f(12, 0);
    f.sbi.s_groups_count = 1;
    f.sbi.s_clusters_per_group = 32768;
    ext4_mb_init_geometry(&f.sbi, 12);
    struct ext4_group_info grp = {};
    INIT_LIST_HEAD(&grp.bb_prealloc_list);
    grp.bb_largest_free_order = -1;
    grp.bb_avg_fragment_size_order = -1;
    f.sbi.s_group_info = &grp;
    f.ei.vfs_inode.i_mode = S_IFREG | 0644;
    f.ei.i_flags |= EXT4_EXTENTS_FL;
    std::vector<u32> bitmap(1024, 0), buddy(1024, 0xffffffff), disk(1024, 0);
    grp.bb_free = 32768;
    ext4_mb_generate_buddy(f.sb(), buddy.data(), bitmap.data(), 0, &grp);
    struct ext4_buddy e4b = {};
    e4b.bd_sb = f.sb();
    e4b.bd_blkbits = 12;
    e4b.bd_info = &grp;
    e4b.bd_bitmap = bitmap.data();
    e4b.bd_buddy = buddy.data();
    loaded = &e4b;
    disk_bitmap = {};
    disk_bitmap.b_data = reinterpret_cast<char *>(disk.data());
    atomic_set(&disk_bitmap.b_count, 1);

    // Found 8 clusters at 100 for block 4 of the file: all 8 leave the buddy.
    struct ext4_free_extent found = {0, 100, 0, 8};
    mb_mark_used(&e4b, &found);
    struct ext4_allocation_request ar = {};
    ar.logical = 4;
    ar.len = 1;
    auto ac = f.normalise(ar);
    auto *pa = static_cast<struct ext4_prealloc_space *>(kzalloc(sizeof(struct ext4_prealloc_space), GFP_KERNEL));
    ac.ac_pa = pa;
    ac.ac_b_ex = found;
    ac.ac_status = AC_STATUS_FOUND;
    ext4_mb_new_inode_pa(&ac);
    ASSERT_EQ(pa->pa_free, 7);
    // Blocks 4 and 6 reached the disk bitmap; 6 was served from the PA.
    struct ext4_allocation_context next = {};
    next.ac_sb = f.sb();
    next.ac_inode = &f.ei.vfs_inode;
    next.ac_o_ex = {6, 0, 0, 1};
    next.ac_g_ex = next.ac_o_ex;
    next.ac_flags = EXT4_MB_HINT_DATA;
    ASSERT_TRUE(ext4_mb_use_preallocated(&next));
    atomic_set(&pa->pa_count, 0);
    mb_set_bit(104, disk.data());
    mb_set_bit(106, disk.data());

    ext4_discard_preallocations(&f.ei.vfs_inode, 0);
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_TRUE(RB_EMPTY_ROOT(&f.ei.i_prealloc_node));
    EXPECT_TRUE(list_empty(&grp.bb_prealloc_list));
    EXPECT_EQ(atomic_read(&f.ei.i_prealloc_active), 0);
    EXPECT_EQ(atomic_read(&f.sbi.s_mb_discarded), 6);
    EXPECT_EQ(grp.bb_free, 32768 - 2);
    for (int i = 96; i < 112; i++)
        EXPECT_EQ(mb_test_bit(i, bitmap.data()), i == 104 || i == 106) << i;

    // A preallocation whose last cluster is handed out goes away when that
    // allocation is settled, with no space given back.
    auto *small = static_cast<struct ext4_prealloc_space *>(kzalloc(sizeof(struct ext4_prealloc_space), GFP_KERNEL));
    atomic_set(&small->pa_count, 1);
    ar = {};
    ar.logical = 0;
    ar.len = 1;
    ac = f.normalise(ar); // [0, 4)
    ac.ac_pa = small;
    ac.ac_b_ex = {0, 200, 0, 4};
    ac.ac_status = AC_STATUS_FOUND;
    ext4_mb_new_inode_pa(&ac);
    ext4_mb_release_context(&ac);
    for (ext4_lblk_t block = 1; block < 4; block++) {
        next = {};
        next.ac_sb = f.sb();
        next.ac_inode = &f.ei.vfs_inode;
        next.ac_o_ex = {block, 0, 0, 1};
        next.ac_g_ex = next.ac_o_ex;
        next.ac_flags = EXT4_MB_HINT_DATA;
        ASSERT_TRUE(ext4_mb_use_preallocated(&next)) << block;
        EXPECT_EQ(next.ac_b_ex.fe_start, (ext4_grpblk_t)(200 + block));
        ext4_mb_release_context(&next);
    }
    EXPECT_TRUE(RB_EMPTY_ROOT(&f.ei.i_prealloc_node));
    EXPECT_TRUE(list_empty(&grp.bb_prealloc_list));
    EXPECT_EQ(atomic_read(&f.ei.i_prealloc_active), 0);
}

} // namespace
