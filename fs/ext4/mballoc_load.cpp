// The buddy cache: a private inode whose page cache holds, for group g,
// the in-core bitmap in block 2g and the buddy in block 2g + 1. Pages are
// filled from the on-disk bitmaps on first use and again after eviction.
#include "mballoc.h"
#include <norix/bug.h>
#include <norix/blkdev.h>
#include <norix/pagemap.h>
#include <norix/printk.h>
#include <norix/slab.h>

static void *mb_block_address(struct folio *folio, int block, unsigned int blocksize)
{
    const int blocks_per_page = (int)(PAGE_SIZE / blocksize);
    return (u8 *)folio_address(folio) + (block % blocks_per_page) * blocksize;
}

int ext4_mb_init_cache(struct page *page, void *incore, gfp_t gfp)
{
    struct inode *inode = page->mapping->host;
    struct super_block *sb = inode->i_sb;
    const ext4_group_t ngroups = EXT4_SB(sb)->s_groups_count;
    const unsigned int blocksize = (unsigned int)sb->s_blocksize;
    const int blocks_per_page = (int)(PAGE_SIZE / blocksize);
    const int groups_per_page = blocks_per_page > 1 ? blocks_per_page / 2 : 1;
    const ext4_group_t first_group = (ext4_group_t)(page->index * (pgoff_t)blocks_per_page / 2);
    struct buffer_head *bhs_one = nullptr;
    struct buffer_head **bh = &bhs_one;
    int err = 0;

    if (groups_per_page > 1) {
        bh = static_cast<struct buffer_head **>(kcalloc((size_t)groups_per_page, sizeof(*bh), gfp));
        if (!bh)
            return -ENOMEM;
    }

    // Start every bitmap read of the page, then wait for them together.
    for (int i = 0; i < groups_per_page; i++) {
        const ext4_group_t group = first_group + (ext4_group_t)i;
        if (group >= ngroups)
            break;
        struct ext4_group_info *grinfo = ext4_get_group_info(sb, group);
        if (!grinfo)
            continue;
        // Groups added to a page already in use keep what they have.
        if (PageUptodate(page) && !ext4_mb_grp_need_init(grinfo)) {
            bh[i] = nullptr;
            continue;
        }
        bh[i] = ext4_read_block_bitmap_nowait(sb, group, false);
        if (IS_ERR(bh[i])) {
            err = (int)PTR_ERR(bh[i]);
            bh[i] = nullptr;
            goto out;
        }
    }
    for (int i = 0; i < groups_per_page; i++) {
        const ext4_group_t group = first_group + (ext4_group_t)i;
        if (group >= ngroups || !bh[i])
            continue;
        const int err2 = ext4_wait_block_bitmap(sb, group, bh[i]);
        if (!err)
            err = err2;
    }

    for (int i = 0; i < blocks_per_page; i++) {
        const pgoff_t block = page->index * (pgoff_t)blocks_per_page + (pgoff_t)i;
        const ext4_group_t group = (ext4_group_t)(block / 2);
        if (group >= ngroups)
            break;
        struct buffer_head *gbh = bh[group - first_group];
        if (!gbh || !buffer_verified(gbh))
            continue;
        struct ext4_group_info *grinfo = ext4_get_group_info(sb, group);
        if (!grinfo) {
            err = -EUCLEAN;
            goto out;
        }
        void *data = (u8 *)page_address(page) + i * blocksize;
        if ((block & 1) == 0) {
            // The in-core bitmap: the disk's, plus what preallocations hold.
            ext4_lock_group(sb, group);
            memcpy(data, gbh->b_data, blocksize);
            ext4_mb_generate_from_pa(sb, data, group);
            WARN_ON_ONCE(!RB_EMPTY_ROOT(&grinfo->bb_free_root));
            ext4_unlock_group(sb, group);
            incore = data;
        } else {
            BUG_ON(!incore);
            grinfo->bb_fragments = 0;
            memset(grinfo->bb_counters, 0, sizeof(grinfo->bb_counters));
            ext4_lock_group(sb, group);
            memset(data, 0xff, blocksize);
            ext4_mb_generate_buddy(sb, data, incore, group, grinfo);
            ext4_unlock_group(sb, group);
            incore = nullptr;
        }
    }
    SetPageUptodate(page);
out:
    for (int i = 0; i < groups_per_page; i++)
        brelse(bh[i]);
    if (bh != &bhs_one)
        kfree(bh);
    return err;
}

// Finds or creates, locked, the page of block `block` of the buddy cache.
static struct folio *mb_grab_page(struct inode *inode, int block, gfp_t gfp)
{
    const int blocks_per_page = (int)(PAGE_SIZE / inode->i_sb->s_blocksize);
    struct folio *folio =
        __filemap_get_folio(inode->i_mapping, (pgoff_t)(block / blocks_per_page), FGF_LOCK | FGF_CREATE, gfp);
    return IS_ERR(folio) ? nullptr : folio;
}

int ext4_mb_init_group(struct super_block *sb, ext4_group_t group, gfp_t gfp)
{
    struct inode *inode = EXT4_SB(sb)->s_buddy_cache;
    struct ext4_group_info *grp = ext4_get_group_info(sb, group);
    if (!grp)
        return -EUCLEAN;
    const int blocks_per_page = (int)(PAGE_SIZE / sb->s_blocksize);
    const int block = (int)group * 2;
    int err = 0;

    struct folio *bitmap_folio = mb_grab_page(inode, block, gfp);
    if (!bitmap_folio)
        return -ENOMEM;
    BUG_ON(bitmap_folio->mapping != inode->i_mapping);
    struct folio *buddy_folio = nullptr;
    if (blocks_per_page == 1) {
        buddy_folio = mb_grab_page(inode, block + 1, gfp);
        if (!buddy_folio) {
            err = -ENOMEM;
            goto out;
        }
        BUG_ON(buddy_folio->mapping != inode->i_mapping);
    }
    // Another task built it while we waited for the page.
    if (!ext4_mb_grp_need_init(grp))
        goto out;
    err = ext4_mb_init_cache(&bitmap_folio->page, nullptr, gfp);
    if (err)
        goto out;
    if (!PageUptodate(&bitmap_folio->page)) {
        err = -EIO;
        goto out;
    }
    if (buddy_folio) {
        err = ext4_mb_init_cache(&buddy_folio->page, mb_block_address(bitmap_folio, block, (unsigned)sb->s_blocksize),
                                 gfp);
        if (!err && !PageUptodate(&buddy_folio->page))
            err = -EIO;
    }
out:
    folio_unlock(bitmap_folio);
    folio_put(bitmap_folio);
    if (buddy_folio) {
        folio_unlock(buddy_folio);
        folio_put(buddy_folio);
    }
    return err;
}

// Gets the page of `block`, filling it when it is not up to date; the page
// comes back unlocked with a reference.
static int mb_load_page(struct super_block *sb, int block, void *incore, gfp_t gfp, const char *what,
                        struct folio **out)
{
    struct inode *inode = EXT4_SB(sb)->s_buddy_cache;
    const int blocks_per_page = (int)(PAGE_SIZE / sb->s_blocksize);
    const pgoff_t index = (pgoff_t)(block / blocks_per_page);
    struct folio *folio = __filemap_get_folio(inode->i_mapping, index, 0, 0);
    if (IS_ERR(folio))
        folio = nullptr;
    if (!folio || !PageUptodate(&folio->page)) {
        if (folio)
            folio_put(folio);
        folio = __filemap_get_folio(inode->i_mapping, index, FGF_LOCK | FGF_CREATE, gfp);
        if (IS_ERR(folio))
            return -ENOMEM;
        if (folio->mapping != inode->i_mapping) {
            if (printk_ratelimit())
                pr_warn("ext4: %s->mapping != inode->i_mapping\n", what);
            folio_unlock(folio);
            folio_put(folio);
            return -EINVAL;
        }
        if (!PageUptodate(&folio->page)) {
            const int err = ext4_mb_init_cache(&folio->page, incore, gfp);
            if (err) {
                folio_unlock(folio);
                folio_put(folio);
                return err;
            }
        }
        folio_unlock(folio);
    }
    if (!PageUptodate(&folio->page)) {
        folio_put(folio);
        return -EIO;
    }
    *out = folio;
    return 0;
}

int ext4_mb_load_buddy_gfp(struct super_block *sb, ext4_group_t group, struct ext4_buddy *e4b, gfp_t gfp)
{
    struct ext4_group_info *grp = ext4_get_group_info(sb, group);
    if (!grp)
        return -EUCLEAN;
    *e4b = {};
    e4b->bd_blkbits = (u16)sb->s_blocksize_bits;
    e4b->bd_info = grp;
    e4b->bd_sb = sb;
    e4b->bd_group = group;
    if (ext4_mb_grp_need_init(grp)) {
        const int err = ext4_mb_init_group(sb, group, gfp);
        if (err)
            return err;
    }
    const unsigned int blocksize = (unsigned int)sb->s_blocksize;
    const int block = (int)group * 2;
    struct folio *folio;
    int err = mb_load_page(sb, block, nullptr, gfp, "bitmap's paging", &folio);
    if (err)
        goto fail;
    e4b->bd_bitmap_page = &folio->page;
    e4b->bd_bitmap = mb_block_address(folio, block, blocksize);

    err = mb_load_page(sb, block + 1, e4b->bd_bitmap, gfp, "buddy bitmap's page", &folio);
    if (err)
        goto fail;
    e4b->bd_buddy_page = &folio->page;
    e4b->bd_buddy = mb_block_address(folio, block + 1, blocksize);
    return 0;
fail:
    if (e4b->bd_bitmap_page)
        put_page(e4b->bd_bitmap_page);
    e4b->bd_bitmap_page = nullptr;
    e4b->bd_bitmap = nullptr;
    e4b->bd_buddy_page = nullptr;
    e4b->bd_buddy = nullptr;
    return err;
}

int ext4_mb_load_buddy(struct super_block *sb, ext4_group_t group, struct ext4_buddy *e4b)
{
    return ext4_mb_load_buddy_gfp(sb, group, e4b, GFP_NOFS);
}

void ext4_mb_unload_buddy(struct ext4_buddy *e4b)
{
    if (e4b->bd_bitmap_page)
        put_page(e4b->bd_bitmap_page);
    if (e4b->bd_buddy_page)
        put_page(e4b->bd_buddy_page);
}

ext4_group_t ext4_mb_prefetch(struct super_block *sb, ext4_group_t group, unsigned int nr, int *cnt)
{
    const ext4_group_t ngroups = EXT4_SB(sb)->s_groups_count;
    struct blk_plug plug;
    blk_start_plug(&plug);
    while (nr-- > 0) {
        struct ext4_group_desc *gdp = ext4_get_group_desc(sb, group, nullptr);
        struct ext4_group_info *grp = ext4_get_group_info(sb, group);
        // Each group's bitmap is read ahead at most once per mount.
        if (gdp && grp && !test_and_set_bit(EXT4_GROUP_INFO_BBITMAP_READ_BIT, &grp->bb_state) &&
            ext4_mb_grp_need_init(grp) && ext4_free_group_clusters(sb, gdp) > 0) {
            struct buffer_head *bh = ext4_read_block_bitmap_nowait(sb, group, true);
            if (bh && !IS_ERR(bh)) {
                if (!buffer_uptodate(bh) && cnt)
                    (*cnt)++;
                brelse(bh);
            }
        }
        if (++group >= ngroups)
            group = 0;
    }
    blk_finish_plug(&plug);
    return group;
}

void ext4_mb_prefetch_fini(struct super_block *sb, ext4_group_t group, unsigned int nr)
{
    const ext4_group_t ngroups = EXT4_SB(sb)->s_groups_count;
    while (nr-- > 0) {
        group = group == 0 ? ngroups - 1 : group - 1;
        struct ext4_group_desc *gdp = ext4_get_group_desc(sb, group, nullptr);
        struct ext4_group_info *grp = ext4_get_group_info(sb, group);
        if (grp && gdp && ext4_mb_grp_need_init(grp) && ext4_free_group_clusters(sb, gdp) > 0) {
            if (ext4_mb_init_group(sb, group, GFP_NOFS))
                break;
        }
    }
}
