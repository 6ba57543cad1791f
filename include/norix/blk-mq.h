#pragma once
// The multi-queue request path: tag sets, hardware and software queues,
// requests and the driver interface.
#include <norix/blkdev.h>
#include <norix/sbitmap.h>
#include <norix/cpumask.h>
#include <norix/llist.h>
#include <norix/srcu.h>

struct blk_mq_tags;
struct blk_flush_queue;
struct seq_file;
struct io_cq;
struct io_comp_batch;

typedef u32 req_flags_t;

// rq_flags bits, named as the debug listing shows them.
enum {
    __RQF_STARTED = 1,
    __RQF_FLUSH_SEQ = 4,
    __RQF_MIXED_MERGE = 5,
    __RQF_MQ_INFLIGHT = 6,
    __RQF_DONTPREP = 7,
    __RQF_SCHED_TAGS = 8,
    __RQF_USE_SCHED = 9,
    __RQF_FAILED = 10,
    __RQF_QUIET = 11,
    __RQF_IO_STAT = 13,
    __RQF_PM = 15,
    __RQF_HASHED = 16,
    __RQF_STATS = 17,
    __RQF_SPECIAL_PAYLOAD = 18,
    __RQF_ZONE_WRITE_LOCKED = 19,
    __RQF_TIMED_OUT = 21,
    __RQF_RESV = 23,
};
#define RQF_STARTED (1U << __RQF_STARTED)
#define RQF_FLUSH_SEQ (1U << __RQF_FLUSH_SEQ)
#define RQF_MIXED_MERGE (1U << __RQF_MIXED_MERGE)
#define RQF_MQ_INFLIGHT (1U << __RQF_MQ_INFLIGHT)
#define RQF_DONTPREP (1U << __RQF_DONTPREP)
#define RQF_SCHED_TAGS (1U << __RQF_SCHED_TAGS)
#define RQF_USE_SCHED (1U << __RQF_USE_SCHED)
#define RQF_FAILED (1U << __RQF_FAILED)
#define RQF_QUIET (1U << __RQF_QUIET)
#define RQF_IO_STAT (1U << __RQF_IO_STAT)
#define RQF_PM (1U << __RQF_PM)
#define RQF_HASHED (1U << __RQF_HASHED)
#define RQF_STATS (1U << __RQF_STATS)
#define RQF_SPECIAL_PAYLOAD (1U << __RQF_SPECIAL_PAYLOAD)
#define RQF_ZONE_WRITE_LOCKED (1U << __RQF_ZONE_WRITE_LOCKED)
#define RQF_TIMED_OUT (1U << __RQF_TIMED_OUT)
#define RQF_RESV (1U << __RQF_RESV)
#define RQF_NOMERGE_FLAGS (RQF_STARTED | RQF_FLUSH_SEQ | RQF_SPECIAL_PAYLOAD)

enum mq_rq_state {
    MQ_RQ_IDLE = 0,
    MQ_RQ_IN_FLIGHT = 1,
    MQ_RQ_COMPLETE = 2,
};

enum rq_end_io_ret {
    RQ_END_IO_NONE,
    RQ_END_IO_FREE,
};
typedef enum rq_end_io_ret(rq_end_io_fn)(struct request *, blk_status_t);

#define BLK_MQ_NO_TAG (-1)

struct request {
    struct request_queue *q;
    struct blk_mq_ctx *mq_ctx;
    struct blk_mq_hw_ctx *mq_hctx;
    blk_opf_t cmd_flags;
    req_flags_t rq_flags;
    int tag;
    int internal_tag;
    unsigned int timeout;
    unsigned int __data_len;
    sector_t __sector;
    struct bio *bio;
    struct bio *biotail;
    union {
        struct list_head queuelist;
        struct request *rq_next;
    };
    struct block_device *part;
    u64 start_time_ns;
    u64 io_start_time_ns;
    unsigned short stats_sectors;
    unsigned short nr_phys_segments;
    unsigned short ioprio;
    enum mq_rq_state state;
    atomic_t ref;
    unsigned long deadline;
    union {
        struct hlist_node hash;
        struct llist_node ipi_list;
    };
    union {
        struct rb_node rb_node;
        struct bio_vec special_vec;
    };
    struct {
        struct io_cq *icq;
        void *priv[2];
    } elv;
    struct {
        unsigned int seq;
        rq_end_io_fn *saved_end_io;
    } flush;
    u64 fifo_time;
    rq_end_io_fn *end_io;
    void *end_io_data;
};

static inline enum req_op req_op(const struct request *rq) { return bio_op_of(rq->cmd_flags); }
static inline bool blk_rq_is_passthrough(const struct request *rq) { return blk_op_is_passthrough(rq->cmd_flags); }
static inline sector_t blk_rq_pos(const struct request *rq) { return rq->__sector; }
static inline unsigned int blk_rq_bytes(const struct request *rq) { return rq->__data_len; }
static inline unsigned int blk_rq_sectors(const struct request *rq) { return rq->__data_len >> SECTOR_SHIFT; }
static inline int rq_data_dir(const struct request *rq) { return op_is_write(rq->cmd_flags) ? 1 : 0; }
static inline unsigned short blk_rq_nr_phys_segments(const struct request *rq)
{
    return (rq->rq_flags & RQF_SPECIAL_PAYLOAD) ? 1 : rq->nr_phys_segments;
}
static inline void *blk_mq_rq_to_pdu(struct request *rq) { return rq + 1; }
static inline struct request *blk_mq_rq_from_pdu(void *pdu) { return static_cast<struct request *>(pdu) - 1; }
static inline enum mq_rq_state blk_mq_rq_state(const struct request *rq) { return READ_ONCE(rq->state); }
static inline bool blk_mq_request_started(const struct request *rq) { return blk_mq_rq_state(rq) != MQ_RQ_IDLE; }
static inline bool blk_mq_request_completed(const struct request *rq)
{
    return blk_mq_rq_state(rq) == MQ_RQ_COMPLETE;
}
unsigned int blk_rq_cur_bytes(const struct request *rq);

#define __rq_for_each_bio(_bio, rq)                                                                    \
    if ((rq->bio))                                                                                     \
        for (_bio = (rq)->bio; _bio; _bio = _bio->bi_next)

// Driver interface.
struct blk_mq_queue_data {
    struct request *rq;
    bool last;
};

enum blk_eh_timer_return {
    BLK_EH_DONE,
    BLK_EH_RESET_TIMER,
};

struct blk_mq_hw_ctx;
struct blk_mq_tag_set;
struct blk_mq_ops {
    blk_status_t (*queue_rq)(struct blk_mq_hw_ctx *, const struct blk_mq_queue_data *);
    void (*commit_rqs)(struct blk_mq_hw_ctx *);
    void (*queue_rqs)(struct request **rqlist);
    int (*get_budget)(struct request_queue *);
    void (*put_budget)(struct request_queue *, int);
    void (*set_rq_budget_token)(struct request *, int);
    int (*get_rq_budget_token)(struct request *);
    enum blk_eh_timer_return (*timeout)(struct request *);
    int (*poll)(struct blk_mq_hw_ctx *, struct io_comp_batch *);
    void (*complete)(struct request *);
    int (*init_hctx)(struct blk_mq_hw_ctx *, void *, unsigned int);
    void (*exit_hctx)(struct blk_mq_hw_ctx *, unsigned int);
    int (*init_request)(struct blk_mq_tag_set *set, struct request *, unsigned int, unsigned int);
    void (*exit_request)(struct blk_mq_tag_set *set, struct request *, unsigned int);
    void (*cleanup_rq)(struct request *);
    bool (*busy)(struct request_queue *);
    void (*map_queues)(struct blk_mq_tag_set *set);
    void (*show_rq)(struct seq_file *m, struct request *rq);
};

enum hctx_type {
    HCTX_TYPE_DEFAULT,
    HCTX_TYPE_READ,
    HCTX_TYPE_POLL,
    HCTX_MAX_TYPES,
};

enum {
    BLK_MQ_F_SHOULD_MERGE = 1 << 0,
    BLK_MQ_F_TAG_QUEUE_SHARED = 1 << 1,
    BLK_MQ_F_STACKING = 1 << 2,
    BLK_MQ_F_TAG_HCTX_SHARED = 1 << 3,
    BLK_MQ_F_BLOCKING = 1 << 5,
    BLK_MQ_F_NO_SCHED = 1 << 6,
    BLK_MQ_F_NO_SCHED_BY_DEFAULT = 1 << 7,
    BLK_MQ_F_ALLOC_POLICY_START_BIT = 8,
    BLK_MQ_F_ALLOC_POLICY_BITS = 1,
};
enum {
    BLK_TAG_ALLOC_FIFO = 0,
    BLK_TAG_ALLOC_RR = 1,
};
#define BLK_MQ_FLAG_TO_ALLOC_POLICY(flags)                                                             \
    (((flags) >> BLK_MQ_F_ALLOC_POLICY_START_BIT) & ((1 << BLK_MQ_F_ALLOC_POLICY_BITS) - 1))

enum {
    BLK_MQ_S_STOPPED = 0,
    BLK_MQ_S_TAG_ACTIVE = 1,
    BLK_MQ_S_SCHED_RESTART = 2,
    BLK_MQ_S_INACTIVE = 3,
};

enum {
    BLK_MQ_MAX_DEPTH = 10240,
    BLK_MQ_TAG_MIN = 1,
    BLK_MQ_CPU_WORK_BATCH = 8,
    BLK_MQ_UNIQUE_TAG_BITS = 16,
    BLK_MQ_UNIQUE_TAG_MASK = (1 << BLK_MQ_UNIQUE_TAG_BITS) - 1,
};
#define BLK_MQ_TAG_MAX (BLK_MQ_NO_TAG - 1)

// Insertion flags.
typedef unsigned int blk_insert_t;
#define BLK_MQ_INSERT_HEAD (1U << 0)

struct blk_mq_queue_map {
    unsigned int *mq_map;
    unsigned int nr_queues;
    unsigned int queue_offset;
};

struct blk_mq_tag_set {
    const struct blk_mq_ops *ops;
    struct blk_mq_queue_map map[HCTX_MAX_TYPES];
    unsigned int nr_maps;
    unsigned int nr_hw_queues;
    unsigned int queue_depth;
    unsigned int reserved_tags;
    unsigned int cmd_size;
    int numa_node;
    unsigned int timeout;
    unsigned int flags;
    void *driver_data;
    struct blk_mq_tags **tags;
    struct blk_mq_tags *shared_tags;
    struct mutex tag_list_lock;
    struct list_head tag_list;
    struct srcu_struct *srcu;
};

struct blk_mq_hw_ctx {
    // First, so that the hot lock and list share the allocation's first line.
    spinlock_t lock;
    struct list_head dispatch;
    unsigned long state;
    struct delayed_work run_work;
    cpumask_var_t cpumask;
    int next_cpu;
    int next_cpu_batch;
    unsigned long flags;
    void *sched_data;
    struct request_queue *queue;
    struct blk_flush_queue *fq;
    void *driver_data;
    struct sbitmap ctx_map;
    struct blk_mq_ctx *dispatch_from;
    unsigned int dispatch_busy;
    unsigned short type;
    unsigned short nr_ctx;
    struct blk_mq_ctx **ctxs;
    spinlock_t dispatch_wait_lock;
    wait_queue_entry_t dispatch_wait;
    atomic_t wait_index;
    struct blk_mq_tags *tags;
    struct blk_mq_tags *sched_tags;
    unsigned long run;
    unsigned int numa_node;
    unsigned int queue_num;
    atomic_t nr_active;
    struct hlist_node cpuhp_online;
    struct hlist_node cpuhp_dead;
    struct kobject kobj;
    struct dentry *debugfs_dir;
    struct dentry *sched_debugfs_dir;
    struct list_head hctx_list;
    // The flush request of this context's flush sequencing.
    struct request *flush_rq;
};

struct blk_mq_ctxs;
struct blk_mq_ctx {
    alignas(64) spinlock_t lock;
    struct list_head rq_lists[HCTX_MAX_TYPES];
    unsigned int cpu;
    unsigned short index_hw[HCTX_MAX_TYPES];
    struct blk_mq_hw_ctx *hctxs[HCTX_MAX_TYPES];
    struct request_queue *queue;
    struct blk_mq_ctxs *ctxs;
    struct kobject kobj;
};

struct blk_mq_ctxs {
    struct kobject kobj;
    struct blk_mq_ctx *queue_ctx;
};

// Batched completion (polling and drivers that gather completions).
struct io_comp_batch {
    struct request *req_list;
    bool need_ts;
    void (*complete)(struct io_comp_batch *);
};

// Tag sets and queues.
[[nodiscard]] int blk_mq_alloc_tag_set(struct blk_mq_tag_set *set);
[[nodiscard]] int blk_mq_alloc_sq_tag_set(struct blk_mq_tag_set *set, const struct blk_mq_ops *ops,
                                          unsigned int queue_depth, unsigned int set_flags);
void blk_mq_free_tag_set(struct blk_mq_tag_set *set);
struct request_queue *blk_mq_init_queue(struct blk_mq_tag_set *set);
[[nodiscard]] int blk_mq_init_allocated_queue(struct blk_mq_tag_set *set, struct request_queue *q);
struct gendisk *__blk_mq_alloc_disk(struct blk_mq_tag_set *set, void *queuedata, void *lkclass);
#define blk_mq_alloc_disk(set, queuedata) __blk_mq_alloc_disk(set, queuedata, nullptr)
struct gendisk *blk_mq_alloc_disk_for_queue(struct request_queue *q, void *lkclass);
void blk_mq_destroy_queue(struct request_queue *q);
void blk_mq_exit_queue(struct request_queue *q);
void blk_mq_release(struct request_queue *q);
void blk_mq_cancel_work_sync(struct request_queue *q);
void blk_mq_update_nr_hw_queues(struct blk_mq_tag_set *set, int nr_hw_queues);
void blk_mq_map_queues(struct blk_mq_queue_map *qmap);
int blk_mq_hw_queue_to_node(struct blk_mq_queue_map *qmap, unsigned int index);

// Requests.
struct request *blk_mq_alloc_request(struct request_queue *q, blk_opf_t opf, blk_mq_req_flags_t flags);
struct request *blk_mq_alloc_request_hctx(struct request_queue *q, blk_opf_t opf, blk_mq_req_flags_t flags,
                                          unsigned int hctx_idx);
void blk_mq_free_request(struct request *rq);
void blk_mq_free_requests(struct list_head *list);
void blk_rq_init(struct request_queue *q, struct request *rq);
u32 blk_mq_unique_tag(struct request *rq);
static inline u16 blk_mq_unique_tag_to_hwq(u32 unique_tag) { return unique_tag >> BLK_MQ_UNIQUE_TAG_BITS; }
static inline u16 blk_mq_unique_tag_to_tag(u32 unique_tag) { return unique_tag & BLK_MQ_UNIQUE_TAG_MASK; }
int blk_mq_rq_cpu(struct request *rq);
unsigned int blk_mq_in_flight(struct request_queue *q, struct block_device *part);
void blk_mq_in_flight_rw(struct request_queue *q, struct block_device *part, unsigned int inflight[2]);
bool blk_mq_queue_inflight(struct request_queue *q);
typedef bool(busy_tag_iter_fn)(struct request *, void *);
void blk_mq_tagset_busy_iter(struct blk_mq_tag_set *tagset, busy_tag_iter_fn *fn, void *priv);
void blk_mq_tagset_wait_completed_request(struct blk_mq_tag_set *tagset);

// Driver side of a request's life.
void blk_mq_start_request(struct request *rq);
void blk_mq_end_request(struct request *rq, blk_status_t error);
void __blk_mq_end_request(struct request *rq, blk_status_t error);
void blk_mq_end_request_batch(struct io_comp_batch *ib);
bool blk_update_request(struct request *rq, blk_status_t error, unsigned int nr_bytes);
void blk_mq_complete_request(struct request *rq);
bool blk_mq_complete_request_remote(struct request *rq);
void blk_mq_requeue_request(struct request *rq, bool kick_requeue_list);
void blk_mq_kick_requeue_list(struct request_queue *q);
void blk_mq_delay_kick_requeue_list(struct request_queue *q, unsigned long msecs);
void blk_abort_request(struct request *rq);

// Queue running.
void blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx, bool async);
void blk_mq_delay_run_hw_queue(struct blk_mq_hw_ctx *hctx, unsigned long msecs);
void blk_mq_run_hw_queues(struct request_queue *q, bool async);
void blk_mq_delay_run_hw_queues(struct request_queue *q, unsigned long msecs);
void blk_mq_stop_hw_queue(struct blk_mq_hw_ctx *hctx);
void blk_mq_stop_hw_queues(struct request_queue *q);
void blk_mq_start_hw_queue(struct blk_mq_hw_ctx *hctx);
void blk_mq_start_hw_queues(struct request_queue *q);
void blk_mq_start_stopped_hw_queue(struct blk_mq_hw_ctx *hctx, bool async);
void blk_mq_start_stopped_hw_queues(struct request_queue *q, bool async);
void blk_mq_quiesce_tagset(struct blk_mq_tag_set *set);
void blk_mq_unquiesce_tagset(struct blk_mq_tag_set *set);
void blk_mq_wait_quiesce_done(struct blk_mq_tag_set *set);

// Scatter-gather mapping of a request.
struct scatterlist;
int __blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist,
                    struct scatterlist **last_sg);
static inline int blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist)
{
    struct scatterlist *last_sg = nullptr;
    return __blk_rq_map_sg(q, rq, sglist, &last_sg);
}

#define queue_for_each_hw_ctx(q, hctx, i)                                                              \
    for ((i) = 0, (hctx) = static_cast<struct blk_mq_hw_ctx *>(xa_find(&(q)->hctx_table, &(i), ULONG_MAX, XA_PRESENT)); \
         (hctx);                                                                                       \
         (hctx) = static_cast<struct blk_mq_hw_ctx *>(xa_find_after(&(q)->hctx_table, &(i), ULONG_MAX, XA_PRESENT)))
#define hctx_for_each_ctx(hctx, ctx, i)                                                                \
    for ((i) = 0; (i) < (hctx)->nr_ctx && ({ ctx = (hctx)->ctxs[(i)]; 1; }); (i)++)

// Passthrough requests: execution, polling, cloning (block/blk-mq-exec.cpp)
// and data mapping (block/blk-map.cpp).
#define BLK_POLL_NOSPIN (1 << 0)
struct io_comp_batch;
struct bio_list;
struct bio_set;
struct iov_iter;
struct sg_iovec;
blk_status_t blk_execute_rq(struct request *rq, bool at_head);
void blk_execute_rq_nowait(struct request *rq, bool at_head);
enum rq_end_io_ret blk_end_sync_rq(struct request *rq, blk_status_t ret);
bool blk_rq_is_poll(struct request *rq);
int blk_mq_poll(struct request_queue *q, blk_qc_t cookie, struct io_comp_batch *iob, unsigned int flags);
int blk_rq_poll(struct request *rq, struct io_comp_batch *iob, unsigned int poll_flags);
int blk_hctx_poll(struct request_queue *q, struct blk_mq_hw_ctx *hctx, struct io_comp_batch *iob,
                  unsigned int flags);
int blk_rq_prep_clone(struct request *rq, struct request *rq_src, struct bio_set *bs, gfp_t gfp_mask,
                      int (*bio_ctr)(struct bio *, struct bio *, void *), void *data);
void blk_rq_unprep_clone(struct request *rq);
blk_status_t blk_insert_cloned_request(struct request *rq);
void blk_steal_bios(struct bio_list *list, struct request *rq);

// The caller's own pages to copy a user transfer through.
struct rq_map_data {
    struct page **pages;
    unsigned long offset;
    unsigned short page_order;
    unsigned short nr_entries;
    bool null_mapped;
    bool from_user;
};
int blk_rq_append_bio(struct request *rq, struct bio *bio);
int blk_rq_map_user_iov(struct request_queue *q, struct request *rq, struct rq_map_data *map_data,
                        const struct iov_iter *iter, gfp_t gfp_mask);
int blk_rq_map_user(struct request_queue *q, struct request *rq, struct rq_map_data *map_data, void *ubuf,
                    unsigned long len, gfp_t gfp_mask);
int blk_rq_unmap_user(struct bio *bio);
int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len, gfp_t gfp_mask);
int blk_rq_map_user_io(struct request *req, struct rq_map_data *map_data, void *ubuf, unsigned long buf_len,
                       gfp_t gfp_mask, bool vec, int iov_count, bool check_iter_count, int rw);
