// Kernel mappings of contiguous DMA pages with a protection of their own
// (uncached for coherent buffers of devices that do not snoop).
#include <norix/dma-direct.h>
#include <norix/slab.h>
#include <norix/vmalloc.h>
#include <norix/mm.h>
#include <norix/bug.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>

pgprot_t dma_kernel_pgprot(void) { return pgprot_kernel | SWPTE_XN; }

void *dma_common_contiguous_remap(struct page *page, size_t size, pgprot_t prot, const void *caller)
{
    unsigned int count = PAGE_ALIGN(size) >> PAGE_SHIFT;
    auto **pages = static_cast<struct page **>(kmalloc_array(count, sizeof(struct page *), GFP_KERNEL));
    if (!pages)
        return nullptr;
    for (unsigned int i = 0; i < count; i++)
        pages[i] = page + i;
    void *vaddr = vmap(pages, count, VM_DMA_COHERENT, prot);
    kfree(pages);
    return vaddr;
}

void dma_common_free_remap(void *cpu_addr, size_t size)
{
    struct vm_struct *area = find_vm_area(cpu_addr);
    if (!area || !(area->flags & VM_DMA_COHERENT)) {
        WARN(1, "trying to free invalid coherent area: %p\n", cpu_addr);
        return;
    }
    vunmap(cpu_addr);
}
