#pragma once
// The persistent kmap pool on ARM: 512 page slots in the 2 MiB below the
// direct mapping, whose entries sit in one second-level page
// (pkmap_page_table, set up by paging_init).
#include <norix/mm.h>
#include <asm/cacheflush.h>
#include <asm/cachetype.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

#define PKMAP_NR(virt) (((virt) - PKMAP_BASE) >> PAGE_SHIFT)
#define PKMAP_ADDR(nr) (PKMAP_BASE + ((unsigned long)(nr) << PAGE_SHIFT))

extern pteval_t *pkmap_page_table;

// A virtually tagged cache would keep lines of a slot's old page.
static inline void flush_cache_kmaps(void)
{
    if (cacheid & CACHEID_VIVT)
        flush_cache_all();
}

static inline void pkmap_set_pte(unsigned int nr, struct page *page, pteval_t prot)
{
    set_pte_ext(&pkmap_page_table[nr], (pteval_t)PFN_PHYS(page_to_pfn(page)) | prot, 0);
}

static inline void pkmap_clear_pte(unsigned int nr) { set_pte_ext(&pkmap_page_table[nr], 0, 0); }

// The page a slot maps, or NULL when its entry is empty.
static inline struct page *pkmap_pte_page(unsigned int nr)
{
    pteval_t pte = pkmap_page_table[nr];
    return (pte & SWPTE_VALID) ? pfn_to_page(pte >> PAGE_SHIFT) : nullptr;
}
