// blk-mq tag maps: the scalable bitmaps of driver and scheduler tags, with
// the preallocated request behind each tag.
#include "blk.h"
#include "blk-mq.h"
#include <norix/timer.h>
#include <norix/delay.h>
#include <norix/gfp.h>
#include <norix/printk.h>

namespace {

int blk_mq_init_bitmaps(struct sbitmap_queue *bitmap_tags, struct sbitmap_queue *breserved_tags,
                        unsigned int queue_depth, unsigned int reserved, int node, int alloc_policy)
{
    unsigned int depth = queue_depth - reserved;
    bool round_robin = alloc_policy == BLK_TAG_ALLOC_RR;
    if (sbitmap_queue_init_node(bitmap_tags, depth, -1, round_robin, GFP_KERNEL, node))
        return -ENOMEM;
    if (sbitmap_queue_init_node(breserved_tags, reserved, -1, round_robin, GFP_KERNEL, node)) {
        sbitmap_queue_free(bitmap_tags);
        return -ENOMEM;
    }
    return 0;
}

// Fairness on a tag map shared by several queues or contexts.
bool hctx_may_queue(struct blk_mq_hw_ctx *hctx, struct sbitmap_queue *bt)
{
    if (!hctx || !(hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED))
        return true;
    if (bt->sb.depth == 1)
        return true;
    unsigned int users;
    if (blk_mq_is_shared_tags(hctx->flags)) {
        if (!blk_queue_flag(hctx->queue, QUEUE_FLAG_HCTX_ACTIVE))
            return true;
    } else if (!test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state)) {
        return true;
    }
    users = READ_ONCE(hctx->tags->active_queues);
    if (!users)
        return true;
    unsigned int depth = max((bt->sb.depth + users - 1) / users, 4U);
    return __blk_mq_active_requests(hctx) < depth;
}

int __blk_mq_get_tag(struct blk_mq_alloc_data *data, struct sbitmap_queue *bt)
{
    if (!data->q->elevator && !(data->flags & BLK_MQ_REQ_RESERVED) && !hctx_may_queue(data->hctx, bt))
        return BLK_MQ_NO_TAG;
    if (data->shallow_depth)
        return sbitmap_queue_get_shallow(bt, data->shallow_depth);
    return __sbitmap_queue_get(bt);
}

} // namespace

struct blk_mq_tags *blk_mq_init_tags(unsigned int total_tags, unsigned int reserved_tags, int node,
                                     int alloc_policy)
{
    if (total_tags > BLK_MQ_TAG_MAX) {
        pr_err("blk-mq: tag depth too large\n");
        return nullptr;
    }
    auto *tags = static_cast<struct blk_mq_tags *>(kzalloc(sizeof(struct blk_mq_tags), GFP_KERNEL));
    if (!tags)
        return nullptr;
    tags->nr_tags = total_tags;
    tags->nr_reserved_tags = reserved_tags;
    spin_lock_init(&tags->lock);
    if (blk_mq_init_bitmaps(&tags->bitmap_tags, &tags->breserved_tags, total_tags, reserved_tags, node,
                            alloc_policy) < 0) {
        kfree(tags);
        return nullptr;
    }
    return tags;
}

void blk_mq_free_tags(struct blk_mq_tags *tags)
{
    sbitmap_queue_free(&tags->bitmap_tags);
    sbitmap_queue_free(&tags->breserved_tags);
    kfree(tags);
}

void __blk_mq_tag_busy(struct blk_mq_hw_ctx *hctx)
{
    struct blk_mq_tags *tags = hctx->tags;
    if (blk_mq_is_shared_tags(hctx->flags)) {
        struct request_queue *q = hctx->queue;
        if (blk_queue_flag(q, QUEUE_FLAG_HCTX_ACTIVE) || blk_queue_flag_test_and_set(QUEUE_FLAG_HCTX_ACTIVE, q))
            return;
    } else {
        if (test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state) || test_and_set_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state))
            return;
    }
    spin_lock_irq(&tags->lock);
    unsigned int users = tags->active_queues + 1;
    WRITE_ONCE(tags->active_queues, users);
    sbitmap_queue_recalculate_wake_batch(&tags->bitmap_tags, users);
    sbitmap_queue_recalculate_wake_batch(&tags->breserved_tags, users);
    spin_unlock_irq(&tags->lock);
}

void __blk_mq_tag_idle(struct blk_mq_hw_ctx *hctx)
{
    struct blk_mq_tags *tags = hctx->tags;
    if (blk_mq_is_shared_tags(hctx->flags)) {
        struct request_queue *q = hctx->queue;
        if (!test_and_clear_bit(QUEUE_FLAG_HCTX_ACTIVE, &q->queue_flags))
            return;
    } else if (!test_and_clear_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state)) {
        return;
    }
    spin_lock_irq(&tags->lock);
    unsigned int users = tags->active_queues - 1;
    WRITE_ONCE(tags->active_queues, users);
    if (users) {
        sbitmap_queue_recalculate_wake_batch(&tags->bitmap_tags, users);
        sbitmap_queue_recalculate_wake_batch(&tags->breserved_tags, users);
    }
    spin_unlock_irq(&tags->lock);
    sbitmap_queue_wake_all(&tags->bitmap_tags);
}

void blk_mq_tag_wakeup_all(struct blk_mq_tags *tags, bool include_reserve)
{
    sbitmap_queue_wake_all(&tags->bitmap_tags);
    if (include_reserve)
        sbitmap_queue_wake_all(&tags->breserved_tags);
}

unsigned int blk_mq_get_tag(struct blk_mq_alloc_data *data)
{
    struct blk_mq_tags *tags = blk_mq_tags_from_data(data);
    struct sbitmap_queue *bt;
    unsigned int tag_offset;
    int tag;
    if (data->flags & BLK_MQ_REQ_RESERVED) {
        if (unlikely(!tags->nr_reserved_tags)) {
            WARN_ON_ONCE(1);
            return BLK_MQ_NO_TAG;
        }
        bt = &tags->breserved_tags;
        tag_offset = 0;
    } else {
        bt = &tags->bitmap_tags;
        tag_offset = tags->nr_reserved_tags;
    }
    tag = __blk_mq_get_tag(data, bt);
    if (tag != BLK_MQ_NO_TAG)
        goto found_tag;
    if (data->flags & BLK_MQ_REQ_NOWAIT)
        return BLK_MQ_NO_TAG;
    {
        struct sbq_wait_state *ws = sbq_wait_ptr(bt, &data->hctx->wait_index);
        DEFINE_SBQ_WAIT(wait);
        do {
            // Running the queue may complete requests and free tags.
            blk_mq_run_hw_queue(data->hctx, false);
            tag = __blk_mq_get_tag(data, bt);
            if (tag != BLK_MQ_NO_TAG)
                break;
            sbitmap_prepare_to_wait(bt, ws, &wait, TASK_UNINTERRUPTIBLE);
            tag = __blk_mq_get_tag(data, bt);
            if (tag != BLK_MQ_NO_TAG)
                break;
            struct sbitmap_queue *bt_prev = bt;
            io_schedule();
            sbitmap_finish_wait(bt, ws, &wait);
            data->ctx = blk_mq_get_ctx(data->q);
            data->hctx = blk_mq_map_queue(data->q, data->cmd_flags, data->ctx);
            tags = blk_mq_tags_from_data(data);
            bt = (data->flags & BLK_MQ_REQ_RESERVED) ? &tags->breserved_tags : &tags->bitmap_tags;
            // The task moved to another map: pass on the wake-up it took.
            if (bt != bt_prev)
                sbitmap_queue_wake_up(bt_prev, 1);
            ws = sbq_wait_ptr(bt, &data->hctx->wait_index);
        } while (1);
        sbitmap_finish_wait(bt, ws, &wait);
    }
found_tag:
    // A context whose last CPU went away gives no tags: retry elsewhere.
    if (unlikely(test_bit(BLK_MQ_S_INACTIVE, &data->hctx->state))) {
        blk_mq_put_tag(tags, data->ctx, tag + tag_offset);
        return BLK_MQ_NO_TAG;
    }
    return tag + tag_offset;
}

unsigned long blk_mq_get_tags(struct blk_mq_alloc_data *data, int nr_tags, unsigned int *offset)
{
    struct blk_mq_tags *tags = blk_mq_tags_from_data(data);
    struct sbitmap_queue *bt = &tags->bitmap_tags;
    if (data->shallow_depth || (data->flags & BLK_MQ_REQ_RESERVED) || (data->hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED))
        return 0;
    unsigned long ret = __sbitmap_queue_get_batch(bt, nr_tags, offset);
    *offset += tags->nr_reserved_tags;
    return ret;
}

void blk_mq_put_tag(struct blk_mq_tags *tags, struct blk_mq_ctx *ctx, unsigned int tag)
{
    if (!blk_mq_tag_is_reserved(tags, tag)) {
        BUG_ON(tag >= tags->nr_tags);
        sbitmap_queue_clear(&tags->bitmap_tags, tag - tags->nr_reserved_tags, ctx->cpu);
    } else {
        sbitmap_queue_clear(&tags->breserved_tags, tag, ctx->cpu);
    }
}

void blk_mq_put_tags(struct blk_mq_tags *tags, int *tag_array, int nr_tags)
{
    sbitmap_queue_clear_batch(&tags->bitmap_tags, tags->nr_reserved_tags, tag_array, nr_tags);
}

struct request *blk_mq_find_and_get_req(struct blk_mq_tags *tags, unsigned int bitnr)
{
    unsigned long flags;
    spin_lock_irqsave(&tags->lock, flags);
    struct request *rq = tags->rqs[bitnr];
    if (!rq || rq->tag != (int)bitnr || !atomic_inc_not_zero(&rq->ref))
        rq = nullptr;
    spin_unlock_irqrestore(&tags->lock, flags);
    return rq;
}

namespace {

struct bt_iter_data {
    struct blk_mq_hw_ctx *hctx;
    struct request_queue *q;
    busy_tag_iter_fn *fn;
    void *data;
    bool reserved;
    struct blk_mq_tags *tags;
    bool started_only;
    bool all_static;
};

bool bt_iter(struct sbitmap *bitmap, unsigned int bitnr, void *data)
{
    auto *iter = static_cast<bt_iter_data *>(data);
    struct blk_mq_tags *tags = iter->tags;
    if (!iter->reserved)
        bitnr += tags->nr_reserved_tags;
    struct request *rq;
    if (iter->all_static) {
        rq = tags->static_rqs[bitnr];
        if (!rq)
            return true;
        return iter->fn(rq, iter->data);
    }
    rq = blk_mq_find_and_get_req(tags, bitnr);
    if (!rq)
        return true;
    bool ret = true;
    if (iter->started_only && !blk_mq_request_started(rq))
        ;
    else if (!iter->q || (rq->q == iter->q && (!iter->hctx || rq->mq_hctx == iter->hctx)))
        ret = iter->fn(rq, iter->data);
    blk_mq_put_rq_ref(rq);
    return ret;
}

void bt_for_each(struct blk_mq_tags *tags, struct sbitmap_queue *bt, bt_iter_data iter)
{
    iter.tags = tags;
    sbitmap_for_each_set(&bt->sb, bt_iter, &iter);
}

void walk_tags(struct blk_mq_tags *tags, bt_iter_data iter)
{
    if (tags->nr_reserved_tags) {
        iter.reserved = true;
        bt_for_each(tags, &tags->breserved_tags, iter);
    }
    iter.reserved = false;
    bt_for_each(tags, &tags->bitmap_tags, iter);
}

} // namespace

void blk_mq_all_tag_iter(struct blk_mq_tags *tags, busy_tag_iter_fn *fn, void *priv)
{
    walk_tags(tags, {nullptr, nullptr, fn, priv, false, nullptr, false, true});
}

void blk_mq_tagset_busy_iter(struct blk_mq_tag_set *tagset, busy_tag_iter_fn *fn, void *priv)
{
    unsigned int nr = blk_mq_is_shared_tags(tagset->flags) ? 1 : tagset->nr_hw_queues;
    for (unsigned int i = 0; i < nr; i++)
        if (tagset->tags && tagset->tags[i])
            walk_tags(tagset->tags[i], {nullptr, nullptr, fn, priv, false, nullptr, true, false});
}

void blk_mq_queue_tag_busy_iter(struct request_queue *q, busy_tag_iter_fn *fn, void *priv)
{
    if (!percpu_ref_tryget(&q->q_usage_counter))
        return;
    if (blk_mq_is_shared_tags(q->tag_set->flags)) {
        walk_tags(q->tag_set->shared_tags, {nullptr, q, fn, priv, false, nullptr, false, false});
    } else {
        struct blk_mq_hw_ctx *hctx;
        unsigned long i;
        queue_for_each_hw_ctx(q, hctx, i) {
            if (!blk_mq_hw_queue_mapped(hctx))
                continue;
            walk_tags(hctx->tags, {hctx, q, fn, priv, false, nullptr, false, false});
        }
    }
    blk_queue_exit(q);
}

static bool blk_mq_tagset_count_completed_rqs(struct request *rq, void *data)
{
    if (blk_mq_request_completed(rq))
        (*static_cast<unsigned int *>(data))++;
    return true;
}

void blk_mq_tagset_wait_completed_request(struct blk_mq_tag_set *tagset)
{
    for (;;) {
        unsigned int count = 0;
        blk_mq_tagset_busy_iter(tagset, blk_mq_tagset_count_completed_rqs, &count);
        if (!count)
            break;
        msleep(5);
    }
}

int blk_mq_tag_update_depth(struct blk_mq_hw_ctx *hctx, struct blk_mq_tags **tagsptr, unsigned int tdepth,
                            bool can_grow)
{
    struct blk_mq_tags *tags = *tagsptr;
    if (tdepth <= tags->nr_reserved_tags)
        return -EINVAL;
    if (tdepth > tags->nr_tags) {
        struct blk_mq_tag_set *set = hctx->queue->tag_set;
        if (!can_grow)
            return -EINVAL;
        if (tdepth > MAX_SCHED_RQ)
            return -EINVAL;
        if (blk_mq_is_shared_tags(set->flags))
            return 0;
        struct blk_mq_tags *new_tags = blk_mq_alloc_map_and_rqs(set, hctx->queue_num, tdepth);
        if (!new_tags)
            return -ENOMEM;
        blk_mq_free_map_and_rqs(set, *tagsptr, hctx->queue_num);
        *tagsptr = new_tags;
    } else {
        sbitmap_queue_resize(&tags->bitmap_tags, tdepth - tags->nr_reserved_tags);
    }
    return 0;
}

void blk_mq_tag_resize_shared_tags(struct blk_mq_tag_set *set, unsigned int size)
{
    sbitmap_queue_resize(&set->shared_tags->bitmap_tags, size - set->reserved_tags);
}

void blk_mq_tag_update_sched_shared_tags(struct request_queue *q)
{
    sbitmap_queue_resize(&q->sched_shared_tags->bitmap_tags, q->nr_requests - q->tag_set->reserved_tags);
}

u32 blk_mq_unique_tag(struct request *rq)
{
    return (rq->mq_hctx->queue_num << BLK_MQ_UNIQUE_TAG_BITS) | (rq->tag & BLK_MQ_UNIQUE_TAG_MASK);
}

int blk_mq_update_nr_requests(struct request_queue *q, unsigned int nr)
{
    struct blk_mq_tag_set *set = q->tag_set;
    struct blk_mq_hw_ctx *hctx;
    unsigned long i;
    int ret = 0;
    if (!set)
        return -EINVAL;
    if (q->nr_requests == nr)
        return 0;
    blk_mq_freeze_queue(q);
    blk_mq_quiesce_queue(q);
    queue_for_each_hw_ctx(q, hctx, i) {
        if (!hctx->tags)
            continue;
        // Scheduler tags may grow; driver tags are the device's depth.
        if (hctx->sched_tags)
            ret = blk_mq_tag_update_depth(hctx, &hctx->sched_tags, nr, true);
        else
            ret = blk_mq_tag_update_depth(hctx, &hctx->tags, nr, false);
        if (ret)
            break;
        if (q->elevator && q->elevator->type->ops.depth_updated)
            q->elevator->type->ops.depth_updated(hctx);
    }
    if (!ret) {
        q->nr_requests = nr;
        if (blk_mq_is_shared_tags(set->flags)) {
            if (q->elevator)
                blk_mq_tag_update_sched_shared_tags(q);
            else
                blk_mq_tag_resize_shared_tags(set, nr);
        }
    }
    blk_mq_unquiesce_queue(q);
    blk_mq_unfreeze_queue(q);
    return ret;
}
