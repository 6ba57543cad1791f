// XArray searching and stepping: present and marked entries, conflicts
// within a span, single steps across nodes, and pausing a walk.
#include "xarray_internal.h"

void *xas_find(struct xa_state *xas, unsigned long max)
{
    void *entry;

    if (xas_error(xas) || xas->xa_node == XAS_BOUNDS)
        return nullptr;
    if (xas->xa_index > max)
        return xas_set_bounds(xas);

    if (!xas->xa_node) {
        xas->xa_index = 1;
        return xas_set_bounds(xas);
    } else if (xas->xa_node == XAS_RESTART) {
        entry = xas_load(xas);
        if (entry || xas_not_node(xas->xa_node))
            return entry;
    } else if (!xas->xa_node->shift && xas->xa_offset != (xas->xa_index & XA_CHUNK_MASK)) {
        // The caller moved the index inside the bottom node.
        xas->xa_offset = ((xas->xa_index - 1) & XA_CHUNK_MASK) + 1;
    }

    xas_next_offset(xas);

    while (xas->xa_node && xas->xa_index <= max) {
        if (unlikely(xas->xa_offset == XA_CHUNK_SIZE)) {
            xas->xa_offset = xas->xa_node->offset + 1;
            xas->xa_node = xa_parent(xas->xa, xas->xa_node);
            continue;
        }
        entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
        if (xa_is_node(entry)) {
            xas->xa_node = xa_to_node(entry);
            xas->xa_offset = 0;
            continue;
        }
        if (entry && !xa_is_sibling(entry))
            return entry;
        xas_next_offset(xas);
    }

    if (!xas->xa_node)
        xas->xa_node = XAS_BOUNDS;
    return nullptr;
}

static unsigned int xas_find_chunk(struct xa_state *xas, bool advance, xa_mark_t mark)
{
    unsigned int offset = xas->xa_offset;
    if (advance)
        offset++;
    if (offset >= XA_CHUNK_SIZE)
        return XA_CHUNK_SIZE;
    return find_next_bit(xas->xa_node->marks[mark], XA_CHUNK_SIZE, offset);
}

void *xas_find_marked(struct xa_state *xas, unsigned long max, xa_mark_t mark)
{
    bool advance = true;
    void *entry;

    if (xas_error(xas))
        return nullptr;
    if (xas->xa_index > max)
        goto max;

    if (!xas->xa_node) {
        xas->xa_index = 1;
        goto out;
    } else if (xas_top(xas->xa_node)) {
        advance = false;
        entry = xa_head(xas->xa);
        xas->xa_node = nullptr;
        if (xas->xa_index > max_index(entry))
            goto out;
        if (!xa_is_node(entry)) {
            if (xa_marked(xas->xa, mark))
                return entry;
            xas->xa_index = 1;
            goto out;
        }
        xas->xa_node = xa_to_node(entry);
        xas_set_offset(xas);
    }

    while (xas->xa_index <= max) {
        if (unlikely(xas->xa_offset == XA_CHUNK_SIZE)) {
            xas->xa_offset = xas->xa_node->offset + 1;
            xas->xa_node = xa_parent(xas->xa, xas->xa_node);
            if (!xas->xa_node)
                break;
            advance = false;
            continue;
        }

        if (!advance) {
            entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
            if (xa_is_sibling(entry)) {
                xas->xa_offset = xa_to_sibling(entry);
                xas_move_index(xas, xas->xa_offset);
            }
        }

        unsigned int offset = xas_find_chunk(xas, advance, mark);
        if (offset > xas->xa_offset) {
            advance = false;
            xas_move_index(xas, offset);
            // Passing max, or wrapping past the top of the index space.
            if (xas->xa_index - 1 >= max)
                goto max;
            xas->xa_offset = offset;
            if (offset == XA_CHUNK_SIZE)
                continue;
        }

        entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
        if (!entry && !(xa_track_free(xas->xa) && mark == XA_FREE_MARK)) {
            // A stale mark seen by a reader: move on rather than spin.
            advance = true;
            continue;
        }
        if (xa_is_sibling(entry))
            continue;
        if (!xa_is_node(entry))
            return entry;
        xas->xa_node = xa_to_node(entry);
        xas_set_offset(xas);
    }

out:
    if (xas->xa_index > max)
        goto max;
    return xas_set_bounds(xas);
max:
    xas->xa_node = XAS_RESTART;
    return nullptr;
}

void *xas_find_conflict(struct xa_state *xas)
{
    void *curr;

    if (xas_error(xas))
        return nullptr;
    if (!xas->xa_node)
        return nullptr;

    if (xas_top(xas->xa_node)) {
        curr = xas_start(xas);
        if (!curr)
            return nullptr;
        while (xa_is_node(curr))
            curr = xas_descend(xas, xa_to_node(curr));
        if (curr)
            return curr;
    }

    if (xas->xa_node->shift > xas->xa_shift)
        return nullptr;

    for (;;) {
        if (xas->xa_node->shift == xas->xa_shift) {
            if ((xas->xa_offset & xas->xa_sibs) == xas->xa_sibs)
                break;
        } else if (xas->xa_offset == XA_CHUNK_MASK) {
            xas->xa_offset = xas->xa_node->offset;
            xas->xa_node = xa_parent_locked(xas->xa, xas->xa_node);
            if (!xas->xa_node)
                break;
            continue;
        }
        curr = xa_entry_locked(xas->xa, xas->xa_node, ++xas->xa_offset);
        if (xa_is_sibling(curr))
            continue;
        while (xa_is_node(curr)) {
            xas->xa_node = xa_to_node(curr);
            xas->xa_offset = 0;
            curr = xa_entry_locked(xas->xa, xas->xa_node, 0);
        }
        if (curr)
            return curr;
    }
    xas->xa_offset -= xas->xa_sibs;
    return nullptr;
}

void *__xas_next(struct xa_state *xas)
{
    if (!xas_frozen(xas->xa_node))
        xas->xa_index++;
    if (!xas->xa_node)
        return xas_set_bounds(xas);
    if (xas_not_node(xas->xa_node))
        return xas_load(xas);

    if (xas->xa_offset != get_offset(xas->xa_index, xas->xa_node))
        xas->xa_offset++;

    while (xas->xa_offset == XA_CHUNK_SIZE) {
        xas->xa_offset = xas->xa_node->offset + 1;
        xas->xa_node = xa_parent(xas->xa, xas->xa_node);
        if (!xas->xa_node)
            return xas_set_bounds(xas);
    }

    for (;;) {
        void *entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
        if (!xa_is_node(entry))
            return entry;
        xas->xa_node = xa_to_node(entry);
        xas_set_offset(xas);
    }
}

void *__xas_prev(struct xa_state *xas)
{
    if (!xas_frozen(xas->xa_node))
        xas->xa_index--;
    if (!xas->xa_node)
        return xas_set_bounds(xas);
    if (xas_not_node(xas->xa_node))
        return xas_load(xas);

    if (xas->xa_offset != get_offset(xas->xa_index, xas->xa_node))
        xas->xa_offset--;

    while (xas->xa_offset == 255) {
        xas->xa_offset = xas->xa_node->offset - 1;
        xas->xa_node = xa_parent(xas->xa, xas->xa_node);
        if (!xas->xa_node)
            return xas_set_bounds(xas);
    }

    for (;;) {
        void *entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
        if (!xa_is_node(entry))
            return entry;
        xas->xa_node = xa_to_node(entry);
        xas_set_offset(xas);
    }
}

void xas_pause(struct xa_state *xas)
{
    struct xa_node *node = xas->xa_node;

    if (xas_invalid(xas))
        return;
    xas->xa_node = XAS_RESTART;
    if (node) {
        unsigned long offset = xas->xa_offset;
        while (++offset < XA_CHUNK_SIZE) {
            if (!xa_is_sibling(xa_entry(xas->xa, node, offset)))
                break;
        }
        xas->xa_index &= ~0UL << node->shift;
        xas->xa_index += (offset - xas->xa_offset) << node->shift;
        if (xas->xa_index == 0)
            xas->xa_node = XAS_BOUNDS;
    } else {
        xas->xa_index++;
    }
}

unsigned int xas_get_order(struct xa_state *xas)
{
    unsigned int order = 0;

    if (!xas->xa_node)
        return 0;
    for (;;) {
        unsigned int slot = xas->xa_offset + (1U << order);
        if (slot >= XA_CHUNK_SIZE)
            break;
        if (!xa_is_sibling(xa_entry(xas->xa, xas->xa_node, slot)))
            break;
        order++;
    }
    return order + xas->xa_node->shift;
}

// --- Normal API ------------------------------------------------------------------

void *xa_find(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
    XA_STATE(xas, xa, *indexp);
    void *entry;

    rcu_read_lock();
    do {
        entry = xas_find_next_present(&xas, max, filter);
    } while (xas_retry(&xas, entry));
    rcu_read_unlock();

    if (entry)
        *indexp = xas.xa_index;
    return entry;
}

// The first index after the entry at the cursor (0 when it ends at the top of
// the index space). A run of siblings from a range store need not be a power
// of two long, so the siblings are counted rather than the order taken.
static unsigned long xas_next_index_after_entry(const struct xa_state *xas)
{
    struct xa_node *node = xas->xa_node;

    if (!node)
        return xas->xa_index + 1;
    unsigned int end = xas->xa_offset + 1;
    while (end < XA_CHUNK_SIZE && xa_entry(xas->xa, node, end) == xa_mk_sibling(xas->xa_offset))
        end++;
    return xas->xa_index + ((unsigned long)(end - xas->xa_offset) << node->shift);
}

// Whether the cursor's index lies past the first index of the entry found.
static bool xas_sibling(struct xa_state *xas)
{
    struct xa_node *node = xas->xa_node;

    if (!node)
        return false;
    unsigned long mask = (XA_CHUNK_SIZE << node->shift) - 1;
    return (xas->xa_index & mask) > ((unsigned long)xas->xa_offset << node->shift);
}

void *xa_find_after(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
    const unsigned long start = *indexp + 1;
    XA_STATE(xas, xa, start);
    void *entry;

    if (start == 0)
        return nullptr;

    rcu_read_lock();
    for (;;) {
        entry = xas_find_next_present(&xas, max, filter);
        if (xas_invalid(&xas))
            break;
        if (xas_sibling(&xas))
            continue;
        // A marked search steps back to the first index of a multi-index
        // entry; one that begins before start holds *indexp: go past it.
        if (entry && xas.xa_index < start) {
            unsigned long next = xas_next_index_after_entry(&xas);
            if (next <= xas.xa_index || next > max) {
                entry = nullptr;
                break;
            }
            xas_set(&xas, next);
            continue;
        }
        if (!xas_retry(&xas, entry))
            break;
    }
    rcu_read_unlock();

    if (entry)
        *indexp = xas.xa_index;
    return entry;
}

unsigned int xa_extract(struct xarray *xa, void **dst, unsigned long start, unsigned long max, unsigned int n,
                        xa_mark_t filter)
{
    XA_STATE(xas, xa, start);
    unsigned int i = 0;
    void *entry;

    if (!n)
        return 0;
    rcu_read_lock();
    for (entry = xas_find_next_present(&xas, max, filter); entry;
         entry = xas_find_next_present(&xas, max, filter)) {
        if (xas_retry(&xas, entry))
            continue;
        dst[i++] = entry;
        if (i == n)
            break;
    }
    rcu_read_unlock();
    return i;
}

int xa_get_order(struct xarray *xa, unsigned long index)
{
    XA_STATE(xas, xa, index);
    int order = 0;

    rcu_read_lock();
    for (;;) {
        void *entry = xas_load(&xas);
        if (xas_retry(&xas, entry) && xa_is_retry(entry))
            continue;
        if (entry && xas.xa_node && !xas_invalid(&xas))
            order = (int)xas_get_order(&xas);
        break;
    }
    rcu_read_unlock();
    return order;
}
