// Block device files: opening a device node, buffered reads and writes
// through the device's page cache (buffer heads map block n of the file to
// block n of the device), direct I/O, seeking, mapping, fsync and
// fallocate.
#include <norix/blkdev.h>
#include <norix/buffer_head.h>
#include <norix/mpage.h>
#include <norix/fs.h>
#include <norix/file.h>
#include <norix/fcntl.h>
#include <norix/pagemap.h>
#include <norix/splice.h>
#include <norix/uio.h>
#include <norix/mm.h>
#include <norix/errseq.h>
#include <norix/err.h>
#include <norix/writeback.h>
#include <norix/libfs.h>
#include "disk_internal.h"
#include "fops_internal.h"
#include <norix/blk-ioctl.h>
#include <norix/iomap.h>

int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);

static int blkdev_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
    bh->b_bdev = I_BDEV(inode);
    bh->b_blocknr = iblock;
    set_buffer_mapped(bh);
    return 0;
}

static int blkdev_iomap_begin(struct inode *inode, loff_t offset, loff_t length, unsigned flags, struct iomap *iomap,
                              struct iomap *srcmap)
{
    struct block_device *bdev = I_BDEV(inode);
    loff_t isize = i_size_read(inode);

    iomap->bdev = bdev;
    iomap->offset = offset & ~(loff_t)(bdev_logical_block_size(bdev) - 1);
    if (iomap->offset >= isize)
        return -EIO;
    iomap->type = IOMAP_MAPPED;
    iomap->addr = (u64)iomap->offset;
    iomap->length = (u64)(isize - iomap->offset);
    iomap->flags |= IOMAP_F_BUFFER_HEAD;
    return 0;
}

const struct iomap_ops blkdev_iomap_ops = {
    .iomap_begin = blkdev_iomap_begin,
};

static int blkdev_read_folio(struct file *file, struct folio *folio)
{
    return block_read_full_folio(folio, blkdev_get_block);
}

static void blkdev_readahead(struct readahead_control *rac) { mpage_readahead(rac, blkdev_get_block); }

static int blkdev_writepage(struct page *page, struct writeback_control *wbc)
{
    return block_write_full_folio(page_folio(page), wbc, (void *)blkdev_get_block);
}

static int blkdev_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                              struct page **pagep, void **fsdata)
{
    return block_write_begin(mapping, pos, len, pagep, blkdev_get_block);
}

static int blkdev_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                            unsigned copied, struct page *page, void *fsdata)
{
    int ret = block_write_end(file, mapping, pos, len, copied, page, fsdata);
    unlock_page(page);
    put_page(page);
    return ret;
}

// Clean folios give their buffers up, so that invalidate_bdev and reclaim
// can drop them; dirty or locked buffers keep the folio.
static bool blkdev_release_folio(struct folio *folio, gfp_t gfp)
{
    (void)gfp;
    return try_to_free_buffers(folio);
}

const struct address_space_operations def_blk_aops = {
    .writepage = blkdev_writepage,
    .read_folio = blkdev_read_folio,
    .dirty_folio = block_dirty_folio,
    .readahead = blkdev_readahead,
    .write_begin = blkdev_write_begin,
    .write_end = blkdev_write_end,
    .invalidate_folio = block_invalidate_folio,
    .release_folio = blkdev_release_folio,
    .direct_IO = blkdev_direct_IO,
    .is_dirty_writeback = buffer_check_dirty_writeback,
};

blk_mode_t file_to_blk_mode(struct file *file)
{
    blk_mode_t mode = 0;

    if (file->f_mode & FMODE_READ)
        mode |= BLK_MODE_READ;
    if (file->f_mode & FMODE_WRITE)
        mode |= BLK_MODE_WRITE;
    if (file->private_data)
        mode |= BLK_MODE_EXCL;
    if (file->f_flags & O_NDELAY)
        mode |= BLK_MODE_NDELAY;
    if ((file->f_flags & O_ACCMODE) == 3)
        mode |= BLK_MODE_WRITE_IOCTL;
    return mode;
}

static int blkdev_open(struct inode *inode, struct file *filp)
{
    // The file itself is the holder of an exclusive open.
    if (filp->f_flags & O_EXCL)
        filp->private_data = filp;
    filp->f_flags |= O_LARGEFILE;
    filp->f_mode |= FMODE_BUF_RASYNC | FMODE_CAN_ODIRECT;

    blk_mode_t mode = file_to_blk_mode(filp);
    struct block_device *bdev = blkdev_get_by_dev(inode->i_rdev, mode, filp->private_data, nullptr);
    if (IS_ERR(bdev))
        return (int)PTR_ERR(bdev);
    if (bdev->bd_queue && blk_queue_flag(bdev->bd_queue, QUEUE_FLAG_NOWAIT))
        filp->f_mode |= FMODE_NOWAIT;
    filp->f_mapping = bdev->bd_inode->i_mapping;
    filp->f_wb_err = errseq_sample(&filp->f_mapping->wb_err);
    return 0;
}

static int blkdev_release(struct inode *inode, struct file *filp)
{
    blkdev_put(I_BDEV(filp->f_mapping->host), filp->private_data);
    return 0;
}

static loff_t blkdev_llseek(struct file *file, loff_t offset, int whence)
{
    struct inode *bd_inode = file->f_mapping->host;
    inode_lock(bd_inode);
    loff_t retval = fixed_size_llseek(file, offset, whence, i_size_read(bd_inode));
    inode_unlock(bd_inode);
    return retval;
}

static ssize_t blkdev_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
    struct block_device *bdev = I_BDEV(iocb->ki_filp->f_mapping->host);
    loff_t size = bdev_nr_bytes(bdev);
    loff_t pos = iocb->ki_pos;
    size_t shorted = 0;
    ssize_t ret = 0;
    size_t count = iov_iter_count(to);

    if (pos + (loff_t)count > size) {
        if (pos >= size)
            return 0;
        size -= pos;
        shorted = count - (size_t)size;
        iov_iter_truncate(to, (size_t)size);
    }
    count = iov_iter_count(to);
    if (!count)
        goto reexpand;

    if (iocb->ki_flags & IOCB_DIRECT) {
        ret = kiocb_write_and_wait(iocb, count);
        if (ret < 0)
            goto reexpand;
        file_accessed(iocb->ki_filp);
        ret = blkdev_direct_IO(iocb, to);
        if (ret > 0) {
            iocb->ki_pos += ret;
            count -= (size_t)ret;
        }
        if (ret != -EIOCBQUEUED)
            iov_iter_revert(to, count - iov_iter_count(to));
        if (ret < 0 || !count)
            goto reexpand;
    }
    {
        ssize_t direct = ret;
        ret = filemap_read(iocb, to, direct);
    }
reexpand:
    if (shorted)
        iov_iter_reexpand(to, iov_iter_count(to) + shorted);
    return ret;
}

static ssize_t blkdev_direct_write(struct kiocb *iocb, struct iov_iter *from)
{
    size_t count = iov_iter_count(from);
    ssize_t written = kiocb_invalidate_pages(iocb, count);
    if (written) {
        // A page that cannot be dropped sends the whole write down the
        // buffered road.
        if (written == -EBUSY)
            return 0;
        return written;
    }
    written = blkdev_direct_IO(iocb, from);
    if (written > 0) {
        kiocb_invalidate_post_direct_write(iocb, (size_t)written);
        iocb->ki_pos += written;
        count -= (size_t)written;
    }
    if (written != -EIOCBQUEUED)
        iov_iter_revert(from, count - iov_iter_count(from));
    return written;
}

static ssize_t blkdev_buffered_write(struct kiocb *iocb, struct iov_iter *from)
{
    return iomap_file_buffered_write(iocb, from, &blkdev_iomap_ops);
}

static ssize_t blkdev_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    struct inode *bd_inode = file->f_mapping->host;
    struct block_device *bdev = I_BDEV(bd_inode);
    loff_t size = bdev_nr_bytes(bdev);
    size_t shorted = 0;
    ssize_t ret;

    // Refused before anything is submitted: the submission entry would
    // only warn about a write to a read-only device.
    if (bdev_read_only(bdev))
        return -EPERM;
    if (IS_SWAPFILE(bd_inode))
        return -ETXTBSY;
    if (!iov_iter_count(from))
        return 0;
    if (iocb->ki_pos >= size)
        return -ENOSPC;
    if ((iocb->ki_flags & (IOCB_NOWAIT | IOCB_DIRECT)) == IOCB_NOWAIT)
        return -EOPNOTSUPP;

    size -= iocb->ki_pos;
    if (iov_iter_count(from) > (size_t)size) {
        shorted = iov_iter_count(from) - (size_t)size;
        iov_iter_truncate(from, (u64)size);
    }

    ret = file_update_time(file);
    if (ret)
        goto reexpand;

    if (iocb->ki_flags & IOCB_DIRECT) {
        ret = blkdev_direct_write(iocb, from);
        if (ret >= 0 && iov_iter_count(from))
            ret = direct_write_fallback(iocb, from, ret, blkdev_buffered_write(iocb, from));
    } else {
        ret = blkdev_buffered_write(iocb, from);
    }

    if (ret > 0 && ((iocb->ki_flags & IOCB_DSYNC) || IS_SYNC(bd_inode))) {
        int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1, (iocb->ki_flags & IOCB_SYNC) ? 0 : 1);
        if (err < 0)
            ret = err;
    }
reexpand:
    if (shorted)
        iov_iter_reexpand(from, iov_iter_count(from) + shorted);
    return ret;
}

static int blkdev_fsync(struct file *filp, loff_t start, loff_t end, int datasync)
{
    struct block_device *bdev = I_BDEV(filp->f_mapping->host);
    int error = file_write_and_wait_range(filp, start, end);
    if (error)
        return error;
    // Not under the inode lock: a flush may take long and needs none.
    error = blkdev_issue_flush(bdev);
    if (error == -EOPNOTSUPP)
        error = 0;
    return error;
}

#define BLKDEV_FALLOC_FL_SUPPORTED \
    (FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_NO_HIDE_STALE | FALLOC_FL_ZERO_RANGE)

static long blkdev_fallocate(struct file *file, int mode, loff_t start, loff_t len)
{
    struct inode *inode = file->f_mapping->host;
    struct block_device *bdev = I_BDEV(inode);
    loff_t end = start + len - 1;
    loff_t isize;
    int error;

    if (mode & ~BLKDEV_FALLOC_FL_SUPPORTED)
        return -EOPNOTSUPP;
    isize = bdev_nr_bytes(bdev);
    if (start >= isize)
        return -EINVAL;
    if (end >= isize) {
        if (mode & FALLOC_FL_KEEP_SIZE) {
            len = isize - start;
            end = start + len - 1;
        } else {
            return -EINVAL;
        }
    }
    if ((start | len) & (bdev_logical_block_size(bdev) - 1))
        return -EINVAL;

    filemap_invalidate_lock(inode->i_mapping);
    // Page-cache refills are excluded while the range is zeroed.
    error = truncate_bdev_range(bdev, file_to_blk_mode(file), start, end);
    if (error)
        goto fail;

    switch (mode) {
    case FALLOC_FL_ZERO_RANGE:
    case FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE:
        error = blkdev_issue_zeroout(bdev, (sector_t)start >> SECTOR_SHIFT, (sector_t)len >> SECTOR_SHIFT,
                                     GFP_KERNEL, BLKDEV_ZERO_NOUNMAP);
        break;
    case FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE:
        error = blkdev_issue_zeroout(bdev, (sector_t)start >> SECTOR_SHIFT, (sector_t)len >> SECTOR_SHIFT,
                                     GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK);
        break;
    case FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE | FALLOC_FL_NO_HIDE_STALE:
        error = blkdev_issue_discard(bdev, (sector_t)start >> SECTOR_SHIFT, (sector_t)len >> SECTOR_SHIFT,
                                     GFP_KERNEL);
        break;
    default:
        error = -EOPNOTSUPP;
    }
fail:
    filemap_invalidate_unlock(inode->i_mapping);
    return error;
}

static int blkdev_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct inode *bd_inode = file->f_mapping->host;
    if (bdev_read_only(I_BDEV(bd_inode)))
        return generic_file_readonly_mmap(file, vma);
    return generic_file_mmap(file, vma);
}

// extern: a namespace-scope const object is otherwise private to this file,
// and the VFS would keep its weak placeholder.
extern const struct file_operations def_blk_fops = {
    .llseek = blkdev_llseek,
    .read_iter = blkdev_read_iter,
    .write_iter = blkdev_write_iter,
    .unlocked_ioctl = blkdev_ioctl,
    .mmap = blkdev_mmap,
    .open = blkdev_open,
    .release = blkdev_release,
    .fsync = blkdev_fsync,
    .splice_read = filemap_splice_read,
    .fallocate = blkdev_fallocate,
};
