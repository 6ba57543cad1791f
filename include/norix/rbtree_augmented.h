#pragma once
// Augmented red-black trees: each node keeps a summary of its subtree
// (a maximum end address, a largest gap...). The library calls back into
// the user on every structural change so the summaries stay right.
#include <norix/rbtree.h>

struct rb_augment_callbacks {
    // Recompute node and its ancestors up to (not including) stop.
    void (*propagate)(struct rb_node *node, struct rb_node *stop);
    // new takes old's place: copy old's summary to new.
    void (*copy)(struct rb_node *old, struct rb_node *n);
    // After a rotation new took old's place: new gets old's summary and
    // old's is recomputed from its new children.
    void (*rotate)(struct rb_node *old, struct rb_node *n);
};

void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
                           void (*augment_rotate)(struct rb_node *old, struct rb_node *n));
void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
                      void (*augment_rotate)(struct rb_node *old, struct rb_node *n));

// The caller linked node with rb_link_node and updated the summaries along
// the path it descended; this rebalances keeping them right.
static inline void rb_insert_augmented(struct rb_node *node, struct rb_root *root,
                                       const struct rb_augment_callbacks *augment)
{
    __rb_insert_augmented(node, root, augment->rotate);
}

static inline void rb_insert_augmented_cached(struct rb_node *node, struct rb_root_cached *root, bool newleft,
                                              const struct rb_augment_callbacks *augment)
{
    if (newleft)
        root->rb_leftmost = node;
    rb_insert_augmented(node, &root->rb_root, augment);
}

template <typename Less>
static inline struct rb_node *rb_add_augmented_cached(struct rb_node *node, struct rb_root_cached *tree, Less less,
                                                      const struct rb_augment_callbacks *augment)
{
    bool leftmost;
    rb_link_sorted(node, &tree->rb_root, less, &leftmost);
    augment->propagate(rb_parent(node), nullptr); // the new node's summary joins its ancestors'
    rb_insert_augmented_cached(node, tree, leftmost, augment);
    return leftmost ? node : nullptr;
}

// Callbacks for a tree whose summary RBAUGMENTED (of type RBTYPE) in
// RBSTRUCT is recomputed by RBCOMPUTE(node, exit): it stores the new
// summary and, when exit is true, returns true if nothing changed.
#define RB_DECLARE_CALLBACKS(RBSTATIC, RBNAME, RBSTRUCT, RBFIELD, RBAUGMENTED, RBCOMPUTE) \
    static inline void RBNAME##_propagate(struct rb_node *rb, struct rb_node *stop)       \
    {                                                                                   \
        while (rb != stop) {                                                            \
            RBSTRUCT *node = rb_entry(rb, RBSTRUCT, RBFIELD);                           \
            if (RBCOMPUTE(node, true))                                                  \
                break;                                                                  \
            rb = rb_parent(&node->RBFIELD);                                             \
        }                                                                               \
    }                                                                                   \
    static inline void RBNAME##_copy(struct rb_node *rb_old, struct rb_node *rb_new)    \
    {                                                                                   \
        RBSTRUCT *old = rb_entry(rb_old, RBSTRUCT, RBFIELD);                            \
        RBSTRUCT *n = rb_entry(rb_new, RBSTRUCT, RBFIELD);                              \
        n->RBAUGMENTED = old->RBAUGMENTED;                                              \
    }                                                                                   \
    static void RBNAME##_rotate(struct rb_node *rb_old, struct rb_node *rb_new)         \
    {                                                                                   \
        RBSTRUCT *old = rb_entry(rb_old, RBSTRUCT, RBFIELD);                            \
        RBSTRUCT *n = rb_entry(rb_new, RBSTRUCT, RBFIELD);                              \
        n->RBAUGMENTED = old->RBAUGMENTED;                                              \
        RBCOMPUTE(old, false);                                                          \
    }                                                                                   \
    RBSTATIC const struct rb_augment_callbacks RBNAME = {                               \
        RBNAME##_propagate,                                                             \
        RBNAME##_copy,                                                                  \
        RBNAME##_rotate,                                                                \
    };

// Callbacks for the common summary "largest RBCOMPUTE(node) in the
// subtree", RBCOMPUTE being a function of one node.
#define RB_DECLARE_CALLBACKS_MAX(RBSTATIC, RBNAME, RBSTRUCT, RBFIELD, RBTYPE, RBAUGMENTED, RBCOMPUTE) \
    static inline bool RBNAME##_compute_max(RBSTRUCT *node, bool exit)                          \
    {                                                                                           \
        RBSTRUCT *child;                                                                        \
        RBTYPE max = RBCOMPUTE(node);                                                           \
        if (node->RBFIELD.rb_left) {                                                            \
            child = rb_entry(node->RBFIELD.rb_left, RBSTRUCT, RBFIELD);                         \
            if (child->RBAUGMENTED > max)                                                       \
                max = child->RBAUGMENTED;                                                       \
        }                                                                                       \
        if (node->RBFIELD.rb_right) {                                                           \
            child = rb_entry(node->RBFIELD.rb_right, RBSTRUCT, RBFIELD);                        \
            if (child->RBAUGMENTED > max)                                                       \
                max = child->RBAUGMENTED;                                                       \
        }                                                                                       \
        if (exit && node->RBAUGMENTED == max)                                                   \
            return true;                                                                        \
        node->RBAUGMENTED = max;                                                                \
        return false;                                                                           \
    }                                                                                           \
    RB_DECLARE_CALLBACKS(RBSTATIC, RBNAME, RBSTRUCT, RBFIELD, RBAUGMENTED, RBNAME##_compute_max)

#define __rb_parent(pc) ((struct rb_node *)((pc) & ~3UL))
#define __rb_color(pc) ((pc) & 1)
#define __rb_is_black(pc) __rb_color(pc)
#define __rb_is_red(pc) (!__rb_color(pc))
#define rb_color(rb) __rb_color((rb)->__rb_parent_color)
#define rb_is_red(rb) __rb_is_red((rb)->__rb_parent_color)
#define rb_is_black(rb) __rb_is_black((rb)->__rb_parent_color)

static inline void rb_set_parent(struct rb_node *rb, struct rb_node *p)
{
    rb->__rb_parent_color = rb_color(rb) + (unsigned long)p;
}

static inline void rb_set_parent_color(struct rb_node *rb, struct rb_node *p, int color)
{
    rb->__rb_parent_color = (unsigned long)p + color;
}

static inline void __rb_change_child(struct rb_node *old, struct rb_node *n, struct rb_node *parent,
                                     struct rb_root *root)
{
    if (parent) {
        if (parent->rb_left == old)
            WRITE_ONCE(parent->rb_left, n);
        else
            WRITE_ONCE(parent->rb_right, n);
    } else {
        WRITE_ONCE(root->rb_node, n);
    }
}

static inline void __rb_change_child_rcu(struct rb_node *old, struct rb_node *n, struct rb_node *parent,
                                         struct rb_root *root)
{
    if (parent) {
        if (parent->rb_left == old)
            rcu_assign_pointer(parent->rb_left, n);
        else
            rcu_assign_pointer(parent->rb_right, n);
    } else {
        rcu_assign_pointer(root->rb_node, n);
    }
}

// Unlinks node; returns the node where the deletion fix-up must start, or
// NULL when the tree stayed balanced.
static __always_inline struct rb_node *__rb_erase_augmented(struct rb_node *node, struct rb_root *root,
                                                            const struct rb_augment_callbacks *augment)
{
    struct rb_node *child = node->rb_right;
    struct rb_node *tmp = node->rb_left;
    struct rb_node *parent, *rebalance;
    unsigned long pc;

    if (!tmp) {
        // At most one (right) child: it must be a red leaf if present.
        pc = node->__rb_parent_color;
        parent = __rb_parent(pc);
        __rb_change_child(node, child, parent, root);
        if (child) {
            child->__rb_parent_color = pc;
            rebalance = nullptr;
        } else {
            rebalance = __rb_is_black(pc) ? parent : nullptr;
        }
        tmp = parent;
    } else if (!child) {
        // Only a left child, necessarily a red leaf.
        tmp->__rb_parent_color = pc = node->__rb_parent_color;
        parent = __rb_parent(pc);
        __rb_change_child(node, tmp, parent, root);
        rebalance = nullptr;
        tmp = parent;
    } else {
        struct rb_node *successor = child, *child2;

        tmp = child->rb_left;
        if (!tmp) {
            // The right child is the successor: it keeps its right subtree.
            parent = successor;
            child2 = successor->rb_right;
            augment->copy(node, successor);
        } else {
            // The successor is the leftmost node of the right subtree.
            do {
                parent = successor;
                successor = tmp;
                tmp = tmp->rb_left;
            } while (tmp);
            child2 = successor->rb_right;
            WRITE_ONCE(parent->rb_left, child2);
            WRITE_ONCE(successor->rb_right, child);
            rb_set_parent(child, successor);
            augment->copy(node, successor);
            augment->propagate(parent, successor);
        }

        tmp = node->rb_left;
        WRITE_ONCE(successor->rb_left, tmp);
        rb_set_parent(tmp, successor);

        pc = node->__rb_parent_color;
        tmp = __rb_parent(pc);
        __rb_change_child(node, successor, tmp, root);

        if (child2) {
            rb_set_parent_color(child2, parent, RB_BLACK);
            rebalance = nullptr;
        } else {
            rebalance = rb_is_black(successor) ? parent : nullptr;
        }
        successor->__rb_parent_color = pc;
        tmp = successor;
    }

    augment->propagate(tmp, nullptr);
    return rebalance;
}

static __always_inline void rb_erase_augmented(struct rb_node *node, struct rb_root *root,
                                               const struct rb_augment_callbacks *augment)
{
    struct rb_node *rebalance = __rb_erase_augmented(node, root, augment);
    if (rebalance)
        __rb_erase_color(rebalance, root, augment->rotate);
}

static __always_inline void rb_erase_augmented_cached(struct rb_node *node, struct rb_root_cached *root,
                                                      const struct rb_augment_callbacks *augment)
{
    if (root->rb_leftmost == node)
        root->rb_leftmost = rb_next(node);
    rb_erase_augmented(node, &root->rb_root, augment);
}
