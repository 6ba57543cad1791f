// posix_fadvise: access-pattern advice for an open file, and dropping or
// reading ahead its cached pages on request.
#include <norix/pagemap.h>
#include <norix/readahead.h>
#include <norix/writeback.h>
#include <norix/swap.h>

#define POSIX_FADV_NORMAL 0
#define POSIX_FADV_RANDOM 1
#define POSIX_FADV_SEQUENTIAL 2
#define POSIX_FADV_WILLNEED 3
#define POSIX_FADV_DONTNEED 4
#define POSIX_FADV_NOREUSE 5
#define FMODE_NOREUSE 0x800000u
#define S_IFIFO 0010000

int generic_fadvise(struct file *file, loff_t offset, loff_t len, int advice)
{
    struct inode *inode = file_inode(file);
    struct address_space *mapping = file->f_mapping;
    struct backing_dev_info *bdi;
    loff_t endbyte;
    pgoff_t start_index, end_index;
    unsigned long nrpages;

    if ((inode->i_mode & S_IFMT) == S_IFIFO)
        return -ESPIPE;
    if (!mapping || len < 0)
        return -EINVAL;

    bdi = inode_to_bdi(mapping->host);
    // Memory-backed files have nothing to read ahead or write back.
    if (bdi == &noop_backing_dev_info) {
        if (advice >= POSIX_FADV_NORMAL && advice <= POSIX_FADV_NOREUSE)
            return 0;
        return -EINVAL;
    }

    endbyte = (loff_t)((unsigned long long)offset + (unsigned long long)len);
    if (!len || (unsigned long long)endbyte < (unsigned long long)len)
        endbyte = 0x7fffffffffffffffLL;
    else
        endbyte--; // inclusive

    switch (advice) {
    case POSIX_FADV_NORMAL:
        file->f_ra.ra_pages = (unsigned int)bdi->ra_pages;
        spin_lock(&file->f_lock);
        file->f_mode &= ~(FMODE_RANDOM | FMODE_NOREUSE);
        spin_unlock(&file->f_lock);
        break;
    case POSIX_FADV_RANDOM:
        spin_lock(&file->f_lock);
        file->f_mode |= FMODE_RANDOM;
        spin_unlock(&file->f_lock);
        break;
    case POSIX_FADV_SEQUENTIAL:
        file->f_ra.ra_pages = (unsigned int)bdi->ra_pages * 2;
        spin_lock(&file->f_lock);
        file->f_mode &= ~FMODE_RANDOM;
        spin_unlock(&file->f_lock);
        break;
    case POSIX_FADV_WILLNEED: {
        start_index = (pgoff_t)(offset >> PAGE_SHIFT);
        end_index = (pgoff_t)(endbyte >> PAGE_SHIFT);
        nrpages = end_index - start_index + 1;
        if (!nrpages)
            nrpages = ~0UL;
        DEFINE_READAHEAD(ractl, file, &file->f_ra, mapping, start_index);
        force_page_cache_ra(&ractl, nrpages);
        break;
    }
    case POSIX_FADV_NOREUSE:
        spin_lock(&file->f_lock);
        file->f_mode |= FMODE_NOREUSE;
        spin_unlock(&file->f_lock);
        break;
    case POSIX_FADV_DONTNEED:
        __filemap_fdatawrite_range(mapping, offset, endbyte, WB_SYNC_NONE);
        // Only whole pages are dropped: a partial last page is kept unless
        // it ends the file.
        start_index = (pgoff_t)((offset + (PAGE_SIZE - 1)) >> PAGE_SHIFT);
        end_index = (pgoff_t)(endbyte >> PAGE_SHIFT);
        if ((endbyte & ~PAGE_MASK) != ~PAGE_MASK && endbyte != inode->i_size - 1) {
            if (end_index == 0)
                break;
            end_index--;
        }
        if (end_index >= start_index) {
            unsigned long nr_failed = 0;
            // Freshly used folios sit in this CPU's batches.
            lru_add_drain();
            mapping_try_invalidate(mapping, start_index, end_index, &nr_failed);
            if (nr_failed) {
                lru_add_drain_all();
                invalidate_mapping_pages(mapping, start_index, end_index);
            }
        }
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

int vfs_fadvise(struct file *file, loff_t offset, loff_t len, int advice)
{
    return generic_fadvise(file, offset, len, advice);
}
