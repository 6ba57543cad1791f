// Cache upkeep for pages seen through more than one address: page-cache
// pages the kernel wrote, user mappings about to be executed, copies and
// clears of user pages. The data caches of the processors this kernel runs
// on do not alias, so most of the work is keeping the instruction cache
// coherent; the aliasing branches exist because the cache type is found at
// run time.
#include <norix/mm.h>
#include <norix/fs.h>
#include <norix/highmem.h>
#include <norix/vmalloc.h>
#include <norix/printk.h>
#include <norix/preempt.h>
#include <norix/irqflags.h>
#include <asm/cachetype.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/fixmap.h>

extern struct page *empty_zero_page;

static inline bool cache_is_vipt_nonaliasing(void)
{
    return cacheid & (CACHEID_VIPT_NONALIASING | CACHEID_PIPT);
}
static inline bool icache_is_vivt_asid_tagged(void) { return cacheid & CACHEID_ASID_TAGGED; }

static inline void __flush_icache_all(void)
{
    __asm__ __volatile__("mcr p15, 0, %0, c7, c1, 0\n\t" // ICIALLUIS
                         "dsb ishst"
                         :
                         : "r"(0)
                         : "memory");
}

static inline bool folio_test_arch_1(struct folio *folio) { return test_page_flag(&folio->page, PG_arch_1); }
static inline bool folio_test_set_arch_1(struct folio *folio)
{
    return __atomic_fetch_or(&folio->page.flags, 1UL << PG_arch_1, __ATOMIC_RELAXED) & (1UL << PG_arch_1);
}
static inline void folio_clear_arch_1(struct folio *folio) { clear_page_flag(&folio->page, PG_arch_1); }

void __flush_dcache_folio(struct address_space *mapping, struct folio *folio)
{
    if (!folio_test_highmem(folio)) {
        __cpuc_flush_dcache_area(folio_address(folio), PAGE_SIZE << folio_order(folio));
        return;
    }
    if (!cache_is_vipt_nonaliasing())
        return; // an aliasing cache cannot reach high-memory pages here
    for (long i = 0; i < folio_nr_pages(folio); i++) {
        void *addr = __kmap_local_page_prot(folio_page(folio, i), pgprot_kernel | SWPTE_XN);
        __cpuc_flush_dcache_area(addr, PAGE_SIZE);
        kunmap_local(addr);
    }
}

void flush_dcache_folio(struct folio *folio)
{
    // The zero page is never written.
    if (&folio->page == empty_zero_page)
        return;

    if (cache_is_vipt_nonaliasing()) {
        // The user mapping is made coherent lazily, when it is installed.
        if (folio_test_arch_1(folio))
            folio_clear_arch_1(folio);
        return;
    }

    struct address_space *mapping = folio_flush_mapping(folio);
    if (mapping && !folio_mapped(folio)) {
        folio_clear_arch_1(folio);
        return;
    }
    __flush_dcache_folio(mapping, folio);
    if (mapping)
        __flush_icache_all();
    folio_test_set_arch_1(folio);
}

void flush_dcache_page(struct page *page) { flush_dcache_folio(page_folio(page)); }

void __sync_icache_dcache(pteval_t pteval)
{
    // Only executable mappings need work on a non-aliasing cache.
    if (cache_is_vipt_nonaliasing() && (pteval & SWPTE_XN))
        return;

    unsigned long pfn = pteval >> PAGE_SHIFT;
    if (!pfn_valid(pfn))
        return;
    struct folio *folio = page_folio(pfn_to_page(pfn));
    if (PageReserved(&folio->page))
        return;

    if (!folio_test_set_arch_1(folio))
        __flush_dcache_folio(nullptr, folio);
    if (!(pteval & SWPTE_XN))
        __flush_icache_all();
}

// The data caches do not alias: nothing to flush for an address space.
void flush_cache_mm(struct mm_struct *mm) {}

void flush_cache_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
    if (vma->vm_flags & VM_EXEC)
        __flush_icache_all();
}

void flush_cache_pages(struct vm_area_struct *vma, unsigned long user_addr, unsigned long pfn, unsigned int nr)
{
    if ((vma->vm_flags & VM_EXEC) && icache_is_vivt_asid_tagged())
        __flush_icache_all();
}

// Write into another process's page (ptrace) through the kernel mapping.
void copy_to_user_page(struct vm_area_struct *vma, struct page *page, unsigned long uaddr, void *dst,
                       const void *src, unsigned long len)
{
    preempt_disable();
    memcpy(dst, src, len);
    if (vma->vm_flags & VM_EXEC)
        __cpuc_coherent_kern_range((unsigned long)dst, (unsigned long)dst + len);
    preempt_enable();
}

void flush_uprobe_xol_access(struct page *page, unsigned long uaddr, void *kaddr, unsigned long len)
{
    __cpuc_coherent_kern_range((unsigned long)kaddr, (unsigned long)kaddr + len);
}

void __flush_anon_page(struct vm_area_struct *vma, struct page *page, unsigned long vmaddr)
{
    if (cache_is_vipt_nonaliasing())
        return;
    // Without the alias window only the kernel mapping can be cleaned.
    __flush_icache_all();
    __cpuc_flush_dcache_area(page_address(page), PAGE_SIZE);
}

void v6_clear_user_highpage_nonaliasing(struct page *page, unsigned long vaddr)
{
    void *kaddr = __kmap_local_page_prot(page, pgprot_kernel | SWPTE_XN);
    memset(kaddr, 0, PAGE_SIZE);
    kunmap_local(kaddr);
}

void v6_copy_user_highpage_nonaliasing(struct page *to, struct page *from, unsigned long vaddr,
                                       struct vm_area_struct *vma)
{
    void *kfrom = __kmap_local_page_prot(from, pgprot_kernel | SWPTE_XN);
    void *kto = __kmap_local_page_prot(to, pgprot_kernel | SWPTE_XN);
    memcpy(kto, kfrom, PAGE_SIZE);
    kunmap_local(kto);
    kunmap_local(kfrom);
}

void clear_user_highpage(struct page *page, unsigned long vaddr) { v6_clear_user_highpage_nonaliasing(page, vaddr); }

void copy_user_highpage(struct page *to, struct page *from, unsigned long vaddr, struct vm_area_struct *vma)
{
    v6_copy_user_highpage_nonaliasing(to, from, vaddr, vma);
}

// Two mappings of one page through the write buffer must agree.
void check_writebuffer_bugs(void)
{
    const char *reason;
    unsigned long v = 1;

    pr_info("CPU: Testing write buffer coherency: ");
    struct page *page = alloc_page(GFP_KERNEL);
    if (!page) {
        reason = "unable to grab page\n";
    } else {
        u32 prot = (pgprot_kernel & ~SWPTE_MT_MASK) | 0x04 | SWPTE_XN;
        auto *p1 = (volatile unsigned long *)vmap(&page, 1, VM_IOREMAP, prot);
        auto *p2 = (volatile unsigned long *)vmap(&page, 1, VM_IOREMAP, prot);
        if (p1 && p2) {
            unsigned long flags;
            local_irq_save(flags);
            *p1 = 1;
            __asm__ __volatile__("dsb" ::: "memory");
            *p2 = 0;
            __asm__ __volatile__("dsb" ::: "memory");
            v = *p1;
            local_irq_restore(flags);
            reason = v ? "enabling work-around\n" : nullptr;
        } else {
            reason = "unable to map memory\n";
        }
        if (p1)
            vunmap((const void *)p1);
        if (p2)
            vunmap((const void *)p2);
        __free_page(page);
    }
    if (reason)
        pr_cont("failed, %s", reason);
    else
        pr_cont("ok\n");
}

// The processor bug checks run once the memory core is up.
void arch_cpu_finalize_init(void) { check_writebuffer_bugs(); }
