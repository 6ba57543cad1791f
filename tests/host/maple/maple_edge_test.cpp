// Maple tree: splits, spanning stores, the node reserve, preallocation,
// bulk loads, allocation failures and destruction.
#include "maple_check.h"
#include <host/layer.h>

#include <random>

namespace {
void *val(unsigned long v) { return xa_mk_value(v); }

class MapleEdge : public ::testing::Test {
protected:
    struct maple_tree mt;
    void SetUp() override
    {
        maple_test_init();
        host_fail_alloc_after(-1);
        host_fail_all_allocs(false);
        mt_init_flags(&mt, 0);
    }
    void TearDown() override
    {
        host_fail_alloc_after(-1);
        host_fail_all_allocs(false);
        mtree_destroy(&mt);
        host_rcu_flush();
    }
    struct maple_node *leaf_at(unsigned long index, unsigned long *min, unsigned long *max, unsigned char *end)
    {
        MA_STATE(mas, &mt, index, index);
        mas_walk(&mas);
        *min = mas.min;
        *max = mas.max;
        *end = mas_data_end(&mas);
        return mte_to_node(mas.node);
    }
    // Fill [0, n * width) with n ranges of the given width, in order.
    void fill(unsigned long n, unsigned long width)
    {
        for (unsigned long i = 0; i < n; i++)
            ASSERT_EQ(mtree_store_range(&mt, i * width, i * width + width - 1, val(i + 1), GFP_KERNEL), 0);
    }
};

TEST_F(MapleEdge, SplitPoints)
{
    struct {
        unsigned int flags;
        unsigned long width;
        unsigned char left_end, right_end;
    } cases[] = {
        {0, 40, 16, 15},  // wide ranges: split in the middle
        {0, 1, 18, 13},   // single indices: the left grows, the right keeps 14
        {MAPLE_ALLOC_TREE, 40, 16, 15},
    };
    for (auto &c : cases) {
        mtree_destroy(&mt);
        mt_init_flags(&mt, c.flags);
        // 31 ranges and the NULL tail: a full root leaf.
        fill(31, c.width);
        ASSERT_EQ(mt_height(&mt), 1u);
        unsigned long min, max;
        unsigned char end;
        leaf_at(0, &min, &max, &end);
        ASSERT_EQ(end, 31);
        ASSERT_EQ(mtree_store_range(&mt, 31 * c.width, 32 * c.width - 1, val(99), GFP_KERNEL), 0);
        EXPECT_EQ(mt_height(&mt), 2u);
        struct maple_enode *root = mte_safe_root(mt.ma_root);
        EXPECT_EQ(mte_node_type(root), c.flags ? maple_arange_64 : maple_range_64);
        leaf_at(0, &min, &max, &end);
        EXPECT_EQ(end, c.left_end);
        leaf_at(max + 1, &min, &max, &end);
        EXPECT_EQ(end, c.right_end);
        EXPECT_EQ(max, ULONG_MAX);
        EXPECT_EQ(mt_check(&mt), "");
    }
}

// Two full neighbouring leaves and a store across their boundary that
// leaves a head and a tail: 65 slots of data, cut into three leaves.
TEST_F(MapleEdge, ThreeWaySplit)
{
    range_model model;
    fill(400, 4);
    model.store(0, 1599, nullptr);
    for (unsigned long i = 0; i < 400; i++)
        model.store(i * 4, i * 4 + 3, val(i + 1));
    unsigned long min, max, bmin, bmax;
    unsigned char end;
    leaf_at(800, &min, &max, &end);
    unsigned long x = max;
    unsigned long n = 1000;
    // Grow both leaves to 32 slots by cutting one index off the front of
    // ranges, keeping the ranges that meet at the boundary whole.
    for (int side = 0; side < 2; side++) {
        unsigned long probe = side ? x + 1 : x;
        leaf_at(probe, &min, &max, &end);
        for (unsigned long i = side ? min + 4 : min; end < 31; i += 4) {
            ASSERT_EQ(mtree_store(&mt, i, val(n), GFP_KERNEL), 0);
            model.store(i, i, val(n++));
            leaf_at(probe, &min, &max, &end);
        }
    }
    leaf_at(x, &min, &max, &end);
    ASSERT_EQ(end, 31);
    ASSERT_EQ(max, x);
    leaf_at(x + 1, &bmin, &bmax, &end);
    ASSERT_EQ(end, 31);
    ASSERT_EQ(mtree_store_range(&mt, x - 1, x + 2, val(n), GFP_KERNEL), 0);
    model.store(x - 1, x + 2, val(n));
    EXPECT_EQ(mt_check(&mt), "");
    EXPECT_EQ(mt_ranges(&mt), model.list());
    // Three leaves now cover what the two did.
    int leaves = 0;
    for (unsigned long i = min; i <= bmax; i = max + 1, leaves++)
        leaf_at(i, &min, &max, &end);
    EXPECT_EQ(leaves, 3);
}

// A full leaf with a sibling that has room shares its data instead of
// splitting: the number of leaves stays the same.
TEST_F(MapleEdge, PushIntoSibling)
{
    fill(400, 4);
    auto count_leaves = [&] {
        int n = 0;
        unsigned long min, max = 0;
        unsigned char end;
        for (unsigned long i = 0;; i = max + 1, n++) {
            leaf_at(i, &min, &max, &end);
            if (max == ULONG_MAX)
                return n + 1;
        }
    };
    unsigned long min, max;
    unsigned char end;
    // Make room in the left neighbour: one entry over eight ranges.
    leaf_at(800, &min, &max, &end);
    unsigned long left = min - 1;
    leaf_at(left, &min, &max, &end);
    ASSERT_EQ(mtree_store_range(&mt, min, min + 31, val(2), GFP_KERNEL), 0);
    leaf_at(800, &min, &max, &end);
    for (unsigned long i = min + 4; end < 31; i += 4) {
        ASSERT_EQ(mtree_store(&mt, i, val(i), GFP_KERNEL), 0);
        leaf_at(800, &min, &max, &end);
    }
    int before = count_leaves();
    ASSERT_EQ(mtree_store(&mt, max - 2, val(1), GFP_KERNEL), 0);
    EXPECT_EQ(count_leaves(), before);
    EXPECT_EQ(mt_check(&mt), "");
    EXPECT_EQ(mtree_load(&mt, max - 2), val(1));
}

TEST_F(MapleEdge, SpanningNullAtLeafEnd)
{
    fill(400, 10);
    ASSERT_GE(mt_height(&mt), 2u);
    unsigned long min, max;
    unsigned char end;
    leaf_at(1000, &min, &max, &end);
    ASSERT_NE(max, ULONG_MAX);
    // Clear from inside the leaf's last range up to exactly its end.
    ASSERT_EQ(mtree_store_range(&mt, max - 3, max, nullptr, GFP_KERNEL), 0);
    EXPECT_EQ(mt_check(&mt), "");
    EXPECT_EQ(mtree_load(&mt, max), nullptr);
    EXPECT_EQ(mtree_load(&mt, max - 4), mtree_load(&mt, max - 5));
    EXPECT_NE(mtree_load(&mt, max + 1), nullptr);
    // A store across many leaves, and one from 0 that leaves the tail.
    ASSERT_EQ(mtree_store_range(&mt, 15, 3004, val(7), GFP_KERNEL), 0);
    EXPECT_EQ(mt_check(&mt), "");
    ASSERT_EQ(mtree_store_range(&mt, 0, 3500, nullptr, GFP_KERNEL), 0);
    EXPECT_EQ(mt_check(&mt), "");
    EXPECT_EQ(mtree_load(&mt, 3501), val(351));
    unsigned long idx = 0;
    EXPECT_EQ(mt_find(&mt, &idx, ULONG_MAX), val(351));
}

TEST_F(MapleEdge, PreallocationCounts)
{
    MA_STATE(mas, &mt, 5, 5);
    mtree_lock(&mt);
    // Empty tree: one leaf.
    ASSERT_EQ(mas_preallocate(&mas, val(1), GFP_KERNEL), 0);
    EXPECT_EQ(mas_allocated(&mas), 1UL);
    mas_store_prealloc(&mas, val(1));
    EXPECT_EQ(mas_allocated(&mas), 0UL);
    // Exact replacement: nothing.
    mas_set(&mas, 5);
    ASSERT_EQ(mas_preallocate(&mas, val(2), GFP_KERNEL), 0);
    EXPECT_EQ(mas_allocated(&mas), 0UL);
    mas_store_prealloc(&mas, val(2));
    mtree_unlock(&mt);
    EXPECT_EQ(mtree_load(&mt, 5), val(2));

    fill(400, 10);
    ASSERT_EQ(mt_height(&mt), 2u);
    mtree_lock(&mt);
    // Spanning store in height 2: 1 + 3 * 2.
    mas_set_range(&mas, 5, 2000);
    ASSERT_EQ(mas_preallocate(&mas, val(3), GFP_KERNEL), 0);
    EXPECT_EQ(mas_allocated(&mas), 7UL);
    mas_store_prealloc(&mas, val(3));
    mtree_unlock(&mt);
    EXPECT_EQ(mt_check(&mt), "");

    mtree_destroy(&mt);
    mt_init_flags(&mt, 0);
    fill(2000, 4);
    ASSERT_EQ(mt_height(&mt), 3u);
    // A split in height 3: 1 + 2 * 3. The leaf holding 4002 is made full.
    mtree_lock(&mt);
    unsigned long min, max;
    unsigned char end;
    leaf_at(4002, &min, &max, &end);
    for (unsigned long i = min; end < 31; i += 4) {
        mas_set_range(&mas, i + 1, i + 1);
        mas_store_gfp(&mas, val(i), GFP_KERNEL);
        leaf_at(4002, &min, &max, &end);
    }
    ASSERT_EQ(end, 31);
    mas_set_range(&mas, max - 1, max - 1);
    ASSERT_EQ(mas_preallocate(&mas, val(4), GFP_KERNEL), 0);
    EXPECT_EQ(mas_allocated(&mas), 7UL);
    mas_store_prealloc(&mas, val(4));
    mtree_unlock(&mt);
    EXPECT_EQ(mt_check(&mt), "");
    EXPECT_EQ(mtree_load(&mt, max - 1), val(4));
}

TEST_F(MapleEdge, ReserveWarningsAndNomem)
{
    MA_STATE(mas, &mt, 5, 5);
    mtree_lock(&mt);
    // A preallocated cursor whose reserve turns out empty warns and allocates.
    unsigned long warns = host_warn_count();
    mas.mas_flags |= MAS_PREALLOC;
    mas_store(&mas, val(1));
    EXPECT_FALSE(mas_is_err(&mas));
    EXPECT_GT(host_warn_count(), warns);
    mas_destroy(&mas);
    EXPECT_EQ(mas.mas_flags, 0);

    // mas_nomem on another error empties the reserve.
    mas_node_count_gfp(&mas, 5, GFP_KERNEL);
    EXPECT_EQ(mas_allocated(&mas), 5UL);
    mas_set_err(&mas, -EBUSY);
    EXPECT_FALSE(mas_nomem(&mas, GFP_KERNEL));
    EXPECT_EQ(mas_allocated(&mas), 0UL);
    EXPECT_EQ(mas.alloc, nullptr);

    // Push and pop keep the count across containers.
    mas_reset(&mas);
    mas_node_count_gfp(&mas, 130, GFP_KERNEL);
    ASSERT_EQ(mas_allocated(&mas), 130UL);
    std::vector<struct maple_node *> nodes;
    for (int i = 0; i < 70; i++)
        nodes.push_back(mas_pop_node(&mas));
    EXPECT_EQ(mas_allocated(&mas), 60UL);
    for (auto *n : nodes)
        mas_push_node(&mas, n);
    EXPECT_EQ(mas_allocated(&mas), 130UL);
    mas_destroy(&mas);
    mtree_unlock(&mt);
}

TEST_F(MapleEdge, ExpectedEntries)
{
    mtree_destroy(&mt);
    mt_init_flags(&mt, MAPLE_ALLOC_TREE);
    MA_STATE(mas, &mt, 0, 0);
    mtree_lock(&mt);
    // 7 leaves of 29 ranges for 201, one internal level of 1 node and the
    // 2 a split there holds, and 3 for the root.
    ASSERT_EQ(mas_expected_entries(&mas, 100), 0);
    EXPECT_EQ(mas_allocated(&mas), 13UL);
    mas_destroy(&mas);

    // A bulk load in order, as a copy of a tree is made.
    range_model model;
    ASSERT_EQ(mas_expected_entries(&mas, 1000), 0);
    for (unsigned long i = 0; i < 1000; i++) {
        mas_set_range(&mas, i * 10, i * 10 + 6);
        mas_store(&mas, val(i + 1));
        ASSERT_FALSE(mas_is_err(&mas));
        model.store(i * 10, i * 10 + 6, val(i + 1));
    }
    mas_destroy(&mas);
    mtree_unlock(&mt);
    EXPECT_EQ(mt_check(&mt), "");
    EXPECT_EQ(mt_ranges(&mt), model.list());
}

// Bulk loads of many sizes and gap patterns: once mas_expected_entries has
// filled the reserve, no store may allocate (every allocation fails here),
// and none may find the reserve empty.
TEST_F(MapleEdge, BulkLoadNeverAllocatesAfterPreallocating)
{
    std::mt19937 rng(106);
    for (int load = 0; load < 600; load++) {
        mtree_destroy(&mt);
        mt_init_flags(&mt, (load & 1) ? MAPLE_ALLOC_TREE : 0);
        // Mostly small loads, and a few deep enough for four levels.
        unsigned long n = load % 100 == 99 ? 20000 + rng() % 20000 : 1 + rng() % 400;
        unsigned long width = 1 + rng() % 8, gap = rng() % 3;
        unsigned long warns = host_warn_count();
        range_model model;
        MA_STATE(mas, &mt, 0, 0);
        mtree_lock(&mt);
        ASSERT_EQ(mas_expected_entries(&mas, n), 0);
        unsigned long reserve = mas_allocated(&mas);
        host_fail_all_allocs(true);
        unsigned long failed_at = n;
        for (unsigned long i = 0, index = 0; i < n; i++, index += width + gap) {
            mas_set_range(&mas, index, index + width - 1);
            mas_store(&mas, val(i + 1));
            if (mas_is_err(&mas)) {
                failed_at = i;
                break;
            }
            model.store(index, index + width - 1, val(i + 1));
        }
        host_fail_all_allocs(false);
        mas_destroy(&mas);
        mtree_unlock(&mt);
        ASSERT_EQ(failed_at, n) << "load " << load << ": " << n << " entries of width " << width << " gap " << gap
                                << ", reserve " << reserve;
        ASSERT_EQ(host_warn_count(), warns) << "load " << load;
        ASSERT_EQ(mt_check(&mt), "") << "load " << load;
        ASSERT_EQ(mt_ranges(&mt), model.list()) << "load " << load;
    }
}

// In bulk mode a leaf may shrink below the minimum; finishing the load
// refills the last leaf from its neighbour.
TEST_F(MapleEdge, BulkFinishRebalancesLastLeaf)
{
    range_model model;
    fill(300, 4);
    for (unsigned long i = 0; i < 300; i++)
        model.store(i * 4, i * 4 + 3, val(i + 1));
    unsigned long min, max;
    unsigned char end;
    leaf_at(ULONG_MAX, &min, &max, &end);
    ASSERT_GE(mt_height(&mt), 2u);
    MA_STATE(mas, &mt, 0, 0);
    mtree_lock(&mt);
    mas.mas_flags |= MAS_BULK;
    // Clear the last leaf down to a few entries.
    unsigned long cut = min + 4 * 3;
    mas_set_range(&mas, cut, 1199);
    mas_store(&mas, nullptr);
    ASSERT_FALSE(mas_is_err(&mas));
    model.store(cut, 1199, nullptr);
    leaf_at(cut, &min, &max, &end);
    EXPECT_LT(end + 1, mt_min_slots[maple_leaf_64] - 1);
    EXPECT_NE(mt_check(&mt), "");
    mas_set(&mas, cut);
    mas.mas_flags |= MAS_REBALANCE;
    mas_destroy(&mas);
    mtree_unlock(&mt);
    EXPECT_EQ(mt_check(&mt), "");
    EXPECT_EQ(mt_ranges(&mt), model.list());
}

// Allocation failures at every point of a store leave the tree unchanged
// and valid; the retrying calls then succeed.
TEST_F(MapleEdge, AllocationFailureMidOperation)
{
    struct {
        unsigned int flags;
        bool rcu;
        unsigned long first, last;
        bool null;
    } cases[] = {
        {0, false, 1000, 5000, false},             // spanning
        {0, true, 1000, 5000, true},               // spanning NULL in RCU mode
        {MAPLE_ALLOC_TREE, false, 2001, 2001, false},  // split or node store
        {MAPLE_ALLOC_TREE, true, 0, ULONG_MAX - 1, false},
        {0, true, 3003, 3003, false},
    };
    for (auto &c : cases) {
        for (long fail_at = 0; fail_at < 12; fail_at++) {
            mtree_destroy(&mt);
            host_rcu_flush();
            mt_init_flags(&mt, c.flags);
            if (c.rcu)
                mt_set_in_rcu(&mt);
            fill(1500, 4);
            auto before = mt_ranges(&mt);
            MA_STATE(mas, &mt, c.first, c.last);
            mtree_lock(&mt);
            host_fail_alloc_after(fail_at);
            mas_store(&mas, c.null ? nullptr : val(12345));
            host_fail_alloc_after(-1);
            bool failed = mas_is_err(&mas);
            if (failed)
                EXPECT_EQ(xa_err(mas.node), -ENOMEM);
            mas_destroy(&mas);
            mtree_unlock(&mt);
            ASSERT_EQ(mt_check(&mt), "") << "fail_at " << fail_at;
            if (failed) {
                ASSERT_EQ(mt_ranges(&mt), before);
            } else {
                EXPECT_EQ(mtree_load(&mt, c.last), c.null ? nullptr : val(12345));
            }
        }
    }
    // Every allocation failing: the locking call reports -ENOMEM.
    host_fail_all_allocs(true);
    EXPECT_EQ(mtree_store_range(&mt, 10, 30000, val(1), GFP_KERNEL), -ENOMEM);
    host_fail_all_allocs(false);
    EXPECT_EQ(mt_check(&mt), "");
    // One failure: the retry with the caller's mask succeeds.
    host_fail_alloc_after(0);
    EXPECT_EQ(mtree_store_range(&mt, 10, 30000, val(1), GFP_KERNEL), 0);
    EXPECT_EQ(mtree_load(&mt, 20000), val(1));
}

TEST_F(MapleEdge, GapSearches)
{
    mtree_destroy(&mt);
    mt_init_flags(&mt, MAPLE_ALLOC_TREE);
    MA_STATE(mas, &mt, 0, 0);
    mtree_lock(&mt);
    EXPECT_EQ(mas_empty_area(&mas, 10, 5, 1), -EINVAL);
    mas_reset(&mas);
    EXPECT_EQ(mas_empty_area(&mas, 0, 100, 0), -EINVAL);
    mas_reset(&mas);
    EXPECT_EQ(mas_empty_area(&mas, 0, 10, 12), -EINVAL);
    // Empty tree: the highest range ends at max.
    mas_reset(&mas);
    ASSERT_EQ(mas_empty_area_rev(&mas, 0, 1000, 10), 0);
    EXPECT_EQ(mas.index, 991UL);
    EXPECT_EQ(mas.last, 1000UL);
    mas_reset(&mas);
    ASSERT_EQ(mas_empty_area(&mas, 0, ULONG_MAX, ULONG_MAX), 0);
    EXPECT_EQ(mas.index, 0UL);
    mtree_unlock(&mt);
    // A root entry: never index 0.
    ASSERT_EQ(mtree_store(&mt, 0, val(1), GFP_KERNEL), 0);
    mtree_lock(&mt);
    mas_reset(&mas);
    ASSERT_EQ(mas_empty_area(&mas, 0, 100, 5), 0);
    EXPECT_EQ(mas.index, 1UL);
    mas_reset(&mas);
    EXPECT_EQ(mas_empty_area(&mas, 0, 0, 1), -EBUSY);
    mtree_unlock(&mt);

    // Allocations fill from the bottom and from the top.
    unsigned long start;
    for (int i = 0; i < 300; i++) {
        ASSERT_EQ(mtree_alloc_range(&mt, &start, val(i + 2), 7, 100, 100000, GFP_KERNEL), 0);
        EXPECT_EQ(start, 100UL + i * 7);
        ASSERT_EQ(mtree_alloc_rrange(&mt, &start, val(i + 2), 3, 100, 100000, GFP_KERNEL), 0);
        EXPECT_EQ(start, 100000UL - 2 - i * 3);
    }
    EXPECT_EQ(mt_check(&mt), "");
    EXPECT_EQ(mtree_alloc_range(&mt, &start, val(1), 97000, 100, 100000, GFP_KERNEL), -EBUSY);
    // A freed hole in the middle is found again.
    for (unsigned long i = 1000; i < 1020; i++)
        mtree_erase(&mt, i);
    ASSERT_EQ(mtree_alloc_range(&mt, &start, val(5), 20, 100, 100000, GFP_KERNEL), 0);
    EXPECT_LE(start, 1000UL);
    EXPECT_EQ(mt_check(&mt), "");
}

TEST_F(MapleEdge, Destroy)
{
    long base = host_live_allocs();
    mtree_destroy(&mt);
    EXPECT_EQ(mt.ma_flags, 0u);
    mt_init_flags(&mt, MAPLE_USE_RCU | MAPLE_ALLOC_TREE);
    ASSERT_EQ(mtree_store(&mt, 0, val(1), GFP_KERNEL), 0);
    mtree_destroy(&mt);
    EXPECT_EQ(mt.ma_flags, 0u);
    EXPECT_EQ(host_live_allocs(), base);

    // Height 1 in RCU mode: the leaf goes after the grace period.
    mt_init_flags(&mt, MAPLE_USE_RCU);
    ASSERT_EQ(mtree_store(&mt, 5, val(1), GFP_KERNEL), 0);
    host_rcu_flush();
    EXPECT_EQ(host_live_allocs(), base + 1);
    mtree_destroy(&mt);
    EXPECT_EQ(host_live_allocs(), base + 1);
    host_rcu_flush();
    EXPECT_EQ(host_live_allocs(), base);
    EXPECT_EQ(mtree_load(&mt, 5), nullptr);

    // A tall tree in RCU mode: everything is freed by the deferred walk.
    mt_init_flags(&mt, MAPLE_USE_RCU);
    fill(5000, 3);
    host_rcu_flush();
    EXPECT_GE(mt_height(&mt), 3u);
    mtree_destroy(&mt);
    host_rcu_flush();
    EXPECT_EQ(host_live_allocs(), base);
    for (unsigned long i = 0; i < 15000; i += 1000)
        EXPECT_EQ(mtree_load(&mt, i), nullptr);
}
} // namespace
