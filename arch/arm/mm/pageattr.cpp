// Permission changes on kernel pages of the module and vmalloc areas (page
// mapped only: the linear map's sections are never split here).
#include <norix/bug.h>
#include <norix/errno.h>
#include <norix/kernel.h>
#include <norix/mm.h>
#include <norix/vmalloc.h>
#include <asm/pgtable.h>
#include <asm/set_memory.h>
#include <asm/tlbflush.h>

static bool range_in_range(unsigned long start, unsigned long size, unsigned long range_start,
                           unsigned long range_end)
{
    return start >= range_start && start < range_end && size <= range_end - start;
}

// Rewrite every present page entry of [start, end) in the kernel table.
// Pairs without a second-level table (empty, or sections) have no page
// entries to change.
static void update_kernel_ptes(unsigned long start, unsigned long end, pteval_t set_mask, pteval_t clear_mask)
{
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        pmdval_t *pmd = pmd_pair(swapper_pg_dir, addr);
        if (!pmd_is_table(pmd[0]))
            continue;
        pteval_t *pte = pte_offset_kernel(pmd, addr);
        if (!*pte)
            continue;
        set_pte_ext(pte, (*pte & ~clear_mask) | set_mask, 0);
    }
}

static int change_memory_common(unsigned long addr, int numpages, pteval_t set_mask, pteval_t clear_mask)
{
    unsigned long start = addr & PAGE_MASK;
    unsigned long end = PAGE_ALIGN(addr) + (unsigned long)numpages * PAGE_SIZE;
    unsigned long size = end - start;

    WARN_ON_ONCE(start != addr);
    if (!size)
        return 0;
    if (!range_in_range(start, size, MODULES_VADDR, MODULES_END) &&
        !range_in_range(start, size, VMALLOC_START, VMALLOC_END))
        return -EINVAL;

    update_kernel_ptes(start, end, set_mask, clear_mask);
    flush_tlb_kernel_range(start, end);
    return 0;
}

int set_memory_ro(unsigned long addr, int numpages) { return change_memory_common(addr, numpages, SWPTE_RDONLY, 0); }
int set_memory_rw(unsigned long addr, int numpages) { return change_memory_common(addr, numpages, 0, SWPTE_RDONLY); }
int set_memory_nx(unsigned long addr, int numpages) { return change_memory_common(addr, numpages, SWPTE_XN, 0); }
int set_memory_x(unsigned long addr, int numpages) { return change_memory_common(addr, numpages, 0, SWPTE_XN); }

int set_memory_valid(unsigned long addr, int numpages, int enable)
{
    unsigned long start = addr & PAGE_MASK;
    unsigned long end = start + (unsigned long)numpages * PAGE_SIZE;

    if (enable)
        update_kernel_ptes(start, end, SWPTE_VALID, 0);
    else
        update_kernel_ptes(start, end, 0, SWPTE_VALID);
    flush_tlb_kernel_range(start, end);
    return 0;
}
