#pragma once
// Lock-less list: a singly linked stack. Any number of producers push with
// compare-and-exchange and need no lock; a consumer takes the whole chain at
// once with llist_del_all. llist_del_first pops one node and must not run
// concurrently with another llist_del_first or llist_del_all on the same
// list: its compare-and-exchange could succeed on a node that was taken and
// pushed again meanwhile, installing a stale next pointer.
#include <norix/kernel.h>
#include <norix/atomic.h>

struct llist_node {
    struct llist_node *next;
};

struct llist_head {
    struct llist_node *first;
};

#define LLIST_HEAD_INIT(name) { nullptr }
#define LLIST_HEAD(name) struct llist_head name = LLIST_HEAD_INIT(name)

static inline void init_llist_head(struct llist_head *list) { WRITE_ONCE(list->first, nullptr); }

static inline bool llist_empty(const struct llist_head *head) { return READ_ONCE(head->first) == nullptr; }

static inline struct llist_node *llist_next(struct llist_node *node) { return node->next; }

#define llist_entry(ptr, type, member) container_of(ptr, type, member)

// Walking a detached chain (from llist_del_all or llist_reverse_order); the
// _safe forms allow the current node to be freed or pushed elsewhere.
#define llist_for_each(pos, node) for ((pos) = (node); (pos); (pos) = (pos)->next)
#define llist_for_each_safe(pos, n, node) \
    for ((pos) = (node); (pos) && ((n) = (pos)->next, true); (pos) = (n))
#define llist_entry_or_null(ptr, type, member)                  \
    ({                                                           \
        struct llist_node *__lp = (ptr);                         \
        __lp ? llist_entry(__lp, type, member) : (type *)nullptr; \
    })
#define llist_for_each_entry(pos, node, member)                                   \
    for ((pos) = llist_entry_or_null((node), __typeof__(*(pos)), member); (pos); \
         (pos) = llist_entry_or_null((pos)->member.next, __typeof__(*(pos)), member))
#define llist_for_each_entry_safe(pos, n, node, member)                                        \
    for ((pos) = llist_entry_or_null((node), __typeof__(*(pos)), member);                     \
         (pos) && ((n) = llist_entry_or_null((pos)->member.next, __typeof__(*(pos)), member), true); \
         (pos) = (n))

// Pushes the already linked chain new_first .. new_last; true if the list
// was empty before, so that the producer knows to kick the consumer.
bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last, struct llist_head *head);

static inline bool llist_add(struct llist_node *node, struct llist_head *head)
{
    return llist_add_batch(node, node, head);
}

// Takes the whole chain, newest first.
static inline struct llist_node *llist_del_all(struct llist_head *head)
{
    return xchg(&head->first, nullptr);
}

// Pops the newest node, or null. One remover at a time (see above).
struct llist_node *llist_del_first(struct llist_head *head);

// Reverses a detached chain; returns the oldest node, now first.
struct llist_node *llist_reverse_order(struct llist_node *first);
