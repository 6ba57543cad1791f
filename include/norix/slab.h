#pragma once
// Object allocation: kmalloc size classes and named slab caches.
#include <norix/gfp_types.h>
#include <norix/compiler.h>

#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

#define SLAB_HWCACHE_ALIGN   0x00002000u
#define SLAB_CACHE_DMA       0x00004000u
#define SLAB_PANIC           0x00040000u
#define SLAB_TYPESAFE_BY_RCU 0x00080000u
#define SLAB_ACCOUNT         0x04000000u
#define SLAB_RECLAIM_ACCOUNT 0x00020000u

struct kmem_cache;

void *__kmalloc(size_t size, gfp_t flags) __malloc;
void *kmalloc(size_t size, gfp_t flags) __malloc;
void *krealloc(const void *p, size_t new_size, gfp_t flags);
void kfree(const void *p);
void kfree_sensitive(const void *p);
size_t ksize(const void *p);

static inline void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }
static inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes))
        return nullptr;
    return kmalloc(bytes, flags);
}
static inline void *kcalloc(size_t n, size_t size, gfp_t flags) { return kmalloc_array(n, size, flags | __GFP_ZERO); }
void *kmemdup(const void *src, size_t len, gfp_t gfp);
void *kvmalloc(size_t size, gfp_t flags);
static inline void *kvzalloc(size_t size, gfp_t flags) { return kvmalloc(size, flags | __GFP_ZERO); }
void kvfree(const void *addr);

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
                                     slab_flags_t flags, void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *s);
void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags) __malloc;
static inline void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t flags) { return kmem_cache_alloc(s, flags | __GFP_ZERO); }
void kmem_cache_free(struct kmem_cache *s, void *objp);
// Fill p[0..size) with objects: returns size, or 0 (keeping none) on failure.
int kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t size, void **p);
void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p);

#define KMEM_CACHE(type, flags) kmem_cache_create(#type, sizeof(struct type), alignof(struct type), (flags), nullptr)
