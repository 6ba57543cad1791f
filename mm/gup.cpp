// The pages behind a user address range, for kernel code that touches
// user memory outside the owner's own faults: the page-table walk, faults
// on demand, references and DMA pins; populating ranges; and reading or
// writing another address space.
#include <norix/mm.h>
#include <norix/gup.h>
#include <norix/rmap.h>
#include <norix/mm_fault.h>
#include <norix/mmap_lock.h>
#include <norix/pagemap.h>
#include <norix/highmem.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/printk.h>
#include <norix/jiffies.h>
#include <norix/bug.h>
#include <norix/vmstat.h>
#include <norix/swap.h>
#include <norix/uaccess.h>
#include "vma_internal.h"
#include "memory_internal.h"

void copy_to_user_page(struct vm_area_struct *vma, struct page *page, unsigned long uaddr, void *dst,
                       const void *src, unsigned long len);

#define FOLL_INTERNAL_FLAGS 0x7f0000u

// ---------------------------------------------------------------------------
// References and pins.

static inline bool folio_is_zero(struct folio *folio) { return &folio->page == empty_zero_page; }

int try_grab_folio(struct folio *folio, int refs, unsigned int flags)
{
    if (WARN_ON_ONCE(folio_ref_count(folio) <= 0))
        return -ENOMEM;
    if (flags & FOLL_GET) {
        page_ref_add(&folio->page, refs);
    } else if (flags & FOLL_PIN) {
        // The zero page is never pinned.
        if (folio_is_zero(folio))
            return 0;
        if (folio_test_large(folio)) {
            page_ref_add(&folio->page, refs);
            atomic_add(refs, &folio->_pincount);
        } else {
            page_ref_add(&folio->page, refs * GUP_PIN_COUNTING_BIAS);
        }
        mod_node_page_state(NODE_DATA(0), NR_FOLL_PIN_ACQUIRED, refs);
    }
    return 0;
}

static void gup_put_folio(struct folio *folio, int refs, unsigned int flags)
{
    if (flags & FOLL_PIN) {
        if (folio_is_zero(folio))
            return;
        mod_node_page_state(NODE_DATA(0), NR_FOLL_PIN_RELEASED, refs);
        if (folio_test_large(folio))
            atomic_sub(refs, &folio->_pincount);
        else
            refs *= GUP_PIN_COUNTING_BIAS;
    }
    if (refs > 1)
        atomic_sub(refs - 1, &folio->page._refcount);
    folio_put(folio);
}

void unpin_user_page(struct page *page) { gup_put_folio(page_folio(page), 1, FOLL_PIN); }

void folio_add_pin(struct folio *folio)
{
    if (folio_is_zero(folio))
        return;
    if (folio_test_large(folio)) {
        WARN_ON_ONCE(atomic_read(&folio->_pincount) < 1);
        page_ref_inc(&folio->page);
        atomic_inc(&folio->_pincount);
    } else {
        WARN_ON_ONCE(folio_ref_count(folio) < GUP_PIN_COUNTING_BIAS);
        page_ref_add(&folio->page, GUP_PIN_COUNTING_BIAS);
    }
}

// The folio of pages[i] and how many consecutive entries share it.
static struct folio *gup_folio_next(struct page **list, unsigned long npages, unsigned long i,
                                    unsigned int *ntails)
{
    struct folio *folio = page_folio(list[i]);
    unsigned int nr;
    for (nr = i + 1; nr < npages; nr++) {
        if (page_folio(list[nr]) != folio)
            break;
    }
    *ntails = nr - (unsigned int)i;
    return folio;
}

void unpin_user_pages_dirty_lock(struct page **pages, unsigned long npages, bool make_dirty)
{
    unsigned int nr;

    // An error code passed as a count.
    if (WARN_ON(IS_ERR_VALUE(npages)))
        return;
    for (unsigned long i = 0; i < npages; i += nr) {
        struct folio *folio = gup_folio_next(pages, npages, i, &nr);
        if (make_dirty && !PageDirty(&folio->page)) {
            folio_lock(folio);
            folio_mark_dirty(folio);
            folio_unlock(folio);
        }
        gup_put_folio(folio, (int)nr, FOLL_PIN);
    }
}

void unpin_user_pages(struct page **pages, unsigned long npages) { unpin_user_pages_dirty_lock(pages, npages, false); }

// ---------------------------------------------------------------------------
// The walk.

static struct vm_area_struct *gup_vma_lookup(struct mm_struct *mm, unsigned long addr)
{
    static unsigned long next_warn;
    struct vm_area_struct *vma = find_vma(mm, addr);

    if (!vma || vma->vm_start <= addr)
        return vma;
    // The stack is no longer grown here: say so, at most once an hour.
    if ((vma->vm_flags & VM_GROWSDOWN) && vma->vm_start - addr <= 65536) {
        if (time_after(jiffies, next_warn)) {
            next_warn = jiffies + 60 * 60 * HZ;
            pr_warn("GUP no longer grows the stack in %s (%d): %lx-%lx (%lx)\n", current->comm, current->pid,
                    vma->vm_start, vma->vm_end, addr);
            dump_stack();
        }
    }
    return nullptr;
}

static int check_vma_flags(struct vm_area_struct *vma, unsigned long gup_flags)
{
    vm_flags_t vm_flags = vma->vm_flags;
    int write = gup_flags & FOLL_WRITE;
    int foreign = gup_flags & FOLL_REMOTE;
    bool anon = vma_is_anonymous(vma);

    if (vm_flags & (VM_IO | VM_PFNMAP))
        return -EFAULT;
    if ((gup_flags & FOLL_ANON) && !anon)
        return -EFAULT;
    if (write) {
        if (!anon && (gup_flags & FOLL_PIN) && (gup_flags & FOLL_LONGTERM) && vma_needs_dirty_tracking(vma))
            return -EFAULT;
        if (!(vm_flags & VM_WRITE)) {
            if (!(gup_flags & FOLL_FORCE))
                return -EFAULT;
            // Forced writes only break copy-on-write.
            if (!is_cow_mapping(vm_flags))
                return -EFAULT;
        }
    } else if (!(vm_flags & VM_READ)) {
        if (!(gup_flags & FOLL_FORCE))
            return -EFAULT;
        if (!(vm_flags & VM_MAYREAD))
            return -EFAULT;
    }
    (void)foreign;
    return 0;
}

// A forced write to a read-only entry is fine once copy-on-write was
// broken: the page is this mapping's exclusive anonymous page.
static bool can_follow_write_pte(pteval_t pte, struct page *page, struct vm_area_struct *vma, unsigned int flags)
{
    if (pte_write(pte))
        return true;
    if (!(flags & FOLL_FORCE))
        return false;
    if (vma->vm_flags & (VM_MAYSHARE | VM_SHARED | VM_WRITE))
        return false;
    if (!(vma->vm_flags & VM_MAYWRITE))
        return false;
    return page && PageAnon(page) && PageAnonExclusive(page);
}

// Whether a pin without write must first get a private copy.
static bool gup_must_unshare(struct vm_area_struct *vma, unsigned int flags, struct page *page)
{
    if ((flags & (FOLL_WRITE | FOLL_PIN)) != FOLL_PIN)
        return false;
    if (!PageAnon(page)) {
        if (!(flags & FOLL_LONGTERM))
            return false;
        return is_cow_mapping(vma->vm_flags);
    }
    return !PageAnonExclusive(page);
}

static struct page *no_page_table(struct vm_area_struct *vma, unsigned int flags)
{
    // A dump writes a hole here rather than allocating.
    if ((flags & FOLL_DUMP) && (vma_is_anonymous(vma) || !vma->vm_ops->fault))
        return (struct page *)ERR_PTR(-EFAULT);
    return nullptr;
}

static struct page *follow_page_pte(struct vm_area_struct *vma, unsigned long address, pmdval_t *pmd,
                                    unsigned int flags)
{
    struct mm_struct *mm = vma->vm_mm;
    struct page *page;
    spinlock_t *ptl;
    pteval_t *ptep, pte;
    int ret;

    ptep = pte_offset_map_lock(mm, pmd, address, &ptl);
    if (!ptep)
        return no_page_table(vma, flags);
    pte = *ptep;
    if (!pte_present(pte))
        goto no_page;

    page = vm_normal_page(vma, address, pte);
    if ((flags & FOLL_WRITE) && !can_follow_write_pte(pte, page, vma, flags)) {
        page = nullptr;
        goto out;
    }
    if (!page) {
        if (flags & FOLL_DUMP) {
            page = (struct page *)ERR_PTR(-EFAULT);
            goto out;
        }
        if (is_zero_pfn(pte_pfn(pte))) {
            page = pfn_to_page(pte_pfn(pte));
        } else {
            if (flags & FOLL_TOUCH) {
                pteval_t young = pte_mkyoung(pte);
                if (flags & FOLL_WRITE)
                    young = pte_mkdirty(young);
                if (young != pte)
                    set_user_pte(ptep, young);
            }
            page = (struct page *)ERR_PTR(-EEXIST);
            goto out;
        }
    }

    if (!is_zero_pfn(page_to_pfn(page)) && gup_must_unshare(vma, flags, page)) {
        page = (struct page *)ERR_PTR(-EMLINK);
        goto out;
    }

    ret = try_grab_folio(page_folio(page), 1, flags);
    if (unlikely(ret)) {
        page = (struct page *)ERR_PTR(ret);
        goto out;
    }

    if (flags & FOLL_TOUCH) {
        if ((flags & FOLL_WRITE) && !pte_dirty(pte) && !PageDirty(page))
            folio_mark_dirty(page_folio(page));
        folio_mark_accessed(page_folio(page));
    }
out:
    pte_unmap_unlock(ptep, ptl);
    return page;
no_page:
    pte_unmap_unlock(ptep, ptl);
    if (!pte_none(pte))
        return nullptr;
    return no_page_table(vma, flags);
}

static struct page *follow_page_mask(struct vm_area_struct *vma, unsigned long address, unsigned int flags)
{
    pmdval_t *pmd = pmd_pair(vma->vm_mm->pgd, address);
    if (pmd_none(*pmd))
        return no_page_table(vma, flags);
    return follow_page_pte(vma, address, pmd, flags);
}

struct page *follow_page(struct vm_area_struct *vma, unsigned long address, unsigned int foll_flags)
{
    // Pins are taken only through the walks that can also drop them.
    if (WARN_ON_ONCE(foll_flags & FOLL_PIN))
        return nullptr;
    struct page *page = follow_page_mask(vma, address, foll_flags);
    if (IS_ERR(page))
        return page;
    return page;
}

static int faultin_page(struct vm_area_struct *vma, unsigned long address, unsigned int *flags, bool unshare,
                        int *locked)
{
    unsigned int fault_flags = 0;
    vm_fault_t ret;

    if (*flags & FOLL_NOFAULT)
        return -EFAULT;
    if (*flags & FOLL_WRITE)
        fault_flags |= FAULT_FLAG_WRITE;
    if (*flags & FOLL_REMOTE)
        fault_flags |= FAULT_FLAG_REMOTE;
    if (*flags & FOLL_UNLOCKABLE) {
        fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE;
        if (*flags & FOLL_INTERRUPTIBLE)
            fault_flags |= FAULT_FLAG_INTERRUPTIBLE;
    }
    if (*flags & FOLL_NOWAIT)
        fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT;
    if (*flags & FOLL_TRIED)
        fault_flags |= FAULT_FLAG_TRIED;
    if (unshare)
        fault_flags |= FAULT_FLAG_UNSHARE;

    ret = handle_mm_fault(vma, address, fault_flags, nullptr);
    if (ret & VM_FAULT_COMPLETED) {
        // The handler released the lock.
        *locked = 0;
        return -EAGAIN;
    }
    if (ret & VM_FAULT_ERROR) {
        if (ret & VM_FAULT_OOM)
            return -ENOMEM;
        if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE))
            return (*flags & FOLL_HWPOISON) ? -EHWPOISON : -EFAULT;
        if (ret & (VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV))
            return -EFAULT;
        BUG();
    }
    if (ret & VM_FAULT_RETRY) {
        if (!(fault_flags & FAULT_FLAG_RETRY_NOWAIT))
            *locked = 0;
        return -EBUSY;
    }
    return 0;
}

static long __get_user_pages(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
                             unsigned int gup_flags, struct page **pages, int *locked)
{
    long ret = 0, i = 0;
    struct vm_area_struct *vma = nullptr;

    if (!nr_pages)
        return 0;
    start &= PAGE_MASK;

    do {
        struct page *page;

        // A new area for the first address and each area boundary.
        if (!vma || start >= vma->vm_end) {
            if (gup_flags & FOLL_MADV_POPULATE) {
                vma = vma_lookup(mm, start);
                if (!vma) {
                    ret = -ENOMEM;
                    goto out;
                }
                if (check_vma_flags(vma, gup_flags)) {
                    ret = -EINVAL;
                    goto out;
                }
            } else {
                vma = gup_vma_lookup(mm, start);
                if (!vma) {
                    ret = -EFAULT;
                    goto out;
                }
                ret = check_vma_flags(vma, gup_flags);
                if (ret)
                    goto out;
            }
        }
retry:
        if (__fatal_signal_pending(current)) {
            ret = -EINTR;
            goto out;
        }

        page = follow_page_mask(vma, start, gup_flags);
        if (!page || PTR_ERR(page) == -EMLINK) {
            ret = faultin_page(vma, start, &gup_flags, PTR_ERR(page) == -EMLINK, locked);
            switch (ret) {
            case 0:
                goto retry;
            case -EBUSY:
            case -EAGAIN:
                ret = 0;
                fallthrough;
            case -EFAULT:
            case -ENOMEM:
            case -EHWPOISON:
                goto out;
            }
            BUG();
        } else if (PTR_ERR(page) == -EEXIST) {
            // A valid mapping without a page structure.
            if (pages) {
                ret = PTR_ERR(page);
                goto out;
            }
        } else if (IS_ERR(page)) {
            ret = PTR_ERR(page);
            goto out;
        }
        if (pages) {
            pages[i] = page;
            flush_dcache_page(page);
        }
        i++;
        start += PAGE_SIZE;
        nr_pages--;
    } while (nr_pages);
out:
    return i ? i : ret;
}

static long __get_user_pages_locked(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
                                    struct page **pages, int *locked, unsigned int flags)
{
    long ret, pages_done;
    bool must_unlock = false;

    if (!*locked) {
        if (mmap_read_lock_killable(mm))
            return -EAGAIN;
        must_unlock = true;
        *locked = 1;
    }
    if (flags & FOLL_PIN)
        set_bit(MMF_HAS_PINNED, &mm->flags);
    if (pages && !(flags & FOLL_PIN))
        flags |= FOLL_GET;

    pages_done = 0;
    for (;;) {
        ret = __get_user_pages(mm, start, nr_pages, flags, pages, locked);
        if (!(flags & FOLL_UNLOCKABLE)) {
            pages_done = ret;
            break;
        }
        if (ret > 0) {
            nr_pages -= (unsigned long)ret;
            pages_done += ret;
            if (!nr_pages)
                break;
        }
        if (*locked) {
            // An error or a no-wait stop with the lock still held.
            if (!pages_done)
                pages_done = ret;
            break;
        }
        // The lock was dropped at the page that needed a retry.
        if (pages)
            pages += ret;
        start += (unsigned long)ret << PAGE_SHIFT;
        must_unlock = true;

retry:
        if (__fatal_signal_pending(current) || ((flags & FOLL_INTERRUPTIBLE) && signal_pending(current))) {
            if (!pages_done)
                pages_done = -EINTR;
            break;
        }
        ret = mmap_read_lock_killable(mm);
        if (ret) {
            if (!pages_done)
                pages_done = ret;
            break;
        }
        *locked = 1;
        ret = __get_user_pages(mm, start, 1, flags | FOLL_TRIED, pages, locked);
        if (!*locked)
            goto retry;
        if (ret != 1) {
            if (!pages_done)
                pages_done = ret;
            break;
        }
        nr_pages--;
        pages_done++;
        if (!nr_pages)
            break;
        if (pages)
            pages++;
        start += PAGE_SIZE;
    }
    if (must_unlock && *locked) {
        mmap_read_unlock(mm);
        *locked = 0;
    }
    return pages_done;
}

// Long-term pins would have to move pages out of movable memory; pages of
// this system are never migrated, so the pin is the plain walk.
static long __gup_longterm_locked(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
                                  struct page **pages, int *locked, unsigned int gup_flags)
{
    return __get_user_pages_locked(mm, start, nr_pages, pages, locked, gup_flags);
}

static bool is_valid_gup_args(struct page **pages, int *locked, unsigned int *gup_flags_p, unsigned int to_set)
{
    unsigned int gup_flags = *gup_flags_p;

    if (WARN_ON_ONCE(gup_flags & FOLL_INTERNAL_FLAGS))
        return false;
    gup_flags |= to_set;
    if (locked) {
        if (WARN_ON_ONCE(*locked != 1))
            return false;
        gup_flags |= FOLL_UNLOCKABLE;
    }
    if (WARN_ON_ONCE((gup_flags & (FOLL_PIN | FOLL_GET)) == (FOLL_PIN | FOLL_GET)))
        return false;
    if (WARN_ON_ONCE(!(gup_flags & FOLL_PIN) && (gup_flags & FOLL_LONGTERM)))
        return false;
    if (WARN_ON_ONCE((gup_flags & (FOLL_GET | FOLL_PIN)) && !pages))
        return false;
    if (WARN_ON_ONCE((gup_flags & FOLL_LONGTERM) && (gup_flags & FOLL_PCI_P2PDMA)))
        return false;
    *gup_flags_p = gup_flags;
    return true;
}

long get_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
                           unsigned int gup_flags, struct page **pages, int *locked)
{
    int local_locked = 1;
    if (!is_valid_gup_args(pages, locked, &gup_flags, FOLL_TOUCH | FOLL_REMOTE))
        return -EINVAL;
    return __get_user_pages_locked(mm, start, nr_pages, pages, locked ? locked : &local_locked, gup_flags);
}

long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages)
{
    int locked = 1;
    if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_TOUCH))
        return -EINVAL;
    return __get_user_pages_locked(current->mm, start, nr_pages, pages, &locked, gup_flags);
}

long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
                             unsigned int gup_flags)
{
    int locked = 0;
    if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_TOUCH | FOLL_UNLOCKABLE))
        return -EINVAL;
    return __get_user_pages_locked(current->mm, start, nr_pages, pages, &locked, gup_flags);
}

long pin_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
                           unsigned int gup_flags, struct page **pages, int *locked)
{
    int local_locked = 1;
    if (!is_valid_gup_args(pages, locked, &gup_flags, FOLL_PIN | FOLL_TOUCH | FOLL_REMOTE))
        return 0;
    return __gup_longterm_locked(mm, start, nr_pages, pages, locked ? locked : &local_locked, gup_flags);
}

long pin_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages)
{
    int locked = 1;
    if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_PIN))
        return 0;
    return __gup_longterm_locked(current->mm, start, nr_pages, pages, &locked, gup_flags);
}

long pin_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
                             unsigned int gup_flags)
{
    int locked = 0;
    if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_PIN | FOLL_TOUCH | FOLL_UNLOCKABLE))
        return 0;
    return __gup_longterm_locked(current->mm, start, nr_pages, pages, &locked, gup_flags);
}

static int internal_get_user_pages_fast(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                                        struct page **pages)
{
    unsigned long len, end;
    int locked = 0;

    if (WARN_ON_ONCE(gup_flags & ~(FOLL_WRITE | FOLL_GET | FOLL_FORCE | FOLL_PIN | FOLL_LONGTERM | FOLL_NOFAULT |
                                   FOLL_PCI_P2PDMA | FOLL_HONOR_NUMA_FAULT | FOLL_FAST_ONLY)))
        return -EINVAL;
    if (gup_flags & FOLL_PIN)
        set_bit(MMF_HAS_PINNED, &current->mm->flags);

    start &= PAGE_MASK;
    len = nr_pages << PAGE_SHIFT;
    if (len >> PAGE_SHIFT != nr_pages || start + len < start)
        return -EOVERFLOW;
    end = start + len;
    if (end > TASK_SIZE)
        return -EFAULT;
    // No lockless walk exists: only the slow path gives pages.
    if (!nr_pages || (gup_flags & FOLL_FAST_ONLY))
        return 0;
    return (int)__gup_longterm_locked(current->mm, start, nr_pages, pages, &locked,
                                      gup_flags | FOLL_TOUCH | FOLL_UNLOCKABLE);
}

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
    if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_GET))
        return -EINVAL;
    return internal_get_user_pages_fast(start, (unsigned long)nr_pages, gup_flags, pages);
}

int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
    if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_PIN))
        return -EINVAL;
    return internal_get_user_pages_fast(start, (unsigned long)nr_pages, gup_flags, pages);
}

int get_user_pages_fast_only(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
    if (!is_valid_gup_args(pages, nullptr, &gup_flags, FOLL_GET | FOLL_FAST_ONLY))
        return -EINVAL;
    return internal_get_user_pages_fast(start, (unsigned long)nr_pages, gup_flags, pages);
}

// ---------------------------------------------------------------------------
// Populating ranges.

long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end, int *locked)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long nr_pages = (end - start) / PAGE_SIZE;
    int local_locked = 1;
    unsigned int gup_flags;

    // Lock-on-fault areas are filled by their faults.
    if ((vma->vm_flags & (VM_LOCKED | VM_LOCKONFAULT)) == VM_LOCKONFAULT)
        return (long)nr_pages;

    gup_flags = FOLL_TOUCH;
    // A private writable area is written now so that copy-on-write is
    // broken in advance.
    if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE)
        gup_flags |= FOLL_WRITE;
    // Populate even areas that cannot be accessed now.
    if (vma->vm_flags & VM_ACCESS_FLAGS)
        gup_flags |= FOLL_FORCE;
    if (locked)
        gup_flags |= FOLL_UNLOCKABLE;
    return __get_user_pages(mm, start, nr_pages, gup_flags, nullptr, locked ? locked : &local_locked);
}

int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
    struct mm_struct *mm = current->mm;
    unsigned long end, nstart, nend;
    struct vm_area_struct *vma = nullptr;
    int locked = 0;
    long ret = 0;

    end = start + len;
    for (nstart = start; nstart < end; nstart = nend) {
        if (!locked) {
            locked = 1;
            mmap_read_lock(mm);
            vma = find_vma_intersection(mm, nstart, end);
        } else if (nstart >= vma->vm_end) {
            vma = find_vma_intersection(mm, vma->vm_end, end);
        }
        if (!vma)
            break;
        nend = min(end, vma->vm_end);
        if (vma->vm_flags & (VM_IO | VM_PFNMAP))
            continue;
        if (nstart < vma->vm_start)
            nstart = vma->vm_start;
        ret = populate_vma_page_range(vma, nstart, nend, &locked);
        if (ret < 0) {
            if (ignore_errors) {
                ret = 0;
                continue; // continue at next area
            }
            break;
        }
        nend = nstart + ((unsigned long)ret << PAGE_SHIFT);
        ret = 0;
    }
    if (locked)
        mmap_read_unlock(mm);
    return (int)ret;
}

int fixup_user_fault(struct mm_struct *mm, unsigned long address, unsigned int fault_flags, bool *unlocked)
{
    struct vm_area_struct *vma;
    vm_fault_t ret;

    if (unlocked)
        fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE;
retry:
    vma = gup_vma_lookup(mm, address);
    if (!vma)
        return -EFAULT;
    if (!(vma->vm_flags & ((fault_flags & FAULT_FLAG_WRITE) ? VM_WRITE : VM_READ)))
        return -EFAULT;
    if ((fault_flags & FAULT_FLAG_KILLABLE) && __fatal_signal_pending(current))
        return -EINTR;

    ret = handle_mm_fault(vma, address, fault_flags, nullptr);
    if (ret & VM_FAULT_COMPLETED) {
        // The handler dropped the lock and finished the fault.
        mmap_read_lock(mm);
        *unlocked = true;
        return 0;
    }
    if (ret & VM_FAULT_ERROR) {
        if (ret & VM_FAULT_OOM)
            return -ENOMEM;
        if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE | VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV))
            return -EFAULT;
    }
    if (ret & VM_FAULT_RETRY) {
        mmap_read_lock(mm);
        *unlocked = true;
        fault_flags |= FAULT_FLAG_TRIED;
        goto retry;
    }
    return 0;
}

// Fault each page in for writing without storing anything: through the
// fault handler, under the mmap lock.
size_t fault_in_safe_writeable(const void *uaddr, size_t size)
{
    unsigned long start = (unsigned long)uaddr;
    unsigned long end, nstart;
    struct mm_struct *mm = current->mm;
    bool unlocked = false;

    if (!size)
        return 0;
    end = PAGE_ALIGN(start + size);
    if (end < start)
        end = 0;

    mmap_read_lock(mm);
    nstart = start;
    do {
        if (fixup_user_fault(mm, nstart, FAULT_FLAG_WRITE, &unlocked))
            break;
        nstart = (nstart & PAGE_MASK) + PAGE_SIZE;
    } while (nstart != end);
    mmap_read_unlock(mm);

    if (nstart - start >= size)
        return 0;
    return size - (nstart - start);
}

long faultin_page_range(struct mm_struct *mm, unsigned long start, unsigned long end, bool write, int *locked)
{
    unsigned long nr_pages = (end - start) / PAGE_SIZE;
    unsigned int gup_flags = FOLL_TOUCH | FOLL_HWPOISON | FOLL_UNLOCKABLE | FOLL_MADV_POPULATE;
    long ret;

    if (write)
        gup_flags |= FOLL_WRITE;
    ret = __get_user_pages_locked(mm, start, nr_pages, nullptr, locked, gup_flags);
    lru_add_drain();
    return ret;
}

struct page *get_dump_page(unsigned long addr)
{
    struct page *page;
    int locked = 0;
    long ret = __get_user_pages_locked(current->mm, addr, 1, &page, &locked, FOLL_FORCE | FOLL_DUMP | FOLL_GET);
    return ret == 1 ? page : nullptr;
}

// ---------------------------------------------------------------------------
// Another address space's memory.

int __access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
    void *old_buf = buf;
    int write = gup_flags & FOLL_WRITE;

    if (mmap_read_lock_killable(mm))
        return 0;

    // Write or read through the kernel's mapping of each page.
    while (len) {
        int bytes, offset;
        void *maddr;
        struct vm_area_struct *vma = nullptr;
        struct page *page = nullptr;
        long got = get_user_pages_remote(mm, addr, 1, gup_flags, &page, nullptr);

        if (got <= 0)
            break;
        vma = vma_lookup(mm, addr);
        bytes = len;
        offset = (int)(addr & (PAGE_SIZE - 1));
        if (bytes > (int)PAGE_SIZE - offset)
            bytes = (int)PAGE_SIZE - offset;

        maddr = kmap_local_page(page);
        if (write) {
            copy_to_user_page(vma, page, addr, (char *)maddr + offset, buf, (unsigned long)bytes);
            folio_mark_dirty(page_folio(page));
        } else {
            memcpy(buf, (char *)maddr + offset, (size_t)bytes);
        }
        kunmap_local(maddr);
        put_page(page);
        len -= bytes;
        buf = (char *)buf + bytes;
        addr += (unsigned long)bytes;
    }
    mmap_read_unlock(mm);
    return (int)((char *)buf - (char *)old_buf);
}

int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
    return __access_remote_vm(mm, addr, buf, len, gup_flags);
}

int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
    struct mm_struct *mm = get_task_mm(tsk);
    if (!mm)
        return 0;
    int ret = __access_remote_vm(mm, addr, buf, len, gup_flags);
    mmput(mm);
    return ret;
}
