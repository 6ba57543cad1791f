// The reclaim engine: how much of each LRU list to scan, isolating folios
// a chunk at a time, refilling the inactive lists, and the entries that
// drive it: direct reclaim of an allocating task and kswapd, the node's
// background reclaim thread.
#include <norix/vmscan.h>
#include <norix/mm.h>
#include <norix/swap.h>
#include <norix/pagemap.h>
#include <norix/rmap.h>
#include <norix/vmstat.h>
#include <norix/shrinker.h>
#include <norix/kthread.h>
#include <norix/freezer.h>
#include <norix/wait.h>
#include <norix/timer.h>
#include <norix/math.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/printk.h>
#include <norix/init.h>
#include <norix/sysctl.h>
#include <norix/bug.h>
#include "internal.h"

int vm_swappiness = 60;

// List offsets: the anonymous pair, the file pair, active after inactive.
enum { LRU_BASE = 0, LRU_ACTIVE = 1, LRU_FILE = 2 };

static DECLARE_WAIT_QUEUE_HEAD(kswapd_wait);
static DECLARE_WAIT_QUEUE_HEAD(pfmemalloc_wait);
static struct task_struct *kswapd_task;

static inline struct lruvec *node_lruvec(struct pglist_data *pgdat) { return &pgdat->__lruvec; }
// One node: every lruvec is the node's.
static inline struct pglist_data *lruvec_pgdat(struct lruvec *lruvec) { return NODE_DATA(0); }
static inline bool is_file_lru(int lru) { return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE; }
static inline bool is_active_lru(int lru) { return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE; }
static inline bool root_reclaim(struct scan_control *sc) { return !sc->target_mem_cgroup; }

static unsigned long lruvec_lru_size(struct lruvec *lruvec, int lru, int zone_idx)
{
    unsigned long size = 0;
    for (int zid = 0; zid <= zone_idx && zid < MAX_NR_ZONES; zid++) {
        struct zone *zone = &lruvec_pgdat(lruvec)->node_zones[zid];
        if (!managed_zone(zone))
            continue;
        size += zone_page_state(zone, (enum zone_stat_item)((int)NR_ZONE_LRU_BASE + lru));
    }
    return size;
}

static unsigned long node_lru_pages(struct pglist_data *pgdat, int item)
{
    long n = (long)global_node_page_state((enum node_stat_item)item);
    return n < 0 ? 0 : (unsigned long)n;
}

// Anonymous memory can be reclaimed only into free swap space.
static bool can_reclaim_anon_pages(void) { return get_nr_swap_pages() > 0; }

unsigned long zone_reclaimable_pages(struct zone *zone)
{
    unsigned long nr = zone_page_state_snapshot(zone, NR_ZONE_INACTIVE_FILE) +
                       zone_page_state_snapshot(zone, NR_ZONE_ACTIVE_FILE);
    if (can_reclaim_anon_pages())
        nr += zone_page_state_snapshot(zone, NR_ZONE_INACTIVE_ANON) +
              zone_page_state_snapshot(zone, NR_ZONE_ACTIVE_ANON);
    return nr;
}

bool inactive_is_low(struct lruvec *lruvec, int inactive_lru)
{
    int active_lru = inactive_lru + 1;
    unsigned long inactive = node_lru_pages(lruvec_pgdat(lruvec), NR_LRU_BASE + inactive_lru);
    unsigned long active = node_lru_pages(lruvec_pgdat(lruvec), NR_LRU_BASE + active_lru);
    unsigned long gb = (inactive + active) >> (30 - PAGE_SHIFT);
    unsigned long inactive_ratio = gb ? int_sqrt(10 * gb) : 1;
    return inactive * inactive_ratio < active;
}

void snapshot_refaults(struct mem_cgroup *target_memcg, struct pglist_data *pgdat)
{
    struct lruvec *target_lruvec = node_lruvec(pgdat);
    target_lruvec->refaults[0] = node_lru_pages(pgdat, WORKINGSET_ACTIVATE_ANON);
    target_lruvec->refaults[1] = node_lru_pages(pgdat, WORKINGSET_ACTIVATE_FILE);
}

// Isolation and putback.

unsigned long isolate_lru_folios(unsigned long nr_to_scan, struct lruvec *lruvec, struct list_head *dst,
                                 unsigned long *nr_scanned, struct scan_control *sc, int lru)
{
    struct list_head *src = &lruvec->lists[lru];
    unsigned long nr_taken = 0;
    unsigned long nr_zone_taken[MAX_NR_ZONES] = {};
    unsigned long nr_skipped[MAX_NR_ZONES] = {};
    unsigned long scan = 0, total_scan = 0;
    LIST_HEAD(folios_skipped);

    while (scan < nr_to_scan && !list_empty(src)) {
        struct list_head *move_to = src;
        struct folio *folio = list_last_entry(src, struct folio, lru);
        unsigned long nr_pages = (unsigned long)folio_nr_pages(folio);
        int zid = page_zonenum(&folio->page);

        total_scan += nr_pages;
        if (zid > sc->reclaim_idx) {
            nr_skipped[zid] += nr_pages;
            move_to = &folios_skipped;
            goto move;
        }
        // Folios the caller cannot use count as scanned, so that a list
        // of them cannot keep reclaim going for ever.
        scan += nr_pages;
        if (!PageLRU(&folio->page))
            goto move;
        if (!sc->may_unmap && folio_mapped(folio))
            goto move;
        if (unlikely(!folio_try_get(folio)))
            goto move;
        if (!test_and_clear_bit(PG_lru, &folio->page.flags)) {
            folio_put(folio);
            goto move;
        }
        nr_taken += nr_pages;
        nr_zone_taken[zid] += nr_pages;
        move_to = dst;
move:
        list_move(&folio->lru, move_to);
    }

    // Skipped folios go back to the head: the next scan does not meet
    // them again at once.
    if (!list_empty(&folios_skipped)) {
        list_splice(&folios_skipped, src);
        for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
            if (!nr_skipped[zid])
                continue;
            __count_vm_events((enum vm_event_item)((int)PGSCAN_SKIP_NORMAL + zid), (long)nr_skipped[zid]);
        }
    }
    *nr_scanned = total_scan;
    for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
        if (!nr_zone_taken[zid])
            continue;
        __mod_node_page_state(lruvec_pgdat(lruvec), (enum node_stat_item)((int)NR_LRU_BASE + lru),
                              -(long)nr_zone_taken[zid]);
        __mod_zone_page_state(&lruvec_pgdat(lruvec)->node_zones[zid],
                              (enum zone_stat_item)((int)NR_ZONE_LRU_BASE + lru), -(long)nr_zone_taken[zid]);
    }
    return nr_taken;
}

unsigned int move_folios_to_lru(struct lruvec *lruvec, struct list_head *list)
{
    unsigned int nr_moved = 0;
    LIST_HEAD(folios_to_free);

    while (!list_empty(list)) {
        struct folio *folio = list_last_entry(list, struct folio, lru);
        list_del(&folio->lru);
        if (unlikely(!folio_evictable(folio))) {
            spin_unlock_irq(&lruvec->lru_lock);
            folio_putback_lru(folio);
            spin_lock_irq(&lruvec->lru_lock);
            continue;
        }
        // PG_lru first, so that a final put racing with us takes the
        // LRU path.
        SetPageLRU(&folio->page);
        if (unlikely(atomic_dec_and_test(&folio->page._refcount))) {
            __folio_clear_lru_flags(folio);
            list_add(&folio->lru, &folios_to_free);
            continue;
        }
        lruvec_add_folio(lruvec, folio);
        nr_moved += (unsigned int)folio_nr_pages(folio);
        if (PageActive(&folio->page))
            workingset_activation(folio);
    }
    list_splice(&folios_to_free, list);
    return nr_moved;
}

static void free_folio_list(struct list_head *list)
{
    struct folio *folio, *next;
    list_for_each_entry_safe(folio, next, list, lru) {
        list_del(&folio->lru);
        free_the_page(&folio->page, folio_order(folio));
    }
}

static void shrink_active_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct scan_control *sc, int lru)
{
    unsigned long nr_taken, nr_scanned;
    unsigned long vm_flags;
    LIST_HEAD(l_hold);
    LIST_HEAD(l_active);
    LIST_HEAD(l_inactive);
    unsigned int nr_rotated = 0;
    bool file = is_file_lru(lru);
    struct pglist_data *pgdat = lruvec_pgdat(lruvec);

    lru_add_drain();
    spin_lock_irq(&lruvec->lru_lock);
    nr_taken = isolate_lru_folios(nr_to_scan, lruvec, &l_hold, &nr_scanned, sc, lru);
    __mod_node_page_state(pgdat, (enum node_stat_item)((int)NR_ISOLATED_ANON + file), (long)nr_taken);
    if (root_reclaim(sc))
        __count_vm_events(PGREFILL, (long)nr_scanned);
    spin_unlock_irq(&lruvec->lru_lock);

    while (!list_empty(&l_hold)) {
        struct folio *folio = list_last_entry(&l_hold, struct folio, lru);
        list_del(&folio->lru);

        if (unlikely(!folio_evictable(folio))) {
            folio_putback_lru(folio);
            continue;
        }
        vm_flags = 0;
        if (folio_referenced(folio, 0, sc->target_mem_cgroup, &vm_flags)) {
            // Executable file pages stay active: they are few and costly
            // to fault back.
            if ((vm_flags & VM_EXEC) && !PageSwapBacked(&folio->page)) {
                nr_rotated += (unsigned int)folio_nr_pages(folio);
                list_add(&folio->lru, &l_active);
                continue;
            }
        }
        ClearPageActive(&folio->page);
        SetPageWorkingset(&folio->page);
        list_add(&folio->lru, &l_inactive);
    }

    spin_lock_irq(&lruvec->lru_lock);
    move_folios_to_lru(lruvec, &l_active);
    unsigned int nr_deactivate = move_folios_to_lru(lruvec, &l_inactive);
    list_splice(&l_inactive, &l_active);
    __count_vm_events(PGDEACTIVATE, nr_deactivate);
    __mod_node_page_state(pgdat, (enum node_stat_item)((int)NR_ISOLATED_ANON + file), -(long)nr_taken);
    spin_unlock_irq(&lruvec->lru_lock);

    if (nr_rotated)
        lru_note_cost(lruvec, file, 0, nr_rotated);
    free_folio_list(&l_active);
}

// Direct reclaimers that isolated more than the inactive list holds wait:
// otherwise they could isolate everything and declare OOM.
static bool too_many_isolated(struct pglist_data *pgdat, int file, struct scan_control *sc)
{
    if (current_is_kswapd())
        return false;
    unsigned long inactive = node_lru_pages(pgdat, file ? NR_INACTIVE_FILE : NR_INACTIVE_ANON);
    unsigned long isolated = node_lru_pages(pgdat, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
    // Callers that cannot do I/O may isolate more.
    if ((sc->gfp_mask & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS))
        inactive >>= 3;
    return isolated > inactive;
}

static unsigned long shrink_inactive_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct scan_control *sc,
                                          int lru)
{
    LIST_HEAD(folio_list);
    unsigned long nr_scanned, nr_taken, nr_reclaimed;
    struct reclaim_stat stat;
    bool file = is_file_lru(lru);
    struct pglist_data *pgdat = lruvec_pgdat(lruvec);
    bool stalled = false;

    while (unlikely(too_many_isolated(pgdat, file, sc))) {
        if (stalled)
            return 0;
        stalled = true;
        schedule_timeout_uninterruptible(2);
        if (fatal_signal_pending(current))
            return SWAP_CLUSTER_MAX;
    }

    lru_add_drain();
    spin_lock_irq(&lruvec->lru_lock);
    nr_taken = isolate_lru_folios(nr_to_scan, lruvec, &folio_list, &nr_scanned, sc, lru);
    __mod_node_page_state(pgdat, (enum node_stat_item)((int)NR_ISOLATED_ANON + file), (long)nr_taken);
    if (root_reclaim(sc))
        __count_vm_events(current_is_kswapd() ? PGSCAN_KSWAPD : PGSCAN_DIRECT, (long)nr_scanned);
    __count_vm_events((enum vm_event_item)((int)PGSCAN_ANON + file), (long)nr_scanned);
    spin_unlock_irq(&lruvec->lru_lock);
    if (nr_taken == 0)
        return 0;

    nr_reclaimed = shrink_folio_list(&folio_list, pgdat, sc, &stat, false);

    spin_lock_irq(&lruvec->lru_lock);
    move_folios_to_lru(lruvec, &folio_list);
    __mod_node_page_state(pgdat, (enum node_stat_item)((int)NR_ISOLATED_ANON + file), -(long)nr_taken);
    if (root_reclaim(sc))
        __count_vm_events(current_is_kswapd() ? PGSTEAL_KSWAPD : PGSTEAL_DIRECT, (long)nr_reclaimed);
    __count_vm_events((enum vm_event_item)((int)PGSTEAL_ANON + file), (long)nr_reclaimed);
    spin_unlock_irq(&lruvec->lru_lock);

    lru_note_cost(lruvec, file, stat.nr_pageout, (unsigned int)(nr_scanned - nr_reclaimed));
    free_folio_list(&folio_list);

    sc->nr.dirty += stat.nr_dirty;
    sc->nr.congested += stat.nr_congested;
    sc->nr.unqueued_dirty += stat.nr_unqueued_dirty;
    sc->nr.writeback += stat.nr_writeback;
    sc->nr.immediate += stat.nr_immediate;
    sc->nr.taken += (unsigned int)nr_taken;
    if (file)
        sc->nr.file_taken += (unsigned int)nr_taken;
    return nr_reclaimed;
}

static void shrink_list(int lru, unsigned long nr_to_scan, struct lruvec *lruvec, struct scan_control *sc,
                        unsigned long *reclaimed)
{
    if (is_active_lru(lru)) {
        if (sc->may_deactivate & (1 << is_file_lru(lru)))
            shrink_active_list(nr_to_scan, lruvec, sc, lru);
        else
            sc->skipped_deactivate = 1;
        return;
    }
    *reclaimed += shrink_inactive_list(nr_to_scan, lruvec, sc, lru);
}

void get_scan_count(struct lruvec *lruvec, struct scan_control *sc, unsigned long *nr)
{
    int swappiness = vm_swappiness;
    u64 fraction[2] = {};
    u64 denominator = 0;
    enum scan_balance scan_balance;

    if (!sc->may_swap || !can_reclaim_anon_pages()) {
        scan_balance = SCAN_FILE;
    } else if (!root_reclaim(sc) && !swappiness) {
        scan_balance = SCAN_FILE;
    } else if (!sc->priority && swappiness) {
        scan_balance = SCAN_EQUAL;
    } else if (sc->file_is_tiny) {
        scan_balance = SCAN_ANON;
    } else if (sc->cache_trim_mode) {
        scan_balance = SCAN_FILE;
    } else {
        // Balance by the cost of reclaiming each type, weighted by
        // swappiness.
        unsigned long total_cost = sc->anon_cost + sc->file_cost;
        unsigned long anon_cost = total_cost + sc->anon_cost;
        unsigned long file_cost = total_cost + sc->file_cost;
        total_cost = anon_cost + file_cost;
        u64 ap = (u64)swappiness * (total_cost + 1) / (anon_cost + 1);
        u64 fp = (u64)(200 - swappiness) * (total_cost + 1) / (file_cost + 1);
        fraction[0] = ap;
        fraction[1] = fp;
        denominator = ap + fp;
        scan_balance = SCAN_FRACT;
    }

    for (int lru = 0; lru < LRU_UNEVICTABLE; lru++) {
        bool file = is_file_lru(lru);
        unsigned long scan = lruvec_lru_size(lruvec, lru, sc->reclaim_idx);
        scan >>= sc->priority;

        switch (scan_balance) {
        case SCAN_EQUAL:
            break;
        case SCAN_FRACT:
            scan = denominator ? (unsigned long)((u64)scan * fraction[file] / denominator) : 0;
            break;
        case SCAN_FILE:
        case SCAN_ANON:
            if ((scan_balance == SCAN_FILE) != file)
                scan = 0;
            break;
        }
        nr[lru] = scan;
    }
}

void shrink_lruvec(struct lruvec *lruvec, struct scan_control *sc)
{
    unsigned long nr[NR_LRU_LISTS];
    unsigned long targets[NR_LRU_LISTS];
    unsigned long nr_to_scan;
    unsigned long nr_reclaimed = 0;
    unsigned long nr_to_reclaim = sc->nr_to_reclaim;
    bool proportional_reclaim;
    bool scan_adjusted = false;

    get_scan_count(lruvec, sc, nr);
    memcpy(targets, nr, sizeof(nr));

    // A direct reclaimer at the first priority scans its whole batch.
    proportional_reclaim = root_reclaim(sc) && !current_is_kswapd() && sc->priority == DEF_PRIORITY;

    while (nr[LRU_INACTIVE_ANON] || nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
        unsigned long nr_anon, nr_file, percentage, nr_scanned;

        for (int lru = 0; lru < LRU_UNEVICTABLE; lru++) {
            if (nr[lru]) {
                nr_to_scan = min(nr[lru], SWAP_CLUSTER_MAX);
                nr[lru] -= nr_to_scan;
                shrink_list(lru, nr_to_scan, lruvec, sc, &nr_reclaimed);
            }
        }
        if (nr_reclaimed < nr_to_reclaim || proportional_reclaim || scan_adjusted)
            continue;

        // The goal is met: stop one type and scale the other down to
        // what is left of its share.
        nr_file = nr[LRU_INACTIVE_FILE] + nr[LRU_ACTIVE_FILE];
        nr_anon = nr[LRU_INACTIVE_ANON] + nr[LRU_ACTIVE_ANON];
        if (!nr_file || !nr_anon)
            break;

        int lru;
        if (nr_file > nr_anon) {
            unsigned long scan_target = targets[LRU_INACTIVE_ANON] + targets[LRU_ACTIVE_ANON] + 1;
            lru = LRU_BASE;
            percentage = nr_anon * 100 / scan_target;
        } else {
            unsigned long scan_target = targets[LRU_INACTIVE_FILE] + targets[LRU_ACTIVE_FILE] + 1;
            lru = LRU_FILE;
            percentage = nr_file * 100 / scan_target;
        }
        nr[lru] = 0;
        nr[lru + LRU_ACTIVE] = 0;

        lru = (lru == LRU_FILE) ? LRU_BASE : LRU_FILE;
        nr_scanned = targets[lru] - nr[lru];
        nr[lru] = targets[lru] * (100 - percentage) / 100;
        nr[lru] -= min(nr[lru], nr_scanned);
        lru += LRU_ACTIVE;
        nr_scanned = targets[lru] - nr[lru];
        nr[lru] = targets[lru] * (100 - percentage) / 100;
        nr[lru] -= min(nr[lru], nr_scanned);
        scan_adjusted = true;
    }
    sc->nr_reclaimed += nr_reclaimed;

    // Anonymous pages age only where they can leave.
    if (can_reclaim_anon_pages() && inactive_is_low(lruvec, LRU_INACTIVE_ANON))
        shrink_active_list(SWAP_CLUSTER_MAX, lruvec, sc, LRU_ACTIVE_ANON);
}

static void prepare_scan_count(struct pglist_data *pgdat, struct scan_control *sc)
{
    struct lruvec *target_lruvec = node_lruvec(pgdat);

    spin_lock_irq(&target_lruvec->lru_lock);
    sc->anon_cost = target_lruvec->anon_cost;
    sc->file_cost = target_lruvec->file_cost;
    spin_unlock_irq(&target_lruvec->lru_lock);

    if (!sc->force_deactivate) {
        unsigned long refaults = node_lru_pages(pgdat, WORKINGSET_ACTIVATE_ANON);
        if (refaults != target_lruvec->refaults[0] || inactive_is_low(target_lruvec, LRU_INACTIVE_ANON))
            sc->may_deactivate |= DEACTIVATE_ANON;
        else
            sc->may_deactivate &= ~DEACTIVATE_ANON;
        refaults = node_lru_pages(pgdat, WORKINGSET_ACTIVATE_FILE);
        if (refaults != target_lruvec->refaults[1] || inactive_is_low(target_lruvec, LRU_INACTIVE_FILE))
            sc->may_deactivate |= DEACTIVATE_FILE;
        else
            sc->may_deactivate &= ~DEACTIVATE_FILE;
    } else {
        sc->may_deactivate = DEACTIVATE_ANON | DEACTIVATE_FILE;
    }

    unsigned long file = node_lru_pages(pgdat, NR_INACTIVE_FILE);
    sc->cache_trim_mode = (file >> sc->priority) && !(sc->may_deactivate & DEACTIVATE_FILE);

    if (root_reclaim(sc)) {
        unsigned long total_high_wmark = 0;
        unsigned long free = 0;
        for (int z = 0; z < MAX_NR_ZONES; z++) {
            struct zone *zone = &pgdat->node_zones[z];
            if (!managed_zone(zone))
                continue;
            total_high_wmark += high_wmark_pages(zone);
            free += zone_page_state(zone, NR_FREE_PAGES);
        }
        unsigned long anon = node_lru_pages(pgdat, NR_INACTIVE_ANON);
        file = node_lru_pages(pgdat, NR_ACTIVE_FILE) + node_lru_pages(pgdat, NR_INACTIVE_FILE);
        sc->file_is_tiny =
            file + free <= total_high_wmark && !(sc->may_deactivate & DEACTIVATE_ANON) && (anon >> sc->priority);
    }
}

void shrink_node(struct pglist_data *pgdat, struct scan_control *sc)
{
    unsigned long nr_reclaimed, nr_scanned;
    bool reclaimable = false;

    memset(&sc->nr, 0, sizeof(sc->nr));
    nr_reclaimed = sc->nr_reclaimed;
    nr_scanned = sc->nr_scanned;

    prepare_scan_count(pgdat, sc);
    shrink_lruvec(node_lruvec(pgdat), sc);
    shrink_slab(sc->gfp_mask, pgdat->node_id, nullptr, sc->priority);

    // Slab pages freed meanwhile count as progress.
    if (root_reclaim(sc)) {
        sc->nr_reclaimed += sc->reclaim_state.reclaimed;
        sc->reclaim_state.reclaimed = 0;
    }
    if (sc->nr_reclaimed - nr_reclaimed)
        reclaimable = true;

    if (current_is_kswapd()) {
        if (sc->nr.writeback && sc->nr.writeback == sc->nr.taken)
            set_bit(PGDAT_WRITEBACK, &pgdat->flags);
        if (sc->nr.unqueued_dirty == sc->nr.file_taken)
            set_bit(PGDAT_DIRTY, &pgdat->flags);
    }
    (void)nr_scanned;
    if (reclaimable)
        pgdat->kswapd_failures = 0;
}

// Direct reclaim.

// The task's scope narrows what its allocations may do.
static gfp_t current_gfp_context(gfp_t flags)
{
    unsigned int pflags = READ_ONCE(current->flags);
    if (pflags & PF_MEMALLOC_NOIO)
        flags &= ~(__GFP_IO | __GFP_FS);
    else if (pflags & PF_MEMALLOC_NOFS)
        flags &= ~__GFP_FS;
    return flags;
}

bool allow_direct_reclaim(struct pglist_data *pgdat)
{
    unsigned long pfmemalloc_reserve = 0;
    unsigned long free_pages = 0;

    if (pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES)
        return true;
    for (int i = 0; i <= ZONE_NORMAL; i++) {
        struct zone *zone = &pgdat->node_zones[i];
        if (!managed_zone(zone) || !zone_reclaimable_pages(zone))
            continue;
        pfmemalloc_reserve += min_wmark_pages(zone);
        free_pages += zone_page_state_snapshot(zone, NR_FREE_PAGES);
    }
    if (!pfmemalloc_reserve)
        return true;
    bool wmark_ok = free_pages > pfmemalloc_reserve / 2;
    if (!wmark_ok && waitqueue_active(&kswapd_wait)) {
        if (pgdat->kswapd_highest_zoneidx > ZONE_NORMAL)
            pgdat->kswapd_highest_zoneidx = ZONE_NORMAL;
        wake_up_interruptible(&kswapd_wait);
    }
    return wmark_ok;
}

// Wait for kswapd to restore the reserves; true when a fatal signal came
// meanwhile (the allocator must then not call the OOM killer).
static bool throttle_direct_reclaim(gfp_t gfp_mask)
{
    struct pglist_data *pgdat = NODE_DATA(0);

    if (current->flags & PF_KTHREAD)
        return false;
    if (fatal_signal_pending(current))
        return false;
    if (allow_direct_reclaim(pgdat))
        return false;

    count_vm_event(PGSCAN_DIRECT_THROTTLE);
    if (!(gfp_mask & __GFP_FS))
        wait_event_interruptible_timeout(pfmemalloc_wait, allow_direct_reclaim(pgdat), HZ);
    else
        wait_event_killable(pfmemalloc_wait, allow_direct_reclaim(pgdat));
    return fatal_signal_pending(current);
}

static unsigned long do_try_to_free_pages(struct scan_control *sc)
{
    int initial_priority = sc->priority;
    struct pglist_data *pgdat = NODE_DATA(0);

retry:
    if (root_reclaim(sc))
        __count_zid_vm_events(ALLOCSTALL, sc->reclaim_idx, 1);
    do {
        sc->nr_scanned = 0;
        shrink_node(pgdat, sc);
        if (sc->nr_reclaimed >= sc->nr_to_reclaim)
            break;
        if (sc->compaction_ready)
            break;
        if (sc->priority < DEF_PRIORITY - 2)
            sc->may_writepage = 1;
    } while (--sc->priority >= 0);

    snapshot_refaults(sc->target_mem_cgroup, pgdat);
    if (sc->nr_reclaimed)
        return sc->nr_reclaimed;
    if (sc->compaction_ready)
        return 1;
    // Active lists were due but not allowed: try once more with them.
    if (sc->skipped_deactivate) {
        sc->priority = (s8)initial_priority;
        sc->force_deactivate = 1;
        sc->skipped_deactivate = 0;
        goto retry;
    }
    return 0;
}

unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *nodemask)
{
    struct scan_control sc = {};

    sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
    sc.gfp_mask = current_gfp_context(gfp_mask);
    sc.reclaim_idx = (s8)gfp_zone(gfp_mask);
    sc.order = (s8)order;
    sc.priority = DEF_PRIORITY;
    sc.may_writepage = 1;
    sc.may_unmap = 1;
    sc.may_swap = 1;

    if (throttle_direct_reclaim(sc.gfp_mask))
        return 1;
    return do_try_to_free_pages(&sc);
}

// kswapd.

bool pgdat_balanced(struct pglist_data *pgdat, int order, int highest_zoneidx)
{
    bool seen = false;
    for (int i = 0; i <= highest_zoneidx; i++) {
        struct zone *zone = &pgdat->node_zones[i];
        if (!managed_zone(zone))
            continue;
        seen = true;
        if (zone_watermark_ok_safe(zone, (unsigned int)order, high_wmark_pages(zone), highest_zoneidx))
            return true;
    }
    return !seen;
}

static bool prepare_kswapd_sleep(struct pglist_data *pgdat, int order, int highest_zoneidx)
{
    if (waitqueue_active(&pfmemalloc_wait))
        wake_up_all(&pfmemalloc_wait);
    if (pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES)
        return true;
    if (pgdat_balanced(pgdat, order, highest_zoneidx)) {
        clear_bit(PGDAT_DIRTY, &pgdat->flags);
        clear_bit(PGDAT_WRITEBACK, &pgdat->flags);
        return true;
    }
    return false;
}

static bool kswapd_shrink_node(struct pglist_data *pgdat, struct scan_control *sc)
{
    sc->nr_to_reclaim = 0;
    for (int z = 0; z <= sc->reclaim_idx; z++) {
        struct zone *zone = &pgdat->node_zones[z];
        if (!managed_zone(zone))
            continue;
        sc->nr_to_reclaim += max(high_wmark_pages(zone), SWAP_CLUSTER_MAX);
    }
    unsigned long nr_reclaimed = sc->nr_reclaimed;
    shrink_node(pgdat, sc);
    // Fragmentation may keep high orders unbalanced: check order 0 now.
    if (sc->order && sc->nr_reclaimed >= (2UL << sc->order))
        sc->order = 0;
    return max(sc->nr_scanned, sc->nr_reclaimed - nr_reclaimed) >= sc->nr_to_reclaim;
}

static int balance_pgdat(struct pglist_data *pgdat, int order, int highest_zoneidx)
{
    struct scan_control sc = {};
    unsigned long nr_boost_reclaim = 0;
    unsigned long zone_boosts[MAX_NR_ZONES] = {};
    bool boosted;

    sc.gfp_mask = GFP_KERNEL;
    sc.order = (s8)order;
    sc.may_unmap = 1;
    count_vm_event(PAGEOUTRUN);

    for (int i = 0; i <= highest_zoneidx; i++) {
        struct zone *zone = &pgdat->node_zones[i];
        if (!managed_zone(zone))
            continue;
        nr_boost_reclaim += zone->watermark_boost;
        zone_boosts[i] = zone->watermark_boost;
    }
    boosted = nr_boost_reclaim;

restart:
    sc.priority = DEF_PRIORITY;
    do {
        unsigned long nr_reclaimed = sc.nr_reclaimed;
        bool raise_priority = true;

        sc.reclaim_idx = (s8)highest_zoneidx;
        bool balanced = pgdat_balanced(pgdat, sc.order, highest_zoneidx);
        if (!balanced && nr_boost_reclaim) {
            nr_boost_reclaim = 0;
            goto restart;
        }
        if (!nr_boost_reclaim && balanced)
            goto out;
        // Boosted reclaim does no I/O and never goes deep.
        if (nr_boost_reclaim && sc.priority == DEF_PRIORITY - 2)
            raise_priority = false;
        sc.may_writepage = !nr_boost_reclaim;
        sc.may_swap = !nr_boost_reclaim;

        struct lruvec *lruvec = node_lruvec(pgdat);
        if (can_reclaim_anon_pages() && inactive_is_low(lruvec, LRU_INACTIVE_ANON))
            shrink_active_list(SWAP_CLUSTER_MAX, lruvec, &sc, LRU_ACTIVE_ANON);
        if (sc.priority < DEF_PRIORITY - 2)
            sc.may_writepage = 1;

        sc.nr_scanned = 0;
        if (kswapd_shrink_node(pgdat, &sc))
            raise_priority = false;

        if (waitqueue_active(&pfmemalloc_wait) && allow_direct_reclaim(pgdat))
            wake_up_all(&pfmemalloc_wait);
        if (try_to_freeze() || kthread_should_stop())
            break;

        unsigned long progress = sc.nr_reclaimed - nr_reclaimed;
        nr_boost_reclaim -= min(nr_boost_reclaim, progress);
        if (nr_boost_reclaim && !progress)
            break;
        if (raise_priority || !progress)
            sc.priority--;
    } while (sc.priority >= 1);

    if (!sc.nr_reclaimed)
        pgdat->kswapd_failures++;
out:
    if (boosted) {
        for (int i = 0; i <= highest_zoneidx; i++) {
            struct zone *zone = &pgdat->node_zones[i];
            if (!zone_boosts[i])
                continue;
            unsigned long flags;
            spin_lock_irqsave(&zone->lock, flags);
            zone->watermark_boost -= min(zone->watermark_boost, zone_boosts[i]);
            spin_unlock_irqrestore(&zone->lock, flags);
        }
    }
    snapshot_refaults(nullptr, pgdat);
    return sc.order;
}

static void kswapd_try_to_sleep(struct pglist_data *pgdat, int alloc_order, int reclaim_order,
                                int highest_zoneidx)
{
    long remaining = 0;
    DEFINE_WAIT(wait);

    if (freezing(current) || kthread_should_stop())
        return;

    prepare_to_wait(&kswapd_wait, &wait, TASK_INTERRUPTIBLE);
    if (prepare_kswapd_sleep(pgdat, reclaim_order, highest_zoneidx)) {
        // A short trial sleep first: premature wake-ups mean pressure.
        remaining = schedule_timeout(HZ / 10);
        if (remaining) {
            if (READ_ONCE(pgdat->kswapd_highest_zoneidx) == MAX_NR_ZONES)
                WRITE_ONCE(pgdat->kswapd_highest_zoneidx, (enum zone_type)highest_zoneidx);
            if (READ_ONCE(pgdat->kswapd_order) < reclaim_order)
                WRITE_ONCE(pgdat->kswapd_order, reclaim_order);
        }
        finish_wait(&kswapd_wait, &wait);
        prepare_to_wait(&kswapd_wait, &wait, TASK_INTERRUPTIBLE);
    }

    if (!remaining && prepare_kswapd_sleep(pgdat, reclaim_order, highest_zoneidx)) {
        if (!kthread_should_stop())
            schedule();
    } else {
        count_vm_event(remaining ? KSWAPD_LOW_WMARK_HIT_QUICKLY : KSWAPD_HIGH_WMARK_HIT_QUICKLY);
    }
    finish_wait(&kswapd_wait, &wait);
}

static int kswapd(void *p)
{
    struct pglist_data *pgdat = (struct pglist_data *)p;
    struct task_struct *tsk = current;
    int alloc_order, reclaim_order;
    int highest_zoneidx = MAX_NR_ZONES - 1;

    // Reclaim may dip into the reserves and never recurses into itself.
    tsk->flags |= PF_MEMALLOC | PF_KSWAPD;
    set_freezable();

    WRITE_ONCE(pgdat->kswapd_order, 0);
    WRITE_ONCE(pgdat->kswapd_highest_zoneidx, (enum zone_type)MAX_NR_ZONES);
    for (;;) {
        bool was_frozen;

        alloc_order = reclaim_order = READ_ONCE(pgdat->kswapd_order);
        if (READ_ONCE(pgdat->kswapd_highest_zoneidx) != MAX_NR_ZONES)
            highest_zoneidx = READ_ONCE(pgdat->kswapd_highest_zoneidx);
kswapd_try_sleep:
        kswapd_try_to_sleep(pgdat, alloc_order, reclaim_order, highest_zoneidx);

        alloc_order = READ_ONCE(pgdat->kswapd_order);
        if (READ_ONCE(pgdat->kswapd_highest_zoneidx) != MAX_NR_ZONES)
            highest_zoneidx = READ_ONCE(pgdat->kswapd_highest_zoneidx);
        WRITE_ONCE(pgdat->kswapd_order, 0);
        WRITE_ONCE(pgdat->kswapd_highest_zoneidx, (enum zone_type)MAX_NR_ZONES);

        was_frozen = try_to_freeze();
        if (kthread_should_stop())
            break;
        if (was_frozen)
            continue;

        reclaim_order = balance_pgdat(pgdat, alloc_order, highest_zoneidx);
        if (reclaim_order < alloc_order)
            goto kswapd_try_sleep;
    }
    tsk->flags &= ~(PF_MEMALLOC | PF_KSWAPD);
    return 0;
}

void wakeup_kswapd(struct zone *zone, gfp_t gfp_flags, int order, enum zone_type highest_zoneidx)
{
    if (!managed_zone(zone))
        return;
    struct pglist_data *pgdat = zone->zone_pgdat;
    enum zone_type curr_idx = READ_ONCE(pgdat->kswapd_highest_zoneidx);

    if (curr_idx == MAX_NR_ZONES || curr_idx < highest_zoneidx)
        WRITE_ONCE(pgdat->kswapd_highest_zoneidx, highest_zoneidx);
    if (READ_ONCE(pgdat->kswapd_order) < order)
        WRITE_ONCE(pgdat->kswapd_order, order);
    if (!waitqueue_active(&kswapd_wait))
        return;

    // Hopeless, or balanced and unboosted: nothing for kswapd to do.
    if (pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES)
        return;
    if (pgdat_balanced(pgdat, order, highest_zoneidx)) {
        bool boosted = false;
        for (int i = highest_zoneidx; i >= 0; i--)
            if (managed_zone(&pgdat->node_zones[i]) && pgdat->node_zones[i].watermark_boost)
                boosted = true;
        if (!boosted)
            return;
    }
    wake_up_interruptible(&kswapd_wait);
}

int kswapd_run(int nid)
{
    struct pglist_data *pgdat = NODE_DATA(nid);

    if (kswapd_task)
        return 0;
    kswapd_task = kthread_run(kswapd, pgdat, "kswapd%d", nid);
    if (IS_ERR(kswapd_task)) {
        BUG_ON(system_state < SYSTEM_RUNNING);
        pr_err("vmscan: Failed to start kswapd on node %d\n", nid);
        kswapd_task = nullptr;
        return -ENOMEM;
    }
    return 0;
}

static const struct ctl_table vmscan_sysctls[] = {
    {.procname = "swappiness", .data = &vm_swappiness, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO_HUNDRED},
};

static int __init kswapd_init(void)
{
    register_sysctl_init("vm", vmscan_sysctls);
    swap_setup();
    kswapd_run(0);
    return 0;
}
device_initcall(kswapd_init);
