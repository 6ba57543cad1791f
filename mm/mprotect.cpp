// mprotect: new access rights for the areas of a range, merging or
// splitting so the range has areas of its own, and the page-table rewrite.
#include <norix/syscalls.h>
#include <norix/mm.h>
#include <norix/mmu_gather.h>
#include <norix/sched.h>
#include <norix/bug.h>
#include "vma_internal.h"

int mprotect_fixup(struct vma_iterator *vmi, struct mmu_gather *tlb, struct vm_area_struct *vma,
                   struct vm_area_struct **pprev, unsigned long start, unsigned long end, vm_flags_t newflags)
{
    struct mm_struct *mm = vma->vm_mm;
    vm_flags_t oldflags = vma->vm_flags;
    long nrpages = (long)((end - start) >> PAGE_SHIFT);
    unsigned long charged = 0;
    int error;

    if (newflags == oldflags) {
        *pprev = vma;
        return 0;
    }

    if (newflags & VM_WRITE) {
        // An area becoming data may not take the data limit past its bound.
        if (!may_expand_vm(mm, newflags, nrpages) && may_expand_vm(mm, oldflags, nrpages))
            return -ENOMEM;
        // A private area that was never writable is charged the first time
        // it becomes writable; making it read-only again keeps the charge.
        if (!(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
            charged = nrpages;
            if (security_vm_enough_memory_mm(mm, charged))
                return -ENOMEM;
            newflags |= VM_ACCOUNT;
        }
    }

    {
        pgoff_t pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
        struct vm_area_struct *merged =
            vma_merge(vmi, mm, *pprev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff);
        if (merged) {
            vma = merged;
            *pprev = vma;
            goto success;
        }
    }

    *pprev = vma;
    if (start != vma->vm_start) {
        error = split_vma(vmi, vma, start, 1);
        if (error)
            goto fail;
    }
    if (end != vma->vm_end) {
        error = split_vma(vmi, vma, end, 0);
        if (error)
            goto fail;
    }

success:
    vm_flags_reset(vma, newflags);
    {
        unsigned long mm_cp_flags = 0;
        if (vma->vm_flags & VM_SHARED) {
            if (vma_wants_writenotify(vma, vma->vm_page_prot))
                mm_cp_flags |= MM_CP_TRY_CHANGE_WRITABLE;
        } else if (vma->vm_flags & VM_WRITE) {
            mm_cp_flags |= MM_CP_TRY_CHANGE_WRITABLE;
        }
        vma_set_page_prot(vma);
        change_protection(tlb, vma, start, end, mm_cp_flags);
    }

    // Break copy-on-write now in a locked area that becomes writable.
    if ((oldflags & (VM_WRITE | VM_SHARED | VM_LOCKED)) == VM_LOCKED && (newflags & VM_WRITE))
        populate_vma_page_range(vma, start, end, nullptr);

    vm_stat_account(mm, oldflags, -nrpages);
    vm_stat_account(mm, newflags, nrpages);
    return 0;

fail:
    vm_unacct_memory(charged);
    return error;
}

int do_mprotect_pkey(unsigned long start, size_t len, unsigned long prot, int pkey)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma, *prev;
    unsigned long nstart, end, tmp;
    const bool grows_down = prot & PROT_GROWSDOWN;
    const bool grows_up = prot & PROT_GROWSUP;
    struct mmu_gather tlb;
    int error;
    VMA_ITERATOR(vmi, mm, start);

    if (grows_down && grows_up)
        return -EINVAL;
    prot &= ~(unsigned long)(PROT_GROWSDOWN | PROT_GROWSUP);
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (!len)
        return 0;
    len = PAGE_ALIGN(len);
    end = start + len;
    if (end <= start)
        return -ENOMEM;
    if (prot & ~(unsigned long)(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM))
        return -EINVAL;

    if (mmap_write_lock_killable(mm))
        return -EINTR;

    vma = vma_find(&vmi, end);
    error = -ENOMEM;
    if (!vma)
        goto out;

    if (grows_down) {
        if (vma->vm_start >= end)
            goto out;
        start = vma->vm_start;
        error = -EINVAL;
        if (!(vma->vm_flags & VM_GROWSDOWN))
            goto out;
    } else {
        if (vma->vm_start > start)
            goto out;
        if (grows_up) {
            error = -EINVAL;
            goto out;
        }
    }

    prev = vma_prev(&vmi);
    if (start > vma->vm_start)
        prev = vma;
    else
        vma_iter_set(&vmi, start);

    tlb_gather_mmu(&tlb, mm);
    nstart = start;
    tmp = vma->vm_start;
    for_each_vma_range(vmi, vma, end) {
        // Does the application expect PROT_READ to imply PROT_EXEC?
        unsigned long newprot = prot;

        if (vma->vm_start != tmp) {
            error = -ENOMEM;
            break;
        }

        vm_flags_t newflags = (vm_flags_t)(newprot & (PROT_READ | PROT_WRITE | PROT_EXEC));
        newflags |= (vma->vm_flags & ~VM_ACCESS_FLAGS);

        // An access the area may never have.
        if ((newflags & ~(newflags >> 4)) & VM_ACCESS_FLAGS) {
            error = -EACCES;
            break;
        }
        if (test_bit(MMF_HAS_MDWE, &mm->flags) &&
            (((newflags & (VM_WRITE | VM_EXEC)) == (VM_WRITE | VM_EXEC)) ||
             (!(vma->vm_flags & VM_EXEC) && (newflags & VM_EXEC)))) {
            error = -EACCES;
            break;
        }

        tmp = vma->vm_end;
        if (tmp > end)
            tmp = end;

        if (vma->vm_ops && vma->vm_ops->mprotect) {
            error = vma->vm_ops->mprotect(vma, nstart, tmp, newflags);
            if (error)
                break;
        }

        error = mprotect_fixup(&vmi, &tlb, vma, &prev, nstart, tmp, newflags);
        if (error)
            break;

        tmp = vma_iter_end(&vmi);
        nstart = tmp;
        prot = newprot;
    }
    tlb_finish_mmu(&tlb);

    if (!error && tmp < end)
        error = -ENOMEM;

out:
    mmap_write_unlock(mm);
    return error;
}

long sys_mprotect(unsigned long start, size_t len, unsigned long prot) { return do_mprotect_pkey(start, len, prot, -1); }
