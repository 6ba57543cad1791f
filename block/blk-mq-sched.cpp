// The blk-mq side of the I/O scheduler: its dispatch loop, the software
// queue round robin, restarts, bio merging, and scheduler tag set-up.
#include "blk-mq.h"
#include "blk-mq-debugfs.h"
#include <norix/jiffies.h>
#include <norix/list_sort.h>
#include <norix/sched.h>

#define BLK_MQ_BUDGET_DELAY 3 // ms

void blk_mq_sched_mark_restart_hctx(struct blk_mq_hw_ctx *hctx)
{
    if (test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state))
        return;
    set_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state);
}

void __blk_mq_sched_restart(struct blk_mq_hw_ctx *hctx)
{
    clear_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state);
    // Pairs with the barrier in blk_mq_dispatch_rq_list: the dispatch list
    // is read after the bit is cleared.
    smp_mb();
    blk_mq_run_hw_queue(hctx, true);
}

namespace {

// Moves the entries of head before entry onto list.
void list_cut_before(struct list_head *list, struct list_head *head, struct list_head *entry)
{
    if (head->next == entry) {
        INIT_LIST_HEAD(list);
        return;
    }
    list->next = head->next;
    list->next->prev = list;
    list->prev = entry->prev;
    list->prev->next = list;
    head->next = entry;
    entry->prev = head;
}

int sched_rq_cmp(void *priv, const struct list_head *a, const struct list_head *b)
{
    struct request *rqa = container_of(a, struct request, queuelist);
    struct request *rqb = container_of(b, struct request, queuelist);
    return rqa->mq_hctx > rqb->mq_hctx;
}

bool blk_mq_dispatch_hctx_list(struct list_head *rq_list)
{
    struct blk_mq_hw_ctx *hctx = list_first_entry(rq_list, struct request, queuelist)->mq_hctx;
    struct request *rq;
    LIST_HEAD(hctx_list);
    unsigned int count = 0;
    list_for_each_entry(rq, rq_list, queuelist) {
        if (rq->mq_hctx != hctx) {
            list_cut_before(&hctx_list, rq_list, &rq->queuelist);
            goto dispatch;
        }
        count++;
    }
    list_splice_tail_init(rq_list, &hctx_list);
dispatch:
    return blk_mq_dispatch_rq_list(hctx, &hctx_list, count);
}

// One pass: as many requests as the driver's budget allows.
int __blk_mq_do_dispatch_sched(struct blk_mq_hw_ctx *hctx)
{
    unsigned int max_dispatch = hctx->dispatch_busy ? 1 : hctx->queue->nr_requests;
    struct request_queue *q = hctx->queue;
    struct elevator_queue *e = q->elevator;
    bool multi_hctxs = false, run_queue = false, dispatched = false, busy = false;
    unsigned int count = 0;
    LIST_HEAD(rq_list);
    do {
        if (e->type->ops.has_work && !e->type->ops.has_work(hctx))
            break;
        if (!list_empty_careful(&hctx->dispatch)) {
            busy = true;
            break;
        }
        int budget_token = blk_mq_get_budget(q);
        if (budget_token < 0)
            break;
        struct request *rq = e->type->ops.dispatch_request(hctx);
        if (!rq) {
            blk_mq_put_budget(q, budget_token);
            run_queue = true;
            break;
        }
        blk_mq_set_rq_budget_token(rq, budget_token);
        list_add_tail(&rq->queuelist, &rq_list);
        count++;
        if (rq->mq_hctx != hctx)
            multi_hctxs = true;
        if (!blk_mq_get_driver_tag(rq))
            break;
    } while (count < max_dispatch);
    if (!count) {
        if (run_queue)
            blk_mq_delay_run_hw_queues(q, BLK_MQ_BUDGET_DELAY);
    } else if (multi_hctxs) {
        list_sort(nullptr, &rq_list, sched_rq_cmp);
        do {
            dispatched |= blk_mq_dispatch_hctx_list(&rq_list);
        } while (!list_empty(&rq_list));
    } else {
        dispatched = blk_mq_dispatch_rq_list(hctx, &rq_list, count);
    }
    if (busy)
        return -EAGAIN;
    return !!dispatched;
}

int blk_mq_do_dispatch_sched(struct blk_mq_hw_ctx *hctx)
{
    unsigned long end = jiffies + HZ;
    int ret;
    do {
        ret = __blk_mq_do_dispatch_sched(hctx);
        if (ret != 1)
            break;
        if (need_resched() || time_is_before_jiffies(end)) {
            blk_mq_delay_run_hw_queue(hctx, 0);
            break;
        }
    } while (1);
    return ret;
}

struct blk_mq_ctx *blk_mq_next_ctx(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
    unsigned short idx = ctx->index_hw[hctx->type];
    if (++idx == hctx->nr_ctx)
        idx = 0;
    return hctx->ctxs[idx];
}

int blk_mq_do_dispatch_ctx(struct blk_mq_hw_ctx *hctx)
{
    struct request_queue *q = hctx->queue;
    LIST_HEAD(rq_list);
    struct blk_mq_ctx *ctx = READ_ONCE(hctx->dispatch_from);
    int ret = 0;
    struct request *rq;
    do {
        if (!list_empty_careful(&hctx->dispatch)) {
            ret = -EAGAIN;
            break;
        }
        if (!sbitmap_any_bit_set(&hctx->ctx_map))
            break;
        int budget_token = blk_mq_get_budget(q);
        if (budget_token < 0)
            break;
        rq = blk_mq_dequeue_from_ctx(hctx, ctx);
        if (!rq) {
            blk_mq_put_budget(q, budget_token);
            blk_mq_delay_run_hw_queues(q, BLK_MQ_BUDGET_DELAY);
            break;
        }
        blk_mq_set_rq_budget_token(rq, budget_token);
        list_add(&rq->queuelist, &rq_list);
        ctx = blk_mq_next_ctx(hctx, rq->mq_ctx);
    } while (blk_mq_dispatch_rq_list(rq->mq_hctx, &rq_list, 1));
    WRITE_ONCE(hctx->dispatch_from, ctx);
    return ret;
}

int __blk_mq_sched_dispatch_requests(struct blk_mq_hw_ctx *hctx)
{
    bool need_dispatch = false;
    LIST_HEAD(rq_list);
    if (!list_empty_careful(&hctx->dispatch)) {
        spin_lock(&hctx->lock);
        if (!list_empty(&hctx->dispatch))
            list_splice_init(&hctx->dispatch, &rq_list);
        spin_unlock(&hctx->lock);
    }
    if (!list_empty(&rq_list)) {
        blk_mq_sched_mark_restart_hctx(hctx);
        if (!blk_mq_dispatch_rq_list(hctx, &rq_list, 0))
            return 0;
        need_dispatch = true;
    } else {
        need_dispatch = hctx->dispatch_busy;
    }
    if (hctx->queue->elevator)
        return blk_mq_do_dispatch_sched(hctx);
    if (need_dispatch)
        return blk_mq_do_dispatch_ctx(hctx);
    blk_mq_flush_busy_ctxs(hctx, &rq_list);
    blk_mq_dispatch_rq_list(hctx, &rq_list, 0);
    return 0;
}

} // namespace

void blk_mq_sched_dispatch_requests(struct blk_mq_hw_ctx *hctx)
{
    struct request_queue *q = hctx->queue;
    if (unlikely(test_bit(BLK_MQ_S_STOPPED, &hctx->state) || blk_queue_quiesced(q)))
        return;
    hctx->run++;
    if (__blk_mq_sched_dispatch_requests(hctx) == -EAGAIN) {
        if (__blk_mq_sched_dispatch_requests(hctx) == -EAGAIN)
            blk_mq_run_hw_queue(hctx, true);
    }
}

bool blk_mq_sched_bio_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs)
{
    struct elevator_queue *e = q->elevator;
    if (e && e->type->ops.bio_merge)
        return e->type->ops.bio_merge(q, bio, nr_segs);
    struct blk_mq_ctx *ctx = blk_mq_get_ctx(q);
    struct blk_mq_hw_ctx *hctx = blk_mq_map_queue(q, bio->bi_opf, ctx);
    enum hctx_type type = static_cast<enum hctx_type>(hctx->type);
    if (!(hctx->flags & BLK_MQ_F_SHOULD_MERGE) || list_empty_careful(&ctx->rq_lists[type]))
        return false;
    spin_lock(&ctx->lock);
    bool ret = blk_bio_list_merge(q, &ctx->rq_lists[type], bio, nr_segs);
    spin_unlock(&ctx->lock);
    return ret;
}

bool blk_mq_sched_try_insert_merge(struct request_queue *q, struct request *rq, struct list_head *free)
{
    return rq_mergeable(rq) && elv_attempt_insert_merge(q, rq, free);
}

static void blk_mq_sched_tags_teardown(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned long i;
    queue_for_each_hw_ctx(q, hctx, i) {
        if (hctx->sched_tags) {
            if (!blk_mq_is_shared_tags(q->tag_set->flags))
                blk_mq_free_rq_map(hctx->sched_tags);
            hctx->sched_tags = nullptr;
        }
    }
    if (blk_mq_is_shared_tags(q->tag_set->flags) && q->sched_shared_tags) {
        blk_mq_free_rq_map(q->sched_shared_tags);
        q->sched_shared_tags = nullptr;
    }
}

void blk_mq_sched_free_rqs(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned long i;
    if (blk_mq_is_shared_tags(q->tag_set->flags)) {
        blk_mq_free_rqs(q->tag_set, q->sched_shared_tags, BLK_MQ_NO_TAG);
    } else {
        queue_for_each_hw_ctx(q, hctx, i) if (hctx->sched_tags) blk_mq_free_rqs(q->tag_set, hctx->sched_tags, i);
    }
}

int blk_mq_init_sched(struct request_queue *q, struct elevator_type *e)
{
    struct blk_mq_tag_set *set = q->tag_set;
    struct blk_mq_hw_ctx *hctx;
    unsigned long i;
    int ret;
    q->nr_requests = 2 * min(set->queue_depth, (unsigned int)BLKDEV_DEFAULT_RQ);
    if (blk_mq_is_shared_tags(set->flags)) {
        q->sched_shared_tags = blk_mq_alloc_map_and_rqs(set, BLK_MQ_NO_TAG, MAX_SCHED_RQ);
        if (!q->sched_shared_tags)
            return -ENOMEM;
        blk_mq_tag_update_sched_shared_tags(q);
    }
    queue_for_each_hw_ctx(q, hctx, i) {
        if (blk_mq_is_shared_tags(set->flags)) {
            hctx->sched_tags = q->sched_shared_tags;
            continue;
        }
        hctx->sched_tags = blk_mq_alloc_map_and_rqs(set, i, q->nr_requests);
        if (!hctx->sched_tags) {
            ret = -ENOMEM;
            goto err_free_map_and_rqs;
        }
    }
    ret = e->ops.init_sched(q, e);
    if (ret)
        goto err_free_map_and_rqs;
    mutex_lock(&q->debugfs_mutex);
    blk_mq_debugfs_register_sched(q);
    mutex_unlock(&q->debugfs_mutex);
    queue_for_each_hw_ctx(q, hctx, i) {
        if (e->ops.init_hctx) {
            ret = e->ops.init_hctx(hctx, i);
            if (ret) {
                struct elevator_queue *eq = q->elevator;
                blk_mq_sched_free_rqs(q);
                blk_mq_exit_sched(q, eq);
                kobject_put(&eq->kobj);
                return ret;
            }
        }
        mutex_lock(&q->debugfs_mutex);
        blk_mq_debugfs_register_sched_hctx(q, hctx);
        mutex_unlock(&q->debugfs_mutex);
    }
    return 0;
err_free_map_and_rqs:
    blk_mq_sched_free_rqs(q);
    blk_mq_sched_tags_teardown(q);
    q->elevator = nullptr;
    return ret;
}

void blk_mq_exit_sched(struct request_queue *q, struct elevator_queue *e)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned long i;
    queue_for_each_hw_ctx(q, hctx, i) {
        mutex_lock(&q->debugfs_mutex);
        blk_mq_debugfs_unregister_sched_hctx(hctx);
        mutex_unlock(&q->debugfs_mutex);
        if (e->type->ops.exit_hctx && hctx->sched_data) {
            e->type->ops.exit_hctx(hctx, i);
            hctx->sched_data = nullptr;
        }
    }
    mutex_lock(&q->debugfs_mutex);
    blk_mq_debugfs_unregister_sched(q);
    mutex_unlock(&q->debugfs_mutex);
    if (e->type->ops.exit_sched)
        e->type->ops.exit_sched(e);
    blk_mq_sched_tags_teardown(q);
    q->elevator = nullptr;
}
