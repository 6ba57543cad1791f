// Page faults: the entry from the architecture's handler, the dispatch on
// the state of the entry, anonymous faults with the shared zero page, file
// faults with fault-around, and copy-on-write.
#include <norix/mm.h>
#include <norix/fs.h>
#include <norix/rmap.h>
#include <norix/mm_fault.h>
#include <norix/mmap_lock.h>
#include <norix/pagemap.h>
#include <norix/highmem.h>
#include <norix/sched.h>
#include <norix/printk.h>
#include <norix/ratelimit.h>
#include <norix/taint.h>
#include <norix/bug.h>
#include <norix/init.h>
#include <norix/vmstat.h>
#include <norix/jiffies.h>
#include <asm/pgtable.h>
#include <asm/pgalloc.h>
#include <asm/ptrace.h>
#include "vma_internal.h"
#include "memory_internal.h"
#include <norix/swapfile.h>

struct exception_table_entry;
const struct exception_table_entry *search_exception_tables(unsigned long addr);

unsigned long fault_around_pages = 16;
int randomize_va_space = 1;

static int __init disable_randmaps(char *s)
{
    randomize_va_space = 0;
    return 1;
}
__setup("norandmaps", disable_randmaps);

// ---------------------------------------------------------------------------
// Reports.

void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pteval_t pte, struct page *page)
{
    static unsigned long resume;
    static unsigned long nr_shown;
    static unsigned long nr_unshown;

    // Up to 60 reports in a burst, then a minute of silence.
    if (nr_shown == 60) {
        if (time_before(jiffies, resume)) {
            nr_unshown++;
            return;
        }
        if (nr_unshown) {
            pr_alert("BUG: Bad page map: %lu messages suppressed\n", nr_unshown);
            nr_unshown = 0;
        }
        nr_shown = 0;
    }
    if (nr_shown++ == 0)
        resume = jiffies + 60 * HZ;

    struct address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
    pgoff_t index = linear_page_index(vma, addr);
    pmdval_t pmd = *pmd_pair(vma->vm_mm->pgd, addr);

    pr_alert("BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm, (unsigned long long)pte,
             (unsigned long long)pmd);
    if (page)
        dump_page(page, "bad pte");
    pr_alert("addr:%px vm_flags:%08lx anon_vma:%px mapping:%px index:%lx\n", (void *)addr,
             (unsigned long)vma->vm_flags, vma->anon_vma, mapping, index);
    pr_alert("file:%px fault:%ps mmap:%ps read_folio:%ps\n", vma->vm_file,
             vma->vm_ops ? (void *)vma->vm_ops->fault : nullptr,
             vma->vm_file ? (void *)vma->vm_file->f_op->mmap : nullptr,
             mapping && mapping->a_ops ? (void *)mapping->a_ops->read_folio : nullptr);
    dump_stack();
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

// ---------------------------------------------------------------------------
// Installing entries.

static void update_mmu_tlb(struct vm_area_struct *vma, unsigned long address)
{
    __flush_tlb_mm_range(vma->vm_mm, address, address + PAGE_SIZE);
}

// Store entry (young, possibly dirtier) over the same page; true if it
// changed.
static bool ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pteval_t *ptep,
                                  pteval_t entry, int dirty)
{
    bool changed = *ptep != entry;
    if (changed) {
        set_user_pte(ptep, entry);
        update_mmu_tlb(vma, address);
    }
    return changed;
}

void set_pte_range(struct vm_fault *vmf, struct folio *folio, struct page *page, unsigned int nr, unsigned long addr)
{
    struct vm_area_struct *vma = vmf->vma;
    bool write = vmf->flags & FAULT_FLAG_WRITE;
    pteval_t entry = mk_pte(page, vma->vm_page_prot);

    if (write) {
        entry = pte_mkdirty(entry);
        if (vma->vm_flags & VM_WRITE)
            entry = pte_mkwrite(entry);
    }
    if (write && !(vma->vm_flags & VM_SHARED)) {
        add_mm_counter(vma->vm_mm, MM_ANONPAGES, nr);
        folio_add_new_anon_rmap(folio, vma, addr);
        folio_add_lru_vma(folio, vma);
    } else {
        add_mm_counter(vma->vm_mm, mm_counter_file(page), nr);
        folio_add_file_rmap_range(folio, page, nr, vma, false);
    }
    set_ptes(vma->vm_mm, addr, vmf->pte, entry, nr);
}

void map_file_pte_range(struct vm_fault *vmf, struct folio *folio, struct page *page, unsigned int nr,
                        unsigned long addr)
{
    struct vm_area_struct *vma = vmf->vma;

    folio_add_file_rmap_range(folio, page, nr, vma, false);
    set_ptes(vma->vm_mm, addr, vmf->pte, mk_pte(page, vma->vm_page_prot), nr);
}

// Whether the entry at vmf->pte is still what the fault saw.
static bool vmf_pte_changed(struct vm_fault *vmf)
{
    if (vmf->flags & FAULT_FLAG_ORIG_PTE_VALID)
        return *vmf->pte != vmf->orig_pte;
    return !pte_none(*vmf->pte);
}

vm_fault_t finish_fault(struct vm_fault *vmf)
{
    struct vm_area_struct *vma = vmf->vma;
    struct page *page;
    vm_fault_t ret;

    if ((vmf->flags & FAULT_FLAG_WRITE) && !(vma->vm_flags & VM_SHARED))
        page = vmf->cow_page;
    else
        page = vmf->page;

    if (!(vma->vm_flags & VM_SHARED) && test_bit(MMF_UNSTABLE, &vma->vm_mm->flags))
        return VM_FAULT_SIGBUS;

    if (pmd_none(*vmf->pmd)) {
        if (vmf->prealloc_pte)
            pmd_install(vma->vm_mm, vmf->pmd, &vmf->prealloc_pte);
        else if (unlikely(__pte_alloc(vma->vm_mm, vmf->pmd)))
            return VM_FAULT_OOM;
    }

    vmf->pte = pte_offset_map_lock(vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
    if (!vmf->pte)
        return VM_FAULT_NOPAGE;

    if (likely(!vmf_pte_changed(vmf))) {
        struct folio *folio = page_folio(page);
        set_pte_range(vmf, folio, page, 1, vmf->address);
        ret = 0;
    } else {
        update_mmu_tlb(vma, vmf->address);
        ret = VM_FAULT_NOPAGE;
    }
    pte_unmap_unlock(vmf->pte, vmf->ptl);
    return ret;
}

// ---------------------------------------------------------------------------
// Anonymous faults.

// A read of untouched anonymous memory maps the shared zero page. The
// table is mapped (vmf->pte, unlocked) by the caller, who may have just
// looked at the entry through the same mapping.
static vm_fault_t do_anonymous_zero_page(struct vm_fault *vmf)
{
    struct vm_area_struct *vma = vmf->vma;
    pteval_t entry = pte_mkspecial(pfn_pte(zero_pfn, vma->vm_page_prot));
    vm_fault_t ret = 0;

    spin_lock(vmf->ptl);
    if (vmf_pte_changed(vmf))
        update_mmu_tlb(vma, vmf->address);
    else if (test_bit(MMF_UNSTABLE, &vma->vm_mm->flags))
        ret = VM_FAULT_SIGBUS;
    else
        set_ptes(vma->vm_mm, vmf->address, vmf->pte, entry, 1);
    pte_unmap_unlock(vmf->pte, vmf->ptl);
    return ret;
}

static vm_fault_t do_anonymous_page(struct vm_fault *vmf)
{
    struct vm_area_struct *vma = vmf->vma;
    struct folio *folio;
    pteval_t entry;

    if (vma->vm_flags & VM_SHARED)
        return VM_FAULT_SIGBUS;
    if (pte_alloc(vma->vm_mm, vmf->pmd))
        return VM_FAULT_OOM;

    // Reads of untouched memory see the shared zero page.
    if (!(vmf->flags & FAULT_FLAG_WRITE)) {
        vmf->pte = pte_offset_map_nolock(vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
        if (!vmf->pte)
            return 0;
        return do_anonymous_zero_page(vmf);
    }

    if (unlikely(anon_vma_prepare(vma)))
        return VM_FAULT_OOM;
    {
        struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);
        if (!page)
            return VM_FAULT_OOM;
        folio_throttle_swaprate(page_folio(page), GFP_KERNEL);
        clear_user_highpage(page, vmf->address);
        folio = page_folio(page);
    }
    // The zeroed contents must be visible before the entry.
    smp_wmb();
    SetPageUptodate(&folio->page);

    entry = mk_pte(&folio->page, vma->vm_page_prot);
    if (vma->vm_flags & VM_WRITE)
        entry = pte_mkwrite(pte_mkdirty(entry));

    vmf->pte = pte_offset_map_lock(vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
    if (!vmf->pte)
        goto release;
    if (vmf_pte_changed(vmf)) {
        update_mmu_tlb(vma, vmf->address);
        goto release_unlock;
    }
    if (test_bit(MMF_UNSTABLE, &vma->vm_mm->flags)) {
        pte_unmap_unlock(vmf->pte, vmf->ptl);
        folio_put(folio);
        return VM_FAULT_SIGBUS;
    }
    inc_mm_counter(vma->vm_mm, MM_ANONPAGES);
    folio_add_new_anon_rmap(folio, vma, vmf->address);
    folio_add_lru_vma(folio, vma);
    set_ptes(vma->vm_mm, vmf->address, vmf->pte, entry, 1);
    pte_unmap_unlock(vmf->pte, vmf->ptl);
    return 0;
release_unlock:
    pte_unmap_unlock(vmf->pte, vmf->ptl);
release:
    folio_put(folio);
    return 0;
}

// ---------------------------------------------------------------------------
// File faults.

static vm_fault_t __do_fault(struct vm_fault *vmf)
{
    struct vm_area_struct *vma = vmf->vma;
    vm_fault_t ret;

    // Allocate the table before the file system locks a page: allocating
    // with a page locked could wait on that page's own writeback.
    if (pmd_none(*vmf->pmd) && !vmf->prealloc_pte) {
        vmf->prealloc_pte = pte_alloc_one(vma->vm_mm);
        if (!vmf->prealloc_pte)
            return VM_FAULT_OOM;
    }

    ret = vma->vm_ops->fault(vmf);
    if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY | VM_FAULT_DONE_COW)))
        return ret;
    if (unlikely(!(ret & VM_FAULT_LOCKED)))
        folio_lock(page_folio(vmf->page));
    return ret;
}

static vm_fault_t do_fault_around(struct vm_fault *vmf)
{
    unsigned long nr_pages = READ_ONCE(fault_around_pages);
    unsigned long pte_off = (vmf->address >> PAGE_SHIFT) & (PTRS_PER_PTE - 1);
    unsigned long vma_off = vmf->pgoff - vmf->vma->vm_pgoff;
    // The window: nr_pages aligned within the table, clipped to the area
    // and to the table.
    unsigned long from_pte = max(ALIGN_DOWN(pte_off, nr_pages), pte_off - min(pte_off, vma_off));
    unsigned long to_pte = min3(from_pte + nr_pages, (unsigned long)PTRS_PER_PTE,
                                pte_off + vma_pages(vmf->vma) - vma_off) - 1;

    if (!vmf->pte && pmd_none(*vmf->pmd)) {
        vmf->prealloc_pte = pte_alloc_one(vmf->vma->vm_mm);
        if (!vmf->prealloc_pte)
            return VM_FAULT_OOM;
    }
    rcu_read_lock();
    vm_fault_t ret = vmf->vma->vm_ops->map_pages(vmf, vmf->pgoff + from_pte - pte_off,
                                                 vmf->pgoff + to_pte - pte_off);
    rcu_read_unlock();
    return ret;
}

static inline bool should_fault_around(struct vm_fault *vmf)
{
    if (!vmf->vma->vm_ops->map_pages)
        return false;
    return fault_around_pages > 1;
}

// vmf->pte may hold the table of the address, mapped but not locked, for
// fault-around; it is unmapped before anything that may sleep.
static vm_fault_t do_read_fault(struct vm_fault *vmf)
{
    vm_fault_t ret = 0;

    if (should_fault_around(vmf))
        ret = do_fault_around(vmf);
    if (vmf->pte) {
        pte_unmap(vmf->pte);
        vmf->pte = nullptr;
    }
    if (ret)
        return ret;
    if (vmf->flags & FAULT_FLAG_VMA_LOCK)
        return VM_FAULT_RETRY;

    ret = __do_fault(vmf);
    if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)))
        return ret;

    ret |= finish_fault(vmf);
    struct folio *folio = page_folio(vmf->page);
    folio_unlock(folio);
    if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)))
        folio_put(folio);
    return ret;
}

static vm_fault_t do_cow_fault(struct vm_fault *vmf)
{
    struct vm_area_struct *vma = vmf->vma;
    vm_fault_t ret;

    if (vmf->flags & FAULT_FLAG_VMA_LOCK)
        return VM_FAULT_RETRY;
    if (unlikely(anon_vma_prepare(vma)))
        return VM_FAULT_OOM;

    vmf->cow_page = alloc_page(GFP_HIGHUSER_MOVABLE);
    if (!vmf->cow_page)
        return VM_FAULT_OOM;
    folio_throttle_swaprate(page_folio(vmf->cow_page), GFP_KERNEL);

    ret = __do_fault(vmf);
    if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)))
        goto uncharge_out;
    if (ret & VM_FAULT_DONE_COW)
        return ret;

    copy_user_highpage(vmf->cow_page, vmf->page, vmf->address, vma);
    smp_wmb();
    SetPageUptodate(vmf->cow_page);

    ret |= finish_fault(vmf);
    folio_unlock(page_folio(vmf->page));
    put_page(vmf->page);
    if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)))
        goto uncharge_out;
    return ret;
uncharge_out:
    put_page(vmf->cow_page);
    return ret;
}

// Ask the file system before a shared page becomes writable.
static vm_fault_t do_page_mkwrite(struct vm_fault *vmf, struct folio *folio)
{
    unsigned int old_flags = vmf->flags;
    vm_fault_t ret;

    vmf->flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE;
    if (vmf->vma->vm_file && IS_SWAPFILE(file_inode(vmf->vma->vm_file)))
        return VM_FAULT_SIGBUS;

    ret = vmf->vma->vm_ops->page_mkwrite(vmf);
    vmf->flags = old_flags;
    if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)))
        return ret;
    if (unlikely(!(ret & VM_FAULT_LOCKED))) {
        folio_lock(folio);
        if (!folio->mapping) {
            folio_unlock(folio);
            return 0; // truncated: the access faults again
        }
        ret |= VM_FAULT_LOCKED;
    }
    return ret;
}

// Dirty the shared page just written and pace the writer.
static vm_fault_t fault_dirty_shared_page(struct vm_fault *vmf)
{
    struct vm_area_struct *vma = vmf->vma;
    struct folio *folio = page_folio(vmf->page);
    bool page_mkwrite = vma->vm_ops && vma->vm_ops->page_mkwrite;

    bool dirtied = folio_mark_dirty(folio);
    // Truncation may clear the mapping once the folio is unlocked.
    struct address_space *mapping = folio_raw_mapping(folio);
    folio_unlock(folio);

    if (!page_mkwrite)
        file_update_time(vma->vm_file);

    if ((dirtied || page_mkwrite) && mapping) {
        struct file *fpin = nullptr;
        if ((vmf->flags & (FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_TRIED | FAULT_FLAG_RETRY_NOWAIT)) ==
            FAULT_FLAG_ALLOW_RETRY) {
            fpin = get_file(vma->vm_file);
            mmap_read_unlock(vma->vm_mm);
        }
        balance_dirty_pages_ratelimited(mapping);
        if (fpin) {
            fput(fpin);
            return VM_FAULT_COMPLETED;
        }
    }
    return 0;
}

static vm_fault_t do_shared_fault(struct vm_fault *vmf)
{
    struct vm_area_struct *vma = vmf->vma;
    vm_fault_t ret, tmp;

    if (vmf->flags & FAULT_FLAG_VMA_LOCK)
        return VM_FAULT_RETRY;
    ret = __do_fault(vmf);
    if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)))
        return ret;

    struct folio *folio = page_folio(vmf->page);
    if (vma->vm_ops->page_mkwrite) {
        folio_unlock(folio);
        tmp = do_page_mkwrite(vmf, folio);
        if (unlikely(!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)))) {
            folio_put(folio);
            return tmp;
        }
    }

    ret |= finish_fault(vmf);
    if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY))) {
        folio_unlock(folio);
        folio_put(folio);
        return ret;
    }
    ret |= fault_dirty_shared_page(vmf);
    return ret;
}

static vm_fault_t do_pte_missing(struct vm_fault *vmf)
{
    struct vm_area_struct *vma = vmf->vma;
    vm_fault_t ret;

    if (vma_is_anonymous(vma))
        return do_anonymous_page(vmf);

    if (!vma->vm_ops->fault) {
        vmf->pte = pte_offset_map_lock(vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
        if (unlikely(!vmf->pte)) {
            ret = VM_FAULT_SIGBUS;
        } else {
            // A transient clearing by another updater is not an error.
            ret = pte_none(*vmf->pte) ? VM_FAULT_SIGBUS : VM_FAULT_NOPAGE;
            pte_unmap_unlock(vmf->pte, vmf->ptl);
        }
    } else if (!(vmf->flags & FAULT_FLAG_WRITE)) {
        ret = do_read_fault(vmf);
    } else if (!(vma->vm_flags & VM_SHARED)) {
        ret = do_cow_fault(vmf);
    } else {
        ret = do_shared_fault(vmf);
    }

    if (vmf->prealloc_pte) {
        pte_free(vma->vm_mm, vmf->prealloc_pte);
        vmf->prealloc_pte = nullptr;
    }
    return ret;
}

// ---------------------------------------------------------------------------
// Write-protect faults.

static void wp_page_reuse(struct vm_fault *vmf, struct folio *folio)
{
    struct vm_area_struct *vma = vmf->vma;
    pteval_t entry;

    flush_cache_page(vma, vmf->address, pte_pfn(vmf->orig_pte));
    entry = pte_mkyoung(vmf->orig_pte);
    entry = pte_mkdirty(entry);
    if (vma->vm_flags & VM_WRITE)
        entry = pte_mkwrite(entry);
    ptep_set_access_flags(vma, vmf->address, vmf->pte, entry, 1);
    pte_unmap_unlock(vmf->pte, vmf->ptl);
    count_vm_event(PGREUSE);
}

static vm_fault_t finish_mkwrite_fault(struct vm_fault *vmf, struct folio *folio)
{
    WARN_ON_ONCE(!(vmf->vma->vm_flags & VM_SHARED));
    vmf->pte = pte_offset_map_lock(vmf->vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
    if (!vmf->pte)
        return VM_FAULT_NOPAGE;
    if (*vmf->pte != vmf->orig_pte) {
        update_mmu_tlb(vmf->vma, vmf->address);
        pte_unmap_unlock(vmf->pte, vmf->ptl);
        return VM_FAULT_NOPAGE;
    }
    wp_page_reuse(vmf, folio);
    return 0;
}

static vm_fault_t wp_pfn_shared(struct vm_fault *vmf)
{
    struct vm_area_struct *vma = vmf->vma;

    if (vma->vm_ops && vma->vm_ops->pfn_mkwrite) {
        pte_unmap_unlock(vmf->pte, vmf->ptl);
        if (vmf->flags & FAULT_FLAG_VMA_LOCK)
            return VM_FAULT_RETRY;
        vmf->flags |= FAULT_FLAG_MKWRITE;
        vm_fault_t ret = vma->vm_ops->pfn_mkwrite(vmf);
        if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))
            return ret;
        return finish_mkwrite_fault(vmf, nullptr);
    }
    wp_page_reuse(vmf, nullptr);
    return 0;
}

static vm_fault_t wp_page_shared(struct vm_fault *vmf, struct folio *folio)
{
    struct vm_area_struct *vma = vmf->vma;
    vm_fault_t ret = 0;

    folio_get(folio);
    if (vma->vm_ops && vma->vm_ops->page_mkwrite) {
        pte_unmap_unlock(vmf->pte, vmf->ptl);
        if (vmf->flags & FAULT_FLAG_VMA_LOCK) {
            folio_put(folio);
            return VM_FAULT_RETRY;
        }
        vm_fault_t tmp = do_page_mkwrite(vmf, folio);
        if (unlikely(!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)))) {
            folio_put(folio);
            return tmp;
        }
        tmp = finish_mkwrite_fault(vmf, folio);
        if (unlikely(tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))) {
            folio_unlock(folio);
            folio_put(folio);
            return tmp;
        }
    } else {
        wp_page_reuse(vmf, folio);
        folio_lock(folio);
    }
    ret |= fault_dirty_shared_page(vmf);
    folio_put(folio);
    return ret;
}

// Give the faulting area a private copy of the page (or of the zero page).
// Fill the new page of a copy-on-write fault from the old one (zeros for
// the zero page or a raw frame).
static void wp_page_fill(struct vm_fault *vmf, struct page *new_page)
{
    if (is_zero_pfn(pte_pfn(vmf->orig_pte)) || !vmf->page)
        clear_user_highpage(new_page, vmf->address);
    else
        copy_user_highpage(new_page, vmf->page, vmf->address, vmf->vma);
    smp_wmb();
    SetPageUptodate(new_page);
}

// Install the filled copy in place of the unchanged entry; table lock held.
static void wp_page_install(struct vm_fault *vmf, struct folio *old_folio, struct page *new_page)
{
    struct vm_area_struct *vma = vmf->vma;
    struct mm_struct *mm = vma->vm_mm;
    struct folio *new_folio = page_folio(new_page);

    if (old_folio) {
        if (!folio_test_anon(old_folio)) {
            dec_mm_counter(mm, mm_counter_file(&old_folio->page));
            inc_mm_counter(mm, MM_ANONPAGES);
        }
    } else {
        inc_mm_counter(mm, MM_ANONPAGES);
    }
    flush_cache_page(vma, vmf->address, pte_pfn(vmf->orig_pte));
    pteval_t entry = mk_pte(new_page, vma->vm_page_prot);
    if (unlikely(vmf->flags & FAULT_FLAG_UNSHARE)) {
        // The copy stays read-only: only the sharing was broken.
    } else {
        entry = pte_mkdirty(entry);
        if (vma->vm_flags & VM_WRITE)
            entry = pte_mkwrite(entry);
    }
    folio_add_new_anon_rmap(new_folio, vma, vmf->address);
    folio_add_lru_vma(new_folio, vma);
    // The old entry was read-only, so no CPU can write the old page
    // through a stale translation: the new entry goes in directly and the
    // flush makes every CPU drop the old one before the old page's map
    // count falls.
    set_ptes(mm, vmf->address, vmf->pte, entry, 1);
    __flush_tlb_mm_range(mm, vmf->address, vmf->address + PAGE_SIZE);
    if (old_folio)
        folio_remove_rmap_pte(old_folio, vmf->page, vma);
}

// The usual copy: with the area's anon_vma in place and a page free at
// once, the copy is made without dropping the table lock, which spares
// mapping the table again and re-checking the entry. False: nothing was
// done, take the path that may sleep.
static bool wp_page_copy_locked(struct vm_fault *vmf, struct folio *old_folio)
{
    if (!vmf->vma->anon_vma)
        return false;
    struct page *new_page = alloc_page((GFP_HIGHUSER_MOVABLE & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN);
    if (!new_page)
        return false;
    folio_throttle_swaprate(page_folio(new_page), GFP_KERNEL);
    wp_page_fill(vmf, new_page);
    wp_page_install(vmf, old_folio, new_page);
    pte_unmap_unlock(vmf->pte, vmf->ptl);
    if (old_folio) {
        folio_put(old_folio); // the entry's reference
        folio_put(old_folio); // the one do_wp_page took
    }
    return true;
}

static vm_fault_t wp_page_copy(struct vm_fault *vmf)
{
    struct vm_area_struct *vma = vmf->vma;
    struct mm_struct *mm = vma->vm_mm;
    struct folio *old_folio = vmf->page ? page_folio(vmf->page) : nullptr;
    struct page *new_page;

    if (unlikely(anon_vma_prepare(vma)))
        goto oom;

    new_page = alloc_page(GFP_HIGHUSER_MOVABLE);
    if (!new_page)
        goto oom;
    folio_throttle_swaprate(page_folio(new_page), GFP_KERNEL);
    wp_page_fill(vmf, new_page);

    vmf->pte = pte_offset_map_lock(mm, vmf->pmd, vmf->address, &vmf->ptl);
    if (likely(vmf->pte && *vmf->pte == vmf->orig_pte)) {
        wp_page_install(vmf, old_folio, new_page);
        pte_unmap_unlock(vmf->pte, vmf->ptl);
        if (old_folio) {
            folio_put(old_folio); // the entry's reference
            folio_put(old_folio); // the one do_wp_page took
        }
        return 0;
    }
    if (vmf->pte) {
        update_mmu_tlb(vma, vmf->address);
        pte_unmap_unlock(vmf->pte, vmf->ptl);
    }
    put_page(new_page);
    if (old_folio)
        folio_put(old_folio);
    return 0;
oom:
    if (old_folio)
        folio_put(old_folio);
    return VM_FAULT_OOM;
}

// Whether an anonymous folio may be written in place by this mapping.
static bool wp_can_reuse_anon_folio(struct folio *folio, struct vm_area_struct *vma)
{
    if (folio_ref_count(folio) > 3)
        return false;
    if (!PageLRU(&folio->page))
        lru_add_drain(); // a batched folio holds an extra reference
    if (folio_ref_count(folio) > 1 + (PageSwapCache(&folio->page) ? 1 : 0))
        return false;
    if (!folio_trylock(folio))
        return false;
    if (folio_ref_count(folio) != 1) {
        folio_unlock(folio);
        return false;
    }
    page_move_anon_rmap(&folio->page, vma);
    folio_unlock(folio);
    return true;
}

vm_fault_t do_wp_page(struct vm_fault *vmf)
{
    const bool unshare = vmf->flags & FAULT_FLAG_UNSHARE;
    struct vm_area_struct *vma = vmf->vma;
    struct folio *folio = nullptr;

    vmf->page = vm_normal_page(vma, vmf->address, vmf->orig_pte);
    if (vmf->page)
        folio = page_folio(vmf->page);

    if (vma->vm_flags & (VM_SHARED | VM_MAYSHARE)) {
        if (!vmf->page)
            return wp_pfn_shared(vmf);
        return wp_page_shared(vmf, folio);
    }

    if (folio && folio_test_anon(folio) &&
        (PageAnonExclusive(vmf->page) || wp_can_reuse_anon_folio(folio, vma))) {
        if (!PageAnonExclusive(vmf->page))
            SetPageAnonExclusive(vmf->page);
        if (unlikely(unshare)) {
            pte_unmap_unlock(vmf->pte, vmf->ptl);
            return 0;
        }
        wp_page_reuse(vmf, folio);
        return 0;
    }

    // Copy: the zero page, a file page, or an anonymous page shared with
    // another mapping.
    if ((vmf->flags & FAULT_FLAG_VMA_LOCK) && !vma->anon_vma) {
        pte_unmap_unlock(vmf->pte, vmf->ptl);
        return VM_FAULT_RETRY;
    }
    if (folio)
        folio_get(folio);
    if (wp_page_copy_locked(vmf, folio))
        return 0;
    pte_unmap_unlock(vmf->pte, vmf->ptl);
    return wp_page_copy(vmf);
}

// ---------------------------------------------------------------------------
// The dispatch.

static vm_fault_t handle_pte_fault(struct vm_fault *vmf)
{
    pteval_t entry;

    if (unlikely(pmd_none(*vmf->pmd))) {
        vmf->pte = nullptr;
        vmf->flags &= ~FAULT_FLAG_ORIG_PTE_VALID;
    } else {
        vmf->pte = pte_offset_map_nolock(vmf->vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
        if (unlikely(!vmf->pte))
            return 0;
        vmf->orig_pte = READ_ONCE(*vmf->pte);
        vmf->flags |= FAULT_FLAG_ORIG_PTE_VALID;
        if (pte_none(vmf->orig_pte)) {
            // The zero page needs no allocation: keep the table mapped
            // rather than map it again.
            if (vma_is_anonymous(vmf->vma) && !(vmf->vma->vm_flags & VM_SHARED) &&
                !(vmf->flags & FAULT_FLAG_WRITE))
                return do_anonymous_zero_page(vmf);
            // Nor does a read fault that maps around the address: the
            // table stays mapped for the file's map_pages.
            if (!vma_is_anonymous(vmf->vma) && vmf->vma->vm_ops->fault && !(vmf->flags & FAULT_FLAG_WRITE) &&
                should_fault_around(vmf))
                return do_pte_missing(vmf);
            pte_unmap(vmf->pte);
            vmf->pte = nullptr;
        }
    }

    if (!vmf->pte)
        return do_pte_missing(vmf);

    if (!pte_present(vmf->orig_pte))
        return do_swap_page(vmf);

    spin_lock(vmf->ptl);
    entry = vmf->orig_pte;
    if (unlikely(*vmf->pte != entry)) {
        update_mmu_tlb(vmf->vma, vmf->address);
        goto unlock;
    }
    if (vmf->flags & (FAULT_FLAG_WRITE | FAULT_FLAG_UNSHARE)) {
        if (!pte_write(entry))
            return do_wp_page(vmf);
        if (vmf->flags & FAULT_FLAG_WRITE)
            entry = pte_mkdirty(entry);
    }
    entry = pte_mkyoung(entry);
    if (!ptep_set_access_flags(vmf->vma, vmf->address, vmf->pte, entry, vmf->flags & FAULT_FLAG_WRITE)) {
        // A spurious fault: another CPU may still hold a stale entry.
        if ((vmf->flags & FAULT_FLAG_WRITE) && !(vmf->flags & FAULT_FLAG_TRIED))
            update_mmu_tlb(vmf->vma, vmf->address);
    }
unlock:
    pte_unmap_unlock(vmf->pte, vmf->ptl);
    return 0;
}

static vm_fault_t sanitize_fault_flags(struct vm_area_struct *vma, unsigned int *flags)
{
    if (unlikely(*flags & FAULT_FLAG_UNSHARE)) {
        if (WARN_ON_ONCE(*flags & FAULT_FLAG_WRITE))
            return VM_FAULT_SIGSEGV;
        // Unsharing only makes sense in copy-on-write mappings.
        if (!is_cow_mapping(vma->vm_flags))
            *flags &= ~FAULT_FLAG_UNSHARE;
    } else if (*flags & FAULT_FLAG_WRITE) {
        if (WARN_ON_ONCE(!(vma->vm_flags & VM_MAYWRITE)))
            return VM_FAULT_SIGSEGV;
        if (WARN_ON_ONCE(!(vma->vm_flags & VM_WRITE) && !is_cow_mapping(vma->vm_flags)))
            return VM_FAULT_SIGSEGV;
    }
    return 0;
}

static void mm_account_fault(struct mm_struct *mm, struct pt_regs *regs, unsigned long address,
                             unsigned int flags, vm_fault_t ret)
{
    if (ret & VM_FAULT_RETRY)
        return;
    count_vm_event(PGFAULT);
    if (ret & VM_FAULT_ERROR)
        return;
    bool major = (ret & VM_FAULT_MAJOR) || (flags & FAULT_FLAG_TRIED);
    if (major)
        current->maj_flt++;
    else
        current->min_flt++;
}

vm_fault_t handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
                           struct pt_regs *regs)
{
    struct mm_struct *mm = vma->vm_mm;
    vm_fault_t ret;

    __set_current_state(TASK_RUNNING);
    ret = sanitize_fault_flags(vma, &flags);
    if (!ret) {
        struct vm_fault vmf = {};
        vmf.vma = vma;
        vmf.address = address & PAGE_MASK;
        vmf.real_address = address;
        vmf.flags = flags;
        vmf.pgoff = linear_page_index(vma, address);
        vmf.gfp_mask = vma->vm_file ? (vma->vm_file->f_mapping->gfp_mask | __GFP_FS | __GFP_IO) : GFP_KERNEL;
        vmf.pmd = pmd_pair(mm->pgd, address);
        vmf.orig_pmd = *vmf.pmd;
        ret = handle_pte_fault(&vmf);
    }
    mm_account_fault(mm, regs, address, flags, ret);
    return ret;
}

// ---------------------------------------------------------------------------
// The fault-time lookup with stack growth.

static inline bool get_mmap_lock_carefully(struct mm_struct *mm, struct pt_regs *regs)
{
    if (likely(mmap_read_trylock(mm)))
        return true;
    // A kernel fault at a place that cannot fail may hold the lock itself.
    if (regs && !user_mode(regs) && !search_exception_tables(instruction_pointer(regs)))
        return false;
    return !mmap_read_lock_killable(mm);
}

static inline bool upgrade_mmap_lock_carefully(struct mm_struct *mm, struct pt_regs *regs)
{
    mmap_read_unlock(mm);
    if (regs && !user_mode(regs) && !search_exception_tables(instruction_pointer(regs)))
        return false;
    return !mmap_write_lock_killable(mm);
}

struct vm_area_struct *lock_mm_and_find_vma(struct mm_struct *mm, unsigned long addr, struct pt_regs *regs)
{
    struct vm_area_struct *vma;

    if (!get_mmap_lock_carefully(mm, regs))
        return nullptr;

    vma = find_vma(mm, addr);
    if (likely(vma && (vma->vm_start <= addr)))
        return vma;
    if (!vma || !(vma->vm_flags & VM_GROWSDOWN)) {
        mmap_read_unlock(mm);
        return nullptr;
    }

    // The address is below a stack: grow it under the write lock.
    if (!upgrade_mmap_lock_carefully(mm, regs))
        return nullptr;
    vma = find_vma(mm, addr);
    if (!vma)
        goto fail;
    if (vma->vm_start <= addr)
        goto success;
    if (!(vma->vm_flags & VM_GROWSDOWN))
        goto fail;
    if (expand_stack_locked(vma, addr))
        goto fail;
success:
    mmap_write_downgrade(mm);
    return vma;
fail:
    mmap_write_unlock(mm);
    return nullptr;
}
