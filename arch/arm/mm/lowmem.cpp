// Where low memory ends: everything below arm_lowmem_limit is mapped
// linearly at PAGE_OFFSET; what lies above is high memory. The limit leaves
// room for the vmalloc area (vmalloc_size) below VMALLOC_END.
#include <norix/kernel.h>
#include <norix/memblock.h>
#include <norix/mm.h>
#include <asm/mach/map.h>
#include <asm/memblock.h>
#include <asm/memory.h>

phys_addr_t arm_lowmem_limit;

// The linear map may reach this far above PHYS_OFFSET when the vmalloc area
// is empty: VMALLOC_END less the 8 MiB gap and PAGE_OFFSET.
#define LINEAR_MAP_SPAN 0x3f000000ULL

void __init adjust_lowmem_bounds(void)
{
    const u64 pmd_size = 2ULL << 20;
    u64 vmalloc_limit = (u64)PHYS_OFFSET + LINEAR_MAP_SPAN - vmalloc_size;
    u64 lowmem_limit = 0, memblock_limit = 0;
    u64 i;
    phys_addr_t block_start, block_end;

    // A first bank that starts inside a 2 MiB pair would need a second-level
    // table for its first page-mapped part; leave that part unmapped.
    if (memblock.memory.cnt) {
        u64 start = memblock.memory.regions[0].base;
        if (start & (pmd_size - 1))
            memblock_mark_nomap((phys_addr_t)start, (phys_addr_t)(ALIGN(start, pmd_size) - start));
    }

    for_each_mem_range(i, &block_start, &block_end) {
        u64 start = block_start, end = block_end;

        if (start >= vmalloc_limit)
            continue;
        lowmem_limit = max(lowmem_limit, min(vmalloc_limit, end));
        // Early allocations must come from memory the boot tables can map
        // with sections only: stop at the first unaligned bank edge.
        if (!memblock_limit) {
            if (start & (pmd_size - 1))
                memblock_limit = start;
            else if (end & (pmd_size - 1))
                memblock_limit = lowmem_limit;
        }
    }

    arm_lowmem_limit = (phys_addr_t)lowmem_limit;
    high_memory = (char *)__va(arm_lowmem_limit - 1) + 1;
    if (!memblock_limit)
        memblock_limit = lowmem_limit;
    memblock_set_current_limit((phys_addr_t)(memblock_limit & ~(pmd_size - 1)));
}
