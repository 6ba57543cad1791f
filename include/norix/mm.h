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
#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)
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

// A pin for DMA adds this much to a single page's reference count.
#define GUP_PIN_COUNTING_BIAS 1024
// Whether the folio may be pinned (for a single page: a guess by its
// reference count), so that it must keep its owner.
static inline bool folio_maybe_dma_pinned(struct folio *folio)
{
    if (folio_test_large(folio))
        return atomic_read(&folio->_pincount) > 0;
    return folio_ref_count(folio) >= GUP_PIN_COUNTING_BIAS;
}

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

// ---------------------------------------------------------------------------
// User address spaces: areas, the area tree and the mapping calls.
#include <norix/mman.h>
#include <norix/err.h>

struct vm_fault;
struct mmu_gather;
struct list_head;

// Operations of an area's backing object; a null table means anonymous.
struct vm_operations_struct {
    void (*open)(struct vm_area_struct *area);
    void (*close)(struct vm_area_struct *area); // an area with one is never merged away
    int (*may_split)(struct vm_area_struct *area, unsigned long addr);
    int (*mremap)(struct vm_area_struct *area);
    int (*mprotect)(struct vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long newflags);
    unsigned int (*fault)(struct vm_fault *vmf);
    unsigned int (*map_pages)(struct vm_fault *vmf, pgoff_t start_pgoff, pgoff_t end_pgoff);
    unsigned int (*page_mkwrite)(struct vm_fault *vmf);
    unsigned int (*pfn_mkwrite)(struct vm_fault *vmf);
    const char *(*name)(struct vm_area_struct *vma);
};

extern const struct vm_operations_struct vma_dummy_vm_ops;

static inline bool vma_is_anonymous(const struct vm_area_struct *vma) { return !vma->vm_ops; }
static inline unsigned long vma_pages(const struct vm_area_struct *vma)
{
    return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
}
static inline void vma_set_anonymous(struct vm_area_struct *vma) { vma->vm_ops = nullptr; }

// Statistics classification of an area's flags.
static inline bool is_exec_mapping(vm_flags_t flags) { return (flags & (VM_EXEC | VM_WRITE | VM_STACK)) == VM_EXEC; }
static inline bool is_stack_mapping(vm_flags_t flags) { return (flags & VM_STACK) == VM_STACK; }
static inline bool is_data_mapping(vm_flags_t flags) { return (flags & (VM_WRITE | VM_SHARED | VM_STACK)) == VM_WRITE; }

// A cursor over an address space's area tree.
struct vma_iterator {
    struct ma_state mas;
};

#define VMA_ITERATOR(name, __mm, __addr) struct vma_iterator name = {.mas = MA_STATE_INIT(&(__mm)->mm_mt, __addr, __addr)}

static inline void vma_iter_init(struct vma_iterator *vmi, struct mm_struct *mm, unsigned long addr)
{
    vmi->mas = {.tree = &mm->mm_mt, .index = addr, .last = addr, .node = MAS_START, .min = 0, .max = ULONG_MAX,
                .alloc = nullptr, .depth = 0, .offset = 0, .mas_flags = 0};
}
static inline struct vm_area_struct *vma_find(struct vma_iterator *vmi, unsigned long max)
{
    return (struct vm_area_struct *)mas_find(&vmi->mas, max - 1);
}
static inline struct vm_area_struct *vma_next(struct vma_iterator *vmi)
{
    return (struct vm_area_struct *)mas_find(&vmi->mas, ULONG_MAX);
}
static inline struct vm_area_struct *vma_prev(struct vma_iterator *vmi)
{
    return (struct vm_area_struct *)mas_prev(&vmi->mas, 0);
}
static inline struct vm_area_struct *vma_iter_prev_range(struct vma_iterator *vmi)
{
    return (struct vm_area_struct *)mas_prev_range(&vmi->mas, 0);
}
static inline struct vm_area_struct *vma_iter_next_range(struct vma_iterator *vmi)
{
    return (struct vm_area_struct *)mas_next_range(&vmi->mas, ULONG_MAX);
}
static inline unsigned long vma_iter_addr(struct vma_iterator *vmi) { return vmi->mas.index; }
static inline unsigned long vma_iter_end(struct vma_iterator *vmi) { return vmi->mas.last + 1; }
static inline void vma_iter_set(struct vma_iterator *vmi, unsigned long addr) { mas_set(&vmi->mas, addr); }
static inline void vma_iter_reset(struct vma_iterator *vmi) { mas_reset(&vmi->mas); }
static inline struct vm_area_struct *vma_iter_load(struct vma_iterator *vmi)
{
    return (struct vm_area_struct *)mas_walk(&vmi->mas);
}
void vma_iter_config(struct vma_iterator *vmi, unsigned long index, unsigned long last);
int vma_iter_prealloc(struct vma_iterator *vmi, struct vm_area_struct *vma);
void vma_iter_free(struct vma_iterator *vmi);
void vma_iter_store(struct vma_iterator *vmi, struct vm_area_struct *vma);
int vma_iter_store_gfp(struct vma_iterator *vmi, struct vm_area_struct *vma, gfp_t gfp);
int vma_iter_clear_gfp(struct vma_iterator *vmi, unsigned long start, unsigned long end, gfp_t gfp);

#define for_each_vma(__vmi, __vma) while (((__vma) = vma_next(&(__vmi))) != nullptr)
#define for_each_vma_range(__vmi, __vma, __end) while (((__vma) = vma_find(&(__vmi), (__end))) != nullptr)

// Lookups (mmap_lock held for reading or writing).
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start, unsigned long end);
struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev);
static inline struct vm_area_struct *vma_lookup(struct mm_struct *mm, unsigned long addr)
{
    return (struct vm_area_struct *)mtree_load(&mm->mm_mt, addr);
}

// Structural updates (mmap_lock held for writing).
int vma_link(struct mm_struct *mm, struct vm_area_struct *vma);
int vma_expand(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long start, unsigned long end,
               pgoff_t pgoff, struct vm_area_struct *next);
int vma_shrink(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long start, unsigned long end,
               pgoff_t pgoff);
struct vm_area_struct *vma_merge(struct vma_iterator *vmi, struct mm_struct *mm, struct vm_area_struct *prev,
                                 unsigned long addr, unsigned long end, vm_flags_t vm_flags,
                                 struct anon_vma *anon_vma, struct file *file, pgoff_t pgoff);
int __split_vma(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long addr, int new_below);
int split_vma(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long addr, int new_below);
bool can_vma_merge_before(struct vm_area_struct *vma, vm_flags_t vm_flags, struct anon_vma *anon_vma,
                          struct file *file, pgoff_t vm_pgoff);
bool can_vma_merge_after(struct vm_area_struct *vma, vm_flags_t vm_flags, struct anon_vma *anon_vma,
                         struct file *file, pgoff_t vm_pgoff);
void unlink_file_vma(struct vm_area_struct *vma);
struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma);
int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma);

// An area the kernel installs, backed by a page array or a fault hook.
struct vm_special_mapping {
    const char *name;
    struct page **pages; // null-terminated
    unsigned int (*fault)(const struct vm_special_mapping *sm, struct vm_area_struct *vma, struct vm_fault *vmf);
    int (*mremap)(const struct vm_special_mapping *sm, struct vm_area_struct *new_vma);
};
struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
                                                unsigned long vm_flags, const struct vm_special_mapping *sm);
int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
                            struct page **pages);
bool vma_is_special_mapping(const struct vm_area_struct *vma, const struct vm_special_mapping *sm);

// Area records.
struct vm_area_struct *vm_area_alloc(struct mm_struct *mm);
struct vm_area_struct *vm_area_dup(struct vm_area_struct *orig);
void vm_area_free(struct vm_area_struct *vma);
void vma_init(struct vm_area_struct *vma, struct mm_struct *mm);

// Placement.
struct vm_unmapped_area_info {
#define VM_UNMAPPED_AREA_TOPDOWN 1
    unsigned long flags;
    unsigned long length;
    unsigned long low_limit;
    unsigned long high_limit;
    unsigned long align_mask;
    unsigned long align_offset;
};
unsigned long vm_unmapped_area(struct vm_unmapped_area_info *info);
unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags);
unsigned long arch_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags);
unsigned long arch_get_unmapped_area_topdown(struct file *file, unsigned long addr, unsigned long len,
                                             unsigned long pgoff, unsigned long flags);
unsigned long stack_guard_start_gap(struct vm_area_struct *vma);
static inline unsigned long vm_start_gap(struct vm_area_struct *vma)
{
    unsigned long gap = stack_guard_start_gap(vma);
    unsigned long vm_start = vma->vm_start;
    vm_start -= gap;
    if (vm_start > vma->vm_start)
        vm_start = 0;
    return vm_start;
}
static inline unsigned long vm_end_gap(struct vm_area_struct *vma) { return vma->vm_end; }

// The mapping calls.
unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flags, vm_flags_t vm_flags, unsigned long pgoff, unsigned long *populate,
                      struct list_head *uf);
unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len, vm_flags_t vm_flags,
                          unsigned long pgoff, struct list_head *uf);
unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flag, unsigned long pgoff);
unsigned long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                              unsigned long fd, unsigned long pgoff);
int do_vmi_munmap(struct vma_iterator *vmi, struct mm_struct *mm, unsigned long start, size_t len,
                  struct list_head *uf, bool unlock);
int do_vmi_align_munmap(struct vma_iterator *vmi, struct vm_area_struct *vma, struct mm_struct *mm,
                        unsigned long start, unsigned long end, struct list_head *uf, bool unlock);
int do_munmap(struct mm_struct *mm, unsigned long start, size_t len, struct list_head *uf);
int do_vma_munmap(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long start, unsigned long end,
                  struct list_head *uf, bool unlock);
int vm_munmap(unsigned long start, size_t len);
int __vm_munmap(unsigned long start, size_t len, bool unlock);
unsigned long do_brk(unsigned long brk);
int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags);
int vm_brk(unsigned long addr, unsigned long len);
int do_mprotect_pkey(unsigned long start, size_t len, unsigned long prot, int pkey);
int mprotect_fixup(struct vma_iterator *vmi, struct mmu_gather *tlb, struct vm_area_struct *vma,
                   struct vm_area_struct **pprev, unsigned long start, unsigned long end, vm_flags_t newflags);
unsigned long do_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                        unsigned long new_addr);
struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
                                pgoff_t pgoff, bool *need_rmap_locks);
int expand_stack_locked(struct vm_area_struct *vma, unsigned long address);
struct vm_area_struct *expand_stack(struct mm_struct *mm, unsigned long addr);
struct vm_area_struct *find_extend_vma_locked(struct mm_struct *mm, unsigned long addr);
int expand_downwards(struct vm_area_struct *vma, unsigned long address);
void exit_mmap(struct mm_struct *mm);
void mmap_init(void);

// Limits and accounting of address spaces.
bool may_expand_vm(struct mm_struct *mm, vm_flags_t flags, unsigned long npages);
bool mlock_future_ok(struct mm_struct *mm, unsigned long flags, unsigned long bytes);
// Memory locking and locked shared memory.
struct ucounts;
bool user_shm_lock(size_t size, struct ucounts *ucounts);
void user_shm_unlock(size_t size, struct ucounts *ucounts);
void vm_stat_account(struct mm_struct *mm, vm_flags_t flags, long npages);
int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin);
void vm_acct_memory(long pages);
void vm_unacct_memory(long pages);
unsigned long vm_memory_committed(void);
extern struct percpu_counter vm_committed_as;
static inline int security_vm_enough_memory_mm(struct mm_struct *mm, long pages)
{
    return __vm_enough_memory(mm, pages, 1);
}
void vma_set_page_prot(struct vm_area_struct *vma);
pgprot_t vm_pgprot_modify(pgprot_t oldprot, unsigned long vm_flags);
int vma_wants_writenotify(struct vm_area_struct *vma, pgprot_t vm_page_prot);
bool vma_needs_dirty_tracking(struct vm_area_struct *vma);
void arch_pick_mmap_layout(struct mm_struct *mm, const struct rlimit *rlim_stack);

extern int sysctl_max_map_count;
extern unsigned long mmap_min_addr;
extern unsigned long dac_mmap_min_addr;
extern unsigned long stack_guard_gap;
extern bool ignore_rlimit_data;
#define DEFAULT_MAX_MAP_COUNT 65530
// The first address a fixed user mapping may use (two pages).
#define FIRST_USER_ADDRESS 8192UL

// Address-space lifetime.
// The caches of address spaces, areas and anon_vmas, and the commit counter.
int mm_caches_init(void);
struct mm_struct *mm_alloc(void);
void mmput(struct mm_struct *mm);
void __mmdrop(struct mm_struct *mm);
// References to the structure itself (lazy users, the scheduler).
void mmgrab(struct mm_struct *mm);
void mmdrop(struct mm_struct *mm);
static inline void mmget(struct mm_struct *mm) { atomic_inc(&mm->mm_users); }
static inline bool mmget_not_zero(struct mm_struct *mm) { return atomic_inc_not_zero(&mm->mm_users); }
int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm);
extern spinlock_t mmlist_lock;
struct mm_struct *get_task_mm(struct task_struct *task);
int copy_mm(unsigned long clone_flags, struct task_struct *tsk);
int set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file);
int replace_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file);
struct file *get_mm_exe_file(struct mm_struct *mm);
struct file *get_task_exe_file(struct task_struct *task);
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode);
void exit_mm_release(struct task_struct *tsk, struct mm_struct *mm);
void exec_mm_release(struct task_struct *tsk, struct mm_struct *mm);
long sys_set_tid_address(int *tidptr);

// Resident-page counters.
static inline unsigned long get_mm_counter(struct mm_struct *mm, int member)
{
    return (unsigned long)percpu_counter_read_positive(&mm->rss_stat[member]);
}
static inline void add_mm_counter(struct mm_struct *mm, int member, long value)
{
    percpu_counter_add(&mm->rss_stat[member], value);
}
static inline void inc_mm_counter(struct mm_struct *mm, int member) { add_mm_counter(mm, member, 1); }
static inline void dec_mm_counter(struct mm_struct *mm, int member) { add_mm_counter(mm, member, -1); }
static inline unsigned long get_mm_rss(struct mm_struct *mm)
{
    return get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) + get_mm_counter(mm, MM_SHMEMPAGES);
}
static inline void update_hiwater_rss(struct mm_struct *mm)
{
    unsigned long rss = get_mm_rss(mm);
    if (mm->hiwater_rss < rss)
        mm->hiwater_rss = rss;
}
static inline void update_hiwater_vm(struct mm_struct *mm)
{
    if (mm->hiwater_vm < mm->total_vm)
        mm->hiwater_vm = mm->total_vm;
}

// Folio references and the anonymous marks.
static inline void folio_get(struct folio *folio) { page_ref_inc(&folio->page); }
void __folio_put(struct folio *folio);
// Drop a reference; the last one takes the folio off its LRU list and
// frees it.
static inline void folio_put(struct folio *folio)
{
    if (put_page_testzero(&folio->page))
        __folio_put(folio);
}
static inline void put_page(struct page *page) { folio_put(page_folio(page)); }
static inline bool folio_test_anon(const struct folio *folio)
{
    return ((unsigned long)folio->mapping & PAGE_MAPPING_ANON) != 0;
}
static inline bool PageAnon(const struct page *page) { return folio_test_anon(page_folio(page)); }
// On a page of an anonymous folio: only this mapping may write it.
static inline bool PageAnonExclusive(const struct page *page) { return test_page_flag(page, PG_mappedtodisk); }
static inline void SetPageAnonExclusive(struct page *page) { set_page_flag(page, PG_mappedtodisk); }
static inline void ClearPageAnonExclusive(struct page *page) { clear_page_flag(page, PG_mappedtodisk); }
static inline int folio_mapcount(const struct folio *folio) { return atomic_read(&folio->_mapcount) + 1; }
static inline bool folio_mapped(const struct folio *folio) { return folio_mapcount(folio) > 0; }
bool folio_mark_dirty(struct folio *folio);
static inline bool folio_test_highmem(const struct folio *folio) { return PageHighMem(&folio->page); }
// The file mapping whose pages alias this folio's, or null (anonymous and
// swap-cache folios).
static inline struct address_space *folio_flush_mapping(struct folio *folio)
{
    if (folio_test_anon(folio) || PageSwapCache(&folio->page))
        return nullptr;
    return folio->mapping;
}
void flush_dcache_folio(struct folio *folio);
void flush_dcache_page(struct page *page);
void clear_user_highpage(struct page *page, unsigned long vaddr);
void copy_user_highpage(struct page *to, struct page *from, unsigned long vaddr, struct vm_area_struct *vma);
void arch_cpu_finalize_init(void);
void folio_add_lru_vma(struct folio *folio, struct vm_area_struct *vma);
void folio_add_lru(struct folio *folio);
void folio_rotate_reclaimable(struct folio *folio);
void folio_mark_accessed(struct folio *folio);
bool __folio_end_writeback(struct folio *folio);
