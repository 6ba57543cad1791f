// Memory locking: locked areas keep their pages resident on the
// unevictable list, and locked shared memory is counted per user.
#include <norix/mm.h>
#include <norix/swap.h>
#include <norix/capability.h>
#include <norix/user_namespace.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/spinlock.h>
#include <norix/mman.h>
#include <norix/mmap_lock.h>
#include <norix/vmstat.h>
#include <norix/pagemap.h>
#include "vma_internal.h"
#include <norix/pagewalk.h>
#include "memory_internal.h"

static DEFINE_SPINLOCK(shmlock_user_lock);

bool user_shm_lock(size_t size, struct ucounts *ucounts)
{
    unsigned long lock_limit, locked;
    long memlock;
    bool allowed = false;

    locked = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    lock_limit = rlimit(RLIMIT_MEMLOCK);
    if (lock_limit != RLIM_INFINITY)
        lock_limit >>= PAGE_SHIFT;
    spin_lock(&shmlock_user_lock);
    memlock = inc_rlimit_ucounts(ucounts, UCOUNT_RLIMIT_MEMLOCK, (long)locked);
    if ((memlock == LONG_MAX || (unsigned long)memlock > lock_limit) && !capable(CAP_IPC_LOCK)) {
        dec_rlimit_ucounts(ucounts, UCOUNT_RLIMIT_MEMLOCK, (long)locked);
        goto out;
    }
    if (!get_ucounts(ucounts)) {
        dec_rlimit_ucounts(ucounts, UCOUNT_RLIMIT_MEMLOCK, (long)locked);
        goto out;
    }
    allowed = true;
out:
    spin_unlock(&shmlock_user_lock);
    return allowed;
}

void user_shm_unlock(size_t size, struct ucounts *ucounts)
{
    spin_lock(&shmlock_user_lock);
    dec_rlimit_ucounts(ucounts, UCOUNT_RLIMIT_MEMLOCK, (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT));
    spin_unlock(&shmlock_user_lock);
    put_ucounts(ucounts);
}

// ---------------------------------------------------------------------------
// Locked areas. Their pages are marked mlocked and counted on the
// unevictable list; each folio counts the locked mappings believed to hold
// it, so it becomes evictable only when the last lock goes.

static inline struct lruvec *folio_lruvec(struct folio *folio) { return &NODE_DATA(0)->__lruvec; }

static void __mlock_folio(struct folio *folio)
{
    struct lruvec *lruvec = folio_lruvec(folio);

    // Isolated by someone else: reclaim or migration decides later.
    if (!test_and_clear_bit(PG_lru, &folio->page.flags))
        return;
    spin_lock_irq(&lruvec->lru_lock);
    if (folio_evictable(folio)) {
        if (PageUnevictable(&folio->page)) {
            lruvec_del_folio(lruvec, folio);
            ClearPageUnevictable(&folio->page);
            lruvec_add_folio(lruvec, folio);
            __count_vm_events(UNEVICTABLE_PGRESCUED, folio_nr_pages(folio));
        }
    } else if (PageUnevictable(&folio->page)) {
        if (PageMlocked(&folio->page))
            folio->mlock_count++;
    } else {
        lruvec_del_folio(lruvec, folio);
        ClearPageActive(&folio->page);
        SetPageUnevictable(&folio->page);
        folio->mlock_count = PageMlocked(&folio->page) ? 1 : 0;
        lruvec_add_folio(lruvec, folio);
        __count_vm_events(UNEVICTABLE_PGCULLED, folio_nr_pages(folio));
    }
    spin_unlock_irq(&lruvec->lru_lock);
    SetPageLRU(&folio->page);
}

static void __munlock_folio(struct folio *folio)
{
    struct lruvec *lruvec = folio_lruvec(folio);
    long nr_pages = folio_nr_pages(folio);
    bool isolated = false;

    if (test_and_clear_bit(PG_lru, &folio->page.flags)) {
        isolated = true;
        spin_lock_irq(&lruvec->lru_lock);
        if (PageUnevictable(&folio->page)) {
            // Another locked mapping still holds it.
            if (folio->mlock_count)
                folio->mlock_count--;
            if (folio->mlock_count)
                goto out;
        }
    }
    if (test_and_clear_bit(PG_mlocked, &folio->page.flags)) {
        mod_zone_page_state(page_zone(&folio->page), NR_MLOCK, -nr_pages);
        if (isolated || !PageUnevictable(&folio->page))
            __count_vm_events(UNEVICTABLE_PGMUNLOCKED, nr_pages);
        else
            __count_vm_events(UNEVICTABLE_PGSTRANDED, nr_pages);
    }
    if (isolated && PageUnevictable(&folio->page) && folio_evictable(folio)) {
        lruvec_del_folio(lruvec, folio);
        ClearPageUnevictable(&folio->page);
        lruvec_add_folio(lruvec, folio);
        __count_vm_events(UNEVICTABLE_PGRESCUED, nr_pages);
    }
out:
    if (isolated) {
        spin_unlock_irq(&lruvec->lru_lock);
        SetPageLRU(&folio->page);
    }
}

void mlock_folio(struct folio *folio)
{
    if (!test_and_set_bit(PG_mlocked, &folio->page.flags)) {
        mod_zone_page_state(page_zone(&folio->page), NR_MLOCK, folio_nr_pages(folio));
        count_vm_events(UNEVICTABLE_PGMLOCKED, folio_nr_pages(folio));
    }
    __mlock_folio(folio);
}

void munlock_folio(struct folio *folio) { __munlock_folio(folio); }

void mlock_new_folio(struct folio *folio)
{
    struct lruvec *lruvec = folio_lruvec(folio);
    long nr_pages = folio_nr_pages(folio);

    SetPageMlocked(&folio->page);
    mod_zone_page_state(page_zone(&folio->page), NR_MLOCK, nr_pages);
    count_vm_events(UNEVICTABLE_PGMLOCKED, nr_pages);

    spin_lock_irq(&lruvec->lru_lock);
    if (!folio_evictable(folio)) {
        SetPageUnevictable(&folio->page);
        folio->mlock_count = PageMlocked(&folio->page) ? 1 : 0;
        __count_vm_events(UNEVICTABLE_PGCULLED, nr_pages);
    }
    lruvec_add_folio(lruvec, folio);
    spin_unlock_irq(&lruvec->lru_lock);
    SetPageLRU(&folio->page);
}

static int mlock_pte_range(pmdval_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    struct vm_area_struct *vma = walk->vma;
    spinlock_t *ptl;

    pteval_t *start_pte = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
    if (!start_pte) {
        walk->action = ACTION_AGAIN;
        return 0;
    }
    pteval_t *pte = start_pte;
    for (; addr != end; pte++, addr += PAGE_SIZE) {
        if (!pte_present(*pte))
            continue;
        struct page *page = vm_normal_page(vma, addr, *pte);
        if (!page || PageCompound(page))
            continue;
        if (vma->vm_flags & VM_LOCKED)
            mlock_folio(page_folio(page));
        else
            munlock_folio(page_folio(page));
    }
    pte_unmap_unlock(start_pte, ptl);
    return 0;
}

static const struct mm_walk_ops mlock_walk_ops = {
    .pmd_entry = mlock_pte_range,
    .walk_lock = PGWALK_WRLOCK_VERIFY,
};

// Mark or unmark every page of [start, end) mapped in the area.
static void mlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
                                  vm_flags_t newflags)
{
    // VM_IO keeps a concurrent reverse-map walk from counting an mlock of
    // this area a second time.
    if (newflags & VM_LOCKED)
        newflags |= VM_IO;
    vm_flags_reset(vma, newflags);
    lru_add_drain();
    walk_page_range(vma->vm_mm, start, end, &mlock_walk_ops, nullptr);
    lru_add_drain();
    if (newflags & VM_IO) {
        newflags &= ~VM_IO;
        vm_flags_reset(vma, newflags);
    }
}

static int mlock_fixup(struct vma_iterator *vmi, struct vm_area_struct *vma, struct vm_area_struct **prev,
                       unsigned long start, unsigned long end, vm_flags_t newflags)
{
    struct mm_struct *mm = vma->vm_mm;
    vm_flags_t oldflags = vma->vm_flags;
    int ret = 0;

    if (newflags == oldflags || (oldflags & VM_SPECIAL))
        goto out;

    {
        pgoff_t pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
        struct vm_area_struct *merged =
            vma_merge(vmi, mm, *prev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff);
        if (merged) {
            vma = merged;
        } else {
            if (start != vma->vm_start) {
                ret = split_vma(vmi, vma, start, 1);
                if (ret)
                    goto out;
            }
            if (end != vma->vm_end) {
                ret = split_vma(vmi, vma, end, 0);
                if (ret)
                    goto out;
            }
        }
    }

    {
        long nr_pages = (long)((end - start) >> PAGE_SHIFT);
        if (!(newflags & VM_LOCKED)) {
            nr_pages = -nr_pages;
        } else if (oldflags & VM_LOCKED) {
            // Only VM_LOCKONFAULT changes: nothing to count or walk.
            vm_flags_reset(vma, newflags);
            goto out;
        }
        mm->locked_vm += nr_pages;
    }
    mlock_vma_pages_range(vma, start, end, newflags);
out:
    *prev = vma;
    return ret;
}

static int apply_vma_lock_flags(unsigned long start, size_t len, vm_flags_t flags)
{
    unsigned long nstart, end, tmp;
    struct vm_area_struct *vma, *prev;
    VMA_ITERATOR(vmi, current->mm, start);

    end = start + len;
    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;
    vma = vma_iter_load(&vmi);
    if (!vma)
        return -ENOMEM;
    prev = vma_prev(&vmi);
    if (start > vma->vm_start)
        prev = vma;

    nstart = start;
    tmp = vma->vm_start;
    for_each_vma_range(vmi, vma, end) {
        int error;
        if (vma->vm_start != tmp)
            return -ENOMEM;
        vm_flags_t newflags = (vma->vm_flags & ~VM_LOCKED_MASK) | flags;
        tmp = vma->vm_end;
        if (tmp > end)
            tmp = end;
        error = mlock_fixup(&vmi, vma, &prev, nstart, tmp, newflags);
        if (error)
            return error;
        tmp = vma_iter_end(&vmi);
        nstart = tmp;
    }
    if (tmp < end)
        return -ENOMEM;
    return 0;
}

// Pages of [start, start + len) already in locked areas.
static unsigned long count_mm_mlocked_page_nr(struct mm_struct *mm, unsigned long start, size_t len)
{
    struct vm_area_struct *vma;
    unsigned long count = 0;
    unsigned long end;
    VMA_ITERATOR(vmi, mm, start);

    // An end that wraps saturates at the top of the address space.
    if (unlikely(ULONG_MAX - len < start))
        end = ULONG_MAX;
    else
        end = start + len;
    for_each_vma_range(vmi, vma, end) {
        if (vma->vm_flags & VM_LOCKED) {
            unsigned long vm_start = max(vma->vm_start, start);
            unsigned long vm_end = min(vma->vm_end, end);
            count += (vm_end - vm_start) >> PAGE_SHIFT;
        }
    }
    return count;
}

static int do_mlock(unsigned long start, size_t len, vm_flags_t flags)
{
    unsigned long locked, lock_limit;
    int error = -ENOMEM;

    if (!can_do_mlock())
        return -EPERM;
    len = (len + (start & ~PAGE_MASK) + ~PAGE_MASK) & PAGE_MASK;
    start &= PAGE_MASK;
    lock_limit = mm_rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
    locked = len >> PAGE_SHIFT;

    if (mmap_write_lock_killable(current->mm))
        return -EINTR;
    locked += current->mm->locked_vm;
    if ((locked > lock_limit) && !capable(CAP_IPC_LOCK))
        locked -= count_mm_mlocked_page_nr(current->mm, start, len);
    if ((locked <= lock_limit) || capable(CAP_IPC_LOCK))
        error = apply_vma_lock_flags(start, len, flags);
    mmap_write_unlock(current->mm);
    if (error)
        return error;

    error = __mm_populate(start, len, 0);
    if (error == -EFAULT)
        return -ENOMEM;
    if (error == -ENOMEM)
        return -EAGAIN;
    return error;
}

long sys_mlock(unsigned long start, size_t len) { return do_mlock(start, len, VM_LOCKED); }

long sys_mlock2(unsigned long start, size_t len, int flags)
{
    vm_flags_t vm_flags = VM_LOCKED;
    if (flags & ~MLOCK_ONFAULT)
        return -EINVAL;
    if (flags & MLOCK_ONFAULT)
        vm_flags |= VM_LOCKONFAULT;
    return do_mlock(start, len, vm_flags);
}

long sys_munlock(unsigned long start, size_t len)
{
    len = (len + (start & ~PAGE_MASK) + ~PAGE_MASK) & PAGE_MASK;
    start &= PAGE_MASK;
    if (mmap_write_lock_killable(current->mm))
        return -EINTR;
    int ret = apply_vma_lock_flags(start, len, 0);
    mmap_write_unlock(current->mm);
    return ret;
}

static int apply_mlockall_flags(int flags)
{
    VMA_ITERATOR(vmi, current->mm, 0);
    struct vm_area_struct *vma, *prev = nullptr;
    vm_flags_t to_add = 0;

    current->mm->def_flags &= ~VM_LOCKED_MASK;
    if (flags & MCL_FUTURE) {
        current->mm->def_flags |= VM_LOCKED;
        if (flags & MCL_ONFAULT)
            current->mm->def_flags |= VM_LOCKONFAULT;
        if (!(flags & MCL_CURRENT))
            goto out;
    }
    if (flags & MCL_CURRENT) {
        to_add |= VM_LOCKED;
        if (flags & MCL_ONFAULT)
            to_add |= VM_LOCKONFAULT;
    }
    for_each_vma(vmi, vma) {
        vm_flags_t newflags = (vma->vm_flags & ~VM_LOCKED_MASK) | to_add;
        // Errors are ignored: every area gets its try.
        mlock_fixup(&vmi, vma, &prev, vma->vm_start, vma->vm_end, newflags);
    }
out:
    return 0;
}

long sys_mlockall(int flags)
{
    unsigned long lock_limit;
    int ret;

    if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT)) || flags == MCL_ONFAULT)
        return -EINVAL;
    if (!can_do_mlock())
        return -EPERM;
    lock_limit = mm_rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;

    if (mmap_write_lock_killable(current->mm))
        return -EINTR;
    ret = -ENOMEM;
    if (!(flags & MCL_CURRENT) || (current->mm->total_vm <= lock_limit) || capable(CAP_IPC_LOCK))
        ret = apply_mlockall_flags(flags);
    mmap_write_unlock(current->mm);
    if (!ret && (flags & MCL_CURRENT))
        __mm_populate(0, TASK_SIZE, 1);
    return ret;
}

long sys_munlockall(void)
{
    if (mmap_write_lock_killable(current->mm))
        return -EINTR;
    int ret = apply_mlockall_flags(0);
    mmap_write_unlock(current->mm);
    return ret;
}
