// Host kmalloc and slab caches over malloc, with failure injection. Each
// block carries a header with its size, so ksize and krealloc work and a
// double or foreign free is caught by the address sanitizer.
#include <norix/slab.h>
#include <norix/sprintf.h>
#include <host/layer.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
constexpr size_t header_size = 16;

long fail_countdown = -1;
bool fail_all;
long live;

bool should_fail()
{
    if (__atomic_load_n(&fail_all, __ATOMIC_RELAXED))
        return true;
    long n = __atomic_load_n(&fail_countdown, __ATOMIC_RELAXED);
    while (n >= 0) {
        if (__atomic_compare_exchange_n(&fail_countdown, &n, n - 1, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            return n == 0;
    }
    return false;
}

void *block_alloc(size_t size, size_t align, gfp_t flags)
{
    if (should_fail())
        return nullptr;
    if (align < header_size)
        align = header_size;
    size_t total = align + ((size + align - 1) & ~(align - 1));
    char *base = static_cast<char *>(std::aligned_alloc(align, total));
    if (!base)
        return nullptr;
    char *p = base + align;
    reinterpret_cast<size_t *>(p - header_size)[0] = size;
    reinterpret_cast<size_t *>(p - header_size)[1] = align;
    if (flags & __GFP_ZERO)
        std::memset(p, 0, size);
    __atomic_fetch_add(&live, 1, __ATOMIC_RELAXED);
    return p;
}

void block_free(const void *p)
{
    const char *c = static_cast<const char *>(p);
    size_t align = reinterpret_cast<const size_t *>(c - header_size)[1];
    __atomic_fetch_sub(&live, 1, __ATOMIC_RELAXED);
    std::free(const_cast<char *>(c - align));
}
} // namespace

struct kmem_cache {
    const char *name;
    unsigned int size;
    unsigned int align;
    void (*ctor)(void *);
};

// For the layer's other allocators (per-CPU memory): the same failure
// injection and live count as kmalloc.
bool host_alloc_should_fail() { return should_fail(); }
void host_count_live(long delta) { __atomic_fetch_add(&live, delta, __ATOMIC_RELAXED); }

void host_fail_alloc_after(long n) { __atomic_store_n(&fail_countdown, n, __ATOMIC_RELAXED); }
void host_fail_all_allocs(bool on) { __atomic_store_n(&fail_all, on, __ATOMIC_RELAXED); }
long host_live_allocs() { return __atomic_load_n(&live, __ATOMIC_RELAXED); }

__attribute__((weak)) void *__kmalloc(size_t size, gfp_t flags) { return kmalloc(size, flags); }

__attribute__((weak)) void *kmalloc(size_t size, gfp_t flags)
{
    if (!size)
        return ZERO_SIZE_PTR;
    return block_alloc(size, 16, flags);
}

__attribute__((weak)) void kfree(const void *p)
{
    if (ZERO_OR_NULL_PTR(p))
        return;
    block_free(p);
}

__attribute__((weak)) void kfree_sensitive(const void *p)
{
    if (ZERO_OR_NULL_PTR(p))
        return;
    std::memset(const_cast<void *>(p), 0, ksize(p));
    kfree(p);
}

__attribute__((weak)) size_t ksize(const void *p)
{
    if (ZERO_OR_NULL_PTR(p))
        return 0;
    return reinterpret_cast<const size_t *>(static_cast<const char *>(p) - header_size)[0];
}

__attribute__((weak)) void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
    if (!new_size) {
        kfree(p);
        return ZERO_SIZE_PTR;
    }
    size_t old = ksize(p);
    if (old >= new_size)
        return const_cast<void *>(p);
    void *n = kmalloc(new_size, flags & ~__GFP_ZERO);
    if (!n)
        return nullptr;
    if (old)
        std::memcpy(n, p, old);
    if (flags & __GFP_ZERO)
        std::memset(static_cast<char *>(n) + old, 0, new_size - old);
    kfree(p);
    return n;
}

__attribute__((weak)) void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
    void *p = kmalloc(len, gfp);
    if (p && len)
        std::memcpy(p, src, len);
    return p;
}

__attribute__((weak)) void *kvmalloc(size_t size, gfp_t flags) { return kmalloc(size, flags); }
__attribute__((weak)) void kvfree(const void *addr) { kfree(addr); }
// Cache-line aligned, as the kernel's is for the arrays of cache-line
// aligned structures callers put there.
__attribute__((weak)) void *kvmalloc_node(size_t size, gfp_t flags, int node)
{
    if (!size)
        return ZERO_SIZE_PTR;
    return block_alloc(size, 64, flags);
}

// Virtually contiguous memory is ordinary heap memory here; zeroed as the
// kernel's is.
__attribute__((weak)) void *vzalloc_node(unsigned long size, int node)
{
    return block_alloc(size, 16, __GFP_ZERO);
}
__attribute__((weak)) void vfree(const void *addr)
{
    if (addr)
        block_free(addr);
}
// No string lies in the kernel's read-only data on the host.
__attribute__((weak)) void kfree_const(const void *x) { kfree(x); }
__attribute__((weak)) char *kstrdup(const char *s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t len = std::strlen(s) + 1;
    char *p = static_cast<char *>(kmalloc(len, gfp));
    if (p)
        std::memcpy(p, s, len);
    return p;
}
__attribute__((weak)) const char *kstrdup_const(const char *s, gfp_t gfp) { return kstrdup(s, gfp); }

__attribute__((weak)) struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
                                                           slab_flags_t flags, void (*ctor)(void *))
{
    // As the kernel's: cache-line alignment for the objects that ask for it.
    if ((flags & SLAB_HWCACHE_ALIGN) && align < 64)
        align = 64;
    auto *s = new (std::nothrow) kmem_cache{name, size, align ? align : 8, ctor};
    return s;
}

__attribute__((weak)) struct kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size,
                                                                    unsigned int align, slab_flags_t flags,
                                                                    unsigned int useroffset, unsigned int usersize,
                                                                    void (*ctor)(void *))
{
    return kmem_cache_create(name, size, align, flags, ctor);
}

__attribute__((weak)) void kmem_cache_destroy(struct kmem_cache *s) { delete s; }

__attribute__((weak)) void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags)
{
    void *p = block_alloc(s->size, s->align, flags);
    if (p && s->ctor)
        s->ctor(p);
    return p;
}

__attribute__((weak)) void kmem_cache_free(struct kmem_cache *s, void *objp)
{
    if (objp)
        block_free(objp);
}

__attribute__((weak)) void *kmem_cache_alloc_node(struct kmem_cache *s, gfp_t flags, int node)
{
    return kmem_cache_alloc(s, flags);
}

__attribute__((weak)) void *kmalloc_node(size_t size, gfp_t flags, int node) { return kmalloc(size, flags); }

// Formatted allocation over the host's formatter (the kernel's own %p
// extensions are not available here).
__attribute__((weak)) char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    char *p = static_cast<char *>(kmalloc(n + 1, gfp));
    if (!p)
        return nullptr;
    va_start(ap, fmt);
    std::vsnprintf(p, n + 1, fmt, ap);
    va_end(ap);
    return p;
}

__attribute__((weak)) char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
    va_list aq;
    va_copy(aq, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, aq);
    va_end(aq);
    char *p = static_cast<char *>(kmalloc(n + 1, gfp));
    if (p)
        std::vsnprintf(p, n + 1, fmt, ap);
    return p;
}

__attribute__((weak)) const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap)
{
    return kvasprintf(gfp, fmt, ap);
}

__attribute__((weak)) int kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t size, void **p)
{
    for (size_t i = 0; i < size; i++) {
        p[i] = kmem_cache_alloc(s, flags);
        if (!p[i]) {
            while (i--)
                kmem_cache_free(s, p[i]);
            return 0;
        }
    }
    return static_cast<int>(size);
}

__attribute__((weak)) void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p)
{
    for (size_t i = 0; i < size; i++)
        kmem_cache_free(s, p[i]);
}

// Start-up steps of the memory core that a test may not link: the host
// allocators above need no bootstrap.
__attribute__((weak)) void kmem_cache_init(void) {}
__attribute__((weak)) int mm_selftest(void) { return 0; }
__attribute__((weak)) void vmalloc_init(void) {}
__attribute__((weak)) void pgtable_cache_init(void) {}

// Host allocations work from the start; tests of start-up paths override it.
__attribute__((weak)) bool slab_is_available(void) { return true; }
