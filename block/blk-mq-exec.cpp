// Passthrough execution (driver-private requests run and waited for),
// polling of POLL-type hardware queues, and request cloning for stacking
// drivers.
#include "blk-mq.h"
#include "blk.h"
#include <norix/bio.h>
#include <norix/completion.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/irqflags.h>
#include <norix/timekeeping.h>
#include <norix/rcupdate.h>

namespace {

struct blk_rq_wait {
    struct completion done;
    blk_status_t ret;
};

void blk_rq_insert_and_run(struct request *rq, bool at_head)
{
    struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
    blk_mq_insert_request(rq, at_head ? BLK_MQ_INSERT_HEAD : 0);
    blk_mq_run_hw_queue(hctx, hctx->flags & BLK_MQ_F_BLOCKING);
}

} // namespace

enum rq_end_io_ret blk_end_sync_rq(struct request *rq, blk_status_t ret)
{
    auto *wait = static_cast<struct blk_rq_wait *>(rq->end_io_data);
    wait->ret = ret;
    complete(&wait->done);
    // The waiter owns the request and frees it.
    return RQ_END_IO_NONE;
}

void blk_execute_rq_nowait(struct request *rq, bool at_head)
{
    WARN_ON(irqs_disabled());
    WARN_ON(!blk_rq_is_passthrough(rq));
    blk_account_io_start(rq);
    if (current->plug && !at_head) {
        blk_add_rq_to_plug(current->plug, rq);
        return;
    }
    blk_rq_insert_and_run(rq, at_head);
}

bool blk_rq_is_poll(struct request *rq)
{
    return rq->mq_hctx && rq->mq_hctx->type == HCTX_TYPE_POLL;
}

blk_status_t blk_execute_rq(struct request *rq, bool at_head)
{
    struct blk_rq_wait wait = {};
    init_completion(&wait.done);
    WARN_ON(irqs_disabled());
    WARN_ON(!blk_rq_is_passthrough(rq));

    rq->end_io_data = &wait;
    rq->end_io = blk_end_sync_rq;
    blk_account_io_start(rq);
    blk_mq_insert_request(rq, at_head ? BLK_MQ_INSERT_HEAD : 0);
    blk_mq_run_hw_queue(rq->mq_hctx, false);

    if (blk_rq_is_poll(rq)) {
        // No interrupt completes a POLL context: reap until it is done.
        while (!completion_done(&wait.done))
            blk_hctx_poll(rq->q, rq->mq_hctx, nullptr, 0);
    } else {
        wait_for_completion_io(&wait.done);
    }
    return wait.ret;
}

int blk_hctx_poll(struct request_queue *q, struct blk_mq_hw_ctx *hctx, struct io_comp_batch *iob,
                  unsigned int flags)
{
    // The caller may have set itself to sleep before polling.
    unsigned int state = READ_ONCE(current->__state);
    do {
        int ret = q->mq_ops->poll(hctx, iob);
        if (ret > 0) {
            __set_current_state(TASK_RUNNING);
            return ret;
        }
        if (signal_pending_state(state, current))
            __set_current_state(TASK_RUNNING);
        if (READ_ONCE(current->__state) == TASK_RUNNING)
            return 1;
        if (ret < 0 || (flags & BLK_POLL_NOSPIN))
            break;
        cpu_relax();
    } while (!need_resched());
    __set_current_state(TASK_RUNNING);
    return 0;
}

int blk_mq_poll(struct request_queue *q, blk_qc_t cookie, struct io_comp_batch *iob, unsigned int flags)
{
    auto *hctx = static_cast<struct blk_mq_hw_ctx *>(xa_load(&q->hctx_table, cookie));
    return blk_hctx_poll(q, hctx, iob, flags);
}

int bio_poll(struct bio *bio, struct io_comp_batch *iob, unsigned int flags)
{
    blk_qc_t cookie = READ_ONCE(bio->bi_cookie);
    struct block_device *bdev = READ_ONCE(bio->bi_bdev);
    if (!bdev || cookie == BLK_QC_T_NONE)
        return 0;
    struct request_queue *q = bdev_get_queue(bdev);
    if (!blk_queue_flag(q, QUEUE_FLAG_POLL))
        return 0;
    // The request may sit in this task's own plug.
    blk_flush_plug(current->plug, false);
    // A frozen queue is not waited for: there is nothing to reap.
    if (!percpu_ref_tryget_live(&q->q_usage_counter))
        return 0;
    int ret = 0;
    if (queue_is_mq(q))
        ret = blk_mq_poll(q, cookie, iob, flags);
    else if (bdev->bd_disk->fops->poll_bio)
        ret = bdev->bd_disk->fops->poll_bio(bio, iob, flags);
    blk_queue_exit(q);
    return ret;
}

int iocb_bio_iopoll(struct kiocb *kiocb, struct io_comp_batch *iob, unsigned int flags)
{
    // Bios are type-stable: one freed and reused meanwhile polls a
    // harmless device, or none.
    rcu_read_lock();
    auto *bio = static_cast<struct bio *>(READ_ONCE(kiocb->private_));
    int ret = bio ? bio_poll(bio, iob, flags) : 0;
    rcu_read_unlock();
    return ret;
}

int blk_rq_poll(struct request *rq, struct io_comp_batch *iob, unsigned int poll_flags)
{
    struct request_queue *q = rq->q;
    if (!blk_rq_is_poll(rq))
        return 0;
    if (!percpu_ref_tryget(&q->q_usage_counter))
        return 0;
    int ret = blk_hctx_poll(q, rq->mq_hctx, iob, poll_flags);
    blk_queue_exit(q);
    return ret;
}

// Cloning.

void blk_rq_unprep_clone(struct request *rq)
{
    struct bio *bio;
    while ((bio = rq->bio) != nullptr) {
        rq->bio = bio->bi_next;
        bio_put(bio);
    }
}

int blk_rq_prep_clone(struct request *rq, struct request *rq_src, struct bio_set *bs, gfp_t gfp_mask,
                      int (*bio_ctr)(struct bio *, struct bio *, void *), void *data)
{
    if (!bs)
        bs = &fs_bio_set;
    for (struct bio *bio_src = rq_src->bio; bio_src; bio_src = bio_src->bi_next) {
        struct bio *bio = bio_alloc_clone(rq->q->disk->part0, bio_src, gfp_mask, bs);
        if (!bio)
            goto free_and_out;
        if (bio_ctr && bio_ctr(bio, bio_src, data)) {
            bio_put(bio);
            goto free_and_out;
        }
        if (rq->bio) {
            rq->biotail->bi_next = bio;
            rq->biotail = bio;
        } else {
            rq->bio = rq->biotail = bio;
        }
    }
    rq->__sector = blk_rq_pos(rq_src);
    rq->__data_len = blk_rq_bytes(rq_src);
    if (rq_src->rq_flags & RQF_SPECIAL_PAYLOAD) {
        rq->rq_flags |= RQF_SPECIAL_PAYLOAD;
        rq->special_vec = rq_src->special_vec;
    }
    rq->nr_phys_segments = rq_src->nr_phys_segments;
    rq->ioprio = rq_src->ioprio;
    return 0;

free_and_out:
    blk_rq_unprep_clone(rq);
    rq->biotail = nullptr;
    return -ENOMEM;
}

blk_status_t blk_insert_cloned_request(struct request *rq)
{
    struct request_queue *q = rq->q;
    unsigned int max_sectors, max_segments = queue_max_segments(q);
    switch (req_op(rq)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
        max_sectors = min(q->limits.max_discard_sectors, UINT_MAX >> 9);
        if (req_op(rq) == REQ_OP_DISCARD)
            max_segments = q->limits.max_discard_segments;
        break;
    case REQ_OP_WRITE_ZEROES:
        max_sectors = q->limits.max_write_zeroes_sectors;
        break;
    default:
        max_sectors = queue_max_sectors(q);
        break;
    }
    if (blk_rq_sectors(rq) > max_sectors) {
        // The device stopped supporting the operation after the request was built.
        if (max_sectors == 0)
            return BLK_STS_NOTSUPP;
        pr_err("%s: over max size limit. (%u > %u)\n", "blk_insert_cloned_request", blk_rq_sectors(rq),
               max_sectors);
        return BLK_STS_IOERR;
    }
    rq->nr_phys_segments = blk_recalc_rq_segments(rq);
    if (rq->nr_phys_segments > max_segments) {
        pr_err("%s: over max segments limit. (%u > %u)\n", "blk_insert_cloned_request", rq->nr_phys_segments,
               max_segments);
        return BLK_STS_IOERR;
    }
    blk_account_io_start(rq);
    blk_status_t ret;
    blk_mq_run_dispatch_ops(q, ret = blk_mq_request_issue_directly(rq, true));
    if (ret)
        blk_account_io_done(rq, ktime_get_ns());
    return ret;
}

void blk_steal_bios(struct bio_list *list, struct request *rq)
{
    if (rq->bio) {
        if (list->tail)
            list->tail->bi_next = rq->bio;
        else
            list->head = rq->bio;
        list->tail = rq->biotail;
        rq->bio = nullptr;
        rq->biotail = nullptr;
    }
    rq->__data_len = 0;
}
