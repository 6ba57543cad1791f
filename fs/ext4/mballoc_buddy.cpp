// Buddy pictures of a group's free space: building them from the in-core
// bitmap, finding chunks and free extents, marking ranges used and freeing
// them, and the per-group order summaries the optimised scan lists follow.
//
// Layer 0 is the in-core bitmap (a set bit is a used cluster). Layer k >= 1
// has one bit per aligned chunk of 2^k clusters: clear when the chunk is
// wholly free and is not half of a free chunk of order k + 1.
#include "mballoc.h"
#include <norix/bitops.h>
#include <norix/bug.h>
#include <norix/delay.h>
#include <norix/percpu.h>
#include <norix/cpumask.h>
#include <norix/printk.h>

// Bumped on every change of a group's free space, so that an allocation
// that found nothing can tell whether retrying could find more.
static DEFINE_PER_CPU(u64, discard_pa_seq);

u64 ext4_mb_discard_pa_seq_sum(void)
{
    u64 sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += per_cpu(discard_pa_seq, cpu);
    return sum;
}

u64 ext4_mb_discard_pa_seq_this_cpu(void) { return this_cpu_read(discard_pa_seq); }
void mb_bump_discard_seq(void) { this_cpu_inc(discard_pa_seq); }

int mb_find_next_zero_bit(const void *addr, int max, int start)
{
    const u8 *p = (const u8 *)addr;
    for (int i = start; i < max;) {
        if ((i & 7) == 0 && i + 8 <= max && p[i >> 3] == 0xff) {
            i += 8;
            continue;
        }
        if (!mb_test_bit(i, p))
            return i;
        i++;
    }
    return max;
}

int mb_find_next_bit(const void *addr, int max, int start)
{
    const u8 *p = (const u8 *)addr;
    for (int i = start; i < max;) {
        if ((i & 7) == 0 && i + 8 <= max && p[i >> 3] == 0) {
            i += 8;
            continue;
        }
        if (mb_test_bit(i, p))
            return i;
        i++;
    }
    return max;
}

// Runs are changed a 32-bit word at a time where the run covers a whole
// word that is aligned in memory (upper buddy layers need not be).
static bool mb_word_at(const void *bm, int cur, int len)
{
    return (cur & 31) == 0 && len >= 32 && (((uintptr_t)bm + (cur >> 3)) & 3) == 0;
}

void mb_set_bits(void *bm, int cur, int len)
{
    const int end = cur + len;
    while (cur < end) {
        if (mb_word_at(bm, cur, end - cur)) {
            *(u32 *)((u8 *)bm + (cur >> 3)) = 0xffffffff;
            cur += 32;
            continue;
        }
        mb_set_bit(cur++, bm);
    }
}

void mb_clear_bits(void *bm, int cur, int len)
{
    const int end = cur + len;
    while (cur < end) {
        if (mb_word_at(bm, cur, end - cur)) {
            *(u32 *)((u8 *)bm + (cur >> 3)) = 0;
            cur += 32;
            continue;
        }
        mb_clear_bit(cur++, bm);
    }
}

// Clears [cur, cur + len) and returns the first bit that was already clear,
// or -1.
static int mb_test_and_clear_bits(void *bm, int cur, int len)
{
    const int end = cur + len;
    int zero_bit = -1;
    while (cur < end) {
        if (mb_word_at(bm, cur, end - cur)) {
            u32 *word = (u32 *)((u8 *)bm + (cur >> 3));
            if (*word != 0xffffffff && zero_bit == -1)
                zero_bit = cur + (int)__ffs(~*word & 0xffffffffu);
            *word = 0;
            cur += 32;
            continue;
        }
        if (!mb_test_bit(cur, bm) && zero_bit == -1)
            zero_bit = cur;
        mb_clear_bit(cur++, bm);
    }
    return zero_bit;
}

void ext4_mb_init_geometry(struct ext4_sb_info *sbi, unsigned int blocksize_bits)
{
    const unsigned int blocksize = 1u << blocksize_bits;
    sbi->s_mb_offsets[0] = 0;
    sbi->s_mb_maxs[0] = blocksize << 3;
    unsigned int offset = 0;
    for (unsigned int order = 1; order < blocksize_bits + 2; order++) {
        sbi->s_mb_offsets[order] = (unsigned short)offset;
        sbi->s_mb_maxs[order] = sbi->s_mb_maxs[order - 1] >> 1;
        offset += sbi->s_mb_maxs[order] >> 3;
    }
}

void *mb_find_buddy(struct ext4_buddy *e4b, int order, int *max)
{
    if (order > e4b->bd_blkbits + 1) {
        *max = 0;
        return nullptr;
    }
    if (order == 0) {
        *max = 1 << (e4b->bd_blkbits + 3);
        return e4b->bd_bitmap;
    }
    struct ext4_sb_info *sbi = EXT4_SB(e4b->bd_sb);
    *max = (int)sbi->s_mb_maxs[order];
    return (u8 *)e4b->bd_buddy + sbi->s_mb_offsets[order];
}

int mb_find_order_for_block(struct ext4_buddy *e4b, int block)
{
    struct ext4_sb_info *sbi = EXT4_SB(e4b->bd_sb);
    for (int order = 1; order <= e4b->bd_blkbits + 1; order++) {
        if (!mb_test_bit(block >> order, (u8 *)e4b->bd_buddy + sbi->s_mb_offsets[order]))
            return order;
    }
    return 0;
}

static void ext4_mb_mark_free_simple(struct super_block *sb, void *buddy, ext4_grpblk_t first, ext4_grpblk_t len,
                                     struct ext4_group_info *grp)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    const ext4_grpblk_t border = 2 << sb->s_blocksize_bits;
    while (len > 0) {
        // The chunk may be no larger than the alignment of its start allows
        // nor than what remains.
        int max = ffs(first | border) - 1;
        int min = fls((unsigned)len) - 1;
        if (max < min)
            min = max;
        const ext4_grpblk_t chunk = 1 << min;
        grp->bb_counters[min]++;
        if (min > 0)
            mb_clear_bit(first >> min, (u8 *)buddy + sbi->s_mb_offsets[min]);
        len -= chunk;
        first += chunk;
    }
}

static int mb_avg_fragment_size_order(struct super_block *sb, ext4_grpblk_t len)
{
    const int num_orders = ext4_mb_num_orders(sb);
    int order = fls((unsigned)len) - 2;
    if (order < 0)
        return 0;
    if (order == num_orders)
        order--;
    if (WARN_ON_ONCE(order > num_orders))
        order = num_orders - 1;
    return order;
}

void mb_update_avg_fragment_size(struct super_block *sb, struct ext4_group_info *grp)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    if (!test_opt2(sb, EXT4_MOUNT2_MB_OPTIMIZE_SCAN) || grp->bb_fragments == 0)
        return;
    const int new_order = mb_avg_fragment_size_order(sb, grp->bb_free / grp->bb_fragments);
    const int old_order = grp->bb_avg_fragment_size_order;
    if (new_order == old_order)
        return;
    if (old_order >= 0) {
        write_lock(&sbi->s_mb_avg_fragment_size_locks[old_order]);
        list_del_init(&grp->bb_avg_fragment_size_node);
        write_unlock(&sbi->s_mb_avg_fragment_size_locks[old_order]);
    }
    grp->bb_avg_fragment_size_order = new_order;
    write_lock(&sbi->s_mb_avg_fragment_size_locks[new_order]);
    list_add_tail(&grp->bb_avg_fragment_size_node, &sbi->s_mb_avg_fragment_size[new_order]);
    write_unlock(&sbi->s_mb_avg_fragment_size_locks[new_order]);
}

void mb_set_largest_free_order(struct super_block *sb, struct ext4_group_info *grp)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    int new_order = -1;
    for (int i = ext4_mb_num_orders(sb) - 1; i >= 0; i--) {
        if (grp->bb_counters[i] > 0) {
            new_order = i;
            break;
        }
    }
    const int old_order = grp->bb_largest_free_order;
    if (!test_opt2(sb, EXT4_MOUNT2_MB_OPTIMIZE_SCAN) || new_order == old_order) {
        grp->bb_largest_free_order = new_order;
        return;
    }
    if (old_order >= 0) {
        write_lock(&sbi->s_mb_largest_free_orders_locks[old_order]);
        list_del_init(&grp->bb_largest_free_order_node);
        write_unlock(&sbi->s_mb_largest_free_orders_locks[old_order]);
    }
    grp->bb_largest_free_order = new_order;
    if (new_order >= 0 && grp->bb_free) {
        write_lock(&sbi->s_mb_largest_free_orders_locks[new_order]);
        list_add_tail(&grp->bb_largest_free_order_node, &sbi->s_mb_largest_free_orders[new_order]);
        write_unlock(&sbi->s_mb_largest_free_orders_locks[new_order]);
    }
}

static unsigned long mb_cycles(void)
{
    unsigned long now = 0;
    read_current_timer(&now);
    return now;
}

void ext4_mb_generate_buddy(struct super_block *sb, void *buddy, void *bitmap, ext4_group_t group,
                            struct ext4_group_info *grp)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    const ext4_grpblk_t max = (ext4_grpblk_t)EXT4_CLUSTERS_PER_GROUP(sb);
    const unsigned long start_cycles = mb_cycles();
    unsigned free = 0, fragments = 0;

    ext4_grpblk_t i = mb_find_next_zero_bit(bitmap, max, 0);
    grp->bb_first_free = i;
    while (i < max) {
        fragments++;
        const ext4_grpblk_t first = i;
        i = mb_find_next_bit(bitmap, max, i);
        const ext4_grpblk_t len = i - first;
        free += (unsigned)len;
        if (len > 1)
            ext4_mb_mark_free_simple(sb, buddy, first, len, grp);
        else
            grp->bb_counters[0]++;
        if (i < max)
            i = mb_find_next_zero_bit(bitmap, max, i);
    }
    grp->bb_fragments = (ext4_grpblk_t)fragments;

    if (free != (unsigned)grp->bb_free) {
        ext4_grp_locked_error(sb, group, 0, 0, "block bitmap and bg descriptor inconsistent: %u vs %u free clusters",
                              free, grp->bb_free);
        // The bitmap is what allocation will trust from here on.
        grp->bb_free = (ext4_grpblk_t)free;
        ext4_mark_group_bitmap_corrupted(sb, group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
    }
    mb_set_largest_free_order(sb, grp);
    mb_update_avg_fragment_size(sb, grp);
    clear_bit(EXT4_GROUP_INFO_NEED_INIT_BIT, &grp->bb_state);
    atomic_inc(&sbi->s_mb_buddies_generated);
    atomic64_add((s64)(mb_cycles() - start_cycles), &sbi->s_mb_generation_time);
}

// Rebuilds the buddy layers and counters of a loaded group from its layer 0.
void ext4_mb_rebuild_buddy(struct ext4_buddy *e4b)
{
    struct ext4_group_info *grp = e4b->bd_info;
    const int max = (int)EXT4_CLUSTERS_PER_GROUP(e4b->bd_sb);
    // Layer 0 is the truth here, so the free count follows it rather than
    // being reported as inconsistent with it.
    int free = 0;
    for (int i = mb_find_next_zero_bit(e4b->bd_bitmap, max, 0); i < max; i = mb_find_next_zero_bit(e4b->bd_bitmap, max, i + 1))
        free++;
    grp->bb_free = free;
    memset(e4b->bd_buddy, 0xff, 1u << e4b->bd_blkbits);
    grp->bb_fragments = 0;
    memset(grp->bb_counters, 0, sizeof(grp->bb_counters));
    ext4_mb_generate_buddy(e4b->bd_sb, e4b->bd_buddy, e4b->bd_bitmap, e4b->bd_group, grp);
}

int mb_find_extent(struct ext4_buddy *e4b, int block, int needed, struct ext4_free_extent *ex)
{
    struct super_block *sb = e4b->bd_sb;
    int max;
    void *buddy = mb_find_buddy(e4b, 0, &max);
    BUG_ON(block >= max);
    if (mb_test_bit(block, buddy)) {
        *ex = {};
        return 0;
    }
    int order = mb_find_order_for_block(e4b, block);
    ex->fe_len = (1 << order) - (block & ((1 << order) - 1));
    ex->fe_start = block;
    ex->fe_group = e4b->bd_group;

    // Extend by whole chunks while the next one is free.
    block >>= order;
    while (needed > ex->fe_len && mb_find_buddy(e4b, order, &max)) {
        if (block + 1 >= max)
            break;
        const int next = (block + 1) * (1 << order);
        if (mb_test_bit(next, e4b->bd_bitmap))
            break;
        order = mb_find_order_for_block(e4b, next);
        block = next >> order;
        ex->fe_len += 1 << order;
    }

    if (ex->fe_start + ex->fe_len > (ext4_grpblk_t)EXT4_CLUSTERS_PER_GROUP(sb)) {
        WARN_ON(1);
        ext4_grp_locked_error(sb, e4b->bd_group, 0, 0,
                              "corruption or bug in mb_find_extent block=%d, order=%d needed=%d ex=%u/%d/%d@%u",
                              block, order, needed, ex->fe_group, ex->fe_start, ex->fe_len, ex->fe_logical);
        *ex = {};
        return 0;
    }
    return ex->fe_len;
}

int mb_mark_used(struct ext4_buddy *e4b, struct ext4_free_extent *ex)
{
    struct ext4_sb_info *sbi = EXT4_SB(e4b->bd_sb);
    struct ext4_group_info *grp = e4b->bd_info;
    int start = ex->fe_start;
    int len = ex->fe_len;
    const int len0 = len;
    int ret = 0, max;

    BUG_ON(start + len > (int)(e4b->bd_sb->s_blocksize << 3));
    BUG_ON(e4b->bd_group != ex->fe_group);
    mb_bump_discard_seq();
    grp->bb_free -= len;
    if (grp->bb_first_free == start)
        grp->bb_first_free += len;

    // A range with free space on both sides splits a run; one with none
    // consumes a whole run.
    const bool left_free = start != 0 && !mb_test_bit(start - 1, e4b->bd_bitmap);
    const bool right_free = start + len < (int)sbi->s_mb_maxs[0] && !mb_test_bit(start + len, e4b->bd_bitmap);
    if (left_free && right_free)
        grp->bb_fragments++;
    else if (!left_free && !right_free)
        grp->bb_fragments--;

    int ord = 0;
    bool split = false;
    while (len) {
        if (!split)
            ord = mb_find_order_for_block(e4b, start);
        if (((start >> ord) << ord) == start && len >= (1 << ord)) {
            const int mlen = 1 << ord;
            mb_set_bit(start >> ord, mb_find_buddy(e4b, ord, &max));
            grp->bb_counters[ord]--;
            start += mlen;
            len -= mlen;
            BUG_ON(len < 0);
            split = false;
            continue;
        }
        // The range starts inside the chunk or ends before its end: split
        // the chunk in two free halves one order down.
        if (ret == 0)
            ret = len | (ord << 16);
        BUG_ON(ord <= 0);
        mb_set_bit(start >> ord, mb_find_buddy(e4b, ord, &max));
        grp->bb_counters[ord]--;
        ord--;
        const int cur = (start >> ord) & ~1;
        void *buddy = mb_find_buddy(e4b, ord, &max);
        mb_clear_bit(cur, buddy);
        mb_clear_bit(cur + 1, buddy);
        grp->bb_counters[ord] += 2;
        split = true;
    }
    mb_set_largest_free_order(e4b->bd_sb, grp);
    mb_update_avg_fragment_size(e4b->bd_sb, grp);
    mb_set_bits(e4b->bd_bitmap, ex->fe_start, len0);
    return ret;
}

// Moves a border chunk of one order: a free neighbour is absorbed (it
// leaves this order for the next), else the border chunk is free at this
// order. Returns the change to this order's counter.
static int mb_buddy_adjust_border(int *bit, void *bitmap, int side)
{
    if (mb_test_bit(*bit + side, bitmap)) {
        mb_clear_bit(*bit, bitmap);
        *bit -= side;
        return 1;
    }
    *bit += side;
    mb_set_bit(*bit, bitmap);
    return -1;
}

static void mb_buddy_mark_free(struct ext4_buddy *e4b, int first, int last)
{
    int max, order = 1;
    void *buddy = mb_find_buddy(e4b, order, &max);
    while (buddy) {
        if (first & 1)
            e4b->bd_info->bb_counters[order] += mb_buddy_adjust_border(&first, buddy, -1);
        if (!(last & 1))
            e4b->bd_info->bb_counters[order] += mb_buddy_adjust_border(&last, buddy, 1);
        if (first > last)
            break;
        order++;
        void *buddy2 = mb_find_buddy(e4b, order, &max);
        if (!buddy2) {
            mb_clear_bits(buddy, first, last - first + 1);
            e4b->bd_info->bb_counters[order - 1] += last - first + 1;
            break;
        }
        first >>= 1;
        last >>= 1;
        buddy = buddy2;
    }
}

void mb_free_blocks(struct inode *inode, struct ext4_buddy *e4b, int first, int count)
{
    struct super_block *sb = e4b->bd_sb;
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    struct ext4_group_info *grp = e4b->bd_info;
    int last = first + count - 1;

    if (WARN_ON(count == 0))
        return;
    BUG_ON(last >= (int)(sb->s_blocksize << 3));
    if (ext4_mb_grp_bbitmap_corrupt(grp))
        return;

    const bool left_free = first != 0 && !mb_test_bit(first - 1, e4b->bd_bitmap);
    const int already_free = mb_test_and_clear_bits(e4b->bd_bitmap, first, count);
    const bool right_free = last + 1 < (int)sbi->s_mb_maxs[0] && !mb_test_bit(last + 1, e4b->bd_bitmap);

    if (already_free != -1) {
        if (sbi->s_mount_state & EXT4_FC_REPLAY) {
            // Replay frees what may already be free: trust layer 0.
            ext4_mb_rebuild_buddy(e4b);
            goto done;
        }
        const ext4_fsblk_t blocknr =
            ext4_group_first_block_no(sb, e4b->bd_group) + EXT4_C2B(sbi, (ext4_fsblk_t)already_free);
        ext4_grp_locked_error(sb, e4b->bd_group, inode ? inode->i_ino : 0, blocknr,
                              "freeing already freed block (bit %u); block bitmap corrupt.", already_free);
        ext4_mark_group_bitmap_corrupted(sb, e4b->bd_group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
        return;
    }

    mb_bump_discard_seq();
    grp->bb_free += count;
    if (first < grp->bb_first_free)
        grp->bb_first_free = first;
    if (left_free && right_free)
        grp->bb_fragments--;
    else if (!left_free && !right_free)
        grp->bb_fragments++;

    // Order-0 borders: an odd first pairs with its left neighbour only when
    // that one is free; an even last likewise with its right neighbour.
    if (first & 1) {
        first += !left_free;
        grp->bb_counters[0] += left_free ? -1 : 1;
    }
    if (!(last & 1)) {
        last -= !right_free;
        grp->bb_counters[0] += right_free ? -1 : 1;
    }
    if (first <= last)
        mb_buddy_mark_free(e4b, first >> 1, last >> 1);
done:
    mb_set_largest_free_order(sb, grp);
    mb_update_avg_fragment_size(sb, grp);
}
