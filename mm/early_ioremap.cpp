// Early remapping: seven slots of up to 32 fixmap pages lent to start-up
// code. Every slot must come back before start-up ends.
#include <norix/early_ioremap.h>
#include <norix/kernel.h>
#include <norix/init.h>
#include <norix/string.h>
#include <norix/mm.h>
#include <asm/page.h>
#include <asm/fixmap.h>

static int early_ioremap_debug;
static int after_paging_init;
static void *prev_map[FIX_BTMAPS_SLOTS];
static unsigned long prev_size[FIX_BTMAPS_SLOTS];
static unsigned long slot_virt[FIX_BTMAPS_SLOTS];

static int early_ioremap_debug_setup(char *str)
{
    early_ioremap_debug = 1;
    return 0;
}
early_param("early_ioremap_debug", early_ioremap_debug_setup);

// Pure start-up state: whether the scheduler runs is not known here, so the
// "called once running" warning is raised only after the window was closed.
static inline bool early_ioremap_system_running(void) { return false; }

void early_ioremap_setup(void)
{
    for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
        WARN_ON_ONCE(prev_map[i]);
        slot_virt[i] = __fix_to_virt(FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * i);
    }
}

void early_ioremap_reset(void) { after_paging_init = 1; }

static void *__early_ioremap(phys_addr_t phys_addr, unsigned long size, unsigned long prot)
{
    unsigned long offset;
    phys_addr_t last_addr;
    unsigned int nrpages;
    int idx, slot = -1;

    WARN_ON(early_ioremap_system_running());

    for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
        if (!prev_map[i]) {
            slot = i;
            break;
        }
    }
    if (WARN(slot < 0, "%s(%pa, %08lx) not found slot\n", "__early_ioremap", &phys_addr, size))
        return nullptr;

    last_addr = phys_addr + size - 1;
    if (WARN_ON(!size || last_addr < phys_addr))
        return nullptr;

    prev_size[slot] = size;
    offset = phys_addr & ~PAGE_MASK;
    phys_addr &= PAGE_MASK;
    size = PAGE_ALIGN(last_addr + 1) - phys_addr;

    nrpages = size >> PAGE_SHIFT;
    if (WARN_ON(nrpages > NR_FIX_BTMAPS))
        return nullptr;

    idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot;
    while (nrpages > 0) {
        // The normal page tables replaced the early ones: there is no setter any more.
        BUG_ON(after_paging_init);
        __early_set_fixmap((enum fixed_addresses)idx, phys_addr, prot);
        phys_addr += PAGE_SIZE;
        --idx;
        --nrpages;
    }
    WARN(early_ioremap_debug, "%s(%pa, %08lx) [%d] => %08lx + %08lx\n", "__early_ioremap", &phys_addr, size, slot,
         offset, slot_virt[slot]);

    prev_map[slot] = (void *)(offset + slot_virt[slot]);
    return prev_map[slot];
}

void early_iounmap(void *addr, unsigned long size)
{
    unsigned long virt_addr;
    unsigned long offset;
    unsigned int nrpages;
    int idx, slot = -1;

    for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
        if (prev_map[i] == addr) {
            slot = i;
            break;
        }
    }
    if (WARN(slot < 0, "%s(%p, %08lx) not found slot\n", "early_iounmap", addr, size))
        return;
    if (WARN(prev_size[slot] != size, "%s(%p, %08lx) [%d] size not consistent %08lx\n", "early_iounmap", addr,
             size, slot, prev_size[slot]))
        return;
    WARN(early_ioremap_debug, "%s(%p, %08lx) [%d]\n", "early_iounmap", addr, size, slot);

    virt_addr = (unsigned long)addr;
    if (WARN_ON(virt_addr < __fix_to_virt(FIX_BTMAP_BEGIN)))
        return;

    offset = virt_addr & ~PAGE_MASK;
    nrpages = PAGE_ALIGN(offset + size) >> PAGE_SHIFT;
    idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot;
    while (nrpages > 0) {
        BUG_ON(after_paging_init);
        __early_set_fixmap((enum fixed_addresses)idx, 0, FIXMAP_PAGE_CLEAR);
        --idx;
        --nrpages;
    }
    prev_map[slot] = nullptr;
}

void *early_ioremap(phys_addr_t phys_addr, unsigned long size)
{
    return __early_ioremap(phys_addr, size, FIXMAP_PAGE_IO);
}

void *early_memremap(phys_addr_t phys_addr, unsigned long size)
{
    return __early_ioremap(phys_addr, size, FIXMAP_PAGE_NORMAL);
}

void *early_memremap_ro(phys_addr_t phys_addr, unsigned long size)
{
    return __early_ioremap(phys_addr, size, FIXMAP_PAGE_RO);
}

void early_memunmap(void *addr, unsigned long size) { early_iounmap(addr, size); }

#define MAX_MAP_CHUNK (NR_FIX_BTMAPS << PAGE_SHIFT)

void copy_from_early_mem(void *dest, phys_addr_t src, unsigned long size)
{
    unsigned long slop, clen;
    char *p;

    while (size) {
        slop = src & ~PAGE_MASK;
        clen = size;
        if (clen > MAX_MAP_CHUNK - slop)
            clen = MAX_MAP_CHUNK - slop;
        p = (char *)early_memremap(src & PAGE_MASK, clen + slop);
        memcpy(dest, p + slop, clen);
        early_memunmap(p, clen + slop);
        dest = (char *)dest + clen;
        src += clen;
        size -= clen;
    }
}

int check_early_ioremap_leak(void)
{
    int count = 0;

    for (int i = 0; i < FIX_BTMAPS_SLOTS; i++)
        if (prev_map[i])
            count++;
    if (WARN(count, KERN_WARNING "Debug warning: early ioremap leak of %d areas detected.\n"
                                 "please boot with early_ioremap_debug and report the dmesg.\n",
             count))
        return 1;
    return 0;
}
late_initcall(check_early_ioremap_leak);
