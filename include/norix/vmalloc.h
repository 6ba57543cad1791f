#pragma once
// Kernel virtual areas: the area allocator, vm areas and vmalloc.
#include <norix/types.h>
#include <norix/list.h>
#include <norix/gfp_types.h>
#include <norix/rbtree_types.h>
#include <asm/memory.h>

struct page;
struct vm_struct;

// vm_struct flags.
#define VM_IOREMAP 0x00000001
#define VM_ALLOC 0x00000002
#define VM_MAP 0x00000004
#define VM_USERMAP 0x00000008
#define VM_DMA_COHERENT 0x00000010
#define VM_UNINITIALIZED 0x00000020
#define VM_NO_GUARD 0x00000040
#define VM_FLUSH_RESET_PERMS 0x00000100
#define VM_MAP_PUT_PAGES 0x00000200
#define VM_ALLOW_HUGE_VMAP 0x00000400

// vmap_area flags of the small-mapping ranges.
#define VMAP_RAM 0x1
#define VMAP_BLOCK 0x2

// The window starts 8 MiB above the end of the linear map and ends at
// VMALLOC_END.
extern void *high_memory;
#define VMALLOC_OFFSET (8UL << 20)
#define VMALLOC_START (((unsigned long)high_memory + VMALLOC_OFFSET) & ~(VMALLOC_OFFSET - 1))
#ifndef MODULES_VADDR
#define MODULES_VADDR 0xbf000000UL
#define MODULES_END 0xbfe00000UL
#endif
// The kernel's default protection for vmalloc mappings.
#define PAGE_KERNEL_PROT 0UL

struct vm_struct {
    struct vm_struct *next;
    void *addr;
    unsigned long size;
    unsigned long flags;
    struct page **pages;
    unsigned int nr_pages;
    phys_addr_t phys_addr;
    const void *caller;
};

struct vmap_area {
    unsigned long va_start;
    unsigned long va_end;
    // Link in whichever tree holds the range; points at itself when the
    // record is in none.
    struct rb_node rb_node;
    // Address-ordered link of the same set; empty when the record is in none.
    struct list_head list;
    union {
        // In the free tree: the largest range size in this node's subtree.
        unsigned long subtree_max_size;
        struct vm_struct *vm;
    };
    unsigned long flags;
};

// The area allocator.
struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
                                  int node, gfp_t gfp_mask, unsigned long va_flags);
void free_vmap_area(struct vmap_area *va);
void free_vmap_area_noflush(struct vmap_area *va);
struct vmap_area *find_vmap_area(unsigned long addr);
struct vmap_area *find_unlink_vmap_area(unsigned long addr);
bool __purge_vmap_area_lazy(unsigned long start, unsigned long end);
void reclaim_and_purge_vmap_areas(void);
void vmap_init_free_space(void);
unsigned long lazy_max_pages(void);
struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms, size_t align);
void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms);

// vm areas.
static inline size_t get_vm_area_size(const struct vm_struct *area)
{
    return (area->flags & VM_NO_GUARD) ? area->size : area->size - 4096;
}
struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
                                       unsigned long end, const void *caller);
struct vm_struct *get_vm_area(unsigned long size, unsigned long flags);
struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
struct vm_struct *find_vm_area(const void *addr);
struct vm_struct *remove_vm_area(const void *addr);
void free_vm_area(struct vm_struct *area);
void vm_area_add_early(struct vm_struct *vm);
void vm_area_register_early(struct vm_struct *vm, size_t align);
void vmalloc_init(void);
bool is_vmalloc_addr(const void *x);
bool is_vmalloc_or_module_addr(const void *x);
extern bool vmap_initialized;
extern struct vm_struct *vmlist;

// vmalloc.
void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                           gfp_t gfp_mask, unsigned long prot, unsigned long vm_flags, int node, const void *caller);
void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask, int node, const void *caller);
void *__vmalloc(unsigned long size, gfp_t gfp_mask);
void *vmalloc(unsigned long size);
void *vmalloc_huge(unsigned long size, gfp_t gfp_mask);
void *vzalloc(unsigned long size);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *vmalloc_user(unsigned long size);
void *vmalloc_32(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void vfree(const void *addr);
void vfree_atomic(const void *addr);
unsigned long vmalloc_nr_pages(void);

// Mapping into vm areas through the kernel page table; prot is a software
// page-table entry's attribute bits.
void *vmap(struct page **pages, unsigned int count, unsigned long flags, u32 prot);
void vunmap(const void *addr);
int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, u32 prot);
int vmap_pages_range_noflush(unsigned long addr, unsigned long end, u32 prot, struct page **pages,
                             unsigned int page_shift);
int __vmap_pages_range_noflush(unsigned long addr, unsigned long end, u32 prot, struct page **pages,
                               unsigned int page_shift);
void vunmap_range_noflush(unsigned long start, unsigned long end);
void vunmap_range(unsigned long addr, unsigned long end);
struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);

// Short-lived mappings of page arrays: up to 32 pages come from per-CPU
// blocks, larger ones straight from the area allocator.
void *vm_map_ram(struct page **pages, unsigned int count, int node);
void vm_unmap_ram(const void *mem, unsigned int count);
// Flushes every stale translation released mappings may have left.
void vm_unmap_aliases(void);
void _vm_unmap_aliases(unsigned long start, unsigned long end, int flush);

void *__vmalloc_array(size_t n, size_t size, gfp_t flags);
void *vmalloc_array(size_t n, size_t size);
void *__vcalloc(size_t n, size_t size, gfp_t flags);
void *vcalloc(size_t n, size_t size);
