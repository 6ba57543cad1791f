// User page tables: allocating second-level tables, zapping ranges,
// freeing tables between neighbouring areas, rewriting protections,
// moving entries for mremap and copying them at fork.
//
// A first-level pair covers 2 MiB; its second-level page holds 512 software
// entries, and the two hardware tables 2048 bytes above them.
#include <norix/mm.h>
#include <norix/fs.h>
#include <norix/rmap.h>
#include <norix/mmu_gather.h>
#include <norix/mmap_lock.h>
#include <norix/highmem.h>
#include <norix/bug.h>
#include <norix/printk.h>
#include <asm/pgtable.h>
#include "vma_internal.h"

void flush_tlb_mm(struct mm_struct *mm);
void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void __flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end);
extern struct page *empty_zero_page;

#define DOMAIN_USER 1
#define PMD_USER_TABLE (PMD_TYPE_TABLE | PMD_DOMAIN(DOMAIN_USER))

static inline pmdval_t *mm_pmd(struct mm_struct *mm, unsigned long addr) { return pmd_pair(mm->pgd, addr); }
static inline pteval_t *pte_offset(pmdval_t *pmd, unsigned long addr) { return pte_offset_kernel(pmd, addr); }
static inline unsigned long pmd_addr_end(unsigned long addr, unsigned long end)
{
    unsigned long boundary = (addr + PMD_SIZE) & PMD_MASK;
    return (boundary - 1 < end - 1) ? boundary : end;
}
static inline bool pte_present(pteval_t pte) { return pte & SWPTE_VALID; }
static inline bool pte_none(pteval_t pte) { return pte == 0; }
static inline unsigned long pte_pfn(pteval_t pte) { return pte >> PAGE_SHIFT; }
static inline bool pte_write(pteval_t pte) { return !(pte & SWPTE_RDONLY); }
static inline bool pte_dirty(pteval_t pte) { return pte & SWPTE_DIRTY; }

// The entry's page, or null for the zero page and frames without one.
static struct page *vm_normal_page(struct vm_area_struct *vma, pteval_t pte)
{
    unsigned long pfn = pte_pfn(pte);
    if (!pfn_valid(pfn) || pfn > highest_memmap_pfn)
        return nullptr;
    struct page *page = pfn_to_page(pfn);
    if (page == empty_zero_page)
        return nullptr;
    if (vma->vm_flags & VM_PFNMAP)
        return nullptr;
    return page;
}

static inline void set_user_pte(pteval_t *ptep, pteval_t pte)
{
    // User entries belong to one address space: not global.
    set_pte_ext(ptep, pte, pte ? 0x800 : 0);
}

// Make sure the 2 MiB slot of addr has a second-level table.
static int __pte_alloc(struct mm_struct *mm, pmdval_t *pmd)
{
    struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
    if (!page)
        return -ENOMEM;
    phys_addr_t table = page_to_phys(page);

    spin_lock(&mm->page_table_lock);
    if (pmd_none(pmd[0])) {
        atomic_long_add(PAGE_SIZE, &mm->pgtables_bytes);
        pmd[0] = (pmdval_t)(table + 2048) | PMD_USER_TABLE;
        pmd[1] = (pmdval_t)(table + 3072) | PMD_USER_TABLE;
        clean_pmd_entry(pmd);
        page = nullptr;
    }
    spin_unlock(&mm->page_table_lock);
    if (page)
        __free_page(page);
    return 0;
}

static pteval_t *pte_alloc(struct mm_struct *mm, unsigned long addr)
{
    pmdval_t *pmd = mm_pmd(mm, addr);
    if (pmd_none(pmd[0]) && __pte_alloc(mm, pmd))
        return nullptr;
    return pte_offset(pmd, addr);
}

// ---------------------------------------------------------------------------
// Zapping.

static void zap_pte_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pmdval_t *pmd, unsigned long addr,
                          unsigned long end)
{
    struct mm_struct *mm = tlb->mm;
    spin_lock(&mm->page_table_lock);
    pteval_t *pte = pte_offset(pmd, addr);
    for (; addr != end; pte++, addr += PAGE_SIZE) {
        pteval_t ptent = *pte;
        if (pte_none(ptent))
            continue;
        set_user_pte(pte, 0);
        tlb_remove_tlb_entry(tlb, addr);
        if (!pte_present(ptent))
            continue; // no swap entries exist
        struct page *page = vm_normal_page(vma, ptent);
        if (!page)
            continue;
        struct folio *folio = page_folio(page);
        if (pte_dirty(ptent) && !folio_test_anon(folio))
            folio_mark_dirty(folio);
        dec_mm_counter(mm, folio_test_anon(folio) ? MM_ANONPAGES : MM_FILEPAGES);
        folio_remove_rmap_pte(folio, page, vma);
        tlb_remove_page(tlb, page);
    }
    spin_unlock(&mm->page_table_lock);
}

static void unmap_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr,
                             unsigned long end)
{
    while (addr < end) {
        unsigned long next = pmd_addr_end(addr, end);
        pmdval_t *pmd = mm_pmd(tlb->mm, addr);
        if (!pmd_none(pmd[0]))
            zap_pte_range(tlb, vma, pmd, addr, next);
        addr = next;
    }
}

void unmap_vmas(struct mmu_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma, unsigned long start_addr,
                unsigned long end_addr, unsigned long tree_end, bool mm_wr_locked)
{
    do {
        unsigned long start = max(vma->vm_start, start_addr);
        unsigned long end = min(vma->vm_end, end_addr);
        if (start < end)
            unmap_page_range(tlb, vma, start, end);
    } while ((vma = (struct vm_area_struct *)mas_find(mas, tree_end - 1)) != nullptr);
}

// ---------------------------------------------------------------------------
// Freeing page tables.

static void free_pte_range(struct mmu_gather *tlb, pmdval_t *pmd)
{
    struct page *table = phys_to_page(pmd[0] & PAGE_MASK);
    pmd[0] = 0;
    pmd[1] = 0;
    clean_pmd_entry(pmd);
    atomic_long_sub(PAGE_SIZE, &tlb->mm->pgtables_bytes);
    tlb_remove_table(tlb, table);
}

// Free the tables wholly inside [addr, end), keeping any a neighbour below
// floor or above ceiling (0: no ceiling) may still use.
static void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
                           unsigned long ceiling)
{
    addr &= PMD_MASK;
    if (addr < floor) {
        addr += PMD_SIZE;
        if (!addr)
            return;
    }
    if (ceiling) {
        ceiling &= PMD_MASK;
        if (!ceiling)
            return;
    }
    if (end - 1 > ceiling - 1)
        end -= PMD_SIZE;
    if (addr > end - 1)
        return;
    do {
        unsigned long next = pmd_addr_end(addr, end);
        pmdval_t *pmd = mm_pmd(tlb->mm, addr);
        if (!pmd_none(pmd[0]))
            free_pte_range(tlb, pmd);
        addr = next;
    } while (addr != end);
}

void free_pgtables(struct mmu_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma, unsigned long floor,
                   unsigned long ceiling, bool mm_wr_locked)
{
    do {
        unsigned long addr = vma->vm_start;
        auto *next = (struct vm_area_struct *)mas_find(mas, ceiling ? ceiling - 1 : ULONG_MAX);

        // The area leaves the reverse maps before its tables go.
        unlink_anon_vmas(vma);
        unlink_file_vma(vma);

        // Gather areas whose tables can go together.
        while (next && next->vm_start <= vma->vm_end + PMD_SIZE) {
            vma = next;
            next = (struct vm_area_struct *)mas_find(mas, ceiling ? ceiling - 1 : ULONG_MAX);
            unlink_anon_vmas(vma);
            unlink_file_vma(vma);
        }
        free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
        vma = next;
    } while (vma);
}

// ---------------------------------------------------------------------------
// Protection changes.

#define PTE_PROT_MASK (SWPTE_VALID | SWPTE_RDONLY | SWPTE_USER | SWPTE_XN | SWPTE_NONE)

static inline pteval_t pte_modify(pteval_t pte, pgprot_t newprot)
{
    return (pte & ~PTE_PROT_MASK) | (newprot & PTE_PROT_MASK);
}

static bool can_change_pte_writable(struct vm_area_struct *vma, unsigned long addr, pteval_t pte)
{
    if (WARN_ON_ONCE(!(vma->vm_flags & VM_WRITE)))
        return false;
    if (vma->vm_flags & VM_SHARED)
        return pte_dirty(pte); // a clean entry still needs its write fault
    struct page *page = vm_normal_page(vma, pte);
    return page && PageAnon(page) && PageAnonExclusive(page);
}

long change_protection(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start, unsigned long end,
                       unsigned long cp_flags)
{
    struct mm_struct *mm = vma->vm_mm;
    pgprot_t newprot = vma->vm_page_prot;
    long pages = 0;

    BUG_ON(start >= end);
    for (unsigned long addr = start; addr < end;) {
        unsigned long next = pmd_addr_end(addr, end);
        pmdval_t *pmd = mm_pmd(mm, addr);
        if (!pmd_none(pmd[0])) {
            spin_lock(&mm->page_table_lock);
            pteval_t *pte = pte_offset(pmd, addr);
            for (unsigned long a = addr; a != next; a += PAGE_SIZE, pte++) {
                pteval_t old = *pte;
                if (!pte_present(old))
                    continue;
                set_user_pte(pte, 0);
                pteval_t ptent = pte_modify(old, newprot);
                if ((cp_flags & MM_CP_TRY_CHANGE_WRITABLE) && !pte_write(ptent) &&
                    can_change_pte_writable(vma, a, ptent))
                    ptent &= ~SWPTE_RDONLY;
                set_user_pte(pte, ptent);
                tlb_remove_tlb_entry(tlb, a);
                pages++;
            }
            spin_unlock(&mm->page_table_lock);
        }
        addr = next;
    }
    if (!tlb->fullmm && tlb->end > tlb->start) {
        __flush_tlb_mm_range(mm, tlb->start, tlb->end);
        tlb->start = ULONG_MAX;
        tlb->end = 0;
    }
    return pages;
}

// ---------------------------------------------------------------------------
// Moving entries (mremap).

static void move_ptes(struct vm_area_struct *vma, pmdval_t *old_pmd, unsigned long old_addr,
                      unsigned long old_end, struct vm_area_struct *new_vma, pmdval_t *new_pmd,
                      unsigned long new_addr, bool need_rmap_locks)
{
    struct mm_struct *mm = vma->vm_mm;
    bool moved_present = false;
    unsigned long flush_start = old_addr;

    if (need_rmap_locks) {
        if (vma->vm_file)
            i_mmap_lock_write(vma->vm_file->f_mapping);
        if (vma->anon_vma)
            anon_vma_lock_write(vma->anon_vma);
    }
    spin_lock(&mm->page_table_lock);
    pteval_t *old_pte = pte_offset(old_pmd, old_addr);
    pteval_t *new_pte = pte_offset(new_pmd, new_addr);
    for (; old_addr < old_end; old_pte++, old_addr += PAGE_SIZE, new_pte++, new_addr += PAGE_SIZE) {
        pteval_t pte = *old_pte;
        if (pte_none(pte))
            continue;
        set_user_pte(old_pte, 0);
        if (pte_present(pte))
            moved_present = true;
        set_user_pte(new_pte, pte);
    }
    // No CPU may keep the old translation once the locks are dropped.
    if (moved_present)
        __flush_tlb_mm_range(mm, flush_start, old_end);
    spin_unlock(&mm->page_table_lock);
    if (need_rmap_locks) {
        if (vma->anon_vma)
            anon_vma_unlock_write(vma->anon_vma);
        if (vma->vm_file)
            i_mmap_unlock_write(vma->vm_file->f_mapping);
    }
}

unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr, struct vm_area_struct *new_vma,
                               unsigned long new_addr, unsigned long len, bool need_rmap_locks)
{
    unsigned long old_end = old_addr + len;
    unsigned long start = old_addr;

    if (!len)
        return 0;
    for (; old_addr < old_end;) {
        // An extent never crosses a 2 MiB boundary of either address.
        unsigned long extent = pmd_addr_end(old_addr, old_end) - old_addr;
        unsigned long new_extent = ((new_addr + PMD_SIZE) & PMD_MASK) - new_addr;
        if (new_extent && extent > new_extent)
            extent = new_extent;
        pmdval_t *old_pmd = mm_pmd(vma->vm_mm, old_addr);
        if (!pmd_none(old_pmd[0])) {
            pmdval_t *new_pmd = mm_pmd(new_vma->vm_mm, new_addr);
            if (pmd_none(new_pmd[0]) && __pte_alloc(new_vma->vm_mm, new_pmd))
                break;
            move_ptes(vma, old_pmd, old_addr, old_addr + extent, new_vma, new_pmd, new_addr, need_rmap_locks);
        }
        old_addr += extent;
        new_addr += extent;
    }
    return old_addr - start;
}

// ---------------------------------------------------------------------------
// Copying entries at fork.

static bool is_cow_mapping(vm_flags_t flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }

int copy_page_range(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma)
{
    struct mm_struct *dst_mm = dst_vma->vm_mm;
    struct mm_struct *src_mm = src_vma->vm_mm;
    bool cow = is_cow_mapping(src_vma->vm_flags);

    // File mappings without anonymous pages are filled again by faults.
    if (!(src_vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) && !src_vma->anon_vma)
        return 0;

    for (unsigned long addr = src_vma->vm_start; addr < src_vma->vm_end;) {
        unsigned long next = pmd_addr_end(addr, src_vma->vm_end);
        pmdval_t *src_pmd = mm_pmd(src_mm, addr);
        if (pmd_none(src_pmd[0])) {
            addr = next;
            continue;
        }
        pteval_t *dst_pte = pte_alloc(dst_mm, addr);
        if (!dst_pte)
            return -ENOMEM;
        spin_lock(&src_mm->page_table_lock);
        pteval_t *src_pte = pte_offset(src_pmd, addr);
        for (unsigned long a = addr; a != next; a += PAGE_SIZE, src_pte++, dst_pte++) {
            pteval_t pte = *src_pte;
            if (pte_none(pte) || !pte_present(pte))
                continue;
            struct page *page = vm_normal_page(src_vma, pte);
            if (page) {
                struct folio *folio = page_folio(page);
                folio_get(folio);
                folio_dup_rmap_pte(folio, page);
                inc_mm_counter(dst_mm, folio_test_anon(folio) ? MM_ANONPAGES : MM_FILEPAGES);
                if (folio_test_anon(folio))
                    ClearPageAnonExclusive(page);
            }
            // Copy-on-write: both sides lose write access until a fault
            // decides who keeps the page.
            if (cow && pte_write(pte)) {
                pte |= SWPTE_RDONLY;
                set_user_pte(src_pte, pte);
            }
            if (src_vma->vm_flags & VM_SHARED)
                pte &= ~SWPTE_DIRTY;
            pte &= ~SWPTE_YOUNG;
            set_user_pte(dst_pte, pte);
        }
        spin_unlock(&src_mm->page_table_lock);
        addr = next;
    }
    return 0;
}
