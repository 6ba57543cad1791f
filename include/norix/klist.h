#pragma once
// Reference-counted lists: each node counts the list's hold on it plus one
// per iterator standing on it, so a list can be walked with its lock
// dropped between steps while nodes are being deleted. A deleted node is
// skipped by iterators and stays linked until the last one moves off it.
#include <norix/kref.h>
#include <norix/list.h>
#include <norix/spinlock.h>

struct klist_node;

struct klist {
    spinlock_t k_lock;
    struct list_head k_list;
    // Called when a node is added (before it is linked) and when its last
    // reference is dropped (after the lock is released).
    void (*get)(struct klist_node *);
    void (*put)(struct klist_node *);
} __aligned(sizeof(void *)); // keeps bit 0 of a node's list pointer free

#define KLIST_INIT(_name, _get, _put)                                                                   \
    {                                                                                                   \
        .k_lock = __SPIN_LOCK_UNLOCKED(_name.k_lock), .k_list = LIST_HEAD_INIT(_name.k_list), .get = _get, \
        .put = _put                                                                                     \
    }
#define DEFINE_KLIST(_name, _get, _put) struct klist _name = KLIST_INIT(_name, _get, _put)

struct klist_node {
    // The owning list, with bit 0 set once the node is deleted but still
    // referenced; null while on no list.
    void *n_klist;
    struct list_head n_node;
    struct kref n_ref;
};

void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *));

void klist_add_tail(struct klist_node *n, struct klist *k);
void klist_add_head(struct klist_node *n, struct klist *k);
void klist_add_behind(struct klist_node *n, struct klist_node *pos);
void klist_add_before(struct klist_node *n, struct klist_node *pos);

// Marks the node deleted; it leaves the list with its last reference.
void klist_del(struct klist_node *n);
// As klist_del, then sleeps until the node is off the list and no iterator
// refers to it.
void klist_remove(struct klist_node *n);

static inline bool klist_node_attached(struct klist_node *n) { return n->n_klist != nullptr; }

struct klist_iter {
    struct klist *i_klist;
    struct klist_node *i_cur; // the node stood on (and referenced), or null
};

void klist_iter_init(struct klist *k, struct klist_iter *i);
void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n);
void klist_iter_exit(struct klist_iter *i);
struct klist_node *klist_prev(struct klist_iter *i);
struct klist_node *klist_next(struct klist_iter *i);
