// The kernel's page tables: section and page mappings, the linear map of
// low memory, the kernel image, the vectors, the fixed mappings and the
// high-memory window.
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/memblock.h>
#include <norix/mm.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/vmalloc.h>
#include <asm/cacheflush.h>
#include <asm/cputype.h>
#include <asm/fixmap.h>
#include <asm/mach/arch.h>
#include <asm/mach/map.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/smp_plat.h>
#include <asm/tlbflush.h>
#include <norix/sections.h>


// Services of other parts of the kernel that start-up uses when they are
// built in.
void early_trap_init(void *vectors_base) __attribute__((weak));
void early_abt_enable(void) __attribute__((weak));
void dma_contiguous_remap(void) __attribute__((weak));

// Kernel first-level table words for a second-level table (domain 0).
#define PMD_KERNEL_TABLE_BITS (PMD_TYPE_TABLE | PMD_BIT4_TABLE)
#define PMD_BIT4_TABLE 0x10
#define PMD_SECT_SUPER (1u << 18)
#define PMD_SECT_NG (1u << 17)
#define PTE_EXT_NG (1u << 11)
#define SUPERSECTION_SIZE (16UL << 20)
#define SUPERSECTION_MASK (~(SUPERSECTION_SIZE - 1))
#define VECTORS_HIGH 0xffff0000UL

pteval_t *pkmap_page_table;
pmdval_t *top_pmd;
struct page *empty_zero_page;
void *vectors_page;

// The second-level page behind the fixmap's 2 MiB until paging_init builds
// the real one: 512 software entries, then the two hardware tables.
static pteval_t bm_pte[PTRS_PER_PTE * 2] __aligned(PAGE_SIZE);
static bool fixmap_late;

static_assert((__fix_to_virt(__end_of_fixed_addresses - 1) >> PGDIR_SHIFT) == (FIXADDR_TOP >> PGDIR_SHIFT),
              "the fixmap slots must share one second-level table");
static_assert(__fix_to_virt(__end_of_fixed_addresses - 1) >= FIXADDR_START);

static pteval_t *fixmap_pte(unsigned long addr)
{
    if (fixmap_late)
        return pte_offset_kernel(pmd_pair(swapper_pg_dir, addr), addr);
    return &bm_pte[(addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)];
}

void __init early_fixmap_init(void)
{
    pmdval_t *pmd = pmd_pair(swapper_pg_dir, FIXADDR_TOP);
    phys_addr_t table = __pa(bm_pte);

    pmd[0] = (table + 2048) | PMD_KERNEL_TABLE;
    pmd[1] = (table + 3072) | PMD_KERNEL_TABLE;
    clean_pmd_entry(pmd);
}

void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, u32 prot)
{
    unsigned long vaddr = __fix_to_virt(idx);

    BUG_ON(idx >= __end_of_fixed_addresses);

    // Before the memory types exist only device mappings are known to be
    // right: anything else would be built from incomplete attributes.
    if (WARN_ON(!pgprot_kernel && prot != FIXMAP_PAGE_IO && prot != FIXMAP_PAGE_CLEAR))
        return;

    pteval_t *pte = fixmap_pte(vaddr);
    if (prot)
        set_pte_ext(pte, (phys & PAGE_MASK) | prot, 0);
    else
        set_pte_ext(pte, 0, 0);
    flush_tlb_kernel_page(vaddr);
}

static u32 get_cr(void)
{
    u32 v;
    __asm__ __volatile__("mrc p15, 0, %0, c1, c0, 0" : "=r"(v));
    return v;
}

static bool vectors_high(void) { return get_cr() & (1u << 13); }
static unsigned long vectors_base(void) { return vectors_high() ? VECTORS_HIGH : 0; }

void __init build_mem_type_table(void)
{
    __build_mem_type_table(cpu_architecture(), get_cr(), read_id_mmfr0(), is_smp());
}

void __init early_mm_init(const struct machine_desc *mdesc)
{
    build_mem_type_table();
    if (mdesc->pv_fixup && mdesc->pv_fixup()) {
        pr_crit("Physical address space modification is only to support Keystone2.\n");
        pr_crit("Please enable ARM_LPAE and ARM_PATCH_PHYS_VIRT support to use this\n");
        pr_crit("feature. Your kernel may crash now, have a good day.\n");
        add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_STILL_OK);
    }
}

static void *__init early_alloc(unsigned long sz)
{
    void *ptr = memblock_alloc(sz, sz);

    if (!ptr)
        panic("%s: Failed to allocate %lu bytes align=0x%lx\n", "early_alloc", sz, sz);
    return ptr;
}

static void *late_alloc(unsigned long sz)
{
    // Only ever asked for one page: a second-level table.
    void *ptr = sz == PAGE_SIZE ? (void *)__get_free_page(GFP_KERNEL | __GFP_ZERO) : nullptr;

    BUG_ON(!ptr);
    return ptr;
}

// The software entry for addr behind the pair at pmd, allocating the
// second-level page if the pair is empty.
static pteval_t *arm_pte_alloc(pmdval_t *pmd, unsigned long addr, pmdval_t prot, void *(*alloc)(unsigned long))
{
    if (pmd_none(pmd[0])) {
        phys_addr_t table = __pa(alloc(PAGE_SIZE));
        pmd[0] = (table + 2048) | prot;
        pmd[1] = (table + 3072) | prot;
        clean_pmd_entry(pmd);
    }
    BUG_ON(!pmd_is_table(pmd[0]));
    return pte_offset_kernel(pmd, addr);
}

static void alloc_init_pte(pmdval_t *pmd, unsigned long addr, unsigned long end, unsigned long pfn,
                           const struct mem_type *type, void *(*alloc)(unsigned long), bool ng)
{
    pteval_t *pte = arm_pte_alloc(pmd, addr, type->prot_l1, alloc);
    do {
        set_pte_ext(pte, ((pteval_t)pfn << PAGE_SHIFT) | type->prot_pte, ng ? PTE_EXT_NG : 0);
        pfn++;
    } while (pte++, addr += PAGE_SIZE, addr != end);
}

static void __map_init_section(pmdval_t *pmd, unsigned long addr, unsigned long end, phys_addr_t phys,
                               const struct mem_type *type, bool ng)
{
    pmdval_t *p = pmd;
    // The pair's second word covers the upper MiB.
    if (addr & SECTION_SIZE)
        p++;
    do {
        *p = phys | type->prot_sect | (ng ? PMD_SECT_NG : 0);
        phys += SECTION_SIZE;
    } while (p++, addr += SECTION_SIZE, addr != end);
    clean_pmd_entry(pmd);
}

// Sections where start, end and physical address allow them, pages
// otherwise.
bool map_uses_sections(const struct mem_type *type, unsigned long addr, unsigned long end, phys_addr_t phys)
{
    return type->prot_sect && ((addr | end | phys) & ~SECTION_MASK) == 0;
}

static void alloc_init_pmd_pair(pmdval_t *pmd, unsigned long addr, unsigned long end, phys_addr_t phys,
                                const struct mem_type *type, void *(*alloc)(unsigned long), bool ng)
{
    if (map_uses_sections(type, addr, end, phys))
        __map_init_section(pmd, addr, end, phys, type, ng);
    else
        alloc_init_pte(pmd, addr, end, phys >> PAGE_SHIFT, type, alloc, ng);
}

static void __init create_36bit_mapping(pmdval_t *pgd, const struct map_desc *md, const struct mem_type *type,
                                        bool ng)
{
    u64 phys = (u64)md->pfn << PAGE_SHIFT;
    unsigned long addr = md->virtual_ & PAGE_MASK;
    unsigned long length = PAGE_ALIGN(md->length);

    if (cpu_architecture() < CPU_ARCH_ARMv6) {
        pr_err("MM: CPU does not support supersection mapping for 0x%08llx at 0x%08lx\n", phys, addr);
        return;
    }
    if (type->domain) {
        pr_err("MM: invalid domain in supersection mapping for 0x%08llx at 0x%08lx\n", phys, addr);
        return;
    }
    if ((addr | length | (unsigned long)phys) & ~SUPERSECTION_MASK) {
        pr_err("MM: cannot create mapping for 0x%08llx at 0x%08lx invalid alignment\n", phys, addr);
        return;
    }

    // Bits 35:32 of the physical address go in bits 23:20 of the word.
    pmdval_t word = ((pmdval_t)phys & SUPERSECTION_MASK) | (pmdval_t)(((phys >> 32) & 0xf) << 20) |
                    type->prot_sect | PMD_SECT_SUPER | (ng ? PMD_SECT_NG : 0);
    unsigned long end = addr + length;
    do {
        pmdval_t *pmd = pmd_pair(pgd, addr);
        for (int i = 0; i < 16; i++)
            pmd[i] = word;
        for (int i = 0; i < 16; i += 8)
            clean_pmd_entry(&pmd[i]);
        addr += SUPERSECTION_SIZE;
        word += SUPERSECTION_SIZE;
    } while (addr != end);
}

static void __create_mapping(pmdval_t *pgd, const struct map_desc *md, void *(*alloc)(unsigned long), bool ng)
{
    const struct mem_type *type = &mem_types[md->type];

    if (md->pfn >= 0x100000) {
        create_36bit_mapping(pgd, md, type, ng);
        return;
    }

    unsigned long addr = md->virtual_ & PAGE_MASK;
    phys_addr_t phys = (phys_addr_t)md->pfn << PAGE_SHIFT;
    unsigned long length = PAGE_ALIGN(md->length + (md->virtual_ & ~PAGE_MASK));

    if (type->prot_l1 == 0 && ((addr | phys | length) & ~SECTION_MASK)) {
        pr_warn("BUG: map for 0x%08llx at 0x%08lx can not be mapped using pages, ignoring.\n",
                (unsigned long long)phys, addr);
        return;
    }

    unsigned long end = addr + length;
    do {
        unsigned long next = min((addr + PGDIR_SIZE) & PGDIR_MASK, end);
        // 0 when the last pair ends at 4 GiB.
        if (next == 0 || next > end)
            next = end;
        alloc_init_pmd_pair(pmd_pair(pgd, addr), addr, next, phys, type, alloc, ng);
        phys += next - addr;
        addr = next;
    } while (addr != end);
}

void __init create_mapping(const struct map_desc *md)
{
    unsigned long long phys = (unsigned long long)md->pfn << PAGE_SHIFT;

    if (md->virtual_ != vectors_base() && md->virtual_ < TASK_SIZE) {
        pr_warn("BUG: not creating mapping for 0x%08llx at 0x%08lx in user region\n", phys, md->virtual_);
        return;
    }
    if (md->type == MT_IO_SHARED && md->virtual_ >= PAGE_OFFSET && md->virtual_ < FIXADDR_START &&
        (md->virtual_ < VMALLOC_START || md->virtual_ >= VMALLOC_END))
        pr_warn("BUG: mapping for 0x%08llx at 0x%08lx out of vmalloc space\n", phys, md->virtual_);

    __create_mapping(swapper_pg_dir, md, early_alloc, false);
}

// Mapping into another table after start-up (the page allocator works).
void create_mapping_late(pmdval_t *pgd, const struct map_desc *md, bool ng)
{
    __create_mapping(pgd, md, late_alloc, ng);
}

static void __init map_range(phys_addr_t start, phys_addr_t end, unsigned int type)
{
    struct map_desc map = {
        .virtual_ = __phys_to_virt(start),
        .pfn = start >> PAGE_SHIFT,
        .length = end - start,
        .type = type,
    };
    create_mapping(&map);
}

// Clear the first-level pairs of [start, end) in the kernel table.
static void __init clear_pmds(unsigned long start, unsigned long end)
{
    for (unsigned long addr = start; addr < end && addr >= start; addr += PMD_SIZE) {
        pmdval_t *pmd = pmd_pair(swapper_pg_dir, addr);
        pmd[0] = 0;
        pmd[1] = 0;
        clean_pmd_entry(pmd);
    }
}

static void __init prepare_page_table(void)
{
    clear_pmds(0, MODULES_VADDR);
    clear_pmds(MODULES_VADDR, PAGE_OFFSET);

    // The boot tables may map more than the first bank, and past it the
    // linear map must not reach until paging_init says so. A first bank
    // that ends below the kernel (or no memory at all) must not unmap the
    // image that is running.
    phys_addr_t end = memblock.memory.regions[0].base + memblock.memory.regions[0].size;
    if (end >= arm_lowmem_limit)
        end = arm_lowmem_limit;
    if (end < kernel_sec_end)
        end = kernel_sec_end;
    clear_pmds(ALIGN(__phys_to_virt(end), PMD_SIZE), VMALLOC_START);
}

static void __init map_lowmem(void)
{
    phys_addr_t kernel_x_start = kernel_sec_start;
    phys_addr_t kernel_x_end = kernel_sec_end;
    phys_addr_t start, end;
    u64 i;

    for_each_mem_range(i, &start, &end) {
        if (start >= arm_lowmem_limit)
            break;
        if (end > arm_lowmem_limit)
            end = arm_lowmem_limit;

        pr_debug("map lowmem start: 0x%08llx, end: 0x%08llx\n", (u64)start, (u64)end);

        // The kernel image is mapped by map_kernel with its own types.
        if (end <= kernel_x_start || start >= kernel_x_end) {
            map_range(start, end, MT_MEMORY_RW);
        } else {
            if (start < kernel_x_start)
                map_range(start, kernel_x_start, MT_MEMORY_RW);
            if (end > kernel_x_end)
                map_range(kernel_x_end, end, MT_MEMORY_RW);
        }
    }
}

static void __init map_kernel(void)
{
    phys_addr_t kernel_x_start = kernel_sec_start;
    phys_addr_t kernel_x_end = ALIGN(__pa(__init_end), SECTION_SIZE);
    phys_addr_t kernel_nx_start = kernel_x_end;
    phys_addr_t kernel_nx_end = kernel_sec_end;

    map_range(kernel_x_start, kernel_x_end, MT_MEMORY_RWX);
    if (kernel_nx_start != kernel_nx_end)
        map_range(kernel_nx_start, kernel_nx_end, MT_MEMORY_RW);
}

// Switch the fixmap to a second-level page from memblock, keeping the
// device pages the early console mapped.
static void __init early_fixmap_shutdown(void)
{
    unsigned long va = fix_to_virt(__end_of_permanent_fixed_addresses - 1);
    pmdval_t *pmd = pmd_pair(swapper_pg_dir, va);
    // Allocated while the early console still works: a failure here must
    // be able to say so.
    phys_addr_t table = __pa(early_alloc(PAGE_SIZE));

    fixmap_late = true;
    pmd[0] = 0;
    pmd[1] = 0;
    clean_pmd_entry(pmd);
    local_flush_tlb_all();
    pmd[0] = (table + 2048) | PMD_KERNEL_TABLE;
    pmd[1] = (table + 3072) | PMD_KERNEL_TABLE;
    clean_pmd_entry(pmd);

    for (unsigned int i = 0; i < __end_of_permanent_fixed_addresses; i++) {
        pteval_t pte = bm_pte[(fix_to_virt(i) >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)];
        if (!(pte & SWPTE_VALID) || (pte & SWPTE_MT_MASK) != 0x10)
            continue;
        struct map_desc map = {
            .virtual_ = fix_to_virt(i),
            .pfn = pte >> PAGE_SHIFT,
            .length = PAGE_SIZE,
            .type = MT_IO_SHARED,
        };
        create_mapping(&map);
    }
}

static void __init devicemaps_init(const struct machine_desc *mdesc)
{
    struct map_desc map;

    vectors_page = early_alloc(PAGE_SIZE * 2);
    if (early_trap_init)
        early_trap_init(vectors_page);

    clear_pmds(VMALLOC_START, 0xffe00000UL);

    // The device tree stays readable where the boot code put it.
    if (__atags_pointer) {
        map.pfn = (__atags_pointer & SECTION_MASK) >> PAGE_SHIFT;
        map.virtual_ = FDT_FIXED_BASE;
        map.length = FDT_FIXED_SIZE;
        map.type = MT_MEMORY_RO;
        create_mapping(&map);
    }

    map.pfn = __pa(vectors_page) >> PAGE_SHIFT;
    map.virtual_ = VECTORS_HIGH;
    map.length = PAGE_SIZE;
    map.type = MT_HIGH_VECTORS;
    create_mapping(&map);
    if (!vectors_high()) {
        map.virtual_ = 0;
        map.length = PAGE_SIZE * 2;
        map.type = MT_LOW_VECTORS;
        create_mapping(&map);
    }
    // The stubs page: no user access.
    map.pfn += 1;
    map.virtual_ = VECTORS_HIGH + PAGE_SIZE;
    map.length = PAGE_SIZE;
    map.type = MT_LOW_VECTORS;
    create_mapping(&map);

    if (mdesc->map_io)
        mdesc->map_io();
    fill_pmd_gaps();

    local_flush_tlb_all();
    flush_cache_all();
    if (early_abt_enable)
        early_abt_enable();
}

static void __init kmap_init(void)
{
    pkmap_page_table = arm_pte_alloc(pmd_pair(swapper_pg_dir, PKMAP_BASE), PKMAP_BASE, PMD_KERNEL_TABLE,
                                     early_alloc);
    arm_pte_alloc(pmd_pair(swapper_pg_dir, FIXADDR_START), FIXADDR_START, PMD_KERNEL_TABLE, early_alloc);
}

void __init paging_init(const struct machine_desc *mdesc)
{
    pr_debug("physical kernel sections: 0x%08llx-0x%08llx\n", (u64)kernel_sec_start, (u64)kernel_sec_end);

    prepare_page_table();
    map_lowmem();
    memblock_set_current_limit(arm_lowmem_limit);
    pr_debug("lowmem limit is %08llx\n", (u64)arm_lowmem_limit);
    map_kernel();
    if (dma_contiguous_remap)
        dma_contiguous_remap();
    early_fixmap_shutdown();
    devicemaps_init(mdesc);
    kmap_init();

    top_pmd = pmd_off_k(VECTORS_HIGH);

    void *zero_page = early_alloc(PAGE_SIZE);
    bootmem_init();
    empty_zero_page = virt_to_page(zero_page);
    __cpuc_flush_dcache_area(zero_page, PAGE_SIZE);
}
