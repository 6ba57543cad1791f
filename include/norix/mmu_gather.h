#pragma once
// Batched teardown of user mappings: entries are cleared first, the TLB is
// flushed once for the range, and only then are the pages and page-table
// pages freed, so no CPU can reach a freed page through a stale entry.
#include <norix/mm_types.h>

// A batched page pointer whose low bits carry what to do with it at flush.
struct encoded_page;
#define ENCODED_PAGE_BITS 3UL
// The page's reverse mapping goes only after the TLB flush.
#define ENCODED_PAGE_BIT_DELAY_RMAP 1UL

static inline struct encoded_page *encode_page(struct page *page, unsigned long flags)
{
    return (struct encoded_page *)(flags | (unsigned long)page);
}
static inline unsigned long encoded_page_flags(struct encoded_page *page)
{
    return ENCODED_PAGE_BITS & (unsigned long)page;
}
static inline struct page *encoded_page_ptr(struct encoded_page *page)
{
    return (struct page *)(~ENCODED_PAGE_BITS & (unsigned long)page);
}

// A batch header; its slots follow it directly (in the gather for the
// embedded batch, in the rest of the page for an extra one).
struct mmu_gather_batch {
    struct mmu_gather_batch *next;
    unsigned int nr;  // slots used
    unsigned int max; // capacity
    struct encoded_page **encoded_pages() { return reinterpret_cast<struct encoded_page **>(this + 1); }
};

// Slots of an extra batch, which is one whole page.
#define MAX_GATHER_BATCH ((PAGE_SIZE - sizeof(struct mmu_gather_batch)) / sizeof(void *))
// Extra batches per gather: no more than about 10,000 pages wait for a flush.
#define MAX_GATHER_BATCH_COUNT (10000UL / MAX_GATHER_BATCH)
static_assert(sizeof(void *) != 4 || (MAX_GATHER_BATCH == 1021 && MAX_GATHER_BATCH_COUNT == 9));
// Slots of the batch inside the gather itself.
#define MMU_GATHER_BUNDLE 8

struct mmu_gather {
    struct mm_struct *mm;
    unsigned long start; // the range to flush; empty: start TASK_SIZE, end 0
    unsigned long end;
    unsigned int fullmm : 1;         // the whole address space is going
    unsigned int need_flush_all : 1;
    unsigned int freed_tables : 1;   // page-table pages were unlinked
    unsigned int delayed_rmap : 1;   // the batch holds pages with deferred rmap removal
    unsigned int cleared_ptes : 1;
    unsigned int cleared_pmds : 1;
    unsigned int cleared_puds : 1;
    unsigned int cleared_p4ds : 1;
    unsigned int vma_exec : 1;
    unsigned int vma_huge : 1;
    unsigned int vma_pfn : 1;
    unsigned int batch_count; // extra batch pages allocated
    struct mmu_gather_batch *active;
    struct mmu_gather_batch local;
    struct encoded_page *__pages[MMU_GATHER_BUNDLE];
};

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm);
void tlb_gather_mmu_fullmm(struct mmu_gather *tlb, struct mm_struct *mm);
void tlb_finish_mmu(struct mmu_gather *tlb);
// Flush the TLB for the gathered range, then free the batched pages.
void tlb_flush_mmu(struct mmu_gather *tlb);
// Flush the TLB for the gathered range only.
void tlb_flush_mmu_tlbonly(struct mmu_gather *tlb);
// Drop the deferred reverse mappings; after the TLB flush, under the
// page-table lock.
void tlb_flush_rmaps(struct mmu_gather *tlb, struct vm_area_struct *vma);
void tlb_start_vma(struct mmu_gather *tlb, struct vm_area_struct *vma);
void tlb_end_vma(struct mmu_gather *tlb, struct vm_area_struct *vma);

// Queue a page to be freed after the flush; true when the batch is full
// and the caller must flush before queueing more.
bool __tlb_remove_page_size(struct mmu_gather *tlb, struct encoded_page *page, int page_size);
static inline bool __tlb_remove_page(struct mmu_gather *tlb, struct page *page, bool delay_rmap)
{
    unsigned long flags = 0;
    if (delay_rmap) {
        tlb->delayed_rmap = 1;
        flags = ENCODED_PAGE_BIT_DELAY_RMAP;
    }
    return __tlb_remove_page_size(tlb, encode_page(page, flags), PAGE_SIZE);
}
// Queue a page, flushing at once when the batch is full.
void tlb_remove_page(struct mmu_gather *tlb, struct page *page);

static inline void __tlb_adjust_range(struct mmu_gather *tlb, unsigned long address, unsigned int range_size)
{
    if (address < tlb->start)
        tlb->start = address;
    if (address + range_size > tlb->end)
        tlb->end = address + range_size;
}

// Note that the entry for address was cleared.
static inline void tlb_remove_tlb_entry(struct mmu_gather *tlb, u32 *ptep, unsigned long address)
{
    __tlb_adjust_range(tlb, address, PAGE_SIZE);
    tlb->cleared_ptes = 1;
}

// Free a second-level table page that addr's slot no longer links to.
void pte_free_tlb(struct mmu_gather *tlb, struct page *pte_page, unsigned long addr);
// The folded middle level has no page of its own: only the range is kept.
static inline void pmd_free_tlb(struct mmu_gather *tlb, unsigned long addr)
{
    __tlb_adjust_range(tlb, addr, PAGE_SIZE);
    tlb->freed_tables = 1;
    tlb->cleared_puds = 1;
}

void flush_cache_mm(struct mm_struct *mm);
void flush_cache_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
