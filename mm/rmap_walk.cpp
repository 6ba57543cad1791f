// From a folio to every page-table entry that maps it: the search inside
// one area, the walk over the areas of its anon_vma family or its file,
// and the walk's users: reference harvesting, write-protecting for
// writeback and unmapping.
#include <norix/rmap.h>
#include <norix/mm.h>
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/rcupdate.h>
#include <norix/bug.h>
#include <norix/readahead.h>
#include <norix/swapfile.h>
#include <norix/swapops.h>
#include <norix/swap.h>
#include "memory_internal.h"

// ---------------------------------------------------------------------------
// Entries of a folio inside one area.

static unsigned long pvmw_end(const struct page_vma_mapped_walk *pvmw)
{
    if (pvmw->nr_pages == 1)
        return pvmw->address + PAGE_SIZE;
    struct vm_area_struct *vma = pvmw->vma;
    unsigned long end = vma->vm_start + ((pvmw->pgoff + pvmw->nr_pages - vma->vm_pgoff) << PAGE_SHIFT);
    if (end < vma->vm_start || end > vma->vm_end)
        end = vma->vm_end;
    return end;
}

static bool pvmw_match(const struct page_vma_mapped_walk *pvmw)
{
    pteval_t pte = *pvmw->pte;
    unsigned long pfn;
    if (pvmw->flags & PVMW_MIGRATION) {
        if (!is_swap_pte(pte))
            return false;
        swp_entry_t entry = pte_to_swp_entry(pte);
        if (!is_migration_entry(entry))
            return false;
        pfn = migration_entry_pfn(entry);
    } else {
        if (!pte_present(pte))
            return false;
        pfn = pte_pfn(pte);
    }
    return pfn >= pvmw->pfn && pfn - pvmw->pfn < pvmw->nr_pages;
}

void page_vma_mapped_walk_done(struct page_vma_mapped_walk *pvmw)
{
    if (pvmw->pte) {
        if (pvmw->ptl)
            spin_unlock(pvmw->ptl);
        pte_unmap(pvmw->pte);
    }
    pvmw->pte = nullptr;
    pvmw->ptl = nullptr;
}

bool page_vma_mapped_walk(struct page_vma_mapped_walk *pvmw)
{
    struct mm_struct *mm = pvmw->vma->vm_mm;
    unsigned long end = pvmw_end(pvmw);

    if (pvmw->pte)
        goto next_pte;
    if (pvmw->pmd)
        return false;
restart:
    while (pvmw->address < end) {
        pvmw->pmd = mm_pmd(mm, pvmw->address);
        if (pmd_none(*pvmw->pmd)) {
            unsigned long next = (pvmw->address + PMD_SIZE) & PMD_MASK;
            pvmw->address = next ? next : ~0UL;
            continue;
        }
        // Every look is made under the table's lock: the entries are few
        // and a racing change could otherwise be missed.
        pvmw->pte = pte_offset_map_lock(mm, pvmw->pmd, pvmw->address, &pvmw->ptl);
        if (!pvmw->pte) {
            pvmw->address = (pvmw->address + PMD_SIZE) & PMD_MASK;
            if (!pvmw->address)
                pvmw->address = ~0UL;
            continue;
        }
        for (;;) {
            if (pvmw_match(pvmw))
                return true;
        next_pte:
            pvmw->address += PAGE_SIZE;
            if (pvmw->address >= end) {
                page_vma_mapped_walk_done(pvmw);
                return false;
            }
            if (!(pvmw->address & (PMD_SIZE - 1))) {
                page_vma_mapped_walk_done(pvmw);
                goto restart;
            }
            pvmw->pte++;
        }
    }
    return false;
}

int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pteval_t *ptep)
{
    pteval_t pte = *ptep;
    if (!pte_young(pte))
        return 0;
    set_user_pte(ptep, pte_mkold(pte));
    __flush_tlb_mm_range(vma->vm_mm, address, address + PAGE_SIZE);
    return 1;
}

// The address of a page offset in an area, or -EFAULT outside it.
static unsigned long vma_pgoff_address(pgoff_t pgoff, struct vm_area_struct *vma)
{
    if (pgoff < vma->vm_pgoff)
        return -EFAULT;
    unsigned long address = vma->vm_start + ((pgoff - vma->vm_pgoff) << PAGE_SHIFT);
    if (address < vma->vm_start || address >= vma->vm_end)
        return -EFAULT;
    return address;
}

static struct anon_vma *folio_anon_vma(const struct folio *folio)
{
    unsigned long mapping = (unsigned long)READ_ONCE(folio->mapping);
    if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
        return nullptr;
    return (struct anon_vma *)(mapping - PAGE_MAPPING_ANON);
}

unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma)
{
    struct folio *folio = page_folio(page);
    if (folio_test_anon(folio)) {
        struct anon_vma *page_anon_vma = folio_anon_vma(folio);
        if (!vma->anon_vma || !page_anon_vma || vma->anon_vma->root != page_anon_vma->root)
            return -EFAULT;
    } else if (!vma->vm_file || vma->vm_file->f_mapping != folio->mapping) {
        return -EFAULT;
    }
    return vma_pgoff_address(folio->index + (pgoff_t)(page - &folio->page), vma);
}

pmdval_t *mm_find_pmd(struct mm_struct *mm, unsigned long address) { return mm_pmd(mm, address); }

// ---------------------------------------------------------------------------
// Reaching the anon_vma of a folio.

struct anon_vma *folio_get_anon_vma(struct folio *folio)
{
    struct anon_vma *anon_vma = nullptr;

    rcu_read_lock();
    struct anon_vma *candidate = folio_anon_vma(folio);
    if (!candidate || !folio_mapped(folio))
        goto out;
    if (!atomic_inc_not_zero(&candidate->refcount))
        goto out;
    // The folio may have been unmapped (and the anon_vma reused for
    // another family, which the slab allows) since the first look.
    if (!folio_mapped(folio)) {
        rcu_read_unlock();
        put_anon_vma(candidate);
        return nullptr;
    }
    anon_vma = candidate;
out:
    rcu_read_unlock();
    return anon_vma;
}

struct anon_vma *folio_lock_anon_vma_read(struct folio *folio, struct rmap_walk_control *rwc)
{
    struct anon_vma *anon_vma = nullptr;
    struct anon_vma *root;

    rcu_read_lock();
    anon_vma = folio_anon_vma(folio);
    if (!anon_vma || !folio_mapped(folio)) {
        anon_vma = nullptr;
        goto out;
    }
    root = READ_ONCE(anon_vma->root);
    if (down_read_trylock(&root->rwsem)) {
        if (!folio_mapped(folio)) {
            up_read(&root->rwsem);
            anon_vma = nullptr;
        }
        goto out;
    }
    if (rwc && rwc->try_lock) {
        anon_vma = nullptr;
        rwc->contended = true;
        goto out;
    }
    if (!atomic_inc_not_zero(&anon_vma->refcount)) {
        anon_vma = nullptr;
        goto out;
    }
    if (!folio_mapped(folio)) {
        rcu_read_unlock();
        put_anon_vma(anon_vma);
        return nullptr;
    }
    // The reference keeps the anon_vma (and through it the root) while
    // this task sleeps for the lock.
    rcu_read_unlock();
    anon_vma_lock_read(anon_vma);
    if (atomic_dec_and_test(&anon_vma->refcount)) {
        anon_vma_unlock_read(anon_vma);
        __put_anon_vma(anon_vma);
        return nullptr;
    }
    return anon_vma;
out:
    rcu_read_unlock();
    return anon_vma;
}

// ---------------------------------------------------------------------------
// The walk over every area that may map a folio.

static void rmap_walk_anon(struct folio *folio, struct rmap_walk_control *rwc, bool locked)
{
    struct anon_vma *anon_vma;
    pgoff_t first = folio->index, last = first + folio_nr_pages(folio) - 1;
    struct anon_vma_chain *avc;

    if (locked) {
        anon_vma = folio_anon_vma(folio);
    } else if (rwc->anon_lock) {
        anon_vma = rwc->anon_lock(folio, rwc);
    } else {
        anon_vma = folio_anon_vma(folio);
        if (anon_vma) {
            if (!down_read_trylock(&anon_vma->root->rwsem)) {
                if (rwc->try_lock) {
                    rwc->contended = true;
                    return;
                }
                anon_vma_lock_read(anon_vma);
            }
        }
    }
    if (!anon_vma)
        return;

    anon_vma_interval_tree_foreach(avc, &anon_vma->rb_root, first, last) {
        struct vm_area_struct *vma = avc->vma;
        unsigned long address = vma_pgoff_address(first, vma);
        if (IS_ERR_VALUE(address))
            continue;
        if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
            continue;
        if (!rwc->rmap_one(folio, vma, address, rwc->arg))
            break;
        if (rwc->done && rwc->done(folio))
            break;
    }
    if (!locked)
        anon_vma_unlock_read(anon_vma);
}

static void rmap_walk_file(struct folio *folio, struct rmap_walk_control *rwc, bool locked)
{
    struct address_space *mapping = folio->mapping;
    pgoff_t first = folio->index, last = first + folio_nr_pages(folio) - 1;
    struct vm_area_struct *vma;

    // A file folio is locked by the caller: its mapping cannot change.
    WARN_ON_ONCE(!folio_test_locked(folio));
    if (!mapping)
        return;
    if (!locked) {
        if (!down_read_trylock(&mapping->i_mmap_rwsem)) {
            if (rwc->try_lock) {
                rwc->contended = true;
                return;
            }
            i_mmap_lock_read(mapping);
        }
    }
    vma_interval_tree_foreach(vma, &mapping->i_mmap, first, last) {
        unsigned long address = vma_pgoff_address(first, vma);
        if (IS_ERR_VALUE(address))
            continue;
        if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
            continue;
        if (!rwc->rmap_one(folio, vma, address, rwc->arg))
            break;
        if (rwc->done && rwc->done(folio))
            break;
    }
    if (!locked)
        i_mmap_unlock_read(mapping);
}

void rmap_walk(struct folio *folio, struct rmap_walk_control *rwc)
{
    if (folio_test_anon(folio))
        rmap_walk_anon(folio, rwc, false);
    else
        rmap_walk_file(folio, rwc, false);
}

void rmap_walk_locked(struct folio *folio, struct rmap_walk_control *rwc)
{
    if (folio_test_anon(folio))
        rmap_walk_anon(folio, rwc, true);
    else
        rmap_walk_file(folio, rwc, true);
}

int folio_not_mapped(struct folio *folio) { return !folio_mapped(folio); }

// ---------------------------------------------------------------------------
// Recent references.

struct folio_referenced_arg {
    int mapcount;
    int referenced;
    unsigned long vm_flags;
    struct mem_cgroup *memcg;
};

static bool folio_referenced_one(struct folio *folio, struct vm_area_struct *vma, unsigned long address, void *arg)
{
    auto *pra = (struct folio_referenced_arg *)arg;
    struct page_vma_mapped_walk pvmw = {};
    int referenced = 0;

    pvmw.pfn = folio_pfn(folio);
    pvmw.nr_pages = folio_nr_pages(folio);
    pvmw.pgoff = folio->index;
    pvmw.vma = vma;
    pvmw.address = address;
    while (page_vma_mapped_walk(&pvmw)) {
        if ((vma->vm_flags & VM_LOCKED) && folio_nr_pages(folio) == 1) {
            mlock_vma_folio(folio, vma);
            page_vma_mapped_walk_done(&pvmw);
            pra->vm_flags |= VM_LOCKED;
            return false;
        }
        if (ptep_clear_flush_young(vma, pvmw.address, pvmw.pte))
            referenced++;
        pra->mapcount--;
    }
    if (referenced) {
        pra->referenced++;
        pra->vm_flags |= vma->vm_flags & ~VM_LOCKED;
    }
    return pra->mapcount > 0;
}

// Areas whose access pattern says nothing about recency.
static bool invalid_folio_referenced_vma(struct vm_area_struct *vma, void *arg)
{
    if (vma->vm_flags & (VM_SEQ_READ | VM_RAND_READ))
        return true;
    if (vma->vm_file && (vma->vm_file->f_mode & FMODE_NOREUSE))
        return true;
    return false;
}

int folio_referenced(struct folio *folio, int is_locked, struct mem_cgroup *memcg, unsigned long *vm_flags)
{
    struct folio_referenced_arg pra = {folio_mapcount(folio), 0, 0, memcg};
    struct rmap_walk_control rwc = {};
    bool we_locked = false;

    *vm_flags = 0;
    if (!pra.mapcount || !folio->mapping)
        return 0;
    if (!is_locked && !folio_test_anon(folio)) {
        if (!folio_trylock(folio))
            return 1;
        we_locked = true;
    }
    rwc.arg = &pra;
    rwc.rmap_one = folio_referenced_one;
    rwc.anon_lock = folio_lock_anon_vma_read;
    rwc.try_lock = true;
    rwc.invalid_vma = invalid_folio_referenced_vma;
    rmap_walk(folio, &rwc);
    *vm_flags = pra.vm_flags;
    if (we_locked)
        folio_unlock(folio);
    return rwc.contended ? -1 : pra.referenced;
}

// ---------------------------------------------------------------------------
// Write-protecting the entries of a folio about to be written back.

// Write-protect and clean every dirty or writable entry the walk finds.
static int page_vma_mkclean_one(struct page_vma_mapped_walk *pvmw)
{
    int cleaned = 0;
    while (page_vma_mapped_walk(pvmw)) {
        pteval_t entry = *pvmw->pte;
        if (!pte_dirty(entry) && !pte_write(entry))
            continue;
        flush_cache_page(pvmw->vma, pvmw->address, pte_pfn(entry));
        ptep_clear_flush(pvmw->vma, pvmw->address, pvmw->pte);
        set_user_pte(pvmw->pte, pte_mkclean(pte_wrprotect(entry)));
        cleaned++;
    }
    return cleaned;
}

static bool page_mkclean_one(struct folio *folio, struct vm_area_struct *vma, unsigned long address, void *arg)
{
    struct page_vma_mapped_walk pvmw = {};
    pvmw.pfn = folio_pfn(folio);
    pvmw.nr_pages = folio_nr_pages(folio);
    pvmw.pgoff = folio->index;
    pvmw.vma = vma;
    pvmw.address = address;
    pvmw.flags = PVMW_SYNC;
    *(int *)arg += page_vma_mkclean_one(&pvmw);
    return true;
}

int pfn_mkclean_range(unsigned long pfn, unsigned long nr_pages, pgoff_t pgoff, struct vm_area_struct *vma)
{
    if (!(vma->vm_flags & VM_SHARED))
        return 0;
    unsigned long address = vma_pgoff_address(pgoff, vma);
    if (IS_ERR_VALUE(address))
        return 0;
    struct page_vma_mapped_walk pvmw = {};
    pvmw.pfn = pfn;
    pvmw.nr_pages = nr_pages;
    pvmw.pgoff = pgoff;
    pvmw.vma = vma;
    pvmw.address = address;
    pvmw.flags = PVMW_SYNC;
    return page_vma_mkclean_one(&pvmw);
}

int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma)
{
    struct folio *folio = page_folio(page);
    pgoff_t pgoff = folio->index + (pgoff_t)(page - &folio->page);
    unsigned long address = vma_pgoff_address(pgoff, vma);
    if (IS_ERR_VALUE(address))
        return 0;
    struct page_vma_mapped_walk pvmw = {};
    pvmw.pfn = page_to_pfn(page);
    pvmw.nr_pages = 1;
    pvmw.pgoff = pgoff;
    pvmw.vma = vma;
    pvmw.address = address;
    pvmw.flags = PVMW_SYNC;
    if (!page_vma_mapped_walk(&pvmw))
        return 0;
    page_vma_mapped_walk_done(&pvmw);
    return 1;
}

static bool invalid_mkclean_vma(struct vm_area_struct *vma, void *arg) { return !(vma->vm_flags & VM_SHARED); }

int folio_mkclean(struct folio *folio)
{
    int cleaned = 0;
    struct rmap_walk_control rwc = {};

    BUG_ON(!folio_test_locked(folio));
    if (!folio_mapped(folio) || !folio_raw_mapping(folio))
        return 0;
    rwc.arg = &cleaned;
    rwc.rmap_one = page_mkclean_one;
    rwc.invalid_vma = invalid_mkclean_vma;
    rmap_walk(folio, &rwc);
    return cleaned;
}

// ---------------------------------------------------------------------------
// Unmapping a folio from every area.

// Swap-backed memory leaves its page for the swap entry of its cache
// folio: the entry gains a reference, and is marked exclusive when this
// mapping was the page's only owner.
static bool try_to_unmap_swap_pte(struct folio *folio, struct page *page, struct vm_area_struct *vma,
                                  struct page_vma_mapped_walk *pvmw, pteval_t pteval)
{
    struct mm_struct *mm = vma->vm_mm;
    swp_entry_t entry{folio->swap};

    flush_cache_page(vma, pvmw->address, pte_pfn(pteval));
    ptep_clear_flush(vma, pvmw->address, pvmw->pte);
    if (pte_dirty(pteval))
        folio_mark_dirty(folio);
    update_hiwater_rss(mm);
    if (swap_duplicate(entry) < 0) {
        set_user_pte(pvmw->pte, pteval);
        return false;
    }
    bool anon_exclusive = PageAnonExclusive(page);
    if (anon_exclusive) {
        // A pinned page stays with the owner that pinned it.
        if (folio_maybe_dma_pinned(folio)) {
            swap_free(entry);
            set_user_pte(pvmw->pte, pteval);
            return false;
        }
        ClearPageAnonExclusive(page);
    }
    if (list_empty(&mm->mmlist)) {
        spin_lock(&mmlist_lock);
        if (list_empty(&mm->mmlist))
            list_add(&mm->mmlist, &init_mm.mmlist);
        spin_unlock(&mmlist_lock);
    }
    dec_mm_counter(mm, MM_ANONPAGES);
    inc_mm_counter(mm, MM_SWAPENTS);
    pteval_t swp_pte = swp_entry_to_pte(entry);
    if (anon_exclusive)
        swp_pte = pte_swp_mkexclusive(swp_pte);
    set_user_pte(pvmw->pte, swp_pte);
    return true;
}

static bool try_to_unmap_one(struct folio *folio, struct vm_area_struct *vma, unsigned long address, void *arg)
{
    struct mm_struct *mm = vma->vm_mm;
    struct page_vma_mapped_walk pvmw = {};
    enum ttu_flags flags = (enum ttu_flags)(unsigned long)arg;

    pvmw.pfn = folio_pfn(folio);
    pvmw.nr_pages = folio_nr_pages(folio);
    pvmw.pgoff = folio->index;
    pvmw.vma = vma;
    pvmw.address = address;
    if (flags & TTU_SYNC)
        pvmw.flags = PVMW_SYNC;

    while (page_vma_mapped_walk(&pvmw)) {
        if (!(flags & TTU_IGNORE_MLOCK) && (vma->vm_flags & VM_LOCKED)) {
            // Found in a locked area: it belongs on the unevictable list.
            mlock_vma_folio(folio, vma);
            page_vma_mapped_walk_done(&pvmw);
            return false;
        }
        pteval_t pteval = *pvmw.pte;
        struct page *page = folio_page(folio, pte_pfn(pteval) - folio_pfn(folio));

        if (folio_test_anon(folio)) {
            bool swapbacked = PageSwapBacked(&folio->page);
            if (WARN_ON_ONCE(swapbacked != PageSwapCache(&folio->page))) {
                page_vma_mapped_walk_done(&pvmw);
                return false;
            }
            if (swapbacked) {
                if (!try_to_unmap_swap_pte(folio, page, vma, &pvmw, pteval)) {
                    page_vma_mapped_walk_done(&pvmw);
                    return false;
                }
                folio_remove_rmap_pte(folio, page, vma);
                folio_put(folio);
                continue;
            }
            // Lazily freed: dropped unless it was written again.
            flush_cache_page(vma, pvmw.address, pte_pfn(pteval));
            ptep_clear_flush(vma, pvmw.address, pvmw.pte);
            update_hiwater_rss(mm);
            smp_mb();
            if (folio_ref_count(folio) != 1 + folio_mapcount(folio) || pte_dirty(pteval) ||
                PageDirty(&folio->page)) {
                set_user_pte(pvmw.pte, pteval);
                __SetPageSwapBacked(&folio->page);
                page_vma_mapped_walk_done(&pvmw);
                return false;
            }
            dec_mm_counter(mm, MM_ANONPAGES);
        } else {
            flush_cache_page(vma, pvmw.address, pte_pfn(pteval));
            ptep_clear_flush(vma, pvmw.address, pvmw.pte);
            if (pte_dirty(pteval))
                folio_mark_dirty(folio);
            update_hiwater_rss(mm);
            dec_mm_counter(mm, mm_counter_file(&folio->page));
        }
        folio_remove_rmap_pte(folio, page, vma);
        folio_put(folio);
    }
    return true;
}

void try_to_unmap(struct folio *folio, enum ttu_flags flags)
{
    struct rmap_walk_control rwc = {};
    rwc.arg = (void *)(unsigned long)flags;
    rwc.rmap_one = try_to_unmap_one;
    rwc.done = folio_not_mapped;
    rwc.anon_lock = folio_lock_anon_vma_read;
    if (flags & TTU_RMAP_LOCKED)
        rmap_walk_locked(folio, &rwc);
    else
        rmap_walk(folio, &rwc);
}

// ---------------------------------------------------------------------------
// Replacing a folio's entries with migration entries.

static bool try_to_migrate_one(struct folio *folio, struct vm_area_struct *vma, unsigned long address, void *arg)
{
    struct mm_struct *mm = vma->vm_mm;
    struct page_vma_mapped_walk pvmw = {};
    enum ttu_flags flags = (enum ttu_flags)(unsigned long)arg;

    pvmw.pfn = folio_pfn(folio);
    pvmw.nr_pages = folio_nr_pages(folio);
    pvmw.pgoff = folio->index;
    pvmw.vma = vma;
    pvmw.address = address;
    if (flags & TTU_SYNC)
        pvmw.flags = PVMW_SYNC;

    while (page_vma_mapped_walk(&pvmw)) {
        pteval_t pteval = *pvmw.pte;
        unsigned long pfn = pte_pfn(pteval);
        struct page *page = folio_page(folio, pfn - folio_pfn(folio));
        bool anon_exclusive = folio_test_anon(folio) && PageAnonExclusive(page);

        flush_cache_page(vma, pvmw.address, pfn);
        ptep_clear_flush(vma, pvmw.address, pvmw.pte);
        if (pte_dirty(pteval))
            folio_mark_dirty(folio);
        update_hiwater_rss(mm);

        if (anon_exclusive) {
            // The owner of a pinned page must stay the one that pinned it.
            if (folio_maybe_dma_pinned(folio)) {
                set_user_pte(pvmw.pte, pteval);
                page_vma_mapped_walk_done(&pvmw);
                return false;
            }
            ClearPageAnonExclusive(page);
        }

        unsigned type = pte_write(pteval) ? SWP_MIGRATION_WRITE
                        : anon_exclusive  ? SWP_MIGRATION_READ_EXCLUSIVE
                                          : SWP_MIGRATION_READ;
        unsigned long offset = pfn;
        if (swap_migration_ad_supported) {
            if (pte_young(pteval))
                offset |= SWP_MIG_YOUNG;
            if (pte_dirty(pteval))
                offset |= SWP_MIG_DIRTY;
        }
        set_user_pte(pvmw.pte, swp_entry_to_pte(make_migration_entry(type, offset)));

        folio_remove_rmap_pte(folio, page, vma);
        folio_put(folio);
    }
    return true;
}

// exec's stack under construction moves as a whole later; its pages are
// not migrated meanwhile.
static bool invalid_migration_vma(struct vm_area_struct *vma, void *arg)
{
    return (vma->vm_flags & (VM_GROWSDOWN | VM_SEQ_READ | VM_RAND_READ)) ==
           (VM_GROWSDOWN | VM_SEQ_READ | VM_RAND_READ);
}

void try_to_migrate(struct folio *folio, enum ttu_flags flags)
{
    if (WARN_ON_ONCE(flags & ~(TTU_RMAP_LOCKED | TTU_SPLIT_HUGE_PMD | TTU_SYNC | TTU_BATCH_FLUSH)))
        return;

    struct rmap_walk_control rwc = {};
    rwc.arg = (void *)(unsigned long)flags;
    rwc.rmap_one = try_to_migrate_one;
    rwc.done = folio_not_mapped;
    rwc.anon_lock = folio_lock_anon_vma_read;
    if (folio_test_anon(folio))
        rwc.invalid_vma = invalid_migration_vma;
    if (flags & TTU_RMAP_LOCKED)
        rmap_walk_locked(folio, &rwc);
    else
        rmap_walk(folio, &rwc);
}
