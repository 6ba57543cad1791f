// The teardown batch: pages and page-table pages are freed only after the
// TLB flush that stops every CPU from reaching them.
//
// Eight pages fit in the gather itself; beyond that whole pages are taken
// as extra batches, without sleeping, up to a bound after which the caller
// is told to flush.
#include <norix/mm.h>
#include <norix/mmu_gather.h>
#include <norix/rmap.h>
#include <norix/swapfile.h>
#include <norix/vmstat.h>
#include <norix/gfp.h>
#include <asm/cacheflush.h>

void __flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end);
void flush_tlb_mm(struct mm_struct *mm);

// Pages handed to the page allocator in one go.
#define MAX_NR_FREE_CHUNK 512U

static void __tlb_reset_range(struct mmu_gather *tlb)
{
    if (tlb->fullmm) {
        tlb->start = ~0UL;
        tlb->end = ~0UL;
    } else {
        tlb->start = TASK_SIZE;
        tlb->end = 0;
    }
    tlb->freed_tables = 0;
    tlb->cleared_ptes = 0;
    tlb->cleared_pmds = 0;
    tlb->cleared_puds = 0;
    tlb->cleared_p4ds = 0;
}

static void __tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, bool fullmm)
{
    tlb->mm = mm;
    tlb->fullmm = fullmm;
    tlb->need_flush_all = 0;
    tlb->delayed_rmap = 0;
    tlb->vma_exec = 0;
    tlb->vma_huge = 0;
    tlb->vma_pfn = 0;
    tlb->local.next = nullptr;
    tlb->local.nr = 0;
    tlb->local.max = MMU_GATHER_BUNDLE;
    tlb->active = &tlb->local;
    tlb->batch_count = 0;
    __tlb_reset_range(tlb);
    atomic_inc(&mm->tlb_flush_pending);
}

// The embedded batch's slots follow it in the gather.
static_assert(offsetof(struct mmu_gather, __pages) ==
              offsetof(struct mmu_gather, local) + sizeof(struct mmu_gather_batch));

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm) { __tlb_gather_mmu(tlb, mm, false); }
void tlb_gather_mmu_fullmm(struct mmu_gather *tlb, struct mm_struct *mm) { __tlb_gather_mmu(tlb, mm, true); }

void tlb_flush_mmu_tlbonly(struct mmu_gather *tlb)
{
    if (!(tlb->freed_tables || tlb->cleared_ptes || tlb->cleared_pmds || tlb->cleared_puds || tlb->cleared_p4ds))
        return;
    if (tlb->fullmm || tlb->need_flush_all)
        flush_tlb_mm(tlb->mm);
    else if (tlb->end)
        __flush_tlb_mm_range(tlb->mm, tlb->start, tlb->end);
    __tlb_reset_range(tlb);
}

static bool tlb_next_batch(struct mmu_gather *tlb)
{
    // Deferred reverse-map removals are looked for in the first two
    // batches only: a third batch must wait for a flush.
    if (tlb->delayed_rmap && tlb->active != &tlb->local)
        return false;
    struct mmu_gather_batch *batch = tlb->active;
    if (batch->next) {
        tlb->active = batch->next;
        return true;
    }
    if (tlb->batch_count == MAX_GATHER_BATCH_COUNT)
        return false;
    batch = (struct mmu_gather_batch *)__get_free_page(GFP_NOWAIT | __GFP_NOWARN);
    if (!batch)
        return false;
    tlb->batch_count++;
    batch->next = nullptr;
    batch->nr = 0;
    batch->max = MAX_GATHER_BATCH;
    tlb->active->next = batch;
    tlb->active = batch;
    return true;
}

bool __tlb_remove_page_size(struct mmu_gather *tlb, struct encoded_page *page, int page_size)
{
    struct mmu_gather_batch *batch = tlb->active;
    batch->encoded_pages()[batch->nr++] = page;
    if (batch->nr == batch->max) {
        if (!tlb_next_batch(tlb))
            return true;
        batch = tlb->active;
    }
    return false;
}

static void tlb_flush_rmap_batch(struct mmu_gather_batch *batch, struct vm_area_struct *vma)
{
    for (unsigned int i = 0; i < batch->nr; i++) {
        struct encoded_page *enc = batch->encoded_pages()[i];
        if (!(encoded_page_flags(enc) & ENCODED_PAGE_BIT_DELAY_RMAP))
            continue;
        struct page *page = encoded_page_ptr(enc);
        folio_remove_rmap_pte(page_folio(page), page, vma);
        batch->encoded_pages()[i] = encode_page(page, 0);
    }
}

void tlb_flush_rmaps(struct mmu_gather *tlb, struct vm_area_struct *vma)
{
    if (!tlb->delayed_rmap)
        return;
    tlb_flush_rmap_batch(&tlb->local, vma);
    if (tlb->active != &tlb->local)
        tlb_flush_rmap_batch(tlb->active, vma);
    tlb->delayed_rmap = 0;
}

static void tlb_batch_pages_flush(struct mmu_gather *tlb)
{
    for (struct mmu_gather_batch *batch = &tlb->local; batch && batch->nr; batch = batch->next) {
        struct encoded_page **pages = batch->encoded_pages();
        unsigned int nr = batch->nr;
        while (nr) {
            unsigned int chunk = min(nr, MAX_NR_FREE_CHUNK);
            free_pages_and_swap_cache((struct page **)pages, (int)chunk);
            pages += chunk;
            nr -= chunk;
        }
        batch->nr = 0;
    }
    tlb->active = &tlb->local;
}

void tlb_flush_mmu(struct mmu_gather *tlb)
{
    tlb_flush_mmu_tlbonly(tlb);
    tlb_batch_pages_flush(tlb);
}

void tlb_remove_page(struct mmu_gather *tlb, struct page *page)
{
    if (__tlb_remove_page(tlb, page, false))
        tlb_flush_mmu(tlb);
}

void tlb_start_vma(struct mmu_gather *tlb, struct vm_area_struct *vma)
{
    if (tlb->fullmm)
        return;
    tlb->vma_exec = !!(vma->vm_flags & VM_EXEC);
    tlb->vma_huge = 0;
    tlb->vma_pfn = !!(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP));
    flush_cache_range(vma, vma->vm_start, vma->vm_end);
}

// Ranges of consecutive areas are never merged into one flush.
void tlb_end_vma(struct mmu_gather *tlb, struct vm_area_struct *vma)
{
    if (tlb->fullmm)
        return;
    tlb_flush_mmu_tlbonly(tlb);
}

void pte_free_tlb(struct mmu_gather *tlb, struct page *pte_page, unsigned long addr)
{
    __tlb_adjust_range(tlb, addr, PAGE_SIZE);
    tlb->freed_tables = 1;
    tlb->cleared_pmds = 1;
    __ClearPageTable(pte_page);
    mod_node_page_state(page_pgdat(pte_page), NR_PAGETABLE, -1);
    // The hardware walks the slot as two 1 MiB tables: cover the seam.
    unsigned long slot = addr & PMD_MASK;
    __tlb_adjust_range(tlb, slot + 0xFF000, 0x2000);
    tlb_remove_page(tlb, pte_page);
}

void tlb_finish_mmu(struct mmu_gather *tlb)
{
    // Another batch ran on this address space at the same time (under a
    // shared lock): its cleared entries may not be in this range, so the
    // whole address space is flushed.
    if (atomic_read(&tlb->mm->tlb_flush_pending) > 1) {
        tlb->fullmm = 1;
        __tlb_reset_range(tlb);
        tlb->freed_tables = 1;
    }
    tlb_flush_mmu(tlb);
    struct mmu_gather_batch *batch, *next;
    for (batch = tlb->local.next; batch; batch = next) {
        next = batch->next;
        free_page((unsigned long)batch);
    }
    tlb->local.next = nullptr;
    atomic_dec(&tlb->mm->tlb_flush_pending);
}
