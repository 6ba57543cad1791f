// Per-CPU chunk bookkeeping: bitmaps, summaries and slots, checked against
// a brute-force reading of the allocation bitmap.
#include "../../../mm/percpu_internal.h"
#include <norix/bitmap.h>
#include <norix/find.h>
#include <norix/slab.h>
#include <norix/vmalloc.h>
#include <host/layer.h>

#include <gtest/gtest.h>
#include <map>
#include <random>


namespace {

constexpr int kPages = 18;
struct list_head lists[18];

class Chunk : public ::testing::Test {
protected:
    void SetUp() override
    {
        pcpu_unit_pages = kPages;
        pcpu_unit_size = kPages * 4096;
        int s = fls(pcpu_unit_size) - 3;
        pcpu_sidelined_slot = s + 1;
        pcpu_free_slot = s + 2;
        pcpu_to_depopulate_slot = s + 3;
        pcpu_nr_slots = s + 4;
        ASSERT_EQ(pcpu_nr_slots, 18);
        pcpu_chunk_lists = lists;
        for (auto &l : lists)
            INIT_LIST_HEAD(&l);
        pcpu_chunk_struct_size = sizeof(struct pcpu_chunk) + BITS_TO_LONGS(kPages) * sizeof(unsigned long);
        pcpu_nr_empty_pop_pages = 0;
        pcpu_nr_populated = 0;
        chunk = pcpu_alloc_chunk(GFP_KERNEL);
        ASSERT_NE(chunk, nullptr);
        pcpu_chunk_populated(chunk, 0, kPages);
        pcpu_chunk_relocate(chunk, -1);
    }
    void TearDown() override
    {
        list_del(&chunk->list);
        pcpu_free_chunk(chunk);
    }

    // Page summaries that match the bitmap, a chunk hint that names a free region no
    // larger than the largest, and counts that match the bitmap.
    void check()
    {
        int free_bits = 0, empty_pages = 0, largest = 0, run = 0;
        for (int b = 0; b < kPages; b++) {
            struct pcpu_block_md *md = &chunk->md_blocks[b];
            int brun = 0, bmax = 0, left = -1, first = -1;
            for (int i = 0; i < PCPU_BITMAP_BLOCK_BITS; i++) {
                bool used = test_bit(b * PCPU_BITMAP_BLOCK_BITS + i, chunk->alloc_map);
                if (used) {
                    if (left < 0)
                        left = i;
                    brun = 0;
                    run = 0;
                } else {
                    if (first < 0)
                        first = i;
                    free_bits++;
                    bmax = std::max(bmax, ++brun);
                    largest = std::max(largest, ++run);
                }
            }
            // The largest-region hint may lag behind (a hint, not a count),
            // but never claims more than there is; an empty page is exact.
            ASSERT_LE(md->contig_hint, bmax) << "page " << b;
            if (bmax == PCPU_BITMAP_BLOCK_BITS)
                ASSERT_EQ(md->contig_hint, bmax) << "page " << b;
            ASSERT_EQ(md->left_free, left < 0 ? PCPU_BITMAP_BLOCK_BITS : left) << "page " << b;
            ASSERT_EQ(md->right_free, brun) << "page " << b;
            if (first >= 0)
                ASSERT_LE(md->first_free, first) << "page " << b;
            for (int i = md->contig_hint_start; i < md->contig_hint_start + md->contig_hint; i++)
                ASSERT_FALSE(test_bit(b * PCPU_BITMAP_BLOCK_BITS + i, chunk->alloc_map));
            for (int i = md->scan_hint_start; md->scan_hint && i < md->scan_hint_start + md->scan_hint; i++)
                ASSERT_FALSE(test_bit(b * PCPU_BITMAP_BLOCK_BITS + i, chunk->alloc_map));
            empty_pages += bmax == PCPU_BITMAP_BLOCK_BITS;
        }
        ASSERT_EQ(chunk->free_bytes, free_bits * 4);
        ASSERT_EQ(chunk->nr_empty_pop_pages, empty_pages);
        ASSERT_EQ(pcpu_nr_empty_pop_pages, empty_pages);
        ASSERT_LE(chunk->chunk_md.contig_hint, largest);
        for (int i = chunk->chunk_md.contig_hint_start;
             i < chunk->chunk_md.contig_hint_start + chunk->chunk_md.contig_hint; i++)
            ASSERT_FALSE(test_bit(i, chunk->alloc_map));
    }

    int alloc(int bytes, int align_bytes)
    {
        int bits = bytes / 4, align = align_bytes / 4;
        int bit_off = pcpu_find_block_fit(chunk, bits, align, false);
        if (bit_off < 0)
            return -1;
        return pcpu_alloc_area(chunk, bits, align, bit_off);
    }

    int slot_of()
    {
        for (int s = 0; s < pcpu_nr_slots; s++) {
            struct pcpu_chunk *c;
            list_for_each_entry(c, &lists[s], list)
                if (c == chunk)
                    return s;
        }
        return -1;
    }

    struct pcpu_chunk *chunk;
};

TEST_F(Chunk, SmallAllocationsComeFirstFit)
{
    EXPECT_EQ(slot_of(), pcpu_free_slot);
    EXPECT_EQ(alloc(4, 4), 0);
    EXPECT_EQ(alloc(4, 4), 4);
    EXPECT_EQ(pcpu_free_area(chunk, 0), 4);
    EXPECT_EQ(chunk->chunk_md.first_free, 0);
    EXPECT_EQ(alloc(4, 4), 0);
    check();
}

TEST_F(Chunk, AlignmentSkipsToTheNextAlignedOffset)
{
    EXPECT_EQ(alloc(4, 4), 0);
    EXPECT_EQ(alloc(8, 64), 64);
    // The gap it skipped is still used first by a request that fits it.
    EXPECT_EQ(alloc(32, 4), 4);
    check();
}

TEST_F(Chunk, BoundaryMapRecordsEachAllocation)
{
    EXPECT_EQ(alloc(12, 4), 0);
    EXPECT_EQ(alloc(20, 4), 12);
    EXPECT_TRUE(test_bit(0, chunk->bound_map));
    EXPECT_TRUE(test_bit(3, chunk->bound_map));
    EXPECT_TRUE(test_bit(8, chunk->bound_map));
    EXPECT_EQ(pcpu_free_area(chunk, 12), 20);
    EXPECT_EQ(pcpu_free_area(chunk, 0), 12);
    check();
}

TEST_F(Chunk, FreeingAcrossThreePagesRestoresTheSummaries)
{
    EXPECT_EQ(alloc(100, 4), 0);
    int big = alloc(3 * 4096, 4);
    ASSERT_EQ(big, 100);
    EXPECT_EQ(chunk->md_blocks[1].contig_hint, 0);
    EXPECT_EQ(chunk->nr_empty_pop_pages, kPages - 4);
    check();
    EXPECT_EQ(pcpu_free_area(chunk, big), 3 * 4096);
    EXPECT_EQ(chunk->md_blocks[1].contig_hint, PCPU_BITMAP_BLOCK_BITS);
    EXPECT_EQ(chunk->md_blocks[1].first_free, 0);
    // Pages 1..3 are entirely free again; page 0 still holds 100 bytes.
    EXPECT_EQ(chunk->nr_empty_pop_pages, kPages - 1);
    EXPECT_EQ(pcpu_nr_empty_pop_pages, kPages - 1);
    check();
}

TEST_F(Chunk, SlotFollowsTheLargestFreeRegion)
{
    // Leave only 8 KiB free at the end of the unit.
    int head = alloc(kPages * 4096 - 8192, 4);
    ASSERT_EQ(head, 0);
    EXPECT_EQ(slot_of(), fls(8192) - 3);
    // A chunk that dropped is queued at the back of its new slot.
    EXPECT_EQ(lists[11].prev, &chunk->list);
    pcpu_free_area(chunk, head);
    EXPECT_EQ(slot_of(), pcpu_free_slot);
    check();
    // Full: slot 0.
    ASSERT_EQ(alloc(kPages * 4096, 4), 0);
    EXPECT_EQ(slot_of(), 0);
    EXPECT_EQ(alloc(4, 4), -1);
    pcpu_free_area(chunk, 0);
}

TEST_F(Chunk, PopulatedOnlySearchSkipsUnbackedPages)
{
    pcpu_chunk_depopulated(chunk, 0, 2);
    EXPECT_EQ(pcpu_find_block_fit(chunk, 10, 1, true), 2 * PCPU_BITMAP_BLOCK_BITS);
    EXPECT_EQ(pcpu_find_block_fit(chunk, 10, 1, false), 0);
    pcpu_chunk_populated(chunk, 0, 2);
    check();
}

TEST_F(Chunk, RandomAllocationsKeepTheHintsConsistent)
{
    std::mt19937 rng(5);
    std::map<int, int> live;   // byte offset -> bytes
    for (int step = 0; step < 4000; step++) {
        if (live.empty() || rng() % 100 < 55) {
            int bytes = 4 * (1 + (rng() % 4 ? rng() % 64 : rng() % 2000));
            int align = 4 << (rng() % 5);
            int off = alloc(bytes, align);
            if (off < 0)
                continue;
            ASSERT_EQ(off % align, 0);
            auto next = live.lower_bound(off);
            if (next != live.end())
                ASSERT_LE(off + bytes, next->first) << "overlaps a live allocation";
            if (next != live.begin()) {
                auto prev = std::prev(next);
                ASSERT_LE(prev->first + prev->second, off) << "overlaps a live allocation";
            }
            live[off] = bytes;
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            ASSERT_EQ(pcpu_free_area(chunk, it->first), it->second);
            live.erase(it);
        }
        if (step % 5 == 0)
            check();
        if (HasFatalFailure())
            return;
    }
    for (auto &[off, bytes] : live)
        pcpu_free_area(chunk, off);
    check();
    EXPECT_EQ(chunk->free_bytes, kPages * 4096);
    EXPECT_EQ(slot_of(), pcpu_free_slot);
}

} // namespace
