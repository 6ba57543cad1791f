// Buffered writes through iomap: copying user data into page-cache folios,
// making the blocks a write only partly covers uptodate first, zeroing,
// unsharing, write faults on shared mappings, and the address-space hooks
// that keep the per-folio block state consistent. Mappings flagged
// IOMAP_F_BUFFER_HEAD keep their block state in buffer heads instead.
#include <norix/iomap.h>
#include <norix/fs.h>
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/buffer_head.h>
#include <norix/bio.h>
#include <norix/blkdev.h>
#include <norix/highmem.h>
#include <norix/uio.h>
#include <norix/mm.h>
#include <norix/mm_fault.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/err.h>
#include <norix/bug.h>
#include <norix/fcntl.h>
#include "internal.h"

static size_t offset_in_folio(struct folio *folio, loff_t pos)
{
    return (size_t)(pos & (loff_t)(folio_size(folio) - 1));
}

struct folio *iomap_get_folio(struct iomap_iter *iter, loff_t pos, size_t len)
{
    unsigned fgp = FGF_WRITE_BEGIN | FGF_NOFS;
    if (iter->flags & IOMAP_NOWAIT)
        fgp |= FGF_NOWAIT;
    // Page-cache folios here are single pages: the order asked for by a
    // long write is always 0.
    (void)len;
    return __filemap_get_folio(iter->inode->i_mapping, (pgoff_t)(pos >> PAGE_SHIFT), fgp,
                               mapping_gfp_mask(iter->inode->i_mapping));
}

// Drops the page-cache pages past EOF that a failed write instantiated.
static void iomap_write_failed(struct inode *inode, loff_t pos, unsigned len)
{
    loff_t i_size = i_size_read(inode);
    if (pos + len > i_size)
        truncate_pagecache_range(inode, max(pos, i_size), pos + len - 1);
}

// Reads [poff, poff + plen) of the folio from the source mapping with one
// bio of one vector, waited for.
static int iomap_read_folio_sync(loff_t block_start, struct folio *folio, size_t poff, size_t plen,
                                 const struct iomap *iomap)
{
    struct bio_vec bvec;
    struct bio bio;
    bio_init(&bio, iomap->bdev, &bvec, 1, REQ_OP_READ);
    bio.bi_iter.bi_sector = iomap_sector(iomap, block_start);
    bio_add_folio(&bio, folio, plen, poff);
    return submit_bio_wait(&bio);
}

static int __iomap_write_begin(const struct iomap_iter *iter, loff_t pos, size_t len, struct folio *folio)
{
    const struct iomap *srcmap = iomap_iter_srcmap(iter);
    struct inode *inode = iter->inode;
    loff_t block_size = 1LL << inode->i_blkbits;
    loff_t block_start = pos & ~(block_size - 1);
    loff_t block_end = (pos + (loff_t)len + block_size - 1) & ~(block_size - 1);
    size_t from = offset_in_folio(folio, pos), to = from + len;
    size_t poff, plen;

    if (!(iter->flags & IOMAP_UNSHARE) && len == folio_size(folio))
        return 0;
    struct iomap_folio_state *ifs = ifs_alloc(inode, folio, iter->flags);
    if ((iter->flags & IOMAP_NOWAIT) && !ifs && (folio_size(folio) >> inode->i_blkbits) > 1)
        return -EAGAIN;
    if (PageUptodate(&folio->page))
        return 0;
    ClearPageError(&folio->page);

    do {
        iomap_adjust_read_range(inode, folio, &block_start, block_end - block_start, &poff, &plen);
        if (plen == 0)
            break;
        // Only blocks the write covers partly need their old contents.
        if (!(iter->flags & IOMAP_UNSHARE) && (from <= poff || from >= poff + plen) &&
            (to <= poff || to >= poff + plen)) {
            block_start += (loff_t)plen;
            continue;
        }
        if (iomap_block_needs_zeroing(iter, block_start)) {
            if (WARN_ON_ONCE(iter->flags & IOMAP_UNSHARE))
                return -EIO;
            folio_zero_range(folio, poff, from > poff ? from - poff : 0);
            if (to < poff + plen)
                folio_zero_range(folio, to, poff + plen - to);
        } else {
            if (iter->flags & IOMAP_NOWAIT)
                return -EAGAIN;
            int status = iomap_read_folio_sync(block_start, folio, poff, plen, srcmap);
            if (status)
                return status;
        }
        iomap_set_range_uptodate(folio, poff, plen);
        block_start += (loff_t)plen;
    } while (block_start < block_end);
    return 0;
}

static void __iomap_put_folio(struct iomap_iter *iter, loff_t pos, size_t ret, struct folio *folio)
{
    const struct iomap_folio_ops *folio_ops = iter->iomap.folio_ops;
    if (folio_ops && folio_ops->put_folio) {
        folio_ops->put_folio(iter->inode, pos, (unsigned)ret, folio);
    } else {
        folio_unlock(folio);
        folio_put(folio);
    }
}

static int iomap_write_begin_inline(const struct iomap_iter *iter, struct folio *folio)
{
    // The inline data is the whole file: it starts at offset 0.
    if (WARN_ON_ONCE(iomap_iter_srcmap(iter)->offset != 0))
        return -EIO;
    return iomap_read_inline_data(iter, folio);
}

static int iomap_write_begin(struct iomap_iter *iter, loff_t pos, size_t len, struct folio **foliop)
{
    const struct iomap_folio_ops *folio_ops = iter->iomap.folio_ops;
    const struct iomap *srcmap = iomap_iter_srcmap(iter);
    struct folio *folio;
    int status = 0;

    BUG_ON(pos + (loff_t)len > iter->iomap.offset + (loff_t)iter->iomap.length);
    if (srcmap != &iter->iomap)
        BUG_ON(pos + (loff_t)len > srcmap->offset + (loff_t)srcmap->length);
    if (fatal_signal_pending(current))
        return -EINTR;
    len = min(len, PAGE_SIZE - (size_t)(pos & (PAGE_SIZE - 1)));

    folio = folio_ops && folio_ops->get_folio ? folio_ops->get_folio(iter, pos, (unsigned)len)
                                              : iomap_get_folio(iter, pos, len);
    if (IS_ERR(folio))
        return (int)PTR_ERR(folio);

    // The file system's mapping may have changed while the folio was
    // taken: map the position again.
    if (folio_ops && folio_ops->iomap_valid && !folio_ops->iomap_valid(iter->inode, &iter->iomap)) {
        iter->iomap.flags |= IOMAP_F_STALE;
        goto out_unlock;
    }
    if (pos + (loff_t)len > folio_pos(folio) + (loff_t)folio_size(folio))
        len = (size_t)(folio_pos(folio) + (loff_t)folio_size(folio) - pos);

    if (srcmap->type == IOMAP_INLINE)
        status = iomap_write_begin_inline(iter, folio);
    else if (srcmap->flags & IOMAP_F_BUFFER_HEAD)
        status = __block_write_begin_int(folio, pos, (unsigned)len, nullptr, srcmap);
    else
        status = __iomap_write_begin(iter, pos, len, folio);
    if (unlikely(status))
        goto out_unlock;
    *foliop = folio;
    return 0;

out_unlock:
    __iomap_put_folio(iter, pos, 0, folio);
    iomap_write_failed(iter->inode, pos, (unsigned)len);
    return status;
}

static size_t __iomap_write_end(struct inode *inode, loff_t pos, size_t len, size_t copied, struct folio *folio)
{
    flush_dcache_folio(folio);
    // A short copy into a folio that is not uptodate leaves blocks half
    // written that would read as valid: take none of it, the caller copies
    // again with the shorter length.
    if (unlikely(copied < len && !PageUptodate(&folio->page)))
        return 0;
    iomap_set_range_uptodate(folio, offset_in_folio(folio, pos), len);
    if (struct iomap_folio_state *ifs = folio_ifs(folio))
        ifs_set_range_dirty(folio, ifs, offset_in_folio(folio, pos), copied);
    filemap_dirty_folio(inode->i_mapping, folio);
    return copied;
}

static size_t iomap_write_end_inline(const struct iomap_iter *iter, struct folio *folio, loff_t pos, size_t copied)
{
    const struct iomap *iomap = &iter->iomap;
    WARN_ON_ONCE(!PageUptodate(&folio->page));
    BUG_ON(!iomap_inline_data_valid(iomap));
    flush_dcache_folio(folio);
    void *addr = kmap_local_folio(folio, (size_t)pos);
    memcpy(iomap_inline_data(iomap, pos), addr, copied);
    kunmap_local(addr);
    mark_inode_dirty(iter->inode);
    return copied;
}

// Returns the bytes accepted: copied, or 0 when a short copy cannot be
// kept. Never an error.
static size_t iomap_write_end(struct iomap_iter *iter, loff_t pos, size_t len, size_t copied, struct folio *folio)
{
    const struct iomap *srcmap = iomap_iter_srcmap(iter);
    loff_t old_size = iter->inode->i_size;
    size_t ret;

    if (srcmap->type == IOMAP_INLINE)
        ret = iomap_write_end_inline(iter, folio, pos, copied);
    else if (srcmap->flags & IOMAP_F_BUFFER_HEAD)
        ret = (size_t)block_write_end(nullptr, iter->inode->i_mapping, pos, (unsigned)len, (unsigned)copied,
                                      &folio->page, nullptr);
    else
        ret = __iomap_write_end(iter->inode, pos, len, copied, folio);

    // The size grows while the folio is still locked, so a racing read
    // never sees the new size over data not yet in the folio.
    if (pos + (loff_t)ret > old_size) {
        i_size_write(iter->inode, pos + (loff_t)ret);
        iter->iomap.flags |= IOMAP_F_SIZE_CHANGED;
    }
    __iomap_put_folio(iter, pos, ret, folio);
    if (old_size < pos)
        pagecache_isize_extended(iter->inode, old_size, pos);
    if (ret < len)
        iomap_write_failed(iter->inode, pos + (loff_t)ret, (unsigned)(len - ret));
    return ret;
}

static loff_t iomap_write_iter(struct iomap_iter *iter, struct iov_iter *i)
{
    loff_t length = (loff_t)iomap_length(iter);
    loff_t pos = iter->pos;
    unsigned bdp_flags = (iter->flags & IOMAP_NOWAIT) ? BDP_ASYNC : 0;
    struct address_space *mapping = iter->inode->i_mapping;
    loff_t written = 0;
    long status = 0;
    size_t chunk_bytes = 0;
    bool retry_short = false;

    do {
        size_t offset = (size_t)(pos & (PAGE_SIZE - 1));
        size_t bytes = min(PAGE_SIZE - offset, iov_iter_count(i));
        if (retry_short) {
            bytes = min(bytes, chunk_bytes);
            retry_short = false;
        }
        struct folio *folio;
        size_t copied;

        status = balance_dirty_pages_ratelimited_flags(mapping, bdp_flags);
        if (unlikely(status))
            break;
        if ((loff_t)bytes > length)
            bytes = (size_t)length;
        // Faulted in before the folio is locked: a fault on a page of this
        // very file under its lock would deadlock.
        if (unlikely(fault_in_iov_iter_readable(i, bytes) == bytes)) {
            status = -EFAULT;
            break;
        }
        status = iomap_write_begin(iter, pos, bytes, &folio);
        if (unlikely(status))
            break;
        if (iter->iomap.flags & IOMAP_F_STALE)
            break;

        offset = offset_in_folio(folio, pos);
        if (bytes > folio_size(folio) - offset)
            bytes = folio_size(folio) - offset;
        if (mapping_writably_mapped(mapping))
            flush_dcache_folio(folio);
        copied = copy_page_from_iter_atomic(&folio->page, offset, bytes, i);
        status = (long)iomap_write_end(iter, pos, bytes, copied, folio);

        if (unlikely(copied != (size_t)status))
            iov_iter_revert(i, copied - (size_t)status);
        if (unlikely(status == 0)) {
            // Nothing kept: copy again, no more than what could be copied.
            if (copied) {
                chunk_bytes = copied;
                retry_short = true;
            }
        } else {
            pos += status;
            written += status;
            length -= status;
        }
    } while (iov_iter_count(i) && length);

    if (status == -EAGAIN) {
        iov_iter_revert(i, (size_t)written);
        return -EAGAIN;
    }
    return written ? written : status;
}

ssize_t iomap_file_buffered_write(struct kiocb *iocb, struct iov_iter *i, const struct iomap_ops *ops)
{
    struct iomap_iter iter = {
        .inode = iocb->ki_filp->f_mapping->host,
        .pos = iocb->ki_pos,
        .len = iov_iter_count(i),
        .flags = IOMAP_WRITE,
    };
    int ret;

    if (iocb->ki_flags & IOCB_NOWAIT)
        iter.flags |= IOMAP_NOWAIT;
    while ((ret = iomap_iter(&iter, ops)) > 0)
        iter.processed = iomap_write_iter(&iter, i);
    if (unlikely(iter.pos == iocb->ki_pos))
        return ret;
    ssize_t written = iter.pos - iocb->ki_pos;
    iocb->ki_pos = iter.pos;
    return written;
}

static loff_t iomap_unshare_iter(struct iomap_iter *iter)
{
    struct iomap *iomap = &iter->iomap;
    const struct iomap *srcmap = iomap_iter_srcmap(iter);
    loff_t pos = iter->pos;
    loff_t length = (loff_t)iomap_length(iter);
    loff_t written = 0;

    if (!(iomap->flags & IOMAP_F_SHARED))
        return length;
    if (srcmap->type == IOMAP_HOLE || srcmap->type == IOMAP_UNWRITTEN)
        return length;

    do {
        struct folio *folio;
        size_t bytes = (size_t)min<loff_t>(length, (loff_t)SIZE_MAX);
        int status = iomap_write_begin(iter, pos, bytes, &folio);
        if (unlikely(status))
            return status;
        if (iomap->flags & IOMAP_F_STALE)
            break;
        size_t offset = offset_in_folio(folio, pos);
        if (bytes > folio_size(folio) - offset)
            bytes = folio_size(folio) - offset;
        bytes = iomap_write_end(iter, pos, bytes, bytes, folio);
        if (WARN_ON_ONCE(bytes == 0))
            return -EIO;
        pos += (loff_t)bytes;
        written += (loff_t)bytes;
        length -= (loff_t)bytes;
        balance_dirty_pages_ratelimited(iter->inode->i_mapping);
    } while (length > 0);
    return written;
}

int iomap_file_unshare(struct inode *inode, loff_t pos, loff_t len, const struct iomap_ops *ops)
{
    struct iomap_iter iter = {
        .inode = inode,
        .pos = pos,
        .len = (u64)len,
        .flags = IOMAP_WRITE | IOMAP_UNSHARE,
    };
    int ret;
    while ((ret = iomap_iter(&iter, ops)) > 0)
        iter.processed = iomap_unshare_iter(&iter);
    return ret;
}

static loff_t iomap_zero_iter(struct iomap_iter *iter, bool *did_zero)
{
    const struct iomap *srcmap = iomap_iter_srcmap(iter);
    loff_t pos = iter->pos;
    loff_t length = (loff_t)iomap_length(iter);
    loff_t written = 0;

    // Holes and unwritten extents read as zeroes already.
    if (srcmap->type == IOMAP_HOLE || srcmap->type == IOMAP_UNWRITTEN)
        return length;

    do {
        struct folio *folio;
        size_t bytes = (size_t)min<loff_t>(length, (loff_t)SIZE_MAX);
        int status = iomap_write_begin(iter, pos, bytes, &folio);
        if (status)
            return status;
        if (iter->iomap.flags & IOMAP_F_STALE)
            break;
        size_t offset = offset_in_folio(folio, pos);
        if (bytes > folio_size(folio) - offset)
            bytes = folio_size(folio) - offset;
        folio_zero_range(folio, offset, bytes);
        folio_mark_accessed(folio);
        bytes = iomap_write_end(iter, pos, bytes, bytes, folio);
        if (WARN_ON_ONCE(bytes == 0))
            return -EIO;
        pos += (loff_t)bytes;
        length -= (loff_t)bytes;
        written += (loff_t)bytes;
    } while (length > 0);

    if (did_zero)
        *did_zero = true;
    return written;
}

int iomap_zero_range(struct inode *inode, loff_t pos, loff_t len, bool *did_zero, const struct iomap_ops *ops)
{
    struct iomap_iter iter = {
        .inode = inode,
        .pos = pos,
        .len = (u64)len,
        .flags = IOMAP_ZERO,
    };
    int ret;
    while ((ret = iomap_iter(&iter, ops)) > 0)
        iter.processed = iomap_zero_iter(&iter, did_zero);
    return ret;
}

int iomap_truncate_page(struct inode *inode, loff_t pos, bool *did_zero, const struct iomap_ops *ops)
{
    unsigned int blocksize = 1u << inode->i_blkbits;
    unsigned int off = (unsigned)(pos & (blocksize - 1));
    if (!off)
        return 0;
    return iomap_zero_range(inode, pos, blocksize - off, did_zero, ops);
}

static loff_t iomap_folio_mkwrite_iter(struct iomap_iter *iter, struct folio *folio)
{
    loff_t length = (loff_t)iomap_length(iter);
    if (iter->iomap.flags & IOMAP_F_BUFFER_HEAD) {
        int ret = __block_write_begin_int(folio, iter->pos, (unsigned)length, nullptr, &iter->iomap);
        if (ret)
            return ret;
        block_commit_write(&folio->page, 0, (unsigned)length);
    } else {
        WARN_ON_ONCE(!PageUptodate(&folio->page));
        iomap_dirty_folio(iter->inode->i_mapping, folio);
    }
    return length;
}

vm_fault_t iomap_page_mkwrite(struct vm_fault *vmf, const struct iomap_ops *ops)
{
    struct iomap_iter iter = {
        .inode = file_inode(vmf->vma->vm_file),
        .flags = IOMAP_WRITE | IOMAP_FAULT,
    };
    struct folio *folio = page_folio(vmf->page);
    int ret;

    folio_lock(folio);
    // Truncated away, or no byte of it below EOF: nothing to write.
    loff_t size = i_size_read(iter.inode);
    if (folio->mapping != iter.inode->i_mapping || folio_pos(folio) >= size) {
        ret = -EFAULT;
        goto out_unlock;
    }
    iter.pos = folio_pos(folio);
    iter.len = (u64)min<loff_t>((loff_t)folio_size(folio), size - folio_pos(folio));
    while ((ret = iomap_iter(&iter, ops)) > 0)
        iter.processed = iomap_folio_mkwrite_iter(&iter, folio);
    if (ret < 0)
        goto out_unlock;
    folio_wait_stable(folio);
    return VM_FAULT_LOCKED;
out_unlock:
    folio_unlock(folio);
    if (ret == -EFAULT || ret == -EAGAIN)
        return VM_FAULT_NOPAGE;
    if (ret == -ENOMEM)
        return VM_FAULT_OOM;
    return VM_FAULT_SIGBUS;
}

bool iomap_dirty_folio(struct address_space *mapping, struct folio *folio)
{
    struct inode *inode = mapping->host;
    struct iomap_folio_state *ifs = ifs_alloc(inode, folio, 0);
    if (ifs)
        ifs_set_range_dirty(folio, ifs, 0, folio_size(folio));
    return filemap_dirty_folio(mapping, folio);
}

bool iomap_release_folio(struct folio *folio, gfp_t gfp)
{
    (void)gfp;
    // Dirty block state would be lost with the folio state.
    if (PageDirty(&folio->page))
        return false;
    ifs_free(folio);
    return true;
}

void iomap_invalidate_folio(struct folio *folio, size_t offset, size_t len)
{
    // Only a whole folio gives up its state: after a partial invalidation
    // the rest of it is still dirty.
    if (offset == 0 && len == folio_size(folio)) {
        WARN_ON_ONCE(PageWriteback(&folio->page));
        __folio_cancel_dirty(folio);
        ifs_free(folio);
    }
}

// ---- delayed-allocation clean-up after a short write ----

// The blocks of a dirty folio in [start, end) whose dirty bit is clear lose
// their reservation, one block at a time.
static int iomap_write_delalloc_ifs_punch(struct inode *inode, struct folio *folio, loff_t start, loff_t end,
                                          iomap_punch_t punch)
{
    struct iomap_folio_state *ifs = folio_ifs(folio);
    unsigned bsize = 1u << inode->i_blkbits;
    // Without block state the whole folio is dirty.
    if (!ifs)
        return 0;
    unsigned first = (unsigned)(offset_in_folio(folio, start) >> inode->i_blkbits);
    unsigned last = (unsigned)(offset_in_folio(folio, end - 1) >> inode->i_blkbits);
    for (unsigned i = first; i <= last; i++) {
        if (ifs_block_is_dirty(folio, ifs, (int)i))
            continue;
        int ret = punch(inode, folio_pos(folio) + (loff_t)i * bsize, bsize);
        if (ret)
            return ret;
    }
    return 0;
}

static int iomap_write_delalloc_punch(struct inode *inode, struct folio *folio, loff_t *punch_start,
                                      loff_t start, loff_t end, iomap_punch_t punch)
{
    if (!PageDirty(&folio->page))
        return 0;
    // Everything before this dirty folio that was not kept goes.
    if (start > *punch_start) {
        int ret = punch(inode, *punch_start, start - *punch_start);
        if (ret)
            return ret;
    }
    loff_t folio_end = folio_pos(folio) + (loff_t)folio_size(folio);
    int ret = iomap_write_delalloc_ifs_punch(inode, folio, start, min(end, folio_end), punch);
    if (ret)
        return ret;
    *punch_start = min(end, folio_end);
    return 0;
}

// Walks the cached data of [start, end): reservations under dirty folios
// stay, and *punch_start moves past them.
static int iomap_write_delalloc_scan(struct inode *inode, loff_t *punch_start, loff_t start, loff_t end,
                                     iomap_punch_t punch)
{
    while (start < end) {
        struct folio *folio = filemap_lock_folio(inode->i_mapping, (pgoff_t)(start >> PAGE_SHIFT));
        if (IS_ERR_OR_NULL(folio)) {
            start = (start & ~(loff_t)(PAGE_SIZE - 1)) + PAGE_SIZE;
            continue;
        }
        int ret = iomap_write_delalloc_punch(inode, folio, punch_start, start, end, punch);
        if (ret) {
            folio_unlock(folio);
            folio_put(folio);
            return ret;
        }
        start = folio_pos(folio) + (loff_t)folio_size(folio);
        folio_unlock(folio);
        folio_put(folio);
    }
    return 0;
}

static int iomap_write_delalloc_release(struct inode *inode, loff_t start, loff_t end, iomap_punch_t punch)
{
    loff_t punch_start = start;
    loff_t scan_end = min(i_size_read(inode), end);
    int error = 0;

    // Keeps page faults from dirtying folios of the range while it is
    // decided which reservations stay.
    filemap_invalidate_lock(inode->i_mapping);
    while (start < scan_end) {
        start = mapping_seek_hole_data(inode->i_mapping, start, scan_end, SEEK_DATA);
        if (start == -ENXIO || start == scan_end)
            break;
        if (start < 0) {
            error = (int)start;
            goto out_unlock;
        }
        WARN_ON_ONCE(start < punch_start);
        WARN_ON_ONCE(start > scan_end);

        loff_t data_end = mapping_seek_hole_data(inode->i_mapping, start, scan_end, SEEK_HOLE);
        if (data_end < 0) {
            error = (int)data_end;
            goto out_unlock;
        }
        WARN_ON_ONCE(data_end <= start);
        WARN_ON_ONCE(data_end > scan_end);

        error = iomap_write_delalloc_scan(inode, &punch_start, start, data_end, punch);
        if (error)
            goto out_unlock;
        start = data_end;
    }
    if (punch_start < end)
        error = punch(inode, punch_start, end - punch_start);
out_unlock:
    filemap_invalidate_unlock(inode->i_mapping);
    return error;
}

int iomap_file_buffered_write_punch_delalloc(struct inode *inode, struct iomap *iomap, loff_t pos, loff_t length,
                                             ssize_t written, iomap_punch_t punch)
{
    // Only a reservation this write made is this write's to give back.
    if (iomap->type != IOMAP_DELALLOC || !(iomap->flags & IOMAP_F_NEW))
        return 0;
    loff_t bsize = 1LL << inode->i_blkbits;
    loff_t start = written ? round_up(pos + written, bsize) : round_down(pos, bsize);
    loff_t end = round_up(pos + length, bsize);
    if (start >= end)
        return 0;
    return iomap_write_delalloc_release(inode, start, end, punch);
}
