#pragma once
// Hash lists whose head word doubles as the chain's lock: bit 0 of `first`
// is a spin lock taken with preemption disabled, so one word per bucket
// serves large hash tables. Readers walk under RCU without the bit.
#include <norix/list.h>
#include <norix/bitops.h>
#include <norix/preempt.h>
#include <norix/rcupdate.h>
#include <asm/processor.h>

#define LIST_BL_LOCKMASK 1UL

struct hlist_bl_node {
    struct hlist_bl_node *next, **pprev;
};
struct hlist_bl_head {
    struct hlist_bl_node *first;
};

#define INIT_HLIST_BL_HEAD(ptr) ((ptr)->first = nullptr)
static inline void INIT_HLIST_BL_NODE(struct hlist_bl_node *h)
{
    h->next = nullptr;
    h->pprev = nullptr;
}
static inline bool hlist_bl_unhashed(const struct hlist_bl_node *h) { return !h->pprev; }

static inline struct hlist_bl_node *hlist_bl_first(struct hlist_bl_head *h)
{
    return (struct hlist_bl_node *)((unsigned long)READ_ONCE(h->first) & ~LIST_BL_LOCKMASK);
}
static inline struct hlist_bl_node *hlist_bl_first_rcu(struct hlist_bl_head *h)
{
    return (struct hlist_bl_node *)((unsigned long)rcu_dereference(h->first) & ~LIST_BL_LOCKMASK);
}
// Keeps the lock bit of the head.
static inline void hlist_bl_set_first(struct hlist_bl_head *h, struct hlist_bl_node *n)
{
    h->first = (struct hlist_bl_node *)((unsigned long)n | LIST_BL_LOCKMASK);
}
static inline void hlist_bl_set_first_rcu(struct hlist_bl_head *h, struct hlist_bl_node *n)
{
    rcu_assign_pointer(h->first, (struct hlist_bl_node *)((unsigned long)n | LIST_BL_LOCKMASK));
}
static inline bool hlist_bl_empty(const struct hlist_bl_head *h)
{
    return !((unsigned long)READ_ONCE(h->first) & ~LIST_BL_LOCKMASK);
}

// Callers hold the chain's bit lock.
static inline void hlist_bl_add_head_rcu(struct hlist_bl_node *n, struct hlist_bl_head *h)
{
    struct hlist_bl_node *first = hlist_bl_first(h);
    n->next = first;
    if (first)
        first->pprev = &n->next;
    n->pprev = &h->first;
    hlist_bl_set_first_rcu(h, n);
}
static inline void hlist_bl_add_head(struct hlist_bl_node *n, struct hlist_bl_head *h)
{
    struct hlist_bl_node *first = hlist_bl_first(h);
    n->next = first;
    if (first)
        first->pprev = &n->next;
    n->pprev = &h->first;
    hlist_bl_set_first(h, n);
}
// Unlinks without touching the removed node's own links, so an RCU reader
// standing on it still reaches the rest of the chain.
static inline void __hlist_bl_del(struct hlist_bl_node *n)
{
    struct hlist_bl_node *next = n->next;
    struct hlist_bl_node **pprev = n->pprev;
    // The head keeps its lock bit.
    WRITE_ONCE(*pprev, (struct hlist_bl_node *)((unsigned long)next | ((unsigned long)*pprev & LIST_BL_LOCKMASK)));
    if (next)
        next->pprev = pprev;
}
static inline void hlist_bl_del_init(struct hlist_bl_node *n)
{
    if (!hlist_bl_unhashed(n)) {
        __hlist_bl_del(n);
        INIT_HLIST_BL_NODE(n);
    }
}

static inline void hlist_bl_lock(struct hlist_bl_head *b)
{
    preempt_disable();
    while (test_and_set_bit_lock(0, (unsigned long *)b))
        while (READ_ONCE(*(unsigned long *)b) & LIST_BL_LOCKMASK)
            cpu_relax();
}
static inline void hlist_bl_unlock(struct hlist_bl_head *b)
{
    clear_bit_unlock(0, (unsigned long *)b);
    preempt_enable();
}
static inline bool hlist_bl_is_locked(struct hlist_bl_head *b) { return READ_ONCE(*(unsigned long *)b) & LIST_BL_LOCKMASK; }

#define hlist_bl_entry(ptr, type, member) container_of(ptr, type, member)
#define hlist_bl_for_each_entry(tpos, pos, head, member)                                               \
    for (pos = hlist_bl_first(head); pos && ({ tpos = hlist_bl_entry(pos, __typeof__(*tpos), member); 1; }); \
         pos = pos->next)
#define hlist_bl_for_each_entry_rcu(tpos, pos, head, member)                                           \
    for (pos = hlist_bl_first_rcu(head);                                                               \
         pos && ({ tpos = hlist_bl_entry(pos, __typeof__(*tpos), member); 1; });                        \
         pos = rcu_dereference(pos->next))
