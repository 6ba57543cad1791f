#pragma once
// The LRU lists and the per-CPU folio batches in front of them.
#include <norix/mm.h>

struct folio_batch;
struct lruvec;

extern int page_cluster;

enum lru_list folio_lru_list(struct folio *folio);
void lruvec_add_folio(struct lruvec *lruvec, struct folio *folio);
void lruvec_add_folio_tail(struct lruvec *lruvec, struct folio *folio);
void lruvec_del_folio(struct lruvec *lruvec, struct folio *folio);
void folio_activate(struct folio *folio);
void folio_deactivate(struct folio *folio);
void folio_mark_lazyfree(struct folio *folio);
void lru_add_drain_cpu(int cpu);
void lru_add_drain(void);
void lru_add_drain_all(void);
void lru_cache_disable(void);
void lru_cache_enable(void);
void release_pages(struct folio **folios, int nr);
void __folio_batch_release(struct folio_batch *fbatch);
void put_pages_list(struct list_head *pages);
void lru_note_cost(struct lruvec *lruvec, bool file, unsigned int nr_io, unsigned int nr_rotated);
void swap_setup(void);
