// Fitting bios to the queue limits (splitting, counting segments) and the
// rules by which bios join requests and requests join each other.
#include "blk.h"
#include <norix/printk.h>
#include <norix/timekeeping.h>
#include <norix/mm.h>
#include <norix/log2.h>
#include <norix/scatterlist.h>

namespace {

bool biovec_phys_mergeable(struct request_queue *q, const struct bio_vec *vec1, const struct bio_vec *vec2)
{
    unsigned long mask = queue_segment_boundary(q);
    phys_addr_t addr1 = page_to_phys(vec1->bv_page) + vec1->bv_offset;
    phys_addr_t addr2 = page_to_phys(vec2->bv_page) + vec2->bv_offset;
    if (addr1 + vec1->bv_len != addr2)
        return false;
    if ((addr1 | mask) != ((addr2 + vec2->bv_len - 1) | mask))
        return false;
    return true;
}

bool __bvec_gap_to_prev(const struct queue_limits *lim, const struct bio_vec *bprv, unsigned int offset)
{
    return (offset & lim->virt_boundary_mask) || ((bprv->bv_offset + bprv->bv_len) & lim->virt_boundary_mask);
}

bool bvec_gap_to_prev(const struct queue_limits *lim, const struct bio_vec *bprv, unsigned int offset)
{
    if (!lim->virt_boundary_mask)
        return false;
    return __bvec_gap_to_prev(lim, bprv, offset);
}

bool bio_will_gap(struct request_queue *q, struct request *prv_rq, struct bio *prv, struct bio *next)
{
    if (!bio_has_data(prv) || !queue_virt_boundary(q))
        return false;
    struct bio_vec pb, nb;
    if (prv_rq)
        bio_get_first_bvec(prv_rq->bio, &nb);
    else
        bio_get_first_bvec(prv, &nb);
    if (nb.bv_offset & queue_virt_boundary(q))
        return true;
    bio_get_last_bvec(prv, &pb);
    bio_get_first_bvec(next, &nb);
    if (biovec_phys_mergeable(q, &pb, &nb))
        return false;
    return __bvec_gap_to_prev(&q->limits, &pb, nb.bv_offset);
}

bool req_gap_back_merge(struct request *req, struct bio *bio) { return bio_will_gap(req->q, req, req->biotail, bio); }
bool req_gap_front_merge(struct request *req, struct bio *bio) { return bio_will_gap(req->q, nullptr, bio, req->bio); }

// Size of the hardware segment starting at this address.
unsigned int get_max_segment_size(const struct queue_limits *lim, struct page *start_page, unsigned long offset)
{
    unsigned long mask = lim->seg_boundary_mask;
    offset = mask & (page_to_phys(start_page) + offset);
    // A distance that wraps to 0 counts as unlimited.
    unsigned long dist = mask - offset + 1;
    if (!dist)
        return lim->max_segment_size;
    return min<unsigned long>(dist, lim->max_segment_size);
}

bool bvec_split_segs(const struct queue_limits *lim, const struct bio_vec *bv, unsigned int *nsegs,
                     unsigned int *bytes, unsigned int max_segs, unsigned int max_bytes)
{
    unsigned int max_len = min(max_bytes, UINT_MAX) - *bytes;
    unsigned int len = min(bv->bv_len, max_len);
    unsigned int total_len = 0;
    while (len && *nsegs < max_segs) {
        unsigned int seg_size = get_max_segment_size(lim, bv->bv_page, bv->bv_offset + total_len);
        seg_size = min(seg_size, len);
        (*nsegs)++;
        total_len += seg_size;
        len -= seg_size;
        if ((bv->bv_offset + total_len) & lim->virt_boundary_mask)
            break;
    }
    *bytes += total_len;
    return len > 0 || bv->bv_len > max_len;
}

// A split front part of 0 sectors cannot be made: the bio is ended with an
// error rather than handed to bio_split, which cannot split at 0.
int bio_split_rw_at(struct bio *bio, const struct queue_limits *lim, unsigned int *segs, unsigned int max_bytes,
                    unsigned int *split_bytes)
{
    struct bio_vec bv, bvprv, *bvprvp = nullptr;
    struct bvec_iter iter;
    unsigned int nsegs = 0, bytes = 0;
    bio_for_each_bvec(bv, bio, iter) {
        if (bvprvp && bvec_gap_to_prev(lim, bvprvp, bv.bv_offset))
            goto split;
        if (nsegs < lim->max_segments && bytes + bv.bv_len <= max_bytes && bv.bv_offset + bv.bv_len <= PAGE_SIZE) {
            nsegs++;
            bytes += bv.bv_len;
        } else if (bvec_split_segs(lim, &bv, &nsegs, &bytes, lim->max_segments, max_bytes)) {
            goto split;
        }
        bvprv = bv;
        bvprvp = &bvprv;
    }
    *segs = nsegs;
    *split_bytes = 0;
    return 0;
split:
    *segs = nsegs;
    *split_bytes = round_down(bytes, lim->logical_block_size);
    return 1;
}

struct bio *bio_split_rw(struct bio *bio, const struct queue_limits *lim, unsigned int *segs,
                         struct bio_set *bs, unsigned int max_bytes)
{
    unsigned int bytes;
    if (!bio_split_rw_at(bio, lim, segs, max_bytes, &bytes))
        return nullptr;
    if (bio->bi_opf & REQ_NOWAIT) {
        bio_wouldblock_error(bio);
        return static_cast<struct bio *>(ERR_PTR(-EAGAIN));
    }
    if (!bytes) {
        WARN_ONCE(1, "block: split of a bio rounds to 0 sectors\n");
        bio_io_error(bio);
        return static_cast<struct bio *>(ERR_PTR(-EIO));
    }
    // Polling a split bio could hang a synchronous poller.
    bio->bi_opf &= ~REQ_POLLED;
    return bio_split(bio, bytes >> SECTOR_SHIFT, GFP_NOIO, bs);
}

struct bio *bio_split_discard(struct bio *bio, const struct queue_limits *lim, unsigned int *nsegs,
                              struct bio_set *bs)
{
    *nsegs = 1;
    unsigned int granularity = max(lim->discard_granularity >> 9, 1U);
    unsigned int max_discard_sectors =
        min(lim->max_discard_sectors, (UINT_MAX - lim->logical_block_size + 1) >> 9);
    max_discard_sectors -= max_discard_sectors % granularity;
    if (unlikely(!max_discard_sectors))
        return nullptr;
    if (bio_sectors(bio) <= max_discard_sectors)
        return nullptr;
    unsigned int split_sectors = max_discard_sectors;
    // The remainder starts on a granularity boundary.
    unsigned int alignment = (lim->discard_alignment >> 9) % granularity;
    sector_t tmp = (bio->bi_iter.bi_sector + split_sectors - alignment) % granularity;
    if (split_sectors > tmp)
        split_sectors -= tmp;
    return bio_split(bio, split_sectors, GFP_NOIO, bs);
}

struct bio *bio_split_write_zeroes(struct bio *bio, const struct queue_limits *lim, unsigned int *nsegs,
                                   struct bio_set *bs)
{
    *nsegs = 0;
    if (!lim->max_write_zeroes_sectors)
        return nullptr;
    if (bio_sectors(bio) <= lim->max_write_zeroes_sectors)
        return nullptr;
    return bio_split(bio, lim->max_write_zeroes_sectors, GFP_NOIO, bs);
}

unsigned int blk_chunk_sectors_left(sector_t offset, unsigned int chunk_sectors)
{
    if (is_power_of_2(chunk_sectors))
        return chunk_sectors - (offset & (chunk_sectors - 1));
    return chunk_sectors - (unsigned int)(offset % chunk_sectors);
}

unsigned int get_max_io_size(struct bio *bio, const struct queue_limits *lim)
{
    unsigned int pbs = lim->physical_block_size >> SECTOR_SHIFT;
    unsigned int lbs = lim->logical_block_size >> SECTOR_SHIFT;
    unsigned int max_sectors = lim->max_sectors;
    if (lim->chunk_sectors)
        max_sectors = min(max_sectors, blk_chunk_sectors_left(bio->bi_iter.bi_sector, lim->chunk_sectors));
    unsigned int start = bio->bi_iter.bi_sector & (pbs - 1);
    unsigned int end = (start + max_sectors) & ~(pbs - 1);
    if (end > start)
        return end - start;
    return max_sectors & ~(lbs - 1);
}

unsigned short blk_rq_get_max_segments(struct request *rq)
{
    if (req_op(rq) == REQ_OP_DISCARD)
        return rq->q->limits.max_discard_segments;
    return rq->q->limits.max_segments;
}

void req_set_nomerge(struct request_queue *q, struct request *req)
{
    req->cmd_flags |= REQ_NOMERGE;
    if (req == q->last_merge)
        q->last_merge = nullptr;
}

bool blk_cgroup_mergeable(struct request *rq, struct bio *bio)
{
    return rq->bio->bi_blkg == bio->bi_blkg &&
           ((rq->bio->bi_opf & (REQ_META | REQ_SWAP)) != 0) == ((bio->bi_opf & (REQ_META | REQ_SWAP)) != 0);
}

int ll_new_hw_segment(struct request *req, struct bio *bio, unsigned int nr_phys_segs)
{
    if (!blk_cgroup_mergeable(req, bio))
        goto no_merge;
    if (blk_discard_mergable(req))
        return 1;
    if (req->nr_phys_segments + nr_phys_segs > blk_rq_get_max_segments(req))
        goto no_merge;
    req->nr_phys_segments += nr_phys_segs;
    return 1;
no_merge:
    req_set_nomerge(req->q, req);
    return 0;
}

int ll_front_merge_fn(struct request *req, struct bio *bio, unsigned int nr_segs)
{
    if (req_gap_front_merge(req, bio))
        return 0;
    if (blk_rq_sectors(req) + bio_sectors(bio) > blk_rq_get_max_sectors(req, bio->bi_iter.bi_sector)) {
        req_set_nomerge(req->q, req);
        return 0;
    }
    return ll_new_hw_segment(req, bio, nr_segs);
}

blk_opf_t bio_failfast(const struct bio *bio)
{
    if (bio->bi_opf & REQ_RAHEAD)
        return REQ_FAILFAST_MASK;
    return bio->bi_opf & REQ_FAILFAST_MASK;
}

void blk_account_io_merge_bio(struct request *req)
{
    if (!blk_do_io_stat(req) || !req->part)
        return;
    const int sgrp = op_is_discard(req->cmd_flags) ? STAT_DISCARD : op_is_write(req->cmd_flags) ? STAT_WRITE : STAT_READ;
    preempt_disable();
    this_cpu_ptr(req->part->bd_stats)->merges[sgrp]++;
    if (bdev_is_partition(req->part))
        this_cpu_ptr(bdev_whole(req->part)->bd_stats)->merges[sgrp]++;
    preempt_enable();
}

void blk_account_io_merge_request(struct request *req)
{
    if (!blk_do_io_stat(req) || !req->part)
        return;
    const int sgrp = op_is_discard(req->cmd_flags) ? STAT_DISCARD : op_is_write(req->cmd_flags) ? STAT_WRITE : STAT_READ;
    preempt_disable();
    this_cpu_ptr(req->part->bd_stats)->merges[sgrp]++;
    if (bdev_is_partition(req->part))
        this_cpu_ptr(bdev_whole(req->part)->bd_stats)->merges[sgrp]++;
    this_cpu_ptr(req->part->bd_stats)->in_flight[rq_data_dir(req)]--;
    preempt_enable();
}

enum bio_merge_status {
    BIO_MERGE_OK,
    BIO_MERGE_NONE,
    BIO_MERGE_FAILED,
};

enum bio_merge_status bio_attempt_back_merge(struct request *req, struct bio *bio, unsigned int nr_segs)
{
    const blk_opf_t ff = bio_failfast(bio);
    if (!ll_back_merge_fn(req, bio, nr_segs))
        return BIO_MERGE_FAILED;
    if ((req->cmd_flags & REQ_FAILFAST_MASK) != ff)
        blk_rq_set_mixed_merge(req);
    if ((req->rq_flags & RQF_MIXED_MERGE) && (bio->bi_opf & REQ_RAHEAD))
        bio->bi_opf |= REQ_FAILFAST_MASK;
    req->biotail->bi_next = bio;
    req->biotail = bio;
    req->__data_len += bio->bi_iter.bi_size;
    blk_account_io_merge_bio(req);
    return BIO_MERGE_OK;
}

enum bio_merge_status bio_attempt_front_merge(struct request *req, struct bio *bio, unsigned int nr_segs)
{
    const blk_opf_t ff = bio_failfast(bio);
    if (!ll_front_merge_fn(req, bio, nr_segs))
        return BIO_MERGE_FAILED;
    if ((req->cmd_flags & REQ_FAILFAST_MASK) != ff)
        blk_rq_set_mixed_merge(req);
    if (req->rq_flags & RQF_MIXED_MERGE) {
        if (bio->bi_opf & REQ_RAHEAD)
            bio->bi_opf |= REQ_FAILFAST_MASK;
        req->cmd_flags = (req->cmd_flags & ~REQ_FAILFAST_MASK) | (bio->bi_opf & REQ_FAILFAST_MASK);
    }
    bio->bi_next = req->bio;
    req->bio = bio;
    req->__sector = bio->bi_iter.bi_sector;
    req->__data_len += bio->bi_iter.bi_size;
    blk_account_io_merge_bio(req);
    return BIO_MERGE_OK;
}

enum bio_merge_status bio_attempt_discard_merge(struct request_queue *q, struct request *req, struct bio *bio)
{
    unsigned short segments = max<unsigned short>(blk_rq_nr_phys_segments(req), 1);
    if (segments >= q->limits.max_discard_segments)
        goto no_merge;
    if (blk_rq_sectors(req) + bio_sectors(bio) > blk_rq_get_max_sectors(req, blk_rq_pos(req)))
        goto no_merge;
    req->biotail->bi_next = bio;
    req->biotail = bio;
    req->__data_len += bio->bi_iter.bi_size;
    req->nr_phys_segments = segments + 1;
    blk_account_io_merge_bio(req);
    return BIO_MERGE_OK;
no_merge:
    req_set_nomerge(q, req);
    return BIO_MERGE_FAILED;
}

enum bio_merge_status blk_attempt_bio_merge(struct request_queue *q, struct request *rq, struct bio *bio,
                                            unsigned int nr_segs, bool sched_allow_merge)
{
    if (!blk_rq_merge_ok(rq, bio))
        return BIO_MERGE_NONE;
    switch (blk_try_merge(rq, bio)) {
    case ELEVATOR_BACK_MERGE:
        if (!sched_allow_merge || elv_bio_merge_ok(rq, bio))
            return bio_attempt_back_merge(rq, bio, nr_segs);
        break;
    case ELEVATOR_FRONT_MERGE:
        if (!sched_allow_merge || elv_bio_merge_ok(rq, bio))
            return bio_attempt_front_merge(rq, bio, nr_segs);
        break;
    case ELEVATOR_DISCARD_MERGE:
        return bio_attempt_discard_merge(q, rq, bio);
    default:
        return BIO_MERGE_NONE;
    }
    return BIO_MERGE_FAILED;
}

} // namespace

void bio_get_first_bvec(struct bio *bio, struct bio_vec *bv) { *bv = mp_bvec_iter_bvec(bio->bi_io_vec, bio->bi_iter); }

unsigned int blk_rq_get_max_sectors(struct request *rq, sector_t offset)
{
    struct request_queue *q = rq->q;
    enum req_op op = req_op(rq);
    if (blk_rq_is_passthrough(rq))
        return q->limits.max_hw_sectors;
    if (op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE)
        return min(q->limits.max_discard_sectors, UINT_MAX >> SECTOR_SHIFT);
    unsigned int max_sectors = op == REQ_OP_WRITE_ZEROES ? q->limits.max_write_zeroes_sectors : q->limits.max_sectors;
    if (!q->limits.chunk_sectors)
        return max_sectors;
    return min(max_sectors, blk_chunk_sectors_left(offset, q->limits.chunk_sectors));
}

struct bio *__bio_split_to_limits(struct bio *bio, const struct queue_limits *lim, unsigned int *nr_segs)
{
    struct bio_set *bs = &bio->bi_bdev->bd_disk->bio_split;
    struct bio *split;
    switch (bio_op(bio)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
        split = bio_split_discard(bio, lim, nr_segs, bs);
        break;
    case REQ_OP_WRITE_ZEROES:
        split = bio_split_write_zeroes(bio, lim, nr_segs, bs);
        break;
    default:
        split = bio_split_rw(bio, lim, nr_segs, bs, get_max_io_size(bio, lim) << SECTOR_SHIFT);
        if (IS_ERR(split))
            return nullptr;
        break;
    }
    if (split) {
        split->bi_opf |= REQ_NOMERGE;
        bio_set_issue(split);
        bio_chain(split, bio);
        submit_bio_noacct(bio);
        return split;
    }
    return bio;
}

struct bio *bio_split_to_limits(struct bio *bio)
{
    const struct queue_limits *lim = &bdev_get_queue(bio->bi_bdev)->limits;
    unsigned int nr_segs;
    if (bio_may_exceed_limits(bio, lim))
        return __bio_split_to_limits(bio, lim, &nr_segs);
    return bio;
}

unsigned int blk_recalc_rq_segments(struct request *rq)
{
    unsigned int nr_phys_segs = 0, bytes = 0;
    if (!rq->bio)
        return 0;
    switch (bio_op(rq->bio)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
        if (rq->q->limits.max_discard_segments > 1) {
            struct bio *bio = rq->bio;
            for_each_bio(bio) nr_phys_segs++;
            return nr_phys_segs;
        }
        return 1;
    case REQ_OP_WRITE_ZEROES:
        return 0;
    default:
        break;
    }
    for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
        struct bio_vec bv;
        struct bvec_iter iter;
        bio_for_each_bvec(bv, bio, iter) bvec_split_segs(&rq->q->limits, &bv, &nr_phys_segs, &bytes, UINT_MAX, UINT_MAX);
    }
    return nr_phys_segs;
}

int ll_back_merge_fn(struct request *req, struct bio *bio, unsigned int nr_segs)
{
    if (req_gap_back_merge(req, bio))
        return 0;
    if (blk_rq_sectors(req) + bio_sectors(bio) > blk_rq_get_max_sectors(req, blk_rq_pos(req))) {
        req_set_nomerge(req->q, req);
        return 0;
    }
    return ll_new_hw_segment(req, bio, nr_segs);
}

void blk_rq_set_mixed_merge(struct request *rq)
{
    blk_opf_t ff = rq->cmd_flags & REQ_FAILFAST_MASK;
    if (rq->rq_flags & RQF_MIXED_MERGE)
        return;
    for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
        WARN_ON_ONCE((bio->bi_opf & REQ_FAILFAST_MASK) && (bio->bi_opf & REQ_FAILFAST_MASK) != ff);
        bio->bi_opf |= ff;
    }
    rq->rq_flags |= RQF_MIXED_MERGE;
}

struct request *attempt_merge(struct request_queue *q, struct request *req, struct request *next)
{
    if (!rq_mergeable(req) || !rq_mergeable(next))
        return nullptr;
    if (req_op(req) != req_op(next))
        return nullptr;
    if (req->ioprio != next->ioprio)
        return nullptr;
    if (blk_discard_mergable(req)) {
        unsigned short segments = max<unsigned short>(blk_rq_nr_phys_segments(req), 1);
        if (segments >= q->limits.max_discard_segments ||
            blk_rq_sectors(req) + bio_sectors(next->bio) > blk_rq_get_max_sectors(req, blk_rq_pos(req))) {
            req_set_nomerge(q, req);
            return nullptr;
        }
        req->nr_phys_segments = segments + max<unsigned short>(blk_rq_nr_phys_segments(next), 1);
    } else {
        if (blk_rq_pos(req) + blk_rq_sectors(req) != blk_rq_pos(next))
            return nullptr;
        if (req_gap_back_merge(req, next->bio))
            return nullptr;
        if (blk_rq_sectors(req) + blk_rq_sectors(next) > blk_rq_get_max_sectors(req, blk_rq_pos(req)))
            return nullptr;
        unsigned int total = req->nr_phys_segments + next->nr_phys_segments;
        if (total > blk_rq_get_max_segments(req))
            return nullptr;
        if (!blk_cgroup_mergeable(req, next->bio))
            return nullptr;
        req->nr_phys_segments = total;
    }
    if (((req->rq_flags | next->rq_flags) & RQF_MIXED_MERGE) ||
        (req->cmd_flags & REQ_FAILFAST_MASK) != (next->cmd_flags & REQ_FAILFAST_MASK)) {
        blk_rq_set_mixed_merge(req);
        blk_rq_set_mixed_merge(next);
    }
    if (next->start_time_ns < req->start_time_ns)
        req->start_time_ns = next->start_time_ns;
    req->biotail->bi_next = next->bio;
    req->biotail = next->biotail;
    req->__data_len += blk_rq_bytes(next);
    if (!blk_discard_mergable(req))
        elv_merge_requests(q, req, next);
    blk_account_io_merge_request(next);
    next->bio = nullptr;
    return next;
}

bool blk_attempt_req_merge(struct request_queue *q, struct request *rq, struct request *next)
{
    return attempt_merge(q, rq, next) != nullptr;
}

bool blk_rq_merge_ok(struct request *rq, struct bio *bio)
{
    if (!rq_mergeable(rq) || !bio_mergeable(bio))
        return false;
    if (req_op(rq) != bio_op(bio))
        return false;
    if (!blk_cgroup_mergeable(rq, bio))
        return false;
    if (rq->ioprio != bio->bi_ioprio)
        return false;
    return true;
}

enum elv_merge blk_try_merge(struct request *rq, struct bio *bio)
{
    if (blk_discard_mergable(rq))
        return ELEVATOR_DISCARD_MERGE;
    if (blk_rq_pos(rq) + blk_rq_sectors(rq) == bio->bi_iter.bi_sector)
        return ELEVATOR_BACK_MERGE;
    if (blk_rq_pos(rq) - bio_sectors(bio) == bio->bi_iter.bi_sector)
        return ELEVATOR_FRONT_MERGE;
    return ELEVATOR_NO_MERGE;
}

bool blk_attempt_plug_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs)
{
    struct blk_plug *plug = current->plug;
    if (!plug)
        return false;
    for (struct request *rq = plug->mq_list; rq; rq = rq->rq_next) {
        if (rq->q == q)
            return blk_attempt_bio_merge(q, rq, bio, nr_segs, false) == BIO_MERGE_OK;
        if (!plug->multiple_queues)
            break;
    }
    return false;
}

bool blk_bio_list_merge(struct request_queue *q, struct list_head *list, struct bio *bio, unsigned int nr_segs)
{
    struct request *rq;
    int checked = 8;
    list_for_each_entry_reverse(rq, list, queuelist) {
        if (!checked--)
            break;
        switch (blk_attempt_bio_merge(q, rq, bio, nr_segs, true)) {
        case BIO_MERGE_NONE:
            continue;
        case BIO_MERGE_OK:
            return true;
        case BIO_MERGE_FAILED:
            return false;
        }
    }
    return false;
}

bool blk_mq_sched_try_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs,
                            struct request **merged_request)
{
    struct request *rq;
    switch (elv_merge(q, &rq, bio)) {
    case ELEVATOR_BACK_MERGE:
        if (!elv_bio_merge_ok(rq, bio))
            return false;
        if (bio_attempt_back_merge(rq, bio, nr_segs) != BIO_MERGE_OK)
            return false;
        if (struct request *next = elv_latter_request(q, rq))
            *merged_request = attempt_merge(q, rq, next);
        if (!*merged_request)
            elv_merged_request(q, rq, ELEVATOR_BACK_MERGE);
        return true;
    case ELEVATOR_FRONT_MERGE:
        if (!elv_bio_merge_ok(rq, bio))
            return false;
        if (bio_attempt_front_merge(rq, bio, nr_segs) != BIO_MERGE_OK)
            return false;
        if (struct request *prev = elv_former_request(q, rq))
            *merged_request = attempt_merge(q, prev, rq);
        if (!*merged_request)
            elv_merged_request(q, rq, ELEVATOR_FRONT_MERGE);
        return true;
    case ELEVATOR_DISCARD_MERGE:
        return bio_attempt_discard_merge(q, rq, bio) == BIO_MERGE_OK;
    default:
        return false;
    }
}

// ---- scatter-gather mapping ----

namespace {

struct scatterlist *blk_next_sg(struct scatterlist **sg, struct scatterlist *sglist)
{
    if (!*sg)
        return sglist;
    // Drivers may hand in a longer list than last time without
    // re-initialising it: the old end mark goes.
    sg_unmark_end(*sg);
    return sg_next(*sg);
}

unsigned int blk_bvec_map_sg(struct request_queue *q, struct bio_vec *bvec, struct scatterlist *sglist,
                             struct scatterlist **sg)
{
    unsigned int nbytes = bvec->bv_len;
    unsigned int nsegs = 0, total = 0;
    while (nbytes > 0) {
        unsigned int offset = bvec->bv_offset + total;
        unsigned int len = min(get_max_segment_size(&q->limits, bvec->bv_page, offset), nbytes);
        struct page *page = bvec->bv_page;
        // Entries never carry offsets of a page or more.
        page += offset >> PAGE_SHIFT;
        offset &= ~PAGE_MASK;
        *sg = blk_next_sg(sg, sglist);
        sg_set_page(*sg, page, len, offset);
        total += len;
        nbytes -= len;
        nsegs++;
    }
    return nsegs;
}

bool __blk_segment_map_sg_merge(struct request_queue *q, struct bio_vec *bvec, struct bio_vec *bvprv,
                                struct scatterlist **sg)
{
    int nbytes = bvec->bv_len;
    if (!*sg)
        return false;
    if ((*sg)->length + nbytes > queue_max_segment_size(q))
        return false;
    if (!biovec_phys_mergeable(q, bvprv, bvec))
        return false;
    (*sg)->length += nbytes;
    return true;
}

int __blk_bios_map_sg(struct request_queue *q, struct bio *bio, struct scatterlist *sglist, struct scatterlist **sg)
{
    struct bio_vec bvec, bvprv = {};
    struct bvec_iter iter;
    int nsegs = 0;
    bool new_bio = false;
    for_each_bio(bio) {
        bio_for_each_bvec(bvec, bio, iter) {
            // Segments inside a bio were merged when pages were added;
            // only the first of a bio may join the previous bio's last.
            if (new_bio && __blk_segment_map_sg_merge(q, &bvec, &bvprv, sg))
                goto next_bvec;
            if (bvec.bv_offset + bvec.bv_len <= PAGE_SIZE) {
                *sg = blk_next_sg(sg, sglist);
                sg_set_page(*sg, bvec.bv_page, bvec.bv_len, bvec.bv_offset);
                nsegs++;
            } else {
                nsegs += blk_bvec_map_sg(q, &bvec, sglist, sg);
            }
        next_bvec:
            new_bio = false;
        }
        if (likely(bio->bi_iter.bi_size)) {
            bvprv = bvec;
            new_bio = true;
        }
    }
    return nsegs;
}

} // namespace

int __blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist,
                    struct scatterlist **last_sg)
{
    int nsegs = 0;
    if (rq->rq_flags & RQF_SPECIAL_PAYLOAD) {
        *last_sg = blk_next_sg(last_sg, sglist);
        sg_set_page(*last_sg, rq->special_vec.bv_page, rq->special_vec.bv_len, rq->special_vec.bv_offset);
        nsegs = 1;
    } else if (rq->bio) {
        nsegs = __blk_bios_map_sg(q, rq->bio, sglist, last_sg);
    }
    if (*last_sg)
        sg_mark_end(*last_sg);
    WARN_ON(nsegs > blk_rq_nr_phys_segments(rq));
    return nsegs;
}
