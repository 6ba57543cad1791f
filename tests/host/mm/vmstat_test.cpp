// Counter differentials, their folding thresholds and the fragmentation indices.
#include <norix/mm.h>
#include <norix/vmstat.h>
#include <host/layer.h>
#include "../../../mm/internal.h"

#include <gtest/gtest.h>

namespace {

struct zone test_zone;
struct per_cpu_zonestat *zstats() { return per_cpu_ptr(&boot_zonestats, 0); }

void fresh_zone(int threshold)
{
    memset(&test_zone, 0, sizeof(test_zone));
    test_zone.per_cpu_zonestats = &boot_zonestats;
    memset(zstats(), 0, sizeof(*zstats()));
    zstats()->stat_threshold = threshold;
    atomic_long_set(&vm_zone_stat[NR_FREE_PAGES], 0);
    for (auto &a : test_zone.free_area)
        for (auto &l : a.free_list)
            INIT_LIST_HEAD(&l);
}

} // namespace

TEST(VmStat, DifferentialsFoldPastTheThreshold)
{
    host_set_cpu(0);
    fresh_zone(10);
    __mod_zone_page_state(&test_zone, NR_FREE_PAGES, 10);
    EXPECT_EQ(atomic_long_read(&test_zone.vm_stat[NR_FREE_PAGES]), 0);
    EXPECT_EQ(zstats()->vm_stat_diff[NR_FREE_PAGES], 10);
    EXPECT_EQ(zone_page_state_snapshot(&test_zone, NR_FREE_PAGES), 10u);
    __mod_zone_page_state(&test_zone, NR_FREE_PAGES, 1);
    EXPECT_EQ(atomic_long_read(&test_zone.vm_stat[NR_FREE_PAGES]), 11);
    EXPECT_EQ(atomic_long_read(&vm_zone_stat[NR_FREE_PAGES]), 11);
    EXPECT_EQ(zstats()->vm_stat_diff[NR_FREE_PAGES], 0);

    // Increments overstep by half the threshold when they fold.
    fresh_zone(10);
    for (int i = 0; i < 11; i++)
        __inc_zone_state(&test_zone, NR_FREE_PAGES);
    EXPECT_EQ(atomic_long_read(&test_zone.vm_stat[NR_FREE_PAGES]), 16);
    EXPECT_EQ(zstats()->vm_stat_diff[NR_FREE_PAGES], -5);
    EXPECT_EQ(zone_page_state_snapshot(&test_zone, NR_FREE_PAGES), 11u);
    for (int i = 0; i < 17; i++)
        __dec_zone_state(&test_zone, NR_FREE_PAGES);
    // The fold at -11 adds -16 and leaves +5; eleven more end at -6.
    EXPECT_EQ(atomic_long_read(&test_zone.vm_stat[NR_FREE_PAGES]), 0);
    EXPECT_EQ(zstats()->vm_stat_diff[NR_FREE_PAGES], -6);
    EXPECT_EQ(zone_page_state_snapshot(&test_zone, NR_FREE_PAGES), 0u);   // -6 reads as 0
    drain_zonestat(&test_zone, zstats());
    EXPECT_EQ(atomic_long_read(&test_zone.vm_stat[NR_FREE_PAGES]), -6);
    fresh_zone(0);
}

TEST(VmStat, Thresholds)
{
    fresh_zone(0);
    struct Case {
        long managed;
        int expect;
    } cases[] = {
        // 2 CPUs: 2 * fls(2) * (1 + fls(managed / 32768)).
        { 0, 2 * 2 * 1 },
        { 32768, 2 * 2 * 2 },
        { 3 * 32768, 2 * 2 * 3 },
        { 1L << 30, 2 * 2 * 17 },
    };
    for (auto c : cases) {
        atomic_long_set(&test_zone.managed_pages, c.managed);
        EXPECT_EQ(calculate_normal_threshold(&test_zone), c.expect) << c.managed;
    }
    test_zone._watermark[WMARK_MIN] = 100;
    test_zone._watermark[WMARK_LOW] = 150;
    EXPECT_EQ(calculate_pressure_threshold(&test_zone), 25);
    test_zone._watermark[WMARK_LOW] = 100;
    EXPECT_EQ(calculate_pressure_threshold(&test_zone), 1);
}

TEST(VmStat, FragmentationIndices)
{
    fresh_zone(0);
    // 8 order-0 blocks and 2 order-2 blocks: 16 free pages in 10 blocks.
    test_zone.free_area[0].nr_free = 8;
    test_zone.free_area[2].nr_free = 2;
    EXPECT_EQ(fragmentation_index(&test_zone, 2), -1000);
    // Order 3 would fail for fragmentation: 1000 - (1000 + 16000/8) / 10 = 700.
    EXPECT_EQ(fragmentation_index(&test_zone, 3), 700);
    EXPECT_EQ(unusable_free_index(&test_zone, 2), (16 - 2 * 4) * 1000 / 16);
    EXPECT_EQ(extfrag_for_order(&test_zone, 2), 50);
    EXPECT_EQ(extfrag_for_order(&test_zone, 0), 0);
    memset(test_zone.free_area, 0, sizeof(test_zone.free_area));
    EXPECT_EQ(fragmentation_index(&test_zone, 3), 0);
    EXPECT_EQ(unusable_free_index(&test_zone, 3), 1000);
}
