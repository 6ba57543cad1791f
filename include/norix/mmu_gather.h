#pragma once
// Batched teardown of user mappings: entries are cleared first, the TLB is
// flushed once for the range, and only then are the pages and page-table
// pages freed, so no CPU can reach a freed page through a stale entry.
#include <norix/mm_types.h>

#define MMU_GATHER_BUNDLE 63

struct mmu_gather {
    struct mm_struct *mm;
    unsigned long start; // the range to flush
    unsigned long end;
    unsigned int fullmm : 1;       // the whole address space is going
    unsigned int freed_tables : 1; // page-table pages were released
    unsigned int nr;               // pages batched in pages[]
    struct page *pages[MMU_GATHER_BUNDLE];
    struct list_head tables; // page-table pages to free after the flush
};

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm);
void tlb_gather_mmu_fullmm(struct mmu_gather *tlb, struct mm_struct *mm);
void tlb_finish_mmu(struct mmu_gather *tlb);
void tlb_flush_mmu(struct mmu_gather *tlb);
// Note that the entry for address was cleared.
static inline void tlb_remove_tlb_entry(struct mmu_gather *tlb, unsigned long address)
{
    if (address < tlb->start)
        tlb->start = address;
    if (address + PAGE_SIZE > tlb->end)
        tlb->end = address + PAGE_SIZE;
}
// Free page once the TLB no longer maps it.
void tlb_remove_page(struct mmu_gather *tlb, struct page *page);
// Free a page-table page once the TLB no longer walks it.
void tlb_remove_table(struct mmu_gather *tlb, struct page *table);
void flush_cache_mm(struct mm_struct *mm);
