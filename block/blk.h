#pragma once
// What the block layer's sources share among themselves.
#include <norix/blk-mq.h>
#include <norix/elevator.h>
#include <norix/genhd.h>

struct blk_flush_queue;

extern struct kmem_cache *blk_requestq_cachep;
extern unsigned long blk_timeout_mask;

// Entering the queue: one count of q_usage_counter per bio or request.
static inline bool blk_try_enter_queue(struct request_queue *q, bool pm)
{
    rcu_read_lock();
    if (!percpu_ref_tryget_live(&q->q_usage_counter))
        goto fail;
    // Only power-management requests pass a pm_only queue, and only while
    // its device is not suspended.
    if (blk_queue_pm_only(q) && (!pm || READ_ONCE(q->rpm_status) == RPM_QUEUE_SUSPENDED))
        goto fail_put;
    rcu_read_unlock();
    return true;
fail_put:
    percpu_ref_put(&q->q_usage_counter);
fail:
    rcu_read_unlock();
    return false;
}


void blk_queue_usage_counter_release(struct percpu_ref *ref);
void blk_rq_timed_out_timer(struct timer_list *t);

// Start-up routines (subsystem and device levels).
int init_bio(void);
int deadline_init(void);

// Splitting, merging and segments.
struct bio *bio_split_to_limits(struct bio *bio);
struct bio *__bio_split_to_limits(struct bio *bio, const struct queue_limits *lim, unsigned int *nr_segs);
static inline bool bio_may_exceed_limits(struct bio *bio, const struct queue_limits *lim)
{
    switch (bio_op(bio)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
    case REQ_OP_WRITE_ZEROES:
        return true;
    default:
        break;
    }
    return lim->chunk_sectors || bio->bi_vcnt != 1 || bio->bi_io_vec->bv_len + bio->bi_io_vec->bv_offset > PAGE_SIZE;
}
unsigned int blk_recalc_rq_segments(struct request *rq);
unsigned int blk_rq_get_max_sectors(struct request *rq, sector_t offset);
bool blk_rq_merge_ok(struct request *rq, struct bio *bio);
enum elv_merge blk_try_merge(struct request *rq, struct bio *bio);
bool blk_attempt_plug_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs);
bool blk_bio_list_merge(struct request_queue *q, struct list_head *list, struct bio *bio, unsigned int nr_segs);
bool blk_mq_sched_try_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs,
                            struct request **merged_request);
bool blk_attempt_req_merge(struct request_queue *q, struct request *rq, struct request *next);
struct request *attempt_merge(struct request_queue *q, struct request *req, struct request *next);
void blk_rq_set_mixed_merge(struct request *rq);
int ll_back_merge_fn(struct request *req, struct bio *bio, unsigned int nr_segs);
static inline bool rq_mergeable(struct request *rq)
{
    if (blk_rq_is_passthrough(rq))
        return false;
    if (req_op(rq) == REQ_OP_FLUSH || req_op(rq) == REQ_OP_WRITE_ZEROES || req_op(rq) == REQ_OP_ZONE_APPEND)
        return false;
    if (rq->cmd_flags & REQ_NOMERGE_FLAGS)
        return false;
    if (rq->rq_flags & RQF_NOMERGE_FLAGS)
        return false;
    return true;
}
static inline bool bio_mergeable(struct bio *bio) { return !(bio->bi_opf & REQ_NOMERGE_FLAGS); }
static inline bool blk_discard_mergable(struct request *req)
{
    return req_op(req) == REQ_OP_DISCARD && req->q->limits.max_discard_segments > 1;
}
static inline sector_t blk_rq_end_sector(const struct request *rq) { return blk_rq_pos(rq) + blk_rq_sectors(rq); }

// Accounting (disk statistics).
void blk_account_io_start(struct request *req);
void blk_account_io_completion(struct request *req, unsigned int bytes);
void blk_account_io_done(struct request *req, u64 now);
static inline bool blk_do_io_stat(struct request *rq)
{
    return (rq->rq_flags & RQF_IO_STAT) && !blk_rq_is_passthrough(rq);
}

// Timeouts.
void blk_add_timer(struct request *req);
unsigned long blk_rq_timeout(unsigned long timeout);

// Sysfs directories of blk-mq.
void blk_mq_sysfs_init(struct request_queue *q);
void blk_mq_sysfs_deinit(struct request_queue *q);
void blk_mq_hctx_kobj_init(struct blk_mq_hw_ctx *hctx);
int blk_mq_sysfs_register(struct gendisk *disk);
void blk_mq_sysfs_unregister(struct gendisk *disk);
int blk_mq_sysfs_register_hctxs(struct request_queue *q);
void blk_mq_sysfs_unregister_hctxs(struct request_queue *q);

// Independent access ranges.
int disk_register_independent_access_ranges(struct gendisk *disk);
void disk_unregister_independent_access_ranges(struct gendisk *disk);

void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule);
void blk_mq_submit_bio(struct bio *bio);
void blk_mq_wake_waiters(struct request_queue *q);
void blk_mq_free_plug_rqs(struct blk_plug *plug);

// Flush and FUA sequencing: one flush queue per hardware context.
struct blk_flush_queue {
    spinlock_t mq_flush_lock;
    unsigned int flush_pending_idx : 1;
    unsigned int flush_running_idx : 1;
    blk_status_t rq_status;
    unsigned long flush_pending_since;
    struct list_head flush_queue[2];
    unsigned long flush_data_in_flight;
    struct request *flush_rq;
};
bool blk_insert_flush(struct request *rq);
bool is_flush_rq(struct request *rq);
struct blk_flush_queue *blk_alloc_flush_queue(int node, int cmd_size, gfp_t flags);
void blk_free_flush_queue(struct blk_flush_queue *fq);
struct lock_class_key;
void blk_mq_hctx_set_fq_lock_class(struct blk_mq_hw_ctx *hctx, struct lock_class_key *key);
