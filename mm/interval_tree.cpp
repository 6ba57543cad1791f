// Interval trees keyed by page-offset range: a file's areas (i_mmap) and an
// anon_vma's chains. Each node keeps the largest last offset of its
// subtree, so a stabbing query skips subtrees that end before it.
#include <norix/mm.h>
#include <norix/rmap.h>
#include <norix/rbtree.h>
#include <norix/rbtree_augmented.h>

static inline unsigned long vma_start_pgoff(const struct vm_area_struct *v) { return v->vm_pgoff; }
static inline unsigned long vma_last_pgoff(const struct vm_area_struct *v) { return v->vm_pgoff + vma_pages(v) - 1; }
static inline unsigned long avc_start_pgoff(const struct anon_vma_chain *avc) { return vma_start_pgoff(avc->vma); }
static inline unsigned long avc_last_pgoff(const struct anon_vma_chain *avc) { return vma_last_pgoff(avc->vma); }

// One tree type: ITSTRUCT nodes linked through ITRB with the subtree
// summary ITSUBTREE, keyed [ITSTART(node), ITLAST(node)].
#define DEFINE_PGOFF_INTERVAL_TREE(ITSTRUCT, ITRB, ITSUBTREE, ITSTART, ITLAST, PREFIX)                          \
    RB_DECLARE_CALLBACKS_MAX(static, PREFIX##_augment, ITSTRUCT, ITRB, unsigned long, ITSUBTREE, ITLAST)       \
                                                                                                              \
    static void PREFIX##_link(ITSTRUCT *node, struct rb_node *parent, struct rb_node **link,                  \
                              struct rb_root_cached *root, bool leftmost)                                     \
    {                                                                                                         \
        node->ITSUBTREE = ITLAST(node);                                                                       \
        rb_link_node(&node->ITRB, parent, link);                                                              \
        rb_insert_augmented_cached(&node->ITRB, root, leftmost, &PREFIX##_augment);                           \
    }                                                                                                         \
                                                                                                              \
    void PREFIX##_insert(ITSTRUCT *node, struct rb_root_cached *root)                                         \
    {                                                                                                         \
        struct rb_node **link = &root->rb_root.rb_node, *rb_parent = nullptr;                                 \
        unsigned long start = ITSTART(node), last = ITLAST(node);                                             \
        bool leftmost = true;                                                                                 \
        while (*link) {                                                                                       \
            rb_parent = *link;                                                                                \
            ITSTRUCT *parent = rb_entry(rb_parent, ITSTRUCT, ITRB);                                           \
            if (parent->ITSUBTREE < last)                                                                     \
                parent->ITSUBTREE = last;                                                                     \
            if (start < ITSTART(parent)) {                                                                    \
                link = &parent->ITRB.rb_left;                                                                 \
            } else {                                                                                          \
                link = &parent->ITRB.rb_right;                                                                \
                leftmost = false;                                                                             \
            }                                                                                                 \
        }                                                                                                     \
        PREFIX##_link(node, rb_parent, link, root, leftmost);                                                 \
    }                                                                                                         \
                                                                                                              \
    void PREFIX##_remove(ITSTRUCT *node, struct rb_root_cached *root)                                         \
    {                                                                                                         \
        rb_erase_augmented_cached(&node->ITRB, root, &PREFIX##_augment);                                      \
    }                                                                                                         \
                                                                                                              \
    /* The leftmost node of the subtree at node that intersects [start, last]. */                             \
    static ITSTRUCT *PREFIX##_subtree_search(ITSTRUCT *node, unsigned long start, unsigned long last)         \
    {                                                                                                         \
        while (true) {                                                                                        \
            if (node->ITRB.rb_left) {                                                                         \
                ITSTRUCT *left = rb_entry(node->ITRB.rb_left, ITSTRUCT, ITRB);                                \
                if (start <= left->ITSUBTREE) {                                                               \
                    node = left;                                                                              \
                    continue;                                                                                 \
                }                                                                                             \
            }                                                                                                 \
            if (ITSTART(node) <= last) {                                                                      \
                if (start <= ITLAST(node))                                                                    \
                    return node;                                                                              \
                if (node->ITRB.rb_right) {                                                                    \
                    node = rb_entry(node->ITRB.rb_right, ITSTRUCT, ITRB);                                     \
                    if (start <= node->ITSUBTREE)                                                             \
                        continue;                                                                             \
                }                                                                                             \
            }                                                                                                 \
            return nullptr;                                                                                   \
        }                                                                                                     \
    }                                                                                                         \
                                                                                                              \
    ITSTRUCT *PREFIX##_iter_first(struct rb_root_cached *root, unsigned long start, unsigned long last)       \
    {                                                                                                         \
        if (!root->rb_root.rb_node)                                                                           \
            return nullptr;                                                                                   \
        ITSTRUCT *node = rb_entry(root->rb_root.rb_node, ITSTRUCT, ITRB);                                     \
        if (node->ITSUBTREE < start)                                                                          \
            return nullptr;                                                                                   \
        ITSTRUCT *leftmost = rb_entry(root->rb_leftmost, ITSTRUCT, ITRB);                                     \
        if (ITSTART(leftmost) > last)                                                                         \
            return nullptr;                                                                                   \
        return PREFIX##_subtree_search(node, start, last);                                                    \
    }                                                                                                         \
                                                                                                              \
    ITSTRUCT *PREFIX##_iter_next(ITSTRUCT *node, unsigned long start, unsigned long last)                     \
    {                                                                                                         \
        struct rb_node *rb = node->ITRB.rb_right, *prev;                                                      \
        while (true) {                                                                                        \
            if (rb) {                                                                                         \
                ITSTRUCT *right = rb_entry(rb, ITSTRUCT, ITRB);                                               \
                if (start <= right->ITSUBTREE)                                                                \
                    return PREFIX##_subtree_search(right, start, last);                                       \
            }                                                                                                 \
            /* Climb until we come up from a left child. */                                                  \
            do {                                                                                              \
                rb = rb_parent(&node->ITRB);                                                                  \
                if (!rb)                                                                                      \
                    return nullptr;                                                                           \
                prev = &node->ITRB;                                                                           \
                node = rb_entry(rb, ITSTRUCT, ITRB);                                                          \
                rb = node->ITRB.rb_right;                                                                     \
            } while (prev == rb);                                                                             \
            if (last < ITSTART(node))                                                                         \
                return nullptr;                                                                               \
            if (start <= ITLAST(node))                                                                        \
                return node;                                                                                  \
        }                                                                                                     \
    }

DEFINE_PGOFF_INTERVAL_TREE(struct vm_area_struct, shared.rb, shared.rb_subtree_last, vma_start_pgoff,
                           vma_last_pgoff, vma_interval_tree)
DEFINE_PGOFF_INTERVAL_TREE(struct anon_vma_chain, rb, rb_subtree_last, avc_start_pgoff, avc_last_pgoff,
                           anon_vma_interval_tree)

// Insert node right after prev (a fork child's copy next to the parent's
// area, with the same key), so walkers see them in creation order.
void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
                                    struct rb_root_cached *root)
{
    unsigned long last = vma_last_pgoff(node);
    struct rb_node **link;
    struct vm_area_struct *parent;

    if (!prev->shared.rb.rb_right) {
        parent = prev;
        link = &prev->shared.rb.rb_right;
    } else {
        parent = rb_entry(prev->shared.rb.rb_right, struct vm_area_struct, shared.rb);
        if (parent->shared.rb_subtree_last < last)
            parent->shared.rb_subtree_last = last;
        while (parent->shared.rb.rb_left) {
            parent = rb_entry(parent->shared.rb.rb_left, struct vm_area_struct, shared.rb);
            if (parent->shared.rb_subtree_last < last)
                parent->shared.rb_subtree_last = last;
        }
        link = &parent->shared.rb.rb_left;
    }
    node->shared.rb_subtree_last = last;
    rb_link_node(&node->shared.rb, &parent->shared.rb, link);
    rb_insert_augmented(&node->shared.rb, &root->rb_root, &vma_interval_tree_augment);
}
