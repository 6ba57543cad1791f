// Maple tree stores: the write walk, the in-place fast paths, leaf
// rebuilds, root changes and the gap bookkeeping of allocation trees.
// Every node a store needs is taken from the cursor's reserve, which is
// filled before the first change, so a store either completes or leaves
// the tree untouched with -ENOMEM in the cursor.
#include "maple_internal.h"
#include "maple_rebuild.h"

// Gap bookkeeping.

static void mas_parent_gap(struct ma_state *mas, unsigned char offset, unsigned long new_gap)
{
    struct maple_enode *penode;
    struct maple_node *pnode = mte_parent(mas->node);
    enum maple_type pmt = mas_parent_type(mas, mas->node);

    for (;;) {
        BUG_ON(pmt != maple_arange_64);
        penode = mt_mk_node(pnode, pmt);
        unsigned long *pgaps = ma_gaps(pnode, pmt);
        unsigned char meta_offset = ma_meta_gap(pnode, pmt);
        unsigned long meta_gap = pgaps[meta_offset];

        pgaps[offset] = new_gap;
        if (meta_gap == new_gap)
            return;
        if (offset != meta_offset) {
            if (meta_gap > new_gap)
                return;
            ma_set_meta_gap(pnode, pmt, offset);
        } else if (new_gap < meta_gap) {
            unsigned char o = ma_max_gap_offset(pnode, pgaps, ma_meta_end(pnode, pmt));
            ma_set_meta_gap(pnode, pmt, o);
            new_gap = pgaps[o];
        }
        if (ma_is_root(pnode))
            return;
        offset = mte_parent_slot(penode);
        pmt = mas_parent_type(mas, penode);
        pnode = mte_parent(penode);
    }
}

void mas_update_gap(struct ma_state *mas)
{
    if (!mt_is_alloc(mas->tree))
        return;
    if (mte_is_root(mas->node))
        return;

    struct maple_node *node = mte_to_node(mas->node);
    enum maple_type type = mte_node_type(mas->node);
    unsigned long max_gap;
    if (ma_is_leaf(type)) {
        max_gap = mas_leaf_max_gap(mas);
    } else {
        BUG_ON(type != maple_arange_64);
        max_gap = node->ma64.gap[ma_meta_gap(node, type)];
    }
    unsigned char pslot = mte_parent_slot(mas->node);
    struct maple_node *p = mte_parent(mas->node);
    if (p->ma64.gap[pslot] != max_gap)
        mas_parent_gap(mas, pslot, max_gap);
}

// The write walk.

static bool mas_is_span_wr(struct ma_wr_state *wr_mas)
{
    unsigned long max = wr_mas->r_max;
    unsigned long last = wr_mas->mas->last;

    if (last < max)
        return false;
    if (ma_is_leaf(wr_mas->type)) {
        max = wr_mas->mas->max;
        if (last < max)
            return false;
    }
    if (last > max)
        return true;
    // A NULL written up to the end of a node must merge with what follows.
    if (wr_mas->entry || last == ULONG_MAX)
        return false;
    return true;
}

static void mas_wr_node_walk(struct ma_wr_state *wr_mas)
{
    struct ma_state *mas = wr_mas->mas;

    if (unlikely(ma_is_dense(wr_mas->type))) {
        wr_mas->r_max = wr_mas->r_min = mas->index;
        mas->offset = mas->index - mas->min;
        return;
    }
    wr_mas->node = mte_to_node(mas->node);
    wr_mas->pivots = ma_pivots(wr_mas->node, wr_mas->type);
    wr_mas->node_end = ma_data_end(wr_mas->node, wr_mas->type, wr_mas->pivots, mas->max);
    unsigned char offset = mas->offset;
    while (offset < wr_mas->node_end && mas->index > wr_mas->pivots[offset])
        offset++;
    wr_mas->r_max = offset < wr_mas->node_end ? wr_mas->pivots[offset] : mas->max;
    wr_mas->r_min = mas_safe_min(mas, wr_mas->pivots, offset);
    wr_mas->offset_end = mas->offset = offset;
}

bool mas_wr_walk(struct ma_wr_state *wr_mas)
{
    struct ma_state *mas = wr_mas->mas;

    for (;;) {
        wr_mas->type = mte_node_type(mas->node);
        wr_mas->node = mte_to_node(mas->node);
        wr_mas->slots = ma_slots(wr_mas->node, wr_mas->type);
        mas_wr_node_walk(wr_mas);
        if (mas_is_span_wr(wr_mas))
            return false;
        wr_mas->content = mas_slot_locked(mas, wr_mas->slots, mas->offset);
        if (ma_is_leaf(wr_mas->type))
            return true;
        mas->max = wr_mas->r_max;
        mas->min = wr_mas->r_min;
        mas->node = (struct maple_enode *)wr_mas->content;
        mas->offset = 0;
        mas->depth++;
    }
}

static void mas_wr_extend_null(struct ma_wr_state *wr_mas)
{
    struct ma_state *mas = wr_mas->mas;

    if (!mas_slot_locked(mas, wr_mas->slots, wr_mas->offset_end)) {
        mas->last = wr_mas->end_piv;
    } else if (mas->last == wr_mas->end_piv && wr_mas->offset_end < wr_mas->node_end &&
               !mas_slot_locked(mas, wr_mas->slots, wr_mas->offset_end + 1)) {
        wr_mas->offset_end++;
        wr_mas->end_piv = wr_mas->offset_end < wr_mas->node_end ? wr_mas->pivots[wr_mas->offset_end] : mas->max;
        mas->last = wr_mas->end_piv;
    }

    if (!wr_mas->content) {
        mas->index = wr_mas->r_min;
    } else if (mas->index == wr_mas->r_min && mas->offset &&
               !mas_slot_locked(mas, wr_mas->slots, mas->offset - 1)) {
        mas->offset--;
        wr_mas->r_max = wr_mas->r_min - 1;
        wr_mas->r_min = mas->index = mas_safe_min(mas, wr_mas->pivots, mas->offset);
    }
}

void mas_wr_end_piv(struct ma_wr_state *wr_mas)
{
    struct ma_state *mas = wr_mas->mas;

    while (wr_mas->offset_end < wr_mas->node_end && mas->last > wr_mas->pivots[wr_mas->offset_end])
        wr_mas->offset_end++;
    wr_mas->end_piv = wr_mas->offset_end < wr_mas->node_end ? wr_mas->pivots[wr_mas->offset_end] : mas->max;
    if (!wr_mas->entry)
        mas_wr_extend_null(wr_mas);
}

unsigned char mas_wr_new_end(struct ma_wr_state *wr_mas)
{
    struct ma_state *mas = wr_mas->mas;
    int new_end = wr_mas->node_end + 2;

    new_end -= wr_mas->offset_end - mas->offset;
    if (wr_mas->r_min == mas->index)
        new_end--;
    if (wr_mas->end_piv == mas->last)
        new_end--;
    return (unsigned char)new_end;
}

// Copy slots [start, end] of the cursor's node into the big node at its
// current end.
void mas_mab_cp(struct ma_state *mas, unsigned char start, unsigned char end, struct maple_big_node *b_node,
                unsigned char mab_start)
{
    struct maple_node *node = mte_to_node(mas->node);
    enum maple_type mt = mte_node_type(mas->node);
    unsigned long *pivots = ma_pivots(node, mt);
    unsigned long *gaps = ma_gaps(node, mt);
    void __rcu **slots = ma_slots(node, mt);
    unsigned char node_end = ma_data_end(node, mt, pivots, mas->max);

    if (end > node_end)
        end = node_end;
    for (int i = start; i <= end; i++, mab_start++) {
        b_node->slot[mab_start] = (struct maple_enode *)mas_slot_locked(mas, slots, i);
        b_node->pivot[mab_start] = (i == node_end || i >= mt_pivots[mt]) ? mas->max : pivots[i];
        if (gaps)
            b_node->gap[mab_start] = gaps[i];
    }
    b_node->b_end = mab_start;
}

// Fill a big node with the leaf's data and the new range; b_end is left as
// the offset of the last used slot.
// Returns the offset the new entry takes.
static unsigned char mas_store_b_node(struct ma_wr_state *wr_mas, struct maple_big_node *b_node,
                                      unsigned char offset_end)
{
    struct ma_state *mas = wr_mas->mas;
    unsigned char offset = mas->offset;
    unsigned char slot = 0;
    unsigned long piv = mas->min - 1;

    b_node->type = wr_mas->type;
    b_node->b_end = 0;
    if (offset) {
        mas_mab_cp(mas, 0, offset - 1, b_node, 0);
        slot = b_node->b_end;
        piv = b_node->pivot[slot - 1];
    }
    if (piv + 1 < mas->index) {
        b_node->slot[slot] = (struct maple_enode *)wr_mas->content;
        b_node->pivot[slot++] = mas->index - 1;
    }
    unsigned char entry_slot = slot;
    b_node->slot[slot] = (struct maple_enode *)wr_mas->entry;
    b_node->pivot[slot] = mas->last;
    if (mas->last >= mas->max)
        goto done;
    if (wr_mas->end_piv > mas->last) {
        slot++;
        b_node->slot[slot] = (struct maple_enode *)(offset_end == offset
                                                        ? wr_mas->content
                                                        : mas_slot_locked(mas, wr_mas->slots, offset_end));
        b_node->pivot[slot] = wr_mas->end_piv;
    }
    if (offset_end < wr_mas->node_end) {
        mas_mab_cp(mas, offset_end + 1, wr_mas->node_end, b_node, slot + 1);
        slot = b_node->b_end - 1;
    }
done:
    b_node->b_end = slot;
    return entry_slot;
}

// Copy big-node slots [first, last] into a fresh node of the big node's type.
void mab_node_fill(struct maple_big_node *b_node, unsigned char first, unsigned char last, struct maple_node *node,
                   enum maple_type type)
{
    unsigned long *pivots = ma_pivots(node, type);
    unsigned long *gaps = ma_gaps(node, type);
    void __rcu **slots = ma_slots(node, type);
    unsigned char cnt = last - first + 1;

    for (unsigned char j = 0; j < cnt; j++) {
        slots[j] = b_node->slot[first + j];
        if (j < mt_pivots[type])
            pivots[j] = b_node->pivot[first + j];
    }
    if (gaps) {
        for (unsigned char j = 0; j < cnt; j++)
            gaps[j] = b_node->gap[first + j];
        ma_set_meta(node, type, ma_max_gap_offset(node, gaps, cnt - 1), cnt - 1);
    } else if (cnt - 1 < mt_slots[type] - 1) {
        ma_set_meta(node, type, 0, cnt - 1);
    }
}

// Replace the cursor's leaf by one built from the big node: a new node in
// RCU mode, the same node rewritten otherwise.
static void mas_wr_leaf_from_bnode(struct ma_wr_state *wr_mas, struct maple_big_node *b_node)
{
    struct ma_state *mas = wr_mas->mas;
    enum maple_type type = wr_mas->type;
    struct maple_node *old = mte_to_node(mas->node);

    if (mt_in_rcu(mas->tree)) {
        mas_node_count(mas, 1);
        if (mas_is_err(mas))
            return;
        struct maple_node *node = mas_pop_node(mas);
        node->parent = old->parent;
        mab_node_fill(b_node, 0, b_node->b_end, node, type);
        struct maple_enode *old_enode = mas->node;
        mas->node = mt_mk_node(node, type);
        mas_replace_node(mas, old_enode);
    } else {
        struct maple_node reuse;
        memset(&reuse, 0, sizeof(reuse));
        reuse.parent = old->parent;
        mab_node_fill(b_node, 0, b_node->b_end, &reuse, type);
        memcpy(old, &reuse, sizeof(reuse));
    }
    mas_update_gap(mas);
}

// A store inside the last range of a leaf with room after it: the tail of
// the node grows in place (outside RCU mode, where readers hold the lock).
static bool mas_wr_append(struct ma_wr_state *wr_mas, unsigned char new_end)
{
    struct ma_state *mas = wr_mas->mas;
    unsigned char end = wr_mas->node_end;
    void __rcu **slots = wr_mas->slots;
    unsigned long *pivots = wr_mas->pivots;

    if (mt_in_rcu(mas->tree) || mas->offset != end)
        return false;
    if (new_end < mt_pivots[wr_mas->type]) {
        pivots[new_end] = pivots[end];
        ma_set_meta(wr_mas->node, wr_mas->type, 0, new_end);
    }
    if (new_end == end + 2) {
        rcu_assign_pointer(slots[end + 2], wr_mas->content);
        pivots[end + 1] = mas->last;
        rcu_assign_pointer(slots[end + 1], wr_mas->entry);
        pivots[end] = mas->index - 1;
        mas->offset = end + 1;
    } else if (mas->last == wr_mas->r_max) {
        rcu_assign_pointer(slots[end + 1], wr_mas->entry);
        pivots[end] = mas->index - 1;
        mas->offset = end + 1;
    } else {
        rcu_assign_pointer(slots[end + 1], wr_mas->content);
        pivots[end] = mas->last;
        rcu_assign_pointer(slots[end], wr_mas->entry);
    }
    if (!wr_mas->content || !wr_mas->entry)
        mas_update_gap(mas);
    return true;
}

static bool mas_wr_slot_store(struct ma_wr_state *wr_mas)
{
    struct ma_state *mas = wr_mas->mas;
    unsigned char offset = mas->offset;
    void __rcu **slots = wr_mas->slots;
    bool gap = false;

    gap |= !mas_slot_locked(mas, slots, offset);
    gap |= !mas_slot_locked(mas, slots, offset + 1);

    if (wr_mas->offset_end - offset == 1) {
        if (mas->index == wr_mas->r_min) {
            rcu_assign_pointer(slots[offset], wr_mas->entry);
            wr_mas->pivots[offset] = mas->last;
        } else {
            rcu_assign_pointer(slots[offset + 1], wr_mas->entry);
            wr_mas->pivots[offset] = mas->index - 1;
            mas->offset++;
        }
    } else if (!mt_in_rcu(mas->tree)) {
        // Three slots: the middle one takes the new range exactly.
        gap |= !mas_slot_locked(mas, slots, offset + 2);
        rcu_assign_pointer(slots[offset + 1], wr_mas->entry);
        wr_mas->pivots[offset] = mas->index - 1;
        wr_mas->pivots[offset + 1] = mas->last;
        mas->offset++;
    } else {
        return false;
    }
    if (!wr_mas->entry || gap)
        mas_update_gap(mas);
    return true;
}

static void mas_wr_bnode(struct ma_wr_state *wr_mas)
{
    struct ma_state *mas = wr_mas->mas;
    struct maple_big_node b_node;

    memset(&b_node, 0, sizeof(b_node));
    unsigned char entry_slot = mas_store_b_node(wr_mas, &b_node, wr_mas->offset_end);
    if (b_node.b_end < mt_min_slots[b_node.type] && !mte_is_root(mas->node) && mas_mt_height(mas) > 1) {
        mas_rebalance(mas, &b_node);
        return;
    }
    if (b_node.b_end >= mt_slots[b_node.type]) {
        mas_split(mas, &b_node);
        return;
    }
    mas_wr_leaf_from_bnode(wr_mas, &b_node);
    mas->offset = entry_slot;
}

// Rewrite the leaf with the new range when the result fits it.
static bool mas_wr_node_store(struct ma_wr_state *wr_mas, unsigned char new_end)
{
    struct ma_state *mas = wr_mas->mas;

    if (!mte_is_root(mas->node) && new_end <= mt_min_slots[wr_mas->type] && !(mas->mas_flags & MAS_BULK))
        return false;
    struct maple_big_node b_node;
    memset(&b_node, 0, sizeof(b_node));
    unsigned char entry_slot = mas_store_b_node(wr_mas, &b_node, wr_mas->offset_end);
    mas_wr_leaf_from_bnode(wr_mas, &b_node);
    mas->offset = entry_slot;
    return true;
}

static void mas_wr_modify(struct ma_wr_state *wr_mas)
{
    struct ma_state *mas = wr_mas->mas;

    if (wr_mas->r_min == mas->index && wr_mas->r_max == mas->last) {
        rcu_assign_pointer(wr_mas->slots[mas->offset], wr_mas->entry);
        if (!!wr_mas->entry != !!wr_mas->content)
            mas_update_gap(mas);
        return;
    }
    unsigned char new_end = mas_wr_new_end(wr_mas);
    if (new_end >= mt_slots[wr_mas->type])
        goto bnode;
    if (new_end > wr_mas->node_end && mas_wr_append(wr_mas, new_end))
        return;
    if (new_end == wr_mas->node_end && mas_wr_slot_store(wr_mas))
        return;
    if (mas_wr_node_store(wr_mas, new_end))
        return;
    if (mas_is_err(mas))
        return;
bnode:
    mas_wr_bnode(wr_mas);
}

// Root changes.

static void mas_root_expand(struct ma_state *mas, void *entry)
{
    void *contents = mas_root_locked(mas);
    enum maple_type type = maple_leaf_64;
    unsigned char slot = 0;

    mas_node_count(mas, 1);
    if (unlikely(mas_is_err(mas)))
        return;
    struct maple_node *node = mas_pop_node(mas);
    unsigned long *pivots = ma_pivots(node, type);
    void __rcu **slots = ma_slots(node, type);
    node->parent = (struct maple_pnode *)((unsigned long)mas->tree | MAPLE_PARENT_ROOT);
    struct maple_enode *enode = mt_mk_node(node, type);

    if (mas->index) {
        if (contents) {
            rcu_assign_pointer(slots[slot], contents);
            pivots[slot] = 0;
            slot++;
            if (mas->index > 1) {
                pivots[slot] = mas->index - 1;
                slot++;
            }
        } else {
            pivots[slot] = mas->index - 1;
            slot++;
        }
    }
    rcu_assign_pointer(slots[slot], entry);
    pivots[slot] = mas->last;
    if (mas->last != ULONG_MAX) {
        slot++;
        pivots[slot] = ULONG_MAX;
    }
    mas->depth = 1;
    mas_set_height(mas);
    ma_set_meta(node, type, 0, slot);
    rcu_assign_pointer(mas->tree->ma_root, mte_mk_root(enode));
    mas->node = MAS_START;
}

static void mas_store_root(struct ma_state *mas, void *entry)
{
    // A leaf of NULL ranges would hold neighbouring NULL slots, which the
    // gap searches cannot see as one free run: NULL only clears index 0.
    if (!entry) {
        if (!mas->index)
            rcu_assign_pointer(mas->tree->ma_root, nullptr);
        mas->node = MAS_START;
        return;
    }
    if (!mas->index && !mas->last && !xa_is_internal(entry)) {
        rcu_assign_pointer(mas->tree->ma_root, entry);
        mas->node = MAS_START;
        return;
    }
    mas_root_expand(mas, entry);
}

void mas_new_root(struct ma_state *mas, void *entry)
{
    void *root = mas_root_locked(mas);

    if (!entry) {
        mas->depth = 0;
        mas_set_height(mas);
        rcu_assign_pointer(mas->tree->ma_root, nullptr);
        mas->node = MAS_START;
    } else {
        mas_node_count(mas, 1);
        if (mas_is_err(mas))
            return;
        enum maple_type type = maple_leaf_64;
        struct maple_node *node = mas_pop_node(mas);
        ma_slots(node, type)[0] = entry;
        ma_pivots(node, type)[0] = mas->last;
        ma_set_meta(node, type, 0, 0);
        node->parent = (struct maple_pnode *)((unsigned long)mas->tree | MAPLE_PARENT_ROOT);
        mas->depth = 1;
        mas_set_height(mas);
        rcu_assign_pointer(mas->tree->ma_root, mte_mk_root(mt_mk_node(node, type)));
        mas->node = MAS_START;
    }
    if (xa_is_node(root))
        mte_destroy_walk(mte_safe_root(root), mas->tree);
}

// Store entry point.

void mas_wr_store_setup(struct ma_wr_state *wr_mas)
{
    // Every store walks from the root: a position left from a search may
    // not describe the node the new range has to start in.
    mas_reset(wr_mas->mas);
}

void mas_wr_store_entry(struct ma_wr_state *wr_mas)
{
    struct ma_state *mas = wr_mas->mas;

    wr_mas->content = mas_start(mas);
    if (mas_is_none(mas) || mas_is_ptr(mas)) {
        mas_store_root(mas, wr_mas->entry);
        return;
    }
    if (!mas_wr_walk(wr_mas)) {
        mas_wr_spanning_store(wr_mas);
        return;
    }
    mas_wr_end_piv(wr_mas);
    if (!mas->index && mas->last == ULONG_MAX) {
        mas_new_root(mas, wr_mas->entry);
        return;
    }
    mas_wr_modify(wr_mas);
}

void *mas_store(struct ma_state *mas, void *entry)
{
    MA_WR_STATE(wr_mas, mas, entry);

    if (unlikely(mas->index > mas->last)) {
        mas_set_err(mas, -EINVAL);
        return nullptr;
    }
    mas_wr_store_setup(&wr_mas);
    mas_wr_store_entry(&wr_mas);
    return wr_mas.content;
}

int mas_store_gfp(struct ma_state *mas, void *entry, gfp_t gfp)
{
    MA_WR_STATE(wr_mas, mas, entry);

    if (unlikely(mas->index > mas->last))
        return -EINVAL;
retry:
    mas_wr_store_setup(&wr_mas);
    mas_wr_store_entry(&wr_mas);
    if (unlikely(mas_nomem(mas, gfp)))
        goto retry;
    if (unlikely(mas_is_err(mas)))
        return xa_err(mas->node);
    return 0;
}

void mas_store_prealloc(struct ma_state *mas, void *entry)
{
    MA_WR_STATE(wr_mas, mas, entry);

    mas_wr_store_setup(&wr_mas);
    mas_wr_store_entry(&wr_mas);
    BUG_ON(mas_is_err(mas));
    mas_destroy(mas);
}

static void *mas_insert(struct ma_state *mas, void *entry)
{
    MA_WR_STATE(wr_mas, mas, entry);

    wr_mas.content = mas_start(mas);
    if (wr_mas.content)
        goto exists;
    if (mas_is_none(mas) || mas_is_ptr(mas)) {
        if (entry)
            mas_store_root(mas, entry);
        return nullptr;
    }
    if (!mas_wr_walk(&wr_mas))
        goto exists;
    wr_mas.offset_end = mas->offset;
    wr_mas.end_piv = wr_mas.r_max;
    if (wr_mas.content || mas->last > wr_mas.r_max)
        goto exists;
    if (!entry)
        return nullptr;
    mas_wr_modify(&wr_mas);
    return wr_mas.content;

exists:
    mas_set_err(mas, -EEXIST);
    return wr_mas.content;
}

void *mas_erase(struct ma_state *mas)
{
    mas_reset(mas);
    void *entry = mas_state_walk(mas);
    if (!entry)
        return nullptr;
    if (mas_is_ptr(mas))
        mas->index = mas->last = 0;

retry:
    mas_reset(mas);
    {
        MA_WR_STATE(wr_mas, mas, nullptr);
        mas_wr_store_entry(&wr_mas);
    }
    if (mas_nomem(mas, GFP_KERNEL))
        goto retry;
    return entry;
}

// Locking interface.

int mtree_store_range(struct maple_tree *mt, unsigned long index, unsigned long last, void *entry, gfp_t gfp)
{
    MA_STATE(mas, mt, index, last);
    MA_WR_STATE(wr_mas, &mas, entry);

    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return -EINVAL;
    if (index > last)
        return -EINVAL;
    mtree_lock(mt);
retry:
    mas_wr_store_setup(&wr_mas);
    mas_wr_store_entry(&wr_mas);
    if (mas_nomem(&mas, gfp))
        goto retry;
    mtree_unlock(mt);
    if (mas_is_err(&mas))
        return xa_err(mas.node);
    return 0;
}

int mtree_store(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp)
{
    return mtree_store_range(mt, index, index, entry, gfp);
}

int mtree_insert_range(struct maple_tree *mt, unsigned long first, unsigned long last, void *entry, gfp_t gfp)
{
    MA_STATE(ms, mt, first, last);

    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return -EINVAL;
    if (first > last)
        return -EINVAL;
    mtree_lock(mt);
retry:
    mas_insert(&ms, entry);
    if (mas_nomem(&ms, gfp))
        goto retry;
    mtree_unlock(mt);
    if (mas_is_err(&ms))
        return xa_err(ms.node);
    return 0;
}

int mtree_insert(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp)
{
    return mtree_insert_range(mt, index, index, entry, gfp);
}

void *mtree_erase(struct maple_tree *mt, unsigned long index)
{
    MA_STATE(mas, mt, index, index);

    mtree_lock(mt);
    void *entry = mas_erase(&mas);
    mtree_unlock(mt);
    return entry;
}

static int mtree_alloc_common(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
                              unsigned long min, unsigned long max, gfp_t gfp, bool rev)
{
    MA_STATE(mas, mt, 0, 0);
    int ret;

    if (!mt_is_alloc(mt))
        return -EINVAL;
    if (WARN_ON_ONCE(mt_is_reserved(entry)))
        return -EINVAL;
    mtree_lock(mt);
retry:
    mas_reset(&mas);
    ret = rev ? mas_empty_area_rev(&mas, min, max, size) : mas_empty_area(&mas, min, max, size);
    if (ret) {
        mas_destroy(&mas);
        goto unlock;
    }
    mas_insert(&mas, entry);
    // The lock may have been dropped to allocate: search again.
    if (mas_nomem(&mas, gfp))
        goto retry;
    if (mas_is_err(&mas))
        ret = xa_err(mas.node);
    else
        *startp = mas.index;
unlock:
    mtree_unlock(mt);
    return ret;
}

int mtree_alloc_range(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
                      unsigned long min, unsigned long max, gfp_t gfp)
{
    return mtree_alloc_common(mt, startp, entry, size, min, max, gfp, false);
}

int mtree_alloc_rrange(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
                       unsigned long min, unsigned long max, gfp_t gfp)
{
    return mtree_alloc_common(mt, startp, entry, size, min, max, gfp, true);
}
