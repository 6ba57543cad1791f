// Preallocations: their whole ranges count as used in a group's in-core
// bitmap; requests for file data are enlarged to the file's predicted size
// without covering what the file maps or holds preallocated already.
#include "mballoc.h"
#include <norix/bug.h>
#include <norix/mm.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/slab.h>

void ext4_mb_generate_from_pa(struct super_block *sb, void *bitmap, ext4_group_t group)
{
    struct ext4_group_info *grp = ext4_get_group_info(sb, group);
    if (!grp)
        return;
    // Deleted PAs still on the list hold their space until they are taken
    // off, so they are marked too.
    struct ext4_prealloc_space *pa;
    list_for_each_entry(pa, &grp->bb_prealloc_list, pa_group_list) {
        ext4_group_t groupnr;
        ext4_grpblk_t start;
        int len;
        spin_lock(&pa->pa_lock);
        ext4_get_group_no_and_offset(sb, pa->pa_pstart, &groupnr, &start);
        len = pa->pa_len;
        spin_unlock(&pa->pa_lock);
        if (unlikely(len == 0))
            continue;
        BUG_ON(groupnr != group);
        mb_set_bits(bitmap, start, len);
    }
}

static ext4_lblk_t pa_logical_end(struct ext4_sb_info *sbi, const struct ext4_prealloc_space *pa)
{
    return pa->pa_lstart + (ext4_lblk_t)EXT4_C2B(sbi, (ext4_lblk_t)pa->pa_len);
}

static struct ext4_prealloc_space *pa_of(struct rb_node *node)
{
    return node ? rb_entry(node, struct ext4_prealloc_space, pa_node.inode_node) : nullptr;
}

static bool pa_deleted(struct ext4_prealloc_space *pa)
{
    spin_lock(&pa->pa_lock);
    const bool deleted = pa->pa_deleted;
    spin_unlock(&pa->pa_lock);
    return deleted;
}

// Narrows [*start, *end) so that it covers no live preallocation of the
// file; the request's own logical start lies in none of them.
static void ext4_mb_pa_adjust_overlap(struct ext4_allocation_context *ac, ext4_lblk_t *start, ext4_lblk_t *end)
{
    struct ext4_inode_info *ei = EXT4_I(ac->ac_inode);
    struct ext4_sb_info *sbi = EXT4_SB(ac->ac_sb);
    const ext4_lblk_t logical = ac->ac_o_ex.fe_logical;
    ext4_lblk_t new_start = *start, new_end = *end;

    read_lock(&ei->i_prealloc_lock);
    struct rb_node *iter = ei->i_prealloc_node.rb_node, *last = nullptr;
    while (iter) {
        struct ext4_prealloc_space *pa = pa_of(iter);
        last = iter;
        if (!pa_deleted(pa))
            BUG_ON(logical >= pa->pa_lstart && logical < pa_logical_end(sbi, pa));
        iter = logical < pa->pa_lstart ? iter->rb_left : iter->rb_right;
    }
    struct ext4_prealloc_space *left = nullptr, *right = nullptr;
    if (last) {
        struct ext4_prealloc_space *pa = pa_of(last);
        if (pa->pa_lstart < logical) {
            left = pa;
            right = pa_of(rb_next(last));
        } else {
            right = pa;
            left = pa_of(rb_prev(last));
        }
    }
    while (left && pa_deleted(left))
        left = pa_of(rb_prev(&left->pa_node.inode_node));
    while (right && pa_deleted(right))
        right = pa_of(rb_next(&right->pa_node.inode_node));
    if (left) {
        const ext4_lblk_t left_end = pa_logical_end(sbi, left);
        BUG_ON(left_end > logical);
        if (left_end > new_start)
            new_start = left_end;
    }
    if (right) {
        BUG_ON(right->pa_lstart <= logical);
        if (right->pa_lstart < new_end)
            new_end = right->pa_lstart;
    }
    read_unlock(&ei->i_prealloc_lock);
    *start = new_start;
    *end = new_end;
}

void ext4_mb_normalize_request(struct ext4_allocation_context *ac, struct ext4_allocation_request *ar)
{
    struct ext4_sb_info *sbi = EXT4_SB(ac->ac_sb);
    const int bsbits = ac->ac_sb->s_blocksize_bits;

    if (!(ac->ac_flags & EXT4_MB_HINT_DATA))
        return;
    if (unlikely(ac->ac_flags & EXT4_MB_HINT_GOAL_ONLY))
        return;
    if (ac->ac_flags & EXT4_MB_HINT_NOPREALLOC)
        return;
    if (ac->ac_flags & EXT4_MB_HINT_GROUP_ALLOC) {
        // Small files share one CPU-wide preallocation.
        BUG_ON(!ac->ac_lg);
        ac->ac_g_ex.fe_len = (ext4_grpblk_t)sbi->s_mb_group_prealloc;
        return;
    }

    // Predict the file's final size from where it is being written.
    const ext4_lblk_t req_end = ac->ac_o_ex.fe_logical + (ext4_lblk_t)EXT4_C2B(sbi, (ext4_lblk_t)ac->ac_o_ex.fe_len);
    loff_t size = (loff_t)req_end << bsbits;
    const loff_t isize = i_size_read(ac->ac_inode);
    if (size < isize)
        size = isize;
    const loff_t max = 2 << bsbits;
    loff_t start_off = 0;
    constexpr loff_t KiB = 1024, MiB = 1024 * 1024;
    if (size <= 16 * KiB) {
        size = 16 * KiB;
    } else if (size <= 32 * KiB) {
        size = 32 * KiB;
    } else if (size <= 64 * KiB) {
        size = 64 * KiB;
    } else if (size <= 128 * KiB) {
        size = 128 * KiB;
    } else if (size <= 256 * KiB) {
        size = 256 * KiB;
    } else if (size <= 512 * KiB) {
        size = 512 * KiB;
    } else if (size <= 1 * MiB) {
        size = 1 * MiB;
    } else if (size <= 4 * MiB || max <= 2048) {
        start_off = ((loff_t)ac->ac_o_ex.fe_logical >> (21 - bsbits)) << 21;
        size = 2 * MiB;
    } else if (size <= 8 * MiB || max <= 4096) {
        start_off = ((loff_t)ac->ac_o_ex.fe_logical >> (22 - bsbits)) << 22;
        size = 4 * MiB;
    } else if ((loff_t)EXT4_C2B(sbi, (loff_t)ac->ac_o_ex.fe_len) <= (8 * MiB >> bsbits) || max <= 8192) {
        start_off = ((loff_t)ac->ac_o_ex.fe_logical >> (23 - bsbits)) << 23;
        size = 8 * MiB;
    } else {
        start_off = (loff_t)ac->ac_o_ex.fe_logical << bsbits;
        size = (loff_t)EXT4_C2B(sbi, (loff_t)ac->ac_o_ex.fe_len) << bsbits;
    }
    size >>= bsbits;
    ext4_lblk_t start = (ext4_lblk_t)(start_off >> bsbits);
    const ext4_lblk_t group_floor =
        (ext4_lblk_t)(ac->ac_o_ex.fe_logical - ac->ac_o_ex.fe_logical % (ext4_lblk_t)sbi->s_blocks_per_group);
    if (start < group_floor)
        start = group_floor;
    if ((u64)start + (u64)size > 0xFFFFFFFFull)
        size = (loff_t)(0xFFFFFFFFull - start);

    // Never cover blocks the file already maps.
    if (ar->pleft && start <= ar->lleft) {
        size -= ar->lleft + 1 - start;
        start = ar->lleft + 1;
    }
    if (ar->pright && (u64)start + (u64)size - 1 >= ar->lright)
        size -= (loff_t)start + size - ar->lright;
    if (size > (loff_t)sbi->s_blocks_per_group)
        size = (loff_t)sbi->s_blocks_per_group;

    ext4_lblk_t end = start + (ext4_lblk_t)size;
    ext4_mb_pa_adjust_overlap(ac, &start, &end);
    size = end - start;
    if (start + size <= ac->ac_o_ex.fe_logical || start > ac->ac_o_ex.fe_logical || size <= 0 ||
        size > (loff_t)sbi->s_blocks_per_group) {
        pr_err("start %lu, size %lu, fe_logical %lu\n", (unsigned long)start, (unsigned long)size,
               (unsigned long)ac->ac_o_ex.fe_logical);
        BUG();
    }

    ac->ac_g_ex.fe_logical = start;
    ac->ac_g_ex.fe_len = (ext4_grpblk_t)EXT4_NUM_B2C(sbi, (ext4_lblk_t)size);
    ac->ac_orig_goal_len = ac->ac_g_ex.fe_len;

    // A goal next to a neighbour lets the new blocks extend its extent.
    if (ar->pright && ar->lright == (ext4_lblk_t)(start + size) && ar->pright >= (ext4_fsblk_t)size &&
        ar->pright - (ext4_fsblk_t)size >= le32_to_cpu(sbi->s_es->s_first_data_block)) {
        ext4_get_group_no_and_offset(ac->ac_sb, ar->pright - (ext4_fsblk_t)size, &ac->ac_g_ex.fe_group,
                                     &ac->ac_g_ex.fe_start);
        ac->ac_g_ex.fe_start = (ext4_grpblk_t)EXT4_B2C(sbi, (ext4_fsblk_t)ac->ac_g_ex.fe_start);
        ac->ac_flags |= EXT4_MB_HINT_TRY_GOAL;
    }
    if (ar->pleft && ar->lleft + 1 == start && ar->pleft + 1 < ext4_blocks_count(sbi->s_es)) {
        ext4_get_group_no_and_offset(ac->ac_sb, ar->pleft + 1, &ac->ac_g_ex.fe_group, &ac->ac_g_ex.fe_start);
        ac->ac_g_ex.fe_start = (ext4_grpblk_t)EXT4_B2C(sbi, (ext4_fsblk_t)ac->ac_g_ex.fe_start);
        ac->ac_flags |= EXT4_MB_HINT_TRY_GOAL;
    }
}

// Serves the request from the inode preallocation that covers its start.
static void ext4_mb_use_inode_pa(struct ext4_allocation_context *ac, struct ext4_prealloc_space *pa)
{
    struct ext4_sb_info *sbi = EXT4_SB(ac->ac_sb);
    const ext4_fsblk_t start = pa->pa_pstart + (ac->ac_o_ex.fe_logical - pa->pa_lstart);
    ext4_fsblk_t end = pa->pa_pstart + EXT4_C2B(sbi, (ext4_fsblk_t)pa->pa_len);
    const ext4_fsblk_t want_end = start + EXT4_C2B(sbi, (ext4_fsblk_t)ac->ac_o_ex.fe_len);
    if (want_end < end)
        end = want_end;
    const int len = (int)EXT4_NUM_B2C(sbi, end - start);
    ext4_get_group_no_and_offset(ac->ac_sb, start, &ac->ac_b_ex.fe_group, &ac->ac_b_ex.fe_start);
    ac->ac_b_ex.fe_start = (ext4_grpblk_t)EXT4_B2C(sbi, (ext4_fsblk_t)ac->ac_b_ex.fe_start);
    ac->ac_b_ex.fe_len = len;
    ac->ac_status = AC_STATUS_FOUND;
    ac->ac_pa = pa;
    BUG_ON(start < pa->pa_pstart);
    BUG_ON(end > pa->pa_pstart + EXT4_C2B(sbi, (ext4_fsblk_t)pa->pa_len));
    BUG_ON(pa->pa_free < len);
    BUG_ON(ac->ac_b_ex.fe_len <= 0);
    pa->pa_free -= len;
}

// The goal check of a goal-only request: the preallocation must map the
// goal's logical start to the goal block, with room for the goal.
static bool ext4_mb_pa_goal_check(struct ext4_allocation_context *ac, struct ext4_prealloc_space *pa)
{
    struct ext4_sb_info *sbi = EXT4_SB(ac->ac_sb);
    if (!(ac->ac_flags & EXT4_MB_HINT_GOAL_ONLY))
        return true;
    const ext4_fsblk_t goal_block =
        ext4_group_first_block_no(ac->ac_sb, ac->ac_g_ex.fe_group) + EXT4_C2B(sbi, (ext4_fsblk_t)ac->ac_g_ex.fe_start);
    const ext4_fsblk_t start = pa->pa_pstart + (ac->ac_g_ex.fe_logical - pa->pa_lstart);
    if (goal_block != start)
        return false;
    const ext4_grpblk_t used = (ext4_grpblk_t)EXT4_B2C(sbi, ac->ac_g_ex.fe_logical - pa->pa_lstart);
    return ac->ac_g_ex.fe_len <= pa->pa_len - used;
}

bool ext4_mb_use_preallocated(struct ext4_allocation_context *ac)
{
    struct ext4_sb_info *sbi = EXT4_SB(ac->ac_sb);
    struct ext4_inode_info *ei = EXT4_I(ac->ac_inode);
    const ext4_lblk_t logical = ac->ac_o_ex.fe_logical;
    if (!(ac->ac_flags & EXT4_MB_HINT_DATA))
        return false;

    read_lock(&ei->i_prealloc_lock);
    struct rb_node *iter = ei->i_prealloc_node.rb_node, *last = nullptr;
    while (iter) {
        last = iter;
        iter = logical < pa_of(iter)->pa_lstart ? iter->rb_left : iter->rb_right;
    }
    // Only the nearest live preallocation starting at or before the
    // logical start can contain it.
    if (last && pa_of(last)->pa_lstart > logical)
        last = rb_prev(last);
    struct ext4_prealloc_space *pa = nullptr;
    for (; last; last = rb_prev(last)) {
        struct ext4_prealloc_space *tmp = pa_of(last);
        spin_lock(&tmp->pa_lock);
        if (!tmp->pa_deleted) {
            pa = tmp;
            break;
        }
        spin_unlock(&tmp->pa_lock);
    }
    if (pa) {
        const bool covers = logical < pa_logical_end(sbi, pa);
        const bool addressable = ext4_test_inode_flag(ac->ac_inode, EXT4_INODE_EXTENTS) ||
                                 pa->pa_pstart + EXT4_C2B(sbi, (ext4_fsblk_t)pa->pa_len) <= 0xFFFFFFFFull;
        if (covers && addressable && pa->pa_free > 0 && ext4_mb_pa_goal_check(ac, pa)) {
            atomic_inc(&pa->pa_count);
            ext4_mb_use_inode_pa(ac, pa);
            spin_unlock(&pa->pa_lock);
            read_unlock(&ei->i_prealloc_lock);
            return true;
        }
        WARN_ON_ONCE(covers && pa->pa_free == 0);
        spin_unlock(&pa->pa_lock);
    }
    read_unlock(&ei->i_prealloc_lock);
    return false;
}

// Turns the context's spare preallocation into one covering the extent just
// found, and serves the request from it at once. Group lock held.
void ext4_mb_new_inode_pa(struct ext4_allocation_context *ac)
{
    struct super_block *sb = ac->ac_sb;
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    struct ext4_prealloc_space *pa = ac->ac_pa;
    struct ext4_inode_info *ei = EXT4_I(ac->ac_inode);
    BUG_ON(ac->ac_o_ex.fe_len >= ac->ac_b_ex.fe_len);
    BUG_ON(ac->ac_status != AC_STATUS_FOUND);
    BUG_ON(!S_ISREG(ac->ac_inode->i_mode));
    BUG_ON(!pa);

    if (ac->ac_b_ex.fe_len < ac->ac_orig_goal_len) {
        // The search fell short of the goal: place what it found so that
        // it still covers the request and stays inside the goal.
        const ext4_lblk_t orig_goal_end =
            ac->ac_g_ex.fe_logical + (ext4_lblk_t)EXT4_C2B(sbi, (ext4_lblk_t)ac->ac_orig_goal_len);
        const ext4_lblk_t o_ex_end =
            ac->ac_o_ex.fe_logical + (ext4_lblk_t)EXT4_C2B(sbi, (ext4_lblk_t)ac->ac_o_ex.fe_len);
        const ext4_lblk_t found = (ext4_lblk_t)EXT4_C2B(sbi, (ext4_lblk_t)ac->ac_b_ex.fe_len);
        if (orig_goal_end - found <= ac->ac_o_ex.fe_logical)
            ac->ac_b_ex.fe_logical = orig_goal_end - found;
        else if (ac->ac_g_ex.fe_logical + found >= o_ex_end)
            ac->ac_b_ex.fe_logical = ac->ac_g_ex.fe_logical;
        else
            ac->ac_b_ex.fe_logical = ac->ac_o_ex.fe_logical;
        BUG_ON(ac->ac_b_ex.fe_logical > ac->ac_o_ex.fe_logical);
        BUG_ON(ac->ac_b_ex.fe_logical + found < o_ex_end);
        BUG_ON(ac->ac_b_ex.fe_logical < ac->ac_g_ex.fe_logical);
        BUG_ON(ac->ac_b_ex.fe_logical + found > orig_goal_end);
    }
    pa->pa_lstart = ac->ac_b_ex.fe_logical;
    pa->pa_pstart =
        ext4_group_first_block_no(sb, ac->ac_b_ex.fe_group) + EXT4_C2B(sbi, (ext4_fsblk_t)ac->ac_b_ex.fe_start);
    pa->pa_len = ac->ac_b_ex.fe_len;
    pa->pa_free = pa->pa_len;
    spin_lock_init(&pa->pa_lock);
    INIT_LIST_HEAD(&pa->pa_group_list);
    pa->pa_deleted = 0;
    pa->pa_type = MB_INODE_PA;
    atomic_add(pa->pa_free, &sbi->s_mb_preallocated);
    ext4_mb_use_inode_pa(ac, pa);

    pa->pa_node_lock.inode_lock = &ei->i_prealloc_lock;
    pa->pa_inode = ac->ac_inode;
    struct ext4_group_info *grp = ext4_get_group_info(sb, ac->ac_b_ex.fe_group);
    if (!grp)
        return;
    list_add(&pa->pa_group_list, &grp->bb_prealloc_list);
    write_lock(&ei->i_prealloc_lock);
    struct rb_node **p = &ei->i_prealloc_node.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        p = pa->pa_lstart < pa_of(parent)->pa_lstart ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&pa->pa_node.inode_node, parent, p);
    rb_insert_color(&pa->pa_node.inode_node, &ei->i_prealloc_node);
    write_unlock(&ei->i_prealloc_lock);
    atomic_inc(&ei->i_prealloc_active);
}

void ext4_mb_mark_pa_deleted(struct super_block *sb, struct ext4_prealloc_space *pa)
{
    if (pa->pa_deleted) {
        ext4_warning(sb, "deleted pa, type:%d, pblk:%llu, lblk:%u, len:%d\n", pa->pa_type,
                     (unsigned long long)pa->pa_pstart, pa->pa_lstart, pa->pa_len);
        return;
    }
    pa->pa_deleted = 1;
    if (pa->pa_type == MB_INODE_PA)
        atomic_dec(&EXT4_I(pa->pa_inode)->i_prealloc_active);
}

// Gives back what the on-disk bitmap shows was never handed out of a
// deleted inode preallocation. Group lock held.
int ext4_mb_release_inode_pa(struct ext4_buddy *e4b, struct buffer_head *bitmap_bh, struct ext4_prealloc_space *pa)
{
    struct super_block *sb = e4b->bd_sb;
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    BUG_ON(!pa->pa_deleted);
    ext4_group_t group;
    ext4_grpblk_t bit;
    ext4_get_group_no_and_offset(sb, pa->pa_pstart, &group, &bit);
    BUG_ON(group != e4b->bd_group && pa->pa_len != 0);
    bit = (ext4_grpblk_t)EXT4_B2C(sbi, (ext4_fsblk_t)bit);
    const ext4_grpblk_t end = bit + pa->pa_len;
    int free = 0;
    while (bit < end) {
        bit = mb_find_next_zero_bit(bitmap_bh->b_data, end, bit);
        if (bit >= end)
            break;
        const ext4_grpblk_t next = mb_find_next_bit(bitmap_bh->b_data, end, bit);
        free += next - bit;
        mb_free_blocks(pa->pa_inode, e4b, bit, next - bit);
        bit = next + 1;
    }
    if (free != pa->pa_free) {
        pr_crit("pa %p: logic %lu, phys. %lu, len %d\n", pa, (unsigned long)pa->pa_lstart,
                (unsigned long)pa->pa_pstart, pa->pa_len);
        ext4_grp_locked_error(sb, group, 0, 0, "free %u, pa_free %u", free, pa->pa_free);
    }
    atomic_add(free, &sbi->s_mb_discarded);
    return 0;
}

void ext4_discard_preallocations(struct inode *inode, unsigned int needed)
{
    struct ext4_inode_info *ei = EXT4_I(inode);
    struct super_block *sb = inode->i_sb;
    if (!S_ISREG(inode->i_mode))
        return;
    if (EXT4_SB(sb)->s_mount_state & EXT4_FC_REPLAY)
        return;
    if (needed == 0)
        needed = UINT_MAX;
    LIST_HEAD(list);
repeat:
    write_lock(&ei->i_prealloc_lock);
    for (struct rb_node *iter = rb_first(&ei->i_prealloc_node); iter && needed;) {
        struct ext4_prealloc_space *pa = pa_of(iter);
        BUG_ON(pa->pa_node_lock.inode_lock != &ei->i_prealloc_lock);
        spin_lock(&pa->pa_lock);
        if (atomic_read(&pa->pa_count)) {
            // An allocation of this file is using it, which the file's
            // lock should have excluded.
            spin_unlock(&pa->pa_lock);
            write_unlock(&ei->i_prealloc_lock);
            pr_err("uh-oh! used pa while discarding\n");
            WARN_ON(1);
            schedule_timeout_uninterruptible(HZ);
            goto repeat;
        }
        if (pa->pa_deleted) {
            // Somebody else is giving it back.
            spin_unlock(&pa->pa_lock);
            write_unlock(&ei->i_prealloc_lock);
            schedule_timeout_uninterruptible(HZ);
            goto repeat;
        }
        ext4_mb_mark_pa_deleted(sb, pa);
        spin_unlock(&pa->pa_lock);
        iter = rb_next(iter);
        rb_erase(&pa->pa_node.inode_node, &ei->i_prealloc_node);
        list_add(&pa->u.pa_tmp_list, &list);
        needed--;
    }
    write_unlock(&ei->i_prealloc_lock);

    struct ext4_prealloc_space *pa, *tmp;
    list_for_each_entry_safe(pa, tmp, &list, u.pa_tmp_list) {
        BUG_ON(pa->pa_type != MB_INODE_PA);
        ext4_group_t group;
        ext4_grpblk_t bit;
        ext4_get_group_no_and_offset(sb, pa->pa_pstart, &group, &bit);
        struct ext4_buddy e4b;
        int err = ext4_mb_load_buddy_gfp(sb, group, &e4b, GFP_NOFS | __GFP_NOFAIL);
        if (err) {
            ext4_error_err(sb, -err, "Error %d loading buddy information for %u", err, group);
            continue;
        }
        struct buffer_head *bitmap_bh = ext4_read_block_bitmap(sb, group);
        if (IS_ERR(bitmap_bh)) {
            err = (int)PTR_ERR(bitmap_bh);
            ext4_error_err(sb, -err, "Error %d reading block bitmap for %u", err, group);
            ext4_mb_unload_buddy(&e4b);
            continue;
        }
        ext4_lock_group(sb, group);
        list_del(&pa->pa_group_list);
        ext4_mb_release_inode_pa(&e4b, bitmap_bh, pa);
        ext4_unlock_group(sb, group);
        ext4_mb_unload_buddy(&e4b);
        brelse(bitmap_bh);
        list_del(&pa->u.pa_tmp_list);
        kfree(pa);
    }
}

// Drops an allocation's reference; the last user of a used-up inode
// preallocation takes it off the group and the file and frees it.
static void ext4_mb_put_pa(struct ext4_allocation_context *ac, struct super_block *sb,
                           struct ext4_prealloc_space *pa)
{
    spin_lock(&pa->pa_lock);
    if (!atomic_dec_and_test(&pa->pa_count) || pa->pa_free != 0 || pa->pa_deleted) {
        spin_unlock(&pa->pa_lock);
        return;
    }
    ext4_mb_mark_pa_deleted(sb, pa);
    spin_unlock(&pa->pa_lock);

    // A used-up group preallocation's start has moved past its end.
    ext4_fsblk_t grp_blk = pa->pa_pstart;
    if (pa->pa_type == MB_GROUP_PA)
        grp_blk--;
    ext4_group_t grp;
    ext4_grpblk_t offset;
    ext4_get_group_no_and_offset(sb, grp_blk, &grp, &offset);
    ext4_lock_group(sb, grp);
    list_del(&pa->pa_group_list);
    ext4_unlock_group(sb, grp);
    BUG_ON(pa->pa_type != MB_INODE_PA); // group preallocations are not made yet
    struct ext4_inode_info *ei = EXT4_I(pa->pa_inode);
    write_lock(&ei->i_prealloc_lock);
    rb_erase(&pa->pa_node.inode_node, &ei->i_prealloc_node);
    write_unlock(&ei->i_prealloc_lock);
    kfree(pa);
}

void ext4_mb_collect_stats(struct ext4_allocation_context *ac)
{
    struct ext4_sb_info *sbi = EXT4_SB(ac->ac_sb);
    if (!sbi->s_mb_stats || ac->ac_g_ex.fe_len <= 0)
        return;
    atomic_inc(&sbi->s_bal_reqs);
    atomic_add(ac->ac_b_ex.fe_len, &sbi->s_bal_allocated);
    if (ac->ac_b_ex.fe_len >= ac->ac_o_ex.fe_len)
        atomic_inc(&sbi->s_bal_success);
    atomic_add(ac->ac_found, &sbi->s_bal_ex_scanned);
    for (int i = 0; i < EXT4_MB_NUM_CRS; i++)
        atomic_add(ac->ac_cX_found[i], &sbi->s_bal_cX_ex_scanned[i]);
    atomic_add(ac->ac_groups_scanned, &sbi->s_bal_groups_scanned);
    if (ac->ac_g_ex.fe_start == ac->ac_b_ex.fe_start && ac->ac_g_ex.fe_group == ac->ac_b_ex.fe_group)
        atomic_inc(&sbi->s_bal_goals);
    if (ac->ac_f_ex.fe_len == ac->ac_orig_goal_len)
        atomic_inc(&sbi->s_bal_len_goals);
    if (ac->ac_found > sbi->s_mb_max_to_scan)
        atomic_inc(&sbi->s_bal_breaks);
}

void ext4_mb_release_context(struct ext4_allocation_context *ac)
{
    if (ac->ac_pa)
        ext4_mb_put_pa(ac, ac->ac_sb, ac->ac_pa);
    if (ac->ac_bitmap_page)
        put_page(ac->ac_bitmap_page);
    if (ac->ac_buddy_page)
        put_page(ac->ac_buddy_page);
    ext4_mb_collect_stats(ac);
}

// Under space pressure: every preallocation of the group that no
// allocation is using gives back what it has not handed out.
int ext4_mb_discard_group_preallocations(struct super_block *sb, ext4_group_t group, int *busy)
{
    struct ext4_group_info *grp = ext4_get_group_info(sb, group);
    if (!grp || list_empty(&grp->bb_prealloc_list))
        return 0;
    struct buffer_head *bitmap_bh = ext4_read_block_bitmap(sb, group);
    if (IS_ERR(bitmap_bh)) {
        int err = (int)PTR_ERR(bitmap_bh);
        ext4_error_err(sb, -err, "Error %d reading block bitmap for %u", err, group);
        return 0;
    }
    struct ext4_buddy e4b;
    int err = ext4_mb_load_buddy_gfp(sb, group, &e4b, GFP_NOFS);
    if (err) {
        ext4_warning(sb, "Error %d loading buddy information for %u", err, group);
        brelse(bitmap_bh);
        return 0;
    }
    int free = 0;
    LIST_HEAD(list);
    ext4_lock_group(sb, group);
    struct ext4_prealloc_space *pa, *tmp;
    list_for_each_entry_safe(pa, tmp, &grp->bb_prealloc_list, pa_group_list) {
        spin_lock(&pa->pa_lock);
        if (atomic_read(&pa->pa_count)) {
            spin_unlock(&pa->pa_lock);
            *busy = 1;
            continue;
        }
        if (pa->pa_deleted) {
            spin_unlock(&pa->pa_lock);
            continue;
        }
        ext4_mb_mark_pa_deleted(sb, pa);
        if (!free)
            mb_bump_discard_seq();
        free += pa->pa_free;
        spin_unlock(&pa->pa_lock);
        list_del(&pa->pa_group_list);
        list_add(&pa->u.pa_tmp_list, &list);
    }
    list_for_each_entry_safe(pa, tmp, &list, u.pa_tmp_list) {
        BUG_ON(pa->pa_type != MB_INODE_PA); // group preallocations are not made yet
        struct ext4_inode_info *ei = EXT4_I(pa->pa_inode);
        write_lock(pa->pa_node_lock.inode_lock);
        rb_erase(&pa->pa_node.inode_node, &ei->i_prealloc_node);
        write_unlock(pa->pa_node_lock.inode_lock);
        list_del(&pa->u.pa_tmp_list);
        ext4_mb_release_inode_pa(&e4b, bitmap_bh, pa);
        kfree(pa);
    }
    ext4_unlock_group(sb, group);
    ext4_mb_unload_buddy(&e4b);
    brelse(bitmap_bh);
    return free;
}

int ext4_mb_discard_preallocations(struct super_block *sb, int needed)
{
    const ext4_group_t ngroups = EXT4_SB(sb)->s_groups_count;
    if (needed == 0)
        needed = EXT4_CLUSTERS_PER_GROUP(sb) + 1;
    int freed = 0;
    for (int pass = 0; pass < 3; pass++) {
        int busy = 0;
        for (ext4_group_t i = 0; i < ngroups && needed > 0; i++) {
            const int ret = ext4_mb_discard_group_preallocations(sb, i, &busy);
            freed += ret;
            needed -= ret;
        }
        if (needed <= 0 || !busy)
            break;
    }
    return freed;
}
