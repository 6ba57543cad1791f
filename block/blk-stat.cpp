// Request latency statistics: per-CPU accumulators folded at the end of
// each callback's window.
#include "blk-stat.h"
#include <norix/percpu.h>
#include <norix/rculist.h>
#include <norix/slab.h>
#include <norix/math64.h>

void blk_rq_stat_init(struct blk_rq_stat *stat)
{
    stat->min = ~0ULL;
    stat->max = stat->nr_samples = stat->mean = 0;
    stat->batch = 0;
}

void blk_rq_stat_sum(struct blk_rq_stat *dst, struct blk_rq_stat *src)
{
    if (dst->nr_samples + src->nr_samples <= dst->nr_samples)
        return;
    dst->min = min(dst->min, src->min);
    dst->max = max(dst->max, src->max);
    // The CPU side keeps only the running sum: the window's mean is exact.
    dst->mean = div64_u64(dst->mean * dst->nr_samples + src->batch, (u64)dst->nr_samples + src->nr_samples);
    dst->nr_samples += src->nr_samples;
}

void blk_rq_stat_add(struct blk_rq_stat *stat, u64 value)
{
    stat->min = min(stat->min, value);
    stat->max = max(stat->max, value);
    stat->batch += value;
    stat->nr_samples++;
}

static struct blk_rq_stat *cpu_stats_of(struct blk_stat_callback *cb, int cpu)
{
    return per_cpu_ptr(cb->cpu_stat, cpu);
}

void blk_stat_add(struct request *rq, u64 now)
{
    struct request_queue *q = rq->q;
    u64 value = now >= rq->io_start_time_ns ? now - rq->io_start_time_ns : 0;
    struct blk_stat_callback *cb;

    rcu_read_lock();
    preempt_disable();
    int cpu = smp_processor_id();
    list_for_each_entry_rcu(cb, &q->stats->callbacks, list) {
        if (!blk_stat_is_active(cb))
            continue;
        int bucket = cb->bucket_fn(rq);
        if (bucket < 0)
            continue;
        blk_rq_stat_add(&cpu_stats_of(cb, cpu)[bucket], value);
    }
    preempt_enable();
    rcu_read_unlock();
}

void blk_stat_timer_fn(struct timer_list *t)
{
    struct blk_stat_callback *cb = container_of(t, struct blk_stat_callback, timer);
    unsigned int bucket;
    int cpu;

    for (bucket = 0; bucket < cb->buckets; bucket++)
        blk_rq_stat_init(&cb->stat[bucket]);
    for_each_online_cpu(cpu) {
        struct blk_rq_stat *cpu_stat = cpu_stats_of(cb, cpu);
        for (bucket = 0; bucket < cb->buckets; bucket++) {
            blk_rq_stat_sum(&cb->stat[bucket], &cpu_stat[bucket]);
            blk_rq_stat_init(&cpu_stat[bucket]);
        }
    }
    cb->timer_fn(cb);
}

struct blk_stat_callback *blk_stat_alloc_callback(void (*timer_fn)(struct blk_stat_callback *),
                                                  int (*bucket_fn)(const struct request *), unsigned int buckets,
                                                  void *data)
{
    size_t bytes;
    if (__builtin_mul_overflow((size_t)buckets, sizeof(struct blk_rq_stat), &bytes))
        return nullptr;
    auto *cb = static_cast<struct blk_stat_callback *>(kmalloc(sizeof(struct blk_stat_callback), GFP_KERNEL));
    if (!cb)
        return nullptr;
    cb->stat = static_cast<struct blk_rq_stat *>(kmalloc(bytes, GFP_KERNEL));
    if (!cb->stat) {
        kfree(cb);
        return nullptr;
    }
    cb->cpu_stat = static_cast<struct blk_rq_stat *>(__alloc_percpu(bytes, alignof(struct blk_rq_stat)));
    if (!cb->cpu_stat) {
        kfree(cb->stat);
        kfree(cb);
        return nullptr;
    }
    cb->timer_fn = timer_fn;
    cb->bucket_fn = bucket_fn;
    cb->data = data;
    cb->buckets = buckets;
    timer_setup(&cb->timer, blk_stat_timer_fn, 0);
    return cb;
}

void blk_stat_add_callback(struct request_queue *q, struct blk_stat_callback *cb)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        struct blk_rq_stat *cpu_stat = cpu_stats_of(cb, cpu);
        for (unsigned int bucket = 0; bucket < cb->buckets; bucket++)
            blk_rq_stat_init(&cpu_stat[bucket]);
    }
    unsigned long flags;
    spin_lock_irqsave(&q->stats->lock, flags);
    list_add_tail_rcu(&cb->list, &q->stats->callbacks);
    blk_queue_flag_set(QUEUE_FLAG_STATS, q);
    spin_unlock_irqrestore(&q->stats->lock, flags);
}

void blk_stat_remove_callback(struct request_queue *q, struct blk_stat_callback *cb)
{
    unsigned long flags;
    spin_lock_irqsave(&q->stats->lock, flags);
    list_del_rcu(&cb->list);
    if (list_empty(&q->stats->callbacks) && !q->stats->accounting)
        blk_queue_flag_clear(QUEUE_FLAG_STATS, q);
    spin_unlock_irqrestore(&q->stats->lock, flags);
    timer_delete_sync(&cb->timer);
}

static void blk_stat_free_callback_rcu(struct callback_head *head)
{
    struct blk_stat_callback *cb = container_of(head, struct blk_stat_callback, rcu);
    free_percpu(cb->cpu_stat);
    kfree(cb->stat);
    kfree(cb);
}

void blk_stat_free_callback(struct blk_stat_callback *cb)
{
    if (cb)
        call_rcu(&cb->rcu, blk_stat_free_callback_rcu);
}

void blk_stat_disable_accounting(struct request_queue *q)
{
    unsigned long flags;
    spin_lock_irqsave(&q->stats->lock, flags);
    if (!--q->stats->accounting && list_empty(&q->stats->callbacks))
        blk_queue_flag_clear(QUEUE_FLAG_STATS, q);
    spin_unlock_irqrestore(&q->stats->lock, flags);
}

void blk_stat_enable_accounting(struct request_queue *q)
{
    unsigned long flags;
    spin_lock_irqsave(&q->stats->lock, flags);
    if (!q->stats->accounting++ && list_empty(&q->stats->callbacks))
        blk_queue_flag_set(QUEUE_FLAG_STATS, q);
    spin_unlock_irqrestore(&q->stats->lock, flags);
}

struct blk_queue_stats *blk_alloc_queue_stats(void)
{
    auto *stats = static_cast<struct blk_queue_stats *>(kmalloc(sizeof(struct blk_queue_stats), GFP_KERNEL));
    if (!stats)
        return nullptr;
    INIT_LIST_HEAD(&stats->callbacks);
    spin_lock_init(&stats->lock);
    stats->accounting = 0;
    return stats;
}

void blk_free_queue_stats(struct blk_queue_stats *stats)
{
    if (!stats)
        return;
    WARN_ON_ONCE(!list_empty(&stats->callbacks));
    kfree(stats);
}
