// The static identity map: the few routines that turn the MMU on or off
// (secondary start-up, CPU resume, soft restart) run at their physical
// address, mapped 1:1 in a table of their own.
#include <norix/errno.h>
#include <norix/init.h>
#include <norix/printk.h>
#include <asm/cacheflush.h>
#include <asm/cpuarch.h>
#include <asm/hwcap.h>
#include <asm/pgalloc.h>
#include <asm/setup.h>
#include <norix/sections.h>


pmdval_t *idmap_pgd;
long long arch_phys_to_idmap_offset;

static void identity_mapping_add(pmdval_t *pgd, const char *text_start, const char *text_end)
{
    unsigned long addr = __pa(text_start) & PMD_MASK;
    unsigned long end = __pa(text_end);
    pmdval_t prot = PMD_TYPE_SECT | PMD_SECT_AP_WRITE;

    if (cpu_architecture() <= CPU_ARCH_ARMv5TEJ)
        prot |= 0x10; // bit 4 must be set on the older formats

    pr_info("Setting up static identity map for 0x%lx - 0x%lx\n", (unsigned long)__pa(text_start), end);
    for (; addr < end; addr += PMD_SIZE) {
        pmdval_t *pmd = pmd_pair(pgd, addr);
        pmd[0] = addr | prot;
        pmd[1] = (addr + SECTION_SIZE) | prot;
        clean_pmd_entry(pmd);
    }
}

static int __init init_static_idmap(void)
{
    idmap_pgd = pgd_alloc(nullptr);
    if (!idmap_pgd)
        return -ENOMEM;

    identity_mapping_add(idmap_pgd, __idmap_text_start, __idmap_text_end);
    // Secondary CPUs read this table with their caches off.
    if (!(elf_hwcap & HWCAP_LPAE))
        flush_cache_louis();
    return 0;
}
early_initcall(init_static_idmap);
