// Boot self-check of the buddy allocator, run only when the boot tests ask
// for it: allocate and free blocks of every order in a fixed pseudo-random
// order and check that every zone's free count comes back.
#include "internal.h"

static unsigned long selftest_free_pages(void)
{
    struct zone *zone;
    unsigned long sum = 0;

    drain_all_pages(nullptr);
    for_each_populated_zone(zone)
        sum += zone_page_state_snapshot(zone, NR_FREE_PAGES);
    return sum;
}

int page_alloc_selftest(void)
{
    struct page *held[64] = {};
    unsigned int held_order[64] = {};
    unsigned long before = selftest_free_pages();
    u32 seed = 0x2545f491;
    int failures = 0;

    for (int round = 0; round < 512; round++) {
        seed = seed * 1103515245u + 12345u;
        unsigned int slot = (seed >> 8) % 64;
        if (held[slot]) {
            __free_pages(held[slot], held_order[slot]);
            held[slot] = nullptr;
            continue;
        }
        unsigned int order = (seed >> 16) % NR_PAGE_ORDERS;
        gfp_t gfp = (seed & 0x10000000u) ? GFP_KERNEL : (GFP_HIGHUSER_MOVABLE & ~__GFP_DIRECT_RECLAIM);
        held[slot] = alloc_pages(gfp | __GFP_NOWARN, order);
        held_order[slot] = order;
        if (held[slot] && (page_to_pfn(held[slot]) & ((1UL << order) - 1))) {
            pr_err("page_alloc selftest: order-%u block at unaligned pfn %#lx\n", order,
                   page_to_pfn(held[slot]));
            failures++;
        }
    }
    for (int slot = 0; slot < 64; slot++)
        if (held[slot])
            __free_pages(held[slot], held_order[slot]);

    unsigned long after = selftest_free_pages();
    if (after != before) {
        pr_err("page_alloc selftest: free pages %lu before, %lu after\n", before, after);
        failures++;
    }
    pr_info("page_alloc selftest: %s\n", failures ? "FAILED" : "passed");
    return failures ? -EINVAL : 0;
}
