// The slab allocator over fake pages: layout and order, the freelist, the
// CPU and node lists, shrinking, merging and destruction.
#include "slab_env.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <map>
#include <random>
#include <set>
#include <vector>

void slab_env_up()
{
    static bool up;
    if (up)
        return;
    up = true;
    fake_pages_init();
    kmem_cache_init();
    host_take_log();
}

long node_slabs(struct kmem_cache *s) { return atomic_long_read(&get_node(s, 0)->nr_slabs); }

namespace {

class Slab : public ::testing::Test {
protected:
    void SetUp() override { slab_env_up(); }
};

std::vector<int> partial_free_counts(struct kmem_cache *s)
{
    std::vector<int> v;
    struct slab *slab;
    list_for_each_entry(slab, &get_node(s, 0)->partial, slab_list)
        v.push_back(slab->objects - slab->inuse);
    return v;
}

TEST_F(Slab, OrderAndObjectsPerSlotSize)
{
    struct Case {
        unsigned int size, order, objects;
    } cases[] = {
        { 64, 0, 64 }, { 192, 0, 21 }, { 512, 1, 16 }, { 1024, 2, 16 }, { 2048, 3, 16 },
        { 4096, 3, 8 }, { 8192, 3, 4 }, { 3000, 3, 10 },
    };
    for (auto &c : cases) {
        struct kmem_cache *s = kmem_cache_create("order", c.size, 8, SLAB_NO_MERGE, nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->size, c.size);
        EXPECT_EQ(oo_order(s->oo), c.order) << c.size;
        EXPECT_EQ(oo_objects(s->oo), c.objects) << c.size;
        EXPECT_EQ(oo_order(s->min), slab_order_for(c.size));
        EXPECT_EQ(s->allocflags & __GFP_COMP, c.order ? __GFP_COMP : 0u);
        kmem_cache_destroy(s);
    }
}

TEST_F(Slab, LayoutOfFreePointerRedZoneAndPoison)
{
    constexpr unsigned int w = sizeof(void *);
    struct Case {
        unsigned int object_size;
        slab_flags_t flags;
        bool ctor;
        unsigned int inuse, offset;
        bool object_poison;
    } cases[] = {
        { 16, 0, false, 16, 8, false },                        // free pointer in the middle
        { 16, SLAB_RED_ZONE, false, 16 + w, 8, false },        // a word of right red zone
        { 3, SLAB_RED_ZONE, false, w, w, false },              // too small to hold the pointer
        { 40, SLAB_POISON, false, 40, 40, true },              // poison must stay intact
        { 40, SLAB_POISON, true, 40, 40, false },              // constructed objects are never poisoned
        { 40, SLAB_TYPESAFE_BY_RCU | SLAB_POISON, false, 40, 40, false },
    };
    for (auto &c : cases) {
        struct kmem_cache k = {};
        k.object_size = k.size = c.object_size;
        k.align = w;
        k.flags = c.flags;
        k.ctor = c.ctor ? [](void *) {} : nullptr;
        ASSERT_TRUE(calculate_sizes(&k));
        EXPECT_EQ(k.inuse, c.inuse) << c.object_size << " " << c.flags;
        EXPECT_EQ(k.offset, c.offset) << c.object_size << " " << c.flags;
        EXPECT_EQ(!!(k.flags & __OBJECT_POISON), c.object_poison);
        if (c.flags & SLAB_RED_ZONE)
            EXPECT_EQ(k.red_left_pad, w);
    }
}

TEST_F(Slab, OrderOptionsBoundTheSearch)
{
    struct kmem_cache k = {};
    k.object_size = k.size = 8192;
    k.align = 8;
    slub_min_order = 13;
    EXPECT_FALSE(calculate_sizes(&k));
    slub_min_order = 0;
    slub_max_order = 0;
    k.object_size = k.size = 2048;
    ASSERT_TRUE(calculate_sizes(&k));
    EXPECT_EQ(oo_order(k.oo), 0u);
    EXPECT_EQ(oo_objects(k.oo), 2u);
    slub_max_order = 3;
}

TEST_F(Slab, FreshSlabHandsOutObjectsInAddressOrder)
{
    struct kmem_cache *s = kmem_cache_create("fresh", 128, 8, SLAB_NO_MERGE, nullptr);
    ASSERT_NE(s, nullptr);
    void *a = kmem_cache_alloc(s, GFP_KERNEL);
    struct kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
    unsigned long tid = c->tid;
    void *b = kmem_cache_alloc(s, GFP_KERNEL);
    void *d = kmem_cache_alloc(s, GFP_KERNEL);
    EXPECT_EQ((char *)b - (char *)a, 128);
    EXPECT_EQ((char *)d - (char *)b, 128);
    EXPECT_EQ(c->tid, tid + 4);
    EXPECT_EQ(a, slab_address(virt_to_slab(a)));
    // The CPU freelist continues at the next slot through the free pointer.
    EXPECT_EQ((char *)c->freelist, (char *)d + 128);
    EXPECT_EQ(get_freepointer(s, c->freelist), (char *)d + 256);

    // A freed object of the CPU slab goes to the front of the CPU freelist.
    kmem_cache_free(s, b);
    EXPECT_EQ((void *)c->freelist, b);
    EXPECT_EQ(kmem_cache_alloc(s, GFP_KERNEL), b);
    kmem_cache_free(s, a);
    kmem_cache_free(s, b);
    kmem_cache_free(s, d);
    kmem_cache_destroy(s);
}

TEST_F(Slab, ManyObjectsAgainstAModel)
{
    long pages_before = fake_pages_used();
    struct kmem_cache *s = kmem_cache_create("model", 100, 4, SLAB_NO_MERGE, nullptr);
    ASSERT_NE(s, nullptr);
    std::mt19937 rng(7);
    std::map<unsigned char *, unsigned char> live;
    for (int step = 0; step < 30000; step++) {
        bool alloc = live.empty() || (live.size() < 3000 && rng() % 100 < 55);
        if (alloc) {
            auto *p = static_cast<unsigned char *>(kmem_cache_alloc(s, GFP_KERNEL));
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(live.count(p), 0u) << "object handed out twice";
            struct slab *slab = virt_to_slab(p);
            ASSERT_NE(slab, nullptr);
            ASSERT_EQ(slab->slab_cache, s);
            ASSERT_EQ(((char *)p - (char *)slab_address(slab)) % s->size, 0);
            unsigned char tag = rng();
            memset(p, tag, 100);
            live[p] = tag;
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            for (int i = 0; i < 100; i++)
                ASSERT_EQ(it->first[i], it->second) << "object overwritten while in use";
            kmem_cache_free(s, it->first);
            live.erase(it);
        }
    }
    for (auto &[p, tag] : live)
        kmem_cache_free(s, p);
    EXPECT_EQ(kmem_cache_shrink(s), 0);
    EXPECT_EQ(node_slabs(s), 0);
    kmem_cache_destroy(s);
    EXPECT_EQ(fake_pages_used(), pages_before);
}

TEST_F(Slab, EmptySlabsKeptUpToMinPartial)
{
    struct kmem_cache *s = kmem_cache_create("minpartial", 2048, 8, SLAB_NO_MERGE, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->min_partial, 5u);
    ASSERT_EQ(s->cpu_partial_slabs, 3u);
    std::vector<void *> objs;
    for (int i = 0; i < 10 * 16; i++)
        objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    EXPECT_EQ(node_slabs(s), 10);
    for (void *p : objs)
        kmem_cache_free(s, p);
    flush_all(s);
    EXPECT_EQ(get_node(s, 0)->nr_partial, 5u);
    EXPECT_EQ(node_slabs(s), 5);
    EXPECT_EQ(kmem_cache_shrink(s), 0);
    EXPECT_EQ(node_slabs(s), 0);
    kmem_cache_destroy(s);
}

TEST_F(Slab, FreeIntoFullSlabFreezesItOntoTheCpuPartialList)
{
    struct kmem_cache *s = kmem_cache_create("cpupartial", 2048, 8, SLAB_NO_MERGE, nullptr);
    std::vector<void *> objs;
    for (int i = 0; i < 5 * 16; i++)
        objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    struct kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
    // Slabs 0..3 are full and on no list; free one object of each.
    for (int k = 0; k < 3; k++) {
        struct slab *slab = virt_to_slab(objs[k * 16]);
        kmem_cache_free(s, objs[k * 16]);
        EXPECT_TRUE(slab->frozen);
        EXPECT_EQ(c->partial, slab);
        EXPECT_EQ(c->partial->slabs, k + 1);
    }
    // The list is at its limit of 3: it goes back to the node, the new slab
    // starts a list of one.
    struct slab *fourth = virt_to_slab(objs[3 * 16]);
    kmem_cache_free(s, objs[3 * 16]);
    EXPECT_EQ(c->partial, fourth);
    EXPECT_EQ(fourth->slabs, 1);
    EXPECT_EQ(get_node(s, 0)->nr_partial, 3u);
    for (int k = 0; k < 4; k++)
        objs[k * 16] = nullptr;
    for (void *p : objs)
        if (p)
            kmem_cache_free(s, p);
    kmem_cache_destroy(s);
}

TEST_F(Slab, RefillTakesNodePartialSlabsToTheCpuList)
{
    struct kmem_cache *s = kmem_cache_create("refill", 2048, 8, SLAB_NO_MERGE, nullptr);
    std::vector<void *> objs;
    for (int i = 0; i < 8 * 16; i++)
        objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    // Two free objects in each of slabs 0..5, then everything to the node.
    for (int k = 0; k < 6; k++) {
        kmem_cache_free(s, objs[k * 16]);
        kmem_cache_free(s, objs[k * 16 + 1]);
        objs[k * 16] = objs[k * 16 + 1] = nullptr;
    }
    flush_all(s);
    ASSERT_EQ(get_node(s, 0)->nr_partial, 6u);
    // The refill takes one slab whole and moves more than half the CPU
    // allowance (3 / 2 = 1, so 2 slabs) to the CPU partial list.
    void *p = kmem_cache_alloc(s, GFP_KERNEL);
    struct kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
    EXPECT_EQ(virt_to_slab(p), c->slab);
    ASSERT_NE(c->partial, nullptr);
    EXPECT_EQ(c->partial->slabs, 2);
    EXPECT_EQ(get_node(s, 0)->nr_partial, 3u);
    kmem_cache_free(s, p);
    for (void *o : objs)
        if (o)
            kmem_cache_free(s, o);
    kmem_cache_destroy(s);
}

TEST_F(Slab, ShrinkSortsPartialSlabsByFreeObjects)
{
    struct kmem_cache *s = kmem_cache_create("shrink", 64, 8, SLAB_NO_MERGE, nullptr);
    ASSERT_EQ(oo_objects(s->oo), 64u);
    std::vector<void *> objs;
    for (int i = 0; i < 4 * 64; i++)
        objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    int free_of[4] = { 1, 40, 2, 64 };
    for (int k = 0; k < 4; k++)
        for (int i = 0; i < free_of[k]; i++) {
            kmem_cache_free(s, objs[k * 64 + i]);
            objs[k * 64 + i] = nullptr;
        }
    EXPECT_EQ(kmem_cache_shrink(s), 1);
    EXPECT_EQ(partial_free_counts(s), (std::vector<int>{ 1, 2, 40 }));
    EXPECT_EQ(node_slabs(s), 3);
    for (void *o : objs)
        if (o)
            kmem_cache_free(s, o);
    kmem_cache_destroy(s);
}

TEST_F(Slab, BulkAllocationAndFreeAcrossSlabs)
{
    long before = fake_pages_used();
    struct kmem_cache *s = kmem_cache_create("bulk", 256, 8, SLAB_NO_MERGE, nullptr);
    void *objs[200];
    ASSERT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL, 200, objs), 200);
    std::set<void *> uniq(objs, objs + 200);
    EXPECT_EQ(uniq.size(), 200u);
    kmem_cache_free_bulk(s, 200, objs);
    EXPECT_EQ(kmem_cache_shrink(s), 0);
    // Failure leaves nothing allocated.
    fake_pages_fail_after(1);
    void *more[100];
    EXPECT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL | __GFP_NOWARN, 100, more), 0);
    fake_pages_fail_after(-1);
    EXPECT_EQ(kmem_cache_shrink(s), 0);
    kmem_cache_destroy(s);
    EXPECT_EQ(fake_pages_used(), before);
}

TEST_F(Slab, ConstructorRunsOncePerSlot)
{
    static int calls;
    calls = 0;
    struct kmem_cache *s = kmem_cache_create("ctor", 32, 8, 0, [](void *p) {
        calls++;
        memset(p, 0x77, 32);
    });
    void *p = kmem_cache_alloc(s, GFP_KERNEL);
    EXPECT_EQ(calls, (int)oo_objects(s->oo));
    EXPECT_EQ(static_cast<unsigned char *>(p)[0], 0x77);
    // Zeroing asked for explicitly wins unless init-on-alloc is on, which
    // never touches constructed objects.
    void *z = kmem_cache_alloc(s, GFP_KERNEL | __GFP_ZERO);
    EXPECT_EQ(static_cast<unsigned char *>(z)[0], 0);
    init_on_alloc = true;
    void *q = kmem_cache_alloc(s, GFP_KERNEL | __GFP_ZERO);
    EXPECT_EQ(static_cast<unsigned char *>(q)[0], 0x77);
    init_on_alloc = false;
    kmem_cache_free(s, p);
    kmem_cache_free(s, z);
    kmem_cache_free(s, q);
    kmem_cache_destroy(s);
}

TEST_F(Slab, MergingRules)
{
    struct kmem_cache *a = kmem_cache_create("merge-a", 200, 8, 0, nullptr);
    struct kmem_cache *b = kmem_cache_create("merge-b", 200, 8, 0, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refcount, 2);
    struct kmem_cache *smaller = kmem_cache_create("merge-c", 197, 1, 0, nullptr);
    EXPECT_EQ(smaller, a);   // within a word of the slot size
    struct kmem_cache *reclaim = kmem_cache_create("merge-d", 200, 8, SLAB_RECLAIM_ACCOUNT, nullptr);
    EXPECT_NE(reclaim, a);
    struct kmem_cache *nomerge = kmem_cache_create("merge-e", 200, 8, SLAB_NO_MERGE, nullptr);
    EXPECT_NE(nomerge, a);
    struct kmem_cache *ctor = kmem_cache_create("merge-f", 200, 8, 0, [](void *) {});
    EXPECT_NE(ctor, a);
    // A constructor cache is never a merge target either.
    struct kmem_cache *after_ctor = kmem_cache_create("merge-g", 200, 8, 0, nullptr);
    EXPECT_EQ(after_ctor, a);
    slab_nomerge = true;
    struct kmem_cache *off = kmem_cache_create("merge-h", 200, 8, 0, nullptr);
    EXPECT_NE(off, a);
    slab_nomerge = false;

    kmem_cache_destroy(b);
    kmem_cache_destroy(smaller);
    kmem_cache_destroy(after_ctor);
    EXPECT_EQ(a->refcount, 1);
    void *p = kmem_cache_alloc(a, GFP_KERNEL);   // still alive
    kmem_cache_free(a, p);
    for (auto *c : { a, reclaim, nomerge, ctor, off })
        kmem_cache_destroy(c);
}

// slab_mutex is a sleeping lock held across whole creations (which
// allocate with GFP_KERNEL): a creation waits for its holder, and the
// report that must not sleep gives up instead.
TEST_F(Slab, CacheListChangesWaitForSlabMutex)
{
    mutex_lock(&slab_mutex);
    host_take_log();
    dump_unreclaimable_slab();
    EXPECT_NE(host_take_log().find("excessive unreclaimable slab but cannot dump stats"), std::string::npos);

    std::atomic<struct kmem_cache *> made{ nullptr };
    std::atomic<bool> done{ false };
    std::thread creator([&] {
        made = kmem_cache_create("under-slab-mutex", 96, 8, SLAB_NO_MERGE, nullptr);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    mutex_unlock(&slab_mutex);
    creator.join();
    ASSERT_NE(made.load(), nullptr);
    kmem_cache_destroy(made.load());

    host_take_log();
    dump_unreclaimable_slab();
    EXPECT_NE(host_take_log().find("Unreclaimable slab info:"), std::string::npos);
}

TEST_F(Slab, CreationRefusesInvalidFlags)
{
    host_take_log();
    EXPECT_EQ(kmem_cache_create("bad", 64, 8, 0x1, nullptr), nullptr);
    EXPECT_NE(host_take_log().find("kmem_cache_create_usercopy(bad) failed with error -22"), std::string::npos);
}

TEST_F(Slab, DestroyWithLiveObjectsKeepsTheCache)
{
    struct kmem_cache *s = kmem_cache_create("leaky", 64, 8, SLAB_NO_MERGE, nullptr);
    void *p = kmem_cache_alloc(s, GFP_KERNEL);
    unsigned long warns = host_warn_count();
    host_take_log();
    kmem_cache_destroy(s);
    EXPECT_EQ(host_warn_count(), warns + 1);
    EXPECT_NE(host_take_log().find("Objects remaining in leaky"), std::string::npos);
    kmem_cache_free(s, p);
    s->refcount = 1;
    kmem_cache_destroy(s);
}

TEST_F(Slab, TypesafeByRcuCacheFreesPagesAfterGracePeriod)
{
    long before = fake_pages_used();
    struct kmem_cache *s = kmem_cache_create("rcu", 64, 8, SLAB_TYPESAFE_BY_RCU, nullptr);
    EXPECT_EQ(s->offset, 64u);
    void *p = kmem_cache_alloc(s, GFP_KERNEL);
    kmem_cache_free(s, p);
    kmem_cache_destroy(s);
    host_rcu_flush();
    EXPECT_EQ(fake_pages_used(), before);
}

TEST_F(Slab, BootCachesAreBootstrapped)
{
    bool seen_cache = false, seen_node = false;
    struct kmem_cache *s;
    list_for_each_entry(s, &slab_caches, list) {
        seen_cache |= s == kmem_cache;
        seen_node |= s == kmem_cache_node;
    }
    EXPECT_TRUE(seen_cache && seen_node);
    EXPECT_STREQ(kmem_cache->name, "kmem_cache");
    EXPECT_EQ(kmem_cache->refcount, -1);
    struct slab *slab;
    list_for_each_entry(slab, &get_node(kmem_cache_node, 0)->partial, slab_list)
        EXPECT_EQ(slab->slab_cache, kmem_cache_node);
    EXPECT_TRUE(slab_is_available());
}

TEST_F(Slab, FailedSlabAllocationReportsOnce)
{
    struct kmem_cache *s = kmem_cache_create("oom", 1024, 8, SLAB_NO_MERGE, nullptr);
    host_take_log();
    // Both the preferred and the minimum order fail.
    fake_pages_fail_after(0);
    EXPECT_EQ(kmem_cache_alloc(s, GFP_KERNEL), nullptr);
    fake_pages_fail_after(-1);
    std::string log = host_take_log();
    EXPECT_NE(log.find("SLUB: Unable to allocate memory on node -1"), std::string::npos) << log;
    EXPECT_NE(log.find("cache: oom, object size: 1024, buffer size: 1024, default order: 2, min order: 0"),
              std::string::npos) << log;
    kmem_cache_destroy(s);
}

} // namespace

namespace {

TEST_F(Slab, SlotIndexWithoutDivision)
{
    for (unsigned int size : { 64u, 192u, 200u, 3000u, 8192u }) {
        struct kmem_cache *s = kmem_cache_create("index", size, 8, SLAB_NO_MERGE, nullptr);
        std::vector<void *> objs;
        for (unsigned int i = 0; i < oo_objects(s->oo); i++)
            objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
        struct slab *slab = virt_to_slab(objs[0]);
        for (void *p : objs)
            EXPECT_EQ(obj_to_index(s, slab, (char *)p + size - 1) * s->size,
                      (unsigned int)((char *)p - (char *)slab_address(slab)));
        for (void *p : objs)
            kmem_cache_free(s, p);
        kmem_cache_destroy(s);
    }
}

} // namespace
