// Per-CPU batches of folios on their way to the LRU lists.
#include <norix/mm.h>
#include "vma_internal.h"

// Nothing is batched until folios are added to the LRU lists.
void lru_add_drain(void) {}

// Nothing is on the LRU lists until they exist.
void folio_add_lru_vma(struct folio *folio, struct vm_area_struct *vma) {}
void folio_add_lru(struct folio *folio) {}
void folio_rotate_reclaimable(struct folio *folio) {}
void folio_mark_accessed(struct folio *folio) { SetPageReferenced(&folio->page); }
void deactivate_file_folio(struct folio *folio) {}
