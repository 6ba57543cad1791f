#pragma once
// Lists that readers walk under rcu_read_lock while writers, serialised by
// their own lock, insert and unlink entries. An entry is fully linked before
// the pointer that makes it reachable is published.
#include <norix/list.h>
#include <norix/rcupdate.h>

static inline void __list_add_rcu(struct list_head *n, struct list_head *prev, struct list_head *next)
{
    n->next = next;
    n->prev = prev;
    rcu_assign_pointer(prev->next, n);
    next->prev = n;
}

static inline void list_add_rcu(struct list_head *n, struct list_head *head)
{
    __list_add_rcu(n, head, head->next);
}

static inline void list_add_tail_rcu(struct list_head *n, struct list_head *head)
{
    __list_add_rcu(n, head->prev, head);
}

// A reader may still stand on the entry, so its forward link stays intact;
// it may be freed only after a grace period.
static inline void list_del_rcu(struct list_head *entry)
{
    __list_del_entry(entry);
    entry->prev = LIST_POISON2;
}

#define list_entry_rcu(ptr, type, member) container_of(rcu_dereference(ptr), type, member)

#define list_for_each_entry_rcu(pos, head, member)                                   \
    for (pos = list_entry_rcu((head)->next, __typeof__(*pos), member);               \
         &pos->member != (head);                                                     \
         pos = list_entry_rcu(pos->member.next, __typeof__(*pos), member))

// Hash lists under RCU: the same rules, for singly headed lists.
static inline void hlist_add_head_rcu(struct hlist_node *n, struct hlist_head *h)
{
    struct hlist_node *first = h->first;
    n->next = first;
    n->pprev = &h->first;
    rcu_assign_pointer(h->first, n);
    if (first)
        first->pprev = &n->next;
}

static inline void hlist_del_init_rcu(struct hlist_node *n)
{
    if (!hlist_unhashed(n)) {
        __hlist_del(n);
        WRITE_ONCE(n->pprev, nullptr);
    }
}

// `n` takes `old`'s place; a reader on `old` still reaches the rest.
static inline void hlist_replace_rcu(struct hlist_node *old, struct hlist_node *n)
{
    struct hlist_node *next = old->next;
    n->next = next;
    n->pprev = old->pprev;
    rcu_assign_pointer(*n->pprev, n);
    if (next)
        next->pprev = &n->next;
    old->pprev = (struct hlist_node **)LIST_POISON2;
}

#define hlist_first_rcu(head) (*((struct hlist_node **)(&(head)->first)))

#define hlist_next_rcu(node) (*((struct hlist_node **)(&(node)->next)))
#define hlist_for_each_entry_rcu(pos, head, member)                                                   \
    for (pos = hlist_entry_safe(rcu_dereference(hlist_first_rcu(head)), __typeof__(*(pos)), member); \
         pos; pos = hlist_entry_safe(rcu_dereference(hlist_next_rcu(&(pos)->member)), __typeof__(*(pos)), member))
