// Faults on file mappings: finding or reading the page with readahead
// tuned for mapped access, mapping cached neighbours in one pass, and
// preparing a shared page for its first write.
#include <norix/pagemap.h>
#include <norix/readahead.h>
#include <norix/mm_fault.h>
#include <norix/mmap_lock.h>
#include <norix/vmstat.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include "memory_internal.h"

#define MMAP_LOTSAMISS 100

// Drop the address-space lock for I/O on a first attempt that may retry;
// the pinned file tells the rest of the fault to end with a retry.
static struct file *maybe_unlock_mmap_for_io(struct vm_fault *vmf, struct file *fpin)
{
    unsigned int flags = vmf->flags;
    if (fpin)
        return fpin;
    if ((flags & (FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_TRIED)) == FAULT_FLAG_ALLOW_RETRY &&
        !(flags & FAULT_FLAG_RETRY_NOWAIT)) {
        fpin = get_file(vmf->vma->vm_file);
        mmap_read_unlock(vmf->vma->vm_mm);
    }
    return fpin;
}

static struct file *do_sync_mmap_readahead(struct vm_fault *vmf)
{
    struct file *file = vmf->vma->vm_file;
    struct file_ra_state *ra = &file->f_ra;
    struct address_space *mapping = file->f_mapping;
    DEFINE_READAHEAD(ractl, file, ra, mapping, vmf->pgoff);
    struct file *fpin = nullptr;
    vm_flags_t vm_flags = vmf->vma->vm_flags;
    unsigned int mmap_miss;

    if ((vm_flags & VM_RAND_READ) || !ra->ra_pages)
        return fpin;
    if (vm_flags & VM_SEQ_READ) {
        fpin = maybe_unlock_mmap_for_io(vmf, fpin);
        page_cache_sync_ra(&ractl, ra->ra_pages);
        return fpin;
    }

    // A file that misses much more than it hits gets no read-around.
    mmap_miss = READ_ONCE(ra->mmap_miss);
    if (mmap_miss < MMAP_LOTSAMISS * 10)
        WRITE_ONCE(ra->mmap_miss, ++mmap_miss);
    if (mmap_miss > MMAP_LOTSAMISS)
        return fpin;

    // Read around the fault.
    fpin = maybe_unlock_mmap_for_io(vmf, fpin);
    long start = (long)vmf->pgoff - (long)(ra->ra_pages / 2);
    ra->start = start > 0 ? (pgoff_t)start : 0;
    ra->size = ra->ra_pages;
    ra->async_size = ra->ra_pages / 4;
    ractl._index = ra->start;
    page_cache_ra_order(&ractl, ra, 0);
    return fpin;
}

static struct file *do_async_mmap_readahead(struct vm_fault *vmf, struct folio *folio)
{
    struct file *file = vmf->vma->vm_file;
    struct file_ra_state *ra = &file->f_ra;
    DEFINE_READAHEAD(ractl, file, ra, file->f_mapping, vmf->pgoff);
    struct file *fpin = nullptr;
    unsigned int mmap_miss;

    if ((vmf->vma->vm_flags & VM_RAND_READ) || !ra->ra_pages)
        return fpin;
    mmap_miss = READ_ONCE(ra->mmap_miss);
    if (mmap_miss)
        WRITE_ONCE(ra->mmap_miss, --mmap_miss);
    if (folio_test_readahead(folio)) {
        fpin = maybe_unlock_mmap_for_io(vmf, fpin);
        page_cache_async_ra(&ractl, folio, ra->ra_pages);
    }
    return fpin;
}

// Lock the folio, dropping the address-space lock if that means waiting.
static int lock_folio_maybe_drop_mmap(struct vm_fault *vmf, struct folio *folio, struct file **fpin)
{
    if (folio_trylock(folio))
        return 1;
    if (vmf->flags & FAULT_FLAG_RETRY_NOWAIT)
        return 0;
    *fpin = maybe_unlock_mmap_for_io(vmf, *fpin);
    if (vmf->flags & FAULT_FLAG_KILLABLE) {
        if (__folio_lock_killable(folio)) {
            // Released on every failing path.
            if (*fpin == nullptr)
                mmap_read_unlock(vmf->vma->vm_mm);
            return 0;
        }
    } else {
        __folio_lock(folio);
    }
    return 1;
}

vm_fault_t filemap_fault(struct vm_fault *vmf)
{
    int error;
    struct file *file = vmf->vma->vm_file;
    struct file *fpin = nullptr;
    struct address_space *mapping = file->f_mapping;
    struct inode *inode = mapping->host;
    pgoff_t max_idx, index = vmf->pgoff;
    struct folio *folio;
    vm_fault_t ret = 0;
    bool mapping_locked = false;

    max_idx = (pgoff_t)DIV_ROUND_UP(i_size_read(inode), PAGE_SIZE);
    if (unlikely(index >= max_idx))
        return VM_FAULT_SIGBUS;

    folio = filemap_get_folio(mapping, index);
    if (likely(!IS_ERR(folio))) {
        if (!(vmf->flags & FAULT_FLAG_TRIED))
            fpin = do_async_mmap_readahead(vmf, folio);
        if (unlikely(!PageUptodate(&folio->page))) {
            filemap_invalidate_lock_shared(mapping);
            mapping_locked = true;
        }
    } else {
        count_vm_event(PGMAJFAULT);
        ret = VM_FAULT_MAJOR;
        fpin = do_sync_mmap_readahead(vmf);
retry_find:
        if (!mapping_locked) {
            filemap_invalidate_lock_shared(mapping);
            mapping_locked = true;
        }
        folio = __filemap_get_folio(mapping, index, FGF_CREATE | FGF_FOR_MMAP, vmf->gfp_mask);
        if (IS_ERR(folio)) {
            if (fpin)
                goto out_retry;
            filemap_invalidate_unlock_shared(mapping);
            return VM_FAULT_OOM;
        }
    }

    if (!lock_folio_maybe_drop_mmap(vmf, folio, &fpin))
        goto out_retry;

    // Truncated while unlocked.
    if (unlikely(folio->mapping != mapping)) {
        folio_unlock(folio);
        folio_put(folio);
        goto retry_find;
    }

    if (unlikely(!PageUptodate(&folio->page))) {
        // It was up to date when found and is not any more: look again
        // with invalidate_lock held.
        if (!mapping_locked) {
            folio_unlock(folio);
            folio_put(folio);
            goto retry_find;
        }
        goto page_not_uptodate;
    }

    if (fpin) {
        folio_unlock(folio);
        goto out_retry;
    }
    if (mapping_locked)
        filemap_invalidate_unlock_shared(mapping);

    // The size may have shrunk while we slept.
    max_idx = (pgoff_t)DIV_ROUND_UP(i_size_read(inode), PAGE_SIZE);
    if (unlikely(index >= max_idx)) {
        folio_unlock(folio);
        folio_put(folio);
        return VM_FAULT_SIGBUS;
    }

    vmf->page = folio_page(folio, index - folio->index);
    return ret | VM_FAULT_LOCKED;

page_not_uptodate:
    // Read it once, synchronously; readahead failed or was not done.
    fpin = maybe_unlock_mmap_for_io(vmf, fpin);
    error = filemap_read_folio(file, mapping->a_ops->read_folio, folio);
    if (fpin)
        goto out_retry;
    folio_put(folio);
    if (!error || error == AOP_TRUNCATED_PAGE)
        goto retry_find;
    filemap_invalidate_unlock_shared(mapping);
    return VM_FAULT_SIGBUS;

out_retry:
    // Nothing held on the way out: no folio, no lock, no file.
    if (!IS_ERR(folio))
        folio_put(folio);
    if (mapping_locked)
        filemap_invalidate_unlock_shared(mapping);
    if (fpin)
        fput(fpin);
    return ret | VM_FAULT_RETRY;
}

// The next folio fault-around may map: cached, up to date, unlocked and
// without the readahead mark (the fault path must see that).
static struct folio *next_uptodate_folio(struct xa_state *xas, struct address_space *mapping, pgoff_t end_pgoff)
{
    struct folio *folio = (struct folio *)xas_find(xas, end_pgoff);
    pgoff_t max_idx;

    do {
        if (!folio)
            return nullptr;
        if (xas_retry(xas, folio))
            continue;
        if (xa_is_value(folio))
            continue;
        if (folio_test_locked(folio))
            continue;
        if (!folio_try_get(folio))
            continue;
        if (unlikely(folio != xas_reload(xas)))
            goto skip;
        if (!PageUptodate(&folio->page) || folio_test_readahead(folio))
            goto skip;
        if (!folio_trylock(folio))
            goto skip;
        if (folio->mapping != mapping)
            goto unlock;
        if (!PageUptodate(&folio->page))
            goto unlock;
        max_idx = (pgoff_t)DIV_ROUND_UP(i_size_read(mapping->host), PAGE_SIZE);
        if (xas->xa_index >= max_idx)
            goto unlock;
        return folio;
unlock:
        folio_unlock(folio);
skip:
        folio_put(folio);
    } while ((folio = (struct folio *)xas_find(xas, end_pgoff)) != nullptr);
    return nullptr;
}

// Called inside an RCU read section. vmf->pte, when set, is the table of
// vmf->address mapped (not locked) by the caller, who keeps the mapping;
// otherwise the table is mapped here, and vmf->pte is left null.
vm_fault_t filemap_map_pages(struct vm_fault *vmf, pgoff_t start_pgoff, pgoff_t end_pgoff)
{
    struct vm_area_struct *vma = vmf->vma;
    struct file *file = vma->vm_file;
    struct address_space *mapping = file->f_mapping;
    pgoff_t last_pgoff = start_pgoff;
    unsigned long addr;
    XA_STATE(xas, &mapping->i_pages, start_pgoff);
    struct folio *folio;
    vm_fault_t ret = 0;
    unsigned int mmap_miss_saved, mmap_miss = 0;
    unsigned long rss = 0;
    int rss_member = MM_FILEPAGES;
    pteval_t *const caller_pte = vmf->pte;

    folio = next_uptodate_folio(&xas, mapping, end_pgoff);
    if (!folio)
        goto out;

    addr = vma->vm_start + ((start_pgoff - vma->vm_pgoff) << PAGE_SHIFT);
    if (caller_pte) {
        // The window lies in the same table as the faulting address.
        vmf->pte = caller_pte - (long)((vmf->address - addr) >> PAGE_SHIFT);
        spin_lock(vmf->ptl);
    } else {
        if (pmd_none(*vmf->pmd) && vmf->prealloc_pte)
            pmd_install(vma->vm_mm, vmf->pmd, &vmf->prealloc_pte);
        vmf->pte = pte_offset_map_lock(vma->vm_mm, vmf->pmd, addr, &vmf->ptl);
        if (!vmf->pte) {
            folio_unlock(folio);
            folio_put(folio);
            goto out;
        }
    }
    do {
        unsigned long end;
        addr += (xas.xa_index - last_pgoff) << PAGE_SHIFT;
        vmf->pte += xas.xa_index - last_pgoff;
        last_pgoff = xas.xa_index;
        end = folio_next_index(folio) - 1;
        if (end > end_pgoff)
            end = end_pgoff;

        // Map every empty entry of the folio's range; entries already
        // present are left alone. Each mapped page holds a folio
        // reference: the lookup's becomes the first one's.
        pteval_t *base = vmf->pte;
        unsigned int mapped = 0;
        for (pgoff_t idx = xas.xa_index; idx <= end; idx++) {
            unsigned long page_addr = addr + ((idx - xas.xa_index) << PAGE_SHIFT);
            mmap_miss++;
            vmf->pte = base + (idx - xas.xa_index);
            if (!pte_none(*vmf->pte))
                continue;
            map_file_pte_range(vmf, folio, folio_page(folio, idx - folio->index), 1, page_addr);
            mapped++;
            if (page_addr == vmf->address)
                ret = VM_FAULT_NOPAGE;
        }
        vmf->pte = base;
        if (mapped) {
            if (!rss)
                rss_member = mm_counter_file(&folio->page);
            rss += mapped;
            if (mapped > 1)
                page_ref_add(&folio->page, (int)mapped - 1);
            folio_unlock(folio);
        } else {
            folio_unlock(folio);
            folio_put(folio);
        }
    } while ((folio = next_uptodate_folio(&xas, mapping, end_pgoff)) != nullptr);
    // Every page of one mapping counts under the same member.
    if (rss)
        add_mm_counter(vma->vm_mm, rss_member, rss);
    if (caller_pte) {
        spin_unlock(vmf->ptl);
        vmf->pte = caller_pte;
    } else {
        pte_unmap_unlock(vmf->pte, vmf->ptl);
        vmf->pte = nullptr;
    }
out:

    // Pages found here are hits for the miss heuristic.
    mmap_miss_saved = READ_ONCE(file->f_ra.mmap_miss);
    if (mmap_miss >= mmap_miss_saved)
        WRITE_ONCE(file->f_ra.mmap_miss, 0);
    else
        WRITE_ONCE(file->f_ra.mmap_miss, mmap_miss_saved - mmap_miss);
    return ret;
}

vm_fault_t filemap_page_mkwrite(struct vm_fault *vmf)
{
    struct address_space *mapping = vmf->vma->vm_file->f_mapping;
    struct folio *folio = page_folio(vmf->page);
    vm_fault_t ret = VM_FAULT_LOCKED;

    file_update_time(vmf->vma->vm_file);
    folio_lock(folio);
    if (folio->mapping != mapping) {
        folio_unlock(folio);
        return VM_FAULT_NOPAGE;
    }
    // Dirtied now so that a freeze in progress finds and protects it.
    folio_mark_dirty(folio);
    folio_wait_stable(folio);
    return ret;
}

const struct vm_operations_struct generic_file_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct address_space *mapping = file->f_mapping;
    if (!mapping->a_ops->read_folio)
        return -ENOEXEC;
    vma->vm_ops = &generic_file_vm_ops;
    return 0;
}

int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma)
{
    if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE))
        return -EINVAL;
    return generic_file_mmap(file, vma);
}
