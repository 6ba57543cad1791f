// A page allocator stand-in: 16 MiB of "RAM" at 0x40000000 backed by a host
// buffer, with the struct pages the slab allocator overlays.
#include <norix/sched.h>
#include <norix/mm.h>
#include <norix/gfp.h>
#include <norix/percpu.h>
#include <norix/string.h>
#include <norix/vmstat.h>
#include <norix/slab.h>
#include "fake_pages.h"

#include <cstdlib>
#include <vector>

namespace {
constexpr phys_addr_t kRamBase = 0x40000000;
constexpr unsigned long kPages = 4096;
std::vector<unsigned char> ram((kPages + 1) * PAGE_SIZE);
std::vector<struct page> map(kPages);
std::vector<bool> used(kPages);
long nr_used;
long fail_countdown = -1;
long slab_bytes;
} // namespace

struct page *mem_map;
struct pglist_data contig_page_data;
gfp_t gfp_allowed_mask = ~0u;
bool init_on_alloc;
bool init_on_free;

void fake_pages_init()
{
    unsigned long buf = ((unsigned long)ram.data() + PAGE_SIZE - 1) & PAGE_MASK;
    host_phys_virt_offset = buf - kRamBase;
    host_phys_pfn_offset = kRamBase >> PAGE_SHIFT;
    mem_map = map.data();
    for (auto &p : map) {
        memset(&p, 0, sizeof(p));
        atomic_set(&p._mapcount, -1);
    }
    std::fill(used.begin(), used.end(), false);
    nr_used = 0;
    fail_countdown = -1;
    slab_bytes = 0;
    init_on_alloc = init_on_free = false;
}
long fake_pages_used() { return nr_used; }
void fake_pages_fail_after(long n) { fail_countdown = n; }
long fake_slab_bytes() { return slab_bytes; }

struct page *__alloc_pages_node(int nid, gfp_t gfp, unsigned int order)
{
    if (fail_countdown >= 0) {
        if (fail_countdown == 0)
            return nullptr;
        fail_countdown--;
    }
    unsigned long n = 1UL << order;
    for (unsigned long i = 0; i + n <= kPages; i += n) {
        bool free = true;
        for (unsigned long j = 0; j < n && free; j++)
            free = !used[i + j];
        if (!free)
            continue;
        for (unsigned long j = 0; j < n; j++) {
            used[i + j] = true;
            memset(&map[i + j], 0, sizeof(struct page));
            atomic_set(&map[i + j]._mapcount, -1);
        }
        nr_used += n;
        struct page *page = &map[i];
        set_page_count(page, 1);
        if ((gfp & __GFP_COMP) && order) {
            __SetPageHead(page);
            page[1].flags = order;
            for (unsigned long j = 1; j < n; j++)
                set_compound_head(&page[j], page);
        }
        if (gfp & __GFP_ZERO)
            memset(lowmem_page_address(page), 0, n * PAGE_SIZE);
        else
            memset(lowmem_page_address(page), 0xa5, n * PAGE_SIZE);
        return page;
    }
    return nullptr;
}

struct page *__alloc_pages(gfp_t gfp, unsigned int order, int nid, nodemask_t *nm)
{
    return __alloc_pages_node(nid, gfp, order);
}

void __free_pages(struct page *page, unsigned int order)
{
    unsigned long i = page - map.data();
    unsigned long n = 1UL << order;
    for (unsigned long j = 0; j < n; j++) {
        if (!used[i + j])
            std::abort();
        used[i + j] = false;
        memset(&map[i + j], 0, sizeof(struct page));
    }
    nr_used -= n;
}

void *page_address(const struct page *page) { return lowmem_page_address(page); }
int pfn_valid(unsigned long pfn) { return pfn >= host_phys_pfn_offset && pfn < host_phys_pfn_offset + kPages; }
bool gfp_pfmemalloc_allowed(gfp_t gfp) { return gfp & __GFP_MEMALLOC; }
volatile unsigned long jiffies;
// Reports name the current task: the tests run on the main thread as this one.
static struct task_struct host_slab_task = { .comm = "host-test" };
static const bool host_task_set = (host_current_task = &host_slab_task, true);
void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
    if (item == NR_SLAB_RECLAIMABLE_B || item == NR_SLAB_UNRECLAIMABLE_B)
        slab_bytes += delta;
}

// Per-CPU objects from a pool inside the static per-CPU section, which the
// host layer copies for every CPU; freed space is not reused.
static DEFINE_PER_CPU_ALIGNED(char[262144], fake_percpu_pool);
static size_t fake_percpu_used;
void *__alloc_percpu(size_t size, size_t align)
{
    size_t start = (fake_percpu_used + align - 1) & ~(align - 1);
    if (start + size > sizeof(fake_percpu_pool))
        return nullptr;
    fake_percpu_used = start + size;
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
        memset(per_cpu(fake_percpu_pool, cpu) + start, 0, size);
    return fake_percpu_pool + start;
}
void free_percpu(void *ptr) {}

// The name copies the cache code makes (the real ones live with the other
// memory utilities).
const char *kstrdup_const(const char *s, gfp_t gfp)
{
    char *p = static_cast<char *>(kmalloc(strlen(s) + 1, gfp));
    if (p)
        strcpy(p, s);
    return p;
}
void kfree_const(const void *x) { kfree(x); }
