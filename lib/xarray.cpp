// XArray core: reaching slots, growing and shrinking the tree, storing,
// marks, and the allocation retry.
#include "xarray_internal.h"
#include <norix/string.h>

void xa_node_free(struct xa_node *node)
{
    node->array = XA_RCU_FREE;
    call_rcu(&node->callback_head, radix_tree_node_rcu_free);
}

void *xas_start(struct xa_state *xas)
{
    if (xas_valid(xas))
        return xas_reload(xas);
    if (xas_error(xas))
        return nullptr;

    void *entry = xa_head(xas->xa);
    if (!xa_is_node(entry)) {
        if (xas->xa_index)
            return xas_set_bounds(xas);
    } else if ((xas->xa_index >> xa_to_node(entry)->shift) > XA_CHUNK_MASK) {
        return xas_set_bounds(xas);
    }
    xas->xa_node = nullptr;
    return entry;
}

void *xas_descend(struct xa_state *xas, struct xa_node *node)
{
    unsigned int offset = get_offset(xas->xa_index, node);
    void *entry = xa_entry(xas->xa, node, offset);

    xas->xa_node = node;
    while (xa_is_sibling(entry)) {
        offset = xa_to_sibling(entry);
        entry = xa_entry(xas->xa, node, offset);
        // A sibling leading to a node: the entry is being split under us.
        if (node->shift && xa_is_node(entry))
            entry = XA_RETRY_ENTRY;
    }
    xas->xa_offset = offset;
    return entry;
}

void *xas_load(struct xa_state *xas)
{
    void *entry = xas_start(xas);

    while (xa_is_node(entry)) {
        struct xa_node *node = xa_to_node(entry);
        if (xas->xa_shift > node->shift)
            break;
        entry = xas_descend(xas, node);
        if (node->shift == 0)
            break;
    }
    return entry;
}

// Depth-first: every occupied slot gets the retry entry so that a reader
// still inside the subtree restarts from the head.
void xas_free_nodes(struct xa_state *xas, struct xa_node *top)
{
    unsigned int offset = 0;
    struct xa_node *node = top;

    for (;;) {
        void *entry = xa_entry_locked(xas->xa, node, offset);
        if (node->shift && xa_is_node(entry)) {
            node = xa_to_node(entry);
            offset = 0;
            continue;
        }
        if (entry)
            RCU_INIT_POINTER(node->slots[offset], XA_RETRY_ENTRY);
        offset++;
        while (offset == XA_CHUNK_SIZE) {
            struct xa_node *parent = xa_parent_locked(xas->xa, node);
            offset = node->offset + 1;
            node->count = 0;
            node->nr_values = 0;
            xas_update(xas, node);
            xa_node_free(node);
            if (node == top)
                return;
            node = parent;
        }
    }
}

struct xa_node *xas_alloc_node(struct xa_state *xas)
{
    struct xa_node *node = xas->xa_alloc;

    if (node) {
        xas->xa_alloc = node->parent;
        return node;
    }
    gfp_t gfp = GFP_NOWAIT | __GFP_NOWARN;
    if (xas->xa->xa_flags & XA_FLAGS_ACCOUNT)
        gfp |= __GFP_ACCOUNT;
    node = static_cast<struct xa_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
    if (!node)
        xas_set_err(xas, -ENOMEM);
    return node;
}

static struct xa_node *xas_alloc(struct xa_state *xas, unsigned int shift)
{
    struct xa_node *parent = xas->xa_node;

    if (xas_invalid(xas))
        return nullptr;
    struct xa_node *node = xas_alloc_node(xas);
    if (!node)
        return nullptr;
    if (parent) {
        node->offset = xas->xa_offset;
        parent->count++;
        xas_update(xas, parent);
    }
    node->shift = shift;
    node->count = 0;
    node->nr_values = 0;
    RCU_INIT_POINTER(node->parent, xas->xa_node);
    node->array = xas->xa;
    return node;
}

// The highest index the store needs. A span starting at 0 asks for one more
// so that a multi-index entry never lands in the head.
static unsigned long xas_max(const struct xa_state *xas)
{
    unsigned long max = xas->xa_index;
    if (xas->xa_shift || xas->xa_sibs) {
        unsigned long mask = ((unsigned long)xas->xa_sibs << xas->xa_shift) | ((1UL << xas->xa_shift) - 1);
        max |= mask;
        if (mask == max && max != ULONG_MAX)
            max++;
    }
    return max;
}

// Add top nodes until the head covers the index; returns the shift of the
// top node plus one level (0: the head itself can hold the entry).
static int xas_expand(struct xa_state *xas, void *head)
{
    struct xarray *xa = xas->xa;
    struct xa_node *node = nullptr;
    unsigned int shift = 0;
    unsigned long max = xas_max(xas);

    if (!head) {
        if (max == 0)
            return 0;
        while ((max >> shift) >= XA_CHUNK_SIZE)
            shift += XA_CHUNK_SHIFT;
        return shift + XA_CHUNK_SHIFT;
    }
    if (xa_is_node(head)) {
        node = xa_to_node(head);
        shift = node->shift + XA_CHUNK_SHIFT;
    }
    xas->xa_node = nullptr;

    while (max > max_index(head)) {
        node = xas_alloc(xas, shift);
        if (!node)
            return -ENOMEM;
        node->count = 1;
        if (xa_is_value(head))
            node->nr_values = 1;
        RCU_INIT_POINTER(node->slots[0], head);

        for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
            if (xa_track_free(xa) && mark == XA_FREE_MARK) {
                node_mark_all(node, XA_FREE_MARK);
                if (!xa_marked(xa, XA_FREE_MARK)) {
                    node_clear_mark(node, 0, XA_FREE_MARK);
                    xa_mark_set(xa, XA_FREE_MARK);
                }
            } else if (xa_marked(xa, mark)) {
                node_set_mark(node, 0, mark);
            }
        }

        if (xa_is_node(head)) {
            xa_to_node(head)->offset = 0;
            rcu_assign_pointer(xa_to_node(head)->parent, node);
        }
        head = xa_mk_node(node);
        rcu_assign_pointer(xa->xa_head, head);
        xas_update(xas, node);
        shift += XA_CHUNK_SHIFT;
    }
    xas->xa_node = node;
    return (int)shift;
}

void *xas_create(struct xa_state *xas, bool allow_root)
{
    struct xarray *xa = xas->xa;
    struct xa_node *node = xas->xa_node;
    void __rcu **slot;
    void *entry;
    int shift;
    int order = xas->xa_shift;

    if (xas_top(node)) {
        entry = xa_head_locked(xa);
        xas->xa_node = nullptr;
        if (!entry && xa_zero_busy(xa))
            entry = XA_ZERO_ENTRY;
        shift = xas_expand(xas, entry);
        if (shift < 0)
            return nullptr;
        if (!shift && !allow_root)
            shift = XA_CHUNK_SHIFT;
        entry = xa_head_locked(xa);
        slot = &xa->xa_head;
    } else if (xas_error(xas)) {
        return nullptr;
    } else if (node) {
        unsigned int offset = xas->xa_offset;
        shift = node->shift;
        entry = xa_entry_locked(xa, node, offset);
        slot = &node->slots[offset];
    } else {
        shift = 0;
        entry = xa_head_locked(xa);
        slot = &xa->xa_head;
    }

    while (shift > order) {
        shift -= XA_CHUNK_SHIFT;
        if (!entry) {
            node = xas_alloc(xas, shift);
            if (!node)
                break;
            if (xa_track_free(xa))
                node_mark_all(node, XA_FREE_MARK);
            rcu_assign_pointer(*slot, xa_mk_node(node));
        } else if (xa_is_node(entry)) {
            node = xa_to_node(entry);
        } else {
            break;
        }
        entry = xas_descend(xas, node);
        slot = &node->slots[xas->xa_offset];
    }
    return entry;
}

void xas_shrink(struct xa_state *xas)
{
    struct xarray *xa = xas->xa;
    struct xa_node *node = xas->xa_node;

    for (;;) {
        if (node->count != 1)
            break;
        void *entry = xa_entry_locked(xa, node, 0);
        if (!entry)
            break;
        if (!xa_is_node(entry) && node->shift)
            break;
        if (xa_is_zero(entry) && xa_zero_busy(xa))
            entry = nullptr;
        xas->xa_node = XAS_BOUNDS;

        RCU_INIT_POINTER(xa->xa_head, entry);
        if (xa_track_free(xa) && !node_get_mark(node, 0, XA_FREE_MARK))
            xa_mark_clear(xa, XA_FREE_MARK);

        node->count = 0;
        node->nr_values = 0;
        if (!xa_is_node(entry))
            RCU_INIT_POINTER(node->slots[0], XA_RETRY_ENTRY);
        xas_update(xas, node);
        xa_node_free(node);
        if (!xa_is_node(entry))
            break;
        node = xa_to_node(entry);
        node->parent = nullptr;
    }
}

// Free empty nodes upwards from the state's node, then shrink the top.
static void xas_delete_node(struct xa_state *xas)
{
    struct xa_node *node = xas->xa_node;

    for (;;) {
        if (node->count)
            break;
        struct xa_node *parent = xa_parent_locked(xas->xa, node);
        xas->xa_node = parent;
        xas->xa_offset = node->offset;
        xa_node_free(node);

        if (!parent) {
            xas->xa->xa_head = nullptr;
            xas->xa_node = XAS_BOUNDS;
            return;
        }
        parent->slots[xas->xa_offset] = nullptr;
        parent->count--;
        node = parent;
        xas_update(xas, node);
    }
    if (!node->parent)
        xas_shrink(xas);
}

static void update_node(struct xa_state *xas, struct xa_node *node, int count, int values)
{
    if (!node || (!count && !values))
        return;
    node->count += count;
    node->nr_values += values;
    xas_update(xas, node);
    if (count < 0)
        xas_delete_node(xas);
}

// Marks of a span move to its first slot before siblings are written.
static void xas_squash_marks(const struct xa_state *xas)
{
    unsigned int limit = xas->xa_offset + xas->xa_sibs + 1;

    for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
        unsigned long *marks = xas->xa_node->marks[mark];
        if (find_next_bit(marks, limit, xas->xa_offset + 1) == limit)
            continue;
        __set_bit(xas->xa_offset, marks);
        for (unsigned int i = xas->xa_offset + 1; i < limit; i++)
            __clear_bit(i, marks);
    }
}

void *xas_store(struct xa_state *xas, void *entry)
{
    void __rcu **slot = &xas->xa->xa_head;
    int count = 0, values = 0;
    bool value = xa_is_value(entry);
    void *first;

    if (entry) {
        bool allow_root = !xa_is_node(entry) && !xa_is_zero(entry);
        first = xas_create(xas, allow_root);
    } else {
        first = xas_load(xas);
    }

    if (xas_invalid(xas))
        return first;
    struct xa_node *node = xas->xa_node;
    if (node && xas->xa_shift < node->shift)
        xas->xa_sibs = 0;
    if (first == entry && !xas->xa_sibs)
        return first;

    void *next = first;
    unsigned int offset = xas->xa_offset;
    unsigned int max = xas->xa_offset + xas->xa_sibs;
    if (node) {
        slot = &node->slots[offset];
        if (xas->xa_sibs)
            xas_squash_marks(xas);
        // Siblings past the span stay with the canonical slot and take on
        // the new entry; their share of the value count changes with it.
        if (entry) {
            for (unsigned int o = max + 1; o < XA_CHUNK_SIZE && node->slots[o] == xa_mk_sibling(offset); o++)
                values += !xa_is_value(first) - !value;
        }
    }
    // Marks go before the entry does, so a marked search never stops on a
    // slot that is already NULL.
    if (!entry)
        xas_init_marks(xas);

    for (;;) {
        rcu_assign_pointer(*slot, entry);
        if (xa_is_node(next) && (!node || node->shift))
            xas_free_nodes(xas, xa_to_node(next));
        if (!node)
            break;
        count += !next - !entry;
        values += !xa_is_value(first) - !value;
        if (entry) {
            if (offset == max)
                break;
            if (!xa_is_sibling(entry))
                entry = xa_mk_sibling(xas->xa_offset);
        } else {
            if (offset == XA_CHUNK_MASK)
                break;
        }
        next = xa_entry_locked(xas->xa, node, ++offset);
        if (!xa_is_sibling(next)) {
            if (!entry && offset > max)
                break;
            first = next;
        }
        slot++;
    }

    update_node(xas, node, count, values);
    return first;
}

bool xas_get_mark(const struct xa_state *xas, xa_mark_t mark)
{
    if (xas_invalid(xas))
        return false;
    if (!xas->xa_node)
        return xa_marked(xas->xa, mark);
    return node_get_mark(xas->xa_node, xas->xa_offset, mark);
}

void xas_set_mark(const struct xa_state *xas, xa_mark_t mark)
{
    struct xa_node *node = xas->xa_node;
    unsigned int offset = xas->xa_offset;

    if (xas_invalid(xas))
        return;
    while (node) {
        if (node_set_mark(node, offset, mark))
            return;
        offset = node->offset;
        node = xa_parent_locked(xas->xa, node);
    }
    xa_mark_set(xas->xa, mark);
}

void xas_clear_mark(const struct xa_state *xas, xa_mark_t mark)
{
    struct xa_node *node = xas->xa_node;
    unsigned int offset = xas->xa_offset;

    if (xas_invalid(xas))
        return;
    while (node) {
        if (!node_clear_mark(node, offset, mark))
            return;
        if (node_any_mark(node, mark))
            return;
        offset = node->offset;
        node = xa_parent_locked(xas->xa, node);
    }
    xa_mark_clear(xas->xa, mark);
}

void xas_init_marks(const struct xa_state *xas)
{
    for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
        if (xa_track_free(xas->xa) && mark == XA_FREE_MARK)
            xas_set_mark(xas, mark);
        else
            xas_clear_mark(xas, mark);
    }
}

void xas_destroy(struct xa_state *xas)
{
    struct xa_node *next, *node = xas->xa_alloc;

    while (node) {
        next = node->parent;
        radix_tree_node_rcu_free(&node->callback_head);
        node = next;
    }
    xas->xa_alloc = nullptr;
}

static struct xa_node *xas_alloc_spare(struct xa_state *xas, gfp_t gfp)
{
    if (xas->xa->xa_flags & XA_FLAGS_ACCOUNT)
        gfp |= __GFP_ACCOUNT;
    return static_cast<struct xa_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
}

bool xas_nomem(struct xa_state *xas, gfp_t gfp)
{
    if (xas->xa_node != XA_ERROR(-ENOMEM)) {
        xas_destroy(xas);
        return false;
    }
    struct xa_node *node = xas_alloc_spare(xas, gfp);
    if (!node) {
        xas_destroy(xas);
        return false;
    }
    node->parent = xas->xa_alloc;
    xas->xa_alloc = node;
    xas->xa_node = XAS_RESTART;
    return true;
}

// As xas_nomem, for callers holding xa_lock: a blocking allocation drops the
// lock and retakes it in the array's flavour.
bool __xas_nomem(struct xa_state *xas, gfp_t gfp)
{
    unsigned int lock_type = xa_lock_type(xas->xa);
    struct xa_node *node;

    if (xas->xa_node != XA_ERROR(-ENOMEM)) {
        xas_destroy(xas);
        return false;
    }
    if (gfpflags_allow_blocking(gfp)) {
        if (lock_type == XA_LOCK_IRQ)
            xas_unlock_irq(xas);
        else if (lock_type == XA_LOCK_BH)
            xas_unlock_bh(xas);
        else
            xas_unlock(xas);
        node = xas_alloc_spare(xas, gfp);
        if (lock_type == XA_LOCK_IRQ)
            xas_lock_irq(xas);
        else if (lock_type == XA_LOCK_BH)
            xas_lock_bh(xas);
        else
            xas_lock(xas);
    } else {
        node = xas_alloc_spare(xas, gfp);
    }
    if (!node) {
        xas_destroy(xas);
        return false;
    }
    node->parent = xas->xa_alloc;
    xas->xa_alloc = node;
    xas->xa_node = XAS_RESTART;
    return true;
}

// --- Normal API ------------------------------------------------------------------

void *xa_load(struct xarray *xa, unsigned long index)
{
    XA_STATE(xas, xa, index);
    void *entry;

    rcu_read_lock();
    do {
        entry = xa_zero_to_null(xas_load(&xas));
    } while (xas_retry(&xas, entry));
    rcu_read_unlock();
    return entry;
}

void *__xa_erase(struct xarray *xa, unsigned long index)
{
    XA_STATE(xas, xa, index);
    return xas_result(&xas, xa_zero_to_null(xas_store(&xas, nullptr)));
}

void *xa_erase(struct xarray *xa, unsigned long index)
{
    xa_lock(xa);
    void *entry = __xa_erase(xa, index);
    xa_unlock(xa);
    return entry;
}

void *__xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    XA_STATE(xas, xa, index);
    void *curr;

    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return xa_error_entry(-EINVAL);
    if (xa_track_free(xa) && !entry)
        entry = XA_ZERO_ENTRY;

    do {
        curr = xas_store(&xas, entry);
        if (xa_track_free(xa))
            xas_clear_mark(&xas, XA_FREE_MARK);
    } while (__xas_nomem(&xas, gfp));

    return xas_result(&xas, xa_zero_to_null(curr));
}

void *xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    xa_lock(xa);
    void *curr = __xa_store(xa, index, entry, gfp);
    xa_unlock(xa);
    return curr;
}

void *__xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
    XA_STATE(xas, xa, index);
    void *curr;

    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return xa_error_entry(-EINVAL);

    do {
        curr = xas_load(&xas);
        if (curr == old) {
            xas_store(&xas, entry);
            if (xa_track_free(xa) && entry && !curr)
                xas_clear_mark(&xas, XA_FREE_MARK);
        }
    } while (__xas_nomem(&xas, gfp));

    return xas_result(&xas, xa_zero_to_null(curr));
}

int __xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    XA_STATE(xas, xa, index);

    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return -EINVAL;
    if (!entry)
        entry = XA_ZERO_ENTRY;

    do {
        void *curr = xas_load(&xas);
        if (!curr) {
            xas_store(&xas, entry);
            if (xa_track_free(xa))
                xas_clear_mark(&xas, XA_FREE_MARK);
        } else {
            xas_set_err(&xas, -EBUSY);
        }
    } while (__xas_nomem(&xas, gfp));

    return xas_error(&xas);
}

void __xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
    XA_STATE(xas, xa, index);
    if (xas_load(&xas))
        xas_set_mark(&xas, mark);
}

void __xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
    XA_STATE(xas, xa, index);
    if (xas_load(&xas))
        xas_clear_mark(&xas, mark);
}

void xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
    xa_lock(xa);
    __xa_set_mark(xa, index, mark);
    xa_unlock(xa);
}

void xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
    xa_lock(xa);
    __xa_clear_mark(xa, index, mark);
    xa_unlock(xa);
}

// Checks the mark at every level on the way down, so an unmarked subtree
// answers without reaching the entry.
bool xa_get_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
    XA_STATE(xas, xa, index);
    bool found = false;

    rcu_read_lock();
    void *entry = xas_start(&xas);
    while (xas_get_mark(&xas, mark)) {
        if (!xa_is_node(entry)) {
            found = true;
            break;
        }
        entry = xas_descend(&xas, xa_to_node(entry));
    }
    rcu_read_unlock();
    return found;
}
