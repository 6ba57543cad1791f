// Buffered and direct writes of regular files: the per-page loop around
// the file system's write_begin and write_end, and the invalidation that
// keeps the page cache coherent with writes that bypass it.
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/uio.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/ratelimit.h>
#include <norix/printk.h>
#include <norix/err.h>

#define S_IFBLK 0060000

int file_remove_privs(struct file *file);
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from);
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
ssize_t direct_write_fallback(struct kiocb *iocb, struct iov_iter *iter, ssize_t direct_written,
                              ssize_t buffered_written);
char *file_path(struct file *file, char *buf, int buflen);

ssize_t generic_perform_write(struct kiocb *iocb, struct iov_iter *i)
{
    struct file *file = iocb->ki_filp;
    loff_t pos = iocb->ki_pos;
    struct address_space *mapping = file->f_mapping;
    const struct address_space_operations *a_ops = mapping->a_ops;
    ssize_t written = 0;
    long status = 0;

    do {
        struct page *page;
        void *fsdata = nullptr;
        size_t offset = (size_t)(pos & (PAGE_SIZE - 1));
        size_t bytes = min(PAGE_SIZE - offset, iov_iter_count(i));
        size_t copied;

    again:
        // Fault the source in before the page is locked: copying from a
        // user page of this very file while holding its lock would
        // deadlock.
        if (unlikely(fault_in_iov_iter_readable(i, bytes) == bytes)) {
            status = -EFAULT;
            break;
        }
        if (__fatal_signal_pending(current)) {
            status = -EINTR;
            break;
        }

        status = a_ops->write_begin(file, mapping, pos, (unsigned)bytes, &page, &fsdata);
        if (unlikely(status < 0))
            break;

        if (mapping_writably_mapped(mapping))
            flush_dcache_page(page);
        copied = copy_page_from_iter_atomic(page, offset, bytes, i);
        flush_dcache_page(page);

        status = a_ops->write_end(file, mapping, pos, (unsigned)bytes, (unsigned)copied, page, fsdata);
        if (unlikely(status != (long)copied)) {
            iov_iter_revert(i, copied - (size_t)max(status, 0L));
            if (unlikely(status < 0))
                break;
        }

        if (unlikely(status == 0)) {
            // The file system refused a short copy: ask next time only for
            // what could be copied, so the retry can make progress.
            if (copied)
                bytes = copied;
            goto again;
        }
        pos += status;
        written += status;

        balance_dirty_pages_ratelimited(mapping);
    } while (iov_iter_count(i));

    if (!written)
        return status;
    iocb->ki_pos += written;
    return written;
}

int kiocb_invalidate_pages(struct kiocb *iocb, size_t count)
{
    struct address_space *mapping = iocb->ki_filp->f_mapping;
    loff_t pos = iocb->ki_pos;
    loff_t end = pos + (loff_t)count - 1;

    if (iocb->ki_flags & IOCB_NOWAIT) {
        if (filemap_range_has_page(mapping, pos, end))
            return -EAGAIN;
    } else {
        int ret = filemap_write_and_wait_range(mapping, pos, end);
        if (ret)
            return ret;
    }
    return invalidate_inode_pages2_range(mapping, (pgoff_t)(pos >> PAGE_SHIFT), (pgoff_t)(end >> PAGE_SHIFT));
}

void dio_warn_stale_pagecache(struct file *filp)
{
    static DEFINE_RATELIMIT_STATE(stale_pagecache_rs, 86400 * HZ, 10);
    char pathname[128];
    char *path;

    errseq_set(&filp->f_mapping->wb_err, -EIO);
    if (__ratelimit(&stale_pagecache_rs)) {
        path = file_path(filp, pathname, sizeof(pathname));
        if (IS_ERR(path))
            path = (char *)"(unknown)";
        pr_crit("Page cache invalidation failure on direct I/O.  Possible data corruption due to collision with "
                "buffered I/O!\n");
        pr_crit("File: %s PID: %d Comm: %.20s\n", path, current->pid, current->comm);
    }
}

void kiocb_invalidate_post_direct_write(struct kiocb *iocb, size_t count)
{
    struct address_space *mapping = iocb->ki_filp->f_mapping;

    // Readahead, or a fault on this write's own source buffer, may have
    // brought pages of the range in while the write ran.
    if (mapping->nrpages &&
        invalidate_inode_pages2_range(mapping, (pgoff_t)(iocb->ki_pos >> PAGE_SHIFT),
                                      (pgoff_t)((iocb->ki_pos + (loff_t)count - 1) >> PAGE_SHIFT)))
        dio_warn_stale_pagecache(iocb->ki_filp);
}

ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from)
{
    struct address_space *mapping = iocb->ki_filp->f_mapping;
    struct inode *inode = mapping->host;
    size_t write_len = iov_iter_count(from);
    ssize_t written;

    written = kiocb_invalidate_pages(iocb, write_len);
    if (written) {
        // A page that cannot be invalidated sends the caller to buffered
        // writing.
        if (written == -EBUSY)
            return 0;
        return written;
    }

    written = mapping->a_ops->direct_IO(iocb, from);
    if (written > 0) {
        kiocb_invalidate_post_direct_write(iocb, (size_t)written);
        loff_t pos = iocb->ki_pos + written;
        if (pos > i_size_read(inode) && (inode->i_mode & S_IFMT) != S_IFBLK) {
            i_size_write(inode, pos);
            __mark_inode_dirty(inode, I_DIRTY);
        }
        iocb->ki_pos = pos;
    }
    if (written != -EIOCBQUEUED)
        iov_iter_revert(from, write_len - iov_iter_count(from) - (size_t)max(written, (ssize_t)0));
    return written;
}

ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    ssize_t ret;

    ret = file_remove_privs(file);
    if (!ret)
        ret = file_update_time(file);
    if (ret)
        return ret;

    if (iocb->ki_flags & IOCB_DIRECT) {
        ret = generic_file_direct_write(iocb, from);
        if (ret < 0 || !iov_iter_count(from))
            return ret;
        return direct_write_fallback(iocb, from, ret, generic_perform_write(iocb, from));
    }
    return generic_perform_write(iocb, from);
}

ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    struct inode *inode = file->f_mapping->host;
    ssize_t ret;

    down_write(&inode->i_rwsem);
    ret = generic_write_checks(iocb, from);
    if (ret > 0)
        ret = __generic_file_write_iter(iocb, from);
    up_write(&inode->i_rwsem);

    if (ret > 0 && ((iocb->ki_flags & IOCB_DSYNC) || IS_SYNC(inode))) {
        int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1,
                                  (iocb->ki_flags & IOCB_SYNC) ? 0 : 1);
        if (err < 0)
            ret = err;
    }
    return ret;
}
