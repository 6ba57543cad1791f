// Memory counters. Updates land in small per-CPU differentials and are
// folded into the zone, node and global counters past a threshold, so that
// the hot paths touch no shared cache line.
#include "internal.h"
#include <norix/string.h>

atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
DEFINE_PER_CPU(struct vm_event_state, vm_event_states);
DEFINE_PER_CPU(struct per_cpu_nodestat, boot_nodestats);
int sysctl_stat_interval = 100;

const char *const vmstat_text[] = {
    "nr_free_pages", "nr_zone_inactive_anon", "nr_zone_active_anon", "nr_zone_inactive_file",
    "nr_zone_active_file", "nr_zone_unevictable", "nr_zone_write_pending", "nr_mlock", "nr_bounce",
    "nr_free_cma",
    "nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file", "nr_unevictable",
    "nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_isolated_anon", "nr_isolated_file",
    "workingset_nodes", "workingset_refault_anon", "workingset_refault_file", "workingset_activate_anon",
    "workingset_activate_file", "workingset_restore_anon", "workingset_restore_file",
    "workingset_nodereclaim", "nr_anon_pages", "nr_mapped", "nr_file_pages", "nr_dirty", "nr_writeback",
    "nr_writeback_temp", "nr_shmem", "nr_shmem_hugepages", "nr_shmem_pmdmapped", "nr_file_hugepages",
    "nr_file_pmdmapped", "nr_anon_transparent_hugepages", "nr_vmscan_write", "nr_vmscan_immediate_reclaim",
    "nr_dirtied", "nr_written", "nr_throttled_written", "nr_kernel_misc_reclaimable",
    "nr_foll_pin_acquired", "nr_foll_pin_released", "nr_kernel_stack", "nr_page_table_pages",
    "nr_sec_page_table_pages", "nr_swapcached",
    "nr_dirty_threshold", "nr_dirty_background_threshold",
    "pgpgin", "pgpgout", "pswpin", "pswpout", "pgalloc_normal", "pgalloc_high", "pgalloc_movable",
    "allocstall_normal", "allocstall_high", "allocstall_movable", "pgskip_normal", "pgskip_high",
    "pgskip_movable", "pgfree", "pgactivate", "pgdeactivate", "pglazyfree", "pgfault", "pgmajfault",
    "pglazyfreed", "pgrefill", "pgreuse", "pgsteal_kswapd", "pgsteal_direct", "pgsteal_khugepaged",
    "pgdemote_kswapd", "pgdemote_direct", "pgdemote_khugepaged", "pgscan_kswapd", "pgscan_direct",
    "pgscan_khugepaged", "pgscan_direct_throttle", "pgscan_anon", "pgscan_file", "pgsteal_anon",
    "pgsteal_file", "pginodesteal", "slabs_scanned", "kswapd_inodesteal", "kswapd_low_wmark_hit_quickly",
    "kswapd_high_wmark_hit_quickly", "pageoutrun", "pgrotated", "drop_pagecache", "drop_slab", "oom_kill",
    "pgmigrate_success", "pgmigrate_fail", "thp_migration_success", "thp_migration_fail",
    "thp_migration_split", "compact_migrate_scanned", "compact_free_scanned", "compact_isolated",
    "compact_stall", "compact_fail", "compact_success", "compact_daemon_wake",
    "compact_daemon_migrate_scanned", "compact_daemon_free_scanned", "cma_alloc_success", "cma_alloc_fail",
    "unevictable_pgs_culled", "unevictable_pgs_scanned", "unevictable_pgs_rescued",
    "unevictable_pgs_mlocked", "unevictable_pgs_munlocked", "unevictable_pgs_cleared",
    "unevictable_pgs_stranded", "swap_ra", "swap_ra_hit",
};
static_assert(ARRAY_SIZE(vmstat_text) == 124);

static inline void zone_page_state_add(long x, struct zone *zone, enum zone_stat_item item)
{
    atomic_long_add(x, &zone->vm_stat[item]);
    atomic_long_add(x, &vm_zone_stat[item]);
}

static inline void node_page_state_add(long x, struct pglist_data *pgdat, enum node_stat_item item)
{
    atomic_long_add(x, &pgdat->vm_stat[item]);
    atomic_long_add(x, &vm_node_stat[item]);
}

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
    struct per_cpu_zonestat *pcp = this_cpu_ptr(zone->per_cpu_zonestats);
    s8 *p = pcp->vm_stat_diff + item;
    long x = delta + *p;
    long t = pcp->stat_threshold;

    if (unlikely(abs(x) > t)) {
        zone_page_state_add(x, zone, item);
        x = 0;
    }
    *p = x;
}

void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
    struct per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
    s8 *p = pcp->vm_node_stat_diff + item;
    long x, t;

    // Slab items are counted in bytes by their callers, kept in pages here.
    if (vmstat_item_in_bytes(item))
        delta >>= PAGE_SHIFT;
    x = delta + *p;
    t = pcp->stat_threshold;
    if (unlikely(abs(x) > t)) {
        node_page_state_add(x, pgdat, item);
        x = 0;
    }
    *p = x;
}

void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
    unsigned long flags;
    local_irq_save(flags);
    __mod_zone_page_state(zone, item, delta);
    local_irq_restore(flags);
}

void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
    unsigned long flags;
    local_irq_save(flags);
    __mod_node_page_state(pgdat, item, delta);
    local_irq_restore(flags);
}

// Increments and decrements overstep by half a threshold when they fold,
// so that a counter moving steadily one way folds half as often.
void __inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
    struct per_cpu_zonestat *pcp = this_cpu_ptr(zone->per_cpu_zonestats);
    s8 *p = pcp->vm_stat_diff + item;
    s8 v = ++(*p), t = pcp->stat_threshold;

    if (unlikely(v > t)) {
        s8 overstep = t >> 1;
        zone_page_state_add(v + overstep, zone, item);
        *p = -overstep;
    }
}

void __dec_zone_state(struct zone *zone, enum zone_stat_item item)
{
    struct per_cpu_zonestat *pcp = this_cpu_ptr(zone->per_cpu_zonestats);
    s8 *p = pcp->vm_stat_diff + item;
    s8 v = --(*p), t = pcp->stat_threshold;

    if (unlikely(v < -t)) {
        s8 overstep = t >> 1;
        zone_page_state_add(v - overstep, zone, item);
        *p = overstep;
    }
}

void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
    struct per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
    s8 *p = pcp->vm_node_stat_diff + item;
    s8 v = ++(*p), t = pcp->stat_threshold;

    if (unlikely(v > t)) {
        s8 overstep = t >> 1;
        node_page_state_add(v + overstep, pgdat, item);
        *p = -overstep;
    }
}

void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
    struct per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
    s8 *p = pcp->vm_node_stat_diff + item;
    s8 v = --(*p), t = pcp->stat_threshold;

    if (unlikely(v < -t)) {
        s8 overstep = t >> 1;
        node_page_state_add(v - overstep, pgdat, item);
        *p = overstep;
    }
}

void __inc_zone_page_state(struct page *page, enum zone_stat_item item) { __inc_zone_state(page_zone(page), item); }
void __dec_zone_page_state(struct page *page, enum zone_stat_item item) { __dec_zone_state(page_zone(page), item); }
void __inc_node_page_state(struct page *page, enum node_stat_item item) { __inc_node_state(page_pgdat(page), item); }
void __dec_node_page_state(struct page *page, enum node_stat_item item) { __dec_node_state(page_pgdat(page), item); }

#define IRQ_WRAP(call)               \
    do {                             \
        unsigned long flags;         \
        local_irq_save(flags);       \
        call;                        \
        local_irq_restore(flags);    \
    } while (0)

void inc_zone_page_state(struct page *page, enum zone_stat_item item) { IRQ_WRAP(__inc_zone_page_state(page, item)); }
void dec_zone_page_state(struct page *page, enum zone_stat_item item) { IRQ_WRAP(__dec_zone_page_state(page, item)); }
void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item) { IRQ_WRAP(__inc_node_state(pgdat, item)); }
void inc_node_page_state(struct page *page, enum node_stat_item item) { IRQ_WRAP(__inc_node_page_state(page, item)); }
void dec_node_page_state(struct page *page, enum node_stat_item item) { IRQ_WRAP(__dec_node_page_state(page, item)); }

unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item)
{
    long x = atomic_long_read(&zone->vm_stat[item]);

    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (mm_cpu_online(cpu))
            x += per_cpu_ptr(zone->per_cpu_zonestats, cpu)->vm_stat_diff[item];
    return x < 0 ? 0 : x;
}

// A node counter with the CPUs' pending deltas: exact, for readers that
// must see a counter drop to 0 (Dirty and Writeback after sync).
unsigned long node_page_state_snapshot(struct pglist_data *pgdat, enum node_stat_item item)
{
    long x = atomic_long_read(&pgdat->vm_stat[item]);

    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (mm_cpu_online(cpu))
            x += per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->vm_node_stat_diff[item];
    return x < 0 ? 0 : x;
}

/* Thresholds */

static inline int fls_ul(unsigned long x) { return x ? BITS_PER_LONG - __builtin_clzl(x) : 0; }

int calculate_normal_threshold(struct zone *zone)
{
    int threshold;
    int mem = zone_managed_pages(zone) >> (27 - PAGE_SHIFT);    // units of 128 MiB

    threshold = 2 * fls_ul(mm_nr_online_cpus()) * (1 + fls_ul(mem));
    return min(125, threshold);
}

int calculate_pressure_threshold(struct zone *zone)
{
    int threshold;
    int watermark_distance;

    // Under pressure the drift of all CPUs together must not cross the
    // distance between the low and min watermarks.
    watermark_distance = low_wmark_pages(zone) - min_wmark_pages(zone);
    threshold = max(1, (int)(watermark_distance / mm_nr_online_cpus()));
    return min(125, threshold);
}

void refresh_zone_stat_thresholds(void)
{
    struct pglist_data *pgdat = &contig_page_data;
    struct zone *zone;
    int threshold;

    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (mm_cpu_online(cpu))
            per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->stat_threshold = 0;

    for_each_populated_zone(zone) {
        unsigned long max_drift, tolerate_drift;

        threshold = calculate_normal_threshold(zone);
        for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
            if (!mm_cpu_online(cpu))
                continue;
            per_cpu_ptr(zone->per_cpu_zonestats, cpu)->stat_threshold = threshold;
            // The node threshold follows the largest populated zone.
            struct per_cpu_nodestat *ns = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);
            ns->stat_threshold = max((int)ns->stat_threshold, threshold);
        }
        tolerate_drift = low_wmark_pages(zone) - min_wmark_pages(zone);
        max_drift = mm_nr_online_cpus() * threshold;
        if (max_drift > tolerate_drift)
            zone->percpu_drift_mark = high_wmark_pages(zone) + max_drift;
    }
}

void set_pgdat_percpu_threshold(pg_data_t *pgdat, int (*calculate)(struct zone *))
{
    for (int i = 0; i < pgdat->nr_zones; i++) {
        struct zone *zone = &pgdat->node_zones[i];
        if (!zone->percpu_drift_mark)
            continue;
        int threshold = (*calculate)(zone);
        for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
            if (mm_cpu_online(cpu))
                per_cpu_ptr(zone->per_cpu_zonestats, cpu)->stat_threshold = threshold;
    }
}

/* Folding */

static int fold_diff(long *zone_diff, long *node_diff)
{
    int changes = 0;

    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        if (zone_diff[i]) {
            atomic_long_add(zone_diff[i], &vm_zone_stat[i]);
            changes++;
        }
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
        if (node_diff[i]) {
            atomic_long_add(node_diff[i], &vm_node_stat[i]);
            changes++;
        }
    return changes;
}

int refresh_cpu_vm_stats(bool do_pagesets)
{
    struct pglist_data *pgdat = &contig_page_data;
    struct zone *zone;
    long global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
    long global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};

    for_each_populated_zone(zone) {
        struct per_cpu_zonestat *pzstats = this_cpu_ptr(zone->per_cpu_zonestats);
        for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
            unsigned long flags;
            local_irq_save(flags);
            int v = pzstats->vm_stat_diff[i];
            pzstats->vm_stat_diff[i] = 0;
            local_irq_restore(flags);
            if (v) {
                atomic_long_add(v, &zone->vm_stat[i]);
                global_zone_diff[i] += v;
            }
        }
    }
    struct per_cpu_nodestat *p = this_cpu_ptr(pgdat->per_cpu_nodestats);
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
        unsigned long flags;
        local_irq_save(flags);
        int v = p->vm_node_stat_diff[i];
        p->vm_node_stat_diff[i] = 0;
        local_irq_restore(flags);
        if (v) {
            atomic_long_add(v, &pgdat->vm_stat[i]);
            global_node_diff[i] += v;
        }
    }
    return fold_diff(global_zone_diff, global_node_diff);
}

void cpu_vm_stats_fold(int cpu)
{
    struct pglist_data *pgdat = &contig_page_data;
    struct zone *zone;
    long global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
    long global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};

    for_each_populated_zone(zone) {
        struct per_cpu_zonestat *pzstats = per_cpu_ptr(zone->per_cpu_zonestats, cpu);
        for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
            if (pzstats->vm_stat_diff[i]) {
                int v = pzstats->vm_stat_diff[i];
                pzstats->vm_stat_diff[i] = 0;
                atomic_long_add(v, &zone->vm_stat[i]);
                global_zone_diff[i] += v;
            }
    }
    struct per_cpu_nodestat *p = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
        if (p->vm_node_stat_diff[i]) {
            int v = p->vm_node_stat_diff[i];
            p->vm_node_stat_diff[i] = 0;
            atomic_long_add(v, &pgdat->vm_stat[i]);
            global_node_diff[i] += v;
        }
    fold_diff(global_zone_diff, global_node_diff);
}

void drain_zonestat(struct zone *zone, struct per_cpu_zonestat *pzstats)
{
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        if (pzstats->vm_stat_diff[i]) {
            int v = pzstats->vm_stat_diff[i];
            pzstats->vm_stat_diff[i] = 0;
            zone_page_state_add(v, zone, (enum zone_stat_item)i);
        }
}

bool need_update(int cpu)
{
    struct zone *zone;

    for_each_populated_zone(zone) {
        struct per_cpu_zonestat *pzstats = per_cpu_ptr(zone->per_cpu_zonestats, cpu);
        for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
            if (pzstats->vm_stat_diff[i])
                return true;
    }
    struct per_cpu_nodestat *n = per_cpu_ptr(contig_page_data.per_cpu_nodestats, cpu);
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
        if (n->vm_node_stat_diff[i])
            return true;
    return false;
}

void all_vm_events(unsigned long *ret)
{
    memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!mm_cpu_online(cpu))
            continue;
        struct vm_event_state *this_ev = &per_cpu(vm_event_states, cpu);
        for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
            ret[i] += this_ev->event[i];
    }
}

void vm_events_fold_cpu(int cpu)
{
    struct vm_event_state *fold_state = &per_cpu(vm_event_states, cpu);

    for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
        count_vm_events((enum vm_event_item)i, fold_state->event[i]);
        fold_state->event[i] = 0;
    }
}

/* Fragmentation indices */

struct contig_page_info {
    unsigned long free_pages;
    unsigned long free_blocks_total;
    unsigned long free_blocks_suitable;
};

static void fill_contig_page_info(struct zone *zone, unsigned int suitable_order, struct contig_page_info *info)
{
    info->free_pages = 0;
    info->free_blocks_total = 0;
    info->free_blocks_suitable = 0;

    for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
        unsigned long blocks = READ_ONCE(zone->free_area[order].nr_free);

        info->free_blocks_total += blocks;
        info->free_pages += blocks << order;
        if (order >= suitable_order)
            info->free_blocks_suitable += blocks << (order - suitable_order);
    }
}

static int __fragmentation_index(unsigned int order, struct contig_page_info *info)
{
    unsigned long requested = 1UL << order;

    if (WARN_ON_ONCE(order > MAX_ORDER))
        return 0;
    if (!info->free_blocks_total)
        return 0;
    // The request would succeed: fragmentation is no reason for failure.
    if (info->free_blocks_suitable)
        return -1000;
    return 1000 - (int)((1000 + (info->free_pages * 1000 / requested)) / info->free_blocks_total);
}

int fragmentation_index(struct zone *zone, unsigned int order)
{
    struct contig_page_info info;

    fill_contig_page_info(zone, order, &info);
    return __fragmentation_index(order, &info);
}

int unusable_free_index(struct zone *zone, unsigned int order)
{
    struct contig_page_info info;

    fill_contig_page_info(zone, order, &info);
    if (!info.free_pages)
        return 1000;
    return (int)((info.free_pages - (info.free_blocks_suitable << order)) * 1000 / info.free_pages);
}

int extfrag_for_order(struct zone *zone, unsigned int order)
{
    struct contig_page_info info;

    fill_contig_page_info(zone, order, &info);
    if (info.free_pages == 0)
        return 0;
    return (int)((info.free_pages - (info.free_blocks_suitable << order)) * 100 / info.free_pages);
}
