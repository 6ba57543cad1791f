#pragma once
// Backing devices: what a set of inodes writes back to (a disk, or nothing
// for memory-backed files), with its readahead size, dirty-limit ratios and
// capability bits, and its writeback context: the inode lists and counters
// the flusher and the dirty accounting work on.
//
// A block driver allocates a device with bdi_alloc, registers it under a
// name ("%u:%u" of the disk's numbers, say) with bdi_register, ties it to
// its disk with bdi_set_owner, and on removal calls bdi_unregister then
// bdi_put. A registered device appears as /sys/class/bdi/<name>/.
#include <norix/types.h>
#include <norix/list.h>
#include <norix/spinlock.h>
#include <norix/mutex.h>
#include <norix/rwsem.h>
#include <norix/wait.h>
#include <norix/kref.h>
#include <norix/rbtree.h>
#include <norix/timer.h>
#include <norix/workqueue.h>
#include <norix/percpu_counter.h>
#include <norix/flex_proportions.h>
#include <norix/compiler.h>
#include <asm/page.h>

struct device;
struct inode;

// Capability bits.
#define BDI_CAP_WRITEBACK 0x1u          // takes part in writeback and dirty accounting
#define BDI_CAP_WRITEBACK_ACCT 0x2u     // pages under writeback are counted per context
#define BDI_CAP_STRICT_LIMIT 0x4u       // the context's own share is enforced strictly

// Writeback context state bits.
enum wb_state {
    WB_registered = 0,        // accepts work
    WB_writeback_running = 1, // the flusher is writing
    WB_has_dirty_io = 2,
    WB_start_all = 3,
};

// The context's per-CPU page counters.
enum wb_stat_item {
    WB_RECLAIMABLE,
    WB_WRITEBACK,
    WB_DIRTIED,
    WB_WRITTEN,
    NR_WB_STAT_ITEMS,
};

// Why writeback was started.
enum wb_reason {
    WB_REASON_BACKGROUND,
    WB_REASON_VMSCAN,
    WB_REASON_SYNC,
    WB_REASON_PERIODIC,
    WB_REASON_LAPTOP_TIMER,
    WB_REASON_FS_FREE_SPACE,
    WB_REASON_FORKER_THREAD,
    WB_REASON_FOREIGN_FLUSH,
    WB_REASON_MAX,
};

// Ratios are kept in millionths: percent times this scale.
#define BDI_RATIO_SCALE 10000u

// Initial bandwidth estimate: 100 MiB/s in pages per second.
#define INIT_BW (100 << (20 - PAGE_SHIFT))

struct backing_dev_info;

struct bdi_writeback {
    struct backing_dev_info *bdi;
    unsigned long state;
    unsigned long last_old_flush;

    struct list_head b_dirty;
    struct list_head b_io;
    struct list_head b_more_io;
    struct list_head b_dirty_time;
    spinlock_t list_lock; // the four lists and the bandwidth fields

    atomic_t writeback_inodes; // mappings of this context with folios under writeback
    struct percpu_counter stat[NR_WB_STAT_ITEMS];

    unsigned long bw_time_stamp;
    unsigned long dirtied_stamp;
    unsigned long written_stamp;
    unsigned long write_bandwidth;
    unsigned long avg_write_bandwidth;
    unsigned long dirty_ratelimit;
    unsigned long balanced_dirty_ratelimit;

    struct fprop_local_percpu completions; // share of the global domain's writeouts
    int dirty_exceeded;
    enum wb_reason start_all_reason;

    spinlock_t work_lock; // work_list, and the registered bit against queuing
    struct list_head work_list;
    struct delayed_work dwork;    // the flusher
    struct delayed_work bw_dwork; // bandwidth update

    struct list_head bdi_node; // in the device's wb_list
    struct list_head b_attached;
};

struct backing_dev_info {
    u64 id;
    struct rb_node rb_node;     // in bdi_tree, by id
    struct list_head bdi_list;  // in the global list (RCU)
    unsigned long ra_pages;     // readahead window limit
    unsigned long io_pages;     // pages in one read request
    struct kref refcnt;
    unsigned int capabilities;
    unsigned int min_ratio;     // millionths of the dirty threshold
    unsigned int max_ratio;     // millionths of the dirty threshold
    unsigned int max_prop_frac; // out of 1024
    atomic_long_t tot_write_bandwidth;
    unsigned long last_bdp_sleep;

    struct bdi_writeback wb; // the root context
    struct list_head wb_list; // all contexts, root first (RCU)

    struct mutex cgwb_release_mutex;
    struct rw_semaphore wb_switch_rwsem;
    wait_queue_head_t wb_waitq;

    struct device *dev; // the "bdi" class device while registered
    char dev_name[64];
    struct device *owner;

    struct timer_list laptop_mode_wb_timer;
};

// Memory-backed files: no writeback, no readahead.
extern struct backing_dev_info noop_backing_dev_info;
extern struct list_head bdi_list;
extern spinlock_t bdi_lock;
extern struct workqueue_struct *bdi_wq;

void noop_bdi_init(void);
struct backing_dev_info *bdi_alloc(int node_id);
int bdi_init(struct backing_dev_info *bdi);
__printf(2, 3) int bdi_register(struct backing_dev_info *bdi, const char *fmt, ...);
__printf(2, 0) int bdi_register_va(struct backing_dev_info *bdi, const char *fmt, va_list args);
void bdi_set_owner(struct backing_dev_info *bdi, struct device *owner);
void bdi_unregister(struct backing_dev_info *bdi);
void bdi_put(struct backing_dev_info *bdi);
struct backing_dev_info *bdi_get_by_id(u64 id);
const char *bdi_dev_name(struct backing_dev_info *bdi);
struct backing_dev_info *inode_to_bdi(struct inode *inode);

int wb_init(struct bdi_writeback *wb, struct backing_dev_info *bdi, gfp_t gfp);
void wb_exit(struct bdi_writeback *wb);
void wb_wakeup_delayed(struct bdi_writeback *wb);
void wb_update_bandwidth_workfn(struct work_struct *work);
void wb_workfn(struct work_struct *work);                     // the flusher
void wb_update_bandwidth(struct bdi_writeback *wb);           // dirty throttling
bool wb_over_bg_thresh(struct bdi_writeback *wb);
unsigned long wb_calc_thresh(struct bdi_writeback *wb, unsigned long thresh);
void wakeup_flusher_threads_bdi(struct backing_dev_info *bdi, enum wb_reason reason);
// Without memory cgroups every inode writes through the root context.
static inline struct bdi_writeback *inode_to_wb(struct inode *inode);

static inline bool bdi_cap_writeback(const struct backing_dev_info *bdi)
{
    return bdi->capabilities & BDI_CAP_WRITEBACK;
}

static inline void wb_stat_mod(struct bdi_writeback *wb, enum wb_stat_item item, s64 amount)
{
    percpu_counter_add_batch(&wb->stat[item], amount, 32);
}
static inline s64 wb_stat(struct bdi_writeback *wb, enum wb_stat_item item)
{
    return percpu_counter_read_positive(&wb->stat[item]);
}
static inline s64 wb_stat_sum(struct bdi_writeback *wb, enum wb_stat_item item)
{
    return percpu_counter_sum_positive(&wb->stat[item]);
}
static inline bool wb_has_dirty_io(struct bdi_writeback *wb) { return test_bit(WB_has_dirty_io, &wb->state); }

static inline struct bdi_writeback *inode_to_wb(struct inode *inode) { return &inode_to_bdi(inode)->wb; }

// Device ratio and byte settings (the /sys/class/bdi files).
extern unsigned int bdi_min_ratio;
int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio);
int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio);
int bdi_set_min_ratio_no_scale(struct backing_dev_info *bdi, unsigned int min_ratio);
int bdi_set_max_ratio_no_scale(struct backing_dev_info *bdi, unsigned int max_ratio);
int bdi_set_min_bytes(struct backing_dev_info *bdi, u64 min_bytes);
int bdi_set_max_bytes(struct backing_dev_info *bdi, u64 max_bytes);
u64 bdi_get_min_bytes(struct backing_dev_info *bdi);
u64 bdi_get_max_bytes(struct backing_dev_info *bdi);
int bdi_set_strict_limit(struct backing_dev_info *bdi, unsigned int strict_limit);

// Laptop mode: I/O completions push the device's flush timer out.
void laptop_io_completion(struct backing_dev_info *info);
void laptop_sync_completion(void);
void laptop_mode_timer_fn(struct timer_list *t);
