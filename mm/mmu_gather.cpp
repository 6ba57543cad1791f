// The teardown batch: pages and page-table pages are freed only after the
// TLB flush that stops every CPU from reaching them.
#include <norix/mm.h>
#include <norix/mmu_gather.h>

void __flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end);
void flush_tlb_mm(struct mm_struct *mm);

static void __tlb_reset_range(struct mmu_gather *tlb)
{
    tlb->start = tlb->fullmm ? 0 : ULONG_MAX;
    tlb->end = tlb->fullmm ? ULONG_MAX : 0;
    tlb->freed_tables = 0;
}

static void __tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, bool fullmm)
{
    tlb->mm = mm;
    tlb->fullmm = fullmm;
    tlb->nr = 0;
    INIT_LIST_HEAD(&tlb->tables);
    __tlb_reset_range(tlb);
}

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm) { __tlb_gather_mmu(tlb, mm, false); }
void tlb_gather_mmu_fullmm(struct mmu_gather *tlb, struct mm_struct *mm) { __tlb_gather_mmu(tlb, mm, true); }

void tlb_flush_mmu(struct mmu_gather *tlb)
{
    if (tlb->fullmm)
        flush_tlb_mm(tlb->mm);
    else if (tlb->end > tlb->start || tlb->freed_tables)
        __flush_tlb_mm_range(tlb->mm, tlb->start, tlb->end);
    if (!tlb->fullmm)
        __tlb_reset_range(tlb);

    for (unsigned int i = 0; i < tlb->nr; i++)
        put_page(tlb->pages[i]);
    tlb->nr = 0;

    struct page *table, *next;
    list_for_each_entry_safe(table, next, &tlb->tables, lru) {
        list_del(&table->lru);
        __free_page(table);
    }
}

void tlb_remove_page(struct mmu_gather *tlb, struct page *page)
{
    tlb->pages[tlb->nr++] = page;
    if (tlb->nr == MMU_GATHER_BUNDLE)
        tlb_flush_mmu(tlb);
}

void tlb_remove_table(struct mmu_gather *tlb, struct page *table)
{
    tlb->freed_tables = 1;
    list_add_tail(&table->lru, &tlb->tables);
}

void tlb_finish_mmu(struct mmu_gather *tlb) { tlb_flush_mmu(tlb); }

