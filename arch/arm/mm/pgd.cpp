// First-level tables of address spaces: 16 KiB, the user part empty, the
// kernel part copied from swapper_pg_dir.
#include <norix/gfp.h>
#include <norix/kernel.h>
#include <norix/mm.h>
#include <norix/string.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/proc-fns.h>
#include <asm/tlbflush.h>

#define PGD_ORDER 2
#define PGD_BYTES (PTRS_PER_PGD * 2 * sizeof(pmdval_t))
#define PMD_VECTORS_TABLE (PMD_TYPE_TABLE | PMD_DOMAIN(3))

static bool low_vectors(void)
{
    u32 cr;
    __asm__ __volatile__("mrc p15, 0, %0, c1, c0, 0" : "=r"(cr));
    return !(cr & (1u << 13));
}

pmdval_t *pgd_alloc(struct mm_struct *mm)
{
    pmdval_t *pgd = (pmdval_t *)__get_free_pages(GFP_KERNEL, PGD_ORDER);
    if (!pgd)
        return nullptr;

    const size_t user = USER_PTRS_PER_PGD * 2 * sizeof(pmdval_t);
    memset(pgd, 0, user);
    memcpy((char *)pgd + user, (char *)swapper_pg_dir + user, PGD_BYTES - user);
    // The table walk may not look into the data cache.
    cpu_dcache_clean_area(pgd, PGD_BYTES);

    if (low_vectors()) {
        // The vectors page lives at address 0: give it the table of the
        // kernel's mapping, in the vectors domain.
        void *page = (void *)__get_free_page(GFP_KERNEL | __GFP_ZERO);
        if (!page) {
            free_pages((unsigned long)pgd, PGD_ORDER);
            return nullptr;
        }
        // Counted as any page table is: pgd_free lets it go with the rest.
        mm_inc_nr_ptes(mm);
        phys_addr_t table = __pa(page);
        pgd[0] = (table + 2048) | PMD_VECTORS_TABLE;
        pgd[1] = (table + 3072) | PMD_VECTORS_TABLE;
        clean_pmd_entry(pgd);
        const pteval_t *src = pte_offset_kernel(swapper_pg_dir, 0);
        pteval_t *dst = (pteval_t *)page;
        set_pte_ext(&dst[0], src[0], 0);
        set_pte_ext(&dst[1], src[1], 0);
    }
    return pgd;
}

void pgd_free(struct mm_struct *mm, pmdval_t *pgd)
{
    if (!pgd)
        return;

    // Entry 0 holds the low-vectors table if pgd_alloc made one, or the
    // table of the lowest user pages, which freeing the areas keeps (the
    // first two pages are below every area's floor).
    pmdval_t pmd = pgd[0];
    if (pmd) {
        if (pmd_is_table(pmd)) {
            void *page = __va(pmd & PAGE_MASK);
            mm_dec_nr_ptes(mm);
            pgd[0] = 0;
            pgd[1] = 0;
            if (tlb_flag(TLB_DCLEAN))
                clean_pmd_entry(pgd);
            // A table of user pages carries the page-table type, which must
            // not stay with the page once it is free (the low-vectors
            // table never had it).
            struct page *table_page = virt_to_page(page);
            if (PageTable(table_page))
                __ClearPageTable(table_page);
            free_page((unsigned long)page);
        } else {
            pr_err("%s:%d: bad pmd %08x.\n", __FILE__, __LINE__, pmd);
            pgd[0] = 0;
            pgd[1] = 0;
        }
    }
    free_pages((unsigned long)pgd, PGD_ORDER);
}

void __sync_icache_dcache(pteval_t pteval);

void set_ptes(struct mm_struct *mm, unsigned long addr, pteval_t *ptep, pteval_t pte, unsigned int nr)
{
    unsigned int ext = 0;

    if (addr < TASK_SIZE && (pte & (SWPTE_VALID | SWPTE_YOUNG | SWPTE_USER)) ==
                                (SWPTE_VALID | SWPTE_YOUNG | SWPTE_USER)) {
        // The page must be coherent before it can be executed; user
        // mappings are per address space: not global.
        __sync_icache_dcache(pte);
        ext = 0x800;
    }
    for (; nr; nr--, ptep++, pte += PAGE_SIZE)
        set_pte_ext(ptep, pte, ext);
}
