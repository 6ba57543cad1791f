// The search for free space: the goal first, then up to five passes over
// the groups of decreasing strictness, each with its own test of whether a
// group is worth loading and its own scan of a loaded group.
#include "mballoc.h"
#include <norix/bug.h>
#include <norix/mm.h>
#include <norix/printk.h>
#include <norix/sched.h>

static bool should_optimize_scan(struct ext4_allocation_context *ac)
{
    if (!test_opt2(ac->ac_sb, EXT4_MOUNT2_MB_OPTIMIZE_SCAN))
        return false;
    if (ac->ac_criteria >= CR_GOAL_LEN_SLOW)
        return false;
    if (ac->ac_inode && !ext4_test_inode_flag(ac->ac_inode, EXT4_INODE_EXTENTS))
        return false;
    return true;
}

static void ext4_mb_take_page(struct page *page)
{
    if (page)
        get_page(page);
}

static void ext4_mb_use_best_found(struct ext4_allocation_context *ac, struct ext4_buddy *e4b)
{
    struct ext4_sb_info *sbi = EXT4_SB(ac->ac_sb);
    BUG_ON(ac->ac_b_ex.fe_group != e4b->bd_group);
    BUG_ON(ac->ac_status == AC_STATUS_FOUND);
    if (ac->ac_b_ex.fe_len > ac->ac_g_ex.fe_len)
        ac->ac_b_ex.fe_len = ac->ac_g_ex.fe_len;
    ac->ac_b_ex.fe_logical = ac->ac_g_ex.fe_logical;
    const int ret = mb_mark_used(e4b, &ac->ac_b_ex);
    ac->ac_f_ex = ac->ac_b_ex;
    ac->ac_status = AC_STATUS_FOUND;
    ac->ac_tail = (u16)(ret & 0xffff);
    ac->ac_buddy = (u16)(ret >> 16);
    // The group's pages stay cached until the allocation reaches the disk
    // bitmap, or a rebuild would miss it.
    ac->ac_bitmap_page = e4b->bd_bitmap_page;
    ext4_mb_take_page(ac->ac_bitmap_page);
    ac->ac_buddy_page = e4b->bd_buddy_page;
    ext4_mb_take_page(ac->ac_buddy_page);
    if (ac->ac_flags & EXT4_MB_STREAM_ALLOC) {
        spin_lock(&sbi->s_md_lock);
        sbi->s_mb_last_group = ac->ac_f_ex.fe_group;
        sbi->s_mb_last_start = ac->ac_f_ex.fe_start;
        spin_unlock(&sbi->s_md_lock);
    }
    // What the request did not ask for is kept for the file's next writes
    // in the spare preallocation a normalised request brings.
    if (ac->ac_o_ex.fe_len < ac->ac_b_ex.fe_len && ac->ac_pa)
        ext4_mb_new_inode_pa(ac);
}

static void ext4_mb_check_limits(struct ext4_allocation_context *ac, struct ext4_buddy *e4b, bool finish_group)
{
    struct ext4_sb_info *sbi = EXT4_SB(ac->ac_sb);
    struct ext4_free_extent *bex = &ac->ac_b_ex;
    if (ac->ac_status == AC_STATUS_FOUND)
        return;
    if (ac->ac_found > sbi->s_mb_max_to_scan && !(ac->ac_flags & EXT4_MB_HINT_FIRST)) {
        ac->ac_status = AC_STATUS_BREAK;
        return;
    }
    if (bex->fe_len < ac->ac_g_ex.fe_len)
        return;
    if (finish_group || ac->ac_found > sbi->s_mb_min_to_scan)
        ext4_mb_use_best_found(ac, e4b);
}

static void ext4_mb_measure_extent(struct ext4_allocation_context *ac, struct ext4_free_extent *ex,
                                   struct ext4_buddy *e4b)
{
    struct ext4_free_extent *bex = &ac->ac_b_ex;
    struct ext4_free_extent *gex = &ac->ac_g_ex;
    BUG_ON(ex->fe_len <= 0);
    BUG_ON(ex->fe_len > (ext4_grpblk_t)EXT4_CLUSTERS_PER_GROUP(ac->ac_sb));
    BUG_ON(ex->fe_start >= (ext4_grpblk_t)EXT4_CLUSTERS_PER_GROUP(ac->ac_sb));
    BUG_ON(ac->ac_status != AC_STATUS_CONTINUE);
    ac->ac_found++;
    ac->ac_cX_found[ac->ac_criteria]++;
    if (unlikely(ac->ac_flags & EXT4_MB_HINT_FIRST) || ex->fe_len == gex->fe_len) {
        *bex = *ex;
        ext4_mb_use_best_found(ac, e4b);
        return;
    }
    if (bex->fe_len == 0) {
        *bex = *ex;
        return;
    }
    if (bex->fe_len < gex->fe_len) {
        if (ex->fe_len > bex->fe_len)
            *bex = *ex;
    } else if (ex->fe_len > gex->fe_len && ex->fe_len < bex->fe_len) {
        *bex = *ex;
    }
    ext4_mb_check_limits(ac, e4b, false);
}

static int ext4_mb_try_best_found(struct ext4_allocation_context *ac, struct ext4_buddy *e4b)
{
    struct ext4_free_extent ex = ac->ac_b_ex;
    const ext4_group_t group = ex.fe_group;
    BUG_ON(ex.fe_len <= 0);
    const int err = ext4_mb_load_buddy(ac->ac_sb, group, e4b);
    if (err)
        return err;
    ext4_lock_group(ac->ac_sb, group);
    if (!ext4_mb_grp_bbitmap_corrupt(e4b->bd_info)) {
        const int max = mb_find_extent(e4b, ex.fe_start, ex.fe_len, &ex);
        if (max > 0) {
            ac->ac_b_ex = ex;
            ext4_mb_use_best_found(ac, e4b);
        }
    }
    ext4_unlock_group(ac->ac_sb, group);
    ext4_mb_unload_buddy(e4b);
    return 0;
}

int ext4_mb_find_by_goal(struct ext4_allocation_context *ac, struct ext4_buddy *e4b)
{
    struct super_block *sb = ac->ac_sb;
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    const ext4_group_t group = ac->ac_g_ex.fe_group;
    struct ext4_group_info *grp = ext4_get_group_info(sb, group);
    if (!grp)
        return -EUCLEAN;
    if (!(ac->ac_flags & (EXT4_MB_HINT_TRY_GOAL | EXT4_MB_HINT_GOAL_ONLY)))
        return 0;
    if (grp->bb_free == 0)
        return 0;
    const int err = ext4_mb_load_buddy(sb, group, e4b);
    if (err)
        return err;
    ext4_lock_group(sb, group);
    if (!ext4_mb_grp_bbitmap_corrupt(e4b->bd_info)) {
        struct ext4_free_extent ex;
        const int max = mb_find_extent(e4b, ac->ac_g_ex.fe_start, ac->ac_g_ex.fe_len, &ex);
        ex.fe_logical = 0xDEADFA11; // the logical start comes from the goal
        if (max >= ac->ac_g_ex.fe_len && ac->ac_g_ex.fe_len == (ext4_grpblk_t)EXT4_B2C(sbi, sbi->s_stripe)) {
            const ext4_fsblk_t start = ext4_group_first_block_no(sb, e4b->bd_group) + EXT4_C2B(sbi, (ext4_fsblk_t)ex.fe_start);
            if (start % sbi->s_stripe == 0) {
                ac->ac_found++;
                ac->ac_b_ex = ex;
                ext4_mb_use_best_found(ac, e4b);
            }
        } else if (max >= ac->ac_g_ex.fe_len) {
            ac->ac_found++;
            ac->ac_b_ex = ex;
            ext4_mb_use_best_found(ac, e4b);
        } else if (max > 0 && (ac->ac_flags & EXT4_MB_HINT_MERGE)) {
            ac->ac_found++;
            ac->ac_b_ex = ex;
            ext4_mb_use_best_found(ac, e4b);
        }
    }
    ext4_unlock_group(sb, group);
    ext4_mb_unload_buddy(e4b);
    return 0;
}

// Pass 0: one free buddy chunk of the goal's order or more.
static void ext4_mb_simple_scan_group(struct ext4_allocation_context *ac, struct ext4_buddy *e4b)
{
    struct super_block *sb = ac->ac_sb;
    struct ext4_group_info *grp = e4b->bd_info;
    BUG_ON(ac->ac_2order <= 0);
    for (int i = ac->ac_2order; i < ext4_mb_num_orders(sb); i++) {
        if (grp->bb_counters[i] == 0)
            continue;
        int max;
        void *buddy = mb_find_buddy(e4b, i, &max);
        if (!buddy) {
            if (printk_ratelimit())
                pr_warn("ext4: mb_simple_scan_group: mb_find_buddy failed, (%d)\n", i);
            continue;
        }
        const int k = mb_find_next_zero_bit(buddy, max, 0);
        if (k >= max) {
            ext4_mark_group_bitmap_corrupted(sb, e4b->bd_group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
            ext4_grp_locked_error(sb, e4b->bd_group, 0, 0, "%d free clusters of order %d. But found 0",
                                  grp->bb_counters[i], i);
            break;
        }
        ac->ac_found++;
        ac->ac_cX_found[ac->ac_criteria]++;
        ac->ac_b_ex.fe_len = 1 << i;
        ac->ac_b_ex.fe_start = k << i;
        ac->ac_b_ex.fe_group = e4b->bd_group;
        ext4_mb_use_best_found(ac, e4b);
        BUG_ON(ac->ac_f_ex.fe_len != ac->ac_g_ex.fe_len);
        if (EXT4_SB(sb)->s_mb_stats)
            atomic_inc(&EXT4_SB(sb)->s_bal_2orders);
        break;
    }
}

// Passes 1 to 4: best fit over the group's free runs.
static void ext4_mb_complex_scan_group(struct ext4_allocation_context *ac, struct ext4_buddy *e4b)
{
    struct super_block *sb = ac->ac_sb;
    void *bitmap = e4b->bd_bitmap;
    const int max = (int)EXT4_CLUSTERS_PER_GROUP(sb);
    int free = e4b->bd_info->bb_free;
    if (WARN_ON(free <= 0))
        return;
    int i = e4b->bd_info->bb_first_free;
    while (free && ac->ac_status == AC_STATUS_CONTINUE) {
        i = mb_find_next_zero_bit(bitmap, max, i);
        if (i >= max) {
            ext4_mark_group_bitmap_corrupted(sb, e4b->bd_group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
            ext4_grp_locked_error(sb, e4b->bd_group, 0, 0, "%d free clusters as per group info. But bitmap says 0",
                                  free);
            break;
        }
        if (ac->ac_criteria < CR_GOAL_LEN_SLOW) {
            // The cheap passes only look at runs that can hold the goal.
            const int j = mb_find_next_bit(bitmap, max, i);
            if (j - i < ac->ac_g_ex.fe_len) {
                free -= j - i;
                i = j;
                continue;
            }
        }
        struct ext4_free_extent ex;
        mb_find_extent(e4b, i, ac->ac_g_ex.fe_len, &ex);
        if (WARN_ON(ex.fe_len <= 0))
            break;
        if (free < ex.fe_len) {
            ext4_mark_group_bitmap_corrupted(sb, e4b->bd_group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
            ext4_grp_locked_error(sb, e4b->bd_group, 0, 0, "%d free clusters as per group info. But got %d blocks",
                                  free, ex.fe_len);
            break;
        }
        ex.fe_logical = 0xDEADC0DE;
        ext4_mb_measure_extent(ac, &ex, e4b);
        i += ex.fe_len;
        free -= ex.fe_len;
    }
    ext4_mb_check_limits(ac, e4b, true);
}

// Passes 1 and 2 on a striped volume: stripe-aligned runs only.
static void ext4_mb_scan_aligned(struct ext4_allocation_context *ac, struct ext4_buddy *e4b)
{
    struct super_block *sb = ac->ac_sb;
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    const int max = (int)EXT4_CLUSTERS_PER_GROUP(sb);
    BUG_ON(sbi->s_stripe == 0);
    const ext4_fsblk_t first_group_block = ext4_group_first_block_no(sb, e4b->bd_group);
    ext4_fsblk_t a = first_group_block + sbi->s_stripe - 1;
    a -= a % sbi->s_stripe;
    int i = (int)EXT4_B2C(sbi, a - first_group_block);
    const int stripe = (int)EXT4_B2C(sbi, sbi->s_stripe);
    while (i < max) {
        if (!mb_test_bit(i, e4b->bd_bitmap)) {
            struct ext4_free_extent ex;
            const int found = mb_find_extent(e4b, i, stripe, &ex);
            if (found >= stripe) {
                ac->ac_found++;
                ac->ac_cX_found[ac->ac_criteria]++;
                ex.fe_logical = 0xDEADF00D;
                ac->ac_b_ex = ex;
                ext4_mb_use_best_found(ac, e4b);
                break;
            }
        }
        i += stripe;
    }
}

bool ext4_mb_good_group(struct ext4_allocation_context *ac, ext4_group_t group, enum criteria cr)
{
    struct ext4_group_info *grp = ext4_get_group_info(ac->ac_sb, group);
    BUG_ON(cr < CR_POWER2_ALIGNED || cr >= EXT4_MB_NUM_CRS);
    if (unlikely(!grp || ext4_mb_grp_bbitmap_corrupt(grp)))
        return false;
    const ext4_grpblk_t free = grp->bb_free;
    const ext4_grpblk_t fragments = grp->bb_fragments;
    if (free == 0 || fragments == 0)
        return false;
    switch (cr) {
    case CR_POWER2_ALIGNED: {
        BUG_ON(ac->ac_2order == 0);
        // Large data requests leave the first group of a big flex group to
        // its metadata.
        const unsigned flex_size = 1u << EXT4_SB(ac->ac_sb)->s_log_groups_per_flex;
        if ((ac->ac_flags & EXT4_MB_HINT_DATA) && flex_size >= 4 && (group % flex_size) == 0)
            return false;
        if (free < ac->ac_g_ex.fe_len)
            return false;
        if (ac->ac_2order >= ext4_mb_num_orders(ac->ac_sb))
            return true;
        return grp->bb_largest_free_order >= ac->ac_2order;
    }
    case CR_GOAL_LEN_FAST:
    case CR_BEST_AVAIL_LEN:
        return free / fragments >= ac->ac_g_ex.fe_len;
    case CR_GOAL_LEN_SLOW:
        return free >= ac->ac_g_ex.fe_len;
    case CR_ANY_FREE:
        return true;
    default:
        BUG();
    }
}

static int ext4_mb_good_group_nolock(struct ext4_allocation_context *ac, ext4_group_t group, enum criteria cr)
{
    struct super_block *sb = ac->ac_sb;
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    struct ext4_group_info *grp = ext4_get_group_info(sb, group);
    const bool should_lock = ac->ac_flags & EXT4_MB_STRICT_CHECK;
    if (!grp)
        return -EUCLEAN;
    if (sbi->s_mb_stats)
        atomic64_inc(&sbi->s_bal_cX_groups_considered[ac->ac_criteria]);
    if (should_lock)
        ext4_lock_group(sb, group);
    ext4_grpblk_t free = grp->bb_free;
    if (free == 0 || (cr <= CR_GOAL_LEN_SLOW && free < ac->ac_g_ex.fe_len) || ext4_mb_grp_bbitmap_corrupt(grp)) {
        if (should_lock)
            ext4_unlock_group(sb, group);
        return 0;
    }
    if (should_lock)
        ext4_unlock_group(sb, group);

    if (ext4_mb_grp_need_init(grp)) {
        struct ext4_group_desc *gdp = ext4_get_group_desc(sb, group, nullptr);
        // The cheap passes do no I/O unless the bitmap needs no read or
        // the group starts a flex group (whose bitmaps are read together).
        if (cr < CR_GOAL_LEN_SLOW &&
            !(ext4_has_feature_flex_bg(sb) && (group & ((1u << sbi->s_log_groups_per_flex) - 1)) == 0) &&
            !(ext4_has_group_desc_csum(sb) && gdp && (gdp->bg_flags & cpu_to_le16(EXT4_BG_BLOCK_UNINIT))))
            return 0;
        const int ret = ext4_mb_init_group(sb, group, GFP_NOFS);
        if (ret)
            return ret;
    }
    if (should_lock)
        ext4_lock_group(sb, group);
    const bool ret = ext4_mb_good_group(ac, group, cr);
    if (should_lock)
        ext4_unlock_group(sb, group);
    return ret;
}

// The optimised-scan list lookups.
static struct ext4_group_info *ext4_mb_find_good_group_avg_frag_lists(struct ext4_allocation_context *ac, int order)
{
    struct ext4_sb_info *sbi = EXT4_SB(ac->ac_sb);
    struct list_head *frag_list = &sbi->s_mb_avg_fragment_size[order];
    rwlock_t *frag_list_lock = &sbi->s_mb_avg_fragment_size_locks[order];
    const enum criteria cr = (enum criteria)ac->ac_criteria;
    struct ext4_group_info *found = nullptr;
    if (list_empty(frag_list))
        return nullptr;
    read_lock(frag_list_lock);
    struct ext4_group_info *iter;
    list_for_each_entry(iter, frag_list, bb_avg_fragment_size_node) {
        if (sbi->s_mb_stats)
            atomic64_inc(&sbi->s_bal_cX_groups_considered[cr]);
        if (likely(ext4_mb_good_group(ac, iter->bb_group, cr))) {
            found = iter;
            break;
        }
    }
    read_unlock(frag_list_lock);
    return found;
}

static int mb_avg_fragment_size_order_of(struct super_block *sb, ext4_grpblk_t len)
{
    const int num_orders = ext4_mb_num_orders(sb);
    int order = fls((unsigned)len) - 2;
    if (order < 0)
        return 0;
    if (order >= num_orders)
        order = num_orders - 1;
    return order;
}

static void ext4_mb_choose_next_group_p2_aligned(struct ext4_allocation_context *ac, enum criteria *new_cr,
                                                 ext4_group_t *group)
{
    struct ext4_sb_info *sbi = EXT4_SB(ac->ac_sb);
    if (ac->ac_status == AC_STATUS_FOUND)
        return;
    if (unlikely(sbi->s_mb_stats && (ac->ac_flags & EXT4_MB_CR_POWER2_ALIGNED_OPTIMIZED)))
        atomic_inc(&sbi->s_bal_p2_aligned_bad_suggestions);
    for (int i = ac->ac_2order; i < ext4_mb_num_orders(ac->ac_sb); i++) {
        if (list_empty(&sbi->s_mb_largest_free_orders[i]))
            continue;
        read_lock(&sbi->s_mb_largest_free_orders_locks[i]);
        struct ext4_group_info *iter;
        list_for_each_entry(iter, &sbi->s_mb_largest_free_orders[i], bb_largest_free_order_node) {
            if (sbi->s_mb_stats)
                atomic64_inc(&sbi->s_bal_cX_groups_considered[CR_POWER2_ALIGNED]);
            if (likely(ext4_mb_good_group(ac, iter->bb_group, CR_POWER2_ALIGNED))) {
                *group = iter->bb_group;
                ac->ac_flags |= EXT4_MB_CR_POWER2_ALIGNED_OPTIMIZED;
                read_unlock(&sbi->s_mb_largest_free_orders_locks[i]);
                return;
            }
        }
        read_unlock(&sbi->s_mb_largest_free_orders_locks[i]);
    }
    *new_cr = CR_GOAL_LEN_FAST;
}

static void ext4_mb_choose_next_group_goal_fast(struct ext4_allocation_context *ac, enum criteria *new_cr,
                                                ext4_group_t *group)
{
    struct ext4_sb_info *sbi = EXT4_SB(ac->ac_sb);
    if (unlikely(ac->ac_flags & EXT4_MB_CR_GOAL_LEN_FAST_OPTIMIZED) && sbi->s_mb_stats)
        atomic_inc(&sbi->s_bal_goal_fast_bad_suggestions);
    for (int i = mb_avg_fragment_size_order_of(ac->ac_sb, ac->ac_g_ex.fe_len); i < ext4_mb_num_orders(ac->ac_sb);
         i++) {
        struct ext4_group_info *grp = ext4_mb_find_good_group_avg_frag_lists(ac, i);
        if (grp) {
            *group = grp->bb_group;
            ac->ac_flags |= EXT4_MB_CR_GOAL_LEN_FAST_OPTIMIZED;
            return;
        }
    }
    *new_cr = (ac->ac_flags & EXT4_MB_HINT_DATA) ? CR_BEST_AVAIL_LEN : CR_GOAL_LEN_SLOW;
}

static void ext4_mb_choose_next_group_best_avail(struct ext4_allocation_context *ac, enum criteria *new_cr,
                                                 ext4_group_t *group)
{
    struct ext4_sb_info *sbi = EXT4_SB(ac->ac_sb);
    const int num_orders = ext4_mb_num_orders(ac->ac_sb);
    if (unlikely(ac->ac_flags & EXT4_MB_CR_BEST_AVAIL_LEN_OPTIMIZED) && sbi->s_mb_stats)
        atomic_inc(&sbi->s_bal_best_avail_bad_suggestions);
    int order = fls((unsigned)ac->ac_g_ex.fe_len) - 1;
    if (WARN_ON_ONCE(order - 1 > num_orders))
        order = num_orders;
    int min_order = order - (int)sbi->s_mb_best_avail_max_trim_order;
    if (min_order < 0)
        min_order = 0;
    unsigned num_stripe_clusters = 0;
    if (sbi->s_stripe > 0) {
        num_stripe_clusters = EXT4_NUM_B2C(sbi, sbi->s_stripe);
        if ((1u << min_order) < num_stripe_clusters)
            min_order = fls(num_stripe_clusters) - 1;
    }
    if ((1 << min_order) < ac->ac_o_ex.fe_len)
        min_order = fls((unsigned)ac->ac_o_ex.fe_len);
    for (int i = order; i >= min_order; i--) {
        ac->ac_g_ex.fe_len = 1 << i;
        if (num_stripe_clusters > 0)
            ac->ac_g_ex.fe_len = (ext4_grpblk_t)roundup((unsigned)ac->ac_g_ex.fe_len, num_stripe_clusters);
        const int frag_order = mb_avg_fragment_size_order_of(ac->ac_sb, ac->ac_g_ex.fe_len);
        struct ext4_group_info *grp = ext4_mb_find_good_group_avg_frag_lists(ac, frag_order);
        if (grp) {
            *group = grp->bb_group;
            ac->ac_flags |= EXT4_MB_CR_BEST_AVAIL_LEN_OPTIMIZED;
            return;
        }
    }
    ac->ac_g_ex.fe_len = ac->ac_orig_goal_len;
    *new_cr = CR_GOAL_LEN_SLOW;
}

static void ext4_mb_choose_next_group(struct ext4_allocation_context *ac, enum criteria *new_cr,
                                      ext4_group_t *group, ext4_group_t ngroups)
{
    *new_cr = (enum criteria)ac->ac_criteria;
    if (!should_optimize_scan(ac) || ac->ac_groups_linear_remaining) {
        if (ac->ac_groups_linear_remaining)
            ac->ac_groups_linear_remaining--;
        *group = *group + 1 >= ngroups ? 0 : *group + 1;
        return;
    }
    if (*new_cr == CR_POWER2_ALIGNED)
        ext4_mb_choose_next_group_p2_aligned(ac, new_cr, group);
    else if (*new_cr == CR_GOAL_LEN_FAST)
        ext4_mb_choose_next_group_goal_fast(ac, new_cr, group);
    else if (*new_cr == CR_BEST_AVAIL_LEN)
        ext4_mb_choose_next_group_best_avail(ac, new_cr, group);
    else
        WARN_ON(1); // slow passes never use the lists
}

static unsigned int ext4_mb_prefetch_count(struct super_block *sb, ext4_group_t group)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    unsigned int nr = sbi->s_mb_prefetch;
    if (ext4_has_feature_flex_bg(sb)) {
        const unsigned int flex = 1u << sbi->s_log_groups_per_flex;
        const unsigned int left = flex - (group & (flex - 1));
        nr = nr < left ? nr : left;
    }
    return nr;
}

int ext4_mb_regular_allocator(struct ext4_allocation_context *ac)
{
    struct super_block *sb = ac->ac_sb;
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    struct ext4_buddy e4b;
    ext4_group_t prefetch_grp = 0;
    unsigned int nr = 0;
    int prefetch_ios = 0;
    int err = 0, first_err = 0;

    ext4_group_t ngroups = sbi->s_groups_count;
    if (ac->ac_inode && !ext4_test_inode_flag(ac->ac_inode, EXT4_INODE_EXTENTS))
        ngroups = sbi->s_blockfile_groups;
    BUG_ON(ac->ac_status == AC_STATUS_FOUND);

    err = ext4_mb_find_by_goal(ac, &e4b);
    if (err || ac->ac_status == AC_STATUS_FOUND)
        goto out;
    if (unlikely(ac->ac_flags & EXT4_MB_HINT_GOAL_ONLY))
        goto out;

    {
        const int i = fls((unsigned)ac->ac_g_ex.fe_len);
        ac->ac_2order = 0;
        if (i >= (int)sbi->s_mb_order2_reqs && i <= ext4_mb_num_orders(sb) &&
            (ac->ac_g_ex.fe_len & (ac->ac_g_ex.fe_len - 1)) == 0)
            ac->ac_2order = (u8)(i - 1);
    }
    if (ac->ac_flags & EXT4_MB_STREAM_ALLOC) {
        spin_lock(&sbi->s_md_lock);
        ac->ac_g_ex.fe_group = sbi->s_mb_last_group;
        ac->ac_g_ex.fe_start = sbi->s_mb_last_start;
        spin_unlock(&sbi->s_md_lock);
    }

    {
        enum criteria cr = ac->ac_2order ? CR_POWER2_ALIGNED : CR_GOAL_LEN_FAST;
    repeat:
        for (; cr < EXT4_MB_NUM_CRS && ac->ac_status == AC_STATUS_CONTINUE; cr = (enum criteria)(cr + 1)) {
            ac->ac_criteria = (u8)cr;
            ext4_group_t group = ac->ac_g_ex.fe_group;
            ac->ac_groups_linear_remaining = sbi->s_mb_max_linear_groups;
            prefetch_grp = group;
            ext4_group_t i = 0;
            for (; i < ngroups; i++) {
                enum criteria new_cr = cr;
                if (i > 0) {
                    ext4_mb_choose_next_group(ac, &new_cr, &group, ngroups);
                    if (new_cr != cr) {
                        cr = new_cr;
                        ac->ac_criteria = (u8)cr;
                        ac->ac_groups_linear_remaining = sbi->s_mb_max_linear_groups;
                        i = 0;
                    }
                }
                // Bitmaps of the groups ahead are read in a batch.
                if (prefetch_grp == group &&
                    (cr >= CR_GOAL_LEN_SLOW || prefetch_ios < (int)sbi->s_mb_prefetch_limit)) {
                    nr = ext4_mb_prefetch_count(sb, group);
                    prefetch_grp = ext4_mb_prefetch(sb, group, nr, &prefetch_ios);
                }
                int ret = ext4_mb_good_group_nolock(ac, group, cr);
                if (ret <= 0) {
                    if (!first_err)
                        first_err = ret;
                    continue;
                }
                err = ext4_mb_load_buddy(sb, group, &e4b);
                if (err)
                    goto out;
                ext4_lock_group(sb, group);
                if (!ext4_mb_good_group(ac, group, cr)) {
                    ext4_unlock_group(sb, group);
                    ext4_mb_unload_buddy(&e4b);
                    continue;
                }
                ac->ac_groups_scanned++;
                if (cr == CR_POWER2_ALIGNED)
                    ext4_mb_simple_scan_group(ac, &e4b);
                else if ((cr == CR_GOAL_LEN_FAST || cr == CR_BEST_AVAIL_LEN) && sbi->s_stripe &&
                         !(ac->ac_g_ex.fe_len % EXT4_B2C(sbi, sbi->s_stripe)))
                    ext4_mb_scan_aligned(ac, &e4b);
                else
                    ext4_mb_complex_scan_group(ac, &e4b);
                ext4_unlock_group(sb, group);
                ext4_mb_unload_buddy(&e4b);
                if (ac->ac_status != AC_STATUS_CONTINUE)
                    break;
            }
            if (i == ngroups) {
                if (sbi->s_mb_stats)
                    atomic64_inc(&sbi->s_bal_cX_failed[cr]);
                if (cr == CR_BEST_AVAIL_LEN)
                    ac->ac_g_ex.fe_len = ac->ac_orig_goal_len;
            }
        }

        if (ac->ac_b_ex.fe_len > 0 && ac->ac_status != AC_STATUS_FOUND && !(ac->ac_flags & EXT4_MB_HINT_FIRST)) {
            // The best seen may have gone meanwhile: take it if it is still
            // there, else the first free extent anywhere.
            err = ext4_mb_try_best_found(ac, &e4b);
            if (err)
                goto out;
            if (ac->ac_status != AC_STATUS_FOUND) {
                atomic_inc(&sbi->s_mb_lost_chunks);
                ac->ac_b_ex.fe_group = 0;
                ac->ac_b_ex.fe_start = 0;
                ac->ac_b_ex.fe_len = 0;
                ac->ac_status = AC_STATUS_CONTINUE;
                ac->ac_flags |= EXT4_MB_HINT_FIRST;
                cr = CR_ANY_FREE;
                goto repeat;
            }
        }
        if (sbi->s_mb_stats && ac->ac_status == AC_STATUS_FOUND)
            atomic64_inc(&sbi->s_bal_cX_hits[ac->ac_criteria]);
    }
out:
    if (!err && ac->ac_status != AC_STATUS_FOUND && first_err)
        err = first_err;
    if (nr)
        ext4_mb_prefetch_fini(sb, prefetch_grp, nr);
    return err;
}

void ext4_mb_initialize_context(struct ext4_allocation_context *ac, struct ext4_allocation_request *ar)
{
    struct super_block *sb = ar->inode->i_sb;
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    struct ext4_super_block *es = sbi->s_es;
    unsigned int len = ar->len;
    if (len >= EXT4_CLUSTERS_PER_GROUP(sb))
        len = (unsigned int)EXT4_CLUSTERS_PER_GROUP(sb);
    ext4_fsblk_t goal = ar->goal;
    if (goal < le32_to_cpu(es->s_first_data_block) || goal >= ext4_blocks_count(es))
        goal = le32_to_cpu(es->s_first_data_block);
    ext4_group_t group;
    ext4_grpblk_t block;
    ext4_get_group_no_and_offset(sb, goal, &group, &block);

    ac->ac_b_ex.fe_logical = ar->logical & ~((ext4_lblk_t)sbi->s_cluster_ratio - 1);
    ac->ac_status = AC_STATUS_CONTINUE;
    ac->ac_sb = sb;
    ac->ac_inode = ar->inode;
    ac->ac_o_ex.fe_logical = ac->ac_b_ex.fe_logical;
    ac->ac_o_ex.fe_group = group;
    ac->ac_o_ex.fe_start = (ext4_grpblk_t)EXT4_B2C(sbi, (ext4_fsblk_t)block);
    ac->ac_o_ex.fe_len = (ext4_grpblk_t)len;
    ac->ac_g_ex = ac->ac_o_ex;
    ac->ac_orig_goal_len = (ext4_grpblk_t)len;
    ac->ac_flags = ar->flags;
}
