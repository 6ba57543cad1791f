// The buddy page allocator: the node and its zones, pageblock flags, zone
// lists, and the free side (merging buddies, per-CPU lists, draining).
#include "internal.h"
#include <norix/string.h>
#include <norix/highmem.h>
#include <norix/preempt.h>

struct pglist_data contig_page_data;
struct page *mem_map;
atomic_long_t _totalram_pages;
atomic_long_t _totalhigh_pages;
unsigned long totalreserve_pages;
unsigned long totalcma_pages;
gfp_t gfp_allowed_mask = ~0u;
int page_group_by_mobility_disabled;
bool init_on_alloc;
bool init_on_free;
bool check_pages_enabled;

const char *const zone_names[MAX_NR_ZONES] = { "Normal", "HighMem", "Movable" };
const char *const migratetype_names[MIGRATE_TYPES] = { "Unmovable", "Movable", "Reclaimable",
                                                       "HighAtomic", "CMA", "Isolate" };

// Where a request of each per-CPU type looks when its own lists are empty.
int fallbacks[MIGRATE_TYPES][MIGRATE_PCPTYPES - 1] = {
    [MIGRATE_UNMOVABLE] = { MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE },
    [MIGRATE_MOVABLE] = { MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE },
    [MIGRATE_RECLAIMABLE] = { MIGRATE_UNMOVABLE, MIGRATE_MOVABLE },
};

DEFINE_PER_CPU(struct per_cpu_pages, boot_pageset);
DEFINE_PER_CPU(struct per_cpu_zonestat, boot_zonestats);

unsigned int mm_nr_online_cpus(void) { return nr_cpu_ids; }
bool mm_cpu_online(unsigned int cpu) { return cpu < nr_cpu_ids; }

/* Pageblock flags */

static inline unsigned long pfn_to_bitidx(const struct page *page, unsigned long pfn)
{
    struct zone *zone = page_zone(page);

    pfn = pfn - pageblock_start_pfn(zone->zone_start_pfn);
    return (pfn >> pageblock_order) * NR_PAGEBLOCK_BITS;
}

// The bitmap is an array of 32-bit words whatever the width of long.
static inline u32 *pageblock_word(const struct page *page, unsigned long bitidx)
{
    return (u32 *)page_zone(page)->pageblock_flags + bitidx / 32;
}

unsigned long get_pfnblock_flags_mask(const struct page *page, unsigned long pfn, unsigned long mask)
{
    unsigned long bitidx = pfn_to_bitidx(page, pfn);
    u32 word = READ_ONCE(*pageblock_word(page, bitidx));

    return (word >> (bitidx % 32)) & mask;
}

void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn, unsigned long mask)
{
    unsigned long bitidx = pfn_to_bitidx(page, pfn);
    u32 *word = pageblock_word(page, bitidx);
    unsigned int shift = bitidx % 32;
    u32 old = READ_ONCE(*word), val;

    // Neighbouring blocks share the word: never lose their bits.
    do {
        val = (old & ~((u32)mask << shift)) | ((u32)flags << shift);
    } while (!__atomic_compare_exchange_n(word, &old, val, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
}

void set_pageblock_migratetype(struct page *page, int migratetype)
{
    if (unlikely(page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES))
        migratetype = MIGRATE_UNMOVABLE;
    set_pfnblock_flags_mask(page, (unsigned long)migratetype, page_to_pfn(page), MIGRATETYPE_MASK);
}

/* Zones and zone lists */

struct zone *next_zone(struct zone *zone)
{
    pg_data_t *pgdat = zone->zone_pgdat ? zone->zone_pgdat : &contig_page_data;

    if (zone < pgdat->node_zones + MAX_NR_ZONES - 1)
        return zone + 1;
    return nullptr;
}

struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx, void *nodes)
{
    // The terminator has index 0, so the walk always stops there.
    while (zonelist_zone_idx(z) > highest_zoneidx)
        z++;
    return z;
}

static void build_zonelists(pg_data_t *pgdat)
{
    struct zoneref *zonerefs = pgdat->node_zonelists[ZONELIST_FALLBACK]._zonerefs;
    int nr = 0;

    for (int zt = MAX_NR_ZONES - 1; zt >= 0; zt--) {
        struct zone *zone = pgdat->node_zones + zt;

        if (populated_zone(zone)) {
            zonerefs[nr].zone = zone;
            zonerefs[nr].zone_idx = zt;
            nr++;
        }
    }
    zonerefs[nr].zone = nullptr;
    zonerefs[nr].zone_idx = 0;
}

void per_cpu_pages_init(struct per_cpu_pages *pcp, struct per_cpu_zonestat *pzstats)
{
    memset(pcp, 0, sizeof(*pcp));
    memset(pzstats, 0, sizeof(*pzstats));
    spin_lock_init(&pcp->lock);
    for (int pindex = 0; pindex < NR_PCP_LISTS; pindex++)
        INIT_LIST_HEAD(&pcp->lists[pindex]);
    // Until the real lists exist every free goes straight through to the zone.
    pcp->high = 0;
    pcp->batch = 1;
    pcp->free_factor = 0;
}

static bool zonelists_built;

static void __build_all_zonelists(void *data)
{
    unsigned long flags;
    pg_data_t *self = (pg_data_t *)data;

    // Allocations from interrupts read the list: keep them out while it changes.
    local_irq_save(flags);
    if (self && self->node_id)
        build_zonelists(self);
    else
        build_zonelists(&contig_page_data);
    local_irq_restore(flags);
}

static void build_all_zonelists_init(void)
{
    __build_all_zonelists(nullptr);
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        per_cpu_pages_init(&per_cpu(boot_pageset, cpu), &per_cpu(boot_zonestats, cpu));
}

void build_all_zonelists(pg_data_t *pgdat)
{
    unsigned long vm_total_pages;

    if (!zonelists_built) {
        build_all_zonelists_init();
        zonelists_built = true;
    } else {
        __build_all_zonelists(pgdat);
    }

    vm_total_pages = nr_free_zone_pages(ZONE_MOVABLE);
    // Too little memory for every migrate type to own a pageblock.
    page_group_by_mobility_disabled = vm_total_pages < (pageblock_nr_pages * MIGRATE_TYPES);
    pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n", 1u,
            page_group_by_mobility_disabled ? "off" : "on", (long)vm_total_pages);
}

unsigned long nr_free_zone_pages(int highest_zoneidx)
{
    struct zoneref *z;
    struct zone *zone;
    unsigned long sum = 0;
    struct zonelist *zonelist = &contig_page_data.node_zonelists[ZONELIST_FALLBACK];

    for_each_zone_zonelist(zone, z, zonelist, (enum zone_type)highest_zoneidx) {
        unsigned long size = zone_managed_pages(zone);
        unsigned long high = high_wmark_pages(zone);
        if (size > high)
            sum += size - high;
    }
    return sum;
}

unsigned long nr_free_buffer_pages(void) { return nr_free_zone_pages(ZONE_NORMAL); }

void lruvec_init(struct lruvec *lruvec)
{
    memset(lruvec, 0, sizeof(*lruvec));
    spin_lock_init(&lruvec->lru_lock);
    for (int lru = 0; lru < NR_LRU_LISTS; lru++)
        INIT_LIST_HEAD(&lruvec->lists[lru]);
    // Unevictable pages are counted but never threaded on their list.
    list_del(&lruvec->lists[LRU_UNEVICTABLE]);
}

struct page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, struct zone *zone)
{
    struct page *start_page, *end_page;

    end_pfn--;
    if (!pfn_valid(end_pfn) || !pfn_valid(start_pfn))
        return nullptr;
    start_page = pfn_to_page(start_pfn);
    if (page_zone(start_page) != zone)
        return nullptr;
    end_page = pfn_to_page(end_pfn);
    if (page_zonenum(start_page) != page_zonenum(end_page))
        return nullptr;
    return start_page;
}

void set_zone_contiguous(struct zone *zone)
{
    unsigned long block_start_pfn = zone->zone_start_pfn;
    unsigned long block_end_pfn = pageblock_end_pfn(block_start_pfn);

    for (; block_start_pfn < zone_end_pfn(zone);
         block_start_pfn = block_end_pfn, block_end_pfn += pageblock_nr_pages) {
        block_end_pfn = min(block_end_pfn, zone_end_pfn(zone));
        if (!__pageblock_pfn_to_page(block_start_pfn, block_end_pfn, zone))
            return;
    }
    zone->contiguous = true;
}

void clear_zone_contiguous(struct zone *zone) { zone->contiguous = false; }

bool is_free_buddy_page(struct page *page)
{
    unsigned long pfn = page_to_pfn(page);

    for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
        struct page *head = page - (pfn & ((1UL << order) - 1));

        if (PageBuddy(head) && buddy_order(head) >= order)
            return true;
    }
    return false;
}

/* Free lists */

static inline void __add_to_free_list(struct page *page, struct zone *zone, unsigned int order, int migratetype,
                                      bool tail)
{
    struct free_area *area = &zone->free_area[order];

    if (tail)
        list_add_tail(&page->buddy_list, &area->free_list[migratetype]);
    else
        list_add(&page->buddy_list, &area->free_list[migratetype]);
    area->nr_free++;
}

void move_to_free_list(struct page *page, struct zone *zone, unsigned int order, int migratetype)
{
    list_move_tail(&page->buddy_list, &zone->free_area[order].free_list[migratetype]);
}

void del_page_from_free_list(struct page *page, struct zone *zone, unsigned int order)
{
    list_del(&page->buddy_list);
    __ClearPageBuddy(page);
    set_page_private(page, 0);
    zone->free_area[order].nr_free--;
}

// A block whose parent's buddy is free is likely to merge soon: keep it at
// the tail so that the allocator takes other blocks first.
static inline bool buddy_merge_likely(unsigned long pfn, unsigned long buddy_pfn, struct page *page,
                                      unsigned int order)
{
    unsigned long higher_page_pfn;
    struct page *higher_page;

    if (order >= MAX_ORDER - 1)
        return false;
    higher_page_pfn = buddy_pfn & pfn;
    higher_page = page + (higher_page_pfn - pfn);
    return find_buddy_page_pfn(higher_page, higher_page_pfn, order + 1, nullptr) != nullptr;
}

void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
                     int migratetype, fpi_t fpi_flags)
{
    unsigned long buddy_pfn = 0;
    unsigned long combined_pfn;
    struct page *buddy;
    bool to_tail;

    if (likely(!is_migrate_isolate(migratetype)))
        __mod_zone_freepage_state(zone, 1 << order, migratetype);

    while (order < MAX_ORDER) {
        buddy = find_buddy_page_pfn(page, pfn, order, &buddy_pfn);
        if (!buddy)
            break;
        del_page_from_free_list(buddy, zone, order);
        combined_pfn = buddy_pfn & pfn;
        page = page + (combined_pfn - pfn);
        pfn = combined_pfn;
        order++;
    }

    set_buddy_order(page, order);

    if (fpi_flags & FPI_TO_TAIL)
        to_tail = true;
    else
        to_tail = buddy_merge_likely(pfn, buddy_pfn, page, order);
    __add_to_free_list(page, zone, order, migratetype, to_tail);
}

/* Preparing pages for the free lists */

void kernel_init_pages(struct page *page, int numpages)
{
    for (int i = 0; i < numpages; i++)
        clear_highpage(page + i);
}

// Common checks and clean-up of a block about to be freed; false when the
// block must not be freed (a check failed with page checks on).
static bool free_pages_prepare(struct page *page, unsigned int order)
{
    int bad = 0;
    bool compound = PageCompound(page);

    if (unlikely(order)) {
        if (compound)
            page[1].flags &= ~PAGE_FLAGS_SECOND;
        for (int i = 1; i < (1 << order); i++) {
            if (compound)
                bad += free_tail_page_prepare(page, page + i);
            if (check_pages_enabled && free_page_is_bad(page + i)) {
                bad++;
                continue;
            }
            (page + i)->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
        }
    }
    if ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS)
        page->mapping = nullptr;

    // With page checks off, nothing found above stops the free.
    if (check_pages_enabled) {
        if (free_page_is_bad(page))
            bad++;
        if (bad)
            return false;
    }
    page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
    if (want_init_on_free())
        kernel_init_pages(page, 1 << order);
    return true;
}

static bool free_unref_page_prepare(struct page *page, unsigned long pfn, unsigned int order)
{
    if (!free_pages_prepare(page, order))
        return false;
    set_pcppage_migratetype(page, get_pfnblock_migratetype(page, pfn));
    return true;
}

void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order,
                   int migratetype, fpi_t fpi_flags)
{
    guard<spinlock_irqsave> g(&zone->lock);

    if (unlikely(zone->nr_isolate_pageblock || is_migrate_isolate(migratetype)))
        migratetype = get_pfnblock_migratetype(page, pfn);
    __free_one_page(page, pfn, zone, order, migratetype, fpi_flags);
}

void __free_pages_ok(struct page *page, unsigned int order, fpi_t fpi_flags)
{
    unsigned long pfn = page_to_pfn(page);
    struct zone *zone = page_zone(page);
    int migratetype;

    if (!free_pages_prepare(page, order))
        return;
    // Read outside the lock; isolation may change it, so look again under it.
    migratetype = get_pfnblock_migratetype(page, pfn);
    {
        guard<spinlock_irqsave> g(&zone->lock);
        if (unlikely(zone->nr_isolate_pageblock || is_migrate_isolate(migratetype)))
            migratetype = get_pfnblock_migratetype(page, pfn);
        __free_one_page(page, pfn, zone, order, migratetype, fpi_flags);
    }
    __count_vm_events(PGFREE, 1 << order);
}

void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp, int pindex)
{
    bool isolated_pageblocks;

    count = min(pcp->count, count);
    // The list just freed to is drained first, the others in turn.
    pindex = pindex - 1;

    guard<spinlock_irqsave> g(&zone->lock);
    isolated_pageblocks = zone->nr_isolate_pageblock;

    while (count > 0) {
        struct list_head *list;
        int nr_pages;

        do {
            if (++pindex > NR_PCP_LISTS - 1)
                pindex = 0;
            list = &pcp->lists[pindex];
        } while (list_empty(list));

        int order = pindex_to_order(pindex);
        nr_pages = 1 << order;
        do {
            struct page *page = list_last_entry(list, struct page, pcp_list);
            unsigned long pfn = page_to_pfn(page);
            int mt = get_pcppage_migratetype(page);

            list_del(&page->pcp_list);
            count -= nr_pages;
            pcp->count -= nr_pages;
            if (unlikely(isolated_pageblocks))
                mt = get_pfnblock_migratetype(page, pfn);
            __free_one_page(page, pfn, zone, order, mt, FPI_NONE);
        } while (count > 0 && !list_empty(list));
    }
}

static int nr_pcp_free(struct per_cpu_pages *pcp, int high, bool free_high)
{
    int min_nr_free, max_nr_free;
    int batch = READ_ONCE(pcp->batch);

    if (unlikely(free_high))
        return pcp->count;
    // Lists disabled or still the boot set: pass pages through one at a time.
    if (unlikely(high < batch))
        return 1;

    min_nr_free = batch;
    max_nr_free = high - batch;
    batch <<= pcp->free_factor;
    if (batch < max_nr_free && pcp->free_factor <= 4)
        pcp->free_factor++;
    batch = clamp(batch, min_nr_free, max_nr_free);
    return batch;
}

static int nr_pcp_high(struct per_cpu_pages *pcp, struct zone *zone, bool free_high)
{
    int high = READ_ONCE(pcp->high);

    if (unlikely(!high || free_high))
        return 0;
    if (!((READ_ONCE(zone->flags) >> ZONE_RECLAIM_ACTIVE) & 1))
        return high;
    // Reclaim is running on the zone: keep little on the lists.
    return min(READ_ONCE(pcp->batch) << 2, high);
}

void free_unref_page_commit(struct zone *zone, struct per_cpu_pages *pcp, struct page *page, int migratetype,
                            unsigned int order)
{
    int high;
    int pindex;
    bool free_high;

    __count_vm_events(PGFREE, 1 << order);
    pindex = order_to_pindex(migratetype, order);
    list_add(&page->pcp_list, &pcp->lists[pindex]);
    pcp->count += 1 << order;

    // A high-order free after frees without allocations: the CPU is only
    // freeing, so empty the lists rather than hoard.
    free_high = (pcp->free_factor && order && order <= PAGE_ALLOC_COSTLY_ORDER);
    high = nr_pcp_high(pcp, zone, free_high);
    if (pcp->count >= high)
        free_pcppages_bulk(zone, nr_pcp_free(pcp, high, free_high), pcp, pindex);
}

void free_unref_page(struct page *page, unsigned int order)
{
    struct per_cpu_pages *pcp;
    struct zone *zone;
    unsigned long pfn = page_to_pfn(page);
    int migratetype;

    if (!free_unref_page_prepare(page, pfn, order))
        return;

    migratetype = get_pcppage_migratetype(page);
    if (unlikely(migratetype >= MIGRATE_PCPTYPES)) {
        if (unlikely(is_migrate_isolate(migratetype))) {
            free_one_page(page_zone(page), page, pfn, order, migratetype, FPI_NONE);
            return;
        }
        migratetype = MIGRATE_MOVABLE;
    }

    zone = page_zone(page);
    preempt_disable();
    pcp = this_cpu_ptr(zone->per_cpu_pageset);
    // Frees come from any context: a busy list (interrupted user on this
    // CPU, or a remote drain) sends the page to the zone instead.
    if (spin_trylock(&pcp->lock)) {
        free_unref_page_commit(zone, pcp, page, migratetype, order);
        spin_unlock(&pcp->lock);
    } else {
        free_one_page(zone, page, pfn, order, migratetype, FPI_NONE);
    }
    preempt_enable();
}

void free_unref_page_list(struct list_head *list)
{
    struct page *page, *next;
    struct per_cpu_pages *pcp = nullptr;
    struct zone *locked_zone = nullptr;
    int batch_count = 0;
    int migratetype;

    list_for_each_entry_safe(page, next, list, lru) {
        unsigned long pfn = page_to_pfn(page);

        if (!free_unref_page_prepare(page, pfn, 0)) {
            list_del(&page->lru);
            continue;
        }
        migratetype = get_pcppage_migratetype(page);
        if (unlikely(is_migrate_isolate(migratetype))) {
            list_del(&page->lru);
            free_one_page(page_zone(page), page, pfn, 0, migratetype, FPI_NONE);
            continue;
        }
    }

    list_for_each_entry_safe(page, next, list, lru) {
        struct zone *zone = page_zone(page);

        list_del(&page->lru);
        migratetype = get_pcppage_migratetype(page);

        // Hold a list lock for at most 32 pages at a time.
        if (zone != locked_zone || batch_count == 32) {
            if (pcp) {
                spin_unlock(&pcp->lock);
                preempt_enable();
            }
            batch_count = 0;
            preempt_disable();
            pcp = this_cpu_ptr(zone->per_cpu_pageset);
            if (unlikely(!spin_trylock(&pcp->lock))) {
                preempt_enable();
                pcp = nullptr;
                free_one_page(zone, page, page_to_pfn(page), 0, migratetype, FPI_NONE);
                locked_zone = nullptr;
                continue;
            }
            locked_zone = zone;
        }
        if (unlikely(migratetype >= MIGRATE_PCPTYPES))
            migratetype = MIGRATE_MOVABLE;
        free_unref_page_commit(zone, pcp, page, migratetype, 0);
        batch_count++;
    }
    if (pcp) {
        spin_unlock(&pcp->lock);
        preempt_enable();
    }
}

void free_the_page(struct page *page, unsigned int order)
{
    if (order <= PAGE_ALLOC_COSTLY_ORDER)
        free_unref_page(page, order);
    else
        __free_pages_ok(page, order, FPI_NONE);
}

void __free_pages(struct page *page, unsigned int order)
{
    // Read before dropping the reference: afterwards the page may be gone.
    int head = PageHead(page);

    if (put_page_testzero(page)) {
        free_the_page(page, order);
    } else if (!head) {
        // Another holder keeps only the first page; the rest goes back.
        while (order-- > 0)
            free_the_page(page + (1 << order), order);
    }
}

void free_pages(unsigned long addr, unsigned int order)
{
    if (addr != 0)
        __free_pages(virt_to_page((void *)addr), order);
}

void free_pages_exact(void *virt, size_t size)
{
    unsigned long addr = (unsigned long)virt;
    unsigned long end = addr + PAGE_ALIGN(size);

    while (addr < end) {
        free_page(addr);
        addr += PAGE_SIZE;
    }
}

void destroy_large_folio(struct folio *folio)
{
    free_the_page(&folio->page, folio_order(folio));
}

void __page_frag_cache_drain(struct page *page, unsigned int count)
{
    if (page_ref_sub_and_test(page, count))
        free_the_page(page, compound_order(page));
}

void page_frag_free(void *addr)
{
    struct page *page = compound_head(virt_to_page(addr));

    if (unlikely(put_page_testzero(page)))
        free_the_page(page, compound_order(page));
}

void split_page(struct page *page, unsigned int order)
{
    for (int i = 1; i < (1 << order); i++)
        set_page_count(page + i, 1);
}

/* Boot memory hand-over */

void __free_pages_core(struct page *page, unsigned int order)
{
    unsigned int nr_pages = 1 << order;
    struct page *p = page;

    for (unsigned int loop = 0; loop < nr_pages; loop++, p++) {
        __ClearPageReserved(p);
        set_page_count(p, 0);
    }
    atomic_long_add(nr_pages, &page_zone(page)->managed_pages);
    // Boot memory goes to the tail and never through the per-CPU lists.
    __free_pages_ok(page, order, FPI_TO_TAIL);
}

void adjust_managed_page_count(struct page *page, long count)
{
    atomic_long_add(count, &page_zone(page)->managed_pages);
    totalram_pages_add(count);
    if (PageHighMem(page))
        atomic_long_add(count, &_totalhigh_pages);
}

void free_reserved_page(struct page *page)
{
    __ClearPageReserved(page);
    init_page_count(page);
    __free_page(page);
    adjust_managed_page_count(page, 1);
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
    void *pos;
    unsigned long pages = 0;

    start = (void *)PAGE_ALIGN((unsigned long)start);
    end = (void *)((unsigned long)end & PAGE_MASK);
    for (pos = start; pos < end; pos = (char *)pos + PAGE_SIZE, pages++) {
        struct page *page = virt_to_page(pos);
        void *direct_map_addr = page_address(page);

        if ((unsigned int)poison <= 0xFF)
            memset(direct_map_addr, poison, PAGE_SIZE);
        free_reserved_page(page);
    }
    if (pages && s)
        pr_info("Freeing %s memory: %ldK\n", s, (long)(pages << (PAGE_SHIFT - 10)));
    return pages;
}

/* Draining the per-CPU lists */

void drain_pages_zone(unsigned int cpu, struct zone *zone)
{
    struct per_cpu_pages *pcp = per_cpu_ptr(zone->per_cpu_pageset, cpu);
    int count;

    do {
        spin_lock(&pcp->lock);
        count = pcp->count;
        if (count) {
            int to_drain = min(count, pcp->batch << 5);
            free_pcppages_bulk(zone, to_drain, pcp, 0);
            count -= to_drain;
        }
        spin_unlock(&pcp->lock);
    } while (count);
}

static void drain_pages(unsigned int cpu)
{
    struct zone *zone;

    for_each_populated_zone(zone)
        drain_pages_zone(cpu, zone);
}

void drain_local_pages(struct zone *zone)
{
    int cpu = smp_processor_id();

    if (zone)
        drain_pages_zone(cpu, zone);
    else
        drain_pages(cpu);
}

static spinlock_t pcpu_drain_lock = __SPIN_LOCK_UNLOCKED(pcpu_drain_lock);

void __drain_all_pages(struct zone *zone, bool force_all_cpus)
{
    // A drain of everything already running covers this request.
    if (!spin_trylock(&pcpu_drain_lock)) {
        if (!zone)
            return;
        spin_lock(&pcpu_drain_lock);
    }
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        bool has_pcps = force_all_cpus;
        struct zone *z;

        if (!mm_cpu_online(cpu))
            continue;
        if (!has_pcps) {
            if (zone) {
                has_pcps = per_cpu_ptr(zone->per_cpu_pageset, cpu)->count;
            } else {
                for_each_populated_zone(z)
                    if (per_cpu_ptr(z->per_cpu_pageset, cpu)->count) {
                        has_pcps = true;
                        break;
                    }
            }
        }
        if (!has_pcps)
            continue;
        if (zone)
            drain_pages_zone(cpu, zone);
        else
            drain_pages(cpu);
    }
    spin_unlock(&pcpu_drain_lock);
}

void drain_all_pages(struct zone *zone) { __drain_all_pages(zone, false); }

void page_alloc_cpu_dead(unsigned int cpu)
{
    struct zone *zone;

    drain_pages(cpu);
    vm_events_fold_cpu(cpu);
    cpu_vm_stats_fold(cpu);
    for_each_populated_zone(zone)
        zone_set_pageset_high_and_batch(zone, 0);
}

void zone_pcp_reset(struct zone *zone)
{
    if (zone->per_cpu_pageset == &boot_pageset)
        return;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (mm_cpu_online(cpu))
            drain_zonestat(zone, per_cpu_ptr(zone->per_cpu_zonestats, cpu));
    free_percpu(zone->per_cpu_pageset);
    free_percpu(zone->per_cpu_zonestats);
    zone->per_cpu_pageset = &boot_pageset;
    zone->per_cpu_zonestats = &boot_zonestats;
}
