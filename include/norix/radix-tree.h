#pragma once
// The radix tree: the older interface over the XArray's nodes. The caller
// serialises modifications; lookups may run under the RCU read lock.
// Insertions that must not fail under a spinlock preload nodes per CPU.
#include <norix/xarray.h>
#include <norix/preempt.h>

#define radix_tree_root xarray
#define radix_tree_node xa_node

#define RADIX_TREE_MAP_SHIFT XA_CHUNK_SHIFT
#define RADIX_TREE_MAP_SIZE XA_CHUNK_SIZE
#define RADIX_TREE_MAP_MASK XA_CHUNK_MASK
#define RADIX_TREE_MAX_TAGS XA_MAX_MARKS
#define RADIX_TREE_TAG_LONGS XA_MARK_LONGS
#define RADIX_TREE_INDEX_BITS (8 * sizeof(unsigned long))
#define RADIX_TREE_MAX_PATH DIV_ROUND_UP(RADIX_TREE_INDEX_BITS, RADIX_TREE_MAP_SHIFT)
// Twice the longest path, less the top node two insertions share.
#define RADIX_TREE_PRELOAD_SIZE (RADIX_TREE_MAX_PATH * 2 - 1)

#define RADIX_TREE_ENTRY_MASK 3UL
#define RADIX_TREE_INTERNAL_NODE 2UL
#define RADIX_TREE_RETRY XA_RETRY_ENTRY

// The IDR keeps its root flag in the bit the XArray uses for track-free.
#define ROOT_IS_IDR ((gfp_t)4)
#define ROOT_TAG_SHIFT XA_FLAGS_MARK_SHIFT

#define RADIX_TREE_INIT(name, mask) XARRAY_INIT(name, mask)
#define RADIX_TREE(name, mask) struct radix_tree_root name = RADIX_TREE_INIT(name, mask)
#define INIT_RADIX_TREE(root, mask) xa_init_flags(root, mask)

static inline bool radix_tree_is_internal_node(void *ptr)
{
    return ((unsigned long)ptr & RADIX_TREE_ENTRY_MASK) == RADIX_TREE_INTERNAL_NODE;
}
static inline bool radix_tree_empty(const struct radix_tree_root *root) { return root->xa_head == nullptr; }
static inline int radix_tree_exception(void *arg) { return unlikely((unsigned long)arg & RADIX_TREE_ENTRY_MASK); }
static inline int radix_tree_deref_retry(void *arg) { return unlikely(arg == RADIX_TREE_RETRY); }
static inline void *radix_tree_deref_slot(void __rcu **slot) { return rcu_dereference_raw(*slot); }
static inline void *radix_tree_deref_slot_protected(void __rcu **slot, spinlock_t *) { return *slot; }

// Per-CPU node reserve, touched only with preemption disabled.
struct radix_tree_preload {
    unsigned int nr;
    struct xa_node *nodes;
};

struct radix_tree_iter {
    unsigned long index;
    unsigned long next_index;
    unsigned long tags;
    struct xa_node *node;
};

#define RADIX_TREE_ITER_TAG_MASK 0x0FU
#define RADIX_TREE_ITER_TAGGED 0x10U
#define RADIX_TREE_ITER_CONTIG 0x20U

int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item);
void *__radix_tree_lookup(const struct radix_tree_root *root, unsigned long index, struct xa_node **nodep,
                          void __rcu ***slotp);
void *radix_tree_lookup(const struct radix_tree_root *root, unsigned long index);
void __rcu **radix_tree_lookup_slot(const struct radix_tree_root *root, unsigned long index);
void __radix_tree_replace(struct radix_tree_root *root, struct xa_node *node, void __rcu **slot, void *item);
void radix_tree_replace_slot(struct radix_tree_root *root, void __rcu **slot, void *item);
void radix_tree_iter_replace(struct radix_tree_root *root, const struct radix_tree_iter *iter, void __rcu **slot,
                             void *item);
void radix_tree_iter_delete(struct radix_tree_root *root, struct radix_tree_iter *iter, void __rcu **slot);
void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_delete(struct radix_tree_root *root, unsigned long index);
unsigned int radix_tree_gang_lookup(const struct radix_tree_root *root, void **results, unsigned long first_index,
                                    unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(const struct radix_tree_root *root, void **results,
                                        unsigned long first_index, unsigned int max_items, unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const struct radix_tree_root *root, void __rcu ***results,
                                             unsigned long first_index, unsigned int max_items, unsigned int tag);
int radix_tree_preload(gfp_t gfp_mask);
int radix_tree_maybe_preload(gfp_t gfp_mask);
void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(const struct radix_tree_root *root, unsigned long index, unsigned int tag);
void radix_tree_iter_tag_clear(struct radix_tree_root *root, const struct radix_tree_iter *iter, unsigned int tag);
int radix_tree_tagged(const struct radix_tree_root *root, unsigned int tag);
void __rcu **radix_tree_next_chunk(const struct radix_tree_root *root, struct radix_tree_iter *iter,
                                   unsigned int flags);
void __rcu **radix_tree_iter_resume(void __rcu **slot, struct radix_tree_iter *iter);
int radix_tree_cpu_dead(unsigned int cpu);

static inline void radix_tree_preload_end(void) { preempt_enable(); }

// Used by the IDR: find a free slot at or after *start, creating nodes.
void __rcu **idr_get_free(struct radix_tree_root *root, struct radix_tree_iter *iter, gfp_t gfp,
                          unsigned long max);

// --- Iteration ------------------------------------------------------------------

static inline void __rcu **radix_tree_iter_init(struct radix_tree_iter *iter, unsigned long start)
{
    // index 0 with next_index at start makes the first step fetch a chunk.
    iter->index = 0;
    iter->next_index = start;
    return nullptr;
}

static inline void __rcu **radix_tree_iter_lookup(const struct radix_tree_root *root, struct radix_tree_iter *iter,
                                                  unsigned long index)
{
    radix_tree_iter_init(iter, index);
    return radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_CONTIG);
}

static inline long radix_tree_chunk_size(const struct radix_tree_iter *iter)
{
    return (long)(iter->next_index - iter->index);
}

// The next slot of the current chunk, or NULL when the chunk is done.
static inline void __rcu **radix_tree_next_slot(void __rcu **slot, struct radix_tree_iter *iter, unsigned int flags)
{
    if (flags & RADIX_TREE_ITER_TAGGED) {
        iter->tags >>= 1;
        if (unlikely(!iter->tags))
            return nullptr;
        if (likely(iter->tags & 1UL)) {
            iter->index++;
            return slot + 1;
        }
        if (!(flags & RADIX_TREE_ITER_CONTIG)) {
            unsigned int offset = __ffs(iter->tags);
            iter->tags >>= offset;
            iter->index += offset + 1;
            return slot + offset + 1;
        }
    } else {
        long count = radix_tree_chunk_size(iter);
        while (--count > 0) {
            slot++;
            iter->index++;
            if (likely(*slot))
                return slot;
            if (flags & RADIX_TREE_ITER_CONTIG) {
                // The hole ends the walk.
                iter->next_index = 0;
                break;
            }
        }
    }
    return nullptr;
}

#define radix_tree_for_each_slot(slot, root, iter, start)                                     \
    for (slot = radix_tree_iter_init(iter, start); slot || (slot = radix_tree_next_chunk(root, iter, 0)); \
         slot = radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_contig(slot, root, iter, start)                                   \
    for (slot = radix_tree_iter_init(iter, start);                                            \
         slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_CONTIG));          \
         slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_CONTIG))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                              \
    for (slot = radix_tree_iter_init(iter, start);                                            \
         slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_TAGGED | (tag)));  \
         slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED | (tag)))
