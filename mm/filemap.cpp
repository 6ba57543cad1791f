// The page-cache index: folios of a file by page offset in its mapping's
// XArray, their insertion and removal, and the lock-free lookups the rest
// of the page cache is built on.
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/pagevec.h>
#include <norix/swap.h>
#include <norix/vmstat.h>
#include <norix/sched.h>
#include <norix/printk.h>
#include <norix/taint.h>
#include <norix/bug.h>
#include <norix/err.h>

void dump_stack(void);

static inline pg_data_t *folio_pgdat(struct folio *folio) { return NODE_DATA(0); }

// ---------------------------------------------------------------------------
// Insertion.

int __filemap_add_folio(struct address_space *mapping, struct folio *folio, pgoff_t index, gfp_t gfp,
                        void **shadowp)
{
    XA_STATE(xas, &mapping->i_pages, index);
    long nr = folio_nr_pages(folio);

    xas_set_order(&xas, index, folio_order(folio));
    gfp &= GFP_RECLAIM_MASK;
    page_ref_add(&folio->page, (int)nr);
    folio->mapping = mapping;
    folio->index = xas.xa_index;

    // A larger value entry in the way is split around the new folio; the
    // nodes for that are allocated without the lock, and the entry is
    // looked at again once it is retaken.
    void *alloced_shadow = nullptr;
    unsigned int alloced_order = 0;
    for (;;) {
        unsigned int order = 0, split_order = 0;
        bool first = true;
        void *entry, *old = nullptr;

        xas_lock_irq(&xas);
        xas_for_each_conflict(&xas, entry) {
            old = entry;
            if (!xa_is_value(entry)) {
                xas_set_err(&xas, -EEXIST);
                goto unlock;
            }
            // A larger entry is the first and only one met.
            if (first)
                order = xas_get_order(&xas);
            first = false;
        }
        if (alloced_order && (old != alloced_shadow || order != alloced_order)) {
            xas_destroy(&xas);
            alloced_order = 0;
        }
        if (old) {
            if (order > folio_order(folio)) {
                if (!alloced_order) {
                    split_order = order;
                    goto unlock;
                }
                xas_split(&xas, old, order);
                xas_reset(&xas);
            }
            if (shadowp)
                *shadowp = old;
        }
        xas_store(&xas, folio);
        if (xas_error(&xas))
            goto unlock;
        mapping->nrpages += nr;
        __mod_node_page_state(folio_pgdat(folio), NR_FILE_PAGES, nr);
unlock:
        xas_unlock_irq(&xas);

        if (split_order) {
            xas_split_alloc(&xas, old, split_order, gfp);
            if (xas_error(&xas))
                goto error;
            alloced_shadow = old;
            alloced_order = split_order;
            xas_reset(&xas);
            continue;
        }
        if (!xas_nomem(&xas, gfp))
            break;
    }

    if (xas_error(&xas))
        goto error;
    return 0;
error:
    folio->mapping = nullptr;
    // The folio is left as given: the cache's references go again.
    atomic_sub((int)nr, &folio->page._refcount);
    return xas_error(&xas);
}

int filemap_add_folio(struct address_space *mapping, struct folio *folio, pgoff_t index, gfp_t gfp)
{
    void *shadow = nullptr;

    __SetPageLocked(&folio->page);
    int ret = __filemap_add_folio(mapping, folio, index, gfp, &shadow);
    if (unlikely(ret)) {
        __ClearPageLocked(&folio->page);
        return ret;
    }
    WARN_ON_ONCE(PageActive(&folio->page));
    // A folio created only to be overwritten is not a refault.
    if (!(gfp & __GFP_WRITE) && shadow)
        workingset_refault(folio, shadow);
    folio_add_lru(folio);
    return 0;
}

// ---------------------------------------------------------------------------
// Removal.

static void filemap_unaccount_folio(struct address_space *mapping, struct folio *folio)
{
    long nr;

    if (unlikely(folio_mapped(folio))) {
        pr_alert("BUG: Bad page cache in process %s  pfn:%05lx\n", current->comm, folio_pfn(folio));
        dump_page(&folio->page, "still mapped when deleted");
        dump_stack();
        add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
        // Page tables still point at the folio: it is leaked rather than
        // freed under them, even in an exiting mapping.
    }

    nr = folio_nr_pages(folio);
    __mod_node_page_state(folio_pgdat(folio), NR_FILE_PAGES, -nr);
    if (PageSwapBacked(&folio->page))
        __mod_node_page_state(folio_pgdat(folio), NR_SHMEM, -nr);

    // A dirty folio whose device does writeback loses its dirty accounting
    // here.
    if (WARN_ON_ONCE(PageDirty(&folio->page) && mapping_can_writeback(mapping)))
        folio_account_cleaned(folio, inode_to_wb(mapping->host));
}

static void page_cache_delete(struct address_space *mapping, struct folio *folio, void *shadow)
{
    XA_STATE(xas, &mapping->i_pages, folio->index);
    long nr = folio_nr_pages(folio);

    xas_set_order(&xas, folio->index, folio_order(folio));
    WARN_ON_ONCE(!folio_test_locked(folio));
    xas_store(&xas, shadow);
    xas_init_marks(&xas);
    folio->mapping = nullptr;
    // folio->index is kept: truncation relies on it.
    mapping->nrpages -= nr;
}

void __filemap_remove_folio(struct folio *folio, void *shadow)
{
    struct address_space *mapping = folio->mapping;
    filemap_unaccount_folio(mapping, folio);
    page_cache_delete(mapping, folio, shadow);
}

void filemap_free_folio(struct address_space *mapping, struct folio *folio)
{
    if (mapping->a_ops && mapping->a_ops->free_folio)
        mapping->a_ops->free_folio(folio);
    // The cache held one reference per page; a leaked (still mapped) folio
    // keeps them.
    if (folio_mapped(folio))
        return;
    long nr = folio_nr_pages(folio);
    if (nr > 1)
        atomic_sub((int)(nr - 1), &folio->page._refcount);
    folio_put(folio);
}

void filemap_remove_folio(struct folio *folio)
{
    struct address_space *mapping = folio->mapping;

    spin_lock(&mapping->host->i_lock);
    xa_lock_irq(&mapping->i_pages);
    __filemap_remove_folio(folio, nullptr);
    xa_unlock_irq(&mapping->i_pages);
    spin_unlock(&mapping->host->i_lock);
    filemap_free_folio(mapping, folio);
}

void delete_from_page_cache_batch(struct address_space *mapping, struct folio_batch *fbatch)
{
    if (!folio_batch_count(fbatch))
        return;

    spin_lock(&mapping->host->i_lock);
    xa_lock_irq(&mapping->i_pages);
    for (unsigned int i = 0; i < folio_batch_count(fbatch); i++) {
        struct folio *folio = fbatch->folios[i];
        filemap_unaccount_folio(mapping, folio);
    }
    for (unsigned int i = 0; i < folio_batch_count(fbatch); i++) {
        struct folio *folio = fbatch->folios[i];
        WARN_ON_ONCE(!folio_test_locked(folio));
        page_cache_delete(mapping, folio, nullptr);
    }
    xa_unlock_irq(&mapping->i_pages);
    spin_unlock(&mapping->host->i_lock);

    for (unsigned int i = 0; i < folio_batch_count(fbatch); i++)
        filemap_free_folio(mapping, fbatch->folios[i]);
}

void replace_page_cache_folio(struct folio *old, struct folio *n)
{
    struct address_space *mapping = old->mapping;
    void (*free_folio)(struct folio *) = mapping->a_ops ? mapping->a_ops->free_folio : nullptr;
    pgoff_t offset = old->index;
    XA_STATE(xas, &mapping->i_pages, offset);

    folio_get(n);
    n->mapping = mapping;
    n->index = offset;

    xas_lock_irq(&xas);
    xas_store(&xas, n);
    old->mapping = nullptr;
    __mod_node_page_state(folio_pgdat(old), NR_FILE_PAGES, -folio_nr_pages(old));
    __mod_node_page_state(folio_pgdat(n), NR_FILE_PAGES, folio_nr_pages(n));
    if (PageSwapBacked(&old->page))
        __mod_node_page_state(folio_pgdat(old), NR_SHMEM, -folio_nr_pages(old));
    if (PageSwapBacked(&n->page))
        __mod_node_page_state(folio_pgdat(n), NR_SHMEM, folio_nr_pages(n));
    xas_unlock_irq(&xas);
    if (free_folio)
        free_folio(old);
    folio_put(old);
}

bool filemap_release_folio(struct folio *folio, gfp_t gfp)
{
    struct address_space *mapping = folio->mapping;

    BUG_ON(!folio_test_locked(folio));
    if (!folio_has_private(folio) && !(mapping && test_bit(AS_RELEASE_ALWAYS, &mapping->flags)))
        return true;
    if (PageWriteback(&folio->page))
        return false;
    if (mapping && mapping->a_ops && mapping->a_ops->release_folio)
        return mapping->a_ops->release_folio(folio, gfp);
    // No buffer heads exist: a folio with private data and no operation
    // to release it cannot be dropped.
    return false;
}

// ---------------------------------------------------------------------------
// Lookups.

// One entry under RCU: a folio with a reference, or a value entry.
static void *filemap_get_entry_rcu(struct xa_state *xas)
{
    void *folio;
repeat:
    xas_reset(xas);
    folio = xas_load(xas);
    if (xas_retry(xas, folio))
        goto repeat;
    if (!folio || xa_is_value(folio))
        return folio;
    if (!folio_try_get((struct folio *)folio))
        goto repeat;
    if (unlikely(folio != xas_reload(xas))) {
        folio_put((struct folio *)folio);
        goto repeat;
    }
    return folio;
}

void *filemap_get_entry(struct address_space *mapping, pgoff_t index)
{
    XA_STATE(xas, &mapping->i_pages, index);
    rcu_read_lock();
    void *entry = filemap_get_entry_rcu(&xas);
    rcu_read_unlock();
    return entry;
}

// Consecutive folios from index up to max, each with a reference; stops
// at a hole or value entry and after a folio the reader must deal with
// first (not up to date, or the readahead mark).
void filemap_get_read_batch(struct address_space *mapping, pgoff_t index, pgoff_t max,
                            struct folio_batch *fbatch)
{
    XA_STATE(xas, &mapping->i_pages, index);
    void *entry;

    // One descent, then a step to the next slot per folio: consecutive
    // folios mostly share a leaf node.
    rcu_read_lock();
    for (entry = xas_load(&xas); entry; entry = xas_next(&xas)) {
        if (xas_retry(&xas, entry))
            continue;
        if (xas.xa_index > max || xa_is_value(entry) || xa_is_sibling(entry))
            break;
        auto *folio = (struct folio *)entry;
        if (!folio_try_get(folio))
            goto retry;
        if (unlikely(entry != xas_reload(&xas))) {
            folio_put(folio);
            goto retry;
        }
        if (!folio_batch_add(fbatch, folio))
            break;
        if (!PageUptodate(&folio->page) || folio_test_readahead(folio))
            break;
        // Past the folio's last page; the step lands on the next one.
        xas_advance(&xas, folio_next_index(folio) - 1);
        continue;
retry:
        xas_reset(&xas);
    }
    rcu_read_unlock();
}

struct folio *__filemap_get_folio(struct address_space *mapping, pgoff_t index, fgf_t fgp_flags, gfp_t gfp)
{
    struct folio *folio;

repeat:
    folio = (struct folio *)filemap_get_entry(mapping, index);
    if (xa_is_value(folio))
        folio = nullptr;
    if (!folio)
        goto no_page;

    if (fgp_flags & FGF_LOCK) {
        if (fgp_flags & FGF_NOWAIT) {
            if (!folio_trylock(folio)) {
                folio_put(folio);
                return (struct folio *)ERR_PTR(-EAGAIN);
            }
        } else {
            folio_lock(folio);
        }
        // Truncated while we slept.
        if (unlikely(folio->mapping != mapping)) {
            folio_unlock(folio);
            folio_put(folio);
            goto repeat;
        }
    }
    if (fgp_flags & FGF_ACCESSED)
        folio_mark_accessed(folio);
    if (fgp_flags & FGF_STABLE)
        folio_wait_stable(folio);
    return folio;

no_page:
    if (!(fgp_flags & FGF_CREATE))
        return (struct folio *)ERR_PTR(-ENOENT);

    if ((fgp_flags & FGF_WRITE) && mapping_can_writeback(mapping))
        gfp |= __GFP_WRITE;
    if (fgp_flags & FGF_NOFS)
        gfp &= ~__GFP_FS;
    if (fgp_flags & FGF_NOWAIT) {
        gfp &= ~GFP_KERNEL;
        gfp |= GFP_NOWAIT | __GFP_NOWARN;
    }
    if (WARN_ON_ONCE(!(fgp_flags & (FGF_LOCK | FGF_FOR_MMAP))))
        fgp_flags |= FGF_LOCK;

    folio = filemap_alloc_folio(gfp, 0);
    if (!folio)
        return (struct folio *)ERR_PTR(-ENOMEM);
    if (fgp_flags & FGF_ACCESSED)
        SetPageReferenced(&folio->page);

    {
        int err = filemap_add_folio(mapping, folio, index, gfp);
        if (unlikely(err)) {
            folio_put(folio);
            if (err == -EEXIST)
                goto repeat;
            return (struct folio *)ERR_PTR(err);
        }
    }
    // The fault path locks the folio itself.
    if (fgp_flags & FGF_FOR_MMAP)
        folio_unlock(folio);
    return folio;
}

struct folio *filemap_alloc_folio(gfp_t gfp, unsigned int order)
{
    struct page *page = alloc_pages(gfp, order);
    return page ? page_folio(page) : nullptr;
}

// The next present entry at or after xas's index, up to max, with a
// reference for a folio.
static void *find_get_entry(struct xa_state *xas, pgoff_t max, xa_mark_t mark)
{
    void *folio;
retry:
    if (mark == XA_PRESENT)
        folio = xas_find(xas, max);
    else
        folio = xas_find_marked(xas, max, mark);
    if (xas_retry(xas, folio))
        goto retry;
    // A shadow entry of a recently evicted folio, or a swap entry: no
    // reference to take.
    if (!folio || xa_is_value(folio))
        return folio;
    if (!folio_try_get((struct folio *)folio))
        goto reset;
    if (unlikely(folio != xas_reload(xas))) {
        folio_put((struct folio *)folio);
        goto reset;
    }
    return folio;
reset:
    xas_reset(xas);
    goto retry;
}

static inline unsigned long entry_nr_pages(void *entry)
{
    return xa_is_value(entry) ? 1 : (unsigned long)folio_nr_pages((struct folio *)entry);
}

unsigned find_get_entries(struct address_space *mapping, pgoff_t *start, pgoff_t end, struct folio_batch *fbatch,
                          pgoff_t *indices)
{
    XA_STATE(xas, &mapping->i_pages, *start);
    void *folio;
    unsigned nr;

    rcu_read_lock();
    while ((folio = find_get_entry(&xas, end, XA_PRESENT)) != nullptr) {
        indices[fbatch->nr] = xas.xa_index;
        if (!folio_batch_add(fbatch, (struct folio *)folio))
            break;
    }
    rcu_read_unlock();

    nr = folio_batch_count(fbatch);
    if (nr) {
        void *last = fbatch->folios[nr - 1];
        *start = indices[nr - 1] + entry_nr_pages(last);
    }
    return nr;
}

unsigned find_lock_entries(struct address_space *mapping, pgoff_t *start, pgoff_t end, struct folio_batch *fbatch,
                           pgoff_t *indices)
{
    XA_STATE(xas, &mapping->i_pages, *start);
    void *entry;
    unsigned nr;

    rcu_read_lock();
    while ((entry = find_get_entry(&xas, end, XA_PRESENT)) != nullptr) {
        if (!xa_is_value(entry)) {
            auto *folio = (struct folio *)entry;
            // Only folios wholly inside the range, free now, of this mapping.
            if (folio->index < *start)
                goto put;
            if (folio->index + folio_nr_pages(folio) - 1 > end)
                goto put;
            if (!folio_trylock(folio))
                goto put;
            if (folio->mapping != mapping || PageWriteback(&folio->page))
                goto unlock;
        }
        indices[fbatch->nr] = xas.xa_index;
        if (!folio_batch_add(fbatch, (struct folio *)entry))
            break;
        continue;
unlock:
        folio_unlock((struct folio *)entry);
put:
        folio_put((struct folio *)entry);
    }
    rcu_read_unlock();

    nr = folio_batch_count(fbatch);
    if (nr) {
        void *last = fbatch->folios[nr - 1];
        *start = indices[nr - 1] + entry_nr_pages(last);
    }
    return nr;
}

static unsigned filemap_get_folios_marked(struct address_space *mapping, pgoff_t *start, pgoff_t end,
                                          xa_mark_t mark, struct folio_batch *fbatch)
{
    XA_STATE(xas, &mapping->i_pages, *start);
    void *folio;

    rcu_read_lock();
    while ((folio = find_get_entry(&xas, end, mark)) != nullptr) {
        // A shadow can be seen briefly with a tag: the walk is lock-free.
        if (xa_is_value(folio))
            continue;
        if (!folio_batch_add(fbatch, (struct folio *)folio)) {
            auto *f = (struct folio *)folio;
            *start = f->index + folio_nr_pages(f);
            goto out;
        }
    }
    // Out of entries: past end, without wrapping to 0.
    if (end == (pgoff_t)-1)
        *start = (pgoff_t)-1;
    else
        *start = end + 1;
out:
    rcu_read_unlock();
    return folio_batch_count(fbatch);
}

unsigned filemap_get_folios(struct address_space *mapping, pgoff_t *start, pgoff_t end,
                            struct folio_batch *fbatch)
{
    return filemap_get_folios_marked(mapping, start, end, XA_PRESENT, fbatch);
}

unsigned filemap_get_folios_tag(struct address_space *mapping, pgoff_t *start, pgoff_t end, xa_mark_t tag,
                                struct folio_batch *fbatch)
{
    return filemap_get_folios_marked(mapping, start, end, tag, fbatch);
}

unsigned filemap_get_folios_contig(struct address_space *mapping, pgoff_t *start, pgoff_t end,
                                   struct folio_batch *fbatch)
{
    XA_STATE(xas, &mapping->i_pages, *start);
    void *entry;

    rcu_read_lock();
    for (entry = xas_load(&xas); entry && xas.xa_index <= end; entry = xas_next(&xas)) {
        if (xas_retry(&xas, entry))
            continue;
        // A hole or value entry ends the run.
        if (xa_is_value(entry))
            break;
        if (xa_is_sibling(entry))
            continue;
        auto *folio = (struct folio *)entry;
        if (!folio_try_get(folio))
            goto retry;
        if (unlikely(entry != xas_reload(&xas))) {
            folio_put(folio);
            goto retry;
        }
        if (!folio_batch_add(fbatch, folio)) {
            *start = folio->index + folio_nr_pages(folio);
            goto out;
        }
        continue;
retry:
        xas_reset(&xas);
    }
    {
        unsigned nr = folio_batch_count(fbatch);
        if (nr) {
            struct folio *folio = fbatch->folios[nr - 1];
            *start = folio->index + folio_nr_pages(folio);
        }
    }
out:
    rcu_read_unlock();
    return folio_batch_count(fbatch);
}

pgoff_t page_cache_next_miss(struct address_space *mapping, pgoff_t index, unsigned long max_scan)
{
    XA_STATE(xas, &mapping->i_pages, index);

    for (unsigned long i = 0; i < max_scan; i++) {
        pgoff_t at = index + (pgoff_t)i;
        if (i && at == 0)
            return 0; // wrapped
        xas_set(&xas, at);
        void *entry = xas_load(&xas);
        if (!entry || xa_is_value(entry))
            return at;
    }
    return index + (pgoff_t)max_scan;
}

pgoff_t page_cache_prev_miss(struct address_space *mapping, pgoff_t index, unsigned long max_scan)
{
    XA_STATE(xas, &mapping->i_pages, index);

    for (unsigned long i = 0; i < max_scan; i++) {
        pgoff_t at = index - (pgoff_t)i;
        if (i && at == (pgoff_t)-1)
            return (pgoff_t)-1; // passed below index 0
        xas_set(&xas, at);
        void *entry = xas_load(&xas);
        if (!entry || xa_is_value(entry))
            return at;
    }
    return index - (pgoff_t)max_scan;
}

bool filemap_range_has_page(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
    struct folio *folio;
    XA_STATE(xas, &mapping->i_pages, (pgoff_t)(start_byte >> PAGE_SHIFT));
    pgoff_t max = (pgoff_t)(end_byte >> PAGE_SHIFT);

    if (end_byte < start_byte)
        return false;
    rcu_read_lock();
    for (;;) {
        folio = (struct folio *)xas_find(&xas, max);
        if (xas_retry(&xas, folio))
            continue;
        // Shadow entries do not count.
        if (xa_is_value(folio))
            continue;
        break;
    }
    rcu_read_unlock();
    return folio != nullptr;
}

bool filemap_range_has_writeback(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
    XA_STATE(xas, &mapping->i_pages, (pgoff_t)(start_byte >> PAGE_SHIFT));
    pgoff_t max = (pgoff_t)(end_byte >> PAGE_SHIFT);
    void *entry;

    if (end_byte < start_byte)
        return false;
    rcu_read_lock();
    xas_for_each(&xas, entry, max) {
        if (xas_retry(&xas, entry))
            continue;
        if (xa_is_value(entry))
            continue;
        auto *folio = (struct folio *)entry;
        if (PageDirty(&folio->page) || folio_test_locked(folio) || PageWriteback(&folio->page))
            break;
    }
    rcu_read_unlock();
    return entry != nullptr;
}

// ---------------------------------------------------------------------------
// Reading a folio on behalf of the kernel.

int filemap_read_folio(struct file *file, filler_t filler, struct folio *folio)
{
    ClearPageError(&folio->page);
    int error = filler(file, folio);
    if (error)
        return error;
    error = folio_wait_locked_killable(folio);
    if (error)
        return error;
    if (PageUptodate(&folio->page))
        return 0;
    if (file)
        shrink_readahead_size_eio(&file->f_ra);
    return -EIO;
}

static struct folio *do_read_cache_folio(struct address_space *mapping, pgoff_t index, filler_t filler,
                                         struct file *file, gfp_t gfp)
{
    struct folio *folio;
    int err;

    if (!filler)
        filler = mapping->a_ops->read_folio;
repeat:
    folio = filemap_get_folio(mapping, index);
    if (IS_ERR(folio)) {
        folio = filemap_alloc_folio(gfp, 0);
        if (!folio)
            return (struct folio *)ERR_PTR(-ENOMEM);
        err = filemap_add_folio(mapping, folio, index, gfp);
        if (unlikely(err)) {
            folio_put(folio);
            if (err == -EEXIST)
                goto repeat;
            return (struct folio *)ERR_PTR(err);
        }
        goto filler;
    }
    if (PageUptodate(&folio->page))
        goto out;

    if (!folio_trylock(folio)) {
        folio_put_wait_locked(folio, TASK_UNINTERRUPTIBLE);
        goto repeat;
    }
    if (!folio->mapping) {
        folio_unlock(folio);
        folio_put(folio);
        goto repeat;
    }
    if (PageUptodate(&folio->page)) {
        folio_unlock(folio);
        goto out;
    }

filler:
    err = filemap_read_folio(file, filler, folio);
    if (err) {
        folio_put(folio);
        if (err == AOP_TRUNCATED_PAGE)
            goto repeat;
        return (struct folio *)ERR_PTR(err);
    }
out:
    folio_mark_accessed(folio);
    return folio;
}

struct folio *read_cache_folio(struct address_space *mapping, pgoff_t index, filler_t filler, struct file *file)
{
    return do_read_cache_folio(mapping, index, filler, file, mapping->gfp_mask);
}

struct folio *mapping_read_folio_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp)
{
    return do_read_cache_folio(mapping, index, nullptr, nullptr, gfp);
}

// ---------------------------------------------------------------------------
// Batches.

void folio_batch_release(struct folio_batch *fbatch)
{
    if (folio_batch_count(fbatch))
        __folio_batch_release(fbatch);
}

void folio_batch_remove_exceptionals(struct folio_batch *fbatch)
{
    unsigned int i, j;
    for (i = 0, j = 0; i < folio_batch_count(fbatch); i++) {
        struct folio *folio = fbatch->folios[i];
        if (!xa_is_value(folio))
            fbatch->folios[j++] = folio;
    }
    fbatch->nr = (unsigned char)j;
}

void address_space_init_once(struct address_space *mapping)
{
    memset(mapping, 0, sizeof(*mapping));
    xa_init_flags(&mapping->i_pages, XA_FLAGS_LOCK_IRQ | XA_FLAGS_ACCOUNT);
    init_rwsem(&mapping->i_mmap_rwsem);
    init_rwsem(&mapping->invalidate_lock);
    spin_lock_init(&mapping->i_private_lock);
    INIT_LIST_HEAD(&mapping->i_private_list);
    mapping->i_mmap = RB_ROOT_CACHED;
    mapping->gfp_mask = GFP_HIGHUSER_MOVABLE;
}
