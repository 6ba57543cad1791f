// Timer queues: expiry-ordered cached red-black trees.
#include <norix/timerqueue.h>

static inline bool __timerqueue_less(struct rb_node *a, struct rb_node *b)
{
    return rb_entry(a, struct timerqueue_node, node)->expires <
           rb_entry(b, struct timerqueue_node, node)->expires;
}

// Returns true when node became the earliest.
bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node)
{
    // Linking a node twice would corrupt the tree; its parent link is only
    // self-pointing while it is off every queue. Refuse rather than carry on.
    if (WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node)))
        return false;
    return rb_add_cached(&node->node, &head->rb_root, __timerqueue_less);
}

// Returns true while the queue still holds nodes.
bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node)
{
    // Erasing a node that is on no tree would rewrite whatever its stale
    // links point at.
    if (!WARN_ON_ONCE(RB_EMPTY_NODE(&node->node))) {
        rb_erase_cached(&node->node, &head->rb_root);
        RB_CLEAR_NODE(&node->node);
    }
    return !RB_EMPTY_ROOT(&head->rb_root.rb_root);
}

struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node)
{
    if (!node)
        return nullptr;
    struct rb_node *next = rb_next(&node->node);
    return rb_entry_safe(next, struct timerqueue_node, node);
}
