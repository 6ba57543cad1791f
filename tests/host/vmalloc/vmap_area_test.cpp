// The kernel virtual area allocator against a model of the address space.
#include "vmap_check.h"
#include <norix/workqueue.h>
#include <norix/cpumask.h>
#include <norix/err.h>
#include <norix/slab.h>
#include <norix/smp.h>
#include <host/layer.h>

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <vector>

extern struct vm_struct early_a, early_b;

namespace {

constexpr unsigned long kPage = 4096;

void init_once() { vmalloc_init_once(); }

struct vmap_area *alloc(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
                        gfp_t gfp = GFP_KERNEL)
{
    return alloc_vmap_area(size, align, vstart, vend, -1, gfp, 0);
}

TEST(VmapArea, RefusedBeforeStartupAndForBadArguments)
{
    EXPECT_EQ(PTR_ERR(alloc(kPage, kPage, VMALLOC_START, VMALLOC_END)), -EBUSY);
    init_once();
    EXPECT_EQ(PTR_ERR(alloc(0, kPage, VMALLOC_START, VMALLOC_END)), -EINVAL);
    EXPECT_EQ(PTR_ERR(alloc(4095, kPage, VMALLOC_START, VMALLOC_END)), -EINVAL);
    EXPECT_EQ(PTR_ERR(alloc(kPage, 3, VMALLOC_START, VMALLOC_END)), -EINVAL);
    EXPECT_EQ(PTR_ERR(alloc(kPage, 0, VMALLOC_START, VMALLOC_END)), -EINVAL);
}

TEST(VmapArea, EarlyAreasBecomeBusyRanges)
{
    init_once();
    EXPECT_EQ(VMALLOC_START, 0xe0800000ul);
    EXPECT_EQ((unsigned long)early_a.addr, VMALLOC_START);
    EXPECT_EQ((unsigned long)early_b.addr, VMALLOC_START + 64 * 1024);
    EXPECT_EQ(find_vm_area((char *)early_a.addr + 2 * kPage), &early_a);
    EXPECT_EQ(find_vm_area((char *)early_b.addr + 2 * kPage), nullptr);
    check_sets();
}

// What the tests know of one region of the address space: the ranges they
// hold and those they released lazily (not reusable before a purge).
struct RegionModel {
    unsigned long r0, r1;
    std::map<unsigned long, struct vmap_area *> busy;
    std::map<unsigned long, unsigned long> lazy;   // start -> end

    // Free stretches of the region, optionally counting lazy ones as free.
    std::vector<std::pair<unsigned long, unsigned long>> gaps(bool lazy_free) const
    {
        std::map<unsigned long, unsigned long> taken;
        for (auto &[s, va] : busy)
            taken[s] = va->va_end;
        if (!lazy_free)
            taken.insert(lazy.begin(), lazy.end());
        std::vector<std::pair<unsigned long, unsigned long>> out;
        unsigned long cur = r0;
        for (auto &[s, e] : taken) {
            if (s > cur)
                out.push_back({ cur, s });
            cur = std::max(cur, e);
        }
        if (cur < r1)
            out.push_back({ cur, r1 });
        return out;
    }

    // The lowest aligned start in [vstart, vend) whose stretch holds
    // `size` (min_len: the stretch above vstart must hold at least that
    // much); 0 for none.
    static unsigned long fit(const std::vector<std::pair<unsigned long, unsigned long>> &g, unsigned long size,
                             unsigned long align, unsigned long vstart, unsigned long vend, unsigned long min_len)
    {
        for (auto &[a, b] : g) {
            unsigned long s = std::max(a, vstart);
            if (s >= b || b - s < min_len)
                continue;
            unsigned long nva = ALIGN(s, align);
            if (nva >= vend)
                break;
            if (nva + size <= b && nva + size <= vend)
                return nva;
        }
        return 0;
    }

    bool overlaps(unsigned long s, unsigned long e) const
    {
        for (auto &[bs, va] : busy)
            if (s < va->va_end && bs < e)
                return true;
        for (auto &[ls, le] : lazy)
            if (s < le && ls < e)
                return true;
        return false;
    }
};

// Random allocations (sizes, alignments up to 256 KiB, windows inside one
// region, some exactly as large as the request) and immediate or lazy
// releases, against the model, with every invariant of the sets checked
// after each step. Page alignment and exact windows must give the lowest
// fitting address; larger alignments a valid one no higher than the
// lowest stretch long enough to fit whatever the alignment costs.
TEST(VmapArea, RandomAllocFreeAgainstAModel)
{
    init_once();
    RegionModel m{ 0x40000000, 0x40000000 + (16ul << 20), {}, {} };
    const unsigned long npages = (m.r1 - m.r0) / kPage;
    std::mt19937 rng(11);

    for (int step = 0; step < 4000; step++) {
        unsigned int op = rng() % 100;
        if (m.busy.empty() || op < 55) {
            unsigned long size = (rng() % 8 ? 1 + rng() % 32 : 1 + rng() % 512) * kPage;
            unsigned long align = kPage << (rng() % 7);
            unsigned long vstart, vend;
            if (rng() % 10 == 0) {
                vstart = ALIGN(m.r0 + (rng() % npages) * kPage, align);
                vend = vstart + size;
                if (vend > m.r1)
                    continue;
            } else {
                vstart = m.r0 + (rng() % (npages / 2)) * kPage;
                vend = std::min(m.r1, vstart + (1 + rng() % npages) * kPage);
                if (vend - vstart < size)
                    continue;
            }
            const bool exact = align <= kPage || vend - vstart == size;
            const bool had_lazy = !m.lazy.empty();
            auto before = m.gaps(false);
            struct vmap_area *va = alloc(size, align, vstart, vend, GFP_KERNEL | __GFP_NOWARN);
            const bool purged = had_lazy && list_empty(&purge_vmap_area_list);
            if (purged)
                m.lazy.clear();
            auto after = m.gaps(false);
            SCOPED_TRACE(testing::Message() << "step " << step << std::hex << " size 0x" << size << " align 0x"
                                            << align << " window 0x" << vstart << "-0x" << vend);
            if (exact) {
                unsigned long want = RegionModel::fit(before, size, align, vstart, vend, 0);
                if (!want)
                    want = RegionModel::fit(after, size, align, vstart, vend, 0);
                else
                    ASSERT_FALSE(purged) << "purged although space was there";
                if (!want) {
                    ASSERT_EQ(PTR_ERR(va), -EBUSY);
                    continue;
                }
                ASSERT_FALSE(IS_ERR(va));
                ASSERT_EQ(va->va_start, want);
            } else {
                const unsigned long len = size + align - 1;
                if (IS_ERR(va)) {
                    ASSERT_EQ(PTR_ERR(va), -EBUSY);
                    ASSERT_EQ(RegionModel::fit(after, size, align, vstart, vend, len), 0ul) << "a long enough stretch was missed";
                    continue;
                }
                unsigned long bound = RegionModel::fit(purged ? after : before, size, align, vstart, vend, len);
                if (bound)
                    ASSERT_LE(va->va_start, bound);
                ASSERT_EQ(va->va_start % align, 0ul);
                ASSERT_GE(va->va_start, vstart);
                ASSERT_LE(va->va_start + size, vend);
            }
            ASSERT_EQ(va->va_end - va->va_start, size);
            ASSERT_FALSE(m.overlaps(va->va_start, va->va_end));
            m.busy[va->va_start] = va;
        } else if (op < 95) {
            auto it = m.busy.begin();
            std::advance(it, rng() % m.busy.size());
            struct vmap_area *va = it->second;
            ASSERT_EQ(find_vmap_area(va->va_start + rng() % (va->va_end - va->va_start)), va);
            if (rng() % 2) {
                free_vmap_area(va);
            } else {
                m.lazy[va->va_start] = va->va_end;
                ASSERT_EQ(find_unlink_vmap_area(va->va_start), va);
                free_vmap_area_noflush(va);
            }
            m.busy.erase(it);
        } else {
            mutex_lock(&vmap_purge_lock);
            EXPECT_EQ(__purge_vmap_area_lazy(ULONG_MAX, 0), !m.lazy.empty());
            mutex_unlock(&vmap_purge_lock);
            m.lazy.clear();
        }
        ASSERT_NO_FATAL_FAILURE(check_sets()) << "step " << step;
    }
    for (auto &[s, va] : m.busy)
        free_vmap_area(va);
    reclaim_and_purge_vmap_areas();
    check_sets();
    EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), 0);
}

TEST(VmapArea, ReleasedRangeMergesWithBothNeighbours)
{
    init_once();
    const unsigned long w0 = 0x50000000, w1 = w0 + 5 * kPage;
    struct vmap_area *v[5];
    for (auto &va : v)
        va = alloc(kPage, kPage, w0, w1);
    ASSERT_EQ(v[4]->va_start, w0 + 4 * kPage);
    size_t before = list_count_nodes(&free_vmap_area_list);
    free_vmap_area(v[1]);
    free_vmap_area(v[3]);
    EXPECT_EQ(list_count_nodes(&free_vmap_area_list), before + 2);
    free_vmap_area(v[2]);
    EXPECT_EQ(list_count_nodes(&free_vmap_area_list), before + 1);
    struct vmap_area *va;
    bool found = false;
    list_for_each_entry(va, &free_vmap_area_list, list)
        found |= va->va_start == w0 + kPage && va->va_end == w0 + 4 * kPage;
    EXPECT_TRUE(found);
    free_vmap_area(v[0]);
    free_vmap_area(v[4]);
    check_sets();
}

TEST(VmapArea, ExhaustedWindowFailsUntilARangeIsFreed)
{
    init_once();
    const unsigned long w0 = 0x60000000, w1 = w0 + 16 * kPage;
    std::vector<struct vmap_area *> v;
    for (int i = 0; i < 16; i++)
        v.push_back(alloc(kPage, kPage, w0, w1));
    host_take_log();
    EXPECT_EQ(PTR_ERR(alloc(kPage, kPage, w0, w1)), -EBUSY);
    EXPECT_NE(host_take_log().find("vmap allocation for size 4096 failed: use vmalloc=<size> to increase size"),
              std::string::npos);
    EXPECT_EQ(PTR_ERR(alloc(kPage, kPage, w0, w1, GFP_KERNEL | __GFP_NOWARN)), -EBUSY);
    EXPECT_EQ(host_take_log(), "");
    free_vmap_area(v[5]);
    struct vmap_area *again = alloc(kPage, kPage, w0, w1);
    EXPECT_EQ(again->va_start, w0 + 5 * kPage);
    v[5] = again;
    for (auto *va : v)
        free_vmap_area(va);
    check_sets();
}

TEST(VmapArea, AlignmentAndExactWindow)
{
    init_once();
    const unsigned long two_mb = 2ul << 20;
    const unsigned long w0 = 0x70000000;
    struct vmap_area *pad = alloc(kPage, kPage, w0 + kPage, w0 + two_mb);
    struct vmap_area *aligned = alloc(kPage, 64 * 1024, w0, w0 + two_mb);
    EXPECT_EQ(aligned->va_start, w0);
    struct vmap_area *next = alloc(kPage, 64 * 1024, w0, w0 + two_mb);
    EXPECT_EQ(next->va_start, w0 + 64 * 1024);
    // A window exactly as large as the request, with a large alignment.
    struct vmap_area *exact = alloc(two_mb, two_mb, w0 + two_mb, w0 + 2 * two_mb);
    ASSERT_FALSE(IS_ERR(exact));
    EXPECT_EQ(exact->va_start, w0 + two_mb);
    for (auto *va : { pad, aligned, next, exact })
        free_vmap_area(va);
    check_sets();
}

TEST(VmapArea, LazyReleaseIsFlushedOnceByThePurge)
{
    init_once();
    unsigned long flushes = host_tlb_flushes();
    EXPECT_FALSE(__purge_vmap_area_lazy(0xffffffffUL, 0));
    EXPECT_EQ(host_tlb_flushes(), flushes);

    const unsigned long w0 = 0x80000000;
    struct vmap_area *a = alloc(2 * kPage, kPage, w0, w0 + (1ul << 20));
    struct vmap_area *b = alloc(kPage, kPage, w0, w0 + (1ul << 20));
    struct vmap_area *c = alloc(kPage, kPage, w0, w0 + (1ul << 20));
    for (auto *va : { a, c }) {
        ASSERT_EQ(find_unlink_vmap_area(va->va_start), va);
        free_vmap_area_noflush(va);
    }
    EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), 3);
    EXPECT_EQ(list_count_nodes(&purge_vmap_area_list), 2u);
    // Lazily freed space is not handed out again before the purge.
    struct vmap_area *d = alloc(kPage, kPage, w0, w0 + 4 * kPage, GFP_KERNEL | __GFP_NOWARN);
    EXPECT_EQ(d->va_start, w0);   // the failed search purged and retried
    EXPECT_EQ(host_tlb_flushes(), flushes + 1);
    unsigned long s, e;
    host_last_tlb_flush(&s, &e);
    EXPECT_EQ(s, w0);
    EXPECT_EQ(e, w0 + 4 * kPage);
    EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), 0);
    check_sets();

    // Releasing a range still linked as busy is refused.
    unsigned long warns = host_warn_count();
    free_vmap_area_noflush(b);
    EXPECT_EQ(host_warn_count(), warns + 1);
    free_vmap_area(b);
    free_vmap_area(d);
    check_sets();
}

TEST(VmapArea, LazyLimitFollowsTheOnlineCpus)
{
    init_once();
    EXPECT_EQ(lazy_max_pages(), 16384ul);
    set_cpu_online(1, false);
    EXPECT_EQ(lazy_max_pages(), 8192ul);
    set_cpu_online(1, true);
}

// Lazily freed pages past the limit queue the drain work, which purges
// them all with one flush when it runs.
TEST(VmapArea, DrainWorkRunsPastTheLazyLimit)
{
    init_once();
    reclaim_and_purge_vmap_areas();
    const unsigned long limit = lazy_max_pages();
    const unsigned long w0 = 0x90000000, w1 = w0 + 2 * limit * kPage;
    struct vmap_area *a = alloc(limit * kPage, kPage, w0, w1);
    struct vmap_area *b = alloc(kPage, kPage, w0, w1);
    ASSERT_FALSE(IS_ERR(a) || IS_ERR(b));
    for (auto *va : { a, b }) {
        ASSERT_EQ(find_unlink_vmap_area(va->va_start), va);
        free_vmap_area_noflush(va);
        flush_scheduled_work();
        EXPECT_EQ((unsigned long)atomic_long_read(&vmap_lazy_nr), va == a ? limit : 0ul);
    }
    unsigned long s, e;
    host_last_tlb_flush(&s, &e);
    EXPECT_EQ(s, w0);
    EXPECT_EQ(e, w0 + (limit + 1) * kPage);
    check_sets();
}

// A lazy release that overlaps one already queued is refused with the
// overlap warning, and its pages must not stay on the lazy count, where no
// purge would ever take them off again.
TEST(VmapArea, RefusedLazyReleaseIsNotCounted)
{
    init_once();
    reclaim_and_purge_vmap_areas();
    const unsigned long w0 = 0xa0000000;
    struct vmap_area *a = alloc(4 * kPage, kPage, w0, w0 + (1ul << 20));
    ASSERT_EQ(find_unlink_vmap_area(a->va_start), a);
    free_vmap_area_noflush(a);
    auto *bogus = static_cast<struct vmap_area *>(kmem_cache_zalloc(vmap_area_cachep, GFP_KERNEL));
    bogus->va_start = w0 + kPage;
    bogus->va_end = w0 + 2 * kPage;
    RB_CLEAR_NODE(&bogus->rb_node);
    INIT_LIST_HEAD(&bogus->list);
    host_take_log();
    free_vmap_area_noflush(bogus);
    EXPECT_NE(host_take_log().find("vmalloc bug: 0xa0001000-0xa0002000 overlaps with 0xa0000000-0xa0004000"),
              std::string::npos);
    EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), 4);
    kmem_cache_free(vmap_area_cachep, bogus);
    reclaim_and_purge_vmap_areas();
    EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), 0);
    check_sets();
}

TEST(VmArea, GuardPageAndIoremapAlignment)
{
    init_once();
    struct vm_struct *vm = get_vm_area(1, VM_ALLOC);
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(vm->size, 2 * kPage);
    EXPECT_EQ(get_vm_area_size(vm), kPage);
    EXPECT_EQ(find_vm_area((char *)vm->addr + kPage), vm);
    EXPECT_TRUE(is_vmalloc_addr(vm->addr));

    struct vm_struct *io3 = get_vm_area(3 * kPage, VM_IOREMAP);
    EXPECT_EQ((unsigned long)io3->addr % (16 * 1024), 0u);
    struct vm_struct *io1m = get_vm_area(1ul << 20, VM_IOREMAP | VM_NO_GUARD);
    EXPECT_EQ((unsigned long)io1m->addr % (512 * 1024), 0u);
    EXPECT_EQ(io1m->size, 1ul << 20);
    EXPECT_EQ(get_vm_area(0, VM_ALLOC), nullptr);
    for (auto *v : { vm, io3, io1m }) {
        free_vmap_area(find_vmap_area((unsigned long)v->addr));
        kfree(v);
    }
    check_sets();
}

} // namespace

namespace {

void release_vms(struct vm_struct **vms, int n)
{
    for (int i = 0; i < n; i++) {
        free_vmap_area(find_vmap_area((unsigned long)vms[i]->addr));
        kfree(vms[i]);
    }
    kfree(vms);
}

TEST(PcpuVmAreas, PlacedTopDownAtOneBase)
{
    init_once();
    unsigned long off1[] = { 0 };
    size_t size1[] = { 18 * kPage };
    struct vm_struct **one = pcpu_get_vm_areas(off1, size1, 1, kPage);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ((unsigned long)one[0]->addr, VMALLOC_END - 18 * kPage);
    EXPECT_EQ(one[0]->size, 18 * kPage);
    EXPECT_EQ(one[0]->flags, (unsigned long)VM_ALLOC);
    EXPECT_EQ(find_vm_area(one[0]->addr), one[0]);

    const unsigned long mb4 = 4ul << 20;
    unsigned long off2[] = { 0, 2 * mb4 };
    size_t size2[] = { mb4, mb4 };
    struct vm_struct **two = pcpu_get_vm_areas(off2, size2, 2, mb4);
    ASSERT_NE(two, nullptr);
    unsigned long base = (unsigned long)two[0]->addr;
    EXPECT_EQ(base % mb4, 0u);
    EXPECT_EQ((unsigned long)two[1]->addr, base + 2 * mb4);
    // The highest base at which both fit below the first allocation.
    EXPECT_EQ(base, ((VMALLOC_END - 18 * kPage) & ~(mb4 - 1)) - 3 * mb4);
    check_sets();
    release_vms(one, 1);
    release_vms(two, 2);
    check_sets();
}

TEST(PcpuVmAreas, SpanWiderThanTheWindowFails)
{
    init_once();
    unsigned long off[] = { 0, 1ul << 30 };
    size_t size[] = { kPage, kPage };
    unsigned long warns = host_warn_count();
    EXPECT_EQ(pcpu_get_vm_areas(off, size, 2, kPage), nullptr);
    EXPECT_EQ(host_warn_count(), warns + 1);
}

} // namespace
