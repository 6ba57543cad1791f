#pragma once
// Memory counters: per-zone and per-node page counts kept as per-CPU
// differentials folded past a threshold, and per-CPU event counts.
#include <norix/mmzone.h>
#include <norix/percpu.h>

enum vm_event_item {
    PGPGIN, PGPGOUT, PSWPIN, PSWPOUT,
    PGALLOC_NORMAL, PGALLOC_HIGH, PGALLOC_MOVABLE,
    ALLOCSTALL_NORMAL, ALLOCSTALL_HIGH, ALLOCSTALL_MOVABLE,
    PGSCAN_SKIP_NORMAL, PGSCAN_SKIP_HIGH, PGSCAN_SKIP_MOVABLE,
    PGFREE, PGACTIVATE, PGDEACTIVATE, PGLAZYFREE,
    PGFAULT, PGMAJFAULT, PGLAZYFREED, PGREFILL, PGREUSE,
    PGSTEAL_KSWAPD, PGSTEAL_DIRECT, PGSTEAL_KHUGEPAGED,
    PGDEMOTE_KSWAPD, PGDEMOTE_DIRECT, PGDEMOTE_KHUGEPAGED,
    PGSCAN_KSWAPD, PGSCAN_DIRECT, PGSCAN_KHUGEPAGED, PGSCAN_DIRECT_THROTTLE,
    PGSCAN_ANON, PGSCAN_FILE, PGSTEAL_ANON, PGSTEAL_FILE,
    PGINODESTEAL, SLABS_SCANNED, KSWAPD_INODESTEAL,
    KSWAPD_LOW_WMARK_HIT_QUICKLY, KSWAPD_HIGH_WMARK_HIT_QUICKLY, PAGEOUTRUN,
    PGROTATED, DROP_PAGECACHE, DROP_SLAB, OOM_KILL,
    PGMIGRATE_SUCCESS, PGMIGRATE_FAIL,
    THP_MIGRATION_SUCCESS, THP_MIGRATION_FAIL, THP_MIGRATION_SPLIT,
    COMPACTMIGRATE_SCANNED, COMPACTFREE_SCANNED, COMPACTISOLATED,
    COMPACTSTALL, COMPACTFAIL, COMPACTSUCCESS,
    KCOMPACTD_WAKE, KCOMPACTD_MIGRATE_SCANNED, KCOMPACTD_FREE_SCANNED,
    CMA_ALLOC_SUCCESS, CMA_ALLOC_FAIL,
    UNEVICTABLE_PGCULLED, UNEVICTABLE_PGSCANNED, UNEVICTABLE_PGRESCUED,
    UNEVICTABLE_PGMLOCKED, UNEVICTABLE_PGMUNLOCKED, UNEVICTABLE_PGCLEARED,
    UNEVICTABLE_PGSTRANDED,
    SWAP_RA, SWAP_RA_HIT,
    NR_VM_EVENT_ITEMS
};
static_assert(NR_VM_EVENT_ITEMS == 71);

struct vm_event_state {
    unsigned long event[NR_VM_EVENT_ITEMS];
};
DECLARE_PER_CPU(struct vm_event_state, vm_event_states);

static inline void __count_vm_event(enum vm_event_item item) { raw_cpu_ptr(&vm_event_states)->event[item]++; }
static inline void count_vm_event(enum vm_event_item item) { this_cpu_inc(vm_event_states.event[item]); }
static inline void __count_vm_events(enum vm_event_item item, long delta)
{
    raw_cpu_ptr(&vm_event_states)->event[item] += delta;
}
static inline void count_vm_events(enum vm_event_item item, long delta)
{
    this_cpu_add(vm_event_states.event[item], delta);
}
#define __count_zid_vm_events(item, zid, delta) __count_vm_events((enum vm_event_item)((int)item##_NORMAL + (int)(zid)), delta)

void all_vm_events(unsigned long *ret);
void vm_events_fold_cpu(int cpu);

extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
extern const char *const vmstat_text[];
extern int sysctl_stat_interval;

static inline unsigned long global_zone_page_state(enum zone_stat_item item)
{
    long x = atomic_long_read(&vm_zone_stat[item]);
    return x < 0 ? 0 : x;
}
static inline unsigned long global_node_page_state_pages(enum node_stat_item item)
{
    long x = atomic_long_read(&vm_node_stat[item]);
    return x < 0 ? 0 : x;
}
static inline unsigned long global_node_page_state(enum node_stat_item item)
{
    return global_node_page_state_pages(item);
}
static inline unsigned long zone_page_state(struct zone *zone, enum zone_stat_item item)
{
    long x = atomic_long_read(&zone->vm_stat[item]);
    return x < 0 ? 0 : x;
}
static inline unsigned long node_page_state_pages(struct pglist_data *pgdat, enum node_stat_item item)
{
    long x = atomic_long_read(&pgdat->vm_stat[item]);
    return x < 0 ? 0 : x;
}
unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item);
unsigned long node_page_state_snapshot(struct pglist_data *pgdat, enum node_stat_item item);
static inline bool vmstat_item_in_bytes(int idx) { return idx == NR_SLAB_RECLAIMABLE_B || idx == NR_SLAB_UNRECLAIMABLE_B; }

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void __inc_zone_state(struct zone *zone, enum zone_stat_item item);
void __dec_zone_state(struct zone *zone, enum zone_stat_item item);
void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __inc_zone_page_state(struct page *page, enum zone_stat_item item);
void __dec_zone_page_state(struct page *page, enum zone_stat_item item);
void __inc_node_page_state(struct page *page, enum node_stat_item item);
void __dec_node_page_state(struct page *page, enum node_stat_item item);
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);
void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void inc_node_page_state(struct page *page, enum node_stat_item item);
void dec_node_page_state(struct page *page, enum node_stat_item item);
static inline void __mod_zone_freepage_state(struct zone *zone, int nr_pages, int migratetype)
{
    __mod_zone_page_state(zone, NR_FREE_PAGES, nr_pages);
    if (is_migrate_cma(migratetype))
        __mod_zone_page_state(zone, NR_FREE_CMA_PAGES, nr_pages);
}

int refresh_cpu_vm_stats(bool do_pagesets);
void refresh_zone_stat_thresholds(void);
int calculate_normal_threshold(struct zone *zone);
int calculate_pressure_threshold(struct zone *zone);
void set_pgdat_percpu_threshold(pg_data_t *pgdat, int (*calculate)(struct zone *));
void cpu_vm_stats_fold(int cpu);
void drain_zonestat(struct zone *zone, struct per_cpu_zonestat *pzstats);
bool need_update(int cpu);
int fragmentation_index(struct zone *zone, unsigned int order);
int unusable_free_index(struct zone *zone, unsigned int order);
int extfrag_for_order(struct zone *zone, unsigned int order);
