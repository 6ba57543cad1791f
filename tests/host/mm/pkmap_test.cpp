// The persistent kmap pool: shared slots with use counts, slots kept
// mapped until the sweep at the cursor's wrap, one TLB flush per sweep,
// and waiting for a slot when every one has users.
#include <norix/highmem.h>
#include <norix/mm.h>
#include <norix/sched.h>
#include <host/layer.h>
#include <asm/highmem.h>
#include "../../../mm/internal.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kSlots = LAST_PKMAP;

class Pkmap : public ::testing::Test {
protected:
    static void SetUpTestSuite() { page_address_init(); }
    void SetUp() override
    {
        pages_.assign(2 * kSlots, {});
        for (auto &p : pages_)
            set_page_zone(&p, ZONE_HIGHMEM);
    }
    void TearDown() override
    {
        // Every test gives back what it maps: after a sweep the pool is empty.
        __kmap_flush_unused();
        for (unsigned i = 0; i < kSlots; i++) {
            EXPECT_EQ(pkmap_count[i], 0) << "slot " << i;
            EXPECT_EQ(host_pkmap_ptes[i], nullptr) << "slot " << i;
        }
    }
    unsigned slot_of(void *vaddr) { return PKMAP_NR((unsigned long)vaddr); }
    std::vector<struct page> pages_;
};

TEST_F(Pkmap, MappingsAreSharedAndOutliveTheirUsersUntilASweep)
{
    struct page *page = &pages_[0];
    void *a = kmap_high(page);
    void *b = kmap_high(page);
    EXPECT_EQ(a, b);
    unsigned nr = slot_of(a);
    ASSERT_LT(nr, kSlots);
    EXPECT_EQ(pkmap_count[nr], 3);
    EXPECT_EQ(host_pkmap_ptes[nr], page);
    EXPECT_EQ(highmem_page_address(page), a);

    kunmap_high(page);
    kunmap_high(page);
    EXPECT_EQ(pkmap_count[nr], 1);
    EXPECT_EQ(highmem_page_address(page), a) << "the slot stays mapped without users";
    // A new user finds the old slot again.
    EXPECT_EQ(kmap_high(page), a);
    kunmap_high(page);

    unsigned long flushes = host_tlb_flushes(), start, end;
    __kmap_flush_unused();
    EXPECT_EQ(host_tlb_flushes(), flushes + 1);
    host_last_tlb_flush(&start, &end);
    EXPECT_EQ(start, PKMAP_BASE);
    EXPECT_EQ(end, PKMAP_BASE + kSlots * PAGE_SIZE);
    EXPECT_EQ(pkmap_count[nr], 0);
    EXPECT_EQ(highmem_page_address(page), nullptr);
    // Nothing left to clear: no flush.
    __kmap_flush_unused();
    EXPECT_EQ(host_tlb_flushes(), flushes + 1);
}

// More pages than slots, each released at once, while a few stay held: the
// cursor wraps, one sweep frees every slot without users, and held slots
// keep their page throughout.
TEST_F(Pkmap, WrappingSweepsUnusedSlotsOnceAndSparesHeldOnes)
{
    std::vector<struct page *> held;
    std::vector<void *> held_at;
    for (unsigned i = 0; i < 8; i++) {
        held.push_back(&pages_[i]);
        held_at.push_back(kmap_high(&pages_[i]));
    }
    unsigned long flushes = host_tlb_flushes();
    std::set<void *> seen;
    for (unsigned i = 8; i < 8 + kSlots; i++) {
        void *v = kmap_high(&pages_[i]);
        for (void *h : held_at)
            ASSERT_NE(v, h) << "page " << i << " got a held slot";
        ASSERT_EQ(host_pkmap_ptes[slot_of(v)], &pages_[i]);
        seen.insert(v);
        kunmap_high(&pages_[i]);
    }
    // One sweep per wrap of the cursor: once, or twice when it started
    // near the end.
    EXPECT_GE(host_tlb_flushes(), flushes + 1);
    EXPECT_LE(host_tlb_flushes(), flushes + 2);
    // 504 free slots before the wrap; after the sweep the first pages
    // released have lost their slots to the last ones.
    EXPECT_EQ(seen.size(), kSlots - held.size());
    EXPECT_EQ(highmem_page_address(&pages_[8]), nullptr);
    EXPECT_NE(highmem_page_address(&pages_[8 + kSlots - 1]), nullptr);
    for (unsigned i = 0; i < held.size(); i++) {
        EXPECT_EQ(highmem_page_address(held[i]), held_at[i]);
        EXPECT_EQ(host_pkmap_ptes[slot_of(held_at[i])], held[i]);
        kunmap_high(held[i]);
    }
}

TEST_F(Pkmap, FullPoolWaitsForALastUserToLeave)
{
    std::vector<void *> at(kSlots);
    for (unsigned i = 0; i < kSlots; i++)
        at[i] = kmap_high(&pages_[i]);
    std::atomic<void *> got{ nullptr };
    std::thread waiter([&] {
        struct task_struct me {};
        host_current_task = &me;
        got = kmap_high(&pages_[kSlots]);
        host_current_task = nullptr;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got.load(), nullptr) << "a mapping without a free slot";

    // A second user leaving wakes nobody; the last one does.
    kmap_high(&pages_[7]);
    kunmap_high(&pages_[7]);
    kunmap_high(&pages_[7]);
    waiter.join();
    EXPECT_EQ(got.load(), at[7]);
    EXPECT_EQ(host_pkmap_ptes[slot_of(at[7])], &pages_[kSlots]);
    EXPECT_EQ(highmem_page_address(&pages_[7]), nullptr);

    kunmap_high(&pages_[kSlots]);
    for (unsigned i = 0; i < kSlots; i++)
        if (i != 7)
            kunmap_high(&pages_[i]);
}

TEST_F(Pkmap, UnmappingAPageWithoutAMappingIsFatal)
{
    EXPECT_DEATH(kunmap_high(&pages_[0]), "kernel BUG");
    void *v = kmap_high(&pages_[1]);
    kunmap_high(&pages_[1]);
    // The slot is still mapped, but has no user left to drop.
    EXPECT_DEATH(kunmap_high(&pages_[1]), "kernel BUG");
    EXPECT_EQ(highmem_page_address(&pages_[1]), v);
}

} // namespace
