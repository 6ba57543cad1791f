// LRU lists and the per-CPU batches in front of them: new folios, uses,
// rotations and deactivations are queued per CPU and applied under the
// LRU lock a batch at a time.
#include <norix/mm.h>
#include <norix/pagevec.h>
#include <norix/pagemap.h>
#include <norix/swap.h>
#include <norix/vmstat.h>
#include <norix/percpu.h>
#include <norix/preempt.h>
#include <norix/irqflags.h>
#include <norix/init.h>
#include <norix/workqueue.h>
#include <norix/mutex.h>
#include <norix/cpumask.h>
#include "vma_internal.h"
#include "internal.h"

int page_cluster;
static atomic_t lru_disable_count = ATOMIC_INIT(0);

struct cpu_fbatches {
    struct folio_batch lru_add;
    struct folio_batch lru_deactivate_file;
    struct folio_batch lru_deactivate;
    struct folio_batch lru_lazyfree;
    struct folio_batch activate;
};
static DEFINE_PER_CPU(struct cpu_fbatches, cpu_fbatches);
// Rotation is asked for from writeback completion, in interrupts.
static DEFINE_PER_CPU(struct folio_batch, lru_rotate);

static inline struct lruvec *folio_lruvec(struct folio *folio) { return &NODE_DATA(0)->__lruvec; }
static inline bool folio_is_file_lru(struct folio *folio) { return !PageSwapBacked(&folio->page); }

enum lru_list folio_lru_list(struct folio *folio)
{
    if (PageUnevictable(&folio->page))
        return LRU_UNEVICTABLE;
    int lru = folio_is_file_lru(folio) ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
    if (PageActive(&folio->page))
        lru += 1;
    return (enum lru_list)lru;
}

// The three counters of a list change together.
static void update_lru_size(struct lruvec *lruvec, struct folio *folio, enum lru_list lru, long nr)
{
    __mod_node_page_state(NODE_DATA(0), (enum node_stat_item)((int)NR_LRU_BASE + (int)lru), nr);
    __mod_zone_page_state(page_zone(&folio->page), (enum zone_stat_item)((int)NR_ZONE_LRU_BASE + (int)lru), nr);
}

void lruvec_add_folio(struct lruvec *lruvec, struct folio *folio)
{
    enum lru_list lru = folio_lru_list(folio);
    update_lru_size(lruvec, folio, lru, folio_nr_pages(folio));
    // Unevictable folios are counted but not linked: their link is free.
    if (lru != LRU_UNEVICTABLE)
        list_add(&folio->lru, &lruvec->lists[lru]);
}

void lruvec_add_folio_tail(struct lruvec *lruvec, struct folio *folio)
{
    enum lru_list lru = folio_lru_list(folio);
    update_lru_size(lruvec, folio, lru, folio_nr_pages(folio));
    list_add_tail(&folio->lru, &lruvec->lists[lru]);
}

void lruvec_del_folio(struct lruvec *lruvec, struct folio *folio)
{
    enum lru_list lru = folio_lru_list(folio);
    if (lru != LRU_UNEVICTABLE)
        list_del(&folio->lru);
    update_lru_size(lruvec, folio, lru, -folio_nr_pages(folio));
}

void __folio_clear_lru_flags(struct folio *folio)
{
    ClearPageLRU(&folio->page);
    // Both set is an inconsistency left for the allocator's check.
    if (PageActive(&folio->page) && PageUnevictable(&folio->page))
        return;
    ClearPageActive(&folio->page);
    ClearPageUnevictable(&folio->page);
}

// ---------------------------------------------------------------------------
// Releasing folios.

static void __page_cache_release(struct folio *folio)
{
    if (PageLRU(&folio->page)) {
        struct lruvec *lruvec = folio_lruvec(folio);
        unsigned long flags;
        spin_lock_irqsave(&lruvec->lru_lock, flags);
        lruvec_del_folio(lruvec, folio);
        __folio_clear_lru_flags(folio);
        spin_unlock_irqrestore(&lruvec->lru_lock, flags);
    }
    if (PageMlocked(&folio->page)) {
        ClearPageMlocked(&folio->page);
        mod_zone_page_state(page_zone(&folio->page), NR_MLOCK, -folio_nr_pages(folio));
        count_vm_events(UNEVICTABLE_PGCLEARED, folio_nr_pages(folio));
    }
}

void __folio_put(struct folio *folio)
{
    __page_cache_release(folio);
    free_the_page(&folio->page, folio_order(folio));
}

void release_pages(struct folio **folios, int nr)
{
    for (int i = 0; i < nr; i++)
        folio_put(folios[i]);
}

void __folio_batch_release(struct folio_batch *fbatch)
{
    if (!fbatch->percpu_pvec_drained) {
        lru_add_drain();
        fbatch->percpu_pvec_drained = true;
    }
    release_pages(fbatch->folios, folio_batch_count(fbatch));
    folio_batch_reinit(fbatch);
}

void put_pages_list(struct list_head *pages)
{
    struct folio *folio, *next;
    list_for_each_entry_safe(folio, next, pages, lru) {
        list_del(&folio->lru);
        folio_put(folio);
    }
}

// ---------------------------------------------------------------------------
// Moving batches.

typedef void (*move_fn_t)(struct lruvec *lruvec, struct folio *folio);

static void lru_add_fn(struct lruvec *lruvec, struct folio *folio)
{
    long nr_pages = folio_nr_pages(folio);
    bool was_unevictable = PageUnevictable(&folio->page);
    ClearPageUnevictable(&folio->page);

    struct address_space *mapping = folio_raw_mapping(folio);
    bool evictable = !PageMlocked(&folio->page) &&
                     !(mapping && !folio_test_anon(folio) && test_bit(AS_UNEVICTABLE, &mapping->flags));
    if (evictable) {
        if (was_unevictable)
            __count_vm_events(UNEVICTABLE_PGRESCUED, nr_pages);
    } else {
        ClearPageActive(&folio->page);
        SetPageUnevictable(&folio->page);
        folio->mlock_count = 0;
        if (!was_unevictable)
            __count_vm_events(UNEVICTABLE_PGCULLED, nr_pages);
    }
    lruvec_add_folio(lruvec, folio);
}

static void folio_batch_move_lru(struct folio_batch *fbatch, move_fn_t move_fn)
{
    struct lruvec *lruvec = nullptr;
    unsigned long flags = 0;

    for (unsigned int i = 0; i < folio_batch_count(fbatch); i++) {
        struct folio *folio = fbatch->folios[i];
        // Someone isolated it meanwhile: leave it alone.
        if (move_fn != lru_add_fn && !test_and_clear_bit(PG_lru, &folio->page.flags))
            continue;
        if (!lruvec) {
            lruvec = folio_lruvec(folio);
            spin_lock_irqsave(&lruvec->lru_lock, flags);
        }
        move_fn(lruvec, folio);
        SetPageLRU(&folio->page);
    }
    if (lruvec)
        spin_unlock_irqrestore(&lruvec->lru_lock, flags);
    release_pages(fbatch->folios, folio_batch_count(fbatch));
    folio_batch_reinit(fbatch);
}

static void folio_batch_add_and_move(struct folio_batch *fbatch, struct folio *folio, move_fn_t move_fn)
{
    if (folio_batch_add(fbatch, folio) && !folio_test_large(folio) && !atomic_read(&lru_disable_count))
        return;
    folio_batch_move_lru(fbatch, move_fn);
}

static void lru_move_tail_fn(struct lruvec *lruvec, struct folio *folio)
{
    if (!PageUnevictable(&folio->page)) {
        lruvec_del_folio(lruvec, folio);
        ClearPageActive(&folio->page);
        lruvec_add_folio_tail(lruvec, folio);
        __count_vm_events(PGROTATED, folio_nr_pages(folio));
    }
}

static void lru_deactivate_file_fn(struct lruvec *lruvec, struct folio *folio)
{
    bool active = PageActive(&folio->page);
    long nr_pages = folio_nr_pages(folio);

    if (PageUnevictable(&folio->page))
        return;
    // Some process maps it: leave it where it is.
    if (folio_mapped(folio))
        return;
    lruvec_del_folio(lruvec, folio);
    ClearPageActive(&folio->page);
    ClearPageReferenced(&folio->page);
    if (PageWriteback(&folio->page) || PageDirty(&folio->page)) {
        // Writeback completion rotates it to the tail.
        lruvec_add_folio(lruvec, folio);
        SetPageReclaim(&folio->page);
    } else {
        lruvec_add_folio_tail(lruvec, folio);
        __count_vm_events(PGROTATED, nr_pages);
    }
    if (active)
        __count_vm_events(PGDEACTIVATE, nr_pages);
}

static void lru_deactivate_fn(struct lruvec *lruvec, struct folio *folio)
{
    if (!PageUnevictable(&folio->page) && PageActive(&folio->page)) {
        lruvec_del_folio(lruvec, folio);
        ClearPageActive(&folio->page);
        ClearPageReferenced(&folio->page);
        lruvec_add_folio(lruvec, folio);
        __count_vm_events(PGDEACTIVATE, folio_nr_pages(folio));
    }
}

static void lru_lazyfree_fn(struct lruvec *lruvec, struct folio *folio)
{
    if (folio_test_anon(folio) && PageSwapBacked(&folio->page) && !PageSwapCache(&folio->page) &&
        !PageUnevictable(&folio->page)) {
        lruvec_del_folio(lruvec, folio);
        ClearPageActive(&folio->page);
        ClearPageReferenced(&folio->page);
        // A clean lazily freed anonymous folio counts as inactive file.
        ClearPageSwapBacked(&folio->page);
        lruvec_add_folio(lruvec, folio);
        __count_vm_events(PGLAZYFREE, folio_nr_pages(folio));
    }
}

static void folio_activate_fn(struct lruvec *lruvec, struct folio *folio)
{
    if (!PageActive(&folio->page) && !PageUnevictable(&folio->page)) {
        lruvec_del_folio(lruvec, folio);
        SetPageActive(&folio->page);
        lruvec_add_folio(lruvec, folio);
        __count_vm_events(PGACTIVATE, folio_nr_pages(folio));
    }
}

// ---------------------------------------------------------------------------
// Queueing.

void folio_add_lru(struct folio *folio)
{
    WARN_ON_ONCE(PageActive(&folio->page) && PageUnevictable(&folio->page));
    WARN_ON_ONCE(PageLRU(&folio->page));
    folio_get(folio);
    preempt_disable();
    folio_batch_add_and_move(&this_cpu_ptr(&cpu_fbatches)->lru_add, folio, lru_add_fn);
    preempt_enable();
}

void folio_add_lru_vma(struct folio *folio, struct vm_area_struct *vma)
{
    if (unlikely((vma->vm_flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED))
        mlock_new_folio(folio);
    else
        folio_add_lru(folio);
}

void folio_rotate_reclaimable(struct folio *folio)
{
    if (folio_test_locked(folio) || PageDirty(&folio->page) || PageUnevictable(&folio->page) ||
        !PageLRU(&folio->page))
        return;
    folio_get(folio);
    unsigned long flags;
    local_irq_save(flags);
    folio_batch_add_and_move(this_cpu_ptr(&lru_rotate), folio, lru_move_tail_fn);
    local_irq_restore(flags);
}

void folio_activate(struct folio *folio)
{
    if (PageLRU(&folio->page) && !PageActive(&folio->page) && !PageUnevictable(&folio->page)) {
        folio_get(folio);
        preempt_disable();
        folio_batch_add_and_move(&this_cpu_ptr(&cpu_fbatches)->activate, folio, folio_activate_fn);
        preempt_enable();
    }
}

void deactivate_file_folio(struct folio *folio)
{
    if (PageUnevictable(&folio->page))
        return;
    folio_get(folio);
    preempt_disable();
    folio_batch_add_and_move(&this_cpu_ptr(&cpu_fbatches)->lru_deactivate_file, folio, lru_deactivate_file_fn);
    preempt_enable();
}

void folio_deactivate(struct folio *folio)
{
    if (PageLRU(&folio->page) && !PageUnevictable(&folio->page) && PageActive(&folio->page)) {
        folio_get(folio);
        preempt_disable();
        folio_batch_add_and_move(&this_cpu_ptr(&cpu_fbatches)->lru_deactivate, folio, lru_deactivate_fn);
        preempt_enable();
    }
}

void folio_mark_lazyfree(struct folio *folio)
{
    if (PageLRU(&folio->page) && folio_test_anon(folio) && PageSwapBacked(&folio->page) &&
        !PageSwapCache(&folio->page) && !PageUnevictable(&folio->page)) {
        folio_get(folio);
        preempt_disable();
        folio_batch_add_and_move(&this_cpu_ptr(&cpu_fbatches)->lru_lazyfree, folio, lru_lazyfree_fn);
        preempt_enable();
    }
}

// A folio still in this CPU's add batch gets activated there.
static void __lru_cache_activate_folio(struct folio *folio)
{
    preempt_disable();
    struct folio_batch *fbatch = &this_cpu_ptr(&cpu_fbatches)->lru_add;
    for (int i = (int)folio_batch_count(fbatch) - 1; i >= 0; i--) {
        if (fbatch->folios[i] == folio) {
            SetPageActive(&folio->page);
            break;
        }
    }
    preempt_enable();
}

void folio_mark_accessed(struct folio *folio)
{
    // Two touches promote: the first only marks the folio referenced.
    if (!PageReferenced(&folio->page)) {
        SetPageReferenced(&folio->page);
    } else if (PageUnevictable(&folio->page)) {
        // Unevictable folios are on no list that ages.
    } else if (!PageActive(&folio->page)) {
        if (PageLRU(&folio->page))
            folio_activate(folio);
        else
            __lru_cache_activate_folio(folio);
        ClearPageReferenced(&folio->page);
    }
}

// ---------------------------------------------------------------------------
// Draining.

void lru_add_drain_cpu(int cpu)
{
    struct cpu_fbatches *fbatches = per_cpu_ptr(&cpu_fbatches, cpu);
    struct folio_batch *fbatch = &fbatches->lru_add;

    if (folio_batch_count(fbatch))
        folio_batch_move_lru(fbatch, lru_add_fn);

    fbatch = per_cpu_ptr(&lru_rotate, cpu);
    if (folio_batch_count(fbatch)) {
        unsigned long flags;
        local_irq_save(flags);
        folio_batch_move_lru(fbatch, lru_move_tail_fn);
        local_irq_restore(flags);
    }
    fbatch = &fbatches->lru_deactivate_file;
    if (folio_batch_count(fbatch))
        folio_batch_move_lru(fbatch, lru_deactivate_file_fn);
    fbatch = &fbatches->lru_deactivate;
    if (folio_batch_count(fbatch))
        folio_batch_move_lru(fbatch, lru_deactivate_fn);
    fbatch = &fbatches->lru_lazyfree;
    if (folio_batch_count(fbatch))
        folio_batch_move_lru(fbatch, lru_lazyfree_fn);
    fbatch = &fbatches->activate;
    if (folio_batch_count(fbatch))
        folio_batch_move_lru(fbatch, folio_activate_fn);
}

void lru_add_drain(void)
{
    preempt_disable();
    lru_add_drain_cpu(smp_processor_id());
    preempt_enable();
}

static bool cpu_needs_drain(unsigned int cpu)
{
    struct cpu_fbatches *fbatches = per_cpu_ptr(&cpu_fbatches, cpu);
    return folio_batch_count(&fbatches->lru_add) || folio_batch_count(per_cpu_ptr(&lru_rotate, cpu)) ||
           folio_batch_count(&fbatches->lru_deactivate_file) || folio_batch_count(&fbatches->lru_deactivate) ||
           folio_batch_count(&fbatches->lru_lazyfree) || folio_batch_count(&fbatches->activate);
}

// Drain every CPU's batches: each CPU drains its own from a work item, and
// the caller waits for all of them, so that what was batched anywhere is on
// the lists afterwards. Before workqueues exist only this CPU runs.
static DEFINE_PER_CPU(struct work_struct, lru_add_drain_work);
static DEFINE_MUTEX(lru_drain_mutex);

static void lru_add_drain_per_cpu(struct work_struct *dummy) { lru_add_drain(); }

void lru_add_drain_all(void)
{
    if (!system_wq) {
        lru_add_drain();
        return;
    }
    mutex_lock(&lru_drain_mutex);
    cpumask_t has_work = {};
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!cpu_online(cpu) || !cpu_needs_drain(cpu))
            continue;
        struct work_struct *work = per_cpu_ptr(&lru_add_drain_work, cpu);
        INIT_WORK(work, lru_add_drain_per_cpu);
        queue_work_on((int)cpu, system_wq, work);
        cpumask_set_cpu(cpu, &has_work);
    }
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (cpumask_test_cpu(cpu, &has_work))
            flush_work(per_cpu_ptr(&lru_add_drain_work, cpu));
    mutex_unlock(&lru_drain_mutex);
}

void lru_cache_disable(void)
{
    atomic_inc(&lru_disable_count);
    lru_add_drain_all();
}

void lru_cache_enable(void) { atomic_dec(&lru_disable_count); }

void lru_note_cost(struct lruvec *lruvec, bool file, unsigned int nr_io, unsigned int nr_rotated)
{
    unsigned long cost = nr_io * 32UL + nr_rotated;
    spin_lock_irq(&lruvec->lru_lock);
    if (file)
        lruvec->file_cost += cost;
    else
        lruvec->anon_cost += cost;
    unsigned long lrusize = 0;
    for (int lru = 0; lru < LRU_UNEVICTABLE; lru++)
        lrusize += global_node_page_state((enum node_stat_item)((int)NR_LRU_BASE + lru));
    if (lruvec->file_cost + lruvec->anon_cost > lrusize / 4) {
        lruvec->file_cost /= 2;
        lruvec->anon_cost /= 2;
    }
    spin_unlock_irq(&lruvec->lru_lock);
}

void __init swap_setup(void)
{
    // Small machines swap in smaller clusters.
    page_cluster = totalram_pages() < (16 * 1024 * 1024 / PAGE_SIZE) ? 2 : 3;
}
