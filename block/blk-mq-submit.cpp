// blk-mq requests: allocation and freeing, turning bios into requests,
// holding them on the task's plug and flushing it.
#include "blk-mq.h"
#include "blk.h"
#include "blk-rq-qos.h"
#include <norix/timer.h>
#include <norix/delay.h>
#include <norix/sched.h>
#include <norix/timekeeping.h>

namespace {

bool blk_mq_need_time_stamp(struct request *rq) { return rq->rq_flags & (RQF_IO_STAT | RQF_STATS | RQF_USE_SCHED); }

void blk_mq_rq_time_init(struct request *rq, u64 alloc_time_ns)
{
    rq->start_time_ns = blk_mq_need_time_stamp(rq) ? ktime_get_ns() : 0;
}

struct request *blk_mq_rq_ctx_init(struct blk_mq_alloc_data *data, struct blk_mq_tags *tags, unsigned int tag)
{
    struct blk_mq_ctx *ctx = data->ctx;
    struct blk_mq_hw_ctx *hctx = data->hctx;
    struct request_queue *q = data->q;
    struct request *rq = tags->static_rqs[tag];
    rq->q = q;
    rq->mq_ctx = ctx;
    rq->mq_hctx = hctx;
    rq->cmd_flags = data->cmd_flags;
    if (data->flags & BLK_MQ_REQ_PM)
        data->rq_flags |= RQF_PM;
    if (blk_queue_io_stat(q))
        data->rq_flags |= RQF_IO_STAT;
    rq->rq_flags = data->rq_flags;
    if (data->rq_flags & RQF_SCHED_TAGS) {
        rq->tag = BLK_MQ_NO_TAG;
        rq->internal_tag = tag;
    } else {
        rq->tag = tag;
        rq->internal_tag = BLK_MQ_NO_TAG;
    }
    rq->timeout = 0;
    rq->part = nullptr;
    rq->io_start_time_ns = 0;
    rq->stats_sectors = 0;
    rq->nr_phys_segments = 0;
    rq->end_io = nullptr;
    rq->end_io_data = nullptr;
    INIT_LIST_HEAD(&rq->queuelist);
    WRITE_ONCE(rq->deadline, 0);
    atomic_set(&rq->ref, 1);
    if (rq->rq_flags & RQF_USE_SCHED) {
        struct elevator_queue *e = data->q->elevator;
        INIT_HLIST_NODE(&rq->hash);
        RB_CLEAR_NODE(&rq->rb_node);
        if (e->type->ops.prepare_request)
            e->type->ops.prepare_request(rq);
    }
    return rq;
}

struct request *__blk_mq_alloc_requests_batch(struct blk_mq_alloc_data *data)
{
    unsigned int tag_offset;
    struct blk_mq_tags *tags = blk_mq_tags_from_data(data);
    unsigned long tag_mask = blk_mq_get_tags(data, data->nr_tags, &tag_offset);
    if (!tag_mask)
        return nullptr;
    struct request *rq = nullptr;
    int nr = 0;
    for (int i = 0; tag_mask; i++) {
        if (!(tag_mask & (1UL << i)))
            continue;
        tag_mask &= ~(1UL << i);
        rq = blk_mq_rq_ctx_init(data, tags, tag_offset + i);
        rq->rq_next = *data->cached_rq;
        *data->cached_rq = rq;
        nr++;
    }
    // The caller holds one queue reference; the rest of the batch needs its own.
    percpu_ref_get_many(&data->q->q_usage_counter, nr - 1);
    data->nr_tags -= nr;
    rq = *data->cached_rq;
    *data->cached_rq = rq->rq_next;
    blk_mq_rq_time_init(rq, 0);
    return rq;
}

void blk_mq_bio_to_request(struct request *rq, struct bio *bio, unsigned int nr_segs)
{
    if (bio->bi_opf & REQ_RAHEAD)
        rq->cmd_flags |= REQ_FAILFAST_MASK;
    rq->__sector = bio->bi_iter.bi_sector;
    rq->nr_phys_segments = nr_segs;
    rq->__data_len = bio->bi_iter.bi_size;
    rq->bio = rq->biotail = bio;
    rq->ioprio = bio->bi_ioprio;
    blk_account_io_start(rq);
}

bool blk_mq_attempt_bio_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs)
{
    if (!blk_queue_nomerges(q) && bio_mergeable(bio)) {
        if (blk_attempt_plug_merge(q, bio, nr_segs))
            return true;
        if (blk_mq_sched_bio_merge(q, bio, nr_segs))
            return true;
    }
    return false;
}

struct request *blk_mq_peek_cached_request(struct blk_plug *plug, struct request_queue *q, blk_opf_t opf)
{
    if (!plug)
        return nullptr;
    struct request *rq = plug->cached_rq;
    if (!rq || rq->q != q)
        return nullptr;
    enum hctx_type type = blk_mq_get_hctx_type(opf);
    enum hctx_type hctx_type = static_cast<enum hctx_type>(rq->mq_hctx->type);
    if (type != hctx_type && !(type == HCTX_TYPE_READ && hctx_type == HCTX_TYPE_DEFAULT))
        return nullptr;
    if (op_is_flush(rq->cmd_flags) != op_is_flush(opf))
        return nullptr;
    return rq;
}

void blk_add_rq_to_plug(struct blk_plug *plug, struct request *rq)
{
    struct request *last = plug->mq_list;
    if (last) {
        if (plug->rq_count >= (plug->multiple_queues ? 2 * BLK_MAX_REQUEST_COUNT : BLK_MAX_REQUEST_COUNT) ||
            (!blk_queue_nomerges(rq->q) && blk_rq_bytes(last) >= BLK_PLUG_FLUSH_SIZE)) {
            blk_mq_flush_plug_list(plug, false);
            last = nullptr;
        }
    }
    if (!plug->multiple_queues && last && last->q != rq->q)
        plug->multiple_queues = true;
    if (!plug->has_elevator && (rq->rq_flags & RQF_SCHED_TAGS))
        plug->has_elevator = true;
    rq->rq_next = plug->mq_list;
    plug->mq_list = rq;
    plug->rq_count++;
}

void blk_mq_plug_issue_direct(struct blk_plug *plug)
{
    struct blk_mq_hw_ctx *hctx = nullptr;
    struct request *rq;
    int queued = 0;
    blk_status_t ret = BLK_STS_OK;
    while ((rq = plug->mq_list) != nullptr) {
        plug->mq_list = rq->rq_next;
        bool last = plug->mq_list == nullptr;
        if (hctx != rq->mq_hctx) {
            if (hctx) {
                blk_mq_commit_rqs(hctx, queued, false);
                queued = 0;
            }
            hctx = rq->mq_hctx;
        }
        ret = blk_mq_request_issue_directly(rq, last);
        switch (ret) {
        case BLK_STS_OK:
            queued++;
            break;
        case BLK_STS_RESOURCE:
        case BLK_STS_DEV_RESOURCE:
            blk_mq_request_bypass_insert(rq, 0);
            blk_mq_run_hw_queue(hctx, false);
            goto out;
        default:
            blk_mq_end_request(rq, ret);
            break;
        }
    }
out:
    if (ret != BLK_STS_OK)
        blk_mq_commit_rqs(hctx, queued, false);
}

void blk_mq_dispatch_plug_list(struct blk_plug *plug, bool from_sched)
{
    struct blk_mq_hw_ctx *this_hctx = nullptr;
    struct blk_mq_ctx *this_ctx = nullptr;
    struct request *requeue_head = nullptr, **requeue_tail = &requeue_head;
    bool is_passthrough = false;
    LIST_HEAD(list);
    struct request *rq;
    while ((rq = plug->mq_list) != nullptr) {
        plug->mq_list = rq->rq_next;
        if (!this_hctx) {
            this_hctx = rq->mq_hctx;
            this_ctx = rq->mq_ctx;
            is_passthrough = blk_rq_is_passthrough(rq);
        } else if (this_hctx != rq->mq_hctx || this_ctx != rq->mq_ctx || is_passthrough != blk_rq_is_passthrough(rq)) {
            rq->rq_next = nullptr;
            *requeue_tail = rq;
            requeue_tail = &rq->rq_next;
            continue;
        }
        list_add(&rq->queuelist, &list);
    }
    plug->mq_list = requeue_head;
    percpu_ref_get(&this_hctx->queue->q_usage_counter);
    if (is_passthrough) {
        spin_lock(&this_hctx->lock);
        list_splice_tail_init(&list, &this_hctx->dispatch);
        spin_unlock(&this_hctx->lock);
        blk_mq_run_hw_queue(this_hctx, from_sched);
    } else if (this_hctx->queue->elevator) {
        this_hctx->queue->elevator->type->ops.insert_requests(this_hctx, &list, 0);
        blk_mq_run_hw_queue(this_hctx, from_sched);
    } else {
        blk_mq_insert_requests(this_hctx, this_ctx, &list, from_sched);
    }
    percpu_ref_put(&this_hctx->queue->q_usage_counter);
}

} // namespace

struct request *__blk_mq_alloc_requests(struct blk_mq_alloc_data *data)
{
    struct request_queue *q = data->q;
    if (data->cmd_flags & REQ_NOWAIT)
        data->flags |= BLK_MQ_REQ_NOWAIT;
retry:
    data->ctx = blk_mq_get_ctx(q);
    data->hctx = blk_mq_map_queue(q, data->cmd_flags, data->ctx);
    if (q->elevator) {
        data->rq_flags |= RQF_SCHED_TAGS;
        if ((data->cmd_flags & REQ_OP_MASK) != REQ_OP_FLUSH && !blk_op_is_passthrough(data->cmd_flags)) {
            struct elevator_mq_ops *ops = &q->elevator->type->ops;
            WARN_ON_ONCE(data->flags & BLK_MQ_REQ_RESERVED);
            data->rq_flags |= RQF_USE_SCHED;
            if (ops->limit_depth)
                ops->limit_depth(data->cmd_flags, data);
        }
    } else {
        blk_mq_tag_busy(data->hctx);
    }
    if (data->flags & BLK_MQ_REQ_RESERVED)
        data->rq_flags |= RQF_RESV;
    if (data->nr_tags > 1) {
        struct request *rq = __blk_mq_alloc_requests_batch(data);
        if (rq)
            return rq;
        data->nr_tags = 1;
    }
    unsigned int tag = blk_mq_get_tag(data);
    if (tag == (unsigned int)BLK_MQ_NO_TAG) {
        if (data->flags & BLK_MQ_REQ_NOWAIT)
            return nullptr;
        // The context went inactive under us: retry on the CPU we now run on.
        msleep(3);
        goto retry;
    }
    struct request *rq = blk_mq_rq_ctx_init(data, blk_mq_tags_from_data(data), tag);
    blk_mq_rq_time_init(rq, 0);
    return rq;
}

struct request *blk_mq_alloc_request(struct request_queue *q, blk_opf_t opf, blk_mq_req_flags_t flags)
{
    struct blk_mq_alloc_data data = {};
    data.q = q;
    data.flags = flags;
    data.cmd_flags = opf;
    data.nr_tags = 1;
    int ret = blk_queue_enter(q, flags);
    if (ret)
        return static_cast<struct request *>(ERR_PTR(ret));
    struct request *rq = __blk_mq_alloc_requests(&data);
    if (!rq) {
        blk_queue_exit(q);
        return static_cast<struct request *>(ERR_PTR(-EWOULDBLOCK));
    }
    rq->__data_len = 0;
    rq->__sector = (sector_t)-1;
    rq->bio = rq->biotail = nullptr;
    return rq;
}

void __blk_mq_free_request(struct request *rq)
{
    struct request_queue *q = rq->q;
    struct blk_mq_ctx *ctx = rq->mq_ctx;
    struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
    const int sched_tag = rq->internal_tag;
    rq->mq_hctx = nullptr;
    if (rq->rq_flags & RQF_MQ_INFLIGHT)
        atomic_dec(&hctx->nr_active);
    if (rq->tag != BLK_MQ_NO_TAG)
        blk_mq_put_tag(hctx->tags, ctx, rq->tag);
    if (sched_tag != BLK_MQ_NO_TAG)
        blk_mq_put_tag(hctx->sched_tags, ctx, sched_tag);
    blk_mq_sched_restart(hctx);
    blk_queue_exit(q);
}

void blk_mq_free_request(struct request *rq)
{
    struct request_queue *q = rq->q;
    rq_qos_done(q, rq);
    if ((rq->rq_flags & RQF_USE_SCHED) && q->elevator->type->ops.finish_request) {
        q->elevator->type->ops.finish_request(rq);
        rq->rq_flags &= ~RQF_USE_SCHED;
    }
    WRITE_ONCE(rq->state, MQ_RQ_IDLE);
    if (WARN_ON_ONCE(atomic_read(&rq->ref) <= 0))
        return;
    if (atomic_dec_and_test(&rq->ref))
        __blk_mq_free_request(rq);
}

void blk_mq_free_requests(struct list_head *list)
{
    while (!list_empty(list)) {
        struct request *rq = list_entry_rq(list->next);
        list_del_init(&rq->queuelist);
        blk_mq_free_request(rq);
    }
}

void blk_mq_free_plug_rqs(struct blk_plug *plug)
{
    struct request *rq;
    while ((rq = plug->cached_rq) != nullptr) {
        plug->cached_rq = rq->rq_next;
        blk_mq_free_request(rq);
    }
}

void blk_mq_put_rq_ref(struct request *rq)
{
    // The flush request is never freed: its completion was deferred to
    // whoever held the last reference.
    if (is_flush_rq(rq)) {
        if (rq->end_io(rq, BLK_STS_OK) == RQ_END_IO_FREE)
            blk_mq_free_request(rq);
    } else if (atomic_dec_and_test(&rq->ref)) {
        __blk_mq_free_request(rq);
    }
}

void blk_rq_init(struct request_queue *q, struct request *rq)
{
    memset(reinterpret_cast<char *>(rq) + sizeof(rq->q), 0, sizeof(*rq) - sizeof(rq->q));
    rq->q = q;
    INIT_LIST_HEAD(&rq->queuelist);
    rq->__sector = (sector_t)-1;
    rq->tag = BLK_MQ_NO_TAG;
    rq->internal_tag = BLK_MQ_NO_TAG;
    RB_CLEAR_NODE(&rq->rb_node);
    rq->start_time_ns = ktime_get_ns();
    rq->part = nullptr;
}

int blk_mq_rq_cpu(struct request *rq) { return rq->mq_ctx->cpu; }

void blk_mq_submit_bio(struct bio *bio)
{
    struct request_queue *q = bdev_get_queue(bio->bi_bdev);
    struct blk_plug *plug = current->plug;
    const bool is_sync = op_is_sync(bio->bi_opf);
    unsigned int nr_segs = 1;
    struct request *rq = blk_mq_peek_cached_request(plug, q, bio->bi_opf);

    if (rq) {
        if (unlikely(bio_may_exceed_limits(bio, &q->limits))) {
            bio = __bio_split_to_limits(bio, &q->limits, &nr_segs);
            if (!bio)
                return;
        }
        if (blk_mq_attempt_bio_merge(q, bio, nr_segs))
            return;
        plug->cached_rq = rq->rq_next;
        blk_mq_rq_time_init(rq, 0);
        rq->cmd_flags = bio->bi_opf;
        INIT_LIST_HEAD(&rq->queuelist);
    } else {
        if (unlikely(bio_queue_enter(bio)))
            return;
        if (unlikely(bio_may_exceed_limits(bio, &q->limits))) {
            bio = __bio_split_to_limits(bio, &q->limits, &nr_segs);
            if (!bio)
                goto queue_exit;
        }
        if (blk_mq_attempt_bio_merge(q, bio, nr_segs))
            goto queue_exit;
        rq_qos_throttle(q, bio);
        struct blk_mq_alloc_data data = {};
        data.q = q;
        data.nr_tags = 1;
        data.cmd_flags = bio->bi_opf;
        if (plug) {
            data.nr_tags = plug->nr_ios;
            plug->nr_ios = 1;
            data.cached_rq = &plug->cached_rq;
        }
        rq = __blk_mq_alloc_requests(&data);
        if (!rq) {
            rq_qos_cleanup(q, bio);
            if (bio->bi_opf & REQ_NOWAIT)
                bio_wouldblock_error(bio);
            goto queue_exit;
        }
    }
    rq_qos_track(q, rq, bio);
    blk_mq_bio_to_request(rq, bio, nr_segs);
    if (op_is_flush(bio->bi_opf) && blk_insert_flush(rq))
        return;
    if (plug) {
        blk_add_rq_to_plug(plug, rq);
        return;
    }
    {
        struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
        if ((rq->rq_flags & RQF_USE_SCHED) || (hctx->dispatch_busy && (q->nr_hw_queues == 1 || !is_sync))) {
            blk_mq_insert_request(rq, 0);
            blk_mq_run_hw_queue(hctx, true);
        } else {
            blk_mq_run_dispatch_ops(q, blk_mq_try_issue_directly(hctx, rq));
        }
    }
    return;
queue_exit:
    blk_queue_exit(q);
}

void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule)
{
    if (plug->rq_count == 0)
        return;
    // Cleared first: a nested flush from inside the driver does nothing.
    plug->rq_count = 0;
    if (!plug->multiple_queues && !plug->has_elevator && !from_schedule) {
        struct request_queue *q = plug->mq_list->q;
        if (q->mq_ops->queue_rqs && !(plug->mq_list->mq_hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED)) {
            blk_mq_run_dispatch_ops(q, if (!blk_queue_quiesced(q)) q->mq_ops->queue_rqs(&plug->mq_list));
            if (!plug->mq_list)
                return;
        }
        blk_mq_run_dispatch_ops(q, blk_mq_plug_issue_direct(plug));
        if (!plug->mq_list)
            return;
    }
    do {
        blk_mq_dispatch_plug_list(plug, from_schedule);
    } while (plug->mq_list);
}

struct request *blk_mq_alloc_request_hctx(struct request_queue *q, blk_opf_t opf, blk_mq_req_flags_t flags,
                                          unsigned int hctx_idx)
{
    struct blk_mq_alloc_data data = {};
    data.q = q;
    data.flags = flags;
    data.cmd_flags = opf;
    data.nr_tags = 1;
    // Only for drivers that must reach one given queue at once (connect
    // commands): never sleeps, always a reserved tag.
    if (WARN_ON_ONCE(!(flags & BLK_MQ_REQ_NOWAIT)) || WARN_ON_ONCE(!(flags & BLK_MQ_REQ_RESERVED)))
        return static_cast<struct request *>(ERR_PTR(-EINVAL));
    if (hctx_idx >= q->nr_hw_queues)
        return static_cast<struct request *>(ERR_PTR(-EIO));
    int ret = blk_queue_enter(q, flags);
    if (ret)
        return static_cast<struct request *>(ERR_PTR(ret));
    ret = -EXDEV;
    data.hctx = static_cast<struct blk_mq_hw_ctx *>(xa_load(&q->hctx_table, hctx_idx));
    if (!data.hctx || !blk_mq_hw_queue_mapped(data.hctx))
        goto out_queue_exit;
    {
        unsigned int cpu = cpumask_first_and(data.hctx->cpumask, cpu_online_mask);
        if (cpu >= nr_cpu_ids)
            goto out_queue_exit;
        data.ctx = __blk_mq_get_ctx(q, cpu);
    }
    if (q->elevator)
        data.rq_flags |= RQF_SCHED_TAGS;
    else
        blk_mq_tag_busy(data.hctx);
    data.rq_flags |= RQF_RESV;
    {
        ret = -EWOULDBLOCK;
        unsigned int tag = blk_mq_get_tag(&data);
        if (tag == (unsigned int)BLK_MQ_NO_TAG)
            goto out_queue_exit;
        struct request *rq = blk_mq_rq_ctx_init(&data, blk_mq_tags_from_data(&data), tag);
        blk_mq_rq_time_init(rq, 0);
        rq->__data_len = 0;
        rq->__sector = (sector_t)-1;
        rq->bio = rq->biotail = nullptr;
        return rq;
    }
out_queue_exit:
    blk_queue_exit(q);
    return static_cast<struct request *>(ERR_PTR(ret));
}
