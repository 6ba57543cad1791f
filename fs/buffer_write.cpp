// Writing folios through their buffers: preparing a folio for a partial
// write (reading in the blocks around it), marking what was copied dirty,
// and writing a dirty folio's buffers out.
#include <norix/buffer_head.h>
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/blkdev.h>
#include <norix/bio.h>
#include <norix/highmem.h>
#include <norix/err.h>
#include <norix/iomap.h>

namespace {

// Zeroes the parts of new buffers that the copy did not reach.
void folio_zero_new_buffers(struct folio *folio, size_t from, size_t to)
{
    struct buffer_head *head = folio_buffers(folio), *bh = head;
    if (!head)
        return;
    size_t block_start = 0;
    do {
        size_t block_end = block_start + bh->b_size;
        if (buffer_new(bh)) {
            if (block_end > from && block_start < to) {
                if (!PageUptodate(&folio->page)) {
                    size_t start = max(from, block_start);
                    size_t end = min(to, block_end);
                    folio_zero_range(folio, start, end - start);
                    set_buffer_uptodate(bh);
                }
                mark_buffer_dirty(bh);
            }
            clear_buffer_new(bh);
        }
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
}

// Marks the buffers in [from, to) uptodate and dirty; the folio becomes
// uptodate when every buffer is.
void __block_commit_write(struct folio *folio, size_t from, size_t to)
{
    struct buffer_head *head = folio_buffers(folio), *bh = head;
    bool partial = false;
    size_t block_start = 0;
    do {
        size_t block_end = block_start + bh->b_size;
        if (block_end <= from || block_start >= to) {
            if (!buffer_uptodate(bh))
                partial = true;
        } else {
            set_buffer_uptodate(bh);
            mark_buffer_dirty(bh);
        }
        if (buffer_new(bh))
            clear_buffer_new(bh);
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
    if (!partial)
        folio_mark_uptodate(folio);
}

} // namespace

// A buffer of a folio mapped by an iomap mapping: only mapped extents
// have blocks; holes and unwritten extents are new blocks to be zeroed.
static void iomap_to_bh(struct inode *inode, sector_t block, struct buffer_head *bh, const struct iomap *iomap)
{
    loff_t offset = (loff_t)block << inode->i_blkbits;
    bh->b_bdev = iomap->bdev;
    switch (iomap->type) {
    case IOMAP_MAPPED:
        if (iomap->flags & IOMAP_F_NEW)
            set_buffer_new(bh);
        bh->b_blocknr = (sector_t)((iomap->addr + (u64)(offset - iomap->offset)) >> inode->i_blkbits);
        set_buffer_mapped(bh);
        break;
    case IOMAP_UNWRITTEN:
        set_buffer_new(bh);
        set_buffer_unwritten(bh);
        bh->b_blocknr = (sector_t)((iomap->addr + (u64)(offset - iomap->offset)) >> inode->i_blkbits);
        set_buffer_mapped(bh);
        break;
    default:
        // Holes and delayed allocations have no block yet.
        set_buffer_new(bh);
        break;
    }
}

int __block_write_begin(struct page *page, loff_t pos, unsigned len, get_block_t *get_block)
{
    return __block_write_begin_int(page_folio(page), pos, len, get_block, nullptr);
}

int __block_write_begin_int(struct folio *folio, loff_t pos, unsigned len, get_block_t *get_block,
                            const struct iomap *iomap)
{
    struct inode *inode = folio->mapping->host;
    size_t from = (size_t)(pos & (PAGE_SIZE - 1));
    size_t to = from + len;
    unsigned int blocksize = 1u << inode->i_blkbits;
    struct buffer_head *wait[PAGE_SIZE / 512];
    int nr_wait = 0, err = 0;

    struct buffer_head *head = folio_create_buffers(folio, inode, 0);
    sector_t block = (sector_t)folio->index << (PAGE_SHIFT - inode->i_blkbits);
    struct buffer_head *bh = head;
    size_t block_start = 0;
    do {
        size_t block_end = block_start + blocksize;
        if (block_end <= from || block_start >= to) {
            if (PageUptodate(&folio->page) && !buffer_uptodate(bh))
                set_buffer_uptodate(bh);
        } else {
            if (buffer_new(bh))
                clear_buffer_new(bh);
            if (!buffer_mapped(bh)) {
                if (get_block) {
                    err = get_block(inode, block, bh, 1);
                    if (err)
                        break;
                } else {
                    iomap_to_bh(inode, block, bh, iomap);
                }
                if (buffer_new(bh)) {
                    clean_bdev_aliases(bh->b_bdev, bh->b_blocknr, 1);
                    if (PageUptodate(&folio->page)) {
                        clear_buffer_new(bh);
                        set_buffer_uptodate(bh);
                        mark_buffer_dirty(bh);
                    } else if (block_start < from || block_end > to) {
                        folio_zero_range(folio, block_start, blocksize);
                    }
                }
            }
            if (PageUptodate(&folio->page)) {
                if (!buffer_uptodate(bh))
                    set_buffer_uptodate(bh);
            } else if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
                       (block_start < from || block_end > to)) {
                // Only blocks the write covers partly need their old data.
                if (!bh_uptodate_or_lock(bh))
                    __bh_read(bh, 0, false);
                wait[nr_wait++] = bh;
            }
        }
        block++;
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);

    for (int i = 0; i < nr_wait; i++) {
        wait_on_buffer(wait[i]);
        if (!buffer_uptodate(wait[i]))
            err = -EIO;
    }
    if (unlikely(err))
        folio_zero_new_buffers(folio, from, to);
    return err;
}

int block_commit_write(struct page *page, unsigned from, unsigned to)
{
    __block_commit_write(page_folio(page), from, to);
    return 0;
}

int block_write_begin(struct address_space *mapping, loff_t pos, unsigned len, struct page **pagep,
                      get_block_t *get_block)
{
    pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);
    struct folio *folio = __filemap_get_folio(mapping, index, FGF_WRITE_BEGIN, mapping_gfp_mask(mapping));
    if (IS_ERR(folio))
        return (int)PTR_ERR(folio);
    int status = __block_write_begin(&folio->page, pos, len, get_block);
    if (unlikely(status)) {
        folio_unlock(folio);
        folio_put(folio);
        return status;
    }
    *pagep = &folio->page;
    return 0;
}

int block_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                    struct page *page, void *fsdata)
{
    struct folio *folio = page_folio(page);
    size_t start = (size_t)(pos & (PAGE_SIZE - 1));

    if (unlikely(copied < len)) {
        // A short copy into a folio that was not uptodate cannot be kept:
        // the buffers it left half-written would read as valid.
        if (!PageUptodate(&folio->page))
            copied = 0;
        folio_zero_new_buffers(folio, start + copied, start + len);
    }
    flush_dcache_folio(folio);
    __block_commit_write(folio, start, start + copied);
    return (int)copied;
}

int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                      struct page *page, void *fsdata)
{
    struct inode *inode = mapping->host;
    bool i_size_changed = false;

    copied = (unsigned)block_write_end(file, mapping, pos, len, copied, page, fsdata);
    // i_size may only grow while the folio is locked, or a racing
    // truncate-and-read could see zeroes where data was just written.
    if (pos + copied > inode->i_size) {
        i_size_write(inode, pos + copied);
        i_size_changed = true;
    }
    unlock_page(page);
    put_page(page);
    if (i_size_changed)
        mark_inode_dirty(inode);
    return (int)copied;
}

// Writes the dirty, mapped buffers of a locked folio; the folio is
// unlocked before the I/O is started and ends writeback when its last
// buffer completes.
int __block_write_full_folio(struct inode *inode, struct folio *folio, get_block_t *get_block,
                             struct writeback_control *wbc)
{
    blk_opf_t write_flags = (wbc->sync_mode == WB_SYNC_ALL) ? REQ_SYNC : 0;
    struct buffer_head *head = folio_create_buffers(folio, inode, (1u << BH_Dirty) | (1u << BH_Uptodate));
    unsigned int blocksize = head->b_size;
    unsigned int bbits = inode->i_blkbits;
    sector_t block = (sector_t)folio->index << (PAGE_SHIFT - bbits);
    sector_t last_block = (sector_t)((i_size_read(inode) - 1) >> bbits);
    struct buffer_head *bh = head;
    int err = 0;

    do {
        if (block > last_block) {
            // Past the end of the file: nothing to write.
            clear_buffer_dirty(bh);
            set_buffer_uptodate(bh);
        } else if ((!buffer_mapped(bh) || buffer_delay(bh)) && buffer_dirty(bh)) {
            WARN_ON(bh->b_size != blocksize);
            err = get_block(inode, block, bh, 1);
            if (err)
                goto recover;
            clear_buffer_delay(bh);
            if (buffer_new(bh)) {
                clear_buffer_new(bh);
                clean_bdev_aliases(bh->b_bdev, bh->b_blocknr, 1);
            }
        }
        bh = bh->b_this_page;
        block++;
    } while (bh != head);

    do {
        if (!buffer_mapped(bh))
            continue;
        if (wbc->sync_mode != WB_SYNC_NONE) {
            lock_buffer(bh);
        } else if (!trylock_buffer(bh)) {
            folio_redirty_for_writepage(wbc, folio);
            continue;
        }
        if (test_clear_buffer_dirty(bh))
            mark_buffer_async_write(bh);
        else
            unlock_buffer(bh);
    } while ((bh = bh->b_this_page) != head);

    BUG_ON(PageWriteback(&folio->page));
    __folio_start_writeback(folio, false);
    folio_unlock(folio);
    {
        int nr_underway = 0;
        do {
            struct buffer_head *next = bh->b_this_page;
            if (buffer_async_write(bh)) {
                submit_bh_wbc(REQ_OP_WRITE | write_flags, bh, wbc);
                nr_underway++;
            }
            bh = next;
        } while (bh != head);
        // Nothing was dirty after all: the folio is clean at once.
        if (nr_underway == 0)
            folio_end_writeback(folio);
    }
    return 0;

recover:
    // The mapping failed: write what is mapped, report the error on the
    // mapping and leave the rest dirty.
    bh = head;
    do {
        if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_delay(bh)) {
            lock_buffer(bh);
            mark_buffer_async_write(bh);
        } else {
            clear_buffer_dirty(bh);
        }
    } while ((bh = bh->b_this_page) != head);
    mapping_set_error(folio->mapping, err);
    BUG_ON(PageWriteback(&folio->page));
    __folio_start_writeback(folio, false);
    do {
        struct buffer_head *next = bh->b_this_page;
        if (buffer_async_write(bh)) {
            clear_buffer_dirty(bh);
            submit_bh_wbc(REQ_OP_WRITE | write_flags, bh, wbc);
        }
        bh = next;
    } while (bh != head);
    folio_unlock(folio);
    return err;
}

int block_write_full_folio(struct folio *folio, struct writeback_control *wbc, void *get_block)
{
    struct inode *inode = folio->mapping->host;
    loff_t i_size = i_size_read(inode);

    // Wholly inside the file, or partly: the tail past the end is zeroed,
    // since it may be mapped and could have been written through the map.
    if (folio_pos(folio) + (loff_t)folio_size(folio) > i_size) {
        if (folio_pos(folio) >= i_size) {
            folio_unlock(folio);
            return 0;
        }
        size_t tail = (size_t)(i_size - folio_pos(folio));
        folio_zero_range(folio, tail, folio_size(folio) - tail);
    }
    return __block_write_full_folio(inode, folio, reinterpret_cast<get_block_t *>(get_block), wbc);
}

// Drops any cached buffer of the device that aliases the block a file
// system has just allocated, so that a stale device-cache write cannot
// land on the new data.
void clean_bdev_aliases(struct block_device *bdev, sector_t block, sector_t len)
{
    struct address_space *bd_mapping = bdev->bd_inode->i_mapping;
    unsigned int bbits = bdev->bd_inode->i_blkbits;
    sector_t end = block + len;

    for (; block < end; block++) {
        pgoff_t index = (pgoff_t)(block >> (PAGE_SHIFT - bbits));
        struct folio *folio = filemap_lock_folio(bd_mapping, index);
        if (IS_ERR_OR_NULL(folio))
            continue;
        struct buffer_head *head = folio_buffers(folio);
        if (head) {
            struct buffer_head *bh = head;
            do {
                if (buffer_mapped(bh) && bh->b_blocknr == block) {
                    clear_buffer_dirty(bh);
                    wait_on_buffer(bh);
                    clear_buffer_req(bh);
                }
                bh = bh->b_this_page;
            } while (bh != head);
        }
        folio_unlock(folio);
        folio_put(folio);
    }
}

// Starts reading the block after bh if it is not cached, so that a file
// system's next indirect block is on its way.
void write_boundary_block(struct block_device *bdev, sector_t bblock, unsigned blocksize)
{
    struct buffer_head *bh = __find_get_block(bdev, bblock + 1, blocksize);
    if (bh) {
        if (buffer_dirty(bh))
            write_dirty_buffer(bh, 0);
        put_bh(bh);
    }
}
