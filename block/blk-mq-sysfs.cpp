// The "mq" directory of a disk: one numbered directory per mapped hardware
// context, with "cpu%u" directories for its software queues.
#include "blk-mq.h"
#include "blk.h"
#include <norix/sprintf.h>

namespace {

struct blk_mq_hw_ctx_sysfs_entry {
    struct attribute attr;
    ssize_t (*show)(struct blk_mq_hw_ctx *, char *);
};

void blk_mq_sysfs_release(struct kobject *kobj)
{
    struct blk_mq_ctxs *ctxs = container_of(kobj, struct blk_mq_ctxs, kobj);
    free_percpu(ctxs->queue_ctx);
    kfree(ctxs);
}

void blk_mq_ctx_sysfs_release(struct kobject *kobj)
{
    struct blk_mq_ctx *ctx = container_of(kobj, struct blk_mq_ctx, kobj);
    kobject_put(&ctx->ctxs->kobj);
}

void blk_mq_hw_sysfs_release(struct kobject *kobj)
{
    struct blk_mq_hw_ctx *hctx = container_of(kobj, struct blk_mq_hw_ctx, kobj);
    blk_free_flush_queue(hctx->fq);
    sbitmap_free(&hctx->ctx_map);
    kfree(hctx->ctxs);
    kfree(hctx);
}

ssize_t blk_mq_hw_sysfs_show(struct kobject *kobj, struct attribute *attr, char *page)
{
    auto *entry = container_of(attr, struct blk_mq_hw_ctx_sysfs_entry, attr);
    struct blk_mq_hw_ctx *hctx = container_of(kobj, struct blk_mq_hw_ctx, kobj);
    if (!entry->show)
        return -EIO;
    struct request_queue *q = hctx->queue;
    guard<struct mutex> g(&q->sysfs_lock);
    return entry->show(hctx, page);
}

ssize_t blk_mq_hw_sysfs_nr_tags_show(struct blk_mq_hw_ctx *hctx, char *page)
{
    return sprintf(page, "%u\n", hctx->tags->nr_tags);
}

ssize_t blk_mq_hw_sysfs_nr_reserved_tags_show(struct blk_mq_hw_ctx *hctx, char *page)
{
    return sprintf(page, "%u\n", hctx->tags->nr_reserved_tags);
}

// At most one page: entries stop at the first that would not fit, the
// newline always follows.
ssize_t blk_mq_hw_sysfs_cpus_show(struct blk_mq_hw_ctx *hctx, char *page)
{
    const size_t size = PAGE_SIZE - 1;
    unsigned int i, first = 1;
    int ret = 0, pos = 0;
    for_each_cpu(i, hctx->cpumask) {
        if (first)
            ret = snprintf(pos + page, size - pos, "%u", i);
        else
            ret = snprintf(pos + page, size - pos, ", %u", i);
        if (ret >= (int)(size - pos))
            break;
        first = 0;
        pos += ret;
    }
    ret = snprintf(pos + page, size + 1 - pos, "\n");
    return pos + ret;
}

blk_mq_hw_ctx_sysfs_entry blk_mq_hw_sysfs_nr_tags = {{"nr_tags", 0444}, blk_mq_hw_sysfs_nr_tags_show};
blk_mq_hw_ctx_sysfs_entry blk_mq_hw_sysfs_nr_reserved_tags = {{"nr_reserved_tags", 0444},
                                                              blk_mq_hw_sysfs_nr_reserved_tags_show};
blk_mq_hw_ctx_sysfs_entry blk_mq_hw_sysfs_cpus = {{"cpu_list", 0444}, blk_mq_hw_sysfs_cpus_show};

struct attribute *default_hw_ctx_attrs[] = {
    &blk_mq_hw_sysfs_nr_tags.attr,
    &blk_mq_hw_sysfs_nr_reserved_tags.attr,
    &blk_mq_hw_sysfs_cpus.attr,
    nullptr,
};
const struct attribute_group default_hw_ctx_group = {.attrs = default_hw_ctx_attrs};
const struct attribute_group *default_hw_ctx_groups[] = {&default_hw_ctx_group, nullptr};

const struct sysfs_ops blk_mq_hw_sysfs_ops = {blk_mq_hw_sysfs_show, nullptr};

const struct kobj_type blk_mq_ktype = {.release = blk_mq_sysfs_release};
const struct kobj_type blk_mq_ctx_ktype = {.release = blk_mq_ctx_sysfs_release};
const struct kobj_type blk_mq_hw_ktype = {
    .release = blk_mq_hw_sysfs_release,
    .sysfs_ops = &blk_mq_hw_sysfs_ops,
    .default_groups = default_hw_ctx_groups,
};

void blk_mq_unregister_hctx(struct blk_mq_hw_ctx *hctx)
{
    if (!hctx->nr_ctx)
        return;
    struct blk_mq_ctx *ctx;
    int i;
    hctx_for_each_ctx(hctx, ctx, i) kobject_del(&ctx->kobj);
    kobject_del(&hctx->kobj);
}

int blk_mq_register_hctx(struct blk_mq_hw_ctx *hctx)
{
    struct request_queue *q = hctx->queue;
    struct blk_mq_ctx *ctx;
    int i, j, ret;
    if (!hctx->nr_ctx)
        return 0;
    ret = kobject_add(&hctx->kobj, q->mq_kobj, "%u", hctx->queue_num);
    if (ret)
        return ret;
    hctx_for_each_ctx(hctx, ctx, i) {
        ret = kobject_add(&ctx->kobj, &hctx->kobj, "cpu%u", ctx->cpu);
        if (ret)
            goto out;
    }
    return 0;
out:
    hctx_for_each_ctx(hctx, ctx, j) {
        if (j < i)
            kobject_del(&ctx->kobj);
    }
    kobject_del(&hctx->kobj);
    return ret;
}

} // namespace

void blk_mq_hctx_kobj_init(struct blk_mq_hw_ctx *hctx) { kobject_init(&hctx->kobj, &blk_mq_hw_ktype); }

void blk_mq_sysfs_deinit(struct request_queue *q)
{
    int cpu;
    for_each_possible_cpu(cpu) kobject_put(&per_cpu_ptr(q->queue_ctx, cpu)->kobj);
    kobject_put(q->mq_kobj);
}

void blk_mq_sysfs_init(struct request_queue *q)
{
    kobject_init(q->mq_kobj, &blk_mq_ktype);
    int cpu;
    for_each_possible_cpu(cpu) {
        struct blk_mq_ctx *ctx = per_cpu_ptr(q->queue_ctx, cpu);
        kobject_get(q->mq_kobj);
        kobject_init(&ctx->kobj, &blk_mq_ctx_ktype);
    }
}

int blk_mq_sysfs_register(struct gendisk *disk)
{
    struct request_queue *q = disk->queue;
    struct blk_mq_hw_ctx *hctx;
    unsigned long i, j;
    int ret = kobject_add(q->mq_kobj, &disk_to_dev(disk)->kobj, "mq");
    if (ret < 0)
        return ret;
    kobject_uevent(q->mq_kobj, KOBJ_ADD);
    queue_for_each_hw_ctx(q, hctx, i) {
        ret = blk_mq_register_hctx(hctx);
        if (ret)
            goto out_unreg;
    }
    q->mq_sysfs_init_done = true;
    return 0;
out_unreg:
    queue_for_each_hw_ctx(q, hctx, j) {
        if (j < i)
            blk_mq_unregister_hctx(hctx);
    }
    kobject_uevent(q->mq_kobj, KOBJ_REMOVE);
    kobject_del(q->mq_kobj);
    return ret;
}

void blk_mq_sysfs_unregister(struct gendisk *disk)
{
    struct request_queue *q = disk->queue;
    struct blk_mq_hw_ctx *hctx;
    unsigned long i;
    queue_for_each_hw_ctx(q, hctx, i) blk_mq_unregister_hctx(hctx);
    kobject_uevent(q->mq_kobj, KOBJ_REMOVE);
    kobject_del(q->mq_kobj);
    q->mq_sysfs_init_done = false;
}

void blk_mq_sysfs_unregister_hctxs(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned long i;
    guard<struct mutex> g(&q->sysfs_dir_lock);
    if (!q->mq_sysfs_init_done)
        return;
    queue_for_each_hw_ctx(q, hctx, i) blk_mq_unregister_hctx(hctx);
}

int blk_mq_sysfs_register_hctxs(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned long i;
    int ret = 0;
    guard<struct mutex> g(&q->sysfs_dir_lock);
    if (!q->mq_sysfs_init_done)
        return 0;
    queue_for_each_hw_ctx(q, hctx, i) {
        ret = blk_mq_register_hctx(hctx);
        if (ret)
            break;
    }
    return ret;
}
