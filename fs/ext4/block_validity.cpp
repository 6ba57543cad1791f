// The system zone: the volume's own metadata ranges, which no file mapping
// may name; built at mount, read under RCU.
#include "ext4.h"
#include <norix/rbtree.h>
#include <norix/rcupdate.h>
#include <norix/slab.h>
#include <norix/printk.h>

struct ext4_system_zone {
    struct rb_node node;
    ext4_fsblk_t start_blk;
    unsigned int count;
    u32 ino;
};

struct ext4_system_blocks {
    struct rb_root root;
    struct rcu_head rcu;
};

static void release_system_zone(struct ext4_system_blocks *system_blks)
{
    struct ext4_system_zone *entry, *n;
    rbtree_postorder_for_each_entry_safe(entry, n, &system_blks->root, node) kfree(entry);
}

static void ext4_destroy_system_zone(struct rcu_head *rcu)
{
    auto *system_blks = container_of(rcu, struct ext4_system_blocks, rcu);
    release_system_zone(system_blks);
    kfree(system_blks);
}

static int add_system_zone(struct ext4_system_blocks *system_blks, ext4_fsblk_t start_blk, unsigned int count,
                           u32 ino)
{
    struct rb_node **n = &system_blks->root.rb_node, *parent = nullptr;
    while (*n) {
        parent = *n;
        auto *entry = rb_entry(parent, struct ext4_system_zone, node);
        if (start_blk < entry->start_blk)
            n = &(*n)->rb_left;
        else if (start_blk >= entry->start_blk + entry->count)
            n = &(*n)->rb_right;
        else
            return -EUCLEAN;
    }
    auto *new_entry = static_cast<struct ext4_system_zone *>(kmalloc(sizeof(struct ext4_system_zone), GFP_KERNEL));
    if (!new_entry)
        return -ENOMEM;
    new_entry->start_blk = start_blk;
    new_entry->count = count;
    new_entry->ino = ino;
    struct rb_node *new_node = &new_entry->node;
    rb_link_node(new_node, parent, n);
    rb_insert_color(new_node, &system_blks->root);

    // Absorb touching neighbours of the same owner.
    struct rb_node *node = rb_prev(new_node);
    if (node) {
        auto *entry = rb_entry(node, struct ext4_system_zone, node);
        if (entry->start_blk + entry->count == new_entry->start_blk && entry->ino == ino) {
            new_entry->start_blk = entry->start_blk;
            new_entry->count += entry->count;
            rb_erase(node, &system_blks->root);
            kfree(entry);
        }
    }
    node = rb_next(new_node);
    if (node) {
        auto *entry = rb_entry(node, struct ext4_system_zone, node);
        if (new_entry->start_blk + new_entry->count == entry->start_blk && entry->ino == ino) {
            new_entry->count += entry->count;
            rb_erase(node, &system_blks->root);
            kfree(entry);
        }
    }
    return 0;
}

static void debug_print_tree(struct ext4_sb_info *sbi)
{
    const char *sep = "";
    printk(KERN_INFO "System zones: ");
    rcu_read_lock();
    auto *system_blks = rcu_dereference(sbi->s_system_blks);
    for (struct rb_node *node = rb_first(&system_blks->root); node; node = rb_next(node)) {
        auto *entry = rb_entry(node, struct ext4_system_zone, node);
        printk(KERN_CONT "%s%llu-%llu", sep, (unsigned long long)entry->start_blk,
               (unsigned long long)(entry->start_blk + entry->count - 1));
        sep = ", ";
    }
    rcu_read_unlock();
    printk(KERN_CONT "\n");
}

static int ext4_protect_reserved_inode(struct super_block *sb, struct ext4_system_blocks *system_blks, u32 ino)
{
    if (ino < EXT4_ROOT_INO || ino > le32_to_cpu(EXT4_SB(sb)->s_es->s_inodes_count))
        return -EINVAL;
    struct inode *inode = ext4_iget(sb, ino, EXT4_IGET_SPECIAL);
    if (IS_ERR(inode))
        return (int)PTR_ERR(inode);
    int err = 0;
    ext4_lblk_t num = (ext4_lblk_t)((i_size_read(inode) + sb->s_blocksize - 1) >> inode->i_blkbits);
    ext4_lblk_t i = 0;
    while (i < num) {
        struct ext4_map_blocks map;
        map.m_lblk = i;
        map.m_len = num - i;
        int n = ext4_map_blocks(nullptr, inode, &map, 0);
        if (n < 0) {
            err = n;
            break;
        }
        if (n == 0) {
            i++;
        } else {
            err = add_system_zone(system_blks, map.m_pblk, n, ino);
            if (err < 0) {
                if (err == -EUCLEAN)
                    __ext4_error_inode(inode, __func__, __LINE__, 0, EUCLEAN,
                                       "blocks %llu-%llu from inode overlap system zone",
                                       (unsigned long long)map.m_pblk, (unsigned long long)(map.m_pblk + map.m_len - 1));
                break;
            }
            i += n;
        }
    }
    iput(inode);
    return err;
}

int ext4_setup_system_zone(struct super_block *sb)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    auto *system_blks = static_cast<struct ext4_system_blocks *>(kzalloc(sizeof(struct ext4_system_blocks), GFP_KERNEL));
    if (!system_blks)
        return -ENOMEM;
    int ret = 0;
    for (ext4_group_t i = 0; i < sbi->s_groups_count && !ret; i++) {
        struct ext4_group_desc *gdp = ext4_get_group_desc(sb, i, nullptr);
        if (!gdp) {
            ret = -EUCLEAN;
            break;
        }
        unsigned int meta_blks = ext4_num_base_meta_blocks(sb, i);
        if (meta_blks != 0)
            ret = add_system_zone(system_blks, ext4_group_first_block_no(sb, i), meta_blks, 0);
        if (!ret)
            ret = add_system_zone(system_blks, ext4_block_bitmap(sb, gdp), 1, 0);
        if (!ret)
            ret = add_system_zone(system_blks, ext4_inode_bitmap(sb, gdp), 1, 0);
        if (!ret)
            ret = add_system_zone(system_blks, ext4_inode_table(sb, gdp), sbi->s_itb_per_group, 0);
    }
    if (!ret && ext4_has_feature_journal(sb) && sbi->s_es->s_journal_inum)
        ret = ext4_protect_reserved_inode(sb, system_blks, le32_to_cpu(sbi->s_es->s_journal_inum));
    if (ret) {
        release_system_zone(system_blks);
        kfree(system_blks);
        return ret;
    }
    // Readers under RCU see either no tree or a complete one.
    rcu_assign_pointer(sbi->s_system_blks, system_blks);
    if (test_opt(sb, EXT4_MOUNT_DEBUG))
        debug_print_tree(sbi);
    return 0;
}

void ext4_release_system_zone(struct super_block *sb)
{
    struct ext4_system_blocks *system_blks = rcu_dereference_protected(EXT4_SB(sb)->s_system_blks, true);
    rcu_assign_pointer(EXT4_SB(sb)->s_system_blks, nullptr);
    if (system_blks)
        call_rcu(&system_blks->rcu, ext4_destroy_system_zone);
}

int ext4_sb_block_valid(struct super_block *sb, struct inode *inode, ext4_fsblk_t start_blk, unsigned int count)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    if (start_blk <= le32_to_cpu(sbi->s_es->s_first_data_block) || start_blk + count < start_blk ||
        start_blk + count > ext4_blocks_count(sbi->s_es))
        return 0;
    int ret = 1;
    rcu_read_lock();
    struct ext4_system_blocks *system_blks = rcu_dereference(sbi->s_system_blks);
    if (system_blks) {
        struct rb_node *n = system_blks->root.rb_node;
        while (n) {
            auto *entry = rb_entry(n, struct ext4_system_zone, node);
            if (start_blk + count - 1 < entry->start_blk) {
                n = n->rb_left;
            } else if (start_blk >= entry->start_blk + entry->count) {
                n = n->rb_right;
            } else {
                ret = inode && entry->ino == inode->i_ino;
                break;
            }
        }
    }
    rcu_read_unlock();
    return ret;
}

int ext4_inode_block_valid(struct inode *inode, ext4_fsblk_t start_blk, unsigned int count)
{
    return ext4_sb_block_valid(inode->i_sb, inode, start_blk, count);
}

int ext4_check_blockref(const char *function, unsigned int line, struct inode *inode, __le32 *p, unsigned int max)
{
    if (ext4_has_feature_journal(inode->i_sb) &&
        inode->i_ino == le32_to_cpu(EXT4_SB(inode->i_sb)->s_es->s_journal_inum))
        return 0;
    for (__le32 *bref = p; bref < p + max; bref++) {
        u32 blk = le32_to_cpu(*bref);
        if (blk && !ext4_inode_block_valid(inode, blk, 1)) {
            __ext4_error_inode(inode, function, line, blk, EUCLEAN, "invalid block");
            return -EUCLEAN;
        }
    }
    return 0;
}
