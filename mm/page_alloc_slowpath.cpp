// The page allocator's slow path: an allocation that found no zone above
// its watermark wakes kswapd, takes what reserves it is entitled to,
// reclaims directly, retries while reclaim can still make a difference,
// and finally asks the OOM killer to free memory.
#include "internal.h"
#include <norix/mm.h>
#include <norix/swap.h>
#include <norix/vmscan.h>
#include <norix/oom.h>
#include <norix/vmstat.h>
#include <norix/mutex.h>
#include <norix/timer.h>
#include <norix/jiffies.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/hardirq.h>
#include <norix/printk.h>
#include <asm/processor.h>

static inline unsigned int gfp_to_alloc_flags(gfp_t gfp_mask, unsigned int order, int migratetype)
{
    unsigned int alloc_flags = ALLOC_WMARK_MIN | ALLOC_CPUSET;

    alloc_flags |= (gfp_mask & (__GFP_HIGH | __GFP_KSWAPD_RECLAIM));
    static_assert(__GFP_HIGH == ALLOC_MIN_RESERVE);

    if (!(gfp_mask & __GFP_DIRECT_RECLAIM)) {
        // Requests that cannot sleep get a little more of the reserves.
        if (!(gfp_mask & __GFP_NOMEMALLOC)) {
            alloc_flags |= ALLOC_NON_BLOCK;
            if (order > 0)
                alloc_flags |= ALLOC_HIGHATOMIC;
        }
        if (alloc_flags & ALLOC_MIN_RESERVE)
            alloc_flags &= ~ALLOC_CPUSET;
    }
    if (!page_group_by_mobility_disabled && migratetype == MIGRATE_MOVABLE)
        alloc_flags |= ALLOC_CMA;
    return alloc_flags;
}

// An OOM victim may use part of the reserves to exit.
static bool oom_reserves_allowed(struct task_struct *tsk) { return tsk_is_oom_victim(tsk); }

static inline int __gfp_pfmemalloc_flags(gfp_t gfp_mask)
{
    if (unlikely(gfp_mask & __GFP_NOMEMALLOC))
        return 0;
    if (gfp_mask & __GFP_MEMALLOC)
        return ALLOC_NO_WATERMARKS;
    if (!in_interrupt()) {
        if (current->flags & PF_MEMALLOC)
            return ALLOC_NO_WATERMARKS;
        if (oom_reserves_allowed(current))
            return ALLOC_OOM;
    }
    return 0;
}

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask) { return !!__gfp_pfmemalloc_flags(gfp_mask); }

static unsigned long warn_alloc_last;
static unsigned int warn_alloc_shown;

// The failure report, at most once per 10 seconds across the system.
static void warn_alloc(gfp_t gfp_mask, nodemask_t *nodemask, unsigned int order)
{
    if ((gfp_mask & __GFP_NOWARN) || (gfp_mask & __GFP_DMA))
        return;
    if (warn_alloc_shown && jiffies - warn_alloc_last < 10 * HZ)
        return;
    warn_alloc_shown = 1;
    warn_alloc_last = jiffies;
    pr_warn("%s: page allocation failure: order:%u, mode:%#x(%pGg), nodemask=(null)\n", current->comm, order,
            gfp_mask, &gfp_mask);
    dump_stack();
}

static void wake_all_kswapds(unsigned int order, gfp_t gfp_mask, const struct alloc_context *ac)
{
    struct zoneref *z;
    struct zone *zone;
    struct pglist_data *last_pgdat = nullptr;

    for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->highest_zoneidx, ac->nodemask) {
        if (last_pgdat == zone->zone_pgdat)
            continue;
        wakeup_kswapd(zone, gfp_mask, (int)order, ac->highest_zoneidx);
        last_pgdat = zone->zone_pgdat;
    }
}

static struct page *__alloc_pages_direct_reclaim(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
                                                 const struct alloc_context *ac, unsigned long *did_some_progress)
{
    struct page *page;
    bool drained = false;

    unsigned int noreclaim_flag = memalloc_noreclaim_save();
    *did_some_progress = try_to_free_pages(ac->zonelist, (int)order, gfp_mask, ac->nodemask);
    memalloc_noreclaim_restore(noreclaim_flag);

retry:
    page = get_page_from_freelist(gfp_mask, order, (int)alloc_flags, ac);
    // Freed pages may sit on per-CPU lists or in high-atomic reserves,
    // whether this reclaim freed them or someone else did: memory that is
    // free must be found before anyone is killed for it.
    if (!page && !drained) {
        unreserve_highatomic_pageblock(ac, false);
        __drain_all_pages(nullptr, false);
        drained = true;
        goto retry;
    }
    return page;
}

static struct page *__alloc_pages_may_oom(gfp_t gfp_mask, unsigned int order, const struct alloc_context *ac,
                                          unsigned long *did_some_progress)
{
    struct oom_control oc = {
        .zonelist = ac->zonelist,
        .nodemask = ac->nodemask,
        .memcg = nullptr,
        .gfp_mask = gfp_mask,
        .order = (int)order,
    };
    struct page *page;

    *did_some_progress = 0;
    // Someone else is killing: give it a moment and count that as
    // progress.
    if (!mutex_trylock(&oom_lock)) {
        *did_some_progress = 1;
        schedule_timeout_uninterruptible(1);
        return nullptr;
    }

    // A last try at the high watermark: a parallel kill may have freed
    // memory, and succeeding against the high mark keeps another kill
    // from following at once.
    page = get_page_from_freelist((gfp_mask | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM, order,
                                  ALLOC_WMARK_HIGH | ALLOC_CPUSET, ac);
    if (page)
        goto out;
    if (current->flags & PF_DUMPCORE)
        goto out;
    // Costly orders and callers that would rather fail kill nobody.
    if (order > PAGE_ALLOC_COSTLY_ORDER)
        goto out;
    if (gfp_mask & (__GFP_RETRY_MAYFAIL | __GFP_THISNODE))
        goto out;
    if (ac->highest_zoneidx < ZONE_NORMAL)
        goto out;

    if (out_of_memory(&oc) || WARN_ON_ONCE_GFP(gfp_mask & __GFP_NOFAIL, gfp_mask)) {
        *did_some_progress = 1;
        if (gfp_mask & __GFP_NOFAIL)
            page = get_page_from_freelist(gfp_mask, order, ALLOC_NO_WATERMARKS | ALLOC_CPUSET, ac);
    }
out:
    mutex_unlock(&oom_lock);
    return page;
}

// Keep reclaiming while the free and reclaimable pages together would pass
// the min watermark, losing a share of the reclaimable ones with every
// fruitless round.
static bool should_reclaim_retry(gfp_t gfp_mask, unsigned int order, struct alloc_context *ac, int alloc_flags,
                                 bool did_some_progress, int *no_progress_loops)
{
    struct zone *zone;
    struct zoneref *z;

    if (did_some_progress && order <= PAGE_ALLOC_COSTLY_ORDER)
        *no_progress_loops = 0;
    else
        (*no_progress_loops)++;
    if (*no_progress_loops > MAX_RECLAIM_RETRIES)
        return unreserve_highatomic_pageblock(ac, true);

    for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->highest_zoneidx, ac->nodemask) {
        unsigned long available = zone_reclaimable_pages(zone);
        available -= DIV_ROUND_UP((unsigned long)*no_progress_loops * available, MAX_RECLAIM_RETRIES);
        available += zone_page_state_snapshot(zone, NR_FREE_PAGES);
        if (__zone_watermark_ok(zone, order, min_wmark_pages(zone), ac->highest_zoneidx, alloc_flags,
                                (long)available))
            return true;
    }
    return false;
}

struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, struct alloc_context *ac)
{
    bool can_direct_reclaim = gfp_mask & __GFP_DIRECT_RECLAIM;
    const bool costly_order = order > PAGE_ALLOC_COSTLY_ORDER;
    struct page *page = nullptr;
    unsigned int alloc_flags;
    unsigned long did_some_progress;
    int reserve_flags;
    int no_progress_loops = 0;

    alloc_flags = gfp_to_alloc_flags(gfp_mask, order, ac->migratetype);
    ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
    if (!ac->preferred_zoneref->zone)
        goto nopage;

    if (alloc_flags & ALLOC_KSWAPD)
        wake_all_kswapds(order, gfp_mask, ac);

    page = get_page_from_freelist(gfp_mask, order, (int)alloc_flags, ac);
    if (page)
        return page;

retry:
    // kswapd may have gone to sleep meanwhile.
    if (alloc_flags & ALLOC_KSWAPD)
        wake_all_kswapds(order, gfp_mask, ac);

    reserve_flags = __gfp_pfmemalloc_flags(gfp_mask);
    if (reserve_flags) {
        alloc_flags = (unsigned int)reserve_flags | (alloc_flags & ALLOC_KSWAPD);
        if (!page_group_by_mobility_disabled && ac->migratetype == MIGRATE_MOVABLE)
            alloc_flags |= ALLOC_CMA;
    }
    if (!(alloc_flags & ALLOC_CPUSET) || reserve_flags) {
        ac->nodemask = nullptr;
        ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
    }
    page = get_page_from_freelist(gfp_mask, order, (int)alloc_flags, ac);
    if (page)
        return page;

    if (!can_direct_reclaim)
        goto nopage;
    // Reclaim allocating for itself must not recurse.
    if (current->flags & PF_MEMALLOC)
        goto nopage;

    page = __alloc_pages_direct_reclaim(gfp_mask, order, alloc_flags, ac, &did_some_progress);
    if (page)
        return page;

    if (costly_order && !(gfp_mask & __GFP_RETRY_MAYFAIL))
        goto nopage;
    if (gfp_mask & __GFP_NORETRY)
        goto nopage;
    if (should_reclaim_retry(gfp_mask, order, ac, (int)alloc_flags, did_some_progress > 0, &no_progress_loops))
        goto retry;

    page = __alloc_pages_may_oom(gfp_mask, order, ac, &did_some_progress);
    if (page)
        return page;

    // A victim that already had its share of the reserves fails instead of
    // looping: it is on its way out.
    if (tsk_is_oom_victim(current) && ((alloc_flags & ALLOC_OOM) || (gfp_mask & __GFP_NOMEMALLOC)))
        goto nopage;
    if (did_some_progress) {
        no_progress_loops = 0;
        goto retry;
    }

nopage:
    if (gfp_mask & __GFP_NOFAIL) {
        if (WARN_ON_ONCE_GFP(!can_direct_reclaim, gfp_mask))
            goto fail;
        page = get_page_from_freelist(gfp_mask, order, ALLOC_MIN_RESERVE | ALLOC_CPUSET, ac);
        if (!page)
            page = get_page_from_freelist(gfp_mask, order, ALLOC_MIN_RESERVE, ac);
        if (page)
            return page;
        // Must not fail: wait for someone else to free memory.
        cpu_relax();
        goto retry;
    }
fail:
    warn_alloc(gfp_mask, ac->nodemask, order);
    return page;
}
