#pragma once
// Shared internals of the page allocator's source files.
#include <norix/mm.h>
#include <norix/vmstat.h>

typedef unsigned int fpi_t;
#define FPI_NONE 0u
// Put the block at the tail of its free list: it is not expected to be
// reused soon (boot memory, trimmed exact allocations, isolation returns).
#define FPI_TO_TAIL 0x2u

// Allocation flags: the watermark in the low bits, then the reserve rights.
#define ALLOC_WMARK_MIN WMARK_MIN
#define ALLOC_WMARK_LOW WMARK_LOW
#define ALLOC_WMARK_HIGH WMARK_HIGH
#define ALLOC_NO_WATERMARKS 0x04
#define ALLOC_WMARK_MASK (ALLOC_NO_WATERMARKS - 1)
#define ALLOC_OOM 0x08
#define ALLOC_NON_BLOCK 0x10
#define ALLOC_MIN_RESERVE 0x20
#define ALLOC_CPUSET 0x40
#define ALLOC_CMA 0x80
#define ALLOC_NOFRAGMENT 0x100
#define ALLOC_HIGHATOMIC 0x200
#define ALLOC_KSWAPD 0x800
#define ALLOC_RESERVES (ALLOC_NON_BLOCK | ALLOC_MIN_RESERVE | ALLOC_HIGHATOMIC | ALLOC_OOM)
static_assert(ALLOC_KSWAPD == __GFP_KSWAPD_RECLAIM);

struct alloc_context {
    struct zonelist *zonelist;
    nodemask_t *nodemask;
    struct zoneref *preferred_zoneref;
    int migratetype;
    enum zone_type highest_zoneidx;
    bool spread_dirty_pages;
};

extern int fallbacks[MIGRATE_TYPES][MIGRATE_PCPTYPES - 1];
DECLARE_PER_CPU(struct per_cpu_pages, boot_pageset);
DECLARE_PER_CPU(struct per_cpu_zonestat, boot_zonestats);
DECLARE_PER_CPU(struct per_cpu_nodestat, boot_nodestats);

// The number of CPUs that take part in per-CPU list sizing and counter folding.
unsigned int mm_nr_online_cpus(void);
bool mm_cpu_online(unsigned int cpu);

static inline unsigned int order_to_pindex(int migratetype, int order)
{
    return (MIGRATE_PCPTYPES * order) + migratetype;
}
static inline int pindex_to_order(unsigned int pindex) { return pindex / MIGRATE_PCPTYPES; }

static inline int get_pageblock_migratetype(const struct page *page)
{
    return get_pfnblock_flags_mask(page, page_to_pfn(page), MIGRATETYPE_MASK);
}
static inline int get_pfnblock_migratetype(const struct page *page, unsigned long pfn)
{
    return get_pfnblock_flags_mask(page, pfn, MIGRATETYPE_MASK);
}
void set_pageblock_migratetype(struct page *page, int migratetype);
static inline int get_pcppage_migratetype(const struct page *page) { return page->index; }
static inline void set_pcppage_migratetype(struct page *page, int migratetype) { page->index = migratetype; }

static inline void set_buddy_order(struct page *page, unsigned int order)
{
    set_page_private(page, order);
    __SetPageBuddy(page);
}
static inline unsigned long __find_buddy_pfn(unsigned long page_pfn, unsigned int order)
{
    return page_pfn ^ (1UL << order);
}
// The free buddy of `page` at `order`, or null when it is not free at that order in the same zone.
static inline struct page *find_buddy_page_pfn(struct page *page, unsigned long pfn, unsigned int order,
                                               unsigned long *buddy_pfn)
{
    unsigned long __buddy_pfn = __find_buddy_pfn(pfn, order);
    struct page *buddy = page + (__buddy_pfn - pfn);

    if (buddy_pfn)
        *buddy_pfn = __buddy_pfn;
    if (PageBuddy(buddy) && buddy_order(buddy) == order && page_zonenum(buddy) == page_zonenum(page))
        return buddy;
    return nullptr;
}

void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
                     int migratetype, fpi_t fpi_flags);
void __free_pages_ok(struct page *page, unsigned int order, fpi_t fpi_flags);
// Orders up to 3 through the per-CPU lists, larger ones straight to the zone.
void free_the_page(struct page *page, unsigned int order);
void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order,
                   int migratetype, fpi_t fpi_flags);
void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp, int pindex);
void drain_pages_zone(unsigned int cpu, struct zone *zone);
void __drain_all_pages(struct zone *zone, bool force_all_cpus);
void page_alloc_cpu_dead(unsigned int cpu);
void zone_pcp_init(struct zone *zone);
void zone_set_pageset_high_and_batch(struct zone *zone, int cpu_online);
void zone_pcp_disable(struct zone *zone);
void zone_pcp_enable(struct zone *zone);
void zone_pcp_reset(struct zone *zone);

// Free-list manipulation (zone lock held).
void del_page_from_free_list(struct page *page, struct zone *zone, unsigned int order);
void move_to_free_list(struct page *page, struct zone *zone, unsigned int order, int migratetype);
struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype);
bool __rmqueue_fallback(struct zone *zone, int order, int start_migratetype, unsigned int alloc_flags);
int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype, bool only_stealable,
                           bool *can_steal);
int move_freepages_block(struct zone *zone, struct page *page, int migratetype, int *num_movable);
void reserve_highatomic_pageblock(struct page *page, struct zone *zone);
bool unreserve_highatomic_pageblock(const struct alloc_context *ac, bool force);
static inline struct page *get_page_from_free_area(struct free_area *area, int migratetype)
{
    return list_first_entry_or_null(&area->free_list[migratetype], struct page, buddy_list);
}
static inline bool free_area_empty(struct free_area *area, int migratetype)
{
    return list_empty(&area->free_list[migratetype]);
}

// Allocation.
struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, int alloc_flags,
                                    const struct alloc_context *ac);
struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, struct alloc_context *ac);
bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
                         unsigned int alloc_flags, long free_pages);
bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
                       unsigned int alloc_flags);
bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx);
bool zone_watermark_fast(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
                         unsigned int alloc_flags, gfp_t gfp_mask);
void post_alloc_hook(struct page *page, unsigned int order, gfp_t gfp_flags);
void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags, unsigned int alloc_flags);
void prep_compound_page(struct page *page, unsigned int order);
bool prepare_alloc_pages(gfp_t gfp_mask, unsigned int order, int preferred_nid, nodemask_t *nodemask,
                         struct alloc_context *ac, gfp_t *alloc_gfp, unsigned int *alloc_flags);
struct page *rmqueue_pcplist_locked(struct zone *zone, unsigned int order, int migratetype,
                                    unsigned int alloc_flags, struct per_cpu_pages *pcp, struct list_head *list);
void free_unref_page_commit(struct zone *zone, struct per_cpu_pages *pcp, struct page *page, int migratetype,
                            unsigned int order);

// Page checks (switch on/off: check_pages_enabled).
bool page_expected_state(struct page *page, unsigned long check_flags);
void free_page_is_bad_report(struct page *page);
void check_new_page_bad(struct page *page);
int free_tail_page_prepare(struct page *head_page, struct page *page);
static inline bool free_page_is_bad(struct page *page)
{
    if (likely(page_expected_state(page, PAGE_FLAGS_CHECK_AT_FREE)))
        return false;
    free_page_is_bad_report(page);
    return true;
}
static inline bool check_new_page(struct page *page)
{
    if (likely(page_expected_state(page, PAGE_FLAGS_CHECK_AT_PREP)))
        return false;
    check_new_page_bad(page);
    return true;
}
bool check_new_pages(struct page *page, unsigned int order);

// Zeroing of a block through temporary mappings.
void kernel_init_pages(struct page *page, int numpages);

void init_reserved_page(unsigned long pfn, int nid);
void __init_single_page(struct page *page, unsigned long pfn, unsigned long zone, int nid);
extern int movable_zone;

#define WARN_ON_ONCE_GFP(cond, gfp)                              \
    ({                                                           \
        bool __c = !!(cond);                                     \
        if (unlikely(__c) && !((gfp) & __GFP_NOWARN))            \
            WARN_ON_ONCE(1);                                     \
        __c;                                                     \
    })

// Write paths of the vm sysctl tunables (the sysctl files call them).
int min_free_kbytes_set(int value);
int watermark_scale_factor_set(int value);
int percpu_pagelist_high_fraction_set(int value);
void lowmem_reserve_ratio_set(const int *ratios);
int page_alloc_cpu_online(unsigned int cpu);
bool is_free_buddy_page(struct page *page);
struct page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, struct zone *zone);

// Command-line sizes of the kernel's and the movable zone's memory.
extern unsigned long required_kernelcore;
extern unsigned long required_kernelcore_percent;
extern unsigned long required_movablecore;
extern unsigned long required_movablecore_percent;
extern bool mirrored_kernelcore;

// Use counts of the persistent kmap slots (mm/highmem_pkmap.cpp): 0 free,
// 1 mapped without users, n >= 2 mapped with n - 1 users.
extern int pkmap_count[];

// Clear the LRU state of a folio leaving every list.
void __folio_clear_lru_flags(struct folio *folio);
