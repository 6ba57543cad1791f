// What the memory code calls in subsystems that a host test does not link:
// the slab readiness switch, the architecture's frame check, page dumps,
// the per-CPU allocator and local high-memory mappings (all memory is
// mapped on the host).
#include <norix/swap.h>
#include <norix/vmscan.h>
#include <norix/oom.h>
#include <norix/mutex.h>
#include <norix/sched.h>
#include <norix/mm.h>
#include <norix/memblock.h>
#include <norix/highmem.h>
#include <norix/percpu.h>
#include <norix/string.h>
#include "mm_stubs.h"

bool host_slab_available;
bool slab_is_available(void) { return host_slab_available; }

int pfn_valid(unsigned long pfn)
{
    // A frame is valid when the 16 MiB block holding it overlaps RAM.
    phys_addr_t block = PFN_PHYS(pfn) & ~((phys_addr_t)(16u << 20) - 1);
    return memblock_overlaps_region(&memblock.memory, block, 16u << 20);
}

void dump_page(struct page *page, const char *reason) { printk("page dumped because: %s\n", reason); }
// Per-CPU objects come from a pool inside the static per-CPU section, whose
// copies the host layer gives every CPU.
static DEFINE_PER_CPU_ALIGNED(char[65536], host_percpu_pool);
static size_t host_percpu_used;
void host_percpu_reset() { host_percpu_used = 0; }
void *__alloc_percpu(size_t size, size_t align)
{
    size_t start = (host_percpu_used + align - 1) & ~(align - 1);
    if (start + size > sizeof(host_percpu_pool))
        return nullptr;
    host_percpu_used = start + size;
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
        memset(per_cpu(host_percpu_pool, cpu) + start, 0, size);
    return host_percpu_pool + start;
}
void free_percpu(void *ptr) {}
void *__kmap_local_page_prot(struct page *page, unsigned long prot) { return lowmem_page_address(page); }
void *__kmap_local_pfn_prot(unsigned long pfn, unsigned long prot) { return lowmem_page_address(pfn_to_page(pfn)); }
void kunmap_local_indexed(const void *vaddr) {}
volatile unsigned long jiffies;
// Reports name the current task: the tests run on the main thread as this one.
static struct task_struct host_mm_task = { .comm = "host-test" };
static const bool host_task_set = (host_current_task = &host_mm_task, true);

void *vmalloc_huge(unsigned long size, gfp_t gfp_mask) { return nullptr; }
void mem_init(void) { memblock_free_all(); }

// Reclaim and the OOM killer: the allocator tests have nothing to reclaim
// and no task to kill, so the slow path fails as it would when both give
// up.
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *mask) { return 0; }
long total_swap_pages;
void wakeup_kswapd(struct zone *zone, gfp_t gfp_mask, int order, enum zone_type highest_zoneidx) {}
unsigned long zone_reclaimable_pages(struct zone *zone) { return 0; }
DEFINE_MUTEX(oom_lock);
bool out_of_memory(struct oom_control *oc) { return false; }
__attribute__((weak)) long schedule_timeout_uninterruptible(long timeout) { return 0; }
