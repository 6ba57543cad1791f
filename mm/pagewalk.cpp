// The generic page-table walker behind mincore-like queries, mlock, the
// madvise page passes and the per-process memory files.
//
// Walks with an area lock each table while its entries are visited; walks
// without one (raw or kernel tables) read the entries as they stand.
#include <norix/pagewalk.h>
#include <norix/mm.h>
#include <norix/fs.h>
#include <norix/rmap.h>
#include "memory_internal.h"

static int walk_pte_range(pmdval_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    const struct mm_walk_ops *ops = walk->ops;
    struct mm_struct *mm = walk->mm;
    spinlock_t *ptl = nullptr;
    pteval_t *start_pte;
    bool mapped = true;
    int err = 0;

    if (walk->no_vma) {
        // Kernel tables live in the linear map and are not locked.
        if (mm == &init_mm || addr >= TASK_SIZE) {
            mapped = false;
            start_pte = pte_offset_kernel(pmd, addr);
        } else {
            start_pte = pte_offset_map(pmd, addr);
        }
    } else {
        start_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
    }
    if (!start_pte) {
        // The table went away meanwhile: look at the slot again.
        walk->action = ACTION_AGAIN;
        return 0;
    }
    pteval_t *pte = start_pte;
    for (; addr != end; addr += PAGE_SIZE, pte++) {
        err = ops->pte_entry(pte, addr, addr + PAGE_SIZE, walk);
        if (err)
            break;
    }
    if (ptl)
        pte_unmap_unlock(start_pte, ptl);
    else if (mapped)
        pte_unmap(start_pte);
    return err;
}

// One folded slot: [addr, end) lies inside a single 2 MiB slot.
static int walk_pmd_range(pmdval_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    const struct mm_walk_ops *ops = walk->ops;
    int err;

    for (;;) {
        pmdval_t pmdval = READ_ONCE(pmd[0]);
        if (pmd_none(pmdval)) {
            if (ops->pte_hole)
                return ops->pte_hole(addr, end, 0, walk);
            return 0;
        }
        walk->action = ACTION_SUBTREE;
        if (ops->pmd_entry) {
            err = ops->pmd_entry(pmd, addr, end, walk);
            if (err)
                return err;
        }
        if (walk->action == ACTION_AGAIN)
            continue;
        if (!ops->pte_entry || walk->action == ACTION_CONTINUE)
            return 0;
        if (walk->no_vma && !pmd_is_table(pmdval))
            return 0; // sections of raw tables have no entries to visit
        err = walk_pte_range(pmd, addr, end, walk);
        if (err)
            return err;
        if (walk->action != ACTION_AGAIN)
            return 0;
    }
}

static int walk_pud_range(pmdval_t *pud, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    const struct mm_walk_ops *ops = walk->ops;
    int err;

    for (;;) {
        walk->action = ACTION_SUBTREE;
        if (ops->pud_entry) {
            err = ops->pud_entry(pud, addr, end, walk);
            if (err)
                return err;
        }
        if (walk->action == ACTION_AGAIN)
            continue;
        if (walk->action == ACTION_CONTINUE)
            return 0;
        return walk_pmd_range(pud, addr, end, walk);
    }
}

static int walk_pgd_range(unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    const struct mm_walk_ops *ops = walk->ops;
    pmdval_t *base = walk->pgd ? walk->pgd : walk->mm->pgd;
    int err = 0;

    do {
        unsigned long next = pmd_addr_end(addr, end);
        pmdval_t *slot = pmd_pair(base, addr);
        if (ops->pgd_entry) {
            err = ops->pgd_entry(slot, addr, next, walk);
            if (err)
                break;
        }
        if (ops->p4d_entry || ops->pud_entry || ops->pmd_entry || ops->pte_entry) {
            if (ops->p4d_entry) {
                err = ops->p4d_entry(slot, addr, next, walk);
                if (err)
                    break;
            }
            err = walk_pud_range(slot, addr, next, walk);
            if (err)
                break;
        }
        addr = next;
    } while (addr != end);
    return err;
}

static int __walk_page_range(unsigned long start, unsigned long end, struct mm_walk *walk)
{
    const struct mm_walk_ops *ops = walk->ops;
    int err;

    if (ops->pre_vma) {
        err = ops->pre_vma(start, end, walk);
        if (err)
            return err;
    }
    err = walk_pgd_range(start, end, walk);
    if (ops->post_vma)
        ops->post_vma(walk);
    return err;
}

// Whether to walk the current area: 0 yes, 1 skip, negative stop.
static int walk_page_test(unsigned long start, unsigned long end, struct mm_walk *walk)
{
    const struct mm_walk_ops *ops = walk->ops;
    if (ops->test_walk)
        return ops->test_walk(start, end, walk);
    // Raw frames have no pages behind them: report the area as a hole.
    if (walk->vma->vm_flags & VM_PFNMAP) {
        int err = 1;
        if (ops->pte_hole)
            err = ops->pte_hole(start, end, -1, walk);
        return err ? err : 1;
    }
    return 0;
}

int walk_page_range(struct mm_struct *mm, unsigned long start, unsigned long end, const struct mm_walk_ops *ops,
                    void *private_)
{
    struct mm_walk walk = {ops, mm, nullptr, nullptr, ACTION_SUBTREE, false, private_};
    int err = 0;

    if (start >= end || !mm)
        return -EINVAL;

    struct vm_area_struct *vma = find_vma(mm, start);
    do {
        unsigned long next;
        if (!vma || start < vma->vm_start) {
            // A gap before the next area, or past the last one.
            walk.vma = nullptr;
            next = vma ? min(end, vma->vm_start) : end;
            if (ops->pte_hole)
                err = ops->pte_hole(start, next, -1, &walk);
        } else {
            walk.vma = vma;
            next = min(end, vma->vm_end);
            vma = find_vma(mm, vma->vm_end);
            err = walk_page_test(start, next, &walk);
            if (err > 0) {
                err = 0; // skipped
            } else if (!err) {
                err = __walk_page_range(start, next, &walk);
            }
        }
        if (err)
            break;
        start = next;
    } while (start < end);
    return err;
}

int walk_page_range_novma(struct mm_struct *mm, unsigned long start, unsigned long end,
                          const struct mm_walk_ops *ops, pmdval_t *pgd, void *private_)
{
    struct mm_walk walk = {ops, mm, pgd, nullptr, ACTION_SUBTREE, true, private_};

    if (start >= end || !mm)
        return -EINVAL;
    return walk_pgd_range(start, end, &walk);
}

int walk_page_range_vma(struct vm_area_struct *vma, unsigned long start, unsigned long end,
                        const struct mm_walk_ops *ops, void *private_)
{
    struct mm_walk walk = {ops, vma->vm_mm, nullptr, vma, ACTION_SUBTREE, false, private_};

    if (start >= end || start < vma->vm_start || end > vma->vm_end || !walk.mm)
        return -EINVAL;
    return __walk_page_range(start, end, &walk);
}

int walk_page_vma(struct vm_area_struct *vma, const struct mm_walk_ops *ops, void *private_)
{
    if (!vma->vm_mm)
        return -EINVAL;
    return walk_page_range_vma(vma, vma->vm_start, vma->vm_end, ops, private_);
}

// The caller holds the mapping's i_mmap lock, which keeps the areas found
// here alive; their address spaces are not locked.
int walk_page_mapping(struct address_space *mapping, pgoff_t first_index, pgoff_t nr, const struct mm_walk_ops *ops,
                      void *private_)
{
    struct mm_walk walk = {ops, nullptr, nullptr, nullptr, ACTION_SUBTREE, false, private_};
    pgoff_t last_index = first_index + nr - 1;
    struct vm_area_struct *vma;
    int err = 0;

    vma_interval_tree_foreach(vma, &mapping->i_mmap, first_index, last_index) {
        pgoff_t vba = vma->vm_pgoff;
        pgoff_t vea = vba + vma_pages(vma);
        unsigned long start = vma->vm_start + ((max(first_index, vba) - vba) << PAGE_SHIFT);
        unsigned long end = vma->vm_start + ((min(first_index + nr, vea) - vba) << PAGE_SHIFT);
        if (start >= end)
            continue;
        walk.vma = vma;
        walk.mm = vma->vm_mm;
        err = walk_page_test(vma->vm_start, vma->vm_end, &walk);
        if (err > 0) {
            err = 0; // a positive answer ends the whole walk
            break;
        }
        if (err < 0)
            break;
        err = __walk_page_range(start, end, &walk);
        if (err)
            break;
    }
    return err;
}
