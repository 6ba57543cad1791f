// The extent-status cache: per inode, a tree of non-overlapping runs of
// logical blocks with their status, filled from the extent tree or the
// block map and consulted before either is walked.
#include "extents_status.h"
#include <norix/slab.h>
#include <norix/printk.h>
#include <norix/bug.h>

static bool ext4_es_replaying(struct inode *inode)
{
    return EXT4_SB(inode->i_sb)->s_mount_state & EXT4_FC_REPLAY;
}

void ext4_es_init_tree(struct ext4_es_tree *tree)
{
    tree->root = RB_ROOT;
    tree->cache_es = nullptr;
}

// The entry containing lblk, else the first after it, else none.
static struct extent_status *__es_tree_search(struct rb_root *root, ext4_lblk_t lblk)
{
    struct rb_node *node = root->rb_node;
    struct extent_status *es = nullptr;
    while (node) {
        es = rb_entry(node, struct extent_status, rb_node);
        if (lblk < es->es_lblk)
            node = node->rb_left;
        else if (lblk > ext4_es_end(es))
            node = node->rb_right;
        else
            return es;
    }
    if (es && lblk < es->es_lblk)
        return es;
    if (es && lblk > ext4_es_end(es)) {
        node = rb_next(&es->rb_node);
        return node ? rb_entry(node, struct extent_status, rb_node) : nullptr;
    }
    return nullptr;
}

static struct extent_status *es_next(struct extent_status *es)
{
    struct rb_node *node = rb_next(&es->rb_node);
    return node ? rb_entry(node, struct extent_status, rb_node) : nullptr;
}

static struct extent_status *es_prev(struct extent_status *es)
{
    struct rb_node *node = rb_prev(&es->rb_node);
    return node ? rb_entry(node, struct extent_status, rb_node) : nullptr;
}

static bool ext4_es_can_be_merged(struct extent_status *es1, struct extent_status *es2)
{
    if (ext4_es_type(es1) != ext4_es_type(es2))
        return false;
    if ((u64)es1->es_len + es2->es_len > EXT4_EXT_BLOCKS_END) {
        pr_warn("ES assertion failed when merging extents. The sum of lengths of es1 (%d) and es2 (%d) is bigger "
                "than allowed file size (%d)\n",
                es1->es_len, es2->es_len, (int)EXT4_EXT_BLOCKS_END);
        WARN_ON(1);
        return false;
    }
    if ((u64)es1->es_lblk + es1->es_len != es2->es_lblk)
        return false;
    if (ext4_es_is_written(es1) || ext4_es_is_unwritten(es1))
        return ext4_es_pblock(es1) + es1->es_len == ext4_es_pblock(es2);
    if (ext4_es_is_hole(es1))
        return true;
    return ext4_es_is_delayed(es1) && !ext4_es_is_unwritten(es1);
}

static void ext4_es_free_extent(struct inode *inode, struct extent_status *es)
{
    struct ext4_inode_info *ei = EXT4_I(inode);
    ei->i_es_all_nr--;
    if (!ext4_es_is_delayed(es))
        ei->i_es_shk_nr--;
    kfree(es);
}

static void keep_referenced(struct extent_status *into, struct extent_status *from)
{
    if (ext4_es_is_referenced(from))
        into->es_pblk |= (ext4_fsblk_t)EXTENT_STATUS_REFERENCED << ES_SHIFT;
}

static struct extent_status *ext4_es_try_to_merge_left(struct inode *inode, struct extent_status *es)
{
    struct ext4_es_tree *tree = &EXT4_I(inode)->i_es_tree;
    struct extent_status *es1 = es_prev(es);
    if (es1 && ext4_es_can_be_merged(es1, es)) {
        es1->es_len += es->es_len;
        keep_referenced(es1, es);
        rb_erase(&es->rb_node, &tree->root);
        ext4_es_free_extent(inode, es);
        es = es1;
    }
    return es;
}

static struct extent_status *ext4_es_try_to_merge_right(struct inode *inode, struct extent_status *es)
{
    struct ext4_es_tree *tree = &EXT4_I(inode)->i_es_tree;
    struct extent_status *es1 = es_next(es);
    if (es1 && ext4_es_can_be_merged(es, es1)) {
        es->es_len += es1->es_len;
        keep_referenced(es, es1);
        rb_erase(&es1->rb_node, &tree->root);
        ext4_es_free_extent(inode, es1);
    }
    return es;
}

static int __es_insert_extent(struct inode *inode, struct extent_status *newes)
{
    struct ext4_inode_info *ei = EXT4_I(inode);
    struct ext4_es_tree *tree = &ei->i_es_tree;
    struct rb_node **p = &tree->root.rb_node;
    struct rb_node *parent = nullptr;

    while (*p) {
        parent = *p;
        auto *es = rb_entry(parent, struct extent_status, rb_node);
        if (newes->es_lblk < es->es_lblk) {
            if (ext4_es_can_be_merged(newes, es)) {
                es->es_lblk = newes->es_lblk;
                es->es_len += newes->es_len;
                if (ext4_es_is_written(es) || ext4_es_is_unwritten(es))
                    ext4_es_store_pblock_status(es, ext4_es_pblock(newes), ext4_es_status(es));
                tree->cache_es = ext4_es_try_to_merge_left(inode, es);
                return 0;
            }
            p = &(*p)->rb_left;
        } else if (newes->es_lblk > ext4_es_end(es)) {
            if (ext4_es_can_be_merged(es, newes)) {
                es->es_len += newes->es_len;
                tree->cache_es = ext4_es_try_to_merge_right(inode, es);
                return 0;
            }
            p = &(*p)->rb_right;
        } else {
            BUG();
        }
    }
    auto *es = static_cast<struct extent_status *>(kmalloc(sizeof(struct extent_status), GFP_ATOMIC));
    if (!es)
        return -ENOMEM;
    *es = *newes;
    ei->i_es_all_nr++;
    if (!ext4_es_is_delayed(es))
        ei->i_es_shk_nr++;
    rb_link_node(&es->rb_node, parent, p);
    rb_insert_color(&es->rb_node, &tree->root);
    tree->cache_es = es;
    return 0;
}

// Drops [lblk, end] from the tree, cutting entries that stick out.
static int __es_remove_extent(struct inode *inode, ext4_lblk_t lblk, ext4_lblk_t end)
{
    struct ext4_es_tree *tree = &EXT4_I(inode)->i_es_tree;
    struct extent_status *es = __es_tree_search(&tree->root, lblk);
    if (!es || es->es_lblk > end)
        return 0;
    tree->cache_es = nullptr;
    struct extent_status orig_es = *es;
    ext4_lblk_t len1 = lblk > es->es_lblk ? lblk - es->es_lblk : 0;
    ext4_lblk_t len2 = ext4_es_end(es) > end ? ext4_es_end(es) - end : 0;
    const bool mapped = ext4_es_is_written(es) || ext4_es_is_unwritten(es);

    if (len1 > 0)
        es->es_len = len1;
    if (len2 > 0) {
        if (len1 > 0) {
            struct extent_status newes;
            newes.es_lblk = end + 1;
            newes.es_len = len2;
            ext4_fsblk_t block = ext4_es_pblock(&orig_es);
            if (mapped)
                block = block + orig_es.es_len - len2;
            ext4_es_store_pblock_status(&newes, block, ext4_es_status(&orig_es));
            int err = __es_insert_extent(inode, &newes);
            if (err) {
                if (ext4_es_is_delayed(&orig_es)) {
                    es->es_lblk = orig_es.es_lblk;
                    es->es_len = orig_es.es_len;
                    return err;
                }
            }
        } else {
            es->es_lblk = end + 1;
            es->es_len = len2;
            if (mapped)
                ext4_es_store_pblock_status(es, ext4_es_pblock(&orig_es) + orig_es.es_len - len2,
                                            ext4_es_status(es));
        }
        return 0;
    }
    if (len1 > 0)
        es = es_next(es);
    while (es && ext4_es_end(es) <= end) {
        struct extent_status *next = es_next(es);
        rb_erase(&es->rb_node, &tree->root);
        ext4_es_free_extent(inode, es);
        es = next;
    }
    if (es && es->es_lblk <= end) {
        ext4_lblk_t orig_len = es->es_len;
        es->es_len = ext4_es_end(es) - end;
        ext4_fsblk_t pblk = ext4_es_pblock(es);
        if (ext4_es_is_written(es) || ext4_es_is_unwritten(es))
            ext4_es_store_pblock_status(es, pblk + orig_len - es->es_len, ext4_es_status(es));
        es->es_lblk = end + 1;
    }
    return 0;
}

void ext4_es_insert_extent(struct inode *inode, ext4_lblk_t lblk, ext4_lblk_t len, ext4_fsblk_t pblk,
                           unsigned int status)
{
    if (!len || ext4_es_replaying(inode))
        return;
    ext4_lblk_t end = lblk + len - 1;
    BUG_ON(end < lblk);
    if ((status & EXTENT_STATUS_DELAYED) && (status & EXTENT_STATUS_WRITTEN)) {
        ext4_warning(inode->i_sb,
                     "Inserting extent [%u/%u] as  delayed and written which can potentially  cause data loss.",
                     lblk, len);
        WARN_ON(1);
    }
    struct extent_status newes;
    newes.es_lblk = lblk;
    newes.es_len = len;
    ext4_es_store_pblock_status(&newes, pblk, status);

    struct ext4_inode_info *ei = EXT4_I(inode);
    write_lock(&ei->i_es_lock);
    // A failed cut of a non-delayed entry only drops it from the cache.
    __es_remove_extent(inode, lblk, end);
    __es_insert_extent(inode, &newes);
    write_unlock(&ei->i_es_lock);
}

void ext4_es_cache_extent(struct inode *inode, ext4_lblk_t lblk, ext4_lblk_t len, ext4_fsblk_t pblk,
                          unsigned int status)
{
    if (!len || ext4_es_replaying(inode))
        return;
    ext4_lblk_t end = lblk + len - 1;
    struct extent_status newes;
    newes.es_lblk = lblk;
    newes.es_len = len;
    ext4_es_store_pblock_status(&newes, pblk, status);
    struct ext4_inode_info *ei = EXT4_I(inode);
    write_lock(&ei->i_es_lock);
    struct extent_status *es = __es_tree_search(&ei->i_es_tree.root, lblk);
    if (!es || es->es_lblk > end)
        __es_insert_extent(inode, &newes);
    write_unlock(&ei->i_es_lock);
}

int ext4_es_lookup_extent(struct inode *inode, ext4_lblk_t lblk, ext4_lblk_t *next_lblk, struct extent_status *es)
{
    struct ext4_inode_info *ei = EXT4_I(inode);
    struct ext4_es_tree *tree = &ei->i_es_tree;
    struct extent_status *es1 = nullptr;
    int found = 0;

    *es = {};
    if (ext4_es_replaying(inode))
        return 0;
    read_lock(&ei->i_es_lock);
    if (tree->cache_es) {
        es1 = tree->cache_es;
        if (!(es1->es_lblk <= lblk && lblk <= ext4_es_end(es1)))
            es1 = nullptr;
    }
    if (!es1) {
        struct rb_node *node = tree->root.rb_node;
        while (node) {
            struct extent_status *e = rb_entry(node, struct extent_status, rb_node);
            if (lblk < e->es_lblk) {
                node = node->rb_left;
            } else if (lblk > ext4_es_end(e)) {
                node = node->rb_right;
            } else {
                es1 = e;
                break;
            }
        }
    }
    if (es1) {
        found = 1;
        es->es_lblk = es1->es_lblk;
        es->es_len = es1->es_len;
        es->es_pblk = es1->es_pblk;
        if (!ext4_es_is_referenced(es1))
            es1->es_pblk |= (ext4_fsblk_t)EXTENT_STATUS_REFERENCED << ES_SHIFT;
        if (next_lblk) {
            struct extent_status *next = es_next(es1);
            *next_lblk = next ? next->es_lblk : 0;
        }
    }
    read_unlock(&ei->i_es_lock);
    return found;
}

void ext4_es_remove_extent(struct inode *inode, ext4_lblk_t lblk, ext4_lblk_t len)
{
    if (!len || ext4_es_replaying(inode))
        return;
    struct ext4_inode_info *ei = EXT4_I(inode);
    ext4_lblk_t end = lblk + len - 1;
    write_lock(&ei->i_es_lock);
    __es_remove_extent(inode, lblk, end);
    write_unlock(&ei->i_es_lock);
}

static void __es_find_extent_range(struct inode *inode, bool (*matching_fn)(const struct extent_status *es),
                                   ext4_lblk_t lblk, ext4_lblk_t end, struct extent_status *es)
{
    struct ext4_es_tree *tree = &EXT4_I(inode)->i_es_tree;
    struct extent_status *es1 = nullptr;
    WARN_ON(es == nullptr);
    WARN_ON(end < lblk);
    *es = {};
    if (tree->cache_es) {
        es1 = tree->cache_es;
        if (!(es1->es_lblk <= lblk && lblk <= ext4_es_end(es1)))
            es1 = nullptr;
    }
    if (!es1)
        es1 = __es_tree_search(&tree->root, lblk);
    while (es1 && !matching_fn(es1)) {
        es1 = es_next(es1);
        if (es1 && es1->es_lblk > end)
            es1 = nullptr;
    }
    if (es1) {
        tree->cache_es = es1;
        es->es_lblk = es1->es_lblk;
        es->es_len = es1->es_len;
        es->es_pblk = es1->es_pblk;
    }
}

void ext4_es_find_extent_range(struct inode *inode, bool (*matching_fn)(const struct extent_status *es),
                               ext4_lblk_t lblk, ext4_lblk_t end, struct extent_status *es)
{
    if (ext4_es_replaying(inode)) {
        *es = {};
        return;
    }
    read_lock(&EXT4_I(inode)->i_es_lock);
    __es_find_extent_range(inode, matching_fn, lblk, end, es);
    read_unlock(&EXT4_I(inode)->i_es_lock);
}

bool ext4_es_scan_range(struct inode *inode, bool (*matching_fn)(const struct extent_status *es), ext4_lblk_t lblk,
                        ext4_lblk_t end)
{
    struct extent_status es;
    if (ext4_es_replaying(inode))
        return false;
    read_lock(&EXT4_I(inode)->i_es_lock);
    __es_find_extent_range(inode, matching_fn, lblk, end, &es);
    read_unlock(&EXT4_I(inode)->i_es_lock);
    if (es.es_len == 0)
        return false;
    return es.es_lblk <= lblk || es.es_lblk <= end;
}

// Drops every entry but delayed ones.
void ext4_clear_inode_es(struct inode *inode)
{
    struct ext4_inode_info *ei = EXT4_I(inode);
    write_lock(&ei->i_es_lock);
    struct rb_node *node = rb_first(&ei->i_es_tree.root);
    while (node) {
        struct extent_status *es = rb_entry(node, struct extent_status, rb_node);
        node = rb_next(node);
        if (!ext4_es_is_delayed(es)) {
            rb_erase(&es->rb_node, &ei->i_es_tree.root);
            ext4_es_free_extent(inode, es);
        }
    }
    ei->i_es_tree.cache_es = nullptr;
    ext4_clear_inode_state(inode, EXT4_STATE_EXT_PRECACHED);
    write_unlock(&ei->i_es_lock);
}
