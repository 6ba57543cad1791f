// XArray ranges: multi-index stores over a range, creating the nodes of a
// span, splitting multi-index entries, allocating free indices, and
// destroying a whole array.
#include "xarray_internal.h"
#include <norix/string.h>

// The last index of the state's span, without overflowing for a span that
// covers the whole index space.
static unsigned long xas_span_last(const struct xa_state *xas)
{
    return xas->xa_index + (((unsigned long)xas->xa_sibs << xas->xa_shift) | ((1UL << xas->xa_shift) - 1));
}

// Aim the state at the largest aligned block that starts at first, stays in
// one node and does not pass last.
static void xas_set_range(struct xa_state *xas, unsigned long first, unsigned long last)
{
    unsigned int shift = 0;
    unsigned long span = last - first;

    while (shift + XA_CHUNK_SHIFT < BITS_PER_LONG) {
        unsigned long block = 1UL << (shift + XA_CHUNK_SHIFT);
        if ((first & (block - 1)) || span < block - 1)
            break;
        shift += XA_CHUNK_SHIFT;
    }
    unsigned long offset = (first >> shift) & XA_CHUNK_MASK;
    // Whole blocks of this level inside the range, less one.
    unsigned long low = (1UL << shift) - 1;
    unsigned long slots = (span >> shift) - ((span & low) != low);
    if (slots > XA_CHUNK_MASK - offset)
        slots = XA_CHUNK_MASK - offset;

    xas_set(xas, first);
    xas->xa_shift = shift;
    xas->xa_sibs = slots;
}

static unsigned int node_get_marks(const struct xa_node *node, unsigned int offset)
{
    unsigned int marks = 0;
    for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++)
        if (node_get_mark(node, offset, mark))
            marks |= 1U << mark;
    return marks;
}

// A new child gets the marks on its canonical slots only, every `step`
// slots; siblings never carry marks.
static void node_set_marks(struct xa_node *node, unsigned int offset, struct xa_node *child, unsigned int step,
                           unsigned int marks)
{
    for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
        if (!(marks & (1U << mark)))
            continue;
        node_set_mark(node, offset, mark);
        if (child)
            for (unsigned int i = 0; i < XA_CHUNK_SIZE; i += step)
                node_set_mark(child, i, mark);
    }
}

// The slots after `start` that are siblings of `canon` become a run of their
// own headed by `start`, which takes the entry and its marks.
static void node_restart_run(struct xa_state *xas, struct xa_node *node, unsigned int canon, unsigned int start)
{
    void *entry = xa_entry_locked(xas->xa, node, canon);

    node_set_marks(node, start, nullptr, 1, node_get_marks(node, canon));
    rcu_assign_pointer(node->slots[start], entry);
    for (unsigned int i = start + 1; i < XA_CHUNK_SIZE && node->slots[i] == xa_mk_sibling(canon); i++)
        rcu_assign_pointer(node->slots[i], xa_mk_sibling(start));
    xas_update(xas, node);
}

// Makes `index` the first index of whatever holds it, so that a store that
// starts at index, or ends just before it, changes nothing on the other
// side. A run of siblings crossing index is split there; a multi-index
// entry whose slot covers index and more is pushed down into a new child
// node that holds it in every slot, level by level, until index falls on a
// slot boundary. Readers see the same entry at every index throughout.
static void xas_cut(struct xa_state *xas, unsigned long index)
{
    void *entry = xa_head_locked(xas->xa);

    if (!index || !xa_is_node(entry) || index > max_index(entry))
        return;
    struct xa_node *node = xa_to_node(entry);
    for (;;) {
        unsigned int offset = get_offset(index, node);
        unsigned int canon = offset;
        entry = xa_entry_locked(xas->xa, node, offset);
        if (xa_is_sibling(entry)) {
            canon = xa_to_sibling(entry);
            entry = xa_entry_locked(xas->xa, node, canon);
        }
        if (!(index & ((1UL << node->shift) - 1))) {
            if (canon != offset)
                node_restart_run(xas, node, canon, offset);
            return;
        }
        if (!entry)
            return;
        if (xa_is_node(entry)) {
            node = xa_to_node(entry);
            continue;
        }

        struct xa_node *child = xas_alloc_node(xas);
        if (!child)
            return;
        unsigned int marks = node_get_marks(node, canon);
        bool value = xa_is_value(entry);
        child->shift = node->shift - XA_CHUNK_SHIFT;
        child->offset = offset;
        child->count = XA_CHUNK_SIZE;
        child->nr_values = value ? XA_CHUNK_SIZE : 0;
        child->array = xas->xa;
        RCU_INIT_POINTER(child->parent, node);
        memset(child->marks, 0, sizeof(child->marks));
        RCU_INIT_POINTER(child->slots[0], entry);
        for (unsigned int i = 1; i < XA_CHUNK_SIZE; i++)
            RCU_INIT_POINTER(child->slots[i], xa_mk_sibling(0));
        node_set_marks(child, 0, nullptr, 1, marks);
        xas_update(xas, child);

        // The slot must stand alone before it becomes the child.
        if (offset + 1 < XA_CHUNK_SIZE && node->slots[offset + 1] == xa_mk_sibling(canon))
            node_restart_run(xas, node, canon, offset + 1);
        node_set_marks(node, offset, nullptr, 1, marks);
        rcu_assign_pointer(node->slots[offset], xa_mk_node(child));
        node->nr_values -= value;
        xas_update(xas, node);
        node = child;
    }
}

void *xa_store_range(struct xarray *xa, unsigned long first, unsigned long last, void *entry, gfp_t gfp)
{
    XA_STATE(xas, xa, 0);

    if (WARN_ON_ONCE(xa_is_internal(entry)))
        return xa_error_entry(-EINVAL);
    if (last < first)
        return xa_error_entry(-EINVAL);

    do {
        xas_lock(&xas);
        if (entry) {
            // Grow the tree for the whole range at once.
            unsigned int order = BITS_PER_LONG;
            if (last + 1)
                order = __ffs(last + 1);
            xas_set_order(&xas, last, order);
            xas_create(&xas, true);
            if (xas_error(&xas))
                goto unlock;
        }
        for (;;) {
            // Entries reaching across either end of the block are cut
            // there first: indices outside [first, last] keep their entry.
            xas_set_range(&xas, first, last);
            unsigned long block_last = xas_span_last(&xas);
            xas_cut(&xas, first);
            if (block_last != ULONG_MAX)
                xas_cut(&xas, block_last + 1);
            if (xas_error(&xas))
                goto unlock;
            xas_set_range(&xas, first, last);
            xas_store(&xas, entry);
            if (xas_error(&xas))
                goto unlock;
            if (block_last >= last)
                break;
            first = block_last + 1;
        }
        // Growing for the whole range up front can leave a top level that
        // the entries stored do not need.
        if (xa_is_node(xa_head_locked(xa))) {
            xas.xa_node = xa_to_node(xa_head_locked(xa));
            xas_shrink(&xas);
        }
    unlock:
        xas_unlock(&xas);
    } while (xas_nomem(&xas, gfp));

    return xas_result(&xas, nullptr);
}

void xas_create_range(struct xa_state *xas)
{
    unsigned long index = xas->xa_index;
    unsigned char shift = xas->xa_shift;
    unsigned char sibs = xas->xa_sibs;
    unsigned long chunk = xas_span_last(xas) & ~XA_CHUNK_MASK;

    xas->xa_shift = 0;
    xas->xa_sibs = 0;
    for (;;) {
        xas_set(xas, chunk < index ? index : chunk);
        xas_create(xas, true);
        if (xas_error(xas) || chunk <= index)
            break;
        chunk -= XA_CHUNK_SIZE;
    }
    xas->xa_index = index;
    xas->xa_shift = shift;
    xas->xa_sibs = sibs;
    if (!xas_error(xas))
        xas->xa_node = XAS_RESTART;
}

void xas_split_alloc(struct xa_state *xas, void *entry, unsigned int order, gfp_t gfp)
{
    unsigned int sibs = (1U << (order % XA_CHUNK_SHIFT)) - 1;
    unsigned int mask = xas->xa_sibs;

    // The new nodes are children of the entry's own node, so the new order
    // must lie within the level just below it: an entry two levels up (order
    // 12 above xa_shift, or more) would come out in pieces of the wrong order.
    if (WARN_ON(xas->xa_shift + 2 * XA_CHUNK_SHIFT <= order))
        goto nomem;
    if (xas->xa_shift + XA_CHUNK_SHIFT > order)
        return;

    do {
        auto *node = static_cast<struct xa_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
        if (!node)
            goto nomem;
        node->array = xas->xa;
        void *sibling = nullptr;
        for (unsigned int i = 0; i < XA_CHUNK_SIZE; i++) {
            if ((i & mask) == 0) {
                RCU_INIT_POINTER(node->slots[i], entry);
                sibling = xa_mk_sibling(i);
            } else {
                RCU_INIT_POINTER(node->slots[i], sibling);
            }
        }
        RCU_INIT_POINTER(node->parent, xas->xa_alloc);
        xas->xa_alloc = node;
    } while (sibs-- > 0);
    return;
nomem:
    xas_destroy(xas);
    xas_set_err(xas, -ENOMEM);
}

void xas_split(struct xa_state *xas, void *entry, unsigned int order)
{
    unsigned int sibs = (1U << (order % XA_CHUNK_SHIFT)) - 1;
    void *curr = xas_load(xas);
    int values = 0;

    struct xa_node *node = xas->xa_node;
    if (xas_top(node) || xas_invalid(xas))
        return;

    unsigned int marks = node_get_marks(node, xas->xa_offset);
    unsigned int offset = xas->xa_offset + sibs;
    do {
        if (xas->xa_shift < node->shift) {
            struct xa_node *child = xas->xa_alloc;
            if (WARN_ON_ONCE(!child))
                return;
            xas->xa_alloc = child->parent;
            child->shift = node->shift - XA_CHUNK_SHIFT;
            child->offset = offset;
            child->count = XA_CHUNK_SIZE;
            child->nr_values = xa_is_value(entry) ? XA_CHUNK_SIZE : 0;
            RCU_INIT_POINTER(child->parent, node);
            node_set_marks(node, offset, child, xas->xa_sibs + 1, marks);
            rcu_assign_pointer(node->slots[offset], xa_mk_node(child));
            if (xa_is_value(curr))
                values--;
            xas_update(xas, child);
        } else {
            unsigned int canon = offset - xas->xa_sibs;
            node_set_marks(node, canon, nullptr, 1, marks);
            rcu_assign_pointer(node->slots[canon], entry);
            while (offset > canon)
                rcu_assign_pointer(node->slots[offset--], xa_mk_sibling(canon));
            values += (xa_is_value(entry) - xa_is_value(curr)) * (xas->xa_sibs + 1);
        }
    } while (offset-- > xas->xa_offset);

    node->nr_values += values;
    xas_update(xas, node);
}

int __xa_alloc(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, gfp_t gfp)
{
    XA_STATE(xas, xa, 0);

    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return -EINVAL;
    if (WARN_ON_ONCE(!xa_track_free(xa)))
        return -EINVAL;
    if (!entry)
        entry = XA_ZERO_ENTRY;

    do {
        xas.xa_index = limit.min;
        xas_find_marked(&xas, limit.max, XA_FREE_MARK);
        if (xas.xa_node == XAS_RESTART)
            xas_set_err(&xas, -EBUSY);
        else
            *id = (u32)xas.xa_index;
        xas_store(&xas, entry);
        xas_clear_mark(&xas, XA_FREE_MARK);
    } while (__xas_nomem(&xas, gfp));

    return xas_error(&xas);
}

int __xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, u32 *next, gfp_t gfp)
{
    u32 min = limit.min;
    int ret;

    limit.min = max(min, *next);
    ret = __xa_alloc(xa, id, entry, limit, gfp);
    if ((xa->xa_flags & XA_FLAGS_ALLOC_WRAPPED) && ret == 0) {
        xa->xa_flags &= ~XA_FLAGS_ALLOC_WRAPPED;
        ret = 1;
    }
    if (ret < 0 && limit.min > min) {
        limit.min = min;
        ret = __xa_alloc(xa, id, entry, limit, gfp);
        if (ret == 0)
            ret = 1;
    }
    if (ret >= 0) {
        *next = *id + 1;
        if (*next == 0)
            xa->xa_flags |= XA_FLAGS_ALLOC_WRAPPED;
    }
    return ret;
}

void xa_destroy(struct xarray *xa)
{
    XA_STATE(xas, xa, 0);
    unsigned long flags;

    xas.xa_node = nullptr;
    xas_lock_irqsave(&xas, flags);
    void *entry = xa_head_locked(xa);
    RCU_INIT_POINTER(xa->xa_head, nullptr);
    xas_init_marks(&xas);
    if (xa_zero_busy(xa))
        xa_mark_clear(xa, XA_FREE_MARK);
    if (xa_is_node(entry))
        xas_free_nodes(&xas, xa_to_node(entry));
    xas_unlock_irqrestore(&xas, flags);
}

void xa_delete_node(struct xa_node *node, xa_update_node_t update)
{
    struct xa_state xas = __XA_STATE(node->array, 0, node->shift + XA_CHUNK_SHIFT, 0);

    // The node's first index, from the offsets on the path to the top.
    for (struct xa_node *n = node; n->parent; n = n->parent)
        xas.xa_index |= (unsigned long)n->offset << (n->shift + XA_CHUNK_SHIFT);
    xas.xa_offset = node->offset;
    xas.xa_node = node->parent;
    xas.xa_update = update;
    xas_store(&xas, nullptr);
}
