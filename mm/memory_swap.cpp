// The fault on an entry that is neither empty nor present: a page on swap
// comes back (through the swap cache, or straight into a private folio on
// a synchronous device), a migration entry is waited for, a marker fails.
#include <norix/mm.h>
#include <norix/mm_fault.h>
#include <norix/rmap.h>
#include <norix/pagemap.h>
#include <norix/vmstat.h>
#include <norix/sched.h>
#include <norix/swapfile.h>
#include <norix/printk.h>
#include "memory_internal.h"
#include <asm/pgalloc.h>

// A folio that was never mapped as anonymous joins the area's anon_vma;
// one that is (shared since a fork) gains a mapping.
static void swapin_add_anon_rmap(struct folio *folio, struct page *page, struct vm_area_struct *vma,
                                 unsigned long address, bool exclusive)
{
    if (!folio_test_anon(folio)) {
        folio_add_new_anon_rmap(folio, vma, address);
        if (!exclusive)
            ClearPageAnonExclusive(page);
        return;
    }
    page_add_anon_rmap(page, vma, address, exclusive ? RMAP_EXCLUSIVE : RMAP_NONE);
}

vm_fault_t do_swap_page(struct vm_fault *vmf)
{
    struct vm_area_struct *vma = vmf->vma;
    struct folio *swapcache = nullptr, *folio = nullptr;
    struct page *page;
    struct swap_info_struct *si = nullptr;
    bool exclusive = false;
    bool need_clear_cache = false;
    swp_entry_t entry;
    pteval_t pte;
    vm_fault_t ret = 0;

    pte_unmap(vmf->pte);
    vmf->pte = nullptr;

    entry = pte_to_swp_entry(vmf->orig_pte);
    if (unlikely(non_swap_entry(entry))) {
        if (is_migration_entry(entry)) {
            // No page is ever migrated here: the fault repeats.
            return 0;
        }
        if (is_pte_marker_entry(entry)) {
            unsigned long marker = pte_marker_get(entry);
            if (WARN_ON_ONCE(!marker))
                return VM_FAULT_SIGBUS;
            if (marker & PTE_MARKER_POISONED)
                return VM_FAULT_HWPOISON;
            return VM_FAULT_SIGBUS;
        }
        print_bad_pte(vma, vmf->address, vmf->orig_pte, nullptr);
        return VM_FAULT_SIGBUS;
    }

    si = get_swap_device(entry);
    if (unlikely(!si))
        return 0; // swapoff took the area; the entry is replaced by now

    folio = swap_cache_get_folio(entry, vma, vmf->address);
    if (folio) {
        page = &folio->page;
        swapcache = folio;
    } else {
        if ((si->flags & SWP_SYNCHRONOUS_IO) && __swap_count(entry) == 1) {
            // The only user on a cheap synchronous device: read into a
            // private folio, bypassing the cache.
            if (swapcache_prepare(entry)) {
                schedule_timeout_uninterruptible(1);
                goto out;
            }
            need_clear_cache = true;
            folio = folio_alloc(GFP_HIGHUSER_MOVABLE, 0);
            if (folio) {
                __SetPageLocked(&folio->page);
                __SetPageSwapBacked(&folio->page);
                void *shadow = get_shadow_from_swap_cache(entry);
                if (shadow)
                    workingset_refault(folio, shadow);
                folio_add_lru(folio);
                folio->swap = entry.val;
                swap_readpage(&folio->page, true, nullptr);
                folio->swap = 0;
            }
        } else {
            struct page *p = swapin_readahead(entry, GFP_HIGHUSER_MOVABLE, vmf);
            if (p)
                folio = page_folio(p);
            swapcache = folio;
        }
        if (!folio) {
            // Out of memory, unless someone else brought the page in.
            vmf->pte = pte_offset_map_lock(vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
            if (likely(vmf->pte && *vmf->pte == vmf->orig_pte))
                ret = VM_FAULT_OOM;
            if (vmf->pte)
                pte_unmap_unlock(vmf->pte, vmf->ptl);
            vmf->pte = nullptr;
            goto out;
        }
        ret = VM_FAULT_MAJOR;
        count_vm_event(PGMAJFAULT);
        page = &folio->page;
    }

    {
        // 0 with the folio locked, else VM_FAULT_RETRY (the address-space
        // lock may be given up while the read finishes).
        vm_fault_t retry = folio_trylock(folio) ? 0 : __folio_lock_or_retry(folio, vmf);
        if (retry) {
            ret |= retry;
            goto out_release;
        }
    }

    if (swapcache) {
        // Gone from the cache, or reused for another slot: fault again.
        if (unlikely(!PageSwapCache(&folio->page) || folio->swap != entry.val))
            goto out_page;
        if ((vmf->flags & FAULT_FLAG_WRITE) && !PageLRU(&folio->page))
            lru_add_drain();
    }

    vmf->pte = pte_offset_map_lock(vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
    if (unlikely(!vmf->pte || *vmf->pte != vmf->orig_pte))
        goto out_nomap;
    if (unlikely(!PageUptodate(&folio->page))) {
        ret = VM_FAULT_SIGBUS;
        goto out_nomap;
    }

    exclusive = pte_swp_exclusive(vmf->orig_pte);
    if (!swapcache) {
        exclusive = true;
    } else if (exclusive && PageWriteback(&folio->page) && (si->flags & SWP_STABLE_WRITES)) {
        // It must not change while being written: read-only for now.
        exclusive = false;
    }

    swap_free(entry);
    if (PageSwapCache(&folio->page) &&
        (vm_swap_full() || (vma->vm_flags & VM_LOCKED) || PageMlocked(&folio->page) ||
         ((vmf->flags & FAULT_FLAG_WRITE) && folio_ref_count(folio) == 2)))
        folio_free_swap(folio);

    inc_mm_counter(vma->vm_mm, MM_ANONPAGES);
    dec_mm_counter(vma->vm_mm, MM_SWAPENTS);
    pte = mk_pte(page, vma->vm_page_prot);
    if (exclusive || folio_ref_count(folio) == 1) {
        if (vmf->flags & FAULT_FLAG_WRITE) {
            pte = pte_mkdirty(pte);
            if (vma->vm_flags & VM_WRITE)
                pte = pte_mkwrite(pte);
            vmf->flags &= ~FAULT_FLAG_WRITE;
        }
        exclusive = true;
    } else {
        pte = pte_wrprotect(pte);
    }
    pte = pte_mkyoung(pte);
    vmf->orig_pte = pte;

    swapin_add_anon_rmap(folio, page, vma, vmf->address, exclusive);
    set_ptes(vma->vm_mm, vmf->address, vmf->pte, pte, 1);
    folio_unlock(folio);
    if (!swapcache) {
        // The bypass folio was never in the cache: the reference the
        // allocation gave is the mapping's now.
    }

    if (vmf->flags & FAULT_FLAG_WRITE) {
        ret |= do_wp_page(vmf);
        if (ret & VM_FAULT_ERROR)
            ret &= VM_FAULT_ERROR;
        goto out;
    }
    pte_unmap_unlock(vmf->pte, vmf->ptl);
out:
    if (need_clear_cache)
        swapcache_clear(si, entry);
    if (si)
        put_swap_device(si);
    return ret;
out_nomap:
    if (vmf->pte)
        pte_unmap_unlock(vmf->pte, vmf->ptl);
out_page:
    folio_unlock(folio);
out_release:
    folio_put(folio);
    if (need_clear_cache)
        swapcache_clear(si, entry);
    if (si)
        put_swap_device(si);
    return ret;
}
