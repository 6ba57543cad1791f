// Mapping physical ranges into the kernel's address space, and the checks
// of the memory device.
#include <norix/early_ioremap.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/memblock.h>
#include <norix/mm.h>
#include <norix/bug.h>
#include <norix/vmalloc.h>
#include <asm/barrier.h>
#include <asm/cacheflush.h>
#include <asm/cachetype.h>
#include <asm/mach/map.h>
#include <asm/io.h>
#include <asm/memblock.h>
#include <asm/pgtable.h>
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

LIST_HEAD(static_vmlist);

// A static mapping of memory type mtype whose physical range holds
// [paddr, paddr + size).
static struct static_vm *find_static_vm_paddr(phys_addr_t paddr, size_t size, unsigned int mtype)
{
    struct static_vm *svm;
    list_for_each_entry(svm, &static_vmlist, list) {
        struct vm_struct *vm = &svm->vm;
        if (!(vm->flags & VM_ARM_STATIC_MAPPING))
            continue;
        if ((vm->flags & VM_ARM_MTYPE_MASK) != VM_ARM_MTYPE(mtype))
            continue;
        // Compared by last byte: a mapping may end at the top of the space.
        if (vm->phys_addr > paddr || paddr + size - 1 > vm->phys_addr + vm->size - 1)
            continue;
        return svm;
    }
    return nullptr;
}

struct static_vm *find_static_vm_vaddr(void *vaddr)
{
    struct static_vm *svm;
    list_for_each_entry(svm, &static_vmlist, list) {
        struct vm_struct *vm = &svm->vm;
        // The list is sorted: nothing further on can hold vaddr.
        if (vm->addr > vaddr)
            break;
        if ((char *)vm->addr + vm->size > (char *)vaddr)
            return svm;
    }
    return nullptr;
}

// The vmalloc core refuses an overlap with the areas it already holds, so
// the list stays sorted and disjoint.
void __init add_static_vm_early(struct static_vm *svm)
{
    vm_area_add_early(&svm->vm);
    struct list_head *pos = &static_vmlist;
    struct static_vm *curr;
    list_for_each_entry(curr, &static_vmlist, list) {
        if (curr->vm.addr > svm->vm.addr) {
            pos = &curr->list;
            break;
        }
    }
    list_add_tail(&svm->list, pos);
}

// Static device mappings of the machine: mapped now, and recorded so that
// vmalloc never hands out their range and ioremap can reuse them.
void __init iotable_init(const struct map_desc *io_desc, int nr)
{
    if (!nr)
        return;
    size_t bytes = sizeof(struct static_vm) * nr;
    auto *svm = static_cast<struct static_vm *>(memblock_alloc(bytes, __alignof__(struct static_vm)));
    if (!svm)
        panic("%s: Failed to allocate %zu bytes align=0x%zx\n", "iotable_init", bytes,
              __alignof__(struct static_vm));

    for (const struct map_desc *md = io_desc; nr; md++, nr--, svm++) {
        create_mapping(md);
        struct vm_struct *vm = &svm->vm;
        vm->addr = (void *)(md->virtual_ & PAGE_MASK);
        vm->size = PAGE_ALIGN(md->length + (md->virtual_ & ~PAGE_MASK));
        vm->phys_addr = (phys_addr_t)md->pfn << PAGE_SHIFT;
        vm->flags = VM_IOREMAP | VM_ARM_STATIC_MAPPING | VM_ARM_MTYPE(md->type);
        vm->caller = (const void *)iotable_init;
        add_static_vm_early(svm);
    }
}

// An address range kept out of vmalloc's reach with nothing mapped there.
void __init vm_reserve_area_early(unsigned long addr, unsigned long size, const void *caller)
{
    constexpr size_t bytes = sizeof(struct static_vm);
    auto *svm = static_cast<struct static_vm *>(memblock_alloc(bytes, __alignof__(struct static_vm)));
    if (!svm)
        panic("%s: Failed to allocate %zu bytes align=0x%zx\n", "vm_reserve_area_early", bytes,
              __alignof__(struct static_vm));
    struct vm_struct *vm = &svm->vm;
    vm->addr = (void *)addr;
    vm->size = size;
    vm->flags = VM_IOREMAP | VM_ARM_EMPTY_MAPPING;
    vm->caller = caller;
    add_static_vm_early(svm);
}

static void __init pmd_empty_section_gap(unsigned long addr)
{
    vm_reserve_area_early(addr, SECTION_SIZE, (const void *)pmd_empty_section_gap);
}

// A static mapping that starts or ends on an odd 1 MiB boundary shares its
// 2 MiB first-level pair with an empty section. vmalloc would put a page
// table into that pair, over the mapping's section entry, so the empty half
// is reserved.
void __init fill_pmd_gaps(void)
{
    unsigned long next = 0;
    struct static_vm *svm;
    list_for_each_entry(svm, &static_vmlist, list) {
        unsigned long addr = (unsigned long)svm->vm.addr;
        if (addr < next)
            continue;
        if ((addr & ~PMD_MASK) == SECTION_SIZE && pmd_none(*pmd_pair(swapper_pg_dir, addr)))
            pmd_empty_section_gap(addr & PMD_MASK);

        addr += svm->vm.size;
        if ((addr & ~PMD_MASK) == SECTION_SIZE && pmd_none(pmd_pair(swapper_pg_dir, addr)[1]))
            pmd_empty_section_gap(addr);

        // A gap reserved just now lies below this.
        next = (addr + PMD_SIZE - 1) & PMD_MASK;
    }
}

void *__arm_ioremap_pfn_caller(unsigned long pfn, unsigned long offset, size_t size, unsigned int mtype,
                                       const void *caller)
{
    // Above 4 GiB only supersection-aligned frames could be reached.
    if (pfn >= 0x100000 && (pfn & 0xfff))
        return nullptr;
    const struct mem_type *type = get_mem_type(mtype);
    if (!type)
        return nullptr;
    size = PAGE_ALIGN(offset + size);
    phys_addr_t paddr = (phys_addr_t)pfn << PAGE_SHIFT;

    // A start-up mapping of the same type may already cover the range.
    if (size && pfn < 0x100000) {
        struct static_vm *svm = find_static_vm_paddr(paddr, size, mtype);
        if (svm)
            return (char *)svm->vm.addr + (paddr - svm->vm.phys_addr) + offset;
    }

    // RAM the kernel maps must not gain a second, conflicting memory type.
    if (WARN_ON(memblock_is_map_memory(paddr) && mtype != MT_MEMORY_RW))
        return nullptr;

    struct vm_struct *area = get_vm_area_caller(size, VM_IOREMAP, caller);
    if (!area)
        return nullptr;
    unsigned long addr = (unsigned long)area->addr;
    area->phys_addr = paddr;

    if (ioremap_page_range(addr, addr + size, paddr, type->prot_pte)) {
        vunmap((void *)addr);
        return nullptr;
    }
    if (cacheid & CACHEID_VIPT_NONALIASING)
        dsb(ishst);
    else
        flush_cache_all();
    return (void *)(offset + (char *)addr);
}

void *__arm_ioremap_caller(phys_addr_t phys_addr, size_t size, unsigned int mtype, const void *caller)
{
    phys_addr_t last_addr = phys_addr + size - 1;
    if (!size || last_addr < phys_addr)
        return nullptr;
    return __arm_ioremap_pfn_caller(phys_addr >> PAGE_SHIFT, phys_addr & ~PAGE_MASK, size, mtype, caller);
}

void *__arm_ioremap_pfn(unsigned long pfn, unsigned long offset, size_t size, unsigned int mtype)
{
    return __arm_ioremap_pfn_caller(pfn, offset, size, mtype, __builtin_return_address(0));
}

void *(*arch_ioremap_caller)(phys_addr_t, size_t, unsigned int, const void *) = __arm_ioremap_caller;

void *ioremap(phys_addr_t res_cookie, size_t size)
{
    return arch_ioremap_caller(res_cookie, size, MT_IO_SHARED, __builtin_return_address(0));
}

void *ioremap_cache(phys_addr_t res_cookie, size_t size)
{
    return arch_ioremap_caller(res_cookie, size, MT_IO_CACHED, __builtin_return_address(0));
}

void *ioremap_wc(phys_addr_t res_cookie, size_t size)
{
    return arch_ioremap_caller(res_cookie, size, MT_IO_WC, __builtin_return_address(0));
}

void *arch_memremap_wb(phys_addr_t phys_addr, size_t size)
{
    return (void *)arch_ioremap_caller(phys_addr, size, MT_MEMORY_RW, __builtin_return_address(0));
}

void *__arm_ioremap_exec(phys_addr_t phys_addr, size_t size, bool cached)
{
    return __arm_ioremap_caller(phys_addr, size, cached ? MT_MEMORY_RWX : MT_MEMORY_RWX_NONCACHED,
                                __builtin_return_address(0));
}

int ioremap_page(unsigned long virt, unsigned long phys, const struct mem_type *mtype)
{
    return ioremap_page_range(virt, virt + PAGE_SIZE, phys, mtype->prot_pte);
}

void iounmap(volatile void *io_addr)
{
    void *addr = (void *)(PAGE_MASK & (unsigned long)io_addr);
    // Static mappings live for ever; ioremap only lent one out.
    if (find_static_vm_vaddr(addr))
        return;
    vunmap(addr);
}
