// Data of passthrough requests: a user or kernel buffer attached to a
// request as bios, either in place (pinned user pages, the kernel's own
// pages) or copied through pages allocated here when the buffer does not
// meet the device's alignment, gap or memory-reach rules.
#include "blk.h"
#include "blk-mq.h"
#include <norix/bio.h>
#include <norix/gup.h>
#include <norix/highmem.h>
#include <norix/sched.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/uio.h>
#include <norix/vmalloc.h>

// Page extraction from an iterator (the iterator code): pins user pages.
ssize_t iov_iter_extract_pages(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned int maxpages,
                               unsigned int extraction_flags, size_t *offset0);

namespace {

constexpr unsigned int kMaxMapVecs = 256;  // BIO_MAX_VECS

// Kept in a copied bio's bi_private until unmapping.
struct bio_map_data {
    bool is_our_pages;
    bool is_null_mapped;
    struct iov_iter iter;   // the caller's iterator as it was before mapping
    struct iovec iov[];     // a copy of its iovec array: the caller's may be short-lived
};

struct bio_map_data *bio_alloc_map_data(const struct iov_iter *data, gfp_t gfp_mask)
{
    unsigned long segs = iter_is_iovec(data) ? data->nr_segs : 0;
    if (data->nr_segs > UIO_MAXIOV)
        return nullptr;
    auto *bmd = static_cast<struct bio_map_data *>(
        kmalloc(sizeof(struct bio_map_data) + segs * sizeof(struct iovec), gfp_mask));
    if (!bmd)
        return nullptr;
    bmd->iter = *data;
    if (segs) {
        memcpy(bmd->iov, iter_iov(data), segs * sizeof(struct iovec));
        bmd->iter.__iov = bmd->iov;
    }
    return bmd;
}

struct bio *blk_rq_map_bio_alloc(struct request *rq, unsigned int nr_vecs, gfp_t gfp_mask)
{
    if ((rq->cmd_flags & REQ_ALLOC_CACHE) && nr_vecs <= 4)
        return bio_alloc_bioset(nullptr, nr_vecs, rq->cmd_flags, gfp_mask, &fs_bio_set);
    struct bio *bio = bio_kmalloc(nr_vecs, gfp_mask);
    if (!bio)
        return nullptr;
    bio_init(bio, nullptr, bio->bi_inline_vecs, nr_vecs, req_op(rq));
    return bio;
}

void blk_mq_map_bio_put(struct bio *bio)
{
    if (bio->bi_opf & REQ_ALLOC_CACHE) {
        bio_put(bio);
    } else {
        bio_uninit(bio);
        kfree(bio);
    }
}

// Every single-page piece of the bio's vectors, in order, until f says stop
// (vectors may span contiguous pages).
template <typename F> void bio_for_each_page_piece(struct bio *bio, F f)
{
    for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
        const struct bio_vec &bv = bio->bi_io_vec[i];
        struct page *page = bv.bv_page + bv.bv_offset / PAGE_SIZE;
        unsigned int off = bv.bv_offset % PAGE_SIZE, len = bv.bv_len;
        while (len) {
            unsigned int n = min<unsigned int>(PAGE_SIZE - off, len);
            if (!f(page, off, n))
                return;
            page++;
            off = 0;
            len -= n;
        }
    }
}

void bio_free_our_pages(struct bio *bio)
{
    bio_for_each_page_piece(bio, [](struct page *page, unsigned int, unsigned int) {
        __free_page(page);
        return true;
    });
}

// Copies the user data into the bio's pages, piece by piece.
int bio_copy_from_iter(struct bio *bio, struct iov_iter *iter)
{
    int ret = 0;
    bio_for_each_page_piece(bio, [&](struct page *page, unsigned int off, unsigned int len) {
        size_t copied = copy_page_from_iter(page, off, len, iter);
        if (!iov_iter_count(iter))
            return false;
        if (copied < len) {
            ret = -EFAULT;
            return false;
        }
        return true;
    });
    return ret;
}

int bio_copy_to_iter(struct bio *bio, struct iov_iter iter)
{
    int ret = 0;
    bio_for_each_page_piece(bio, [&](struct page *page, unsigned int off, unsigned int len) {
        size_t copied = copy_page_to_iter(page, off, len, &iter);
        if (!iov_iter_count(&iter))
            return false;
        if (copied < len) {
            ret = -EFAULT;
            return false;
        }
        return true;
    });
    return ret;
}

void bio_zero_pages(struct bio *bio)
{
    bio_for_each_page_piece(bio, [](struct page *page, unsigned int off, unsigned int len) {
        char *addr = static_cast<char *>(kmap_local_page(page));
        memset(addr + off, 0, len);
        kunmap_local(addr);
        return true;
    });
}

int bio_copy_user_iov(struct request *rq, struct rq_map_data *map_data, struct iov_iter *iter, gfp_t gfp_mask)
{
    struct bio_map_data *bmd = bio_alloc_map_data(iter, gfp_mask);
    if (!bmd)
        return -ENOMEM;
    bmd->is_our_pages = !map_data;
    bmd->is_null_mapped = map_data && map_data->null_mapped;

    unsigned int len = iov_iter_count(iter);
    unsigned int offset = map_data ? offset_in_page(map_data->offset) : 0;
    unsigned int nr_pages = min<unsigned int>(DIV_ROUND_UP(offset + len, PAGE_SIZE), kMaxMapVecs);

    int ret = -ENOMEM;
    struct bio *bio = bio_kmalloc(nr_pages, gfp_mask);
    if (!bio)
        goto out_bmd;
    bio_init(bio, nullptr, bio->bi_inline_vecs, nr_pages, req_op(rq));

    {
        unsigned int i = 0;
        unsigned int group = map_data ? 1u << map_data->page_order : 1;
        if (map_data)
            i = map_data->offset / PAGE_SIZE;
        while (len) {
            unsigned int bytes = min<unsigned int>(PAGE_SIZE - offset, len);
            struct page *page;
            if (map_data) {
                if (i == map_data->nr_entries * group) {
                    ret = -ENOMEM;
                    goto cleanup;
                }
                page = map_data->pages[i / group] + (i % group);
                i++;
            } else {
                page = alloc_page(GFP_NOIO | gfp_mask);
                if (!page) {
                    ret = -ENOMEM;
                    goto cleanup;
                }
            }
            if (bio_add_pc_page(rq->q, bio, page, bytes, offset) < static_cast<int>(bytes)) {
                // The bio is full; the caller maps the rest into the next.
                if (!map_data)
                    __free_page(page);
                break;
            }
            len -= bytes;
            offset = 0;
        }
    }
    if (map_data)
        map_data->offset += bio->bi_iter.bi_size;

    if ((iov_iter_rw(iter) == ITER_SOURCE && (!map_data || !map_data->null_mapped)) ||
        (map_data && map_data->from_user)) {
        if (map_data && map_data->from_user) {
            // The copy-in half of a bidirectional transfer.
            struct iov_iter source = *iter;
            source.data_source = true;
            ret = bio_copy_from_iter(bio, &source);
            if (ret)
                goto cleanup;
            iov_iter_advance(iter, bio->bi_iter.bi_size);
        } else {
            ret = bio_copy_from_iter(bio, iter);
            if (ret)
                goto cleanup;
        }
    } else {
        if (bmd->is_our_pages)
            bio_zero_pages(bio);
        iov_iter_advance(iter, bio->bi_iter.bi_size);
    }

    bio->bi_private = bmd;
    ret = blk_rq_append_bio(rq, bio);
    if (ret)
        goto cleanup;
    return 0;

cleanup:
    if (!map_data)
        bio_free_our_pages(bio);
    bio_uninit(bio);
    kfree(bio);
out_bmd:
    kfree(bmd);
    return ret;
}

void bio_release_extracted(struct page **pages, unsigned int from, unsigned int to, bool pinned)
{
    for (unsigned int j = from; j < to; j++)
        if (pinned)
            unpin_user_page(pages[j]);
}

int bio_map_user_iov(struct request *rq, struct iov_iter *iter, gfp_t gfp_mask)
{
    struct request_queue *q = rq->q;
    unsigned int max_sectors = queue_max_hw_sectors(q);
    if (!iov_iter_count(iter))
        return -EINVAL;
    // Enough vectors for the bytes at any page offset.
    unsigned int nr_vecs = min<unsigned int>(DIV_ROUND_UP(iov_iter_count(iter), PAGE_SIZE) + 1, kMaxMapVecs);
    struct bio *bio = blk_rq_map_bio_alloc(rq, nr_vecs, gfp_mask);
    if (!bio)
        return -ENOMEM;
    bool pinned = user_backed_iter(iter);
    if (pinned)
        bio_set_flag(bio, BIO_PAGE_PINNED);

    int ret = 0;
    while (iov_iter_count(iter)) {
        struct page *stack_pages[8];
        struct page **pages = nr_vecs <= 8 ? stack_pages : nullptr;
        size_t offs;
        ssize_t bytes = iov_iter_extract_pages(iter, &pages, LONG_MAX, nr_vecs, 0, &offs);
        if (unlikely(bytes <= 0)) {
            ret = bytes ? static_cast<int>(bytes) : -EFAULT;
            goto out_unmap;
        }
        unsigned int npages = DIV_ROUND_UP(offs + bytes, PAGE_SIZE);
        unsigned int j = 0;
        if (unlikely(offs & queue_dma_alignment(q))) {
            j = 0;  // nothing added: the alignment check made this unreachable
        } else {
            for (j = 0; j < npages; j++) {
                unsigned int n = min<unsigned int>(PAGE_SIZE - offs, bytes);
                bool same_page = false;
                if (!bio_add_hw_page(q, bio, pages[j], n, offs, max_sectors, &same_page))
                    break;
                if (same_page && pinned)
                    unpin_user_page(pages[j]);
                bytes -= n;
                offs = 0;
            }
        }
        // Pages extracted but not added go back, and so do their bytes.
        bio_release_extracted(pages, j, npages, pinned);
        if (pages != stack_pages)
            kvfree(pages);
        if (bytes) {
            iov_iter_revert(iter, bytes);
            break;
        }
    }
    ret = blk_rq_append_bio(rq, bio);
    if (ret)
        goto out_unmap;
    return 0;

out_unmap:
    if (pinned)
        __bio_release_pages(bio, false);
    blk_mq_map_bio_put(bio);
    return ret;
}

// Maps a bvec iterator's table as it is; -EREMOTEIO asks for a copy.
int blk_rq_map_user_bvec(struct request *rq, const struct iov_iter *iter)
{
    struct request_queue *q = rq->q;
    size_t nr_iter = iov_iter_count(iter);
    size_t nr_segs = iter->nr_segs;
    if (!nr_iter || (nr_iter >> SECTOR_SHIFT) > queue_max_hw_sectors(q) || nr_segs > queue_max_segments(q))
        return -EINVAL;

    struct bio *bio = blk_rq_map_bio_alloc(rq, 0, GFP_KERNEL);
    if (!bio)
        return -ENOMEM;
    // The bio borrows the iterator's table, which the caller keeps.
    bio->bi_io_vec = const_cast<struct bio_vec *>(iter->bvec);
    bio->bi_vcnt = iter->nr_segs;
    bio->bi_iter.bi_bvec_done = iter->iov_offset;
    bio->bi_iter.bi_size = nr_iter;
    bio_set_flag(bio, BIO_CLONED);
    rq->nr_phys_segments = nr_segs;
    rq->__data_len = bio->bi_iter.bi_size;
    rq->bio = rq->biotail = bio;
    rq->ioprio = bio->bi_ioprio;

    const struct bio_vec *bvprvp = nullptr;
    size_t bytes = 0;
    const struct bio_vec *bvecs = iter->bvec;
    size_t declared = nr_segs;
    for (size_t i = 0; bytes < nr_iter; i++) {
        const struct bio_vec *bv = &bvecs[i];
        unsigned long boundary = queue_virt_boundary(q);
        if (bvprvp && boundary &&
            ((bv->bv_offset & boundary) || ((bvprvp->bv_offset + bvprvp->bv_len) & boundary))) {
            // A gap the device cannot take: copy instead.
            rq->bio = rq->biotail = nullptr;
            rq->__data_len = 0;
            blk_mq_map_bio_put(bio);
            return -EREMOTEIO;
        }
        if (i >= declared || bytes + bv->bv_len > nr_iter || bytes + bv->bv_len < bytes ||
            bv->bv_offset + bv->bv_len > PAGE_SIZE)
            goto put_bio;
        bytes += bv->bv_len;
        bvprvp = bv;
    }
    return 0;

put_bio:
    blk_mq_map_bio_put(bio);
    rq->bio = rq->biotail = nullptr;
    return -EINVAL;
}

void bio_map_kern_endio(struct bio *bio)
{
    bio_uninit(bio);
    kfree(bio);
}

struct bio *bio_map_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask)
{
    unsigned long kaddr = reinterpret_cast<unsigned long>(data);
    unsigned long end = (kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long start = kaddr >> PAGE_SHIFT;
    const int nr_pages = end - start;
    bool is_vmalloc = is_vmalloc_addr(data);
    struct bio *bio = bio_kmalloc(nr_pages, gfp_mask);
    if (!bio)
        return static_cast<struct bio *>(ERR_PTR(-ENOMEM));
    bio_init(bio, nullptr, bio->bi_inline_vecs, nr_pages, 0);
    if (is_vmalloc)
        bio->bi_private = data;

    unsigned int offset = offset_in_page(kaddr);
    for (int i = 0; i < nr_pages; i++) {
        unsigned int bytes = min<unsigned int>(PAGE_SIZE - offset, len);
        if (!bytes)
            break;
        char *piece = static_cast<char *>(data);
        struct page *page = is_vmalloc ? vmalloc_to_page(piece) : virt_to_page(piece);
        // No partial mappings: every piece goes in whole or not at all.
        if (bio_add_pc_page(q, bio, page, bytes, offset) < static_cast<int>(bytes)) {
            bio_uninit(bio);
            kfree(bio);
            return static_cast<struct bio *>(ERR_PTR(-EINVAL));
        }
        data = piece + bytes;
        len -= bytes;
        offset = 0;
    }
    bio->bi_end_io = bio_map_kern_endio;
    return bio;
}

void bio_copy_kern_endio(struct bio *bio)
{
    bio_free_our_pages(bio);
    bio_uninit(bio);
    kfree(bio);
}

void bio_copy_kern_endio_read(struct bio *bio)
{
    char *p = static_cast<char *>(bio->bi_private);
    bio_for_each_page_piece(bio, [&](struct page *page, unsigned int off, unsigned int len) {
        memcpy(p, static_cast<char *>(page_address(page)) + off, len);
        p += len;
        return true;
    });
    bio_copy_kern_endio(bio);
}

struct bio *bio_copy_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask, int reading)
{
    unsigned long kaddr = reinterpret_cast<unsigned long>(data);
    unsigned long end = (kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long start = kaddr >> PAGE_SHIFT;
    // The end wrapped around the address space.
    if (end < start)
        return static_cast<struct bio *>(ERR_PTR(-EINVAL));
    unsigned int nr_pages = end - start;
    struct bio *bio = bio_kmalloc(nr_pages, gfp_mask);
    if (!bio)
        return static_cast<struct bio *>(ERR_PTR(-ENOMEM));
    bio_init(bio, nullptr, bio->bi_inline_vecs, nr_pages, 0);

    char *p = static_cast<char *>(data);
    while (len) {
        unsigned int bytes = min<unsigned int>(PAGE_SIZE, len);
        struct page *page = alloc_page(GFP_NOIO | __GFP_ZERO | gfp_mask);
        if (!page) {
            bio_free_our_pages(bio);
            bio_uninit(bio);
            kfree(bio);
            return static_cast<struct bio *>(ERR_PTR(-ENOMEM));
        }
        if (!reading)
            memcpy(page_address(page), p, bytes);
        if (bio_add_pc_page(q, bio, page, bytes, 0) < static_cast<int>(bytes)) {
            __free_page(page);
            break;
        }
        len -= bytes;
        p += bytes;
    }
    if (reading) {
        bio->bi_end_io = bio_copy_kern_endio_read;
        bio->bi_private = data;
    } else {
        bio->bi_end_io = bio_copy_kern_endio;
    }
    return bio;
}

bool object_on_task_stack(const void *p)
{
    const char *stack = static_cast<const char *>(current->stack);
    const char *obj = static_cast<const char *>(p);
    return stack && obj >= stack && obj < stack + THREAD_SIZE;
}

unsigned int blk_rq_dma_alignment_mask(struct request_queue *q)
{
    return queue_dma_alignment(q) | q->dma_pad_mask;
}

} // namespace

int blk_rq_append_bio(struct request *rq, struct bio *bio)
{
    unsigned int nr_segs = 0;
    struct bvec_iter iter;
    struct bio_vec bv;
    bio_for_each_bvec(bv, bio, iter)
        nr_segs++;

    if (!rq->bio) {
        rq->nr_phys_segments = nr_segs;
        rq->__data_len = bio->bi_iter.bi_size;
        rq->bio = rq->biotail = bio;
        rq->ioprio = bio->bi_ioprio;
    } else {
        if (!ll_back_merge_fn(rq, bio, nr_segs))
            return -EINVAL;
        rq->biotail->bi_next = bio;
        rq->biotail = bio;
        rq->__data_len += bio->bi_iter.bi_size;
    }
    return 0;
}

int blk_rq_map_user_iov(struct request_queue *q, struct request *rq, struct rq_map_data *map_data,
                        const struct iov_iter *iter, gfp_t gfp_mask)
{
    bool copy = false, map_bvec = false;
    unsigned long align = blk_rq_dma_alignment_mask(q);
    if (map_data)
        copy = true;
    else if (blk_queue_may_bounce(q))
        copy = true;
    else if (iov_iter_alignment(iter) & align)
        copy = true;
    else if (iov_iter_is_bvec(iter))
        map_bvec = true;
    else if (!user_backed_iter(iter))
        copy = true;
    else if (queue_virt_boundary(q))
        copy = queue_virt_boundary(q) & iov_iter_gap_alignment(iter);

    if (map_bvec) {
        int ret = blk_rq_map_user_bvec(rq, iter);
        if (!ret)
            return 0;
        if (ret != -EREMOTEIO)
            return ret;
        copy = true;
    }

    struct bio *bio = rq->bio;
    struct iov_iter i = *iter;
    do {
        int ret = copy ? bio_copy_user_iov(rq, map_data, &i, gfp_mask) : bio_map_user_iov(rq, &i, gfp_mask);
        if (ret) {
            // Undo every bio this call appended.
            struct bio *first = bio ? bio->bi_next : rq->bio;
            if (bio)
                bio->bi_next = nullptr;
            else
                rq->bio = nullptr;
            if (first)
                blk_rq_unmap_user(first);
            if (bio) {
                rq->biotail = bio;
            } else {
                rq->biotail = nullptr;
                rq->__data_len = 0;
            }
            return ret;
        }
        if (!bio)
            bio = rq->bio;
    } while (iov_iter_count(&i));
    return 0;
}

int blk_rq_map_user(struct request_queue *q, struct request *rq, struct rq_map_data *map_data, void *ubuf,
                    unsigned long len, gfp_t gfp_mask)
{
    struct iov_iter i;
    int ret = import_ubuf(rq_data_dir(rq), (void *)ubuf, len, &i);
    if (unlikely(ret < 0))
        return ret;
    return blk_rq_map_user_iov(q, rq, map_data, &i, gfp_mask);
}

int blk_rq_unmap_user(struct bio *bio)
{
    int ret = 0;
    while (bio) {
        struct bio *next = bio->bi_next;
        auto *bmd = static_cast<struct bio_map_data *>(bio->bi_private);
        if (bmd) {
            int ret2 = 0;
            if (!bmd->is_null_mapped) {
                // Copy-back needs the user's address space.
                if (!current->mm)
                    ret2 = -EINTR;
                else if (!op_is_write(bio_op(bio)))
                    ret2 = bio_copy_to_iter(bio, bmd->iter);
                if (bmd->is_our_pages)
                    bio_free_our_pages(bio);
            }
            kfree(bmd);
            if (!ret)
                ret = ret2;
            bio_uninit(bio);
            kfree(bio);
        } else {
            if (bio_flagged(bio, BIO_PAGE_PINNED))
                __bio_release_pages(bio, !op_is_write(bio_op(bio)));
            blk_mq_map_bio_put(bio);
        }
        bio = next;
    }
    return ret;
}

int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len, gfp_t gfp_mask)
{
    if (len > (queue_max_hw_sectors(q) << SECTOR_SHIFT))
        return -EINVAL;
    if (!len || !kbuf)
        return -EINVAL;

    int reading = !op_is_write(req_op(rq));
    unsigned long addr = reinterpret_cast<unsigned long>(kbuf);
    bool do_copy = ((addr | len) & blk_rq_dma_alignment_mask(q)) || object_on_task_stack(kbuf) || blk_queue_may_bounce(q);
    struct bio *bio = do_copy ? bio_copy_kern(q, kbuf, len, gfp_mask, reading) : bio_map_kern(q, kbuf, len, gfp_mask);
    if (IS_ERR(bio))
        return PTR_ERR(bio);

    bio->bi_opf &= ~REQ_OP_MASK;
    bio->bi_opf |= req_op(rq);
    int ret = blk_rq_append_bio(rq, bio);
    if (unlikely(ret)) {
        if (do_copy)
            bio_free_our_pages(bio);
        bio_uninit(bio);
        kfree(bio);
    }
    return ret;
}

int blk_rq_map_user_io(struct request *req, struct rq_map_data *map_data, void *ubuf, unsigned long buf_len,
                       gfp_t gfp_mask, bool vec, int iov_count, bool check_iter_count, int rw)
{
    if (!vec) {
        if (!buf_len)
            return 0;
        return blk_rq_map_user(req->q, req, map_data, ubuf, buf_len, gfp_mask);
    }
    struct iovec fast_iov[UIO_FASTIOV];
    struct iovec *iov = fast_iov;
    struct iov_iter iter;
    ssize_t ret = import_iovec(rw, static_cast<const struct iovec *>(ubuf), iov_count ? iov_count : buf_len,
                               UIO_FASTIOV, &iov, &iter);
    if (ret < 0)
        return static_cast<int>(ret);
    if (iov_count) {
        // The shorter of the vector and the length wins.
        iov_iter_truncate(&iter, buf_len);
        if (check_iter_count && !iov_iter_count(&iter)) {
            kfree(iov);
            return -EINVAL;
        }
    }
    ret = blk_rq_map_user_iov(req->q, req, map_data, &iter, gfp_mask);
    kfree(iov);
    return static_cast<int>(ret);
}
