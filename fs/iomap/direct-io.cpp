// Direct I/O through iomap: the file range is walked mapping by mapping,
// and every mapped run becomes bios built straight from the caller's pages;
// holes and unwritten runs read as zeroes without I/O. One request is one
// struct iomap_dio, shared by its bios through a reference count: whoever
// drops the last reference completes it (the submitter, the last bio, or
// the submitter after sleeping for the bios of a waited request).
//
// Only reads are done here; a write returns -ENOTBLK, which the file
// systems' write paths take as "do it buffered".
#include <norix/iomap.h>
#include <norix/fs.h>
#include <norix/file.h>
#include <norix/pagemap.h>
#include <norix/uio.h>
#include <norix/bio.h>
#include <norix/blkdev.h>
#include <norix/sched.h>
#include <norix/slab.h>
#include <norix/err.h>
#include <norix/bug.h>
#include <norix/ratelimit.h>
#include <norix/wait_bit.h>

// State bits of iomap_dio::flags (the low ones are those end_io receives).
#define IOMAP_DIO_CALLER_COMP (1u << 26)
#define IOMAP_DIO_INLINE_COMP (1u << 27)
#define IOMAP_DIO_WRITE_THROUGH (1u << 28)
#define IOMAP_DIO_NEED_SYNC (1u << 29)
#define IOMAP_DIO_WRITE (1u << 30)
#define IOMAP_DIO_DIRTY (1u << 31)

struct iomap_dio {
    struct kiocb *iocb;
    const struct iomap_dio_ops *dops;
    loff_t i_size; // sampled at submission: reads end here
    loff_t size;   // bytes submitted or copied so far
    atomic_t ref;  // the submitter's, plus one per bio in flight
    unsigned flags;
    int error; // the first error; set once
    size_t done_before;
    bool wait_for_completion;
    struct {
        struct iov_iter *iter;
        struct task_struct *waiter; // cleared by the last bio of a waited request
    } submit;
};

static void iomap_dio_set_error(struct iomap_dio *dio, int error) { cmpxchg(&dio->error, 0, error); }

// i_dio_count lets truncation and block moves wait for direct I/O in flight.
static void inode_dio_begin(struct inode *inode) { atomic_inc(&inode->i_dio_count); }

static void inode_dio_end(struct inode *inode)
{
    if (atomic_dec_and_test(&inode->i_dio_count))
        wake_up_bit(&inode->i_state, __I_DIO_WAKEUP);
}

ssize_t iomap_dio_complete(struct iomap_dio *dio)
{
    struct kiocb *iocb = dio->iocb;
    ssize_t ret = dio->error;

    if (dio->dops && dio->dops->end_io)
        ret = dio->dops->end_io(iocb, dio->size, (int)ret, dio->flags);
    if (likely(!ret)) {
        ret = dio->size;
        // A read that crossed the end of file reports only the bytes below it.
        if (!(dio->flags & IOMAP_DIO_WRITE) && iocb->ki_pos + ret > dio->i_size)
            ret = dio->i_size - iocb->ki_pos;
    }
    inode_dio_end(file_inode(iocb->ki_filp));
    if (ret > 0) {
        iocb->ki_pos += ret;
        ret += (ssize_t)dio->done_before;
    }
    kfree(dio);
    return ret;
}

void iomap_dio_bio_end_io(struct bio *bio)
{
    auto *dio = static_cast<struct iomap_dio *>(bio->bi_private);

    if (bio->bi_status)
        iomap_dio_set_error(dio, blk_status_to_errno(bio->bi_status));
    // The dio may be freed once the reference is dropped: release the bio
    // with what is read of it before.
    bool dirty_pages = dio->flags & IOMAP_DIO_DIRTY;
    if (atomic_dec_and_test(&dio->ref)) {
        if (dio->wait_for_completion) {
            struct task_struct *waiter = dio->submit.waiter;
            WRITE_ONCE(dio->submit.waiter, nullptr);
            wake_up_process(waiter);
        } else {
            // Only reads get here: they may complete in the bio's context.
            struct kiocb *iocb = dio->iocb;
            WRITE_ONCE(iocb->private_, nullptr);
            iocb->ki_complete(iocb, iomap_dio_complete(dio));
        }
    }
    if (dirty_pages) {
        bio_check_pages_dirty(bio);
    } else {
        if (bio_flagged(bio, BIO_PAGE_PINNED))
            __bio_release_pages(bio, false);
        bio_put(bio);
    }
}

static void iomap_dio_submit_bio(const struct iomap_iter *iter, struct iomap_dio *dio, struct bio *bio, loff_t pos)
{
    struct kiocb *iocb = dio->iocb;
    atomic_inc(&dio->ref);
    // Only a single-bio request stays polled (the flag is cleared otherwise).
    if ((iocb->ki_flags & IOCB_HIPRI) && !dio->wait_for_completion) {
        bio->bi_opf |= REQ_POLLED;
        if (iocb->ki_flags & IOCB_NOWAIT)
            bio->bi_opf |= REQ_NOWAIT;
        WRITE_ONCE(iocb->private_, bio);
    }
    if (dio->dops && dio->dops->submit_io)
        dio->dops->submit_io(iter, bio, pos);
    else
        submit_bio(bio);
}

static struct bio *iomap_dio_alloc_bio(const struct iomap_iter *iter, struct iomap_dio *dio, unsigned short nr_vecs,
                                       blk_opf_t opf)
{
    if (dio->dops && dio->dops->bio_set)
        return bio_alloc_bioset(iter->iomap.bdev, nr_vecs, opf, GFP_KERNEL, dio->dops->bio_set);
    return bio_alloc(iter->iomap.bdev, nr_vecs, opf, GFP_KERNEL);
}

static bool iomap_dio_misaligned(const struct iomap_iter *iter, struct iomap_dio *dio, u64 length)
{
    struct block_device *bdev = iter->iomap.bdev;
    struct request_queue *q = bdev ? bdev_get_queue(bdev) : nullptr;
    unsigned lbs = q ? bdev_logical_block_size(bdev) : 512;
    if (!lbs)
        lbs = 512;
    return ((u64)iter->pos | length) & (lbs - 1) ||
           !iov_iter_is_aligned(dio->submit.iter, queue_dma_alignment(q), lbs - 1);
}

static s64 iomap_dio_bio_iter(const struct iomap_iter *iter, struct iomap_dio *dio)
{
    const u64 length = iomap_length(iter);
    loff_t pos = iter->pos;
    struct iov_iter *buf = dio->submit.iter;
    s64 submitted = 0;
    int ret = 0;

    if (iomap_dio_misaligned(iter, dio, length))
        return -EINVAL;
    if (iter->iomap.flags & IOMAP_F_SHARED)
        dio->flags |= IOMAP_DIO_COW;

    size_t orig_count = iov_iter_count(buf);
    iov_iter_truncate(buf, length);
    if (!iov_iter_count(buf)) {
        iov_iter_reexpand(buf, orig_count);
        return 0;
    }
    if (!(dio->flags & (IOMAP_DIO_INLINE_COMP | IOMAP_DIO_CALLER_COMP)))
        dio->iocb->ki_flags &= ~IOCB_HIPRI;

    int nr_pages = iov_iter_npages(buf, BIO_MAX_VECS);
    do {
        if (dio->error) {
            // Another bio failed: stop here and give back this step's bytes.
            iov_iter_revert(buf, (size_t)submitted);
            iov_iter_reexpand(buf, orig_count);
            return 0;
        }
        struct bio *bio = iomap_dio_alloc_bio(iter, dio, (unsigned short)nr_pages, REQ_OP_READ);
        bio->bi_iter.bi_sector = iomap_sector(&iter->iomap, pos);
        bio->bi_ioprio = dio->iocb->ki_ioprio;
        bio->bi_private = dio;
        bio->bi_end_io = iomap_dio_bio_end_io;

        ret = bio_iov_iter_get_pages(bio, buf);
        if (unlikely(ret)) {
            // The pages of a partial extraction are the bio's: release both.
            if (bio_flagged(bio, BIO_PAGE_PINNED))
                __bio_release_pages(bio, false);
            bio_put(bio);
            break;
        }
        size_t n = bio->bi_iter.bi_size;
        if (dio->flags & IOMAP_DIO_DIRTY)
            bio_set_pages_dirty(bio);
        dio->size += (loff_t)n;
        submitted += (s64)n;

        nr_pages = iov_iter_npages(buf, BIO_MAX_VECS);
        if (nr_pages)
            dio->iocb->ki_flags &= ~IOCB_HIPRI;
        iomap_dio_submit_bio(iter, dio, bio, pos);
        pos += (loff_t)n;
    } while (nr_pages);

    iov_iter_reexpand(buf, orig_count - (size_t)submitted);
    return submitted ? submitted : ret;
}

static s64 iomap_dio_hole_iter(const struct iomap_iter *iter, struct iomap_dio *dio)
{
    size_t length = iov_iter_zero(iomap_length(iter), dio->submit.iter);
    dio->size += (loff_t)length;
    return length ? (s64)length : -EFAULT;
}

static s64 iomap_dio_inline_iter(const struct iomap_iter *iter, struct iomap_dio *dio)
{
    const struct iomap *iomap = &iter->iomap;
    if (WARN_ON_ONCE(!iomap_inline_data_valid(iomap)))
        return -EIO;
    size_t copied = copy_to_iter(iomap_inline_data(iomap, iter->pos), iomap_length(iter), dio->submit.iter);
    dio->size += (loff_t)copied;
    return copied ? (s64)copied : -EFAULT;
}

static s64 iomap_dio_iter(const struct iomap_iter *iter, struct iomap_dio *dio)
{
    switch (iter->iomap.type) {
    case IOMAP_HOLE:
    case IOMAP_UNWRITTEN:
        return iomap_dio_hole_iter(iter, dio);
    case IOMAP_MAPPED:
        return iomap_dio_bio_iter(iter, dio);
    case IOMAP_INLINE:
        return iomap_dio_inline_iter(iter, dio);
    case IOMAP_DELALLOC: {
        static DEFINE_RATELIMIT_STATE(collision_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&collision_rs))
            pr_warn("Direct I/O collision with buffered writes! File: %pD4 Comm: %.20s\n", dio->iocb->ki_filp,
                    current->comm);
        return -EIO;
    }
    default:
        WARN_ON_ONCE(1);
        return -EIO;
    }
}

struct iomap_dio *__iomap_dio_rw(struct kiocb *iocb, struct iov_iter *iter, const struct iomap_ops *ops,
                                 const struct iomap_dio_ops *dops, unsigned int dio_flags, void *private_,
                                 size_t done_before)
{
    struct inode *inode = file_inode(iocb->ki_filp);
    struct iomap_iter iomi = {
        .inode = inode,
        .pos = iocb->ki_pos,
        .len = iov_iter_count(iter),
        .flags = IOMAP_DIRECT,
        .private_ = private_,
    };
    bool wait = is_sync_kiocb(iocb) || (dio_flags & IOMAP_DIO_FORCE_WAIT);
    int ret;

    if (!iomi.len)
        return nullptr;
    if (iov_iter_rw(iter) == ITER_SOURCE)
        return static_cast<struct iomap_dio *>(ERR_PTR(-ENOTBLK));

    auto *dio = static_cast<struct iomap_dio *>(kmalloc(sizeof(struct iomap_dio), GFP_KERNEL));
    if (!dio)
        return static_cast<struct iomap_dio *>(ERR_PTR(-ENOMEM));
    dio->iocb = iocb;
    atomic_set(&dio->ref, 1);
    dio->size = 0;
    dio->i_size = i_size_read(inode);
    dio->dops = dops;
    dio->error = 0;
    dio->flags = IOMAP_DIO_INLINE_COMP;
    dio->done_before = done_before;
    dio->wait_for_completion = false;
    dio->submit.iter = iter;
    dio->submit.waiter = current;
    if (iocb->ki_flags & IOCB_NOWAIT)
        iomi.flags |= IOMAP_NOWAIT;

    if (iomi.pos >= dio->i_size) {
        kfree(dio);
        return nullptr;
    }
    if (user_backed_iter(iter))
        dio->flags |= IOMAP_DIO_DIRTY;
    ret = kiocb_write_and_wait(iocb, iomi.len);
    if (ret) {
        kfree(dio);
        return static_cast<struct iomap_dio *>(ERR_PTR(ret));
    }

    inode_dio_begin(inode);
    // Known before the first bio: a bio that completes during submission
    // must leave a waited request to its submitter.
    dio->wait_for_completion = wait;
    struct blk_plug plug;
    blk_start_plug(&plug);
    while ((ret = iomap_iter(&iomi, ops)) > 0) {
        iomi.processed = iomap_dio_iter(&iomi, dio);
        // Only a request of a single bio is polled.
        iocb->ki_flags &= ~IOCB_HIPRI;
    }
    blk_finish_plug(&plug);

    // The buffer reflects only the bytes up to the end of file.
    if (iomi.pos >= dio->i_size)
        iov_iter_revert(iter, (size_t)(iomi.pos - dio->i_size));

    if (ret == -EFAULT && dio->size && (dio_flags & IOMAP_DIO_PARTIAL)) {
        if (!(iocb->ki_flags & IOCB_NOWAIT))
            wait = true;
        ret = 0;
    }
    if (ret == -ENOTBLK) {
        wait = true;
        ret = 0;
    }
    if (ret < 0)
        iomap_dio_set_error(dio, ret);
    dio->wait_for_completion = wait;

    if (!atomic_dec_and_test(&dio->ref)) {
        if (!wait)
            return static_cast<struct iomap_dio *>(ERR_PTR(-EIOCBQUEUED));
        for (;;) {
            set_current_state(TASK_UNINTERRUPTIBLE);
            if (!READ_ONCE(dio->submit.waiter))
                break;
            blk_io_schedule();
        }
        __set_current_state(TASK_RUNNING);
    }
    return dio;
}

ssize_t iomap_dio_rw(struct kiocb *iocb, struct iov_iter *iter, const struct iomap_ops *ops,
                     const struct iomap_dio_ops *dops, unsigned int dio_flags, void *private_, size_t done_before)
{
    struct iomap_dio *dio = __iomap_dio_rw(iocb, iter, ops, dops, dio_flags, private_, done_before);
    if (IS_ERR_OR_NULL(dio))
        return PTR_ERR_OR_ZERO(dio);
    return iomap_dio_complete(dio);
}
