// Dynamic per-CPU memory: one allocation gives every possible CPU its copy
// at the same offset of its unit, named by one per-CPU pointer.
#include "percpu_internal.h"

#include <norix/bug.h>
#include <norix/cpumask.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/mm.h>
#include <norix/printk.h>
#include <norix/spinlock.h>
#include <norix/string.h>

extern char __per_cpu_start[], __per_cpu_end[];
extern void *pcpu_base_addr;
extern const unsigned long *pcpu_unit_offsets;
extern unsigned int pcpu_low_unit_cpu;
extern unsigned int pcpu_high_unit_cpu;

namespace {

DEFINE_SPINLOCK(pcpu_lock);
int warn_limit = 10;
bool pcpu_atomic_alloc_failed;
bool pcpu_async_enabled;

inline void *pcpu_chunk_addr(struct pcpu_chunk *chunk, unsigned int cpu, int off)
{
    return (char *)chunk->base_addr + pcpu_unit_offsets[cpu] + off;
}

// Per-CPU pointers are addresses as if in the static section.
inline void *__addr_to_pcpu_ptr(void *addr)
{
    return (void *)((unsigned long)addr - (unsigned long)pcpu_base_addr + (unsigned long)__per_cpu_start);
}
inline void *__pcpu_ptr_to_addr(void *ptr)
{
    return (void *)((unsigned long)ptr + (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start);
}

bool in_managed_part(struct pcpu_chunk *chunk, void *addr)
{
    if (!chunk)
        return false;
    char *start = (char *)chunk->base_addr + chunk->start_offset;
    char *end = (char *)chunk->base_addr + chunk->nr_pages * PAGE_SIZE - chunk->end_offset;
    return (char *)addr >= start && (char *)addr < end;
}

struct pcpu_chunk *pcpu_chunk_addr_search(void *addr)
{
    if (in_managed_part(pcpu_first_chunk, addr))
        return pcpu_first_chunk;
    if (in_managed_part(pcpu_reserved_chunk, addr))
        return pcpu_reserved_chunk;
    // Chunks made at run time are found through their pages; none exist
    // until chunks can be created.
    return nullptr;
}

void pcpu_schedule_balance_work(void)
{
    // The balance work needs a work queue and run-time chunks; until then
    // the reserve of empty populated pages is whatever the first chunk has.
}

} // namespace

static void *pcpu_alloc(size_t size, size_t align, bool reserved, gfp_t gfp)
{
    bool is_atomic = (gfp & GFP_KERNEL) != GFP_KERNEL;
    bool do_warn = !(gfp & __GFP_NOWARN);
    const char *err = nullptr;
    struct pcpu_chunk *chunk;
    int off = -1, bits;
    unsigned long flags;

    if (unlikely(align < PCPU_MIN_ALLOC_SIZE))
        align = PCPU_MIN_ALLOC_SIZE;
    size = ALIGN(size, (size_t)PCPU_MIN_ALLOC_SIZE);
    bits = size >> PCPU_MIN_ALLOC_SHIFT;
    size_t bit_align = align >> PCPU_MIN_ALLOC_SHIFT;

    if (unlikely(!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE || (align & (align - 1)))) {
        WARN(do_warn, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
        return nullptr;
    }

    spin_lock_irqsave(&pcpu_lock, flags);
    if (reserved && pcpu_reserved_chunk) {
        chunk = pcpu_reserved_chunk;
        off = pcpu_find_block_fit(chunk, bits, bit_align, is_atomic);
        if (off >= 0)
            off = pcpu_alloc_area(chunk, bits, bit_align, off);
        if (off < 0) {
            err = "alloc from reserved chunk failed";
            goto fail_unlock;
        }
        goto area_found;
    }

    for (int slot = pcpu_size_to_slot(size); slot <= pcpu_free_slot; slot++) {
        struct pcpu_chunk *next;
        list_for_each_entry_safe(chunk, next, &pcpu_chunk_lists[slot], list) {
            off = pcpu_find_block_fit(chunk, bits, bit_align, is_atomic);
            if (off < 0) {
                // Hopeless in a low slot: out of the way of later searches.
                if (slot < 3)
                    pcpu_chunk_move(chunk, 0);
                continue;
            }
            off = pcpu_alloc_area(chunk, bits, bit_align, off);
            if (off >= 0) {
                pcpu_reintegrate_chunk(chunk);
                goto area_found;
            }
        }
    }
    err = is_atomic ? "atomic alloc failed, no space left" : "failed to allocate new chunk";
    goto fail_unlock;

area_found:
    spin_unlock_irqrestore(&pcpu_lock, flags);
    if (pcpu_nr_empty_pop_pages < 2)
        pcpu_schedule_balance_work();
    {
        unsigned int cpu;
        for_each_possible_cpu(cpu)
            memset(pcpu_chunk_addr(chunk, cpu, off), 0, size);
    }
    return __addr_to_pcpu_ptr((char *)chunk->base_addr + off);

fail_unlock:
    spin_unlock_irqrestore(&pcpu_lock, flags);
    if (do_warn && warn_limit) {
        pr_warn("percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, is_atomic, err);
        if (!is_atomic)
            dump_stack();
        if (!--warn_limit)
            pr_info("percpu: limit reached, disable warning\n");
    }
    if (is_atomic) {
        pcpu_atomic_alloc_failed = true;
        pcpu_schedule_balance_work();
    }
    return nullptr;
}

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp) { return pcpu_alloc(size, align, false, gfp); }
void *__alloc_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, false, GFP_KERNEL); }
void *__alloc_reserved_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, true, GFP_KERNEL); }

void free_percpu(void *ptr)
{
    if (!ptr)
        return;
    void *addr = __pcpu_ptr_to_addr(ptr);
    unsigned long flags;
    spin_lock_irqsave(&pcpu_lock, flags);
    struct pcpu_chunk *chunk = pcpu_chunk_addr_search(addr);
    if (WARN_ON_ONCE(!chunk)) {
        spin_unlock_irqrestore(&pcpu_lock, flags);
        return;
    }
    int off = (char *)addr - (char *)chunk->base_addr;
    pcpu_free_area(chunk, off);
    spin_unlock_irqrestore(&pcpu_lock, flags);
}

bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr)
{
    const size_t static_size = __per_cpu_end - __per_cpu_start;
    void *base = __addr_to_pcpu_ptr(pcpu_base_addr);
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        void *start = per_cpu_ptr(base, cpu);
        void *va = (void *)addr;
        if (va >= start && va < (char *)start + static_size) {
            if (can_addr) {
                *can_addr = (unsigned long)((char *)va - (char *)start);
                *can_addr += (unsigned long)per_cpu_ptr(base, 0);
            }
            return true;
        }
    }
    return false;
}

bool is_kernel_percpu_address(unsigned long addr) { return __is_kernel_percpu_address(addr, nullptr); }

phys_addr_t per_cpu_ptr_to_phys(void *addr)
{
    // The first chunk is embedded in the direct mapping; run-time chunks
    // (which would need a page-table walk) do not exist yet.
    return __pa(addr);
}

extern int pcpu_nr_units;
unsigned long pcpu_nr_pages(void) { return pcpu_nr_populated * pcpu_nr_units; }

static int percpu_enable_async(void)
{
    pcpu_async_enabled = true;
    return 0;
}
subsys_initcall(percpu_enable_async);
