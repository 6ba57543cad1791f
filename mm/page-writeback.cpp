// Dirty state of page-cache folios.
#include <norix/mm.h>
#include <norix/fs.h>

// Mark the folio dirty; true if it was clean.
bool folio_mark_dirty(struct folio *folio)
{
    if (PageDirty(&folio->page))
        return false;
    SetPageDirty(&folio->page);
    return true;
}
