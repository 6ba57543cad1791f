// tmpfs pages and swap: a page pushed out leaves its swap entry in the
// file's page cache as a value; a lookup brings it back; swapoff brings
// back every entry of one area.
#include <norix/shmem_fs.h>
#include <norix/swapfile.h>
#include <norix/swap.h>
#include <norix/pagemap.h>
#include <norix/mm_fault.h>
#include <norix/vmstat.h>
#include <norix/writeback.h>
#include <norix/highmem.h>
#include <norix/mutex.h>
#include <norix/wait.h>
#include <norix/xarray.h>
#include <norix/err.h>
#include <norix/sched.h>
#include <norix/rcupdate.h>

static LIST_HEAD(shmem_swaplist);
static DEFINE_MUTEX(shmem_swaplist_mutex);

// Replace the folio in its file's cache by the value at its index.
static void shmem_delete_from_page_cache(struct folio *folio, void *radswap)
{
    struct address_space *mapping = folio->mapping;
    long nr = folio_nr_pages(folio);

    xa_lock_irq(&mapping->i_pages);
    void *old = __xa_store(&mapping->i_pages, folio->index, radswap, 0);
    folio->mapping = nullptr;
    mapping->nrpages -= nr;
    __mod_node_page_state(NODE_DATA(0), NR_FILE_PAGES, -nr);
    __mod_node_page_state(NODE_DATA(0), NR_SHMEM, -nr);
    xa_unlock_irq(&mapping->i_pages);
    page_ref_add(&folio->page, -(int)nr);
    WARN_ON_ONCE(old != folio);
}

int shmem_writepage_swap(struct folio *folio, struct writeback_control *wbc)
{
    struct address_space *mapping = folio->mapping;
    struct inode *inode = mapping->host;
    struct shmem_inode_info *info = SHMEM_I(inode);

    swp_entry_t swap = folio_alloc_swap(folio);
    if (!swap.val)
        return -ENOSPC;

    // Joined before the folio moves, so that swapoff finds the inode.
    mutex_lock(&shmem_swaplist_mutex);
    if (list_empty(&info->swaplist))
        list_add(&info->swaplist, &shmem_swaplist);
    if (add_to_swap_cache(folio, swap, __GFP_HIGH | __GFP_NOMEMALLOC | __GFP_NOWARN, nullptr) == 0) {
        shmem_recalc_inode(inode, 0, 1);
        swap_shmem_alloc(swap);
        shmem_delete_from_page_cache(folio, swp_to_radix_entry(swap));
        mutex_unlock(&shmem_swaplist_mutex);
        BUG_ON(folio_mapped(folio));
        return swap_writepage(&folio->page, wbc);
    }
    mutex_unlock(&shmem_swaplist_mutex);
    put_swap_folio(folio, swap);
    return -ENOMEM;
}

static void shmem_set_folio_swapin_error(struct inode *inode, pgoff_t index, struct folio *folio, swp_entry_t swap)
{
    struct address_space *mapping = inode->i_mapping;
    void *old = xa_cmpxchg_irq(&mapping->i_pages, index, swp_to_radix_entry(swap),
                               swp_to_radix_entry(swp_entry(SWP_ERROR_MARKER_TYPE, PTE_MARKER_POISONED)), 0);
    if (old != swp_to_radix_entry(swap))
        return;
    folio_wait_writeback(folio);
    delete_from_swap_cache(folio);
    // The page is gone for good: neither allocated nor swapped any more.
    shmem_recalc_inode(inode, -1, -1);
    swap_free(swap);
}

int shmem_swapin_folio(struct inode *inode, pgoff_t index, struct folio **foliop, enum sgp_type sgp, gfp_t gfp,
                       struct vm_area_struct *vma, vm_fault_t *fault_type)
{
    struct address_space *mapping = inode->i_mapping;
    void *radswap = *foliop;
    swp_entry_t swap = radix_to_swp_entry(radswap);
    struct folio *folio = nullptr;
    struct swap_info_struct *si;
    int error;

    *foliop = nullptr;
    if (swp_type(swap) == SWP_ERROR_MARKER_TYPE)
        return -EIO;
    si = get_swap_device(swap);
    if (!si) {
        if (xa_load(&mapping->i_pages, index) != radswap)
            return -EEXIST;
        return -EINVAL;
    }

    folio = swap_cache_get_folio(swap, nullptr, 0);
    if (!folio) {
        if (fault_type) {
            *fault_type |= VM_FAULT_MAJOR;
            count_vm_event(PGMAJFAULT);
        }
        // Read around the entry by slot: there is no mapping to follow.
        struct vm_area_struct pvma = {};
        pvma.vm_pgoff = index + inode->i_ino;
        struct vm_fault vmf = {};
        vmf.vma = &pvma;
        struct page *page = swap_cluster_readahead(swap, gfp, &vmf);
        if (!page) {
            error = -ENOMEM;
            goto failed;
        }
        folio = page_folio(page);
    }

    folio_lock(folio);
    if (!PageSwapCache(&folio->page) || folio->swap != swap.val || xa_load(&mapping->i_pages, index) != radswap) {
        error = -EEXIST;
        goto unlock;
    }
    if (!PageUptodate(&folio->page)) {
        error = -EIO;
        goto failed;
    }
    folio_wait_writeback(folio);

    error = shmem_add_to_page_cache(folio, mapping, index, radswap, gfp, vma ? vma->vm_mm : nullptr);
    if (error)
        goto failed;
    shmem_recalc_inode(inode, 0, -1);
    if (sgp == SGP_WRITE)
        folio_mark_accessed(folio);
    delete_from_swap_cache(folio);
    folio_mark_dirty(folio);
    swap_free(swap);
    put_swap_device(si);
    *foliop = folio;
    return 0;

failed:
    if (xa_load(&mapping->i_pages, index) != radswap)
        error = -EEXIST;
    if (error == -EIO && folio)
        shmem_set_folio_swapin_error(inode, index, folio, swap);
unlock:
    if (folio) {
        folio_unlock(folio);
        folio_put(folio);
    }
    put_swap_device(si);
    return error;
}

// Bring back the entries of one area held by one file.
static int shmem_unuse_inode(struct inode *inode, unsigned int type)
{
    struct address_space *mapping = inode->i_mapping;
    pgoff_t start = 0;
    int ret = 0;

    for (;;) {
        pgoff_t indices[15];
        unsigned int nr = 0;
        XA_STATE(xas, &mapping->i_pages, start);
        void *entry;

        rcu_read_lock();
        xas_for_each(&xas, entry, ULONG_MAX)
        {
            if (xas_retry(&xas, entry))
                continue;
            if (!xa_is_value(entry))
                continue;
            swp_entry_t swap = radix_to_swp_entry(entry);
            if (swp_type(swap) != type)
                continue;
            indices[nr++] = xas.xa_index;
            if (nr == 15)
                break;
        }
        rcu_read_unlock();
        if (!nr)
            return 0;
        for (unsigned i = 0; i < nr; i++) {
            struct folio *folio = nullptr;
            int error = shmem_get_folio_gfp(inode, indices[i], &folio, SGP_CACHE, mapping_gfp_mask(mapping),
                                            nullptr, nullptr, nullptr);
            if (error == 0) {
                folio_unlock(folio);
                folio_put(folio);
            } else if (error == -ENOMEM) {
                return error;
            }
        }
        start = indices[nr - 1] + 1;
    }
    return ret;
}

int shmem_unuse(unsigned int type)
{
    struct shmem_inode_info *info, *next;
    int error = 0;

    if (list_empty(&shmem_swaplist))
        return 0;
    mutex_lock(&shmem_swaplist_mutex);
    list_for_each_entry_safe(info, next, &shmem_swaplist, swaplist)
    {
        if (!info->swapped) {
            list_del_init(&info->swaplist);
            continue;
        }
        // Kept alive across the unlocked part: eviction waits for us.
        atomic_inc(&info->stop_eviction);
        mutex_unlock(&shmem_swaplist_mutex);
        error = shmem_unuse_inode(&info->vfs_inode, type);
        mutex_lock(&shmem_swaplist_mutex);
        next = list_next_entry(info, swaplist);
        if (!info->swapped)
            list_del_init(&info->swaplist);
        atomic_dec(&info->stop_eviction);
        if (error)
            break;
    }
    mutex_unlock(&shmem_swaplist_mutex);
    return error;
}

// Eviction: wait for a swapoff working on the inode, then leave the list.
void shmem_swaplist_evict(struct shmem_inode_info *info)
{
    while (!list_empty(&info->swaplist)) {
        while (atomic_read(&info->stop_eviction))
            schedule_timeout_uninterruptible(1);
        mutex_lock(&shmem_swaplist_mutex);
        if (!atomic_read(&info->stop_eviction))
            list_del_init(&info->swaplist);
        mutex_unlock(&shmem_swaplist_mutex);
    }
}
