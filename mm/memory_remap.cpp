// Raw page frames in user address spaces: remapping a frame range into an
// area for a driver, and looking up the entry or frame behind an address.
#include <norix/mm.h>
#include <norix/bug.h>
#include <norix/mm_remap.h>
#include "memory_internal.h"

pteval_t *__get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
    pmdval_t *pmd = mm_pmd(mm, addr);
    if (pte_alloc(mm, pmd))
        return nullptr;
    return pte_offset_map_lock(mm, pmd, addr, ptl);
}

// Fill one table's part of the range; every entry must be empty.
static int remap_pte_range(struct mm_struct *mm, pmdval_t *pmd, unsigned long addr, unsigned long end,
                           unsigned long pfn, pgprot_t prot)
{
    spinlock_t *ptl;
    int err = 0;

    if (pte_alloc(mm, pmd))
        return -ENOMEM;
    pteval_t *start = pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (!start)
        return -ENOMEM;
    pteval_t *pte = start;
    for (; addr < end; addr += PAGE_SIZE, pfn++, pte++) {
        if (WARN_ON_ONCE(!pte_none(*pte))) {
            err = -EACCES;
            break;
        }
        set_user_pte(pte, pte_mkspecial(pfn_pte(pfn, prot)));
    }
    pte_unmap_unlock(start, ptl);
    return err;
}

int remap_pfn_range_notrack(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                            pgprot_t prot)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long end = addr + PAGE_ALIGN(size);

    if (WARN_ON_ONCE(addr & ~PAGE_MASK))
        return -EINVAL;
    // In a private writable area the frames must be told apart from the
    // anonymous copies that writes make: the area starts at the first
    // frame and holds only them.
    if (is_cow_mapping(vma->vm_flags)) {
        if (addr != vma->vm_start || end != vma->vm_end)
            return -EINVAL;
        vma->vm_pgoff = pfn;
    }
    vm_flags_set(vma, VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP);

    for (unsigned long next; addr < end; addr = next) {
        next = pmd_addr_end(addr, end);
        int err = remap_pte_range(mm, mm_pmd(mm, addr), addr, next, pfn, prot);
        if (err)
            return err;
        pfn += (next - addr) >> PAGE_SHIFT;
    }
    return 0;
}

int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    pgprot_t prot)
{
    return remap_pfn_range_notrack(vma, addr, pfn, size, prot);
}

int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len)
{
    if (start + len < start)
        return -EINVAL;
    len += start & ~PAGE_MASK;
    unsigned long pfn = (unsigned long)(start >> PAGE_SHIFT);
    unsigned long pages = (len + ~PAGE_MASK) >> PAGE_SHIFT;
    if (pfn + pages < pfn)
        return -EINVAL;
    if (vma->vm_pgoff > pages)
        return -EINVAL;
    pfn += vma->vm_pgoff;
    pages -= vma->vm_pgoff;
    unsigned long vm_len = vma->vm_end - vma->vm_start;
    if (vm_len >> PAGE_SHIFT > pages)
        return -EINVAL;
    return remap_pfn_range(vma, vma->vm_start, pfn, vm_len, vma->vm_page_prot);
}

int follow_pte(struct mm_struct *mm, unsigned long address, pteval_t **ptepp, spinlock_t **ptlp)
{
    pmdval_t *pmd = mm_pmd(mm, address);
    if (pmd_none(*pmd))
        return -EINVAL;
    pteval_t *ptep = pte_offset_map_lock(mm, pmd, address, ptlp);
    if (!ptep)
        return -EINVAL;
    if (!pte_present(*ptep)) {
        pte_unmap_unlock(ptep, *ptlp);
        return -EINVAL;
    }
    *ptepp = ptep;
    return 0;
}

int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn)
{
    pteval_t *ptep;
    spinlock_t *ptl;

    if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
        return -EINVAL;
    int ret = follow_pte(vma->vm_mm, address, &ptep, &ptl);
    if (ret)
        return ret;
    *pfn = pte_pfn(*ptep);
    pte_unmap_unlock(ptep, ptl);
    return 0;
}
