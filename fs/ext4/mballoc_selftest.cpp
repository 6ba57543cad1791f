// Boot self-check of the allocator on a real volume, run at mount only
// with "ext4_mb_selftest": searches for free space of many sizes and goals,
// checks every extent found against the block bitmap on disk, and gives
// each back, so that the volume's free-space picture ends as it began.
#include "mballoc.h"
#include <norix/init.h>
#include <norix/mm.h>
#include <norix/printk.h>
#include <norix/random.h>

static bool ext4_mb_selftest_enabled;

static int __init early_ext4_mb_selftest(char *arg)
{
    ext4_mb_selftest_enabled = true;
    return 0;
}
early_param("ext4_mb_selftest", early_ext4_mb_selftest);

// The extent is free on disk and in no other extent handed out so far.
static int selftest_check_disk(struct super_block *sb, const struct ext4_free_extent *ex)
{
    struct buffer_head *bh = ext4_read_block_bitmap(sb, ex->fe_group);
    if (IS_ERR(bh))
        return (int)PTR_ERR(bh);
    int bad = 0;
    for (int i = ex->fe_start; i < ex->fe_start + ex->fe_len; i++)
        bad += mb_test_bit(i, bh->b_data);
    brelse(bh);
    return bad ? -EUCLEAN : 0;
}

static void selftest_give_back(struct super_block *sb, const struct ext4_free_extent *ex)
{
    struct ext4_buddy e4b;
    if (ext4_mb_load_buddy_gfp(sb, ex->fe_group, &e4b, GFP_NOFS | __GFP_NOFAIL))
        return;
    ext4_lock_group(sb, ex->fe_group);
    mb_free_blocks(nullptr, &e4b, ex->fe_start, ex->fe_len);
    ext4_unlock_group(sb, ex->fe_group);
    ext4_mb_unload_buddy(&e4b);
}

void ext4_mb_selftest(struct super_block *sb, struct inode *inode)
{
    if (!ext4_mb_selftest_enabled || !inode)
        return;
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    constexpr int kRuns = 64;
    static struct ext4_free_extent taken[kRuns];
    const ext4_fsblk_t blocks = ext4_blocks_count(sbi->s_es);
    const unsigned lens[] = {1, 8, 16, 100, 512, 2048};
    const unsigned flags[] = {0, EXT4_MB_HINT_TRY_GOAL, EXT4_MB_HINT_DATA, EXT4_MB_HINT_FIRST};
    int found = 0, clusters = 0, err = 0;

    for (int run = 0; run < kRuns && !err; run++) {
        struct ext4_allocation_request ar = {};
        ar.inode = inode;
        ar.len = lens[run % 6];
        ar.goal = (ext4_fsblk_t)(get_random_u32() % (u32)blocks);
        ar.flags = flags[(run / 6) % 4];
        struct ext4_allocation_context ac = {};
        ext4_mb_initialize_context(&ac, &ar);
        err = ext4_mb_regular_allocator(&ac);
        ext4_mb_release_context(&ac);
        if (err || ac.ac_status != AC_STATUS_FOUND)
            continue;
        for (int i = 0; i < found; i++) {
            const struct ext4_free_extent &t = taken[i];
            if (t.fe_group == ac.ac_f_ex.fe_group && t.fe_start < ac.ac_f_ex.fe_start + ac.ac_f_ex.fe_len &&
                ac.ac_f_ex.fe_start < t.fe_start + t.fe_len)
                err = -EUCLEAN;
        }
        taken[found] = ac.ac_f_ex;
        if (!err)
            err = selftest_check_disk(sb, &ac.ac_f_ex);
        if (err)
            pr_err("ext4 mballoc self-check: group %u clusters %d+%d are in use\n", ac.ac_f_ex.fe_group,
                   ac.ac_f_ex.fe_start, ac.ac_f_ex.fe_len);
        clusters += ac.ac_f_ex.fe_len;
        found++;
    }
    for (int i = 0; i < found; i++)
        selftest_give_back(sb, &taken[i]);
    if (err)
        pr_err("ext4 mballoc self-check: failed with %d\n", err);
    else
        pr_info("ext4 mballoc self-check: %d extents, %d clusters found free and given back: ok\n", found,
                clusters);
}
