#include "sbitmap_fixture.h"

#include <atomic>
#include <bitset>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

using Sbitmap = SbitmapEnv;

TEST_F(Sbitmap, GeometryFromDepth)
{
    struct Case {
        unsigned depth, shift, map_nr, last;
    };
    const Case cases[] = {
        {3, 5, 1, 3},   {4, 0, 4, 1},     {7, 0, 7, 1},     {8, 1, 4, 2},    {31, 2, 8, 3},
        {32, 3, 4, 8},  {100, 4, 7, 4},   {127, 4, 8, 15},  {128, 5, 4, 32}, {1000, 5, 32, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.depth);
        struct sbitmap sb;
        ASSERT_EQ(sbitmap_init_node(&sb, c.depth, -1, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
        EXPECT_EQ(sb.shift, c.shift);
        EXPECT_EQ(sb.map_nr, c.map_nr);
        EXPECT_EQ(__map_depth(&sb, sb.map_nr - 1), c.last);
        EXPECT_EQ((uintptr_t)sb.map % 64, 0u);
        EXPECT_EQ(offsetof(struct sbitmap_word, cleared) % 64, 0u);
        sbitmap_free(&sb);
    }
}

TEST_F(Sbitmap, InitErrorsAndDepthZero)
{
    struct sbitmap sb;
    EXPECT_EQ(sbitmap_init_node(&sb, 64, 6, GFP_KERNEL, NUMA_NO_NODE, false, true), -EINVAL);

    // Each allocation failing in turn: nothing stays allocated.
    for (int n = 0; n < 2; n++) {
        host_fail_alloc_after(n);
        EXPECT_EQ(sbitmap_init_node(&sb, 64, -1, GFP_KERNEL, NUMA_NO_NODE, false, true), -ENOMEM);
        host_fail_alloc_after(-1);
        EXPECT_EQ(host_live_allocs(), live);
    }

    long before = host_live_allocs();
    ASSERT_EQ(sbitmap_init_node(&sb, 0, -1, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
    EXPECT_EQ(host_live_allocs(), before);
    EXPECT_EQ(sb.map_nr, 0u);
    unsigned long warns = host_warn_count();
    EXPECT_EQ(sbitmap_get(&sb), -1); // no hints: a one-time warning
    EXPECT_EQ(sbitmap_get(&sb), -1);
    EXPECT_EQ(host_warn_count(), warns + 1);
    EXPECT_EQ(sbitmap_weight(&sb), 0u);
    sbitmap_free(&sb);
    host_take_log();
}

struct ModelCase {
    unsigned depth;
    int shift;
};

// Random gets and frees against a std::bitset: the allocated set, weight
// and iteration must always agree, and a get fails only when full.
TEST_F(Sbitmap, MatchesModelUnderRandomGetAndFree)
{
    const ModelCase cases[] = {{1, -1}, {3, -1}, {37, -1}, {100, -1}, {128, -1}, {200, 5}, {70, 3}};
    std::mt19937 rng(12345);
    for (const ModelCase &c : cases) {
        SCOPED_TRACE(c.depth);
        struct sbitmap sb;
        ASSERT_EQ(sbitmap_init_node(&sb, c.depth, c.shift, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
        std::bitset<256> model;
        for (int step = 0; step < 4000; step++) {
            host_set_cpu(rng() % NR_CPUS);
            unsigned r = rng() % 10;
            if (r < 5 || model.none()) {
                int nr = sbitmap_get(&sb);
                if (model.count() == c.depth) {
                    ASSERT_EQ(nr, -1);
                } else {
                    ASSERT_GE(nr, 0);
                    ASSERT_LT((unsigned)nr, c.depth);
                    ASSERT_FALSE(model[nr]) << nr;
                    model.set(nr);
                }
            } else {
                // Free a random allocated bit, deferred or directly.
                std::vector<unsigned> held;
                for (unsigned b = 0; b < c.depth; b++)
                    if (model[b])
                        held.push_back(b);
                unsigned b = held[rng() % held.size()];
                if (r < 9)
                    sbitmap_put(&sb, b);
                else
                    sbitmap_clear_bit(&sb, b);
                model.reset(b);
            }
            ASSERT_EQ(sbitmap_weight(&sb), model.count());
            ASSERT_EQ(sbitmap_any_bit_set(&sb), model.any());
        }
        std::bitset<256> seen;
        sbitmap_for_each_set(
            &sb, [](struct sbitmap *, unsigned bit, void *data) {
                static_cast<std::bitset<256> *>(data)->set(bit);
                return true;
            },
            &seen);
        EXPECT_EQ(seen, model);
        sbitmap_free(&sb);
    }
}

TEST_F(Sbitmap, IterationStartsAnywhereAndStops)
{
    struct sbitmap sb;
    ASSERT_EQ(sbitmap_init_node(&sb, 100, -1, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
    for (unsigned b : {0u, 5u, 17u, 18u, 60u, 99u})
        sbitmap_set_bit(&sb, b);
    sbitmap_deferred_clear_bit(&sb, 60); // freed: not reported
    std::vector<unsigned> got;
    __sbitmap_for_each_set(
        &sb, 18,
        [](struct sbitmap *, unsigned bit, void *data) {
            static_cast<std::vector<unsigned> *>(data)->push_back(bit);
            return true;
        },
        &got);
    EXPECT_EQ(got, (std::vector<unsigned>{18, 99, 0, 5, 17}));
    got.clear();
    sbitmap_for_each_set(
        &sb,
        [](struct sbitmap *, unsigned bit, void *data) {
            auto *v = static_cast<std::vector<unsigned> *>(data);
            v->push_back(bit);
            return v->size() < 2;
        },
        &got);
    EXPECT_EQ(got, (std::vector<unsigned>{0, 5}));
    sbitmap_free(&sb);
}

TEST_F(Sbitmap, DeferredClearsFoldInOnlyWhenTheWordLooksFull)
{
    struct sbitmap sb;
    // One word of eight bits.
    ASSERT_EQ(sbitmap_init_node(&sb, 8, 3, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
    for (int i = 0; i < 8; i++)
        ASSERT_GE(sbitmap_get(&sb), 0);
    sbitmap_put(&sb, 2);
    sbitmap_put(&sb, 6);
    EXPECT_EQ(sb.map[0].word, 0xfful);
    EXPECT_EQ(sb.map[0].cleared, 0x44ul);
    EXPECT_EQ(sbitmap_weight(&sb), 6u);
    EXPECT_TRUE(sbitmap_test_bit(&sb, 2)); // still set in the word

    int nr = sbitmap_get(&sb);
    EXPECT_TRUE(nr == 2 || nr == 6) << nr;
    EXPECT_EQ(sb.map[0].cleared, 0ul);
    EXPECT_EQ(sbitmap_weight(&sb), 7u);
    EXPECT_EQ(sbitmap_get(&sb), 2 + 6 - nr);
    EXPECT_EQ(sbitmap_get(&sb), -1);
    sbitmap_free(&sb);
}

TEST_F(Sbitmap, ShallowGetUsesOnlyTheFirstBitsOfEachWord)
{
    struct sbitmap sb;
    ASSERT_EQ(sbitmap_init_node(&sb, 100, -1, GFP_KERNEL, NUMA_NO_NODE, false, true), 0); // 16 per word
    std::set<int> got;
    for (;;) {
        int nr = sbitmap_get_shallow(&sb, 3);
        if (nr < 0)
            break;
        EXPECT_LT(SB_NR_TO_BIT(&sb, (unsigned)nr), 3u) << nr;
        EXPECT_TRUE(got.insert(nr).second);
    }
    // Six full words give three each, the last (four bits) three as well.
    EXPECT_EQ(got.size(), 21u);
    // The rest of each word is still there for ordinary gets.
    EXPECT_GE(sbitmap_get(&sb), 0);
    // A freed shallow bit comes back.
    sbitmap_put(&sb, 33);
    EXPECT_EQ(sbitmap_get_shallow(&sb, 3), 33);
    sbitmap_free(&sb);
}

TEST_F(Sbitmap, RoundRobinAllocatesUpwards)
{
    struct sbitmap sb;
    ASSERT_EQ(sbitmap_init_node(&sb, 16, -1, GFP_KERNEL, NUMA_NO_NODE, true, true), 0);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(sbitmap_get(&sb), i);
    sbitmap_put(&sb, 0);
    sbitmap_put(&sb, 1);
    EXPECT_EQ(sbitmap_get(&sb), 6); // not the lower freed bits
    sbitmap_free(&sb);
}

TEST_F(Sbitmap, ResizeAppliesClearsAndLimitsGets)
{
    struct sbitmap sb;
    ASSERT_EQ(sbitmap_init_node(&sb, 100, -1, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
    for (int i = 0; i < 50; i++)
        ASSERT_GE(sbitmap_get(&sb), 0);
    unsigned weight = sbitmap_weight(&sb);
    for (unsigned b = 0; b < 100; b++)
        if (sbitmap_test_bit(&sb, b) && weight-- > 40)
            sbitmap_put(&sb, b);
    sbitmap_resize(&sb, 40);
    EXPECT_EQ(sb.map_nr, 3u);
    for (unsigned i = 0; i < 7; i++)
        EXPECT_EQ(sb.map[i].cleared, 0ul) << i;
    for (int i = 0; i < 200; i++) {
        int nr = sbitmap_get(&sb);
        if (nr < 0)
            break;
        EXPECT_LT(nr, 40);
    }
    EXPECT_EQ(sbitmap_get(&sb), -1);
    sbitmap_resize(&sb, 100);
    EXPECT_GE(sbitmap_get(&sb), 40);
    sbitmap_free(&sb);
}

// Getters on both CPUs at once never hold the same bit.
TEST_F(Sbitmap, ConcurrentGettersNeverShareABit)
{
    struct sbitmap sb;
    constexpr unsigned depth = 37;
    ASSERT_EQ(sbitmap_init_node(&sb, depth, -1, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
    std::atomic<int> owner[depth] = {};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            host_set_cpu(t % NR_CPUS);
            std::mt19937 rng(t);
            std::vector<int> held;
            for (int i = 0; i < 20000; i++) {
                if (held.size() < 8) {
                    int nr = sbitmap_get(&sb);
                    if (nr >= 0) {
                        int expected = 0;
                        if (!owner[nr].compare_exchange_strong(expected, t + 1))
                            failed = true;
                        held.push_back(nr);
                    }
                }
                if (!held.empty() && rng() % 2) {
                    size_t k = rng() % held.size();
                    int nr = held[k];
                    held.erase(held.begin() + k);
                    owner[nr] = 0;
                    sbitmap_put(&sb, nr);
                }
            }
            for (int nr : held) {
                owner[nr] = 0;
                sbitmap_put(&sb, nr);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(sbitmap_weight(&sb), 0u);
    sbitmap_free(&sb);
}

} // namespace
