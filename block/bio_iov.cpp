// Filling a bio with the pages of an iterator for direct I/O: user pages
// are pinned (the bio is flagged so that completion unpins them), kernel
// pages are added as they are.
#include <norix/bio.h>
#include <norix/blkdev.h>
#include <norix/uio.h>
#include <norix/gup.h>

namespace {

void release_extracted(struct iov_iter *iter, struct page **pages, unsigned int from, unsigned int to)
{
    if (!iov_iter_extract_will_pin(iter))
        return;
    for (unsigned int k = from; k < to; k++)
        unpin_user_page(pages[k]);
}

} // namespace

int bio_iov_iter_get_pages(struct bio *bio, struct iov_iter *iter)
{
    constexpr unsigned int BATCH = 16;
    struct page *batch[BATCH];
    int ret = 0;

    if (iov_iter_extract_will_pin(iter))
        bio_set_flag(bio, BIO_PAGE_PINNED);
    while (iov_iter_count(iter) && bio->bi_vcnt < bio->bi_max_vecs) {
        struct page **pages = batch;
        unsigned int room = min((unsigned int)(bio->bi_max_vecs - bio->bi_vcnt), BATCH);
        size_t offset;
        ssize_t size = iov_iter_extract_pages(iter, &pages, UINT_MAX - bio->bi_iter.bi_size, room, 0, &offset);
        if (size <= 0) {
            ret = size ? (int)size : -EFAULT;
            break;
        }
        size_t left = (size_t)size;
        unsigned int npages = (unsigned int)DIV_ROUND_UP(offset + left, PAGE_SIZE);
        unsigned int k = 0;
        for (; k < npages && left; k++) {
            unsigned int len = (unsigned int)min(left, PAGE_SIZE - offset);
            if (bio_add_page(bio, pages[k], len, (unsigned int)offset) != (int)len) {
                // The bio is full: hand back what did not fit.
                iov_iter_revert(iter, left);
                release_extracted(iter, pages, k, npages);
                return bio->bi_iter.bi_size ? 0 : -EINVAL;
            }
            left -= len;
            offset = 0;
        }
    }
    // A bio must end on a logical block: trim back what overhangs.
    unsigned int lbs = queue_logical_block_size(bdev_get_queue(bio->bi_bdev));
    unsigned int trim = bio->bi_iter.bi_size & (lbs - 1);
    if (!ret && trim) {
        iov_iter_revert(iter, trim);
        bio_trim(bio, 0, (bio->bi_iter.bi_size - trim) >> SECTOR_SHIFT);
    }
    if (ret && bio->bi_iter.bi_size)
        ret = 0;
    return ret;
}
