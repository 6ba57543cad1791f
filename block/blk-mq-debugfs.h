#pragma once
// The blk-mq debug tree below each queue's debugfs directory: one table of
// files per object (queue, hardware queue, software queue, scheduler).
#include <norix/blk-mq.h>
#include <norix/seq_file.h>

struct blk_mq_debugfs_attr {
    const char *name;
    umode_t mode;
    int (*show)(void *, struct seq_file *);
    ssize_t (*write)(void *, const char *, size_t, loff_t *);
    // Set for files that list a sequence; the object is the seq_file's private data.
    const struct seq_operations *seq_ops;
};

extern struct dentry *blk_debugfs_root;

int __blk_mq_debugfs_rq_show(struct seq_file *m, struct request *rq);
int blk_mq_debugfs_rq_show(struct seq_file *m, void *v);

void blk_mq_debugfs_register(struct request_queue *q);
void blk_mq_debugfs_register_hctx(struct request_queue *q, struct blk_mq_hw_ctx *hctx);
void blk_mq_debugfs_unregister_hctx(struct blk_mq_hw_ctx *hctx);
void blk_mq_debugfs_register_hctxs(struct request_queue *q);
void blk_mq_debugfs_unregister_hctxs(struct request_queue *q);
void blk_mq_debugfs_register_sched(struct request_queue *q);
void blk_mq_debugfs_unregister_sched(struct request_queue *q);
void blk_mq_debugfs_register_sched_hctx(struct request_queue *q, struct blk_mq_hw_ctx *hctx);
void blk_mq_debugfs_unregister_sched_hctx(struct blk_mq_hw_ctx *hctx);

// The flag lists, exposed for the host tests of their names.
int blk_flags_show(struct seq_file *m, unsigned long flags, const char *const *flag_name, int flag_name_count);
