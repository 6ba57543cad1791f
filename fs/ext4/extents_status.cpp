// The extent-status cache: per inode, a tree of non-overlapping runs of
// logical blocks with their status, filled from the extent tree or the
// block map and consulted before either is walked.
#include "extents_status.h"
#include <norix/slab.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/seq_file.h>
#include <norix/timekeeping.h>
#include <norix/ratelimit.h>

static struct kmem_cache *ext4_es_cachep;

int ext4_init_es(void)
{
    ext4_es_cachep = kmem_cache_create("extent_status", sizeof(struct extent_status), 8, SLAB_RECLAIM_ACCOUNT, nullptr);
    return ext4_es_cachep ? 0 : -ENOMEM;
}

void ext4_exit_es(void)
{
    kmem_cache_destroy(ext4_es_cachep);
    ext4_es_cachep = nullptr;
}

// The inode joins the volume's shrink list with its first reclaimable
// entry and leaves it with its last; called under i_es_lock.
static void ext4_es_list_add(struct inode *inode)
{
    struct ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    struct ext4_inode_info *ei = EXT4_I(inode);
    if (!list_empty(&ei->i_es_list))
        return;
    spin_lock(&sbi->s_es_lock);
    if (list_empty(&ei->i_es_list)) {
        list_add_tail(&ei->i_es_list, &sbi->s_es_list);
        sbi->s_es_nr_inode++;
    }
    spin_unlock(&sbi->s_es_lock);
}

static void ext4_es_list_del(struct inode *inode)
{
    struct ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    struct ext4_inode_info *ei = EXT4_I(inode);
    spin_lock(&sbi->s_es_lock);
    if (!list_empty(&ei->i_es_list)) {
        list_del_init(&ei->i_es_list);
        sbi->s_es_nr_inode--;
        WARN_ON_ONCE(sbi->s_es_nr_inode < 0);
    }
    spin_unlock(&sbi->s_es_lock);
}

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
    struct ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    ei->i_es_all_nr--;
    percpu_counter_dec(&sbi->s_es_stats.es_stats_all_cnt);
    if (!ext4_es_is_delayed(es)) {
        ei->i_es_shk_nr--;
        percpu_counter_dec(&sbi->s_es_stats.es_stats_shk_cnt);
        if (!ei->i_es_shk_nr)
            ext4_es_list_del(inode);
    }
    kmem_cache_free(ext4_es_cachep, es);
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
    auto *es = static_cast<struct extent_status *>(kmem_cache_alloc(ext4_es_cachep, GFP_ATOMIC));
    if (!es)
        return -ENOMEM;
    *es = *newes;
    struct ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    ei->i_es_all_nr++;
    percpu_counter_inc(&sbi->s_es_stats.es_stats_all_cnt);
    if (!ext4_es_is_delayed(es)) {
        if (!ei->i_es_shk_nr++)
            ext4_es_list_add(inode);
        percpu_counter_inc(&sbi->s_es_stats.es_stats_shk_cnt);
    }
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
    struct ext4_es_stats *stats = &EXT4_SB(inode->i_sb)->s_es_stats;
    if (!es1)
        percpu_counter_inc(&stats->es_stats_cache_misses);
    if (es1) {
        found = 1;
        percpu_counter_inc(&stats->es_stats_cache_hits);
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

// One pass over the entries of an inode from i_es_shrink_lblk up to end:
// delayed entries stay, referenced ones lose the mark and stay for one
// more round, the others go. Returns 1 when the budget ran out.
static int es_do_reclaim_extents(struct inode *inode, ext4_lblk_t end, int *nr_to_scan, int *nr_shrunk)
{
    struct ext4_inode_info *ei = EXT4_I(inode);
    struct extent_status *es = __es_tree_search(&ei->i_es_tree.root, ei->i_es_shrink_lblk);
    if (!es) {
        ei->i_es_shrink_lblk = 0;
        return 0;
    }
    while (*nr_to_scan > 0) {
        if (es->es_lblk > end) {
            ei->i_es_shrink_lblk = end + 1;
            return 0;
        }
        (*nr_to_scan)--;
        struct extent_status *next = es_next(es);
        if (ext4_es_is_delayed(es)) {
            // Delayed blocks exist nowhere else.
        } else if (ext4_es_is_referenced(es)) {
            es->es_pblk &= ~((ext4_fsblk_t)EXTENT_STATUS_REFERENCED << ES_SHIFT);
        } else {
            rb_erase(&es->rb_node, &ei->i_es_tree.root);
            ext4_es_free_extent(inode, es);
            (*nr_shrunk)++;
        }
        if (!next) {
            ei->i_es_shrink_lblk = 0;
            return 0;
        }
        es = next;
    }
    ei->i_es_shrink_lblk = es->es_lblk;
    return 1;
}

static int es_reclaim_extents(struct ext4_inode_info *ei, int *nr_to_scan)
{
    struct inode *inode = &ei->vfs_inode;
    static DEFINE_RATELIMIT_STATE(precached_warning, 5 * HZ, 10);
    int nr_shrunk = 0;
    if (!ei->i_es_shk_nr)
        return 0;
    if (ext4_test_inode_state(inode, EXT4_STATE_EXT_PRECACHED) && __ratelimit(&precached_warning))
        ext4_warning(inode->i_sb, "forced shrink of precached extents");
    ext4_lblk_t start = ei->i_es_shrink_lblk;
    if (!es_do_reclaim_extents(inode, EXT4_EXT_BLOCKS_END, nr_to_scan, &nr_shrunk) && start != 0)
        es_do_reclaim_extents(inode, start - 1, nr_to_scan, &nr_shrunk);
    ei->i_es_tree.cache_es = nullptr;
    return nr_shrunk;
}

static int __es_shrink(struct ext4_sb_info *sbi, int nr_to_scan)
{
    u64 start_time = ktime_get_ns();
    int nr_shrunk = 0, nr_skipped = 0;
    bool retried = false;
retry:
    spin_lock(&sbi->s_es_lock);
    for (long nr_to_walk = sbi->s_es_nr_inode; nr_to_walk > 0; nr_to_walk--) {
        if (list_empty(&sbi->s_es_list))
            break;
        auto *ei = list_first_entry(&sbi->s_es_list, struct ext4_inode_info, i_es_list);
        list_move_tail(&ei->i_es_list, &sbi->s_es_list);
        // A precached inode keeps its entries unless nothing else helps.
        if (!retried && ext4_test_inode_state(&ei->vfs_inode, EXT4_STATE_EXT_PRECACHED)) {
            nr_skipped++;
            continue;
        }
        // The list lock nests inside i_es_lock: only try it.
        if (!write_trylock(&ei->i_es_lock)) {
            nr_skipped++;
            continue;
        }
        spin_unlock(&sbi->s_es_lock);
        nr_shrunk += es_reclaim_extents(ei, &nr_to_scan);
        write_unlock(&ei->i_es_lock);
        if (nr_to_scan <= 0)
            goto out;
        spin_lock(&sbi->s_es_lock);
    }
    spin_unlock(&sbi->s_es_lock);
    if (!nr_shrunk && nr_skipped && !retried) {
        retried = true;
        goto retry;
    }
out:
    struct ext4_es_stats *stats = &sbi->s_es_stats;
    u64 scan_time = ktime_get_ns() - start_time;
    stats->es_stats_scan_time = stats->es_stats_scan_time ? (scan_time + 3 * stats->es_stats_scan_time) / 4 : scan_time;
    if (scan_time > stats->es_stats_max_scan_time)
        stats->es_stats_max_scan_time = scan_time;
    stats->es_stats_shrunk = stats->es_stats_shrunk ? (nr_shrunk + 3 * stats->es_stats_shrunk) / 4 : nr_shrunk;
    return nr_shrunk;
}

unsigned long ext4_es_count(struct shrinker *shrink, struct shrink_control *sc)
{
    struct ext4_sb_info *sbi = container_of(shrink, struct ext4_sb_info, s_es_shrinker);
    return (unsigned long)percpu_counter_read_positive(&sbi->s_es_stats.es_stats_shk_cnt);
}

unsigned long ext4_es_scan(struct shrinker *shrink, struct shrink_control *sc)
{
    struct ext4_sb_info *sbi = container_of(shrink, struct ext4_sb_info, s_es_shrinker);
    return (unsigned long)__es_shrink(sbi, (int)sc->nr_to_scan);
}

int ext4_es_register_shrinker(struct ext4_sb_info *sbi)
{
    INIT_LIST_HEAD(&sbi->s_es_list);
    sbi->s_es_nr_inode = 0;
    spin_lock_init(&sbi->s_es_lock);
    struct ext4_es_stats *stats = &sbi->s_es_stats;
    stats->es_stats_shrunk = 0;
    stats->es_stats_scan_time = 0;
    stats->es_stats_max_scan_time = 0;
    int err = percpu_counter_init(&stats->es_stats_cache_hits, 0, GFP_KERNEL);
    if (err)
        return err;
    err = percpu_counter_init(&stats->es_stats_cache_misses, 0, GFP_KERNEL);
    if (err)
        goto err1;
    err = percpu_counter_init(&stats->es_stats_all_cnt, 0, GFP_KERNEL);
    if (err)
        goto err2;
    err = percpu_counter_init(&stats->es_stats_shk_cnt, 0, GFP_KERNEL);
    if (err)
        goto err3;
    sbi->s_es_shrinker.count_objects = ext4_es_count;
    sbi->s_es_shrinker.scan_objects = ext4_es_scan;
    sbi->s_es_shrinker.seeks = DEFAULT_SEEKS;
    err = register_shrinker(&sbi->s_es_shrinker, "ext4-es:%s", sbi->s_sb->s_id);
    if (err)
        goto err4;
    return 0;
err4:
    percpu_counter_destroy(&stats->es_stats_shk_cnt);
err3:
    percpu_counter_destroy(&stats->es_stats_all_cnt);
err2:
    percpu_counter_destroy(&stats->es_stats_cache_misses);
err1:
    percpu_counter_destroy(&stats->es_stats_cache_hits);
    return err;
}

void ext4_es_unregister_shrinker(struct ext4_sb_info *sbi)
{
    percpu_counter_destroy(&sbi->s_es_stats.es_stats_cache_hits);
    percpu_counter_destroy(&sbi->s_es_stats.es_stats_cache_misses);
    percpu_counter_destroy(&sbi->s_es_stats.es_stats_all_cnt);
    percpu_counter_destroy(&sbi->s_es_stats.es_stats_shk_cnt);
    unregister_shrinker(&sbi->s_es_shrinker);
}

int ext4_seq_es_shrinker_info_show(struct seq_file *seq, void *v)
{
    struct super_block *sb = static_cast<struct super_block *>(seq->private_);
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    struct ext4_es_stats *es_stats = &sbi->s_es_stats;
    struct ext4_inode_info *most = nullptr;
    unsigned int inode_cnt = 0;

    spin_lock(&sbi->s_es_lock);
    struct ext4_inode_info *ei;
    list_for_each_entry(ei, &sbi->s_es_list, i_es_list) {
        inode_cnt++;
        if (!most || ei->i_es_all_nr > most->i_es_all_nr)
            most = ei;
    }
    spin_unlock(&sbi->s_es_lock);

    seq_printf(seq, "stats:\n  %lld objects\n  %lld reclaimable objects\n",
               (long long)percpu_counter_sum_positive(&es_stats->es_stats_all_cnt),
               (long long)percpu_counter_sum_positive(&es_stats->es_stats_shk_cnt));
    seq_printf(seq, "  %lld/%lld cache hits/misses\n", (long long)percpu_counter_sum_positive(&es_stats->es_stats_cache_hits),
               (long long)percpu_counter_sum_positive(&es_stats->es_stats_cache_misses));
    if (inode_cnt)
        seq_printf(seq, "  %d inodes on list\n", inode_cnt);
    seq_printf(seq, "average:\n  %llu us scan time\n", (unsigned long long)(es_stats->es_stats_scan_time / 1000));
    seq_printf(seq, "  %lu shrunk objects\n", es_stats->es_stats_shrunk);
    if (inode_cnt)
        seq_printf(seq, "maximum:\n  %lu inode (%u objects, %u reclaimable)\n  %llu us max scan time\n",
                   most->vfs_inode.i_ino, most->i_es_all_nr, most->i_es_shk_nr,
                   (unsigned long long)(es_stats->es_stats_max_scan_time / 1000));
    return 0;
}
