#pragma once
// The page allocator's interface: allocating and freeing blocks of 2^order pages.
#include <norix/gfp_types.h>
#include <norix/mmzone.h>

struct page;
struct folio;
struct list_head;
typedef unsigned long nodemask_t;   // one node: bit 0

#define GFP_ZONEMASK (__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32 | __GFP_MOVABLE)
#define GFP_MOVABLE_MASK (__GFP_RECLAIMABLE | __GFP_MOVABLE)
#define GFP_MOVABLE_SHIFT 3
#define GFP_HIGHUSER_MOVABLE_ALLOC GFP_HIGHUSER_MOVABLE

extern gfp_t gfp_allowed_mask;

// Two bits per combination of the zone modifiers: only __GFP_HIGHMEM alone
// (HighMem) and __GFP_HIGHMEM|__GFP_MOVABLE (Movable) leave Normal.
#define GFP_ZONE_TABLE 0x200010u
static inline enum zone_type gfp_zone(gfp_t flags)
{
    unsigned bit = flags & GFP_ZONEMASK;
    return (enum zone_type)((GFP_ZONE_TABLE >> (bit * 2)) & 3);
}

static inline int gfp_migratetype(gfp_t gfp_flags)
{
    if (unlikely(page_group_by_mobility_disabled))
        return MIGRATE_UNMOVABLE;
    return (gfp_flags & GFP_MOVABLE_MASK) >> GFP_MOVABLE_SHIFT;
}

struct page *__alloc_pages(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask);
struct folio *__folio_alloc(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask);
struct page *__alloc_pages_node(int nid, gfp_t gfp_mask, unsigned int order);
unsigned long __alloc_pages_bulk(gfp_t gfp, int preferred_nid, nodemask_t *nodemask, int nr_pages,
                                 struct list_head *page_list, struct page **page_array);

static inline struct page *alloc_pages(gfp_t gfp_mask, unsigned int order)
{
    return __alloc_pages(gfp_mask, order, 0, nullptr);
}
static inline struct page *alloc_pages_node(int nid, gfp_t gfp_mask, unsigned int order)
{
    if (nid < 0)
        nid = 0;
    return __alloc_pages_node(nid, gfp_mask, order);
}
#define alloc_page(gfp_mask) alloc_pages(gfp_mask, 0)
static inline struct folio *folio_alloc(gfp_t gfp, unsigned int order)
{
    return __folio_alloc(gfp, order, 0, nullptr);
}
static inline unsigned long alloc_pages_bulk_array(gfp_t gfp, unsigned long nr_pages, struct page **page_array)
{
    return __alloc_pages_bulk(gfp, 0, nullptr, nr_pages, nullptr, page_array);
}
static inline unsigned long alloc_pages_bulk_list(gfp_t gfp, unsigned long nr_pages, struct list_head *list)
{
    return __alloc_pages_bulk(gfp, 0, nullptr, nr_pages, list, nullptr);
}

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp_mask);
#define __get_free_page(gfp_mask) __get_free_pages((gfp_mask), 0)
void *alloc_pages_exact(size_t size, gfp_t gfp_mask) __malloc;
void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask) __malloc;
void free_pages_exact(void *virt, size_t size);

void __free_pages(struct page *page, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
#define __free_page(page) __free_pages((page), 0)
#define free_page(addr) free_pages((addr), 0)
void free_unref_page(struct page *page, unsigned int order);
void free_unref_page_list(struct list_head *list);
void destroy_large_folio(struct folio *folio);

void *page_frag_alloc_align(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask,
                            unsigned int align_mask);
static inline void *page_frag_alloc(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask)
{
    return page_frag_alloc_align(nc, fragsz, gfp_mask, ~0u);
}
void __page_frag_cache_drain(struct page *page, unsigned int count);
void page_frag_free(void *addr);

void drain_zone_pages(struct zone *zone, struct per_cpu_pages *pcp);
void drain_all_pages(struct zone *zone);
void drain_local_pages(struct zone *zone);
void page_alloc_init_late(void);
void setup_per_cpu_pageset(void);
void page_alloc_init_cpuhp(void);
bool gfp_pfmemalloc_allowed(gfp_t gfp_mask);
