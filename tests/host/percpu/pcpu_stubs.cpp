// What the chunk code calls in the slab and vmalloc allocators: chunk
// records here are small enough for kmalloc alone.
#include <norix/gfp_types.h>
#include <stddef.h>

bool slab_is_available(void) { return true; }
bool is_vmalloc_addr(const void *x) { return false; }
void *__vmalloc(unsigned long size, gfp_t gfp) { return nullptr; }
void vfree(const void *addr) {}
