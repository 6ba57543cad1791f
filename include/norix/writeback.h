#pragma once
// Driving writeback of a mapping: the control record handed to a file
// system and the entry points that start and wait for writeback.
#include <norix/fs.h>
#include <norix/backing-dev.h>
#include <norix/flex_proportions.h>
#include <norix/timer.h>
#include <asm/page.h>

enum writeback_sync_modes {
    WB_SYNC_NONE = 0, // start I/O, do not wait on pages already under writeback
    WB_SYNC_ALL = 1,  // data integrity: everything in the range
};

struct writeback_control {
    long nr_to_write;
    long pages_skipped;
    loff_t range_start;
    loff_t range_end; // inclusive
    enum writeback_sync_modes sync_mode;
    unsigned for_kupdate : 1;
    unsigned for_background : 1;
    unsigned range_cyclic : 1;
    unsigned tagged_writepages : 1; // walk a snapshot of the dirty folios
    unsigned for_reclaim : 1;       // writepage called from page reclaim
    unsigned for_sync : 1;          // issued by sync or syncfs
    unsigned unpinned_fscache_wb : 1;
    struct bdi_writeback *wb;       // the context written for, or none
    // Reclaim's batch of writes to a swap file that does its own I/O
    // (mm/page_io.cpp); null: each page is written alone.
    struct swap_iocb **swap_plug;
};
// writepage asked for the folio to stay active (it unlocked nothing).
#define AOP_WRITEPAGE_ACTIVATE 0x80000
struct folio;
typedef int (*writepage_t)(struct folio *folio, struct writeback_control *wbc, void *data);
int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc, writepage_t writepage,
                      void *data);
void tag_pages_for_writeback(struct address_space *mapping, pgoff_t start, pgoff_t end);
bool folio_redirty_for_writepage(struct writeback_control *wbc, struct folio *folio);
bool noop_dirty_folio(struct address_space *mapping, struct folio *folio);
int set_page_dirty_lock(struct page *page);

// The flusher owns the inode's place on its context's lists.
#define I_FLUSH_QUEUED (1ul << 17)
#define I_PINNING_CACHE_WB (1ul << 18)

// Counts a waiter's unfinished writeback requests, plus one for the waiter.
struct wb_completion {
    atomic_t cnt;
    wait_queue_head_t *waitq;
};
#define DEFINE_WB_COMPLETION(cmpl, bdi) struct wb_completion cmpl = {ATOMIC_INIT(1), &(bdi)->wb_waitq}

// One writeback request queued on a context's flusher.
struct wb_writeback_work {
    long nr_pages; // still to write; LONG_MAX: everything
    struct super_block *sb; // only this file system, or all
    enum writeback_sync_modes sync_mode;
    unsigned tagged_writepages : 1;
    unsigned for_kupdate : 1;
    unsigned range_cyclic : 1;
    unsigned for_background : 1;
    unsigned for_sync : 1;
    unsigned auto_free : 1; // allocated by the splitter, freed when done
    enum wb_reason reason;
    struct list_head list; // on the context's work_list
    struct wb_completion *done;
};

extern const char *const wb_reason_name[WB_REASON_MAX];

// Request side of the flusher.
void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason);
void try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
void sync_inodes_sb(struct super_block *sb);
void wakeup_flusher_threads(enum wb_reason reason);
void wb_start_background_writeback(struct bdi_writeback *wb);
void wb_wakeup(struct bdi_writeback *wb);
void inode_wait_for_writeback(struct inode *inode);
void sb_mark_inode_writeback(struct inode *inode);
void sb_clear_inode_writeback(struct inode *inode);
int sync_inode_metadata(struct inode *inode, int wait);
void wb_queue_work(struct bdi_writeback *wb, struct wb_writeback_work *work);
void wb_wait_for_completion(struct wb_completion *done);
void bdi_split_work_to_wbs(struct backing_dev_info *bdi, struct wb_writeback_work *base_work, bool skip_if_busy);
long wb_split_bdi_pages(struct bdi_writeback *wb, long nr_pages);
long wb_do_writeback(struct bdi_writeback *wb);
long wb_writeback(struct bdi_writeback *wb, struct wb_writeback_work *work);
int __writeback_single_inode(struct inode *inode, struct writeback_control *wbc);
int writeback_single_inode(struct inode *inode, struct writeback_control *wbc);
// Moves the oldest inodes (dirtied up to dirtied_before, or in the future)
// from the tail of one list to another; the number moved.
int move_expired_inodes(struct list_head *delaying_queue, struct list_head *dispatch_queue,
                        unsigned long dirtied_before);
void requeue_inode(struct inode *inode, struct bdi_writeback *wb, struct writeback_control *wbc);

void inode_io_list_del(struct inode *inode);
bool inode_io_list_move_locked(struct inode *inode, struct bdi_writeback *wb, struct list_head *head);
void redirty_tail_locked(struct inode *inode, struct bdi_writeback *wb);
void requeue_io(struct inode *inode, struct bdi_writeback *wb);
void inode_cgwb_move_to_attached(struct inode *inode, struct bdi_writeback *wb);
struct bdi_writeback *locked_inode_to_wb_and_lock_list(struct inode *inode);
struct bdi_writeback *inode_to_wb_and_lock_list(struct inode *inode);
bool wb_io_lists_populated(struct bdi_writeback *wb);
void wb_io_lists_depopulated(struct bdi_writeback *wb);
void __inode_wait_for_writeback(struct inode *inode);
void inode_sleep_on_writeback(struct inode *inode);
extern int dirtytime_expire_interval;

int do_writepages(struct address_space *mapping, struct writeback_control *wbc);
int filemap_fdatawrite_wbc(struct address_space *mapping, struct writeback_control *wbc);
int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode);
int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end);
int filemap_fdatawrite(struct address_space *mapping);
int filemap_flush(struct address_space *mapping);
int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
int filemap_fdatawait_range_keep_errors(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
int filemap_fdatawait_keep_errors(struct address_space *mapping);
int file_fdatawait_range(struct file *file, loff_t start_byte, loff_t end_byte);
int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend);
int file_write_and_wait_range(struct file *file, loff_t lstart, loff_t lend);
int filemap_check_errors(struct address_space *mapping);
void __filemap_set_wb_err(struct address_space *mapping, int err);
int file_check_and_advance_wb_err(struct file *file);
void mapping_set_error(struct address_space *mapping, int error);
bool filemap_dirty_folio(struct address_space *mapping, struct folio *folio);
bool folio_clear_dirty_for_io(struct folio *folio);
bool __folio_start_writeback(struct folio *folio, bool keep_write);
void __folio_mark_dirty(struct folio *folio, struct address_space *mapping, int warn);
void __folio_cancel_dirty(struct folio *folio);
void folio_account_cleaned(struct folio *folio, struct bdi_writeback *wb);
void wb_writeout_inc(struct bdi_writeback *wb);
int folio_wait_writeback_killable(struct folio *folio);

// Dirty limits. A domain is the memory a set of writers dirties into: the
// whole system, or one memory cgroup.
struct wb_domain {
    spinlock_t lock;
    struct fprop_global completions; // writeouts, aged per period
    struct timer_list period_timer;  // ends an aging period
    unsigned long period_time;       // when the period ends; 0: aging stopped
    unsigned long dirty_limit_tstamp;
    unsigned long dirty_limit; // follows the threshold down slowly
};

// One evaluation of a domain's limits, on the caller's stack.
struct dirty_throttle_control {
    struct wb_domain *dom;
    struct dirty_throttle_control *gdtc; // the global control, for a memcg one
    struct bdi_writeback *wb;
    struct fprop_local_percpu *wb_completions;
    unsigned long avail;
    unsigned long dirty;
    unsigned long thresh;
    unsigned long bg_thresh;
    unsigned long wb_dirty;
    unsigned long wb_thresh;
    unsigned long wb_bg_thresh;
    unsigned long pos_ratio;
};

struct pglist_data;
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
extern unsigned int dirty_writeback_interval;
extern unsigned int dirty_expire_interval;
extern int vm_highmem_is_dirtyable;
extern int laptop_mode;
extern struct wb_domain global_wb_domain;

unsigned long global_dirtyable_memory(void);
void domain_dirty_limits(struct dirty_throttle_control *dtc);
void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty);
bool node_dirty_ok(struct pglist_data *pgdat);
void domain_update_dirty_limit(struct dirty_throttle_control *dtc, unsigned long now);
void writeback_set_ratelimit(void);
int wb_domain_init(struct wb_domain *dom, gfp_t gfp);
void wb_domain_exit(struct wb_domain *dom);
extern int ratelimit_pages;

// Dirty throttling.
#define BDP_ASYNC 0x0001 // return -EAGAIN where a pause would sleep
int balance_dirty_pages_ratelimited_flags(struct address_space *mapping, unsigned int flags);
int balance_dirty_pages(struct bdi_writeback *wb, unsigned long pages_dirtied, unsigned int flags);
void wb_position_ratio(struct dirty_throttle_control *dtc);
long long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty, unsigned long limit);
void __wb_calc_thresh(struct dirty_throttle_control *dtc);
void wb_update_write_bandwidth(struct bdi_writeback *wb, unsigned long elapsed, unsigned long written);
void wb_update_dirty_ratelimit(struct dirty_throttle_control *dtc, unsigned long dirtied, unsigned long elapsed);
void __wb_update_bandwidth(struct dirty_throttle_control *gdtc, struct dirty_throttle_control *mdtc,
                           bool update_ratelimit);
// The shortest pause worth sleeping and the pages it pays for.
long wb_min_pause(struct bdi_writeback *wb, long max_pause, unsigned long task_ratelimit,
                  unsigned long dirty_ratelimit, int *nr_dirtied_pause);
long wb_max_pause(struct bdi_writeback *wb, unsigned long wb_dirty);
unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh);
// A completed page of writeback: the context's share of writeouts.
void wb_domain_writeout_add(struct bdi_writeback *wb, long nr);
// Pages an exiting task dirtied and never paid for.
void dirty_throttle_task_exit(struct task_struct *tsk);
void dirty_throttle_account_dirtied(long nr);
void page_writeback_init(void);
