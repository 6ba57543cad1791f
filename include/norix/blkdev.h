#pragma once
// Block devices: request queues, their limits and flags, plugging.
// The disk and block-device structures live in their own blocks below.
#include <norix/bio.h>
#include <norix/blk_types.h>
#include <norix/kobject.h>
#include <norix/mutex.h>
#include <norix/percpu-refcount.h>
#include <norix/refcount.h>
#include <norix/timer.h>
#include <norix/wait.h>
#include <norix/workqueue.h>
#include <norix/xarray.h>

struct blk_mq_ops;
struct blk_mq_ctx;
struct blk_mq_tags;
struct blk_mq_tag_set;
struct blk_flush_queue;
struct blk_queue_stats;
struct elevator_queue;
struct request;
struct rq_qos;
struct gendisk;
struct device;
struct dentry;

// ---- queue limits ----

enum blk_bounce {
    BLK_BOUNCE_NONE,
    BLK_BOUNCE_HIGH,
};

enum blk_zoned_model {
    BLK_ZONED_NONE = 0,
    BLK_ZONED_HA,
    BLK_ZONED_HM,
};

enum blk_default_limits {
    BLK_MAX_SEGMENTS = 128,
    BLK_SAFE_MAX_SECTORS = 255,
    BLK_MAX_SEGMENT_SIZE = 65536,
    BLK_SEG_BOUNDARY_MASK = 0xFFFFFFFFUL,
};

// max_sectors when the user has set none.
#define BLK_DEF_MAX_SECTORS_CAP 2560U

struct queue_limits {
    enum blk_bounce bounce;
    unsigned long seg_boundary_mask;
    unsigned long virt_boundary_mask;
    unsigned int max_hw_sectors;
    unsigned int max_dev_sectors;
    unsigned int chunk_sectors;
    unsigned int max_sectors;
    unsigned int max_user_sectors;
    unsigned int max_segment_size;
    unsigned int physical_block_size;
    unsigned int logical_block_size;
    unsigned int alignment_offset;
    unsigned int io_min;
    unsigned int io_opt;
    unsigned int max_discard_sectors;
    unsigned int max_hw_discard_sectors;
    unsigned int max_secure_erase_sectors;
    unsigned int max_write_zeroes_sectors;
    unsigned int max_zone_append_sectors;
    unsigned int discard_granularity;
    unsigned int discard_alignment;
    unsigned int zone_write_granularity;
    unsigned short max_segments;
    unsigned short max_integrity_segments;
    unsigned short max_discard_segments;
    unsigned char misaligned;
    unsigned char discard_misaligned;
    unsigned char raid_partial_stripes_expensive;
    enum blk_zoned_model zoned;
    unsigned int dma_alignment;
};

// ---- request queues ----

// Queue flag bits, named as the queue debug listing prints them.
enum {
    QUEUE_FLAG_STOPPED = 0,
    QUEUE_FLAG_DYING = 1,
    QUEUE_FLAG_NOMERGES = 3,
    QUEUE_FLAG_SAME_COMP = 4,
    QUEUE_FLAG_FAIL_IO = 5,
    QUEUE_FLAG_NONROT = 6,
    QUEUE_FLAG_IO_STAT = 7,
    QUEUE_FLAG_NOXMERGES = 9,
    QUEUE_FLAG_ADD_RANDOM = 10,
    QUEUE_FLAG_SYNCHRONOUS = 11,
    QUEUE_FLAG_SAME_FORCE = 12,
    QUEUE_FLAG_WC_PRESENT = 13,
    QUEUE_FLAG_INIT_DONE = 14,
    QUEUE_FLAG_STABLE_WRITES = 15,
    QUEUE_FLAG_POLL = 16,
    QUEUE_FLAG_WC = 17,
    QUEUE_FLAG_FUA = 18,
    QUEUE_FLAG_DAX = 19,
    QUEUE_FLAG_STATS = 20,
    QUEUE_FLAG_REGISTERED = 22,
    QUEUE_FLAG_QUIESCED = 24,
    QUEUE_FLAG_PCI_P2PDMA = 25,
    QUEUE_FLAG_ZONE_RESETALL = 26,
    QUEUE_FLAG_RQ_ALLOC_TIME = 27,
    QUEUE_FLAG_HCTX_ACTIVE = 28,
    QUEUE_FLAG_NOWAIT = 29,
    QUEUE_FLAG_SQ_SCHED = 30,
    QUEUE_FLAG_SKIP_TAGSET_QUIESCE = 31,
};

// Allocation flags of requests and of entering a queue.
typedef unsigned int blk_mq_req_flags_t;
enum : blk_mq_req_flags_t {
    BLK_MQ_REQ_NOWAIT = 1U << 0,
    BLK_MQ_REQ_RESERVED = 1U << 1,
    BLK_MQ_REQ_PM = 1U << 2,
};

enum rpm_status_queue {
    RPM_QUEUE_ACTIVE = 0,
    RPM_QUEUE_SUSPENDED = 2,
};

struct request_queue {
    struct request *last_merge;
    struct elevator_queue *elevator;
    struct percpu_ref q_usage_counter;
    struct blk_queue_stats *stats;
    struct rq_qos *rq_qos;
    struct mutex rq_qos_mutex;
    const struct blk_mq_ops *mq_ops;
    struct blk_mq_ctx *queue_ctx;
    unsigned int queue_depth;
    struct xarray hctx_table;
    unsigned int nr_hw_queues;
    void *queuedata;
    unsigned long queue_flags;
    atomic_t pm_only;
    int id;
    spinlock_t queue_lock;
    struct gendisk *disk;
    refcount_t refs;
    struct kobject *mq_kobj;
    struct device *dev;
    int rpm_status;
    unsigned long nr_requests;
    unsigned int dma_pad_mask;
    unsigned int rq_timeout;
    struct timer_list timeout;
    struct work_struct timeout_work;
    atomic_t nr_active_requests_shared_tags;
    struct blk_mq_tags *sched_shared_tags;
    struct list_head icq_list;
    unsigned long blkcg_pols;
    struct blkcg_gq *root_blkg;
    struct list_head blkg_list;
    struct mutex blkcg_mutex;
    struct queue_limits limits;
    unsigned int required_elevator_features;
    int node;
    struct blk_flush_queue *fq;
    struct list_head flush_list;
    struct list_head requeue_list;
    spinlock_t requeue_lock;
    struct delayed_work requeue_work;
    struct mutex sysfs_lock;
    struct mutex sysfs_dir_lock;
    struct list_head unused_hctx_list;
    spinlock_t unused_hctx_lock;
    int mq_freeze_depth;
    struct rcu_head callback_head;
    wait_queue_head_t mq_freeze_wq;
    struct mutex mq_freeze_lock;
    int quiesce_depth;
    struct blk_mq_tag_set *tag_set;
    struct list_head tag_set_list;
    struct dentry *debugfs_dir;
    struct dentry *sched_debugfs_dir;
    struct dentry *rqos_debugfs_dir;
    struct mutex debugfs_mutex;
    bool mq_sysfs_init_done;
};

void blk_queue_flag_set(unsigned int flag, struct request_queue *q);
void blk_queue_flag_clear(unsigned int flag, struct request_queue *q);
bool blk_queue_flag_test_and_set(unsigned int flag, struct request_queue *q);

static inline bool blk_queue_flag(const struct request_queue *q, unsigned int flag)
{
    return test_bit(flag, &q->queue_flags);
}
static inline bool queue_is_mq(const struct request_queue *q) { return q->mq_ops != nullptr; }
static inline bool blk_queue_dying(const struct request_queue *q) { return blk_queue_flag(q, QUEUE_FLAG_DYING); }
static inline bool blk_queue_quiesced(const struct request_queue *q)
{
    return blk_queue_flag(q, QUEUE_FLAG_QUIESCED);
}
static inline bool blk_queue_nomerges(const struct request_queue *q)
{
    return blk_queue_flag(q, QUEUE_FLAG_NOMERGES);
}
static inline bool blk_queue_noxmerges(const struct request_queue *q)
{
    return blk_queue_flag(q, QUEUE_FLAG_NOXMERGES);
}
static inline bool blk_queue_io_stat(const struct request_queue *q) { return blk_queue_flag(q, QUEUE_FLAG_IO_STAT); }
static inline bool blk_queue_registered(const struct request_queue *q)
{
    return blk_queue_flag(q, QUEUE_FLAG_REGISTERED);
}
static inline bool blk_queue_sq_sched(const struct request_queue *q)
{
    return blk_queue_flag(q, QUEUE_FLAG_SQ_SCHED);
}
static inline bool blk_queue_pm_only(struct request_queue *q) { return atomic_read(&q->pm_only); }

static inline unsigned int queue_logical_block_size(const struct request_queue *q)
{
    return q && q->limits.logical_block_size ? q->limits.logical_block_size : 512;
}
static inline unsigned int queue_max_sectors(const struct request_queue *q) { return q->limits.max_sectors; }
static inline unsigned int queue_max_hw_sectors(const struct request_queue *q)
{
    return q->limits.max_hw_sectors;
}
static inline unsigned short queue_max_segments(const struct request_queue *q) { return q->limits.max_segments; }
static inline unsigned int queue_max_segment_size(const struct request_queue *q)
{
    return q->limits.max_segment_size;
}
static inline unsigned long queue_segment_boundary(const struct request_queue *q)
{
    return q->limits.seg_boundary_mask;
}
static inline unsigned long queue_virt_boundary(const struct request_queue *q)
{
    return q->limits.virt_boundary_mask;
}
static inline unsigned int queue_dma_alignment(const struct request_queue *q)
{
    return q ? q->limits.dma_alignment : 511;
}

struct request_queue *blk_alloc_queue(int node_id);
bool blk_get_queue(struct request_queue *q);
void blk_put_queue(struct request_queue *q);
[[nodiscard]] int blk_queue_enter(struct request_queue *q, blk_mq_req_flags_t flags);
void blk_queue_exit(struct request_queue *q);
int bio_queue_enter(struct bio *bio);
int __bio_queue_enter(struct request_queue *q, struct bio *bio);
void blk_queue_start_drain(struct request_queue *q);
void blk_set_pm_only(struct request_queue *q);
void blk_clear_pm_only(struct request_queue *q);
void blk_sync_queue(struct request_queue *q);
void submit_bio_noacct_nocheck(struct bio *bio);
bool blk_lld_busy(struct request_queue *q);
void blk_io_schedule(void);
bool kblockd_schedule_work(struct work_struct *work);
bool kblockd_mod_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay);
extern struct workqueue_struct *kblockd_workqueue;
void blk_dev_init(void);

// Freezing and quiescing.
void blk_freeze_queue_start(struct request_queue *q);
void blk_mq_freeze_queue_wait(struct request_queue *q);
int blk_mq_freeze_queue_wait_timeout(struct request_queue *q, unsigned long timeout);
void blk_mq_freeze_queue(struct request_queue *q);
void blk_freeze_queue(struct request_queue *q);
void blk_mq_unfreeze_queue(struct request_queue *q);
void __blk_mq_unfreeze_queue(struct request_queue *q, bool force_atomic);
void blk_mq_quiesce_queue_nowait(struct request_queue *q);
void blk_mq_quiesce_queue(struct request_queue *q);
void blk_mq_unquiesce_queue(struct request_queue *q);

// Limits.
void blk_set_default_limits(struct queue_limits *lim);
void blk_set_stacking_limits(struct queue_limits *lim);
int blk_stack_limits(struct queue_limits *t, struct queue_limits *b, sector_t start);
void disk_stack_limits(struct gendisk *disk, struct block_device *bdev, sector_t offset);
void blk_queue_rq_timeout(struct request_queue *q, unsigned int timeout);
void blk_queue_bounce_limit(struct request_queue *q, enum blk_bounce limit);
void blk_queue_chunk_sectors(struct request_queue *q, unsigned int chunk_sectors);
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors);
void blk_queue_max_secure_erase_sectors(struct request_queue *q, unsigned int max_sectors);
void blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int max_write_zeroes_sectors);
void blk_queue_max_discard_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_dma_alignment(struct request_queue *q, int mask);
void blk_queue_required_elevator_features(struct request_queue *q, unsigned int features);
void blk_limits_io_opt(struct queue_limits *limits, unsigned int opt);
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors);
void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
void blk_queue_logical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_physical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_alignment_offset(struct request_queue *q, unsigned int offset);
void blk_limits_io_min(struct queue_limits *limits, unsigned int min);
void blk_queue_io_min(struct request_queue *q, unsigned int min);
void blk_queue_io_opt(struct request_queue *q, unsigned int opt);
void blk_queue_update_dma_pad(struct request_queue *q, unsigned int mask);
void blk_queue_update_dma_alignment(struct request_queue *q, int mask);
void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask);
bool blk_queue_can_use_dma_map_merging(struct request_queue *q, struct device *dev);
void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua);
void blk_set_queue_depth(struct request_queue *q, unsigned int depth);
void blk_queue_max_zone_append_sectors(struct request_queue *q, unsigned int max_zone_append_sectors);
void blk_queue_zone_write_granularity(struct request_queue *q, unsigned int size);
void disk_set_zoned(struct gendisk *disk, enum blk_zoned_model model);
void disk_update_readahead(struct gendisk *disk);
int queue_limit_alignment_offset(const struct queue_limits *lim, sector_t sector);
int queue_limit_discard_alignment(const struct queue_limits *lim, sector_t sector);
int bdev_alignment_offset(struct block_device *bdev);
int bdev_discard_alignment(struct block_device *bdev);

// Queue sysfs directory ("queue" under the disk).
[[nodiscard]] int blk_register_queue(struct gendisk *disk);
void blk_unregister_queue(struct gendisk *disk);

// ---- plugging ----

struct blk_plug {
    struct request *mq_list;
    struct request *cached_rq;
    unsigned short nr_ios;
    unsigned short rq_count;
    bool multiple_queues;
    bool has_elevator;
    struct list_head cb_list;
};

#define BLK_MAX_REQUEST_COUNT 32
#define BLK_PLUG_FLUSH_SIZE (128 * 1024)

struct blk_plug_cb;
typedef void (*blk_plug_cb_fn)(struct blk_plug_cb *, bool);
struct blk_plug_cb {
    struct list_head list;
    blk_plug_cb_fn callback;
    void *data;
};

void blk_start_plug(struct blk_plug *plug);
void blk_start_plug_nr_ios(struct blk_plug *plug, unsigned short nr_ios);
void blk_finish_plug(struct blk_plug *plug);
void __blk_flush_plug(struct blk_plug *plug, bool from_schedule);
struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size);
// Called by the scheduler before the task sleeps.
void blk_flush_plug(struct blk_plug *plug, bool async);

// ---- I/O accounting of bio-based drivers ----
unsigned long bdev_start_io_acct(struct block_device *bdev, enum req_op op, unsigned long start_time);
unsigned long bio_start_io_acct(struct bio *bio);
void bdev_end_io_acct(struct block_device *bdev, enum req_op op, unsigned int sectors, unsigned long start_time);
void bio_end_io_acct_remapped(struct bio *bio, unsigned long start_time, struct block_device *orig_bdev);

// ---- independent access ranges ----

struct blk_independent_access_range {
    struct kobject kobj;
    sector_t sector;
    sector_t nr_sectors;
};

struct blk_independent_access_ranges {
    struct kobject kobj;
    bool sysfs_registered;
    unsigned int nr_ia_ranges;
    struct blk_independent_access_range ia_range[];
};

struct blk_independent_access_ranges *disk_alloc_independent_access_ranges(struct gendisk *disk, int nr_ia_ranges);
void disk_set_independent_access_ranges(struct gendisk *disk, struct blk_independent_access_ranges *iars);

// ---- disks and block devices ----
#include <norix/genhd.h>

static inline struct request_queue *bdev_get_queue(struct block_device *bdev) { return bdev->bd_queue; }
static inline unsigned int bdev_logical_block_size(struct block_device *bdev)
{
    return queue_logical_block_size(bdev_get_queue(bdev));
}
static inline bool bdev_nonrot(struct block_device *bdev)
{
    return blk_queue_flag(bdev_get_queue(bdev), QUEUE_FLAG_NONROT);
}
static inline bool bdev_stable_writes(struct block_device *bdev)
{
    return blk_queue_flag(bdev_get_queue(bdev), QUEUE_FLAG_STABLE_WRITES);
}
static inline bool bdev_synchronous(struct block_device *bdev)
{
    return blk_queue_flag(bdev_get_queue(bdev), QUEUE_FLAG_SYNCHRONOUS);
}
static inline unsigned int bdev_max_discard_sectors(struct block_device *bdev)
{
    return bdev_get_queue(bdev)->limits.max_discard_sectors;
}
#include <norix/fs.h>
// The block size the device's page cache is read in (set_blocksize).
static inline unsigned int block_size(struct block_device *bdev) { return 1u << bdev->bd_inode->i_blkbits; }
