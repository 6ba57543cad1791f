#pragma once
// Swap areas: the table of areas, their slot maps, clusters and extents.
#include <norix/swapops.h>
#include <norix/percpu-refcount.h>
#include <norix/plist.h>
#include <norix/rbtree.h>
#include <norix/completion.h>
#include <norix/workqueue.h>
#include <norix/spinlock.h>
#include <norix/mutex.h>
#include <norix/fs.h>
#include <norix/mm_fault.h>

struct block_device;
struct file;
struct inode;
struct writeback_control;
struct vm_fault;

// Area flags; from SWP_SCANNING up the bits count active scanners.
enum {
    SWP_USED = 0x1,
    SWP_WRITEOK = 0x2,
    SWP_DISCARDABLE = 0x4,
    SWP_DISCARDING = 0x8,
    SWP_SOLIDSTATE = 0x10,
    SWP_CONTINUED = 0x20,
    SWP_BLKDEV = 0x40,
    SWP_ACTIVATED = 0x80,
    SWP_FS_OPS = 0x100,
    SWP_AREA_DISCARD = 0x200,
    SWP_PAGE_DISCARD = 0x400,
    SWP_STABLE_WRITES = 0x800,
    SWP_SYNCHRONOUS_IO = 0x1000,
    SWP_SCANNING = 0x4000,
};

// swapon flags.
#define SWAP_FLAG_PREFER 0x8000
#define SWAP_FLAG_PRIO_MASK 0x7fff
#define SWAP_FLAG_DISCARD 0x10000
#define SWAP_FLAG_DISCARD_ONCE 0x20000
#define SWAP_FLAG_DISCARD_PAGES 0x40000
#define SWAP_FLAGS_VALID (SWAP_FLAG_PRIO_MASK | SWAP_FLAG_PREFER | SWAP_FLAG_DISCARD | SWAP_FLAG_DISCARD_ONCE | \
                          SWAP_FLAG_DISCARD_PAGES)

// The swap_map byte of a slot: a radix-63 low digit, the cache bit and
// the continuation bit.
#define SWAP_MAP_MAX 0x3e
#define SWAP_MAP_BAD 0x3f
#define SWAP_HAS_CACHE 0x40
#define SWAP_CONT_MAX 0x7f
#define COUNT_CONTINUED 0x80
#define SWAP_MAP_SHMEM 0xbf

#define SWAPFILE_CLUSTER 256
#define SWAP_BATCH 64
#define LATENCY_LIMIT 256
#define SWAP_CLUSTER_COLS 64
#define SWAP_ADDRESS_SPACE_SHIFT 14
#define SWAP_ADDRESS_SPACE_PAGES (1UL << SWAP_ADDRESS_SPACE_SHIFT)
#define SWAP_HEADER_MAX_BADPAGES 637

// __try_to_reclaim_swap flags.
#define TTRS_ANYWAY 0x1
#define TTRS_UNMAPPED 0x2
#define TTRS_FULL 0x4

// The first page of an area.
union swap_header {
    struct {
        char reserved[PAGE_SIZE - 10];
        char magic[10];
    } magic;
    struct {
        char bootbits[1024];
        u32 version;
        u32 last_page;
        u32 nr_badpages;
        unsigned char sws_uuid[16];
        unsigned char sws_volume[16];
        u32 padding[117];
        u32 badpages[1];
    } info;
};

#define CLUSTER_FLAG_FREE 1
#define CLUSTER_FLAG_NEXT_NULL 2

struct swap_cluster_info {
    spinlock_t lock;
    unsigned int data : 24;
    unsigned int flags : 8;
};

struct swap_cluster_list {
    struct swap_cluster_info head;
    struct swap_cluster_info tail;
};

struct percpu_cluster {
    struct swap_cluster_info index;
    unsigned int next;
};

struct swap_extent {
    struct rb_node rb_node;
    unsigned long start_page;
    unsigned long nr_pages;
    sector_t start_block;
};

struct swap_info_struct {
    struct percpu_ref users;
    unsigned long flags;
    signed short prio;
    struct plist_node list;
    signed char type;
    unsigned int max;
    unsigned char *swap_map;
    struct swap_cluster_info *cluster_info;
    struct swap_cluster_list free_clusters;
    unsigned int lowest_bit;
    unsigned int highest_bit;
    unsigned int pages;
    unsigned int inuse_pages;
    unsigned int cluster_next;
    unsigned int cluster_nr;
    unsigned int *cluster_next_cpu;
    struct percpu_cluster *percpu_cluster;
    struct rb_root swap_extent_root;
    struct block_device *bdev;
    struct file *swap_file;
    unsigned int old_block_size;
    struct completion comp;
    spinlock_t lock;
    spinlock_t cont_lock;
    struct work_struct discard_work;
    struct swap_cluster_list discard_clusters;
    struct plist_node avail_lists[1];
};

extern struct swap_info_struct *swap_info[MAX_SWAPFILES];
extern unsigned int nr_swapfiles;
extern spinlock_t swap_lock;
extern spinlock_t swap_avail_lock;
extern struct mutex swapon_mutex;
extern struct plist_head swap_active_head;
extern struct plist_head *swap_avail_heads;
extern int least_priority;
extern atomic_t nr_rotate_swap;
extern unsigned long swapfile_maximum_size;
extern bool swap_migration_ad_supported;

// Areas and entries.
unsigned long arch_max_swapfile_size(void);
unsigned long generic_max_swapfile_size(void);
int swapfile_init(void);
struct swap_info_struct *swp_swap_info(swp_entry_t entry);
struct swap_info_struct *page_swap_info(struct page *page);
struct swap_info_struct *_swap_info_get(swp_entry_t entry);
struct swap_info_struct *swap_info_get_cont(swp_entry_t entry, struct swap_info_struct *q);
struct swap_info_struct *get_swap_device(swp_entry_t entry);
static inline void put_swap_device(struct swap_info_struct *si) { percpu_ref_put(&si->users); }
bool has_usable_swap(void);
void si_swapinfo(unsigned long *freeswap, unsigned long *totalswap);
pgoff_t __page_file_index(struct page *page);
unsigned int read_swap_header(struct swap_info_struct *si, union swap_header *header, struct inode *inode);
int setup_swap_map_and_extents(struct swap_info_struct *si, union swap_header *header, unsigned char *swap_map,
                               unsigned long maxpages, sector_t *span);
int add_swap_extent(struct swap_info_struct *si, unsigned long start_page, unsigned long nr_pages,
                    sector_t start_block);
void destroy_swap_extents(struct swap_info_struct *si);
struct swap_extent *offset_to_swap_extent(struct swap_info_struct *si, unsigned long offset);
void setup_swap_info(struct swap_info_struct *si, int prio, unsigned char *swap_map,
                     struct swap_cluster_info *cluster_info);
void _enable_swap_info(struct swap_info_struct *si);
void del_from_avail_list(struct swap_info_struct *si);
void add_to_avail_list(struct swap_info_struct *si);
long sys_swapon(const char *specialfile, int swap_flags);
long sys_swapoff(const char *specialfile);
int try_to_unuse(unsigned int type);
void swap_proc_notify(void);

// Slot byte locking: the slot's cluster, or the area when it has none.
struct swap_cluster_info *lock_cluster(struct swap_info_struct *si, unsigned long offset);
void unlock_cluster(struct swap_cluster_info *ci);
struct swap_cluster_info *lock_cluster_or_swap_info(struct swap_info_struct *si, unsigned long offset);
void unlock_cluster_or_swap_info(struct swap_info_struct *si, struct swap_cluster_info *ci);

// Slot allocation and freeing.
int get_swap_pages(int n_goal, swp_entry_t swp_entries[]);
void swapcache_free_entries(swp_entry_t *entries, int n);
void inc_cluster_info_page(struct swap_info_struct *si, struct swap_cluster_info *cluster_info,
                           unsigned long page_nr);
void dec_cluster_info_page(struct swap_info_struct *si, struct swap_cluster_info *cluster_info,
                           unsigned long page_nr);
void swap_cluster_list_init(struct swap_cluster_list *list);
bool cluster_list_empty(struct swap_cluster_list *list);
unsigned int cluster_list_first(struct swap_cluster_list *list);
void cluster_list_add_tail(struct swap_cluster_list *list, struct swap_cluster_info *ci, unsigned int idx);
void free_cluster_list_setup(struct swap_info_struct *si, unsigned long nr_clusters);
void swap_discard_work(struct work_struct *work);
static inline bool vm_swap_full(void) { return atomic_long_read(&nr_swap_pages) * 2 < total_swap_pages; }

// Counts.
int swap_duplicate(swp_entry_t entry);
int __swap_duplicate(swp_entry_t entry, unsigned char usage);
int swapcache_prepare(swp_entry_t entry);
void swap_shmem_alloc(swp_entry_t entry);
int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask);
void swap_free(swp_entry_t entry);
void put_swap_folio(struct folio *folio, swp_entry_t entry);
void swapcache_clear(struct swap_info_struct *si, swp_entry_t entry);
bool folio_free_swap(struct folio *folio);
int __try_to_reclaim_swap(struct swap_info_struct *si, unsigned long offset, unsigned long flags);
int __swap_count(swp_entry_t entry);
int swap_swapcount(struct swap_info_struct *si, swp_entry_t entry);
int swp_swapcount(swp_entry_t entry);
bool folio_swapped(struct folio *folio);
void free_swap_continuations(struct swap_info_struct *si);

// Slot caches.
swp_entry_t folio_alloc_swap(struct folio *folio);
void free_swap_slot(swp_entry_t entry);
void enable_swap_slots_cache(void);
void disable_swap_slots_cache_lock(void);
void reenable_swap_slots_cache_unlock(void);
bool swap_slots_cache_in_use(void);

// Swap cache and readahead.
extern struct address_space *swapper_spaces[MAX_SWAPFILES];
extern bool enable_vma_readahead;
extern const struct address_space_operations swap_aops;
static inline struct address_space *swap_address_space(swp_entry_t entry)
{
    return &swapper_spaces[swp_type(entry)][swp_offset(entry) >> SWAP_ADDRESS_SPACE_SHIFT];
}
static inline pgoff_t swap_cache_index(swp_entry_t entry) { return swp_offset(entry); }
int init_swap_address_space(unsigned int type, unsigned long nr_pages);
void exit_swap_address_space(unsigned int type);
int add_to_swap_cache(struct folio *folio, swp_entry_t entry, gfp_t gfp, void **shadowp);
void __delete_from_swap_cache(struct folio *folio, swp_entry_t entry, void *shadow);
void delete_from_swap_cache(struct folio *folio);
void *get_shadow_from_swap_cache(swp_entry_t entry);
void clear_shadow_from_swap_cache(int type, unsigned long begin, unsigned long end);
struct folio *swap_cache_get_folio(swp_entry_t entry, struct vm_area_struct *vma, unsigned long addr);
struct folio *filemap_get_incore_folio(struct address_space *mapping, pgoff_t index);
struct swap_iocb;
struct page *__read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma,
                                     unsigned long addr, bool *new_page_allocated);
struct page *read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma,
                                   unsigned long addr, struct swap_iocb **plug);
struct page *swap_cluster_readahead(swp_entry_t entry, gfp_t gfp_mask, struct vm_fault *vmf);
struct page *swap_vma_readahead(swp_entry_t entry, gfp_t gfp_mask, struct vm_fault *vmf);
struct page *swapin_readahead(swp_entry_t entry, gfp_t gfp_mask, struct vm_fault *vmf);
unsigned int __swapin_nr_pages(unsigned long prev_offset, unsigned long offset, int hits, int max_pages,
                               int prev_win);
void free_swap_cache(struct page *page);
void free_page_and_swap_cache(struct page *page);
void free_pages_and_swap_cache(struct page **pages, int nr);
void show_swap_cache_info(void);

// Swap I/O.
int swap_writepage(struct page *page, struct writeback_control *wbc);
int __swap_writepage(struct page *page, struct writeback_control *wbc);
void swap_readpage(struct page *page, bool synchronous, struct swap_iocb **plug);
void __swap_read_unplug(struct swap_iocb *plug);
static inline void swap_read_unplug(struct swap_iocb *plug)
{
    if (plug)
        __swap_read_unplug(plug);
}
void swap_write_unplug(struct swap_iocb *sio);
sector_t swap_page_sector(struct page *page);
int generic_swapfile_activate(struct swap_info_struct *si, struct file *swap_file, sector_t *span);
void __end_swap_bio_write(struct folio *folio, int error, unsigned int major, unsigned int minor, sector_t sector);
void __end_swap_bio_read(struct folio *folio, int error, unsigned int major, unsigned int minor, sector_t sector);
struct bio;
void end_swap_bio_write(struct bio *bio);
void end_swap_bio_read(struct bio *bio);

// The fault that brings a page back.
vm_fault_t do_swap_page(struct vm_fault *vmf);

// A task making new anonymous memory while its block cgroup is congested
// is throttled against the disk that swap would write to first.
void __folio_throttle_swaprate(struct folio *folio, gfp_t gfp);
static inline void folio_throttle_swaprate(struct folio *folio, gfp_t gfp) { __folio_throttle_swaprate(folio, gfp); }
