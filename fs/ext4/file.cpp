// Regular files: reads through the page cache, seeking and mapping.
#include "ext4.h"
#include "mballoc.h"
#include <norix/file.h>
#include <norix/pagemap.h>
#include <norix/splice.h>
#include <norix/mm.h>
#include <norix/uio.h>
#include <norix/iomap.h>
#include <norix/fcntl.h>

static bool ext4_forced_shutdown(struct super_block *sb)
{
    return test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(sb)->s_ext4_flags);
}

unsigned int ext4_dio_alignment(struct inode *inode)
{
    // Journalled and inline data live in the journal and the inode: only
    // the page cache sees them whole.
    if (ext4_has_inline_data(inode) || (EXT4_I(inode)->i_flags & (1u << EXT4_INODE_JOURNAL_DATA)) ||
        (EXT4_SB(inode->i_sb)->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_JOURNAL_DATA)
        return 0;
    if (inode->i_flags & S_ENCRYPTED)
        return inode->i_sb->s_blocksize;
    return 1; // the device's own rules
}

static bool ext4_should_use_dio(struct kiocb *iocb, struct iov_iter *iter)
{
    unsigned int align = ext4_dio_alignment(file_inode(iocb->ki_filp));
    if (align == 0)
        return false;
    if (align == 1)
        return true;
    return IS_ALIGNED(iocb->ki_pos | (loff_t)iov_iter_alignment(iter), (loff_t)align);
}

static ssize_t ext4_dio_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
    struct inode *inode = file_inode(iocb->ki_filp);
    if (iocb->ki_flags & IOCB_NOWAIT) {
        if (!down_read_trylock(&inode->i_rwsem))
            return -EAGAIN;
    } else {
        inode_lock_shared(inode);
    }
    if (!ext4_should_use_dio(iocb, to)) {
        inode_unlock_shared(inode);
        iocb->ki_flags &= ~IOCB_DIRECT;
        return generic_file_read_iter(iocb, to);
    }
    ssize_t ret = iomap_dio_rw(iocb, to, &ext4_iomap_ops, nullptr, 0, nullptr, 0);
    inode_unlock_shared(inode);
    file_accessed(iocb->ki_filp);
    return ret;
}

static ssize_t ext4_file_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
    struct inode *inode = file_inode(iocb->ki_filp);
    if (unlikely(ext4_forced_shutdown(inode->i_sb)))
        return -EIO;
    if (!iov_iter_count(to))
        return 0;
    if (iocb->ki_flags & IOCB_DIRECT)
        return ext4_dio_read_iter(iocb, to);
    return generic_file_read_iter(iocb, to);
}

static ssize_t ext4_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                     unsigned int flags)
{
    if (unlikely(ext4_forced_shutdown(file_inode(in)->i_sb)))
        return -EIO;
    return filemap_splice_read(in, ppos, pipe, len, flags);
}

static const struct vm_operations_struct ext4_file_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
};

static int ext4_file_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct inode *inode = file->f_mapping->host;
    if (unlikely(ext4_forced_shutdown(inode->i_sb)))
        return -EIO;
    if (vma->vm_flags & VM_SYNC)
        return -EOPNOTSUPP;
    file_accessed(file);
    vma->vm_ops = &ext4_file_vm_ops;
    return 0;
}

static int ext4_file_open(struct inode *inode, struct file *filp)
{
    if (unlikely(ext4_forced_shutdown(inode->i_sb)))
        return -EIO;
    // The last-mounted directory is recorded only on read-write mounts.
    if (inode->i_flags & (S_ENCRYPTED | S_VERITY))
        return -EOPNOTSUPP;
    filp->f_mode |= FMODE_NOWAIT | FMODE_BUF_RASYNC | FMODE_DIO_PARALLEL_WRITE;
    return generic_file_open(inode, filp);
}

static int ext4_release_file(struct inode *inode, struct file *filp) { return 0; }

static loff_t ext4_llseek(struct file *file, loff_t offset, int whence)
{
    struct inode *inode = file->f_mapping->host;
    loff_t maxbytes = ext4_test_inode_flag(inode, EXT4_INODE_EXTENTS) ? inode->i_sb->s_maxbytes
                                                                      : EXT4_SB(inode->i_sb)->s_bitmap_maxbytes;
    if (whence == SEEK_DATA || whence == SEEK_HOLE) {
        inode_lock_shared(inode);
        offset = whence == SEEK_DATA ? iomap_seek_data(inode, offset, &ext4_iomap_report_ops)
                                     : iomap_seek_hole(inode, offset, &ext4_iomap_report_ops);
        inode_unlock_shared(inode);
        if (offset < 0)
            return offset;
        return vfs_setpos(file, offset, maxbytes);
    }
    return generic_file_llseek_size(file, offset, whence, maxbytes, i_size_read(inode));
}

const struct file_operations ext4_file_operations = {
    .llseek = ext4_llseek,
    .read_iter = ext4_file_read_iter,
    .unlocked_ioctl = ext4_ioctl,
    .mmap = ext4_file_mmap,
    .open = ext4_file_open,
    .release = ext4_release_file,
    .splice_read = ext4_file_splice_read,
};
