// QoS policy chains: walking the chain at the hook points, adding and
// removing policies with the queue frozen, the in-flight slot wait that
// policies throttle with, and depth scaling.
#include "blk-rq-qos.h"
#include "blk-mq.h"
#include <norix/sched.h>

#define QOS_WALK(rqos, op, ...)                                                                                  \
    do {                                                                                                         \
        for (; rqos; rqos = rqos->next)                                                                          \
            if (rqos->ops->op)                                                                                   \
                rqos->ops->op(rqos, ##__VA_ARGS__);                                                              \
    } while (0)

void __rq_qos_throttle(struct rq_qos *rqos, struct bio *bio) { QOS_WALK(rqos, throttle, bio); }
void __rq_qos_track(struct rq_qos *rqos, struct request *rq, struct bio *bio) { QOS_WALK(rqos, track, rq, bio); }
void __rq_qos_merge(struct rq_qos *rqos, struct request *rq, struct bio *bio) { QOS_WALK(rqos, merge, rq, bio); }
void __rq_qos_issue(struct rq_qos *rqos, struct request *rq) { QOS_WALK(rqos, issue, rq); }
void __rq_qos_requeue(struct rq_qos *rqos, struct request *rq) { QOS_WALK(rqos, requeue, rq); }
void __rq_qos_done(struct rq_qos *rqos, struct request *rq) { QOS_WALK(rqos, done, rq); }
void __rq_qos_done_bio(struct rq_qos *rqos, struct bio *bio) { QOS_WALK(rqos, done_bio, bio); }
void __rq_qos_cleanup(struct rq_qos *rqos, struct bio *bio) { QOS_WALK(rqos, cleanup, bio); }
void __rq_qos_queue_depth_changed(struct rq_qos *rqos) { QOS_WALK(rqos, queue_depth_changed); }

bool rq_wait_inc_below(struct rq_wait *rq_wait, unsigned int limit)
{
    int cur = atomic_read(&rq_wait->inflight);
    do {
        if ((unsigned int)cur >= limit)
            return false;
    } while (!atomic_try_cmpxchg(&rq_wait->inflight, &cur, cur + 1));
    return true;
}

bool rq_depth_calc_max_depth(struct rq_depth *rqd)
{
    unsigned int depth;
    bool ret = false;

    // A device of depth 1 only ever gets 1 or 2.
    if (rqd->queue_depth == 1) {
        if (rqd->scale_step > 0) {
            rqd->max_depth = 1;
        } else {
            rqd->max_depth = 2;
            ret = true;
        }
        return ret;
    }
    depth = min(rqd->default_depth, rqd->queue_depth);
    if (rqd->scale_step > 0) {
        depth = 1 + ((depth - 1) >> min(31, rqd->scale_step));
    } else if (rqd->scale_step < 0) {
        unsigned int maxd = 3 * rqd->queue_depth / 4;
        depth = 1 + ((depth - 1) << -rqd->scale_step);
        if (depth > maxd) {
            depth = maxd;
            ret = true;
        }
    }
    rqd->max_depth = depth;
    return ret;
}

bool rq_depth_scale_up(struct rq_depth *rqd)
{
    if (rqd->scaled_max)
        return false;
    rqd->scale_step--;
    rqd->scaled_max = rq_depth_calc_max_depth(rqd);
    return true;
}

bool rq_depth_scale_down(struct rq_depth *rqd, bool hard_throttle)
{
    if (rqd->max_depth == 1)
        return false;
    if (rqd->scale_step < 0 && hard_throttle)
        rqd->scale_step = 0;
    else
        rqd->scale_step++;
    rqd->scaled_max = false;
    rq_depth_calc_max_depth(rqd);
    return true;
}

namespace {

struct rq_qos_wait_data {
    struct wait_queue_entry wq;
    struct task_struct *task;
    struct rq_wait *rqw;
    acquire_inflight_cb_t *cb;
    void *private_data;
    bool got_token;
};

// Runs in the waker's context: takes the slot on the waiter's behalf, or
// ends the walk so that later waiters keep their order.
int rq_qos_wake_function(struct wait_queue_entry *curr, unsigned int mode, int wake_flags, void *key)
{
    struct rq_qos_wait_data *data = container_of(curr, struct rq_qos_wait_data, wq);
    if (!data->cb(data->rqw, data->private_data))
        return -1;
    data->got_token = true;
    smp_wmb();
    list_del_init(&curr->entry);
    wake_up_process(data->task);
    return 1;
}

} // namespace

void rq_qos_wait(struct rq_wait *rqw, void *private_data, acquire_inflight_cb_t *acquire_inflight_cb,
                 cleanup_cb_t *cleanup_cb)
{
    struct rq_qos_wait_data data = {};
    data.task = current;
    data.rqw = rqw;
    data.cb = acquire_inflight_cb;
    data.private_data = private_data;
    init_waitqueue_func_entry(&data.wq, rq_qos_wake_function);

    if (!waitqueue_active(&rqw->wait) && acquire_inflight_cb(rqw, private_data))
        return;

    bool has_sleeper = !prepare_to_wait_exclusive(&rqw->wait, &data.wq, TASK_UNINTERRUPTIBLE);
    do {
        if (data.got_token)
            break;
        if (!has_sleeper && acquire_inflight_cb(rqw, private_data)) {
            finish_wait(&rqw->wait, &data.wq);
            // The wake function may have granted a slot meanwhile: two
            // are one too many.
            smp_rmb();
            if (data.got_token)
                cleanup_cb(rqw, private_data);
            return;
        }
        io_schedule();
        has_sleeper = true;
        set_current_state(TASK_UNINTERRUPTIBLE);
    } while (1);
    finish_wait(&rqw->wait, &data.wq);
}

int rq_qos_add(struct rq_qos *rqos, struct gendisk *disk, enum rq_qos_id id, const struct rq_qos_ops *ops)
{
    struct request_queue *q = disk->queue;

    rqos->disk = disk;
    rqos->id = id;
    rqos->ops = ops;
    // No request may be in flight while the chain changes.
    blk_mq_freeze_queue(q);
    for (struct rq_qos *r = q->rq_qos; r; r = r->next) {
        if (r->id == id) {
            blk_mq_unfreeze_queue(q);
            return -EBUSY;
        }
    }
    rqos->next = q->rq_qos;
    q->rq_qos = rqos;
    blk_mq_unfreeze_queue(q);
    return 0;
}

void rq_qos_del(struct rq_qos *rqos)
{
    struct request_queue *q = rqos->disk->queue;
    blk_mq_freeze_queue(q);
    for (struct rq_qos **cur = &q->rq_qos; *cur; cur = &(*cur)->next) {
        if (*cur == rqos) {
            *cur = rqos->next;
            break;
        }
    }
    blk_mq_unfreeze_queue(q);
}

void rq_qos_exit(struct request_queue *q)
{
    mutex_lock(&q->rq_qos_mutex);
    while (q->rq_qos) {
        struct rq_qos *rqos = q->rq_qos;
        q->rq_qos = rqos->next;
        if (rqos->ops->exit)
            rqos->ops->exit(rqos);
    }
    mutex_unlock(&q->rq_qos_mutex);
}
