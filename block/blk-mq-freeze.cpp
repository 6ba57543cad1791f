// Holding a queue still: freezing drains every request, quiescing stops
// dispatch to the driver.
#include "blk-mq.h"

void blk_freeze_queue_start(struct request_queue *q)
{
    mutex_lock(&q->mq_freeze_lock);
    if (++q->mq_freeze_depth == 1) {
        percpu_ref_kill(&q->q_usage_counter);
        mutex_unlock(&q->mq_freeze_lock);
        if (queue_is_mq(q))
            blk_mq_run_hw_queues(q, false);
    } else {
        mutex_unlock(&q->mq_freeze_lock);
    }
}

void blk_mq_freeze_queue_wait(struct request_queue *q)
{
    wait_event(q->mq_freeze_wq, percpu_ref_is_zero(&q->q_usage_counter));
}

int blk_mq_freeze_queue_wait_timeout(struct request_queue *q, unsigned long timeout)
{
    return wait_event_timeout(q->mq_freeze_wq, percpu_ref_is_zero(&q->q_usage_counter), timeout);
}

void blk_freeze_queue(struct request_queue *q)
{
    blk_freeze_queue_start(q);
    blk_mq_freeze_queue_wait(q);
}

void blk_mq_freeze_queue(struct request_queue *q) { blk_freeze_queue(q); }

void __blk_mq_unfreeze_queue(struct request_queue *q, bool force_atomic)
{
    mutex_lock(&q->mq_freeze_lock);
    if (force_atomic)
        q->q_usage_counter.data->force_atomic = true;
    q->mq_freeze_depth--;
    WARN_ON_ONCE(q->mq_freeze_depth < 0);
    if (!q->mq_freeze_depth) {
        percpu_ref_resurrect(&q->q_usage_counter);
        wake_up_all(&q->mq_freeze_wq);
    }
    mutex_unlock(&q->mq_freeze_lock);
}

void blk_mq_unfreeze_queue(struct request_queue *q) { __blk_mq_unfreeze_queue(q, false); }

void blk_mq_quiesce_queue_nowait(struct request_queue *q)
{
    unsigned long flags;
    spin_lock_irqsave(&q->queue_lock, flags);
    if (!q->quiesce_depth++)
        blk_queue_flag_set(QUEUE_FLAG_QUIESCED, q);
    spin_unlock_irqrestore(&q->queue_lock, flags);
}

// Every dispatch tests QUIESCED inside the protected section, so one
// grace period is enough.
void blk_mq_wait_quiesce_done(struct blk_mq_tag_set *set)
{
    if (set->flags & BLK_MQ_F_BLOCKING)
        synchronize_srcu(set->srcu);
    else
        synchronize_rcu();
}

void blk_mq_quiesce_queue(struct request_queue *q)
{
    blk_mq_quiesce_queue_nowait(q);
    if (queue_is_mq(q))
        blk_mq_wait_quiesce_done(q->tag_set);
}

void blk_mq_unquiesce_queue(struct request_queue *q)
{
    unsigned long flags;
    bool run_queue = false;
    spin_lock_irqsave(&q->queue_lock, flags);
    if (q->quiesce_depth <= 0) {
        WARN_ON_ONCE(1);
    } else if (!--q->quiesce_depth) {
        blk_queue_flag_clear(QUEUE_FLAG_QUIESCED, q);
        run_queue = true;
    }
    spin_unlock_irqrestore(&q->queue_lock, flags);
    if (run_queue)
        blk_mq_run_hw_queues(q, true);
}

void blk_mq_quiesce_tagset(struct blk_mq_tag_set *set)
{
    struct request_queue *q;
    guard<struct mutex> g(&set->tag_list_lock);
    list_for_each_entry(q, &set->tag_list, tag_set_list) {
        if (!blk_queue_flag(q, QUEUE_FLAG_SKIP_TAGSET_QUIESCE))
            blk_mq_quiesce_queue_nowait(q);
    }
    blk_mq_wait_quiesce_done(set);
}

void blk_mq_unquiesce_tagset(struct blk_mq_tag_set *set)
{
    struct request_queue *q;
    guard<struct mutex> g(&set->tag_list_lock);
    list_for_each_entry(q, &set->tag_list, tag_set_list) {
        if (!blk_queue_flag(q, QUEUE_FLAG_SKIP_TAGSET_QUIESCE))
            blk_mq_unquiesce_queue(q);
    }
}

void blk_mq_wake_waiters(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned long i;
    queue_for_each_hw_ctx(q, hctx, i) {
        if (blk_mq_hw_queue_mapped(hctx))
            blk_mq_tag_wakeup_all(hctx->tags, true);
    }
}
