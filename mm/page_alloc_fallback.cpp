// Taking free blocks from other migrate types, the watermark boost that a
// fragmenting fallback causes, and the high-order atomic reserve. All of it
// runs under the zone lock.
#include "internal.h"

int move_freepages_block(struct zone *zone, struct page *page, int migratetype, int *num_movable)
{
    unsigned long start_pfn, end_pfn, pfn;
    int pages_moved = 0;

    if (num_movable)
        *num_movable = 0;

    pfn = page_to_pfn(page);
    start_pfn = pageblock_start_pfn(pfn);
    end_pfn = pageblock_end_pfn(pfn) - 1;

    // A block straddling the zone start is walked from the page itself.
    if (!zone_spans_pfn(zone, start_pfn))
        start_pfn = pfn;
    if (!zone_spans_pfn(zone, end_pfn))
        return 0;

    pfn = start_pfn;
    while (pfn <= end_pfn) {
        struct page *p = pfn_to_page(pfn);

        if (!PageBuddy(p)) {
            if (num_movable) {
                struct page *head = compound_head(p);
                if (PageLRU(head) ||
                    ((unsigned long)p->mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_MOVABLE)
                    (*num_movable)++;
            }
            pfn++;
            continue;
        }
        unsigned int order = buddy_order(p);
        move_to_free_list(p, zone, order, migratetype);
        pfn += 1UL << order;
        pages_moved += 1 << order;
    }
    return pages_moved;
}

static void change_pageblock_range(struct page *pageblock_page, int start_order, int migratetype)
{
    int nr_pageblocks = 1 << (start_order - pageblock_order);

    while (nr_pageblocks--) {
        set_pageblock_migratetype(pageblock_page, migratetype);
        pageblock_page += pageblock_nr_pages;
    }
}

static bool can_steal_fallback(unsigned int order, int start_mt)
{
    // Large blocks are worth taking whole: splitting them spreads
    // unmovable allocations over many pageblocks anyway.
    if (order >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE || start_mt == MIGRATE_UNMOVABLE ||
        page_group_by_mobility_disabled)
        return true;
    return false;
}

static inline bool boost_watermark(struct zone *zone)
{
    unsigned long max_boost;

    if (!watermark_boost_factor)
        return false;
    // Small zones would boost into their reserves and stall allocations.
    if ((pageblock_nr_pages * 4) > zone_managed_pages(zone))
        return false;

    unsigned long high = high_wmark_pages(zone);
    max_boost = (unsigned long)watermark_boost_factor * (high / 10000) +
                (unsigned long)watermark_boost_factor * (high % 10000) / 10000;
    if (!max_boost)
        return false;
    max_boost = max(pageblock_nr_pages, max_boost);
    zone->watermark_boost = min(zone->watermark_boost + pageblock_nr_pages, max_boost);
    return true;
}

static void steal_suitable_fallback(struct zone *zone, struct page *page, unsigned int alloc_flags,
                                    int start_type, bool whole_block)
{
    unsigned int current_order = buddy_order(page);
    int free_pages, movable_pages, alike_pages;
    int old_block_type = get_pageblock_migratetype(page);

    // The high-atomic reserve is given back only by its own path.
    if (is_migrate_highatomic(old_block_type))
        goto single_page;

    if (current_order >= pageblock_order) {
        change_pageblock_range(page, current_order, start_type);
        goto single_page;
    }

    if (boost_watermark(zone) && (alloc_flags & ALLOC_KSWAPD))
        __atomic_fetch_or(&zone->flags, 1UL << ZONE_BOOSTED_WATERMARK, __ATOMIC_RELAXED);

    if (!whole_block)
        goto single_page;

    free_pages = move_freepages_block(zone, page, start_type, &movable_pages);
    if (!free_pages)
        goto single_page;

    if (start_type == MIGRATE_MOVABLE)
        alike_pages = movable_pages;
    else if (old_block_type == MIGRATE_MOVABLE)
        alike_pages = pageblock_nr_pages - (free_pages + movable_pages);
    else
        alike_pages = 0;

    if (free_pages + alike_pages >= (1 << (pageblock_order - 1)) || page_group_by_mobility_disabled)
        set_pageblock_migratetype(page, start_type);
    return;

single_page:
    move_to_free_list(page, zone, current_order, start_type);
}

int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype, bool only_stealable,
                           bool *can_steal)
{
    if (area->nr_free == 0)
        return -1;

    *can_steal = false;
    for (int i = 0; i < MIGRATE_PCPTYPES - 1; i++) {
        int fallback_mt = fallbacks[migratetype][i];

        if (free_area_empty(area, fallback_mt))
            continue;
        if (can_steal_fallback(order, migratetype))
            *can_steal = true;
        if (!only_stealable)
            return fallback_mt;
        if (*can_steal)
            return fallback_mt;
    }
    return -1;
}

bool __rmqueue_fallback(struct zone *zone, int order, int start_migratetype, unsigned int alloc_flags)
{
    struct free_area *area;
    int current_order;
    struct page *page;
    int fallback_mt;
    bool can_steal;

    // Largest blocks first: taking a whole foreign pageblock keeps
    // different types from mixing in many blocks.
    for (current_order = MAX_ORDER; current_order >= order; --current_order) {
        area = &zone->free_area[current_order];
        fallback_mt = find_suitable_fallback(area, current_order, start_migratetype, false, &can_steal);
        if (fallback_mt == -1)
            continue;

        // A movable request that may not steal takes the smallest block
        // instead of breaking up a large one for nothing.
        if (!can_steal && start_migratetype == MIGRATE_MOVABLE && current_order > order)
            goto find_smallest;
        goto do_steal;
    }
    return false;

find_smallest:
    for (current_order = order; current_order < NR_PAGE_ORDERS; current_order++) {
        area = &zone->free_area[current_order];
        fallback_mt = find_suitable_fallback(area, current_order, start_migratetype, false, &can_steal);
        if (fallback_mt != -1)
            break;
    }
    // The search above found a fallback at a higher order, so one exists.
    if (WARN_ON_ONCE(current_order > MAX_ORDER))
        return false;

do_steal:
    page = get_page_from_free_area(area, fallback_mt);
    steal_suitable_fallback(zone, page, alloc_flags, start_migratetype, can_steal);
    return true;
}

void reserve_highatomic_pageblock(struct page *page, struct zone *zone)
{
    int mt;
    unsigned long max_managed;

    // At most 1% of the zone, plus one pageblock.
    max_managed = (zone_managed_pages(zone) / 100) + pageblock_nr_pages;
    if (zone->nr_reserved_highatomic >= max_managed)
        return;

    guard<spinlock_irqsave> g(&zone->lock);
    if (zone->nr_reserved_highatomic >= max_managed)
        return;
    mt = get_pageblock_migratetype(page);
    if (mt < MIGRATE_PCPTYPES) {
        zone->nr_reserved_highatomic += pageblock_nr_pages;
        set_pageblock_migratetype(page, MIGRATE_HIGHATOMIC);
        move_freepages_block(zone, page, MIGRATE_HIGHATOMIC, nullptr);
    }
}

bool unreserve_highatomic_pageblock(const struct alloc_context *ac, bool force)
{
    struct zonelist *zonelist = ac->zonelist;
    struct zoneref *z;
    struct zone *zone;
    struct page *page;
    int order;

    for_each_zone_zonelist_nodemask(zone, z, zonelist, ac->highest_zoneidx, ac->nodemask) {
        // Keep one pageblock back unless the request is about to fail.
        if (!force && zone->nr_reserved_highatomic <= pageblock_nr_pages)
            continue;

        guard<spinlock_irqsave> g(&zone->lock);
        for (order = 0; order < NR_PAGE_ORDERS; order++) {
            struct free_area *area = &zone->free_area[order];

            page = get_page_from_free_area(area, MIGRATE_HIGHATOMIC);
            if (!page)
                continue;

            if (is_migrate_highatomic(get_pageblock_migratetype(page))) {
                zone->nr_reserved_highatomic -=
                    min((unsigned long)pageblock_nr_pages, zone->nr_reserved_highatomic);
            }
            set_pageblock_migratetype(page, ac->migratetype);
            if (move_freepages_block(zone, page, ac->migratetype, nullptr))
                return true;
        }
    }
    return false;
}
