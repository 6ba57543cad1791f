// Raw page frames in user address spaces: remapping a frame range into an
// area for a driver, and looking up the entry or frame behind an address.
#include <norix/mm.h>
#include <norix/bug.h>
#include <norix/rmap.h>
#include <norix/mm_fault.h>
#include <norix/mmap_lock.h>
#include <norix/highmem.h>
#include <norix/mm_remap.h>
#include "memory_internal.h"

pteval_t *__get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
    pmdval_t *pmd = mm_pmd(mm, addr);
    if (pte_alloc(mm, pmd))
        return nullptr;
    return pte_offset_map_lock(mm, pmd, addr, ptl);
}

// ---------------------------------------------------------------------------
// Kernel pages mapped into an area by a driver.

// Anonymous and slab pages belong to someone else's bookkeeping.
static int validate_page_before_insert(struct page *page)
{
    struct folio *folio = page_folio(page);
    if (folio_test_anon(folio) || PageSlab(page))
        return -EINVAL;
    flush_dcache_folio(folio);
    return 0;
}

static int insert_page_into_pte_locked(struct vm_area_struct *vma, pteval_t *pte, unsigned long addr,
                                       struct page *page, pgprot_t prot)
{
    struct folio *folio = page_folio(page);
    if (!pte_none(*pte))
        return -EBUSY;
    folio_get(folio);
    inc_mm_counter(vma->vm_mm, mm_counter_file(page));
    folio_add_file_rmap_range(folio, page, 1, vma, false);
    set_user_pte(pte, mk_pte(page, prot));
    return 0;
}

static int insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page, pgprot_t prot)
{
    spinlock_t *ptl;
    int ret = validate_page_before_insert(page);
    if (ret)
        return ret;
    pteval_t *pte = __get_locked_pte(vma->vm_mm, addr, &ptl);
    if (!pte)
        return -ENOMEM;
    ret = insert_page_into_pte_locked(vma, pte, addr, page, prot);
    pte_unmap_unlock(pte, ptl);
    return ret;
}

// The area becomes a mixed one (pages and raw frames) on the first
// insertion, which needs the mmap lock held for writing.
static int prepare_mixed_area(struct vm_area_struct *vma)
{
    if (vma->vm_flags & VM_PFNMAP)
        return -EINVAL;
    if (!(vma->vm_flags & VM_MIXEDMAP)) {
        mmap_assert_write_locked(vma->vm_mm);
        vm_flags_set(vma, VM_MIXEDMAP);
    }
    return 0;
}

int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page)
{
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return -EFAULT;
    if (!page_count(page))
        return -EINVAL;
    int ret = prepare_mixed_area(vma);
    if (ret)
        return ret;
    return insert_page(vma, addr, page, vma->vm_page_prot);
}

int vm_insert_pages(struct vm_area_struct *vma, unsigned long addr, struct page **pages, unsigned long *num)
{
    unsigned long end = addr + (*num << PAGE_SHIFT);
    if (addr < vma->vm_start || end > vma->vm_end || end < addr)
        return -EFAULT;
    int ret = prepare_mixed_area(vma);
    if (ret)
        return ret;

    while (*num) {
        spinlock_t *ptl;
        pmdval_t *pmd = mm_pmd(vma->vm_mm, addr);
        if (pte_alloc(vma->vm_mm, pmd))
            return -ENOMEM;
        unsigned long slot_end = pmd_addr_end(addr, end);
        // A few entries per lock hold keep the lock's hold time short.
        while (addr < slot_end) {
            pteval_t *start = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
            if (!start)
                return -ENOMEM;
            pteval_t *pte = start;
            for (int batch = 0; batch < 8 && addr < slot_end; batch++, pte++) {
                struct page *page = *pages;
                ret = page_count(page) ? validate_page_before_insert(page) : -EINVAL;
                if (!ret)
                    ret = insert_page_into_pte_locked(vma, pte, addr, page, vma->vm_page_prot);
                if (ret) {
                    pte_unmap_unlock(start, ptl);
                    return ret;
                }
                pages++;
                addr += PAGE_SIZE;
                --*num;
            }
            pte_unmap_unlock(start, ptl);
        }
    }
    return 0;
}

static int __vm_map_pages(struct vm_area_struct *vma, struct page **pages, unsigned long num, unsigned long offset)
{
    unsigned long count = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
    if (offset >= num || count > num - offset)
        return -ENXIO;
    for (unsigned long i = 0; i < count; i++) {
        int ret = vm_insert_page(vma, vma->vm_start + (i << PAGE_SHIFT), pages[offset + i]);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int vm_map_pages(struct vm_area_struct *vma, struct page **pages, unsigned long num)
{
    return __vm_map_pages(vma, pages, num, vma->vm_pgoff);
}

int vm_map_pages_zero(struct vm_area_struct *vma, struct page **pages, unsigned long num)
{
    return __vm_map_pages(vma, pages, num, 0);
}

// ---------------------------------------------------------------------------
// Raw frames from fault handlers.

static vm_fault_t insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, pgprot_t prot,
                             bool mkwrite)
{
    spinlock_t *ptl;
    pteval_t *pte = __get_locked_pte(vma->vm_mm, addr, &ptl);
    if (!pte)
        return VM_FAULT_OOM;
    pteval_t entry = *pte;
    if (!pte_none(entry)) {
        if (mkwrite) {
            if (pte_pfn(entry) != pfn) {
                WARN_ON_ONCE(!is_zero_pfn(pte_pfn(entry)));
            } else {
                entry = pte_mkdirty(pte_mkyoung(entry));
                if (vma->vm_flags & VM_WRITE)
                    entry = pte_mkwrite(entry);
                set_user_pte(pte, entry);
                __flush_tlb_mm_range(vma->vm_mm, addr, addr + PAGE_SIZE);
            }
        }
        pte_unmap_unlock(pte, ptl);
        return VM_FAULT_NOPAGE;
    }
    entry = pte_mkspecial(pfn_pte(pfn, prot));
    if (mkwrite) {
        entry = pte_mkdirty(pte_mkyoung(entry));
        if (vma->vm_flags & VM_WRITE)
            entry = pte_mkwrite(entry);
    }
    set_user_pte(pte, entry);
    pte_unmap_unlock(pte, ptl);
    return VM_FAULT_NOPAGE;
}

vm_fault_t vmf_insert_pfn_prot(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, pgprot_t prot)
{
    bool pfnmap = vma->vm_flags & VM_PFNMAP, mixed = vma->vm_flags & VM_MIXEDMAP;
    if (WARN_ON_ONCE(pfnmap == mixed))
        return VM_FAULT_SIGBUS;
    if (WARN_ON_ONCE(pfnmap && is_cow_mapping(vma->vm_flags)))
        return VM_FAULT_SIGBUS;
    if (WARN_ON_ONCE(mixed && pfn_valid(pfn)))
        return VM_FAULT_SIGBUS;
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return VM_FAULT_SIGBUS;
    return insert_pfn(vma, addr, pfn, prot, false);
}

vm_fault_t vmf_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
    return vmf_insert_pfn_prot(vma, addr, pfn, vma->vm_page_prot);
}

static vm_fault_t __vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, bool mkwrite)
{
    if (WARN_ON_ONCE(!(vma->vm_flags & VM_MIXEDMAP) && !is_zero_pfn(pfn)))
        return VM_FAULT_SIGBUS;
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return VM_FAULT_SIGBUS;
    if (!is_zero_pfn(pfn) && pfn_valid(pfn)) {
        int err = insert_page(vma, addr, pfn_to_page(pfn), vma->vm_page_prot);
        if (err == -ENOMEM)
            return VM_FAULT_OOM;
        if (err < 0 && err != -EBUSY)
            return VM_FAULT_SIGBUS;
        return VM_FAULT_NOPAGE;
    }
    return insert_pfn(vma, addr, pfn, vma->vm_page_prot, mkwrite);
}

vm_fault_t vmf_insert_mixed(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
    return __vm_insert_mixed(vma, addr, pfn, false);
}

vm_fault_t vmf_insert_mixed_mkwrite(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
    return __vm_insert_mixed(vma, addr, pfn, true);
}

// ---------------------------------------------------------------------------
// Remapping frame ranges.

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

// ---------------------------------------------------------------------------
// A callback for every entry of a range.

static int apply_to_pte_range(struct mm_struct *mm, pmdval_t *pmd, unsigned long addr, unsigned long end,
                              pte_fn_t fn, void *data, bool create, bool *allocated)
{
    int err = 0;

    if (mm == &init_mm) {
        // Kernel tables are reached through the linear map, unlocked.
        for (; addr < end && !err; addr += PAGE_SIZE) {
            pteval_t *pte = create ? pte_alloc_kernel(addr, allocated) : pte_offset_kernel(pmd, addr);
            if (!pte)
                return -ENOMEM;
            if (!create && pte_none(*pte))
                continue;
            err = fn(pte, addr, data);
        }
        return err;
    }

    spinlock_t *ptl;
    pteval_t *start = pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (!start)
        return -EINVAL;
    pteval_t *pte = start;
    for (; addr < end; addr += PAGE_SIZE, pte++) {
        if (!create && pte_none(*pte))
            continue;
        err = fn(pte, addr, data);
        if (err)
            break;
    }
    pte_unmap_unlock(start, ptl);
    return err;
}

static int __apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn,
                                 void *data, bool create)
{
    unsigned long start = addr, end = addr + size;
    bool allocated = false;
    int err = 0;

    if (WARN_ON(addr >= end))
        return -EINVAL;
    for (unsigned long next; addr < end && !err; addr = next) {
        next = pmd_addr_end(addr, end);
        pmdval_t *pmd = mm == &init_mm ? pmd_pair(swapper_pg_dir, addr) : mm_pmd(mm, addr);
        if (pmd_none(*pmd)) {
            if (!create)
                continue;
            if (mm != &init_mm && __pte_alloc(mm, pmd))
                return -ENOMEM;
        } else if (!pmd_is_table(*pmd)) {
            // A section mapping has no entries to visit.
            if (!create)
                continue;
            return -EINVAL;
        }
        err = apply_to_pte_range(mm, pmd, addr, next, fn, data, create, &allocated);
    }
    if (allocated)
        arch_sync_kernel_mappings(start, end);
    return err;
}

int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data)
{
    return __apply_to_page_range(mm, addr, size, fn, data, true);
}

int apply_to_existing_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn,
                                 void *data)
{
    return __apply_to_page_range(mm, addr, size, fn, data, false);
}
