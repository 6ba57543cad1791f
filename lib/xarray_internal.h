#pragma once
// Helpers shared by the XArray source files (not part of the interface).
#include <norix/xarray.h>
#include <norix/slab.h>
#include <norix/find.h>

// A node handed to RCU for freeing carries this in its `array` field.
#define XA_RCU_FREE ((struct xarray *)1)

static inline void *xa_error_entry(long err) { return xa_mk_internal((unsigned long)err); }

static inline unsigned int xa_lock_type(const struct xarray *xa) { return xa->xa_flags & 3; }

static inline void xas_update(struct xa_state *xas, struct xa_node *node)
{
    if (xas->xa_update)
        xas->xa_update(node);
}

static inline void *xas_set_bounds(struct xa_state *xas)
{
    xas->xa_node = XAS_BOUNDS;
    return nullptr;
}

static inline void *xas_result(struct xa_state *xas, void *curr)
{
    if (xas_error(xas))
        return xas->xa_node;
    return curr;
}

static inline void *xa_zero_to_null(void *entry) { return xa_is_zero(entry) ? nullptr : entry; }

static inline unsigned int get_offset(unsigned long index, const struct xa_node *node)
{
    return (index >> node->shift) & XA_CHUNK_MASK;
}

static inline void xas_set_offset(struct xa_state *xas) { xas->xa_offset = get_offset(xas->xa_index, xas->xa_node); }

// Move the index to the first index of slot `offset` of the current node.
static inline void xas_move_index(struct xa_state *xas, unsigned long offset)
{
    unsigned int shift = xas->xa_node->shift;
    xas->xa_index &= ~XA_CHUNK_MASK << shift;
    xas->xa_index += offset << shift;
}

static inline void xas_next_offset(struct xa_state *xas)
{
    xas->xa_offset++;
    xas_move_index(xas, xas->xa_offset);
}

// The highest index an entry in the head covers.
static inline unsigned long max_index(const void *entry)
{
    if (!xa_is_node(entry))
        return 0;
    return (XA_CHUNK_SIZE << xa_to_node(entry)->shift) - 1;
}

static inline bool node_get_mark(const struct xa_node *node, unsigned int offset, xa_mark_t mark)
{
    return test_bit(offset, node->marks[mark]);
}
// Returns whether the bit was already set.
static inline bool node_set_mark(struct xa_node *node, unsigned int offset, xa_mark_t mark)
{
    return __test_and_set_bit(offset, node->marks[mark]);
}
// Returns whether the bit was set.
static inline bool node_clear_mark(struct xa_node *node, unsigned int offset, xa_mark_t mark)
{
    return __test_and_clear_bit(offset, node->marks[mark]);
}
static inline bool node_any_mark(const struct xa_node *node, xa_mark_t mark)
{
    for (unsigned int i = 0; i < XA_MARK_LONGS; i++)
        if (node->marks[mark][i])
            return true;
    return false;
}
static inline void node_mark_all(struct xa_node *node, xa_mark_t mark)
{
    for (unsigned int i = 0; i < XA_MARK_LONGS; i++)
        node->marks[mark][i] = ~0UL;
}

void xas_free_nodes(struct xa_state *xas, struct xa_node *top);
void *xas_create(struct xa_state *xas, bool allow_root);
// A node from the state's spares, else allocated without sleeping; NULL
// with the state set to -ENOMEM when there is none.
struct xa_node *xas_alloc_node(struct xa_state *xas);
// Drops top nodes that only lead to their slot 0; the state's node is the top.
void xas_shrink(struct xa_state *xas);
void *xas_start(struct xa_state *xas);
void *xas_descend(struct xa_state *xas, struct xa_node *node);
bool __xas_nomem(struct xa_state *xas, gfp_t gfp);
void xa_node_free(struct xa_node *node);
