// The compression libraries the kernel links carry default allocators that
// call malloc, calloc and free. The kernel always hands them its own
// allocator, so these are never reached; if one ever is, it is a bug in the
// caller, reported once, and the allocation fails cleanly.
#include <norix/kernel.h>

extern "C" void *malloc(size_t size)
{
    WARN_ONCE(1, "library default allocator used for %zu bytes\n", size);
    return nullptr;
}

extern "C" void *calloc(size_t n, size_t size)
{
    WARN_ONCE(1, "library default allocator used for %zu x %zu bytes\n", n, size);
    return nullptr;
}

extern "C" void free(void *ptr)
{
    WARN_ONCE(ptr, "library default allocator asked to free %p\n", ptr);
}
