// What socket buffers need of the page and slab allocators beyond the
// fake page allocator: the last put of a page, page fragments carved from
// whole pages, and the general allocator's bucket sizes.
#include <norix/mm.h>
#include <norix/gfp.h>
#include <norix/slab.h>
#include <norix/highmem.h>
#include <norix/log2.h>


void __folio_put(struct folio *folio)
{
    struct page *page = &folio->page;
    __free_pages(page, PageHead(page) ? compound_order(page) : 0);
}

// Every fragment takes one reference on a page of its own size; enough for
// tests, which look at where a head came from, not at packing.
void *page_frag_alloc_align(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask, unsigned int align_mask)
{
    if (fragsz > PAGE_SIZE)
        return nullptr;
    struct page *page = alloc_page(gfp_mask);
    if (!page)
        return nullptr;
    nc->pfmemalloc = false;
    return page_address(page);
}

void page_frag_free(void *addr) { put_page(virt_to_page(addr)); }

size_t kmalloc_size_roundup(size_t size) { return size <= 64 ? 64 : roundup_pow_of_two(size); }

void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller)
{
    return kmalloc(size, flags);
}

void *__kmap_local_page_prot(struct page *page, unsigned long prot) { return page_address(page); }
void kunmap_local_indexed(const void *vaddr) {}
