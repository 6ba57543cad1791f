// The internal state of blk-mq in debugfs: queue flags and lists, each
// hardware queue's flags, tags and counters, each software queue's lists,
// and the scheduler's own files. A file finds its object in the private
// data of its directory's inode.
#include "blk-mq-debugfs.h"
#include "blk-mq.h"
#include <norix/blkdev.h>
#include <norix/debugfs.h>
#include <norix/elevator.h>
#include <norix/file.h>
#include <norix/libfs.h>
#include <norix/printk.h>
#include <norix/sbitmap.h>
#include <norix/seq_file.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <norix/ctype.h>
#include <norix/uaccess.h>
#include <norix/bug.h>
#include <norix/err.h>
#include <norix/init.h>

struct dentry *blk_debugfs_root;

int blk_flags_show(struct seq_file *m, unsigned long flags, const char *const *flag_name, int flag_name_count)
{
    bool sep = false;
    for (int i = 0; i < (int)(sizeof(flags) * 8); i++) {
        if (!(flags & (1UL << i)))
            continue;
        if (sep)
            seq_puts(m, "|");
        sep = true;
        if (i < flag_name_count && flag_name[i])
            seq_puts(m, flag_name[i]);
        else
            seq_printf(m, "%d", i);
    }
    return 0;
}

// ---- the queue ----

static int queue_poll_stat_show(void *data, struct seq_file *m) { return 0; }

static void *queue_requeue_list_start(struct seq_file *m, loff_t *pos)
{
    auto *q = static_cast<struct request_queue *>(m->private_);
    spin_lock_irq(&q->requeue_lock);
    return seq_list_start(&q->requeue_list, *pos);
}

static void *queue_requeue_list_next(struct seq_file *m, void *v, loff_t *pos)
{
    auto *q = static_cast<struct request_queue *>(m->private_);
    return seq_list_next(v, &q->requeue_list, pos);
}

static void queue_requeue_list_stop(struct seq_file *m, void *v)
{
    auto *q = static_cast<struct request_queue *>(m->private_);
    spin_unlock_irq(&q->requeue_lock);
}

static const struct seq_operations queue_requeue_list_seq_ops = {
    .start = queue_requeue_list_start,
    .stop = queue_requeue_list_stop,
    .next = queue_requeue_list_next,
    .show = blk_mq_debugfs_rq_show,
};

#define QUEUE_FLAG_NAME(name) [QUEUE_FLAG_##name] = #name
static const char *const blk_queue_flag_name[] = {
    QUEUE_FLAG_NAME(STOPPED),
    QUEUE_FLAG_NAME(DYING),
    QUEUE_FLAG_NAME(NOMERGES),
    QUEUE_FLAG_NAME(SAME_COMP),
    QUEUE_FLAG_NAME(FAIL_IO),
    QUEUE_FLAG_NAME(NONROT),
    QUEUE_FLAG_NAME(IO_STAT),
    QUEUE_FLAG_NAME(NOXMERGES),
    QUEUE_FLAG_NAME(ADD_RANDOM),
    QUEUE_FLAG_NAME(SYNCHRONOUS),
    QUEUE_FLAG_NAME(SAME_FORCE),
    QUEUE_FLAG_NAME(INIT_DONE),
    QUEUE_FLAG_NAME(STABLE_WRITES),
    QUEUE_FLAG_NAME(POLL),
    QUEUE_FLAG_NAME(WC),
    QUEUE_FLAG_NAME(FUA),
    QUEUE_FLAG_NAME(DAX),
    QUEUE_FLAG_NAME(STATS),
    QUEUE_FLAG_NAME(REGISTERED),
    QUEUE_FLAG_NAME(QUIESCED),
    QUEUE_FLAG_NAME(PCI_P2PDMA),
    QUEUE_FLAG_NAME(ZONE_RESETALL),
    QUEUE_FLAG_NAME(RQ_ALLOC_TIME),
    QUEUE_FLAG_NAME(HCTX_ACTIVE),
    QUEUE_FLAG_NAME(NOWAIT),
    QUEUE_FLAG_NAME(SQ_SCHED),
    QUEUE_FLAG_NAME(SKIP_TAGSET_QUIESCE),
};
#undef QUEUE_FLAG_NAME

static int queue_pm_only_show(void *data, struct seq_file *m)
{
    auto *q = static_cast<struct request_queue *>(data);
    seq_printf(m, "%d\n", atomic_read(&q->pm_only));
    return 0;
}

static int queue_state_show(void *data, struct seq_file *m)
{
    auto *q = static_cast<struct request_queue *>(data);
    blk_flags_show(m, q->queue_flags, blk_queue_flag_name, ARRAY_SIZE(blk_queue_flag_name));
    seq_puts(m, "\n");
    return 0;
}

static ssize_t queue_state_write(void *data, const char *buf, size_t count, loff_t *ppos)
{
    auto *q = static_cast<struct request_queue *>(data);
    char opbuf[16] = {}, *op;

    // The dying queue must not be run again.
    if (blk_queue_dying(q))
        return -ENOENT;

    if (count >= sizeof(opbuf)) {
        pr_err("%s: operation too long\n", __func__);
        goto inval;
    }
    if (copy_from_user(opbuf, buf, count))
        return -EFAULT;
    op = strim(opbuf);
    if (strcmp(op, "run") == 0) {
        blk_mq_run_hw_queues(q, true);
    } else if (strcmp(op, "start") == 0) {
        blk_mq_start_stopped_hw_queues(q, true);
    } else if (strcmp(op, "kick") == 0) {
        blk_mq_kick_requeue_list(q);
    } else {
        pr_err("%s: unsupported operation '%s'\n", __func__, op);
inval:
        pr_err("%s: use 'run', 'start' or 'kick'\n", __func__);
        return -EINVAL;
    }
    return (ssize_t)count;
}

static int queue_zone_wlock_show(void *data, struct seq_file *m) { return 0; }

static const struct blk_mq_debugfs_attr blk_mq_debugfs_queue_attrs[] = {
    {"poll_stat", 0400, queue_poll_stat_show},
    {"requeue_list", 0400, nullptr, nullptr, &queue_requeue_list_seq_ops},
    {"pm_only", 0600, queue_pm_only_show, nullptr},
    {"state", 0600, queue_state_show, queue_state_write},
    {"zone_wlock", 0400, queue_zone_wlock_show, nullptr},
    {},
};

// ---- hardware queues ----

static const char *const hctx_state_name[] = {
    "STOPPED",
    "TAG_ACTIVE",
    "SCHED_RESTART",
    "INACTIVE",
};

static int hctx_state_show(void *data, struct seq_file *m)
{
    auto *hctx = static_cast<struct blk_mq_hw_ctx *>(data);
    blk_flags_show(m, hctx->state, hctx_state_name, ARRAY_SIZE(hctx_state_name));
    seq_puts(m, "\n");
    return 0;
}

static const char *const alloc_policy_name[] = {"FIFO", "RR"};

static const char *const hctx_flag_name[] = {
    "SHOULD_MERGE", "TAG_QUEUE_SHARED", "STACKING", "TAG_HCTX_SHARED", nullptr, "BLOCKING", "NO_SCHED",
};

static int hctx_flags_show(void *data, struct seq_file *m)
{
    auto *hctx = static_cast<struct blk_mq_hw_ctx *>(data);
    int alloc_policy = (int)BLK_MQ_FLAG_TO_ALLOC_POLICY(hctx->flags);

    seq_puts(m, "alloc_policy=");
    if (alloc_policy < (int)ARRAY_SIZE(alloc_policy_name) && alloc_policy_name[alloc_policy])
        seq_puts(m, alloc_policy_name[alloc_policy]);
    else
        seq_printf(m, "%d", alloc_policy);
    seq_puts(m, " ");
    // The policy bit is shown by name above, not among the flags.
    blk_flags_show(m, hctx->flags & ~(1UL << BLK_MQ_F_ALLOC_POLICY_START_BIT), hctx_flag_name,
                   ARRAY_SIZE(hctx_flag_name));
    seq_puts(m, "\n");
    return 0;
}

static const char *const cmd_flag_name[] = {
    "FAILFAST_DEV", "FAILFAST_TRANSPORT", "FAILFAST_DRIVER", "SYNC", "META",  "PRIO",      "NOMERGE",
    "IDLE",         "INTEGRITY",          "FUA",             "PREFLUSH", "RAHEAD", "BACKGROUND", "NOWAIT",
    "POLLED",       nullptr,              nullptr,           nullptr,  nullptr, "NOUNMAP",
};

static const char *const rqf_name[] = {
    nullptr,  "STARTED", nullptr,  nullptr,           "FLUSH_SEQ", "MIXED_MERGE", "MQ_INFLIGHT", "DONTPREP",
    "SCHED_TAGS", "USE_SCHED", "FAILED", "QUIET", nullptr, "IO_STAT", nullptr, "PM",
    "HASHED", "STATS", "SPECIAL_PAYLOAD", "ZONE_WRITE_LOCKED", nullptr, "TIMED_OUT", nullptr, "RESV",
};

static const char *const blk_mq_rq_state_name_array[] = {"idle", "in_flight", "complete"};

static const char *blk_mq_rq_state_name(enum mq_rq_state rq_state)
{
    if (WARN_ON_ONCE((unsigned int)rq_state >= ARRAY_SIZE(blk_mq_rq_state_name_array)))
        return "(?)";
    return blk_mq_rq_state_name_array[rq_state];
}

int __blk_mq_debugfs_rq_show(struct seq_file *m, struct request *rq)
{
    const struct blk_mq_ops *const mq_ops = rq->q->mq_ops;
    const enum req_op op = req_op(rq);
    const char *op_str = blk_op_str(op);

    seq_printf(m, "%p {.op=", static_cast<void *>(rq));
    if (strcmp(op_str, "UNKNOWN") == 0)
        seq_printf(m, "%u", (unsigned int)op);
    else
        seq_printf(m, "%s", op_str);
    seq_puts(m, ", .cmd_flags=");
    blk_flags_show(m, rq->cmd_flags >> REQ_OP_BITS, cmd_flag_name, ARRAY_SIZE(cmd_flag_name));
    seq_puts(m, ", .rq_flags=");
    blk_flags_show(m, (unsigned long)rq->rq_flags, rqf_name, ARRAY_SIZE(rqf_name));
    seq_printf(m, ", .state=%s", blk_mq_rq_state_name(blk_mq_rq_state(rq)));
    seq_printf(m, ", .tag=%d, .internal_tag=%d", rq->tag, rq->internal_tag);
    if (mq_ops->show_rq)
        mq_ops->show_rq(m, rq);
    seq_puts(m, "}\n");
    return 0;
}

int blk_mq_debugfs_rq_show(struct seq_file *m, void *v)
{
    return __blk_mq_debugfs_rq_show(m, list_entry(static_cast<struct list_head *>(v), struct request, queuelist));
}

static void *hctx_dispatch_start(struct seq_file *m, loff_t *pos)
{
    auto *hctx = static_cast<struct blk_mq_hw_ctx *>(m->private_);
    spin_lock(&hctx->lock);
    return seq_list_start(&hctx->dispatch, *pos);
}

static void *hctx_dispatch_next(struct seq_file *m, void *v, loff_t *pos)
{
    auto *hctx = static_cast<struct blk_mq_hw_ctx *>(m->private_);
    return seq_list_next(v, &hctx->dispatch, pos);
}

static void hctx_dispatch_stop(struct seq_file *m, void *v)
{
    auto *hctx = static_cast<struct blk_mq_hw_ctx *>(m->private_);
    spin_unlock(&hctx->lock);
}

static const struct seq_operations hctx_dispatch_seq_ops = {
    .start = hctx_dispatch_start,
    .stop = hctx_dispatch_stop,
    .next = hctx_dispatch_next,
    .show = blk_mq_debugfs_rq_show,
};

struct show_busy_params {
    struct seq_file *m;
    struct blk_mq_hw_ctx *hctx;
};

static bool hctx_show_busy_rq(struct request *rq, void *data)
{
    auto *params = static_cast<const struct show_busy_params *>(data);
    if (rq->mq_hctx == params->hctx)
        __blk_mq_debugfs_rq_show(params->m, rq);
    return true;
}

static int hctx_busy_show(void *data, struct seq_file *m)
{
    auto *hctx = static_cast<struct blk_mq_hw_ctx *>(data);
    struct show_busy_params params = {m, hctx};
    blk_mq_tagset_busy_iter(hctx->queue->tag_set, hctx_show_busy_rq, &params);
    return 0;
}

static const char *const hctx_types[] = {"default", "read", "poll"};

static int hctx_type_show(void *data, struct seq_file *m)
{
    auto *hctx = static_cast<struct blk_mq_hw_ctx *>(data);
    seq_printf(m, "%s\n", hctx->type < ARRAY_SIZE(hctx_types) ? hctx_types[hctx->type] : "(?)");
    return 0;
}

static int hctx_ctx_map_show(void *data, struct seq_file *m)
{
    auto *hctx = static_cast<struct blk_mq_hw_ctx *>(data);
    sbitmap_bitmap_show(&hctx->ctx_map, m);
    return 0;
}

static void blk_mq_debugfs_tags_show(struct seq_file *m, struct blk_mq_tags *tags)
{
    seq_printf(m, "nr_tags=%u\n", tags->nr_tags);
    seq_printf(m, "nr_reserved_tags=%u\n", tags->nr_reserved_tags);
    seq_printf(m, "active_queues=%d\n", (int)READ_ONCE(tags->active_queues));
    seq_puts(m, "\nbitmap_tags:\n");
    sbitmap_queue_show(&tags->bitmap_tags, m);
    if (tags->nr_reserved_tags) {
        seq_puts(m, "\nbreserved_tags:\n");
        sbitmap_queue_show(&tags->breserved_tags, m);
    }
}

// The tag files take the sysfs lock: the tags may be replaced meanwhile.
static int hctx_tags_common(struct blk_mq_hw_ctx *hctx, struct seq_file *m, bool sched, bool bitmap)
{
    struct request_queue *q = hctx->queue;
    int res = mutex_lock_interruptible(&q->sysfs_lock);
    if (res)
        return res;
    struct blk_mq_tags *tags = sched ? hctx->sched_tags : hctx->tags;
    if (tags) {
        if (bitmap)
            sbitmap_bitmap_show(&tags->bitmap_tags.sb, m);
        else
            blk_mq_debugfs_tags_show(m, tags);
    }
    mutex_unlock(&q->sysfs_lock);
    return 0;
}

static int hctx_tags_show(void *data, struct seq_file *m)
{
    return hctx_tags_common(static_cast<struct blk_mq_hw_ctx *>(data), m, false, false);
}
static int hctx_tags_bitmap_show(void *data, struct seq_file *m)
{
    return hctx_tags_common(static_cast<struct blk_mq_hw_ctx *>(data), m, false, true);
}
static int hctx_sched_tags_show(void *data, struct seq_file *m)
{
    return hctx_tags_common(static_cast<struct blk_mq_hw_ctx *>(data), m, true, false);
}
static int hctx_sched_tags_bitmap_show(void *data, struct seq_file *m)
{
    return hctx_tags_common(static_cast<struct blk_mq_hw_ctx *>(data), m, true, true);
}

static int hctx_run_show(void *data, struct seq_file *m)
{
    seq_printf(m, "%lu\n", static_cast<struct blk_mq_hw_ctx *>(data)->run);
    return 0;
}

static ssize_t hctx_run_write(void *data, const char *buf, size_t count, loff_t *ppos)
{
    static_cast<struct blk_mq_hw_ctx *>(data)->run = 0;
    return (ssize_t)count;
}

static int hctx_active_show(void *data, struct seq_file *m)
{
    seq_printf(m, "%d\n", (int)__blk_mq_active_requests(static_cast<struct blk_mq_hw_ctx *>(data)));
    return 0;
}

static int hctx_dispatch_busy_show(void *data, struct seq_file *m)
{
    seq_printf(m, "%u\n", static_cast<struct blk_mq_hw_ctx *>(data)->dispatch_busy);
    return 0;
}

static const struct blk_mq_debugfs_attr blk_mq_debugfs_hctx_attrs[] = {
    {"state", 0400, hctx_state_show},
    {"flags", 0400, hctx_flags_show},
    {"dispatch", 0400, nullptr, nullptr, &hctx_dispatch_seq_ops},
    {"busy", 0400, hctx_busy_show},
    {"ctx_map", 0400, hctx_ctx_map_show},
    {"tags", 0400, hctx_tags_show},
    {"tags_bitmap", 0400, hctx_tags_bitmap_show},
    {"sched_tags", 0400, hctx_sched_tags_show},
    {"sched_tags_bitmap", 0400, hctx_sched_tags_bitmap_show},
    {"run", 0600, hctx_run_show, hctx_run_write},
    {"active", 0400, hctx_active_show},
    {"dispatch_busy", 0400, hctx_dispatch_busy_show},
    {"type", 0400, hctx_type_show},
    {},
};

// ---- software queues: one list per hardware-queue type ----

#define CTX_RQ_SEQ_OPS(name, type)                                                        \
    static void *ctx_##name##_rq_list_start(struct seq_file *m, loff_t *pos)              \
    {                                                                                      \
        auto *ctx = static_cast<struct blk_mq_ctx *>(m->private_);                        \
        spin_lock(&ctx->lock);                                                             \
        return seq_list_start(&ctx->rq_lists[type], *pos);                                 \
    }                                                                                      \
    static void *ctx_##name##_rq_list_next(struct seq_file *m, void *v, loff_t *pos)      \
    {                                                                                      \
        auto *ctx = static_cast<struct blk_mq_ctx *>(m->private_);                        \
        return seq_list_next(v, &ctx->rq_lists[type], pos);                                \
    }                                                                                      \
    static void ctx_##name##_rq_list_stop(struct seq_file *m, void *v)                    \
    {                                                                                      \
        auto *ctx = static_cast<struct blk_mq_ctx *>(m->private_);                        \
        spin_unlock(&ctx->lock);                                                           \
    }                                                                                      \
    static const struct seq_operations ctx_##name##_rq_list_seq_ops = {                   \
        .start = ctx_##name##_rq_list_start,                                               \
        .stop = ctx_##name##_rq_list_stop,                                                 \
        .next = ctx_##name##_rq_list_next,                                                 \
        .show = blk_mq_debugfs_rq_show,                                                    \
    };

CTX_RQ_SEQ_OPS(default, HCTX_TYPE_DEFAULT)
CTX_RQ_SEQ_OPS(read, HCTX_TYPE_READ)
CTX_RQ_SEQ_OPS(poll, HCTX_TYPE_POLL)

static const struct blk_mq_debugfs_attr blk_mq_debugfs_ctx_attrs[] = {
    {"default_rq_list", 0400, nullptr, nullptr, &ctx_default_rq_list_seq_ops},
    {"read_rq_list", 0400, nullptr, nullptr, &ctx_read_rq_list_seq_ops},
    {"poll_rq_list", 0400, nullptr, nullptr, &ctx_poll_rq_list_seq_ops},
    {},
};

// ---- the shared file operations ----

static int blk_mq_debugfs_show(struct seq_file *m, void *v)
{
    auto *attr = static_cast<const struct blk_mq_debugfs_attr *>(m->private_);
    void *data = d_inode(m->file->f_path.dentry->d_parent)->i_private;
    return attr->show(data, m);
}

static ssize_t blk_mq_debugfs_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    auto *m = static_cast<struct seq_file *>(file->private_data);
    const struct blk_mq_debugfs_attr *attr = static_cast<const struct blk_mq_debugfs_attr *>(file_inode(file)->i_private);
    void *data = d_inode(file->f_path.dentry->d_parent)->i_private;

    // List files are read-only whatever their mode says.
    if (attr->seq_ops || !attr->write)
        return -EPERM;
    (void)m;
    return attr->write(data, buf, count, ppos);
}

static int blk_mq_debugfs_open(struct inode *inode, struct file *file)
{
    auto *attr = static_cast<const struct blk_mq_debugfs_attr *>(inode->i_private);
    void *data = d_inode(file->f_path.dentry->d_parent)->i_private;

    if (attr->seq_ops) {
        int ret = seq_open(file, attr->seq_ops);
        if (!ret)
            static_cast<struct seq_file *>(file->private_data)->private_ = data;
        return ret;
    }
    if (WARN_ON_ONCE(!attr->show))
        return -EPERM;
    return single_open(file, blk_mq_debugfs_show, inode->i_private);
}

static int blk_mq_debugfs_release(struct inode *inode, struct file *file)
{
    auto *attr = static_cast<const struct blk_mq_debugfs_attr *>(inode->i_private);
    if (attr->show)
        return single_release(inode, file);
    return seq_release(inode, file);
}

static const struct file_operations blk_mq_debugfs_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = blk_mq_debugfs_write,
    .open = blk_mq_debugfs_open,
    .release = blk_mq_debugfs_release,
};

static void debugfs_create_files(struct dentry *parent, void *data, const struct blk_mq_debugfs_attr *attr)
{
    if (IS_ERR_OR_NULL(parent))
        return;
    d_inode(parent)->i_private = data;
    for (; attr->name; attr++)
        (void)debugfs_create_file(attr->name, attr->mode, parent, const_cast<struct blk_mq_debugfs_attr *>(attr),
                                  &blk_mq_debugfs_fops);
}

// ---- registration ----

static const struct blk_mq_debugfs_attr *sched_queue_attrs(struct request_queue *q)
{
    return static_cast<const struct blk_mq_debugfs_attr *>(q->elevator->type->queue_debugfs_attrs);
}

static const struct blk_mq_debugfs_attr *sched_hctx_attrs(struct request_queue *q)
{
    return static_cast<const struct blk_mq_debugfs_attr *>(q->elevator->type->hctx_debugfs_attrs);
}

void blk_mq_debugfs_register(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned long i;

    if (!q->debugfs_dir)
        return;
    debugfs_create_files(q->debugfs_dir, q, blk_mq_debugfs_queue_attrs);

    // The scheduler may have been set before the queue had a directory.
    if (q->elevator && !q->sched_debugfs_dir)
        blk_mq_debugfs_register_sched(q);

    queue_for_each_hw_ctx(q, hctx, i) {
        if (!hctx->debugfs_dir)
            blk_mq_debugfs_register_hctx(q, hctx);
        if (q->elevator && !hctx->sched_debugfs_dir)
            blk_mq_debugfs_register_sched_hctx(q, hctx);
    }
}

static void blk_mq_debugfs_register_ctx(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
    char name[20];
    snprintf(name, sizeof(name), "cpu%u", ctx->cpu);
    struct dentry *ctx_dir = debugfs_create_dir(name, hctx->debugfs_dir);
    debugfs_create_files(ctx_dir, ctx, blk_mq_debugfs_ctx_attrs);
}

void blk_mq_debugfs_register_hctx(struct request_queue *q, struct blk_mq_hw_ctx *hctx)
{
    struct blk_mq_ctx *ctx;
    char name[20];
    unsigned int i;

    if (!q->debugfs_dir)
        return;
    snprintf(name, sizeof(name), "hctx%u", hctx->queue_num);
    hctx->debugfs_dir = debugfs_create_dir(name, q->debugfs_dir);
    if (IS_ERR(hctx->debugfs_dir)) {
        hctx->debugfs_dir = nullptr;
        return;
    }
    debugfs_create_files(hctx->debugfs_dir, hctx, blk_mq_debugfs_hctx_attrs);
    hctx_for_each_ctx(hctx, ctx, i) blk_mq_debugfs_register_ctx(hctx, ctx);
}

void blk_mq_debugfs_unregister_hctx(struct blk_mq_hw_ctx *hctx)
{
    if (!hctx->queue->debugfs_dir)
        return;
    debugfs_remove(hctx->debugfs_dir);
    hctx->sched_debugfs_dir = nullptr;
    hctx->debugfs_dir = nullptr;
}

void blk_mq_debugfs_register_hctxs(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned long i;
    queue_for_each_hw_ctx(q, hctx, i) blk_mq_debugfs_register_hctx(q, hctx);
}

void blk_mq_debugfs_unregister_hctxs(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned long i;
    queue_for_each_hw_ctx(q, hctx, i) blk_mq_debugfs_unregister_hctx(hctx);
}

void blk_mq_debugfs_register_sched(struct request_queue *q)
{
    // Without a queue directory there is nowhere to put it.
    if (!q->debugfs_dir || !q->elevator || !sched_queue_attrs(q))
        return;
    q->sched_debugfs_dir = debugfs_create_dir("sched", q->debugfs_dir);
    if (IS_ERR(q->sched_debugfs_dir)) {
        q->sched_debugfs_dir = nullptr;
        return;
    }
    debugfs_create_files(q->sched_debugfs_dir, q, sched_queue_attrs(q));
}

void blk_mq_debugfs_unregister_sched(struct request_queue *q)
{
    debugfs_remove(q->sched_debugfs_dir);
    q->sched_debugfs_dir = nullptr;
}

void blk_mq_debugfs_register_sched_hctx(struct request_queue *q, struct blk_mq_hw_ctx *hctx)
{
    if (!hctx->debugfs_dir || !q->elevator || !sched_hctx_attrs(q))
        return;
    hctx->sched_debugfs_dir = debugfs_create_dir("sched", hctx->debugfs_dir);
    if (IS_ERR(hctx->sched_debugfs_dir)) {
        hctx->sched_debugfs_dir = nullptr;
        return;
    }
    debugfs_create_files(hctx->sched_debugfs_dir, hctx, sched_hctx_attrs(q));
}

void blk_mq_debugfs_unregister_sched_hctx(struct blk_mq_hw_ctx *hctx)
{
    if (!hctx->queue->debugfs_dir)
        return;
    debugfs_remove(hctx->sched_debugfs_dir);
    hctx->sched_debugfs_dir = nullptr;
}

// Before any disk registers its queue (device level).
static int __init blk_mq_debugfs_init(void)
{
    blk_debugfs_root = debugfs_create_dir("block", nullptr);
    return 0;
}
subsys_initcall(blk_mq_debugfs_init);
