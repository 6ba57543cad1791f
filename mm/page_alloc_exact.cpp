// Allocation front ends that shape what the caller gets: exact sizes (the
// unneeded tail of a power-of-two block goes back), many order-0 pages in
// one list hold, and small fragments carved from a cached page.
#include "internal.h"
#include <norix/preempt.h>

// Free the pages [nr, 2^order) of a block whose first nr pages are kept.
static void *make_alloc_exact(struct page *page, unsigned int order, size_t size)
{
    unsigned long nr = DIV_ROUND_UP(size, PAGE_SIZE);

    split_page(page, order);
    for (unsigned long i = nr; i < (1UL << order); i++) {
        struct page *p = page + i;
        if (put_page_testzero(p))
            __free_pages_ok(p, 0, FPI_TO_TAIL);
    }
    return page_address(page);
}

static unsigned int exact_order(size_t size)
{
    unsigned int order = 0;

    while ((PAGE_SIZE << order) < size)
        order++;
    return order;
}

void *alloc_pages_exact(size_t size, gfp_t gfp_mask)
{
    unsigned int order = exact_order(size);

    // A compound block cannot be split, and high pages have no address.
    if (WARN_ON_ONCE(gfp_mask & (__GFP_COMP | __GFP_HIGHMEM)))
        gfp_mask &= ~(__GFP_COMP | __GFP_HIGHMEM);
    if (order > MAX_ORDER)
        return nullptr;
    struct page *page = alloc_pages(gfp_mask, order);
    if (!page)
        return nullptr;
    return make_alloc_exact(page, order, size);
}

void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask)
{
    unsigned int order = exact_order(size);

    if (WARN_ON_ONCE(gfp_mask & (__GFP_COMP | __GFP_HIGHMEM)))
        gfp_mask &= ~(__GFP_COMP | __GFP_HIGHMEM);
    if (order > MAX_ORDER)
        return nullptr;
    struct page *page = alloc_pages_node(nid < 0 ? 0 : nid, gfp_mask, order);
    if (!page)
        return nullptr;
    return make_alloc_exact(page, order, size);
}

unsigned long __alloc_pages_bulk(gfp_t gfp, int preferred_nid, nodemask_t *nodemask, int nr_pages,
                                 struct list_head *page_list, struct page **page_array)
{
    struct page *page;
    struct zone *zone;
    struct zoneref *z;
    struct per_cpu_pages *pcp;
    struct list_head *pcp_list;
    struct alloc_context ac = {};
    gfp_t alloc_gfp;
    unsigned int alloc_flags = ALLOC_WMARK_LOW;
    int nr_populated = 0, nr_account = 0;

    // Slots already filled are skipped, not replaced.
    while (page_array && nr_populated < nr_pages && page_array[nr_populated])
        nr_populated++;
    if (unlikely(nr_pages <= 0))
        goto out;
    if (unlikely(page_array && nr_pages - nr_populated == 0))
        goto out;
    // One missing page gains nothing from the batch path.
    if (nr_pages - nr_populated == 1)
        goto failed;

    gfp &= gfp_allowed_mask;
    alloc_gfp = gfp;
    if (!prepare_alloc_pages(gfp, 0, preferred_nid, nodemask, &ac, &alloc_gfp, &alloc_flags))
        goto out;
    gfp = alloc_gfp;

    for_each_zone_zonelist_nodemask(zone, z, ac.zonelist, ac.highest_zoneidx, ac.nodemask) {
        unsigned long mark = wmark_pages(zone, (enum zone_watermarks)(alloc_flags & ALLOC_WMARK_MASK)) + nr_pages;
        if (zone_watermark_fast(zone, 0, mark, zonelist_zone_idx(ac.preferred_zoneref), alloc_flags, gfp))
            break;
    }
    if (unlikely(!zone))
        goto failed;

    preempt_disable();
    pcp = this_cpu_ptr(zone->per_cpu_pageset);
    if (!spin_trylock(&pcp->lock)) {
        preempt_enable();
        goto failed;
    }
    pcp_list = &pcp->lists[order_to_pindex(ac.migratetype, 0)];
    while (nr_populated < nr_pages) {
        if (page_array && page_array[nr_populated]) {
            nr_populated++;
            continue;
        }
        page = rmqueue_pcplist_locked(zone, 0, ac.migratetype, alloc_flags, pcp, pcp_list);
        if (unlikely(!page)) {
            if (!nr_account) {
                spin_unlock(&pcp->lock);
                preempt_enable();
                goto failed;
            }
            break;
        }
        nr_account++;
        prep_new_page(page, 0, gfp, 0);
        if (page_list)
            list_add(&page->lru, page_list);
        else
            page_array[nr_populated] = page;
        nr_populated++;
    }
    spin_unlock(&pcp->lock);
    preempt_enable();
    __count_zid_vm_events(PGALLOC, zone_idx(zone), nr_account);
out:
    return nr_populated;

failed:
    page = __alloc_pages(gfp, 0, preferred_nid, nodemask);
    if (page) {
        if (page_list)
            list_add(&page->lru, page_list);
        else
            page_array[nr_populated] = page;
        nr_populated++;
    }
    goto out;
}

#define PAGE_FRAG_CACHE_MAX_ORDER 3
#define PAGE_FRAG_CACHE_MAX_SIZE (PAGE_SIZE << PAGE_FRAG_CACHE_MAX_ORDER)

static struct page *__page_frag_cache_refill(struct page_frag_cache *nc, gfp_t gfp_mask)
{
    struct page *page;
    gfp_t gfp = gfp_mask;

    // Try a larger block first, cheaply: no retries, no reserves, no warning.
    gfp_mask |= __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;
    page = alloc_pages(gfp_mask, PAGE_FRAG_CACHE_MAX_ORDER);
    nc->size = page ? PAGE_FRAG_CACHE_MAX_SIZE : PAGE_SIZE;
    if (unlikely(!page))
        page = alloc_pages(gfp, 0);
    nc->va = page ? page_address(page) : nullptr;
    return page;
}

void *page_frag_alloc_align(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask,
                            unsigned int align_mask)
{
    unsigned int size = PAGE_SIZE;
    struct page *page;
    int offset;

    if (unlikely(!nc->va)) {
refill:
        page = __page_frag_cache_refill(nc, gfp_mask);
        if (!page)
            return nullptr;
        size = nc->size;
        // Take the references of every future fragment at once.
        page_ref_add(page, PAGE_FRAG_CACHE_MAX_SIZE);
        nc->pfmemalloc = (unsigned long)page->lru.next & 2;
        nc->pagecnt_bias = PAGE_FRAG_CACHE_MAX_SIZE + 1;
        nc->offset = size;
    }

    size = nc->size;
    offset = nc->offset - fragsz;
    if (unlikely(offset < 0)) {
        page = virt_to_page(nc->va);
        // Fragments of the page are still in use: the last one frees it.
        if (!page_ref_sub_and_test(page, nc->pagecnt_bias))
            goto refill;
        if (unlikely(nc->pfmemalloc)) {
            free_the_page(page, compound_order(page));
            goto refill;
        }
        set_page_count(page, PAGE_FRAG_CACHE_MAX_SIZE + 1);
        nc->pagecnt_bias = PAGE_FRAG_CACHE_MAX_SIZE + 1;
        offset = size - fragsz;
        if (unlikely(offset < 0)) {
            // Larger than the whole page: the page stays cached.
            return nullptr;
        }
    }
    nc->pagecnt_bias--;
    offset &= align_mask;
    nc->offset = offset;
    return (char *)nc->va + offset;
}
