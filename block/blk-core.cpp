// Request queues and the one entry through which every bio reaches the
// block layer: allocation and references, entering a queue, submission
// with its checks, per-task plugging, kblockd and I/O accounting.
#include "blk.h"
#include "blk-stat.h"
#include <norix/idr.h>
#include <norix/init.h>
#include <norix/jiffies.h>
#include <norix/printk.h>
#include <norix/ratelimit.h>
#include <norix/sched.h>
#include <norix/slab.h>
#include <norix/vmstat.h>
#include <norix/panic.h>

struct kmem_cache *blk_requestq_cachep;
struct workqueue_struct *kblockd_workqueue;

namespace {
DEFINE_IDA(blk_queue_ida);

void blk_timeout_work_empty(struct work_struct *) {}

void blk_free_queue_rcu(struct rcu_head *head)
{
    struct request_queue *q = container_of(head, struct request_queue, callback_head);
    percpu_ref_exit(&q->q_usage_counter);
    kmem_cache_free(blk_requestq_cachep, q);
}

void blk_free_queue(struct request_queue *q)
{
    if (queue_is_mq(q))
        blk_mq_release(q);
    blk_free_queue_stats(q->stats);
    ida_free(&blk_queue_ida, q->id);
    call_rcu(&q->callback_head, blk_free_queue_rcu);
}

// The power-management gate of a waiting entry.
bool blk_pm_gate_passes(struct request_queue *q, bool pm)
{
    if (!q->dev || !blk_queue_pm_only(q))
        return true;
    return pm && READ_ONCE(q->rpm_status) != RPM_QUEUE_SUSPENDED;
}

void submit_bio_checks_failed(struct bio *bio, blk_status_t status)
{
    bio->bi_status = status;
    bio_endio(bio);
}

bool bio_check_ro(struct bio *bio)
{
    if (op_is_write(bio->bi_opf) && bdev_read_only(bio->bi_bdev)) {
        if (op_is_flush(bio->bi_opf) && !bio_sectors(bio))
            return false;
        if (!bio->bi_bdev->bd_ro_warned) {
            bio->bi_bdev->bd_ro_warned = true;
            pr_warn("Trying to write to read-only block-device %pg\n", bio->bi_bdev);
        }
    }
    return false;
}

DEFINE_RATELIMIT_STATE(eod_ratelimit, 5 * HZ, 10);

int bio_check_eod(struct bio *bio)
{
    sector_t maxsector = bdev_nr_sectors(bio->bi_bdev);
    unsigned int nr_sectors = bio_sectors(bio);
    if (nr_sectors && (nr_sectors > maxsector || bio->bi_iter.bi_sector > maxsector - nr_sectors)) {
        if (__ratelimit(&eod_ratelimit))
            pr_info("%s: attempt to access beyond end of device\n%pg: rw=%d, sector=%llu, nr_sectors = %u limit=%llu\n",
                    current->comm, bio->bi_bdev, bio->bi_opf, (unsigned long long)bio->bi_iter.bi_sector,
                    nr_sectors, (unsigned long long)maxsector);
        return -EIO;
    }
    return 0;
}

// A partition's bio is translated to the whole device once.
int blk_partition_remap(struct bio *bio)
{
    struct block_device *p = bio->bi_bdev;
    if (bio_sectors(bio))
        bio->bi_iter.bi_sector += p->bd_start_sect;
    bio_set_flag(bio, BIO_REMAPPED);
    return 0;
}

void __submit_bio(struct bio *bio)
{
    if (!bio->bi_bdev->bd_has_submit_bio) {
        blk_mq_submit_bio(bio);
        return;
    }
    if (likely(bio_queue_enter(bio) == 0)) {
        struct gendisk *disk = bio->bi_bdev->bd_disk;
        disk->fops->submit_bio(bio);
        blk_queue_exit(disk->queue);
    }
}

// Bios queued by a bio-based driver go depth first: those for lower
// devices before further ones for the same device.
void __submit_bio_noacct(struct bio *bio)
{
    struct bio_list bio_list_on_stack[2];
    BUG_ON(bio->bi_next);
    bio_list_init(&bio_list_on_stack[0]);
    current->bio_list = bio_list_on_stack;
    do {
        struct request_queue *q = bdev_get_queue(bio->bi_bdev);
        struct bio_list lower, same;
        bio_list_on_stack[1] = bio_list_on_stack[0];
        bio_list_init(&bio_list_on_stack[0]);
        __submit_bio(bio);
        bio_list_init(&lower);
        bio_list_init(&same);
        while ((bio = bio_list_pop(&bio_list_on_stack[0])) != nullptr)
            bio_list_add(q == bdev_get_queue(bio->bi_bdev) ? &same : &lower, bio);
        bio_list_merge(&bio_list_on_stack[0], &lower);
        bio_list_merge(&bio_list_on_stack[0], &same);
        bio_list_merge(&bio_list_on_stack[0], &bio_list_on_stack[1]);
    } while ((bio = bio_list_pop(&bio_list_on_stack[0])) != nullptr);
    current->bio_list = nullptr;
}

void __submit_bio_noacct_mq(struct bio *bio)
{
    struct bio_list bio_list[2] = {};
    current->bio_list = bio_list;
    do {
        __submit_bio(bio);
    } while ((bio = bio_list_pop(&bio_list[0])) != nullptr);
    current->bio_list = nullptr;
}

} // namespace

void blk_queue_flag_set(unsigned int flag, struct request_queue *q) { set_bit(flag, &q->queue_flags); }
void blk_queue_flag_clear(unsigned int flag, struct request_queue *q) { clear_bit(flag, &q->queue_flags); }
bool blk_queue_flag_test_and_set(unsigned int flag, struct request_queue *q)
{
    return test_and_set_bit(flag, &q->queue_flags);
}

void blk_queue_usage_counter_release(struct percpu_ref *ref)
{
    struct request_queue *q = container_of(ref, struct request_queue, q_usage_counter);
    wake_up_all(&q->mq_freeze_wq);
}

void blk_rq_timed_out_timer(struct timer_list *t)
{
    struct request_queue *q = from_timer(q, t, timeout);
    kblockd_schedule_work(&q->timeout_work);
}

struct request_queue *blk_alloc_queue(int node_id)
{
    auto *q = static_cast<struct request_queue *>(kmem_cache_zalloc(blk_requestq_cachep, GFP_KERNEL));
    if (!q)
        return nullptr;
    q->last_merge = nullptr;
    q->id = ida_alloc_range(&blk_queue_ida, 0, INT_MAX, GFP_KERNEL);
    if (q->id < 0)
        goto fail_q;
    q->node = node_id;
    q->stats = blk_alloc_queue_stats();
    if (!q->stats)
        goto fail_id;
    atomic_set(&q->nr_active_requests_shared_tags, 0);
    timer_setup(&q->timeout, blk_rq_timed_out_timer, 0);
    INIT_WORK(&q->timeout_work, blk_timeout_work_empty);
    INIT_LIST_HEAD(&q->icq_list);
    refcount_set(&q->refs, 1);
    mutex_init(&q->debugfs_mutex);
    mutex_init(&q->sysfs_lock);
    mutex_init(&q->sysfs_dir_lock);
    mutex_init(&q->rq_qos_mutex);
    spin_lock_init(&q->queue_lock);
    init_waitqueue_head(&q->mq_freeze_wq);
    mutex_init(&q->mq_freeze_lock);
    INIT_LIST_HEAD(&q->blkg_list);
    mutex_init(&q->blkcg_mutex);
    // Atomic until registration: a queue that never registers (probing
    // of absent devices) goes away without an RCU grace period.
    if (percpu_ref_init(&q->q_usage_counter, blk_queue_usage_counter_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL))
        goto fail_id;
    blk_set_default_limits(&q->limits);
    q->nr_requests = 128;
    return q;
fail_id:
    blk_free_queue_stats(q->stats);
    ida_free(&blk_queue_ida, q->id);
fail_q:
    kmem_cache_free(blk_requestq_cachep, q);
    return nullptr;
}

bool blk_get_queue(struct request_queue *q)
{
    if (unlikely(blk_queue_dying(q)))
        return false;
    refcount_inc(&q->refs);
    return true;
}

void blk_put_queue(struct request_queue *q)
{
    if (refcount_dec_and_test(&q->refs))
        blk_free_queue(q);
}

int blk_queue_enter(struct request_queue *q, blk_mq_req_flags_t flags)
{
    const bool pm = flags & BLK_MQ_REQ_PM;
    while (!blk_try_enter_queue(q, pm)) {
        if (flags & BLK_MQ_REQ_NOWAIT)
            return -EAGAIN;
        smp_rmb();
        wait_event(q->mq_freeze_wq, (!q->mq_freeze_depth && blk_pm_gate_passes(q, pm)) || blk_queue_dying(q));
        if (blk_queue_dying(q))
            return -ENODEV;
    }
    return 0;
}

int __bio_queue_enter(struct request_queue *q, struct bio *bio)
{
    while (!blk_try_enter_queue(q, false)) {
        struct gendisk *disk = bio->bi_bdev->bd_disk;
        if (bio->bi_opf & REQ_NOWAIT) {
            if (test_bit(DISK_DEAD, &disk->state))
                goto dead;
            bio_wouldblock_error(bio);
            return -EAGAIN;
        }
        smp_rmb();
        wait_event(q->mq_freeze_wq,
                   (!q->mq_freeze_depth && blk_pm_gate_passes(q, false)) || test_bit(DISK_DEAD, &disk->state));
        if (test_bit(DISK_DEAD, &disk->state))
            goto dead;
    }
    return 0;
dead:
    bio_io_error(bio);
    return -ENODEV;
}

int bio_queue_enter(struct bio *bio)
{
    struct request_queue *q = bdev_get_queue(bio->bi_bdev);
    if (blk_try_enter_queue(q, false))
        return 0;
    return __bio_queue_enter(q, bio);
}

void blk_queue_exit(struct request_queue *q) { percpu_ref_put(&q->q_usage_counter); }

void blk_queue_start_drain(struct request_queue *q)
{
    blk_freeze_queue_start(q);
    if (queue_is_mq(q))
        blk_mq_wake_waiters(q);
    wake_up_all(&q->mq_freeze_wq);
}

void blk_set_pm_only(struct request_queue *q) { atomic_inc(&q->pm_only); }

void blk_clear_pm_only(struct request_queue *q)
{
    int pm_only = atomic_dec_return(&q->pm_only);
    WARN_ON_ONCE(pm_only < 0);
    if (pm_only == 0)
        wake_up_all(&q->mq_freeze_wq);
}

void blk_sync_queue(struct request_queue *q)
{
    timer_delete_sync(&q->timeout);
    cancel_work_sync(&q->timeout_work);
}

void submit_bio_noacct_nocheck(struct bio *bio)
{
    bio_set_issue(bio);
    if (!bio_flagged(bio, BIO_TRACE_COMPLETION))
        bio_set_flag(bio, BIO_TRACE_COMPLETION);
    // Inside a submission already: the outer loop takes it, which turns
    // stacked drivers' recursion into iteration.
    if (current->bio_list)
        bio_list_add(&current->bio_list[0], bio);
    else if (!bio->bi_bdev->bd_has_submit_bio)
        __submit_bio_noacct_mq(bio);
    else
        __submit_bio_noacct(bio);
}

void submit_bio_noacct(struct bio *bio)
{
    struct block_device *bdev = bio->bi_bdev;
    struct request_queue *q = bdev_get_queue(bdev);
    blk_status_t status = BLK_STS_IOERR;

    if ((bio->bi_opf & REQ_NOWAIT) && !blk_queue_flag(q, QUEUE_FLAG_NOWAIT))
        goto not_supported;
    bio_check_ro(bio);
    if (!bio_flagged(bio, BIO_REMAPPED)) {
        if (unlikely(bio_check_eod(bio)))
            goto end_io;
        if (bdev_is_partition(bdev) && unlikely(blk_partition_remap(bio)))
            goto end_io;
    }
    if (op_is_flush(bio->bi_opf)) {
        if (WARN_ON_ONCE(bio_op(bio) != REQ_OP_WRITE && bio_op(bio) != REQ_OP_ZONE_APPEND))
            goto end_io;
        // Without a volatile cache there is nothing to flush.
        if (!blk_queue_flag(q, QUEUE_FLAG_WC)) {
            bio->bi_opf &= ~(REQ_PREFLUSH | REQ_FUA);
            if (!bio_sectors(bio)) {
                status = BLK_STS_OK;
                goto end_io;
            }
        }
    }
    if (!blk_queue_flag(q, QUEUE_FLAG_POLL))
        bio->bi_opf &= ~REQ_POLLED;
    switch (bio_op(bio)) {
    case REQ_OP_DISCARD:
        if (!q->limits.max_discard_sectors)
            goto not_supported;
        break;
    case REQ_OP_SECURE_ERASE:
        if (!q->limits.max_secure_erase_sectors)
            goto not_supported;
        break;
    case REQ_OP_WRITE_ZEROES:
        if (!q->limits.max_write_zeroes_sectors)
            goto not_supported;
        break;
    case REQ_OP_ZONE_APPEND:
    case REQ_OP_ZONE_RESET:
    case REQ_OP_ZONE_RESET_ALL:
    case REQ_OP_ZONE_OPEN:
    case REQ_OP_ZONE_CLOSE:
    case REQ_OP_ZONE_FINISH:
        goto not_supported;
    default:
        break;
    }
    submit_bio_noacct_nocheck(bio);
    return;
not_supported:
    status = BLK_STS_NOTSUPP;
end_io:
    submit_bio_checks_failed(bio, status);
}

void submit_bio(struct bio *bio)
{
    if (bio_op(bio) == REQ_OP_READ)
        count_vm_events(PGPGIN, bio_sectors(bio));
    else if (bio_op(bio) == REQ_OP_WRITE)
        count_vm_events(PGPGOUT, bio_sectors(bio));
    submit_bio_noacct(bio);
}

// ---- plugging ----

void blk_start_plug_nr_ios(struct blk_plug *plug, unsigned short nr_ios)
{
    struct task_struct *tsk = current;
    // Nested plugs are absorbed by the outermost.
    if (tsk->plug)
        return;
    plug->mq_list = nullptr;
    plug->cached_rq = nullptr;
    plug->nr_ios = min<unsigned short>(nr_ios, BLK_MAX_REQUEST_COUNT);
    plug->rq_count = 0;
    plug->multiple_queues = false;
    plug->has_elevator = false;
    INIT_LIST_HEAD(&plug->cb_list);
    tsk->plug = plug;
}

void blk_start_plug(struct blk_plug *plug) { blk_start_plug_nr_ios(plug, 1); }

static void flush_plug_callbacks(struct blk_plug *plug, bool from_schedule)
{
    LIST_HEAD(callbacks);
    while (!list_empty(&plug->cb_list)) {
        list_splice_init(&plug->cb_list, &callbacks);
        while (!list_empty(&callbacks)) {
            struct blk_plug_cb *cb = list_first_entry(&callbacks, struct blk_plug_cb, list);
            list_del(&cb->list);
            cb->callback(cb, from_schedule);
        }
    }
}

struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size)
{
    struct blk_plug *plug = current->plug;
    if (!plug)
        return nullptr;
    struct blk_plug_cb *cb;
    list_for_each_entry(cb, &plug->cb_list, list) if (cb->callback == unplug && cb->data == data) return cb;
    BUG_ON(size < (int)sizeof(*cb));
    cb = static_cast<struct blk_plug_cb *>(kzalloc(size, GFP_ATOMIC));
    if (cb) {
        cb->data = data;
        cb->callback = unplug;
        list_add(&cb->list, &plug->cb_list);
    }
    return cb;
}

void __blk_flush_plug(struct blk_plug *plug, bool from_schedule)
{
    if (!list_empty(&plug->cb_list))
        flush_plug_callbacks(plug, from_schedule);
    blk_mq_flush_plug_list(plug, from_schedule);
    // Cached requests hold queue references: a sleeping task must not
    // keep a freeze waiting for them.
    if (unlikely(plug->cached_rq))
        blk_mq_free_plug_rqs(plug);
}

void blk_flush_plug(struct blk_plug *plug, bool async)
{
    if (plug)
        __blk_flush_plug(plug, async);
}

void blk_finish_plug(struct blk_plug *plug)
{
    if (plug == current->plug) {
        __blk_flush_plug(plug, false);
        current->plug = nullptr;
    }
}

// ---- kblockd ----

bool kblockd_schedule_work(struct work_struct *work) { return queue_work(kblockd_workqueue, work); }

bool kblockd_mod_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
    return mod_delayed_work_on(cpu, kblockd_workqueue, dwork, delay);
}

void blk_io_schedule(void) { io_schedule(); }

bool blk_lld_busy(struct request_queue *q)
{
    if (queue_is_mq(q) && q->mq_ops->busy)
        return q->mq_ops->busy(q);
    return false;
}

// ---- accounting for bio-based drivers ----

unsigned long bdev_start_io_acct(struct block_device *bdev, enum req_op op, unsigned long start_time)
{
    preempt_disable();
    update_io_ticks(bdev, start_time, false);
    this_cpu_ptr(bdev->bd_stats)->in_flight[op_is_write(op)]++;
    preempt_enable();
    return start_time;
}

unsigned long bio_start_io_acct(struct bio *bio)
{
    return bdev_start_io_acct(bio->bi_bdev, bio_op(bio), jiffies);
}

void bdev_end_io_acct(struct block_device *bdev, enum req_op op, unsigned int sectors, unsigned long start_time)
{
    const int sgrp = op == REQ_OP_DISCARD ? STAT_DISCARD : op_is_write(op) ? STAT_WRITE : STAT_READ;
    unsigned long now = jiffies;
    unsigned long duration = now - start_time;
    preempt_disable();
    update_io_ticks(bdev, now, true);
    struct disk_stats *st = this_cpu_ptr(bdev->bd_stats);
    st->ios[sgrp]++;
    st->sectors[sgrp] += sectors;
    st->nsecs[sgrp] += (u64)jiffies_to_usecs(duration) * 1000;
    st->in_flight[op_is_write(op)]--;
    if (bdev_is_partition(bdev)) {
        struct disk_stats *whole = this_cpu_ptr(bdev_whole(bdev)->bd_stats);
        whole->ios[sgrp]++;
        whole->sectors[sgrp] += sectors;
        whole->nsecs[sgrp] += (u64)jiffies_to_usecs(duration) * 1000;
    }
    preempt_enable();
}

void bio_end_io_acct_remapped(struct bio *bio, unsigned long start_time, struct block_device *orig_bdev)
{
    bdev_end_io_acct(orig_bdev, bio_op(bio), bio_sectors(bio), start_time);
}

void __init blk_dev_init(void)
{
    kblockd_workqueue = alloc_workqueue("kblockd", WQ_MEM_RECLAIM | WQ_HIGHPRI, 0);
    if (!kblockd_workqueue)
        panic("Failed to create kblockd\n");
    blk_requestq_cachep = kmem_cache_create("request_queue", sizeof(struct request_queue), alignof(struct request_queue),
                                            SLAB_PANIC, nullptr);
}

// Each interval is counted once however many CPUs race: the stamp only
// moves by compare-and-swap.
void update_io_ticks(struct block_device *part, unsigned long now, bool end)
{
    for (;;) {
        unsigned long stamp = READ_ONCE(part->bd_stamp);
        if (time_after(now, stamp) && cmpxchg(&part->bd_stamp, stamp, now) == stamp &&
            (end || part_in_flight(part)))
            this_cpu_ptr(part->bd_stats)->io_ticks += now - stamp;
        if (!bdev_is_partition(part))
            break;
        part = bdev_whole(part);
    }
}
