// Dirty state of page-cache folios.
#include <norix/mm.h>
#include <norix/fs.h>
#include <norix/pagemap.h>
#include <norix/writeback.h>

// Mark the folio dirty, through the file system for a page-cache folio;
// true if it was clean.
bool folio_mark_dirty(struct folio *folio)
{
    struct address_space *mapping = folio_raw_mapping(folio);
    if (mapping && !folio_test_anon(folio)) {
        if (mapping->a_ops && mapping->a_ops->dirty_folio)
            return mapping->a_ops->dirty_folio(mapping, folio);
        return filemap_dirty_folio(mapping, folio);
    }
    if (PageDirty(&folio->page))
        return false;
    SetPageDirty(&folio->page);
    return true;
}

// No mapping has a device that writes back yet: writers are never paced.
void balance_dirty_pages_ratelimited(struct address_space *mapping) {}

// Clear the writeback mark; false if it was not set.
bool __folio_end_writeback(struct folio *folio)
{
    struct address_space *mapping = folio_raw_mapping(folio);
    bool was = __atomic_fetch_and(&folio->page.flags, ~(1UL << PG_writeback), __ATOMIC_RELEASE) &
               (1UL << PG_writeback);
    if (mapping && !folio_test_anon(folio)) {
        unsigned long flags;
        xa_lock_irqsave(&mapping->i_pages, flags);
        __xa_clear_mark(&mapping->i_pages, folio->index, PAGECACHE_TAG_WRITEBACK);
        xa_unlock_irqrestore(&mapping->i_pages, flags);
    }
    return was;
}

// Undo the dirty accounting of a folio leaving the cache dirty; nothing is
// accounted until mappings have devices that write back.
void folio_account_cleaned(struct folio *folio) {}

// Wait for writeback to end when the device needs pages stable during it.
void folio_wait_stable(struct folio *folio)
{
    struct address_space *mapping = folio_raw_mapping(folio);
    if (mapping && test_bit(AS_STABLE_WRITES, &mapping->flags))
        folio_wait_writeback(folio);
}
