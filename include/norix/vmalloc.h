#pragma once
// Virtually contiguous kernel memory (the vmalloc allocator).
#include <norix/types.h>
#include <norix/gfp_types.h>
#include <asm/memory.h>

// The window starts 8 MiB above the end of the linear map.
extern void *high_memory;
#define VMALLOC_OFFSET (8UL << 20)
#define VMALLOC_START (((unsigned long)high_memory + VMALLOC_OFFSET) & ~(VMALLOC_OFFSET - 1))

#define VM_ALLOW_HUGE_VMAP 0x00000400
#define PAGE_KERNEL_PROT 0UL

void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                           gfp_t gfp_mask, unsigned long prot, unsigned long vm_flags, int node, const void *caller);
void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask, int node, const void *caller);
void *__vmalloc(unsigned long size, gfp_t gfp_mask);
void *vmalloc(unsigned long size);
void *vmalloc_huge(unsigned long size, gfp_t gfp_mask);
void vfree(const void *addr);
bool is_vmalloc_addr(const void *x);

void *__vmalloc_array(size_t n, size_t size, gfp_t flags);
void *vmalloc_array(size_t n, size_t size);
void *__vcalloc(size_t n, size_t size, gfp_t flags);
void *vcalloc(size_t n, size_t size);
