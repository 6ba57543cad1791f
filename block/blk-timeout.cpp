// Request timeouts: arming the queue timer and the scan that hands
// expired requests to the driver.
#include "blk-mq.h"
#include <norix/init.h>
#include <norix/jiffies.h>
#include <norix/log2.h>
#include <norix/timer.h>

unsigned long blk_timeout_mask;

static int __init blk_timeout_init(void)
{
    blk_timeout_mask = roundup_pow_of_two(HZ) - 1;
    return 0;
}
core_initcall(blk_timeout_init);

// Timers are never set more than 5 s plus the slack ahead.
unsigned long blk_rq_timeout(unsigned long timeout)
{
    unsigned long maxt = jiffies + 5 * HZ + blk_timeout_mask + 1;
    if (time_after(timeout, maxt))
        timeout = maxt;
    return timeout;
}

void blk_add_timer(struct request *req)
{
    struct request_queue *q = req->q;
    if (!req->timeout)
        req->timeout = q->rq_timeout;
    req->rq_flags &= ~RQF_TIMED_OUT;
    unsigned long expiry = jiffies + req->timeout;
    WRITE_ONCE(req->deadline, expiry);
    // Slack keeps timer modifications rare on busy queues.
    expiry = blk_rq_timeout(expiry + blk_timeout_mask + 1);
    if (!timer_pending(&q->timeout) || time_before(expiry, q->timeout.expires)) {
        unsigned long diff = q->timeout.expires - expiry;
        if (!timer_pending(&q->timeout) || (diff >= HZ / 2))
            mod_timer(&q->timeout, expiry);
    }
}

void blk_abort_request(struct request *req)
{
    WRITE_ONCE(req->deadline, jiffies);
    kblockd_schedule_work(&req->q->timeout_work);
}

namespace {

struct blk_expired_data {
    bool has_timedout_rq;
    unsigned long next;
    unsigned long timeout_start;
};

bool blk_mq_req_expired(struct request *rq, struct blk_expired_data *expired)
{
    if (blk_mq_rq_state(rq) != MQ_RQ_IN_FLIGHT)
        return false;
    if (rq->rq_flags & RQF_TIMED_OUT)
        return false;
    unsigned long deadline = READ_ONCE(rq->deadline);
    if (time_after_eq(expired->timeout_start, deadline))
        return true;
    if (expired->next == 0 || time_after(expired->next, deadline))
        expired->next = deadline;
    return false;
}

bool blk_mq_check_expired(struct request *rq, void *priv)
{
    auto *expired = static_cast<blk_expired_data *>(priv);
    if (blk_mq_req_expired(rq, expired)) {
        expired->has_timedout_rq = true;
        return false;
    }
    return true;
}

void blk_mq_rq_timed_out(struct request *req)
{
    req->rq_flags |= RQF_TIMED_OUT;
    if (req->q->mq_ops->timeout) {
        enum blk_eh_timer_return ret = req->q->mq_ops->timeout(req);
        if (ret == BLK_EH_DONE)
            return;
        WARN_ON_ONCE(ret != BLK_EH_RESET_TIMER);
    }
    blk_add_timer(req);
}

bool blk_mq_handle_expired(struct request *rq, void *priv)
{
    auto *expired = static_cast<blk_expired_data *>(priv);
    if (blk_mq_req_expired(rq, expired))
        blk_mq_rq_timed_out(rq);
    return true;
}

} // namespace

void blk_mq_timeout_work(struct work_struct *work)
{
    struct request_queue *q = container_of(work, struct request_queue, timeout_work);
    struct blk_expired_data expired = {false, 0, jiffies};
    // Also taken while a freeze is starting: requests may still time out.
    if (!percpu_ref_tryget(&q->q_usage_counter))
        return;
    blk_mq_queue_tag_busy_iter(q, blk_mq_check_expired, &expired);
    if (expired.has_timedout_rq) {
        // Dispatches that started before now see the request as theirs
        // until they end; wait for them before calling the driver.
        blk_mq_wait_quiesce_done(q->tag_set);
        expired.next = 0;
        blk_mq_queue_tag_busy_iter(q, blk_mq_handle_expired, &expired);
    }
    if (expired.next != 0) {
        mod_timer(&q->timeout, expired.next);
    } else {
        struct blk_mq_hw_ctx *hctx;
        unsigned long i;
        queue_for_each_hw_ctx(q, hctx, i) {
            if (blk_mq_hw_queue_mapped(hctx))
                blk_mq_tag_idle(hctx);
        }
    }
    blk_queue_exit(q);
}
