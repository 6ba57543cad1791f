#pragma once
// What the blk-mq sources share: tag maps and the lookups around them.
#include "blk.h"

struct blk_mq_tags {
    unsigned int nr_tags;
    unsigned int nr_reserved_tags;
    unsigned int active_queues;
    struct sbitmap_queue bitmap_tags;
    struct sbitmap_queue breserved_tags;
    struct request **rqs;
    struct request **static_rqs;
    struct list_head page_list;
    spinlock_t lock;
};

// The largest number of scheduler requests per hardware queue.
#define MAX_SCHED_RQ (16 * BLKDEV_DEFAULT_RQ)
#define BLKDEV_DEFAULT_RQ 128
#define BLKDEV_MIN_RQ 4

enum {
    BLK_MQ_NO_SCHED_FLAGS = 0,
};

static inline bool blk_mq_is_shared_tags(unsigned int flags) { return flags & BLK_MQ_F_TAG_HCTX_SHARED; }

static inline struct blk_mq_tags *blk_mq_tags_from_data(struct blk_mq_alloc_data *data)
{
    if (data->rq_flags & RQF_SCHED_TAGS)
        return data->hctx->sched_tags;
    return data->hctx->tags;
}

static inline bool blk_mq_tag_is_reserved(struct blk_mq_tags *tags, unsigned int tag)
{
    return tag < tags->nr_reserved_tags;
}

static inline bool blk_mq_hw_queue_mapped(struct blk_mq_hw_ctx *hctx) { return hctx->nr_ctx && hctx->tags; }

static inline struct blk_mq_ctx *__blk_mq_get_ctx(struct request_queue *q, unsigned int cpu)
{
    return per_cpu_ptr(q->queue_ctx, cpu);
}
static inline struct blk_mq_ctx *blk_mq_get_ctx(struct request_queue *q)
{
    return __blk_mq_get_ctx(q, raw_smp_processor_id());
}

static inline enum hctx_type blk_mq_get_hctx_type(blk_opf_t opf)
{
    if (opf & REQ_POLLED)
        return HCTX_TYPE_POLL;
    if ((opf & REQ_OP_MASK) == REQ_OP_READ)
        return HCTX_TYPE_READ;
    return HCTX_TYPE_DEFAULT;
}

static inline struct blk_mq_hw_ctx *blk_mq_map_queue(struct request_queue *q, blk_opf_t opf, struct blk_mq_ctx *ctx)
{
    return ctx->hctxs[blk_mq_get_hctx_type(opf)];
}

static inline unsigned int __blk_mq_active_requests(struct blk_mq_hw_ctx *hctx)
{
    if (blk_mq_is_shared_tags(hctx->flags))
        return atomic_read(&hctx->queue->nr_active_requests_shared_tags);
    return atomic_read(&hctx->nr_active);
}

static inline void blk_mq_tag_busy(struct blk_mq_hw_ctx *hctx)
{
    void __blk_mq_tag_busy(struct blk_mq_hw_ctx *);
    if (hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED)
        __blk_mq_tag_busy(hctx);
}
static inline void blk_mq_tag_idle(struct blk_mq_hw_ctx *hctx)
{
    void __blk_mq_tag_idle(struct blk_mq_hw_ctx *);
    if (hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED)
        __blk_mq_tag_idle(hctx);
}

struct blk_mq_tags *blk_mq_init_tags(unsigned int total_tags, unsigned int reserved_tags, int node, int alloc_policy);
void blk_mq_free_tags(struct blk_mq_tags *tags);
unsigned int blk_mq_get_tag(struct blk_mq_alloc_data *data);
unsigned long blk_mq_get_tags(struct blk_mq_alloc_data *data, int nr_tags, unsigned int *offset);
void blk_mq_put_tag(struct blk_mq_tags *tags, struct blk_mq_ctx *ctx, unsigned int tag);
void blk_mq_put_tags(struct blk_mq_tags *tags, int *tag_array, int nr_tags);
void blk_mq_tag_wakeup_all(struct blk_mq_tags *tags, bool include_reserve);
struct request *blk_mq_find_and_get_req(struct blk_mq_tags *tags, unsigned int bitnr);
void blk_mq_all_tag_iter(struct blk_mq_tags *tags, busy_tag_iter_fn *fn, void *priv);
void blk_mq_queue_tag_busy_iter(struct request_queue *q, busy_tag_iter_fn *fn, void *priv);
int blk_mq_tag_update_depth(struct blk_mq_hw_ctx *hctx, struct blk_mq_tags **tagsptr, unsigned int tdepth,
                            bool can_grow);
void blk_mq_tag_resize_shared_tags(struct blk_mq_tag_set *set, unsigned int size);
void blk_mq_tag_update_sched_shared_tags(struct request_queue *q);
int blk_mq_update_nr_requests(struct request_queue *q, unsigned int nr);

struct blk_mq_tags *blk_mq_alloc_map_and_rqs(struct blk_mq_tag_set *set, unsigned int hctx_idx, unsigned int depth);
void blk_mq_free_map_and_rqs(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, unsigned int hctx_idx);
void blk_mq_free_rqs(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, unsigned int hctx_idx);
void blk_mq_put_rq_ref(struct request *rq);
void __blk_mq_free_request(struct request *rq);

// Dispatch and the scheduler glue.
void blk_mq_insert_request(struct request *rq, blk_insert_t flags);
// Holds a request in the task's plug (flushing a full plug first).
void blk_add_rq_to_plug(struct blk_plug *plug, struct request *rq);
void blk_mq_request_bypass_insert(struct request *rq, blk_insert_t flags);
bool blk_mq_dispatch_rq_list(struct blk_mq_hw_ctx *hctx, struct list_head *list, unsigned int nr_budgets);
void blk_mq_sched_dispatch_requests(struct blk_mq_hw_ctx *hctx);
bool blk_mq_sched_bio_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs);
bool blk_mq_sched_try_insert_merge(struct request_queue *q, struct request *rq, struct list_head *free);
int blk_mq_init_sched(struct request_queue *q, struct elevator_type *e);
void blk_mq_exit_sched(struct request_queue *q, struct elevator_queue *e);
void blk_mq_sched_free_rqs(struct request_queue *q);
void blk_mq_sched_mark_restart_hctx(struct blk_mq_hw_ctx *hctx);
void __blk_mq_sched_restart(struct blk_mq_hw_ctx *hctx);
static inline void blk_mq_sched_restart(struct blk_mq_hw_ctx *hctx)
{
    if (test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state))
        __blk_mq_sched_restart(hctx);
}
bool blk_mq_hctx_has_pending(struct blk_mq_hw_ctx *hctx);
void blk_mq_flush_busy_ctxs(struct blk_mq_hw_ctx *hctx, struct list_head *list);
struct request *blk_mq_dequeue_from_ctx(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *start);
bool __blk_mq_get_driver_tag(struct blk_mq_hw_ctx *hctx, struct request *rq);
// Iterators find a request through its driver tag's rqs slot.
static inline bool blk_mq_get_driver_tag(struct request *rq)
{
    struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
    if (rq->tag != BLK_MQ_NO_TAG && !(hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED)) {
        hctx->tags->rqs[rq->tag] = rq;
        return true;
    }
    return __blk_mq_get_driver_tag(hctx, rq);
}
void __blk_mq_requeue_request(struct request *rq);
void blk_mq_timeout_work(struct work_struct *work);
void blk_mq_requeue_work(struct work_struct *work);
void blk_mq_run_work_fn(struct work_struct *work);
int blk_mq_get_budget(struct request_queue *q);
void blk_mq_put_budget(struct request_queue *q, int budget_token);
void blk_mq_set_rq_budget_token(struct request *rq, int token);
int blk_mq_get_rq_budget_token(struct request *rq);

// Dispatch protection of a tag set: RCU, or SRCU for drivers that sleep.
#define blk_mq_run_dispatch_ops(q, dispatch_ops)                                                       \
    do {                                                                                               \
        if ((q)->tag_set->flags & BLK_MQ_F_BLOCKING) {                                                 \
            int srcu_idx = srcu_read_lock((q)->tag_set->srcu);                                         \
            dispatch_ops;                                                                              \
            srcu_read_unlock((q)->tag_set->srcu, srcu_idx);                                            \
        } else {                                                                                       \
            rcu_read_lock();                                                                           \
            dispatch_ops;                                                                              \
            rcu_read_unlock();                                                                         \
        }                                                                                              \
    } while (0)

static inline struct blk_mq_hw_ctx *blk_mq_map_queue_type(struct request_queue *q, enum hctx_type type,
                                                          unsigned int cpu)
{
    return static_cast<struct blk_mq_hw_ctx *>(xa_load(&q->hctx_table, q->tag_set->map[type].mq_map[cpu]));
}
int blk_mq_dispatch_wake(wait_queue_entry_t *wait, unsigned mode, int flags, void *key);
struct request *__blk_mq_alloc_requests(struct blk_mq_alloc_data *data);
void blk_mq_try_issue_directly(struct blk_mq_hw_ctx *hctx, struct request *rq);
blk_status_t blk_mq_request_issue_directly(struct request *rq, bool last);
void blk_mq_commit_rqs(struct blk_mq_hw_ctx *hctx, int queued, bool from_schedule);
void blk_mq_insert_requests(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx, struct list_head *list,
                            bool run_queue_async);
void blk_mq_put_driver_tag_if_sched(struct request *rq);
void blk_mq_try_issue_list_directly(struct blk_mq_hw_ctx *hctx, struct list_head *list);
void blk_mq_free_rq_map(struct blk_mq_tags *tags);
void blk_mq_hctx_add_cpuhp(struct blk_mq_hw_ctx *hctx);
void blk_mq_hctx_remove_cpuhp(struct blk_mq_hw_ctx *hctx);
