// Mapping physical ranges into the kernel's address space, and the checks
// of the memory device.
#include <norix/early_ioremap.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/memblock.h>
#include <norix/mm.h>
#include <asm/io.h>
#include <asm/memblock.h>
#include <asm/set_memory.h>

void __init early_ioremap_init(void) { early_ioremap_setup(); }

// Low memory only: what lies above has no permanent kernel address.
int valid_phys_addr_range(phys_addr_t addr, size_t size)
{
    if (addr < PHYS_OFFSET)
        return 0;
    if ((u64)addr + size > (u64)__pa((char *)high_memory - 1) + 1)
        return 0;
    return 1;
}

// Below 4 GiB.
int valid_mmap_phys_addr_range(unsigned long pfn, size_t size)
{
    return (u64)pfn + (size >> PAGE_SHIFT) <= 0x100000;
}

bool arch_memremap_can_ram_remap(phys_addr_t offset, size_t size, unsigned long flags)
{
    return memblock_is_map_memory(offset);
}

// The port-I/O window: this configuration has no port space behind it.
#define PCI_IO_VIRT_BASE 0xfee00000UL

void *ioport_map(unsigned long port, unsigned int nr) { return (void *)PCI_IO_VIRT_BASE; }
void ioport_unmap(void *addr) {}

void __arm_iomem_set_ro(void *ptr, size_t size)
{
    (void)set_memory_ro((unsigned long)ptr, (int)(PAGE_ALIGN(size) / PAGE_SIZE));
}
