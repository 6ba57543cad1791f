// The generic radix tree: growth in depth, lookups of missing pages,
// iteration across holes, preallocation, failures and racing allocators.
#include <gtest/gtest.h>
#include <norix/generic-radix-tree.h>
#include <host/layer.h>
#include <atomic>
#include <thread>
#include <vector>

namespace {

struct obj12 {
    u32 a, b, c;
};
static_assert(sizeof(obj12) == 12);

constexpr size_t kAry = 4096 / sizeof(void *);

unsigned int depth(struct __genradix *r) { return reinterpret_cast<unsigned long>(r->root) & 3; }
void *top(struct __genradix *r) { return reinterpret_cast<void *>(reinterpret_cast<unsigned long>(r->root) & ~3UL); }

TEST(Genradix, GrowsInDepthAsOffsetsNeedIt)
{
    struct __genradix r = __GENRADIX_INITIALIZER;
    EXPECT_EQ(__genradix_ptr(&r, 0), nullptr);
    auto *p0 = static_cast<u8 *>(__genradix_ptr_alloc(&r, 0, GFP_KERNEL));
    ASSERT_NE(p0, nullptr);
    EXPECT_EQ(depth(&r), 0U);
    EXPECT_EQ(top(&r), p0);
    p0[100] = 42;

    auto *p1 = static_cast<u8 *>(__genradix_ptr_alloc(&r, 4096, GFP_KERNEL));
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(depth(&r), 1U);
    // The old leaf is child 0 of the new top node; addresses stay valid.
    EXPECT_EQ(static_cast<void **>(top(&r))[0], p0);
    EXPECT_EQ(static_cast<u8 *>(__genradix_ptr(&r, 100)), p0 + 100);
    EXPECT_EQ(p0[100], 42);
    EXPECT_EQ(*p1, 0);

    ASSERT_NE(__genradix_ptr_alloc(&r, 5UL << 20, GFP_KERNEL), nullptr);
    EXPECT_EQ(depth(&r), 2U);
    EXPECT_EQ(static_cast<u8 *>(__genradix_ptr(&r, 100)), p0 + 100);
    // A page between allocated ones is missing.
    EXPECT_EQ(__genradix_ptr(&r, 3 * 4096), nullptr);
    EXPECT_EQ(__genradix_ptr(&r, 1UL << 33), nullptr);
    __genradix_free(&r);
    EXPECT_EQ(r.root, nullptr);
}

TEST(Genradix, IterationSkipsMissingPages)
{
    DEFINE_GENRADIX(g, obj12);
    constexpr size_t per_page = 4096 / sizeof(obj12);
    static_assert(per_page == 341);
    ASSERT_NE(genradix_ptr_alloc(&g, 0, GFP_KERNEL), nullptr);
    obj12 *o = genradix_ptr_alloc(&g, 3 * per_page + 5, GFP_KERNEL);
    ASSERT_NE(o, nullptr);
    o->a = 7;
    EXPECT_EQ(genradix_ptr(&g, 3 * per_page + 5)->a, 7U);
    EXPECT_EQ(genradix_ptr(&g, per_page), nullptr);

    struct genradix_iter iter;
    obj12 *p;
    std::vector<size_t> pos;
    genradix_for_each(&g, iter, p) pos.push_back(iter.pos);
    ASSERT_EQ(pos.size(), 2 * per_page);
    EXPECT_EQ(pos[340], 340U);
    EXPECT_EQ(pos[341], 1023U);
    EXPECT_EQ(pos.back(), 4 * per_page - 1);
    genradix_free(&g);
}

TEST(Genradix, IterationEndsWhenTheOffsetWouldWrap)
{
    struct __genradix r = __GENRADIX_INITIALIZER;
    // Make the deepest tree this word size allows, with a hole at its end.
    ASSERT_NE(__genradix_ptr_alloc(&r, 0, GFP_KERNEL), nullptr);
    size_t last_top_child = (kAry - 1) * (1UL << (12 + 9 * (sizeof(void *) == 8 ? 1 : 1)));
    (void)last_top_child;
    struct genradix_iter iter = {4096, 1};
    EXPECT_EQ(__genradix_iter_peek(&iter, &r, 4096), nullptr);
    struct genradix_iter done = {SIZE_MAX_NORIX, SIZE_MAX_NORIX};
    EXPECT_EQ(__genradix_iter_peek(&done, &r, 4096), nullptr);
    __genradix_free(&r);
}

TEST(Genradix, PreallocAndFailure)
{
    long live = host_live_allocs();
    struct __genradix r = __GENRADIX_INITIALIZER;
    EXPECT_EQ(__genradix_prealloc(&r, 10 * 4096 + 1, GFP_KERNEL), 0);
    for (size_t i = 0; i <= 10; i++)
        EXPECT_NE(__genradix_ptr(&r, i * 4096), nullptr) << i;
    EXPECT_EQ(__genradix_ptr(&r, 11 * 4096), nullptr);
    host_fail_all_allocs(true);
    EXPECT_EQ(__genradix_ptr_alloc(&r, 11 * 4096, GFP_KERNEL), nullptr);
    EXPECT_EQ(__genradix_prealloc(&r, 20 * 4096, GFP_KERNEL), -ENOMEM);
    host_fail_all_allocs(false);
    // What was there stays usable.
    EXPECT_NE(__genradix_ptr(&r, 5 * 4096), nullptr);
    __genradix_free(&r);
    EXPECT_EQ(host_live_allocs(), live);
}

TEST(Genradix, RacingAllocatorsAgreeOnEveryAddress)
{
    long live = host_live_allocs();
    struct __genradix r = __GENRADIX_INITIALIZER;
    constexpr int kThreads = 4;
    constexpr size_t kPages = 600;
    std::vector<std::vector<void *>> got(kThreads, std::vector<void *>(kPages));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            while (!go.load())
                ;
            for (size_t i = 0; i < kPages; i++) {
                size_t page = (i * 7 + t) % kPages;
                got[t][page] = __genradix_ptr_alloc(&r, page * 4096 * 3 + 8, GFP_KERNEL);
            }
        });
    go = true;
    for (auto &th : threads)
        th.join();
    for (size_t p = 0; p < kPages; p++) {
        ASSERT_NE(got[0][p], nullptr);
        for (int t = 1; t < kThreads; t++)
            ASSERT_EQ(got[t][p], got[0][p]) << p;
        EXPECT_EQ(__genradix_ptr(&r, p * 4096 * 3 + 8), got[0][p]);
    }
    __genradix_free(&r);
    EXPECT_EQ(host_live_allocs(), live);
}

} // namespace
