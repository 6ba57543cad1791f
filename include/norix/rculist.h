#pragma once
// Lists walked by readers under RCU while writers, serialised by their own
// lock, add and remove entries. A removed entry keeps its forward link so
// that a reader standing on it can go on; it is freed after a grace period.
#include <norix/list.h>
#include <norix/rcupdate.h>

static inline void __list_add_rcu(struct list_head *n, struct list_head *prev, struct list_head *next)
{
    n->next = next;
    n->prev = prev;
    rcu_assign_pointer(prev->next, n);
    next->prev = n;
}

static inline void list_add_rcu(struct list_head *n, struct list_head *head) { __list_add_rcu(n, head, head->next); }
static inline void list_add_tail_rcu(struct list_head *n, struct list_head *head)
{
    __list_add_rcu(n, head->prev, head);
}

static inline void list_del_rcu(struct list_head *entry)
{
    __list_del_entry(entry);
    entry->prev = LIST_POISON2;
}

#define list_entry_rcu(ptr, type, member) container_of(READ_ONCE(ptr), type, member)

#define list_for_each_entry_rcu(pos, head, member)                                 \
    for (pos = list_entry_rcu((head)->next, __typeof__(*pos), member); &pos->member != (head); \
         pos = list_entry_rcu(pos->member.next, __typeof__(*pos), member))
