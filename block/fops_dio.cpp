// Direct I/O on block device files: the caller's pages go to the device
// without passing the page cache. Requests of up to 256 pages from a
// waiting caller use one bio on the stack; larger or asynchronous ones
// use a chain of bios that completes a shared header.
#include <norix/blkdev.h>
#include <norix/bio.h>
#include <norix/file.h>
#include <norix/sched.h>
#include <norix/slab.h>
#include <norix/err.h>
#include "fops_internal.h"

namespace {

constexpr unsigned int DIO_INLINE_BIO_VECS = 4;

blk_opf_t dio_bio_write_op(struct kiocb *iocb)
{
    blk_opf_t opf = REQ_OP_WRITE | REQ_SYNC | REQ_IDLE;
    // A data-synchronous write needs no flush afterwards if it is FUA.
    if ((iocb->ki_flags & IOCB_DSYNC) && !(iocb->ki_flags & IOCB_SYNC))
        opf |= REQ_FUA;
    return opf;
}

bool blkdev_dio_unaligned(struct block_device *bdev, loff_t pos, struct iov_iter *iter)
{
    struct request_queue *q = bdev_get_queue(bdev);
    unsigned int lbs = q ? queue_logical_block_size(q) : 512;
    return (pos & (lbs - 1)) || !iov_iter_is_aligned(iter, queue_dma_alignment(q), lbs - 1);
}

void dio_release_pages(struct bio *bio, bool mark_dirty)
{
    if (bio_flagged(bio, BIO_PAGE_PINNED))
        __bio_release_pages(bio, mark_dirty);
}

void task_account_write(size_t bytes) { current->ioac.write_bytes += bytes; }

ssize_t __blkdev_direct_IO_simple(struct kiocb *iocb, struct iov_iter *iter, struct block_device *bdev,
                                  unsigned int nr_pages)
{
    struct bio_vec inline_vecs[DIO_INLINE_BIO_VECS], *vecs;
    loff_t pos = iocb->ki_pos;
    bool should_dirty = false;
    struct bio bio;
    ssize_t ret;

    if (blkdev_dio_unaligned(bdev, pos, iter))
        return -EINVAL;
    if (nr_pages <= DIO_INLINE_BIO_VECS) {
        vecs = inline_vecs;
    } else {
        vecs = static_cast<struct bio_vec *>(kmalloc_array(nr_pages, sizeof(struct bio_vec), GFP_KERNEL));
        if (!vecs)
            return -ENOMEM;
    }
    if (iov_iter_rw(iter) == ITER_DEST) {
        bio_init(&bio, bdev, vecs, (unsigned short)nr_pages, REQ_OP_READ);
        if (user_backed_iter(iter))
            should_dirty = true;
    } else {
        bio_init(&bio, bdev, vecs, (unsigned short)nr_pages, dio_bio_write_op(iocb));
    }
    bio.bi_iter.bi_sector = (sector_t)(pos >> SECTOR_SHIFT);
    bio.bi_ioprio = iocb->ki_ioprio;

    ret = bio_iov_iter_get_pages(&bio, iter);
    if (unlikely(ret))
        goto out;
    ret = bio.bi_iter.bi_size;
    if (iov_iter_rw(iter) == ITER_SOURCE)
        task_account_write((size_t)ret);
    if (iocb->ki_flags & IOCB_NOWAIT)
        bio.bi_opf |= REQ_NOWAIT;

    submit_bio_wait(&bio);
    dio_release_pages(&bio, should_dirty);
    if (unlikely(bio.bi_status))
        ret = blk_status_to_errno(bio.bi_status);
out:
    if (vecs != inline_vecs)
        kfree(vecs);
    bio_uninit(&bio);
    return ret;
}

// Shared by every bio of a multi-bio request.
struct blkdev_dio {
    struct kiocb *iocb;
    struct task_struct *waiter;
    size_t size;
    atomic_t ref;
    blk_status_t status;
    bool is_sync;
    bool should_dirty;
};

void blkdev_dio_complete(struct blkdev_dio *dio)
{
    if (dio->is_sync) {
        struct task_struct *waiter = dio->waiter;
        WRITE_ONCE(dio->waiter, nullptr);
        wake_up_process(waiter);
        return;
    }
    struct kiocb *iocb = dio->iocb;
    ssize_t ret;
    if (likely(!dio->status)) {
        ret = (ssize_t)dio->size;
        iocb->ki_pos += ret;
    } else {
        ret = blk_status_to_errno(dio->status);
    }
    iocb->ki_complete(iocb, ret);
    kfree(dio);
}

void blkdev_bio_end_io(struct bio *bio)
{
    auto *dio = static_cast<struct blkdev_dio *>(bio->bi_private);
    bool should_dirty = dio->should_dirty;

    // The first error of any bio is the request's.
    if (bio->bi_status && !dio->status)
        dio->status = bio->bi_status;
    if (atomic_dec_and_test(&dio->ref))
        blkdev_dio_complete(dio);
    if (should_dirty) {
        bio_check_pages_dirty(bio);
    } else {
        dio_release_pages(bio, false);
        bio_put(bio);
    }
}

ssize_t __blkdev_direct_IO(struct kiocb *iocb, struct iov_iter *iter, struct block_device *bdev,
                           unsigned int nr_pages)
{
    bool is_read = iov_iter_rw(iter) == ITER_DEST;
    blk_opf_t opf = is_read ? REQ_OP_READ : dio_bio_write_op(iocb);
    loff_t pos = iocb->ki_pos;
    struct blk_plug plug;
    int ret = 0;

    if (blkdev_dio_unaligned(bdev, pos, iter))
        return -EINVAL;
    auto *dio = static_cast<struct blkdev_dio *>(kzalloc(sizeof(struct blkdev_dio), GFP_KERNEL));
    if (!dio)
        return -ENOMEM;
    // One count for the submitter, dropped after the last submission, so
    // that early completions cannot finish the request half-built.
    atomic_set(&dio->ref, 1);
    dio->is_sync = is_sync_kiocb(iocb);
    if (dio->is_sync)
        dio->waiter = current;
    else
        dio->iocb = iocb;
    dio->should_dirty = is_read && user_backed_iter(iter);

    struct bio *bio = bio_alloc(bdev, (unsigned short)nr_pages, opf, GFP_KERNEL);
    blk_start_plug(&plug);
    for (;;) {
        bio->bi_iter.bi_sector = (sector_t)(pos >> SECTOR_SHIFT);
        bio->bi_private = dio;
        bio->bi_end_io = blkdev_bio_end_io;
        bio->bi_ioprio = iocb->ki_ioprio;

        ret = bio_iov_iter_get_pages(bio, iter);
        if (unlikely(ret)) {
            bio->bi_status = BLK_STS_IOERR;
            atomic_inc(&dio->ref);
            bio_endio(bio);
            break;
        }
        if (iocb->ki_flags & IOCB_NOWAIT) {
            // Errors of several bios could not be told apart: a request
            // that needs more than one is retried from a blocking context.
            if (iov_iter_count(iter)) {
                dio_release_pages(bio, false);
                bio_put(bio);
                ret = -EAGAIN;
                break;
            }
            bio->bi_opf |= REQ_NOWAIT;
        }
        if (is_read) {
            if (dio->should_dirty)
                bio_set_pages_dirty(bio);
        } else {
            task_account_write(bio->bi_iter.bi_size);
        }
        dio->size += bio->bi_iter.bi_size;
        pos += bio->bi_iter.bi_size;

        nr_pages = (unsigned int)iov_iter_npages(iter, BIO_MAX_VECS);
        atomic_inc(&dio->ref);
        submit_bio(bio);
        if (!nr_pages)
            break;
        bio = bio_alloc(bdev, (unsigned short)nr_pages, opf, GFP_KERNEL);
    }
    blk_finish_plug(&plug);

    bool last = atomic_dec_and_test(&dio->ref);
    if (!dio->is_sync) {
        if (last)
            blkdev_dio_complete(dio);
        return -EIOCBQUEUED;
    }
    if (!last) {
        for (;;) {
            set_current_state(TASK_UNINTERRUPTIBLE);
            if (!READ_ONCE(dio->waiter))
                break;
            io_schedule();
        }
        __set_current_state(TASK_RUNNING);
    }
    ssize_t result = ret ? ret : dio->status ? blk_status_to_errno(dio->status) : (ssize_t)dio->size;
    kfree(dio);
    return result;
}

} // namespace

ssize_t blkdev_direct_IO(struct kiocb *iocb, struct iov_iter *iter)
{
    struct block_device *bdev = I_BDEV(iocb->ki_filp->f_mapping->host);
    if (!iov_iter_count(iter))
        return 0;
    unsigned int nr_pages = (unsigned int)iov_iter_npages(iter, BIO_MAX_VECS + 1);
    if (likely(nr_pages <= BIO_MAX_VECS)) {
        if (is_sync_kiocb(iocb))
            return __blkdev_direct_IO_simple(iocb, iter, bdev, nr_pages);
    } else {
        nr_pages = BIO_MAX_VECS;
    }
    return __blkdev_direct_IO(iocb, iter, bdev, nr_pages);
}
