// Buffered reads of regular files: folios are looked up in batches, read
// ahead and read in when missing, and copied out; the file size is read
// again once the folios are up to date, so a racing truncation is seen.
#include <norix/pagemap.h>
#include <norix/pagevec.h>
#include <norix/readahead.h>
#include <norix/writeback.h>
#include <norix/uio.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>

#define O_NOATIME 0x40000u

void touch_atime(const struct path *path);

static bool fatal_signal_pending_current(void) { return __fatal_signal_pending(current); }

// Allocate a folio for the page at index, insert it and read it. The
// invalidate lock keeps truncation from running between insertion and
// the read.
static int filemap_create_folio(struct file *file, struct address_space *mapping, pgoff_t index,
                                struct folio_batch *fbatch)
{
    struct folio *folio = filemap_alloc_folio(mapping_gfp_mask(mapping), 0);
    if (!folio)
        return -ENOMEM;

    filemap_invalidate_lock_shared(mapping);
    int error = filemap_add_folio(mapping, folio, index, mapping_gfp_mask(mapping) & GFP_KERNEL);
    if (error == -EEXIST)
        error = AOP_TRUNCATED_PAGE;
    if (!error)
        error = filemap_read_folio(file, mapping->a_ops->read_folio, folio);
    filemap_invalidate_unlock_shared(mapping);
    if (error) {
        folio_put(folio);
        return error;
    }
    folio_batch_add(fbatch, folio);
    return 0;
}

// Whether the bytes this read wants from the folio are valid.
static bool filemap_range_uptodate(struct address_space *mapping, loff_t pos, size_t count, struct folio *folio,
                                   bool need_uptodate)
{
    if (PageUptodate(&folio->page))
        return true;
    if (need_uptodate || !mapping->a_ops->is_partially_uptodate)
        return false;
    if (mapping->host->i_blkbits >= PAGE_SHIFT + folio_order(folio))
        return false;

    // Clip the read to the folio.
    if (folio_pos(folio) > pos) {
        count -= min((size_t)(folio_pos(folio) - pos), count);
        pos = 0;
    } else {
        pos -= folio_pos(folio);
    }
    return mapping->a_ops->is_partially_uptodate(folio, (size_t)pos, count);
}

// Bring a referenced folio that is not up to date into a state the reader
// can copy from: 0, AOP_TRUNCATED_PAGE (reference dropped; look again) or
// an error.
static int filemap_update_page(struct kiocb *iocb, struct address_space *mapping, size_t count,
                               struct folio *folio, bool need_uptodate)
{
    int error;

    if (iocb->ki_flags & IOCB_NOWAIT) {
        if (!down_read_trylock(&mapping->invalidate_lock))
            return -EAGAIN;
    } else {
        filemap_invalidate_lock_shared(mapping);
    }

    if (!folio_trylock(folio)) {
        error = -EAGAIN;
        if (iocb->ki_flags & (IOCB_NOWAIT | IOCB_NOIO))
            goto unlock_mapping;
        if (!(iocb->ki_flags & IOCB_WAITQ)) {
            filemap_invalidate_unlock_shared(mapping);
            // Sleep without the reference: the folio may be freed by
            // truncation meanwhile, and the caller looks it up again.
            folio_put_wait_locked(folio, TASK_KILLABLE);
            return AOP_TRUNCATED_PAGE;
        }
        error = __folio_lock_async(folio, iocb->ki_waitq);
        if (error)
            goto unlock_mapping;
    }

    error = AOP_TRUNCATED_PAGE;
    if (!folio->mapping)
        goto unlock;

    error = 0;
    if (filemap_range_uptodate(mapping, iocb->ki_pos, count, folio, need_uptodate))
        goto unlock;

    error = -EAGAIN;
    if (iocb->ki_flags & (IOCB_NOIO | IOCB_NOWAIT | IOCB_WAITQ))
        goto unlock;

    // The read unlocks the folio.
    error = filemap_read_folio(iocb->ki_filp, mapping->a_ops->read_folio, folio);
    goto unlock_mapping;
unlock:
    folio_unlock(folio);
unlock_mapping:
    filemap_invalidate_unlock_shared(mapping);
    if (error == AOP_TRUNCATED_PAGE)
        folio_put(folio);
    return error;
}

// Fill fbatch with at least one folio covering ki_pos.
static int filemap_get_pages(struct kiocb *iocb, size_t count, struct folio_batch *fbatch, bool need_uptodate)
{
    struct file *filp = iocb->ki_filp;
    struct address_space *mapping = filp->f_mapping;
    struct file_ra_state *ra = &filp->f_ra;
    pgoff_t index = (pgoff_t)(iocb->ki_pos >> PAGE_SHIFT);
    pgoff_t last_index = (pgoff_t)((iocb->ki_pos + (loff_t)count + PAGE_SIZE - 1) >> PAGE_SHIFT);
    struct folio *folio;
    int err = 0;

retry:
    if (fatal_signal_pending_current())
        return -EINTR;

    filemap_get_read_batch(mapping, index, last_index - 1, fbatch);
    if (!folio_batch_count(fbatch)) {
        if (iocb->ki_flags & IOCB_NOIO)
            return -EAGAIN;
        page_cache_sync_readahead(mapping, ra, filp, index, last_index - index);
        filemap_get_read_batch(mapping, index, last_index - 1, fbatch);
    }
    if (!folio_batch_count(fbatch)) {
        if (iocb->ki_flags & (IOCB_NOWAIT | IOCB_WAITQ))
            return -EAGAIN;
        err = filemap_create_folio(filp, mapping, (pgoff_t)(iocb->ki_pos >> PAGE_SHIFT), fbatch);
        if (err == AOP_TRUNCATED_PAGE)
            goto retry;
        return err;
    }

    folio = fbatch->folios[folio_batch_count(fbatch) - 1];
    if (folio_test_readahead(folio)) {
        if (iocb->ki_flags & IOCB_NOIO) {
            err = -EAGAIN;
            goto err;
        }
        page_cache_async_readahead(mapping, ra, filp, folio, folio->index, last_index - folio->index);
    }
    if (!PageUptodate(&folio->page)) {
        // The folios before this one can be returned now; queueing an
        // asynchronous wait for it could no longer be reported.
        if ((iocb->ki_flags & IOCB_WAITQ) && folio_batch_count(fbatch) > 1)
            iocb->ki_flags |= IOCB_NOWAIT;
        err = filemap_update_page(iocb, mapping, count, folio, need_uptodate);
        if (err)
            goto err;
    }
    return 0;

err:
    if (err < 0)
        folio_put(folio);
    if (likely(--fbatch->nr))
        return 0;
    if (err == AOP_TRUNCATED_PAGE)
        goto retry;
    return err;
}

// The previous read ended in this folio: it was marked accessed then.
static bool pos_same_folio(loff_t pos1, loff_t pos2, struct folio *folio)
{
    unsigned int shift = PAGE_SHIFT + folio_order(folio);
    return (pos1 >> shift) == (pos2 >> shift);
}

ssize_t filemap_read(struct kiocb *iocb, struct iov_iter *iter, ssize_t already_read)
{
    struct file *filp = iocb->ki_filp;
    struct file_ra_state *ra = &filp->f_ra;
    struct address_space *mapping = filp->f_mapping;
    struct inode *inode = mapping->host;
    struct folio_batch fbatch;
    int error = 0;
    bool writably_mapped;
    loff_t isize, end_offset;
    loff_t last_pos = ra->prev_pos;

    if (unlikely(iocb->ki_pos >= inode->i_sb->s_maxbytes))
        return 0;
    if (unlikely(!iov_iter_count(iter)))
        return 0;

    iov_iter_truncate(iter, (u64)inode->i_sb->s_maxbytes);
    folio_batch_init(&fbatch);

    do {
        // A queued wait could no longer be reported once data was copied.
        if ((iocb->ki_flags & IOCB_WAITQ) && already_read)
            iocb->ki_flags |= IOCB_NOWAIT;

        if (unlikely(iocb->ki_pos >= i_size_read(inode)))
            break;

        error = filemap_get_pages(iocb, iov_iter_count(iter), &fbatch, false);
        if (error < 0)
            break;

        // Only now, with the folios up to date, is the size safe to use:
        // a truncation that removed them also lowered it first.
        isize = i_size_read(inode);
        if (unlikely(iocb->ki_pos >= isize))
            goto put_folios;
        end_offset = min(isize, iocb->ki_pos + (loff_t)iov_iter_count(iter));

        writably_mapped = mapping_writably_mapped(mapping);

        if (!pos_same_folio(iocb->ki_pos, last_pos - 1, fbatch.folios[0]))
            folio_mark_accessed(fbatch.folios[0]);

        for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
            struct folio *folio = fbatch.folios[i];
            size_t fsize = folio_size(folio);
            size_t offset = (size_t)(iocb->ki_pos & (loff_t)(fsize - 1));

            if (end_offset < folio_pos(folio))
                break;
            if (i > 0)
                folio_mark_accessed(folio);
            // A user mapping may have written through an alias.
            if (writably_mapped)
                flush_dcache_folio(folio);

            size_t bytes = (size_t)min(end_offset - iocb->ki_pos, (loff_t)(fsize - offset));
            // Copy page by page: the folio's pages need not be mapped
            // together.
            size_t copied = 0;
            while (copied < bytes) {
                size_t in_folio = offset + copied;
                size_t chunk = min(bytes - copied, PAGE_SIZE - (in_folio & (PAGE_SIZE - 1)));
                size_t n = copy_page_to_iter(folio_page(folio, in_folio / PAGE_SIZE), in_folio & (PAGE_SIZE - 1),
                                             chunk, iter);
                copied += n;
                if (n < chunk)
                    break;
            }
            already_read += copied;
            iocb->ki_pos += copied;
            last_pos = iocb->ki_pos;

            if (copied < bytes) {
                error = -EFAULT;
                break;
            }
        }
put_folios:
        for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++)
            folio_put(fbatch.folios[i]);
        folio_batch_init(&fbatch);
    } while (iov_iter_count(iter) && iocb->ki_pos < isize && !error);

    if (!(filp->f_flags & O_NOATIME))
        touch_atime(&filp->f_path);
    ra->prev_pos = last_pos;
    return already_read ? already_read : error;
}

// Whether a direct read of the range would have to wait for writeback.
static bool filemap_range_needs_writeback(struct address_space *mapping, loff_t start, loff_t end)
{
    if (mapping_empty(mapping))
        return false;
    if (!xa_marked(&mapping->i_pages, PAGECACHE_TAG_DIRTY) && !xa_marked(&mapping->i_pages, PAGECACHE_TAG_WRITEBACK))
        return false;
    return filemap_range_has_writeback(mapping, start, end);
}

int kiocb_write_and_wait(struct kiocb *iocb, size_t count)
{
    struct address_space *mapping = iocb->ki_filp->f_mapping;
    loff_t pos = iocb->ki_pos;
    loff_t end = pos + (loff_t)count - 1;

    if (iocb->ki_flags & IOCB_NOWAIT) {
        if (filemap_range_needs_writeback(mapping, pos, end))
            return -EAGAIN;
        return 0;
    }
    return filemap_write_and_wait_range(mapping, pos, end);
}

ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
    size_t count = iov_iter_count(iter);
    ssize_t retval = 0;

    if (!count)
        return 0;

    if (iocb->ki_flags & IOCB_DIRECT) {
        struct file *file = iocb->ki_filp;
        struct address_space *mapping = file->f_mapping;
        struct inode *inode = mapping->host;

        retval = kiocb_write_and_wait(iocb, count);
        if (retval < 0)
            return retval;
        if (!(file->f_flags & O_NOATIME))
            touch_atime(&file->f_path);

        retval = mapping->a_ops->direct_IO(iocb, iter);
        if (retval >= 0) {
            iocb->ki_pos += retval;
            count -= (size_t)retval;
        }
        if (retval != -EIOCBQUEUED)
            iov_iter_revert(iter, count - iov_iter_count(iter));

        // A file system may end a direct read early (a hole, the end of
        // what it can do directly): the page cache serves the rest.
        if (retval < 0 || !count || iocb->ki_pos >= i_size_read(inode))
            return retval;
    }

    return filemap_read(iocb, iter, retval);
}

// ---- Splicing page-cache folios into a pipe ----
#include <norix/splice.h>
#include <norix/file.h>

size_t splice_folio_into_pipe(struct pipe_inode_info *pipe, struct folio *folio, loff_t fpos, size_t size)
{
    size_t spliced = 0;
    size_t offset = (size_t)(fpos & (loff_t)(folio_size(folio) - 1));

    size = min(size, folio_size(folio) - offset);
    while (spliced < size && !pipe_full(pipe->head, pipe->tail, pipe->max_usage)) {
        struct pipe_buffer *buf = pipe_head_buf(pipe);
        size_t part = min(PAGE_SIZE - (offset & (PAGE_SIZE - 1)), size - spliced);
        *buf = (struct pipe_buffer){
            .page = folio_page(folio, offset / PAGE_SIZE),
            .offset = (unsigned int)(offset & (PAGE_SIZE - 1)),
            .len = (unsigned int)part,
            .ops = &page_cache_pipe_buf_ops,
            .flags = 0,
            .private_ = 0,
        };
        folio_get(folio);
        pipe->head++;
        spliced += part;
        offset += part;
    }
    return spliced;
}

ssize_t filemap_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                            unsigned int flags)
{
    struct folio_batch fbatch;
    struct kiocb iocb;
    size_t total_spliced = 0, used, npages;
    loff_t isize, end_offset;
    bool writably_mapped;
    int error = 0;

    if (unlikely(*ppos >= in->f_mapping->host->i_sb->s_maxbytes))
        return 0;

    init_sync_kiocb(&iocb, in);
    iocb.ki_pos = *ppos;

    // Pipes cannot carry partly valid pages: never more than fits.
    used = pipe_occupancy(pipe->head, pipe->tail);
    npages = max((ssize_t)pipe->max_usage - (ssize_t)used, (ssize_t)0);
    len = min(len, npages * PAGE_SIZE);

    folio_batch_init(&fbatch);
    do {
        if (*ppos >= i_size_read(in->f_mapping->host))
            break;

        iocb.ki_pos = *ppos;
        error = filemap_get_pages(&iocb, len, &fbatch, true);
        if (error < 0)
            break;

        // Only with the folios up to date is the size safe to use.
        isize = i_size_read(in->f_mapping->host);
        if (unlikely(*ppos >= isize))
            break;
        end_offset = min(isize, *ppos + (loff_t)len);

        writably_mapped = mapping_writably_mapped(in->f_mapping);

        for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
            struct folio *folio = fbatch.folios[i];
            if (folio_pos(folio) >= end_offset)
                goto out;
            folio_mark_accessed(folio);
            if (writably_mapped)
                flush_dcache_folio(folio);

            size_t n = min((loff_t)len, isize - *ppos);
            n = splice_folio_into_pipe(pipe, folio, *ppos, n);
            if (!n)
                goto out;
            len -= n;
            total_spliced += n;
            *ppos += n;
            in->f_ra.prev_pos = *ppos;
            if (pipe_full(pipe->head, pipe->tail, pipe->max_usage))
                goto out;
        }
        folio_batch_release(&fbatch);
    } while (len);

out:
    folio_batch_release(&fbatch);
    if (!(in->f_flags & O_NOATIME))
        touch_atime(&in->f_path);
    return total_spliced ? (ssize_t)total_spliced : error;
}
