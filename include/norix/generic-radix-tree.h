#pragma once
// Generic radix tree: a sparse, growable array of fixed-size objects made
// of whole pages, allocated lazily and zeroed. Element addresses stay valid
// for the life of the tree; lookups and allocations need no lock (growth
// and node insertion use compare-and-exchange).
#include <norix/types.h>
#include <norix/compiler.h>
#include <norix/kernel.h>
#include <norix/gfp_types.h>

#define GENRADIX_PAGE_SIZE 4096UL

struct genradix_root;

struct __genradix {
    struct genradix_root *root;
};

struct genradix_iter {
    size_t offset;
    size_t pos;
};

#define __GENRADIX_INITIALIZER { nullptr }

void *__genradix_ptr(struct __genradix *radix, size_t offset);
void *__genradix_ptr_alloc(struct __genradix *radix, size_t offset, gfp_t gfp_mask);
void *__genradix_iter_peek(struct genradix_iter *iter, struct __genradix *radix, size_t objs_per_page);
int __genradix_prealloc(struct __genradix *radix, size_t size, gfp_t gfp_mask);
void __genradix_free(struct __genradix *radix);

// --- Typed front end ---------------------------------------------------------------

template <typename T>
struct genradix {
    static_assert(sizeof(T) <= GENRADIX_PAGE_SIZE, "genradix elements fit in a page");
    struct __genradix tree;
    using type = T;
};

#define GENRADIX(_type) struct genradix<_type>
#define DEFINE_GENRADIX(_name, _type) GENRADIX(_type) _name = {__GENRADIX_INITIALIZER}
#define genradix_init(_radix) ((void)((_radix)->tree.root = nullptr))
#define genradix_free(_radix) __genradix_free(&(_radix)->tree)

template <typename T>
constexpr size_t __genradix_objs_per_page() { return GENRADIX_PAGE_SIZE / sizeof(T); }

// Elements never straddle a page: the leftover bytes at a page's end stay unused.
template <typename T>
constexpr size_t __genradix_idx_to_offset(size_t idx)
{
    return (idx / __genradix_objs_per_page<T>()) * GENRADIX_PAGE_SIZE +
           (idx % __genradix_objs_per_page<T>()) * sizeof(T);
}

template <typename T>
static inline T *genradix_ptr(struct genradix<T> *radix, size_t idx)
{
    return static_cast<T *>(__genradix_ptr(&radix->tree, __genradix_idx_to_offset<T>(idx)));
}

template <typename T>
static inline T *genradix_ptr_alloc(struct genradix<T> *radix, size_t idx, gfp_t gfp)
{
    return static_cast<T *>(__genradix_ptr_alloc(&radix->tree, __genradix_idx_to_offset<T>(idx), gfp));
}

template <typename T>
static inline int genradix_prealloc(struct genradix<T> *radix, size_t nr, gfp_t gfp)
{
    return __genradix_prealloc(&radix->tree, __genradix_idx_to_offset<T>(nr), gfp);
}

template <typename T>
static inline struct genradix_iter genradix_iter_init(struct genradix<T> *, size_t start)
{
    return {__genradix_idx_to_offset<T>(start), start};
}

template <typename T>
static inline T *genradix_iter_peek(struct genradix_iter *iter, struct genradix<T> *radix)
{
    return static_cast<T *>(__genradix_iter_peek(iter, &radix->tree, __genradix_objs_per_page<T>()));
}

template <typename T>
static inline void genradix_iter_advance(struct genradix_iter *iter, struct genradix<T> *)
{
    if (iter->offset + sizeof(T) < iter->offset) {
        iter->offset = SIZE_MAX_NORIX;
        iter->pos = SIZE_MAX_NORIX;
        return;
    }
    iter->offset += sizeof(T);
    if (iter->offset % GENRADIX_PAGE_SIZE + sizeof(T) > GENRADIX_PAGE_SIZE)
        iter->offset = (iter->offset + GENRADIX_PAGE_SIZE - 1) & ~(GENRADIX_PAGE_SIZE - 1);
    iter->pos++;
}

#define genradix_for_each_from(_radix, _iter, _p, _start)                        \
    for (_iter = genradix_iter_init(_radix, _start);                             \
         (_p = genradix_iter_peek(&_iter, _radix)) != nullptr;                   \
         genradix_iter_advance(&_iter, _radix))
#define genradix_for_each(_radix, _iter, _p) genradix_for_each_from(_radix, _iter, _p, 0)
