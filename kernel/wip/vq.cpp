// Placeholders for calls the scheduler and I/O-priority code makes into
// work that has not landed yet. Each is weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/blkdev.h>

// Request statistics (the block statistics code): until it lands, turning
// accounting on only asks blk-mq to record issue times.
__weak void blk_stat_enable_accounting(struct request_queue *q) { blk_queue_flag_set(QUEUE_FLAG_STATS, q); }

// Request statistics: accounting off again.
__weak void blk_stat_disable_accounting(struct request_queue *q) { blk_queue_flag_clear(QUEUE_FLAG_STATS, q); }

#include <norix/gup.h>
#include <norix/mm.h>
#include <norix/slab.h>
#include <norix/uio.h>

// Page extraction from an iterator (the iterator code): until it lands,
// pins the pages under the current segment of a user-backed iterator and
// advances past them; other iterators are refused.
__weak ssize_t iov_iter_extract_pages(struct iov_iter *i, struct page ***pages, size_t maxsize,
                                      unsigned int maxpages, unsigned int extraction_flags, size_t *offset0)
{
    if (!user_backed_iter(i) || !i->count)
        return -EFAULT;
    const struct iovec *iov = iter_iov(i);
    while (i->iov_offset == iov->iov_len) {
        iov++;
        i->__iov = iov;
        i->nr_segs--;
        i->iov_offset = 0;
    }
    unsigned long addr = reinterpret_cast<unsigned long>(iov->iov_base) + i->iov_offset;
    size_t len = iov->iov_len - i->iov_offset;
    if (len > i->count)
        len = i->count;
    if (len > maxsize)
        len = maxsize;
    size_t offset = addr & ~PAGE_MASK;
    unsigned int nr = (offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (nr > maxpages) {
        nr = maxpages;
        len = nr * PAGE_SIZE - offset;
    }
    if (!*pages) {
        *pages = static_cast<struct page **>(kmalloc_array(nr, sizeof(struct page *), GFP_KERNEL));
        if (!*pages)
            return -ENOMEM;
    }
    unsigned int gup_flags = iov_iter_rw(i) == ITER_DEST ? FOLL_WRITE : 0;
    int got = pin_user_pages_fast(addr & PAGE_MASK, nr, gup_flags, *pages);
    if (got <= 0)
        return got ? got : -EFAULT;
    if (static_cast<unsigned int>(got) < nr)
        len = got * PAGE_SIZE - offset;
    *offset0 = offset;
    iov_iter_advance(i, len);
    return len;
}
