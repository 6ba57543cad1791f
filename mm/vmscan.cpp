// Folio reclaim decisions: for each isolated folio, in a fixed order of
// tests, free it, write it out, keep it on the inactive list or activate
// it; mapping removal with a working-set shadow; single-folio isolation
// and the rescue of folios from the unevictable list.
#include <norix/vmscan.h>
#include <norix/mm.h>
#include <norix/swap.h>
#include <norix/swapfile.h>
#include <norix/pagemap.h>
#include <norix/pagevec.h>
#include <norix/rmap.h>
#include <norix/vmstat.h>
#include <norix/writeback.h>
#include <norix/gfp.h>
#include <norix/sched.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include "internal.h"

static inline struct lruvec *folio_lruvec(struct folio *folio) { return &NODE_DATA(0)->__lruvec; }

static inline bool folio_ref_freeze(struct folio *folio, int count)
{
    return atomic_cmpxchg(&folio->page._refcount, count, 0) == count;
}
static inline void folio_ref_unfreeze(struct folio *folio, int count)
{
    atomic_set_release(&folio->page._refcount, count);
}

bool current_is_kswapd(void) { return current->flags & PF_KSWAPD; }

bool folio_evictable(struct folio *folio)
{
    struct address_space *mapping = folio_raw_mapping(folio);
    bool file_unevictable = mapping && !folio_test_anon(folio) && mapping_unevictable(mapping);
    return !file_unevictable && !PageMlocked(&folio->page);
}

static inline struct address_space *folio_mapping(struct folio *folio)
{
    // The swap-cache bit is a file system's own bit on file folios.
    if (PageSwapBacked(&folio->page) && PageSwapCache(&folio->page))
        return swap_address_space(swp_entry_t{folio->swap});
    if (folio_test_anon(folio))
        return nullptr;
    return folio_raw_mapping(folio);
}

// Lazily freed anonymous folios are anonymous without being swap-backed.
static inline bool folio_is_lazyfree(struct folio *folio)
{
    return folio_test_anon(folio) && !PageSwapBacked(&folio->page);
}

static void folio_check_dirty_writeback(struct folio *folio, bool *dirty, bool *writeback)
{
    if (PageSwapBacked(&folio->page) || folio_is_lazyfree(folio)) {
        *dirty = false;
        *writeback = false;
        return;
    }
    *dirty = PageDirty(&folio->page);
    *writeback = PageWriteback(&folio->page);
    if (!PagePrivate(&folio->page))
        return;
    struct address_space *mapping = folio_mapping(folio);
    if (mapping && mapping->a_ops->is_dirty_writeback)
        mapping->a_ops->is_dirty_writeback(folio, dirty, writeback);
}

static enum folio_references folio_check_references(struct folio *folio, struct scan_control *sc)
{
    unsigned long vm_flags = 0;
    int referenced_ptes = folio_referenced(folio, 1, sc->target_mem_cgroup, &vm_flags);
    bool referenced_folio = test_and_clear_bit(PG_referenced, &folio->page.flags);

    // The walk found a locked area: activation moves it to the
    // unevictable list.
    if (vm_flags & VM_LOCKED)
        return FOLIOREF_ACTIVATE;
    if (referenced_ptes == -1)
        return FOLIOREF_KEEP;
    if (referenced_ptes) {
        SetPageReferenced(&folio->page);
        if (referenced_folio || referenced_ptes > 1)
            return FOLIOREF_ACTIVATE;
        // Executable file pages get one more round on the active list.
        if ((vm_flags & VM_EXEC) && !PageSwapBacked(&folio->page))
            return FOLIOREF_ACTIVATE;
        return FOLIOREF_KEEP;
    }
    if (referenced_folio && !PageSwapBacked(&folio->page))
        return FOLIOREF_RECLAIM_CLEAN;
    return FOLIOREF_RECLAIM;
}

// Freeable by write-out: only the cache and the isolating caller hold it.
static bool is_page_cache_freeable(struct folio *folio)
{
    int page_cache_pins = (int)folio_nr_pages(folio);
    return folio_ref_count(folio) - (PagePrivate(&folio->page) ? 1 : 0) == 1 + page_cache_pins;
}

static void handle_write_error(struct address_space *mapping, struct folio *folio, int error)
{
    folio_lock(folio);
    if (folio_mapping(folio) == mapping)
        mapping_set_error(mapping, error);
    folio_unlock(folio);
}

static pageout_t pageout(struct folio *folio, struct address_space *mapping, struct swap_iocb **plug)
{
    if (!is_page_cache_freeable(folio))
        return PAGE_KEEP;
    if (!mapping)
        return PAGE_KEEP; // no buffer heads to free in this build
    if (!mapping->a_ops->writepage)
        return PAGE_ACTIVATE;
    if (!folio_clear_dirty_for_io(folio))
        return PAGE_CLEAN;

    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = SWAP_CLUSTER_MAX;
    wbc.range_start = 0;
    wbc.range_end = LLONG_MAX;
    wbc.for_reclaim = 1;
    wbc.swap_plug = plug;

    SetPageReclaim(&folio->page);
    int res = mapping->a_ops->writepage(&folio->page, &wbc);
    if (res < 0)
        handle_write_error(mapping, folio, res);
    if (res == AOP_WRITEPAGE_ACTIVATE) {
        ClearPageReclaim(&folio->page);
        return PAGE_ACTIVATE;
    }
    if (!PageWriteback(&folio->page))
        ClearPageReclaim(&folio->page);
    mod_node_page_state(NODE_DATA(0), NR_VMSCAN_WRITE, folio_nr_pages(folio));
    return PAGE_SUCCESS;
}

// A swap-cache folio leaves the cache, keeping a shadow of its eviction
// in the slot's place; the slot stays with the entries that refer to it.
static int remove_swap_cache_folio(struct address_space *mapping, struct folio *folio, int refcount,
                                   bool reclaimed, struct mem_cgroup *target_memcg)
{
    swp_entry_t swap{folio->swap};
    void *shadow = nullptr;

    xa_lock_irq(&mapping->i_pages);
    if (!folio_ref_freeze(folio, refcount))
        goto cannot_free;
    if (unlikely(PageDirty(&folio->page))) {
        folio_ref_unfreeze(folio, refcount);
        goto cannot_free;
    }
    if (reclaimed && !mapping_exiting(mapping))
        shadow = workingset_eviction(folio, target_memcg);
    __delete_from_swap_cache(folio, swap, shadow);
    xa_unlock_irq(&mapping->i_pages);
    put_swap_folio(folio, swap);
    return 1;

cannot_free:
    xa_unlock_irq(&mapping->i_pages);
    return 0;
}

int __remove_mapping(struct address_space *mapping, struct folio *folio, bool reclaimed,
                     struct mem_cgroup *target_memcg)
{
    long nr = folio_nr_pages(folio);
    int refcount = 1 + (int)nr; // the isolating caller's and the cache's
    void (*free_folio)(struct folio *);
    void *shadow = nullptr;

    BUG_ON(!PageLocked(&folio->page));
    BUG_ON(mapping != folio_mapping(folio));

    if (PageSwapBacked(&folio->page) && PageSwapCache(&folio->page))
        return remove_swap_cache_folio(mapping, folio, refcount, reclaimed, target_memcg);
    spin_lock(&mapping->host->i_lock);
    xa_lock_irq(&mapping->i_pages);
    // The freeze excludes lookups that found the folio without a
    // reference; the dirty check after it a writer that raced us.
    if (!folio_ref_freeze(folio, refcount))
        goto cannot_free;
    if (unlikely(PageDirty(&folio->page))) {
        folio_ref_unfreeze(folio, refcount);
        goto cannot_free;
    }

    free_folio = mapping->a_ops->free_folio;
    if (reclaimed && !PageSwapBacked(&folio->page) && !mapping_exiting(mapping))
        shadow = workingset_eviction(folio, target_memcg);
    __filemap_remove_folio(folio, shadow);
    xa_unlock_irq(&mapping->i_pages);
    spin_unlock(&mapping->host->i_lock);
    if (free_folio)
        free_folio(folio);
    return 1;

cannot_free:
    xa_unlock_irq(&mapping->i_pages);
    spin_unlock(&mapping->host->i_lock);
    return 0;
}

long remove_mapping(struct address_space *mapping, struct folio *folio)
{
    if (__remove_mapping(mapping, folio, false, nullptr)) {
        // The caller keeps its reference; the cache's are gone.
        folio_ref_unfreeze(folio, 1);
        return folio_nr_pages(folio);
    }
    return 0;
}

static inline bool may_enter_fs(struct folio *folio, gfp_t gfp_mask)
{
    if (gfp_mask & __GFP_FS)
        return true;
    // Swap I/O needs only __GFP_IO.
    return PageSwapCache(&folio->page) && (gfp_mask & __GFP_IO);
}

unsigned long shrink_folio_list(struct list_head *folio_list, struct pglist_data *pgdat, struct scan_control *sc,
                                struct reclaim_stat *stat, bool ignore_references)
{
    LIST_HEAD(ret_folios);
    LIST_HEAD(free_folios);
    unsigned int nr_reclaimed = 0;
    struct swap_iocb *plug = nullptr; // writes to a swap file, batched

    memset(stat, 0, sizeof(*stat));

    while (!list_empty(folio_list)) {
        struct address_space *mapping;
        struct folio *folio = list_last_entry(folio_list, struct folio, lru);
        enum folio_references references = FOLIOREF_RECLAIM;
        bool dirty, writeback;
        unsigned int nr_pages;

        list_del(&folio->lru);
        if (!folio_trylock(folio))
            goto keep;
        nr_pages = (unsigned int)folio_nr_pages(folio);
        sc->nr_scanned += nr_pages;

        if (unlikely(!folio_evictable(folio)))
            goto activate_locked;
        if (!sc->may_unmap && folio_mapped(folio))
            goto keep_locked;

        folio_check_dirty_writeback(folio, &dirty, &writeback);
        if (dirty || writeback)
            stat->nr_dirty += nr_pages;
        if (dirty && !writeback)
            stat->nr_unqueued_dirty += nr_pages;
        if (writeback && PageReclaim(&folio->page))
            stat->nr_congested += nr_pages;

        if (PageWriteback(&folio->page)) {
            if (current_is_kswapd() && PageReclaim(&folio->page) && test_bit(PGDAT_WRITEBACK, &pgdat->flags)) {
                stat->nr_immediate += nr_pages;
                goto activate_locked;
            }
            // Without memory-cgroup version 1, throttling is sane: the
            // folio is marked for immediate reclaim when written.
            SetPageReclaim(&folio->page);
            stat->nr_writeback += nr_pages;
            goto activate_locked;
        }

        if (!ignore_references)
            references = folio_check_references(folio, sc);
        switch (references) {
        case FOLIOREF_ACTIVATE:
            goto activate_locked;
        case FOLIOREF_KEEP:
            stat->nr_ref_keep += nr_pages;
            goto keep_locked;
        case FOLIOREF_RECLAIM:
        case FOLIOREF_RECLAIM_CLEAN:
            break;
        }

        // Anonymous memory leaves only for swap space.
        if (folio_test_anon(folio) && PageSwapBacked(&folio->page) && !PageSwapCache(&folio->page)) {
            if (!(sc->gfp_mask & __GFP_IO))
                goto keep_locked;
            if (folio_maybe_dma_pinned(folio))
                goto keep_locked;
            if (folio_test_large(folio) || !add_to_swap(folio))
                goto activate_locked;
        }

        if (folio_mapped(folio)) {
            bool was_swapbacked = PageSwapBacked(&folio->page);
            try_to_unmap(folio, TTU_BATCH_FLUSH);
            if (folio_mapped(folio)) {
                stat->nr_unmap_fail += nr_pages;
                if (!was_swapbacked && PageSwapBacked(&folio->page))
                    stat->nr_lazyfree_fail += nr_pages;
                goto activate_locked;
            }
        }
        if (folio_maybe_dma_pinned(folio))
            goto activate_locked;

        mapping = folio_mapping(folio);
        if (PageDirty(&folio->page)) {
            // Only kswapd writes file folios, and only those it already
            // met once: direct reclaim would go deep into file systems.
            if (!PageSwapBacked(&folio->page) &&
                (!current_is_kswapd() || !PageReclaim(&folio->page) || !test_bit(PGDAT_DIRTY, &pgdat->flags))) {
                mod_node_page_state(pgdat, NR_VMSCAN_IMMEDIATE, nr_pages);
                SetPageReclaim(&folio->page);
                goto activate_locked;
            }
            if (references == FOLIOREF_RECLAIM_CLEAN)
                goto keep_locked;
            if (!may_enter_fs(folio, sc->gfp_mask))
                goto keep_locked;
            if (!sc->may_writepage)
                goto keep_locked;

            switch (pageout(folio, mapping, &plug)) {
            case PAGE_KEEP:
                goto keep_locked;
            case PAGE_ACTIVATE:
                goto activate_locked;
            case PAGE_SUCCESS:
                stat->nr_pageout += nr_pages;
                if (PageWriteback(&folio->page) || PageDirty(&folio->page))
                    goto keep;
                if (!folio_trylock(folio))
                    goto keep;
                if (PageDirty(&folio->page) || PageWriteback(&folio->page))
                    goto keep_locked;
                mapping = folio_mapping(folio);
                break;
            case PAGE_CLEAN:
                break;
            }
        }

        if (folio_has_private(folio) || (mapping && test_bit(AS_RELEASE_ALWAYS, &mapping->flags))) {
            if (!filemap_release_folio(folio, sc->gfp_mask))
                goto activate_locked;
            if (!mapping && folio_ref_count(folio) == 1) {
                folio_unlock(folio);
                if (atomic_dec_and_test(&folio->page._refcount))
                    goto free_it;
                // A speculative reference will free it.
                nr_reclaimed += nr_pages;
                continue;
            }
        }

        if (folio_is_lazyfree(folio)) {
            if (!folio_ref_freeze(folio, 1))
                goto keep_locked;
            count_vm_events(PGLAZYFREED, nr_pages);
        } else if (!mapping || !__remove_mapping(mapping, folio, true, sc->target_mem_cgroup)) {
            goto keep_locked;
        }
        folio_unlock(folio);
free_it:
        nr_reclaimed += nr_pages;
        list_add(&folio->lru, &free_folios);
        continue;

activate_locked:
        if (!PageMlocked(&folio->page)) {
            int type = !PageSwapBacked(&folio->page);
            SetPageActive(&folio->page);
            stat->nr_activate[type] += nr_pages;
        }
keep_locked:
        folio_unlock(folio);
keep:
        list_add(&folio->lru, &ret_folios);
    }
    if (plug)
        swap_write_unplug(plug);

    // The cache's references are gone and the isolation's was frozen: the
    // count is 0 and the folios go straight back to the allocator.
    struct folio *folio, *next;
    list_for_each_entry_safe(folio, next, &free_folios, lru) {
        list_del(&folio->lru);
        __folio_clear_lru_flags(folio);
        free_the_page(&folio->page, folio_order(folio));
    }

    list_splice(&ret_folios, folio_list);
    count_vm_events(PGACTIVATE, stat->nr_activate[0] + stat->nr_activate[1]);
    return nr_reclaimed;
}

unsigned long reclaim_folio_list(struct list_head *folio_list, struct pglist_data *pgdat)
{
    struct reclaim_stat dummy_stat;
    struct scan_control sc = {};
    sc.gfp_mask = GFP_KERNEL;
    sc.may_writepage = 1;
    sc.may_unmap = 1;
    sc.may_swap = 1;
    sc.no_demotion = 1;

    unsigned long nr_reclaimed = shrink_folio_list(folio_list, pgdat, &sc, &dummy_stat, false);
    while (!list_empty(folio_list)) {
        struct folio *folio = list_first_entry(folio_list, struct folio, lru);
        list_del(&folio->lru);
        folio_putback_lru(folio);
    }
    return nr_reclaimed;
}

unsigned long reclaim_pages(struct list_head *folio_list)
{
    LIST_HEAD(node_folio_list);
    unsigned int noreclaim_flag;

    if (list_empty(folio_list))
        return 0;
    noreclaim_flag = memalloc_noreclaim_save();
    while (!list_empty(folio_list)) {
        struct folio *folio = list_last_entry(folio_list, struct folio, lru);
        ClearPageActive(&folio->page);
        list_move(&folio->lru, &node_folio_list);
    }
    unsigned long nr_reclaimed = reclaim_folio_list(&node_folio_list, NODE_DATA(0));
    memalloc_noreclaim_restore(noreclaim_flag);
    return nr_reclaimed;
}

bool folio_isolate_lru(struct folio *folio)
{
    if (!test_and_clear_bit(PG_lru, &folio->page.flags))
        return false;
    folio_get(folio);
    struct lruvec *lruvec = folio_lruvec(folio);
    spin_lock_irq(&lruvec->lru_lock);
    lruvec_del_folio(lruvec, folio);
    spin_unlock_irq(&lruvec->lru_lock);
    return true;
}

void folio_putback_lru(struct folio *folio)
{
    folio_add_lru(folio);
    folio_put(folio);
}

void check_move_unevictable_folios(struct folio_batch *fbatch)
{
    struct lruvec *lruvec = nullptr;
    unsigned long pgscanned = 0, pgrescued = 0;

    for (unsigned int i = 0; i < folio_batch_count(fbatch); i++) {
        struct folio *folio = fbatch->folios[i];
        long nr_pages = folio_nr_pages(folio);

        pgscanned += (unsigned long)nr_pages;
        if (!test_and_clear_bit(PG_lru, &folio->page.flags))
            continue;
        if (!lruvec) {
            lruvec = folio_lruvec(folio);
            spin_lock_irq(&lruvec->lru_lock);
        }
        if (folio_evictable(folio) && PageUnevictable(&folio->page)) {
            lruvec_del_folio(lruvec, folio);
            ClearPageUnevictable(&folio->page);
            lruvec_add_folio(lruvec, folio);
            pgrescued += (unsigned long)nr_pages;
        }
        SetPageLRU(&folio->page);
    }
    if (lruvec) {
        __count_vm_events(UNEVICTABLE_PGRESCUED, (long)pgrescued);
        __count_vm_events(UNEVICTABLE_PGSCANNED, (long)pgscanned);
        spin_unlock_irq(&lruvec->lru_lock);
    } else if (pgscanned) {
        count_vm_events(UNEVICTABLE_PGSCANNED, (long)pgscanned);
    }
}
