#pragma once
// A small batch of folios: lookups fill it, callers take locks and drop
// references in bulk.
#include <norix/types.h>

struct folio;

#define PAGEVEC_SIZE 15

struct folio_batch {
    unsigned char nr;
    bool percpu_pvec_drained;
    struct folio *folios[PAGEVEC_SIZE];
};

static inline void folio_batch_init(struct folio_batch *fbatch)
{
    fbatch->nr = 0;
    fbatch->percpu_pvec_drained = false;
}
static inline void folio_batch_reinit(struct folio_batch *fbatch) { fbatch->nr = 0; }
static inline unsigned int folio_batch_count(const struct folio_batch *fbatch) { return fbatch->nr; }
static inline unsigned int folio_batch_space(const struct folio_batch *fbatch) { return PAGEVEC_SIZE - fbatch->nr; }
// Add a folio; returns the room left (0: the batch is full).
static inline unsigned folio_batch_add(struct folio_batch *fbatch, struct folio *folio)
{
    fbatch->folios[fbatch->nr++] = folio;
    return folio_batch_space(fbatch);
}
// Drop the batch's references.
void folio_batch_release(struct folio_batch *fbatch);
// Keep only the folios (drop the value entries) of a batch from a lookup.
void folio_batch_remove_exceptionals(struct folio_batch *fbatch);
