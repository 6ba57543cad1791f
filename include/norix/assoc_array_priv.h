#pragma once
// Inside the associative array: the tagged pointers, the metadata blocks
// and the edit script. Only the array's own code and its tests use these.
#include <norix/assoc_array.h>

#define ASSOC_ARRAY_FAN_OUT 16 // slots of a node
#define ASSOC_ARRAY_FAN_MASK (ASSOC_ARRAY_FAN_OUT - 1)
#define ASSOC_ARRAY_LEVEL_STEP 4 // key bits consumed by one node
#define ASSOC_ARRAY_LEVEL_STEP_MASK (ASSOC_ARRAY_LEVEL_STEP - 1)
#define ASSOC_ARRAY_KEY_CHUNK_MASK (ASSOC_ARRAY_KEY_CHUNK_SIZE - 1)
#define ASSOC_ARRAY_KEY_CHUNK_SHIFT 5

// Pointer tags in the low two bits: bit 0 clear is a leaf (the caller's
// object as is), 01 a node, 11 a shortcut.
#define ASSOC_ARRAY_PTR_TYPE_MASK 0x3UL
#define ASSOC_ARRAY_PTR_LEAF_TYPE 0x0UL
#define ASSOC_ARRAY_PTR_META_TYPE 0x1UL
#define ASSOC_ARRAY_PTR_NODE_TYPE 0x1UL
#define ASSOC_ARRAY_PTR_SHORTCUT_TYPE 0x3UL

struct assoc_array_node {
    struct assoc_array_ptr *back_pointer; // parent node or shortcut; NULL at the root
    u8 parent_slot;
    struct assoc_array_ptr *slots[ASSOC_ARRAY_FAN_OUT];
    unsigned long nr_leaves_on_branch; // leaves here and in every node below
};

struct assoc_array_shortcut {
    struct assoc_array_ptr *back_pointer; // parent node; NULL at the root
    int parent_slot;
    int skip_to_level; // level of next_node
    struct assoc_array_ptr *next_node;
    // The whole key from level 0 up to skip_to_level, bits from
    // skip_to_level on cleared in the last chunk.
    unsigned long index_key[];
};

struct assoc_array_edit {
    struct callback_head rcu;
    struct assoc_array *array;
    const struct assoc_array_ops *ops;
    const struct assoc_array_ops *ops_for_excised_subtree; // NULL: keep its objects
    struct assoc_array_ptr *leaf;
    struct assoc_array_ptr **leaf_p;
    struct assoc_array_ptr *dead_leaf;
    struct assoc_array_ptr *new_meta[3];
    struct assoc_array_ptr *excised_meta[1];
    struct assoc_array_ptr *excised_subtree;
    struct assoc_array_ptr **set_backpointers[ASSOC_ARRAY_FAN_OUT];
    struct assoc_array_ptr *set_backpointers_to;
    struct assoc_array_node *adjust_count_on;
    long adjust_count_by;
    struct {
        struct assoc_array_ptr **ptr;
        struct assoc_array_ptr *to;
    } set[2];
    struct {
        u8 *p;
        u8 to;
    } set_parent_slot[1];
    u8 segment_cache[ASSOC_ARRAY_FAN_OUT + 1];
};

enum assoc_array_walk_status {
    assoc_array_walk_tree_empty,
    assoc_array_walk_found_terminal_node,
    assoc_array_walk_found_wrong_shortcut,
};

struct assoc_array_walk_result {
    struct {
        struct assoc_array_node *node;
        int level;
        int slot;
    } terminal_node;
    struct {
        struct assoc_array_shortcut *shortcut;
        int level;    // level of the node slot that points at the shortcut
        int sc_level; // shortcut level at which the keys part
        unsigned long sc_segments;
        unsigned long dissimilarity;
    } wrong_shortcut;
};

static inline unsigned long assoc_array_ptr_bits(const struct assoc_array_ptr *x)
{
    return (unsigned long)x;
}
static inline bool assoc_array_ptr_is_meta(const struct assoc_array_ptr *x)
{
    return assoc_array_ptr_bits(x) & ASSOC_ARRAY_PTR_META_TYPE;
}
static inline bool assoc_array_ptr_is_leaf(const struct assoc_array_ptr *x)
{
    return !assoc_array_ptr_is_meta(x);
}
static inline bool assoc_array_ptr_is_shortcut(const struct assoc_array_ptr *x)
{
    return (assoc_array_ptr_bits(x) & ASSOC_ARRAY_PTR_TYPE_MASK) == ASSOC_ARRAY_PTR_SHORTCUT_TYPE;
}
static inline bool assoc_array_ptr_is_node(const struct assoc_array_ptr *x)
{
    return (assoc_array_ptr_bits(x) & ASSOC_ARRAY_PTR_TYPE_MASK) == ASSOC_ARRAY_PTR_NODE_TYPE;
}

static inline void *assoc_array_ptr_to_leaf(const struct assoc_array_ptr *x)
{
    return (void *)x;
}
static inline struct assoc_array_ptr *assoc_array_leaf_to_ptr(const void *p)
{
    return (struct assoc_array_ptr *)p;
}

// Strip the tag; the block behind a meta pointer of either kind.
static inline void *assoc_array_ptr_to_meta(const struct assoc_array_ptr *x)
{
    return (void *)(assoc_array_ptr_bits(x) & ~ASSOC_ARRAY_PTR_TYPE_MASK);
}
static inline struct assoc_array_node *assoc_array_ptr_to_node(const struct assoc_array_ptr *x)
{
    return (struct assoc_array_node *)assoc_array_ptr_to_meta(x);
}
static inline struct assoc_array_shortcut *assoc_array_ptr_to_shortcut(const struct assoc_array_ptr *x)
{
    return (struct assoc_array_shortcut *)assoc_array_ptr_to_meta(x);
}
static inline struct assoc_array_ptr *assoc_array_node_to_ptr(const struct assoc_array_node *p)
{
    return (struct assoc_array_ptr *)((unsigned long)p | ASSOC_ARRAY_PTR_NODE_TYPE);
}
static inline struct assoc_array_ptr *assoc_array_shortcut_to_ptr(const struct assoc_array_shortcut *p)
{
    return (struct assoc_array_ptr *)((unsigned long)p | ASSOC_ARRAY_PTR_SHORTCUT_TYPE);
}
