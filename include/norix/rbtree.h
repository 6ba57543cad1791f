#pragma once
// Intrusive red-black trees. The caller embeds a struct rb_node, searches
// and links itself (so its comparison is inlined), then asks the library to
// rebalance. Modifications are serialised by the caller.
#include <norix/kernel.h>
#include <norix/rbtree_types.h>
#include <norix/rcupdate.h>

#define RB_RED 0
#define RB_BLACK 1

#define rb_parent(r) ((struct rb_node *)((r)->__rb_parent_color & ~3UL))
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member)                              \
    ({                                                                \
        __typeof__(ptr) ____ptr = (ptr);                              \
        ____ptr ? rb_entry(____ptr, type, member) : nullptr;          \
    })

#define RB_EMPTY_ROOT(root) (READ_ONCE((root)->rb_node) == nullptr)
// An unlinked node points at itself.
#define RB_EMPTY_NODE(node) ((node)->__rb_parent_color == (unsigned long)(node))
#define RB_CLEAR_NODE(node) ((node)->__rb_parent_color = (unsigned long)(node))

void rb_insert_color(struct rb_node *node, struct rb_root *root);
void rb_erase(struct rb_node *node, struct rb_root *root);

struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);

struct rb_node *rb_first_postorder(const struct rb_root *root);
struct rb_node *rb_next_postorder(const struct rb_node *node);

void rb_replace_node(struct rb_node *victim, struct rb_node *n, struct rb_root *root);
void rb_replace_node_rcu(struct rb_node *victim, struct rb_node *n, struct rb_root *root);

static inline void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **rb_link)
{
    node->__rb_parent_color = (unsigned long)parent;
    node->rb_left = node->rb_right = nullptr;
    *rb_link = node;
}

static inline void rb_link_node_rcu(struct rb_node *node, struct rb_node *parent, struct rb_node **rb_link)
{
    node->__rb_parent_color = (unsigned long)parent;
    node->rb_left = node->rb_right = nullptr;
    rcu_assign_pointer(*rb_link, node);
}

// Post-order walk that tolerates freeing `pos` inside the body.
#define rbtree_postorder_for_each_entry_safe(pos, n, root, field)                                 \
    for (pos = rb_entry_safe(rb_first_postorder(root), __typeof__(*pos), field);                  \
         pos && ({ n = rb_entry_safe(rb_next_postorder(&pos->field), __typeof__(*pos), field); 1; }); \
         pos = n)

#define rb_first_cached(root) ((root)->rb_leftmost)

static inline void rb_insert_color_cached(struct rb_node *node, struct rb_root_cached *root, bool leftmost)
{
    if (leftmost)
        root->rb_leftmost = node;
    rb_insert_color(node, &root->rb_root);
}

static inline struct rb_node *rb_erase_cached(struct rb_node *node, struct rb_root_cached *root)
{
    struct rb_node *leftmost = nullptr;
    if (root->rb_leftmost == node)
        leftmost = root->rb_leftmost = rb_next(node);
    rb_erase(node, &root->rb_root);
    return leftmost;
}

static inline void rb_replace_node_cached(struct rb_node *victim, struct rb_node *n, struct rb_root_cached *root)
{
    if (root->rb_leftmost == victim)
        root->rb_leftmost = n;
    rb_replace_node(victim, n, &root->rb_root);
}

// Links `node` where `less` sorts it (equal keys after the existing ones),
// without rebalancing; *leftmost tells whether it is the new first node.
template <typename Less>
static inline void rb_link_sorted(struct rb_node *node, struct rb_root *tree, Less less, bool *leftmost)
{
    struct rb_node **link = &tree->rb_node;
    struct rb_node *parent = nullptr;
    *leftmost = true;

    while (*link) {
        parent = *link;
        if (less(node, parent)) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            *leftmost = false;
        }
    }
    rb_link_node(node, parent, link);
}

// Insert `node` sorted by `less`; equal keys go after the existing ones.
// Returns the node when it became the leftmost, else NULL.
template <typename Less>
static inline struct rb_node *rb_add_cached(struct rb_node *node, struct rb_root_cached *tree, Less less)
{
    bool leftmost;
    rb_link_sorted(node, &tree->rb_root, less, &leftmost);
    rb_insert_color_cached(node, tree, leftmost);
    return leftmost ? node : nullptr;
}

template <typename Less>
static inline void rb_add(struct rb_node *node, struct rb_root *tree, Less less)
{
    bool leftmost;
    rb_link_sorted(node, tree, less, &leftmost);
    rb_insert_color(node, tree);
}

// Insert unless a node comparing equal exists; returns that node, or NULL
// when `node` was inserted. cmp(node, other) < 0 sorts node to the left.
template <typename Cmp>
static inline struct rb_node *rb_find_add(struct rb_node *node, struct rb_root *tree, Cmp cmp)
{
    struct rb_node **link = &tree->rb_node;
    struct rb_node *parent = nullptr;

    while (*link) {
        parent = *link;
        int c = cmp(node, parent);
        if (c < 0)
            link = &parent->rb_left;
        else if (c > 0)
            link = &parent->rb_right;
        else
            return parent;
    }
    rb_link_node(node, parent, link);
    rb_insert_color(node, tree);
    return nullptr;
}

// cmp(key, node) < 0 when key sorts before node.
template <typename Key, typename Cmp>
static inline struct rb_node *rb_find(Key key, const struct rb_root *tree, Cmp cmp)
{
    struct rb_node *node = tree->rb_node;
    while (node) {
        int c = cmp(key, node);
        if (c < 0)
            node = node->rb_left;
        else if (c > 0)
            node = node->rb_right;
        else
            return node;
    }
    return nullptr;
}

// The leftmost node comparing equal to key.
template <typename Key, typename Cmp>
static inline struct rb_node *rb_find_first(Key key, const struct rb_root *tree, Cmp cmp)
{
    struct rb_node *node = tree->rb_node, *match = nullptr;
    while (node) {
        int c = cmp(key, node);
        if (c <= 0) {
            if (!c)
                match = node;
            node = node->rb_left;
        } else {
            node = node->rb_right;
        }
    }
    return match;
}

// The next node after `node` still comparing equal to key, or NULL.
template <typename Key, typename Cmp>
static inline struct rb_node *rb_next_match(Key key, struct rb_node *node, Cmp cmp)
{
    node = rb_next(node);
    if (node && cmp(key, node))
        node = nullptr;
    return node;
}

#define rb_for_each(node, key, tree, cmp) \
    for ((node) = rb_find_first((key), (tree), (cmp)); (node); (node) = rb_next_match((key), (node), (cmp)))
