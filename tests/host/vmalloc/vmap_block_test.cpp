// Small temporary mappings (vmap blocks) against a model of every block's
// bump pointer, used and released pages, unflushed interval and queue, and
// of the lazily freed ranges that decide what a flush covers.
#include "vmap_check.h"
#include "../../../mm/vmalloc_block.h"
#include <norix/err.h>
#include <norix/smp.h>
#include <host/layer.h>

#include <gtest/gtest.h>
#include <bitset>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

constexpr unsigned long kPage = 4096;
constexpr unsigned long kBlock = VMAP_BLOCK_SIZE;

struct BlockModel {
    unsigned int cpu;
    unsigned long free, dirty, dmin, dmax;
    std::bitset<VMAP_BBMAP_BITS> used;
};

struct Mapping {
    unsigned long addr;
    unsigned int count;
};

unsigned int order_pages(unsigned int count)
{
    unsigned int n = 1;
    while (n < count)
        n <<= 1;
    return n;
}

struct Model {
    std::map<unsigned long, BlockModel> blocks;        // by block start
    std::vector<unsigned long> freelist[2];            // block starts, in queue order
    std::map<unsigned long, unsigned long> lazy;       // lazily freed ranges, not yet purged
    std::vector<Mapping> live;

    void drop_block(unsigned long start)
    {
        auto &fl = freelist[blocks[start].cpu];
        fl.erase(std::remove(fl.begin(), fl.end(), start), fl.end());
        blocks.erase(start);
        lazy[start] = start + kBlock;
    }

    static bool fragmented(const BlockModel &b, bool force)
    {
        if (b.free + b.dirty != VMAP_BBMAP_BITS || b.dirty == VMAP_BBMAP_BITS)
            return false;
        return force || b.free < VMAP_PURGE_THRESHOLD;
    }

    // Expects exactly one TLB flush over [start, end) widened by the lazy
    // ranges, or none when nothing is lazy and flush is false.
    void expect_flush(unsigned long flushes_before, unsigned long start, unsigned long end, bool flush)
    {
        if (!lazy.empty()) {
            start = std::min(start, lazy.begin()->first);
            end = std::max(end, lazy.rbegin()->second);
            flush = true;
        }
        lazy.clear();
        if (!flush) {
            EXPECT_EQ(host_tlb_flushes(), flushes_before) << "flushed with nothing to flush";
            return;
        }
        EXPECT_EQ(host_tlb_flushes(), flushes_before + 1);
        unsigned long s, e;
        host_last_tlb_flush(&s, &e);
        EXPECT_EQ(s, start);
        EXPECT_EQ(e, end);
    }
};

Model model;
unsigned long next_page_id = 1;

struct page *fake_page() { return reinterpret_cast<struct page *>(next_page_id++ * 64); }

// Maps count pages on cpu; bad_at >= 0 puts a NULL page there so that the
// mapping fails and is undone.
void *map(unsigned int count, unsigned int cpu, int bad_at = -1)
{
    host_set_cpu(cpu);
    std::vector<struct page *> pages(count);
    for (auto &p : pages)
        p = fake_page();
    if (bad_at >= 0)
        pages[bad_at] = nullptr;
    void *mem = vm_map_ram(pages.data(), count, -1);
    host_set_cpu(0);
    unsigned long addr = (unsigned long)mem;

    if (count == 0) {
        EXPECT_EQ(mem, nullptr);
        return nullptr;
    }
    if (count > VMAP_MAX_ALLOC) {
        if (bad_at >= 0) {
            EXPECT_EQ(mem, nullptr);
            // The failed range went to the lazy set; its address is unknown
            // here, so take it from the set itself.
            struct vmap_area *va;
            list_for_each_entry(va, &purge_vmap_area_list, list)
                model.lazy.insert({ va->va_start, va->va_end });
            return nullptr;
        }
        EXPECT_NE(mem, nullptr);
        struct vmap_area *va = find_vmap_area(addr);
        EXPECT_EQ(va->flags, (unsigned long)VMAP_RAM);
        EXPECT_EQ(va->va_end - va->va_start, count * kPage);
    } else {
        unsigned int n = order_pages(count);
        unsigned long want = 0;
        for (unsigned long start : model.freelist[cpu]) {
            BlockModel &b = model.blocks[start];
            if (b.free < n)
                continue;
            want = start + (VMAP_BBMAP_BITS - b.free) * kPage;
            for (unsigned int i = 0; i < n; i++)
                b.used.set(VMAP_BBMAP_BITS - b.free + i);
            b.free -= n;
            if (!b.free)
                model.freelist[cpu].erase(std::find(model.freelist[cpu].begin(), model.freelist[cpu].end(), start));
            break;
        }
        if (!want) {
            // A new block: its place is the area allocator's choice. A
            // failed mapping does not tell it, but the block went to the
            // tail of the CPU's queue.
            if (bad_at >= 0) {
                struct vmap_block_queue *vbq = per_cpu_ptr(&vmap_block_queue, cpu);
                addr = list_last_entry(&vbq->free, struct vmap_block, free_list)->va->va_start;
            }
            want = addr & ~(kBlock - 1);
            EXPECT_EQ(addr, want) << "a new block hands out its first pages";
            EXPECT_EQ(model.blocks.count(want), 0u);
            BlockModel b{ cpu, VMAP_BBMAP_BITS - n, 0, VMAP_BBMAP_BITS, 0, {} };
            for (unsigned int i = 0; i < n; i++)
                b.used.set(i);
            model.blocks[want] = b;
            model.freelist[cpu].push_back(want);
            struct vmap_area *va = find_vmap_area(want);
            EXPECT_EQ(va->flags, (unsigned long)(VMAP_RAM | VMAP_BLOCK));
            EXPECT_EQ(va->va_end - va->va_start, kBlock);
        }
        if (bad_at >= 0) {
            // Undone through vm_unmap_ram: the pages are released at once.
            EXPECT_EQ(mem, nullptr);
            Mapping m{ want, count };
            BlockModel &b = model.blocks[want & ~(kBlock - 1)];
            unsigned long off = (want & (kBlock - 1)) / kPage;
            for (unsigned int i = 0; i < n; i++)
                b.used.reset(off + i);
            b.dirty += n;
            b.dmin = std::min(b.dmin, off);
            b.dmax = std::max(b.dmax, off + n);
            if (b.dirty == VMAP_BBMAP_BITS)
                model.drop_block(m.addr & ~(kBlock - 1));
            for (unsigned int i = 0; i < count; i++)
                EXPECT_EQ(host_ptes.count(want + i * kPage), 0u);
            return nullptr;
        }
        EXPECT_EQ(addr, want);
    }
    for (unsigned int i = 0; i < count; i++)
        EXPECT_EQ(host_ptes[addr + i * kPage], pages[i]) << "page " << i;
    model.live.push_back({ addr, count });
    return mem;
}

void unmap(size_t idx)
{
    Mapping m = model.live[idx];
    model.live.erase(model.live.begin() + idx);
    vm_unmap_ram((void *)m.addr, m.count);
    for (unsigned int i = 0; i < m.count; i++)
        EXPECT_EQ(host_ptes.count(m.addr + i * kPage), 0u);
    if (m.count > VMAP_MAX_ALLOC) {
        model.lazy[m.addr] = m.addr + m.count * kPage;
        return;
    }
    unsigned long start = m.addr & ~(kBlock - 1);
    BlockModel &b = model.blocks[start];
    unsigned long off = (m.addr - start) / kPage, n = order_pages(m.count);
    for (unsigned long i = 0; i < n; i++)
        b.used.reset(off + i);
    b.dirty += n;
    b.dmin = std::min(b.dmin, off);
    b.dmax = std::max(b.dmax, off + n);
    if (b.dirty == VMAP_BBMAP_BITS) {
        model.drop_block(start);
        EXPECT_EQ(xa_load(addr_to_vb_xa(start), addr_to_vb_idx(start)), nullptr);
    }
}

void unmap_aliases()
{
    unsigned long flushes = host_tlb_flushes();
    unsigned long start = ULONG_MAX, end = 0;
    bool flush = false;
    std::vector<unsigned long> purged;
    for (auto &[s, b] : model.blocks) {
        if (Model::fragmented(b, false)) {
            purged.push_back(s);
        } else if (b.dmax && b.dirty != VMAP_BBMAP_BITS) {
            start = std::min(start, s + b.dmin * kPage);
            end = std::max(end, s + b.dmax * kPage);
            b.dmin = VMAP_BBMAP_BITS;
            b.dmax = 0;
            flush = true;
        }
    }
    for (unsigned long s : purged)
        model.drop_block(s);
    vm_unmap_aliases();
    model.expect_flush(flushes, start, end, flush);
}

void reclaim()
{
    unsigned long flushes = host_tlb_flushes();
    std::vector<unsigned long> purged;
    for (auto &fl : model.freelist)
        for (unsigned long s : fl)
            if (Model::fragmented(model.blocks[s], true))
                purged.push_back(s);
    for (unsigned long s : purged)
        model.drop_block(s);
    reclaim_and_purge_vmap_areas();
    model.expect_flush(flushes, ULONG_MAX, 0, false);
}

// The real blocks, queues and index against the model.
void compare()
{
    std::set<unsigned long> seen;
    for (unsigned int cpu = 0; cpu < 2; cpu++) {
        struct vmap_block_queue *vbq = per_cpu_ptr(&vmap_block_queue, cpu);
        unsigned long idx;
        void *entry;
        xa_for_each(&vbq->vmap_blocks, idx, entry) {
            auto *vb = static_cast<struct vmap_block *>(entry);
            unsigned long s = vb->va->va_start;
            ASSERT_EQ(addr_to_vb_xa(s), &vbq->vmap_blocks);
            ASSERT_EQ(addr_to_vb_idx(s), idx);
            ASSERT_TRUE(model.blocks.count(s)) << std::hex << "unexpected block 0x" << s;
            const BlockModel &b = model.blocks[s];
            seen.insert(s);
            EXPECT_EQ(vb->cpu, b.cpu);
            EXPECT_EQ(vb->free, b.free);
            EXPECT_EQ(vb->dirty, b.dirty);
            EXPECT_EQ(vb->dirty_min, b.dmin);
            EXPECT_EQ(vb->dirty_max, b.dmax);
            for (unsigned int i = 0; i < VMAP_BBMAP_BITS; i++)
                ASSERT_EQ(test_bit(i, vb->used_map), b.used.test(i)) << "page " << i;
        }
        std::vector<unsigned long> fl;
        struct vmap_block *vb;
        list_for_each_entry(vb, &vbq->free, free_list)
            fl.push_back(vb->va->va_start);
        EXPECT_EQ(fl, model.freelist[cpu]) << "free list of CPU " << cpu;
    }
    EXPECT_EQ(seen.size(), model.blocks.size());
    ASSERT_NO_FATAL_FAILURE(check_sets());
}

TEST(VmapBlock, NothingReleasedMeansNoFlush)
{
    vmalloc_init_once();
    unmap_aliases();
    reclaim();
    compare();
}

TEST(VmapBlock, RoundedUpToAPowerOfTwoAndLargeOnesBypassBlocks)
{
    vmalloc_init_once();
    void *three = map(3, 0);       // 4 bits taken, 3 pages mapped
    void *one = map(1, 0);         // right after the 4
    ASSERT_EQ((unsigned long)one, (unsigned long)three + 4 * kPage);
    void *large = map(33, 0);      // a range of its own, flagged as vm_map_ram
    EXPECT_EQ(map(0, 0), nullptr);
    compare();
    // Releasing zero pages is refused rather than dirtying a run.
    unsigned long warns = host_warn_count();
    vm_unmap_ram(three, 0);
    EXPECT_EQ(host_warn_count(), warns + 1);
    compare();
    unmap(0);                      // 4 pages dirtied
    compare();
    unmap_aliases();               // flushes [block, block + 4 pages) and nothing lazy
    compare();
    EXPECT_NE(large, nullptr);
    while (!model.live.empty())
        unmap(0);
    reclaim();
    compare();
}

TEST(VmapBlock, FailedMappingIsUndone)
{
    vmalloc_init_once();
    unsigned long warns = host_warn_count();
    EXPECT_EQ(map(3, 1, 2), nullptr);
    EXPECT_EQ(map(40, 1, 39), nullptr);
    EXPECT_EQ(host_warn_count(), warns + 2);
    compare();
    reclaim();
    compare();
}

// A block with 300 pages still free and the rest released stays through an
// alias flush (only its released interval is flushed) but goes with a
// forced purge; one whose pages are all released goes at once.
TEST(VmapBlock, FragmentedBlockPurgedOnlyWhenForced)
{
    vmalloc_init_once();
    reclaim();
    for (int i = 0; i < 22; i++)
        map(32, 1);
    map(16, 1);
    map(3, 1);
    ASSERT_EQ(model.freelist[1].size(), 1u);
    unsigned long start = model.freelist[1][0];
    EXPECT_EQ(model.blocks[start].free, 300u);
    while (!model.live.empty())
        unmap(model.live.size() - 1);
    compare();
    unmap_aliases();
    EXPECT_TRUE(model.blocks.count(start));
    compare();
    reclaim();
    EXPECT_FALSE(model.blocks.count(start));
    compare();

    for (int i = 0; i < 32; i++)
        map(32, 0);
    ASSERT_EQ(model.blocks.size(), 1u);
    while (!model.live.empty())
        unmap(0);
    EXPECT_TRUE(model.blocks.empty());
    compare();
    reclaim();
}

TEST(VmapBlock, RandomMapUnmapAgainstTheModel)
{
    vmalloc_init_once();
    std::mt19937 rng(7);
    for (int step = 0; step < 3000; step++) {
        unsigned int op = rng() % 100;
        if (op < 50 && model.live.size() < 300) {
            unsigned int count = rng() % 20 ? 1 + rng() % 32 : 33 + rng() % 16;
            map(count, rng() % 2);
        } else if (op < 93 && !model.live.empty()) {
            unmap(rng() % model.live.size());
        } else if (op < 97) {
            unmap_aliases();
        } else {
            reclaim();
        }
        ASSERT_NO_FATAL_FAILURE(compare()) << "step " << step;
        if (HasFailure())
            FAIL() << "step " << step;
    }
    while (!model.live.empty())
        unmap(0);
    reclaim();
    compare();
    host_rcu_flush();
}

} // namespace
