// The kernel virtual area allocator against a model of the address space.
#include "../../../mm/vmalloc_internal.h"
#include <norix/err.h>
#include <norix/slab.h>
#include <norix/smp.h>
#include <host/layer.h>

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <vector>

void *high_memory = (void *)0xe0000000ul;

namespace {

constexpr unsigned long kPage = 4096;

struct vm_struct early_a, early_b;

void init_once()
{
    static bool done;
    if (done)
        return;
    done = true;
    early_a.size = 3 * kPage;
    vm_area_register_early(&early_a, kPage);
    early_b.size = 2 * kPage;
    vm_area_register_early(&early_b, 64 * 1024);
    vmalloc_init();
}

struct vmap_area *alloc(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
                        gfp_t gfp = GFP_KERNEL)
{
    return alloc_vmap_area(size, align, vstart, vend, -1, gfp, 0);
}

// Free ranges are address ordered, never overlap or touch, and together
// with the busy and lazily freed ranges cover [1, 0xffffffff) exactly.
void check_sets()
{
    std::vector<std::pair<unsigned long, unsigned long>> all;
    unsigned long prev_end = 0;
    struct vmap_area *va;
    list_for_each_entry(va, &free_vmap_area_list, list) {
        ASSERT_LT(va->va_start, va->va_end);
        ASSERT_GT(va->va_start, prev_end) << "free ranges touch or overlap";
        prev_end = va->va_end;
        all.push_back({ va->va_start, va->va_end });
    }
    for (auto *head : { &vmap_area_list, &purge_vmap_area_list }) {
        prev_end = 0;
        list_for_each_entry(va, head, list) {
            ASSERT_GE(va->va_start, prev_end);
            prev_end = va->va_end;
            all.push_back({ va->va_start, va->va_end });
        }
    }
    std::sort(all.begin(), all.end());
    unsigned long cursor = 1;
    for (auto &[s, e] : all) {
        ASSERT_EQ(s, cursor) << std::hex << "gap or overlap at 0x" << cursor;
        cursor = e;
    }
    ASSERT_EQ(cursor, 0xfffffffful);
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

TEST(VmapArea, LowestFitAgainstAModel)
{
    init_once();
    const unsigned long w0 = 0x40000000, w1 = w0 + (16ul << 20);
    std::mt19937 rng(11);
    std::map<unsigned long, struct vmap_area *> live;   // start -> record, all inside the window
    auto lowest_fit = [&](unsigned long size, unsigned long align) {
        unsigned long a = w0;
        for (auto &[s, va] : live) {
            if (a + size <= s)
                break;
            a = std::max(a, ALIGN(va->va_end, align));
        }
        return a + size <= w1 ? a : 0;
    };
    for (int step = 0; step < 3000; step++) {
        if (live.empty() || rng() % 100 < 60) {
            unsigned long size = (1 + rng() % 64) * kPage;
            unsigned long align = kPage << (rng() % 5);
            unsigned long expect = lowest_fit(size, align);
            struct vmap_area *va = alloc(size, align, w0, w1, GFP_KERNEL | __GFP_NOWARN);
            if (!expect) {
                ASSERT_EQ(PTR_ERR(va), -EBUSY);
                continue;
            }
            ASSERT_FALSE(IS_ERR(va)) << step;
            ASSERT_EQ(va->va_start, expect) << step;
            ASSERT_EQ(va->va_end, expect + size);
            live[va->va_start] = va;
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            ASSERT_EQ(find_vmap_area(it->first + kPage / 2), it->second);
            free_vmap_area(it->second);
            live.erase(it);
        }
        if (step % 100 == 0)
            check_sets();
    }
    for (auto &[s, va] : live)
        free_vmap_area(va);
    check_sets();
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

TEST(VmapArea, LazyLimitFollowsTheCpuCount)
{
    EXPECT_EQ(lazy_max_pages(), nr_cpu_ids == 2 ? 16384ul : 8192ul);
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
