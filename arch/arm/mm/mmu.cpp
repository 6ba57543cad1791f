// Kernel mappings made during start-up. For now: the fixed mappings, which
// the early console needs before any allocator exists.
#include <norix/kernel.h>
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

// Kernel protection for normal pages; 0 until the memory types are built.
pteval_t pgprot_kernel;

// The second-level page behind the fixmap's 2 MiB: 512 software entries,
// then the two hardware tables the first-level pair points at.
static pteval_t bm_pte[PTRS_PER_PTE * 2] __aligned(PAGE_SIZE);

static_assert((__fix_to_virt(__end_of_fixed_addresses - 1) >> PGDIR_SHIFT) == (FIXADDR_TOP >> PGDIR_SHIFT),
              "the fixmap slots must share one second-level table");
static_assert(__fix_to_virt(__end_of_fixed_addresses - 1) >= FIXADDR_START);

static pteval_t *fixmap_pte(unsigned long addr)
{
    return &bm_pte[(addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)];
}

void __init early_fixmap_init(void)
{
    pmdval_t *pmd = pmd_off_k(FIXADDR_TOP & ~((1UL << PGDIR_SHIFT) - 1));
    phys_addr_t table = __pa(bm_pte);

    pmd[0] = (table + 2048) | PMD_KERNEL_TABLE;
    pmd[1] = (table + 3072) | PMD_KERNEL_TABLE;
    clean_pmd_entry(pmd);
}

void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, u32 prot)
{
    unsigned long vaddr = __fix_to_virt(idx);
    pteval_t *pte = fixmap_pte(vaddr);

    BUG_ON(idx >= __end_of_fixed_addresses);

    // Before the memory types exist only device mappings are known to be
    // right: anything else would be built from incomplete attributes.
    if (WARN_ON(!pgprot_kernel && prot != FIXMAP_PAGE_IO && prot != FIXMAP_PAGE_CLEAR))
        return;

    if (prot)
        set_pte_ext(pte, (phys & PAGE_MASK) | prot, 0);
    else
        set_pte_ext(pte, 0, 0);
    flush_tlb_kernel_page(vaddr);
}
