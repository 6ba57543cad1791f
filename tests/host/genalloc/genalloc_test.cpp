// The general-purpose pool allocator: every search algorithm against a
// plain model of free granules, the edges of accounting and translation,
// failures, the fatal contract checks and racing allocators.
#include <gtest/gtest.h>
#include <norix/genalloc.h>
#include <host/layer.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

// Address-space stand-ins for memory the pool manages but never touches.
constexpr unsigned long kBase = 0x40000000UL;

struct PoolDeleter {
    // After a failed check blocks may still be out, and destroying the
    // pool would end the whole run on its contract check.
    void operator()(struct gen_pool *p) const
    {
        if (!::testing::Test::HasFailure())
            gen_pool_destroy(p);
    }
};
using PoolPtr = std::unique_ptr<struct gen_pool, PoolDeleter>;

PoolPtr make_pool(int order)
{
    struct gen_pool *p = gen_pool_create(order, -1);
    EXPECT_NE(p, nullptr);
    return PoolPtr(p);
}

// ---- the model ---------------------------------------------------------

enum class Algo { first_fit, align, fixed, order_align, best_fit };

struct ModelChunk {
    unsigned long start;
    size_t size;
    void *owner;
    std::vector<bool> used; // one per whole granule
    long avail;
};

// What the pool should do, written the slow and obvious way: chunks
// newest first, each chunk's candidates scanned granule by granule.
struct Model {
    int order;
    std::vector<ModelChunk> chunks; // newest first

    unsigned long gran() const { return 1UL << order; }

    bool run_free(const ModelChunk &c, unsigned long i, unsigned long n) const
    {
        if (i + n > c.used.size())
            return false;
        for (unsigned long k = i; k < i + n; k++)
            if (c.used[k])
                return false;
        return true;
    }

    long pick(const ModelChunk &c, Algo algo, unsigned long n, unsigned long param) const
    {
        unsigned long bits = c.used.size();
        switch (algo) {
        case Algo::first_fit:
            for (unsigned long i = 0; i < bits; i++)
                if (run_free(c, i, n))
                    return i;
            return -1;
        case Algo::align:
            for (unsigned long i = 0; i < bits; i++)
                if ((c.start + (i << order)) % param == 0 && run_free(c, i, n))
                    return i;
            return -1;
        case Algo::fixed: {
            unsigned long i = param >> order;
            return run_free(c, i, n) ? (long)i : -1;
        }
        case Algo::order_align: {
            unsigned long step = 1;
            while (step < n)
                step <<= 1;
            for (unsigned long i = 0; i < bits; i += step)
                if (run_free(c, i, n))
                    return i;
            return -1;
        }
        case Algo::best_fit: {
            long best = -1;
            unsigned long best_len = ~0UL;
            for (unsigned long i = 0; i < bits;) {
                if (c.used[i]) {
                    i++;
                    continue;
                }
                unsigned long j = i;
                while (j < bits && !c.used[j])
                    j++;
                if (j - i >= n && j - i < best_len) {
                    best = i;
                    best_len = j - i;
                }
                i = j;
            }
            return best;
        }
        }
        return -1;
    }

    // Returns the address or 0, and claims the granules.
    unsigned long alloc(size_t size, Algo algo, unsigned long param, void **owner)
    {
        *owner = nullptr;
        unsigned long n = (size + gran() - 1) >> order;
        for (auto &c : chunks) {
            if ((long)size > c.avail)
                continue;
            long i = pick(c, algo, n, param);
            if (i < 0)
                continue;
            for (unsigned long k = i; k < i + n; k++)
                c.used[k] = true;
            c.avail -= n << order;
            *owner = c.owner;
            return c.start + ((unsigned long)i << order);
        }
        return 0;
    }

    void free(unsigned long addr, size_t size)
    {
        unsigned long n = (size + gran() - 1) >> order;
        for (auto &c : chunks) {
            if (addr < c.start || addr >= c.start + c.size)
                continue;
            unsigned long i = (addr - c.start) >> order;
            for (unsigned long k = i; k < i + n; k++)
                c.used[k] = false;
            c.avail += n << order;
            return;
        }
        FAIL() << "model free of an address in no chunk";
    }

    long avail() const
    {
        long a = 0;
        for (auto &c : chunks)
            a += c.avail;
        return a;
    }
};

struct ChunkLayout {
    unsigned long offset; // from kBase
    size_t size;
};

struct ModelCase {
    const char *name;
    Algo algo;
    int order;
    std::vector<ChunkLayout> chunks; // in the order they are added
    size_t max_size;
};

unsigned long algo_param(Algo algo, std::mt19937 &rng, int order, const ModelChunk &first)
{
    switch (algo) {
    case Algo::align:
        return 1UL << std::uniform_int_distribution<int>(0, order + 4)(rng);
    case Algo::fixed:
        return std::uniform_int_distribution<unsigned long>(0, first.used.size())(rng) << order;
    default:
        return 0;
    }
}

genpool_algo_t algo_fn(Algo a)
{
    switch (a) {
    case Algo::first_fit: return gen_pool_first_fit;
    case Algo::align: return gen_pool_first_fit_align;
    case Algo::fixed: return gen_pool_fixed_alloc;
    case Algo::order_align: return gen_pool_first_fit_order_align;
    case Algo::best_fit: return gen_pool_best_fit;
    }
    return nullptr;
}

class GenPoolModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(GenPoolModel, RandomAllocFreeMatchesModel)
{
    const ModelCase &tc = GetParam();
    PoolPtr pool = make_pool(tc.order);
    Model m{tc.order, {}};
    static int owners[8];
    for (size_t k = 0; k < tc.chunks.size(); k++) {
        const ChunkLayout &cs = tc.chunks[k];
        unsigned long start = kBase + cs.offset;
        ASSERT_EQ(gen_pool_add_owner(pool.get(), start, (phys_addr_t)(0x80000000UL + cs.offset), cs.size, -1,
                                     &owners[k]),
                  0);
        m.chunks.insert(m.chunks.begin(),
                        ModelChunk{start, cs.size, &owners[k], std::vector<bool>(cs.size >> tc.order), (long)cs.size});
    }

    struct Block {
        unsigned long addr;
        size_t size;
        void *owner;
    };
    std::vector<Block> live;
    std::mt19937 rng(1234);
    unsigned long successes = 0;
    for (int step = 0; step < 3000; step++) {
        bool do_alloc = live.empty() || std::uniform_int_distribution<int>(0, 99)(rng) < 60;
        if (do_alloc) {
            size_t size = std::uniform_int_distribution<size_t>(1, tc.max_size)(rng);
            unsigned long param = algo_param(tc.algo, rng, tc.order, m.chunks.back());
            void *want_owner;
            unsigned long want = m.alloc(size, tc.algo, param, &want_owner);

            void *owner = reinterpret_cast<void *>(1);
            unsigned long got;
            if (tc.algo == Algo::align) {
                struct genpool_data_align d = {.align = (int)param};
                got = gen_pool_alloc_algo_owner(pool.get(), size, algo_fn(tc.algo), &d, &owner);
            } else if (tc.algo == Algo::fixed) {
                struct genpool_data_fixed d = {.offset = param};
                got = gen_pool_alloc_algo_owner(pool.get(), size, algo_fn(tc.algo), &d, &owner);
            } else {
                got = gen_pool_alloc_algo_owner(pool.get(), size, algo_fn(tc.algo), nullptr, &owner);
            }
            ASSERT_EQ(got, want) << "step " << step << " size " << size << " param " << param;
            ASSERT_EQ(owner, want_owner);
            if (got) {
                live.push_back({got, size, owner});
                successes++;
            }
        } else {
            size_t idx = std::uniform_int_distribution<size_t>(0, live.size() - 1)(rng);
            Block b = live[idx];
            live.erase(live.begin() + idx);
            void *owner = nullptr;
            gen_pool_free_owner(pool.get(), b.addr, b.size, &owner);
            EXPECT_EQ(owner, b.owner);
            m.free(b.addr, b.size);
        }
        ASSERT_EQ((long)gen_pool_avail(pool.get()), m.avail()) << "step " << step;
    }
    // The walk must have exercised both outcomes.
    EXPECT_GT(successes, 100UL);
    for (const Block &b : live)
        gen_pool_free(pool.get(), b.addr, b.size);
    size_t total = 0;
    for (auto &cs : tc.chunks)
        total += cs.size;
    EXPECT_EQ(gen_pool_avail(pool.get()), total);
}

// Chunk sizes straddle bitmap word boundaries, leave partial granules at
// the end, and start off the larger alignments.
const ModelCase kModelCases[] = {
    {"FirstFitOneChunk", Algo::first_fit, 5, {{0, 200 * 32}}, 300},
    {"FirstFitTwoChunksPartialTail", Algo::first_fit, 3, {{0, 65 * 8 + 5}, {0x10000, 130 * 8}}, 100},
    {"FirstFitByteGranules", Algo::first_fit, 0, {{0, 97}, {0x1000, 64}}, 20},
    {"AlignOffsetStart", Algo::align, 5, {{0x20, 150 * 32}}, 200},
    {"AlignTwoChunks", Algo::align, 4, {{0x30, 70 * 16}, {0x2000, 129 * 16}}, 120},
    {"FixedOffsets", Algo::fixed, 5, {{0, 64 * 32}, {0x4000, 40 * 32}}, 200},
    {"OrderAlign", Algo::order_align, 4, {{0, 256 * 16}, {0x8000, 33 * 16}}, 300},
    {"BestFit", Algo::best_fit, 5, {{0, 100 * 32}, {0x4000, 70 * 32}}, 250},
    {"BestFitSmallGranules", Algo::best_fit, 2, {{0, 300 * 4 + 3}}, 40},
};

INSTANTIATE_TEST_SUITE_P(Algorithms, GenPoolModel, ::testing::ValuesIn(kModelCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- single behaviours -----------------------------------------------

TEST(GenPool, OneByteTakesAWholeGranuleAndZeroBytesNothing)
{
    PoolPtr pool = make_pool(5);
    ASSERT_EQ(gen_pool_add(pool.get(), kBase, 4096, -1), 0);
    EXPECT_EQ(gen_pool_size(pool.get()), 4096U);
    EXPECT_EQ(gen_pool_alloc(pool.get(), 0), 0UL);
    EXPECT_EQ(gen_pool_avail(pool.get()), 4096U);

    unsigned long a = gen_pool_alloc(pool.get(), 1);
    EXPECT_EQ(a, kBase);
    EXPECT_EQ(gen_pool_avail(pool.get()), 4096U - 32);
    EXPECT_EQ(gen_pool_alloc(pool.get(), 33), kBase + 32);
    EXPECT_EQ(gen_pool_avail(pool.get()), 4096U - 96);
    gen_pool_free(pool.get(), a, 1);
    gen_pool_free(pool.get(), kBase + 32, 33);
    EXPECT_EQ(gen_pool_avail(pool.get()), 4096U);
}

TEST(GenPool, NewestChunkServesFirstAndFullChunksAreSkipped)
{
    PoolPtr pool = make_pool(5);
    int older, newer;
    ASSERT_EQ(gen_pool_add_owner(pool.get(), kBase, 0x1000, 128, -1, &older), 0);
    ASSERT_EQ(gen_pool_add_owner(pool.get(), kBase + 0x1000, 0x2000, 64, -1, &newer), 0);

    void *owner;
    EXPECT_EQ(gen_pool_alloc_algo_owner(pool.get(), 64, pool->algo, pool->data, &owner), kBase + 0x1000);
    EXPECT_EQ(owner, &newer);
    // The newer chunk has no bytes left: the request goes to the older one.
    EXPECT_EQ(gen_pool_alloc_algo_owner(pool.get(), 32, pool->algo, pool->data, &owner), kBase);
    EXPECT_EQ(owner, &older);
    EXPECT_EQ(gen_pool_alloc_algo_owner(pool.get(), 128, pool->algo, pool->data, &owner), 0UL);
    EXPECT_EQ(owner, nullptr);

    std::vector<unsigned long> seen;
    gen_pool_for_each_chunk(
        pool.get(),
        [](struct gen_pool *, struct gen_pool_chunk *c, void *d) {
            static_cast<std::vector<unsigned long> *>(d)->push_back(c->start_addr);
        },
        &seen);
    EXPECT_EQ(seen, (std::vector<unsigned long>{kBase + 0x1000, kBase}));

    gen_pool_free_owner(pool.get(), kBase, 32, &owner);
    EXPECT_EQ(owner, &older);
    gen_pool_free(pool.get(), kBase + 0x1000, 64);
}

TEST(GenPool, AlignedFirstFitHonoursByteAlignmentOffAnOddChunkStart)
{
    PoolPtr pool = make_pool(5);
    ASSERT_EQ(gen_pool_add(pool.get(), kBase + 0x20, 4096, -1), 0);
    struct genpool_data_align d = {.align = 256};
    std::vector<unsigned long> addrs;
    for (int i = 0; i < 8; i++) {
        unsigned long a = gen_pool_alloc_algo(pool.get(), 40, gen_pool_first_fit_align, &d);
        ASSERT_NE(a, 0UL);
        EXPECT_EQ(a % 256, 0UL) << std::hex << a;
        addrs.push_back(a);
    }
    for (unsigned long a : addrs)
        gen_pool_free(pool.get(), a, 40);
}

TEST(GenPool, FixedOffsetFailsWhenItsRangeIsPartlyTaken)
{
    PoolPtr pool = make_pool(5);
    ASSERT_EQ(gen_pool_add(pool.get(), kBase, 4096, -1), 0);
    struct genpool_data_fixed at64 = {.offset = 64};
    EXPECT_EQ(gen_pool_alloc_algo(pool.get(), 32, gen_pool_fixed_alloc, &at64), kBase + 64);

    struct genpool_data_fixed at32 = {.offset = 32};
    EXPECT_EQ(gen_pool_alloc_algo(pool.get(), 64, gen_pool_fixed_alloc, &at32), 0UL);
    EXPECT_EQ(gen_pool_alloc_algo(pool.get(), 32, gen_pool_fixed_alloc, &at32), kBase + 32);

    // An offset inside a granule is a caller bug: warned about, refused.
    unsigned long warns = host_warn_count();
    struct genpool_data_fixed odd = {.offset = 200};
    EXPECT_EQ(gen_pool_alloc_algo(pool.get(), 32, gen_pool_fixed_alloc, &odd), 0UL);
    EXPECT_GT(host_warn_count(), warns);
    host_take_log();
    EXPECT_EQ(gen_pool_avail(pool.get()), 4096U - 64);
    gen_pool_free(pool.get(), kBase + 32, 64);
}

TEST(GenPool, BestFitPicksTheTightestStretch)
{
    PoolPtr pool = make_pool(5);
    // 16 granules: a gap of 5 at 1..5 and a gap of 3 at 9..11, the rest taken.
    ASSERT_EQ(gen_pool_add(pool.get(), kBase, 16 * 32, -1), 0);
    ASSERT_EQ(gen_pool_alloc(pool.get(), 16 * 32), kBase);
    gen_pool_free(pool.get(), kBase + 1 * 32, 5 * 32);
    gen_pool_free(pool.get(), kBase + 9 * 32, 3 * 32);

    EXPECT_EQ(gen_pool_alloc_algo(pool.get(), 3 * 32, gen_pool_best_fit, nullptr), kBase + 9 * 32);
    // Two granules: only the stretch of 5 remains.
    EXPECT_EQ(gen_pool_alloc_algo(pool.get(), 2 * 32, gen_pool_best_fit, nullptr), kBase + 1 * 32);
    EXPECT_EQ(gen_pool_alloc_algo(pool.get(), 4 * 32, gen_pool_best_fit, nullptr), 0UL);
    EXPECT_EQ(gen_pool_alloc(pool.get(), 3 * 32), kBase + 3 * 32);
    gen_pool_free(pool.get(), kBase, 16 * 32);
}

TEST(GenPool, OrderAlignedFitAlignsToTheRequestRoundedUp)
{
    PoolPtr pool = make_pool(4);
    ASSERT_EQ(gen_pool_add(pool.get(), kBase, 64 * 16, -1), 0);
    gen_pool_set_algo(pool.get(), gen_pool_first_fit_order_align, nullptr);
    EXPECT_EQ(gen_pool_alloc(pool.get(), 16), kBase);        // 1 granule
    EXPECT_EQ(gen_pool_alloc(pool.get(), 3 * 16), kBase + 4 * 16);  // 3 → 4
    EXPECT_EQ(gen_pool_alloc(pool.get(), 5 * 16), kBase + 8 * 16);  // 5 → 8
    EXPECT_EQ(gen_pool_alloc(pool.get(), 16), kBase + 16);
    // Back to first fit.
    gen_pool_set_algo(pool.get(), nullptr, nullptr);
    EXPECT_EQ(pool->algo, gen_pool_first_fit);
    EXPECT_EQ(gen_pool_alloc(pool.get(), 32), kBase + 2 * 16);
    gen_pool_free(pool.get(), kBase, 7 * 16);
    gen_pool_free(pool.get(), kBase + 8 * 16, 5 * 16);
    EXPECT_EQ(gen_pool_avail(pool.get()), 64U * 16);
}

TEST(GenPool, VirtToPhysAndHasAddrAtChunkEdges)
{
    PoolPtr pool = make_pool(3);
    ASSERT_EQ(gen_pool_add_virt(pool.get(), kBase, 0x90000000, 0x100, -1), 0);
    ASSERT_EQ(gen_pool_add_virt(pool.get(), kBase + 0x1000, 0xa0000000, 0x80, -1), 0);
    ASSERT_EQ(gen_pool_add(pool.get(), kBase + 0x2000, 0x40, -1), 0);

    struct Case {
        unsigned long addr;
        phys_addr_t phys;
    } cases[] = {
        {kBase, 0x90000000},           {kBase + 0xff, 0x900000ff},   {kBase + 0x100, 0xFFFFFFFF},
        {kBase - 1, 0xFFFFFFFF},       {kBase + 0x1000, 0xa0000000}, {kBase + 0x107f, 0xa000007f},
        {kBase + 0x1080, 0xFFFFFFFF},  {kBase + 0x2010, 0xFFFFFFFF}, // no physical address given
    };
    for (auto &c : cases)
        EXPECT_EQ(gen_pool_virt_to_phys(pool.get(), c.addr), c.phys) << std::hex << c.addr;

    struct HasCase {
        unsigned long start;
        size_t size;
        bool in;
    } has[] = {
        {kBase, 0x100, true},       {kBase, 0x101, false},     {kBase + 0xff, 1, true},
        {kBase + 0xff, 2, false},   {kBase + 0x100, 1, false}, {kBase - 1, 2, false},
        {kBase + 0x10, 0, true},    {kBase + 0x100, 0, false},
        // Spans two chunks: in neither.
        {kBase + 0xf0, 0x1000, false},
        // A size that wraps the end round to below the chunk's end.
        {kBase + 0x10, (size_t)0 - 0x8, false},
    };
    for (auto &h : has)
        EXPECT_EQ(gen_pool_has_addr(pool.get(), h.start, h.size), h.in) << std::hex << h.start << "+" << h.size;
}

TEST(GenPool, DmaFormsReportThePhysicalAddressAndZero)
{
    constexpr size_t kSize = 1024;
    alignas(1024) static unsigned char backing[kSize];
    memset(backing, 0xa5, sizeof(backing));
    unsigned long base = reinterpret_cast<unsigned long>(backing);

    PoolPtr pool = make_pool(4);
    ASSERT_EQ(gen_pool_add_virt(pool.get(), base, 0x1000000, kSize, -1), 0);

    dma_addr_t dma = 0;
    auto *p = static_cast<unsigned char *>(gen_pool_dma_alloc(pool.get(), 20, &dma));
    ASSERT_EQ(p, backing);
    EXPECT_EQ(dma, 0x1000000U);
    EXPECT_EQ(p[0], 0xa5); // the plain form leaves the contents alone

    auto *z = static_cast<unsigned char *>(gen_pool_dma_zalloc(pool.get(), 20, &dma));
    ASSERT_EQ(z, backing + 32);
    EXPECT_EQ(dma, 0x1000020U);
    EXPECT_TRUE(std::all_of(z, z + 20, [](unsigned char c) { return c == 0; }));
    EXPECT_EQ(z[20], 0xa5); // exactly size bytes

    auto *a = static_cast<unsigned char *>(gen_pool_dma_zalloc_align(pool.get(), 8, nullptr, 256));
    ASSERT_EQ(a, backing + 256);
    EXPECT_EQ(a[0], 0);
    auto *b = static_cast<unsigned char *>(gen_pool_dma_alloc_align(pool.get(), 8, &dma, 128));
    EXPECT_EQ(b, backing + 128);
    EXPECT_EQ(dma, 0x1000080U);

    struct genpool_data_fixed f = {.offset = 512};
    EXPECT_EQ(gen_pool_dma_zalloc_algo(pool.get(), 16, &dma, gen_pool_fixed_alloc, &f), backing + 512);
    EXPECT_EQ(gen_pool_dma_alloc_algo(pool.get(), 16, &dma, gen_pool_fixed_alloc, &f), nullptr);

    EXPECT_EQ(gen_pool_dma_alloc(pool.get(), kSize, &dma), nullptr);
    EXPECT_EQ(gen_pool_dma_alloc(nullptr, 16, &dma), nullptr);
    EXPECT_EQ(gen_pool_dma_zalloc(nullptr, 16, &dma), nullptr);
    EXPECT_EQ(gen_pool_dma_alloc_align(nullptr, 16, &dma, 64), nullptr);

    gen_pool_free(pool.get(), base, 20);
    gen_pool_free(pool.get(), base + 32, 20);
    gen_pool_free(pool.get(), base + 256, 8);
    gen_pool_free(pool.get(), base + 128, 8);
    gen_pool_free(pool.get(), base + 512, 16);
}

TEST(GenPool, AllocationFailuresLeaveNothingBehind)
{
    long before = host_live_allocs();
    host_fail_alloc_after(0);
    EXPECT_EQ(gen_pool_create(5, -1), nullptr);
    host_fail_alloc_after(-1);

    PoolPtr pool = make_pool(5);
    ASSERT_EQ(gen_pool_add(pool.get(), kBase, 1024, -1), 0);
    host_fail_alloc_after(0);
    EXPECT_EQ(gen_pool_add(pool.get(), kBase + 0x1000, 1024, -1), -ENOMEM);
    host_fail_alloc_after(-1);
    EXPECT_EQ(gen_pool_size(pool.get()), 1024U);
    EXPECT_FALSE(gen_pool_has_addr(pool.get(), kBase + 0x1000, 1));
    pool.reset();
    EXPECT_EQ(host_live_allocs(), before);
}

// ---- contract violations ----------------------------------------------

class GenPoolDeath : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(GenPoolDeath, FreeingOutsideWhatWasHandedOutIsFatal)
{
    // A chunk of 192 granules and 16 bytes: its tail has no bit, and its
    // bitmap ends exactly where the host's allocation of it does.
    auto run = [](auto &&body) {
        struct gen_pool *pool = gen_pool_create(5, -1);
        if (gen_pool_add(pool, kBase, 192 * 32 + 16, -1))
            abort();
        body(pool);
    };
    EXPECT_DEATH(run([](struct gen_pool *p) { gen_pool_free(p, kBase - 32, 32); }), "kernel BUG at .*genalloc");
    EXPECT_DEATH(run([](struct gen_pool *p) {
                     gen_pool_alloc(p, 32);
                     gen_pool_free(p, kBase, 64);
                 }),
                 "kernel BUG at .*genalloc");
    // Double free: the bits are clear already.
    EXPECT_DEATH(run([](struct gen_pool *p) {
                     unsigned long a = gen_pool_alloc(p, 32);
                     gen_pool_free(p, a, 32);
                     gen_pool_free(p, a, 32);
                 }),
                 "kernel BUG at .*genalloc");
    // Past the chunk's last byte.
    EXPECT_DEATH(run([](struct gen_pool *p) { gen_pool_free(p, kBase + 192 * 32, 32); }),
                 "kernel BUG at .*genalloc");
    // Inside the chunk's bytes but past its bitmap: must stop before
    // touching memory beyond the bitmap.
    EXPECT_DEATH(run([](struct gen_pool *p) { gen_pool_free(p, kBase + 192 * 32, 16); }),
                 "kernel BUG at .*genalloc");
    // A size so large that rounding it up would wrap.
    EXPECT_DEATH(run([](struct gen_pool *p) { gen_pool_free(p, kBase, ~(size_t)0); }),
                 "kernel BUG at .*genalloc");
}

TEST_F(GenPoolDeath, DestroyingAPoolInUseIsFatal)
{
    EXPECT_DEATH(
        {
            struct gen_pool *pool = gen_pool_create(5, -1);
            if (gen_pool_add(pool, kBase, 4096, -1))
                abort();
            gen_pool_alloc(pool, 100);
            gen_pool_destroy(pool);
        },
        "kernel BUG at .*genalloc");
}

// ---- racing allocators --------------------------------------------------

// First fit with the window between search and claim held open, so that
// threads do collide on runs; a second search of the same chunk within one
// allocation is a collision being retried.
std::atomic<long> race_retries;
thread_local unsigned long race_last_chunk;

unsigned long slow_first_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                             void *data, struct gen_pool *pool, unsigned long start_addr)
{
    if (race_last_chunk == start_addr)
        race_retries++;
    race_last_chunk = start_addr;
    unsigned long bit = gen_pool_first_fit(map, size, start, nr, data, pool, start_addr);
    std::this_thread::yield();
    return bit;
}

// Threads allocate and free blocks of a small pool as fast as they can;
// each claims the granules of its block in a shadow map, so two blocks
// ever overlapping is seen at once, and stamps and rechecks the memory.
TEST(GenPoolConcurrency, RacingAllocatorsNeverOverlap)
{
    constexpr int kOrder = 4;
    constexpr size_t kGranules = 512;
    constexpr int kThreads = 8;
    std::vector<unsigned char> backing(kGranules << kOrder);
    unsigned long base = reinterpret_cast<unsigned long>(backing.data());

    PoolPtr pool = make_pool(kOrder);
    // Two chunks so that the walk moves on when one is full.
    ASSERT_EQ(gen_pool_add(pool.get(), base, (kGranules / 2) << kOrder, -1), 0);
    ASSERT_EQ(gen_pool_add(pool.get(), base + ((kGranules / 2) << kOrder), (kGranules / 2) << kOrder, -1), 0);
    gen_pool_set_algo(pool.get(), slow_first_fit, nullptr);

    std::vector<std::atomic<int>> shadow(kGranules);
    std::atomic<bool> overlap{false}, corrupt{false}, go{false};
    std::atomic<long> successes{0};
    race_retries = 0;

    auto release = [&](unsigned long a, size_t size) {
        size_t g0 = (a - base) >> kOrder, n = (size + (1 << kOrder) - 1) >> kOrder;
        for (size_t g = g0; g < g0 + n; g++)
            shadow[g].store(0);
        gen_pool_free(pool.get(), a, size);
    };
    auto worker = [&](int id) {
        host_set_cpu(id % 2);
        std::mt19937 rng(id * 7919 + 1);
        std::vector<std::pair<unsigned long, size_t>> mine;
        while (!go)
            std::this_thread::yield();
        for (int it = 0; it < 20000; it++) {
            if (mine.size() < 8 && rng() % 3) {
                race_last_chunk = 0;
                size_t size = 1 + rng() % (24 << kOrder);
                unsigned long a = gen_pool_alloc(pool.get(), size);
                if (!a)
                    continue;
                successes++;
                size_t g0 = (a - base) >> kOrder, n = (size + (1 << kOrder) - 1) >> kOrder;
                for (size_t g = g0; g < g0 + n; g++) {
                    int expected = 0;
                    if (!shadow[g].compare_exchange_strong(expected, id + 1))
                        overlap = true;
                }
                memset(reinterpret_cast<void *>(a), id + 1, size);
                mine.push_back({a, size});
            } else if (!mine.empty()) {
                size_t k = rng() % mine.size();
                auto [a, size] = mine[k];
                mine.erase(mine.begin() + k);
                auto *p = reinterpret_cast<unsigned char *>(a);
                for (size_t i = 0; i < size; i++)
                    if (p[i] != id + 1)
                        corrupt = true;
                release(a, size);
            }
        }
        for (auto [a, size] : mine)
            release(a, size);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back(worker, t);
    go = true;
    for (auto &t : threads)
        t.join();

    EXPECT_FALSE(overlap.load());
    EXPECT_FALSE(corrupt.load());
    EXPECT_GT(successes.load(), 10000L);
    EXPECT_GT(race_retries.load(), 0L);
    EXPECT_EQ(gen_pool_avail(pool.get()), kGranules << kOrder);
}

} // namespace
