#include "maple_check.h"

#include <sstream>

void maple_test_init()
{
    if (!maple_node_cache)
        maple_tree_init();
}

namespace {
struct checker {
    struct maple_tree *mt;
    bool allow_small;
    int leaf_depth = -1;
    std::ostringstream err;

    bool fail(const char *what, struct maple_enode *n, unsigned long min, unsigned long max, int i = -1)
    {
        if (err.tellp() == 0)
            err << what << " node " << (void *)n << " [" << min << ", " << max << "] slot " << i;
        return false;
    }

    // Returns the largest gap of the subtree through *gap.
    bool node(struct maple_enode *enode, unsigned long min, unsigned long max, int depth, unsigned long *gap)
    {
        struct maple_node *node = mte_to_node(enode);
        enum maple_type type = mte_node_type(enode);
        unsigned long *pivots = ma_pivots(node, type);
        void __rcu **slots = ma_slots(node, type);
        unsigned long *gaps = ma_gaps(node, type);
        if (ma_dead_node(node))
            return fail("dead node reachable", enode, min, max);
        if (type != maple_leaf_64 && type != maple_range_64 && type != maple_arange_64)
            return fail("bad type", enode, min, max);
        if (!ma_is_leaf(type) && type != (mt_is_alloc(mt) ? maple_arange_64 : maple_range_64))
            return fail("internal type does not match tree", enode, min, max);
        unsigned char end = ma_data_end(node, type, pivots, max);
        bool root = ma_is_root(node);
        if (!root && !allow_small && end + 1 < mt_min_slots[type])
            return fail("insufficient node", enode, min, max, end);
        if (!ma_is_leaf(type) && end < 1)
            return fail("internal node with one child", enode, min, max);
        unsigned long prev = min;
        unsigned long max_gap = 0;
        for (int i = 0; i <= end; i++) {
            unsigned long lo = i ? pivots[i - 1] + 1 : min;
            unsigned long hi = (i < end && i < mt_pivots[type]) ? pivots[i] : max;
            if (i && pivots[i - 1] < prev && i > 1)
                return fail("pivots not rising", enode, min, max, i);
            if (lo > hi)
                return fail("empty slot range", enode, min, max, i);
            if (i < end && pivots[i] >= max && i < mt_pivots[type])
                return fail("pivot at or past max before end", enode, min, max, i);
            prev = hi;
            void *s = slots[i];
            if (ma_is_leaf(type)) {
                if (!s) {
                    if (i && !slots[i - 1])
                        return fail("adjacent NULL slots", enode, min, max, i);
                    if (hi - lo + 1 > max_gap || (lo == 0 && hi == ULONG_MAX))
                        max_gap = (lo == 0 && hi == ULONG_MAX) ? ULONG_MAX : hi - lo + 1;
                }
                continue;
            }
            if (!mt_slot_is_node(s))
                return fail("internal slot not a node", enode, min, max, i);
            struct maple_enode *child = (struct maple_enode *)s;
            struct maple_node *cn = mte_to_node(child);
            unsigned long pw = (unsigned long)cn->parent;
            if ((pw & ~MAPLE_NODE_MASK) != (unsigned long)node || mte_parent_slot(child) != (unsigned)i ||
                (pw & 7) != MAPLE_PARENT_RANGE64)
                return fail("bad parent word", enode, min, max, i);
            unsigned long cg = 0;
            if (!this->node(child, lo, hi, depth + 1, &cg))
                return false;
            if (gaps && gaps[i] != cg)
                return fail("stale gap", enode, min, max, i);
            if (cg > max_gap)
                max_gap = cg;
        }
        if (ma_is_leaf(type)) {
            if (!slots[end] && max != ULONG_MAX)
                return fail("leaf ends on NULL", enode, min, max, end);
            if (leaf_depth < 0)
                leaf_depth = depth;
            else if (leaf_depth != depth)
                return fail("leaves at different depths", enode, min, max);
        }
        if (end < mt_pivots[type]) {
            if (pivots[end] != max)
                return fail("stale pivot past end", enode, min, max, end);
            for (int i = end + 1; i < mt_pivots[type]; i++)
                if (pivots[i])
                    return fail("pivot past end not zero", enode, min, max, i);
        }
        if (gaps) {
            if (gaps[ma_meta_gap(node, type)] != max_gap)
                return fail("metadata gap offset wrong", enode, min, max, ma_meta_gap(node, type));
        }
        *gap = max_gap;
        return true;
    }
};
} // namespace

std::string mt_check(struct maple_tree *mt, bool allow_small)
{
    void *root = mt->ma_root;
    if (!xa_is_node(root)) {
        if (mt_height(mt) != 0)
            return "height not 0 without nodes";
        return "";
    }
    if (!((unsigned long)root & MAPLE_ROOT_NODE))
        return "root word without root bit";
    struct maple_enode *enode = mte_safe_root(root);
    if (!mte_is_root(enode))
        return "root node parent word not the tree";
    if (((unsigned long)mte_to_node(enode)->parent & ~MAPLE_PARENT_ROOT) != (unsigned long)mt)
        return "root parent word not this tree";
    checker c{mt, allow_small};
    unsigned long gap;
    if (!c.node(enode, 0, ULONG_MAX, 1, &gap))
        return c.err.str();
    if ((int)mt_height(mt) != c.leaf_depth)
        return "height " + std::to_string(mt_height(mt)) + " but leaves at " + std::to_string(c.leaf_depth);
    return "";
}

void range_model::store(unsigned long first, unsigned long last, void *entry)
{
    // Cut every range that overlaps [first, last].
    auto it = m.upper_bound(first);
    if (it != m.begin())
        --it;
    std::vector<range_entry> keep;
    while (it != m.end() && it->second.first <= last) {
        range_entry r = it->second;
        if (r.last < first) {
            ++it;
            continue;
        }
        it = m.erase(it);
        if (r.first < first)
            keep.push_back({r.first, first - 1, r.entry});
        if (r.last > last)
            keep.push_back({last + 1, r.last, r.entry});
    }
    for (auto &r : keep)
        m[r.first] = r;
    if (entry)
        m[first] = {first, last, entry};
}

const range_entry *range_model::find(unsigned long index) const
{
    auto it = m.upper_bound(index);
    if (it == m.begin())
        return nullptr;
    --it;
    if (it->second.last >= index)
        return &it->second;
    return nullptr;
}

void *range_model::load(unsigned long index) const
{
    const range_entry *r = find(index);
    return r ? r->entry : nullptr;
}

std::vector<range_entry> range_model::list() const
{
    std::vector<range_entry> v;
    for (auto &kv : m)
        v.push_back(kv.second);
    return v;
}

std::vector<range_entry> mt_ranges(struct maple_tree *mt)
{
    std::vector<range_entry> v;
    MA_STATE(mas, mt, 0, 0);
    void *entry;
    rcu_read_lock();
    while ((entry = mas_find(&mas, ULONG_MAX)) != nullptr) {
        v.push_back({mas.index, mas.last, entry});
        if (mas.last == ULONG_MAX)
            break;
    }
    rcu_read_unlock();
    return v;
}
