// Reference-counted lists. k_lock guards the links, the dead flags and the
// last drop of every node's count; klist_remove_lock (taken inside k_lock)
// guards the tasks waiting in klist_remove.
#include <norix/klist.h>
#include <norix/bug.h>
#include <norix/sched.h>

static constexpr unsigned long KNODE_DEAD = 1UL;
static constexpr unsigned long KNODE_KLIST_MASK = ~KNODE_DEAD;

static struct klist *knode_klist(struct klist_node *knode)
{
    return reinterpret_cast<struct klist *>((unsigned long)knode->n_klist & KNODE_KLIST_MASK);
}

static bool knode_dead(struct klist_node *knode) { return (unsigned long)knode->n_klist & KNODE_DEAD; }

static void knode_set_klist(struct klist_node *knode, struct klist *klist)
{
    knode->n_klist = klist;
    // A list pointer with the dead bit set would be a misaligned list.
    WARN_ON(knode_dead(knode));
}

static void knode_kill(struct klist_node *knode)
{
    // Deleting a node twice would drop the list's reference twice.
    WARN_ON(knode_dead(knode));
    knode->n_klist = (void *)((unsigned long)knode->n_klist | KNODE_DEAD);
}

void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *))
{
    INIT_LIST_HEAD(&k->k_list);
    spin_lock_init(&k->k_lock);
    k->get = get;
    k->put = put;
}

static void klist_node_init(struct klist *k, struct klist_node *n)
{
    INIT_LIST_HEAD(&n->n_node);
    kref_init(&n->n_ref);
    knode_set_klist(n, k);
    if (k->get)
        k->get(n);
}

void klist_add_head(struct klist_node *n, struct klist *k)
{
    klist_node_init(k, n);
    guard<spinlock_irqsave> g(&k->k_lock);
    list_add(&n->n_node, &k->k_list);
}

void klist_add_tail(struct klist_node *n, struct klist *k)
{
    klist_node_init(k, n);
    guard<spinlock_irqsave> g(&k->k_lock);
    list_add_tail(&n->n_node, &k->k_list);
}

void klist_add_behind(struct klist_node *n, struct klist_node *pos)
{
    struct klist *k = knode_klist(pos);

    klist_node_init(k, n);
    guard<spinlock_irqsave> g(&k->k_lock);
    list_add(&n->n_node, &pos->n_node);
}

void klist_add_before(struct klist_node *n, struct klist_node *pos)
{
    struct klist *k = knode_klist(pos);

    klist_node_init(k, n);
    guard<spinlock_irqsave> g(&k->k_lock);
    list_add_tail(&n->n_node, &pos->n_node);
}

struct klist_waiter {
    struct list_head list;
    struct klist_node *node;
    struct task_struct *process;
    int woken;
};

static DEFINE_SPINLOCK(klist_remove_lock);
static LIST_HEAD(klist_remove_waiters);

// The last reference is gone (k_lock held): unlink the node and let its
// removers go. The node is detached before they are woken, and each
// waiter's task is read before its woken flag is set: a remover that sees
// the flag returns at once and may free the node and its waiter record.
static void klist_release(struct kref *kref)
{
    struct klist_node *n = container_of(kref, struct klist_node, n_ref);
    struct klist_waiter *waiter, *tmp;

    WARN_ON(!knode_dead(n));
    list_del(&n->n_node);
    n->n_klist = nullptr;

    guard<spinlock_policy> g(&klist_remove_lock);
    list_for_each_entry_safe(waiter, tmp, &klist_remove_waiters, list) {
        if (waiter->node != n)
            continue;
        struct task_struct *p = waiter->process;
        list_del(&waiter->list);
        WRITE_ONCE(waiter->woken, 1);
        smp_mb();
        wake_up_process(p);
    }
}

static int klist_dec_and_del(struct klist_node *n) { return kref_put(&n->n_ref, klist_release); }

static void klist_put(struct klist_node *n, bool kill)
{
    struct klist *k = knode_klist(n);
    void (*put)(struct klist_node *) = k->put;

    {
        guard<spinlock_irqsave> g(&k->k_lock);
        if (kill)
            knode_kill(n);
        if (!klist_dec_and_del(n))
            put = nullptr;
    }
    if (put)
        put(n);
}

void klist_del(struct klist_node *n) { klist_put(n, true); }

void klist_remove(struct klist_node *n)
{
    struct klist_waiter waiter;

    waiter.node = n;
    waiter.process = current;
    waiter.woken = 0;
    {
        guard<spinlock_irq> g(&klist_remove_lock);
        list_add(&waiter.list, &klist_remove_waiters);
    }

    klist_del(n);

    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(waiter.woken))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

static struct klist_node *to_klist_node(struct list_head *n) { return container_of(n, struct klist_node, n_node); }

void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n)
{
    i->i_klist = k;
    i->i_cur = nullptr;
    if (n && kref_get_unless_zero(&n->n_ref))
        i->i_cur = n;
}

void klist_iter_init(struct klist *k, struct klist_iter *i) { klist_iter_init_node(k, i, nullptr); }

void klist_iter_exit(struct klist_iter *i)
{
    if (i->i_cur) {
        klist_put(i->i_cur, false);
        i->i_cur = nullptr;
    }
}

// One step in either direction: drop the node stood on, skip dead nodes,
// stand on the next live one. A node released by the drop gets its `put`
// only after the lock is gone.
static struct klist_node *klist_step(struct klist_iter *i, bool forward)
{
    struct klist *k = i->i_klist;
    void (*put)(struct klist_node *) = k->put;
    struct klist_node *last = i->i_cur;
    struct list_head *pos;

    {
        guard<spinlock_irqsave> g(&k->k_lock);
        if (last) {
            // Read before the drop, which may unlink it.
            pos = forward ? last->n_node.next : last->n_node.prev;
            if (!klist_dec_and_del(last))
                put = nullptr;
        } else {
            pos = forward ? k->k_list.next : k->k_list.prev;
        }
        i->i_cur = nullptr;
        while (pos != &k->k_list) {
            struct klist_node *next = to_klist_node(pos);
            if (likely(!knode_dead(next))) {
                kref_get(&next->n_ref);
                i->i_cur = next;
                break;
            }
            pos = forward ? pos->next : pos->prev;
        }
    }
    if (put && last)
        put(last);
    return i->i_cur;
}

struct klist_node *klist_next(struct klist_iter *i) { return klist_step(i, true); }

struct klist_node *klist_prev(struct klist_iter *i) { return klist_step(i, false); }
