// The numbers that steer the allocator: zone watermarks, low-memory
// reserves, the reserved-page total and the per-CPU list limits.
#include "internal.h"
#include <norix/init.h>
#include <norix/string.h>

int min_free_kbytes = 1024;
int user_min_free_kbytes = -1;
int watermark_boost_factor = 15000;
int watermark_scale_factor = 10;
int percpu_pagelist_high_fraction;
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES] = { 32, 0, 0 };

static spinlock_t zone_wmark_lock = __SPIN_LOCK_UNLOCKED(zone_wmark_lock);
// Serialises every change of the per-CPU high and batch values, and is held
// while a zone's lists are disabled.
static spinlock_t pcp_batch_high_lock = __SPIN_LOCK_UNLOCKED(pcp_batch_high_lock);

static unsigned long int_sqrt(unsigned long x)
{
    unsigned long r = 0, bit = 1UL << (BITS_PER_LONG - 2);

    while (bit > x)
        bit >>= 2;
    while (bit) {
        if (x >= r + bit) {
            x -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return r;
}

static inline unsigned long rounddown_pow_of_two(unsigned long n)
{
    return n ? 1UL << (BITS_PER_LONG - 1 - __builtin_clzl(n)) : 0;
}

int zone_batchsize(struct zone *zone)
{
    int batch;

    // About a quarter of a megabyte per CPU list refill, at most.
    batch = min(zone_managed_pages(zone) >> 10, 256UL);
    batch /= 4;
    if (batch < 1)
        batch = 1;
    // One less than a power of two: batches of the lists of different
    // CPUs do not line up on the same cache colours.
    batch = rounddown_pow_of_two(batch + batch / 2) - 1;
    return batch;
}

static int zone_highsize(struct zone *zone, int batch, int cpu_online)
{
    int high, nr_split_cpus;
    unsigned long total_pages;

    if (!percpu_pagelist_high_fraction)
        total_pages = low_wmark_pages(zone);
    else
        total_pages = zone_managed_pages(zone) / percpu_pagelist_high_fraction;

    nr_split_cpus = mm_nr_online_cpus() + cpu_online;
    if (!nr_split_cpus)
        nr_split_cpus = mm_nr_online_cpus();
    high = total_pages / nr_split_cpus;
    return max(high, batch << 2);
}

static void __zone_set_pageset_high_and_batch(struct zone *zone, unsigned long high, unsigned long batch)
{
    // The boot list set is shared by every zone and must keep passing
    // pages straight through, or pages of one zone would be drained into
    // another.
    if (zone->per_cpu_pageset == &boot_pageset)
        return;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        struct per_cpu_pages *pcp = per_cpu_ptr(zone->per_cpu_pageset, cpu);
        WRITE_ONCE(pcp->batch, (int)batch);
        WRITE_ONCE(pcp->high, (int)high);
    }
}

void zone_set_pageset_high_and_batch(struct zone *zone, int cpu_online)
{
    int new_high, new_batch;

    new_batch = max(1, zone_batchsize(zone));
    new_high = zone_highsize(zone, new_batch, cpu_online);
    if (zone->pageset_high == new_high && zone->pageset_batch == new_batch)
        return;
    zone->pageset_high = new_high;
    zone->pageset_batch = new_batch;
    __zone_set_pageset_high_and_batch(zone, new_high, new_batch);
}

void zone_pcp_init(struct zone *zone)
{
    zone->per_cpu_pageset = &boot_pageset;
    zone->per_cpu_zonestats = &boot_zonestats;
    zone->pageset_high = 0;
    zone->pageset_batch = 1;
    if (populated_zone(zone))
        pr_debug("  %s zone: %lu pages, LIFO batch:%u\n", zone->name, zone->present_pages,
                 zone_batchsize(zone));
}

static void setup_zone_pageset(struct zone *zone)
{
    struct per_cpu_pages *pcp = (struct per_cpu_pages *)__alloc_percpu(sizeof(struct per_cpu_pages), 64);
    struct per_cpu_zonestat *zs =
        (struct per_cpu_zonestat *)__alloc_percpu(sizeof(struct per_cpu_zonestat), alignof(struct per_cpu_zonestat));

    // Without the per-CPU allocator the boot set stays: every free goes to the zone.
    if (!pcp || !zs) {
        if (pcp)
            free_percpu(pcp);
        if (zs)
            free_percpu(zs);
        return;
    }
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        per_cpu_pages_init(per_cpu_ptr(pcp, cpu), per_cpu_ptr(zs, cpu));
    zone->per_cpu_zonestats = zs;
    zone->per_cpu_pageset = pcp;
    zone->pageset_high = zone->pageset_batch = -1;
    zone_set_pageset_high_and_batch(zone, 0);
}

void setup_per_cpu_pageset(void)
{
    struct zone *zone;

    for_each_populated_zone(zone)
        setup_zone_pageset(zone);

    pg_data_t *pgdat = &contig_page_data;
    struct per_cpu_nodestat *ns = (struct per_cpu_nodestat *)__alloc_percpu(sizeof(struct per_cpu_nodestat), 1);
    if (ns) {
        for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
            memset(per_cpu_ptr(ns, cpu), 0, sizeof(*ns));
        pgdat->per_cpu_nodestats = ns;
    }
}

void zone_pcp_disable(struct zone *zone)
{
    spin_lock(&pcp_batch_high_lock);
    __zone_set_pageset_high_and_batch(zone, 0, 1);
    __drain_all_pages(zone, true);
}

void zone_pcp_enable(struct zone *zone)
{
    __zone_set_pageset_high_and_batch(zone, zone->pageset_high, zone->pageset_batch);
    spin_unlock(&pcp_batch_high_lock);
}

int page_alloc_cpu_online(unsigned int cpu)
{
    struct zone *zone;

    guard<spinlock_policy> g(&pcp_batch_high_lock);
    for_each_populated_zone(zone)
        zone_set_pageset_high_and_batch(zone, 1);
    return 0;
}

static void calculate_totalreserve_pages(void)
{
    pg_data_t *pgdat = &contig_page_data;
    unsigned long reserve_pages = 0;

    pgdat->totalreserve_pages = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        struct zone *zone = pgdat->node_zones + i;
        long max = 0;
        unsigned long managed_pages = zone_managed_pages(zone);

        // The largest reserve this zone keeps from any higher zone.
        for (int j = i; j < MAX_NR_ZONES; j++)
            if (zone->lowmem_reserve[j] > max)
                max = zone->lowmem_reserve[j];
        max += high_wmark_pages(zone);
        if ((unsigned long)max > managed_pages)
            max = managed_pages;
        pgdat->totalreserve_pages += max;
        reserve_pages += max;
    }
    totalreserve_pages = reserve_pages;
}

void setup_per_zone_lowmem_reserve(void)
{
    pg_data_t *pgdat = &contig_page_data;

    for (int i = 0; i < MAX_NR_ZONES - 1; i++) {
        struct zone *zone = &pgdat->node_zones[i];
        int ratio = sysctl_lowmem_reserve_ratio[i];
        bool clear = !ratio || !zone_managed_pages(zone);
        unsigned long managed_pages = 0;

        for (int j = i + 1; j < MAX_NR_ZONES; j++) {
            struct zone *upper_zone = &pgdat->node_zones[j];

            managed_pages += zone_managed_pages(upper_zone);
            zone->lowmem_reserve[j] = clear ? 0 : managed_pages / ratio;
        }
    }
    calculate_totalreserve_pages();
}

static void __setup_per_zone_wmarks(void)
{
    unsigned long pages_min = min_free_kbytes >> (PAGE_SHIFT - 10);
    unsigned long lowmem_pages = 0;
    struct zone *zone;

    for_each_zone(zone)
        if (!is_highmem(zone) && zone_idx(zone) != ZONE_MOVABLE)
            lowmem_pages += zone_managed_pages(zone);

    for_each_zone(zone) {
        u64 tmp;
        unsigned long managed = zone_managed_pages(zone);

        guard<spinlock_irqsave> g(&zone->lock);
        // Without low memory there is nothing to share the minimum over.
        tmp = lowmem_pages ? (u64)pages_min * managed / lowmem_pages : 0;
        if (is_highmem(zone) || zone_idx(zone) == ZONE_MOVABLE) {
            // High memory needs only a small minimum: requests that must
            // succeed (with reserve rights) are served from low memory.
            unsigned long min_pages = managed / 1024;
            min_pages = clamp(min_pages, 32UL, 128UL);
            zone->_watermark[WMARK_MIN] = min_pages;
        } else {
            zone->_watermark[WMARK_MIN] = tmp;
        }

        unsigned long scaled = (unsigned long)watermark_scale_factor * (managed / 10000) +
                               (unsigned long)watermark_scale_factor * (managed % 10000) / 10000;
        tmp = max((unsigned long)(tmp >> 2), scaled);

        zone->watermark_boost = 0;
        zone->_watermark[WMARK_LOW] = min_wmark_pages(zone) + tmp;
        zone->_watermark[WMARK_HIGH] = low_wmark_pages(zone) + tmp;
        zone->_watermark[WMARK_PROMO] = high_wmark_pages(zone) + tmp;
    }
    calculate_totalreserve_pages();
}

void setup_per_zone_wmarks(void)
{
    struct zone *zone;

    {
        guard<spinlock_policy> g(&zone_wmark_lock);
        __setup_per_zone_wmarks();
    }
    guard<spinlock_policy> g(&pcp_batch_high_lock);
    for_each_zone(zone)
        zone_set_pageset_high_and_batch(zone, 0);
}

void calculate_min_free_kbytes(void)
{
    unsigned long lowmem_kbytes;
    int new_min_free_kbytes;

    lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
    new_min_free_kbytes = int_sqrt(lowmem_kbytes * 16);

    if (new_min_free_kbytes > user_min_free_kbytes)
        min_free_kbytes = clamp(new_min_free_kbytes, 128, 262144);
    else
        pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
                new_min_free_kbytes, user_min_free_kbytes);
}

int init_per_zone_wmark_min(void)
{
    calculate_min_free_kbytes();
    setup_per_zone_wmarks();
    refresh_zone_stat_thresholds();
    setup_per_zone_lowmem_reserve();
    return 0;
}
postcore_initcall(init_per_zone_wmark_min);

// The sysctl write paths of the tunables above; the /proc/sys/vm files call
// them once the sysctl tables exist.
int min_free_kbytes_set(int value)
{
    if (value < 0)
        return -EINVAL;
    min_free_kbytes = value;
    user_min_free_kbytes = value;
    setup_per_zone_wmarks();
    return 0;
}

int watermark_scale_factor_set(int value)
{
    if (value < 1 || value > 3000)
        return -EINVAL;
    watermark_scale_factor = value;
    setup_per_zone_wmarks();
    return 0;
}

int percpu_pagelist_high_fraction_set(int value)
{
    struct zone *zone;

    if (value < 0)
        return -EINVAL;
    guard<spinlock_policy> g(&pcp_batch_high_lock);
    // A fraction below 8 would let the lists hold most of a zone.
    if (value && value < 8)
        return -EINVAL;
    if (percpu_pagelist_high_fraction != value) {
        percpu_pagelist_high_fraction = value;
        for_each_populated_zone(zone)
            zone_set_pageset_high_and_batch(zone, 0);
    }
    return 0;
}

void lowmem_reserve_ratio_set(const int *ratios)
{
    for (int i = 0; i < MAX_NR_ZONES; i++)
        sysctl_lowmem_reserve_ratio[i] = ratios[i] < 1 ? 0 : ratios[i];
    setup_per_zone_lowmem_reserve();
}
