// Chunks made at run time: creation when the first chunk is full, pages
// populated on demand, the balance work, and failures part way through,
// all checked against a model of the used regions (pcpu_env.h).
#include "pcpu_env.h"
#include <norix/workqueue.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

using PercpuRuntime = PcpuEnv;

void run_balance_work()
{
    schedule_work(&pcpu_balance_work);
    flush_scheduled_work();
}

TEST_F(PercpuRuntime, NewChunkPopulatesOnlyThePagesInUse)
{
    // The first chunk has 8176 free bytes: 8 KiB needs a new chunk.
    void *a = alloc(8192, 4096);
    void *f = alloc(8000, 4);
    ASSERT_EQ(chunk_of(f), first);
    ASSERT_NE(a, nullptr);
    struct pcpu_chunk *chunk = chunk_of(a);
    ASSERT_NE(chunk, first);
    EXPECT_EQ(chunk->nr_populated, 2);
    EXPECT_EQ(env_pages_used(), 2 * 2);
    long flushes = env_cache_flushes();
    void *c = alloc(4096, 4096);
    EXPECT_EQ(chunk_of(c), chunk);
    EXPECT_EQ(chunk->nr_populated, 3);
    EXPECT_EQ(env_cache_flushes(), flushes + 1);
    EXPECT_EQ(pcpu_nr_pages(), (unsigned long)(kFirstPages + 3) * 2);
    check();
}

TEST_F(PercpuRuntime, AtomicRequestsUsePopulatedPagesOnly)
{
    // Fill the first chunk; no other chunk has populated space.
    ASSERT_NE(alloc(8176, 4), nullptr);
    EXPECT_EQ(__alloc_percpu_gfp(4096, 4, GFP_ATOMIC), nullptr);
    EXPECT_NE(host_take_log().find(
                  "percpu: allocation failed, size=4096 align=4 atomic=1, atomic alloc failed, no space left"),
              std::string::npos);
    EXPECT_TRUE(pcpu_atomic_alloc_failed);
    EXPECT_EQ(env_pages_used(), 0);
    EXPECT_TRUE(runtime_chunks().empty());
    EXPECT_TRUE(work_pending(&pcpu_balance_work));

    // The balance run after a failed atomic request fills the whole reserve.
    flush_scheduled_work();
    EXPECT_FALSE(pcpu_atomic_alloc_failed);
    EXPECT_EQ(pcpu_nr_empty_pop_pages, PCPU_EMPTY_POP_PAGES_HIGH);
    EXPECT_EQ(env_pages_used(), PCPU_EMPTY_POP_PAGES_HIGH * 2);
    check();
    EXPECT_NE(alloc(4096, 4, GFP_ATOMIC), nullptr);
    EXPECT_NE(alloc(8192, 4096, GFP_NOWAIT), nullptr);
    EXPECT_EQ(env_pages_used(), PCPU_EMPTY_POP_PAGES_HIGH * 2);
    check();
}

TEST_F(PercpuRuntime, SurplusFreeChunksAreDestroyed)
{
    void *a = alloc(32768, 4096);
    void *b = alloc(32768, 4096);
    ASSERT_TRUE(a && b);
    struct pcpu_chunk *ca = chunk_of(a), *cb = chunk_of(b);
    ASSERT_NE(ca, cb);
    // The reserve is short: the balance work fills it in a third chunk.
    ASSERT_TRUE(work_pending(&pcpu_balance_work));
    flush_scheduled_work();
    ASSERT_EQ(runtime_chunks().size(), 3u);
    check();

    // A chunk that becomes entirely free next to another one asks for the
    // work; the first of the free slot stays, with its pages.
    free(a);
    EXPECT_TRUE(work_pending(&pcpu_balance_work));
    flush_scheduled_work();
    EXPECT_EQ(runtime_chunks().size(), 2u);
    EXPECT_EQ(ca->nr_populated, kPagesPerUnit);
    free(b);
    flush_scheduled_work();
    auto left = runtime_chunks();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(*left.begin(), cb);
    EXPECT_EQ(slot_of(cb), pcpu_free_slot);
    EXPECT_EQ(env_pages_used(), 2 * kPagesPerUnit);
    check();

    // The first chunk is never isolated, however empty it gets.
    void *s = alloc(4, 4);
    ASSERT_EQ(chunk_of(s), first);
    free(s);
    EXPECT_FALSE(first->isolated);
    check();
}

// The first chunk full, then two chunks of eight 4 KiB allocations each;
// B emptied to five pages keeps the reserve comfortable, so emptying the
// last two pages of A isolates it.
class Isolation : public PcpuEnv {
protected:
    void SetUp() override
    {
        PcpuEnv::SetUp();
        ASSERT_NE(alloc(8176, 4), nullptr);
        for (int i = 0; i < 8; i++)
            a[i] = alloc(4096, 4096);
        for (int i = 0; i < 8; i++)
            b[i] = alloc(4096, 4096);
        ca = chunk_of(a[0]);
        cb = chunk_of(b[0]);
        ASSERT_TRUE(ca && cb && ca != cb && ca != first && cb != first);
        for (int i = 0; i < 5; i++)
            free(b[i]);
        EXPECT_FALSE(cb->isolated);
        free(a[7]);
        EXPECT_FALSE(ca->isolated);
        free(a[6]);
        ASSERT_TRUE(ca->isolated);
        EXPECT_EQ(slot_of(ca), pcpu_to_depopulate_slot);
        EXPECT_TRUE(work_pending(&pcpu_balance_work));
    }
    void *a[8], *b[8];
    struct pcpu_chunk *ca, *cb;
};

TEST_F(Isolation, EmptyPagesAreGivenBackFromTheEnd)
{
    unsigned long tlb = host_tlb_flushes();
    flush_scheduled_work();
    EXPECT_EQ(ca->nr_populated, 6);
    EXPECT_FALSE(test_bit(6, ca->populated));
    EXPECT_FALSE(test_bit(7, ca->populated));
    // Not entirely free: parked, still isolated.
    EXPECT_TRUE(ca->isolated);
    EXPECT_EQ(slot_of(ca), pcpu_sidelined_slot);
    // One flush for the chunk, over both units' freed pages.
    EXPECT_EQ(host_tlb_flushes(), tlb + 1);
    unsigned long start, end;
    host_last_tlb_flush(&start, &end);
    EXPECT_EQ(start, (unsigned long)pcpu_chunk_addr(ca, 0, 6 * 4096));
    EXPECT_EQ(end, (unsigned long)pcpu_chunk_addr(ca, 1, 8 * 4096));
    check();

    // Emptied further, it goes back to depopulation, and once entirely free
    // it is handed back to the allocator.
    for (int i = 0; i < 6; i++)
        free(a[i]);
    flush_scheduled_work();
    EXPECT_FALSE(ca->isolated);
    check();
}

TEST_F(Isolation, SidelinedChunkThatIsRefilledCountsInTheReserve)
{
    flush_scheduled_work();
    ASSERT_EQ(slot_of(ca), pcpu_sidelined_slot);
    // Use B up to two empty pages: every chunk the allocator sees is fully
    // populated and the reserve (2 pages) is short.
    for (int i = 0; i < 3; i++)
        b[i] = alloc(4096, 4096);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(chunk_of(b[i]), cb);
    ASSERT_EQ(pcpu_nr_empty_pop_pages, 2);
    run_balance_work();
    // Pages populated into a chunk the reserve does not count would leave
    // it short for good.
    EXPECT_FALSE(ca->isolated);
    EXPECT_GE(pcpu_nr_empty_pop_pages, PCPU_EMPTY_POP_PAGES_HIGH);
    check();
}

struct Failure {
    const char *name;
    void (*inject)();
    const char *reason;
};

const Failure failures[] = {
    { "chunk record", [] { host_fail_alloc_after(0); }, "failed to allocate new chunk" },
    { "chunk bound map", [] { host_fail_alloc_after(2); }, "failed to allocate new chunk" },
    { "vm areas", [] { env_fail_vm_areas(true); }, "failed to allocate new chunk" },
    { "first page", [] { env_fail_page_after(0); }, "failed to populate" },
    { "CPU 1's page", [] { env_fail_page_after(3); }, "failed to populate" },
    { "mapping CPU 1 half way", [] { env_fail_map_after(3); }, "failed to populate" },
};

void PrintTo(const Failure &f, std::ostream *os) { *os << f.name; }

class FailureInjection : public PcpuEnv, public ::testing::WithParamInterface<Failure> {};

TEST_P(FailureInjection, LeavesStateConsistent)
{
    const Failure &f = GetParam();
    long live_before = host_live_allocs();
    f.inject();
    EXPECT_EQ(__alloc_percpu(8192, 4096), nullptr);
    host_fail_alloc_after(-1);
    env_fail_vm_areas(false);
    env_fail_page_after(-1);
    env_fail_map_after(-1);
    std::string want = std::string("percpu: allocation failed, size=8192 align=4096 atomic=0, ") + f.reason;
    EXPECT_NE(host_take_log().find(want), std::string::npos);
    check();
    if (!strcmp(f.reason, "failed to allocate new chunk")) {
        EXPECT_TRUE(runtime_chunks().empty());
        EXPECT_EQ(host_live_allocs(), live_before);
    }
    // Nothing half done stands in the way of the next request.
    void *p = alloc(8192, 4096);
    ASSERT_NE(p, nullptr);
    check();
    free(p);
    flush_scheduled_work();
    check();
}

INSTANTIATE_TEST_SUITE_P(Percpu, FailureInjection, ::testing::ValuesIn(failures),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             for (char &c : n)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return n;
                         });

TEST_F(PercpuRuntime, RandomWorkloadMatchesTheModel)
{
    for (unsigned seed : { 1u, 7u, 42u }) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        std::vector<void *> held;
        unsigned long tlb = host_tlb_flushes();
        size_t most_chunks = 0;
        for (int step = 0; step < 2500; step++) {
            unsigned r = rng() % 100;
            if (held.empty() || r < 50) {
                size_t size = rng() % 4 ? 1 + rng() % 256 : 1 + rng() % 12000;
                size_t align = size_t(1) << (rng() % 13);
                gfp_t gfp = rng() % 5 ? GFP_KERNEL : GFP_ATOMIC | __GFP_NOWARN;
                void *p = alloc(size, align, gfp);
                if (p)
                    held.push_back(p);
                else
                    ASSERT_NE(gfp, GFP_KERNEL) << "a sleeping request failed";
            } else {
                size_t i = rng() % held.size();
                free(held[i]);
                held[i] = held.back();
                held.pop_back();
            }
            if (r >= 97)
                flush_scheduled_work();
            if (step % 7 == 0) {
                check();
                most_chunks = std::max(most_chunks, runtime_chunks().size());
            }
            if (HasFatalFailure())
                return;
        }
        // The workload is worth its steps only if it made several chunks
        // and isolated some for depopulation.
        EXPECT_GE(most_chunks, 3u);
        EXPECT_GT(host_tlb_flushes(), tlb);
        for (void *p : held)
            free(p);
        flush_scheduled_work();
        check();
        // A second run meets the chunks the first one reintegrated empty.
        run_balance_work();
        check();
        EXPECT_LE(runtime_chunks().size(), 1u);
        EXPECT_GE(pcpu_nr_empty_pop_pages, PCPU_EMPTY_POP_PAGES_HIGH);
    }
}

// Two CPUs allocating and freeing at once, sleeping and atomic requests
// mixed, while the balance work runs beside them: every object keeps its
// contents, and the maps, counts and page table agree at the end.
TEST_F(PercpuRuntime, ConcurrentUseFromTwoCpus)
{
    std::atomic<bool> done{false};
    auto worker = [&](unsigned int cpu) {
        host_set_cpu(cpu);
        std::mt19937 rng(100 + cpu);
        std::vector<std::pair<void *, size_t>> held;
        for (int step = 0; step < 3000; step++) {
            if (held.empty() || rng() % 2) {
                size_t size = 4 * (1 + (rng() % 4 ? rng() % 64 : rng() % 2000));
                gfp_t gfp = rng() % 4 ? GFP_KERNEL : GFP_ATOMIC | __GFP_NOWARN;
                void *p = __alloc_percpu_gfp(size, 4 << (rng() % 6), gfp);
                if (!p) {
                    EXPECT_NE(gfp, GFP_KERNEL);
                    continue;
                }
                for (unsigned int c = 0; c < 2; c++)
                    memset(copy(p, c), (int)(step & 0xff), size);
                held.push_back({ p, size | ((size_t)(step & 0xff) << 24) });
            } else {
                size_t i = rng() % held.size();
                auto [p, word] = held[i];
                size_t size = word & 0xffffff;
                unsigned char v = word >> 24;
                for (unsigned int c = 0; c < 2; c++)
                    ASSERT_TRUE(copy(p, c)[0] == v && copy(p, c)[size - 1] == v) << "contents lost";
                free_percpu(p);
                held[i] = held.back();
                held.pop_back();
            }
        }
        for (auto [p, word] : held)
            free_percpu(p);
    };
    std::thread balancer([&] {
        host_set_cpu(1);
        while (!done)
            flush_scheduled_work();
    });
    std::thread t0(worker, 0u), t1(worker, 1u);
    t0.join();
    t1.join();
    done = true;
    balancer.join();
    flush_scheduled_work();
    check();
}

} // namespace
