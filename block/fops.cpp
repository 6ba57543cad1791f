// Block device files: opening a device node, buffered reads through the
// device's page cache (buffer heads map block n of the file to block n of
// the device), seeking and mapping.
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
#include "disk_internal.h"
#include <norix/blk-ioctl.h>

static int blkdev_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
    bh->b_bdev = I_BDEV(inode);
    bh->b_blocknr = iblock;
    set_buffer_mapped(bh);
    return 0;
}

static int blkdev_read_folio(struct file *file, struct folio *folio)
{
    return block_read_full_folio(folio, blkdev_get_block);
}

static void blkdev_readahead(struct readahead_control *rac) { mpage_readahead(rac, blkdev_get_block); }

const struct address_space_operations def_blk_aops = {
    .read_folio = blkdev_read_folio,
    .dirty_folio = block_dirty_folio,
    .readahead = blkdev_readahead,
    .invalidate_folio = block_invalidate_folio,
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
        // Direct I/O comes with the block write road.
        ret = -EOPNOTSUPP;
        goto reexpand;
    }
    ret = filemap_read(iocb, to, 0);
reexpand:
    if (shorted)
        iov_iter_reexpand(to, iov_iter_count(to) + shorted);
    return ret;
}

static ssize_t blkdev_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    struct block_device *bdev = I_BDEV(iocb->ki_filp->f_mapping->host);
    if (bdev_read_only(bdev))
        return -EPERM;
    // Writes to block devices come with the block write road.
    return -EOPNOTSUPP;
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
    .splice_read = filemap_splice_read,
};
