// Page-cache operations of files that live only in memory, the generic
// fsync, the addressability check, the inode change counter as queried by
// file systems, and two refusing stubs.
#include <norix/libfs.h>
#include "internal.h"
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/highmem.h>
#include <norix/mm.h>

static inline size_t offset_in_folio(const struct folio *folio, loff_t pos)
{
    return (size_t)pos & (folio_size(folio) - 1);
}

int simple_read_folio(struct file *file, struct folio *folio)
{
    // Never written: reads as zeros.
    folio_zero_range(folio, 0, folio_size(folio));
    flush_dcache_folio(folio);
    SetPageUptodate(&folio->page);
    folio_unlock(folio);
    return 0;
}

int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                       struct page **pagep, void **fsdata)
{
    struct folio *folio = __filemap_get_folio(mapping, (pgoff_t)(pos / PAGE_SIZE), FGF_WRITE_BEGIN,
                                              mapping_gfp_mask(mapping));
    if (IS_ERR(folio))
        return (int)PTR_ERR(folio);
    *pagep = &folio->page;

    if (!PageUptodate(&folio->page) && len != folio_size(folio)) {
        size_t from = offset_in_folio(folio, pos);
        size_t to = from + len;
        if (from)
            folio_zero_range(folio, 0, from);
        if (to < folio_size(folio))
            folio_zero_range(folio, to, folio_size(folio) - to);
    }
    return 0;
}

int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                     struct page *page, void *fsdata)
{
    struct folio *folio = page_folio(page);
    struct inode *inode = folio->mapping->host;
    loff_t last_pos = pos + copied;

    if (!PageUptodate(&folio->page)) {
        if (copied < len) {
            size_t from = offset_in_folio(folio, pos + copied);
            folio_zero_range(folio, from, len - copied);
        }
        SetPageUptodate(&folio->page);
    }
    // The caller holds the inode lock.
    if (last_pos > inode->i_size)
        i_size_write(inode, last_pos);
    folio_mark_dirty(folio);
    folio_unlock(folio);
    folio_put(folio);
    return (int)copied;
}

const struct address_space_operations ram_aops = {
    .read_folio = simple_read_folio,
    .dirty_folio = noop_dirty_folio,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

int __generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
    struct inode *inode = file->f_mapping->host;
    int err;
    int ret;

    err = file_write_and_wait_range(file, start, end);
    if (err)
        return err;

    inode_lock(inode);
    // No buffer heads exist: a mapping has no associated buffers to write.
    ret = 0;
    if (inode->i_state & I_DIRTY_ALL) {
        if (!datasync || (inode->i_state & I_DIRTY_DATASYNC))
            ret = write_inode_now(inode, 1);
    }
    inode_unlock(inode);
    err = file_check_and_advance_wb_err(file);
    if (ret == 0)
        ret = err;
    return ret;
}

int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
    // No block device can hold a volatile write cache to flush yet.
    return __generic_file_fsync(file, start, end, datasync);
}

int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks)
{
    if (unlikely(num_blocks == 0))
        return 0;
    if ((blocksize_bits < 9) || (blocksize_bits > PAGE_SHIFT))
        return -EINVAL;

    u64 last_fs_block = num_blocks - 1;
    u64 last_fs_page = last_fs_block >> (PAGE_SHIFT - blocksize_bits);
    // 512-byte sector numbers are 64 bits; page indexes 32.
    if ((last_fs_block > (~0ULL >> (blocksize_bits - 9))) || (last_fs_page > 0xFFFFFFFFULL))
        return -EFBIG;
    return 0;
}

// After a direct write fell back to buffered I/O for the rest: the
// buffered part is written out and dropped from the cache, so that the
// file reads the same both ways.
ssize_t direct_write_fallback(struct kiocb *iocb, struct iov_iter *iter, ssize_t direct_written,
                              ssize_t buffered_written)
{
    struct address_space *mapping = iocb->ki_filp->f_mapping;
    loff_t pos = iocb->ki_pos - buffered_written;
    loff_t end = iocb->ki_pos - 1;
    int err;

    if (unlikely(buffered_written < 0)) {
        if (direct_written)
            return direct_written;
        return buffered_written;
    }
    err = filemap_write_and_wait_range(mapping, pos, end);
    if (err < 0) {
        iocb->ki_pos -= buffered_written;
        if (direct_written)
            return direct_written;
        return err;
    }
    invalidate_mapping_pages(mapping, (pgoff_t)(pos >> PAGE_SHIFT), (pgoff_t)(end >> PAGE_SHIFT));
    return direct_written + buffered_written;
}

ssize_t noop_direct_IO(struct kiocb *iocb, struct iov_iter *iter) { return -EINVAL; }

int simple_nosetlease(struct file *file, int arg, struct file_lock **flp, void **priv) { return -EINVAL; }

// Bit 0 of i_version: somebody has seen the current value, so the next
// change must be counted.
static constexpr u64 IVERSION_QUERIED = 1;

u64 inode_query_iversion(struct inode *inode)
{
    u64 cur = (u64)atomic64_read(&inode->i_version);
    u64 n;
    do {
        if (cur & IVERSION_QUERIED) {
            smp_mb();
            break;
        }
        n = cur | IVERSION_QUERIED;
    } while (!atomic64_try_cmpxchg(&inode->i_version, (s64 *)&cur, (s64)n));
    return cur >> 1;
}
