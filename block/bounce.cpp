// Bouncing for queues that cannot reach high memory: before such a queue
// turns a bio into a request, its high-memory pages are replaced by low
// pages from a reserve, written data copied in first, read data copied
// back after completion.
#define pr_fmt(fmt) "bounce: " fmt
#include "blk.h"
#include <norix/bio.h>
#include <norix/highmem.h>
#include <norix/init.h>
#include <norix/mempool.h>
#include <norix/mm.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/vmstat.h>

namespace {

constexpr int POOL_SIZE = 64;
constexpr unsigned int kBioReserve = 2;
constexpr unsigned int kMaxBounceSegments = 256;  // BIO_MAX_VECS

struct bio_set bounce_bio_set, bounce_bio_split;
mempool_t page_pool;

bool machine_has_highmem() { return max_pfn > max_low_pfn; }

void copy_page_piece(struct page *to, struct page *from, unsigned int offset, unsigned int len)
{
    char *dst = static_cast<char *>(kmap_local_page(to));
    char *src = static_cast<char *>(kmap_local_page(from));
    memcpy(dst + offset, src + offset, len);
    kunmap_local(src);
    kunmap_local(dst);
}

// Copies a read's data from the pool pages back into the source's pages.
// The clone's table is walked from its first entry: splitting may have
// moved its iterator.
void copy_to_high_bio_irq(struct bio *to, struct bio *from)
{
    struct bio_vec tovec;
    struct bvec_iter iter;
    struct bvec_iter from_iter = {};
    for (unsigned int i = 0; i < from->bi_vcnt; i++)
        from_iter.bi_size += from->bi_io_vec[i].bv_len;
    bio_for_each_segment(tovec, to, iter) {
        struct bio_vec fromvec = bvec_iter_bvec(from->bi_io_vec, from_iter);
        if (tovec.bv_page != fromvec.bv_page) {
            copy_page_piece(tovec.bv_page, fromvec.bv_page, tovec.bv_offset, tovec.bv_len);
            flush_dcache_page(tovec.bv_page);
        }
        bvec_iter_advance_single(from->bi_io_vec, &from_iter, tovec.bv_len);
    }
}

void bounce_end_io(struct bio *bio)
{
    auto *bio_orig = static_cast<struct bio *>(bio->bi_private);
    struct bio_vec orig_vec;
    struct bvec_iter orig_iter = bio_orig->bi_iter;
    // Pool pages go back before the source completes.
    for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
        struct bio_vec *bvec = &bio->bi_io_vec[i];
        orig_vec = bvec_iter_bvec(bio_orig->bi_io_vec, orig_iter);
        if (bvec->bv_page != orig_vec.bv_page) {
            dec_zone_page_state(bvec->bv_page, NR_BOUNCE);
            mempool_free(bvec->bv_page, &page_pool);
        }
        bvec_iter_advance_single(bio_orig->bi_io_vec, &orig_iter, orig_vec.bv_len);
    }
    bio_orig->bi_status = bio->bi_status;
    bio_endio(bio_orig);
    bio_put(bio);
}

void bounce_end_io_write(struct bio *bio) { bounce_end_io(bio); }

void bounce_end_io_read(struct bio *bio)
{
    auto *bio_orig = static_cast<struct bio *>(bio->bi_private);
    if (!bio->bi_status)
        copy_to_high_bio_irq(bio_orig, bio);
    bounce_end_io(bio);
}

struct bio *bounce_clone_bio(struct bio *bio_src)
{
    struct bvec_iter iter;
    struct bio_vec bv;
    unsigned short segs = 0;
    bool data = bio_has_data(bio_src);
    if (data)
        bio_for_each_segment(bv, bio_src, iter)
            segs++;
    // The reserve makes this wait rather than fail.
    struct bio *bio = bio_alloc_bioset(bio_src->bi_bdev, segs, bio_src->bi_opf, GFP_NOIO, &bounce_bio_set);
    if (bio_flagged(bio_src, BIO_REMAPPED))
        bio_set_flag(bio, BIO_REMAPPED);
    bio->bi_ioprio = bio_src->bi_ioprio;
    bio->bi_iter.bi_sector = bio_src->bi_iter.bi_sector;
    bio->bi_iter.bi_size = bio_src->bi_iter.bi_size;
    if (data)
        bio_for_each_segment(bv, bio_src, iter)
            bio->bi_io_vec[bio->bi_vcnt++] = bv;
    return bio;
}

int __init init_emergency_pool(void)
{
    if (!machine_has_highmem())
        return 0;
    int ret = mempool_init(&page_pool, POOL_SIZE, mempool_alloc_pages, mempool_free_pages, (void *)0);
    BUG_ON(ret);
    pr_info("pool size: %d pages\n", POOL_SIZE);
    BUG_ON(bioset_init(&bounce_bio_set, kBioReserve, 0, BIOSET_NEED_BVECS));
    BUG_ON(bioset_init(&bounce_bio_split, kBioReserve, 0, 0));
    return 0;
}
__initcall(init_emergency_pool);

} // namespace

bool blk_queue_may_bounce(struct request_queue *q)
{
    return machine_has_highmem() && q->limits.bounce == BLK_BOUNCE_HIGH;
}

struct bio *__blk_queue_bounce(struct bio *bio_orig, struct request_queue *q)
{
    struct bvec_iter iter;
    struct bio_vec from;
    unsigned int i = 0, bytes = 0;
    bool bounce = false;
    bio_for_each_segment(from, bio_orig, iter) {
        if (i++ < kMaxBounceSegments)
            bytes += from.bv_len;
        if (PageHighMem(from.bv_page))
            bounce = true;
    }
    if (!bounce)
        return bio_orig;

    // The clone never needs more than 256 vectors: the rest goes round again.
    int sectors = round_down(bytes, queue_logical_block_size(q)) >> SECTOR_SHIFT;
    if (sectors < bio_sectors(bio_orig)) {
        struct bio *front = bio_split(bio_orig, sectors, GFP_NOIO, &bounce_bio_split);
        bio_chain(front, bio_orig);
        submit_bio_noacct(bio_orig);
        bio_orig = front;
    }
    struct bio *bio = bounce_clone_bio(bio_orig);

    for (unsigned int v = 0; v < bio->bi_vcnt; v++) {
        struct bio_vec *to = &bio->bi_io_vec[v];
        if (!PageHighMem(to->bv_page))
            continue;
        auto *bounce_page = static_cast<struct page *>(mempool_alloc(&page_pool, GFP_NOIO));
        inc_zone_page_state(bounce_page, NR_BOUNCE);
        if (op_is_write(bio_op(bio_orig))) {
            flush_dcache_page(to->bv_page);
            copy_page_piece(bounce_page, to->bv_page, to->bv_offset, to->bv_len);
        }
        to->bv_page = bounce_page;
    }

    bio_set_flag(bio, BIO_BOUNCED);
    bio->bi_private = bio_orig;
    bio->bi_end_io = op_is_write(bio_op(bio_orig)) ? bounce_end_io_write : bounce_end_io_read;
    return bio;
}
