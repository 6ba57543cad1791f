// blk-mq dispatch: inserting requests, running hardware contexts, the
// dispatch loop with the driver's busy answers, direct issue.
#include "blk-mq.h"
#include <norix/jiffies.h>
#include <norix/sched.h>
#include <norix/interrupt.h>

#define BLK_MQ_RESOURCE_DELAY 3 // ms

namespace {

enum prep_dispatch {
    PREP_DISPATCH_OK,
    PREP_DISPATCH_NO_TAG,
    PREP_DISPATCH_NO_BUDGET,
};

void blk_mq_update_dispatch_busy(struct blk_mq_hw_ctx *hctx, bool busy)
{
    unsigned int ewma = hctx->dispatch_busy;
    if (!ewma && !busy)
        return;
    ewma *= 8 - 1;
    if (busy)
        ewma += 1 << 4;
    ewma /= 8;
    hctx->dispatch_busy = ewma;
}

bool blk_mq_mark_tag_wait(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
    if (!(hctx->flags & (BLK_MQ_F_TAG_QUEUE_SHARED | BLK_MQ_F_TAG_HCTX_SHARED))) {
        blk_mq_sched_mark_restart_hctx(hctx);
        return blk_mq_get_driver_tag(rq);
    }
    wait_queue_entry_t *wait = &hctx->dispatch_wait;
    if (!list_empty_careful(&wait->entry))
        return false;
    struct sbitmap_queue *sbq = blk_mq_tag_is_reserved(rq->mq_hctx->sched_tags ? rq->mq_hctx->sched_tags : hctx->tags,
                                                       rq->internal_tag)
                                    ? &hctx->tags->breserved_tags
                                    : &hctx->tags->bitmap_tags;
    wait_queue_head_t *wq = &sbq_wait_ptr(sbq, &hctx->wait_index)->wait;
    spin_lock_irq(&wq->lock);
    spin_lock(&hctx->dispatch_wait_lock);
    if (!list_empty(&wait->entry)) {
        spin_unlock(&hctx->dispatch_wait_lock);
        spin_unlock_irq(&wq->lock);
        return false;
    }
    atomic_inc(&sbq->ws_active);
    wait->flags &= ~WQ_FLAG_EXCLUSIVE;
    __add_wait_queue(wq, wait);
    // Orders the insertion before the retry; pairs with the bitmap's
    // lock-free waiter test after a tag is freed.
    smp_mb();
    if (!blk_mq_get_driver_tag(rq)) {
        spin_unlock(&hctx->dispatch_wait_lock);
        spin_unlock_irq(&wq->lock);
        return false;
    }
    list_del_init(&wait->entry);
    atomic_dec(&sbq->ws_active);
    spin_unlock(&hctx->dispatch_wait_lock);
    spin_unlock_irq(&wq->lock);
    return true;
}

enum prep_dispatch blk_mq_prep_dispatch_rq(struct request *rq, bool need_budget)
{
    int budget_token = -1;
    if (need_budget) {
        budget_token = blk_mq_get_budget(rq->q);
        if (budget_token < 0) {
            blk_mq_put_driver_tag_if_sched(rq);
            return PREP_DISPATCH_NO_BUDGET;
        }
        blk_mq_set_rq_budget_token(rq, budget_token);
    }
    if (!blk_mq_get_driver_tag(rq)) {
        if (!blk_mq_mark_tag_wait(rq->mq_hctx, rq)) {
            if (need_budget)
                blk_mq_put_budget(rq->q, budget_token);
            return PREP_DISPATCH_NO_TAG;
        }
    }
    return PREP_DISPATCH_OK;
}

void blk_mq_release_budgets(struct request_queue *q, struct list_head *list)
{
    struct request *rq;
    list_for_each_entry(rq, list, queuelist) {
        int budget_token = blk_mq_get_rq_budget_token(rq);
        if (budget_token >= 0)
            blk_mq_put_budget(q, budget_token);
    }
}

int blk_mq_hctx_next_cpu(struct blk_mq_hw_ctx *hctx)
{
    bool tried = false;
    int next_cpu = hctx->next_cpu;
    if (hctx->queue->nr_hw_queues == 1)
        return WORK_CPU_UNBOUND;
    if (--hctx->next_cpu_batch <= 0) {
    select_cpu:
        next_cpu = cpumask_next_and(next_cpu, hctx->cpumask, cpu_online_mask);
        if (next_cpu >= (int)nr_cpu_ids)
            next_cpu = cpumask_first_and(hctx->cpumask, cpu_online_mask);
        if (next_cpu >= (int)nr_cpu_ids)
            next_cpu = cpumask_first(hctx->cpumask);
        hctx->next_cpu_batch = BLK_MQ_CPU_WORK_BATCH;
    }
    if (!cpu_online(next_cpu)) {
        if (!tried) {
            tried = true;
            goto select_cpu;
        }
        hctx->next_cpu = next_cpu;
        hctx->next_cpu_batch = 1;
        return WORK_CPU_UNBOUND;
    }
    hctx->next_cpu = next_cpu;
    return next_cpu;
}

bool blk_mq_hctx_stopped(struct blk_mq_hw_ctx *hctx) { return test_bit(BLK_MQ_S_STOPPED, &hctx->state); }

struct dispatch_rq_data {
    struct blk_mq_hw_ctx *hctx;
    struct request *rq;
};

bool dispatch_rq_from_ctx(struct sbitmap *sb, unsigned int bitnr, void *data)
{
    auto *dispatch_data = static_cast<dispatch_rq_data *>(data);
    struct blk_mq_hw_ctx *hctx = dispatch_data->hctx;
    struct blk_mq_ctx *ctx = hctx->ctxs[bitnr];
    enum hctx_type type = static_cast<enum hctx_type>(hctx->type);
    spin_lock(&ctx->lock);
    if (!list_empty(&ctx->rq_lists[type])) {
        dispatch_data->rq = list_entry_rq(ctx->rq_lists[type].next);
        list_del_init(&dispatch_data->rq->queuelist);
        if (list_empty(&ctx->rq_lists[type]))
            sbitmap_clear_bit(sb, bitnr);
    }
    spin_unlock(&ctx->lock);
    return !dispatch_data->rq;
}

struct flush_busy_ctx_data {
    struct blk_mq_hw_ctx *hctx;
    struct list_head *list;
};

bool flush_busy_ctx(struct sbitmap *sb, unsigned int bitnr, void *data)
{
    auto *flush_data = static_cast<flush_busy_ctx_data *>(data);
    struct blk_mq_hw_ctx *hctx = flush_data->hctx;
    struct blk_mq_ctx *ctx = hctx->ctxs[bitnr];
    enum hctx_type type = static_cast<enum hctx_type>(hctx->type);
    spin_lock(&ctx->lock);
    list_splice_tail_init(&ctx->rq_lists[type], flush_data->list);
    sbitmap_clear_bit(sb, bitnr);
    spin_unlock(&ctx->lock);
    return true;
}

void blk_mq_hctx_mark_pending(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
    const int bit = ctx->index_hw[hctx->type];
    if (!sbitmap_test_bit(&hctx->ctx_map, bit))
        sbitmap_set_bit(&hctx->ctx_map, bit);
}

blk_status_t __blk_mq_issue_directly(struct blk_mq_hw_ctx *hctx, struct request *rq, bool last)
{
    struct request_queue *q = rq->q;
    struct blk_mq_queue_data bd = {rq, last};
    blk_status_t ret = q->mq_ops->queue_rq(hctx, &bd);
    switch (ret) {
    case BLK_STS_OK:
        blk_mq_update_dispatch_busy(hctx, false);
        break;
    case BLK_STS_RESOURCE:
    case BLK_STS_DEV_RESOURCE:
        blk_mq_update_dispatch_busy(hctx, true);
        __blk_mq_requeue_request(rq);
        break;
    default:
        blk_mq_update_dispatch_busy(hctx, false);
        break;
    }
    return ret;
}

bool blk_mq_get_budget_and_tag(struct request *rq)
{
    int budget_token = blk_mq_get_budget(rq->q);
    if (budget_token < 0)
        return false;
    blk_mq_set_rq_budget_token(rq, budget_token);
    if (!blk_mq_get_driver_tag(rq)) {
        blk_mq_put_budget(rq->q, budget_token);
        return false;
    }
    return true;
}

} // namespace

void blk_mq_put_driver_tag_if_sched(struct request *rq)
{
    if (rq->tag == BLK_MQ_NO_TAG || rq->internal_tag == BLK_MQ_NO_TAG)
        return;
    blk_mq_put_tag(rq->mq_hctx->tags, rq->mq_ctx, rq->tag);
    rq->tag = BLK_MQ_NO_TAG;
    if (rq->rq_flags & RQF_MQ_INFLIGHT) {
        rq->rq_flags &= ~RQF_MQ_INFLIGHT;
        atomic_dec(&rq->mq_hctx->nr_active);
    }
}

int blk_mq_get_budget(struct request_queue *q)
{
    if (q->mq_ops->get_budget)
        return q->mq_ops->get_budget(q);
    return 0;
}

void blk_mq_put_budget(struct request_queue *q, int budget_token)
{
    if (q->mq_ops->put_budget)
        q->mq_ops->put_budget(q, budget_token);
}

void blk_mq_set_rq_budget_token(struct request *rq, int token)
{
    if (token < 0)
        return;
    if (rq->q->mq_ops->set_rq_budget_token)
        rq->q->mq_ops->set_rq_budget_token(rq, token);
}

int blk_mq_get_rq_budget_token(struct request *rq)
{
    if (rq->q->mq_ops->get_rq_budget_token)
        return rq->q->mq_ops->get_rq_budget_token(rq);
    return -1;
}

bool __blk_mq_get_driver_tag(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
    if (rq->tag == BLK_MQ_NO_TAG) {
        struct blk_mq_alloc_data data = {};
        data.q = rq->q;
        data.hctx = hctx;
        data.ctx = rq->mq_ctx;
        data.flags = BLK_MQ_REQ_NOWAIT;
        data.cmd_flags = rq->cmd_flags;
        blk_mq_tag_busy(hctx);
        struct blk_mq_tags *sched = hctx->sched_tags;
        if (sched && blk_mq_tag_is_reserved(sched, rq->internal_tag))
            data.flags |= BLK_MQ_REQ_RESERVED;
        unsigned int tag = blk_mq_get_tag(&data);
        if (tag == (unsigned int)BLK_MQ_NO_TAG)
            return false;
        rq->tag = tag;
    }
    if ((hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED) && !(rq->rq_flags & RQF_MQ_INFLIGHT)) {
        rq->rq_flags |= RQF_MQ_INFLIGHT;
        atomic_inc(&hctx->nr_active);
    }
    hctx->tags->rqs[rq->tag] = rq;
    return true;
}

int blk_mq_dispatch_wake(wait_queue_entry_t *wait, unsigned mode, int flags, void *key)
{
    struct blk_mq_hw_ctx *hctx = container_of(wait, struct blk_mq_hw_ctx, dispatch_wait);
    spin_lock(&hctx->dispatch_wait_lock);
    if (!list_empty(&wait->entry)) {
        list_del_init(&wait->entry);
        atomic_dec(&hctx->tags->bitmap_tags.ws_active);
    }
    spin_unlock(&hctx->dispatch_wait_lock);
    blk_mq_run_hw_queue(hctx, true);
    return 1;
}

void blk_mq_commit_rqs(struct blk_mq_hw_ctx *hctx, int queued, bool from_schedule)
{
    if (hctx->queue->mq_ops->commit_rqs && queued)
        hctx->queue->mq_ops->commit_rqs(hctx);
}

void blk_mq_request_bypass_insert(struct request *rq, blk_insert_t flags)
{
    struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
    spin_lock(&hctx->lock);
    if (flags & BLK_MQ_INSERT_HEAD)
        list_add(&rq->queuelist, &hctx->dispatch);
    else
        list_add_tail(&rq->queuelist, &hctx->dispatch);
    spin_unlock(&hctx->lock);
}

void blk_mq_insert_request(struct request *rq, blk_insert_t flags)
{
    struct request_queue *q = rq->q;
    struct blk_mq_ctx *ctx = rq->mq_ctx;
    struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
    if (blk_rq_is_passthrough(rq)) {
        blk_mq_request_bypass_insert(rq, flags);
    } else if (req_op(rq) == REQ_OP_FLUSH) {
        blk_mq_request_bypass_insert(rq, BLK_MQ_INSERT_HEAD);
    } else if (q->elevator) {
        LIST_HEAD(list);
        WARN_ON_ONCE(rq->tag != BLK_MQ_NO_TAG);
        list_add(&rq->queuelist, &list);
        q->elevator->type->ops.insert_requests(hctx, &list, flags);
    } else {
        spin_lock(&ctx->lock);
        if (flags & BLK_MQ_INSERT_HEAD)
            list_add(&rq->queuelist, &ctx->rq_lists[hctx->type]);
        else
            list_add_tail(&rq->queuelist, &ctx->rq_lists[hctx->type]);
        blk_mq_hctx_mark_pending(hctx, ctx);
        spin_unlock(&ctx->lock);
    }
}

void blk_mq_insert_requests(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx, struct list_head *list,
                            bool run_queue_async)
{
    enum hctx_type type = static_cast<enum hctx_type>(hctx->type);
    if (!hctx->dispatch_busy && !run_queue_async) {
        blk_mq_run_dispatch_ops(hctx->queue, blk_mq_try_issue_list_directly(hctx, list));
        if (list_empty(list))
            goto out;
    }
    {
        struct request *rq;
        list_for_each_entry(rq, list, queuelist) {
            BUG_ON(rq->mq_ctx != ctx);
            if (rq->cmd_flags & REQ_NOWAIT)
                run_queue_async = true;
        }
    }
    spin_lock(&ctx->lock);
    list_splice_tail_init(list, &ctx->rq_lists[type]);
    blk_mq_hctx_mark_pending(hctx, ctx);
    spin_unlock(&ctx->lock);
out:
    blk_mq_run_hw_queue(hctx, run_queue_async);
}

void blk_mq_try_issue_list_directly(struct blk_mq_hw_ctx *hctx, struct list_head *list)
{
    int queued = 0;
    blk_status_t ret = BLK_STS_OK;
    while (!list_empty(list)) {
        struct request *rq = list_first_entry(list, struct request, queuelist);
        list_del_init(&rq->queuelist);
        ret = blk_mq_request_issue_directly(rq, list_empty(list));
        switch (ret) {
        case BLK_STS_OK:
            queued++;
            break;
        case BLK_STS_RESOURCE:
        case BLK_STS_DEV_RESOURCE:
            blk_mq_request_bypass_insert(rq, 0);
            if (list_empty(list))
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

blk_status_t blk_mq_request_issue_directly(struct request *rq, bool last)
{
    struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
    if (blk_mq_hctx_stopped(hctx) || blk_queue_quiesced(rq->q)) {
        blk_mq_insert_request(rq, 0);
        return BLK_STS_OK;
    }
    if (!blk_mq_get_budget_and_tag(rq))
        return BLK_STS_RESOURCE;
    return __blk_mq_issue_directly(hctx, rq, last);
}

void blk_mq_try_issue_directly(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
    if (blk_mq_hctx_stopped(hctx) || blk_queue_quiesced(rq->q)) {
        blk_mq_insert_request(rq, 0);
        return;
    }
    if ((rq->rq_flags & RQF_USE_SCHED) || !blk_mq_get_budget_and_tag(rq)) {
        blk_mq_insert_request(rq, 0);
        blk_mq_run_hw_queue(hctx, rq->cmd_flags & REQ_NOWAIT);
        return;
    }
    blk_status_t ret = __blk_mq_issue_directly(hctx, rq, true);
    switch (ret) {
    case BLK_STS_OK:
        break;
    case BLK_STS_RESOURCE:
    case BLK_STS_DEV_RESOURCE:
        blk_mq_request_bypass_insert(rq, 0);
        blk_mq_run_hw_queue(hctx, false);
        break;
    default:
        blk_mq_end_request(rq, ret);
        break;
    }
}

bool blk_mq_hctx_has_pending(struct blk_mq_hw_ctx *hctx)
{
    return !list_empty_careful(&hctx->dispatch) || sbitmap_any_bit_set(&hctx->ctx_map) ||
           (hctx->queue->elevator && hctx->queue->elevator->type->ops.has_work &&
            hctx->queue->elevator->type->ops.has_work(hctx));
}

void blk_mq_flush_busy_ctxs(struct blk_mq_hw_ctx *hctx, struct list_head *list)
{
    struct flush_busy_ctx_data data = {hctx, list};
    sbitmap_for_each_set(&hctx->ctx_map, flush_busy_ctx, &data);
}

struct request *blk_mq_dequeue_from_ctx(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *start)
{
    unsigned int off = start ? start->index_hw[hctx->type] : 0;
    struct dispatch_rq_data data = {hctx, nullptr};
    __sbitmap_for_each_set(&hctx->ctx_map, off, dispatch_rq_from_ctx, &data);
    return data.rq;
}

bool blk_mq_dispatch_rq_list(struct blk_mq_hw_ctx *hctx, struct list_head *list, unsigned int nr_budgets)
{
    enum prep_dispatch prep = PREP_DISPATCH_OK;
    struct request_queue *q = hctx->queue;
    LIST_HEAD(zone_list);
    bool needs_resource = false;
    int queued = 0;
    blk_status_t ret = BLK_STS_OK;
    if (list_empty(list))
        return false;
    do {
        struct request *rq = list_first_entry(list, struct request, queuelist);
        WARN_ON_ONCE(hctx != rq->mq_hctx);
        prep = blk_mq_prep_dispatch_rq(rq, !nr_budgets);
        if (prep != PREP_DISPATCH_OK)
            break;
        list_del_init(&rq->queuelist);
        struct blk_mq_queue_data bd = {rq, list_empty(list)};
        if (nr_budgets)
            nr_budgets--;
        ret = q->mq_ops->queue_rq(hctx, &bd);
        switch (ret) {
        case BLK_STS_OK:
            queued++;
            break;
        case BLK_STS_RESOURCE:
            needs_resource = true;
            fallthrough;
        case BLK_STS_DEV_RESOURCE:
            list_add(&rq->queuelist, list);
            __blk_mq_requeue_request(rq);
            goto out;
        case BLK_STS_ZONE_RESOURCE:
            list_add(&rq->queuelist, &zone_list);
            __blk_mq_requeue_request(rq);
            needs_resource = true;
            break;
        default:
            blk_mq_end_request(rq, ret);
        }
    } while (!list_empty(list));
out:
    list_splice_tail_init(&zone_list, list);
    if (!list_empty(list) || ret != BLK_STS_OK)
        blk_mq_commit_rqs(hctx, queued, false);
    if (!list_empty(list)) {
        bool no_tag = prep == PREP_DISPATCH_NO_TAG && (hctx->flags & (BLK_MQ_F_TAG_QUEUE_SHARED | BLK_MQ_F_TAG_HCTX_SHARED));
        if (nr_budgets)
            blk_mq_release_budgets(q, list);
        spin_lock(&hctx->lock);
        list_splice_tail_init(list, &hctx->dispatch);
        spin_unlock(&hctx->lock);
        // Pairs with the barrier in __blk_mq_sched_restart.
        smp_mb();
        bool needs_restart = test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state);
        if (prep == PREP_DISPATCH_NO_BUDGET)
            needs_resource = true;
        if (!needs_restart || (no_tag && list_empty_careful(&hctx->dispatch_wait.entry)))
            blk_mq_run_hw_queue(hctx, true);
        else if (needs_resource)
            blk_mq_delay_run_hw_queue(hctx, BLK_MQ_RESOURCE_DELAY);
        blk_mq_update_dispatch_busy(hctx, true);
        return false;
    }
    blk_mq_update_dispatch_busy(hctx, false);
    return true;
}

void blk_mq_delay_run_hw_queue(struct blk_mq_hw_ctx *hctx, unsigned long msecs)
{
    if (unlikely(blk_mq_hctx_stopped(hctx)))
        return;
    kblockd_mod_delayed_work_on(blk_mq_hctx_next_cpu(hctx), &hctx->run_work, msecs_to_jiffies(msecs));
}

void blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx, bool async)
{
    bool need_run;
    WARN_ON_ONCE(!async && in_interrupt());
    blk_mq_run_dispatch_ops(hctx->queue,
                            need_run = !blk_queue_quiesced(hctx->queue) && blk_mq_hctx_has_pending(hctx));
    if (!need_run)
        return;
    if (async || !cpumask_test_cpu(raw_smp_processor_id(), hctx->cpumask)) {
        blk_mq_delay_run_hw_queue(hctx, 0);
        return;
    }
    blk_mq_run_dispatch_ops(hctx->queue, blk_mq_sched_dispatch_requests(hctx));
}

static struct blk_mq_hw_ctx *blk_mq_get_sq_hctx(struct request_queue *q)
{
    struct blk_mq_ctx *ctx = blk_mq_get_ctx(q);
    struct blk_mq_hw_ctx *hctx = ctx->hctxs[HCTX_TYPE_DEFAULT];
    if (!blk_mq_hctx_stopped(hctx))
        return hctx;
    return nullptr;
}

void blk_mq_run_hw_queues(struct request_queue *q, bool async)
{
    struct blk_mq_hw_ctx *hctx, *sq_hctx = nullptr;
    unsigned long i;
    if (blk_queue_sq_sched(q))
        sq_hctx = blk_mq_get_sq_hctx(q);
    queue_for_each_hw_ctx(q, hctx, i) {
        if (blk_mq_hctx_stopped(hctx))
            continue;
        if (!sq_hctx || sq_hctx == hctx || !list_empty_careful(&hctx->dispatch))
            blk_mq_run_hw_queue(hctx, async);
    }
}

void blk_mq_delay_run_hw_queues(struct request_queue *q, unsigned long msecs)
{
    struct blk_mq_hw_ctx *hctx, *sq_hctx = nullptr;
    unsigned long i;
    if (blk_queue_sq_sched(q))
        sq_hctx = blk_mq_get_sq_hctx(q);
    queue_for_each_hw_ctx(q, hctx, i) {
        if (blk_mq_hctx_stopped(hctx))
            continue;
        if (delayed_work_pending(&hctx->run_work))
            continue;
        if (!sq_hctx || sq_hctx == hctx || !list_empty_careful(&hctx->dispatch))
            blk_mq_delay_run_hw_queue(hctx, msecs);
    }
}

void blk_mq_run_work_fn(struct work_struct *work)
{
    struct blk_mq_hw_ctx *hctx = container_of(work, struct blk_mq_hw_ctx, run_work.work);
    blk_mq_run_dispatch_ops(hctx->queue, blk_mq_sched_dispatch_requests(hctx));
}

void blk_mq_stop_hw_queue(struct blk_mq_hw_ctx *hctx)
{
    cancel_delayed_work(&hctx->run_work);
    set_bit(BLK_MQ_S_STOPPED, &hctx->state);
}

void blk_mq_stop_hw_queues(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned long i;
    queue_for_each_hw_ctx(q, hctx, i) blk_mq_stop_hw_queue(hctx);
}

void blk_mq_start_hw_queue(struct blk_mq_hw_ctx *hctx)
{
    clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
    blk_mq_run_hw_queue(hctx, hctx->flags & BLK_MQ_F_BLOCKING);
}

void blk_mq_start_hw_queues(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned long i;
    queue_for_each_hw_ctx(q, hctx, i) blk_mq_start_hw_queue(hctx);
}

void blk_mq_start_stopped_hw_queue(struct blk_mq_hw_ctx *hctx, bool async)
{
    if (!blk_mq_hctx_stopped(hctx))
        return;
    clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
    blk_mq_run_hw_queue(hctx, async);
}

void blk_mq_start_stopped_hw_queues(struct request_queue *q, bool async)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned long i;
    queue_for_each_hw_ctx(q, hctx, i) blk_mq_start_stopped_hw_queue(hctx, async || (hctx->flags & BLK_MQ_F_BLOCKING));
}
