// Dynamic per-CPU memory: one allocation gives every possible CPU its copy
// at the same offset of its unit, named by one per-CPU pointer.
#include "percpu_internal.h"

#include <norix/bug.h>
#include <norix/cpumask.h>
#include <norix/find.h>
#include <norix/gfp.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/mm.h>
#include <norix/printk.h>
#include <norix/smp.h>
#include <norix/spinlock.h>
#include <norix/string.h>
#include <norix/vmalloc.h>

extern char __per_cpu_start[], __per_cpu_end[];

DEFINE_SPINLOCK(pcpu_lock);
DEFINE_MUTEX(pcpu_alloc_mutex);
bool pcpu_atomic_alloc_failed;
bool pcpu_async_enabled;

namespace {

// Failure reports left before they are silenced.
int warn_limit = 10;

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
    // The address is in unit 0's terms, and unit 0 need not belong to a
    // CPU (nor be mapped): look the chunk up through this CPU's copy.
    addr = (char *)addr + pcpu_unit_offsets[raw_smp_processor_id()];
    // Not a live per-CPU address (nothing mapped there): the caller warns.
    struct page *page = pcpu_addr_to_page(addr);
    return page ? pcpu_get_page_chunk(page) : nullptr;
}

// Allocates from the best-fitting chunk: slots from the request's size up
// to the free slot, atomic requests from populated pages only.
struct pcpu_chunk *pcpu_find_fit(int bits, size_t bit_align, size_t size, bool is_atomic, int *off)
{
    for (int slot = pcpu_size_to_slot(size); slot <= pcpu_free_slot; slot++) {
        struct pcpu_chunk *chunk, *next;
        list_for_each_entry_safe(chunk, next, &pcpu_chunk_lists[slot], list) {
            int fit = pcpu_find_block_fit(chunk, bits, bit_align, is_atomic);
            if (fit < 0) {
                // Hopeless in a low slot: out of the way of later searches.
                if (slot < PCPU_SLOT_FAIL_THRESHOLD)
                    pcpu_chunk_move(chunk, 0);
                continue;
            }
            *off = pcpu_alloc_area(chunk, bits, bit_align, fit);
            if (*off >= 0) {
                pcpu_reintegrate_chunk(chunk);
                return chunk;
            }
        }
    }
    return nullptr;
}

// Populates every unpopulated run of the pages [off, off + size) touches.
// Called with pcpu_alloc_mutex held; false when a run could not be had.
bool pcpu_populate_area(struct pcpu_chunk *chunk, int off, size_t size, gfp_t gfp)
{
    unsigned int page_end = PFN_UP(off + size);
    unsigned int rs = PFN_DOWN(off);
    for (;;) {
        rs = find_next_zero_bit(chunk->populated, page_end, rs);
        if (rs >= page_end)
            return true;
        unsigned int re = find_next_bit(chunk->populated, page_end, rs);
        WARN_ON(chunk->immutable);
        if (pcpu_populate_chunk(chunk, rs, re, gfp))
            return false;
        unsigned long flags;
        spin_lock_irqsave(&pcpu_lock, flags);
        pcpu_chunk_populated(chunk, rs, re);
        spin_unlock_irqrestore(&pcpu_lock, flags);
        rs = re;
    }
}

} // namespace

static void *pcpu_alloc(size_t size, size_t align, bool reserved, gfp_t gfp)
{
    // What the page and chunk allocations may do on the caller's behalf.
    gfp_t pcpu_gfp = gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
    bool is_atomic = (gfp & GFP_KERNEL) != GFP_KERNEL;
    bool do_warn = !(gfp & __GFP_NOWARN);
    const char *err;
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

    // Sleeping requests may populate and create chunks, which the mutex
    // keeps from racing with each other and with the balance work.
    if (!is_atomic) {
        if (gfp & __GFP_NOFAIL)
            mutex_lock(&pcpu_alloc_mutex);
        else if (mutex_lock_killable(&pcpu_alloc_mutex))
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

    for (;;) {
        chunk = pcpu_find_fit(bits, bit_align, size, is_atomic, &off);
        if (chunk)
            goto area_found;
        spin_unlock_irqrestore(&pcpu_lock, flags);
        if (is_atomic) {
            err = "atomic alloc failed, no space left";
            goto fail;
        }
        // Nothing fits: a free chunk is kept for this, else make one.
        if (list_empty(&pcpu_chunk_lists[pcpu_free_slot])) {
            chunk = pcpu_create_chunk(pcpu_gfp);
            if (!chunk) {
                err = "failed to allocate new chunk";
                goto fail;
            }
            spin_lock_irqsave(&pcpu_lock, flags);
            pcpu_chunk_relocate(chunk, -1);
        } else {
            spin_lock_irqsave(&pcpu_lock, flags);
        }
    }

area_found:
    spin_unlock_irqrestore(&pcpu_lock, flags);

    if (!is_atomic) {
        if (!pcpu_populate_area(chunk, off, size, pcpu_gfp)) {
            spin_lock_irqsave(&pcpu_lock, flags);
            pcpu_free_area(chunk, off);
            err = "failed to populate";
            goto fail_unlock;
        }
        mutex_unlock(&pcpu_alloc_mutex);
    }

    if (pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_LOW)
        pcpu_schedule_balance_work();

    {
        unsigned int cpu;
        for_each_possible_cpu(cpu)
            memset(pcpu_chunk_addr(chunk, cpu, off), 0, size);
    }
    return __addr_to_pcpu_ptr((char *)chunk->base_addr + off);

fail_unlock:
    spin_unlock_irqrestore(&pcpu_lock, flags);
fail:
    if (do_warn && warn_limit) {
        pr_warn("percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, is_atomic, err);
        if (!is_atomic)
            dump_stack();
        if (!--warn_limit)
            pr_info("percpu: limit reached, disable warning\n");
    }
    if (is_atomic) {
        // The next balance run fills the whole reserve.
        pcpu_atomic_alloc_failed = true;
        pcpu_schedule_balance_work();
    } else {
        mutex_unlock(&pcpu_alloc_mutex);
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
    bool need_balance = false;
    unsigned long flags;

    spin_lock_irqsave(&pcpu_lock, flags);
    struct pcpu_chunk *chunk = pcpu_chunk_addr_search(addr);
    if (WARN_ON_ONCE(!chunk)) {
        spin_unlock_irqrestore(&pcpu_lock, flags);
        return;
    }
    int off = (char *)addr - (char *)chunk->base_addr;
    pcpu_free_area(chunk, off);

    // A second entirely free chunk is surplus. An isolated chunk is left to
    // the reclaim that isolated it.
    if (!chunk->isolated && chunk->free_bytes == pcpu_unit_size) {
        struct pcpu_chunk *pos;
        list_for_each_entry(pos, &pcpu_chunk_lists[pcpu_free_slot], list) {
            if (pos != chunk) {
                need_balance = true;
                break;
            }
        }
    } else if (pcpu_should_reclaim_chunk(chunk)) {
        pcpu_isolate_chunk(chunk);
        need_balance = true;
    }
    spin_unlock_irqrestore(&pcpu_lock, flags);

    if (need_balance)
        pcpu_schedule_balance_work();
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
    void *base = __addr_to_pcpu_ptr(pcpu_base_addr);
    unsigned long first_low = (unsigned long)pcpu_base_addr + pcpu_unit_offsets[pcpu_low_unit_cpu];
    unsigned long first_high = (unsigned long)pcpu_base_addr + pcpu_unit_offsets[pcpu_high_unit_cpu] + pcpu_unit_size;
    bool in_first_chunk = false;

    // The first chunk's span may hold gaps (units without a CPU): only the
    // units themselves are the first chunk.
    if ((unsigned long)addr >= first_low && (unsigned long)addr < first_high) {
        unsigned int cpu;
        for_each_possible_cpu(cpu) {
            char *start = (char *)per_cpu_ptr(base, cpu);
            if ((char *)addr >= start && (char *)addr < start + pcpu_unit_size) {
                in_first_chunk = true;
                break;
            }
        }
    }
    if (in_first_chunk && !is_vmalloc_addr(addr))
        return __pa(addr);
    return page_to_phys(pcpu_addr_to_page(addr)) + ((unsigned long)addr & ~PAGE_MASK);
}

unsigned long pcpu_nr_pages(void) { return pcpu_nr_populated * pcpu_nr_units; }

static int percpu_enable_async(void)
{
    pcpu_async_enabled = true;
    return 0;
}
subsys_initcall(percpu_enable_async);
