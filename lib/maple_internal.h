#pragma once
// Node encodings and accessors shared by the maple tree's source files.
#include <norix/maple_tree.h>
#include <norix/slab.h>
#include <norix/string.h>

extern struct kmem_cache *maple_node_cache;

#define MAPLE_PARENT_ROOT 0x1UL
#define MAPLE_PARENT_RANGE64 0x6UL
#define MAPLE_PARENT_SLOT_SHIFT 3
#define MAPLE_PARENT_SLOT_MASK 0xF8UL
#define MAPLE_ROOT_NODE 0x2UL
#define MAPLE_ENODE_NULL 0x4UL
#define MAPLE_ENODE_TYPE_SHIFT 3
#define MAPLE_ENODE_TYPE_MASK 0xFUL
#define MAS_NO_OFFSET 63

static inline enum maple_type mte_node_type(const struct maple_enode *entry)
{
    return (enum maple_type)(((unsigned long)entry >> MAPLE_ENODE_TYPE_SHIFT) & MAPLE_ENODE_TYPE_MASK);
}
static inline bool ma_is_dense(enum maple_type type) { return type < maple_leaf_64; }
static inline bool ma_is_leaf(enum maple_type type) { return type < maple_range_64; }
// A slot of an internal node holding a node pointer: an address and a type.
static inline bool mt_slot_is_node(const void *entry)
{
    unsigned long v = (unsigned long)entry;
    return (v & ~MAPLE_NODE_MASK) && ((v >> MAPLE_ENODE_TYPE_SHIFT) & MAPLE_ENODE_TYPE_MASK);
}
static inline bool mte_is_leaf(const struct maple_enode *entry) { return ma_is_leaf(mte_node_type(entry)); }
static inline struct maple_node *mte_to_node(const struct maple_enode *entry)
{
    return (struct maple_node *)((unsigned long)entry & ~MAPLE_NODE_MASK);
}
static inline struct maple_enode *mt_mk_node(const struct maple_node *node, enum maple_type type)
{
    return (struct maple_enode *)((unsigned long)node | ((unsigned long)type << MAPLE_ENODE_TYPE_SHIFT) |
                                  MAPLE_ENODE_NULL);
}
static inline void *mte_mk_root(const struct maple_enode *node)
{
    return (void *)((unsigned long)node | MAPLE_ROOT_NODE);
}
static inline struct maple_enode *mte_safe_root(const void *node)
{
    return (struct maple_enode *)((unsigned long)node & ~MAPLE_ROOT_NODE);
}
static inline bool ma_is_root(const struct maple_node *node) { return (unsigned long)node->parent & MAPLE_PARENT_ROOT; }
static inline bool mte_is_root(const struct maple_enode *node) { return ma_is_root(mte_to_node(node)); }
static inline bool mas_is_root_limits(const struct ma_state *mas) { return !mas->min && mas->max == ULONG_MAX; }

// A dead node's parent word holds its own address.
static inline bool ma_dead_node(const struct maple_node *node)
{
    smp_rmb();
    struct maple_node *parent = (struct maple_node *)((unsigned long)READ_ONCE(node->parent) & ~MAPLE_NODE_MASK);
    return parent == node;
}
static inline bool mte_dead_node(const struct maple_enode *enode) { return ma_dead_node(mte_to_node(enode)); }
static inline void mte_set_node_dead(struct maple_enode *mn)
{
    WRITE_ONCE(mte_to_node(mn)->parent, (struct maple_pnode *)mte_to_node(mn));
    smp_wmb();
}

static inline unsigned long *ma_pivots(struct maple_node *node, enum maple_type type)
{
    switch (type) {
    case maple_arange_64:
        return node->ma64.pivot;
    case maple_range_64:
    case maple_leaf_64:
        return node->mr64.pivot;
    default:
        return nullptr;
    }
}
static inline unsigned long *ma_gaps(struct maple_node *node, enum maple_type type)
{
    return type == maple_arange_64 ? node->ma64.gap : nullptr;
}
static inline void __rcu **ma_slots(struct maple_node *mn, enum maple_type mt)
{
    switch (mt) {
    case maple_arange_64:
        return mn->ma64.slot;
    case maple_range_64:
    case maple_leaf_64:
        return mn->mr64.slot;
    default:
        return mn->slot;
    }
}
static inline struct maple_metadata *ma_meta(struct maple_node *mn, enum maple_type mt)
{
    return mt == maple_arange_64 ? &mn->ma64.meta : &mn->mr64.meta;
}
static inline void ma_set_meta(struct maple_node *mn, enum maple_type mt, unsigned char offset, unsigned char end)
{
    struct maple_metadata *meta = ma_meta(mn, mt);
    meta->gap = offset;
    meta->end = end;
}
static inline void mt_clear_meta(struct maple_tree *mt, struct maple_node *mn, enum maple_type type)
{
    struct maple_metadata *meta = ma_meta(mn, type);
    meta->gap = 0;
    meta->end = 0;
}
static inline unsigned char ma_meta_end(struct maple_node *mn, enum maple_type mt) { return ma_meta(mn, mt)->end; }
static inline unsigned char ma_meta_gap(struct maple_node *mn, enum maple_type mt) { return mn->ma64.meta.gap; }
static inline void ma_set_meta_gap(struct maple_node *mn, enum maple_type mt, unsigned char offset)
{
    ma_meta(mn, mt)->gap = offset;
}

// The used end of a node: offset of its last used slot.
static inline unsigned char ma_data_end(struct maple_node *node, enum maple_type type, unsigned long *pivots,
                                        unsigned long max)
{
    if (!pivots)
        return 0;
    if (type == maple_arange_64)
        return ma_meta_end(node, type);
    unsigned char offset = mt_pivots[type] - 1;
    unsigned long piv = READ_ONCE(pivots[offset]);
    if (likely(!piv))
        return ma_meta_end(node, type);
    if (likely(piv == max))
        return offset;
    return mt_pivots[type];
}
static inline unsigned char mas_data_end(struct ma_state *mas)
{
    struct maple_node *node = mte_to_node(mas->node);
    enum maple_type type = mte_node_type(mas->node);
    return ma_data_end(node, type, ma_pivots(node, type), mas->max);
}
static inline unsigned long mas_safe_pivot(const struct ma_state *mas, unsigned long *pivots, unsigned char piv,
                                           enum maple_type type)
{
    if (piv >= mt_pivots[type])
        return mas->max;
    return pivots[piv];
}
static inline unsigned long mas_safe_min(struct ma_state *mas, unsigned long *pivots, unsigned char offset)
{
    if (likely(offset))
        return pivots[offset - 1] + 1;
    return mas->min;
}

// Parent words.
static inline struct maple_node *mte_parent(const struct maple_enode *enode)
{
    return (struct maple_node *)((unsigned long)mte_to_node(enode)->parent & ~MAPLE_NODE_MASK);
}
static inline unsigned int mte_parent_slot(const struct maple_enode *enode)
{
    unsigned long val = (unsigned long)mte_to_node(enode)->parent;
    if (val & MAPLE_PARENT_ROOT)
        return 0;
    return (val & MAPLE_PARENT_SLOT_MASK) >> MAPLE_PARENT_SLOT_SHIFT;
}
static inline enum maple_type mas_parent_type(struct ma_state *mas, struct maple_enode *enode)
{
    if (mte_is_root(enode))
        return maple_dense;
    return mt_is_alloc(mas->tree) ? maple_arange_64 : maple_range_64;
}
static inline void mas_set_parent(struct ma_state *mas, struct maple_enode *enode, const struct maple_enode *parent,
                                  unsigned char slot)
{
    BUG_ON(mte_is_leaf(parent));
    unsigned long val = (unsigned long)mte_to_node(parent);
    val |= ((unsigned long)slot << MAPLE_PARENT_SLOT_SHIFT) | MAPLE_PARENT_RANGE64;
    WRITE_ONCE(mte_to_node(enode)->parent, (struct maple_pnode *)val);
}

static inline unsigned int mas_mt_height(struct ma_state *mas) { return mt_height(mas->tree); }
static inline void mas_set_height(struct ma_state *mas)
{
    unsigned int new_flags = mas->tree->ma_flags;
    new_flags &= ~MT_FLAGS_HEIGHT_MASK;
    BUG_ON(mas->depth > MAPLE_HEIGHT_MAX);
    new_flags |= (unsigned int)mas->depth << MT_FLAGS_HEIGHT_OFFSET;
    mas->tree->ma_flags = new_flags;
}

static inline bool mt_is_reserved(const void *entry)
{
    return (unsigned long)entry < 4096 && xa_is_internal(entry);
}

static inline void *mt_slot(void __rcu **slots, unsigned char offset) { return rcu_dereference_raw(slots[offset]); }
static inline void *mt_slot_locked(void __rcu **slots, unsigned char offset) { return slots[offset]; }
static inline void *mas_slot(struct ma_state *mas, void __rcu **slots, unsigned char offset)
{
    return mt_slot(slots, offset);
}
static inline void *mas_slot_locked(struct ma_state *mas, void __rcu **slots, unsigned char offset)
{
    return slots[offset];
}
static inline void *mas_root(struct ma_state *mas) { return rcu_dereference_raw(mas->tree->ma_root); }
static inline void *mas_root_locked(struct ma_state *mas) { return mas->tree->ma_root; }

// Shared between the files of the tree.
void *mas_start(struct ma_state *mas);
void *mtree_range_walk(struct ma_state *mas);
unsigned long mas_leaf_max_gap(struct ma_state *mas);
unsigned char ma_max_gap_offset(struct maple_node *node, unsigned long *gaps, unsigned char end);
bool mas_ascend_locked(struct ma_state *mas);
void mas_update_gap(struct ma_state *mas);
struct maple_node *mas_pop_node(struct ma_state *mas);
void mas_push_node(struct ma_state *mas, struct maple_node *used);
void mas_node_count(struct ma_state *mas, int count);
void mas_node_count_gfp(struct ma_state *mas, int count, gfp_t gfp);
void mas_free(struct ma_state *mas, struct maple_enode *used);
void mas_put_in_tree(struct ma_state *mas, struct maple_enode *old_enode);
void mas_replace_node(struct ma_state *mas, struct maple_enode *old_enode);
void mte_destroy_walk(struct maple_enode *enode, struct maple_tree *mt);
void mas_destroy_rebalance(struct ma_state *mas);
void mas_wr_store_entry(struct ma_wr_state *wr_mas);
void mas_wr_store_setup(struct ma_wr_state *wr_mas);
bool mas_wr_walk(struct ma_wr_state *wr_mas);
void mas_wr_end_piv(struct ma_wr_state *wr_mas);
unsigned char mas_wr_new_end(struct ma_wr_state *wr_mas);
void *mas_state_walk(struct ma_state *mas);
