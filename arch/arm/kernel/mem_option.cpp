// RAM given on the command line ("mem=") and the checks every added bank
// passes: the kernel addresses 32 bits of physical memory, starting at
// PHYS_OFFSET.
#include <norix/errno.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/memblock.h>
#include <norix/printk.h>
#include <asm/memory.h>
#include <asm/page.h>
#include <asm/memblock.h>
#include <norix/cmdline.h>

#define PHYS_ADDR_MAX_32 0xffffffffULL

int __init arm_add_memory(u64 start, u64 size)
{
    u64 aligned_start = ALIGN(start, (u64)PAGE_SIZE);

    if (aligned_start > start + size)
        size = 0;
    else
        size -= aligned_start - start;

    if (aligned_start > PHYS_ADDR_MAX_32) {
        pr_crit("Ignoring memory at 0x%08llx outside 32-bit physical address space\n", start);
        return -EINVAL;
    }
    if (aligned_start + size > PHYS_ADDR_MAX_32) {
        pr_crit("Truncating memory at 0x%08llx to fit in 32-bit physical address space\n", start);
        size = PHYS_ADDR_MAX_32 - aligned_start;
    }
    if (aligned_start < PHYS_OFFSET) {
        if (aligned_start + size <= PHYS_OFFSET) {
            pr_info("Ignoring memory below PHYS_OFFSET: 0x%08llx-0x%08llx\n", aligned_start, aligned_start + size);
            return -EINVAL;
        }
        pr_info("Ignoring memory below PHYS_OFFSET: 0x%08llx-0x%08llx\n", aligned_start, (u64)PHYS_OFFSET);
        size -= PHYS_OFFSET - aligned_start;
        aligned_start = PHYS_OFFSET;
    }

    size &= ~(u64)(PAGE_SIZE - 1);
    if (size == 0)
        return -EINVAL;
    memblock_add((phys_addr_t)aligned_start, (phys_addr_t)size);
    return 0;
}

// "mem=size[@start]": the first use replaces what the device tree said,
// later ones add banks.
static bool usermem __initdata;

int __init early_mem(char *p)
{
    if (!p)
        return -EINVAL;
    if (!usermem) {
        usermem = true;
        phys_addr_t start = memblock_start_of_DRAM();
        memblock_remove(start, memblock_end_of_DRAM() - start);
    }

    u64 start = PHYS_OFFSET;
    char *endp;
    u64 size = memparse(p, &endp);
    if (*endp == '@')
        start = memparse(endp + 1, nullptr);

    (void)arm_add_memory(start, size);
    return 0;
}
early_param("mem", early_mem);
