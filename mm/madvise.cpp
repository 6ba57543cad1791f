// madvise(2): hints about how a range of the address space will be used
// (access patterns and fork and dump behaviour kept as area flags) and
// requests acting on its pages now (drop, free lazily, punch, age,
// reclaim, fault in).
#include <norix/mm.h>
#include <norix/mman.h>
#include <norix/mmap_lock.h>
#include <norix/mmu_gather.h>
#include <norix/pagewalk.h>
#include <norix/swapops.h>
#include <norix/swapfile.h>
#include <norix/swap.h>
#include <norix/pagemap.h>
#include <norix/rmap.h>
#include <norix/shmem_fs.h>
#include <norix/file.h>
#include <norix/fs.h>
#include <norix/gup.h>
#include <norix/namei.h>
#include <norix/readahead.h>
#include <norix/mnt_idmapping.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/printk.h>
#include "memory_internal.h"
#include "vma_internal.h"

#define MADV_NORMAL 0
#define MADV_RANDOM 1
#define MADV_SEQUENTIAL 2
#define MADV_WILLNEED 3
#define MADV_DONTNEED 4
#define MADV_FREE 8
#define MADV_REMOVE 9
#define MADV_DONTFORK 10
#define MADV_DOFORK 11
#define MADV_DONTDUMP 16
#define MADV_DODUMP 17
#define MADV_WIPEONFORK 18
#define MADV_KEEPONFORK 19
#define MADV_COLD 20
#define MADV_PAGEOUT 21
#define MADV_POPULATE_READ 22
#define MADV_POPULATE_WRITE 23
#define MADV_DONTNEED_LOCKED 24

#define POSIX_FADV_WILLNEED 3
#define FALLOC_FL_KEEP_SIZE 0x01
#define FALLOC_FL_PUNCH_HOLE 0x02

static bool madvise_behavior_valid(int behavior)
{
    switch (behavior) {
    case MADV_NORMAL:
    case MADV_RANDOM:
    case MADV_SEQUENTIAL:
    case MADV_WILLNEED:
    case MADV_DONTNEED:
    case MADV_DONTNEED_LOCKED:
    case MADV_FREE:
    case MADV_COLD:
    case MADV_PAGEOUT:
    case MADV_POPULATE_READ:
    case MADV_POPULATE_WRITE:
    case MADV_REMOVE:
    case MADV_DONTFORK:
    case MADV_DOFORK:
    case MADV_DONTDUMP:
    case MADV_DODUMP:
    case MADV_WIPEONFORK:
    case MADV_KEEPONFORK:
        return true;
    default:
        return false;
    }
}

// Advices that only act on pages hold mmap_lock for reading; the rest
// change area flags and hold it for writing.
static int madvise_need_mmap_write(int behavior)
{
    switch (behavior) {
    case MADV_REMOVE:
    case MADV_WILLNEED:
    case MADV_DONTNEED:
    case MADV_DONTNEED_LOCKED:
    case MADV_COLD:
    case MADV_PAGEOUT:
    case MADV_FREE:
    case MADV_POPULATE_READ:
    case MADV_POPULATE_WRITE:
        return 0;
    default:
        return 1;
    }
}

static int madvise_update_vma(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
                              unsigned long end, vm_flags_t new_flags)
{
    struct mm_struct *mm = vma->vm_mm;
    VMA_ITERATOR(vmi, mm, start);
    int error;

    if (new_flags == vma->vm_flags) {
        *prev = vma;
        return 0;
    }
    pgoff_t pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
    struct vm_area_struct *merged = vma_merge(&vmi, mm, *prev, start, end, new_flags, vma->anon_vma, vma->vm_file, pgoff);
    if (merged) {
        vma = merged;
        *prev = vma;
        goto success;
    }
    *prev = vma;
    if (start != vma->vm_start) {
        error = split_vma(&vmi, vma, start, 1);
        if (error)
            return error == -ENOMEM ? -EAGAIN : error;
    }
    if (end != vma->vm_end) {
        error = split_vma(&vmi, vma, end, 0);
        if (error)
            return error == -ENOMEM ? -EAGAIN : error;
    }
success:
    vm_flags_reset(vma, new_flags);
    return 0;
}

// Unmap [start, end) of one area.
static void madvise_zap(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
    struct mmu_gather tlb;
    MA_STATE(mas, &vma->vm_mm->mm_mt, vma->vm_end, vma->vm_end);

    lru_add_drain();
    tlb_gather_mmu(&tlb, vma->vm_mm);
    update_hiwater_rss(vma->vm_mm);
    unmap_vmas(&tlb, &mas, vma, start, end, vma->vm_end, false);
    tlb_finish_mmu(&tlb);
}

// MADV_FREE: clean private pages become reclaimable without being written;
// a write before reclaim dirties them again and keeps them.
static int madvise_free_pte_range(pmdval_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    auto *tlb = (struct mmu_gather *)walk->private_;
    struct vm_area_struct *vma = walk->vma;
    struct mm_struct *mm = tlb->mm;
    int nr_swap = 0;
    spinlock_t *ptl;

    pteval_t *start_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (!start_pte)
        return 0;
    pteval_t *pte = start_pte;
    for (; addr != end; pte++, addr += PAGE_SIZE) {
        pteval_t ptent = *pte;
        if (pte_none(ptent))
            continue;
        if (!pte_present(ptent)) {
            swp_entry_t entry = pte_to_swp_entry(ptent);
            if (!non_swap_entry(entry)) {
                nr_swap--;
                free_swap_and_cache(entry);
                set_user_pte(pte, 0);
            } else if (is_pte_marker_entry(entry) && (pte_marker_get(entry) & PTE_MARKER_POISONED)) {
                set_user_pte(pte, 0);
            }
            continue;
        }
        struct page *page = vm_normal_page(vma, addr, ptent);
        if (!page)
            continue;
        struct folio *folio = page_folio(page);
        if (folio_test_large(folio))
            break; // large folios are never split here
        if (PageSwapCache(&folio->page) || PageDirty(&folio->page)) {
            if (!folio_trylock(folio))
                continue;
            if (folio_mapcount(folio) != 1) {
                folio_unlock(folio);
                continue;
            }
            if (PageSwapCache(&folio->page) && !folio_free_swap(folio)) {
                folio_unlock(folio);
                continue;
            }
            ClearPageDirty(&folio->page);
            folio_unlock(folio);
        }
        if (pte_young(ptent) || pte_dirty(ptent)) {
            set_user_pte(pte, 0);
            set_user_pte(pte, pte_mkold(pte_mkclean(ptent)));
            tlb_remove_tlb_entry(tlb, pte, addr);
        }
        folio_mark_lazyfree(folio);
    }
    if (nr_swap)
        add_mm_counter(mm, MM_SWAPENTS, nr_swap);
    pte_unmap_unlock(start_pte, ptl);
    return 0;
}

static const struct mm_walk_ops madvise_free_walk_ops = {
    .pmd_entry = madvise_free_pte_range,
    .walk_lock = PGWALK_RDLOCK,
};

static long madvise_free_single_vma(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
    struct mm_struct *mm = vma->vm_mm;
    struct mmu_gather tlb;

    if (!vma_is_anonymous(vma))
        return -EINVAL;
    start = max(vma->vm_start, start);
    end = min(vma->vm_end, end);
    if (start >= end)
        return -EINVAL;
    lru_add_drain();
    tlb_gather_mmu(&tlb, mm);
    update_hiwater_rss(mm);
    tlb_start_vma(&tlb, vma);
    walk_page_range(mm, start, end, &madvise_free_walk_ops, &tlb);
    tlb_end_vma(&tlb, vma);
    tlb_finish_mmu(&tlb);
    return 0;
}

static long madvise_dontneed_free(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
                                  unsigned long end, int behavior)
{
    *prev = vma;
    if (vma->vm_flags & VM_PFNMAP)
        return -EINVAL;
    if ((vma->vm_flags & VM_LOCKED) && behavior != MADV_DONTNEED_LOCKED)
        return -EINVAL;
    if (start >= end)
        return 0;
    if (behavior == MADV_FREE)
        return madvise_free_single_vma(vma, start, end);
    madvise_zap(vma, start, end);
    return 0;
}

// MADV_COLD and MADV_PAGEOUT: age the range's private pages, or reclaim
// them now.
static bool can_do_file_pageout(struct vm_area_struct *vma)
{
    if (!vma->vm_file)
        return false;
    return inode_owner_or_capable(&nop_mnt_idmap, file_inode(vma->vm_file)) ||
           inode_permission(&nop_mnt_idmap, file_inode(vma->vm_file), MAY_WRITE) == 0;
}

struct madvise_walk_private {
    struct mmu_gather *tlb;
    bool pageout;
};

static int madvise_cold_or_pageout_pte_range(pmdval_t *pmd, unsigned long addr, unsigned long end,
                                             struct mm_walk *walk)
{
    auto *priv = (struct madvise_walk_private *)walk->private_;
    struct mmu_gather *tlb = priv->tlb;
    bool pageout = priv->pageout;
    struct vm_area_struct *vma = walk->vma;
    struct mm_struct *mm = tlb->mm;
    LIST_HEAD(folio_list);
    spinlock_t *ptl;

    if (fatal_signal_pending(current))
        return -EINTR;
    bool pageout_anon_only = pageout && !vma_is_anonymous(vma) && !can_do_file_pageout(vma);

    pteval_t *start_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (!start_pte)
        return 0;
    pteval_t *pte = start_pte;
    for (; addr != end; pte++, addr += PAGE_SIZE) {
        pteval_t ptent = *pte;
        if (!pte_present(ptent))
            continue;
        struct page *page = vm_normal_page(vma, addr, ptent);
        if (!page)
            continue;
        struct folio *folio = page_folio(page);
        if (folio_test_large(folio))
            break;
        if (!PageLRU(&folio->page) || folio_mapcount(folio) != 1)
            continue;
        if (pageout_anon_only && !folio_test_anon(folio))
            continue;
        if (pte_young(ptent)) {
            set_user_pte(pte, 0);
            set_user_pte(pte, pte_mkold(ptent));
            tlb_remove_tlb_entry(tlb, pte, addr);
        }
        ClearPageReferenced(&folio->page);
        if (PageActive(&folio->page))
            SetPageWorkingset(&folio->page);
        if (pageout) {
            if (folio_isolate_lru(folio)) {
                if (PageUnevictable(&folio->page))
                    folio_putback_lru(folio);
                else
                    list_add(&folio->lru, &folio_list);
            }
        } else {
            folio_deactivate(folio);
        }
    }
    pte_unmap_unlock(start_pte, ptl);
    if (pageout)
        reclaim_pages(&folio_list);
    return 0;
}

static const struct mm_walk_ops cold_walk_ops = {
    .pmd_entry = madvise_cold_or_pageout_pte_range,
    .walk_lock = PGWALK_RDLOCK,
};

static void madvise_cold_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr,
                                    unsigned long end, bool pageout)
{
    struct madvise_walk_private walk_private = {tlb, pageout};

    tlb_start_vma(tlb, vma);
    walk_page_range(vma->vm_mm, addr, end, &cold_walk_ops, &walk_private);
    tlb_end_vma(tlb, vma);
}

static long madvise_cold_pageout(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
                                 unsigned long end, bool pageout)
{
    struct mmu_gather tlb;

    *prev = vma;
    if (vma->vm_flags & (VM_LOCKED | VM_PFNMAP | VM_HUGETLB))
        return -EINVAL;
    // Shared pages of a file the caller may not write stay where they are.
    if (pageout && !vma_is_anonymous(vma) && !can_do_file_pageout(vma) && (vma->vm_flags & VM_MAYSHARE))
        return 0;
    lru_add_drain();
    tlb_gather_mmu(&tlb, vma->vm_mm);
    madvise_cold_page_range(&tlb, vma, start, end, pageout);
    tlb_finish_mmu(&tlb);
    return 0;
}

static long madvise_remove(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
                           unsigned long end)
{
    struct mm_struct *mm = vma->vm_mm;

    *prev = nullptr; // the lock is dropped: areas may change
    if (vma->vm_flags & VM_LOCKED)
        return -EINVAL;
    struct file *f = vma->vm_file;
    if (!f || !f->f_mapping || !f->f_mapping->host)
        return -EINVAL;
    if ((vma->vm_flags & (VM_SHARED | VM_WRITE)) != (VM_SHARED | VM_WRITE))
        return -EACCES;

    loff_t offset = (loff_t)(start - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
    get_file(f);
    mmap_read_unlock(mm);
    int error = vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, (loff_t)(end - start));
    fput(f);
    mmap_read_lock(mm);
    return error;
}

// Start reading the swapped-out pages of an anonymous range; the reads
// complete on their own and later faults find the pages in the swap cache.
static int swapin_walk_pmd_entry(pmdval_t *pmd, unsigned long start, unsigned long end, struct mm_walk *walk)
{
    auto *vma = (struct vm_area_struct *)walk->private_;
    struct swap_iocb *splug = nullptr;
    pteval_t *ptep = nullptr;
    spinlock_t *ptl;

    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        if (!ptep) {
            ptep = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
            if (!ptep)
                break;
        } else {
            ptep++;
        }
        pteval_t pte = *ptep;
        if (!is_swap_pte(pte))
            continue;
        swp_entry_t entry = pte_to_swp_entry(pte);
        if (non_swap_entry(entry))
            continue;
        // The read may sleep: no table lock across it.
        pte_unmap_unlock(ptep, ptl);
        ptep = nullptr;
        struct page *page = read_swap_cache_async(entry, GFP_HIGHUSER_MOVABLE, vma, addr, &splug);
        if (page)
            put_page(page);
    }
    if (ptep)
        pte_unmap_unlock(ptep, ptl);
    swap_read_unplug(splug);
    return 0;
}

static const struct mm_walk_ops swapin_walk_ops = {
    .pmd_entry = swapin_walk_pmd_entry,
    .walk_lock = PGWALK_RDLOCK,
};

// The same for a tmpfs file: its swapped pages are value entries in its
// page cache.
static void shmem_swapin_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
                               struct address_space *mapping)
{
    XA_STATE(xas, &mapping->i_pages, linear_page_index(vma, start));
    pgoff_t end_index = linear_page_index(vma, end) - 1;
    struct swap_iocb *splug = nullptr;
    void *entry;

    rcu_read_lock();
    xas_for_each(&xas, entry, end_index) {
        if (!xa_is_value(entry))
            continue;
        swp_entry_t swap = radix_to_swp_entry(entry);
        if (non_swap_entry(swap))
            continue;
        unsigned long addr = vma->vm_start + ((xas.xa_index - vma->vm_pgoff) << PAGE_SHIFT);
        xas_pause(&xas);
        rcu_read_unlock();
        struct page *page = read_swap_cache_async(swap, mapping_gfp_mask(mapping), vma, addr, &splug);
        if (page)
            put_page(page);
        rcu_read_lock();
    }
    rcu_read_unlock();
    swap_read_unplug(splug);
}

static long madvise_willneed(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
                             unsigned long end)
{
    struct mm_struct *mm = vma->vm_mm;
    struct file *file = vma->vm_file;

    *prev = vma;
    if (!file) {
        walk_page_range(mm, start, end, &swapin_walk_ops, vma);
        lru_add_drain();
        return 0;
    }
    if (shmem_file(file)) {
        shmem_swapin_range(vma, start, end, file->f_mapping);
        lru_add_drain();
        return 0;
    }
    *prev = nullptr;
    get_file(file);
    loff_t offset = (loff_t)(start - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
    mmap_read_unlock(mm);
    vfs_fadvise(file, offset, (loff_t)(end - start), POSIX_FADV_WILLNEED);
    fput(file);
    mmap_read_lock(mm);
    return 0;
}

static long madvise_populate(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
                             unsigned long end, int behavior)
{
    const bool write = behavior == MADV_POPULATE_WRITE;
    struct mm_struct *mm = vma->vm_mm;
    int locked = 1;

    *prev = vma;
    while (start < end) {
        long pages = faultin_page_range(mm, start, end, write, &locked);
        if (!locked) {
            mmap_read_lock(mm);
            locked = 1;
            *prev = nullptr;
        }
        if (pages < 0) {
            switch (pages) {
            case -EINTR:
            case -ENOMEM:
            case -EINVAL:
            case -EHWPOISON:
            case -EFAULT:
                return pages;
            default:
                pr_warn_once("%s: unhandled return value: %ld\n", "madvise_populate", pages);
                return -ENOMEM;
            }
        }
        start += (unsigned long)pages * PAGE_SIZE;
    }
    return 0;
}

static int madvise_vma_behavior(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
                                unsigned long end, int behavior)
{
    vm_flags_t new_flags = vma->vm_flags;

    switch (behavior) {
    case MADV_REMOVE:
        return (int)madvise_remove(vma, prev, start, end);
    case MADV_WILLNEED:
        return (int)madvise_willneed(vma, prev, start, end);
    case MADV_COLD:
        return (int)madvise_cold_pageout(vma, prev, start, end, false);
    case MADV_PAGEOUT:
        return (int)madvise_cold_pageout(vma, prev, start, end, true);
    case MADV_FREE:
    case MADV_DONTNEED:
    case MADV_DONTNEED_LOCKED:
        return (int)madvise_dontneed_free(vma, prev, start, end, behavior);
    case MADV_POPULATE_READ:
    case MADV_POPULATE_WRITE:
        return (int)madvise_populate(vma, prev, start, end, behavior);
    case MADV_NORMAL:
        new_flags &= ~(VM_RAND_READ | VM_SEQ_READ);
        break;
    case MADV_SEQUENTIAL:
        new_flags = (new_flags & ~VM_RAND_READ) | VM_SEQ_READ;
        break;
    case MADV_RANDOM:
        new_flags = (new_flags & ~VM_SEQ_READ) | VM_RAND_READ;
        break;
    case MADV_DONTFORK:
        new_flags |= VM_DONTCOPY;
        break;
    case MADV_DOFORK:
        if (vma->vm_flags & VM_IO)
            return -EINVAL;
        new_flags &= ~VM_DONTCOPY;
        break;
    case MADV_WIPEONFORK:
        // Only private anonymous memory can be wiped in the child.
        if (vma->vm_file || (vma->vm_flags & VM_SHARED))
            return -EINVAL;
        new_flags |= VM_WIPEONFORK;
        break;
    case MADV_KEEPONFORK:
        new_flags &= ~VM_WIPEONFORK;
        break;
    case MADV_DONTDUMP:
        new_flags |= VM_DONTDUMP;
        break;
    case MADV_DODUMP:
        if (vma->vm_flags & VM_SPECIAL)
            return -EINVAL;
        new_flags &= ~VM_DONTDUMP;
        break;
    }
    return madvise_update_vma(vma, prev, start, end, new_flags);
}

static int madvise_walk_vmas(struct mm_struct *mm, unsigned long start, unsigned long end, int behavior)
{
    struct vm_area_struct *vma, *prev;
    int unmapped_error = 0;

    vma = find_vma_prev(mm, start, &prev);
    if (vma && start > vma->vm_start)
        prev = vma;

    for (;;) {
        if (!vma)
            return -ENOMEM;
        // A gap: remember it, advise what follows.
        if (start < vma->vm_start) {
            unmapped_error = -ENOMEM;
            start = vma->vm_start;
            if (start >= end)
                break;
        }
        unsigned long tmp = min(vma->vm_end, end);
        int error = madvise_vma_behavior(vma, &prev, start, tmp, behavior);
        if (error)
            return error;
        start = tmp;
        if (prev && start < prev->vm_end)
            start = prev->vm_end;
        if (start >= end)
            break;
        if (prev)
            vma = find_vma(mm, prev->vm_end);
        else
            vma = find_vma(mm, start);
    }
    return unmapped_error;
}

int do_madvise(struct mm_struct *mm, unsigned long start, size_t len_in, int behavior)
{
    int write;
    int error;

    if (!madvise_behavior_valid(behavior))
        return -EINVAL;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    size_t len = (len_in + ~PAGE_MASK) & PAGE_MASK;
    // Lengths above 0xfffff000 round to 0.
    if (len_in && !len)
        return -EINVAL;
    unsigned long end = start + len;
    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;

    write = madvise_need_mmap_write(behavior);
    if (write) {
        if (mmap_write_lock_killable(mm))
            return -EINTR;
    } else {
        mmap_read_lock(mm);
    }
    error = madvise_walk_vmas(mm, start, end, behavior);
    if (write)
        mmap_write_unlock(mm);
    else
        mmap_read_unlock(mm);
    return error;
}

long sys_madvise(unsigned long start, size_t len_in, int behavior)
{
    return do_madvise(current->mm, start, len_in, behavior);
}
