#pragma once
// Request latency statistics: a queue-wide switch that makes requests
// record their issue time, and callbacks that gather completion latencies
// per CPU into buckets and get the sums when their window ends.
#include <norix/blkdev.h>
#include <norix/blk-mq.h>
#include <norix/timer.h>
#include <norix/rcupdate.h>

struct blk_rq_stat {
    u64 mean;
    u64 min;
    u64 max;
    u32 nr_samples;
    u64 batch;
};

struct blk_stat_callback {
    struct list_head list;
    struct timer_list timer;
    struct blk_rq_stat *cpu_stat; // per CPU: buckets accumulators each
    int (*bucket_fn)(const struct request *);
    unsigned int buckets;
    struct blk_rq_stat *stat;
    void (*timer_fn)(struct blk_stat_callback *);
    void *data;
    struct callback_head rcu;
};

struct blk_queue_stats {
    struct list_head callbacks;
    spinlock_t lock;
    int accounting;
};

struct blk_queue_stats *blk_alloc_queue_stats(void);
void blk_free_queue_stats(struct blk_queue_stats *stats);
void blk_stat_enable_accounting(struct request_queue *q);
void blk_stat_disable_accounting(struct request_queue *q);
struct blk_stat_callback *blk_stat_alloc_callback(void (*timer_fn)(struct blk_stat_callback *),
                                                  int (*bucket_fn)(const struct request *), unsigned int buckets,
                                                  void *data);
void blk_stat_add_callback(struct request_queue *q, struct blk_stat_callback *cb);
void blk_stat_remove_callback(struct request_queue *q, struct blk_stat_callback *cb);
void blk_stat_free_callback(struct blk_stat_callback *cb);
void blk_stat_add(struct request *rq, u64 now);
void blk_rq_stat_init(struct blk_rq_stat *stat);
void blk_rq_stat_add(struct blk_rq_stat *stat, u64 value);
void blk_rq_stat_sum(struct blk_rq_stat *dst, struct blk_rq_stat *src);
void blk_stat_timer_fn(struct timer_list *t);

static inline bool blk_stat_is_active(struct blk_stat_callback *cb) { return timer_pending(&cb->timer); }
static inline void blk_stat_activate_msecs(struct blk_stat_callback *cb, unsigned int msecs)
{
    mod_timer(&cb->timer, jiffies + msecs_to_jiffies(msecs));
}
