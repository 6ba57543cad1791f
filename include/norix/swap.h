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

// Swap entries: area type in bits 26-30, slot offset in bits 0-25; values
// from 0x70000000 up name migration entries and markers, not swap.
typedef struct {
    unsigned long val;
} swp_entry_t;

#define SWP_TYPE_SHIFT 26
#define SWP_OFFSET_MASK ((1UL << SWP_TYPE_SHIFT) - 1)
#define MAX_SWAPFILES_SHIFT 5
// A page-cache value whose swap read failed: type 31, offset bit 1.
#define SWP_ERROR_MARKER_TYPE 31

static inline swp_entry_t swp_entry(unsigned long type, unsigned long offset)
{
    return swp_entry_t{(type << SWP_TYPE_SHIFT) | (offset & SWP_OFFSET_MASK)};
}
static inline unsigned swp_type(swp_entry_t entry) { return (unsigned)(entry.val >> SWP_TYPE_SHIFT); }
static inline unsigned long swp_offset(swp_entry_t entry) { return entry.val & SWP_OFFSET_MASK; }
// tmpfs keeps swap entries in its page cache as values (entry << 1 | 1).
static inline swp_entry_t radix_to_swp_entry(void *arg) { return swp_entry_t{(unsigned long)arg >> 1}; }
static inline void *swp_to_radix_entry(swp_entry_t entry) { return (void *)((entry.val << 1) | 1); }

// Pages of swap space in all areas; none until an area is switched on.
extern long total_swap_pages;
extern atomic_long_t nr_swap_pages;
static inline long get_nr_swap_pages(void) { return atomic_long_read(&nr_swap_pages); }
void free_swap_and_cache(swp_entry_t entry);
// Give an anonymous folio a swap slot and a place in the swap cache.
bool add_to_swap(struct folio *folio);

// Reclaim.
struct scan_control;
struct mem_cgroup;
struct pglist_data;
extern int vm_swappiness;
extern unsigned long vm_total_pages;
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *mask);
void wakeup_kswapd(struct zone *zone, gfp_t gfp_mask, int order, enum zone_type highest_zoneidx);
int kswapd_run(int nid);
unsigned long reclaim_pages(struct list_head *folio_list);
bool folio_isolate_lru(struct folio *folio);
void folio_putback_lru(struct folio *folio);
void check_move_unevictable_folios(struct folio_batch *fbatch);
bool folio_evictable(struct folio *folio);
// A folio gains or loses a mapping in a locked area: it is counted mlocked
// and kept on the unevictable list while any such mapping holds it.
void mlock_folio(struct folio *folio);
void munlock_folio(struct folio *folio);
// A new folio of a locked area, not yet on any list.
void mlock_new_folio(struct folio *folio);

// Working-set detection.
void *workingset_eviction(struct folio *folio, struct mem_cgroup *target_memcg);
void workingset_refault(struct folio *folio, void *shadow);
bool workingset_test_recent(void *shadow, bool file, bool *workingset);
void workingset_activation(struct folio *folio);
