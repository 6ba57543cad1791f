// mq-deadline: requests served in sector order in batches, one direction
// at a time, each with an expiry; reads preferred but writes never starved
// past a limit; three priority levels served strictly in order, with aging.
#include "blk-mq.h"
#include <norix/init.h>
#include <norix/jiffies.h>
#include <norix/kstrtox.h>
#include <norix/sprintf.h>

namespace {

enum dd_data_dir {
    DD_READ = 0,
    DD_WRITE = 1,
};
enum { DD_DIR_COUNT = 2 };

enum dd_prio {
    DD_RT_PRIO = 0,
    DD_BE_PRIO = 1,
    DD_IDLE_PRIO = 2,
    DD_PRIO_MAX = 2,
};
enum { DD_PRIO_COUNT = 3 };

constexpr int read_expire = HZ / 2;
constexpr int write_expire = 5 * HZ;
constexpr int prio_aging_expire = 10 * HZ;
constexpr int writes_starved = 2;
constexpr int fifo_batch = 16;

// By I/O priority class (bits 13-15 of ioprio): none, rt, be, idle.
constexpr enum dd_prio ioprio_class_to_prio[] = {DD_BE_PRIO, DD_RT_PRIO, DD_BE_PRIO, DD_IDLE_PRIO};

struct io_stats_per_prio {
    u32 inserted;
    u32 merged;
    u32 dispatched;
    atomic_t completed;
};

struct dd_per_prio {
    struct list_head dispatch;
    struct rb_root sort_list[DD_DIR_COUNT];
    struct list_head fifo_list[DD_DIR_COUNT];
    sector_t latest_pos[DD_DIR_COUNT];
    struct io_stats_per_prio stats;
};

struct deadline_data {
    struct dd_per_prio per_prio[DD_PRIO_COUNT];
    enum dd_data_dir last_dir;
    unsigned int batching;
    unsigned int starved;
    int fifo_expire[DD_DIR_COUNT];
    int fifo_batch;
    int writes_starved;
    int front_merges;
    u32 async_depth;
    int prio_aging_expire;
    spinlock_t lock;
    spinlock_t zone_lock;
};

enum dd_prio dd_rq_ioclass_prio(unsigned short ioprio) { return ioprio_class_to_prio[(ioprio >> 13) & 3]; }
enum dd_prio dd_rq_prio(struct request *rq) { return dd_rq_ioclass_prio(rq->ioprio); }
enum dd_data_dir dd_rq_dir(struct request *rq) { return static_cast<enum dd_data_dir>(rq_data_dir(rq)); }

struct rb_root *deadline_rb_root(struct dd_per_prio *per_prio, struct request *rq)
{
    return &per_prio->sort_list[rq_data_dir(rq)];
}

u32 dd_queued(struct deadline_data *dd, enum dd_prio prio)
{
    const struct io_stats_per_prio *stats = &dd->per_prio[prio].stats;
    return stats->inserted - atomic_read(&stats->completed);
}

// The first request starting at or after pos; among equal starts the
// earliest inserted.
struct request *deadline_from_pos(struct dd_per_prio *per_prio, enum dd_data_dir data_dir, sector_t pos)
{
    struct rb_node *node = per_prio->sort_list[data_dir].rb_node;
    struct request *rq, *res = nullptr;
    while (node) {
        rq = rb_entry_rq(node);
        if (blk_rq_pos(rq) >= pos) {
            res = rq;
            node = node->rb_left;
        } else {
            node = node->rb_right;
        }
    }
    return res;
}

struct request *deadline_next_request(struct dd_per_prio *per_prio, enum dd_data_dir data_dir)
{
    return deadline_from_pos(per_prio, data_dir, per_prio->latest_pos[data_dir]);
}

void deadline_add_rq_rb(struct dd_per_prio *per_prio, struct request *rq)
{
    elv_rb_add(deadline_rb_root(per_prio, rq), rq);
}

void deadline_del_rq_rb(struct dd_per_prio *per_prio, struct request *rq)
{
    elv_rb_del(deadline_rb_root(per_prio, rq), rq);
}

void deadline_remove_request(struct request_queue *q, struct dd_per_prio *per_prio, struct request *rq)
{
    list_del_init(&rq->queuelist);
    if (!RB_EMPTY_NODE(&rq->rb_node))
        deadline_del_rq_rb(per_prio, rq);
    elv_rqhash_del(q, rq);
    if (q->last_merge == rq)
        q->last_merge = nullptr;
}

void deadline_move_request(struct deadline_data *dd, struct dd_per_prio *per_prio, struct request *rq)
{
    deadline_remove_request(rq->q, per_prio, rq);
}

bool deadline_check_fifo(struct dd_per_prio *per_prio, enum dd_data_dir data_dir)
{
    struct request *rq = rq_entry_fifo(per_prio->fifo_list[data_dir].next);
    return time_is_before_eq_jiffies((unsigned long)rq->fifo_time);
}

bool started_after(struct deadline_data *dd, struct request *rq, unsigned long latest_start)
{
    unsigned long start_time = (unsigned long)rq->fifo_time;
    start_time -= dd->fifo_expire[rq_data_dir(rq)];
    return time_after(start_time, latest_start);
}

struct request *__dd_dispatch_request(struct deadline_data *dd, struct dd_per_prio *per_prio,
                                      unsigned long latest_start)
{
    struct request *rq, *next_rq;
    enum dd_data_dir data_dir;
    if (!list_empty(&per_prio->dispatch)) {
        rq = list_first_entry(&per_prio->dispatch, struct request, queuelist);
        if (started_after(dd, rq, latest_start))
            return nullptr;
        list_del_init(&rq->queuelist);
        data_dir = dd_rq_dir(rq);
        goto done;
    }
    rq = deadline_next_request(per_prio, dd->last_dir);
    if (rq && dd->batching < (unsigned int)dd->fifo_batch)
        goto dispatch_request;
    if (!list_empty(&per_prio->fifo_list[DD_READ])) {
        if (!list_empty(&per_prio->fifo_list[DD_WRITE]) && dd->starved++ >= (unsigned int)dd->writes_starved)
            goto dispatch_writes;
        data_dir = DD_READ;
        goto dispatch_find_request;
    }
    if (!list_empty(&per_prio->fifo_list[DD_WRITE])) {
    dispatch_writes:
        dd->starved = 0;
        data_dir = DD_WRITE;
        goto dispatch_find_request;
    }
    return nullptr;
dispatch_find_request:
    next_rq = deadline_next_request(per_prio, data_dir);
    if (deadline_check_fifo(per_prio, data_dir) || !next_rq)
        rq = rq_entry_fifo(per_prio->fifo_list[data_dir].next);
    else
        rq = next_rq;
    dd->last_dir = data_dir;
    dd->batching = 0;
dispatch_request:
    if (started_after(dd, rq, latest_start))
        return nullptr;
    dd->batching++;
    deadline_move_request(dd, per_prio, rq);
done:
    data_dir = dd_rq_dir(rq);
    {
        enum dd_prio prio = dd_rq_prio(rq);
        dd->per_prio[prio].latest_pos[data_dir] = blk_rq_pos(rq);
        dd->per_prio[prio].stats.dispatched++;
    }
    rq->rq_flags |= RQF_STARTED;
    return rq;
}

// Only requests inserted prio_aging_expire ago or earlier qualify.
struct request *dd_dispatch_prio_aged_requests(struct deadline_data *dd, unsigned long now)
{
    const unsigned long latest_start = now - dd->prio_aging_expire;
    int prio_cnt = !!dd_queued(dd, DD_RT_PRIO) + !!dd_queued(dd, DD_BE_PRIO) + !!dd_queued(dd, DD_IDLE_PRIO);
    if (prio_cnt < 2)
        return nullptr;
    for (int prio = DD_BE_PRIO; prio <= DD_PRIO_MAX; prio++) {
        struct request *rq = __dd_dispatch_request(dd, &dd->per_prio[prio], latest_start);
        if (rq)
            return rq;
    }
    return nullptr;
}

struct request *dd_dispatch_request(struct blk_mq_hw_ctx *hctx)
{
    auto *dd = static_cast<struct deadline_data *>(hctx->queue->elevator->elevator_data);
    const unsigned long now = jiffies;
    struct request *rq;
    spin_lock(&dd->lock);
    rq = dd_dispatch_prio_aged_requests(dd, now);
    if (rq)
        goto unlock;
    for (int prio = 0; prio <= DD_PRIO_MAX; prio++) {
        rq = __dd_dispatch_request(dd, &dd->per_prio[prio], now);
        // A lower level waits while a higher one has requests queued or in flight.
        if (rq || dd_queued(dd, static_cast<enum dd_prio>(prio)))
            break;
    }
unlock:
    spin_unlock(&dd->lock);
    return rq;
}

void dd_limit_depth(blk_opf_t opf, struct blk_mq_alloc_data *data)
{
    auto *dd = static_cast<struct deadline_data *>(data->q->elevator->elevator_data);
    if (op_is_sync(opf) && !op_is_write(opf))
        return;
    unsigned int shift = data->hctx->sched_tags->bitmap_tags.sb.shift;
    data->shallow_depth = ((dd->async_depth << shift) + data->q->nr_requests - 1) / data->q->nr_requests;
}

void dd_depth_updated(struct blk_mq_hw_ctx *hctx)
{
    struct request_queue *q = hctx->queue;
    auto *dd = static_cast<struct deadline_data *>(q->elevator->elevator_data);
    dd->async_depth = q->nr_requests;
    sbitmap_queue_min_shallow_depth(&hctx->sched_tags->bitmap_tags, 1);
}

int dd_init_hctx(struct blk_mq_hw_ctx *hctx, unsigned int hctx_idx)
{
    dd_depth_updated(hctx);
    return 0;
}

void dd_exit_sched(struct elevator_queue *e)
{
    auto *dd = static_cast<struct deadline_data *>(e->elevator_data);
    for (int prio = 0; prio <= DD_PRIO_MAX; prio++) {
        struct dd_per_prio *per_prio = &dd->per_prio[prio];
        const struct io_stats_per_prio *stats = &per_prio->stats;
        WARN_ON_ONCE(!list_empty(&per_prio->fifo_list[DD_READ]));
        WARN_ON_ONCE(!list_empty(&per_prio->fifo_list[DD_WRITE]));
        spin_lock(&dd->lock);
        u32 queued = dd_queued(dd, static_cast<enum dd_prio>(prio));
        spin_unlock(&dd->lock);
        WARN_ONCE(queued != 0, "statistics for priority %d: i %u m %u d %u c %u\n", prio, stats->inserted,
                  stats->merged, stats->dispatched, atomic_read(&stats->completed));
    }
    kfree(dd);
}

int dd_init_sched(struct request_queue *q, struct elevator_type *e)
{
    struct elevator_queue *eq = elevator_alloc(q, e);
    if (!eq)
        return -ENOMEM;
    auto *dd = static_cast<struct deadline_data *>(kzalloc(sizeof(struct deadline_data), GFP_KERNEL));
    if (!dd) {
        kobject_put(&eq->kobj);
        return -ENOMEM;
    }
    eq->elevator_data = dd;
    for (int prio = 0; prio <= DD_PRIO_MAX; prio++) {
        struct dd_per_prio *per_prio = &dd->per_prio[prio];
        INIT_LIST_HEAD(&per_prio->dispatch);
        INIT_LIST_HEAD(&per_prio->fifo_list[DD_READ]);
        INIT_LIST_HEAD(&per_prio->fifo_list[DD_WRITE]);
        per_prio->sort_list[DD_READ] = RB_ROOT;
        per_prio->sort_list[DD_WRITE] = RB_ROOT;
    }
    dd->fifo_expire[DD_READ] = read_expire;
    dd->fifo_expire[DD_WRITE] = write_expire;
    dd->writes_starved = writes_starved;
    dd->front_merges = 1;
    dd->last_dir = DD_WRITE;
    dd->fifo_batch = fifo_batch;
    dd->prio_aging_expire = prio_aging_expire;
    spin_lock_init(&dd->lock);
    spin_lock_init(&dd->zone_lock);
    blk_queue_flag_set(QUEUE_FLAG_SQ_SCHED, q);
    q->elevator = eq;
    return 0;
}

int dd_request_merge(struct request_queue *q, struct request **rq, struct bio *bio)
{
    auto *dd = static_cast<struct deadline_data *>(q->elevator->elevator_data);
    enum dd_prio prio = dd_rq_ioclass_prio(bio->bi_ioprio);
    struct dd_per_prio *per_prio = &dd->per_prio[prio];
    sector_t sector = bio_end_sector(bio);
    if (!dd->front_merges)
        return ELEVATOR_NO_MERGE;
    struct request *__rq = elv_rb_find(&per_prio->sort_list[bio_data_dir_write(bio)], sector);
    if (__rq) {
        BUG_ON(sector != blk_rq_pos(__rq));
        if (elv_bio_merge_ok(__rq, bio)) {
            *rq = __rq;
            if (blk_discard_mergable(__rq))
                return ELEVATOR_DISCARD_MERGE;
            return ELEVATOR_FRONT_MERGE;
        }
    }
    return ELEVATOR_NO_MERGE;
}

bool dd_bio_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs)
{
    auto *dd = static_cast<struct deadline_data *>(q->elevator->elevator_data);
    struct request *free = nullptr;
    spin_lock(&dd->lock);
    bool ret = blk_mq_sched_try_merge(q, bio, nr_segs, &free);
    spin_unlock(&dd->lock);
    if (free)
        blk_mq_free_request(free);
    return ret;
}

void dd_insert_request(struct blk_mq_hw_ctx *hctx, struct request *rq, blk_insert_t flags, struct list_head *free)
{
    struct request_queue *q = hctx->queue;
    auto *dd = static_cast<struct deadline_data *>(q->elevator->elevator_data);
    const enum dd_data_dir data_dir = dd_rq_dir(rq);
    enum dd_prio prio = dd_rq_prio(rq);
    struct dd_per_prio *per_prio = &dd->per_prio[prio];
    // A requeued request was counted at its first insertion.
    if (!rq->elv.priv[0]) {
        per_prio->stats.inserted++;
        rq->elv.priv[0] = reinterpret_cast<void *>(1);
    }
    if (blk_mq_sched_try_insert_merge(q, rq, free))
        return;
    if (flags & BLK_MQ_INSERT_HEAD) {
        list_add(&rq->queuelist, &per_prio->dispatch);
        rq->fifo_time = jiffies;
    } else {
        deadline_add_rq_rb(per_prio, rq);
        if (rq_mergeable(rq)) {
            elv_rqhash_add(q, rq);
            if (!q->last_merge)
                q->last_merge = rq;
        }
        rq->fifo_time = jiffies + dd->fifo_expire[data_dir];
        list_add_tail(&rq->queuelist, &per_prio->fifo_list[data_dir]);
    }
}

void dd_insert_requests(struct blk_mq_hw_ctx *hctx, struct list_head *list, blk_insert_t flags)
{
    struct request_queue *q = hctx->queue;
    auto *dd = static_cast<struct deadline_data *>(q->elevator->elevator_data);
    LIST_HEAD(free);
    spin_lock(&dd->lock);
    while (!list_empty(list)) {
        struct request *rq = list_first_entry(list, struct request, queuelist);
        list_del_init(&rq->queuelist);
        dd_insert_request(hctx, rq, flags, &free);
    }
    spin_unlock(&dd->lock);
    blk_mq_free_requests(&free);
}

void dd_prepare_request(struct request *rq) { rq->elv.priv[0] = nullptr; }

void dd_finish_request(struct request *rq)
{
    struct request_queue *q = rq->q;
    auto *dd = static_cast<struct deadline_data *>(q->elevator->elevator_data);
    if (!rq->elv.priv[0])
        return;
    atomic_inc(&dd->per_prio[dd_rq_prio(rq)].stats.completed);
}

bool dd_has_work_for_prio(struct dd_per_prio *per_prio)
{
    return !list_empty_careful(&per_prio->dispatch) || !list_empty_careful(&per_prio->fifo_list[DD_READ]) ||
           !list_empty_careful(&per_prio->fifo_list[DD_WRITE]);
}

bool dd_has_work(struct blk_mq_hw_ctx *hctx)
{
    auto *dd = static_cast<struct deadline_data *>(hctx->queue->elevator->elevator_data);
    for (int prio = 0; prio <= DD_PRIO_MAX; prio++)
        if (dd_has_work_for_prio(&dd->per_prio[prio]))
            return true;
    return false;
}

void dd_request_merged(struct request_queue *q, struct request *req, enum elv_merge type)
{
    auto *dd = static_cast<struct deadline_data *>(q->elevator->elevator_data);
    struct dd_per_prio *per_prio = &dd->per_prio[dd_rq_prio(req)];
    // A front merge moved the start: re-sort.
    if (type == ELEVATOR_FRONT_MERGE) {
        elv_rb_del(deadline_rb_root(per_prio, req), req);
        deadline_add_rq_rb(per_prio, req);
    }
}

void dd_merged_requests(struct request_queue *q, struct request *req, struct request *next)
{
    auto *dd = static_cast<struct deadline_data *>(q->elevator->elevator_data);
    const enum dd_prio prio = dd_rq_prio(next);
    dd->per_prio[prio].stats.merged++;
    if (!list_empty(&req->queuelist) && !list_empty(&next->queuelist)) {
        if (time_before((unsigned long)next->fifo_time, (unsigned long)req->fifo_time)) {
            list_move(&req->queuelist, &next->queuelist);
            req->fifo_time = next->fifo_time;
        }
    }
    deadline_remove_request(q, &dd->per_prio[prio], next);
}

// ---- tunables ----

struct deadline_data *dd_of(struct elevator_queue *e) { return static_cast<struct deadline_data *>(e->elevator_data); }

#define SHOW_INT(__FUNC, __VAR)                                                                        \
    ssize_t __FUNC(struct elevator_queue *e, char *page) { return sprintf(page, "%d\n", (int)(__VAR)); }
#define SHOW_JIFFIES(__FUNC, __VAR)                                                                    \
    ssize_t __FUNC(struct elevator_queue *e, char *page)                                              \
    {                                                                                                  \
        return sprintf(page, "%d\n", (int)jiffies_to_msecs(__VAR));                                    \
    }
SHOW_JIFFIES(deadline_read_expire_show, dd_of(e)->fifo_expire[DD_READ])
SHOW_JIFFIES(deadline_write_expire_show, dd_of(e)->fifo_expire[DD_WRITE])
SHOW_JIFFIES(deadline_prio_aging_expire_show, dd_of(e)->prio_aging_expire)
SHOW_INT(deadline_writes_starved_show, dd_of(e)->writes_starved)
SHOW_INT(deadline_front_merges_show, dd_of(e)->front_merges)
SHOW_INT(deadline_async_depth_show, dd_of(e)->async_depth)
SHOW_INT(deadline_fifo_batch_show, dd_of(e)->fifo_batch)

template <typename T>
ssize_t store_clamped(T *ptr, const char *page, size_t count, int min, int max, bool msecs)
{
    int v;
    int ret = kstrtoint(page, 0, &v);
    if (ret < 0)
        return ret;
    if (v < min)
        v = min;
    else if (v > max)
        v = max;
    *ptr = msecs ? (T)msecs_to_jiffies(v) : (T)v;
    return count;
}

ssize_t deadline_read_expire_store(struct elevator_queue *e, const char *page, size_t count)
{
    return store_clamped(&dd_of(e)->fifo_expire[DD_READ], page, count, 0, INT_MAX, true);
}
ssize_t deadline_write_expire_store(struct elevator_queue *e, const char *page, size_t count)
{
    return store_clamped(&dd_of(e)->fifo_expire[DD_WRITE], page, count, 0, INT_MAX, true);
}
ssize_t deadline_prio_aging_expire_store(struct elevator_queue *e, const char *page, size_t count)
{
    return store_clamped(&dd_of(e)->prio_aging_expire, page, count, 0, INT_MAX, true);
}
ssize_t deadline_writes_starved_store(struct elevator_queue *e, const char *page, size_t count)
{
    return store_clamped(&dd_of(e)->writes_starved, page, count, INT_MIN, INT_MAX, false);
}
ssize_t deadline_front_merges_store(struct elevator_queue *e, const char *page, size_t count)
{
    return store_clamped(&dd_of(e)->front_merges, page, count, 0, 1, false);
}
ssize_t deadline_async_depth_store(struct elevator_queue *e, const char *page, size_t count)
{
    return store_clamped(&dd_of(e)->async_depth, page, count, 1, INT_MAX, false);
}
ssize_t deadline_fifo_batch_store(struct elevator_queue *e, const char *page, size_t count)
{
    return store_clamped(&dd_of(e)->fifo_batch, page, count, 0, INT_MAX, false);
}

#define DD_ATTR(name) {{#name, 0644}, deadline_##name##_show, deadline_##name##_store}
struct elv_fs_entry deadline_attrs[] = {
    DD_ATTR(read_expire), DD_ATTR(write_expire), DD_ATTR(writes_starved), DD_ATTR(front_merges),
    DD_ATTR(async_depth), DD_ATTR(fifo_batch), DD_ATTR(prio_aging_expire), {{nullptr, 0}, nullptr, nullptr},
};

struct elevator_type mq_deadline = {
    .ops =
        {
            .init_sched = dd_init_sched,
            .exit_sched = dd_exit_sched,
            .init_hctx = dd_init_hctx,
            .depth_updated = dd_depth_updated,
            .bio_merge = dd_bio_merge,
            .request_merge = dd_request_merge,
            .request_merged = dd_request_merged,
            .requests_merged = dd_merged_requests,
            .limit_depth = dd_limit_depth,
            .prepare_request = dd_prepare_request,
            .finish_request = dd_finish_request,
            .insert_requests = dd_insert_requests,
            .dispatch_request = dd_dispatch_request,
            .has_work = dd_has_work,
            .former_request = elv_rb_former_request,
            .next_request = elv_rb_latter_request,
        },
    .elevator_attrs = deadline_attrs,
    .elevator_name = "mq-deadline",
    .elevator_alias = "deadline",
    .elevator_features = ELEVATOR_F_ZBD_SEQ_WRITE,
};

} // namespace

// Registered once the block layer is up and before any block driver
// probes, so that the first disks get it as their default.
int __init deadline_init(void) { return elv_register(&mq_deadline); }
subsys_initcall_sync(deadline_init);
