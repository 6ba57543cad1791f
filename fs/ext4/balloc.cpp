// Block groups: descriptors, group geometry, backup placement, metadata
// overhead, the descriptor checks at mount and the free-space counts.
#include "ext4.h"
#include <norix/math64.h>
#include <norix/string.h>
#include <norix/rcupdate.h>
#include <norix/printk.h>
#include <norix/slab.h>
#include <norix/log2.h>
#include <norix/sched.h>

ext4_fsblk_t ext4_group_first_block_no(struct super_block *sb, ext4_group_t group_no)
{
    return (ext4_fsblk_t)group_no * EXT4_BLOCKS_PER_GROUP(sb) + le32_to_cpu(EXT4_SB(sb)->s_es->s_first_data_block);
}

void ext4_get_group_no_and_offset(struct super_block *sb, ext4_fsblk_t blocknr, ext4_group_t *blockgrpp,
                                  ext4_grpblk_t *offsetp)
{
    struct ext4_super_block *es = EXT4_SB(sb)->s_es;
    blocknr -= le32_to_cpu(es->s_first_data_block);
    u32 offset = do_div(blocknr, EXT4_BLOCKS_PER_GROUP(sb));
    offset = EXT4_B2C(EXT4_SB(sb), offset);
    if (offsetp)
        *offsetp = (ext4_grpblk_t)offset;
    if (blockgrpp)
        *blockgrpp = (ext4_group_t)blocknr;
}

ext4_group_t ext4_get_group_number(struct super_block *sb, ext4_fsblk_t block)
{
    ext4_group_t group;
    if (test_opt2(sb, EXT4_MOUNT2_STD_GROUP_SIZE))
        return (ext4_group_t)((block - le32_to_cpu(EXT4_SB(sb)->s_es->s_first_data_block)) >>
                              (EXT4_BLOCK_SIZE_BITS(sb) + EXT4_SB(sb)->s_cluster_bits + 3));
    ext4_get_group_no_and_offset(sb, block, &group, nullptr);
    return group;
}

bool ext4_block_in_group(struct super_block *sb, ext4_fsblk_t block, ext4_group_t block_group)
{
    return ext4_get_group_number(sb, block) == block_group;
}

unsigned num_clusters_in_group(struct super_block *sb, ext4_group_t block_group)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    unsigned blocks;
    if (block_group == sbi->s_groups_count - 1)
        blocks = (unsigned)(ext4_blocks_count(sbi->s_es) - ext4_group_first_block_no(sb, block_group));
    else
        blocks = (unsigned)EXT4_BLOCKS_PER_GROUP(sb);
    return EXT4_NUM_B2C(sbi, blocks);
}

static bool test_root(ext4_group_t a, int b)
{
    while (true) {
        if (a < (ext4_group_t)b)
            return false;
        if (a == (ext4_group_t)b)
            return true;
        if (a % b)
            return false;
        a = a / b;
    }
}

int ext4_bg_has_super(struct super_block *sb, ext4_group_t group)
{
    struct ext4_super_block *es = EXT4_SB(sb)->s_es;
    if (group == 0)
        return 1;
    if (ext4_has_feature_sparse_super2(sb))
        return group == le32_to_cpu(es->s_backup_bgs[0]) || group == le32_to_cpu(es->s_backup_bgs[1]);
    if (group <= 1 || !ext4_has_feature_sparse_super(sb))
        return 1;
    if (!(group & 1))
        return 0;
    return test_root(group, 3) || test_root(group, 5) || test_root(group, 7);
}

static unsigned long ext4_bg_num_gdb_meta(struct super_block *sb, ext4_group_t group)
{
    unsigned long metagroup = group / EXT4_DESC_PER_BLOCK(sb);
    ext4_group_t first = metagroup * EXT4_DESC_PER_BLOCK(sb);
    ext4_group_t last = first + EXT4_DESC_PER_BLOCK(sb) - 1;
    return group == first || group == first + 1 || group == last;
}

static unsigned long ext4_bg_num_gdb_nometa(struct super_block *sb, ext4_group_t group)
{
    if (!ext4_bg_has_super(sb, group))
        return 0;
    if (ext4_has_feature_meta_bg(sb))
        return le32_to_cpu(EXT4_SB(sb)->s_es->s_first_meta_bg);
    return EXT4_SB(sb)->s_gdb_count;
}

unsigned long ext4_bg_num_gdb(struct super_block *sb, ext4_group_t group)
{
    unsigned long first_meta_bg = le32_to_cpu(EXT4_SB(sb)->s_es->s_first_meta_bg);
    unsigned long metagroup = group / EXT4_DESC_PER_BLOCK(sb);
    if (!ext4_has_feature_meta_bg(sb) || metagroup < first_meta_bg)
        return ext4_bg_num_gdb_nometa(sb, group);
    return ext4_bg_num_gdb_meta(sb, group);
}

unsigned int ext4_num_base_meta_blocks(struct super_block *sb, ext4_group_t block_group)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    unsigned int num = ext4_bg_has_super(sb, block_group);
    if (!ext4_has_feature_meta_bg(sb) ||
        block_group < le32_to_cpu(sbi->s_es->s_first_meta_bg) * sbi->s_desc_per_block) {
        if (num)
            num += ext4_bg_num_gdb_nometa(sb, block_group) + le16_to_cpu(sbi->s_es->s_reserved_gdt_blocks);
    } else {
        num += ext4_bg_num_gdb_meta(sb, block_group);
    }
    return num;
}

unsigned int ext4_num_base_meta_clusters(struct super_block *sb, ext4_group_t block_group)
{
    return EXT4_NUM_B2C(EXT4_SB(sb), ext4_num_base_meta_blocks(sb, block_group));
}

unsigned ext4_num_overhead_clusters(struct super_block *sb, ext4_group_t block_group, struct ext4_group_desc *gdp)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    const unsigned base_clusters = ext4_num_base_meta_clusters(sb, block_group);
    unsigned num_clusters = base_clusters;
    const ext4_fsblk_t start = ext4_group_first_block_no(sb, block_group);
    const ext4_fsblk_t end = start + EXT4_BLOCKS_PER_GROUP(sb) - 1;
    long long itbl_cluster_start = -1, itbl_cluster_end = -1;

    ext4_fsblk_t itbl_blk_start = ext4_inode_table(sb, gdp);
    ext4_fsblk_t itbl_blk_end = itbl_blk_start + sbi->s_itb_per_group - 1;
    if (itbl_blk_start <= end && itbl_blk_end >= start) {
        itbl_blk_start = itbl_blk_start >= start ? itbl_blk_start : start;
        itbl_blk_end = itbl_blk_end <= end ? itbl_blk_end : end;
        itbl_cluster_start = EXT4_B2C(sbi, itbl_blk_start - start);
        itbl_cluster_end = EXT4_B2C(sbi, itbl_blk_end - start);
        num_clusters += itbl_cluster_end - itbl_cluster_start + 1;
        if (itbl_cluster_start == base_clusters - 1)
            num_clusters--;
    }
    auto outside_itable = [&](long long c) { return c < itbl_cluster_start || c > itbl_cluster_end; };

    long long bb_cluster = -1;
    ext4_fsblk_t blk = ext4_block_bitmap(sb, gdp);
    if (blk >= start && blk <= end) {
        bb_cluster = EXT4_B2C(sbi, blk - start);
        if (bb_cluster >= base_clusters && outside_itable(bb_cluster))
            num_clusters++;
    }
    blk = ext4_inode_bitmap(sb, gdp);
    if (blk >= start && blk <= end) {
        long long c = EXT4_B2C(sbi, blk - start);
        if (c != bb_cluster && c >= base_clusters && outside_itable(c))
            num_clusters++;
    }
    return num_clusters;
}

unsigned ext4_free_clusters_after_init(struct super_block *sb, ext4_group_t block_group, struct ext4_group_desc *gdp)
{
    return num_clusters_in_group(sb, block_group) - ext4_num_overhead_clusters(sb, block_group, gdp);
}

struct ext4_group_desc *ext4_get_group_desc(struct super_block *sb, ext4_group_t block_group, struct buffer_head **bh)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    if (block_group >= sbi->s_groups_count) {
        ext4_error(sb, "block_group >= groups_count - block_group = %u, groups_count = %u", block_group,
                   sbi->s_groups_count);
        return nullptr;
    }
    unsigned int group_desc = block_group >> EXT4_DESC_PER_BLOCK_BITS(sb);
    unsigned int offset = block_group & (EXT4_DESC_PER_BLOCK(sb) - 1);
    rcu_read_lock();
    struct buffer_head *bh_p = rcu_dereference(sbi->s_group_desc)[group_desc];
    rcu_read_unlock();
    if (!bh_p) {
        ext4_error(sb, "Group descriptor not loaded - block_group = %u, group_desc = %u, desc = %u", block_group,
                   group_desc, offset);
        return nullptr;
    }
    if (bh)
        *bh = bh_p;
    return reinterpret_cast<struct ext4_group_desc *>(bh_p->b_data + offset * EXT4_DESC_SIZE(sb));
}

int ext4_check_descriptors(struct super_block *sb, ext4_fsblk_t sb_block, ext4_group_t *first_not_zeroed)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_fsblk_t first_block = le32_to_cpu(sbi->s_es->s_first_data_block);
    ext4_fsblk_t last_block;
    const ext4_fsblk_t last_bg_block = sb_block + ext4_bg_num_gdb(sb, 0);
    ext4_group_t grp = sbi->s_groups_count;
    const bool flexbg = ext4_has_feature_flex_bg(sb);

    for (ext4_group_t i = 0; i < sbi->s_groups_count; i++) {
        struct ext4_group_desc *gdp = ext4_get_group_desc(sb, i, nullptr);
        if (!gdp)
            return 0;
        if (i == sbi->s_groups_count - 1 || flexbg)
            last_block = ext4_blocks_count(sbi->s_es) - 1;
        else
            last_block = first_block + (EXT4_BLOCKS_PER_GROUP(sb) - 1);

        if (grp == sbi->s_groups_count && !(gdp->bg_flags & cpu_to_le16(EXT4_BG_INODE_ZEROED)))
            grp = i;

        struct {
            const char *name;
            ext4_fsblk_t start, end;
        } checks[] = {
            {"Block bitmap", ext4_block_bitmap(sb, gdp), 0},
            {"Inode bitmap", ext4_inode_bitmap(sb, gdp), 0},
            {"Inode table", ext4_inode_table(sb, gdp), 0},
        };
        checks[0].end = checks[0].start;
        checks[1].end = checks[1].start;
        checks[2].end = checks[2].start + sbi->s_itb_per_group - 1;
        for (auto &c : checks) {
            if (c.start == sb_block) {
                ext4_msg(sb, KERN_ERR, "ext4_check_descriptors: %s for group %u overlaps superblock", c.name, i);
                if (!sb_rdonly(sb))
                    return 0;
            }
            if (c.start >= sb_block + 1 && c.start <= last_bg_block) {
                ext4_msg(sb, KERN_ERR, "ext4_check_descriptors: %s for group %u overlaps block group descriptors",
                         c.name, i);
                if (!sb_rdonly(sb))
                    return 0;
            }
            if (c.start < first_block || c.end > last_block) {
                ext4_msg(sb, KERN_ERR, "ext4_check_descriptors: %s for group %u not in group (block %llu)!", c.name,
                         i, (unsigned long long)c.start);
                return 0;
            }
        }
        if (sbi->s_blockgroup_lock)
            ext4_lock_group(sb, i);
        const bool csum_ok = ext4_group_desc_csum_verify(sb, i, gdp);
        const u16 computed = csum_ok ? 0 : ext4_group_desc_csum(sb, i, gdp);
        if (sbi->s_blockgroup_lock)
            ext4_unlock_group(sb, i);
        if (!csum_ok) {
            ext4_msg(sb, KERN_ERR, "ext4_check_descriptors: Checksum for group %u failed (%u!=%u)", i, computed,
                     le16_to_cpu(gdp->bg_checksum));
            if (!sb_rdonly(sb))
                return 0;
        }
        if (!flexbg)
            first_block += EXT4_BLOCKS_PER_GROUP(sb);
    }
    if (first_not_zeroed)
        *first_not_zeroed = grp;
    return 1;
}

ext4_fsblk_t ext4_count_free_clusters(struct super_block *sb)
{
    ext4_fsblk_t count = 0;
    for (ext4_group_t i = 0; i < EXT4_SB(sb)->s_groups_count; i++) {
        struct ext4_group_desc *gdp = ext4_get_group_desc(sb, i, nullptr);
        struct ext4_group_info *grp = ext4_get_group_info(sb, i);
        // A group whose bitmap is known bad offers nothing.
        if (gdp && !(grp && test_bit(EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &grp->bb_state)))
            count += ext4_free_group_clusters(sb, gdp);
    }
    return count;
}

static spinlock_t *ext4_group_lock_ptr(struct super_block *sb, ext4_group_t group)
{
    return &EXT4_SB(sb)->s_blockgroup_lock->locks[group % NR_BG_LOCKS].lock;
}

// Contention on the group locks is counted: the allocator treats a count
// above 2 as a busy volume.
void ext4_lock_group(struct super_block *sb, ext4_group_t group)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    spinlock_t *lock = ext4_group_lock_ptr(sb, group);
    if (spin_trylock(lock)) {
        if (atomic_read(&sbi->s_lock_busy) > 0)
            atomic_dec(&sbi->s_lock_busy);
        return;
    }
    if (atomic_read(&sbi->s_lock_busy) < 8)
        atomic_inc(&sbi->s_lock_busy);
    spin_lock(lock);
}

void ext4_unlock_group(struct super_block *sb, ext4_group_t group) { spin_unlock(ext4_group_lock_ptr(sb, group)); }

int ext4_alloc_flex_bg_array(struct super_block *sb, ext4_group_t ngroup)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    unsigned int size = ((ngroup - 1) >> sbi->s_log_groups_per_flex) + 1;
    if (size <= sbi->s_flex_groups_allocated)
        return 0;
    size_t bytes = roundup_pow_of_two(size * sizeof(struct flex_groups *));
    auto **new_groups = static_cast<struct flex_groups **>(kvzalloc(bytes, GFP_KERNEL));
    if (!new_groups) {
        ext4_msg(sb, KERN_ERR, "not enough memory for %d flex group pointers", size);
        return -ENOMEM;
    }
    for (unsigned i = sbi->s_flex_groups_allocated; i < size; i++) {
        new_groups[i] = static_cast<struct flex_groups *>(kvzalloc(sizeof(struct flex_groups), GFP_KERNEL));
        if (!new_groups[i]) {
            for (unsigned j = sbi->s_flex_groups_allocated; j < i; j++)
                kvfree(new_groups[j]);
            kvfree(new_groups);
            ext4_msg(sb, KERN_ERR, "not enough memory for %d flex groups", size);
            return -ENOMEM;
        }
    }
    struct flex_groups **old_groups = sbi->s_flex_groups;
    if (old_groups)
        memcpy(new_groups, old_groups, sbi->s_flex_groups_allocated * sizeof(struct flex_groups *));
    rcu_assign_pointer(sbi->s_flex_groups, new_groups);
    sbi->s_flex_groups_allocated = size;
    if (old_groups) {
        synchronize_rcu();
        kvfree(old_groups);
    }
    return 0;
}

int ext4_fill_flex_info(struct super_block *sb)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    sbi->s_log_groups_per_flex = sbi->s_es->s_log_groups_per_flex;
    if (sbi->s_log_groups_per_flex < 1 || sbi->s_log_groups_per_flex > 31) {
        sbi->s_log_groups_per_flex = 0;
        return 1;
    }
    if (ext4_alloc_flex_bg_array(sb, sbi->s_groups_count))
        return 0;
    for (ext4_group_t i = 0; i < sbi->s_groups_count; i++) {
        struct ext4_group_desc *gdp = ext4_get_group_desc(sb, i, nullptr);
        struct flex_groups *fg = sbi->s_flex_groups[ext4_flex_group(sbi, i)];
        atomic_add((int)ext4_free_inodes_count(sb, gdp), &fg->free_inodes);
        atomic64_add(ext4_free_group_clusters(sb, gdp), &fg->free_clusters);
        atomic_add((int)ext4_used_dirs_count(sb, gdp), &fg->used_dirs);
    }
    return 1;
}

void ext4_flex_groups_free(struct ext4_sb_info *sbi)
{
    if (!sbi->s_flex_groups)
        return;
    for (unsigned i = 0; i < sbi->s_flex_groups_allocated; i++)
        kvfree(sbi->s_flex_groups[i]);
    kvfree(sbi->s_flex_groups);
    sbi->s_flex_groups = nullptr;
    sbi->s_flex_groups_allocated = 0;
}

ext4_fsblk_t ext4_inode_to_goal_block(struct inode *inode)
{
    struct ext4_inode_info *ei = EXT4_I(inode);
    struct ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    ext4_group_t block_group = ei->i_block_group;
    int flex_size = sbi->s_log_groups_per_flex ? 1 << sbi->s_log_groups_per_flex : 0;
    // Regular files start in the second group of their flex group.
    if (flex_size >= 4) {
        block_group &= ~(ext4_group_t)(flex_size - 1);
        if (S_ISREG(inode->i_mode))
            block_group++;
    }
    ext4_fsblk_t bg_start = ext4_group_first_block_no(inode->i_sb, block_group);
    ext4_fsblk_t last_block = ext4_blocks_count(sbi->s_es) - 1;
    if (test_opt(inode->i_sb, EXT4_MOUNT_DELALLOC))
        return bg_start;
    ext4_fsblk_t colour;
    if (bg_start + EXT4_BLOCKS_PER_GROUP(inode->i_sb) <= last_block)
        colour = (ext4_fsblk_t)(current->pid % 16) * (EXT4_BLOCKS_PER_GROUP(inode->i_sb) / 16);
    else
        colour = (ext4_fsblk_t)(current->pid % 16) * ((last_block - bg_start) / 16);
    return bg_start + colour;
}
