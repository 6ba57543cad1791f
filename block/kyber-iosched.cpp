// Kyber: no sorting, only a limit on how many requests of each kind (reads,
// writes, discards, the rest) are in the device at once. Each domain has a
// pool of tokens; a timer compares completion latencies with per-domain
// targets and shrinks the pools of well-behaved domains when another one
// is congested, and grows those that miss their target.
#include "kyber-iosched.h"
#include "blk-mq-debugfs.h"
#include <norix/seq_file.h>
#include <norix/blkdev.h>
#include <norix/genhd.h>
#include <norix/init.h>
#include <norix/log2.h>
#include <norix/sprintf.h>
#include <norix/jiffies.h>
#include <norix/kstrtox.h>
#include <norix/percpu.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/timekeeping.h>

// Issue-time recording for the I/O latency (the request statistics code).
void blk_stat_enable_accounting(struct request_queue *q);
void blk_stat_disable_accounting(struct request_queue *q);

namespace {

constexpr unsigned int kyber_depth[KYBER_NUM_DOMAINS] = {256, 128, 64, 16};
constexpr unsigned int kyber_batch_size[KYBER_NUM_DOMAINS] = {16, 8, 1, 1};
constexpr u64 kyber_latency_targets[KYBER_OTHER] = {2ULL * NSEC_PER_MSEC, 10ULL * NSEC_PER_MSEC,
                                                    5ULL * NSEC_PER_SEC};
const char *const kyber_domain_names[KYBER_NUM_DOMAINS] = {"READ", "WRITE", "DISCARD", "OTHER"};
const char *const kyber_latency_type_names[2] = {"total", "I/O"};

// Percentiles are taken early with fewer samples only after this long.
constexpr unsigned int KYBER_MIN_SAMPLES = 500;

unsigned int kyber_sched_domain(blk_opf_t opf)
{
    switch (opf & REQ_OP_MASK) {
    case REQ_OP_READ:
        return KYBER_READ;
    case REQ_OP_WRITE:
        return KYBER_WRITE;
    case REQ_OP_DISCARD:
        return KYBER_DISCARD;
    default:
        return KYBER_OTHER;
    }
}

int rq_get_domain_token(struct request *rq) { return static_cast<int>(reinterpret_cast<long>(rq->elv.priv[0])); }
void rq_set_domain_token(struct request *rq, int token) { rq->elv.priv[0] = reinterpret_cast<void *>(long(token)); }

struct kyber_queue_data *kqd_of(struct request_queue *q)
{
    return static_cast<struct kyber_queue_data *>(q->elevator->elevator_data);
}

void add_latency_sample(struct kyber_cpu_latency *cpu_latency, unsigned int sched_domain, unsigned int type,
                        u64 target, u64 latency)
{
    atomic_inc(&cpu_latency->buckets[sched_domain][type][kyber_latency_bucket(target, latency)]);
}

void flush_latency_buckets(struct kyber_queue_data *kqd, struct kyber_cpu_latency *cpu_latency,
                           unsigned int sched_domain, unsigned int type)
{
    unsigned int *buckets = kqd->latency_buckets[sched_domain][type];
    atomic_t *cpu_buckets = cpu_latency->buckets[sched_domain][type];
    for (unsigned int bucket = 0; bucket < KYBER_LATENCY_BUCKETS; bucket++)
        buckets[bucket] += atomic_xchg(&cpu_buckets[bucket], 0);
}

void kyber_resize_domain(struct kyber_queue_data *kqd, unsigned int sched_domain, int p99)
{
    unsigned int orig_depth = kqd->domain_tokens[sched_domain].sb.depth;
    unsigned int depth = (orig_depth * (p99 + 1)) >> KYBER_LATENCY_SHIFT;
    depth = clamp(depth, 1U, kyber_depth[sched_domain]);
    if (depth != orig_depth) {
        sbitmap_queue_resize(&kqd->domain_tokens[sched_domain], depth);
        pr_debug("kyber_adjust: %d,%d %s %u\n", MAJOR(kqd->dev), MINOR(kqd->dev), kyber_domain_names[sched_domain],
                 depth);
    }
}

struct kyber_queue_data *kyber_queue_data_alloc(struct request_queue *q)
{
    auto *kqd = static_cast<struct kyber_queue_data *>(kzalloc_node(sizeof(struct kyber_queue_data), GFP_KERNEL, q->node));
    if (!kqd)
        return nullptr;
    kqd->q = q;
    kqd->dev = q->disk ? disk_devt(q->disk) : 0;
    kqd->cpu_latency = static_cast<struct kyber_cpu_latency *>(
        __alloc_percpu_gfp(sizeof(struct kyber_cpu_latency), alignof(struct kyber_cpu_latency),
                           GFP_KERNEL | __GFP_ZERO));
    if (!kqd->cpu_latency)
        goto err_kqd;
    timer_setup(&kqd->timer, kyber_timer_fn, 0);

    for (unsigned int i = 0; i < KYBER_NUM_DOMAINS; i++) {
        WARN_ON_ONCE(!kyber_depth[i]);
        WARN_ON_ONCE(!kyber_batch_size[i]);
        if (sbitmap_queue_init_node(&kqd->domain_tokens[i], kyber_depth[i], -1, false, GFP_KERNEL, q->node)) {
            while (i-- > 0)
                sbitmap_queue_free(&kqd->domain_tokens[i]);
            goto err_buckets;
        }
    }
    for (unsigned int i = 0; i < KYBER_OTHER; i++) {
        kqd->domain_p99[i] = -1;
        kqd->latency_targets[i] = kyber_latency_targets[i];
    }
    return kqd;

err_buckets:
    free_percpu(kqd->cpu_latency);
err_kqd:
    kfree(kqd);
    return nullptr;
}

int kyber_init_sched(struct request_queue *q, struct elevator_type *e)
{
    struct elevator_queue *eq = elevator_alloc(q, e);
    if (!eq)
        return -ENOMEM;
    struct kyber_queue_data *kqd = kyber_queue_data_alloc(q);
    if (!kqd) {
        kobject_put(&eq->kobj);
        return -ENOMEM;
    }
    blk_stat_enable_accounting(q);
    // Each hardware queue dispatches on its own.
    blk_queue_flag_clear(QUEUE_FLAG_SQ_SCHED, q);
    eq->elevator_data = kqd;
    q->elevator = eq;
    return 0;
}

void kyber_exit_sched(struct elevator_queue *e)
{
    auto *kqd = static_cast<struct kyber_queue_data *>(e->elevator_data);
    timer_shutdown_sync(&kqd->timer);
    blk_stat_disable_accounting(kqd->q);
    for (unsigned int i = 0; i < KYBER_NUM_DOMAINS; i++)
        sbitmap_queue_free(&kqd->domain_tokens[i]);
    free_percpu(kqd->cpu_latency);
    kfree(kqd);
}

void kyber_ctx_queue_init(struct kyber_ctx_queue *kcq)
{
    spin_lock_init(&kcq->lock);
    for (unsigned int i = 0; i < KYBER_NUM_DOMAINS; i++)
        INIT_LIST_HEAD(&kcq->rq_list[i]);
}

void kyber_depth_updated(struct blk_mq_hw_ctx *hctx)
{
    struct kyber_queue_data *kqd = kqd_of(hctx->queue);
    struct blk_mq_tags *tags = hctx->sched_tags;
    unsigned int shift = tags->bitmap_tags.sb.shift;
    kqd->async_depth = (1U << shift) * KYBER_ASYNC_PERCENT / 100U;
    sbitmap_queue_min_shallow_depth(&tags->bitmap_tags, kqd->async_depth);
}

// A freed token of the domain wakes the hardware queue that waited for it.
int kyber_domain_wake(struct wait_queue_entry *wqe, unsigned int mode, int flags, void *key)
{
    auto *hctx = static_cast<struct blk_mq_hw_ctx *>(READ_ONCE(wqe->private_));
    struct sbq_wait *wait = container_of(wqe, struct sbq_wait, wait);
    sbitmap_del_wait_queue(wait);
    blk_mq_run_hw_queue(hctx, true);
    return 1;
}

int kyber_init_hctx(struct blk_mq_hw_ctx *hctx, unsigned int hctx_idx)
{
    auto *khd = static_cast<struct kyber_hctx_data *>(kmalloc_node(sizeof(struct kyber_hctx_data), GFP_KERNEL, hctx->numa_node));
    if (!khd)
        return -ENOMEM;
    khd->kcqs = static_cast<struct kyber_ctx_queue *>(
        kmalloc_node(sizeof(struct kyber_ctx_queue) * hctx->nr_ctx, GFP_KERNEL, hctx->numa_node));
    if (!khd->kcqs)
        goto err_khd;
    for (unsigned int i = 0; i < hctx->nr_ctx; i++)
        kyber_ctx_queue_init(&khd->kcqs[i]);
    for (unsigned int i = 0; i < KYBER_NUM_DOMAINS; i++) {
        if (sbitmap_init_node(&khd->kcq_map[i], hctx->nr_ctx, ilog2(8), GFP_KERNEL, hctx->numa_node, false,
                              false)) {
            while (i-- > 0)
                sbitmap_free(&khd->kcq_map[i]);
            goto err_kcqs;
        }
    }
    spin_lock_init(&khd->lock);
    for (unsigned int i = 0; i < KYBER_NUM_DOMAINS; i++) {
        INIT_LIST_HEAD(&khd->rqs[i]);
        khd->domain_wait[i].sbq = nullptr;
        init_waitqueue_func_entry(&khd->domain_wait[i].wait, kyber_domain_wake);
        khd->domain_wait[i].wait.private_ = hctx;
        INIT_LIST_HEAD(&khd->domain_wait[i].wait.entry);
        khd->domain_ws[i] = nullptr;
        atomic_set(&khd->wait_index[i], 0);
    }
    khd->cur_domain = 0;
    khd->batching = 0;
    hctx->sched_data = khd;
    kyber_depth_updated(hctx);
    return 0;

err_kcqs:
    kfree(khd->kcqs);
err_khd:
    kfree(khd);
    return -ENOMEM;
}

void kyber_exit_hctx(struct blk_mq_hw_ctx *hctx, unsigned int hctx_idx)
{
    auto *khd = static_cast<struct kyber_hctx_data *>(hctx->sched_data);
    for (unsigned int i = 0; i < KYBER_NUM_DOMAINS; i++)
        sbitmap_free(&khd->kcq_map[i]);
    kfree(khd->kcqs);
    kfree(hctx->sched_data);
    hctx->sched_data = nullptr;
}

bool kyber_bio_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs)
{
    struct blk_mq_ctx *ctx = blk_mq_get_ctx(q);
    struct blk_mq_hw_ctx *hctx = blk_mq_map_queue(q, bio->bi_opf, ctx);
    auto *khd = static_cast<struct kyber_hctx_data *>(hctx->sched_data);
    struct kyber_ctx_queue *kcq = &khd->kcqs[ctx->index_hw[hctx->type]];
    unsigned int sched_domain = kyber_sched_domain(bio->bi_opf);
    spin_lock(&kcq->lock);
    bool merged = blk_bio_list_merge(hctx->queue, &kcq->rq_list[sched_domain], bio, nr_segs);
    spin_unlock(&kcq->lock);
    return merged;
}

// Asynchronous allocations may not take the whole scheduler tag space.
void kyber_limit_depth(blk_opf_t opf, struct blk_mq_alloc_data *data)
{
    if (!op_is_sync(opf))
        data->shallow_depth = kqd_of(data->q)->async_depth;
}

void kyber_prepare_request(struct request *rq) { rq_set_domain_token(rq, -1); }

void kyber_insert_requests(struct blk_mq_hw_ctx *hctx, struct list_head *rq_list, blk_insert_t flags)
{
    auto *khd = static_cast<struct kyber_hctx_data *>(hctx->sched_data);
    struct request *rq, *next;
    list_for_each_entry_safe(rq, next, rq_list, queuelist) {
        unsigned int sched_domain = kyber_sched_domain(rq->cmd_flags);
        unsigned int index = rq->mq_ctx->index_hw[hctx->type];
        struct kyber_ctx_queue *kcq = &khd->kcqs[index];
        struct list_head *head = &kcq->rq_list[sched_domain];
        spin_lock(&kcq->lock);
        if (flags & BLK_MQ_INSERT_HEAD)
            list_move(&rq->queuelist, head);
        else
            list_move_tail(&rq->queuelist, head);
        sbitmap_set_bit(&khd->kcq_map[sched_domain], index);
        spin_unlock(&kcq->lock);
    }
}

void kyber_finish_request(struct request *rq)
{
    struct kyber_queue_data *kqd = kqd_of(rq->q);
    int token = rq_get_domain_token(rq);
    if (token == -1)
        return;
    sbitmap_queue_clear(&kqd->domain_tokens[kyber_sched_domain(rq->cmd_flags)], token, rq->mq_ctx->cpu);
    // A requeued request comes back through insertion and takes a new one.
    rq_set_domain_token(rq, -1);
}

void kyber_completed_request(struct request *rq, u64 now)
{
    struct kyber_queue_data *kqd = kqd_of(rq->q);
    unsigned int sched_domain = kyber_sched_domain(rq->cmd_flags);
    if (sched_domain == KYBER_OTHER)
        return;
    u64 target = READ_ONCE(kqd->latency_targets[sched_domain]);
    struct kyber_cpu_latency *cpu_latency = get_cpu_ptr(kqd->cpu_latency);
    add_latency_sample(cpu_latency, sched_domain, KYBER_TOTAL_LATENCY, target,
                       now > rq->start_time_ns ? now - rq->start_time_ns : 0);
    add_latency_sample(cpu_latency, sched_domain, KYBER_IO_LATENCY, target,
                       now > rq->io_start_time_ns ? now - rq->io_start_time_ns : 0);
    put_cpu_ptr(kqd->cpu_latency);
    timer_reduce(&kqd->timer, jiffies + HZ / 10);
}

struct flush_kcq_data {
    struct kyber_hctx_data *khd;
    unsigned int sched_domain;
    struct list_head *list;
};

bool flush_busy_kcq(struct sbitmap *sb, unsigned int bitnr, void *data)
{
    auto *flush_data = static_cast<struct flush_kcq_data *>(data);
    struct kyber_ctx_queue *kcq = &flush_data->khd->kcqs[bitnr];
    spin_lock(&kcq->lock);
    list_splice_tail_init(&kcq->rq_list[flush_data->sched_domain], flush_data->list);
    sbitmap_clear_bit(sb, bitnr);
    spin_unlock(&kcq->lock);
    return true;
}

void kyber_flush_busy_kcqs(struct kyber_hctx_data *khd, unsigned int sched_domain, struct list_head *list)
{
    struct flush_kcq_data data = {khd, sched_domain, list};
    sbitmap_for_each_set(&khd->kcq_map[sched_domain], flush_busy_kcq, &data);
}

int kyber_get_domain_token(struct kyber_queue_data *kqd, struct kyber_hctx_data *khd, struct blk_mq_hw_ctx *hctx)
{
    unsigned int sched_domain = khd->cur_domain;
    struct sbitmap_queue *domain_tokens = &kqd->domain_tokens[sched_domain];
    struct sbq_wait *wait = &khd->domain_wait[sched_domain];
    int nr = __sbitmap_queue_get(domain_tokens);

    // Wait for a token; one freed before the wait was in place would be
    // missed, so try once more.
    if (nr < 0 && list_empty_careful(&wait->wait.entry)) {
        struct sbq_wait_state *ws = sbq_wait_ptr(domain_tokens, &khd->wait_index[sched_domain]);
        khd->domain_ws[sched_domain] = ws;
        sbitmap_add_wait_queue(domain_tokens, ws, wait);
        nr = __sbitmap_queue_get(domain_tokens);
    }
    if (nr >= 0 && !list_empty_careful(&wait->wait.entry)) {
        struct sbq_wait_state *ws = khd->domain_ws[sched_domain];
        spin_lock_irq(&ws->wait.lock);
        sbitmap_del_wait_queue(wait);
        spin_unlock_irq(&ws->wait.lock);
    }
    return nr;
}

struct request *kyber_take(struct kyber_hctx_data *khd, struct list_head *rqs, int token)
{
    struct request *rq = list_first_entry(rqs, struct request, queuelist);
    khd->batching++;
    rq_set_domain_token(rq, token);
    list_del_init(&rq->queuelist);
    return rq;
}

struct request *kyber_dispatch_cur_domain(struct kyber_queue_data *kqd, struct kyber_hctx_data *khd,
                                          struct blk_mq_hw_ctx *hctx)
{
    struct list_head *rqs = &khd->rqs[khd->cur_domain];
    bool queued = !list_empty(rqs);
    // Requests left in the software queues stay mergeable until a token
    // lets them go.
    if (!queued && !sbitmap_any_bit_set(&khd->kcq_map[khd->cur_domain]))
        return nullptr;
    int nr = kyber_get_domain_token(kqd, khd, hctx);
    if (nr < 0) {
        pr_debug("kyber_throttled: %d,%d %s\n", MAJOR(kqd->dev), MINOR(kqd->dev), kyber_domain_names[khd->cur_domain]);
        return nullptr;
    }
    if (!queued)
        kyber_flush_busy_kcqs(khd, khd->cur_domain, rqs);
    return kyber_take(khd, rqs, nr);
}

struct request *kyber_dispatch_request(struct blk_mq_hw_ctx *hctx)
{
    struct kyber_queue_data *kqd = kqd_of(hctx->queue);
    auto *khd = static_cast<struct kyber_hctx_data *>(hctx->sched_data);
    struct request *rq = nullptr;

    spin_lock(&khd->lock);
    if (khd->batching < kyber_batch_size[khd->cur_domain])
        rq = kyber_dispatch_cur_domain(kqd, khd, hctx);
    if (!rq) {
        // Batch used up, domain empty or out of tokens: the next domains
        // in turn, back round to this one.
        khd->batching = 0;
        for (unsigned int i = 0; i < KYBER_NUM_DOMAINS && !rq; i++) {
            khd->cur_domain = (khd->cur_domain + 1) % KYBER_NUM_DOMAINS;
            rq = kyber_dispatch_cur_domain(kqd, khd, hctx);
        }
    }
    spin_unlock(&khd->lock);
    return rq;
}

bool kyber_has_work(struct blk_mq_hw_ctx *hctx)
{
    auto *khd = static_cast<struct kyber_hctx_data *>(hctx->sched_data);
    for (unsigned int i = 0; i < KYBER_NUM_DOMAINS; i++)
        if (!list_empty_careful(&khd->rqs[i]) || sbitmap_any_bit_set(&khd->kcq_map[i]))
            return true;
    return false;
}

// Tunables: the read and write targets in nanoseconds.

ssize_t kyber_lat_show(struct elevator_queue *e, char *page, unsigned int domain)
{
    auto *kqd = static_cast<struct kyber_queue_data *>(e->elevator_data);
    return sprintf(page, "%llu\n", static_cast<unsigned long long>(READ_ONCE(kqd->latency_targets[domain])));
}

ssize_t kyber_lat_store(struct elevator_queue *e, const char *page, size_t count, unsigned int domain)
{
    auto *kqd = static_cast<struct kyber_queue_data *>(e->elevator_data);
    unsigned long long nsec;
    int ret = kstrtoull(page, 10, &nsec);
    if (ret)
        return ret;
    WRITE_ONCE(kqd->latency_targets[domain], nsec);
    return count;
}

ssize_t kyber_read_lat_show(struct elevator_queue *e, char *page) { return kyber_lat_show(e, page, KYBER_READ); }
ssize_t kyber_read_lat_store(struct elevator_queue *e, const char *page, size_t count)
{
    return kyber_lat_store(e, page, count, KYBER_READ);
}
ssize_t kyber_write_lat_show(struct elevator_queue *e, char *page) { return kyber_lat_show(e, page, KYBER_WRITE); }
ssize_t kyber_write_lat_store(struct elevator_queue *e, const char *page, size_t count)
{
    return kyber_lat_store(e, page, count, KYBER_WRITE);
}

struct elv_fs_entry kyber_sched_attrs[] = {
    {{"read_lat_nsec", 0644}, kyber_read_lat_show, kyber_read_lat_store},
    {{"write_lat_nsec", 0644}, kyber_write_lat_show, kyber_write_lat_store},
    {{nullptr, 0}, nullptr, nullptr},
};

// Debug files: the token pools and the asynchronous depth for the queue;
// the request lists, whether a domain waits for tokens, and the domain
// being served for each hardware queue.

#define KYBER_DEBUGFS_DOMAIN_ATTRS(domain, name)                                                                \
    int kyber_##name##_tokens_show(void *data, struct seq_file *m)                                            \
    {                                                                                                         \
        auto *q = static_cast<struct request_queue *>(data);                                                  \
        auto *kqd = static_cast<struct kyber_queue_data *>(q->elevator->elevator_data);                       \
        sbitmap_queue_show(&kqd->domain_tokens[domain], m);                                                   \
        return 0;                                                                                             \
    }                                                                                                         \
    void *kyber_##name##_rqs_start(struct seq_file *m, loff_t *pos)                                           \
    {                                                                                                         \
        auto *hctx = static_cast<struct blk_mq_hw_ctx *>(m->private_);                                        \
        auto *khd = static_cast<struct kyber_hctx_data *>(hctx->sched_data);                                  \
        spin_lock(&khd->lock);                                                                                \
        return seq_list_start(&khd->rqs[domain], *pos);                                                       \
    }                                                                                                         \
    void *kyber_##name##_rqs_next(struct seq_file *m, void *v, loff_t *pos)                                   \
    {                                                                                                         \
        auto *hctx = static_cast<struct blk_mq_hw_ctx *>(m->private_);                                        \
        auto *khd = static_cast<struct kyber_hctx_data *>(hctx->sched_data);                                  \
        return seq_list_next(v, &khd->rqs[domain], pos);                                                      \
    }                                                                                                         \
    void kyber_##name##_rqs_stop(struct seq_file *m, void *v)                                                 \
    {                                                                                                         \
        auto *hctx = static_cast<struct blk_mq_hw_ctx *>(m->private_);                                        \
        auto *khd = static_cast<struct kyber_hctx_data *>(hctx->sched_data);                                  \
        spin_unlock(&khd->lock);                                                                              \
    }                                                                                                         \
    const struct seq_operations kyber_##name##_rqs_seq_ops = {                                                \
        .start = kyber_##name##_rqs_start,                                                                    \
        .stop = kyber_##name##_rqs_stop,                                                                      \
        .next = kyber_##name##_rqs_next,                                                                      \
        .show = blk_mq_debugfs_rq_show,                                                                       \
    };                                                                                                        \
    int kyber_##name##_waiting_show(void *data, struct seq_file *m)                                           \
    {                                                                                                         \
        auto *hctx = static_cast<struct blk_mq_hw_ctx *>(data);                                               \
        auto *khd = static_cast<struct kyber_hctx_data *>(hctx->sched_data);                                  \
        seq_printf(m, "%d\n", !list_empty_careful(&khd->domain_wait[domain].wait.entry));                     \
        return 0;                                                                                             \
    }
KYBER_DEBUGFS_DOMAIN_ATTRS(KYBER_READ, read)
KYBER_DEBUGFS_DOMAIN_ATTRS(KYBER_WRITE, write)
KYBER_DEBUGFS_DOMAIN_ATTRS(KYBER_DISCARD, discard)
KYBER_DEBUGFS_DOMAIN_ATTRS(KYBER_OTHER, other)
#undef KYBER_DEBUGFS_DOMAIN_ATTRS

int kyber_async_depth_show(void *data, struct seq_file *m)
{
    auto *q = static_cast<struct request_queue *>(data);
    auto *kqd = static_cast<struct kyber_queue_data *>(q->elevator->elevator_data);
    seq_printf(m, "%u\n", kqd->async_depth);
    return 0;
}

int kyber_cur_domain_show(void *data, struct seq_file *m)
{
    auto *hctx = static_cast<struct blk_mq_hw_ctx *>(data);
    auto *khd = static_cast<struct kyber_hctx_data *>(hctx->sched_data);
    seq_printf(m, "%s\n", kyber_domain_names[khd->cur_domain]);
    return 0;
}

int kyber_batching_show(void *data, struct seq_file *m)
{
    auto *hctx = static_cast<struct blk_mq_hw_ctx *>(data);
    auto *khd = static_cast<struct kyber_hctx_data *>(hctx->sched_data);
    seq_printf(m, "%u\n", khd->batching);
    return 0;
}

#define KYBER_QUEUE_DOMAIN_ATTRS(name) {#name "_tokens", 0400, kyber_##name##_tokens_show, nullptr, nullptr}
const struct blk_mq_debugfs_attr kyber_queue_debugfs_attrs[] = {
    KYBER_QUEUE_DOMAIN_ATTRS(read),
    KYBER_QUEUE_DOMAIN_ATTRS(write),
    KYBER_QUEUE_DOMAIN_ATTRS(discard),
    KYBER_QUEUE_DOMAIN_ATTRS(other),
    {"async_depth", 0400, kyber_async_depth_show, nullptr, nullptr},
    {},
};
#undef KYBER_QUEUE_DOMAIN_ATTRS

#define KYBER_HCTX_DOMAIN_ATTRS(name)                                               \
    {#name "_rqs", 0400, nullptr, nullptr, &kyber_##name##_rqs_seq_ops},            \
    {#name "_waiting", 0400, kyber_##name##_waiting_show, nullptr, nullptr}
const struct blk_mq_debugfs_attr kyber_hctx_debugfs_attrs[] = {
    KYBER_HCTX_DOMAIN_ATTRS(read),
    KYBER_HCTX_DOMAIN_ATTRS(write),
    KYBER_HCTX_DOMAIN_ATTRS(discard),
    KYBER_HCTX_DOMAIN_ATTRS(other),
    {"cur_domain", 0400, kyber_cur_domain_show, nullptr, nullptr},
    {"batching", 0400, kyber_batching_show, nullptr, nullptr},
    {},
};
#undef KYBER_HCTX_DOMAIN_ATTRS

struct elevator_type kyber_sched = {
    .ops =
        {
            .init_sched = kyber_init_sched,
            .exit_sched = kyber_exit_sched,
            .init_hctx = kyber_init_hctx,
            .exit_hctx = kyber_exit_hctx,
            .depth_updated = kyber_depth_updated,
            .bio_merge = kyber_bio_merge,
            .limit_depth = kyber_limit_depth,
            .prepare_request = kyber_prepare_request,
            .finish_request = kyber_finish_request,
            .insert_requests = kyber_insert_requests,
            .dispatch_request = kyber_dispatch_request,
            .has_work = kyber_has_work,
            .completed_request = kyber_completed_request,
            .requeue_request = kyber_finish_request,
        },
    .elevator_attrs = kyber_sched_attrs,
    .elevator_name = "kyber",
    .queue_debugfs_attrs = kyber_queue_debugfs_attrs,
    .hctx_debugfs_attrs = kyber_hctx_debugfs_attrs,
};

} // namespace

unsigned int kyber_latency_bucket(u64 target, u64 latency)
{
    if (!latency)
        return 0;
    u64 divisor = max_t(u64, target >> KYBER_LATENCY_SHIFT, 1);
    u64 bucket = div64_u64(latency - 1, divisor);
    return static_cast<unsigned int>(min_t(u64, bucket, KYBER_LATENCY_BUCKETS - 1));
}

// The bucket that holds the given percentile of a domain's samples, or -1
// while too few have come in.
int calculate_percentile(struct kyber_queue_data *kqd, unsigned int sched_domain, unsigned int type,
                         unsigned int percentile)
{
    unsigned int *buckets = kqd->latency_buckets[sched_domain][type];
    unsigned int samples = 0;
    for (unsigned int bucket = 0; bucket < KYBER_LATENCY_BUCKETS; bucket++)
        samples += buckets[bucket];
    if (!samples)
        return -1;

    // The timeout is shared by both types of the domain.
    if (!kqd->latency_timeout[sched_domain]) {
        unsigned long timeout = jiffies + HZ;
        kqd->latency_timeout[sched_domain] = timeout ? timeout : 1;
    }
    if (samples < KYBER_MIN_SAMPLES && time_is_after_jiffies(kqd->latency_timeout[sched_domain]))
        return -1;
    kqd->latency_timeout[sched_domain] = 0;

    unsigned int percentile_samples = DIV_ROUND_UP(samples * percentile, 100);
    unsigned int bucket;
    for (bucket = 0; bucket < KYBER_LATENCY_BUCKETS - 1; bucket++) {
        if (buckets[bucket] >= percentile_samples)
            break;
        percentile_samples -= buckets[bucket];
    }
    memset(buckets, 0, sizeof(kqd->latency_buckets[sched_domain][type]));
    pr_debug("kyber_latency: %d,%d %s %s p%u %u/%u samples=%u\n", MAJOR(kqd->dev), MINOR(kqd->dev),
             kyber_domain_names[sched_domain], kyber_latency_type_names[type], percentile, bucket + 1,
             1u << KYBER_LATENCY_SHIFT, samples);
    return static_cast<int>(bucket);
}

void kyber_timer_fn(struct timer_list *t)
{
    struct kyber_queue_data *kqd = from_timer(kqd, t, timer);
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        struct kyber_cpu_latency *cpu_latency = per_cpu_ptr(kqd->cpu_latency, cpu);
        for (unsigned int d = 0; d < KYBER_OTHER; d++) {
            flush_latency_buckets(kqd, cpu_latency, d, KYBER_TOTAL_LATENCY);
            flush_latency_buckets(kqd, cpu_latency, d, KYBER_IO_LATENCY);
        }
    }

    // The device is congested when some domain's I/O latency misses its
    // target for a tenth of the requests.
    bool bad = false;
    for (unsigned int d = 0; d < KYBER_OTHER; d++) {
        int p90 = calculate_percentile(kqd, d, KYBER_IO_LATENCY, 90);
        if (p90 >= static_cast<int>(KYBER_GOOD_BUCKETS))
            bad = true;
    }

    for (unsigned int d = 0; d < KYBER_OTHER; d++) {
        int p99 = calculate_percentile(kqd, d, KYBER_TOTAL_LATENCY, 99);
        // A p99 remembered from a calm period is acted on once.
        if (bad) {
            if (p99 < 0)
                p99 = kqd->domain_p99[d];
            kqd->domain_p99[d] = -1;
        } else if (p99 >= 0) {
            kqd->domain_p99[d] = p99;
        }
        if (p99 < 0)
            continue;
        if (bad || p99 >= static_cast<int>(KYBER_GOOD_BUCKETS))
            kyber_resize_domain(kqd, d, p99);
    }
}

int __init kyber_init(void) { return elv_register(&kyber_sched); }
// After mq-deadline, so the scheduler list reads in that order.
fs_initcall(kyber_init);
