// Mapping pages and physical ranges into vm areas through the kernel page
// table, and the vmalloc family built on top: pages are allocated one by
// one, mapped into a fresh area and released again by vfree.
#include "vmalloc_internal.h"
#include <norix/atomic.h>
#include <norix/bug.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <norix/gfp.h>
#include <norix/kernel.h>
#include <norix/cpumask.h>
#include <norix/llist.h>
#include <norix/percpu.h>
#include <norix/workqueue.h>
#include <norix/mm.h>
#include <norix/preempt.h>
#include <norix/printk.h>
#include <norix/slab.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <asm/barrier.h>
#include <asm/cachetype.h>
#include <asm/cacheflush.h>
#include <asm/mach/map.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

atomic_long_t nr_vmalloc_pages;

unsigned long vmalloc_nr_pages(void) { return (unsigned long)atomic_long_read(&nr_vmalloc_pages); }

// Every vmalloc-family mapping is kernel read-write and never executable.
u32 vmalloc_prot(void) { return pgprot_kernel | SWPTE_XN; }

// The caches of this processor do not alias: only the entries written
// must be visible to the table walk before the area is used.
void flush_cache_vmap(unsigned long start, unsigned long end)
{
    if (!(cacheid & CACHEID_VIPT_NONALIASING))
        flush_cache_all();
    else
        dsb(ishst);
}

void flush_cache_vunmap(unsigned long start, unsigned long end)
{
    if (!(cacheid & CACHEID_VIPT_NONALIASING))
        flush_cache_all();
}

// Address spaces copy the kernel's first-level entries when they are
// created; a new second-level table in the vmalloc window is found by the
// others when they catch up at their next switch.
void arch_sync_kernel_mappings(unsigned long start, unsigned long end) {}

// The software entry for addr in the kernel table, with the second-level
// table allocated when the 2 MiB pair has none. *allocated records that a
// table was added.
pteval_t *pte_alloc_kernel(unsigned long addr, bool *allocated)
{
    pmdval_t *pmd = pmd_pair(swapper_pg_dir, addr);
    if (pmd_none(READ_ONCE(pmd[0]))) {
        void *table = (void *)__get_free_page(GFP_KERNEL | __GFP_ZERO);
        if (!table)
            return nullptr;
        // Two CPUs mapping areas of one 2 MiB pair may both have found it
        // empty: the first table installed wins, or the other's entries
        // would vanish with the table it overwrote.
        spin_lock(&init_mm.page_table_lock);
        if (pmd_none(pmd[0])) {
            phys_addr_t phys = __pa(table);
            pmd[0] = (phys + 2048) | PMD_KERNEL_TABLE;
            pmd[1] = (phys + 3072) | PMD_KERNEL_TABLE;
            clean_pmd_entry(pmd);
            *allocated = true;
            table = nullptr;
        }
        spin_unlock(&init_mm.page_table_lock);
        if (table)
            free_page((unsigned long)table);
    }
    if (!pmd_is_table(pmd[0]))
        return nullptr;
    return pte_offset_kernel(pmd, addr);
}

static unsigned long span_end(unsigned long addr, unsigned long end)
{
    unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
    return next - 1 < end - 1 ? next : end;
}

static int vmap_range_noflush(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pteval_t prot)
{
    unsigned long start = addr;
    unsigned long pfn = phys_addr >> PAGE_SHIFT;
    bool allocated = false;
    int err = 0;

    BUG_ON(addr >= end);
    while (addr != end) {
        unsigned long next = span_end(addr, end);
        pteval_t *pte = pte_alloc_kernel(addr, &allocated);
        if (!pte) {
            err = -ENOMEM;
            break;
        }
        for (; addr != next; addr += PAGE_SIZE, pte++, pfn++) {
            BUG_ON(*pte);
            set_ptes(nullptr, addr, pte, ((pteval_t)pfn << PAGE_SHIFT) | prot, 1);
        }
    }
    if (allocated)
        arch_sync_kernel_mappings(start, end);
    return err;
}

int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pteval_t prot)
{
    int err = vmap_range_noflush(addr, end, phys_addr, prot);
    flush_cache_vmap(addr, end);
    return err;
}

static int vmap_small_pages_range_noflush(unsigned long addr, unsigned long end, pteval_t prot,
                                          struct page **pages)
{
    unsigned long start = addr;
    bool allocated = false;

    BUG_ON(addr >= end);
    while (addr != end) {
        unsigned long next = span_end(addr, end);
        pteval_t *pte = pte_alloc_kernel(addr, &allocated);
        if (!pte)
            return -ENOMEM;
        for (; addr != next; addr += PAGE_SIZE, pte++) {
            struct page *page = *pages++;
            if (WARN_ON(*pte) || WARN_ON(!page) || WARN_ON(!pfn_valid(page_to_pfn(page))))
                return -ENOMEM;
            set_ptes(nullptr, addr, pte, ((pteval_t)page_to_pfn(page) << PAGE_SHIFT) | prot, 1);
        }
    }
    if (allocated)
        arch_sync_kernel_mappings(start, end);
    return 0;
}

int __vmap_pages_range_noflush(unsigned long addr, unsigned long end, pteval_t prot, struct page **pages,
                               unsigned int page_shift)
{
    WARN_ON(page_shift < PAGE_SHIFT);
    return vmap_small_pages_range_noflush(addr, end, prot, pages);
}

int vmap_pages_range_noflush(unsigned long addr, unsigned long end, pteval_t prot, struct page **pages,
                             unsigned int page_shift)
{
    return __vmap_pages_range_noflush(addr, end, prot, pages, page_shift);
}

int vmap_pages_range(unsigned long addr, unsigned long end, pteval_t prot, struct page **pages,
                     unsigned int page_shift)
{
    int err = vmap_pages_range_noflush(addr, end, prot, pages, page_shift);
    flush_cache_vmap(addr, end);
    return err;
}

void vunmap_range_noflush(unsigned long start, unsigned long end)
{
    bool upper_changed = false;
    unsigned long addr = start;

    BUG_ON(addr >= end);
    while (addr != end) {
        unsigned long next = span_end(addr, end);
        pmdval_t *pmd = pmd_pair(swapper_pg_dir, addr);
        if (pmd_none(pmd[0])) {
            addr = next;
            continue;
        }
        if (!pmd_is_table(pmd[0])) {
            // A section or a malformed word: nothing of ours can be behind it.
            pr_err("%s:%d: bad pmd %08x.\n", __FILE__, __LINE__, pmd[0]);
            pmd[0] = 0;
            pmd[1] = 0;
            clean_pmd_entry(pmd);
            upper_changed = true;
            addr = next;
            continue;
        }
        pteval_t *pte = pte_offset_kernel(pmd, addr);
        for (; addr != next; addr += PAGE_SIZE, pte++) {
            pteval_t old = *pte;
            set_pte_ext(pte, 0, 0);
            WARN_ON(old && !(old & SWPTE_VALID));
        }
    }
    if (upper_changed)
        arch_sync_kernel_mappings(start, end);
}

void vunmap_range(unsigned long addr, unsigned long end)
{
    flush_cache_vunmap(addr, end);
    vunmap_range_noflush(addr, end);
    flush_tlb_kernel_range(addr, end);
}

struct page *vmalloc_to_page(const void *vmalloc_addr)
{
    unsigned long addr = (unsigned long)vmalloc_addr;
    pmdval_t *pmd = pmd_pair(swapper_pg_dir, addr);

    if (pmd_none(pmd[0]))
        return nullptr;
    if ((pmd[0] & PMD_TYPE_MASK) == PMD_TYPE_SECT) {
        // Both words of a section pair map consecutive megabytes.
        unsigned long pfn = (pmd[0] & SECTION_MASK) >> PAGE_SHIFT;
        return pfn_to_page(pfn + ((addr & ~PMD_MASK) >> PAGE_SHIFT));
    }
    if (!pmd_is_table(pmd[0]))
        return nullptr;
    pteval_t pte = *pte_offset_kernel(pmd, addr);
    if (!(pte & SWPTE_VALID))
        return nullptr;
    return pfn_to_page(pte >> PAGE_SHIFT);
}

unsigned long vmalloc_to_pfn(const void *vmalloc_addr)
{
    return page_to_pfn(vmalloc_to_page(vmalloc_addr));
}

// Removal and freeing.

struct vm_struct *remove_vm_area(const void *addr)
{
    if (WARN(!PAGE_ALIGNED(addr), "Trying to vfree() bad address (%p)\n", addr))
        return nullptr;
    struct vmap_area *va = find_unlink_vmap_area((unsigned long)addr);
    if (!va || !va->vm)
        return nullptr;
    struct vm_struct *vm = va->vm;
    flush_cache_vunmap(va->va_start, va->va_end);
    vunmap_range_noflush(va->va_start, va->va_end);
    free_vmap_area_noflush(va);
    return vm;
}

void free_vm_area(struct vm_struct *area)
{
    struct vm_struct *ret = remove_vm_area(area->addr);
    BUG_ON(ret != area);
    kfree(area);
}

void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms)
{
    for (int i = 0; i < nr_vms; i++)
        free_vm_area(vms[i]);
    kfree(vms);
}

// Areas freed where sleeping is not allowed wait on their CPU's list,
// linked through their first word, for the work item that frees them in
// process context.
struct vfree_deferred {
    struct llist_head list;
    struct work_struct wq;
};
static DEFINE_PER_CPU(struct vfree_deferred, vfree_deferred);

static void delayed_vfree_work(struct work_struct *w)
{
    struct vfree_deferred *p = container_of(w, struct vfree_deferred, wq);
    struct llist_node *t, *llnode;
    llist_for_each_safe(llnode, t, llist_del_all(&p->list))
        vfree(llnode);
}

void vfree_deferred_init(void)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        struct vfree_deferred *p = per_cpu_ptr(&vfree_deferred, cpu);
        init_llist_head(&p->list);
        INIT_WORK(&p->wq, delayed_vfree_work);
    }
}

void vfree_atomic(const void *addr)
{
    BUG_ON(in_nmi());
    if (!addr)
        return;
    struct vfree_deferred *p = raw_cpu_ptr(&vfree_deferred);
    // The first area on an empty list queues the work; later ones ride along.
    if (llist_add((struct llist_node *)addr, &p->list))
        schedule_work(&p->wq);
}

void vfree(const void *addr)
{
    if (unlikely(in_interrupt())) {
        vfree_atomic(addr);
        return;
    }
    if (!addr)
        return;
    struct vm_struct *vm = remove_vm_area(addr);
    if (unlikely(!vm)) {
        WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
        return;
    }
    if (unlikely(vm->flags & VM_FLUSH_RESET_PERMS)) {
        // No stale translation of the pages may outlive the area, through
        // this mapping or the direct one.
        unsigned long start = ULONG_MAX, end = 0;
        int flush_dmap = 0;
        for (unsigned int i = 0; i < vm->nr_pages; i++) {
            unsigned long a = (unsigned long)page_address(vm->pages[i]);
            if (a) {
                start = min(a, start);
                end = max(a + PAGE_SIZE, end);
                flush_dmap = 1;
            }
        }
        _vm_unmap_aliases(start, end, flush_dmap);
    }
    for (unsigned int i = 0; i < vm->nr_pages; i++) {
        BUG_ON(!vm->pages[i]);
        __free_page(vm->pages[i]);
    }
    atomic_long_sub(vm->nr_pages, &nr_vmalloc_pages);
    kvfree(vm->pages);
    kfree(vm);
}

void vunmap(const void *addr)
{
    if (!addr)
        return;
    struct vm_struct *vm = remove_vm_area(addr);
    if (unlikely(!vm)) {
        WARN(1, KERN_ERR "Trying to vunmap() nonexistent vm area (%p)\n", addr);
        return;
    }
    kfree(vm);
}

void *vmap(struct page **pages, unsigned int count, unsigned long flags, pteval_t prot)
{
    if (WARN_ON_ONCE(flags & VM_FLUSH_RESET_PERMS))
        return nullptr;
    if (WARN_ON_ONCE(flags & VM_NO_GUARD))
        flags &= ~VM_NO_GUARD;
    if (count > totalram_pages())
        return nullptr;
    unsigned long size = (unsigned long)count << PAGE_SHIFT;
    struct vm_struct *area = get_vm_area_caller(size, flags, __builtin_return_address(0));
    if (!area)
        return nullptr;
    unsigned long addr = (unsigned long)area->addr;
    if (vmap_pages_range(addr, addr + size, prot, pages, PAGE_SHIFT) < 0) {
        vunmap(area->addr);
        return nullptr;
    }
    if (flags & VM_MAP_PUT_PAGES) {
        area->pages = pages;
        area->nr_pages = count;
    }
    return area->addr;
}

// The vmalloc family.

static __printf(2, 3) void vmalloc_warn(gfp_t gfp, const char *fmt, ...)
{
    if (gfp & __GFP_NOWARN)
        return;
    char buf[128];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    pr_warn("%s, mode:%#x\n", buf, gfp);
}

static unsigned int vm_area_alloc_pages(gfp_t gfp, int nid, unsigned int nr_pages, struct page **pages)
{
    unsigned int nr = 0;
    gfp_t bulk_gfp = gfp & ~__GFP_NOFAIL;

    while (nr < nr_pages) {
        int want = (int)min(nr_pages - nr, 100u);
        unsigned long got = __alloc_pages_bulk(bulk_gfp, nid < 0 ? 0 : nid, nullptr, want, nullptr, pages + nr);
        nr += (unsigned int)got;
        if ((int)got < want)
            break;
    }
    while (nr < nr_pages) {
        struct page *page = __alloc_pages(gfp, 0, nid < 0 ? 0 : nid, nullptr);
        if (!page)
            break;
        pages[nr++] = page;
    }
    return nr;
}

static void *__vmalloc_area_node(struct vm_struct *area, gfp_t gfp_mask, pteval_t prot, int node)
{
    const gfp_t nested_gfp = (gfp_mask & 0xbece0u) | __GFP_ZERO;
    unsigned long addr = (unsigned long)area->addr;
    unsigned long size = get_vm_area_size(area);
    unsigned int nr_small_pages = size >> PAGE_SHIFT;
    unsigned long array_size = (unsigned long)nr_small_pages * sizeof(struct page *);

    if (!(gfp_mask & (GFP_DMA | GFP_DMA32)))
        gfp_mask |= __GFP_HIGHMEM;

    if (array_size > PAGE_SIZE)
        area->pages = (struct page **)__vmalloc_node(array_size, 1, nested_gfp, node, area->caller);
    else
        area->pages = (struct page **)kmalloc_node(array_size, nested_gfp, node);
    if (!area->pages) {
        vmalloc_warn(gfp_mask, "vmalloc error: size %lu, failed to allocated page array size %lu",
                     (unsigned long)nr_small_pages * PAGE_SIZE, array_size);
        free_vm_area(area);
        return nullptr;
    }

    area->nr_pages = vm_area_alloc_pages(gfp_mask | __GFP_NOWARN, node, nr_small_pages, area->pages);
    atomic_long_add(area->nr_pages, &nr_vmalloc_pages);

    if (area->nr_pages != nr_small_pages) {
        vmalloc_warn(gfp_mask, "vmalloc error: size %lu, failed to allocate pages",
                     (unsigned long)area->nr_pages * PAGE_SIZE);
        vfree(area->addr);
        return nullptr;
    }

    int ret;
    do {
        ret = vmap_pages_range(addr, addr + size, prot, area->pages, PAGE_SHIFT);
    } while ((gfp_mask & __GFP_NOFAIL) && ret < 0);
    if (ret < 0) {
        vmalloc_warn(gfp_mask, "vmalloc error: size %lu, failed to map pages",
                     (unsigned long)area->nr_pages * PAGE_SIZE);
        vfree(area->addr);
        return nullptr;
    }
    return area->addr;
}

void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                           gfp_t gfp_mask, unsigned long prot, unsigned long vm_flags, int node, const void *caller)
{
    if (WARN_ON_ONCE(!size))
        return nullptr;
    // Portable callers cannot name this processor's entry bits: an empty
    // protection (PAGE_KERNEL_PROT) asks for the kernel's default.
    if (!prot)
        prot = vmalloc_prot();
    if ((size >> PAGE_SHIFT) > totalram_pages()) {
        vmalloc_warn(gfp_mask, "vmalloc error: size %lu, exceeds total pages", size);
        return nullptr;
    }

    struct vm_struct *area;
    for (;;) {
        area = __get_vm_area_node(size, align, PAGE_SHIFT, VM_ALLOC | VM_UNINITIALIZED | vm_flags, start, end,
                                  node, gfp_mask, caller);
        if (area)
            break;
        if (!(gfp_mask & __GFP_NOFAIL)) {
            vmalloc_warn(gfp_mask, "vmalloc error: size %lu, vm_struct allocation failed%s", size, "");
            return nullptr;
        }
        vmalloc_warn(gfp_mask, "vmalloc error: size %lu, vm_struct allocation failed%s", size, ". Retrying.");
        // Without a scheduler tick to sleep on, a purge of lazily freed
        // ranges is what may make room.
        reclaim_and_purge_vmap_areas();
    }

    void *addr = __vmalloc_area_node(area, gfp_mask, (pteval_t)prot, node);
    if (!addr)
        return nullptr;

    // Whoever sees the flag clear sees the area complete.
    smp_wmb();
    area->flags &= ~VM_UNINITIALIZED;
    return addr;
}

void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask, int node, const void *caller)
{
    return __vmalloc_node_range(size, align, VMALLOC_START, VMALLOC_END, gfp_mask, vmalloc_prot(), 0, node,
                                caller);
}

void *__vmalloc(unsigned long size, gfp_t gfp_mask)
{
    return __vmalloc_node(size, 1, gfp_mask, -1, __builtin_return_address(0));
}

void *vmalloc(unsigned long size) { return __vmalloc_node(size, 1, GFP_KERNEL, -1, __builtin_return_address(0)); }

void *vzalloc(unsigned long size)
{
    return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_ZERO, -1, __builtin_return_address(0));
}

void *vmalloc_node(unsigned long size, int node)
{
    return __vmalloc_node(size, 1, GFP_KERNEL, node, __builtin_return_address(0));
}

void *vzalloc_node(unsigned long size, int node)
{
    return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_ZERO, node, __builtin_return_address(0));
}

void *vmalloc_huge(unsigned long size, gfp_t gfp_mask)
{
    return __vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, gfp_mask, vmalloc_prot(), VM_ALLOW_HUGE_VMAP,
                                -1, __builtin_return_address(0));
}

void *vmalloc_user(unsigned long size)
{
    return __vmalloc_node_range(size, 16384, VMALLOC_START, VMALLOC_END, GFP_KERNEL | __GFP_ZERO, vmalloc_prot(),
                                VM_USERMAP, -1, __builtin_return_address(0));
}

void *vmalloc_32(unsigned long size)
{
    return __vmalloc_node(size, 1, GFP_KERNEL | GFP_DMA32, -1, __builtin_return_address(0));
}

void *vmalloc_32_user(unsigned long size)
{
    return __vmalloc_node_range(size, 16384, VMALLOC_START, VMALLOC_END, GFP_KERNEL | GFP_DMA32 | __GFP_ZERO,
                                vmalloc_prot(), VM_USERMAP, -1, __builtin_return_address(0));
}
