// blk-mq completion: starting requests, choosing where a completion runs,
// ending bios and requests, disk statistics of requests, requeueing.
#include "blk-mq.h"
#include "blk-stat.h"
#include "blk-rq-qos.h"
#include <norix/timer.h>
#include <norix/cpuhotplug.h>
#include <norix/init.h>
#include <norix/interrupt.h>
#include <norix/jiffies.h>
#include <norix/printk.h>
#include <norix/ratelimit.h>
#include <norix/smp.h>
#include <norix/timekeeping.h>

namespace {

DEFINE_PER_CPU(struct llist_head, blk_cpu_done);
DEFINE_PER_CPU(call_single_data_t, blk_cpu_csd);

void blk_complete_reqs(struct llist_head *list)
{
    struct llist_node *entry = llist_reverse_order(llist_del_all(list));
    while (entry) {
        struct request *rq = container_of(entry, struct request, ipi_list);
        entry = entry->next;
        rq->q->mq_ops->complete(rq);
    }
}

void blk_done_softirq(struct softirq_action *) { blk_complete_reqs(this_cpu_ptr(&blk_cpu_done)); }

int blk_softirq_cpu_dead(unsigned int cpu)
{
    blk_complete_reqs(&per_cpu(blk_cpu_done, cpu));
    return 0;
}

void __blk_mq_complete_request_remote(void *data) { __raise_softirq_irqoff(BLOCK_SOFTIRQ); }

// Both Cortex-A7 cores of the board share the L2 cache.
bool cpus_share_cache(int this_cpu, int that_cpu) { return true; }

bool blk_mq_complete_need_ipi(struct request *rq)
{
    int cpu = raw_smp_processor_id();
    if (!blk_queue_flag(rq->q, QUEUE_FLAG_SAME_COMP))
        return false;
    if (force_irqthreads())
        return false;
    if (cpu == (int)rq->mq_ctx->cpu ||
        (!blk_queue_flag(rq->q, QUEUE_FLAG_SAME_FORCE) && cpus_share_cache(cpu, rq->mq_ctx->cpu)))
        return false;
    return cpu_online(rq->mq_ctx->cpu);
}

void blk_mq_complete_send_ipi(struct request *rq)
{
    unsigned int cpu = rq->mq_ctx->cpu;
    if (llist_add(&rq->ipi_list, &per_cpu(blk_cpu_done, cpu)))
        smp_call_function_single_async(cpu, &per_cpu(blk_cpu_csd, cpu));
}

void blk_mq_raise_softirq(struct request *rq)
{
    preempt_disable();
    struct llist_head *list = this_cpu_ptr(&blk_cpu_done);
    if (llist_add(&rq->ipi_list, list))
        raise_softirq(BLOCK_SOFTIRQ);
    preempt_enable();
}

void blk_print_req_error(struct request *req, blk_status_t status)
{
    static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
    if (!__ratelimit(&rs))
        return;
    pr_err("%s error, dev %s, sector %llu op 0x%x:(%s) flags 0x%x phys_seg %u prio class %u\n",
           blk_status_to_str(status), req->q->disk ? req->q->disk->disk_name : "?",
           (unsigned long long)blk_rq_pos(req), (unsigned int)req_op(req), blk_op_str(req_op(req)),
           (unsigned int)(req->cmd_flags & ~REQ_OP_MASK), req->nr_phys_segments, (unsigned int)(req->ioprio >> 13));
}

void req_bio_endio(struct request *rq, struct bio *bio, unsigned int nbytes, blk_status_t error)
{
    if (unlikely(error))
        bio->bi_status = error;
    if (bio_op(bio) == REQ_OP_ZONE_APPEND) {
        if (bio->bi_iter.bi_size != nbytes)
            bio->bi_status = BLK_STS_IOERR;
        else
            bio->bi_iter.bi_sector = rq->__sector;
    }
    bio_advance(bio, nbytes);
    if (unlikely(rq->rq_flags & RQF_QUIET))
        bio_set_flag(bio, BIO_QUIET);
    if (bio->bi_iter.bi_size == 0 && !(rq->rq_flags & RQF_FLUSH_SEQ))
        bio_endio(bio);
}

int stat_group_of(const struct request *req)
{
    return op_is_discard(req->cmd_flags) ? STAT_DISCARD : op_is_write(req->cmd_flags) ? STAT_WRITE : STAT_READ;
}

void blk_dump_rq_flags(struct request *rq, const char *msg)
{
    pr_info("%s: dev %s: flags=%llx\n", msg, rq->q->disk ? rq->q->disk->disk_name : "?",
            (unsigned long long)rq->cmd_flags);
    pr_info("  sector %llu, nr/cnr %u/%u\n", (unsigned long long)blk_rq_pos(rq), blk_rq_sectors(rq),
            blk_rq_cur_bytes(rq) >> SECTOR_SHIFT);
    pr_info("  bio %p, biotail %p, len %u\n", rq->bio, rq->biotail, blk_rq_bytes(rq));
}

} // namespace

unsigned int blk_rq_cur_bytes(const struct request *rq)
{
    if (!rq->bio || !rq->bio->bi_iter.bi_size)
        return 0;
    if (op_has_no_data(rq->bio->bi_opf))
        return rq->bio->bi_iter.bi_size;
    return bio_iter_iovec(rq->bio, rq->bio->bi_iter).bv_len;
}

void blk_account_io_start(struct request *rq)
{
    if (!blk_do_io_stat(rq))
        return;
    if (rq->bio && rq->bio->bi_bdev)
        rq->part = rq->bio->bi_bdev;
    else if (rq->q->disk)
        rq->part = rq->q->disk->part0;
    if (!rq->part)
        return;
    preempt_disable();
    update_io_ticks(rq->part, jiffies, false);
    this_cpu_ptr(rq->part->bd_stats)->in_flight[rq_data_dir(rq)]++;
    preempt_enable();
}

void blk_account_io_completion(struct request *req, unsigned int bytes)
{
    if (!blk_do_io_stat(req) || !req->part)
        return;
    const int sgrp = stat_group_of(req);
    preempt_disable();
    this_cpu_ptr(req->part->bd_stats)->sectors[sgrp] += bytes >> SECTOR_SHIFT;
    if (bdev_is_partition(req->part))
        this_cpu_ptr(bdev_whole(req->part)->bd_stats)->sectors[sgrp] += bytes >> SECTOR_SHIFT;
    preempt_enable();
}

void blk_account_io_done(struct request *req, u64 now)
{
    if (!blk_do_io_stat(req) || !req->part || (req->rq_flags & RQF_FLUSH_SEQ))
        return;
    const int sgrp = stat_group_of(req);
    struct block_device *part = req->part;
    preempt_disable();
    update_io_ticks(part, jiffies, true);
    struct disk_stats *st = this_cpu_ptr(part->bd_stats);
    st->ios[sgrp]++;
    st->nsecs[sgrp] += now - req->start_time_ns;
    if (bdev_is_partition(part)) {
        struct disk_stats *whole = this_cpu_ptr(bdev_whole(part)->bd_stats);
        whole->ios[sgrp]++;
        whole->nsecs[sgrp] += now - req->start_time_ns;
    }
    st->in_flight[rq_data_dir(req)]--;
    preempt_enable();
}

void blk_mq_start_request(struct request *rq)
{
    struct request_queue *q = rq->q;
    if (blk_queue_flag(q, QUEUE_FLAG_STATS)) {
        rq->io_start_time_ns = ktime_get_ns();
        rq->stats_sectors = blk_rq_sectors(rq);
        rq->rq_flags |= RQF_STATS;
        rq_qos_issue(q, rq);
    }
    WARN_ON_ONCE(blk_mq_rq_state(rq) != MQ_RQ_IDLE);
    blk_add_timer(rq);
    WRITE_ONCE(rq->state, MQ_RQ_IN_FLIGHT);
    if (rq->bio && (rq->bio->bi_opf & REQ_POLLED))
        WRITE_ONCE(rq->bio->bi_cookie, rq->mq_hctx->queue_num);
}

bool blk_mq_complete_request_remote(struct request *rq)
{
    WRITE_ONCE(rq->state, MQ_RQ_COMPLETE);
    // Completing right here is cheapest when the submitting CPU is this one.
    if ((rq->mq_hctx->nr_ctx == 1 && rq->mq_ctx->cpu == raw_smp_processor_id()) || (rq->cmd_flags & REQ_POLLED))
        return false;
    if (blk_mq_complete_need_ipi(rq)) {
        blk_mq_complete_send_ipi(rq);
        return true;
    }
    if (rq->q->nr_hw_queues == 1) {
        blk_mq_raise_softirq(rq);
        return true;
    }
    return false;
}

void blk_mq_complete_request(struct request *rq)
{
    if (!blk_mq_complete_request_remote(rq))
        rq->q->mq_ops->complete(rq);
}

bool blk_update_request(struct request *req, blk_status_t error, unsigned int nr_bytes)
{
    if (!req->bio)
        return false;
    if (unlikely(error && !blk_rq_is_passthrough(req) && !(req->rq_flags & RQF_QUIET)) &&
        !(req->q->disk && test_bit(DISK_DEAD, &req->q->disk->state)))
        blk_print_req_error(req, error);
    blk_account_io_completion(req, nr_bytes);
    unsigned int total_bytes = 0;
    while (req->bio) {
        struct bio *bio = req->bio;
        unsigned int bio_bytes = min(bio->bi_iter.bi_size, nr_bytes);
        if (bio_bytes == bio->bi_iter.bi_size)
            req->bio = bio->bi_next;
        bio_clear_flag(bio, BIO_TRACE_COMPLETION);
        req_bio_endio(req, bio, bio_bytes, error);
        total_bytes += bio_bytes;
        nr_bytes -= bio_bytes;
        if (!nr_bytes)
            break;
    }
    if (!req->bio) {
        req->__data_len = 0;
        return false;
    }
    req->__data_len -= total_bytes;
    if (!blk_rq_is_passthrough(req))
        req->__sector += total_bytes >> SECTOR_SHIFT;
    if (req->rq_flags & RQF_MIXED_MERGE) {
        req->cmd_flags &= ~REQ_FAILFAST_MASK;
        req->cmd_flags |= req->bio->bi_opf & REQ_FAILFAST_MASK;
    }
    if (!(req->rq_flags & RQF_SPECIAL_PAYLOAD)) {
        if (blk_rq_bytes(req) < blk_rq_cur_bytes(req)) {
            blk_dump_rq_flags(req, "request botched");
            req->__data_len = blk_rq_cur_bytes(req);
        }
        req->nr_phys_segments = blk_recalc_rq_segments(req);
    }
    return true;
}

void __blk_mq_end_request(struct request *rq, blk_status_t error)
{
    if (rq->rq_flags & (RQF_IO_STAT | RQF_STATS | RQF_USE_SCHED)) {
        u64 now = ktime_get_ns();
        if (rq->rq_flags & RQF_STATS)
            blk_stat_add(rq, now);
        if ((rq->rq_flags & RQF_USE_SCHED) && rq->q->elevator->type->ops.completed_request)
            rq->q->elevator->type->ops.completed_request(rq, now);
        blk_account_io_done(rq, now);
    }
    if ((rq->rq_flags & RQF_USE_SCHED) && rq->q->elevator->type->ops.finish_request) {
        rq->q->elevator->type->ops.finish_request(rq);
        rq->rq_flags &= ~RQF_USE_SCHED;
    }
    if (rq->end_io) {
        rq_qos_done(rq->q, rq);
        if (rq->end_io(rq, error) == RQ_END_IO_FREE)
            blk_mq_free_request(rq);
    } else {
        blk_mq_free_request(rq);
    }
}

void blk_mq_end_request(struct request *rq, blk_status_t error)
{
    if (blk_update_request(rq, error, blk_rq_bytes(rq)))
        BUG();
    __blk_mq_end_request(rq, error);
}

void blk_mq_end_request_batch(struct io_comp_batch *iob)
{
    int tags[32];
    int nr_tags = 0;
    struct blk_mq_hw_ctx *cur_hctx = nullptr;
    u64 now = iob->need_ts ? ktime_get_ns() : 0;
    struct request *rq;
    auto flush_tags = [&]() {
        if (!nr_tags)
            return;
        struct request_queue *q = cur_hctx->queue;
        if (cur_hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED)
            atomic_sub(nr_tags, &cur_hctx->nr_active);
        blk_mq_put_tags(cur_hctx->tags, tags, nr_tags);
        percpu_ref_put_many(&q->q_usage_counter, nr_tags);
        nr_tags = 0;
    };
    while ((rq = iob->req_list) != nullptr) {
        iob->req_list = rq->rq_next;
        if (rq->bio) {
            blk_account_io_completion(rq, blk_rq_bytes(rq));
            for (struct bio *bio = rq->bio, *next; bio; bio = next) {
                next = bio->bi_next;
                bio_clear_flag(bio, BIO_TRACE_COMPLETION);
                if (bio_op(bio) == REQ_OP_ZONE_APPEND)
                    bio->bi_iter.bi_sector = rq->__sector;
                if (!(rq->rq_flags & RQF_FLUSH_SEQ))
                    bio_endio(bio);
            }
            if (!rq->end_io) {
                rq->bio = nullptr;
                rq->__data_len = 0;
            }
        }
        if (iob->need_ts) {
            if (rq->rq_flags & RQF_STATS)
                blk_stat_add(rq, now);
            if ((rq->rq_flags & RQF_USE_SCHED) && rq->q->elevator->type->ops.completed_request)
                rq->q->elevator->type->ops.completed_request(rq, now);
            blk_account_io_done(rq, now);
        }
        if ((rq->rq_flags & RQF_USE_SCHED) && rq->q->elevator->type->ops.finish_request) {
            rq->q->elevator->type->ops.finish_request(rq);
            rq->rq_flags &= ~RQF_USE_SCHED;
        }
        rq_qos_done(rq->q, rq);
        if (rq->end_io && rq->end_io(rq, 0) == RQ_END_IO_NONE)
            continue;
        WRITE_ONCE(rq->state, MQ_RQ_IDLE);
        if (WARN_ON_ONCE(atomic_read(&rq->ref) <= 0) || !atomic_dec_and_test(&rq->ref))
            continue;
        // Requests holding a scheduler tag go the long way.
        if (rq->internal_tag != BLK_MQ_NO_TAG) {
            atomic_set(&rq->ref, 1);
            blk_mq_put_rq_ref(rq);
            continue;
        }
        if (nr_tags == 32 || cur_hctx != rq->mq_hctx) {
            flush_tags();
            cur_hctx = rq->mq_hctx;
        }
        tags[nr_tags++] = rq->tag;
    }
    flush_tags();
}

void __blk_mq_requeue_request(struct request *rq)
{
    rq_qos_requeue(rq->q, rq);
    blk_mq_put_driver_tag_if_sched(rq);
    if (blk_mq_request_started(rq)) {
        WRITE_ONCE(rq->state, MQ_RQ_IDLE);
        rq->rq_flags &= ~RQF_TIMED_OUT;
    }
}

void blk_mq_requeue_request(struct request *rq, bool kick_requeue_list)
{
    struct request_queue *q = rq->q;
    __blk_mq_requeue_request(rq);
    if ((rq->rq_flags & RQF_USE_SCHED) && q->elevator->type->ops.requeue_request)
        q->elevator->type->ops.requeue_request(rq);
    unsigned long flags;
    spin_lock_irqsave(&q->requeue_lock, flags);
    list_add_tail(&rq->queuelist, &q->requeue_list);
    spin_unlock_irqrestore(&q->requeue_lock, flags);
    if (kick_requeue_list)
        blk_mq_kick_requeue_list(q);
}

void blk_mq_requeue_work(struct work_struct *work)
{
    struct request_queue *q = container_of(work, struct request_queue, requeue_work.work);
    LIST_HEAD(rq_list);
    LIST_HEAD(flush_list);
    spin_lock_irq(&q->requeue_lock);
    list_splice_init(&q->requeue_list, &rq_list);
    list_splice_init(&q->flush_list, &flush_list);
    spin_unlock_irq(&q->requeue_lock);
    while (!list_empty(&rq_list)) {
        struct request *rq = list_entry_rq(rq_list.next);
        list_del_init(&rq->queuelist);
        // A prepared request skips merging and the scheduler.
        if (rq->rq_flags & RQF_DONTPREP)
            blk_mq_request_bypass_insert(rq, 0);
        else
            blk_mq_insert_request(rq, BLK_MQ_INSERT_HEAD);
    }
    while (!list_empty(&flush_list)) {
        struct request *rq = list_entry_rq(flush_list.next);
        list_del_init(&rq->queuelist);
        blk_mq_insert_request(rq, 0);
    }
    blk_mq_run_hw_queues(q, false);
}

void blk_mq_kick_requeue_list(struct request_queue *q)
{
    kblockd_mod_delayed_work_on(WORK_CPU_UNBOUND, &q->requeue_work, 0);
}

void blk_mq_delay_kick_requeue_list(struct request_queue *q, unsigned long msecs)
{
    kblockd_mod_delayed_work_on(WORK_CPU_UNBOUND, &q->requeue_work, msecs_to_jiffies(msecs));
}

// ---- in-flight queries ----

namespace {
struct mq_inflight {
    struct block_device *part;
    unsigned int inflight[2];
};

bool blk_mq_check_inflight(struct request *rq, void *priv)
{
    auto *mi = static_cast<mq_inflight *>(priv);
    if (rq->part && blk_do_io_stat(rq) && (!mi->part->bd_partno || rq->part == mi->part) &&
        blk_mq_rq_state(rq) == MQ_RQ_IN_FLIGHT)
        mi->inflight[rq_data_dir(rq)]++;
    return true;
}

bool blk_mq_rq_inflight(struct request *rq, void *priv)
{
    // A finished flush-sequence data request waits for its flush steps
    // while the queue is quiesced; it does not count.
    if (blk_mq_request_started(rq) &&
        !(blk_queue_quiesced(rq->q) && (rq->rq_flags & RQF_FLUSH_SEQ) && blk_mq_request_completed(rq))) {
        *static_cast<bool *>(priv) = true;
        return false;
    }
    return true;
}
} // namespace

unsigned int blk_mq_in_flight(struct request_queue *q, struct block_device *part)
{
    mq_inflight mi = {part, {0, 0}};
    blk_mq_queue_tag_busy_iter(q, blk_mq_check_inflight, &mi);
    return mi.inflight[0] + mi.inflight[1];
}

void blk_mq_in_flight_rw(struct request_queue *q, struct block_device *part, unsigned int inflight[2])
{
    mq_inflight mi = {part, {0, 0}};
    blk_mq_queue_tag_busy_iter(q, blk_mq_check_inflight, &mi);
    inflight[0] = mi.inflight[0];
    inflight[1] = mi.inflight[1];
}

bool blk_mq_queue_inflight(struct request_queue *q)
{
    bool busy = false;
    blk_mq_queue_tag_busy_iter(q, blk_mq_rq_inflight, &busy);
    return busy;
}

// ---- CPU hotplug ----

namespace {
struct rq_iter_data {
    struct blk_mq_hw_ctx *hctx;
    bool has_rq;
};

bool blk_mq_has_request(struct request *rq, void *data)
{
    auto *iter_data = static_cast<rq_iter_data *>(data);
    if (rq->mq_hctx != iter_data->hctx)
        return true;
    iter_data->has_rq = true;
    return false;
}

bool blk_mq_last_cpu_in_hctx(unsigned int cpu, struct blk_mq_hw_ctx *hctx)
{
    if (cpumask_first_and(hctx->cpumask, cpu_online_mask) != cpu)
        return false;
    if (cpumask_next_and(cpu, hctx->cpumask, cpu_online_mask) < nr_cpu_ids)
        return false;
    return true;
}

int blk_mq_hctx_notify_offline(unsigned int cpu, struct hlist_node *node)
{
    struct blk_mq_hw_ctx *hctx = hlist_entry_safe(node, struct blk_mq_hw_ctx, cpuhp_online);
    if (!cpumask_test_cpu(cpu, hctx->cpumask) || !blk_mq_last_cpu_in_hctx(cpu, hctx))
        return 0;
    set_bit(BLK_MQ_S_INACTIVE, &hctx->state);
    smp_mb__after_atomic();
    if (percpu_ref_tryget(&hctx->queue->q_usage_counter)) {
        for (;;) {
            rq_iter_data data = {hctx, false};
            blk_mq_all_tag_iter(hctx->sched_tags ? hctx->sched_tags : hctx->tags, blk_mq_has_request, &data);
            if (!data.has_rq)
                break;
            msleep(5);
        }
        percpu_ref_put(&hctx->queue->q_usage_counter);
    }
    return 0;
}

int blk_mq_hctx_notify_online(unsigned int cpu, struct hlist_node *node)
{
    struct blk_mq_hw_ctx *hctx = hlist_entry_safe(node, struct blk_mq_hw_ctx, cpuhp_online);
    if (cpumask_test_cpu(cpu, hctx->cpumask))
        clear_bit(BLK_MQ_S_INACTIVE, &hctx->state);
    return 0;
}

int blk_mq_hctx_notify_dead(unsigned int cpu, struct hlist_node *node)
{
    struct blk_mq_hw_ctx *hctx = hlist_entry_safe(node, struct blk_mq_hw_ctx, cpuhp_dead);
    if (!cpumask_test_cpu(cpu, hctx->cpumask))
        return 0;
    struct blk_mq_ctx *ctx = __blk_mq_get_ctx(hctx->queue, cpu);
    enum hctx_type type = static_cast<enum hctx_type>(hctx->type);
    LIST_HEAD(tmp);
    spin_lock(&ctx->lock);
    if (!list_empty(&ctx->rq_lists[type])) {
        list_splice_init(&ctx->rq_lists[type], &tmp);
        sbitmap_clear_bit(&hctx->ctx_map, ctx->index_hw[type]);
    }
    spin_unlock(&ctx->lock);
    if (list_empty(&tmp))
        return 0;
    spin_lock(&hctx->lock);
    list_splice_tail_init(&tmp, &hctx->dispatch);
    spin_unlock(&hctx->lock);
    blk_mq_run_hw_queue(hctx, true);
    return 0;
}
} // namespace

void blk_mq_hctx_add_cpuhp(struct blk_mq_hw_ctx *hctx)
{
    if (!(hctx->flags & BLK_MQ_F_STACKING))
        __cpuhp_state_add_instance(CPUHP_AP_BLK_MQ_ONLINE, &hctx->cpuhp_online, false);
    __cpuhp_state_add_instance(CPUHP_BLK_MQ_DEAD, &hctx->cpuhp_dead, false);
}

void blk_mq_hctx_remove_cpuhp(struct blk_mq_hw_ctx *hctx)
{
    if (!(hctx->flags & BLK_MQ_F_STACKING))
        __cpuhp_state_remove_instance(CPUHP_AP_BLK_MQ_ONLINE, &hctx->cpuhp_online, false);
    __cpuhp_state_remove_instance(CPUHP_BLK_MQ_DEAD, &hctx->cpuhp_dead, false);
}

static int __init blk_mq_init(void)
{
    int i;
    for_each_possible_cpu(i) {
        init_llist_head(&per_cpu(blk_cpu_done, i));
        per_cpu(blk_cpu_csd, i) = (call_single_data_t)CSD_INIT(__blk_mq_complete_request_remote, nullptr);
    }
    open_softirq(BLOCK_SOFTIRQ, blk_done_softirq);
    cpuhp_setup_state_nocalls(CPUHP_BLOCK_SOFTIRQ_DEAD, "block/softirq:dead", nullptr, blk_softirq_cpu_dead);
    cpuhp_setup_state_multi(CPUHP_BLK_MQ_DEAD, "block/mq:dead", nullptr, blk_mq_hctx_notify_dead);
    cpuhp_setup_state_multi(CPUHP_AP_BLK_MQ_ONLINE, "block/mq:online", blk_mq_hctx_notify_online,
                            blk_mq_hctx_notify_offline);
    return 0;
}
subsys_initcall(blk_mq_init);
