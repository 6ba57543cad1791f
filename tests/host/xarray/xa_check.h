#pragma once
// Structural checks of an XArray against its invariants: counts, value
// counts, parent links, offsets, and marks summarised upwards.
#include <gtest/gtest.h>
#include <norix/xarray.h>

// Walks the tree under the caller's lock; reports the first broken rule.
inline ::testing::AssertionResult xa_check_node(struct xarray *xa, struct xa_node *node, struct xa_node *parent,
                                                unsigned int offset, bool marks[XA_MAX_MARKS])
{
    if (node->parent != parent)
        return ::testing::AssertionFailure() << "parent link";
    if (parent && node->offset != offset)
        return ::testing::AssertionFailure() << "offset " << (int)node->offset << " != " << offset;
    if (node->array != xa)
        return ::testing::AssertionFailure() << "array";
    unsigned int count = 0, values = 0;
    void *canon = nullptr;
    // The slot heading the current run of siblings; -1 where no entry does.
    int run = -1;
    for (unsigned int i = 0; i < XA_CHUNK_SIZE; i++) {
        void *e = node->slots[i];
        if (e)
            count++;
        if (xa_is_sibling(e)) {
            // A sibling names the entry slot that heads its run: no sibling
            // of a sibling, of a node or of an empty slot, and no gap.
            if (run < 0 || e != xa_mk_sibling(run))
                return ::testing::AssertionFailure() << "sibling in slot " << i << " points at slot "
                                                     << xa_to_sibling(e) << ", its run starts at " << run
                                                     << " (shift " << (int)node->shift << ")";
            if (xa_is_value(canon))
                values++;
        } else {
            canon = e;
            run = (e && !xa_is_node(e)) ? (int)i : -1;
            if (xa_is_value(e))
                values++;
        }
        bool child_marks[XA_MAX_MARKS] = {false, false, false};
        if (xa_is_node(e)) {
            if (!node->shift)
                return ::testing::AssertionFailure() << "node below a bottom node";
            if (xa_to_node(e)->shift + XA_CHUNK_SHIFT != node->shift)
                return ::testing::AssertionFailure() << "child shift";
            auto r = xa_check_node(xa, xa_to_node(e), node, i, child_marks);
            if (!r)
                return r;
            for (xa_mark_t m = 0; m < XA_MAX_MARKS; m++) {
                if (m == XA_FREE_MARK && xa_track_free(xa))
                    continue;
                if (child_marks[m] != test_bit(i, node->marks[m]))
                    return ::testing::AssertionFailure() << "mark " << m << " summary at slot " << i
                                                         << " shift " << (int)node->shift;
            }
        }
        for (xa_mark_t m = 0; m < XA_MAX_MARKS; m++) {
            if (m == XA_FREE_MARK && xa_track_free(xa))
                continue;
            if (test_bit(i, node->marks[m])) {
                if (!e)
                    return ::testing::AssertionFailure() << "mark " << m << " on empty slot " << i;
                if (xa_is_sibling(e))
                    return ::testing::AssertionFailure() << "mark " << m << " on sibling slot " << i;
                marks[m] = true;
            }
        }
    }
    if (count != node->count)
        return ::testing::AssertionFailure() << "count " << (int)node->count << " != " << count;
    if (values != node->nr_values)
        return ::testing::AssertionFailure() << "nr_values " << (int)node->nr_values << " != " << values;
    if (count == 0)
        return ::testing::AssertionFailure() << "empty node left in the tree";
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult xa_check(struct xarray *xa)
{
    void *head = xa->xa_head;
    if (!xa_is_node(head))
        return ::testing::AssertionSuccess();
    bool marks[XA_MAX_MARKS] = {false, false, false};
    auto r = xa_check_node(xa, xa_to_node(head), nullptr, 0, marks);
    if (!r)
        return r;
    for (xa_mark_t m = 0; m < XA_MAX_MARKS; m++) {
        if (m == XA_FREE_MARK && xa_track_free(xa))
            continue;
        if (marks[m] != xa_marked(xa, m))
            return ::testing::AssertionFailure() << "root mark " << m;
    }
    // A tree is never deeper than its entries need: the top node has
    // something beyond slot 0, or is a bottom node.
    struct xa_node *top = xa_to_node(head);
    if (top->count == 1 && top->slots[0] && (top->shift == 0 || xa_is_node(top->slots[0])))
        return ::testing::AssertionFailure() << "top node not shrunk";
    return ::testing::AssertionSuccess();
}

// Stand-in objects: aligned distinct pointers made from numbers.
inline void *xa_ptr(unsigned long v) { return reinterpret_cast<void *>((v << 3) | 0x10000000UL << 4); }
