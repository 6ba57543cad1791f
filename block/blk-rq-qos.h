#pragma once
// The chain of QoS policies of a queue and the hook points of a request's
// life that call into it. With no policy attached each hook is one pointer
// test.
#include <norix/blkdev.h>
#include <norix/blk-mq.h>
#include <norix/bio.h>
#include <norix/wait.h>

enum rq_qos_id {
    RQ_QOS_WBT,
    RQ_QOS_LATENCY,
    RQ_QOS_COST,
};

struct rq_qos_ops;
struct rq_qos {
    const struct rq_qos_ops *ops;
    struct gendisk *disk;
    enum rq_qos_id id;
    struct rq_qos *next;
    struct dentry *debugfs_dir;
};

struct rq_qos_ops {
    void (*throttle)(struct rq_qos *, struct bio *);
    void (*track)(struct rq_qos *, struct request *, struct bio *);
    void (*merge)(struct rq_qos *, struct request *, struct bio *);
    void (*issue)(struct rq_qos *, struct request *);
    void (*requeue)(struct rq_qos *, struct request *);
    void (*done)(struct rq_qos *, struct request *);
    void (*done_bio)(struct rq_qos *, struct bio *);
    void (*cleanup)(struct rq_qos *, struct bio *);
    void (*queue_depth_changed)(struct rq_qos *);
    void (*exit)(struct rq_qos *);
    const void *debugfs_attrs;
};

struct rq_wait {
    wait_queue_head_t wait;
    atomic_t inflight;
};

struct rq_depth {
    unsigned int max_depth;
    int scale_step;
    bool scaled_max;
    unsigned int queue_depth;
    unsigned int default_depth;
};

static inline void rq_wait_init(struct rq_wait *rq_wait)
{
    atomic_set(&rq_wait->inflight, 0);
    init_waitqueue_head(&rq_wait->wait);
}

typedef bool(acquire_inflight_cb_t)(struct rq_wait *rqw, void *private_data);
typedef void(cleanup_cb_t)(struct rq_wait *rqw, void *private_data);

int rq_qos_add(struct rq_qos *rqos, struct gendisk *disk, enum rq_qos_id id, const struct rq_qos_ops *ops);
void rq_qos_del(struct rq_qos *rqos);
void rq_qos_exit(struct request_queue *q);
bool rq_wait_inc_below(struct rq_wait *rq_wait, unsigned int limit);
void rq_qos_wait(struct rq_wait *rqw, void *private_data, acquire_inflight_cb_t *acquire_inflight_cb,
                 cleanup_cb_t *cleanup_cb);
bool rq_depth_calc_max_depth(struct rq_depth *rqd);
bool rq_depth_scale_up(struct rq_depth *rqd);
bool rq_depth_scale_down(struct rq_depth *rqd, bool hard_throttle);

void __rq_qos_throttle(struct rq_qos *rqos, struct bio *bio);
void __rq_qos_track(struct rq_qos *rqos, struct request *rq, struct bio *bio);
void __rq_qos_merge(struct rq_qos *rqos, struct request *rq, struct bio *bio);
void __rq_qos_issue(struct rq_qos *rqos, struct request *rq);
void __rq_qos_requeue(struct rq_qos *rqos, struct request *rq);
void __rq_qos_done(struct rq_qos *rqos, struct request *rq);
void __rq_qos_done_bio(struct rq_qos *rqos, struct bio *bio);
void __rq_qos_cleanup(struct rq_qos *rqos, struct bio *bio);
void __rq_qos_queue_depth_changed(struct rq_qos *rqos);

// The hook points.
static inline void rq_qos_throttle(struct request_queue *q, struct bio *bio)
{
    if (q->rq_qos) {
        bio_set_flag(bio, BIO_QOS_THROTTLED);
        __rq_qos_throttle(q->rq_qos, bio);
    }
}
static inline void rq_qos_track(struct request_queue *q, struct request *rq, struct bio *bio)
{
    if (q->rq_qos)
        __rq_qos_track(q->rq_qos, rq, bio);
}
static inline void rq_qos_merge(struct request_queue *q, struct request *rq, struct bio *bio)
{
    if (q->rq_qos) {
        bio_set_flag(bio, BIO_QOS_MERGED);
        __rq_qos_merge(q->rq_qos, rq, bio);
    }
}
static inline void rq_qos_issue(struct request_queue *q, struct request *rq)
{
    if (q->rq_qos)
        __rq_qos_issue(q->rq_qos, rq);
}
static inline void rq_qos_requeue(struct request_queue *q, struct request *rq)
{
    if (q->rq_qos)
        __rq_qos_requeue(q->rq_qos, rq);
}
static inline void rq_qos_done(struct request_queue *q, struct request *rq)
{
    if (q->rq_qos)
        __rq_qos_done(q->rq_qos, rq);
}
static inline void rq_qos_done_bio(struct bio *bio)
{
    if (bio->bi_bdev && (bio_flagged(bio, BIO_QOS_THROTTLED) || bio_flagged(bio, BIO_QOS_MERGED))) {
        struct request_queue *q = bdev_get_queue(bio->bi_bdev);
        if (q->rq_qos)
            __rq_qos_done_bio(q->rq_qos, bio);
    }
}
static inline void rq_qos_cleanup(struct request_queue *q, struct bio *bio)
{
    if (q->rq_qos)
        __rq_qos_cleanup(q->rq_qos, bio);
}
static inline void rq_qos_queue_depth_changed(struct request_queue *q)
{
    if (q->rq_qos)
        __rq_qos_queue_depth_changed(q->rq_qos);
}
