// Early memory reservations and the hand-over of memory to the page
// allocator.
#include <norix/initrd.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/memblock.h>
#include <norix/mm.h>
#include <norix/of_reserved_mem.h>
#include <norix/printk.h>
#include <norix/sections.h>
#include <asm/mach/arch.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <norix/sections.h>


// Services of other parts of the kernel, used when they are built in.
void dma_contiguous_reserve(phys_addr_t limit) __attribute__((weak));

unsigned long max_mapnr;
static bool arm_memblock_steal_permitted __initdata = true;

phys_addr_t __init arm_memblock_steal(phys_addr_t size, phys_addr_t align)
{
    BUG_ON(!arm_memblock_steal_permitted);

    phys_addr_t phys = memblock_phys_alloc(size, align);
    if (!phys)
        panic("Failed to steal %pa bytes at %pS\n", &size, __builtin_return_address(0));
    memblock_phys_free(phys, size);
    memblock_remove(phys, size);
    return phys;
}

// The boot loader's RAM disk once unpacked: its pages, the partial ones at
// both ends included, go back to the allocator.
void free_initrd_mem(unsigned long start, unsigned long end)
{
    // Fills freed start-up memory so that a stale user stands out.
    constexpr int poison_free_initmem = 0xcc;
    free_reserved_area((void *)(start & PAGE_MASK), (void *)PAGE_ALIGN(end), poison_free_initmem, "initrd");
}

void fix_kernmem_perms(void);

// Start-up code and data, the per-CPU template and the vector copies
// included: everything between the start-up section markers. It is made
// non-executable first and filled with an undefined instruction, so that a
// stale call into it traps at once.
void free_initmem(void)
{
    fix_kernmem_perms();
    constexpr u32 undefined_instruction = 0xe7fddef0;
    for (u32 *p = reinterpret_cast<u32 *>(__init_begin); p < reinterpret_cast<u32 *>(__init_end); p++)
        *p = undefined_instruction;
    free_reserved_area(__init_begin, __init_end, -1, "unused kernel image (initmem)");
}

void __init arm_memblock_init(const struct machine_desc *mdesc)
{
    // From the head on: its secondary-CPU entry runs again whenever a CPU
    // comes online, though it lies a section apart from the text.
    memblock_reserve(__pa(_text), _end - _text);
    reserve_initrd_mem();
    memblock_reserve(__pa(swapper_pg_dir), PTRS_PER_PGD * 2 * sizeof(pmdval_t));
    if (mdesc->reserve)
        mdesc->reserve();
    early_init_fdt_scan_reserved_mem();
    if (dma_contiguous_reserve)
        dma_contiguous_reserve(arm_lowmem_limit);
    arm_memblock_steal_permitted = false;
    memblock_dump_all();
}

void __init bootmem_init(void)
{
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {};

    memblock_allow_resize();

    min_low_pfn = PFN_UP(memblock_start_of_DRAM());
    max_low_pfn = PFN_DOWN(memblock_get_current_limit());
    max_pfn = PFN_DOWN(memblock_end_of_DRAM());

    max_zone_pfn[ZONE_NORMAL] = max_low_pfn;
    max_zone_pfn[ZONE_HIGHMEM] = max_pfn;
    free_area_init(max_zone_pfn);
}

// The portable hand-over frees low memory only; high memory pages are
// handed over one by one here.
static void __init free_highpages(void)
{
    phys_addr_t range_start, range_end;
    u64 i;

    for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &range_start, &range_end, nullptr) {
        unsigned long start = PFN_UP(range_start);
        unsigned long end = PFN_DOWN(range_end);

        if (end <= max_low_pfn)
            continue;
        if (start < max_low_pfn)
            start = max_low_pfn;
        for (; start < end; start++)
            free_reserved_page(pfn_to_page(start));
    }
}

void __init mem_init(void)
{
    max_mapnr = max_pfn - PHYS_PFN_OFFSET;
    memblock_free_all();
    free_highpages();
}

int pfn_valid(unsigned long pfn)
{
    if (pfn >= 0x100000)
        return 0;
    // Memory is described to the page allocator in 16 MiB blocks.
    phys_addr_t block = PFN_PHYS(pfn) & ~((phys_addr_t)(16u << 20) - 1);
    return memblock_overlaps_region(&memblock.memory, block, 16u << 20);
}
