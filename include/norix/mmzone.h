#pragma once
// The memory node, its zones, their buddy free areas and per-CPU page lists.
#include <norix/types.h>
#include <norix/kernel.h>
#include <norix/list.h>
#include <norix/spinlock.h>
#include <norix/atomic.h>
#include <norix/pageblock-flags.h>
#include <norix/page-flags.h>
#include <asm/page.h>

#ifndef NUMA_NO_NODE
#define NUMA_NO_NODE (-1)
#endif

#define MAX_ORDER 12
#define NR_PAGE_ORDERS (MAX_ORDER + 1)
#define MAX_ORDER_NR_PAGES (1UL << MAX_ORDER)
#define PAGE_ALLOC_COSTLY_ORDER 3

enum migratetype {
    MIGRATE_UNMOVABLE,
    MIGRATE_MOVABLE,
    MIGRATE_RECLAIMABLE,
    MIGRATE_PCPTYPES,
    MIGRATE_HIGHATOMIC = MIGRATE_PCPTYPES,
    MIGRATE_CMA,
    MIGRATE_ISOLATE,
    MIGRATE_TYPES
};
#define MIGRATETYPE_MASK ((1UL << (PB_migrate_end + 1)) - 1)

extern const char *const migratetype_names[MIGRATE_TYPES];
extern int page_group_by_mobility_disabled;

static inline bool is_migrate_movable(int mt) { return mt == MIGRATE_MOVABLE || mt == MIGRATE_CMA; }
#define is_migrate_cma(mt) ((mt) == MIGRATE_CMA)
#define is_migrate_isolate(mt) ((mt) == MIGRATE_ISOLATE)
#define is_migrate_highatomic(mt) ((mt) == MIGRATE_HIGHATOMIC)

enum zone_type {
    ZONE_NORMAL,
    ZONE_HIGHMEM,
    ZONE_MOVABLE,
    __MAX_NR_ZONES
};
#define MAX_NR_ZONES __MAX_NR_ZONES
extern const char *const zone_names[MAX_NR_ZONES];

// Zone index in the top two bits of page->flags.
#define ZONES_WIDTH 2
#define ZONES_PGSHIFT 30
#define ZONES_MASK ((1UL << ZONES_WIDTH) - 1)

enum zone_stat_item {
    NR_FREE_PAGES,
    NR_ZONE_LRU_BASE,
    NR_ZONE_INACTIVE_ANON = NR_ZONE_LRU_BASE,
    NR_ZONE_ACTIVE_ANON,
    NR_ZONE_INACTIVE_FILE,
    NR_ZONE_ACTIVE_FILE,
    NR_ZONE_UNEVICTABLE,
    NR_ZONE_WRITE_PENDING,
    NR_MLOCK,
    NR_BOUNCE,
    NR_FREE_CMA_PAGES,
    NR_VM_ZONE_STAT_ITEMS
};

enum node_stat_item {
    NR_LRU_BASE,
    NR_INACTIVE_ANON = NR_LRU_BASE,
    NR_ACTIVE_ANON,
    NR_INACTIVE_FILE,
    NR_ACTIVE_FILE,
    NR_UNEVICTABLE,
    NR_SLAB_RECLAIMABLE_B,
    NR_SLAB_UNRECLAIMABLE_B,
    NR_ISOLATED_ANON,
    NR_ISOLATED_FILE,
    WORKINGSET_NODES,
    WORKINGSET_REFAULT_BASE,
    WORKINGSET_REFAULT_ANON = WORKINGSET_REFAULT_BASE,
    WORKINGSET_REFAULT_FILE,
    WORKINGSET_ACTIVATE_BASE,
    WORKINGSET_ACTIVATE_ANON = WORKINGSET_ACTIVATE_BASE,
    WORKINGSET_ACTIVATE_FILE,
    WORKINGSET_RESTORE_BASE,
    WORKINGSET_RESTORE_ANON = WORKINGSET_RESTORE_BASE,
    WORKINGSET_RESTORE_FILE,
    WORKINGSET_NODERECLAIM,
    NR_ANON_MAPPED,
    NR_FILE_MAPPED,
    NR_FILE_PAGES,
    NR_FILE_DIRTY,
    NR_WRITEBACK,
    NR_WRITEBACK_TEMP,
    NR_SHMEM,
    NR_SHMEM_THPS,
    NR_SHMEM_PMDMAPPED,
    NR_FILE_THPS,
    NR_FILE_PMDMAPPED,
    NR_ANON_THPS,
    NR_VMSCAN_WRITE,
    NR_VMSCAN_IMMEDIATE,
    NR_DIRTIED,
    NR_WRITTEN,
    NR_THROTTLED_WRITTEN,
    NR_KERNEL_MISC_RECLAIMABLE,
    NR_FOLL_PIN_ACQUIRED,
    NR_FOLL_PIN_RELEASED,
    NR_KERNEL_STACK_KB,
    NR_PAGETABLE,
    NR_SECONDARY_PAGETABLE,
    NR_SWAPCACHE,
    NR_VM_NODE_STAT_ITEMS
};
static_assert(NR_VM_NODE_STAT_ITEMS == 41);

enum zone_watermarks {
    WMARK_MIN,
    WMARK_LOW,
    WMARK_HIGH,
    WMARK_PROMO,
    NR_WMARK
};

enum zone_flags {
    ZONE_BOOSTED_WATERMARK,
    ZONE_RECLAIM_ACTIVE,
};

#define NR_PCP_LISTS (MIGRATE_PCPTYPES * (PAGE_ALLOC_COSTLY_ORDER + 1))

struct free_area {
    struct list_head free_list[MIGRATE_TYPES];
    unsigned long nr_free;
};

struct per_cpu_pages {
    spinlock_t lock;
    int count;          // base pages on all lists
    int high;           // at this count pages go back to the zone
    int batch;          // pages moved to or from the zone at a time
    short free_factor;  // batch doubling for runs of frees
    struct list_head lists[NR_PCP_LISTS];
} __aligned(64);

struct per_cpu_zonestat {
    s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
    s8 stat_threshold;
};

struct per_cpu_nodestat {
    s8 stat_threshold;
    s8 vm_node_stat_diff[NR_VM_NODE_STAT_ITEMS];
};

struct pglist_data;

#define CACHELINE_PADDING(name) struct {} name __aligned(64)

struct zone {
    unsigned long _watermark[NR_WMARK];
    unsigned long watermark_boost;
    unsigned long nr_reserved_highatomic;
    long lowmem_reserve[MAX_NR_ZONES];
    struct pglist_data *zone_pgdat;
    struct per_cpu_pages *per_cpu_pageset;      // per-CPU pointer
    struct per_cpu_zonestat *per_cpu_zonestats; // per-CPU pointer
    int pageset_high;
    int pageset_batch;
    unsigned long *pageblock_flags;
    unsigned long zone_start_pfn;
    atomic_long_t managed_pages;
    unsigned long spanned_pages;
    unsigned long present_pages;
    unsigned long cma_pages;
    const char *name;
    unsigned long nr_isolate_pageblock;
    int initialized;

    CACHELINE_PADDING(_pad1_);
    struct free_area free_area[NR_PAGE_ORDERS];
    unsigned long flags;
    spinlock_t lock;

    CACHELINE_PADDING(_pad2_);
    unsigned long percpu_drift_mark;
    unsigned long compact_cached_free_pfn;
    unsigned long compact_cached_migrate_pfn[2];
    unsigned long compact_init_migrate_pfn;
    unsigned long compact_init_free_pfn;
    unsigned int compact_considered;
    unsigned int compact_defer_shift;
    int compact_order_failed;
    bool compact_blockskip_flush;
    bool contiguous;

    CACHELINE_PADDING(_pad3_);
    atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
} __aligned(64);

enum {
    ZONELIST_FALLBACK,
    MAX_ZONELISTS
};

struct zoneref {
    struct zone *zone;
    int zone_idx;
};

struct zonelist {
    struct zoneref _zonerefs[MAX_NR_ZONES + 1];
};

enum lru_list {
    LRU_INACTIVE_ANON,
    LRU_ACTIVE_ANON,
    LRU_INACTIVE_FILE,
    LRU_ACTIVE_FILE,
    LRU_UNEVICTABLE,
    NR_LRU_LISTS
};

struct pglist_data;

// The node's LRU lists; reclaim owns their use.
struct lruvec {
    struct list_head lists[NR_LRU_LISTS];
    spinlock_t lru_lock;
    unsigned long anon_cost; // decaying cost of reclaiming each type
    unsigned long file_cost;
    atomic_long_t nonresident_age;
    unsigned long refaults[2];
    unsigned long flags;
    struct pglist_data *pgdat;
};

// Node flags set by kswapd while it finds the node's writeback lagging.
enum pgdat_flags {
    PGDAT_DIRTY,
    PGDAT_WRITEBACK,
    PGDAT_RECLAIM_LOCKED,
};

typedef struct pglist_data {
    struct zone node_zones[MAX_NR_ZONES];
    struct zonelist node_zonelists[MAX_ZONELISTS];
    int nr_zones;
    struct page *node_mem_map;
    unsigned long node_start_pfn;
    unsigned long node_present_pages;
    unsigned long node_spanned_pages;
    int node_id;
    // Reclaim and compaction state (wait queues, threads) joins here when
    // those subsystems exist.
    int kswapd_order;
    enum zone_type kswapd_highest_zoneidx;
    int kswapd_failures;
    int kcompactd_max_order;
    enum zone_type kcompactd_highest_zoneidx;
    unsigned long totalreserve_pages;

    CACHELINE_PADDING(_pad1_);
    struct lruvec __lruvec;
    unsigned long flags;

    CACHELINE_PADDING(_pad2_);
    struct per_cpu_nodestat *per_cpu_nodestats; // per-CPU pointer
    atomic_long_t vm_stat[NR_VM_NODE_STAT_ITEMS];
} pg_data_t;

extern struct pglist_data contig_page_data;
#define NODE_DATA(nid) (&contig_page_data)
#define numa_node_id() 0
#define first_online_node 0
#define node_online(nid) ((nid) == 0)

static inline struct pglist_data *first_online_pgdat(void) { return &contig_page_data; }
static inline struct pglist_data *next_online_pgdat(struct pglist_data *pgdat) { return nullptr; }
struct zone *next_zone(struct zone *zone);

#define for_each_online_pgdat(pgdat) for (pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
#define for_each_zone(zone) for (zone = (first_online_pgdat())->node_zones; zone; zone = next_zone(zone))
#define for_each_populated_zone(zone)                                  \
    for (zone = (first_online_pgdat())->node_zones; zone; zone = next_zone(zone)) \
        if (!populated_zone(zone))                                     \
            ; /* do nothing */                                         \
        else

#define zone_idx(zone) ((zone) - (zone)->zone_pgdat->node_zones)
static inline int zone_to_nid(const struct zone *zone) { return 0; }
static inline bool populated_zone(const struct zone *zone) { return zone->present_pages; }
static inline bool managed_zone(struct zone *zone) { return atomic_long_read(&zone->managed_pages); }
static inline unsigned long zone_managed_pages(struct zone *zone) { return (unsigned long)atomic_long_read(&zone->managed_pages); }
static inline unsigned long zone_end_pfn(const struct zone *zone) { return zone->zone_start_pfn + zone->spanned_pages; }
static inline bool zone_spans_pfn(const struct zone *zone, unsigned long pfn)
{
    return zone->zone_start_pfn <= pfn && pfn < zone_end_pfn(zone);
}
static inline bool zone_is_empty(const struct zone *zone) { return zone->spanned_pages == 0; }
static inline bool zone_is_initialized(const struct zone *zone) { return zone->initialized; }
extern int movable_zone;
static inline bool is_highmem_idx(enum zone_type idx)
{
    return idx == ZONE_HIGHMEM || (idx == ZONE_MOVABLE && movable_zone == ZONE_HIGHMEM);
}
static inline bool is_highmem(struct zone *zone) { return is_highmem_idx((enum zone_type)zone_idx(zone)); }

static inline unsigned long wmark_pages(const struct zone *z, enum zone_watermarks w)
{
    return z->_watermark[w] + z->watermark_boost;
}
static inline unsigned long min_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_MIN); }
static inline unsigned long low_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_LOW); }
static inline unsigned long high_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_HIGH); }

static inline struct zone *zonelist_zone(struct zoneref *zoneref) { return zoneref->zone; }
static inline int zonelist_zone_idx(struct zoneref *zoneref) { return zoneref->zone_idx; }
struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx, void *nodes);
static inline struct zoneref *next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx, void *nodes)
{
    if (likely(zonelist_zone_idx(z) <= highest_zoneidx))
        return z;
    return __next_zones_zonelist(z, highest_zoneidx, nodes);
}
static inline struct zoneref *first_zones_zonelist(struct zonelist *zonelist, enum zone_type highest_zoneidx,
                                                   void *nodes)
{
    return next_zones_zonelist(zonelist->_zonerefs, highest_zoneidx, nodes);
}
#define for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nodemask)                        \
    for (z = first_zones_zonelist(zlist, highidx, nodemask), zone = zonelist_zone(z); zone;      \
         z = next_zones_zonelist(++z, highidx, nodemask), zone = zonelist_zone(z))
#define for_each_zone_zonelist(zone, z, zlist, highidx) \
    for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nullptr)

void build_all_zonelists(pg_data_t *pgdat);
void lruvec_init(struct lruvec *lruvec);
unsigned long nr_free_zone_pages(int highest_zoneidx);
unsigned long nr_free_buffer_pages(void);
void set_zone_contiguous(struct zone *zone);
void clear_zone_contiguous(struct zone *zone);
void per_cpu_pages_init(struct per_cpu_pages *pcp, struct per_cpu_zonestat *pzstats);
