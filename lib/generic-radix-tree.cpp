// Generic radix tree over whole pages. The root word carries the tree's
// depth in its low bits; the root and every child slot change only by
// compare-and-exchange with release ordering, so a page is zeroed before
// anyone can reach it and racing allocators reuse the winner's page.
#include <norix/generic-radix-tree.h>
#include <norix/errno.h>
#include <norix/log2.h>
#if __has_include(<norix/gfp.h>)
#include <norix/gfp.h>
#else
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
#endif

#define GENRADIX_ARY (GENRADIX_PAGE_SIZE / sizeof(struct genradix_node *))
#define GENRADIX_ARY_SHIFT ilog2(GENRADIX_ARY)
#define GENRADIX_PAGE_SHIFT 12
#define GENRADIX_DEPTH_MASK 3UL

struct genradix_node {
    union {
        struct genradix_node *children[GENRADIX_ARY];
        u8 data[GENRADIX_PAGE_SIZE];
    };
};

static inline unsigned int genradix_depth_shift(unsigned int depth)
{
    return GENRADIX_PAGE_SHIFT + GENRADIX_ARY_SHIFT * depth;
}

// Whether a tree of this depth reaches offset; the deepest tree may cover
// the whole address space, where the size itself does not fit a word.
static inline bool genradix_covers(unsigned int depth, size_t offset)
{
    unsigned int shift = genradix_depth_shift(depth);
    return shift >= BITS_PER_LONG || (offset >> shift) == 0;
}

static inline size_t genradix_depth_size(unsigned int depth) { return (size_t)1 << genradix_depth_shift(depth); }

static inline unsigned int genradix_root_to_depth(struct genradix_root *r)
{
    return (unsigned long)r & GENRADIX_DEPTH_MASK;
}
static inline struct genradix_node *genradix_root_to_node(struct genradix_root *r)
{
    return (struct genradix_node *)((unsigned long)r & ~GENRADIX_DEPTH_MASK);
}

static struct genradix_node *genradix_alloc_node(gfp_t gfp_mask)
{
    return (struct genradix_node *)__get_free_pages(gfp_mask | __GFP_ZERO, 0);
}
static void genradix_free_node(struct genradix_node *node) { free_pages((unsigned long)node, 0); }

void *__genradix_ptr(struct __genradix *radix, size_t offset)
{
    struct genradix_root *r = __atomic_load_n(&radix->root, __ATOMIC_ACQUIRE);
    struct genradix_node *n = genradix_root_to_node(r);
    unsigned int level = genradix_root_to_depth(r);

    if (!n || !genradix_covers(level, offset))
        return nullptr;
    while (level) {
        level--;
        n = __atomic_load_n(&n->children[offset >> genradix_depth_shift(level)], __ATOMIC_ACQUIRE);
        offset &= genradix_depth_size(level) - 1;
        if (!n)
            return nullptr;
    }
    return &n->data[offset];
}

void *__genradix_ptr_alloc(struct __genradix *radix, size_t offset, gfp_t gfp_mask)
{
    struct genradix_root *v = __atomic_load_n(&radix->root, __ATOMIC_ACQUIRE);
    struct genradix_node *n, *new_node = nullptr;
    unsigned int level;

    if (!genradix_covers(GENRADIX_DEPTH_MASK, offset))
        return nullptr;

    // Grow until the root covers the offset.
    for (;;) {
        n = genradix_root_to_node(v);
        level = genradix_root_to_depth(v);
        if (n && genradix_covers(level, offset))
            break;
        if (!new_node) {
            new_node = genradix_alloc_node(gfp_mask);
            if (!new_node)
                return nullptr;
        }
        new_node->children[0] = n;
        auto *new_root = (struct genradix_root *)((unsigned long)new_node | (n ? level + 1 : 0));
        if (__atomic_compare_exchange_n(&radix->root, &v, new_root, false, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE)) {
            v = new_root;
            new_node = nullptr;
        } else {
            // Someone else grew it; look again at what they installed.
            new_node->children[0] = nullptr;
        }
    }

    while (level--) {
        struct genradix_node **p = &n->children[offset >> genradix_depth_shift(level)];
        offset &= genradix_depth_size(level) - 1;

        n = __atomic_load_n(p, __ATOMIC_ACQUIRE);
        if (!n) {
            if (!new_node) {
                new_node = genradix_alloc_node(gfp_mask);
                if (!new_node)
                    return nullptr;
            }
            struct genradix_node *expected = nullptr;
            if (__atomic_compare_exchange_n(p, &expected, new_node, false, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE)) {
                n = new_node;
                new_node = nullptr;
            } else {
                n = expected;
            }
        }
    }

    if (new_node)
        genradix_free_node(new_node);
    return &n->data[offset];
}

void *__genradix_iter_peek(struct genradix_iter *iter, struct __genradix *radix, size_t objs_per_page)
{
    if (iter->offset == SIZE_MAX_NORIX)
        return nullptr;

restart:
    struct genradix_root *r = __atomic_load_n(&radix->root, __ATOMIC_ACQUIRE);
    if (!r)
        return nullptr;
    struct genradix_node *n = genradix_root_to_node(r);
    unsigned int level = genradix_root_to_depth(r);
    if (!genradix_covers(level, iter->offset))
        return nullptr;

    while (level) {
        level--;
        size_t i = (iter->offset >> genradix_depth_shift(level)) & (GENRADIX_ARY - 1);
        while (!__atomic_load_n(&n->children[i], __ATOMIC_ACQUIRE)) {
            size_t span = genradix_depth_size(level);
            if (iter->offset + span < iter->offset) {
                iter->offset = SIZE_MAX_NORIX;
                iter->pos = SIZE_MAX_NORIX;
                return nullptr;
            }
            i++;
            iter->offset = (iter->offset + span) & ~(span - 1);
            iter->pos = (iter->offset >> GENRADIX_PAGE_SHIFT) * objs_per_page;
            if (i == GENRADIX_ARY)
                goto restart;
        }
        n = __atomic_load_n(&n->children[i], __ATOMIC_ACQUIRE);
    }
    return &n->data[iter->offset & (GENRADIX_PAGE_SIZE - 1)];
}

int __genradix_prealloc(struct __genradix *radix, size_t size, gfp_t gfp_mask)
{
    for (size_t offset = 0; offset < size; offset += GENRADIX_PAGE_SIZE) {
        if (!__genradix_ptr_alloc(radix, offset, gfp_mask))
            return -ENOMEM;
        if (offset + GENRADIX_PAGE_SIZE < offset)
            break;
    }
    return 0;
}

static void genradix_free_recurse(struct genradix_node *n, unsigned int level)
{
    if (level) {
        for (size_t i = 0; i < GENRADIX_ARY; i++)
            if (n->children[i])
                genradix_free_recurse(n->children[i], level - 1);
    }
    genradix_free_node(n);
}

void __genradix_free(struct __genradix *radix)
{
    struct genradix_root *r = __atomic_exchange_n(&radix->root, nullptr, __ATOMIC_ACQ_REL);
    if (r)
        genradix_free_recurse(genradix_root_to_node(r), genradix_root_to_depth(r));
}
