// Taking a folio nobody else uses out of its mapping.
#include <norix/pagemap.h>

static inline bool folio_ref_freeze(struct folio *folio, int count)
{
    return atomic_cmpxchg(&folio->page._refcount, count, 0) == count;
}
static inline void folio_ref_unfreeze(struct folio *folio, int count)
{
    atomic_set_release(&folio->page._refcount, count);
}

// Remove a locked folio held by the caller and the cache alone; returns
// its page count, or 0 if anyone else holds it or it was dirtied. No
// shadow entry is left.
long remove_mapping(struct address_space *mapping, struct folio *folio)
{
    long nr = folio_nr_pages(folio);
    int refcount = 1 + (int)nr; // the caller's and the cache's

    spin_lock(&mapping->host->i_lock);
    xa_lock_irq(&mapping->i_pages);
    if (!folio_ref_freeze(folio, refcount))
        goto cannot_free;
    if (unlikely(PageDirty(&folio->page))) {
        folio_ref_unfreeze(folio, refcount);
        goto cannot_free;
    }
    __filemap_remove_folio(folio, nullptr);
    xa_unlock_irq(&mapping->i_pages);
    spin_unlock(&mapping->host->i_lock);
    if (mapping->a_ops && mapping->a_ops->free_folio)
        mapping->a_ops->free_folio(folio);
    // The caller keeps its reference; the cache's are gone.
    folio_ref_unfreeze(folio, 1);
    return nr;

cannot_free:
    xa_unlock_irq(&mapping->i_pages);
    spin_unlock(&mapping->host->i_lock);
    return 0;
}
