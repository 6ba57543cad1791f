// Working-set detection: an evicted folio leaves a shadow entry with the
// time of its eviction on the lruvec's non-resident clock. When the same
// index comes back, the distance the clock moved meanwhile tells whether
// the folio would have stayed resident with a larger active list; if so
// it is activated at once.
#include <norix/mm.h>
#include <norix/swap.h>
#include <norix/pagemap.h>
#include <norix/vmstat.h>
#include <norix/xarray.h>
#include <norix/printk.h>
#include <norix/init.h>
#include <norix/bug.h>

#define WORKINGSET_SHIFT 1
// Shadow layout from bit 0: value tag, workingset flag, 16 bits of memory
// cgroup id (and node), then the eviction time.
#define MEM_CGROUP_ID_SHIFT 16
#define EVICTION_BITS (32 - MEM_CGROUP_ID_SHIFT - WORKINGSET_SHIFT - 1)
#define EVICTION_MASK ((1UL << EVICTION_BITS) - 1)

static unsigned int bucket_order;

static inline struct lruvec *node_lruvec(void) { return &NODE_DATA(0)->__lruvec; }

static void workingset_age_nonresident(struct lruvec *lruvec, unsigned long nr_pages)
{
    // Without memory cgroups the node's lruvec is the only ancestor.
    atomic_long_add((long)nr_pages, &lruvec->nonresident_age);
}

static void *pack_shadow(int memcgid, int nid, unsigned long eviction, bool workingset)
{
    eviction &= EVICTION_MASK;
    eviction = (eviction << MEM_CGROUP_ID_SHIFT) | (unsigned long)memcgid;
    eviction |= (unsigned long)nid; // no bits for the one node
    eviction = (eviction << WORKINGSET_SHIFT) | (workingset ? 1 : 0);
    return xa_mk_value(eviction);
}

static void unpack_shadow(void *shadow, int *memcgidp, unsigned long *evictionp, bool *workingsetp)
{
    unsigned long entry = xa_to_value(shadow);
    *workingsetp = entry & ((1UL << WORKINGSET_SHIFT) - 1);
    entry >>= WORKINGSET_SHIFT;
    *memcgidp = (int)(entry & ((1UL << MEM_CGROUP_ID_SHIFT) - 1));
    entry >>= MEM_CGROUP_ID_SHIFT;
    *evictionp = entry << bucket_order;
}

void *workingset_eviction(struct folio *folio, struct mem_cgroup *target_memcg)
{
    struct lruvec *lruvec = node_lruvec();

    WARN_ON_ONCE(PageLRU(&folio->page));
    unsigned long eviction = (unsigned long)atomic_long_read(&lruvec->nonresident_age) >> bucket_order;
    workingset_age_nonresident(lruvec, (unsigned long)folio_nr_pages(folio));
    return pack_shadow(0, 0, eviction, PageWorkingset(&folio->page));
}

static unsigned long lruvec_pages(enum lru_list lru)
{
    long n = (long)global_node_page_state((enum node_stat_item)((int)NR_LRU_BASE + (int)lru));
    return n < 0 ? 0 : (unsigned long)n;
}

bool workingset_test_recent(void *shadow, bool file, bool *workingset)
{
    struct lruvec *eviction_lruvec = node_lruvec();
    unsigned long refault_distance, workingset_size, refault, eviction;
    int memcgid;

    unpack_shadow(shadow, &memcgid, &eviction, workingset);
    refault = (unsigned long)atomic_long_read(&eviction_lruvec->nonresident_age);

    // The clock wraps: only the low bits of the distance are known, and a
    // refault far beyond them reads as recent. Such false activations are
    // rare and undone by the next reclaim.
    refault_distance = (refault - eviction) & EVICTION_MASK;

    workingset_size = lruvec_pages(LRU_ACTIVE_FILE);
    if (!file)
        workingset_size += lruvec_pages(LRU_INACTIVE_FILE);
    if (get_nr_swap_pages() > 0) {
        workingset_size += lruvec_pages(LRU_ACTIVE_ANON);
        if (file)
            workingset_size += lruvec_pages(LRU_INACTIVE_ANON);
    }
    return refault_distance <= workingset_size;
}

void workingset_refault(struct folio *folio, void *shadow)
{
    bool file = !PageSwapBacked(&folio->page);
    long nr = folio_nr_pages(folio);
    struct lruvec *lruvec = node_lruvec();
    bool workingset;

    mod_node_page_state(NODE_DATA(0), (enum node_stat_item)((int)WORKINGSET_REFAULT_BASE + file), nr);
    if (!workingset_test_recent(shadow, file, &workingset))
        return;

    SetPageActive(&folio->page);
    workingset_age_nonresident(lruvec, (unsigned long)nr);
    mod_node_page_state(NODE_DATA(0), (enum node_stat_item)((int)WORKINGSET_ACTIVATE_BASE + file), nr);

    // It was active before eviction: this is a working set being
    // thrashed, and reclaiming this type costs.
    if (workingset) {
        SetPageWorkingset(&folio->page);
        lru_note_cost(lruvec, file, (unsigned int)nr, 0);
        mod_node_page_state(NODE_DATA(0), (enum node_stat_item)((int)WORKINGSET_RESTORE_BASE + file), nr);
    }
}

void workingset_activation(struct folio *folio)
{
    workingset_age_nonresident(node_lruvec(), (unsigned long)folio_nr_pages(folio));
}

unsigned int workingset_bucket_order(void) { return bucket_order; }

static int __init workingset_init(void)
{
    unsigned int timestamp_bits = EVICTION_BITS;
    unsigned int max_order = (unsigned int)fls_long(totalram_pages() - 1);

    if (max_order > timestamp_bits)
        bucket_order = max_order - timestamp_bits;
    pr_info("workingset: timestamp_bits=%d max_order=%d bucket_order=%u\n", timestamp_bits, max_order,
            bucket_order);
    return 0;
}
device_initcall(workingset_init);
