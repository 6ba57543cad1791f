// Handing out free slots of the enabled areas and taking freed slots back:
// runs of 256 slots on rotating devices, per-CPU clusters of 256 slots on
// the others, and the discard of freed clusters.
#include <norix/swapfile.h>
#include <norix/swap.h>
#include <norix/mm.h>
#include <norix/percpu.h>
#include <norix/random.h>
#include <norix/sort.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include "swap_internal.h"

// Cluster lists, linked through the data field of their members.

void swap_cluster_list_init(struct swap_cluster_list *list)
{
    list->head.flags = CLUSTER_FLAG_NEXT_NULL;
    list->head.data = 0;
    list->tail.flags = CLUSTER_FLAG_NEXT_NULL;
    list->tail.data = 0;
}

bool cluster_list_empty(struct swap_cluster_list *list) { return list->head.flags & CLUSTER_FLAG_NEXT_NULL; }
unsigned int cluster_list_first(struct swap_cluster_list *list) { return list->head.data; }

void cluster_list_add_tail(struct swap_cluster_list *list, struct swap_cluster_info *ci, unsigned int idx)
{
    if (cluster_list_empty(list)) {
        list->head.data = idx;
        list->head.flags = 0;
        list->tail.data = idx;
        list->tail.flags = 0;
        return;
    }
    struct swap_cluster_info *ci_tail = ci + list->tail.data;
    spin_lock_nested(&ci_tail->lock, 1);
    ci_tail->data = idx;
    spin_unlock(&ci_tail->lock);
    list->tail.data = idx;
}

static unsigned int cluster_list_del_first(struct swap_cluster_list *list, struct swap_cluster_info *ci)
{
    unsigned int idx = list->head.data;
    if (list->tail.data == idx) {
        swap_cluster_list_init(list);
    } else {
        list->head.data = ci[idx].data;
    }
    return idx;
}

static inline bool cluster_is_free(struct swap_cluster_info *info) { return info->flags & CLUSTER_FLAG_FREE; }
static inline bool cluster_is_null(struct swap_cluster_info *info) { return info->flags & CLUSTER_FLAG_NEXT_NULL; }
static inline void cluster_set_null(struct swap_cluster_info *info)
{
    info->flags = CLUSTER_FLAG_NEXT_NULL;
    info->data = 0;
}

// The free list runs 0, 64, 128, ..., 1, 65, ... so that CPUs taking
// consecutive clusters land in different swap-cache spaces.
void free_cluster_list_setup(struct swap_info_struct *si, unsigned long nr_clusters)
{
    struct swap_cluster_info *cluster_info = si->cluster_info;
    unsigned long col = si->cluster_next / SWAPFILE_CLUSTER % SWAP_CLUSTER_COLS;
    for (unsigned long k = 0; k < SWAP_CLUSTER_COLS; k++) {
        unsigned long j = (k + col) % SWAP_CLUSTER_COLS;
        for (unsigned long i = 0; i < DIV_ROUND_UP(nr_clusters, SWAP_CLUSTER_COLS); i++) {
            unsigned long idx = i * SWAP_CLUSTER_COLS + j;
            if (idx >= nr_clusters)
                continue;
            if (cluster_info[idx].data)
                continue;
            cluster_info[idx].flags = CLUSTER_FLAG_FREE;
            cluster_list_add_tail(&si->free_clusters, cluster_info, idx);
        }
    }
}

static void swap_cluster_schedule_discard(struct swap_info_struct *si, unsigned int idx)
{
    // Map bytes read as bad keep the plain scan away until discarded.
    memset(si->swap_map + idx * SWAPFILE_CLUSTER, SWAP_MAP_BAD, SWAPFILE_CLUSTER);
    cluster_list_add_tail(&si->discard_clusters, si->cluster_info, idx);
    schedule_work(&si->discard_work);
}

static void __free_cluster(struct swap_info_struct *si, unsigned long idx)
{
    struct swap_cluster_info *ci = si->cluster_info;
    ci[idx].flags = CLUSTER_FLAG_FREE;
    ci[idx].data = 0;
    cluster_list_add_tail(&si->free_clusters, ci, idx);
}

static void discard_swap_cluster(struct swap_info_struct *si, unsigned long start_page, unsigned long nr_pages)
{
    while (nr_pages) {
        struct swap_extent *se = offset_to_swap_extent(si, start_page);
        unsigned long offset = start_page - se->start_page;
        sector_t start_block = se->start_block + offset;
        unsigned long nr_blocks = se->nr_pages - offset;
        if (nr_blocks > nr_pages)
            nr_blocks = nr_pages;
        start_page += nr_blocks;
        nr_pages -= nr_blocks;
        if (blkdev_issue_discard(si->bdev, start_block << (PAGE_SHIFT - 9), (sector_t)nr_blocks << (PAGE_SHIFT - 9),
                                 GFP_NOIO))
            break;
    }
}

void swap_do_scheduled_discard(struct swap_info_struct *si)
{
    struct swap_cluster_info *info = si->cluster_info;
    while (!cluster_list_empty(&si->discard_clusters)) {
        unsigned int idx = cluster_list_del_first(&si->discard_clusters, info);
        spin_unlock(&si->lock);
        discard_swap_cluster(si, idx * SWAPFILE_CLUSTER, SWAPFILE_CLUSTER);
        spin_lock(&si->lock);
        struct swap_cluster_info *ci = lock_cluster(si, idx * SWAPFILE_CLUSTER);
        __free_cluster(si, idx);
        memset(si->swap_map + idx * SWAPFILE_CLUSTER, 0, SWAPFILE_CLUSTER);
        unlock_cluster(ci);
    }
}

void swap_discard_work(struct work_struct *work)
{
    struct swap_info_struct *si = container_of(work, struct swap_info_struct, discard_work);
    spin_lock(&si->lock);
    swap_do_scheduled_discard(si);
    spin_unlock(&si->lock);
}

void inc_cluster_info_page(struct swap_info_struct *si, struct swap_cluster_info *cluster_info,
                           unsigned long page_nr)
{
    if (!cluster_info)
        return;
    unsigned long idx = page_nr / SWAPFILE_CLUSTER;
    if (cluster_is_free(&cluster_info[idx])) {
        // Allocation always takes the head of the free list.
        BUG_ON(cluster_list_first(&si->free_clusters) != idx);
        cluster_list_del_first(&si->free_clusters, cluster_info);
        cluster_info[idx].data = 0;
        cluster_info[idx].flags = 0;
    }
    cluster_info[idx].data++;
}

void dec_cluster_info_page(struct swap_info_struct *si, struct swap_cluster_info *cluster_info,
                           unsigned long page_nr)
{
    if (!cluster_info)
        return;
    unsigned long idx = page_nr / SWAPFILE_CLUSTER;
    BUG_ON(cluster_info[idx].data == 0);
    cluster_info[idx].data--;
    if (cluster_info[idx].data == 0) {
        if ((si->flags & (SWP_WRITEOK | SWP_PAGE_DISCARD)) == (SWP_WRITEOK | SWP_PAGE_DISCARD)) {
            swap_cluster_schedule_discard(si, idx);
            return;
        }
        __free_cluster(si, idx);
    }
}

// A free cluster that is not the head of the free list must not be
// taken: allocation removes clusters from the head only.
static bool scan_swap_map_ssd_cluster_conflict(struct swap_info_struct *si, unsigned long offset)
{
    offset /= SWAPFILE_CLUSTER;
    bool conflict = !cluster_list_empty(&si->free_clusters) && offset != cluster_list_first(&si->free_clusters) &&
                    cluster_is_free(&si->cluster_info[offset]);
    if (!conflict)
        return false;
    struct percpu_cluster *percpu_cluster = this_cpu_ptr(si->percpu_cluster);
    cluster_set_null(&percpu_cluster->index);
    return true;
}

static bool scan_swap_map_try_ssd_cluster(struct swap_info_struct *si, unsigned long *offset,
                                          unsigned long *scan_base)
{
    struct percpu_cluster *cluster;
    unsigned long tmp, max;

new_cluster:
    cluster = this_cpu_ptr(si->percpu_cluster);
    if (cluster_is_null(&cluster->index)) {
        if (!cluster_list_empty(&si->free_clusters)) {
            cluster->index.data = cluster_list_first(&si->free_clusters);
            cluster->index.flags = 0;
            cluster->next = cluster->index.data * SWAPFILE_CLUSTER;
        } else if (!cluster_list_empty(&si->discard_clusters)) {
            swap_do_scheduled_discard(si);
            *scan_base = this_cpu_read(*si->cluster_next_cpu);
            *offset = *scan_base;
            goto new_cluster;
        } else {
            return false;
        }
    }
    tmp = cluster->next;
    max = min_t(unsigned long, si->max, (cluster->index.data + 1) * SWAPFILE_CLUSTER);
    if (tmp < max) {
        struct swap_cluster_info *ci = lock_cluster(si, tmp);
        while (tmp < max) {
            if (!si->swap_map[tmp])
                break;
            tmp++;
        }
        unlock_cluster(ci);
    }
    if (tmp >= max) {
        cluster_set_null(&cluster->index);
        goto new_cluster;
    }
    cluster->next = tmp + 1;
    *offset = tmp;
    *scan_base = tmp;
    return true;
}

static void swap_range_alloc(struct swap_info_struct *si, unsigned long offset, unsigned int nr_entries)
{
    unsigned int end = offset + nr_entries - 1;
    if (offset == si->lowest_bit)
        si->lowest_bit += nr_entries;
    if (end == si->highest_bit)
        WRITE_ONCE(si->highest_bit, si->highest_bit - nr_entries);
    WRITE_ONCE(si->inuse_pages, si->inuse_pages + nr_entries);
    if (si->inuse_pages == si->pages) {
        si->lowest_bit = si->max;
        si->highest_bit = 0;
        del_from_avail_list(si);
    }
}

static void swap_range_free(struct swap_info_struct *si, unsigned long offset, unsigned int nr_entries)
{
    unsigned long end = offset + nr_entries - 1;
    if (offset < si->lowest_bit)
        si->lowest_bit = offset;
    if (end > si->highest_bit) {
        bool was_full = !si->highest_bit;
        WRITE_ONCE(si->highest_bit, end);
        if (was_full && (si->flags & SWP_WRITEOK))
            add_to_avail_list(si);
    }
    atomic_long_add(nr_entries, &nr_swap_pages);
    WRITE_ONCE(si->inuse_pages, si->inuse_pages - nr_entries);
    if (si->flags & SWP_BLKDEV) {
        // A disk that keeps slot contents itself (a compressed RAM disk)
        // may drop them now.
        auto notify = si->bdev->bd_disk->fops->swap_slot_free_notify;
        if (notify)
            for (unsigned long o = offset; o <= end; o++)
                notify(si->bdev, o);
    }
    clear_shadow_from_swap_cache(si->type, offset, end);
}

static void set_cluster_next(struct swap_info_struct *si, unsigned long next)
{
    if (!(si->flags & SWP_SOLIDSTATE)) {
        si->cluster_next = next;
        return;
    }
    unsigned long prev = this_cpu_read(*si->cluster_next_cpu);
    // Move to a random block of the area when crossing a swap-cache space.
    if ((prev >> SWAP_ADDRESS_SPACE_SHIFT) != (next >> SWAP_ADDRESS_SPACE_SHIFT)) {
        if (si->highest_bit <= si->lowest_bit)
            return;
        next = si->lowest_bit + get_random_u32() % (si->highest_bit - si->lowest_bit + 1);
        next = ALIGN_DOWN(next, SWAP_ADDRESS_SPACE_PAGES);
        next = max_t(unsigned int, next, si->lowest_bit);
    }
    this_cpu_write(*si->cluster_next_cpu, next);
}

static bool swap_offset_available_and_locked(struct swap_info_struct *si, unsigned long offset)
{
    if (!READ_ONCE(si->swap_map[offset])) {
        spin_lock(&si->lock);
        return true;
    }
    if (vm_swap_full() && READ_ONCE(si->swap_map[offset]) == SWAP_HAS_CACHE) {
        spin_lock(&si->lock);
        return true;
    }
    return false;
}

int scan_swap_map_slots(struct swap_info_struct *si, unsigned char usage, int nr, swp_entry_t slots[])
{
    struct swap_cluster_info *ci;
    unsigned long offset, scan_base, last_in_cluster = 0;
    int latency_ration = LATENCY_LIMIT;
    int n_ret = 0;
    bool scanned_many = false;

    si->flags += SWP_SCANNING;
    if (si->flags & SWP_SOLIDSTATE)
        scan_base = this_cpu_read(*si->cluster_next_cpu);
    else
        scan_base = si->cluster_next;
    offset = scan_base;

    if (si->cluster_info) {
        if (!scan_swap_map_try_ssd_cluster(si, &offset, &scan_base))
            goto scan;
    } else if (unlikely(!si->cluster_nr--)) {
        if (si->pages - si->inuse_pages < SWAPFILE_CLUSTER) {
            si->cluster_nr = SWAPFILE_CLUSTER - 1;
            goto checks;
        }
        spin_unlock(&si->lock);
        // Find a run of 256 free slots to fill in order.
        scan_base = offset = si->lowest_bit;
        last_in_cluster = offset + SWAPFILE_CLUSTER - 1;
        for (; last_in_cluster <= READ_ONCE(si->highest_bit); offset++) {
            if (si->swap_map[offset])
                last_in_cluster = offset + SWAPFILE_CLUSTER;
            else if (offset == last_in_cluster) {
                spin_lock(&si->lock);
                offset -= SWAPFILE_CLUSTER - 1;
                si->cluster_next = offset;
                si->cluster_nr = SWAPFILE_CLUSTER - 1;
                goto checks;
            }
            if (unlikely(--latency_ration < 0))
                latency_ration = LATENCY_LIMIT;
        }
        offset = scan_base;
        spin_lock(&si->lock);
        si->cluster_nr = SWAPFILE_CLUSTER - 1;
    }

checks:
    if (si->cluster_info) {
        while (scan_swap_map_ssd_cluster_conflict(si, offset)) {
            if (n_ret)
                goto done;
            if (!scan_swap_map_try_ssd_cluster(si, &offset, &scan_base))
                goto scan;
        }
    }
    if (!(si->flags & SWP_WRITEOK))
        goto no_page;
    if (!si->highest_bit)
        goto no_page;
    if (offset > si->highest_bit)
        scan_base = offset = si->lowest_bit;

    ci = lock_cluster(si, offset);
    // A slot held only by a clean cache folio is taken back when swap is
    // short.
    if (vm_swap_full() && si->swap_map[offset] == SWAP_HAS_CACHE) {
        unlock_cluster(ci);
        spin_unlock(&si->lock);
        int swap_was_freed = __try_to_reclaim_swap(si, offset, TTRS_ANYWAY);
        spin_lock(&si->lock);
        if (swap_was_freed > 0)
            goto checks;
        goto scan;
    }
    if (si->swap_map[offset]) {
        unlock_cluster(ci);
        if (!n_ret)
            goto scan;
        goto done;
    }
    WRITE_ONCE(si->swap_map[offset], usage);
    inc_cluster_info_page(si, si->cluster_info, offset);
    unlock_cluster(ci);

    swap_range_alloc(si, offset, 1);
    slots[n_ret++] = swp_entry(si->type, offset);

    if ((n_ret == nr) || (offset >= si->highest_bit))
        goto done;

    if (unlikely(--latency_ration < 0)) {
        if (n_ret)
            goto done;
        spin_unlock(&si->lock);
        spin_lock(&si->lock);
        latency_ration = LATENCY_LIMIT;
    }

    if (si->cluster_info) {
        if (scan_swap_map_try_ssd_cluster(si, &offset, &scan_base))
            goto checks;
    } else if (si->cluster_nr && !si->swap_map[++offset]) {
        --si->cluster_nr;
        goto checks;
    }

    // Search a little further under the lock for the next free slot.
    if (!scanned_many) {
        unsigned long scan_limit = offset < scan_base ? scan_base : si->highest_bit;
        for (; offset <= scan_limit && --latency_ration > 0; offset++) {
            if (!si->swap_map[offset])
                goto checks;
        }
    }

done:
    set_cluster_next(si, offset + 1);
    si->flags -= SWP_SCANNING;
    return n_ret;

scan:
    spin_unlock(&si->lock);
    while (++offset <= READ_ONCE(si->highest_bit)) {
        if (unlikely(--latency_ration < 0)) {
            latency_ration = LATENCY_LIMIT;
            scanned_many = true;
        }
        if (swap_offset_available_and_locked(si, offset))
            goto checks;
    }
    offset = si->lowest_bit;
    while (offset < scan_base) {
        if (unlikely(--latency_ration < 0)) {
            latency_ration = LATENCY_LIMIT;
            scanned_many = true;
        }
        if (swap_offset_available_and_locked(si, offset))
            goto checks;
        offset++;
    }
    spin_lock(&si->lock);

no_page:
    si->flags -= SWP_SCANNING;
    return n_ret;
}

int get_swap_pages(int n_goal, swp_entry_t swp_entries[])
{
    struct swap_info_struct *si, *next;
    long avail_pgs;
    int n_ret = 0;

    spin_lock(&swap_avail_lock);
    avail_pgs = atomic_long_read(&nr_swap_pages);
    if (avail_pgs <= 0) {
        spin_unlock(&swap_avail_lock);
        return 0;
    }
    n_goal = min3((long)n_goal, (long)SWAP_BATCH, avail_pgs);
    atomic_long_sub(n_goal, &nr_swap_pages);

start_over:
    plist_for_each_entry_safe(si, next, &swap_avail_heads[0], avail_lists[0])
    {
        // Equal priorities take turns, one call each.
        plist_requeue(&si->avail_lists[0], &swap_avail_heads[0]);
        spin_unlock(&swap_avail_lock);
        spin_lock(&si->lock);
        if (!si->highest_bit || !(si->flags & SWP_WRITEOK)) {
            spin_lock(&swap_avail_lock);
            if (plist_node_empty(&si->avail_lists[0])) {
                spin_unlock(&si->lock);
                goto nextsi;
            }
            WARN(!si->highest_bit, "swap_info %d in list but !highest_bit\n", si->type);
            WARN(!(si->flags & SWP_WRITEOK), "swap_info %d in list but !SWP_WRITEOK\n", si->type);
            plist_del(&si->avail_lists[0], &swap_avail_heads[0]);
            spin_unlock(&si->lock);
            goto nextsi;
        }
        n_ret = scan_swap_map_slots(si, SWAP_HAS_CACHE, n_goal, swp_entries);
        spin_unlock(&si->lock);
        if (n_ret)
            goto check_out;
        spin_lock(&swap_avail_lock);
    nextsi:
        // Removed meanwhile: the walk's position is gone, start again.
        if (&next->avail_lists[0].node_list != &swap_avail_heads[0].node_list &&
            plist_node_empty(&next->avail_lists[0]))
            goto start_over;
    }
    spin_unlock(&swap_avail_lock);

check_out:
    if (n_ret < n_goal)
        atomic_long_add((long)(n_goal - n_ret), &nr_swap_pages);
    return n_ret;
}

static void swap_entry_free(struct swap_info_struct *si, swp_entry_t entry)
{
    unsigned long offset = swp_offset(entry);
    struct swap_cluster_info *ci = lock_cluster(si, offset);
    unsigned char count = si->swap_map[offset];
    BUG_ON(count != SWAP_HAS_CACHE);
    si->swap_map[offset] = 0;
    dec_cluster_info_page(si, si->cluster_info, offset);
    unlock_cluster(ci);
    swap_range_free(si, offset, 1);
}

static int swp_entry_cmp(const void *ent1, const void *ent2)
{
    const swp_entry_t *e1 = (const swp_entry_t *)ent1, *e2 = (const swp_entry_t *)ent2;
    return (int)swp_type(*e1) - (int)swp_type(*e2);
}

void swapcache_free_entries(swp_entry_t *entries, int n)
{
    struct swap_info_struct *p, *prev = nullptr;
    if (n <= 0)
        return;
    // One lock round per area.
    if (nr_swapfiles > 1)
        sort(entries, n, sizeof(entries[0]), swp_entry_cmp, nullptr);
    for (int i = 0; i < n; ++i) {
        p = swap_info_get_cont(entries[i], prev);
        if (p)
            swap_entry_free(p, entries[i]);
        prev = p;
    }
    if (p)
        spin_unlock(&p->lock);
}
