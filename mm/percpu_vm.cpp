// Chunks made at run time: their address space comes from the area
// allocator, one range per group placed like the first chunk's units, and
// their pages are allocated and mapped only when allocations need them.
#include "percpu_internal.h"

#include <norix/bug.h>
#include <norix/cpumask.h>
#include <norix/errno.h>
#include <norix/gfp.h>
#include <norix/mm.h>
#include <norix/vmalloc.h>
#include <asm/tlbflush.h>

namespace {

// One page pointer per page of every unit, shared by all chunks: filled by
// population, read back by depopulation, both under pcpu_alloc_mutex.
struct page **pcpu_pages;

inline int pcpu_page_idx(unsigned int cpu, int page_idx) { return pcpu_unit_map[cpu] * pcpu_unit_pages + page_idx; }

inline unsigned long pcpu_page_addr(const struct pcpu_chunk *chunk, unsigned int cpu, int page_idx)
{
    return (unsigned long)pcpu_chunk_addr(chunk, cpu, (unsigned long)page_idx << PAGE_SHIFT);
}

struct page **pcpu_get_pages(void)
{
    if (!pcpu_pages) {
        size_t size = pcpu_nr_units * pcpu_unit_pages * sizeof(pcpu_pages[0]);
        pcpu_pages = static_cast<struct page **>(pcpu_mem_zalloc(size, GFP_KERNEL));
    }
    return pcpu_pages;
}

struct page *pcpu_chunk_page(struct pcpu_chunk *chunk, unsigned int cpu, int page_idx)
{
    // The first chunk's pages are not ours to look up or give back.
    WARN_ON(chunk->immutable);
    return vmalloc_to_page((void *)pcpu_page_addr(chunk, cpu, page_idx));
}

void pcpu_set_page_chunk(struct page *page, struct pcpu_chunk *chunk) { page->index = (unsigned long)chunk; }

void pcpu_free_pages(struct page **pages, int page_start, int page_end)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        for (int i = page_start; i < page_end; i++) {
            struct page *page = pages[pcpu_page_idx(cpu, i)];
            if (page)
                __free_page(page);
        }
    }
}

int pcpu_alloc_pages(struct page **pages, int page_start, int page_end, gfp_t gfp)
{
    unsigned int cpu, tcpu;
    int i;

    gfp |= __GFP_HIGHMEM;
    for_each_possible_cpu(cpu) {
        for (i = page_start; i < page_end; i++) {
            struct page **pagep = &pages[pcpu_page_idx(cpu, i)];
            *pagep = alloc_page(gfp);
            if (!*pagep)
                goto err;
        }
    }
    return 0;

err:
    while (--i >= page_start)
        __free_page(pages[pcpu_page_idx(cpu, i)]);
    for_each_possible_cpu(tcpu) {
        if (tcpu == cpu)
            break;
        for (i = page_start; i < page_end; i++)
            __free_page(pages[pcpu_page_idx(tcpu, i)]);
    }
    return -ENOMEM;
}

// The span every unit's pages [page_start, page_end) lie in.
inline unsigned long pcpu_span_start(struct pcpu_chunk *chunk, int page_start)
{
    return pcpu_page_addr(chunk, pcpu_low_unit_cpu, page_start);
}
inline unsigned long pcpu_span_end(struct pcpu_chunk *chunk, int page_end)
{
    return pcpu_page_addr(chunk, pcpu_high_unit_cpu, page_end);
}

int pcpu_map_pages(struct pcpu_chunk *chunk, struct page **pages, int page_start, int page_end)
{
    unsigned int cpu, tcpu;
    int err = 0;

    for_each_possible_cpu(cpu) {
        err = __pcpu_map_pages(pcpu_page_addr(chunk, cpu, page_start), &pages[pcpu_page_idx(cpu, page_start)],
                               page_end - page_start);
        if (err < 0)
            goto err;
        for (int i = page_start; i < page_end; i++)
            pcpu_set_page_chunk(pages[pcpu_page_idx(cpu, i)], chunk);
    }
    return 0;

err:
    // The failing unit may be mapped in part (a page table could not be
    // had half way): its entries go too, or they would outlive the pages.
    for_each_possible_cpu(tcpu) {
        __pcpu_unmap_pages(pcpu_page_addr(chunk, tcpu, page_start), page_end - page_start);
        if (tcpu == cpu)
            break;
    }
    pcpu_post_unmap_tlb_flush(chunk, page_start, page_end);
    return err;
}

void pcpu_unmap_pages(struct pcpu_chunk *chunk, struct page **pages, int page_start, int page_end)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        for (int i = page_start; i < page_end; i++) {
            struct page *page = pcpu_chunk_page(chunk, cpu, i);
            WARN_ON(!page);
            pages[pcpu_page_idx(cpu, i)] = page;
        }
        __pcpu_unmap_pages(pcpu_page_addr(chunk, cpu, page_start), page_end - page_start);
    }
}

} // namespace

void pcpu_post_unmap_tlb_flush(struct pcpu_chunk *chunk, int page_start, int page_end)
{
    flush_tlb_kernel_range(pcpu_span_start(chunk, page_start), pcpu_span_end(chunk, page_end));
}

int pcpu_populate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end, gfp_t gfp)
{
    struct page **pages = pcpu_get_pages();
    if (!pages)
        return -ENOMEM;
    if (pcpu_alloc_pages(pages, page_start, page_end, gfp))
        return -ENOMEM;
    if (pcpu_map_pages(chunk, pages, page_start, page_end)) {
        pcpu_free_pages(pages, page_start, page_end);
        return -ENOMEM;
    }
    pcpu_flush_cache_vmap(pcpu_span_start(chunk, page_start), pcpu_span_end(chunk, page_end));
    return 0;
}

// The caller flushes the TLB (pcpu_post_unmap_tlb_flush) once it has
// depopulated everything it meant to.
void pcpu_depopulate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end)
{
    // Population made the array; it is never freed.
    struct page **pages = pcpu_get_pages();
    BUG_ON(!pages);
    pcpu_flush_cache_vunmap(pcpu_span_start(chunk, page_start), pcpu_span_end(chunk, page_end));
    pcpu_unmap_pages(chunk, pages, page_start, page_end);
    pcpu_free_pages(pages, page_start, page_end);
}

struct pcpu_chunk *pcpu_create_chunk(gfp_t gfp)
{
    struct pcpu_chunk *chunk = pcpu_alloc_chunk(gfp);
    if (!chunk)
        return nullptr;
    struct vm_struct **vms = pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes, pcpu_nr_groups, pcpu_atom_size);
    if (!vms) {
        pcpu_free_chunk(chunk);
        return nullptr;
    }
    chunk->data = vms;
    chunk->base_addr = (char *)vms[0]->addr - pcpu_group_offsets[0];
    return chunk;
}

void pcpu_destroy_chunk(struct pcpu_chunk *chunk)
{
    if (!chunk)
        return;
    if (chunk->data)
        pcpu_free_vm_areas(static_cast<struct vm_struct **>(chunk->data), pcpu_nr_groups);
    pcpu_free_chunk(chunk);
}

struct page *pcpu_addr_to_page(void *addr) { return vmalloc_to_page(addr); }

struct pcpu_chunk *pcpu_get_page_chunk(struct page *page) { return (struct pcpu_chunk *)page->index; }
