// I/O contexts: made lazily (at fork only for a parent with a valid I/O
// priority, when a priority is set, or when a scheduler first asks for an
// icq), shared by CLONE_IO, and torn down from either side: the task's
// context going away, or the queue's scheduler exiting.
#include <norix/iocontext.h>
#include <norix/blkdev.h>
#include <norix/capability.h>
#include <norix/cred.h>
#include <norix/elevator.h>
#include <norix/init.h>
#include <norix/ioprio.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/slab.h>

namespace {

struct kmem_cache *iocontext_cachep;

void ioc_exit_icq(struct io_cq *icq)
{
    struct elevator_type *et = icq->q->elevator->type;
    if (icq->flags & ICQ_EXITED)
        return;
    if (et->ops.exit_icq)
        et->ops.exit_icq(icq);
    icq->flags |= ICQ_EXITED;
}

void ioc_exit_icqs(struct io_context *ioc)
{
    struct io_cq *icq;
    spin_lock_irq(&ioc->lock);
    hlist_for_each_entry(icq, &ioc->icq_list, ioc_node)
        ioc_exit_icq(icq);
    spin_unlock_irq(&ioc->lock);
}

void icq_free_icq_rcu(struct rcu_head *head)
{
    struct io_cq *icq = container_of(head, struct io_cq, __rcu_head);
    kmem_cache_free(icq->__rcu_icq_cache, icq);
}

// Both the queue's and the context's locks are held.
void ioc_destroy_icq(struct io_cq *icq)
{
    struct io_context *ioc = icq->ioc;
    struct request_queue *q = icq->q;
    struct elevator_type *et = q->elevator->type;

    lockdep_assert_held(&ioc->lock);
    lockdep_assert_held(&q->queue_lock);
    if (icq->flags & ICQ_DESTROYED)
        return;
    radix_tree_delete(&ioc->icq_tree, icq->q->id);
    hlist_del_init(&icq->ioc_node);
    list_del_init(&icq->q_node);
    // A lookup that raced with this one may have installed the icq as the
    // hint again; the RCU-deferred free keeps that harmless.
    if (rcu_access_pointer(ioc->icq_hint) == icq)
        rcu_assign_pointer(ioc->icq_hint, nullptr);
    ioc_exit_icq(icq);
    // The queue may be gone when the RCU callback runs.
    icq->__rcu_icq_cache = et->icq_cache;
    icq->flags |= ICQ_DESTROYED;
    call_rcu(&icq->__rcu_head, icq_free_icq_rcu);
}

// The context's last reference went while icqs remained. The context's lock
// comes after the queue's: take the queue's by trylock, or in order with RCU
// keeping both alive.
void ioc_release_fn(struct work_struct *work)
{
    struct io_context *ioc = container_of(work, struct io_context, release_work);
    spin_lock_irq(&ioc->lock);
    while (!hlist_empty(&ioc->icq_list)) {
        struct io_cq *icq = hlist_entry(ioc->icq_list.first, struct io_cq, ioc_node);
        struct request_queue *q = icq->q;
        if (spin_trylock(&q->queue_lock)) {
            ioc_destroy_icq(icq);
            spin_unlock(&q->queue_lock);
        } else {
            rcu_read_lock();
            spin_unlock(&ioc->lock);
            spin_lock(&q->queue_lock);
            spin_lock(&ioc->lock);
            ioc_destroy_icq(icq);
            spin_unlock(&q->queue_lock);
            rcu_read_unlock();
        }
    }
    spin_unlock_irq(&ioc->lock);
    kmem_cache_free(iocontext_cachep, ioc);
}

// Installs a new context unless the task got one meanwhile or is exiting.
// Returns the task's context (with alloc_lock held) or NULL when exiting.
struct io_context *install_io_context(struct task_struct *task, struct io_context *ioc)
{
    task_lock(task);
    if (task->flags & PF_EXITING) {
        task_unlock(task);
        kmem_cache_free(iocontext_cachep, ioc);
        return nullptr;
    }
    if (task->io_context)
        kmem_cache_free(iocontext_cachep, ioc);
    else
        task->io_context = ioc;
    return task->io_context;
}

struct io_cq *ioc_create_icq(struct request_queue *q)
{
    struct io_context *ioc = current->io_context;
    struct elevator_type *et = q->elevator->type;
    auto *icq = static_cast<struct io_cq *>(
        kmem_cache_alloc_node(et->icq_cache, GFP_ATOMIC | __GFP_ZERO, q->node));
    if (!icq)
        return nullptr;
    if (radix_tree_preload(GFP_ATOMIC) < 0) {
        kmem_cache_free(et->icq_cache, icq);
        return nullptr;
    }
    icq->ioc = ioc;
    icq->q = q;
    INIT_LIST_HEAD(&icq->q_node);
    INIT_HLIST_NODE(&icq->ioc_node);

    spin_lock_irq(&q->queue_lock);
    spin_lock(&ioc->lock);
    if (likely(!radix_tree_insert(&ioc->icq_tree, q->id, icq))) {
        hlist_add_head(&icq->ioc_node, &ioc->icq_list);
        list_add(&icq->q_node, &q->icq_list);
        if (et->ops.init_icq)
            et->ops.init_icq(icq);
    } else {
        // Another path linked an icq for this queue first: use it.
        kmem_cache_free(et->icq_cache, icq);
        icq = ioc_lookup_icq(q);
        if (!icq)
            pr_err("cfq: icq link failed!\n");
    }
    spin_unlock(&ioc->lock);
    spin_unlock_irq(&q->queue_lock);
    radix_tree_preload_end();
    return icq;
}

} // namespace

int __init blk_ioc_init(void)
{
    iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(struct io_context), 0, SLAB_PANIC, nullptr);
    return 0;
}
subsys_initcall(blk_ioc_init);

struct io_context *alloc_io_context(gfp_t gfp_flags, int node)
{
    auto *ioc = static_cast<struct io_context *>(kmem_cache_alloc_node(iocontext_cachep, gfp_flags | __GFP_ZERO, node));
    if (unlikely(!ioc))
        return nullptr;
    atomic_long_set(&ioc->refcount, 1);
    atomic_set(&ioc->active_ref, 1);
    spin_lock_init(&ioc->lock);
    INIT_RADIX_TREE(&ioc->icq_tree, GFP_ATOMIC | __GFP_NOWARN);
    INIT_HLIST_HEAD(&ioc->icq_list);
    INIT_WORK(&ioc->release_work, ioc_release_fn);
    return ioc;
}

void put_io_context(struct io_context *ioc)
{
    BUG_ON(atomic_long_read(&ioc->refcount) <= 0);
    if (!atomic_long_dec_and_test(&ioc->refcount))
        return;
    unsigned long flags;
    bool free_now = false;
    spin_lock_irqsave(&ioc->lock, flags);
    if (!hlist_empty(&ioc->icq_list))
        queue_work(system_power_efficient_wq, &ioc->release_work);
    else
        free_now = true;
    spin_unlock_irqrestore(&ioc->lock, flags);
    if (free_now)
        kmem_cache_free(iocontext_cachep, ioc);
}

void exit_io_context(struct task_struct *task)
{
    task_lock(task);
    struct io_context *ioc = task->io_context;
    task->io_context = nullptr;
    task_unlock(task);
    if (!ioc)
        return;
    // The users share one reference: the last one to leave drops it.
    if (atomic_dec_and_test(&ioc->active_ref)) {
        ioc_exit_icqs(ioc);
        put_io_context(ioc);
    }
}

int __copy_io(unsigned long clone_flags, struct task_struct *tsk)
{
    struct io_context *ioc = current->io_context;
    // The child's copy of the parent's pointer is not its own yet.
    tsk->io_context = nullptr;
    if (!ioc)
        return 0;
    if (clone_flags & CLONE_IO) {
        atomic_inc(&ioc->active_ref);
        tsk->io_context = ioc;
    } else if (ioprio_valid(ioc->ioprio)) {
        tsk->io_context = alloc_io_context(GFP_KERNEL, NUMA_NO_NODE);
        if (!tsk->io_context)
            return -ENOMEM;
        tsk->io_context->ioprio = ioc->ioprio;
    }
    return 0;
}

int set_task_ioprio(struct task_struct *task, int ioprio)
{
    const struct cred *cred = current_cred(), *tcred;
    rcu_read_lock();
    tcred = __task_cred(task);
    if (!uid_eq(tcred->uid, cred->euid) && !uid_eq(tcred->uid, cred->uid) && !capable(CAP_SYS_NICE)) {
        rcu_read_unlock();
        return -EPERM;
    }
    rcu_read_unlock();
    int err = cap_task_setioprio(task, ioprio);
    if (err)
        return err;

    task_lock(task);
    if (unlikely(!task->io_context)) {
        task_unlock(task);
        struct io_context *ioc = alloc_io_context(GFP_ATOMIC, NUMA_NO_NODE);
        if (!ioc)
            return -ENOMEM;
        // An exiting task keeps no priority: nothing is set.
        if (!install_io_context(task, ioc))
            return 0;
    }
    task->io_context->ioprio = ioprio;
    task_unlock(task);
    return 0;
}

struct io_cq *ioc_lookup_icq(struct request_queue *q)
{
    struct io_context *ioc = current->io_context;
    rcu_read_lock();
    struct io_cq *icq = rcu_dereference(ioc->icq_hint);
    if (icq && icq->q == q)
        goto out;
    icq = static_cast<struct io_cq *>(radix_tree_lookup(&ioc->icq_tree, q->id));
    if (icq && icq->q == q)
        rcu_assign_pointer(ioc->icq_hint, icq);  // racing assignments are harmless
    else
        icq = nullptr;
out:
    rcu_read_unlock();
    return icq;
}

struct io_cq *ioc_find_get_icq(struct request_queue *q)
{
    struct io_context *ioc = current->io_context;
    struct io_cq *icq = nullptr;
    if (unlikely(!ioc)) {
        ioc = alloc_io_context(GFP_ATOMIC, q->node);
        if (!ioc)
            return nullptr;
        ioc = install_io_context(current, ioc);
        if (!ioc)
            return nullptr;
        atomic_long_inc(&ioc->refcount);
        task_unlock(current);
    } else {
        atomic_long_inc(&ioc->refcount);
        spin_lock_irq(&q->queue_lock);
        icq = ioc_lookup_icq(q);
        spin_unlock_irq(&q->queue_lock);
    }
    if (!icq) {
        icq = ioc_create_icq(q);
        if (!icq) {
            put_io_context(ioc);
            return nullptr;
        }
    }
    return icq;
}

void ioc_clear_queue(struct request_queue *q)
{
    spin_lock_irq(&q->queue_lock);
    while (!list_empty(&q->icq_list)) {
        struct io_cq *icq = list_first_entry(&q->icq_list, struct io_cq, q_node);
        spin_lock(&icq->ioc->lock);
        ioc_destroy_icq(icq);
        spin_unlock(&icq->ioc->lock);
    }
    spin_unlock_irq(&q->queue_lock);
}
