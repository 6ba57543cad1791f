// Maple tree splits, rebalances and spanning stores. All three gather the
// data of the leaves involved in a big node and rebuild the tree upwards
// one level at a time from private new nodes; the new subtree is published
// with a single pointer store, after which the old nodes are marked dead
// and freed (through RCU in RCU mode).
#include "maple_rebuild.h"

// The nodes from the root down to a leaf, with their bounds and the slot
// taken at each level (index 1 is the root).
struct ma_path {
    struct maple_enode *node[MAPLE_HEIGHT_MAX + 1];
    unsigned long min[MAPLE_HEIGHT_MAX + 1];
    unsigned long max[MAPLE_HEIGHT_MAX + 1];
    unsigned char off[MAPLE_HEIGHT_MAX + 1];
    unsigned char height;
};

static unsigned char path_end(const struct ma_path *p, int d)
{
    struct maple_node *node = mte_to_node(p->node[d]);
    enum maple_type type = mte_node_type(p->node[d]);
    return ma_data_end(node, type, ma_pivots(node, type), p->max[d]);
}

static void path_child(struct ma_path *p, int d)
{
    struct maple_node *node = mte_to_node(p->node[d]);
    enum maple_type type = mte_node_type(p->node[d]);
    unsigned long *pivots = ma_pivots(node, type);
    unsigned char o = p->off[d];
    unsigned char end = path_end(p, d);

    p->node[d + 1] = (struct maple_enode *)ma_slots(node, type)[o];
    p->min[d + 1] = o ? pivots[o - 1] + 1 : p->min[d];
    p->max[d + 1] = o < end ? pivots[o] : p->max[d];
}

static void path_walk(struct ma_state *mas, unsigned long index, struct ma_path *p)
{
    int d = 1;

    p->node[1] = mte_safe_root(mas_root_locked(mas));
    p->min[1] = 0;
    p->max[1] = ULONG_MAX;
    for (;;) {
        struct maple_node *node = mte_to_node(p->node[d]);
        enum maple_type type = mte_node_type(p->node[d]);
        unsigned long *pivots = ma_pivots(node, type);
        unsigned char end = path_end(p, d);
        unsigned char offset = 0;
        while (offset < end && pivots[offset] < index)
            offset++;
        p->off[d] = offset;
        if (ma_is_leaf(type)) {
            p->height = d;
            return;
        }
        path_child(p, d);
        d++;
    }
}

// Move the path at level d to the next node of that level.
static bool path_next(struct ma_path *p, int d)
{
    int j = d - 1;
    while (j >= 1 && p->off[j] >= path_end(p, j))
        j--;
    if (j < 1)
        return false;
    p->off[j]++;
    for (; j < d; j++) {
        path_child(p, j);
        if (j + 1 < d)
            p->off[j + 1] = 0;
    }
    return true;
}

static bool path_prev(struct ma_path *p, int d)
{
    int j = d - 1;
    while (j >= 1 && !p->off[j])
        j--;
    if (j < 1)
        return false;
    p->off[j]--;
    for (; j < d; j++) {
        path_child(p, j);
        if (j + 1 < d)
            p->off[j + 1] = path_end(p, j + 1);
    }
    return true;
}

static void path_cursor(struct ma_state *tmp, struct ma_state *mas, const struct ma_path *p, int d)
{
    *tmp = *mas;
    tmp->node = p->node[d];
    tmp->min = p->min[d];
    tmp->max = p->max[d];
}

// Never end a node on NULL: move the split point off a NULL slot.
static unsigned char mab_no_null_split(struct maple_big_node *b_node, unsigned char split, unsigned char slot_count)
{
    if (!b_node->slot[split]) {
        if (split < slot_count - 1 && b_node->b_end - split > mt_min_slots[b_node->type])
            split++;
        else
            split--;
    }
    return split;
}

static unsigned char mab_calc_split(struct ma_state *mas, struct maple_big_node *bn, unsigned char *mid_split,
                                    unsigned long min)
{
    unsigned char b_end = bn->b_end;
    unsigned char slot_count = mt_slots[bn->type];
    int split = b_end / 2;

    *mid_split = 0;
    if ((mas->mas_flags & MAS_BULK) && b_end - mt_min_slots[bn->type] < slot_count) {
        split = b_end - mt_min_slots[bn->type];
        if (!ma_is_leaf(bn->type))
            return split;
        mas->mas_flags |= MAS_REBALANCE;
        if (!bn->slot[split])
            split--;
        return split;
    }
    if (b_end >= 2 * slot_count || (!bn->slot[b_end / 2] && b_end >= 2 * slot_count - 1)) {
        split = b_end / 3;
        *mid_split = split * 2;
    } else {
        while (split < slot_count - 1 && bn->pivot[split] - min < slot_count - 1 &&
               b_end - split > mt_min_slots[bn->type])
            split++;
    }
    split = mab_no_null_split(bn, split, slot_count);
    if (*mid_split)
        *mid_split = mab_no_null_split(bn, *mid_split, slot_count);
    return split;
}

static void mab_shift_right(struct maple_big_node *bn, unsigned char shift)
{
    bool gaps = bn->type == maple_arange_64;
    for (int i = bn->b_end; i >= 0; i--) {
        bn->slot[i + shift] = bn->slot[i];
        bn->pivot[i + shift] = bn->pivot[i];
        if (gaps)
            bn->gap[i + shift] = bn->gap[i];
    }
}

static unsigned long mas_node_max_gap(struct ma_state *mas, struct maple_enode *enode, unsigned long min,
                                      unsigned long max)
{
    struct maple_node *node = mte_to_node(enode);
    enum maple_type type = mte_node_type(enode);
    if (ma_is_leaf(type)) {
        struct ma_state tmp = *mas;
        tmp.node = enode;
        tmp.min = min;
        tmp.max = max;
        return mas_leaf_max_gap(&tmp);
    }
    return node->ma64.gap[ma_meta_gap(node, type)];
}

static void mas_free_node(struct ma_state *mas, struct maple_enode *enode)
{
    mte_set_node_dead(enode);
    mas_free(mas, enode);
}

// Dispose of the old nodes below old_top once the new subtree is in place.
// A child that was not adopted by a new node is dead: when its whole range
// was overwritten it is a dead subtree, otherwise its data was copied and
// its own children have to be looked at.
static void mas_free_old(struct ma_state *mas, struct maple_enode *old_top, unsigned long min, unsigned long max)
{
    enum { PER_LEVEL = 8 };
    struct maple_enode *cur[PER_LEVEL], *next[PER_LEVEL];
    unsigned long cmin[PER_LEVEL], cmax[PER_LEVEL], nmin[PER_LEVEL], nmax[PER_LEVEL];
    int ncur = 1;

    cur[0] = old_top;
    cmin[0] = min;
    cmax[0] = max;
    while (ncur) {
        int nnext = 0;
        for (int n = 0; n < ncur; n++) {
            if (mte_is_leaf(cur[n]))
                continue;
            struct maple_node *node = mte_to_node(cur[n]);
            enum maple_type type = mte_node_type(cur[n]);
            unsigned long *pivots = ma_pivots(node, type);
            void __rcu **slots = ma_slots(node, type);
            unsigned char end = ma_data_end(node, type, pivots, cmax[n]);
            for (unsigned char i = 0; i <= end; i++) {
                struct maple_enode *child = (struct maple_enode *)slots[i];
                unsigned long lo = i ? pivots[i - 1] + 1 : cmin[n];
                unsigned long hi = i < end ? pivots[i] : cmax[n];
                if (mte_parent(child) != node)
                    continue;
                if (lo >= mas->index && hi <= mas->last) {
                    mte_destroy_walk(child, mas->tree);
                    continue;
                }
                if (WARN_ON_ONCE(nnext == PER_LEVEL))
                    continue;
                next[nnext] = child;
                nmin[nnext] = lo;
                nmax[nnext] = hi;
                nnext++;
            }
        }
        for (int n = 0; n < ncur; n++)
            mas_free_node(mas, cur[n]);
        for (int n = 0; n < nnext; n++) {
            cur[n] = next[n];
            cmin[n] = nmin[n];
            cmax[n] = nmax[n];
        }
        ncur = nnext;
    }
}

// Used end of the child of the path's level-(d - 1) node at offset o.
static unsigned char path_sibling_end(const struct ma_path *p, int d, unsigned char o)
{
    struct maple_node *parent = mte_to_node(p->node[d - 1]);
    enum maple_type ptype = mte_node_type(p->node[d - 1]);
    unsigned long *ppiv = ma_pivots(parent, ptype);
    unsigned long max = o < path_end(p, d - 1) ? ppiv[o] : p->max[d - 1];
    struct maple_enode *sib = (struct maple_enode *)ma_slots(parent, ptype)[o];
    struct maple_node *node = mte_to_node(sib);
    enum maple_type type = mte_node_type(sib);
    return ma_data_end(node, type, ma_pivots(node, type), max);
}

static void mas_push_data(struct ma_state *mas, struct maple_big_node *bn, struct ma_path *lp, struct ma_path *rp,
                          int d, unsigned long *lo, unsigned long *hi)
{
    enum maple_type type = bn->type;
    unsigned int space = 2 * mt_slots[type] - 2;
    struct ma_state tmp;

    if (ma_is_leaf(type))
        space--;
    if (rp->max[d] == ULONG_MAX)
        space--;
    if (lp->off[d - 1] > 0) {
        unsigned char end = path_sibling_end(lp, d, lp->off[d - 1] - 1);
        if (bn->b_end + end + 1u < space) {
            path_prev(lp, d);
            mab_shift_right(bn, end + 1);
            unsigned char b_end = bn->b_end;
            path_cursor(&tmp, mas, lp, d);
            mas_mab_cp(&tmp, 0, end, bn, 0);
            bn->b_end = b_end + end + 1;
            *lo = lp->min[d];
            return;
        }
    }
    if (rp->off[d - 1] < path_end(rp, d - 1)) {
        unsigned char end = path_sibling_end(rp, d, rp->off[d - 1] + 1);
        if (bn->b_end + end + 1u < space) {
            path_next(rp, d);
            path_cursor(&tmp, mas, rp, d);
            mas_mab_cp(&tmp, 0, end, bn, bn->b_end + 1);
            bn->b_end--;
            *hi = rp->max[d];
        }
    }
}

// Point every child of the new subtree at its new parent. Children built
// by the rebuild already name their parent (at most three per level) and
// are followed; the others are old nodes that were kept.
static void mas_adopt_children(struct ma_state *mas, struct maple_enode *top, unsigned long min, unsigned long max)
{
    enum { PER_LEVEL = 3 };
    struct maple_enode *cur[PER_LEVEL], *next[PER_LEVEL];
    unsigned long cmin[PER_LEVEL], cmax[PER_LEVEL], nmin[PER_LEVEL], nmax[PER_LEVEL];
    int ncur = 1;

    cur[0] = top;
    cmin[0] = min;
    cmax[0] = max;
    while (ncur && !mte_is_leaf(cur[0])) {
        int nnext = 0;
        for (int n = 0; n < ncur; n++) {
            struct maple_node *node = mte_to_node(cur[n]);
            enum maple_type type = mte_node_type(cur[n]);
            unsigned long *pivots = ma_pivots(node, type);
            void __rcu **slots = ma_slots(node, type);
            unsigned char end = ma_data_end(node, type, pivots, cmax[n]);
            for (int i = end; i >= 0; i--) {
                struct maple_enode *child = (struct maple_enode *)slots[i];
                if (mte_parent(child) != node) {
                    mas_set_parent(mas, child, cur[n], i);
                    continue;
                }
                if (WARN_ON_ONCE(nnext == PER_LEVEL))
                    continue;
                next[nnext] = child;
                nmin[nnext] = i ? pivots[i - 1] + 1 : cmin[n];
                nmax[nnext] = i < end ? pivots[i] : cmax[n];
                nnext++;
            }
        }
        for (int n = 0; n < nnext; n++) {
            cur[n] = next[n];
            cmin[n] = nmin[n];
            cmax[n] = nmax[n];
        }
        ncur = nnext;
    }
}

// Replace the old nodes from lp's leaf to rp's leaf by the big node's data
// (b_end: offset of its last slot), rebuilding upwards as far as needed.
static void mas_rebuild(struct ma_state *mas, struct maple_big_node *bn, struct ma_path *lp, struct ma_path *rp)
{
    struct maple_enode *nn[3], *pn[3];
    unsigned long nmin[3], nmax[3];
    int k = 0, pk = 0;
    int d = lp->height;
    struct maple_enode *new_top, *old_top;
    unsigned long top_min, top_max, old_min, old_max;
    bool new_root;
    int new_height = mt_height(mas->tree);
    struct ma_state tmp;

    for (;;) {
        enum maple_type type = bn->type;
        unsigned long lo = lp->min[d], hi = rp->max[d];

        if (bn->b_end < mt_min_slots[type] && !(lo == 0 && hi == ULONG_MAX)) {
            if (path_next(rp, d)) {
                path_cursor(&tmp, mas, rp, d);
                mas_mab_cp(&tmp, 0, path_end(rp, d), bn, bn->b_end + 1);
                bn->b_end--;
                hi = rp->max[d];
            } else if (path_prev(lp, d)) {
                unsigned char shift = path_end(lp, d) + 1;
                mab_shift_right(bn, shift);
                unsigned char b_end = bn->b_end;
                path_cursor(&tmp, mas, lp, d);
                mas_mab_cp(&tmp, 0, shift - 1, bn, 0);
                bn->b_end = b_end + shift;
                lo = lp->min[d];
            }
        }

        // A node that overflows shares its data with a sibling that has
        // room, so that the parent keeps its number of children.
        if (bn->b_end >= mt_slots[type] && d > 1 && lp->node[d] == rp->node[d])
            mas_push_data(mas, bn, lp, rp, d, &lo, &hi);

        unsigned char split = bn->b_end, mid = 0;
        if (bn->b_end >= mt_slots[type])
            split = mab_calc_split(mas, bn, &mid, lo);
        unsigned char first[3], last[3];
        k = 0;
        first[k] = 0;
        last[k++] = split;
        if (mid) {
            first[k] = split + 1;
            last[k++] = mid;
        }
        if (last[k - 1] != bn->b_end) {
            first[k] = last[k - 1] + 1;
            last[k++] = bn->b_end;
        }
        for (int i = 0; i < k; i++) {
            struct maple_node *node = mas_pop_node(mas);
            mab_node_fill(bn, first[i], last[i], node, type);
            nn[i] = mt_mk_node(node, type);
            nmin[i] = i ? nmax[i - 1] + 1 : lo;
            nmax[i] = bn->pivot[last[i]];
            if (ma_is_leaf(type))
                continue;
            // Children built at the level below are private: point them here now.
            void __rcu **slots = ma_slots(node, type);
            for (unsigned char s = 0; s <= last[i] - first[i]; s++)
                for (int c = 0; c < pk; c++)
                    if (slots[s] == pn[c])
                        mas_set_parent(mas, pn[c], nn[i], s);
        }
        nmax[k - 1] = hi;

        if (k == 1 && lo == 0 && hi == ULONG_MAX) {
            new_top = nn[0];
            new_root = true;
            new_height = lp->height - d + 1;
            old_top = lp->node[1];
            break;
        }
        if (d == 1) {
            enum maple_type rtype = mt_is_alloc(mas->tree) ? maple_arange_64 : maple_range_64;
            struct maple_node *root = mas_pop_node(mas);
            unsigned long *pivots = ma_pivots(root, rtype);
            unsigned long *gaps = ma_gaps(root, rtype);
            void __rcu **slots = ma_slots(root, rtype);
            new_top = mt_mk_node(root, rtype);
            for (int i = 0; i < k; i++) {
                slots[i] = nn[i];
                pivots[i] = nmax[i];
                if (gaps)
                    gaps[i] = mas_node_max_gap(mas, nn[i], nmin[i], nmax[i]);
                mas_set_parent(mas, nn[i], new_top, i);
            }
            ma_set_meta(root, rtype, gaps ? ma_max_gap_offset(root, gaps, k - 1) : 0, k - 1);
            new_root = true;
            new_height = lp->height + 1;
            old_top = lp->node[1];
            break;
        }
        if (k == 1 && lp->node[d] == rp->node[d]) {
            new_top = nn[0];
            new_root = false;
            old_top = lp->node[d];
            top_min = lo;
            top_max = hi;
            break;
        }

        // Gather the parent level: the left parent's slots before the old
        // nodes, the new nodes, the right parent's slots after them.
        unsigned long gap[3] = {0, 0, 0};
        bool alloc = mt_is_alloc(mas->tree);
        if (alloc)
            for (int i = 0; i < k; i++)
                gap[i] = mas_node_max_gap(mas, nn[i], nmin[i], nmax[i]);
        unsigned char lo_off = lp->off[d - 1], ro_off = rp->off[d - 1];
        memset(bn, 0, sizeof(*bn));
        bn->type = mte_node_type(lp->node[d - 1]);
        unsigned char n = 0;
        if (lo_off) {
            path_cursor(&tmp, mas, lp, d - 1);
            mas_mab_cp(&tmp, 0, lo_off - 1, bn, 0);
            n = bn->b_end;
        }
        for (int i = 0; i < k; i++) {
            bn->slot[n] = nn[i];
            bn->pivot[n] = nmax[i];
            if (alloc)
                bn->gap[n] = gap[i];
            n++;
        }
        if (ro_off < path_end(rp, d - 1)) {
            path_cursor(&tmp, mas, rp, d - 1);
            mas_mab_cp(&tmp, ro_off + 1, path_end(rp, d - 1), bn, n);
            n = bn->b_end;
        }
        bn->b_end = n - 1;
        for (int i = 0; i < k; i++)
            pn[i] = nn[i];
        pk = k;
        d--;
    }

    // Publish the new subtree.
    struct maple_node *top = mte_to_node(new_top);
    if (new_root) {
        old_min = 0;
        old_max = ULONG_MAX;
        top->parent = (struct maple_pnode *)((unsigned long)mas->tree | MAPLE_PARENT_ROOT);
        mas->depth = new_height;
        mas_set_height(mas);
        rcu_assign_pointer(mas->tree->ma_root, mte_mk_root(new_top));
    } else {
        old_min = top_min;
        old_max = top_max;
        top->parent = mte_to_node(old_top)->parent;
        struct maple_node *parent = mte_parent(old_top);
        enum maple_type ptype = mas_parent_type(mas, old_top);
        rcu_assign_pointer(ma_slots(parent, ptype)[mte_parent_slot(old_top)], new_top);
    }
    mte_set_node_dead(old_top);

    mas_adopt_children(mas, new_top, new_root ? 0 : top_min, new_root ? ULONG_MAX : top_max);

    mas_free_old(mas, old_top, old_min, old_max);

    if (!new_root) {
        mas->node = new_top;
        mas->min = top_min;
        mas->max = top_max;
        mas_update_gap(mas);
    }
    mas_reset(mas);
    mas_start(mas);
    mtree_range_walk(mas);
}

void mas_split(struct ma_state *mas, struct maple_big_node *b_node)
{
    struct ma_path lp, rp;

    mas_node_count(mas, 1 + 2 * mas_mt_height(mas));
    if (mas_is_err(mas))
        return;
    path_walk(mas, mas->index, &lp);
    rp = lp;
    mas_rebuild(mas, b_node, &lp, &rp);
}

void mas_rebalance(struct ma_state *mas, struct maple_big_node *b_node)
{
    struct ma_path lp, rp;

    mas_node_count(mas, 2 * mas_mt_height(mas) - 1);
    if (mas_is_err(mas))
        return;
    path_walk(mas, mas->index, &lp);
    rp = lp;
    mas_rebuild(mas, b_node, &lp, &rp);
}

void mas_wr_spanning_store(struct ma_wr_state *wr_mas)
{
    struct ma_state *mas = wr_mas->mas;
    struct maple_big_node b_node;
    struct ma_path lp, rp;
    struct ma_state tmp;

    if (!mas->index && mas->last == ULONG_MAX) {
        mas_new_root(mas, wr_mas->entry);
        return;
    }
    mas_node_count(mas, 1 + 3 * mas_mt_height(mas));
    if (mas_is_err(mas))
        return;

    path_walk(mas, mas->index, &lp);
    path_walk(mas, mas->last == ULONG_MAX ? mas->last : mas->last + 1, &rp);
    int h = lp.height;
    struct maple_node *lnode = mte_to_node(lp.node[h]);
    enum maple_type type = mte_node_type(lp.node[h]);
    unsigned long *lpiv = ma_pivots(lnode, type);
    void __rcu **lslots = ma_slots(lnode, type);
    unsigned char l_off = lp.off[h];
    unsigned long l_min = l_off ? lpiv[l_off - 1] + 1 : lp.min[h];
    void *l_content = lslots[l_off];

    struct maple_node *rnode = mte_to_node(rp.node[h]);
    unsigned long *rpiv = ma_pivots(rnode, type);
    void __rcu **rslots = ma_slots(rnode, type);
    unsigned char r_off = rp.off[h];
    unsigned char r_end = path_end(&rp, h);
    unsigned long r_max = r_off < r_end ? rpiv[r_off] : rp.max[h];
    void *r_content = rslots[r_off];

    unsigned long index = mas->index, last = mas->last;
    if (!wr_mas->entry) {
        if (!l_content)
            index = l_min;
        if (index == l_min && l_off && !lslots[l_off - 1]) {
            l_off--;
            l_min = l_off ? lpiv[l_off - 1] + 1 : lp.min[h];
            index = l_min;
        }
        if (!r_content && r_max > last)
            last = r_max;
    }
    mas->index = index;
    mas->last = last;
    wr_mas->content = l_content;
    if (!index && last == ULONG_MAX) {
        mas_new_root(mas, wr_mas->entry);
        return;
    }

    memset(&b_node, 0, sizeof(b_node));
    b_node.type = type;
    unsigned char n = 0;
    if (l_off) {
        path_cursor(&tmp, mas, &lp, h);
        mas_mab_cp(&tmp, 0, l_off - 1, &b_node, 0);
        n = b_node.b_end;
    }
    if (l_min < index) {
        b_node.slot[n] = (struct maple_enode *)l_content;
        b_node.pivot[n++] = index - 1;
    }
    b_node.slot[n] = (struct maple_enode *)wr_mas->entry;
    b_node.pivot[n++] = last;
    if (last < r_max) {
        b_node.slot[n] = (struct maple_enode *)r_content;
        b_node.pivot[n++] = r_max;
    }
    if (r_off < r_end) {
        path_cursor(&tmp, mas, &rp, h);
        mas_mab_cp(&tmp, r_off + 1, r_end, &b_node, n);
        n = b_node.b_end;
    }
    b_node.b_end = n - 1;
    mas_rebuild(mas, &b_node, &lp, &rp);
}

// Finish a bulk load: a last leaf left nearly empty takes data from its
// neighbour.
void mas_destroy_rebalance(struct ma_state *mas)
{
    struct ma_path lp, rp;
    struct maple_big_node b_node;
    struct ma_state tmp;

    if (!xa_is_node(mas_root_locked(mas)) || mas_mt_height(mas) < 2)
        return;
    path_walk(mas, mas->index, &lp);
    int h = lp.height;
    unsigned char end = path_end(&lp, h);
    if (end + 1 >= mt_min_slots[mte_node_type(lp.node[h])] - 1)
        return;
    mas->mas_flags &= ~(MAS_PREALLOC | MAS_BULK);
    mas_node_count(mas, 2 * mas_mt_height(mas) - 1);
    if (mas_is_err(mas)) {
        // The tree stays valid with a small last leaf.
        mas_reset(mas);
        return;
    }
    memset(&b_node, 0, sizeof(b_node));
    b_node.type = mte_node_type(lp.node[h]);
    path_cursor(&tmp, mas, &lp, h);
    mas_mab_cp(&tmp, 0, end, &b_node, 0);
    b_node.b_end = end;
    rp = lp;
    unsigned long index = mas->index, last = mas->last;
    // Nothing is overwritten: no child lies inside an empty range.
    mas->index = 1;
    mas->last = 0;
    mas_rebuild(mas, &b_node, &lp, &rp);
    mas->index = index;
    mas->last = last;
}
