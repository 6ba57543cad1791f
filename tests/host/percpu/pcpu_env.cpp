// The fakes and the fixture of pcpu_env.h.
#include "pcpu_env.h"
#include <norix/find.h>
#include <norix/slab.h>
#include <norix/vmalloc.h>
#include <norix/workqueue.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

// What the start-up code would have set.
char __per_cpu_start[64], __per_cpu_end[1];
void *pcpu_base_addr;
int pcpu_nr_units;
int pcpu_atom_size;
int pcpu_nr_groups;
const unsigned long *pcpu_group_offsets;
const size_t *pcpu_group_sizes;
const int *pcpu_unit_map;
const unsigned long *pcpu_unit_offsets;
unsigned int pcpu_low_unit_cpu;
unsigned int pcpu_high_unit_cpu;

namespace {

const unsigned long unit_offsets[2] = { 0, kBytesPerUnit };
const int unit_map[2] = { 0, 1 };
const unsigned long group_offsets[1] = { 0 };
const size_t group_sizes[1] = { 2 * kBytesPerUnit };
struct list_head lists[32];
alignas(4096) unsigned char first_units[2 * kBytesPerUnit];

constexpr int kPool = 2048;
std::vector<struct page> pool(kPool);
std::vector<bool> pool_used(kPool);
long pages_used;
long page_fail = -1;
bool vm_fail;
long map_fail = -1;
long cache_flushes;
long table_errors;
std::map<unsigned long, struct page *> table;
// The page table is read by free_percpu under pcpu_lock alone while a
// populating thread may be writing it; the real one is safe for that.
std::recursive_mutex fake_lock;

bool countdown(long *n)
{
    if (*n < 0)
        return false;
    return (*n)-- == 0;
}

} // namespace

struct page *mem_map = pool.data();

long env_pages_used() { return pages_used; }
void env_fail_page_after(long n) { page_fail = n; }
void env_fail_vm_areas(bool on) { vm_fail = on; }
void env_fail_map_after(long n) { map_fail = n; }
struct page *env_mapped(unsigned long addr)
{
    std::lock_guard<std::recursive_mutex> g(fake_lock);
    auto it = table.find(addr);
    return it == table.end() ? nullptr : it->second;
}
size_t env_mapping_count() { return table.size(); }
long env_cache_flushes() { return cache_flushes; }
long env_table_errors() { return table_errors; }

struct page *__alloc_pages(gfp_t gfp, unsigned int order, int nid, nodemask_t *nodemask)
{
    EXPECT_EQ(order, 0u);
    EXPECT_TRUE(gfp & __GFP_HIGHMEM);
    std::lock_guard<std::recursive_mutex> g(fake_lock);
    if (countdown(&page_fail))
        return nullptr;
    for (int i = 0; i < kPool; i++) {
        if (!pool_used[i]) {
            pool_used[i] = true;
            pages_used++;
            pool[i].index = 0xdead;
            return &pool[i];
        }
    }
    return nullptr;
}

void __free_pages(struct page *page, unsigned int order)
{
    std::lock_guard<std::recursive_mutex> g(fake_lock);
    long i = page - pool.data();
    ASSERT_TRUE(i >= 0 && i < kPool && pool_used[i]) << "freeing a page that is not in use";
    pool_used[i] = false;
    pages_used--;
}

struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms, size_t align)
{
    EXPECT_EQ(nr_vms, 1);
    if (vm_fail)
        return nullptr;
    auto **vms = static_cast<struct vm_struct **>(kcalloc(1, sizeof(struct vm_struct *), GFP_KERNEL));
    if (!vms)
        return nullptr;
    vms[0] = static_cast<struct vm_struct *>(kzalloc(sizeof(struct vm_struct), GFP_KERNEL));
    if (!vms[0]) {
        kfree(vms);
        return nullptr;
    }
    vms[0]->addr = std::aligned_alloc(align, sizes[0]);
    vms[0]->size = sizes[0];
    return vms;
}

void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms)
{
    unsigned long start = (unsigned long)vms[0]->addr;
    for (auto it = table.lower_bound(start); it != table.end() && it->first < start + vms[0]->size; ++it)
        ADD_FAILURE() << "an area is released with pages still mapped";
    std::free(vms[0]->addr);
    kfree(vms[0]);
    kfree(vms);
}

int __pcpu_map_pages(unsigned long addr, struct page **pages, int nr_pages)
{
    std::lock_guard<std::recursive_mutex> g(fake_lock);
    for (int i = 0; i < nr_pages; i++) {
        if (countdown(&map_fail))
            return -ENOMEM;
        unsigned long a = addr + i * 4096UL;
        if (table.count(a))
            table_errors++;
        table[a] = pages[i];
    }
    return 0;
}

void __pcpu_unmap_pages(unsigned long addr, int nr_pages)
{
    std::lock_guard<std::recursive_mutex> g(fake_lock);
    for (int i = 0; i < nr_pages; i++)
        table.erase(addr + i * 4096UL);
}

void pcpu_flush_cache_vmap(unsigned long start, unsigned long end) { cache_flushes++; }
void pcpu_flush_cache_vunmap(unsigned long start, unsigned long end) { cache_flushes++; }

struct page *vmalloc_to_page(const void *addr) { return env_mapped((unsigned long)addr & ~4095UL); }

void PcpuEnv::SetUp()
{
    set_cpu_possible(0, true);
    set_cpu_possible(1, true);
    host_set_cpu(0);
    pcpu_unit_pages = kPagesPerUnit;
    pcpu_unit_size = kBytesPerUnit;
    pcpu_nr_units = 2;
    pcpu_atom_size = 4096;
    pcpu_nr_groups = 1;
    pcpu_group_offsets = group_offsets;
    pcpu_group_sizes = group_sizes;
    pcpu_unit_map = unit_map;
    pcpu_unit_offsets = unit_offsets;
    pcpu_low_unit_cpu = 0;
    pcpu_high_unit_cpu = 1;
    int s = fls(pcpu_unit_size) - 3;
    pcpu_sidelined_slot = s + 1;
    pcpu_free_slot = s + 2;
    pcpu_to_depopulate_slot = s + 3;
    pcpu_nr_slots = s + 4;
    pcpu_chunk_lists = lists;
    for (auto &l : lists)
        INIT_LIST_HEAD(&l);
    pcpu_chunk_struct_size = sizeof(struct pcpu_chunk) + BITS_TO_LONGS(kPagesPerUnit) * sizeof(unsigned long);
    pcpu_nr_empty_pop_pages = 0;
    pcpu_nr_populated = 0;
    pcpu_atomic_alloc_failed = false;
    pcpu_async_enabled = true;
    page_fail = map_fail = -1;
    vm_fail = false;
    table_errors = 0;

    // The first chunk: the last two pages of each unit, its first 16 bytes
    // hidden, always populated and never given back.
    first = pcpu_alloc_chunk(GFP_KERNEL);
    ASSERT_NE(first, nullptr);
    first->nr_pages = kFirstPages;
    first->free_bytes = kFirstPages * 4096;
    pcpu_init_md_blocks(first);
    first->base_addr = first_units + (kPagesPerUnit - kFirstPages) * 4096;
    first->immutable = true;
    pcpu_base_addr = first_units;
    pcpu_first_chunk = first;
    pcpu_chunk_populated(first, 0, kFirstPages);
    ASSERT_EQ(pcpu_alloc_area(first, kHiddenHead / 4, 1, 0), 0);
    first->start_offset = kHiddenHead;
    pcpu_chunk_relocate(first, -1);
    host_take_log();
}

void PcpuEnv::TearDown()
{
    for (auto &[ptr, size] : live)
        free_percpu(ptr);
    live.clear();
    flush_scheduled_work();
    for (struct pcpu_chunk *chunk : runtime_chunks()) {
        for (int p = 0; p < chunk->nr_pages; p++) {
            if (test_bit(p, chunk->populated)) {
                pcpu_depopulate_chunk(chunk, p, p + 1);
                pcpu_chunk_depopulated(chunk, p, p + 1);
            }
        }
        list_del(&chunk->list);
        pcpu_destroy_chunk(chunk);
    }
    EXPECT_EQ(pages_used, 0);
    EXPECT_EQ(table.size(), 0u);
    list_del(&first->list);
    pcpu_free_chunk(first);
    pcpu_first_chunk = nullptr;
}

unsigned char *PcpuEnv::copy(void *ptr, unsigned int cpu)
{
    return (unsigned char *)pcpu_base_addr + ((char *)ptr - __per_cpu_start) + unit_offsets[cpu];
}

struct pcpu_chunk *PcpuEnv::chunk_of(void *ptr)
{
    unsigned char *addr = copy(ptr, 0);
    unsigned char *start = (unsigned char *)first->base_addr + first->start_offset;
    if (addr >= start && addr < (unsigned char *)first->base_addr + kFirstPages * 4096)
        return first;
    struct page *page = env_mapped((unsigned long)addr & ~4095UL);
    return page ? pcpu_get_page_chunk(page) : nullptr;
}

int PcpuEnv::slot_of(struct pcpu_chunk *chunk)
{
    for (int s = 0; s < pcpu_nr_slots; s++) {
        struct pcpu_chunk *c;
        list_for_each_entry(c, &lists[s], list)
            if (c == chunk)
                return s;
    }
    return -1;
}

std::set<struct pcpu_chunk *> PcpuEnv::chunks()
{
    std::set<struct pcpu_chunk *> all;
    for (int s = 0; s < pcpu_nr_slots; s++) {
        struct pcpu_chunk *c;
        list_for_each_entry(c, &lists[s], list)
            EXPECT_TRUE(all.insert(c).second) << "a chunk on two lists";
    }
    return all;
}

std::set<struct pcpu_chunk *> PcpuEnv::runtime_chunks()
{
    auto all = chunks();
    all.erase(first);
    return all;
}

void *PcpuEnv::alloc(size_t size, size_t align, gfp_t gfp)
{
    void *p = __alloc_percpu_gfp(size, align, gfp);
    if (!p)
        return nullptr;
    EXPECT_EQ((unsigned long)copy(p, 0) % std::max<size_t>(align, 4), 0u);
    unsigned char s = next_stamp++;
    if (!next_stamp)
        next_stamp = 1;
    for (unsigned int cpu = 0; cpu < 2; cpu++) {
        unsigned char *c = copy(p, cpu);
        for (size_t i = 0; i < size; i++)
            EXPECT_EQ(c[i], 0) << "per-CPU memory is handed out zeroed";
        memset(c, s ^ (cpu * 0x80), size);
    }
    live[p] = size;
    stamp[p] = s;
    return p;
}

void PcpuEnv::free(void *ptr)
{
    live.erase(ptr);
    stamp.erase(ptr);
    free_percpu(ptr);
}

void PcpuEnv::check()
{
    std::map<struct pcpu_chunk *, std::vector<std::pair<unsigned long, size_t>>> used;
    for (auto &[p, size] : live) {
        struct pcpu_chunk *c = chunk_of(p);
        ASSERT_NE(c, nullptr) << "a live allocation in no chunk";
        unsigned long off = copy(p, 0) - (unsigned char *)c->base_addr;
        used[c].push_back({ off, (size + 3) & ~3UL });
        for (unsigned int cpu = 0; cpu < 2; cpu++) {
            unsigned char want = stamp[p] ^ (cpu * 0x80);
            unsigned char *b = copy(p, cpu);
            ASSERT_EQ(b[0], want);
            ASSERT_EQ(b[size / 2], want);
            ASSERT_EQ(b[size - 1], want);
            for (unsigned long pg = off / 4096; pg <= (off + size - 1) / 4096; pg++)
                ASSERT_TRUE(test_bit(pg, c->populated)) << "live memory on an unpopulated page";
        }
    }

    long empty_global = 0, populated_total = 0, pages_expected = 0;
    for (struct pcpu_chunk *c : chunks()) {
        int s = slot_of(c);
        if (c->isolated)
            ASSERT_TRUE(s == pcpu_to_depopulate_slot || s == pcpu_sidelined_slot);
        else
            ASSERT_EQ(s, pcpu_chunk_slot(c));
        ASSERT_FALSE(c == first && c->isolated);
        int pop = 0, empty_pop = 0;
        for (int pg = 0; pg < c->nr_pages; pg++) {
            bool populated = test_bit(pg, c->populated);
            bool empty = find_next_bit(c->alloc_map, (pg + 1) * PCPU_BITMAP_BLOCK_BITS, pg * PCPU_BITMAP_BLOCK_BITS) >=
                         (unsigned long)(pg + 1) * PCPU_BITMAP_BLOCK_BITS;
            ASSERT_TRUE(populated || empty) << "allocated space on unpopulated page " << pg;
            pop += populated;
            empty_pop += populated && empty;
            if (c == first)
                continue;
            for (unsigned int cpu = 0; cpu < 2; cpu++) {
                struct page *page = env_mapped((unsigned long)pcpu_chunk_addr(c, cpu, pg * 4096UL));
                ASSERT_EQ(page != nullptr, populated) << "page table and populated map disagree, page " << pg;
                if (page)
                    ASSERT_EQ(pcpu_get_page_chunk(page), c);
            }
        }
        ASSERT_EQ(c->nr_populated, pop);
        ASSERT_EQ(c->nr_empty_pop_pages, empty_pop);
        populated_total += pop;
        if (!c->isolated)
            empty_global += empty_pop;
        if (c == first)
            continue;
        pages_expected += 2 * pop;
        // The model's regions do not overlap and account for every used byte.
        auto &regions = used[c];
        std::sort(regions.begin(), regions.end());
        size_t bytes = 0;
        for (size_t i = 0; i < regions.size(); i++) {
            bytes += regions[i].second;
            if (i)
                ASSERT_LE(regions[i - 1].first + regions[i - 1].second, regions[i].first) << "allocations overlap";
        }
        ASSERT_EQ(c->free_bytes, (int)(kBytesPerUnit - bytes));
    }
    ASSERT_EQ(pcpu_nr_empty_pop_pages, empty_global);
    ASSERT_EQ((long)pcpu_nr_populated, populated_total);
    ASSERT_EQ(pages_used, pages_expected);
    ASSERT_EQ((long)table.size(), pages_expected);
    ASSERT_EQ(table_errors, 0);
}
