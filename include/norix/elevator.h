#pragma once
// I/O scheduler framework: scheduler types, the per-queue instance and the
// merge hash and sector trees schedulers share.
#include <norix/blk-mq.h>
#include <norix/list.h>
#include <norix/rbtree.h>

struct blk_mq_alloc_data;
struct io_cq;
struct module;

enum elv_merge {
    ELEVATOR_NO_MERGE = 0,
    ELEVATOR_FRONT_MERGE = 1,
    ELEVATOR_BACK_MERGE = 2,
    ELEVATOR_DISCARD_MERGE = 3,
};

struct elevator_type;
struct elevator_queue;

struct elevator_mq_ops {
    int (*init_sched)(struct request_queue *, struct elevator_type *);
    void (*exit_sched)(struct elevator_queue *);
    int (*init_hctx)(struct blk_mq_hw_ctx *, unsigned int);
    void (*exit_hctx)(struct blk_mq_hw_ctx *, unsigned int);
    void (*depth_updated)(struct blk_mq_hw_ctx *);
    bool (*allow_merge)(struct request_queue *, struct request *, struct bio *);
    bool (*bio_merge)(struct request_queue *, struct bio *, unsigned int);
    int (*request_merge)(struct request_queue *q, struct request **, struct bio *);
    void (*request_merged)(struct request_queue *, struct request *, enum elv_merge);
    void (*requests_merged)(struct request_queue *, struct request *, struct request *);
    void (*limit_depth)(blk_opf_t, struct blk_mq_alloc_data *);
    void (*prepare_request)(struct request *);
    void (*finish_request)(struct request *);
    void (*insert_requests)(struct blk_mq_hw_ctx *hctx, struct list_head *list, blk_insert_t flags);
    struct request *(*dispatch_request)(struct blk_mq_hw_ctx *);
    bool (*has_work)(struct blk_mq_hw_ctx *);
    void (*completed_request)(struct request *, u64);
    void (*requeue_request)(struct request *);
    struct request *(*former_request)(struct request_queue *, struct request *);
    struct request *(*next_request)(struct request_queue *, struct request *);
    void (*init_icq)(struct io_cq *);
    void (*exit_icq)(struct io_cq *);
};

struct elv_fs_entry {
    struct attribute attr;
    ssize_t (*show)(struct elevator_queue *, char *);
    ssize_t (*store)(struct elevator_queue *, const char *, size_t);
};

#define ELV_NAME_MAX 16
// Feature bit 0: writes to sequential zones stay in order.
#define ELEVATOR_F_ZBD_SEQ_WRITE (1U << 0)

struct elevator_type {
    struct kmem_cache *icq_cache;
    struct elevator_mq_ops ops;
    size_t icq_size;
    size_t icq_align;
    struct elv_fs_entry *elevator_attrs;
    const char *elevator_name;
    const char *elevator_alias;
    unsigned int elevator_features;
    struct module *elevator_owner;
    const void *queue_debugfs_attrs;
    const void *hctx_debugfs_attrs;
    char icq_cache_name[ELV_NAME_MAX + 6];
    struct list_head list;
};

#define ELV_HASH_BITS 6

enum {
    ELEVATOR_FLAG_REGISTERED = 0,
    ELEVATOR_FLAG_DISABLE_WBT = 1,
};

struct elevator_queue {
    struct elevator_type *type;
    void *elevator_data;
    struct kobject kobj;
    struct mutex sysfs_lock;
    unsigned long flags;
    struct hlist_head hash[1 << ELV_HASH_BITS];
};

// State of one request allocation.
struct blk_mq_alloc_data {
    struct request_queue *q;
    blk_mq_req_flags_t flags;
    unsigned int shallow_depth;
    blk_opf_t cmd_flags;
    req_flags_t rq_flags;
    unsigned int nr_tags;
    struct request **cached_rq;
    struct blk_mq_ctx *ctx;
    struct blk_mq_hw_ctx *hctx;
};

[[nodiscard]] int elv_register(struct elevator_type *e);
void elv_unregister(struct elevator_type *e);
struct elevator_type *elevator_find_get(struct request_queue *q, const char *name);
struct elevator_queue *elevator_alloc(struct request_queue *q, struct elevator_type *e);
void elevator_exit(struct request_queue *q);
int elv_register_queue(struct request_queue *q, bool uevent);
void elv_unregister_queue(struct request_queue *q);
void elevator_init_mq(struct request_queue *q);
int elevator_switch(struct request_queue *q, struct elevator_type *new_e);
void elevator_disable(struct request_queue *q);
ssize_t elv_iosched_show(struct request_queue *q, char *page);
ssize_t elv_iosched_store(struct request_queue *q, const char *buf, size_t count);

enum elv_merge elv_merge(struct request_queue *q, struct request **req, struct bio *bio);
bool elv_attempt_insert_merge(struct request_queue *q, struct request *rq, struct list_head *free);
void elv_merged_request(struct request_queue *q, struct request *rq, enum elv_merge type);
void elv_merge_requests(struct request_queue *q, struct request *rq, struct request *next);
bool elv_bio_merge_ok(struct request *rq, struct bio *bio);
struct request *elv_former_request(struct request_queue *q, struct request *rq);
struct request *elv_latter_request(struct request_queue *q, struct request *rq);

void elv_rqhash_add(struct request_queue *q, struct request *rq);
void elv_rqhash_del(struct request_queue *q, struct request *rq);
void elv_rqhash_reposition(struct request_queue *q, struct request *rq);
struct request *elv_rqhash_find(struct request_queue *q, sector_t offset);
void elv_rb_add(struct rb_root *root, struct request *rq);
void elv_rb_del(struct rb_root *root, struct request *rq);
struct request *elv_rb_find(struct rb_root *root, sector_t sector);
struct request *elv_rb_former_request(struct request_queue *q, struct request *rq);
struct request *elv_rb_latter_request(struct request_queue *q, struct request *rq);

#define rb_entry_rq(node) rb_entry((node), struct request, rb_node)
#define list_entry_rq(ptr) list_entry((ptr), struct request, queuelist)
#define rq_entry_fifo(ptr) list_entry((ptr), struct request, queuelist)
#define rq_fifo_clear(rq) list_del_init(&(rq)->queuelist)
