// Flush and FUA sequencing: a write that asks for the volatile cache to be
// flushed before it, or for its own data to be stable at completion, is
// split into the steps the device really needs (pre-flush, data,
// post-flush). Every hardware context owns one flush request that serves
// all waiters of its pending list at once.
#include "blk-mq.h"
#include "blk.h"
#include <norix/bio.h>
#include <norix/genhd.h>
#include <norix/jiffies.h>
#include <norix/slab.h>
#include <norix/timekeeping.h>
#include <norix/bug.h>

enum {
    REQ_FSEQ_PREFLUSH = 1 << 0,
    REQ_FSEQ_DATA = 1 << 1,
    REQ_FSEQ_POSTFLUSH = 1 << 2,
    REQ_FSEQ_DONE = 1 << 3,
    REQ_FSEQ_ACTIONS = REQ_FSEQ_PREFLUSH | REQ_FSEQ_DATA | REQ_FSEQ_POSTFLUSH,
};

// Past this a pending flush is issued even while sequence data is in flight.
constexpr unsigned long FLUSH_PENDING_TIMEOUT = 5 * HZ;

static enum rq_end_io_ret flush_end_io(struct request *flush_rq, blk_status_t error);
static enum rq_end_io_ret mq_flush_data_end_io(struct request *rq, blk_status_t error);
static void blk_kick_flush(struct request_queue *q, struct blk_flush_queue *fq, blk_opf_t flags);

static struct blk_flush_queue *blk_get_flush_queue(struct request *rq)
{
    return blk_mq_map_queue(rq->q, REQ_OP_FLUSH, rq->mq_ctx)->fq;
}

bool is_flush_rq(struct request *rq) { return rq->end_io == flush_end_io; }

static unsigned int blk_flush_policy(unsigned long fflags, struct request *rq)
{
    unsigned int policy = 0;
    if (blk_rq_sectors(rq))
        policy |= REQ_FSEQ_DATA;
    if (fflags & (1UL << QUEUE_FLAG_WC)) {
        if (rq->cmd_flags & REQ_PREFLUSH)
            policy |= REQ_FSEQ_PREFLUSH;
        if (!(fflags & (1UL << QUEUE_FLAG_FUA)) && (rq->cmd_flags & REQ_FUA))
            policy |= REQ_FSEQ_POSTFLUSH;
    }
    return policy;
}

static unsigned int blk_flush_cur_seq(struct request *rq) { return 1U << ffz(rq->flush.seq); }

static void blk_flush_restore_request(struct request *rq)
{
    // The data step's partial completion unlinked the bio without ending it.
    rq->bio = rq->biotail;
    rq->rq_flags &= ~RQF_FLUSH_SEQ;
    rq->end_io = rq->flush.saved_end_io;
}

static void blk_account_io_flush(struct request *rq)
{
    struct block_device *part = rq->q->disk ? rq->q->disk->part0 : nullptr;
    if (!part)
        return;
    preempt_disable();
    struct disk_stats *st = this_cpu_ptr(part->bd_stats);
    st->ios[STAT_FLUSH]++;
    st->nsecs[STAT_FLUSH] += ktime_get_ns() - rq->start_time_ns;
    preempt_enable();
}

// Moves rq past the steps in seq; called with fq->mq_flush_lock held.
static void blk_flush_complete_seq(struct request *rq, struct blk_flush_queue *fq, unsigned int seq,
                                   blk_status_t error)
{
    struct request_queue *q = rq->q;
    struct list_head *pending = &fq->flush_queue[fq->flush_pending_idx];
    blk_opf_t cmd_flags = rq->cmd_flags;

    BUG_ON(rq->flush.seq & seq);
    rq->flush.seq |= seq;
    seq = error ? (unsigned int)REQ_FSEQ_DONE : blk_flush_cur_seq(rq);

    switch (seq) {
    case REQ_FSEQ_PREFLUSH:
    case REQ_FSEQ_POSTFLUSH:
        if (list_empty(pending))
            fq->flush_pending_since = jiffies;
        list_move_tail(&rq->queuelist, pending);
        break;
    case REQ_FSEQ_DATA:
        fq->flush_data_in_flight++;
        spin_lock(&q->requeue_lock);
        list_move(&rq->queuelist, &q->requeue_list);
        spin_unlock(&q->requeue_lock);
        blk_mq_kick_requeue_list(q);
        break;
    case REQ_FSEQ_DONE:
        list_del_init(&rq->queuelist);
        blk_flush_restore_request(rq);
        blk_mq_end_request(rq, error);
        break;
    default:
        BUG();
    }
    blk_kick_flush(q, fq, cmd_flags);
}

static enum rq_end_io_ret flush_end_io(struct request *flush_rq, blk_status_t error)
{
    struct request_queue *q = flush_rq->q;
    struct blk_flush_queue *fq = blk_get_flush_queue(flush_rq);
    unsigned long flags;

    spin_lock_irqsave(&fq->mq_flush_lock, flags);
    if (!atomic_dec_and_test(&flush_rq->ref)) {
        // The timeout scan holds the request: its release ends the flush.
        fq->rq_status = error;
        spin_unlock_irqrestore(&fq->mq_flush_lock, flags);
        return RQ_END_IO_NONE;
    }
    blk_account_io_flush(flush_rq);
    WRITE_ONCE(flush_rq->state, MQ_RQ_IDLE);
    if (fq->rq_status != BLK_STS_OK) {
        error = fq->rq_status;
        fq->rq_status = BLK_STS_OK;
    }
    if (!q->elevator) {
        flush_rq->tag = BLK_MQ_NO_TAG;
    } else {
        blk_mq_put_driver_tag_if_sched(flush_rq);
        flush_rq->internal_tag = BLK_MQ_NO_TAG;
    }

    struct list_head *running = &fq->flush_queue[fq->flush_running_idx];
    BUG_ON(fq->flush_pending_idx == fq->flush_running_idx);
    fq->flush_running_idx ^= 1;

    struct request *rq, *n;
    list_for_each_entry_safe(rq, n, running, queuelist) {
        unsigned int seq = blk_flush_cur_seq(rq);
        BUG_ON(seq != REQ_FSEQ_PREFLUSH && seq != REQ_FSEQ_POSTFLUSH);
        list_del_init(&rq->queuelist);
        blk_flush_complete_seq(rq, fq, seq, error);
    }
    spin_unlock_irqrestore(&fq->mq_flush_lock, flags);
    return RQ_END_IO_NONE;
}

static void blk_kick_flush(struct request_queue *q, struct blk_flush_queue *fq, blk_opf_t flags)
{
    struct list_head *pending = &fq->flush_queue[fq->flush_pending_idx];
    struct request *flush_rq = fq->flush_rq;

    if (fq->flush_pending_idx != fq->flush_running_idx || list_empty(pending))
        return;
    // Hold the flush back while sequence data is in flight, so that its
    // post-flushes can ride along, but not forever.
    if (fq->flush_data_in_flight && time_before(jiffies, fq->flush_pending_since + FLUSH_PENDING_TIMEOUT))
        return;
    fq->flush_pending_idx ^= 1;

    struct request *first_rq = list_first_entry(pending, struct request, queuelist);
    blk_rq_init(q, flush_rq);
    flush_rq->mq_ctx = first_rq->mq_ctx;
    flush_rq->mq_hctx = first_rq->mq_hctx;
    if (!q->elevator) {
        // The borrowed tag is counted once, by its owner.
        flush_rq->tag = first_rq->tag;
        flush_rq->rq_flags |= RQF_MQ_INFLIGHT;
    } else {
        flush_rq->internal_tag = first_rq->internal_tag;
    }
    flush_rq->cmd_flags = REQ_OP_FLUSH | REQ_PREFLUSH;
    flush_rq->cmd_flags |= flags & (REQ_DRV | REQ_FAILFAST_MASK);
    flush_rq->rq_flags |= RQF_FLUSH_SEQ;
    flush_rq->end_io = flush_end_io;
    // The tag iterators take a reference only once end_io is visible.
    smp_wmb();
    atomic_set(&flush_rq->ref, 1);

    spin_lock(&q->requeue_lock);
    list_add_tail(&flush_rq->queuelist, &q->flush_list);
    spin_unlock(&q->requeue_lock);
    blk_mq_kick_requeue_list(q);
}

static enum rq_end_io_ret mq_flush_data_end_io(struct request *rq, blk_status_t error)
{
    struct request_queue *q = rq->q;
    struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
    struct blk_flush_queue *fq = blk_get_flush_queue(rq);
    unsigned long flags;

    if (q->elevator) {
        WARN_ON(rq->tag < 0);
        blk_mq_put_driver_tag_if_sched(rq);
    }
    spin_lock_irqsave(&fq->mq_flush_lock, flags);
    fq->flush_data_in_flight--;
    // queuelist may have served as rq_next on the way to the driver.
    INIT_LIST_HEAD(&rq->queuelist);
    blk_flush_complete_seq(rq, fq, REQ_FSEQ_DATA, error);
    spin_unlock_irqrestore(&fq->mq_flush_lock, flags);
    blk_mq_sched_restart(hctx);
    return RQ_END_IO_NONE;
}

static void blk_rq_init_flush(struct request *rq)
{
    rq->flush.seq = 0;
    rq->rq_flags |= RQF_FLUSH_SEQ;
    rq->flush.saved_end_io = rq->end_io;
    rq->end_io = mq_flush_data_end_io;
}

bool blk_insert_flush(struct request *rq)
{
    struct request_queue *q = rq->q;
    unsigned long fflags = q->queue_flags;
    unsigned int policy = blk_flush_policy(fflags, rq);
    struct blk_flush_queue *fq = blk_get_flush_queue(rq);

    WARN_ON_ONCE(rq->bio != rq->biotail);

    // What the driver sees: the flush steps are ours, FUA only if it can.
    rq->cmd_flags &= ~REQ_PREFLUSH;
    if (!(fflags & (1UL << QUEUE_FLAG_FUA)))
        rq->cmd_flags &= ~REQ_FUA;
    rq->cmd_flags |= REQ_SYNC;

    switch (policy) {
    case 0:
        // An empty flush on a queue without a write cache.
        blk_mq_end_request(rq, BLK_STS_OK);
        return true;
    case REQ_FSEQ_DATA:
        return false;
    case REQ_FSEQ_DATA | REQ_FSEQ_POSTFLUSH:
        // The data goes out at once; its completion queues the post-flush.
        blk_rq_init_flush(rq);
        rq->flush.seq |= REQ_FSEQ_PREFLUSH;
        spin_lock_irq(&fq->mq_flush_lock);
        fq->flush_data_in_flight++;
        spin_unlock_irq(&fq->mq_flush_lock);
        return false;
    default:
        blk_rq_init_flush(rq);
        spin_lock_irq(&fq->mq_flush_lock);
        blk_flush_complete_seq(rq, fq, REQ_FSEQ_ACTIONS & ~policy, BLK_STS_OK);
        spin_unlock_irq(&fq->mq_flush_lock);
        return true;
    }
}

int blkdev_issue_flush(struct block_device *bdev)
{
    struct bio bio;
    bio_init(&bio, bdev, nullptr, 0, REQ_OP_WRITE | REQ_PREFLUSH);
    return submit_bio_wait(&bio);
}

struct blk_flush_queue *blk_alloc_flush_queue(int node, int cmd_size, gfp_t flags)
{
    auto *fq = static_cast<struct blk_flush_queue *>(kzalloc(sizeof(struct blk_flush_queue), flags));
    if (!fq)
        return nullptr;
    spin_lock_init(&fq->mq_flush_lock);
    size_t rq_sz = round_up(sizeof(struct request) + (size_t)cmd_size, 64);
    fq->flush_rq = static_cast<struct request *>(kzalloc(rq_sz, flags));
    if (!fq->flush_rq) {
        kfree(fq);
        return nullptr;
    }
    INIT_LIST_HEAD(&fq->flush_queue[0]);
    INIT_LIST_HEAD(&fq->flush_queue[1]);
    return fq;
}

void blk_free_flush_queue(struct blk_flush_queue *fq)
{
    if (!fq)
        return;
    kfree(fq->flush_rq);
    kfree(fq);
}

void blk_mq_hctx_set_fq_lock_class(struct blk_mq_hw_ctx *hctx, struct lock_class_key *key) {}
