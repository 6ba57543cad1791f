// tmpfs page cache: looking a page up (allocating and charging it when
// asked), faults, write-out under memory pressure, truncation and hole
// punching, fallocate and inode eviction. Every page a file gains is
// charged to the superblock's page limit and, for no-reserve files, to the
// commit limit; both come back when the page goes.
#include <norix/shmem_fs.h>
#include <norix/pagemap.h>
#include <norix/pagevec.h>
#include <norix/highmem.h>
#include <norix/swap.h>
#include <norix/vmstat.h>
#include <norix/writeback.h>
#include <norix/mm_fault.h>
#include <norix/mmap_lock.h>
#include <norix/file.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/wait.h>
#include <norix/xarray.h>
#include <norix/err.h>
#include <norix/bug.h>

#define FALLOC_FL_KEEP_SIZE 0x01
#define FALLOC_FL_PUNCH_HOLE 0x02

static inline bool shmem_is_noreserve(struct inode *inode) { return SHMEM_I(inode)->flags & VM_NORESERVE; }

int shmem_inode_acct_block(struct inode *inode, long pages)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);

    if (shmem_is_noreserve(inode) && security_vm_enough_memory_mm(current->mm, pages))
        return -ENOSPC;
    if (sbinfo->max_blocks) {
        if (percpu_counter_compare(&sbinfo->used_blocks, (s64)(sbinfo->max_blocks - pages)) > 0) {
            if (shmem_is_noreserve(inode))
                vm_unacct_memory(pages);
            return -ENOSPC;
        }
        percpu_counter_add(&sbinfo->used_blocks, pages);
    }
    spin_lock(&inode->i_lock);
    inode->i_blocks += (u64)pages * (PAGE_SIZE / 512);
    spin_unlock(&inode->i_lock);
    return 0;
}

void shmem_inode_unacct_blocks(struct inode *inode, long pages)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);

    spin_lock(&inode->i_lock);
    inode->i_blocks -= (u64)pages * (PAGE_SIZE / 512);
    spin_unlock(&inode->i_lock);
    if (sbinfo->max_blocks)
        percpu_counter_sub(&sbinfo->used_blocks, pages);
    if (shmem_is_noreserve(inode))
        vm_unacct_memory(pages);
}

void shmem_recalc_inode(struct inode *inode, long alloced, long swapped)
{
    struct shmem_inode_info *info = SHMEM_I(inode);
    long freed;

    spin_lock(&info->lock);
    info->alloced += alloced;
    info->swapped += swapped;
    freed = (long)(info->alloced - info->swapped - inode->i_mapping->nrpages);
    // Write-out raises swapped before the folio leaves the cache.
    if (swapped > 0)
        freed += swapped;
    if (freed > 0)
        info->alloced -= freed;
    spin_unlock(&info->lock);
    if (freed > 0)
        shmem_inode_unacct_blocks(inode, freed);
}

bool shmem_charge(struct inode *inode, long pages)
{
    struct address_space *mapping = inode->i_mapping;

    if (shmem_inode_acct_block(inode, pages))
        return false;
    // nrpages is raised with i_pages locked, as the cache does.
    xa_lock_irq(&mapping->i_pages);
    mapping->nrpages += pages;
    xa_unlock_irq(&mapping->i_pages);
    shmem_recalc_inode(inode, pages, 0);
    return true;
}

void shmem_uncharge(struct inode *inode, long pages) { shmem_recalc_inode(inode, 0, 0); }

int shmem_add_to_page_cache(struct folio *folio, struct address_space *mapping, pgoff_t index, void *expected,
                            gfp_t gfp, struct mm_struct *charge_mm)
{
    XA_STATE(xas, &mapping->i_pages, index);
    long nr = folio_nr_pages(folio);

    page_ref_add(&folio->page, (int)nr);
    folio->mapping = mapping;
    folio->index = index;
    // Memory cgroups are not built: there is nothing to charge the page to.

    gfp &= GFP_RECLAIM_MASK;
    do {
        xas_lock_irq(&xas);
        void *entry = xas_load(&xas);
        if (entry != expected) {
            xas_set_err(&xas, -EEXIST);
            goto unlock;
        }
        xas_store(&xas, folio);
        if (xas_error(&xas))
            goto unlock;
        mapping->nrpages += nr;
        __mod_node_page_state(NODE_DATA(0), NR_FILE_PAGES, nr);
        __mod_node_page_state(NODE_DATA(0), NR_SHMEM, nr);
unlock:
        xas_unlock_irq(&xas);
    } while (xas_nomem(&xas, gfp));

    if (xas_error(&xas)) {
        folio->mapping = nullptr;
        atomic_sub((int)nr, &folio->page._refcount);
        return xas_error(&xas);
    }
    return 0;
}

// Swap values in a file's cache: the entry shifted left by one, bit 0 set.
static inline bool shmem_is_swap_value(void *entry) { return xa_is_value(entry); }

// Remove a swap value still in place; 1 if it was this caller's to free.
static long shmem_free_swap(struct address_space *mapping, pgoff_t index, void *radswap)
{
    void *old = xa_cmpxchg_irq(&mapping->i_pages, index, radswap, nullptr, 0);
    if (old != radswap)
        return 0;
    free_swap_and_cache(radix_to_swp_entry(radswap));
    return 1;
}

int shmem_get_folio_gfp(struct inode *inode, pgoff_t index, struct folio **foliop, enum sgp_type sgp, gfp_t gfp,
                        struct vm_area_struct *vma, struct vm_fault *vmf, vm_fault_t *fault_type)
{
    struct address_space *mapping = inode->i_mapping;
    struct shmem_inode_info *info = SHMEM_I(inode);
    struct folio *folio;
    bool once = false;
    bool created = false;
    int error;

    if (index > (pgoff_t)(MAX_LFS_FILESIZE >> PAGE_SHIFT))
        return -EFBIG;
repeat:
    if (sgp <= SGP_CACHE && (loff_t)index << PAGE_SHIFT >= i_size_read(inode))
        return -EINVAL;

    folio = (struct folio *)filemap_get_entry(mapping, index);
    if (folio && shmem_is_swap_value(folio)) {
        error = shmem_swapin_folio(inode, index, &folio, sgp, gfp, vma, fault_type);
        if (error == -EEXIST)
            goto repeat;
        *foliop = folio;
        return error;
    }

    if (folio) {
        folio_lock(folio);
        if (unlikely(folio->mapping != mapping)) {
            folio_unlock(folio);
            folio_put(folio);
            goto repeat;
        }
        if (sgp == SGP_WRITE)
            folio_mark_accessed(folio);
        if (PageUptodate(&folio->page))
            goto out;
        // A fallocated page nobody wrote is a hole to a reader.
        if (sgp != SGP_READ)
            goto clear;
        folio_unlock(folio);
        folio_put(folio);
    }

    *foliop = nullptr;
    if (sgp == SGP_READ)
        return 0;
    if (sgp == SGP_NOALLOC)
        return -ENOENT;

    // A new page: charge it, allocate it and put it in the cache.
    error = shmem_inode_acct_block(inode, 1);
    if (error)
        goto unlock;
    folio = folio_alloc(gfp, 0);
    if (!folio) {
        shmem_inode_unacct_blocks(inode, 1);
        error = -ENOMEM;
        goto unlock;
    }
    __SetPageLocked(&folio->page);
    __SetPageSwapBacked(&folio->page);
    if (sgp == SGP_WRITE)
        __SetPageReferenced(&folio->page);
    error = shmem_add_to_page_cache(folio, mapping, index, nullptr, gfp, vma ? vma->vm_mm : nullptr);
    if (error) {
        shmem_inode_unacct_blocks(inode, 1);
        goto unlock;
    }
    folio_add_lru(folio);
    shmem_recalc_inode(inode, 1, 0);
    created = true;
    if (sgp == SGP_WRITE || sgp == SGP_FALLOC)
        goto out;

clear:
    if (sgp != SGP_WRITE && !PageUptodate(&folio->page)) {
        folio_zero_range(folio, 0, folio_size(folio));
        flush_dcache_folio(folio);
        SetPageUptodate(&folio->page);
    }

    // The file may have shrunk meanwhile.
    if (sgp <= SGP_CACHE && (loff_t)index << PAGE_SHIFT >= i_size_read(inode)) {
        if (created) {
            ClearPageDirty(&folio->page);
            filemap_remove_folio(folio);
            shmem_recalc_inode(inode, 0, 0);
        }
        error = -EINVAL;
        goto unlock;
    }
out:
    *foliop = folio;
    return 0;

unlock:
    if (folio) {
        folio_unlock(folio);
        folio_put(folio);
        folio = nullptr;
    }
    if (error == -ENOSPC && !once) {
        // Pages freed behind the file's back may go back to the limit.
        shmem_recalc_inode(inode, 0, 0);
        once = true;
        goto repeat;
    }
    if (error == -EEXIST)
        goto repeat;
    (void)info;
    return error;
}

int shmem_get_folio(struct inode *inode, pgoff_t index, struct folio **foliop, enum sgp_type sgp)
{
    return shmem_get_folio_gfp(inode, index, foliop, sgp, mapping_gfp_mask(inode->i_mapping), nullptr, nullptr,
                               nullptr);
}

struct folio *shmem_read_folio_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp)
{
    struct inode *inode = mapping->host;
    struct folio *folio;

    int error = shmem_get_folio_gfp(inode, index, &folio, SGP_CACHE, gfp, nullptr, nullptr, nullptr);
    if (error)
        return (struct folio *)ERR_PTR(error);
    folio_unlock(folio);
    return folio;
}

struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp)
{
    struct folio *folio = shmem_read_folio_gfp(mapping, index, gfp);
    if (IS_ERR(folio))
        return (struct page *)folio;
    return folio_page(folio, index - folio->index);
}

// Faults.

// Wakes a fault waiting for a hole punch, removing it from the queue so
// that the queue (on the punching task's stack) can go.
static int synchronous_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
    int ret = default_wake_function(wait, mode, sync, key);
    list_del_init(&wait->entry);
    return ret;
}

static vm_fault_t shmem_falloc_wait(struct vm_fault *vmf, struct inode *inode)
{
    struct vm_area_struct *vma = vmf->vma;
    struct file *fpin = nullptr;
    vm_fault_t ret = VM_FAULT_NOPAGE;

    spin_lock(&inode->i_lock);
    auto *shmem_falloc = (struct shmem_falloc *)inode->i_private;
    if (shmem_falloc && shmem_falloc->waitq && vmf->pgoff >= shmem_falloc->start &&
        vmf->pgoff < shmem_falloc->next) {
        wait_queue_head_t *shmem_falloc_waitq = shmem_falloc->waitq;
        if ((vmf->flags & FAULT_FLAG_ALLOW_RETRY) && !(vmf->flags & (FAULT_FLAG_TRIED | FAULT_FLAG_RETRY_NOWAIT))) {
            fpin = get_file(vma->vm_file);
            mmap_read_unlock(vma->vm_mm);
            ret = VM_FAULT_RETRY;
        }
        DEFINE_WAIT_FUNC(shmem_fault_wait, synchronous_wake_function);
        prepare_to_wait(shmem_falloc_waitq, &shmem_fault_wait, TASK_UNINTERRUPTIBLE);
        spin_unlock(&inode->i_lock);
        schedule();
        // The wake function removed the entry; the queue may be gone.
        spin_lock(&inode->i_lock);
        finish_wait(shmem_falloc_waitq, &shmem_fault_wait);
    }
    spin_unlock(&inode->i_lock);
    if (fpin)
        fput(fpin);
    return ret;
}

vm_fault_t shmem_fault(struct vm_fault *vmf)
{
    struct inode *inode = file_inode(vmf->vma->vm_file);
    gfp_t gfp = mapping_gfp_mask(inode->i_mapping);
    struct folio *folio = nullptr;
    vm_fault_t ret = 0;

    if (unlikely(inode->i_private)) {
        ret = shmem_falloc_wait(vmf, inode);
        if (ret)
            return ret;
    }

    ret = VM_FAULT_LOCKED;
    int err = shmem_get_folio_gfp(inode, vmf->pgoff, &folio, SGP_CACHE, gfp, vmf->vma, vmf, &ret);
    if (err) {
        if (err == -ENOMEM)
            return VM_FAULT_OOM;
        if (err == -EHWPOISON)
            return VM_FAULT_HWPOISON;
        return VM_FAULT_SIGBUS;
    }
    vmf->page = folio_page(folio, vmf->pgoff - folio->index);
    return ret;
}

// Write-out under memory pressure.

int shmem_writepage(struct page *page, struct writeback_control *wbc)
{
    struct folio *folio = page_folio(page);
    struct address_space *mapping = folio->mapping;
    struct inode *inode = mapping->host;
    struct shmem_inode_info *info = SHMEM_I(inode);
    struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
    pgoff_t index = folio->index;

    if (WARN_ON_ONCE(!wbc->for_reclaim))
        goto redirty;
    if (WARN_ON_ONCE((info->flags & VM_LOCKED) || sbinfo->noswap))
        goto redirty;
    // Without a swap area the page stays; reclaim activates it.
    if (!total_swap_pages)
        goto redirty;

    if (!PageUptodate(&folio->page)) {
        // Fallocated and never written: while the fallocate runs, count
        // it so that a fallocate outrunning memory fails with ENOMEM.
        if (inode->i_private) {
            spin_lock(&inode->i_lock);
            auto *shmem_falloc = (struct shmem_falloc *)inode->i_private;
            if (shmem_falloc && !shmem_falloc->waitq && index >= shmem_falloc->start &&
                index < shmem_falloc->next)
                shmem_falloc->nr_unswapped++;
            else
                shmem_falloc = nullptr;
            spin_unlock(&inode->i_lock);
            if (shmem_falloc)
                goto redirty;
        }
        folio_zero_range(folio, 0, folio_size(folio));
        flush_dcache_folio(folio);
        SetPageUptodate(&folio->page);
    }
    if (!shmem_writepage_swap(folio, wbc))
        return 0;

redirty:
    folio_mark_dirty(folio);
    if (wbc->for_reclaim)
        return AOP_WRITEPAGE_ACTIVATE; // still locked
    folio_unlock(folio);
    return 0;
}

unsigned long shmem_partial_swap_usage(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
    XA_STATE(xas, &mapping->i_pages, start);
    unsigned long swapped = 0;
    void *entry;

    rcu_read_lock();
    xas_for_each(&xas, entry, end - 1) {
        if (xas_retry(&xas, entry))
            continue;
        if (xa_is_value(entry))
            swapped++;
    }
    rcu_read_unlock();
    return swapped << PAGE_SHIFT;
}

unsigned long shmem_swap_usage(struct vm_area_struct *vma)
{
    struct inode *inode = file_inode(vma->vm_file);
    struct shmem_inode_info *info = SHMEM_I(inode);
    struct address_space *mapping = inode->i_mapping;
    unsigned long swapped = READ_ONCE(info->swapped);

    if (!swapped)
        return 0;
    if (!vma->vm_pgoff && vma->vm_end - vma->vm_start >= (unsigned long)inode->i_size)
        return swapped << PAGE_SHIFT;
    return shmem_partial_swap_usage(mapping, vma->vm_pgoff, vma->vm_pgoff + vma_pages(vma));
}

// Truncation and hole punching.

// The folio holding a truncation edge, swapped back in if need be.
static struct folio *shmem_get_partial_folio(struct inode *inode, pgoff_t index)
{
    struct folio *folio = (struct folio *)filemap_get_entry(inode->i_mapping, index);
    if (xa_is_value(folio))
        folio = nullptr;
    if (folio) {
        folio_lock(folio);
        if (folio->mapping == inode->i_mapping)
            return folio;
        folio_unlock(folio);
        folio_put(folio);
    }
    folio = nullptr;
    shmem_get_folio(inode, index, &folio, SGP_READ);
    return folio;
}

void shmem_undo_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc)
{
    struct address_space *mapping = inode->i_mapping;
    struct shmem_inode_info *info = SHMEM_I(inode);
    pgoff_t start = (pgoff_t)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
    pgoff_t end = (pgoff_t)((lend + 1) >> PAGE_SHIFT);
    struct folio_batch fbatch;
    pgoff_t indices[PAGEVEC_SIZE];
    struct folio *folio;
    bool same_folio;
    long nr_swaps_freed = 0;
    pgoff_t index;

    if (lend == -1)
        end = -1; // unsigned: so the whole of the cache
    if (info->fallocend > start && info->fallocend <= end && !unfalloc)
        info->fallocend = start;

    folio_batch_init(&fbatch);
    index = start;
    while (index < end && find_lock_entries(mapping, &index, end - 1, &fbatch, indices)) {
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++) {
            folio = fbatch.folios[i];
            if (xa_is_value(folio)) {
                if (unfalloc)
                    continue;
                nr_swaps_freed += shmem_free_swap(mapping, indices[i], folio);
                continue;
            }
            if (!unfalloc || !PageUptodate(&folio->page))
                truncate_inode_folio(mapping, folio);
            folio_unlock(folio);
        }
        folio_batch_remove_exceptionals(&fbatch);
        folio_batch_release(&fbatch);
    }

    if (unfalloc)
        goto whole_folios;

    same_folio = (lstart >> PAGE_SHIFT) == (lend >> PAGE_SHIFT);
    folio = shmem_get_partial_folio(inode, (pgoff_t)(lstart >> PAGE_SHIFT));
    if (folio) {
        same_folio = lend < folio_pos(folio) + (loff_t)folio_size(folio);
        folio_mark_dirty(folio);
        if (!truncate_inode_partial_folio(folio, lstart, lend)) {
            start = folio_next_index(folio);
            if (same_folio)
                end = folio->index;
        }
        folio_unlock(folio);
        folio_put(folio);
        folio = nullptr;
    }
    if (!same_folio)
        folio = shmem_get_partial_folio(inode, (pgoff_t)(lend >> PAGE_SHIFT));
    if (folio) {
        folio_mark_dirty(folio);
        if (!truncate_inode_partial_folio(folio, lstart, lend))
            end = folio->index;
        folio_unlock(folio);
        folio_put(folio);
    }

whole_folios:
    index = start;
    while (index < end) {
        if (!find_get_entries(mapping, &index, end - 1, &fbatch, indices)) {
            // Nothing more, or a truncation to the end starts over.
            if (index == start || end != (pgoff_t)-1)
                break;
            index = start;
            continue;
        }
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++) {
            folio = fbatch.folios[i];
            if (xa_is_value(folio)) {
                if (unfalloc)
                    continue;
                long swaps_freed = shmem_free_swap(mapping, indices[i], folio);
                if (!swaps_freed) {
                    // It became a page again: look once more.
                    index = indices[i];
                    break;
                }
                nr_swaps_freed += swaps_freed;
                continue;
            }
            folio_lock(folio);
            if (!unfalloc || !PageUptodate(&folio->page)) {
                if (folio->mapping != mapping) {
                    // It went to swap meanwhile.
                    folio_unlock(folio);
                    index = indices[i];
                    break;
                }
                truncate_inode_folio(mapping, folio);
            }
            folio_unlock(folio);
        }
        folio_batch_remove_exceptionals(&fbatch);
        folio_batch_release(&fbatch);
    }
    shmem_recalc_inode(inode, 0, -nr_swaps_freed);
}

void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend)
{
    shmem_undo_range(inode, lstart, lend, false);
    inode->i_mtime = inode_set_ctime_current(inode);
}

// fallocate: allocate pages ahead, or punch a hole.
long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    struct inode *inode = file_inode(file);
    struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
    struct shmem_inode_info *info = SHMEM_I(inode);
    struct shmem_falloc shmem_falloc;
    pgoff_t start, index, end, undo_fallocend;
    int error;

    if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
        return -EOPNOTSUPP;

    inode_lock(inode);

    if (mode & FALLOC_FL_PUNCH_HOLE) {
        struct address_space *mapping = file->f_mapping;
        loff_t unmap_start = round_up(offset, (loff_t)PAGE_SIZE);
        loff_t unmap_end = round_down(offset + len, (loff_t)PAGE_SIZE) - 1;
        DECLARE_WAIT_QUEUE_HEAD(shmem_falloc_waitq);

        if (info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) {
            error = -EPERM;
            goto out;
        }
        shmem_falloc.waitq = &shmem_falloc_waitq;
        shmem_falloc.start = (pgoff_t)(unmap_start >> PAGE_SHIFT);
        shmem_falloc.next = (pgoff_t)((unmap_end + 1) >> PAGE_SHIFT);
        spin_lock(&inode->i_lock);
        inode->i_private = &shmem_falloc;
        spin_unlock(&inode->i_lock);

        if ((u64)unmap_end > (u64)unmap_start)
            unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
        shmem_truncate_range(inode, offset, offset + len - 1);

        spin_lock(&inode->i_lock);
        inode->i_private = nullptr;
        wake_up_all(&shmem_falloc_waitq);
        WARN_ON_ONCE(!list_empty(&shmem_falloc_waitq.head));
        spin_unlock(&inode->i_lock);
        error = 0;
        goto out;
    }

    error = inode_newsize_ok(inode, offset + len);
    if (error)
        goto out;
    if ((info->seals & F_SEAL_GROW) && offset + len > inode->i_size) {
        error = -EPERM;
        goto out;
    }

    start = (pgoff_t)(offset >> PAGE_SHIFT);
    end = (pgoff_t)((offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
    // More than the whole file system: refuse before allocating anything.
    if (sbinfo->max_blocks && end - start > sbinfo->max_blocks) {
        error = -ENOSPC;
        goto out;
    }

    shmem_falloc.waitq = nullptr;
    shmem_falloc.start = start;
    shmem_falloc.next = start;
    shmem_falloc.nr_falloced = 0;
    shmem_falloc.nr_unswapped = 0;
    spin_lock(&inode->i_lock);
    inode->i_private = &shmem_falloc;
    spin_unlock(&inode->i_lock);

    // Pages allocated and left not up to date are written out to swap
    // (dirty) rather than dropped, and remain charged.
    undo_fallocend = info->fallocend;
    if (info->fallocend < end)
        info->fallocend = end;

    for (index = start; index < end;) {
        struct folio *folio;

        if (signal_pending(current))
            error = -EINTR;
        else if (shmem_falloc.nr_unswapped > shmem_falloc.nr_falloced)
            error = -ENOMEM;
        else
            error = shmem_get_folio(inode, index, &folio, SGP_FALLOC);
        if (error) {
            info->fallocend = undo_fallocend;
            // Remove the not-up-to-date pages this call created.
            if (index > start)
                shmem_undo_range(inode, (loff_t)start << PAGE_SHIFT, ((loff_t)index << PAGE_SHIFT) - 1, true);
            goto undone;
        }

        pgoff_t next = folio_next_index(folio);
        if (next == 0)
            next = (pgoff_t)-1; // 32-bit index overflow
        if (!PageUptodate(&folio->page))
            shmem_falloc.nr_falloced += next - index;
        shmem_falloc.next = next;
        index = next;
        // Dirty, so that reclaim writes it to swap instead of freeing it.
        folio_mark_dirty(folio);
        folio_unlock(folio);
        folio_put(folio);
        if (index == (pgoff_t)-1)
            break;
    }

    if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > inode->i_size)
        i_size_write(inode, offset + len);
undone:
    spin_lock(&inode->i_lock);
    inode->i_private = nullptr;
    spin_unlock(&inode->i_lock);
out:
    if (!error)
        file_modified(file);
    inode_unlock(inode);
    return error;
}

// Eviction.

void shmem_evict_inode(struct inode *inode)
{
    struct shmem_inode_info *info = SHMEM_I(inode);
    struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);

    if (shmem_mapping(inode->i_mapping)) {
        if (!shmem_is_noreserve(inode))
            vm_unacct_memory((long)((inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT));
        inode->i_size = 0;
        mapping_set_exiting(inode->i_mapping);
        shmem_truncate_range(inode, 0, (loff_t)-1);
        if (!list_empty(&info->shrinklist)) {
            spin_lock(&sbinfo->shrinklist_lock);
            if (!list_empty(&info->shrinklist)) {
                list_del_init(&info->shrinklist);
                sbinfo->shrinklist_len--;
            }
            spin_unlock(&sbinfo->shrinklist_lock);
        }
        shmem_swaplist_evict(info);
    }
    shmem_free_inode(inode->i_sb, 0);
    WARN_ON(inode->i_blocks);
    clear_inode(inode);
}
