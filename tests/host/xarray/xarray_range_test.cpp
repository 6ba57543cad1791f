// Multi-index entries: storing ranges, orders, erasing through any index,
// searching past them, splitting them, and creating a span's nodes.
#include "xa_check.h"
#include <host/layer.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// Store one entry of the given order at index, through the advanced API.
void store_order(struct xarray *xa, unsigned long index, unsigned int order, void *entry)
{
    XA_STATE_ORDER(xas, xa, index, order);
    do {
        xas_lock(&xas);
        xas_store(&xas, entry);
        xas_unlock(&xas);
    } while (xas_nomem(&xas, GFP_KERNEL));
    ASSERT_EQ(xas_error(&xas), 0);
}

TEST(XaRange, StoreRangeUsesTheLargestAlignedBlocks)
{
    DEFINE_XARRAY(xa);
    EXPECT_EQ(xa_store_range(&xa, 64, 127, xa_ptr(1), GFP_KERNEL), nullptr);
    ASSERT_TRUE(xa_is_node(xa.xa_head));
    struct xa_node *node = xa_to_node(xa.xa_head);
    EXPECT_EQ(node->shift, 6);
    EXPECT_EQ(node->count, 1);
    EXPECT_EQ(node->slots[1], xa_ptr(1));
    EXPECT_EQ(xa_load(&xa, 100), xa_ptr(1));
    EXPECT_EQ(xa_load(&xa, 63), nullptr);
    EXPECT_EQ(xa_load(&xa, 128), nullptr);
    xa_destroy(&xa);

    EXPECT_EQ(xa_store_range(&xa, 0, 127, xa_ptr(2), GFP_KERNEL), nullptr);
    node = xa_to_node(xa.xa_head);
    EXPECT_EQ(node->shift, 6);
    EXPECT_EQ(node->slots[0], xa_ptr(2));
    EXPECT_EQ(node->slots[1], xa_mk_sibling(0));
    EXPECT_EQ(node->count, 2);
    EXPECT_EQ(xa_get_order(&xa, 77), 7);
    xa_destroy(&xa);
    host_rcu_flush();
}

TEST(XaRange, UnalignedRangesCoverExactlyTheirIndices)
{
    const struct {
        unsigned long first, last;
    } cases[] = {{5, 5}, {3, 200}, {1, 4094}, {63, 4160}, {100000, 300001}, {ULONG_MAX - 70, ULONG_MAX}, {0, ULONG_MAX}};
    for (auto c : cases) {
        DEFINE_XARRAY(xa);
        xa_store(&xa, c.first - 1, xa_ptr(7), GFP_KERNEL);
        xa_store(&xa, c.last + 1, xa_ptr(8), GFP_KERNEL);
        ASSERT_EQ(xa_store_range(&xa, c.first, c.last, xa_mk_value(3), GFP_KERNEL), nullptr);
        ASSERT_TRUE(xa_check(&xa)) << c.first << ".." << c.last;
        const unsigned long probes[] = {c.first, c.last, c.first + (c.last - c.first) / 2, c.first + 1, c.last - 1};
        for (unsigned long p : probes)
            if (p >= c.first && p <= c.last)
                EXPECT_EQ(xa_load(&xa, p), xa_mk_value(3)) << p;
        if (c.first != 0 && c.last != ULONG_MAX) {
            EXPECT_EQ(xa_load(&xa, c.first - 1), xa_ptr(7));
            EXPECT_EQ(xa_load(&xa, c.last + 1), xa_ptr(8));
        }
        // Erasing the range through a NULL store leaves the neighbours.
        ASSERT_EQ(xa_store_range(&xa, c.first, c.last, nullptr, GFP_KERNEL), nullptr);
        ASSERT_TRUE(xa_check(&xa));
        for (unsigned long p : probes)
            if (p >= c.first && p <= c.last)
                EXPECT_EQ(xa_load(&xa, p), nullptr) << p;
        xa_destroy(&xa);
        host_rcu_flush();
    }
}

TEST(XaRange, OverlappingStoresChangeNothingOutsideTheirRange)
{
    // Each case stores `a` over one range, marks it, then `b` over an
    // overlapping one: the indices of the first range outside the second
    // keep `a` and its mark.
    const struct {
        unsigned long a_first, a_last, b_first, b_last;
    } cases[] = {
        {0x22, 0x3f, 0xd, 0x29},       // the run's head is overwritten
        {0x22, 0x3f, 0x30, 0x35},      // a hole in the middle of a run
        {0x22, 0x3f, 0x30, 0x50},      // the run's tail
        {0x40, 0x7f, 0x50, 0x60},      // inside one slot of a shift-6 node
        {0x1000, 0x1fff, 0x1234, 0x1234}, // one index deep inside a whole shift-12 slot
        {0x1000, 0x2fff, 0xfff, 0x1000},  // across the head of a run of shift-12 slots
        {1, 0xfff, 0x7c0, 0x103f},
        {0x40, 0x13f, 0x100, 0x100},
    };
    for (auto c : cases) {
        DEFINE_XARRAY(xa);
        void *a = xa_ptr(1), *b = xa_mk_value(2);
        xa_store(&xa, c.a_first - 1, xa_ptr(3), GFP_KERNEL);
        ASSERT_EQ(xa_store_range(&xa, c.a_first, c.a_last, a, GFP_KERNEL), nullptr);
        ASSERT_TRUE(xa_check(&xa)) << std::hex << c.a_first << ".." << c.a_last;
        // The range may be held by several entries: mark each.
        for (unsigned long i = c.a_first; i <= c.a_last; i++)
            xa_set_mark(&xa, i, XA_MARK_1);
        ASSERT_EQ(xa_store_range(&xa, c.b_first, c.b_last, b, GFP_KERNEL), nullptr);
        ASSERT_TRUE(xa_check(&xa)) << std::hex << c.a_first << ".." << c.a_last << " then " << c.b_first << ".."
                                   << c.b_last;
        for (unsigned long i = c.a_first - 1; i <= c.a_last + 1; i++) {
            void *want = (i >= c.b_first && i <= c.b_last) ? b : i == c.a_first - 1 ? xa_ptr(3)
                                                             : i <= c.a_last            ? a
                                                                                        : nullptr;
            ASSERT_EQ(xa_load(&xa, i), want) << std::hex << "index " << i << " case " << c.a_first << ".."
                                             << c.a_last << " then " << c.b_first << ".." << c.b_last;
            if (want == a)
                ASSERT_TRUE(xa_get_mark(&xa, i, XA_MARK_1)) << std::hex << i << " case " << c.a_first << " then " << c.b_first;
        }
        // A walk sees each piece of the cut entry once, in order.
        unsigned long index, prev = 0;
        void *entry;
        bool first = true;
        xa_for_each(&xa, index, entry) {
            ASSERT_TRUE(first || index > prev) << std::hex << index;
            first = false;
            prev = index;
        }
        xa_destroy(&xa);
        host_rcu_flush();
    }
}

// Random overlapping range stores and erasures over three levels of the
// tree, against a plain array; the structure is checked after every store.
TEST(XaRange, RandomOverlappingRangesAgainstAModel)
{
    constexpr unsigned long span = 0x3000;
    std::vector<void *> model(span + 1, nullptr);
    std::mt19937 rng(29);
    DEFINE_XARRAY(xa);
    for (int step = 0; step < 400; step++) {
        unsigned long first = rng() % span, len;
        switch (rng() % 4) {
        case 0: len = rng() % 8; break;
        case 1: len = rng() % 200; break;
        case 2: len = rng() % 0x1400; break;
        default:
            // Aligned blocks make the multi-level entries that later
            // stores cut.
            first &= ~0xfffUL;
            len = 0xfff;
            break;
        }
        unsigned long last = std::min(first + len, span - 1);
        void *entry = rng() % 5 == 0 ? nullptr : (rng() & 1) ? xa_mk_value(step) : xa_ptr(step + 1);
        ASSERT_EQ(xa_store_range(&xa, first, last, entry, GFP_KERNEL), nullptr);
        for (unsigned long i = first; i <= last; i++)
            model[i] = entry;
        ASSERT_TRUE(xa_check(&xa)) << "step " << step << std::hex << " " << first << ".." << last;
        for (unsigned long i = 0; i <= span; i++)
            ASSERT_EQ(xa_load(&xa, i), model[i]) << "step " << step << std::hex << " index " << i;
    }
    xa_destroy(&xa);
    host_rcu_flush();
}

TEST(XaMulti, MarkedFindAfterSkipsTheWholeEntry)
{
    DEFINE_XARRAY(xa);
    ASSERT_NO_FATAL_FAILURE(store_order(&xa, 8, 3, xa_ptr(1)));
    xa_store(&xa, 100, xa_ptr(2), GFP_KERNEL);
    ASSERT_EQ(xa_store_range(&xa, 0x122, 0x13f, xa_ptr(3), GFP_KERNEL), nullptr);
    for (unsigned long i : {8UL, 100UL, 0x130UL})
        xa_set_mark(&xa, i, XA_MARK_0);

    // From the first index, from inside, and from the last index of each.
    const struct {
        unsigned long from;
        void *want;
        unsigned long at;
    } cases[] = {
        {8, xa_ptr(2), 100},  {12, xa_ptr(2), 100}, {15, xa_ptr(2), 100},
        {100, xa_ptr(3), 0x122}, {0x122, nullptr, 0}, {0x12f, nullptr, 0},
    };
    for (auto c : cases) {
        unsigned long index = c.from;
        EXPECT_EQ(xa_find_after(&xa, &index, ULONG_MAX, XA_MARK_0), c.want) << c.from;
        if (c.want)
            EXPECT_EQ(index, c.at) << c.from;
    }

    std::vector<unsigned long> seen;
    unsigned long index;
    void *entry;
    xa_for_each_marked(&xa, index, entry, XA_MARK_0) {
        seen.push_back(index);
        ASSERT_LT(seen.size(), 4u) << "the walk does not end";
    }
    EXPECT_EQ(seen, (std::vector<unsigned long>{8, 100, 0x122}));
    xa_destroy(&xa);
    host_rcu_flush();
}

TEST(XaRange, StoreRangeRefusesBadArguments)
{
    DEFINE_XARRAY(xa);
    EXPECT_EQ(xa_err(xa_store_range(&xa, 10, 9, xa_ptr(1), GFP_KERNEL)), -EINVAL);
    EXPECT_EQ(xa_err(xa_store_range(&xa, 1, 9, XA_ZERO_ENTRY, GFP_KERNEL)), -EINVAL);
    EXPECT_TRUE(xa_empty(&xa));
}

TEST(XaMulti, OrderEraseAndSearch)
{
    DEFINE_XARRAY(xa);
    ASSERT_NO_FATAL_FAILURE(store_order(&xa, 512, 9, xa_ptr(1)));
    xa_store(&xa, 5, xa_ptr(2), GFP_KERNEL);
    xa_store(&xa, 1024, xa_ptr(3), GFP_KERNEL);
    ASSERT_TRUE(xa_check(&xa));
    EXPECT_EQ(xa_get_order(&xa, 700), 9);
    EXPECT_EQ(xa_get_order(&xa, 5), 0);
    EXPECT_EQ(xa_get_order(&xa, 6), 0);

    unsigned long index = 5;
    EXPECT_EQ(xa_find_after(&xa, &index, ULONG_MAX, XA_PRESENT), xa_ptr(1));
    EXPECT_EQ(index, 512UL);
    // Starting inside the entry, the next hit is past its last index.
    index = 600;
    EXPECT_EQ(xa_find_after(&xa, &index, ULONG_MAX, XA_PRESENT), xa_ptr(3));
    EXPECT_EQ(index, 1024UL);
    index = ULONG_MAX;
    EXPECT_EQ(xa_find_after(&xa, &index, ULONG_MAX, XA_PRESENT), nullptr);

    // A mark on a multi-index entry is seen from every index of it.
    xa_set_mark(&xa, 1000, XA_MARK_1);
    EXPECT_TRUE(xa_get_mark(&xa, 513, XA_MARK_1));
    index = 0;
    EXPECT_EQ(xa_find(&xa, &index, ULONG_MAX, XA_MARK_1), xa_ptr(1));
    EXPECT_EQ(index, 512UL);

    // Erasing any index removes the whole entry, siblings included.
    EXPECT_EQ(xa_erase(&xa, 1023), xa_ptr(1));
    EXPECT_EQ(xa_load(&xa, 512), nullptr);
    EXPECT_EQ(xa_load(&xa, 700), nullptr);
    EXPECT_FALSE(xa_marked(&xa, XA_MARK_1));
    ASSERT_TRUE(xa_check(&xa));
    xa_destroy(&xa);
    host_rcu_flush();
}

TEST(XaMulti, ValueEntrySiblingsCountAsValues)
{
    DEFINE_XARRAY(xa);
    ASSERT_NO_FATAL_FAILURE(store_order(&xa, 8, 2, xa_mk_value(4)));
    struct xa_node *node = xa_to_node(xa.xa_head);
    EXPECT_EQ(node->count, 4);
    EXPECT_EQ(node->nr_values, 4);
    ASSERT_TRUE(xa_check(&xa));
    // A smaller store inside replaces the whole entry's range.
    xa_store(&xa, 9, xa_ptr(1), GFP_KERNEL);
    EXPECT_EQ(xa_load(&xa, 8), xa_ptr(1));
    EXPECT_EQ(xa_load(&xa, 11), xa_ptr(1));
    EXPECT_EQ(node->nr_values, 0);
    ASSERT_TRUE(xa_check(&xa));
    xa_destroy(&xa);
    host_rcu_flush();
}

TEST(XaSplit, SplitIntoSmallerEntriesKeepsMarks)
{
    const struct {
        unsigned int order, new_order;
    } cases[] = {{6, 0}, {9, 3}, {7, 2}, {12, 6}, {4, 1}};
    for (auto c : cases) {
        DEFINE_XARRAY(xa);
        const unsigned long base = 1UL << 12;
        void *entry = xa_mk_value(base);
        ASSERT_NO_FATAL_FAILURE(store_order(&xa, base, c.order, entry));
        xa_set_mark(&xa, base, XA_MARK_2);

        XA_STATE_ORDER(xas, &xa, base, c.new_order);
        xas_split_alloc(&xas, entry, c.order, GFP_KERNEL);
        ASSERT_EQ(xas_error(&xas), 0);
        xas_lock(&xas);
        xas_split(&xas, entry, c.order);
        xas_unlock(&xas);
        xas_destroy(&xas);
        ASSERT_TRUE(xa_check(&xa)) << c.order << "->" << c.new_order;

        unsigned long n = 0;
        for (unsigned long i = base; i < base + (1UL << c.order); i += 1UL << c.new_order) {
            EXPECT_EQ(xa_load(&xa, i), entry);
            EXPECT_EQ(xa_get_order(&xa, i), (int)c.new_order) << i;
            EXPECT_TRUE(xa_get_mark(&xa, i, XA_MARK_2)) << i;
            n++;
        }
        // Each piece is now a separate entry that can be erased alone.
        xa_erase(&xa, base);
        EXPECT_EQ(xa_load(&xa, base), nullptr);
        if (n > 1)
            EXPECT_EQ(xa_load(&xa, base + (1UL << c.new_order)), entry);
        ASSERT_TRUE(xa_check(&xa));
        xa_destroy(&xa);
        host_rcu_flush();
    }
}

TEST(XaSplit, SplitAcrossTwoLevelsIsRefusedNotMisshaped)
{
    // An order-12 entry sits in a single slot two levels above order 0..5;
    // one level of new nodes cannot make pieces that small.
    for (unsigned int new_order : {4u, 0u, 5u}) {
        DEFINE_XARRAY(xa);
        void *entry = xa_ptr(5);
        ASSERT_NO_FATAL_FAILURE(store_order(&xa, 0x1000, 12, entry));
        XA_STATE_ORDER(xas, &xa, 0x1000UL, new_order);
        unsigned long warns = host_warn_count();
        xas_split_alloc(&xas, entry, 12, GFP_KERNEL);
        EXPECT_EQ(xas_error(&xas), -ENOMEM) << new_order;
        EXPECT_GT(host_warn_count(), warns);
        xas_lock(&xas);
        xas_split(&xas, entry, 12);
        xas_unlock(&xas);
        EXPECT_EQ(xa_get_order(&xa, 0x1000), 12);
        EXPECT_EQ(xa_get_order(&xa, 0x1fff), 12);
        ASSERT_TRUE(xa_check(&xa));
        xa_destroy(&xa);
        host_rcu_flush();
    }
}

TEST(XaSplit, TooLargeASplitIsRefused)
{
    DEFINE_XARRAY(xa);
    XA_STATE_ORDER(xas, &xa, 0, 0);
    unsigned long warns = host_warn_count();
    xas_split_alloc(&xas, xa_ptr(1), 13, GFP_KERNEL);
    EXPECT_EQ(xas_error(&xas), -ENOMEM);
    EXPECT_GT(host_warn_count(), warns);
}

TEST(XaCreateRange, NodesExistForEverySlotOfTheSpan)
{
    DEFINE_XARRAY(xa);
    XA_STATE_ORDER(xas, &xa, 4096, 9);
    do {
        xas_lock(&xas);
        xas_create_range(&xas);
        xas_unlock(&xas);
    } while (xas_nomem(&xas, GFP_KERNEL));
    ASSERT_EQ(xas_error(&xas), 0);
    EXPECT_EQ(xas.xa_index, 4096UL);
    EXPECT_EQ(xas.xa_shift, 6);
    EXPECT_EQ(xas.xa_sibs, 7);

    // Storing every index of the span now needs no allocation.
    host_fail_all_allocs(true);
    xa_lock(&xa);
    for (unsigned long i = 4096; i < 4096 + 512; i++) {
        XA_STATE(one, &xa, i);
        xas_store(&one, xa_mk_value(i));
        ASSERT_EQ(xas_error(&one), 0) << i;
    }
    xa_unlock(&xa);
    host_fail_all_allocs(false);
    ASSERT_TRUE(xa_check(&xa));
    xa_destroy(&xa);
    host_rcu_flush();
}

TEST(XaConflict, FindConflictReportsEntriesInTheSpan)
{
    DEFINE_XARRAY(xa);
    xa_store(&xa, 70, xa_ptr(1), GFP_KERNEL);
    xa_store(&xa, 100, xa_ptr(2), GFP_KERNEL);
    xa_store(&xa, 200, xa_ptr(3), GFP_KERNEL);
    XA_STATE_ORDER(xas, &xa, 64, 6);
    void *entry;
    unsigned int n = 0;
    xas_lock(&xas);
    xas_for_each_conflict(&xas, entry) {
        EXPECT_TRUE(entry == xa_ptr(1) || entry == xa_ptr(2));
        n++;
    }
    EXPECT_EQ(n, 2U);
    // The state is ready for the store over the span.
    xas_store(&xas, xa_ptr(4));
    xas_unlock(&xas);
    EXPECT_EQ(xa_load(&xa, 70), xa_ptr(4));
    EXPECT_EQ(xa_load(&xa, 127), xa_ptr(4));
    EXPECT_EQ(xa_load(&xa, 200), xa_ptr(3));
    ASSERT_TRUE(xa_check(&xa));
    xa_destroy(&xa);
    host_rcu_flush();
}

TEST(XaExtract, CopiesInIndexOrder)
{
    DEFINE_XARRAY(xa);
    for (unsigned long i = 0; i < 300; i += 7)
        xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL);
    xa_set_mark(&xa, 14, XA_MARK_0);
    xa_set_mark(&xa, 280, XA_MARK_0);
    void *dst[8];
    EXPECT_EQ(xa_extract(&xa, dst, 10, 100, 0, XA_PRESENT), 0U);
    ASSERT_EQ(xa_extract(&xa, dst, 10, 100, 8, XA_PRESENT), 8U);
    for (unsigned int i = 0; i < 8; i++)
        EXPECT_EQ(dst[i], xa_mk_value(14 + 7 * i));
    ASSERT_EQ(xa_extract(&xa, dst, 0, ULONG_MAX, 8, XA_MARK_0), 2U);
    EXPECT_EQ(dst[1], xa_mk_value(280));
    xa_destroy(&xa);
    host_rcu_flush();
}

TEST(XaDeleteNode, RemovesANodeAndWhatIsBelow)
{
    DEFINE_XARRAY(xa);
    for (unsigned long i = 128; i < 140; i++)
        xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL);
    xa_store(&xa, 5, xa_ptr(1), GFP_KERNEL);
    XA_STATE(xas, &xa, 130);
    xa_lock(&xa);
    xas_load(&xas);
    xa_delete_node(xas.xa_node, nullptr);
    xa_unlock(&xa);
    EXPECT_EQ(xa_load(&xa, 130), nullptr);
    EXPECT_EQ(xa_load(&xa, 5), xa_ptr(1));
    ASSERT_TRUE(xa_check(&xa));
    xa_destroy(&xa);
    host_rcu_flush();
}

} // namespace
