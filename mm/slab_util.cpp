// Copies of buffers and strings into kmalloc memory.
#include <norix/slab.h>
#include <norix/string.h>

// Bounds of the kernel's read-only data, from the linker script (absent in
// builds without one, where every string is copied).
extern char __start_rodata[] __attribute__((weak));
extern char __end_rodata[] __attribute__((weak));

namespace {
bool is_kernel_rodata(const void *addr)
{
    return (const char *)addr >= __start_rodata && (const char *)addr < __end_rodata;
}
} // namespace

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
    void *p = __kmalloc_node_track_caller(len, gfp, -1, (unsigned long)__builtin_return_address(0));
    if (p && !ZERO_OR_NULL_PTR(p))
        memcpy(p, src, len);
    return p;
}

char *kstrdup(const char *s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t len = strlen(s) + 1;
    char *buf = static_cast<char *>(__kmalloc_node_track_caller(len, gfp, -1, (unsigned long)__builtin_return_address(0)));
    if (buf)
        memcpy(buf, s, len);
    return buf;
}

const char *kstrdup_const(const char *s, gfp_t gfp)
{
    if (is_kernel_rodata(s))
        return s;
    return kstrdup(s, gfp);
}

void kfree_const(const void *x)
{
    if (!is_kernel_rodata(x))
        kfree(x);
}
