// blk-mq: tag sets, hardware and software queues, request allocation,
// bio submission and plug flushing, queue running and dispatch.
#include "blk-mq.h"
#include "blk.h"
#include <norix/timer.h>
#include <norix/mm.h>
#include <norix/delay.h>
#include <norix/gfp.h>
#include <norix/group_cpus.h>
#include <norix/init.h>
#include <norix/jiffies.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/slab.h>
#include <norix/timekeeping.h>

// ---- tag maps with their requests ----

void blk_mq_free_rqs(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, unsigned int hctx_idx)
{
    if (list_empty(&tags->page_list))
        return;
    if (tags->static_rqs && set->ops->exit_request) {
        for (unsigned int i = 0; i < tags->nr_tags; i++) {
            struct request *rq = tags->static_rqs[i];
            if (!rq)
                continue;
            set->ops->exit_request(set, rq, hctx_idx);
            tags->static_rqs[i] = nullptr;
        }
    }
    while (!list_empty(&tags->page_list)) {
        struct page *page = list_first_entry(&tags->page_list, struct page, lru);
        list_del_init(&page->lru);
        __free_pages(page, page->private_);
    }
}

void blk_mq_free_rq_map(struct blk_mq_tags *tags)
{
    kfree(tags->rqs);
    tags->rqs = nullptr;
    kfree(tags->static_rqs);
    tags->static_rqs = nullptr;
    blk_mq_free_tags(tags);
}

void blk_mq_free_map_and_rqs(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, unsigned int hctx_idx)
{
    if (tags) {
        blk_mq_free_rqs(set, tags, hctx_idx);
        blk_mq_free_rq_map(tags);
    }
}

static int blk_mq_alloc_rqs(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, unsigned int hctx_idx,
                            unsigned int depth)
{
    unsigned int rq_size = round_up(sizeof(struct request) + set->cmd_size, 64);
    size_t left = (size_t)rq_size * depth;
    INIT_LIST_HEAD(&tags->page_list);
    for (unsigned int i = 0; i < depth;) {
        int this_order = 4;
        while (this_order && left < (PAGE_SIZE << (this_order - 1)))
            this_order--;
        struct page *page;
        do {
            page = alloc_pages(GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY | __GFP_ZERO, this_order);
            if (page)
                break;
            if (!this_order--)
                break;
            if ((PAGE_SIZE << this_order) < rq_size)
                break;
        } while (1);
        if (!page)
            goto fail;
        page->private_ = this_order;
        list_add_tail(&page->lru, &tags->page_list);
        char *p = static_cast<char *>(page_address(page));
        unsigned int entries_per_page = (PAGE_SIZE << this_order) / rq_size;
        unsigned int to_do = min(entries_per_page, depth - i);
        left -= to_do * rq_size;
        for (unsigned int j = 0; j < to_do; j++) {
            auto *rq = reinterpret_cast<struct request *>(p);
            tags->static_rqs[i] = rq;
            if (set->ops->init_request && set->ops->init_request(set, rq, hctx_idx, NUMA_NO_NODE)) {
                tags->static_rqs[i] = nullptr;
                goto fail;
            }
            WRITE_ONCE(rq->state, MQ_RQ_IDLE);
            p += rq_size;
            i++;
        }
    }
    return 0;
fail:
    blk_mq_free_rqs(set, tags, hctx_idx);
    return -ENOMEM;
}

struct blk_mq_tags *blk_mq_alloc_map_and_rqs(struct blk_mq_tag_set *set, unsigned int hctx_idx, unsigned int depth)
{
    struct blk_mq_tags *tags = blk_mq_init_tags(depth, set->reserved_tags, set->numa_node,
                                                BLK_MQ_FLAG_TO_ALLOC_POLICY(set->flags));
    if (!tags)
        return nullptr;
    tags->rqs = static_cast<struct request **>(kcalloc(depth, sizeof(struct request *), GFP_NOIO | __GFP_NOWARN));
    tags->static_rqs =
        static_cast<struct request **>(kcalloc(depth, sizeof(struct request *), GFP_NOIO | __GFP_NOWARN));
    if (!tags->rqs || !tags->static_rqs || blk_mq_alloc_rqs(set, tags, hctx_idx, depth)) {
        blk_mq_free_rq_map(tags);
        return nullptr;
    }
    return tags;
}

static bool __blk_mq_alloc_map_and_rqs(struct blk_mq_tag_set *set, int hctx_idx)
{
    if (blk_mq_is_shared_tags(set->flags)) {
        set->tags[hctx_idx] = set->shared_tags;
        return true;
    }
    set->tags[hctx_idx] = blk_mq_alloc_map_and_rqs(set, hctx_idx, set->queue_depth);
    return set->tags[hctx_idx];
}

static void __blk_mq_free_map_and_rqs(struct blk_mq_tag_set *set, unsigned int hctx_idx)
{
    if (!blk_mq_is_shared_tags(set->flags))
        blk_mq_free_map_and_rqs(set, set->tags[hctx_idx], hctx_idx);
    set->tags[hctx_idx] = nullptr;
}

// ---- tag sets ----

void blk_mq_map_queues(struct blk_mq_queue_map *qmap)
{
    unsigned int nr_masks = qmap->nr_queues;
    struct cpumask *masks = group_cpus_evenly(qmap->nr_queues);
    unsigned int cpu;
    if (!masks) {
        for_each_possible_cpu(cpu) qmap->mq_map[cpu] = qmap->queue_offset;
        return;
    }
    for (unsigned int queue = 0; queue < qmap->nr_queues; queue++)
        for_each_cpu(cpu, &masks[queue % nr_masks]) qmap->mq_map[cpu] = qmap->queue_offset + queue;
    kfree(masks);
}

int blk_mq_hw_queue_to_node(struct blk_mq_queue_map *qmap, unsigned int index)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) if (index == qmap->mq_map[cpu]) return 0;
    return NUMA_NO_NODE;
}

static void blk_mq_update_queue_map(struct blk_mq_tag_set *set)
{
    if (set->nr_maps == 1)
        set->map[HCTX_TYPE_DEFAULT].nr_queues = set->nr_hw_queues;
    if (set->ops->map_queues) {
        for (unsigned int i = 0; i < set->nr_maps; i++)
            for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
                set->map[i].mq_map[cpu] = 0;
        set->ops->map_queues(set);
    } else {
        BUG_ON(set->nr_maps > 1);
        blk_mq_map_queues(&set->map[HCTX_TYPE_DEFAULT]);
    }
}

static int __blk_mq_alloc_rq_maps(struct blk_mq_tag_set *set)
{
    if (blk_mq_is_shared_tags(set->flags)) {
        set->shared_tags = blk_mq_alloc_map_and_rqs(set, -1, set->queue_depth);
        if (!set->shared_tags)
            return -ENOMEM;
    }
    for (unsigned int i = 0; i < set->nr_hw_queues; i++) {
        if (!__blk_mq_alloc_map_and_rqs(set, i)) {
            while (i--)
                __blk_mq_free_map_and_rqs(set, i);
            if (blk_mq_is_shared_tags(set->flags))
                blk_mq_free_map_and_rqs(set, set->shared_tags, -1);
            return -ENOMEM;
        }
    }
    return 0;
}

// Memory short: halve the depth until the reserved tags plus one remain.
static int blk_mq_alloc_set_map_and_rqs(struct blk_mq_tag_set *set)
{
    unsigned int depth = set->queue_depth;
    int err;
    do {
        err = __blk_mq_alloc_rq_maps(set);
        if (!err)
            break;
        set->queue_depth >>= 1;
        if (set->queue_depth < set->reserved_tags + BLK_MQ_TAG_MIN) {
            err = -ENOMEM;
            break;
        }
    } while (set->queue_depth);
    if (!set->queue_depth || err) {
        pr_err("blk-mq: failed to allocate request map\n");
        return -ENOMEM;
    }
    if (depth != set->queue_depth)
        pr_info("blk-mq: reduced tag depth (%u -> %u)\n", depth, set->queue_depth);
    return 0;
}

int blk_mq_alloc_tag_set(struct blk_mq_tag_set *set)
{
    int ret = -ENOMEM;
    if (!set->nr_hw_queues || !set->queue_depth)
        return -EINVAL;
    if (set->queue_depth < set->reserved_tags + BLK_MQ_TAG_MIN)
        return -EINVAL;
    if (!set->ops->queue_rq)
        return -EINVAL;
    if (!set->ops->get_budget ^ !set->ops->put_budget)
        return -EINVAL;
    if (set->queue_depth > BLK_MQ_MAX_DEPTH) {
        pr_info("blk-mq: reduced tag depth to %u\n", BLK_MQ_MAX_DEPTH);
        set->queue_depth = BLK_MQ_MAX_DEPTH;
    }
    if (!set->nr_maps)
        set->nr_maps = 1;
    else if (set->nr_maps > HCTX_MAX_TYPES)
        return -EINVAL;
    if (set->nr_maps == 1 && set->nr_hw_queues > nr_cpu_ids)
        set->nr_hw_queues = nr_cpu_ids;
    if (set->flags & BLK_MQ_F_BLOCKING) {
        set->srcu = static_cast<struct srcu_struct *>(kmalloc(sizeof(*set->srcu), GFP_KERNEL));
        if (!set->srcu)
            return -ENOMEM;
        ret = init_srcu_struct(set->srcu);
        if (ret)
            goto out_free_srcu;
    }
    ret = -ENOMEM;
    set->tags = static_cast<struct blk_mq_tags **>(kcalloc(set->nr_hw_queues, sizeof(struct blk_mq_tags *), GFP_KERNEL));
    if (!set->tags)
        goto out_cleanup_srcu;
    for (unsigned int i = 0; i < set->nr_maps; i++) {
        set->map[i].mq_map = static_cast<unsigned int *>(kcalloc(nr_cpu_ids, sizeof(unsigned int), GFP_KERNEL));
        if (!set->map[i].mq_map)
            goto out_free_mq_map;
        set->map[i].nr_queues = set->nr_hw_queues;
    }
    blk_mq_update_queue_map(set);
    ret = blk_mq_alloc_set_map_and_rqs(set);
    if (ret)
        goto out_free_mq_map;
    mutex_init(&set->tag_list_lock);
    INIT_LIST_HEAD(&set->tag_list);
    return 0;
out_free_mq_map:
    for (unsigned int i = 0; i < set->nr_maps; i++) {
        kfree(set->map[i].mq_map);
        set->map[i].mq_map = nullptr;
    }
    kfree(set->tags);
    set->tags = nullptr;
out_cleanup_srcu:
    if (set->flags & BLK_MQ_F_BLOCKING)
        cleanup_srcu_struct(set->srcu);
out_free_srcu:
    if (set->flags & BLK_MQ_F_BLOCKING)
        kfree(set->srcu);
    return ret;
}

int blk_mq_alloc_sq_tag_set(struct blk_mq_tag_set *set, const struct blk_mq_ops *ops, unsigned int queue_depth,
                            unsigned int set_flags)
{
    *set = {};
    set->ops = ops;
    set->nr_hw_queues = 1;
    set->nr_maps = 1;
    set->queue_depth = queue_depth;
    set->numa_node = NUMA_NO_NODE;
    set->flags = set_flags;
    return blk_mq_alloc_tag_set(set);
}

void blk_mq_free_tag_set(struct blk_mq_tag_set *set)
{
    for (unsigned int i = 0; i < set->nr_hw_queues; i++)
        __blk_mq_free_map_and_rqs(set, i);
    if (blk_mq_is_shared_tags(set->flags))
        blk_mq_free_map_and_rqs(set, set->shared_tags, BLK_MQ_NO_TAG);
    for (unsigned int j = 0; j < set->nr_maps; j++) {
        kfree(set->map[j].mq_map);
        set->map[j].mq_map = nullptr;
    }
    kfree(set->tags);
    set->tags = nullptr;
    if (set->flags & BLK_MQ_F_BLOCKING) {
        cleanup_srcu_struct(set->srcu);
        kfree(set->srcu);
    }
}

// ---- hardware and software queues ----

static void blk_mq_exit_hctx(struct request_queue *q, struct blk_mq_tag_set *set, struct blk_mq_hw_ctx *hctx,
                             unsigned int hctx_idx)
{
    if (blk_mq_hw_queue_mapped(hctx))
        blk_mq_tag_idle(hctx);
    if (set->ops->exit_hctx)
        set->ops->exit_hctx(hctx, hctx_idx);
    blk_mq_hctx_remove_cpuhp(hctx);
    xa_erase(&q->hctx_table, hctx_idx);
    spin_lock(&q->unused_hctx_lock);
    list_add(&hctx->hctx_list, &q->unused_hctx_list);
    spin_unlock(&q->unused_hctx_lock);
}

static struct blk_mq_hw_ctx *blk_mq_alloc_hctx(struct request_queue *q, struct blk_mq_tag_set *set, int node)
{
    gfp_t gfp = GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY;
    auto *hctx = static_cast<struct blk_mq_hw_ctx *>(kzalloc(sizeof(struct blk_mq_hw_ctx), gfp));
    if (!hctx)
        return nullptr;
    cpumask_clear(hctx->cpumask);
    hctx->numa_node = node == NUMA_NO_NODE ? set->numa_node : node;
    INIT_DELAYED_WORK(&hctx->run_work, blk_mq_run_work_fn);
    spin_lock_init(&hctx->lock);
    INIT_LIST_HEAD(&hctx->dispatch);
    hctx->queue = q;
    hctx->flags = set->flags & ~BLK_MQ_F_TAG_QUEUE_SHARED;
    INIT_LIST_HEAD(&hctx->hctx_list);
    hctx->ctxs = static_cast<struct blk_mq_ctx **>(kmalloc_array(nr_cpu_ids, sizeof(void *), gfp));
    if (!hctx->ctxs)
        goto free_hctx;
    if (sbitmap_init_node(&hctx->ctx_map, nr_cpu_ids, 3, gfp, node, false, false))
        goto free_ctxs;
    hctx->nr_ctx = 0;
    spin_lock_init(&hctx->dispatch_wait_lock);
    init_waitqueue_func_entry(&hctx->dispatch_wait, blk_mq_dispatch_wake);
    INIT_LIST_HEAD(&hctx->dispatch_wait.entry);
    hctx->fq = blk_alloc_flush_queue(hctx->numa_node, set->cmd_size, gfp);
    if (!hctx->fq)
        goto free_bitmap;
    blk_mq_hctx_kobj_init(hctx);
    return hctx;
free_bitmap:
    sbitmap_free(&hctx->ctx_map);
free_ctxs:
    kfree(hctx->ctxs);
free_hctx:
    kfree(hctx);
    return nullptr;
}

static int blk_mq_init_hctx(struct request_queue *q, struct blk_mq_tag_set *set, struct blk_mq_hw_ctx *hctx,
                            unsigned int hctx_idx)
{
    hctx->queue_num = hctx_idx;
    blk_mq_hctx_add_cpuhp(hctx);
    hctx->tags = set->tags[hctx_idx];
    if (set->ops->init_hctx && set->ops->init_hctx(hctx, set->driver_data, hctx_idx))
        goto unregister_cpu_notifier;
    if (xa_err(xa_store(&q->hctx_table, hctx_idx, hctx, GFP_KERNEL)))
        goto exit_hctx;
    return 0;
exit_hctx:
    if (set->ops->exit_hctx)
        set->ops->exit_hctx(hctx, hctx_idx);
unregister_cpu_notifier:
    blk_mq_hctx_remove_cpuhp(hctx);
    return -1;
}

static struct blk_mq_hw_ctx *blk_mq_alloc_and_init_hctx(struct blk_mq_tag_set *set, struct request_queue *q,
                                                        int hctx_idx, int node)
{
    struct blk_mq_hw_ctx *hctx = nullptr, *tmp;
    spin_lock(&q->unused_hctx_lock);
    list_for_each_entry(tmp, &q->unused_hctx_list, hctx_list) {
        if (tmp->numa_node == (unsigned int)node) {
            hctx = tmp;
            break;
        }
    }
    if (hctx)
        list_del_init(&hctx->hctx_list);
    spin_unlock(&q->unused_hctx_lock);
    if (!hctx)
        hctx = blk_mq_alloc_hctx(q, set, node);
    if (!hctx)
        return nullptr;
    if (blk_mq_init_hctx(q, set, hctx, hctx_idx)) {
        kobject_put(&hctx->kobj);
        return nullptr;
    }
    return hctx;
}

static void blk_mq_realloc_hw_ctxs(struct blk_mq_tag_set *set, struct request_queue *q)
{
    guard<struct mutex> g(&q->sysfs_lock);
    unsigned int i;
    for (i = 0; i < set->nr_hw_queues; i++) {
        auto *old = static_cast<struct blk_mq_hw_ctx *>(xa_load(&q->hctx_table, i));
        if (old)
            blk_mq_exit_hctx(q, set, old, i);
        if (!blk_mq_alloc_and_init_hctx(set, q, i, NUMA_NO_NODE))
            break;
    }
    if (i == set->nr_hw_queues)
        q->nr_hw_queues = set->nr_hw_queues;
    struct blk_mq_hw_ctx *hctx;
    unsigned long j;
    queue_for_each_hw_ctx(q, hctx, j) if (j >= q->nr_hw_queues) blk_mq_exit_hctx(q, set, hctx, j);
}

static void blk_mq_map_swqueue(struct request_queue *q)
{
    struct blk_mq_tag_set *set = q->tag_set;
    struct blk_mq_hw_ctx *hctx;
    unsigned long i;
    queue_for_each_hw_ctx(q, hctx, i) {
        cpumask_clear(hctx->cpumask);
        hctx->nr_ctx = 0;
        hctx->dispatch_from = nullptr;
    }
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        struct blk_mq_ctx *ctx = per_cpu_ptr(q->queue_ctx, cpu);
        for (unsigned int j = 0; j < set->nr_maps; j++) {
            if (!set->map[j].nr_queues) {
                ctx->hctxs[j] = blk_mq_map_queue_type(q, HCTX_TYPE_DEFAULT, cpu);
                continue;
            }
            unsigned int hctx_idx = set->map[j].mq_map[cpu];
            // A hardware queue without tags loses its CPUs to queue 0.
            if (!set->tags[hctx_idx] && !__blk_mq_alloc_map_and_rqs(set, hctx_idx))
                set->map[j].mq_map[cpu] = 0;
            hctx = blk_mq_map_queue_type(q, static_cast<enum hctx_type>(j), cpu);
            ctx->hctxs[j] = hctx;
            if (cpumask_test_cpu(cpu, hctx->cpumask))
                continue;
            cpumask_set_cpu(cpu, hctx->cpumask);
            hctx->type = j;
            ctx->index_hw[hctx->type] = hctx->nr_ctx;
            hctx->ctxs[hctx->nr_ctx++] = ctx;
            BUG_ON(!hctx->nr_ctx);
        }
        for (unsigned int j = set->nr_maps; j < HCTX_MAX_TYPES; j++)
            ctx->hctxs[j] = blk_mq_map_queue_type(q, HCTX_TYPE_DEFAULT, cpu);
    }
    queue_for_each_hw_ctx(q, hctx, i) {
        if (!hctx->nr_ctx) {
            if (i)
                __blk_mq_free_map_and_rqs(set, i);
            hctx->tags = nullptr;
            continue;
        }
        hctx->tags = set->tags[i];
        WARN_ON(!hctx->tags);
        sbitmap_resize(&hctx->ctx_map, hctx->nr_ctx);
        hctx->next_cpu = cpumask_first_and(hctx->cpumask, cpu_online_mask);
        if (hctx->next_cpu >= (int)nr_cpu_ids)
            hctx->next_cpu = cpumask_first(hctx->cpumask);
        hctx->next_cpu_batch = BLK_MQ_CPU_WORK_BATCH;
    }
}

static void queue_set_hctx_shared(struct request_queue *q, bool shared)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned long i;
    queue_for_each_hw_ctx(q, hctx, i) {
        if (shared) {
            hctx->flags |= BLK_MQ_F_TAG_QUEUE_SHARED;
        } else {
            blk_mq_tag_idle(hctx);
            hctx->flags &= ~BLK_MQ_F_TAG_QUEUE_SHARED;
        }
    }
}

static void blk_mq_update_tag_set_shared(struct blk_mq_tag_set *set, bool shared)
{
    struct request_queue *q;
    list_for_each_entry(q, &set->tag_list, tag_set_list) {
        blk_mq_freeze_queue(q);
        queue_set_hctx_shared(q, shared);
        blk_mq_unfreeze_queue(q);
    }
}

static void blk_mq_add_queue_tag_set(struct blk_mq_tag_set *set, struct request_queue *q)
{
    guard<struct mutex> g(&set->tag_list_lock);
    if (!list_empty(&set->tag_list) && !(set->flags & BLK_MQ_F_TAG_QUEUE_SHARED)) {
        set->flags |= BLK_MQ_F_TAG_QUEUE_SHARED;
        blk_mq_update_tag_set_shared(set, true);
    }
    if (set->flags & BLK_MQ_F_TAG_QUEUE_SHARED)
        queue_set_hctx_shared(q, true);
    list_add_tail(&q->tag_set_list, &set->tag_list);
}

static void blk_mq_del_queue_tag_set(struct request_queue *q)
{
    struct blk_mq_tag_set *set = q->tag_set;
    guard<struct mutex> g(&set->tag_list_lock);
    list_del(&q->tag_set_list);
    if (list_is_singular(&set->tag_list)) {
        set->flags &= ~BLK_MQ_F_TAG_QUEUE_SHARED;
        blk_mq_update_tag_set_shared(set, false);
    }
    INIT_LIST_HEAD(&q->tag_set_list);
}

int blk_mq_init_allocated_queue(struct blk_mq_tag_set *set, struct request_queue *q)
{
    q->mq_ops = set->ops;
    auto *ctxs = static_cast<struct blk_mq_ctxs *>(kzalloc(sizeof(struct blk_mq_ctxs), GFP_KERNEL));
    if (!ctxs)
        goto err_exit;
    ctxs->queue_ctx = static_cast<struct blk_mq_ctx *>(__alloc_percpu(sizeof(struct blk_mq_ctx), 64));
    if (!ctxs->queue_ctx) {
        kfree(ctxs);
        goto err_exit;
    }
    unsigned int cpu;
    for_each_possible_cpu(cpu) per_cpu_ptr(ctxs->queue_ctx, cpu)->ctxs = ctxs;
    q->mq_kobj = &ctxs->kobj;
    q->queue_ctx = ctxs->queue_ctx;
    blk_mq_sysfs_init(q);
    INIT_LIST_HEAD(&q->unused_hctx_list);
    spin_lock_init(&q->unused_hctx_lock);
    xa_init(&q->hctx_table);
    blk_mq_realloc_hw_ctxs(set, q);
    if (!q->nr_hw_queues)
        goto err_hctxs;
    INIT_WORK(&q->timeout_work, blk_mq_timeout_work);
    blk_queue_rq_timeout(q, set->timeout ? set->timeout : 30 * HZ);
    q->tag_set = set;
    q->queue_flags |= (1UL << QUEUE_FLAG_SAME_COMP) | (1UL << QUEUE_FLAG_IO_STAT) | (1UL << QUEUE_FLAG_NOWAIT);
    if (set->nr_maps > HCTX_TYPE_POLL && set->map[HCTX_TYPE_POLL].nr_queues)
        blk_queue_flag_set(QUEUE_FLAG_POLL, q);
    else
        blk_queue_flag_clear(QUEUE_FLAG_POLL, q);
    INIT_DELAYED_WORK(&q->requeue_work, blk_mq_requeue_work);
    INIT_LIST_HEAD(&q->flush_list);
    INIT_LIST_HEAD(&q->requeue_list);
    spin_lock_init(&q->requeue_lock);
    q->nr_requests = set->queue_depth;
    for_each_possible_cpu(cpu) {
        struct blk_mq_ctx *ctx = per_cpu_ptr(q->queue_ctx, cpu);
        ctx->cpu = cpu;
        spin_lock_init(&ctx->lock);
        for (unsigned int k = HCTX_TYPE_DEFAULT; k < HCTX_MAX_TYPES; k++)
            INIT_LIST_HEAD(&ctx->rq_lists[k]);
        ctx->queue = q;
    }
    blk_mq_add_queue_tag_set(set, q);
    blk_mq_map_swqueue(q);
    return 0;
err_hctxs:
    blk_mq_release(q);
err_exit:
    q->mq_ops = nullptr;
    return -ENOMEM;
}

struct request_queue *blk_mq_init_queue(struct blk_mq_tag_set *set)
{
    struct request_queue *q = blk_alloc_queue(set->numa_node);
    if (!q)
        return static_cast<struct request_queue *>(ERR_PTR(-ENOMEM));
    q->queuedata = nullptr;
    int ret = blk_mq_init_allocated_queue(set, q);
    if (ret) {
        blk_put_queue(q);
        return static_cast<struct request_queue *>(ERR_PTR(ret));
    }
    return q;
}

void blk_mq_release(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx, *next;
    unsigned long i;
    queue_for_each_hw_ctx(q, hctx, i) WARN_ON_ONCE(hctx && list_empty(&hctx->hctx_list));
    list_for_each_entry_safe(hctx, next, &q->unused_hctx_list, hctx_list) {
        list_del_init(&hctx->hctx_list);
        kobject_put(&hctx->kobj);
    }
    xa_destroy(&q->hctx_table);
    blk_mq_sysfs_deinit(q);
}

void blk_mq_exit_queue(struct request_queue *q)
{
    struct blk_mq_tag_set *set = q->tag_set;
    struct blk_mq_hw_ctx *hctx;
    unsigned long i;
    queue_for_each_hw_ctx(q, hctx, i) {
        if (i >= set->nr_hw_queues)
            break;
        blk_mq_exit_hctx(q, set, hctx, i);
    }
    blk_mq_del_queue_tag_set(q);
}

void blk_mq_cancel_work_sync(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned long i;
    cancel_delayed_work_sync(&q->requeue_work);
    queue_for_each_hw_ctx(q, hctx, i) cancel_delayed_work_sync(&hctx->run_work);
}

void blk_mq_destroy_queue(struct request_queue *q)
{
    WARN_ON_ONCE(!queue_is_mq(q));
    WARN_ON_ONCE(blk_queue_registered(q));
    blk_queue_flag_set(QUEUE_FLAG_DYING, q);
    blk_queue_start_drain(q);
    blk_mq_freeze_queue_wait(q);
    blk_sync_queue(q);
    blk_mq_cancel_work_sync(q);
    blk_mq_exit_queue(q);
}

struct gendisk *__blk_mq_alloc_disk(struct blk_mq_tag_set *set, void *queuedata, void *lkclass)
{
    struct request_queue *q = blk_mq_init_queue(set);
    if (IS_ERR(q))
        return reinterpret_cast<struct gendisk *>(q);
    q->queuedata = queuedata;
    struct gendisk *disk = __alloc_disk_node(q, set->numa_node);
    if (!disk) {
        blk_mq_destroy_queue(q);
        blk_put_queue(q);
        return static_cast<struct gendisk *>(ERR_PTR(-ENOMEM));
    }
    set_bit(DISK_OWNS_QUEUE, &disk->state);
    return disk;
}

struct gendisk *blk_mq_alloc_disk_for_queue(struct request_queue *q, void *lkclass)
{
    if (!blk_get_queue(q))
        return nullptr;
    struct gendisk *disk = __alloc_disk_node(q, NUMA_NO_NODE);
    if (!disk)
        blk_put_queue(q);
    return disk;
}

// A live tag set changes its hardware-queue count: every queue of the set
// is frozen, loses its scheduler for the while, and gets new contexts.
void blk_mq_update_nr_hw_queues(struct blk_mq_tag_set *set, int nr_hw_queues)
{
    struct request_queue *q;
    int prev_nr_hw_queues = set->nr_hw_queues;
    guard<struct mutex> g(&set->tag_list_lock);
    if (set->nr_maps == 1 && nr_hw_queues > (int)nr_cpu_ids)
        nr_hw_queues = nr_cpu_ids;
    if (nr_hw_queues < 1)
        return;
    if (set->nr_maps == 1 && nr_hw_queues == prev_nr_hw_queues)
        return;
    list_for_each_entry(q, &set->tag_list, tag_set_list) blk_freeze_queue_start(q);
    list_for_each_entry(q, &set->tag_list, tag_set_list) blk_mq_freeze_queue_wait(q);
    // The scheduler of each queue, switched back to at the end.
    unsigned int nq = 0;
    list_for_each_entry(q, &set->tag_list, tag_set_list) nq++;
    auto **kept = static_cast<struct elevator_type **>(kcalloc(nq, sizeof(struct elevator_type *), GFP_NOIO));
    if (!kept)
        goto unfreeze;
    nq = 0;
    list_for_each_entry(q, &set->tag_list, tag_set_list) {
        guard<struct mutex> gs(&q->sysfs_lock);
        if (q->elevator) {
            kept[nq] = q->elevator->type;
            elevator_disable(q);
        }
        nq++;
        blk_mq_sysfs_unregister_hctxs(q);
    }
    if (set->nr_hw_queues < (unsigned int)nr_hw_queues) {
        auto **new_tags = static_cast<struct blk_mq_tags **>(
            kcalloc(nr_hw_queues, sizeof(struct blk_mq_tags *), GFP_KERNEL));
        if (!new_tags)
            goto reregister;
        memcpy(new_tags, set->tags, set->nr_hw_queues * sizeof(*set->tags));
        kfree(set->tags);
        set->tags = new_tags;
        for (int i = set->nr_hw_queues; i < nr_hw_queues; i++) {
            if (!__blk_mq_alloc_map_and_rqs(set, i)) {
                while (--i >= (int)set->nr_hw_queues)
                    __blk_mq_free_map_and_rqs(set, i);
                goto reregister;
            }
        }
    }
    set->nr_hw_queues = nr_hw_queues;
fallback:
    blk_mq_update_queue_map(set);
    list_for_each_entry(q, &set->tag_list, tag_set_list) {
        blk_mq_realloc_hw_ctxs(set, q);
        if (set->nr_maps > HCTX_TYPE_POLL && set->map[HCTX_TYPE_POLL].nr_queues)
            blk_queue_flag_set(QUEUE_FLAG_POLL, q);
        else
            blk_queue_flag_clear(QUEUE_FLAG_POLL, q);
        if (q->nr_hw_queues != set->nr_hw_queues) {
            int i = prev_nr_hw_queues;
            pr_warn("Increasing nr_hw_queues to %d fails, fallback to %d\n", nr_hw_queues, prev_nr_hw_queues);
            for (; i < (int)set->nr_hw_queues; i++)
                __blk_mq_free_map_and_rqs(set, i);
            set->nr_hw_queues = prev_nr_hw_queues;
            goto fallback;
        }
        blk_mq_map_swqueue(q);
    }
reregister:
    list_for_each_entry(q, &set->tag_list, tag_set_list) WARN_ON_ONCE(blk_mq_sysfs_register_hctxs(q));
    nq = 0;
    list_for_each_entry(q, &set->tag_list, tag_set_list) {
        if (kept[nq]) {
            guard<struct mutex> gs(&q->sysfs_lock);
            elevator_switch(q, kept[nq]);
        }
        nq++;
    }
    kfree(kept);
unfreeze:
    list_for_each_entry(q, &set->tag_list, tag_set_list) blk_mq_unfreeze_queue(q);
    for (int i = set->nr_hw_queues; i < prev_nr_hw_queues; i++)
        __blk_mq_free_map_and_rqs(set, i);
}
