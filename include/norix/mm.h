#pragma once
// Physical page frames: the memory map, page references, the totals of RAM
// and the memory core's start-up entry points.
#include <norix/string.h>
#include <norix/types.h>
#include <norix/kernel.h>
#include <norix/mm_types.h>
#include <norix/page-flags.h>
#include <norix/mmzone.h>
#include <norix/gfp.h>
#include <asm/page.h>
#include <asm/memory.h>

#define PAGE_ALIGN(addr) ALIGN(addr, PAGE_SIZE)
#define PAGE_ALIGNED(addr) IS_ALIGNED((unsigned long)(addr), PAGE_SIZE)
#define PFN_ALIGN(x) (((unsigned long)(x) + (PAGE_SIZE - 1)) & PAGE_MASK)
#define PFN_UP(x) (((x) + PAGE_SIZE - 1) >> PAGE_SHIFT)
#define PFN_DOWN(x) ((x) >> PAGE_SHIFT)
#define PFN_PHYS(x) ((phys_addr_t)(x) << PAGE_SHIFT)
#define PHYS_PFN(x) ((unsigned long)((x) >> PAGE_SHIFT))

// The flat memory map: mem_map[0] describes the first frame of RAM.
extern struct page *mem_map;
static inline unsigned long page_to_pfn(const struct page *page)
{
    return (unsigned long)(page - mem_map) + ARCH_PFN_OFFSET;
}
static inline struct page *pfn_to_page(unsigned long pfn) { return mem_map + (pfn - ARCH_PFN_OFFSET); }
#define page_to_phys(page) PFN_PHYS(page_to_pfn(page))
#define phys_to_page(phys) pfn_to_page(PHYS_PFN(phys))
#define virt_to_page(kaddr) pfn_to_page(PHYS_PFN(__pa(kaddr)))
#define virt_addr_valid(kaddr) (pfn_valid(PHYS_PFN(__pa(kaddr))))
#define folio_pfn(folio) page_to_pfn(&(folio)->page)
static inline struct folio *virt_to_folio(const void *x) { return page_folio(virt_to_page(x)); }

// Whether a frame has a struct page (the architecture knows its RAM banks).
int pfn_valid(unsigned long pfn);

extern unsigned long max_low_pfn;
extern unsigned long min_low_pfn;
extern unsigned long max_pfn;
extern unsigned long highest_memmap_pfn;
extern void *high_memory;
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;

static inline enum zone_type page_zonenum(const struct page *page)
{
    return (enum zone_type)((page->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}
static inline struct zone *page_zone(const struct page *page)
{
    return &NODE_DATA(0)->node_zones[page_zonenum(page)];
}
static inline pg_data_t *page_pgdat(const struct page *page) { return NODE_DATA(0); }
static inline int page_to_nid(const struct page *page) { return 0; }
static inline void set_page_zone(struct page *page, enum zone_type zone)
{
    page->flags &= ~(ZONES_MASK << ZONES_PGSHIFT);
    page->flags |= (unsigned long)(zone & ZONES_MASK) << ZONES_PGSHIFT;
}
static inline bool page_is_highmem(const struct page *page) { return is_highmem_idx(page_zonenum(page)); }
#define PageHighMem(page) page_is_highmem(page)

// Reference counts.
static inline int page_ref_count(const struct page *page) { return atomic_read(&page->_refcount); }
static inline int page_count(const struct page *page) { return page_ref_count(compound_head(page)); }
static inline void set_page_count(struct page *page, int v) { atomic_set(&page->_refcount, v); }
static inline void init_page_count(struct page *page) { set_page_count(page, 1); }
static inline void page_ref_inc(struct page *page) { atomic_inc(&page->_refcount); }
static inline void page_ref_add(struct page *page, int nr) { atomic_add(nr, &page->_refcount); }
static inline int page_ref_sub_and_test(struct page *page, int nr) { return atomic_sub_return(nr, &page->_refcount) == 0; }
static inline int put_page_testzero(struct page *page) { return atomic_dec_return(&page->_refcount) == 0; }
static inline void get_page(struct page *page) { page_ref_inc(compound_head(page)); }
static inline void page_mapcount_reset(struct page *page) { atomic_set(&page->_mapcount, -1); }
static inline void set_page_private(struct page *page, unsigned long priv) { page->private_ = priv; }
static inline unsigned long page_private(const struct page *page) { return page->private_; }
static inline int folio_ref_count(const struct folio *folio) { return page_ref_count(&folio->page); }

// A page of low memory has a permanent kernel address.
static inline void *lowmem_page_address(const struct page *page) { return __va(PFN_PHYS(page_to_pfn(page))); }
void *page_address(const struct page *page);
// The persistent mapping of a high-memory page, or null.
void *highmem_page_address(const struct page *page);
#define folio_address(folio) page_address(&(folio)->page)

// Totals of RAM pages handed to the buddy allocator.
extern atomic_long_t _totalram_pages;
static inline unsigned long totalram_pages(void) { return (unsigned long)atomic_long_read(&_totalram_pages); }
static inline void totalram_pages_inc(void) { atomic_long_inc(&_totalram_pages); }
static inline void totalram_pages_dec(void) { atomic_long_dec(&_totalram_pages); }
static inline void totalram_pages_add(long count) { atomic_long_add(count, &_totalram_pages); }
extern atomic_long_t _totalhigh_pages;
static inline unsigned long totalhigh_pages(void) { return (unsigned long)atomic_long_read(&_totalhigh_pages); }
extern unsigned long totalreserve_pages;
extern unsigned long totalcma_pages;

// Run-time page hardening switches, fixed during start-up.
extern bool init_on_alloc;
extern bool init_on_free;
extern bool check_pages_enabled;
static inline bool want_init_on_alloc(gfp_t flags) { return init_on_alloc || (flags & __GFP_ZERO); }
static inline bool want_init_on_free(void) { return init_on_free; }

// Zone set-up and hand-over of boot memory.
void free_area_init(unsigned long *max_zone_pfn);
void mm_core_init(void);
// The architecture's hand-over of boot memory (memblock_free_all and high memory).
void mem_init(void);
void mem_init_print_info(void);
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end, int nid);
void memblock_free_pages(struct page *page, unsigned long pfn, unsigned int order);
void __free_pages_core(struct page *page, unsigned int order);
void adjust_managed_page_count(struct page *page, long count);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
void free_reserved_page(struct page *page);
void split_page(struct page *page, unsigned int order);
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
                              int scale, int flags, unsigned int *_hash_shift, unsigned int *_hash_mask,
                              unsigned long low_limit, unsigned long high_limit);
#define HASH_EARLY 0x00000001
#define HASH_ZERO 0x00000002
void set_dma_reserve(unsigned long new_dma_reserve);
void init_cma_reserved_pageblock(struct page *page);

// The slab allocator is ready (kmalloc works); owned by the slab allocator.
bool slab_is_available(void);

// Page state checks and reports.
void bad_page(struct page *page, const char *reason);
void dump_page(struct page *page, const char *reason);

// Boot self-check of the buddy allocator (run on request only).
int page_alloc_selftest(void);
// The memory self-check asked for by "mm_selftest" (0 when not asked).
int mm_selftest(void);

// Sysctl-visible tunables.
extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int watermark_scale_factor;
extern int watermark_boost_factor;
extern int percpu_pagelist_high_fraction;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES];
int init_per_zone_wmark_min(void);
void setup_per_zone_wmarks(void);
void calculate_min_free_kbytes(void);
void setup_per_zone_lowmem_reserve(void);
int zone_batchsize(struct zone *zone);

// Duplicating buffers; kmalloc with a vmalloc fallback.
void *kvmemdup(const void *src, size_t len, gfp_t gfp);
void *kvmalloc_node(size_t size, gfp_t flags, int node);
void kvfree_sensitive(const void *addr, size_t len);
void *kvrealloc(const void *p, size_t oldsize, size_t newsize, gfp_t flags);
int memcmp_pages(struct page *page1, struct page *page2);
void folio_copy(struct folio *dst, struct folio *src);

// Commit accounting.
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
extern int mmap_rnd_bits;
extern int sysctl_legacy_va_layout;
extern int vm_committed_as_batch;
unsigned long vm_commit_limit(void);
void mm_compute_batch(int overcommit_policy);
