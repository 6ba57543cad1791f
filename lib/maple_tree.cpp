// Maple tree: node tables, the read side (walks, lookups, iteration) and
// the free-range searches of allocation trees. Every read may run under
// the RCU read lock alone, so each node read is followed by a dead check
// and a dead node sends the walk back to the root from its save point.
#include "maple_internal.h"
#include <norix/init.h>

const unsigned char mt_slots[] = {MAPLE_NODE_SLOTS, MAPLE_RANGE64_SLOTS, MAPLE_RANGE64_SLOTS, MAPLE_ARANGE64_SLOTS};
const unsigned char mt_pivots[] = {0, MAPLE_RANGE64_SLOTS - 1, MAPLE_RANGE64_SLOTS - 1, MAPLE_ARANGE64_SLOTS - 1};
const unsigned char mt_min_slots[] = {MAPLE_NODE_SLOTS / 2, MAPLE_RANGE64_SLOTS / 2 - 2, MAPLE_RANGE64_SLOTS / 2 - 2,
                                      MAPLE_ARANGE64_SLOTS / 2 - 1};

struct kmem_cache *maple_node_cache;

void __init maple_tree_init(void)
{
    maple_node_cache = kmem_cache_create("maple_node", sizeof(struct maple_node), 256,
                                         SLAB_PANIC, nullptr);
}

void *mas_start(struct ma_state *mas)
{
    for (;;) {
        mas->min = 0;
        mas->max = ULONG_MAX;
        mas->depth = 0;
        void *root = mas_root(mas);
        if (xa_is_node(root)) {
            mas->depth = 1;
            mas->node = mte_safe_root(root);
            mas->offset = 0;
            if (mte_dead_node(mas->node))
                continue;
            return nullptr;
        }
        if (!root) {
            mas->node = MAS_NONE;
            mas->offset = MAS_NO_OFFSET;
            return nullptr;
        }
        mas->node = MAS_ROOT;
        mas->offset = MAS_NO_OFFSET;
        return mas->index ? nullptr : root;
    }
}

static void *mtree_lookup_walk(struct ma_state *mas)
{
    struct maple_enode *next = mas->node;
    unsigned long max = ULONG_MAX;
    void *entry;

    for (;;) {
        struct maple_node *node = mte_to_node(next);
        enum maple_type type = mte_node_type(next);
        unsigned long *pivots = ma_pivots(node, type);
        unsigned char end = ma_data_end(node, type, pivots, max);
        if (unlikely(ma_dead_node(node)))
            goto dead;
        unsigned char offset = 0;
        if (pivots) {
            while (offset < end && pivots[offset] < mas->index)
                offset++;
            if (offset < mt_pivots[type] && offset < end)
                max = pivots[offset];
        } else {
            offset = mas->index - mas->min;
        }
        entry = mt_slot(ma_slots(node, type), offset);
        if (unlikely(ma_dead_node(node)))
            goto dead;
        if (ma_is_leaf(type))
            return entry;
        next = (struct maple_enode *)entry;
    }
dead:
    mas_reset(mas);
    return nullptr;
}

void *mtree_load(struct maple_tree *mt, unsigned long index)
{
    MA_STATE(mas, mt, index, index);
    void *entry;

    rcu_read_lock();
retry:
    entry = mas_start(&mas);
    if (unlikely(mas_is_none(&mas)))
        goto unlock;
    if (unlikely(mas_is_ptr(&mas))) {
        if (index)
            entry = nullptr;
        goto unlock;
    }
    entry = mtree_lookup_walk(&mas);
    if (!entry && unlikely(mas_is_start(&mas)))
        goto retry;
unlock:
    rcu_read_unlock();
    if (xa_is_zero(entry))
        return nullptr;
    return entry;
}

void *mtree_range_walk(struct ma_state *mas)
{
    struct maple_enode *next = mas->node;
    unsigned long min = mas->min, max = mas->max;
    unsigned long prev_min = min, prev_max = max;
    unsigned char offset;
    void *entry;

    for (;;) {
        struct maple_node *node = mte_to_node(next);
        enum maple_type type = mte_node_type(next);
        unsigned long *pivots = ma_pivots(node, type);
        unsigned char end = ma_data_end(node, type, pivots, max);
        if (unlikely(ma_dead_node(node)))
            goto dead;
        prev_min = min;
        prev_max = max;
        offset = 0;
        if (!pivots) {
            offset = mas->index - min;
            min = max = mas->index;
        } else if (pivots[0] >= mas->index) {
            max = pivots[0];
        } else {
            offset = 1;
            while (offset < end && pivots[offset] < mas->index)
                offset++;
            min = pivots[offset - 1] + 1;
            if (offset < end && pivots[offset])
                max = pivots[offset];
        }
        entry = mt_slot(ma_slots(node, type), offset);
        if (unlikely(ma_dead_node(node)))
            goto dead;
        if (ma_is_leaf(type)) {
            mas->offset = offset;
            mas->index = min;
            mas->last = max;
            mas->min = prev_min;
            mas->max = prev_max;
            mas->node = next;
            return entry;
        }
        next = (struct maple_enode *)entry;
        mas->depth++;
    }
dead:
    mas_reset(mas);
    return nullptr;
}

void *mas_state_walk(struct ma_state *mas)
{
    void *entry = mas_start(mas);
    if (mas_is_none(mas) || mas_is_ptr(mas))
        return entry;
    return mtree_range_walk(mas);
}

void *mas_walk(struct ma_state *mas)
{
    void *entry;

    mas_reset(mas);
    do {
        entry = mas_state_walk(mas);
    } while (mas_is_start(mas));

    if (mas_is_none(mas)) {
        mas->index = 0;
        mas->last = ULONG_MAX;
    } else if (mas_is_ptr(mas)) {
        if (!mas->index) {
            mas->last = 0;
            return entry;
        }
        mas->index = 1;
        mas->last = ULONG_MAX;
        mas->node = MAS_NONE;
        return nullptr;
    }
    return entry;
}

// Restart from the root after finding a dead node. False when the tree
// now has no nodes: the step cannot continue and finds nothing.
static bool mas_rewalk(struct ma_state *mas, unsigned long index)
{
    do {
        mas->index = mas->last = index;
        mas_reset(mas);
        mas_state_walk(mas);
    } while (mas_is_start(mas));
    return mas_is_active(mas);
}

// Climb one level, recomputing the parent's bounds. True when a node on the
// way was found dead.
static bool mas_ascend(struct ma_state *mas)
{
    struct maple_node *a_node = mte_to_node(mas->node);
    if (ma_is_root(a_node)) {
        mas->offset = 0;
        return false;
    }
    struct maple_node *p_node = mte_parent(mas->node);
    if (unlikely(a_node == p_node))
        return true;
    enum maple_type a_type = mas_parent_type(mas, mas->node);
    mas->offset = mte_parent_slot(mas->node);
    struct maple_enode *a_enode = mt_mk_node(p_node, a_type);
    if (unlikely(p_node != mte_parent(mas->node)))
        return true;
    mas->node = a_enode;
    if (ma_is_root(p_node)) {
        mas->min = 0;
        mas->max = ULONG_MAX;
        return false;
    }

    bool set_min = !mas->min, set_max = mas->max == ULONG_MAX;
    unsigned long min = 0, max = ULONG_MAX;
    struct maple_enode *p_enode = a_enode;
    for (;;) {
        a_type = mas_parent_type(mas, p_enode);
        a_node = mte_parent(p_enode);
        unsigned char a_slot = mte_parent_slot(p_enode);
        unsigned long *pivots = ma_pivots(a_node, a_type);
        if (unlikely(ma_dead_node(a_node)))
            return true;
        if (!set_min && a_slot) {
            set_min = true;
            min = pivots[a_slot - 1] + 1;
        }
        if (!set_max && a_slot < mt_pivots[a_type]) {
            set_max = true;
            max = pivots[a_slot];
        }
        if (unlikely(ma_dead_node(a_node)))
            return true;
        if (ma_is_root(a_node) || (set_min && set_max))
            break;
        p_enode = mt_mk_node(a_node, a_type);
    }
    if (mas->min)
        mas->min = min;
    if (mas->max != ULONG_MAX)
        mas->max = max;
    return false;
}

bool mas_ascend_locked(struct ma_state *mas) { return mas_ascend(mas); }

// Move to the next leaf. Returns true when a dead node was found.
static bool mas_next_node(struct ma_state *mas, struct maple_node *node, unsigned long max)
{
    if (mas->max >= max)
        goto none;
    {
        unsigned long min = mas->max + 1;
        int level = 0;
        unsigned char end;
        enum maple_type mt;
        unsigned long *pivots;
        do {
            if (ma_is_root(node))
                goto none;
            if (mas_ascend(mas))
                return true;
            level++;
            node = mte_to_node(mas->node);
            mt = mte_node_type(mas->node);
            pivots = ma_pivots(node, mt);
            end = ma_data_end(node, mt, pivots, mas->max);
            if (unlikely(ma_dead_node(node)))
                return true;
        } while (mas->offset == end);

        unsigned char offset = mas->offset + 1;
        void __rcu **slots = ma_slots(node, mt);
        struct maple_enode *enode = (struct maple_enode *)mt_slot(slots, offset);
        unsigned long new_max = mas_safe_pivot(mas, pivots, offset, mt);
        if (unlikely(ma_dead_node(node)))
            return true;
        while (--level > 0) {
            node = mte_to_node(enode);
            mt = mte_node_type(enode);
            pivots = ma_pivots(node, mt);
            slots = ma_slots(node, mt);
            end = ma_data_end(node, mt, pivots, new_max);
            enode = (struct maple_enode *)mt_slot(slots, 0);
            if (end)
                new_max = pivots[0];
            if (unlikely(ma_dead_node(node)))
                return true;
        }
        mas->node = enode;
        mas->min = min;
        mas->max = new_max;
        mas->offset = 0;
        return false;
    }
none:
    if (unlikely(ma_dead_node(node)))
        return true;
    mas->node = MAS_NONE;
    return false;
}

static bool mas_prev_node(struct ma_state *mas, unsigned long min)
{
    struct maple_node *node = mte_to_node(mas->node);
    if (!mas->min || mas->min - 1 < min)
        goto none;
    {
        unsigned long max = mas->min - 1;
        int level = 0;
        do {
            if (ma_is_root(node))
                goto none;
            if (mas_ascend(mas))
                return true;
            level++;
            node = mte_to_node(mas->node);
        } while (!mas->offset);

        enum maple_type mt = mte_node_type(mas->node);
        unsigned char offset = mas->offset - 1;
        unsigned long *pivots = ma_pivots(node, mt);
        void __rcu **slots = ma_slots(node, mt);
        struct maple_enode *enode = (struct maple_enode *)mt_slot(slots, offset);
        unsigned long new_min = mas_safe_min(mas, pivots, offset);
        if (unlikely(ma_dead_node(node)))
            return true;
        while (--level > 0) {
            node = mte_to_node(enode);
            mt = mte_node_type(enode);
            pivots = ma_pivots(node, mt);
            slots = ma_slots(node, mt);
            unsigned char end = ma_data_end(node, mt, pivots, max);
            enode = (struct maple_enode *)mt_slot(slots, end);
            if (end)
                new_min = pivots[end - 1] + 1;
            if (unlikely(ma_dead_node(node)))
                return true;
        }
        node = mte_to_node(enode);
        mt = mte_node_type(enode);
        pivots = ma_pivots(node, mt);
        unsigned char end = ma_data_end(node, mt, pivots, max);
        if (unlikely(ma_dead_node(node)))
            return true;
        mas->node = enode;
        mas->min = new_min;
        mas->max = max;
        mas->offset = end;
        return false;
    }
none:
    if (unlikely(ma_dead_node(node)))
        return true;
    mas->node = MAS_NONE;
    return false;
}

static void *mas_next_slot(struct ma_state *mas, unsigned long max, bool empty, bool set_overflow)
{
    unsigned long save_point;
    struct maple_node *node;
    enum maple_type type;
    unsigned long *pivots;
    unsigned char end;
    void *entry;

retry:
    save_point = mas->last;
    node = mte_to_node(mas->node);
    type = mte_node_type(mas->node);
    pivots = ma_pivots(node, type);
    end = ma_data_end(node, type, pivots, mas->max);
    if (unlikely(ma_dead_node(node))) {
        if (!mas_rewalk(mas, save_point))
            return nullptr;
        goto retry;
    }
    if (mas->max >= max) {
        if (mas->offset >= end)
            goto overflow;
        unsigned long piv = pivots[mas->offset];
        if (unlikely(ma_dead_node(node))) {
            if (!mas_rewalk(mas, save_point))
                return nullptr;
            goto retry;
        }
        if (piv >= max)
            goto overflow;
    }

    if (mas->offset < end) {
        mas->index = pivots[mas->offset] + 1;
    again:
        mas->offset++;
        if (mas->offset < end)
            mas->last = pivots[mas->offset];
        else
            mas->last = mas->max;
    } else {
        if (mas_next_node(mas, node, max)) {
            if (!mas_rewalk(mas, save_point))
                return nullptr;
            goto retry;
        }
        if (WARN_ON_ONCE(mas_is_none(mas))) {
            mas->node = MAS_OVERFLOW;
            return nullptr;
        }
        mas->offset = 0;
        mas->index = mas->min;
        node = mte_to_node(mas->node);
        type = mte_node_type(mas->node);
        pivots = ma_pivots(node, type);
        end = ma_data_end(node, type, pivots, mas->max);
        mas->last = end ? pivots[0] : mas->max;
    }

    entry = mt_slot(ma_slots(node, type), mas->offset);
    if (unlikely(ma_dead_node(node))) {
        if (!mas_rewalk(mas, save_point))
            return nullptr;
        goto retry;
    }
    if (entry)
        return entry;
    if (!empty) {
        if (mas->last >= max)
            goto overflow;
        mas->index = mas->last + 1;
        goto again;
    }
    return entry;

overflow:
    if (set_overflow)
        mas->node = MAS_OVERFLOW;
    return nullptr;
}

static void *mas_prev_slot(struct ma_state *mas, unsigned long min, bool empty, bool set_underflow)
{
    unsigned long save_point;
    struct maple_node *node;
    enum maple_type type;
    unsigned long *pivots;
    void *entry;

retry:
    save_point = mas->index;
    node = mte_to_node(mas->node);
    type = mte_node_type(mas->node);
    pivots = ma_pivots(node, type);
    if (unlikely(ma_dead_node(node))) {
        if (!mas_rewalk(mas, save_point))
            return nullptr;
        goto retry;
    }
    if (mas->min <= min) {
        unsigned long pivot = mas_safe_min(mas, pivots, mas->offset);
        if (unlikely(ma_dead_node(node))) {
            if (!mas_rewalk(mas, save_point))
                return nullptr;
            goto retry;
        }
        if (pivot <= min)
            goto underflow;
    }

again:
    if (likely(mas->offset)) {
        mas->offset--;
        mas->last = mas->index - 1;
        mas->index = mas_safe_min(mas, pivots, mas->offset);
    } else {
        if (mas_prev_node(mas, min)) {
            if (!mas_rewalk(mas, save_point))
                return nullptr;
            goto retry;
        }
        if (mas_is_none(mas))
            goto underflow;
        node = mte_to_node(mas->node);
        type = mte_node_type(mas->node);
        pivots = ma_pivots(node, type);
        mas->last = mas->max;
        mas->index = mas_safe_min(mas, pivots, mas->offset);
    }

    entry = mt_slot(ma_slots(node, type), mas->offset);
    if (unlikely(ma_dead_node(node))) {
        if (!mas_rewalk(mas, save_point))
            return nullptr;
        goto retry;
    }
    if (likely(entry))
        return entry;
    if (!empty) {
        if (mas->index <= min)
            goto underflow;
        goto again;
    }
    return entry;

underflow:
    if (set_underflow)
        mas->node = MAS_UNDERFLOW;
    return nullptr;
}

// Handle the cursor state before a forward search; true when the result
// (in *entry) is final.
static bool mas_find_setup(struct ma_state *mas, unsigned long max, void **entry)
{
    if (mas_is_active(mas)) {
        if (mas->last < max)
            return false;
        return true;
    }
    if (mas_is_paused(mas)) {
        if (unlikely(mas->last >= max))
            return true;
        mas->index = ++mas->last;
        mas->node = MAS_START;
    } else if (mas_is_none(mas)) {
        if (unlikely(mas->last >= max))
            return true;
        mas->index = mas->last;
        mas->node = MAS_START;
    } else if (mas_is_overflow(mas) || mas_is_underflow(mas)) {
        if (mas->index > max) {
            mas->node = MAS_OVERFLOW;
            return true;
        }
        mas->node = MAS_START;
    }

    if (mas_is_start(mas)) {
        if (mas->index > max)
            return true;
        *entry = mas_walk(mas);
        if (*entry)
            return true;
    }

    if (unlikely(!mas_searchable(mas))) {
        if (unlikely(mas_is_none(mas)))
            return true;
        mas->node = MAS_NONE;
        mas->index = 1;
        mas->last = ULONG_MAX;
        return true;
    }
    if (mas->index == max)
        return true;
    return false;
}

void *mas_find(struct ma_state *mas, unsigned long max)
{
    void *entry = nullptr;
    if (mas_find_setup(mas, max, &entry))
        return entry;
    return mas_next_slot(mas, max, false, false);
}

void *mas_find_range(struct ma_state *mas, unsigned long max)
{
    void *entry = nullptr;
    if (mas_find_setup(mas, max, &entry))
        return entry;
    return mas_next_slot(mas, max, true, false);
}

static bool mas_find_rev_setup(struct ma_state *mas, unsigned long min, void **entry)
{
    if (mas_is_active(mas)) {
        if (mas->index <= min)
            return true;
        return false;
    }
    if (mas_is_paused(mas)) {
        if (unlikely(mas->index <= min)) {
            mas->node = MAS_NONE;
            return true;
        }
        mas->node = MAS_START;
        mas->last = --mas->index;
    } else if (mas_is_none(mas)) {
        if (mas->index <= min) {
            mas->node = MAS_NONE;
            return true;
        }
        mas->last = mas->index;
        mas->node = MAS_START;
    } else if (mas_is_overflow(mas) || mas_is_underflow(mas)) {
        if (mas->last <= min) {
            mas->node = MAS_UNDERFLOW;
            return true;
        }
        mas->node = MAS_START;
    }

    if (mas_is_start(mas)) {
        if (mas->index < min)
            return true;
        *entry = mas_walk(mas);
        if (*entry)
            return true;
    }

    if (unlikely(!mas_searchable(mas))) {
        if (mas_is_ptr(mas)) {
            mas->node = MAS_NONE;
            return true;
        }
        // Nothing above index 0: the root entry is what remains.
        mas->last = mas->index = 0;
        mas->node = MAS_ROOT;
        *entry = mas_root(mas);
        return true;
    }
    if (mas->index < min)
        return true;
    return false;
}

void *mas_find_rev(struct ma_state *mas, unsigned long min)
{
    void *entry = nullptr;
    if (mas_find_rev_setup(mas, min, &entry))
        return entry;
    return mas_prev_slot(mas, min, false, false);
}

void *mas_find_range_rev(struct ma_state *mas, unsigned long min)
{
    void *entry = nullptr;
    if (mas_find_rev_setup(mas, min, &entry))
        return entry;
    return mas_prev_slot(mas, min, true, false);
}

static bool mas_next_setup(struct ma_state *mas, unsigned long max, void **entry)
{
    if (unlikely(mas->last >= max)) {
        mas->node = MAS_OVERFLOW;
        return true;
    }
    if (mas_is_active(mas))
        return false;
    bool was_none = mas_is_none(mas);
    if (mas_is_none(mas) || mas_is_paused(mas) || mas_is_overflow(mas) || mas_is_start(mas)) {
        mas->node = MAS_START;
        mas_walk(mas);
    } else if (mas_is_underflow(mas)) {
        mas->node = MAS_START;
        *entry = mas_walk(mas);
        if (*entry)
            return true;
    }
    if (mas_is_ptr(mas)) {
        *entry = nullptr;
        if (was_none && mas->index == 0) {
            mas->index = mas->last = 0;
            return true;
        }
        mas->index = 1;
        mas->last = ULONG_MAX;
        mas->node = MAS_NONE;
        return true;
    }
    if (mas_is_none(mas))
        return true;
    return false;
}

void *mas_next(struct ma_state *mas, unsigned long max)
{
    void *entry = nullptr;
    if (mas_next_setup(mas, max, &entry))
        return entry;
    return mas_next_slot(mas, max, false, true);
}

void *mas_next_range(struct ma_state *mas, unsigned long max)
{
    void *entry = nullptr;
    if (mas_next_setup(mas, max, &entry))
        return entry;
    return mas_next_slot(mas, max, true, true);
}

static bool mas_prev_setup(struct ma_state *mas, unsigned long min, void **entry)
{
    if (unlikely(mas->index <= min)) {
        mas->node = MAS_UNDERFLOW;
        return true;
    }
    if (mas_is_active(mas))
        return false;
    if (mas_is_overflow(mas)) {
        mas->node = MAS_START;
        *entry = mas_walk(mas);
        if (*entry)
            return true;
        if (mas_is_none(mas)) {
            mas->node = MAS_START;
            mas_walk(mas);
        }
    } else if (mas_is_none(mas) || mas_is_paused(mas) || mas_is_underflow(mas) || mas_is_start(mas)) {
        mas->node = MAS_START;
        mas_walk(mas);
    }

    if (mas_is_ptr(mas)) {
        if (!mas->index) {
            mas->node = MAS_NONE;
            *entry = nullptr;
            return true;
        }
        mas->index = mas->last = 0;
        *entry = mas_root(mas);
        return true;
    }
    if (mas_is_none(mas)) {
        if (mas->index) {
            mas->index = mas->last = 0;
            mas->node = MAS_ROOT;
            *entry = mas_root(mas);
            return true;
        }
        *entry = nullptr;
        return true;
    }
    return false;
}

void *mas_prev(struct ma_state *mas, unsigned long min)
{
    void *entry = nullptr;
    if (mas_prev_setup(mas, min, &entry))
        return entry;
    return mas_prev_slot(mas, min, false, true);
}

void *mas_prev_range(struct ma_state *mas, unsigned long min)
{
    void *entry = nullptr;
    if (mas_prev_setup(mas, min, &entry))
        return entry;
    return mas_prev_slot(mas, min, true, true);
}

void *mt_find(struct maple_tree *mt, unsigned long *index, unsigned long max)
{
    MA_STATE(mas, mt, *index, *index);
    void *entry;

    if (*index > max)
        return nullptr;
    rcu_read_lock();
    do {
        entry = mas_state_walk(&mas);
    } while (mas_is_start(&mas));
    if (mas_is_ptr(&mas) && mas.index) {
        entry = nullptr;
        mas.last = ULONG_MAX;
    }
    if (unlikely(xa_is_zero(entry)))
        entry = nullptr;
    if (entry)
        goto unlock;
    while (mas_searchable(&mas) && mas.last < max) {
        entry = mas_next_slot(&mas, max, false, true);
        if (likely(entry && !xa_is_zero(entry)))
            break;
    }
    if (unlikely(xa_is_zero(entry)))
        entry = nullptr;
unlock:
    rcu_read_unlock();
    if (likely(entry)) {
        *index = mas.last + 1;
    }
    return entry;
}

void *mt_find_after(struct maple_tree *mt, unsigned long *index, unsigned long max)
{
    if (!(*index))
        return nullptr;
    return mt_find(mt, index, max);
}

void *mt_next(struct maple_tree *mt, unsigned long index, unsigned long max)
{
    MA_STATE(mas, mt, index, index);
    rcu_read_lock();
    void *entry = mas_next(&mas, max);
    rcu_read_unlock();
    return entry;
}

void *mt_prev(struct maple_tree *mt, unsigned long index, unsigned long min)
{
    MA_STATE(mas, mt, index, index);
    rcu_read_lock();
    void *entry = mas_prev(&mas, min);
    rcu_read_unlock();
    return entry;
}

// Gap helpers. A gap is a number of indices; the whole index space does
// not fit in a word and counts as ULONG_MAX.
static inline unsigned long range_size(unsigned long lo, unsigned long hi)
{
    return hi - lo == ULONG_MAX ? ULONG_MAX : hi - lo + 1;
}

unsigned long mas_leaf_max_gap(struct ma_state *mas)
{
    struct maple_node *mn = mte_to_node(mas->node);
    enum maple_type mt = mte_node_type(mas->node);
    void __rcu **slots = ma_slots(mn, mt);
    unsigned long max_gap = 0;

    if (unlikely(ma_is_dense(mt))) {
        unsigned long gap = 0;
        for (unsigned char i = 0; i < mt_slots[mt]; i++) {
            if (slots[i]) {
                if (gap > max_gap)
                    max_gap = gap;
                gap = 0;
            } else {
                gap++;
            }
        }
        return gap > max_gap ? gap : max_gap;
    }

    unsigned long *pivots = ma_pivots(mn, mt);
    unsigned char i = 1;
    if (likely(!slots[0])) {
        max_gap = range_size(mas->min, pivots[0]);
        i = 2;
    }
    unsigned char end = ma_data_end(mn, mt, pivots, mas->max);
    if (end == 0) {
        // A single slot spans the node.
        return slots[0] ? 0 : range_size(mas->min, mas->max);
    }
    unsigned char max_piv = end - 1;
    if (unlikely(mas->max == ULONG_MAX) && !slots[max_piv + 1]) {
        unsigned long gap = ULONG_MAX - pivots[max_piv];
        if (gap > max_gap)
            max_gap = gap;
        if (max_gap == ULONG_MAX)
            return max_gap;
    }
    for (; i <= max_piv; i++) {
        if (likely(slots[i]))
            continue;
        unsigned long gap = pivots[i] - pivots[i - 1];
        if (gap > max_gap)
            max_gap = gap;
        i++;
    }
    // The last slot past max_piv ends at the node's max, not at a pivot.
    if (mas->max != ULONG_MAX && !slots[end]) {
        unsigned long gap = mas->max - pivots[end - 1];
        if (gap > max_gap)
            max_gap = gap;
    }
    return max_gap;
}

unsigned char ma_max_gap_offset(struct maple_node *node, unsigned long *gaps, unsigned char end)
{
    unsigned char offset = end;
    unsigned long max_gap = gaps[end];
    for (int i = end; i >= 0; i--) {
        if (gaps[i] > max_gap) {
            max_gap = gaps[i];
            offset = i;
        }
    }
    return offset;
}

// Free-range searches (allocation trees, under the tree lock).

static bool mas_skip_node(struct ma_state *mas)
{
    if (mas_is_err(mas))
        return false;
    do {
        if (mte_is_root(mas->node)) {
            if (mas->offset >= mas_data_end(mas)) {
                mas_set_err(mas, -EBUSY);
                return false;
            }
        } else {
            mas_ascend(mas);
        }
    } while (mas->offset >= mas_data_end(mas));
    mas->offset++;
    return true;
}

static bool mas_anode_descend(struct ma_state *mas, unsigned long size)
{
    enum maple_type type = mte_node_type(mas->node);
    struct maple_node *node = mte_to_node(mas->node);
    if (ma_is_dense(type)) {
        mas->offset = (unsigned char)(mas->index - mas->min);
        return true;
    }
    unsigned long *pivots = ma_pivots(node, type);
    void __rcu **slots = ma_slots(node, type);
    unsigned long *gaps = ma_gaps(node, type);
    unsigned char offset = mas->offset;
    unsigned long min = mas_safe_min(mas, pivots, offset);
    unsigned char data_end = ma_data_end(node, type, pivots, mas->max);

    for (; offset <= data_end; offset++) {
        unsigned long pivot = mas_safe_pivot(mas, pivots, offset, type);
        if (offset == data_end)
            pivot = mas->max;
        if (mas->index > pivot)
            goto next_slot;
        {
            unsigned long gap;
            if (gaps) {
                gap = gaps[offset];
            } else if (!mas_slot_locked(mas, slots, offset)) {
                gap = range_size(mas->index > min ? mas->index : min, pivot < mas->last ? pivot : mas->last);
            } else {
                goto next_slot;
            }
            if (gap >= size) {
                if (ma_is_leaf(type)) {
                    mas->offset = offset;
                    return true;
                }
                mas->node = (struct maple_enode *)mas_slot_locked(mas, slots, offset);
                mas->min = min;
                mas->max = pivot;
                mas->offset = 0;
                return false;
            }
        }
    next_slot:
        min = pivot + 1;
        if (mas->last <= pivot) {
            mas_set_err(mas, -EBUSY);
            return true;
        }
    }
    mas->offset = offset;
    return false;
}

static void mas_awalk(struct ma_state *mas, unsigned long size)
{
    struct maple_enode *last = nullptr;
    while (!mas_is_err(mas) && !mas_anode_descend(mas, size)) {
        if (last == mas->node)
            mas_skip_node(mas);
        else
            last = mas->node;
    }
}

static int mas_sparse_area(struct ma_state *mas, unsigned long min, unsigned long max, unsigned long size, bool fwd)
{
    if (!unlikely(mas_is_none(mas)) && min == 0) {
        min++;
        // A root entry sits at index 0.
        if (min > max)
            return -EBUSY;
    }
    if (fwd) {
        if (max - min < size - 1)
            return -EBUSY;
        mas->index = min;
        mas->last = min + size - 1;
    } else {
        if (!unlikely(mas_is_none(mas)) && (max == 0 || max < size))
            return -EBUSY;
        if (max - min < size - 1)
            return -EBUSY;
        mas->last = max;
        mas->index = max - size + 1;
    }
    return 0;
}

int mas_empty_area(struct ma_state *mas, unsigned long min, unsigned long max, unsigned long size)
{
    if (min > max || size == 0 || max - min < size - 1)
        return -EINVAL;
    if (mas_is_start(mas))
        mas_start(mas);
    else if (mas->offset >= 2)
        mas->offset -= 2;
    else if (!mas_skip_node(mas))
        return -EBUSY;

    if (mas_is_none(mas) || mas_is_ptr(mas))
        return mas_sparse_area(mas, min, max, size, true);

    mas->index = min;
    mas->last = max;
    mas_awalk(mas, size);
    if (unlikely(mas_is_err(mas)))
        return xa_err(mas->node);
    if (unlikely(mas->offset == MAS_NO_OFFSET))
        return -EBUSY;

    struct maple_node *node = mte_to_node(mas->node);
    enum maple_type type = mte_node_type(mas->node);
    unsigned long *pivots = ma_pivots(node, type);
    unsigned long start = mas_safe_min(mas, pivots, mas->offset);
    if (mas->index < start)
        mas->index = start;
    mas->last = mas->index + size - 1;
    return 0;
}

static bool mas_rewind_node(struct ma_state *mas)
{
    unsigned char slot;
    do {
        if (mte_is_root(mas->node)) {
            slot = mas->offset;
            if (!slot)
                return false;
        } else {
            mas_ascend(mas);
            slot = mas->offset;
        }
    } while (!slot);
    mas->offset = --slot;
    return true;
}

static bool mas_rev_awalk(struct ma_state *mas, unsigned long size, unsigned long *gap_min, unsigned long *gap_max)
{
    enum maple_type type = mte_node_type(mas->node);
    struct maple_node *node = mte_to_node(mas->node);

    if (unlikely(mas_is_err(mas)))
        return true;
    if (ma_is_dense(type)) {
        mas->offset = (unsigned char)(mas->index - mas->min);
        return true;
    }
    unsigned long *pivots = ma_pivots(node, type);
    void __rcu **slots = ma_slots(node, type);
    unsigned long *gaps = ma_gaps(node, type);
    unsigned char offset = mas->offset;
    unsigned long min = mas_safe_min(mas, pivots, offset);
    while (mas->last < min)
        min = mas_safe_min(mas, pivots, --offset);
    unsigned long max = mas_safe_pivot(mas, pivots, offset, type);
    if (offset == ma_data_end(node, type, pivots, mas->max))
        max = mas->max;
    unsigned long gap = 0;
    while (mas->index <= max) {
        gap = 0;
        if (gaps)
            gap = gaps[offset];
        else if (!mas_slot_locked(mas, slots, offset))
            gap = range_size(min, max);
        if (gap) {
            if (size <= gap && size - 1 <= mas->last - min)
                break;
            if (!gaps) {
                // The slot before a NULL one holds an entry.
                if (offset < 2)
                    goto ascend;
                offset -= 2;
                max = pivots[offset];
                min = mas_safe_min(mas, pivots, offset);
                continue;
            }
        }
        if (!offset)
            goto ascend;
        offset--;
        max = min - 1;
        min = mas_safe_min(mas, pivots, offset);
    }
    if (unlikely(mas->index > max || size - 1 > max - mas->index)) {
        mas_set_err(mas, -EBUSY);
        return false;
    }
    if (unlikely(ma_is_leaf(type))) {
        mas->offset = offset;
        *gap_min = min;
        *gap_max = max;
        return true;
    }
    mas->node = (struct maple_enode *)mas_slot_locked(mas, slots, offset);
    mas->min = min;
    mas->max = max;
    mas->offset = mas_data_end(mas);
    return false;

ascend:
    if (!mte_is_root(mas->node))
        return false;
    mas_set_err(mas, -EBUSY);
    return false;
}

int mas_empty_area_rev(struct ma_state *mas, unsigned long min, unsigned long max, unsigned long size)
{
    if (min > max || size == 0 || max - min < size - 1)
        return -EINVAL;
    if (mas_is_start(mas)) {
        mas_start(mas);
        mas->offset = mas_is_active(mas) ? mas_data_end(mas) : mas->offset;
    } else if (mas->offset >= 2) {
        mas->offset -= 2;
    } else {
        mas->offset = mas_data_end(mas);
    }

    if (mas_is_none(mas) || mas_is_ptr(mas))
        return mas_sparse_area(mas, min, max, size, false);

    mas->index = min;
    mas->last = max;
    unsigned long gap_min = 0, gap_max = 0;
    struct maple_enode *last = mas->node;
    while (!mas_rev_awalk(mas, size, &gap_min, &gap_max)) {
        if (mas_is_err(mas))
            break;
        if (last == mas->node) {
            if (!mas_rewind_node(mas)) {
                mas_set_err(mas, -EBUSY);
                break;
            }
        } else {
            last = mas->node;
        }
    }
    if (mas_is_err(mas))
        return xa_err(mas->node);
    if (unlikely(mas->offset == MAS_NO_OFFSET))
        return -EBUSY;
    if (gap_max < mas->last)
        mas->last = gap_max;
    mas->index = mas->last - size + 1;
    return 0;
}
