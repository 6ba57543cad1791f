#pragma once
// Object allocation: kmalloc size classes and named slab caches.
#include <norix/gfp_types.h>
#include <norix/compiler.h>

#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

// Cache flags (slab_flags_t).
#define SLAB_CONSISTENCY_CHECKS 0x00000100u
#define SLAB_RED_ZONE        0x00000400u
#define SLAB_POISON          0x00000800u
#define SLAB_KMALLOC         0x00001000u
#define SLAB_HWCACHE_ALIGN   0x00002000u
#define SLAB_CACHE_DMA       0x00004000u
#define SLAB_CACHE_DMA32     0x00008000u
#define SLAB_STORE_USER      0x00010000u
#define SLAB_RECLAIM_ACCOUNT 0x00020000u
#define SLAB_PANIC           0x00040000u
#define SLAB_TYPESAFE_BY_RCU 0x00080000u
#define SLAB_MEM_SPREAD      0x00100000u
#define SLAB_TRACE           0x00200000u
#define SLAB_NOLEAKTRACE     0x00800000u
#define SLAB_NO_MERGE        0x01000000u
#define SLAB_ACCOUNT         0x04000000u
#define SLAB_NO_USER_FLAGS   0x10000000u
#define __OBJECT_POISON      0x80000000u

struct kmem_cache;
struct list_lru;

// kmalloc size classes: 64 .. 8192 bytes, one cache per class and kind.
enum kmalloc_cache_type {
    KMALLOC_NORMAL = 0,
    KMALLOC_DMA = KMALLOC_NORMAL,
    KMALLOC_RECLAIM = 1,
    KMALLOC_CGROUP = 2,
    NR_KMALLOC_TYPES
};
#define KMALLOC_SHIFT_LOW 6
#define KMALLOC_SHIFT_HIGH 13
#define KMALLOC_MIN_SIZE (1u << KMALLOC_SHIFT_LOW)
#define KMALLOC_MAX_CACHE_SIZE (1u << KMALLOC_SHIFT_HIGH)
#define KMALLOC_MAX_SIZE (1ul << 24)
extern struct kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];

struct kmalloc_info_struct {
    const char *name[NR_KMALLOC_TYPES];
    unsigned int size;
};
extern const struct kmalloc_info_struct kmalloc_info[];

void *__kmalloc(size_t size, gfp_t flags) __malloc;
void *__kmalloc_node(size_t size, gfp_t flags, int node) __malloc;
void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller) __malloc;
void *kmalloc(size_t size, gfp_t flags) __malloc;
void *kmalloc_node(size_t size, gfp_t flags, int node) __malloc;
void *kmalloc_trace(struct kmem_cache *s, gfp_t flags, size_t size) __malloc;
void *kmalloc_node_trace(struct kmem_cache *s, gfp_t flags, int node, size_t size) __malloc;
void *kmalloc_large(size_t size, gfp_t flags) __malloc;
void *kmalloc_large_node(size_t size, gfp_t flags, int node) __malloc;
struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags);
void *krealloc(const void *p, size_t new_size, gfp_t flags);
void kfree(const void *p);
void kfree_sensitive(const void *p);
size_t ksize(const void *p);
size_t __ksize(const void *p);
size_t kmalloc_size_roundup(size_t size);
bool kmem_dump_obj(void *object);
void dump_unreclaimable_slab(void);
#define kmalloc_track_caller(size, flags) \
    __kmalloc_node_track_caller(size, flags, -1, (unsigned long)__builtin_return_address(0))

static inline void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }
static inline void *kzalloc_node(size_t size, gfp_t flags, int node) { return kmalloc_node(size, flags | __GFP_ZERO, node); }
static inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes))
        return nullptr;
    return kmalloc(bytes, flags);
}
static inline void *kcalloc(size_t n, size_t size, gfp_t flags) { return kmalloc_array(n, size, flags | __GFP_ZERO); }
static inline void *krealloc_array(void *p, size_t n, size_t size, gfp_t flags)
{
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes))
        return nullptr;
    return krealloc(p, bytes, flags);
}
void *kmemdup(const void *src, size_t len, gfp_t gfp);
void *kvmalloc(size_t size, gfp_t flags);
void *kvmalloc_node(size_t size, gfp_t flags, int node);
static inline void *kvzalloc(size_t size, gfp_t flags) { return kvmalloc(size, flags | __GFP_ZERO); }
void kvfree(const void *addr);

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
                                     slab_flags_t flags, void (*ctor)(void *));
struct kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
                                              slab_flags_t flags, unsigned int useroffset, unsigned int usersize,
                                              void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *s);
int kmem_cache_shrink(struct kmem_cache *s);
unsigned int kmem_cache_size(struct kmem_cache *s);
void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags) __malloc;
void *kmem_cache_alloc_lru(struct kmem_cache *s, struct list_lru *lru, gfp_t flags) __malloc;
void *kmem_cache_alloc_node(struct kmem_cache *s, gfp_t flags, int node) __malloc;
static inline void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t flags) { return kmem_cache_alloc(s, flags | __GFP_ZERO); }
void kmem_cache_free(struct kmem_cache *s, void *objp);
// Fill p[0..size) with objects: returns size, or 0 (keeping none) on failure.
int kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t size, void **p);
void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p);
int should_failslab(struct kmem_cache *s, gfp_t gfpflags);

// Start-up: after the page allocator has its memory, before any other cache.
void kmem_cache_init(void);
void kmem_cache_init_late(void);
bool slab_is_available(void);

#define KMEM_CACHE(type, flags) kmem_cache_create(#type, sizeof(struct type), alignof(struct type), (flags), nullptr)
