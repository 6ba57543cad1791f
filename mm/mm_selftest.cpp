// Boot self-check of the memory core, run only with "mm_selftest" on the
// command line: pages of every order, every kmalloc size class, a vmalloc
// area larger than any free block, per-CPU variables and run-time per-CPU
// chunks, high pages through temporary and persistent mappings, short-lived
// mappings of page arrays (vm_map_ram) and a remapping of low pages;
// afterwards the free-page count must be where it was.
#include <norix/preempt.h>
#include "internal.h"
#include "percpu_internal.h"
#include <norix/highmem.h>
#include <norix/init.h>
#include <norix/percpu.h>
#include <norix/cpumask.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/vmalloc.h>
#include <norix/workqueue.h>
#include <asm/io.h>
#include <asm/mach/map.h>
#include <asm/pgtable.h>

static bool mm_selftest_enabled;

static int __init early_mm_selftest(char *arg)
{
    mm_selftest_enabled = true;
    return 0;
}
early_param("mm_selftest", early_mm_selftest);

namespace {

unsigned long free_pages_now(void)
{
    struct zone *zone;
    unsigned long sum = 0;

    // Lazily freed vmalloc ranges keep nothing but address space; purging
    // them lets the next pass reuse the same range and its page tables.
    reclaim_and_purge_vmap_areas();
    drain_all_pages(nullptr);
    for_each_populated_zone(zone)
        sum += zone_page_state_snapshot(zone, NR_FREE_PAGES);
    return sum;
}

u8 pattern(unsigned long i) { return (u8)(i * 131 + 7); }

const char *check_page_orders(void)
{
    for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
        struct page *page = alloc_pages(GFP_KERNEL | __GFP_NOWARN, order);
        if (!page)
            return "page allocation";
        bool aligned = !(page_to_pfn(page) & ((1UL << order) - 1));
        __free_pages(page, order);
        if (!aligned)
            return "page alignment";
    }
    return nullptr;
}

const char *check_kmalloc_classes(void)
{
    for (size_t size = 1; size <= KMALLOC_MAX_CACHE_SIZE;) {
        size_t cls = kmalloc_size_roundup(size);
        void *objs[8];
        for (int i = 0; i < 8; i++) {
            objs[i] = kmalloc(cls, GFP_KERNEL | __GFP_NOWARN);
            if (!objs[i]) {
                while (i--)
                    kfree(objs[i]);
                return "kmalloc";
            }
            memset(objs[i], 0xa5, cls);
        }
        for (int i = 0; i < 8; i++)
            kfree(objs[i]);
        size = cls + 1;
    }
    return nullptr;
}

// Twice the largest block the buddy allocator can hand out.
const char *check_vmalloc(void)
{
    const unsigned long size = 2UL << (PAGE_SHIFT + NR_PAGE_ORDERS - 1);
    u8 *p = (u8 *)vmalloc(size);
    if (!p)
        return "vmalloc";
    for (unsigned long i = 0; i < size; i += PAGE_SIZE / 4)
        p[i] = pattern(i);
    const char *err = nullptr;
    for (unsigned long i = 0; i < size && !err; i += PAGE_SIZE / 4) {
        if (p[i] != pattern(i))
            err = "vmalloc contents";
    }
    // The direct view of each backing page must see what was written.
    for (unsigned long i = 0; i < size && !err; i += 97 * PAGE_SIZE) {
        struct page *page = vmalloc_to_page(p + i);
        if (!page) {
            err = "vmalloc_to_page";
            break;
        }
        u8 *k = (u8 *)kmap_local_page(page);
        if (k[0] != pattern(i))
            err = "vmalloc page alias";
        kunmap_local(k);
    }
    vfree(p);
    if (err)
        return err;

    // Freed where sleeping is not allowed: the area stays until the work
    // item of its CPU runs.
    void *q = vmalloc(3 * PAGE_SIZE);
    if (!q)
        return "vmalloc";
    // Preemption stays off as in an atomic caller: the woken worker could
    // otherwise run the free before the look.
    preempt_disable();
    vfree_atomic(q);
    bool freed_at_once = !find_vm_area(q);
    preempt_enable();
    if (freed_at_once)
        return "vfree_atomic freed at once";
    flush_scheduled_work();
    if (find_vm_area(q))
        return "vfree_atomic never freed";
    return nullptr;
}

// High and low pages through one short-lived mapping: a small one from a
// per-CPU block and one too large for the blocks.
const char *check_vm_map_ram(void)
{
    constexpr unsigned int nr = 40;
    struct page *pages[nr];
    for (unsigned int i = 0; i < nr; i++) {
        pages[i] = alloc_page(GFP_KERNEL | (i & 1 ? __GFP_HIGHMEM : 0));
        if (!pages[i]) {
            while (i--)
                __free_page(pages[i]);
            return "vm_map_ram pages";
        }
        u32 *k = (u32 *)kmap_local_page(pages[i]);
        k[i] = 0xab00 + i;
        kunmap_local(k);
    }
    const char *err = nullptr;
    const unsigned int counts[] = { nr, 5 };
    for (unsigned int count : counts) {
        u32 *map = (u32 *)vm_map_ram(pages, count, -1);
        if (!map) {
            err = "vm_map_ram";
            break;
        }
        for (unsigned int i = 0; i < count; i++) {
            u32 *word = map + i * (PAGE_SIZE / 4) + i;
            if (*word != 0xab00 + i)
                err = "vm_map_ram contents";
            *word = 0xcd00 + i + count;
        }
        vm_unmap_ram(map, count);
        for (unsigned int i = 0; i < count && !err; i++) {
            u32 *k = (u32 *)kmap_local_page(pages[i]);
            if (k[i] != 0xcd00 + i + count)
                err = "vm_map_ram write-through";
            k[i] = 0xab00 + i;
            kunmap_local(k);
        }
    }
    vm_unmap_aliases();
    for (unsigned int i = 0; i < nr; i++)
        __free_page(pages[i]);
    return err;
}

const char *check_percpu(void)
{
    unsigned long *v = alloc_percpu(unsigned long);
    if (!v)
        return "percpu allocation";
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        *per_cpu_ptr(v, cpu) = 0x5eed0000UL + cpu;
    const char *err = nullptr;
    for_each_possible_cpu(cpu) {
        if (*per_cpu_ptr(v, cpu) != 0x5eed0000UL + cpu)
            err = "percpu contents";
    }
    free_percpu(v);
    return err;
}

// More per-CPU memory than the first chunk's dynamic area holds: chunks are
// made at run time and populated on demand. Every copy must read back
// through its physical address, and once all is freed the balance work
// must destroy the surplus free chunk and give its pages back.
const char *check_percpu_chunks(void)
{
    constexpr int nr = 4;
    const size_t size = min(pcpu_unit_size / 2, PCPU_MIN_UNIT_SIZE);
    void *objs[nr] = {};
    const char *err = nullptr;
    unsigned long held_free, held_pcpu;

    for (int i = 0; i < nr && !err; i++) {
        objs[i] = __alloc_percpu(size, PAGE_SIZE);
        if (!objs[i]) {
            err = "percpu chunk allocation";
            break;
        }
        unsigned int cpu;
        for_each_possible_cpu(cpu) {
            u32 *p = (u32 *)per_cpu_ptr(objs[i], cpu);
            p[0] = 0xc0de0000u + i * 16 + cpu;
            p[size / 4 - 1] = ~p[0];
        }
    }
    for (int i = 0; i < nr && !err; i++) {
        unsigned int cpu;
        for_each_possible_cpu(cpu) {
            u32 *p = (u32 *)per_cpu_ptr(objs[i], cpu);
            phys_addr_t phys = per_cpu_ptr_to_phys(p + size / 4 - 1);
            u32 *k = (u32 *)kmap_local_page(pfn_to_page(phys >> PAGE_SHIFT));
            bool same = k[(phys & ~PAGE_MASK) / 4] == ~(0xc0de0000u + i * 16 + cpu);
            kunmap_local(k);
            if (p[0] != 0xc0de0000u + i * 16 + cpu || !same)
                err = "percpu chunk contents";
        }
    }
    // A small object lands in the first chunk, inside the direct mapping.
    u32 *small = (u32 *)__alloc_percpu(sizeof(u32), sizeof(u32));
    if (!small && !err)
        err = "percpu allocation";
    if (small && !err) {
        u32 *p = per_cpu_ptr(small, nr_cpu_ids - 1);
        *p = 0x5a5a1234u;
        if (*(u32 *)__va(per_cpu_ptr_to_phys(p)) != 0x5a5a1234u)
            err = "percpu physical address";
    }
    free_percpu(small);
    held_free = free_pages_now();
    held_pcpu = pcpu_nr_pages();
    for (int i = 0; i < nr; i++)
        free_percpu(objs[i]);
    if (err)
        return err;

    // Nothing queues work before the initcalls run: queue it here.
    schedule_work(&pcpu_balance_work);
    flush_scheduled_work();
    if (pcpu_nr_pages() >= held_pcpu || free_pages_now() <= held_free)
        return "percpu balance";
    return nullptr;
}

const char *check_highmem(void)
{
    struct page *pages[4] = {};
    const char *err = nullptr;

    for (int i = 0; i < 4; i++) {
        pages[i] = alloc_page(GFP_HIGHUSER | __GFP_NOWARN);
        if (!pages[i]) {
            err = "highmem page allocation";
            goto out;
        }
        u8 *k = (u8 *)kmap_local_page(pages[i]);
        memset(k, 0x30 + i, PAGE_SIZE);
        kunmap_local(k);
    }
    // Nested temporary mappings must each see their own page.
    {
        u8 *k[4];
        for (int i = 0; i < 4; i++)
            k[i] = (u8 *)kmap_local_page(pages[i]);
        for (int i = 0; i < 4; i++) {
            if (k[i][0] != 0x30 + i || k[i][PAGE_SIZE - 1] != 0x30 + i)
                err = "highmem contents";
        }
        for (int i = 3; i >= 0; i--)
            kunmap_local(k[i]);
    }
    // A vmap of the same pages sees them in order.
    if (!err) {
        u8 *v = (u8 *)vmap(pages, 4, VM_MAP, pgprot_kernel | SWPTE_XN);
        if (!v)
            err = "vmap";
        else {
            for (int i = 0; i < 4; i++) {
                if (v[i * PAGE_SIZE] != 0x30 + i)
                    err = "vmap contents";
            }
            vunmap(v);
        }
    }
out:
    for (int i = 0; i < 4; i++) {
        if (pages[i])
            __free_page(pages[i]);
    }
    return err;
}

// The persistent kmap pool: more high pages than it has slots, most of a
// pool's worth held at once, so that the cursor wraps and the sweep hands
// the slots of released pages to new ones. Every page must read back what
// was written through its earlier mapping; a slot reused without the TLB
// flush would show (or overwrite) the page it mapped before.
unsigned int kmap_pool_pages;

u32 kmap_word(unsigned int page, unsigned int word) { return page << 12 | word; }

const char *kmap_write_and_check(struct page *page, unsigned int i, void *k, bool write)
{
    u32 *w = (u32 *)k;
    if (write)
        for (unsigned int j = 0; j < PAGE_SIZE / 4; j++)
            w[j] = kmap_word(i, j);
    for (unsigned int j = 0; j < PAGE_SIZE / 4; j++)
        if (w[j] != kmap_word(i, j))
            return "kmap contents";
    return nullptr;
}

const char *check_kmap_pool(void)
{
    constexpr unsigned int nr = LAST_PKMAP + 64, held = LAST_PKMAP - 64;
    auto **pages = static_cast<struct page **>(kcalloc(nr, sizeof(struct page *), GFP_KERNEL));
    auto **at = static_cast<u8 **>(kcalloc(nr, sizeof(u8 *), GFP_KERNEL));
    const char *err = nullptr;
    bool reused = false;

    if (!pages || !at) {
        err = "kmap pool arrays";
        goto out;
    }
    for (unsigned int i = 0; i < nr; i++) {
        pages[i] = alloc_page(GFP_HIGHUSER | __GFP_NOWARN);
        if (!pages[i]) {
            err = "kmap pool page allocation";
            goto out;
        }
        // Without high memory there is no pool to check.
        if (!PageHighMem(pages[i]))
            goto out;
    }

    // Most of the pool at once: distinct slots, each the page's address.
    for (unsigned int i = 0; i < held && !err; i++) {
        at[i] = (u8 *)kmap(pages[i]);
        if ((unsigned long)at[i] - PKMAP_BASE >= (unsigned long)LAST_PKMAP << PAGE_SHIFT ||
            page_address(pages[i]) != at[i])
            err = "kmap address";
        else
            err = kmap_write_and_check(pages[i], i, at[i], true);
        for (unsigned int j = 0; j < i && !err; j++)
            if (at[j] == at[i])
                err = "kmap slot shared by two pages";
    }
    // A second user of a mapped page shares its slot.
    if (!err && kmap(pages[0]) != at[0])
        err = "kmap of a mapped page";
    else if (!err)
        kunmap(pages[0]);
    for (unsigned int i = 0; i < held; i++)
        if (at[i])
            kunmap(pages[i]);
    if (err)
        goto out;

    // The rest one by one: the cursor wraps and released slots come back.
    for (unsigned int i = held; i < nr && !err; i++) {
        at[i] = (u8 *)kmap(pages[i]);
        for (unsigned int j = 0; j < held; j++)
            reused |= at[j] == at[i];
        err = kmap_write_and_check(pages[i], i, at[i], true);
        kunmap(pages[i]);
    }
    if (!err && !reused)
        err = "kmap pool did not wrap";
    // The first pages again, through whatever slots they get now.
    for (unsigned int i = 0; i < held && !err; i++) {
        void *k = kmap(pages[i]);
        err = kmap_write_and_check(pages[i], i, k, false);
        kunmap(pages[i]);
    }
    if (!err)
        kmap_pool_pages = nr;
out:
    for (unsigned int i = 0; pages && i < nr; i++)
        if (pages[i])
            __free_page(pages[i]);
    kfree(pages);
    kfree(at);
    return err;
}

// A second, write-back view of low pages through the I/O remapping path:
// three pages get an area aligned to the next power of two (16 KiB).
const char *check_memremap(void)
{
    struct page *page = alloc_pages(GFP_KERNEL | __GFP_NOWARN, 2);
    if (!page)
        return "memremap page allocation";
    u32 *direct = (u32 *)page_address(page);
    const char *err = nullptr;
    u32 *alias = (u32 *)arch_memremap_wb(page_to_phys(page) + 8, 3 * PAGE_SIZE - 8);
    if (!alias) {
        err = "memremap";
    } else {
        if (((unsigned long)alias & (16384 - 1)) != 8)
            err = "memremap alignment";
        alias[0] = 0xfeedbeef;
        alias[(2 * PAGE_SIZE) / 4] = 0x600df00d;
        if (direct[2] != 0xfeedbeef || direct[2 + (2 * PAGE_SIZE) / 4] != 0x600df00d)
            err = "memremap contents";
        iounmap(alias);
    }
    __free_pages(page, 2);
    return err;
}

const char *run_checks(void)
{
    const char *(*const checks[])(void) = {check_page_orders, check_kmalloc_classes, check_vmalloc,
                                           check_vm_map_ram,  check_percpu,          check_percpu_chunks,
                                           check_highmem,     check_kmap_pool,       check_memremap};
    for (auto check : checks) {
        const char *err = check();
        if (err)
            return err;
    }
    return nullptr;
}

} // namespace

int mm_selftest(void)
{
    if (!mm_selftest_enabled)
        return 0;

    // The first passes fill what legitimately stays allocated: slabs kept
    // for reuse, the vmalloc window's page tables, per-CPU chunks. Objects
    // the later checks keep can use up the slab space the first pass left,
    // so one pass is not always enough (it depends on the slab orders, which
    // follow the CPU count, and on what other code has put in the caches).
    // The measured pass must give back every page it takes.
    const char *err = nullptr;
    for (int warm = 0; warm < 3 && !err; warm++)
        err = run_checks();
    unsigned long before = free_pages_now();
    if (!err)
        err = run_checks();
    unsigned long after = free_pages_now();

    if (err) {
        pr_err("mm selftest: FAILED: %s\n", err);
        return -EINVAL;
    }
    if (after != before) {
        pr_err("mm selftest: FAILED: free pages %lu before, %lu after\n", before, after);
        return -EINVAL;
    }
    if (kmap_pool_pages)
        pr_info("mm selftest: %u high pages through %u persistent kmap slots\n", kmap_pool_pages, LAST_PKMAP);
    pr_info("mm selftest: passed\n");
    return 0;
}
