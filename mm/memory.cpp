// User page tables: allocating second-level tables, zapping ranges,
// freeing tables between neighbouring areas, rewriting protections,
// moving entries for mremap and copying them at fork.
//
// A first-level pair covers 2 MiB; its second-level page holds 512 software
// entries, and the two hardware tables 2048 bytes above them.
#include <norix/mm.h>
#include <norix/mm_remap.h>
#include <norix/fs.h>
#include <norix/rmap.h>
#include <norix/mmu_gather.h>
#include <norix/mmap_lock.h>
#include <norix/highmem.h>
#include <norix/init.h>
#include <norix/bug.h>
#include <norix/printk.h>
#include <asm/pgtable.h>
#include <asm/cacheflush.h>
#include <asm/pgalloc.h>
#include <asm/proc-fns.h>
#include "vma_internal.h"
#include "memory_internal.h"
#include <norix/swapfile.h>
#include <norix/swapops.h>
#include <norix/pagemap.h>
#include <norix/pagewalk.h>
#include <norix/vmstat.h>

unsigned long zero_pfn;

static int __init init_zero_pfn(void)
{
    zero_pfn = page_to_pfn(empty_zero_page);
    return 0;
}
early_initcall(init_zero_pfn);

// The entry's page, or null for the zero page and frames without one.
struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pteval_t pte)
{
    unsigned long pfn = pte_pfn(pte);
    if (vma->vm_flags & VM_MIXEDMAP) {
        if (!pfn_valid(pfn))
            return nullptr;
        return pfn_to_page(pfn);
    }
    if (vma->vm_flags & VM_PFNMAP) {
        // The linear remap of the frames; in a private writable area any
        // other frame is an anonymous copy made by a write.
        if (pfn == vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT))
            return nullptr;
        if (!is_cow_mapping(vma->vm_flags))
            return nullptr;
    }
    if (is_zero_pfn(pfn))
        return nullptr;
    // Every frame up to the highest one has a struct page (the memory map
    // is flat): no search of the memory map is needed here.
    if (unlikely(pfn > highest_memmap_pfn)) {
        print_bad_pte(vma, 0, pte, nullptr);
        return nullptr;
    }
    return pfn_to_page(pfn);
}

// ---------------------------------------------------------------------------
// Second-level tables.

pteval_t *pte_offset_map(pmdval_t *pmd, unsigned long addr)
{
    rcu_read_lock();
    pmdval_t pmdval = READ_ONCE(*pmd);
    if (pmd_none(pmdval) || !pmd_is_table(pmdval)) {
        // A section where a table belongs: report it once and forget it.
        if (!pmd_none(pmdval))
            pmd_clear_bad(pmd);
        rcu_read_unlock();
        return nullptr;
    }
    auto *table = (pteval_t *)kmap_local_page(phys_to_page(pmdval & PAGE_MASK));
    return &table[(addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)];
}

void pte_unmap(pteval_t *pte)
{
    kunmap_local(pte);
    rcu_read_unlock();
}

pteval_t *pte_offset_map_nolock(struct mm_struct *mm, pmdval_t *pmd, unsigned long addr, spinlock_t **ptlp)
{
    pteval_t *pte = pte_offset_map(pmd, addr);
    if (pte)
        *ptlp = &mm->page_table_lock;
    return pte;
}

pteval_t *pte_offset_map_lock(struct mm_struct *mm, pmdval_t *pmd, unsigned long addr, spinlock_t **ptlp)
{
    for (;;) {
        pmdval_t pmdval = READ_ONCE(*pmd);
        pteval_t *pte = pte_offset_map(pmd, addr);
        if (!pte)
            return nullptr;
        spin_lock(&mm->page_table_lock);
        if (likely(READ_ONCE(*pmd) == pmdval)) {
            *ptlp = &mm->page_table_lock;
            return pte;
        }
        spin_unlock(&mm->page_table_lock);
        pte_unmap(pte);
    }
}

struct page *pte_alloc_one(struct mm_struct *mm)
{
    struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO | __GFP_ACCOUNT | __GFP_HIGHMEM);
    if (!page)
        return nullptr;
    __SetPageTable(page);
    // The table walk may not look into the data cache for the hardware half.
    if (!PageHighMem(page))
        cpu_dcache_clean_area((char *)page_address(page) + 2048, 2048);
    return page;
}

void pte_free(struct mm_struct *mm, struct page *pte_page)
{
    __ClearPageTable(pte_page);
    __free_page(pte_page);
}

void pmd_install(struct mm_struct *mm, pmdval_t *pmd, struct page **pte_page)
{
    spin_lock(&mm->page_table_lock);
    if (likely(pmd_none(*pmd))) {
        phys_addr_t table = page_to_phys(*pte_page);
        mm_inc_nr_ptes(mm);
        smp_wmb(); // the zeroed table must be visible before the link
        pmd[0] = (pmdval_t)(table + 2048) | user_pmd_table;
        pmd[1] = (pmdval_t)(table + 3072) | user_pmd_table;
        clean_pmd_entry(pmd);
        mod_node_page_state(page_pgdat(*pte_page), NR_PAGETABLE, 1);
        *pte_page = nullptr;
    }
    spin_unlock(&mm->page_table_lock);
}

int __pte_alloc(struct mm_struct *mm, pmdval_t *pmd)
{
    struct page *pte_page = pte_alloc_one(mm);
    if (!pte_page)
        return -ENOMEM;
    pmd_install(mm, pmd, &pte_page);
    if (pte_page)
        pte_free(mm, pte_page);
    return 0;
}

// ---------------------------------------------------------------------------
// Zapping.

#define ZAP_FLAG_DROP_MARKER 0x1u // marker entries go too
#define ZAP_FLAG_UNMAP 0x2u       // the area itself is being unmapped

// What a zap leaves alone. No details, or even_cows, zaps everything;
// otherwise only file pages go and private copies (anonymous pages, swap
// entries, poisoned markers) stay, as a hole punch in a file leaves them.
struct zap_details {
    struct folio *single_folio; // only the mappings of this folio are meant
    bool even_cows;
    unsigned int zap_flags;
};

static inline bool should_zap_cows(const struct zap_details *details)
{
    return !details || details->even_cows;
}

static bool should_zap_page(const struct zap_details *details, struct folio *folio)
{
    if (should_zap_cows(details))
        return true;
    if (details->single_folio && folio != details->single_folio)
        return false;
    return !folio_test_anon(folio);
}

// A swap entry holds a reference to its slot; a migration entry stands for
// a page that migration holds locked, still counted; markers hold nothing.
// Returns whether the entry was cleared.
static bool zap_nonpresent_pte(struct vm_area_struct *vma, unsigned long addr, pteval_t *pte, pteval_t ptent,
                               const struct zap_details *details, int *rss)
{
    swp_entry_t entry = pte_to_swp_entry(ptent);
    if (likely(!non_swap_entry(entry))) {
        if (!should_zap_cows(details))
            return false;
        rss[MM_SWAPENTS]--;
        free_swap_and_cache(entry);
    } else if (is_migration_entry(entry)) {
        struct page *page = pfn_to_page(migration_entry_pfn(entry));
        struct folio *folio = page_folio(page);
        if (!should_zap_page(details, folio))
            return false;
        rss[folio_test_anon(folio) ? MM_ANONPAGES : mm_counter_file(page)]--;
    } else if (is_pte_marker_entry(entry) && (pte_marker_get(entry) & PTE_MARKER_POISONED)) {
        if (!should_zap_cows(details))
            return false;
    } else {
        WARN_ON_ONCE(1);
    }
    set_user_pte(pte, 0);
    return true;
}

// Zap the entries of [addr, end) in one table; returns where it stopped,
// which is before end when the batch filled up.
static unsigned long zap_pte_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pmdval_t *pmd,
                                   unsigned long addr, unsigned long end, const struct zap_details *details)
{
    struct mm_struct *mm = tlb->mm;
    bool force_flush = false;
    int rss[NR_MM_COUNTERS] = {};
    spinlock_t *ptl;
    pteval_t *start_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (!start_pte)
        return addr;
    pteval_t *pte = start_pte;
    for (; addr != end; pte++, addr += PAGE_SIZE) {
        pteval_t ptent = *pte;
        if (pte_none(ptent))
            continue;
        if (!pte_present(ptent)) {
            zap_nonpresent_pte(vma, addr, pte, ptent, details, rss);
            continue;
        }
        struct page *page = vm_normal_page(vma, addr, ptent);
        if (page && !should_zap_page(details, page_folio(page)))
            continue;
        set_user_pte(pte, 0);
        tlb_remove_tlb_entry(tlb, pte, addr);
        if (!page)
            continue; // the zero page, raw frames
        struct folio *folio = page_folio(page);
        bool delay_rmap = false;
        if (!folio_test_anon(folio)) {
            // A CPU may still write through its stale TLB entry until the
            // flush: the page stays in the reverse map until then, so that
            // writeback cannot clean it behind that CPU's back.
            if (pte_dirty(ptent)) {
                folio_mark_dirty(folio);
                delay_rmap = true;
                force_flush = true;
            }
            if (pte_young(ptent) && !(vma->vm_flags & (VM_SEQ_READ | VM_RAND_READ)) &&
                !(vma->vm_file && (vma->vm_file->f_mode & FMODE_NOREUSE)))
                folio_mark_accessed(folio);
        }
        rss[folio_test_anon(folio) ? MM_ANONPAGES : mm_counter_file(page)]--;
        if (!delay_rmap) {
            folio_remove_rmap_pte(folio, page, vma);
            if (unlikely(folio_mapcount(folio) < 0))
                print_bad_pte(vma, addr, ptent, page);
        }
        if (unlikely(__tlb_remove_page(tlb, page, delay_rmap))) {
            force_flush = true;
            addr += PAGE_SIZE;
            break;
        }
    }
    for (int i = 0; i < NR_MM_COUNTERS; i++)
        if (rss[i])
            add_mm_counter(mm, i, rss[i]);
    // Deferred reverse maps go after the flush and before the lock is
    // dropped; the pages themselves once it is.
    if (force_flush) {
        tlb_flush_mmu_tlbonly(tlb);
        tlb_flush_rmaps(tlb, vma);
    }
    pte_unmap_unlock(start_pte, ptl);
    if (force_flush)
        tlb_flush_mmu(tlb);
    return addr;
}

static void unmap_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr,
                             unsigned long end, const struct zap_details *details)
{
    tlb_start_vma(tlb, vma);
    while (addr < end) {
        unsigned long next = pmd_addr_end(addr, end);
        pmdval_t *pmd = mm_pmd(tlb->mm, addr);
        while (!pmd_none(READ_ONCE(pmd[0])) && addr != next)
            addr = zap_pte_range(tlb, vma, pmd, addr, next, details);
        addr = next;
    }
    tlb_end_vma(tlb, vma);
}

void unmap_vmas(struct mmu_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma, unsigned long start_addr,
                unsigned long end_addr, unsigned long tree_end, bool mm_wr_locked)
{
    do {
        unsigned long start = max(vma->vm_start, start_addr);
        unsigned long end = min(vma->vm_end, end_addr);
        if (start < end)
            unmap_page_range(tlb, vma, start, end, nullptr);
    } while ((vma = (struct vm_area_struct *)mas_find(mas, tree_end - 1)) != nullptr);
}

// ---------------------------------------------------------------------------
// Freeing page tables.

static void free_pte_range(struct mmu_gather *tlb, pmdval_t *pmd, unsigned long addr)
{
    struct page *table = phys_to_page(pmd[0] & PAGE_MASK);
    pmd[0] = 0;
    pmd[1] = 0;
    clean_pmd_entry(pmd);
    pte_free_tlb(tlb, table, addr);
    mm_dec_nr_ptes(tlb->mm);
}

// Free the tables wholly inside [addr, end), keeping any a neighbour below
// floor or above ceiling (0: no ceiling) may still use.
void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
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
        if (!pmd_none(pmd[0]) && !pmd_is_table(pmd[0]))
            pmd_clear_bad(pmd);
        else if (!pmd_none(pmd[0]))
            free_pte_range(tlb, pmd, addr);
        // The folded upper level owns no page: only its range is noted,
        // when no neighbour outside (floor, ceiling) shares the slot.
        unsigned long slot = addr & PMD_MASK;
        if (slot >= floor && (!ceiling || ceiling - 1 >= slot + PMD_SIZE - 1))
            pmd_free_tlb(tlb, slot);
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
    struct page *page = vm_normal_page(vma, addr, pte);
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
        spinlock_t *ptl;
        pteval_t *start_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
        if (start_pte) {
            pteval_t *pte = start_pte;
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
                tlb_remove_tlb_entry(tlb, pte, a);
                pages++;
            }
            pte_unmap_unlock(start_pte, ptl);
        }
        addr = next;
    }
    tlb_flush_mmu_tlbonly(tlb);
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
    spinlock_t *ptl;
    pteval_t *old_start = pte_offset_map_lock(mm, old_pmd, old_addr, &ptl);
    if (!old_start)
        goto out;
    {
    pteval_t *new_start = pte_offset_map(new_pmd, new_addr);
    if (!new_start) {
        pte_unmap_unlock(old_start, ptl);
        goto out;
    }
    pteval_t *old_pte = old_start;
    pteval_t *new_pte = new_start;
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
    pte_unmap(new_start);
    pte_unmap_unlock(old_start, ptl);
    }
out:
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

// A pass over one table may make this much progress before it looks
// whether to give up the locks: an empty entry costs 1, a copied one 8.
#define COPY_PASS_UNITS 32

// Why a pass over one table stopped before its end.
enum copy_stop {
    COPY_RESCHED,   // the task should reschedule or a lock is wanted
    COPY_NEED_CONT, // a swap count needs a continuation page
    COPY_NEED_PAGE, // a pinned page must be copied: allocate one
};

// Fork shares a swapped-out page: one more slot reference, and neither
// side is its exclusive owner any more. A migration entry of a private
// area becomes a read one on both sides; of the markers only a poisoned
// page's is inherited. -EIO: the slot count needs a continuation page.
static int copy_nonpresent_pte(struct mm_struct *dst_mm, struct mm_struct *src_mm, pteval_t *dst_pte,
                               pteval_t *src_pte, struct vm_area_struct *src_vma, int *rss)
{
    pteval_t pte = *src_pte;
    swp_entry_t entry = pte_to_swp_entry(pte);

    if (likely(!non_swap_entry(entry))) {
        if (swap_duplicate(entry) < 0)
            return -EIO;
        if (unlikely(list_empty(&dst_mm->mmlist))) {
            spin_lock(&mmlist_lock);
            if (list_empty(&dst_mm->mmlist))
                list_add(&dst_mm->mmlist, &src_mm->mmlist);
            spin_unlock(&mmlist_lock);
        }
        if (pte_swp_exclusive(pte)) {
            pte = pte_swp_clear_exclusive(pte);
            set_user_pte(src_pte, pte);
        }
        rss[MM_SWAPENTS]++;
    } else if (is_migration_entry(entry)) {
        // Migration holds the page locked: it is counted as mapped.
        struct page *page = pfn_to_page(migration_entry_pfn(entry));
        rss[folio_test_anon(page_folio(page)) ? MM_ANONPAGES : mm_counter_file(page)]++;
        if (swp_type(entry) != SWP_MIGRATION_READ && is_cow_mapping(src_vma->vm_flags)) {
            pte = swp_entry_to_pte(make_migration_entry(SWP_MIGRATION_READ, swp_offset(entry)));
            set_user_pte(src_pte, pte);
        }
    } else if (is_pte_marker_entry(entry)) {
        if (!(pte_marker_get(entry) & PTE_MARKER_POISONED))
            return 0;
        pte = make_pte_marker(PTE_MARKER_POISONED);
    }
    set_user_pte(dst_pte, pte);
    return 0;
}

// A page the parent may have pinned for DMA stays the parent's: the child
// gets its own copy now. -EAGAIN: no page was allocated for it yet.
static int copy_present_page(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma, pteval_t *dst_pte,
                             unsigned long addr, int *rss, struct folio **prealloc, struct page *page)
{
    struct folio *new_folio = *prealloc;
    if (!new_folio)
        return -EAGAIN;
    *prealloc = nullptr;
    copy_user_highpage(&new_folio->page, page, addr, src_vma);
    SetPageUptodate(&new_folio->page);
    folio_add_new_anon_rmap(new_folio, dst_vma, addr);
    folio_add_lru_vma(new_folio, dst_vma);
    rss[MM_ANONPAGES]++;
    pteval_t pte = pte_mkdirty(mk_pte(&new_folio->page, dst_vma->vm_page_prot));
    if (dst_vma->vm_flags & VM_WRITE)
        pte = pte_mkwrite(pte);
    set_user_pte(dst_pte, pte);
    return 0;
}

static int copy_present_pte(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma, pteval_t *dst_pte,
                            pteval_t *src_pte, unsigned long addr, int *rss, struct folio **prealloc)
{
    pteval_t pte = *src_pte;
    struct page *page = vm_normal_page(src_vma, addr, pte);
    if (page) {
        struct folio *folio = page_folio(page);
        folio_get(folio);
        if (folio_test_anon(folio)) {
            if (PageAnonExclusive(page)) {
                if (unlikely(test_bit(MMF_HAS_PINNED, &src_vma->vm_mm->flags) && folio_maybe_dma_pinned(folio))) {
                    folio_put(folio);
                    return copy_present_page(dst_vma, src_vma, dst_pte, addr, rss, prealloc, page);
                }
                // Shared from now on: a write fault copies.
                ClearPageAnonExclusive(page);
            }
            rss[MM_ANONPAGES]++;
        } else {
            rss[mm_counter_file(page)]++;
        }
        folio_dup_rmap_pte(folio, page);
    }
    // Copy-on-write: both sides lose write access until a fault decides
    // who keeps the page. Fork flushes the parent's TLB once at the end.
    if (is_cow_mapping(src_vma->vm_flags) && pte_write(pte)) {
        pte = pte_wrprotect(pte);
        set_user_pte(src_pte, pte);
    }
    if (src_vma->vm_flags & VM_SHARED)
        pte = pte_mkclean(pte);
    set_user_pte(dst_pte, pte_mkold(pte));
    return 0;
}

// Copy the entries of [addr, end) of one table. Returns where the pass
// stopped (end when done) and why through *stop.
static unsigned long copy_pte_range(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma,
                                    pmdval_t *dst_pmd, pmdval_t *src_pmd, unsigned long addr, unsigned long end,
                                    struct folio **prealloc, swp_entry_t *cont_entry, enum copy_stop *stop,
                                    int *error)
{
    struct mm_struct *dst_mm = dst_vma->vm_mm;
    struct mm_struct *src_mm = src_vma->vm_mm;
    int rss[NR_MM_COUNTERS] = {};
    int progress = 0;
    spinlock_t *dst_ptl, *src_ptl;

    *error = 0;
    if (pte_alloc(dst_mm, dst_pmd)) {
        *error = -ENOMEM;
        return addr;
    }
    pteval_t *dst_start = pte_offset_map_lock(dst_mm, dst_pmd, addr, &dst_ptl);
    if (!dst_start) {
        *error = -ENOMEM;
        return addr;
    }
    pteval_t *src_start = pte_offset_map_nolock(src_mm, src_pmd, addr, &src_ptl);
    if (!src_start) {
        pte_unmap_unlock(dst_start, dst_ptl);
        return end;
    }
    // One lock per mm: with two address spaces these are two locks.
    if (src_ptl != dst_ptl)
        spin_lock(src_ptl);

    pteval_t *dst_pte = dst_start, *src_pte = src_start;
    for (; addr != end; addr += PAGE_SIZE, src_pte++, dst_pte++) {
        if (progress >= COPY_PASS_UNITS) {
            progress = 0;
            if (need_resched() || spin_needbreak(src_ptl) || spin_needbreak(dst_ptl)) {
                *stop = COPY_RESCHED;
                break;
            }
        }
        pteval_t pte = *src_pte;
        if (pte_none(pte)) {
            progress++;
            continue;
        }
        if (!pte_present(pte)) {
            if (copy_nonpresent_pte(dst_mm, src_mm, dst_pte, src_pte, src_vma, rss)) {
                *cont_entry = pte_to_swp_entry(pte);
                *stop = COPY_NEED_CONT;
                break;
            }
        } else if (copy_present_pte(dst_vma, src_vma, dst_pte, src_pte, addr, rss, prealloc) == -EAGAIN) {
            *stop = COPY_NEED_PAGE;
            break;
        }
        progress += 8;
    }
    if (src_ptl != dst_ptl)
        spin_unlock(src_ptl);
    pte_unmap(src_start);
    for (int i = 0; i < NR_MM_COUNTERS; i++)
        if (rss[i])
            add_mm_counter(dst_mm, i, rss[i]);
    pte_unmap_unlock(dst_start, dst_ptl);
    return addr;
}

int copy_page_range(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma)
{
    struct mm_struct *dst_mm = dst_vma->vm_mm;
    struct mm_struct *src_mm = src_vma->vm_mm;
    struct folio *prealloc = nullptr;
    int ret = 0;

    // File mappings without anonymous pages are filled again by faults.
    if (!(src_vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) && !src_vma->anon_vma)
        return 0;

    for (unsigned long addr = src_vma->vm_start; addr < src_vma->vm_end;) {
        unsigned long next = pmd_addr_end(addr, src_vma->vm_end);
        pmdval_t *src_pmd = mm_pmd(src_mm, addr);
        pmdval_t src_pmdval = READ_ONCE(src_pmd[0]);
        if (pmd_none(src_pmdval)) {
            addr = next;
            continue;
        }
        if (unlikely(!pmd_is_table(src_pmdval))) {
            pmd_clear_bad(src_pmd);
            addr = next;
            continue;
        }
        while (addr != next) {
            enum copy_stop stop = COPY_RESCHED;
            swp_entry_t cont_entry = {};
            addr = copy_pte_range(dst_vma, src_vma, mm_pmd(dst_mm, addr), src_pmd, addr, next, &prealloc,
                                  &cont_entry, &stop, &ret);
            if (ret)
                goto out;
            if (addr == next)
                break;
            // Locks are dropped here: sleeping allocations may wait.
            if (stop == COPY_NEED_CONT) {
                if (add_swap_count_continuation(cont_entry, GFP_KERNEL) < 0) {
                    ret = -ENOMEM;
                    goto out;
                }
            } else if (stop == COPY_NEED_PAGE) {
                prealloc = folio_alloc(GFP_HIGHUSER_MOVABLE, 0);
                if (!prealloc) {
                    ret = -ENOMEM;
                    goto out;
                }
                folio_throttle_swaprate(prealloc, GFP_KERNEL);
            }
            // A pending reschedule happened when the locks were dropped.
        }
        addr = next;
    }
out:
    if (unlikely(prealloc))
        folio_put(prealloc);
    return ret;
}

// ---------------------------------------------------------------------------
// Unmapping a file range from every process that maps it.

static void zap_page_range_single(struct vm_area_struct *vma, unsigned long address, unsigned long size,
                                  const struct zap_details *details)
{
    struct mmu_gather tlb;
    unsigned long end = address + size;

    lru_add_drain();
    tlb_gather_mmu(&tlb, vma->vm_mm);
    update_hiwater_rss(vma->vm_mm);
    unmap_page_range(&tlb, vma, max(address, vma->vm_start), min(end, vma->vm_end), details);
    tlb_finish_mmu(&tlb);
}

void zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size)
{
    if (address < vma->vm_start || address + size > vma->vm_end || address + size < address ||
        !(vma->vm_flags & VM_PFNMAP))
        return;
    zap_page_range_single(vma, address, size, nullptr);
}

static void unmap_mapping_range_tree(struct rb_root_cached *root, pgoff_t first_index, pgoff_t last_index,
                                     const struct zap_details *details)
{
    struct vm_area_struct *vma;

    vma_interval_tree_foreach(vma, root, first_index, last_index) {
        pgoff_t vba = vma->vm_pgoff;
        pgoff_t vea = vba + vma_pages(vma) - 1;
        pgoff_t zba = max(first_index, vba);
        pgoff_t zea = min(last_index, vea);
        zap_page_range_single(vma, ((zba - vba) << PAGE_SHIFT) + vma->vm_start, (zea - zba + 1) << PAGE_SHIFT,
                              details);
    }
}

void unmap_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t nr, bool even_cows)
{
    struct zap_details details = {nullptr, even_cows, 0};
    pgoff_t first_index = start;
    pgoff_t last_index = start + nr - 1;

    if (last_index < first_index)
        last_index = ULONG_MAX;
    i_mmap_lock_read(mapping);
    if (unlikely(mapping->i_mmap.rb_root.rb_node))
        unmap_mapping_range_tree(&mapping->i_mmap, first_index, last_index, &details);
    i_mmap_unlock_read(mapping);
}

void unmap_mapping_range(struct address_space *mapping, loff_t const holebegin, loff_t const holelen,
                         int even_cows)
{
    pgoff_t hba = (pgoff_t)(holebegin >> PAGE_SHIFT);
    pgoff_t hlen = (pgoff_t)((holelen + PAGE_SIZE - 1) >> PAGE_SHIFT);

    // Check for overflow.
    if (sizeof(holelen) > sizeof(hlen)) {
        long long holeend = (holebegin + holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;
        if (holeend & ~(long long)ULONG_MAX)
            hlen = ULONG_MAX - hba + 1;
    }
    unmap_mapping_pages(mapping, hba, hlen, even_cows);
}

void unmap_mapping_folio(struct folio *folio)
{
    struct address_space *mapping = folio->mapping;
    struct zap_details details = {folio, false, ZAP_FLAG_DROP_MARKER};
    pgoff_t first_index = folio->index;
    pgoff_t last_index = folio_next_index(folio) - 1;

    i_mmap_lock_read(mapping);
    if (unlikely(mapping->i_mmap.rb_root.rb_node))
        unmap_mapping_range_tree(&mapping->i_mmap, first_index, last_index, &details);
    i_mmap_unlock_read(mapping);
}
