// The IDR: lowest-free allocation, ranges, bases, cyclic allocation, NULL
// pointers, replace, iteration, and failure injection.
#include <gtest/gtest.h>
#include <norix/idr.h>
#include <host/layer.h>
#include <map>
#include <random>

namespace {

void *ptr(unsigned long v) { return reinterpret_cast<void *>((v + 1) << 4); }

TEST(Idr, AllocatesTheLowestFreeIdInTheRange)
{
    DEFINE_IDR(idr);
    EXPECT_EQ(idr.idr_rt.xa_flags, 0x04000004U);
    EXPECT_TRUE(idr_is_empty(&idr));
    EXPECT_EQ(idr_alloc(&idr, ptr(0), 0, 0, GFP_KERNEL), 0);
    EXPECT_EQ(idr_alloc(&idr, ptr(1), 0, 0, GFP_KERNEL), 1);
    EXPECT_EQ(idr_alloc(&idr, ptr(2), 10, 20, GFP_KERNEL), 10);
    EXPECT_EQ(idr_alloc(&idr, ptr(3), 10, 11, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(idr_alloc(&idr, ptr(4), INT_MAX, 0, GFP_KERNEL), INT_MAX);
    EXPECT_EQ(idr_alloc(&idr, ptr(5), INT_MAX, 0, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(idr_find(&idr, 10), ptr(2));
    EXPECT_EQ(idr_find(&idr, INT_MAX), ptr(4));
    EXPECT_EQ(idr_find(&idr, 11), nullptr);
    EXPECT_EQ(idr_remove(&idr, 0), ptr(0));
    EXPECT_EQ(idr_alloc(&idr, ptr(6), 0, 0, GFP_KERNEL), 0);

    unsigned long warns = host_warn_count();
    EXPECT_EQ(idr_alloc(&idr, ptr(7), -1, 0, GFP_KERNEL), -EINVAL);
    EXPECT_GT(host_warn_count(), warns);
    idr_destroy(&idr);
    EXPECT_TRUE(idr_is_empty(&idr));
    host_rcu_flush();
}

TEST(Idr, BaseOneStoresIdOneAtIndexZero)
{
    struct idr idr;
    idr_init_base(&idr, 1);
    EXPECT_EQ(idr_alloc(&idr, ptr(1), 0, 0, GFP_KERNEL), 1);
    EXPECT_EQ(idr_alloc(&idr, ptr(2), 0, 0, GFP_KERNEL), 2);
    EXPECT_EQ(idr_find(&idr, 1), ptr(1));
    EXPECT_EQ(idr_find(&idr, 0), nullptr);
    EXPECT_EQ(radix_tree_lookup(&idr.idr_rt, 0), ptr(1));
    EXPECT_EQ(idr_remove(&idr, 1), ptr(1));
    EXPECT_EQ(idr_alloc(&idr, ptr(3), 0, 0, GFP_KERNEL), 1);
    idr_destroy(&idr);
    host_rcu_flush();
}

TEST(Idr, NullPointerKeepsTheIdAllocated)
{
    DEFINE_IDR(idr);
    EXPECT_EQ(idr_alloc(&idr, nullptr, 0, 0, GFP_KERNEL), 0);
    EXPECT_EQ(idr_alloc(&idr, ptr(1), 0, 0, GFP_KERNEL), 1);
    EXPECT_FALSE(idr_is_empty(&idr));
    EXPECT_EQ(idr_find(&idr, 0), nullptr);
    int id = 0;
    EXPECT_EQ(idr_get_next(&idr, &id), ptr(1));
    EXPECT_EQ(id, 1);
    // Not reused before it is removed.
    EXPECT_EQ(idr_alloc(&idr, ptr(2), 0, 0, GFP_KERNEL), 2);
    EXPECT_EQ(idr_replace(&idr, ptr(9), 0), nullptr);
    EXPECT_EQ(idr_find(&idr, 0), ptr(9));
    EXPECT_EQ(idr_replace(&idr, ptr(9), 0), ptr(9));
    EXPECT_EQ(idr_replace(&idr, nullptr, 0), ptr(9));
    EXPECT_EQ(idr_remove(&idr, 0), nullptr);
    EXPECT_EQ(idr_alloc(&idr, ptr(3), 0, 0, GFP_KERNEL), 0);
    EXPECT_EQ(idr_replace(&idr, ptr(1), 50), ERR_PTR(-ENOENT));
    EXPECT_EQ(idr_replace(&idr, ptr(1), 3), ERR_PTR(-ENOENT));
    idr_destroy(&idr);
    host_rcu_flush();
}

TEST(Idr, EmptyTreeAllocatedIdZeroIsRemovable)
{
    DEFINE_IDR(idr);
    EXPECT_EQ(idr_alloc(&idr, nullptr, 0, 1, GFP_KERNEL), 0);
    EXPECT_EQ(idr_alloc(&idr, nullptr, 0, 1, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(idr_remove(&idr, 0), nullptr);
    EXPECT_TRUE(idr_is_empty(&idr));
    EXPECT_EQ(idr_alloc(&idr, nullptr, 0, 1, GFP_KERNEL), 0);
    idr_destroy(&idr);
    host_rcu_flush();
}

TEST(Idr, CyclicWrapsToStart)
{
    DEFINE_IDR(idr);
    for (int i = 5; i < 10; i++)
        EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(i), 5, 10, GFP_KERNEL), i);
    EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(1), 5, 10, GFP_KERNEL), -ENOSPC);
    idr_remove(&idr, 7);
    idr_remove(&idr, 6);
    EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(1), 5, 10, GFP_KERNEL), 6);
    EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(1), 5, 10, GFP_KERNEL), 7);
    EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(1), 5, 10, GFP_KERNEL), -ENOSPC);
    idr_remove(&idr, 5);
    // Searching continues after the last ID before wrapping.
    idr_remove(&idr, 9);
    EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(1), 5, 10, GFP_KERNEL), 9);
    EXPECT_EQ(idr_alloc_cyclic(&idr, ptr(1), 5, 10, GFP_KERNEL), 5);
    idr_destroy(&idr);
    host_rcu_flush();
}

int collect(int id, void *p, void *data)
{
    auto *m = static_cast<std::map<int, void *> *>(data);
    (*m)[id] = p;
    return id == 4000 ? 7 : 0;
}

TEST(Idr, ForEachAndGetNextVisitInOrder)
{
    DEFINE_IDR(idr);
    for (int i = 0; i < 5000; i += 9)
        ASSERT_EQ(idr_alloc(&idr, ptr(i), i, i + 1, GFP_KERNEL), i);
    std::map<int, void *> seen;
    EXPECT_EQ(idr_for_each(&idr, collect, &seen), 0);
    EXPECT_EQ(seen.size(), 556U);
    idr_alloc(&idr, ptr(4000), 4000, 4001, GFP_KERNEL);
    EXPECT_EQ(idr_for_each(&idr, collect, &seen), 7);

    void *entry;
    int id, n = 0;
    idr_for_each_entry(&idr, entry, id) {
        EXPECT_EQ(entry, ptr(id));
        n++;
    }
    EXPECT_EQ(n, 557);
    unsigned long ul = 4001;
    EXPECT_EQ(idr_get_next_ul(&idr, &ul), ptr(4005));
    EXPECT_EQ(ul, 4005UL);
    idr_destroy(&idr);
    host_rcu_flush();
}

TEST(Idr, RandomisedAgainstTheModel)
{
    long live = host_live_allocs();
    for (uint64_t seed : {21u, 22u, 23u}) {
        std::mt19937_64 rng(seed);
        DEFINE_IDR(idr);
        std::map<int, void *> used;
        for (int step = 0; step < 4000; step++) {
            if (used.empty() || rng() % 3) {
                int start = rng() % 2 ? 0 : rng() % 70000;
                int end = rng() % 4 ? 0 : start + 1 + rng() % 100;
                int expect = start;
                while (used.count(expect))
                    expect++;
                if (end > 0 && expect >= end)
                    expect = -ENOSPC;
                void *p = rng() % 10 ? ptr(step) : nullptr;
                ASSERT_EQ(idr_alloc(&idr, p, start, end, GFP_KERNEL), expect) << "seed " << seed << " step " << step;
                if (expect >= 0)
                    used[expect] = p;
            } else {
                auto it = std::next(used.begin(), rng() % used.size());
                ASSERT_EQ(idr_remove(&idr, it->first), it->second);
                used.erase(it);
            }
        }
        for (auto &[id, p] : used)
            ASSERT_EQ(idr_find(&idr, id), p);
        idr_destroy(&idr);
        host_rcu_flush();
    }
    EXPECT_EQ(host_live_allocs(), live);
}

TEST(Idr, AllocationFailureLeavesTheIdFree)
{
    DEFINE_IDR(idr);
    ASSERT_EQ(idr_alloc(&idr, ptr(0), 0, 0, GFP_KERNEL), 0);
    host_fail_all_allocs(true);
    EXPECT_EQ(idr_alloc(&idr, ptr(1), 1 << 20, 0, GFP_KERNEL), -ENOMEM);
    host_fail_all_allocs(false);
    EXPECT_EQ(idr_find(&idr, 1 << 20), nullptr);
    EXPECT_EQ(idr_alloc(&idr, ptr(1), 1 << 20, 0, GFP_KERNEL), 1 << 20);
    // With a preload, an atomic allocation succeeds while the cache fails.
    idr_preload(GFP_KERNEL);
    host_fail_all_allocs(true);
    EXPECT_EQ(idr_alloc(&idr, ptr(2), 1 << 28, 0, GFP_NOWAIT), 1 << 28);
    host_fail_all_allocs(false);
    idr_preload_end();
    idr_destroy(&idr);
    radix_tree_cpu_dead(0);
    host_rcu_flush();
}

} // namespace
