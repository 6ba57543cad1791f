// Shrinker registry and the slab-scanning policy.
#include <gtest/gtest.h>
#include <host/layer.h>
#include <norix/shrinker.h>
#include <norix/sched.h>
#include <vector>

extern struct list_head shrinker_list;

namespace {

// A cache of `objects` objects whose scan frees what it is asked for.
struct fake_cache {
    struct shrinker s = {};
    unsigned long objects = 0;
    std::vector<unsigned long> scans;
    unsigned long stop_after = ~0UL; // scan calls before SHRINK_RESULT_STOP
    bool scan_nothing = false;       // lowers nr_scanned to 0 and frees nothing
    bool empty = false;
};

unsigned long fake_count(struct shrinker *s, struct shrink_control *sc)
{
    auto *c = container_of(s, fake_cache, s);
    return c->empty ? SHRINK_RESULT_EMPTY : c->objects;
}

unsigned long fake_scan(struct shrinker *s, struct shrink_control *sc)
{
    auto *c = container_of(s, fake_cache, s);
    if (c->scans.size() >= c->stop_after)
        return SHRINK_RESULT_STOP;
    c->scans.push_back(sc->nr_to_scan);
    if (c->scan_nothing) {
        sc->nr_scanned = 0;
        return 0;
    }
    unsigned long n = sc->nr_to_scan < c->objects ? sc->nr_to_scan : c->objects;
    c->objects -= n;
    return n;
}

struct ShrinkerTest : ::testing::Test {
    fake_cache c;
    void SetUp() override
    {
        c.s.count_objects = fake_count;
        c.s.scan_objects = fake_scan;
        c.s.seeks = DEFAULT_SEEKS;
        ASSERT_EQ(register_shrinker(&c.s, "fake"), 0);
    }
    void TearDown() override
    {
        unregister_shrinker(&c.s);
        EXPECT_EQ(c.s.nr_deferred, nullptr);
        EXPECT_TRUE(list_empty(&shrinker_list));
    }
    long deferred() { return atomic_long_read(&c.s.nr_deferred[0]); }
};

TEST_F(ShrinkerTest, PrioritySpreadsPressureAndDefersTheRemainder)
{
    c.objects = 1000;
    // (1000 >> 12) * 4 / 2 = 0: not called at all.
    EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, nullptr, 12), 0u);
    EXPECT_TRUE(c.scans.empty());

    // delta 2000, capped at twice freeable: 15 batches of 128, and the 80
    // left over (below both the batch and freeable) are deferred.
    EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, nullptr, 0), 1000u);
    EXPECT_EQ(c.scans.size(), 15u);
    EXPECT_EQ(c.scans[0], 128u);
    EXPECT_EQ(deferred(), 80);
}

TEST_F(ShrinkerTest, CacheSmallerThanABatchIsScannedWhole)
{
    // delta = 50 * 4 / 2 = 100: one call for all of it, below a batch.
    c.objects = 50;
    EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, nullptr, 0), 50u);
    ASSERT_EQ(c.scans.size(), 1u);
    EXPECT_EQ(c.scans[0], 100u);
}

TEST_F(ShrinkerTest, StopDefersUnscannedWorkCappedAtTwiceFreeable)
{
    c.objects = 1000;
    c.stop_after = 2;
    EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, nullptr, 0), 256u);
    // nr 0 + delta 2000 - scanned 256 = 1744, below 2 * 1000.
    EXPECT_EQ(deferred(), 1744);

    // The deferred work is taken whole by the next call and adds to delta.
    c.scans.clear();
    c.stop_after = 0;
    c.objects = 100;
    shrink_slab(GFP_KERNEL, 0, nullptr, 0);
    EXPECT_EQ(deferred(), 200); // min(1744 + 200, 2 * 100)
}

TEST_F(ShrinkerTest, ZeroSeeksHalvesAndEmptyCountsNothing)
{
    c.s.seeks = 0;
    c.objects = 400;
    // Half of them whatever the priority: one batch, the 72 left deferred.
    EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, nullptr, 12), 128u);
    EXPECT_EQ(deferred(), 72);

    c.empty = true;
    c.scans.clear();
    EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, nullptr, 0), 0u);
    EXPECT_TRUE(c.scans.empty());
}

// A shrinker may lower nr_scanned to nothing; the scan must still end.
TEST_F(ShrinkerTest, ScanThatLooksAtNothingEnds)
{
    c.objects = 10;
    c.scan_nothing = true;
    EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, nullptr, 0), 0u);
    EXPECT_EQ(c.scans.size(), 1u);
}

TEST_F(ShrinkerTest, DropSlabRepeatsWhileProgressAndStopsOnFatalSignal)
{
    c.objects = 5000;
    drop_slab();
    EXPECT_LT(c.objects, 5000u);
    unsigned long left = c.objects;

    c.objects = 5000;
    host_set_signal_pending(current, 2);
    drop_slab();
    host_set_signal_pending(current, 0);
    EXPECT_EQ(c.objects, 5000u);
    (void)left;
}

TEST(ShrinkerRegistry, PreparedShrinkerIsPublishedOnlyOnRegistration)
{
    struct shrinker s = {};
    s.count_objects = fake_count;
    s.scan_objects = fake_scan;
    s.flags = SHRINKER_FLAG_MEMCG | SHRINKER_FLAG_NUMA;
    ASSERT_EQ(prealloc_shrinker(&s, "p"), 0);
    // Without memory cgroups the shrinker is a global one.
    EXPECT_EQ(s.flags & SHRINKER_FLAG_MEMCG, 0u);
    EXPECT_TRUE(list_empty(&shrinker_list));
    free_prealloced_shrinker(&s);
    EXPECT_EQ(s.nr_deferred, nullptr);
    unregister_shrinker(&s); // never registered: nothing

    host_fail_alloc_after(0);
    EXPECT_EQ(register_shrinker(&s, "p"), -ENOMEM);
    host_fail_alloc_after(-1);
    EXPECT_TRUE(list_empty(&shrinker_list));

    ASSERT_EQ(register_shrinker(&s, "p"), 0);
    EXPECT_TRUE(s.flags & SHRINKER_FLAG_REGISTERED);
    synchronize_shrinkers();
    unregister_shrinker(&s);
    EXPECT_FALSE(s.flags & SHRINKER_FLAG_REGISTERED);
}

} // namespace
