// Page allocation for the host tests, over the kernel allocator of the
// host layer so that failure injection and leak counts cover it. Weak: a
// test that links the real page allocator uses that one.
#include <norix/slab.h>

__attribute__((weak)) unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
    return reinterpret_cast<unsigned long>(kmalloc(4096UL << order, gfp_mask));
}

__attribute__((weak)) void free_pages(unsigned long addr, unsigned int)
{
    kfree(reinterpret_cast<void *>(addr));
}
