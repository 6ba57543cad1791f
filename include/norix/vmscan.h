#pragma once
// Page reclaim: what a reclaimer asks for and what it found.
#include <norix/types.h>
#include <norix/gfp_types.h>
#include <norix/list.h>

struct mem_cgroup;
struct lruvec;
struct pglist_data;
struct folio;
struct address_space;

// Pages freed outside the LRU lists (slab) while a reclaimer runs.
struct reclaim_state {
    unsigned long reclaimed;
};

struct scan_control {
    unsigned long nr_to_reclaim;
    void *nodemask;
    struct mem_cgroup *target_mem_cgroup;
    unsigned long anon_cost;
    unsigned long file_cost;
    unsigned int may_deactivate : 2; // 1: active anon, 2: active file
    unsigned int force_deactivate : 1;
    unsigned int skipped_deactivate : 1;
    unsigned int may_writepage : 1;
    unsigned int may_unmap : 1;
    unsigned int may_swap : 1;
    unsigned int proactive : 1;
    unsigned int memcg_low_reclaim : 1;
    unsigned int memcg_low_skipped : 1;
    unsigned int hibernation_mode : 1;
    unsigned int compaction_ready : 1;
    unsigned int cache_trim_mode : 1;
    unsigned int file_is_tiny : 1;
    unsigned int no_demotion : 1;
    s8 order;
    s8 priority;
    s8 reclaim_idx;
    gfp_t gfp_mask;
    unsigned long nr_scanned;
    unsigned long nr_reclaimed;
    struct {
        unsigned int dirty;
        unsigned int unqueued_dirty;
        unsigned int congested;
        unsigned int writeback;
        unsigned int immediate;
        unsigned int file_taken;
        unsigned int taken;
    } nr;
    struct reclaim_state reclaim_state;
};

#define DEACTIVATE_ANON 1
#define DEACTIVATE_FILE 2
#define DEF_PRIORITY 12
#define SWAP_CLUSTER_MAX 32UL
// Fruitless kswapd runs after which a node is hopeless.
#define MAX_RECLAIM_RETRIES 16

enum scan_balance { SCAN_EQUAL, SCAN_FRACT, SCAN_ANON, SCAN_FILE };

struct reclaim_stat {
    unsigned int nr_dirty;
    unsigned int nr_unqueued_dirty;
    unsigned int nr_congested;
    unsigned int nr_writeback;
    unsigned int nr_immediate;
    unsigned int nr_pageout;
    unsigned int nr_activate[2];
    unsigned int nr_ref_keep;
    unsigned int nr_unmap_fail;
    unsigned int nr_lazyfree_fail;
};

enum folio_references { FOLIOREF_RECLAIM, FOLIOREF_RECLAIM_CLEAN, FOLIOREF_KEEP, FOLIOREF_ACTIVATE };
typedef enum { PAGE_KEEP, PAGE_ACTIVATE, PAGE_SUCCESS, PAGE_CLEAN } pageout_t;

unsigned long shrink_folio_list(struct list_head *folio_list, struct pglist_data *pgdat, struct scan_control *sc,
                                struct reclaim_stat *stat, bool ignore_references);
int __remove_mapping(struct address_space *mapping, struct folio *folio, bool reclaimed,
                     struct mem_cgroup *target_memcg);
unsigned long reclaim_folio_list(struct list_head *folio_list, struct pglist_data *pgdat);
void shrink_node(struct pglist_data *pgdat, struct scan_control *sc);
void shrink_lruvec(struct lruvec *lruvec, struct scan_control *sc);
void get_scan_count(struct lruvec *lruvec, struct scan_control *sc, unsigned long *nr);
bool inactive_is_low(struct lruvec *lruvec, int inactive_lru);
unsigned long isolate_lru_folios(unsigned long nr_to_scan, struct lruvec *lruvec, struct list_head *dst,
                                 unsigned long *nr_scanned, struct scan_control *sc, int lru);
unsigned int move_folios_to_lru(struct lruvec *lruvec, struct list_head *list);
unsigned long zone_reclaimable_pages(struct zone *zone);
bool pgdat_balanced(struct pglist_data *pgdat, int order, int highest_zoneidx);
bool allow_direct_reclaim(struct pglist_data *pgdat);
bool current_is_kswapd(void);
void snapshot_refaults(struct mem_cgroup *target_memcg, struct pglist_data *pgdat);
extern int vm_swappiness;
