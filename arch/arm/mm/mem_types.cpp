// Memory types and the cache policy: the attribute bits every kernel
// mapping is built from. The table starts with the bits common to all ARMv7
// processors; build_mem_type_table adds what depends on the processor found
// (shareability on a multiprocessor, TEX remap, execute-never) and the
// policy.
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <asm/cpuarch.h>
#include <asm/mach/map.h>
#include <asm/pgtable-hwdef.h>
#include <norix/cmdline.h>

// Software entry bits (as in asm/pgtable.h; repeated names avoided).
enum : pteval_t {
    PTE_VALID = 1u << 0,
    PTE_YOUNG = 1u << 1,
    PTE_MT_BUFFERABLE = 0x04,
    PTE_MT_DEV_SHARED = 0x10,
    PTE_MT_DEV_NONSHARED = 0x30,
    PTE_MT_DEV_WC = 0x24,
    PTE_MT_DEV_CACHED = 0x2c,
    PTE_DIRTY = 1u << 6,
    PTE_RDONLY = 1u << 7,
    PTE_USER = 1u << 8,
    PTE_XN = 1u << 9,
    PTE_SHARED = 1u << 10,
    PTE_NONE = 1u << 11,
    PROT_PTE_DEVICE = PTE_VALID | PTE_YOUNG | PTE_DIRTY | PTE_XN,
};

enum : pmdval_t {
    SECT = PMD_TYPE_SECT,
    SECT_B = PMD_SECT_BUFFERABLE,
    SECT_C = PMD_SECT_CACHEABLE,
    SECT_XN = PMD_SECT_XN,
    SECT_AP_WRITE = PMD_SECT_AP_WRITE,
    SECT_APX = 0x8000,
    SECT_TEX0 = 0x1000,
    SECT_TEX1 = 0x2000,
    SECT_S = PMD_SECT_S,
    PMD_BIT4 = 0x10,
    PMD_PXNTABLE = 0x4,
    PROT_SECT_DEVICE = SECT | SECT_AP_WRITE,
};

// SCTLR bits consulted.
#define CR_XP (1u << 23)
#define CR_TRE (1u << 28)

const struct cachepolicy cache_policies[5] = {
    { "uncached", 0xc, 0, 0x00 },
    { "buffered", 0x4, SECT_B, 0x04 },
    { "writethrough", 0, SECT_C, 0x08 },
    { "writeback", 0, SECT_C | SECT_B, 0x0c },
    { "writealloc", 0, SECT_TEX0 | SECT_C | SECT_B, 0x1c },
};

unsigned int cachepolicy __initdata = CPOLICY_WRITEBACK;
pmdval_t initial_pmd_value __initdata;
pmdval_t ecc_mask __initdata;
pmdval_t user_pmd_table = PMD_TYPE_TABLE | PMD_BIT4 | PMD_DOMAIN(DOMAIN_USER);
pteval_t pgprot_user;
pteval_t pgprot_kernel;
unsigned long vmalloc_size __initdata = 240UL << 20;

// Indexed by VM_READ (1), VM_WRITE (2), VM_EXEC (4), VM_SHARED (8). A
// private writable mapping starts read-only: the first write copies.
#define P_NONE (PTE_NONE | PTE_XN | PTE_RDONLY | PTE_YOUNG | PTE_VALID)
#define P_RO (PTE_XN | PTE_USER | PTE_RDONLY | PTE_YOUNG | PTE_VALID)
#define P_RX (PTE_USER | PTE_RDONLY | PTE_YOUNG | PTE_VALID)
#define P_RW (PTE_XN | PTE_USER | PTE_YOUNG | PTE_VALID)
#define P_RWX (PTE_USER | PTE_YOUNG | PTE_VALID)
pteval_t protection_map[16] = {
    P_NONE, P_RO, P_RO, P_RO, P_RX, P_RX, P_RX, P_RX,
    P_NONE, P_RO, P_RW, P_RW, P_RX, P_RX, P_RWX, P_RWX,
};

struct mem_type mem_types[MT_NR_TYPES] = {
    [MT_IO_SHARED] = { PROT_PTE_DEVICE | PTE_MT_DEV_SHARED | PTE_SHARED, 0, PMD_TYPE_TABLE,
                       PROT_SECT_DEVICE | SECT_S, DOMAIN_IO },
    [MT_IO_NONSHARED] = { PROT_PTE_DEVICE | PTE_MT_DEV_NONSHARED, 0, PMD_TYPE_TABLE, PROT_SECT_DEVICE,
                          DOMAIN_IO },
    [MT_IO_CACHED] = { PROT_PTE_DEVICE | PTE_MT_DEV_CACHED, 0, PMD_TYPE_TABLE,
                       PROT_SECT_DEVICE | SECT_C | SECT_B, DOMAIN_IO },
    [MT_IO_WC] = { PROT_PTE_DEVICE | PTE_MT_DEV_WC, 0, PMD_TYPE_TABLE, PROT_SECT_DEVICE, DOMAIN_IO },
    [MT_UNCACHED] = { PROT_PTE_DEVICE, 0, PMD_TYPE_TABLE, SECT | SECT_XN, DOMAIN_IO },
    [MT_CACHECLEAN] = { 0, 0, 0, SECT | SECT_XN, DOMAIN_KERNEL },
    [MT_MINICLEAN] = { 0, 0, 0, SECT | SECT_XN | SECT_TEX0 | SECT_C, DOMAIN_KERNEL },
    [MT_LOW_VECTORS] = { PTE_VALID | PTE_YOUNG | PTE_DIRTY | PTE_RDONLY, 0, PMD_TYPE_TABLE, 0, DOMAIN_VECTORS },
    [MT_HIGH_VECTORS] = { PTE_VALID | PTE_YOUNG | PTE_DIRTY | PTE_USER | PTE_RDONLY, 0, PMD_TYPE_TABLE, 0,
                          DOMAIN_VECTORS },
    [MT_MEMORY_RWX] = { PTE_VALID | PTE_YOUNG | PTE_DIRTY, 0, PMD_TYPE_TABLE, SECT | SECT_AP_WRITE,
                        DOMAIN_KERNEL },
    [MT_MEMORY_RW] = { PTE_VALID | PTE_YOUNG | PTE_DIRTY | PTE_XN, 0, PMD_TYPE_TABLE, SECT | SECT_AP_WRITE,
                       DOMAIN_KERNEL },
    [MT_MEMORY_RO] = { PTE_VALID | PTE_YOUNG | PTE_DIRTY | PTE_XN | PTE_RDONLY, 0, PMD_TYPE_TABLE, SECT,
                       DOMAIN_KERNEL },
    [MT_ROM] = { 0, 0, 0, SECT, DOMAIN_KERNEL },
    [MT_MEMORY_RWX_NONCACHED] = { PTE_VALID | PTE_YOUNG | PTE_DIRTY | PTE_MT_BUFFERABLE, 0, PMD_TYPE_TABLE,
                                  SECT | SECT_AP_WRITE, DOMAIN_KERNEL },
    [MT_MEMORY_RW_DTCM] = { PTE_VALID | PTE_YOUNG | PTE_DIRTY | PTE_XN, 0, PMD_TYPE_TABLE, SECT | SECT_XN,
                            DOMAIN_KERNEL },
    [MT_MEMORY_RWX_ITCM] = { PTE_VALID | PTE_YOUNG | PTE_DIRTY, 0, PMD_TYPE_TABLE, 0, DOMAIN_KERNEL },
    [MT_MEMORY_RW_SO] = { PTE_VALID | PTE_YOUNG | PTE_DIRTY | PTE_XN, 0, PMD_TYPE_TABLE,
                          SECT | SECT_AP_WRITE | SECT_S | SECT_XN, DOMAIN_KERNEL },
    [MT_MEMORY_DMA_READY] = { PTE_VALID | PTE_YOUNG | PTE_DIRTY | PTE_XN, 0, PMD_TYPE_TABLE, 0, DOMAIN_KERNEL },
};

const struct mem_type *get_mem_type(unsigned int type)
{
    return type < ARRAY_SIZE(mem_types) ? &mem_types[type] : nullptr;
}

void __init init_default_cache_policy(unsigned long pmd)
{
    initial_pmd_value = (pmdval_t)pmd;
    pmd &= SECT_TEX0 | SECT_C | SECT_B;
    for (unsigned int i = 0; i < ARRAY_SIZE(cache_policies); i++) {
        if (cache_policies[i].pmd == pmd) {
            cachepolicy = i;
            return;
        }
    }
    pr_err("ERROR: could not find cache policy\n");
}

// Policy switches are only possible on processors before ARMv6: later ones
// take the policy from the boot tables' attributes.
static int __init set_cachepolicy(const char *p)
{
    if (!p)
        return -EINVAL;
    int selected = -1;
    for (unsigned int i = 0; i < ARRAY_SIZE(cache_policies); i++) {
        size_t len = strlen(cache_policies[i].policy);
        if (strncmp(p, cache_policies[i].policy, len) == 0) {
            selected = (int)i;
            break;
        }
    }
    if (selected < 0) {
        pr_err("ERROR: unknown or unsupported cache policy\n");
        return 0;
    }
    if (cpu_architecture() >= CPU_ARCH_ARMv6 && (unsigned int)selected != cachepolicy) {
        pr_warn("Only cachepolicy=%s supported on ARMv6 and later\n", cache_policies[cachepolicy].policy);
        return 0;
    }
    // Older processors would switch here; none is supported.
    cachepolicy = (unsigned int)selected;
    return 0;
}
static int __init early_cachepolicy(char *p) { return set_cachepolicy(p); }
early_param("cachepolicy", early_cachepolicy);

// The old switches name a policy that "cachepolicy" now selects.
static int __init deprecated_cachepolicy(const char *option, const char *policy)
{
    pr_warn("%s is deprecated; use cachepolicy=%s\n", option, policy);
    set_cachepolicy(policy);
    return 0;
}

static int __init early_nocache(char *) { return deprecated_cachepolicy("nocache", "buffered"); }
early_param("nocache", early_nocache);

static int __init early_nowrite(char *) { return deprecated_cachepolicy("nowb", "uncached"); }
early_param("nowb", early_nowrite);

static int __init early_ecc(char *p)
{
    if (!p)
        return -EINVAL;
    if (strncmp(p, "on", 2) == 0)
        ecc_mask = 0x200;
    else if (strncmp(p, "off", 3) == 0)
        ecc_mask = 0;
    return 0;
}
early_param("ecc", early_ecc);

#define VMALLOC_SIZE_MIN (16UL << 20)
#define VMALLOC_SIZE_MAX 0x3d000000UL

static int __init early_vmalloc(char *arg)
{
    if (!arg)
        return -EINVAL;
    unsigned long long size = memparse(arg, nullptr);

    if (size < VMALLOC_SIZE_MIN) {
        size = VMALLOC_SIZE_MIN;
        pr_warn("vmalloc area is too small, limiting to %luMiB\n", (unsigned long)(size >> 20));
    }
    if (size > VMALLOC_SIZE_MAX) {
        size = VMALLOC_SIZE_MAX;
        pr_warn("vmalloc area is too big, limiting to %luMiB\n", (unsigned long)(size >> 20));
    }
    vmalloc_size = (unsigned long)size;
    return 0;
}
early_param("vmalloc", early_vmalloc);

void __init __build_mem_type_table(int arch, u32 cr, u32 mmfr0, bool smp)
{
    const bool xp = arch >= CPU_ARCH_ARMv6 && (cr & CR_XP);
    const bool tex_remap = arch >= CPU_ARCH_ARMv7 && (cr & CR_TRE);

    if (arch < CPU_ARCH_ARMv5) {
        if (cachepolicy > CPOLICY_WRITEBACK)
            cachepolicy = CPOLICY_WRITEBACK;
        ecc_mask = 0;
    }
    if (smp) {
        if (cachepolicy != CPOLICY_WRITEALLOC) {
            pr_warn("Forcing write-allocate cache policy for SMP\n");
            cachepolicy = CPOLICY_WRITEALLOC;
        }
        if (!(initial_pmd_value & SECT_S)) {
            pr_warn("Forcing shared mappings for SMP\n");
            initial_pmd_value |= SECT_S;
        }
    }
    const struct cachepolicy *cp = &cache_policies[cachepolicy];

    if (!xp) {
        for (auto &t : mem_types) {
            t.prot_sect &= ~SECT_S;
            if (arch < CPU_ARCH_ARMv5)
                t.prot_sect &= ~(SECT_TEX0 | SECT_TEX1 | 0x4000);
        }
        if (arch < CPU_ARCH_ARMv6) {
            for (auto &t : mem_types) {
                if (t.prot_l1)
                    t.prot_l1 |= PMD_BIT4;
                if (t.prot_sect)
                    t.prot_sect |= PMD_BIT4;
            }
        }
    }

    if (xp) {
        static constexpr unsigned int xn_sections[] = { MT_IO_SHARED, MT_IO_NONSHARED, MT_IO_CACHED, MT_IO_WC, MT_MEMORY_RW, MT_MEMORY_RO };
        for (unsigned int i : xn_sections)
            mem_types[i].prot_sect |= SECT_XN;
        if (tex_remap) {
            mem_types[MT_IO_SHARED].prot_sect |= SECT_TEX0;
            mem_types[MT_IO_NONSHARED].prot_sect |= SECT_TEX0;
            mem_types[MT_IO_WC].prot_sect |= SECT_B;
        } else {
            mem_types[MT_IO_SHARED].prot_sect |= SECT_B;
            mem_types[MT_IO_NONSHARED].prot_sect |= SECT_TEX1;
            mem_types[MT_IO_WC].prot_sect |= SECT_TEX0;
        }
    } else {
        mem_types[MT_IO_WC].prot_sect |= SECT_B;
    }

    pteval_t user_pgprot = cp->pte, kern_pgprot = cp->pte, vecs_pgprot = cp->pte;

    if (arch == CPU_ARCH_ARMv7 && (mmfr0 & 0xf) >= 4)
        user_pmd_table |= PMD_PXNTABLE;

    if (xp) {
        static constexpr unsigned int ro_sections[] = { MT_ROM, MT_MINICLEAN, MT_CACHECLEAN, MT_MEMORY_RO };
        for (unsigned int i : ro_sections)
            mem_types[i].prot_sect |= SECT_APX | SECT_AP_WRITE;
        if (initial_pmd_value & SECT_S) {
            user_pgprot |= PTE_SHARED;
            kern_pgprot |= PTE_SHARED;
            vecs_pgprot |= PTE_SHARED;
            static constexpr unsigned int shared_types[] = { MT_IO_WC, MT_IO_CACHED, MT_MEMORY_RWX, MT_MEMORY_RW, MT_MEMORY_RO,
                                    MT_MEMORY_RWX_NONCACHED };
            for (unsigned int i : shared_types) {
                mem_types[i].prot_sect |= SECT_S;
                mem_types[i].prot_pte |= PTE_SHARED;
            }
            mem_types[MT_MEMORY_DMA_READY].prot_pte |= PTE_SHARED;
        }
    }

    if (tex_remap)
        mem_types[MT_MEMORY_RWX_NONCACHED].prot_sect |= SECT_B;
    else if (arch >= CPU_ARCH_ARMv6)
        mem_types[MT_MEMORY_RWX_NONCACHED].prot_sect |= SECT_TEX0;
    else
        mem_types[MT_MEMORY_RWX_NONCACHED].prot_sect |= SECT_B;

    for (auto &p : protection_map)
        p |= user_pgprot;

    mem_types[MT_LOW_VECTORS].prot_pte |= vecs_pgprot;
    mem_types[MT_HIGH_VECTORS].prot_pte |= vecs_pgprot;
    mem_types[MT_LOW_VECTORS].prot_l1 |= ecc_mask;
    mem_types[MT_HIGH_VECTORS].prot_l1 |= ecc_mask;
    mem_types[MT_MEMORY_RWX_NONCACHED].prot_sect |= ecc_mask;
    static constexpr unsigned int kernel_ptes[] = { MT_MEMORY_RWX, MT_MEMORY_RW, MT_MEMORY_RO, MT_MEMORY_DMA_READY };
    for (unsigned int i : kernel_ptes)
        mem_types[i].prot_pte |= kern_pgprot;
    mem_types[MT_ROM].prot_sect |= cp->pmd;
    static constexpr unsigned int cached_sections[] = { MT_MEMORY_RWX, MT_MEMORY_RW, MT_MEMORY_RO };
    for (unsigned int i : cached_sections)
        mem_types[i].prot_sect |= ecc_mask | cp->pmd;

    pgprot_user = user_pgprot | PTE_VALID | PTE_YOUNG;
    pgprot_kernel = kern_pgprot | PTE_VALID | PTE_YOUNG | PTE_DIRTY;

    switch (cachepolicy) {
    case CPOLICY_WRITETHROUGH:
        mem_types[MT_CACHECLEAN].prot_sect |= SECT_C;
        break;
    case CPOLICY_WRITEBACK:
    case CPOLICY_WRITEALLOC:
        mem_types[MT_CACHECLEAN].prot_sect |= SECT_C | SECT_B;
        break;
    }
    pr_info("Memory policy: %sData cache %s\n", ecc_mask ? "ECC enabled, " : "", cp->policy);

    for (auto &t : mem_types) {
        if (t.prot_l1)
            t.prot_l1 |= PMD_DOMAIN(t.domain);
        if (t.prot_sect)
            t.prot_sect |= PMD_DOMAIN(t.domain);
    }
}
