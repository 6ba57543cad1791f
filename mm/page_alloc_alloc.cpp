// The allocation side of the buddy allocator: watermark tests, the zone
// walk, per-CPU lists and free areas, and the front ends.
#include "internal.h"
#include <norix/highmem.h>
#include <norix/jiffies.h>
#include <norix/sched.h>
#include <norix/preempt.h>
#include <asm/processor.h>

/* Taking blocks from the free areas (zone lock held) */

// Split a block of order `high` down to `low`, filing each upper half.
static inline void expand(struct zone *zone, struct page *page, int low, int high, int migratetype)
{
    unsigned long size = 1UL << high;

    while (high > low) {
        high--;
        size >>= 1;
        list_add(&page[size].buddy_list, &zone->free_area[high].free_list[migratetype]);
        zone->free_area[high].nr_free++;
        set_buddy_order(&page[size], high);
    }
}

struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype)
{
    for (unsigned int current_order = order; current_order < NR_PAGE_ORDERS; ++current_order) {
        struct free_area *area = &zone->free_area[current_order];
        struct page *page = get_page_from_free_area(area, migratetype);

        if (!page)
            continue;
        del_page_from_free_list(page, zone, current_order);
        expand(zone, page, order, current_order, migratetype);
        set_pcppage_migratetype(page, migratetype);
        return page;
    }
    return nullptr;
}

static struct page *__rmqueue_cma_fallback(struct zone *zone, unsigned int order)
{
    return __rmqueue_smallest(zone, order, MIGRATE_CMA);
}

static struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype, unsigned int alloc_flags)
{
    struct page *page;

    // Keep CMA pageblocks in use when they hold over half the free memory,
    // so that ordinary requests do not run dry while CMA sits idle.
    if ((alloc_flags & ALLOC_CMA) &&
        zone_page_state(zone, NR_FREE_CMA_PAGES) > zone_page_state(zone, NR_FREE_PAGES) / 2) {
        page = __rmqueue_cma_fallback(zone, order);
        if (page)
            return page;
    }
retry:
    page = __rmqueue_smallest(zone, order, migratetype);
    if (unlikely(!page)) {
        if (alloc_flags & ALLOC_CMA)
            page = __rmqueue_cma_fallback(zone, order);
        if (!page && __rmqueue_fallback(zone, order, migratetype, alloc_flags))
            goto retry;
    }
    return page;
}

static int rmqueue_bulk(struct zone *zone, unsigned int order, unsigned long count, struct list_head *list,
                        int migratetype, unsigned int alloc_flags)
{
    unsigned long i;

    guard<spinlock_irqsave> g(&zone->lock);
    for (i = 0; i < count; ++i) {
        struct page *page = __rmqueue(zone, order, migratetype, alloc_flags);
        if (unlikely(page == nullptr))
            break;
        // Oldest at the tail, so that the lists stay in order of arrival.
        list_add_tail(&page->pcp_list, list);
        if (is_migrate_cma(get_pcppage_migratetype(page)))
            __mod_zone_page_state(zone, NR_FREE_CMA_PAGES, -(1L << order));
    }
    __mod_zone_page_state(zone, NR_FREE_PAGES, -(long)(i << order));
    return i;
}

/* Checking new pages */

bool check_new_pages(struct page *page, unsigned int order)
{
    if (!check_pages_enabled)
        return false;
    for (int i = 0; i < (1 << order); i++)
        if (unlikely(check_new_page(page + i)))
            return true;
    return false;
}

struct page *rmqueue_pcplist_locked(struct zone *zone, unsigned int order, int migratetype,
                                    unsigned int alloc_flags, struct per_cpu_pages *pcp, struct list_head *list)
{
    struct page *page;

    do {
        if (list_empty(list)) {
            int batch = READ_ONCE(pcp->batch);
            int alloced;

            // Larger blocks refill with fewer pieces, but with at least two.
            if (batch > 1)
                batch = max(batch >> order, 2);
            alloced = rmqueue_bulk(zone, order, batch, list, migratetype, alloc_flags);
            pcp->count += alloced << order;
            if (unlikely(list_empty(list)))
                return nullptr;
        }
        page = list_first_entry(list, struct page, pcp_list);
        list_del(&page->pcp_list);
        pcp->count -= 1 << order;
    } while (check_new_pages(page, order));
    return page;
}

static struct page *rmqueue_pcplist(struct zone *preferred_zone, struct zone *zone, unsigned int order,
                                    int migratetype, unsigned int alloc_flags)
{
    struct per_cpu_pages *pcp;
    struct page *page;

    preempt_disable();
    pcp = this_cpu_ptr(zone->per_cpu_pageset);
    if (!spin_trylock(&pcp->lock)) {
        preempt_enable();
        return nullptr;
    }
    // An allocation ends a run of frees: shrink the drain batch again.
    pcp->free_factor >>= 1;
    page = rmqueue_pcplist_locked(zone, order, migratetype, alloc_flags, pcp,
                                  &pcp->lists[order_to_pindex(migratetype, order)]);
    spin_unlock(&pcp->lock);
    preempt_enable();
    if (page)
        __count_zid_vm_events(PGALLOC, page_zonenum(page), 1 << order);
    return page;
}

static struct page *rmqueue_buddy(struct zone *preferred_zone, struct zone *zone, unsigned int order,
                                  unsigned int alloc_flags, int migratetype)
{
    struct page *page;

    do {
        page = nullptr;
        {
            guard<spinlock_irqsave> g(&zone->lock);
            if (alloc_flags & ALLOC_HIGHATOMIC)
                page = __rmqueue_smallest(zone, order, MIGRATE_HIGHATOMIC);
            if (!page) {
                page = __rmqueue(zone, order, migratetype, alloc_flags);
                // An OOM victim may dip into the high-atomic reserve too.
                if (!page && (alloc_flags & ALLOC_OOM))
                    page = __rmqueue_smallest(zone, order, MIGRATE_HIGHATOMIC);
                if (!page)
                    return nullptr;
            }
            __mod_zone_freepage_state(zone, -(1 << order), get_pcppage_migratetype(page));
        }
    } while (check_new_pages(page, order));

    __count_zid_vm_events(PGALLOC, page_zonenum(page), 1 << order);
    return page;
}

static struct page *rmqueue(struct zone *preferred_zone, struct zone *zone, unsigned int order, gfp_t gfp_flags,
                            unsigned int alloc_flags, int migratetype)
{
    struct page *page = nullptr;

    WARN_ON_ONCE((gfp_flags & __GFP_NOFAIL) && (order > 1));

    if (likely(order <= PAGE_ALLOC_COSTLY_ORDER))
        page = rmqueue_pcplist(preferred_zone, zone, order, migratetype, alloc_flags);
    if (!page)
        page = rmqueue_buddy(preferred_zone, zone, order, alloc_flags, migratetype);
    if (!page)
        return nullptr;

    // A fragmenting fallback boosted the watermarks: reclaim would start
    // here; kswapd is woken once it exists.
    if ((alloc_flags & ALLOC_KSWAPD) && unlikely((READ_ONCE(zone->flags) >> ZONE_BOOSTED_WATERMARK) & 1))
        __atomic_fetch_and(&zone->flags, ~(1UL << ZONE_BOOSTED_WATERMARK), __ATOMIC_RELAXED);
    return page;
}

/* Watermarks */

static inline long __zone_watermark_unusable_free(struct zone *z, unsigned int order, unsigned int alloc_flags)
{
    long unusable_free = (1 << order) - 1;

    // Reserves the request may not touch do not count as free for it.
    if (likely(!(alloc_flags & ALLOC_RESERVES)))
        unusable_free += z->nr_reserved_highatomic;
    if (!(alloc_flags & ALLOC_CMA))
        unusable_free += zone_page_state(z, NR_FREE_CMA_PAGES);
    return unusable_free;
}

bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
                         unsigned int alloc_flags, long free_pages)
{
    long min = mark;

    free_pages -= __zone_watermark_unusable_free(z, order, alloc_flags);

    if (unlikely(alloc_flags & ALLOC_RESERVES)) {
        if (alloc_flags & ALLOC_MIN_RESERVE) {
            min -= min / 2;
            // Atomic requests may go a quarter further.
            if (alloc_flags & ALLOC_NON_BLOCK)
                min -= min / 4;
        }
        if (alloc_flags & ALLOC_OOM)
            min -= min / 2;
    }

    if (free_pages <= min + z->lowmem_reserve[highest_zoneidx])
        return false;
    if (!order)
        return true;

    for (unsigned int o = order; o < NR_PAGE_ORDERS; o++) {
        struct free_area *area = &z->free_area[o];

        if (!area->nr_free)
            continue;
        for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
            if (!free_area_empty(area, mt))
                return true;
        if ((alloc_flags & ALLOC_CMA) && !free_area_empty(area, MIGRATE_CMA))
            return true;
        if ((alloc_flags & (ALLOC_HIGHATOMIC | ALLOC_OOM)) && !free_area_empty(area, MIGRATE_HIGHATOMIC))
            return true;
    }
    return false;
}

bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
                       unsigned int alloc_flags)
{
    return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, zone_page_state(z, NR_FREE_PAGES));
}

bool zone_watermark_fast(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
                         unsigned int alloc_flags, gfp_t gfp_mask)
{
    long free_pages = zone_page_state(z, NR_FREE_PAGES);

    // Order 0 needs no look at the free areas.
    if (!order) {
        long usable_free = free_pages;
        long reserved = __zone_watermark_unusable_free(z, 0, alloc_flags);

        usable_free -= min(usable_free, reserved);
        if (usable_free > (long)mark + z->lowmem_reserve[highest_zoneidx])
            return true;
    }
    if (__zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, free_pages))
        return true;

    // A boosted min watermark must not fail high-priority order-0 requests
    // that would pass without the boost.
    if (unlikely(!order && (alloc_flags & ALLOC_MIN_RESERVE) && z->watermark_boost &&
                 ((alloc_flags & ALLOC_WMARK_MASK) == WMARK_MIN))) {
        mark = z->_watermark[WMARK_MIN];
        return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, free_pages);
    }
    return false;
}

bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx)
{
    long free_pages = zone_page_state(z, NR_FREE_PAGES);

    if (z->percpu_drift_mark && free_pages < (long)z->percpu_drift_mark)
        free_pages = zone_page_state_snapshot(z, NR_FREE_PAGES);
    return __zone_watermark_ok(z, order, mark, highest_zoneidx, 0, free_pages);
}

/* Preparing a new block */

void post_alloc_hook(struct page *page, unsigned int order, gfp_t gfp_flags)
{
    set_page_private(page, 0);
    set_page_count(page, 1);
    // Pages zeroed at free need no second zeroing.
    if (!want_init_on_free() && want_init_on_alloc(gfp_flags))
        kernel_init_pages(page, 1 << order);
}

void prep_compound_page(struct page *page, unsigned int order)
{
    int nr_pages = 1 << order;
    struct folio *folio = (struct folio *)page;

    __SetPageHead(page);
    for (int i = 1; i < nr_pages; i++) {
        struct page *p = page + i;
        p->mapping = TAIL_MAPPING;
        set_compound_head(p, page);
        p->private_ = 0;
    }
    WARN_ON_ONCE(!order || !PageHead(page));
    folio->_flags_1 = (folio->_flags_1 & ~0xffUL) | order;
    atomic_set(&folio->_entire_mapcount, -1);
    atomic_set(&folio->_nr_pages_mapped, 0);
    atomic_set(&folio->_pincount, 0);
}

// The lru link word records whether the block came from the reserves.
static inline void set_page_pfmemalloc(struct page *page) { page->lru.next = (struct list_head *)2; }
static inline void clear_page_pfmemalloc(struct page *page) { page->lru.next = nullptr; }

void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags, unsigned int alloc_flags)
{
    post_alloc_hook(page, order, gfp_flags);
    if (order && (gfp_flags & __GFP_COMP))
        prep_compound_page(page, order);
    if (alloc_flags & ALLOC_NO_WATERMARKS)
        set_page_pfmemalloc(page);
    else
        clear_page_pfmemalloc(page);
}

/* The zone walk */

struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, int alloc_flags,
                                    const struct alloc_context *ac)
{
    struct zoneref *z = ac->preferred_zoneref;
    struct zone *zone;

    for (; (zone = zonelist_zone(z)) != nullptr; z = next_zones_zonelist(z + 1, ac->highest_zoneidx, ac->nodemask)) {
        struct page *page;
        unsigned long mark = wmark_pages(zone, (enum zone_watermarks)(alloc_flags & ALLOC_WMARK_MASK));

        if (!zone_watermark_fast(zone, order, mark, ac->highest_zoneidx, alloc_flags, gfp_mask)) {
            if (!(alloc_flags & ALLOC_NO_WATERMARKS))
                continue;
        }

        page = rmqueue(zonelist_zone(ac->preferred_zoneref), zone, order, gfp_mask, alloc_flags,
                       ac->migratetype);
        if (page) {
            prep_new_page(page, order, gfp_mask, alloc_flags);
            if (unlikely(alloc_flags & ALLOC_HIGHATOMIC))
                reserve_highatomic_pageblock(page, zone);
            return page;
        }
    }
    return nullptr;
}

bool prepare_alloc_pages(gfp_t gfp_mask, unsigned int order, int preferred_nid, nodemask_t *nodemask,
                         struct alloc_context *ac, gfp_t *alloc_gfp, unsigned int *alloc_flags)
{
    ac->highest_zoneidx = gfp_zone(gfp_mask);
    ac->zonelist = &NODE_DATA(preferred_nid)->node_zonelists[ZONELIST_FALLBACK];
    ac->nodemask = nodemask;
    ac->migratetype = gfp_migratetype(gfp_mask);
    if (ac->migratetype == MIGRATE_MOVABLE)
        *alloc_flags |= ALLOC_CMA;
    ac->spread_dirty_pages = (gfp_mask & __GFP_WRITE);
    ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
    return true;
}

struct page *__alloc_pages(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask)
{
    struct page *page;
    unsigned int alloc_flags = ALLOC_WMARK_LOW;
    gfp_t alloc_gfp;
    struct alloc_context ac = {};

    if (WARN_ON_ONCE_GFP(order > MAX_ORDER, gfp))
        return nullptr;

    gfp &= gfp_allowed_mask;
    alloc_gfp = gfp;
    if (!prepare_alloc_pages(gfp, order, preferred_nid, nodemask, &ac, &alloc_gfp, &alloc_flags))
        return nullptr;

    alloc_flags |= gfp & ALLOC_KSWAPD;
    page = get_page_from_freelist(alloc_gfp, order, alloc_flags, &ac);
    if (likely(page))
        return page;

    alloc_gfp = gfp;
    ac.spread_dirty_pages = false;
    ac.nodemask = nodemask;
    return __alloc_pages_slowpath(alloc_gfp, order, &ac);
}

struct folio *__folio_alloc(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask)
{
    return (struct folio *)__alloc_pages(gfp | __GFP_COMP, order, preferred_nid, nodemask);
}

struct page *__alloc_pages_node(int nid, gfp_t gfp_mask, unsigned int order)
{
    if ((gfp_mask & __GFP_THISNODE) && (gfp_mask & __GFP_NOWARN) && nid != 0) {
        pr_warn("%pGg allocation from offline node %d\n", &gfp_mask, nid);
        dump_stack();
    }
    return __alloc_pages(gfp_mask, order, nid, nullptr);
}

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
    struct page *page = alloc_pages(gfp_mask & ~__GFP_HIGHMEM, order);

    if (!page)
        return 0;
    return (unsigned long)page_address(page);
}

unsigned long get_zeroed_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask | __GFP_ZERO, 0); }

