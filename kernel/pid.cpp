// Process identifiers: the number allocator with its wrap rules, the
// per-task links and the lookups in both directions. Numbers of a namespace
// live in its IDR under pidmap_lock; the identifier objects are freed only a
// grace period after their numbers, so lookups under RCU never meet freed
// memory.
#include <norix/pid.h>
#include <norix/pid_namespace.h>
#include <norix/sched/task.h>
#include <norix/sched/signal.h>
#include <norix/nsproxy.h>
#include <norix/rculist.h>
#include <norix/rcupdate.h>
#include <norix/slab.h>
#include <norix/cpumask.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/errno.h>
#include <norix/init.h>
#include <norix/idr.h>

int pid_max = PID_MAX_DEFAULT;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = PID_MAX_LIMIT;

// Guards every namespace's IDR and pid_allocated; taken with interrupts
// off because free_pid runs under tasklist_lock.
static DEFINE_SPINLOCK(pidmap_lock);

// Whether the caller may ask for particular numbers in a namespace owned by
// `ns`: there are only kernel threads yet, and they may.
__weak bool checkpoint_restore_ns_capable(struct user_namespace *ns) { return current->flags & PF_KTHREAD; }

void put_pid(struct pid *pid)
{
    if (!pid)
        return;
    struct pid_namespace *ns = pid->numbers[pid->level].ns;
    if (refcount_dec_and_test(&pid->count)) {
        kmem_cache_free(ns->pid_cachep, pid);
        put_pid_ns(ns);
    }
}

static void delayed_put_pid(struct callback_head *rhp) { put_pid(container_of(rhp, struct pid, rcu)); }

void free_pid(struct pid *pid)
{
    unsigned long flags;

    spin_lock_irqsave(&pidmap_lock, flags);
    for (unsigned int i = 0; i <= pid->level; i++) {
        struct upid *upid = pid->numbers + i;
        struct pid_namespace *ns = upid->ns;
        switch (--ns->pid_allocated) {
        case 2:
        case 1:
            // Namespace teardown waits in the reaper for the last others.
            wake_up_process(ns->child_reaper);
            break;
        case PIDNS_ADDING:
            // The namespace's first process never started.
            WARN_ON(ns->child_reaper);
            ns->pid_allocated = 0;
            break;
        }
        idr_remove(&ns->idr, upid->nr);
    }
    spin_unlock_irqrestore(&pidmap_lock, flags);

    call_rcu(&pid->rcu, delayed_put_pid);
}

void free_pids(struct pid **pids)
{
    for (int type = 0; type < PIDTYPE_MAX; type++)
        if (pids[type])
            free_pid(pids[type]);
}

struct pid *alloc_pid(struct pid_namespace *ns, pid_t *set_tid, size_t set_tid_size)
{
    struct pid_namespace *tmp;
    int i, nr;
    int retval = -ENOMEM;

    // One requested number per level at most, innermost first.
    if (set_tid_size > ns->level + 1)
        return (struct pid *)ERR_PTR(-EINVAL);

    auto *pid = static_cast<struct pid *>(kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL));
    if (!pid)
        return (struct pid *)ERR_PTR(retval);

    tmp = ns;
    pid->level = ns->level;

    for (i = ns->level; i >= 0; i--) {
        int tid = 0;

        if (set_tid_size) {
            tid = set_tid[ns->level - i];
            retval = -EINVAL;
            if (tid < 1 || tid >= pid_max)
                goto out_free;
            // Numbers other than 1 only once the namespace has an init.
            if (tid != 1 && !tmp->child_reaper)
                goto out_free;
            retval = -EPERM;
            if (!checkpoint_restore_ns_capable(tmp->user_ns))
                goto out_free;
            set_tid_size--;
        }

        idr_preload(GFP_KERNEL);
        spin_lock_irq(&pidmap_lock);
        if (tid) {
            nr = idr_alloc(&tmp->idr, nullptr, tid, tid + 1, GFP_ATOMIC);
            // The one number asked for is taken.
            if (nr == -ENOSPC)
                nr = -EEXIST;
        } else {
            int pid_min = 1;
            // Once past the reserved range, never wrap back into it.
            if (idr_get_cursor(&tmp->idr) > RESERVED_PIDS)
                pid_min = RESERVED_PIDS;
            // Stored as NULL so that lookups do not find a half-built pid.
            nr = idr_alloc_cyclic(&tmp->idr, nullptr, pid_min, pid_max, GFP_ATOMIC);
        }
        spin_unlock_irq(&pidmap_lock);
        idr_preload_end();

        if (nr < 0) {
            retval = (nr == -ENOSPC) ? -EAGAIN : nr;
            goto out_free;
        }

        pid->numbers[i].nr = nr;
        pid->numbers[i].ns = tmp;
        tmp = tmp->parent;
    }

    get_pid_ns(ns);
    refcount_set(&pid->count, 1);
    spin_lock_init(&pid->lock);
    for (int type = 0; type < PIDTYPE_MAX; ++type)
        INIT_HLIST_HEAD(&pid->tasks[type]);
    init_waitqueue_head(&pid->wait_pidfd);
    INIT_HLIST_HEAD(&pid->inodes);

    spin_lock_irq(&pidmap_lock);
    if (!(ns->pid_allocated & PIDNS_ADDING))
        goto out_unlock;
    for (int level = ns->level; level >= 0; level--) {
        struct upid *upid = pid->numbers + level;
        idr_replace(&upid->ns->idr, pid, upid->nr);
        upid->ns->pid_allocated++;
    }
    spin_unlock_irq(&pidmap_lock);
    return pid;

out_unlock:
    spin_unlock_irq(&pidmap_lock);
    put_pid_ns(ns);

out_free:
    spin_lock_irq(&pidmap_lock);
    while (++i <= (int)ns->level) {
        struct upid *upid = pid->numbers + i;
        idr_remove(&upid->ns->idr, upid->nr);
    }
    // The namespace's very first allocation failed: let the next one
    // still get number 1.
    if (ns->pid_allocated == PIDNS_ADDING)
        idr_set_cursor(&ns->idr, 0);
    spin_unlock_irq(&pidmap_lock);

    kmem_cache_free(ns->pid_cachep, pid);
    return (struct pid *)ERR_PTR(retval);
}

void disable_pid_allocation(struct pid_namespace *ns)
{
    spin_lock_irq(&pidmap_lock);
    ns->pid_allocated &= ~PIDNS_ADDING;
    spin_unlock_irq(&pidmap_lock);
}

struct pid *find_pid_ns(int nr, struct pid_namespace *ns)
{
    return static_cast<struct pid *>(idr_find(&ns->idr, nr));
}

struct pid *find_vpid(int nr) { return find_pid_ns(nr, task_active_pid_ns(current)); }

static struct pid **task_pid_ptr(struct task_struct *task, enum pid_type type)
{
    return (type == PIDTYPE_PID) ? &task->thread_pid : &task->signal->pids[type];
}

// The caller holds tasklist_lock for writing.
void attach_pid(struct task_struct *task, enum pid_type type)
{
    struct pid *pid = *task_pid_ptr(task, type);
    hlist_add_head_rcu(&task->pid_links[type], &pid->tasks[type]);
}

static void __change_pid(struct task_struct *task, enum pid_type type, struct pid *nw)
{
    struct pid **pid_ptr = task_pid_ptr(task, type);
    struct pid *pid = *pid_ptr;

    hlist_del_init_rcu(&task->pid_links[type]);
    *pid_ptr = nw;

    for (int tmp = PIDTYPE_MAX; --tmp >= 0;)
        if (!hlist_empty(&pid->tasks[tmp]))
            return;
    free_pid(pid);
}

void detach_pid(struct task_struct *task, enum pid_type type) { __change_pid(task, type, nullptr); }

void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
    __change_pid(task, type, pid);
    attach_pid(task, type);
}

void exchange_tids(struct task_struct *left, struct task_struct *right)
{
    struct pid *pid1 = left->thread_pid;
    struct pid *pid2 = right->thread_pid;
    struct hlist_head *head1 = &pid1->tasks[PIDTYPE_PID];
    struct hlist_head *head2 = &pid2->tasks[PIDTYPE_PID];

    // Each list holds exactly its task: swap the lists' heads.
    rcu_assign_pointer(hlist_first_rcu(head1), &right->pid_links[PIDTYPE_PID]);
    right->pid_links[PIDTYPE_PID].pprev = &head1->first;
    rcu_assign_pointer(hlist_first_rcu(head2), &left->pid_links[PIDTYPE_PID]);
    left->pid_links[PIDTYPE_PID].pprev = &head2->first;

    WRITE_ONCE(left->thread_pid, pid2);
    WRITE_ONCE(right->thread_pid, pid1);
    WRITE_ONCE(left->pid, pid_nr(pid2));
    WRITE_ONCE(right->pid, pid_nr(pid1));
}

void transfer_pid(struct task_struct *old, struct task_struct *nw, enum pid_type type)
{
    if (type == PIDTYPE_PID)
        nw->thread_pid = old->thread_pid;
    hlist_replace_rcu(&old->pid_links[type], &nw->pid_links[type]);
}

struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
    if (!pid)
        return nullptr;
    struct hlist_node *first = rcu_dereference(hlist_first_rcu(&pid->tasks[type]));
    return first ? hlist_entry(first, struct task_struct, pid_links[type]) : nullptr;
}

struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns)
{
    return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

struct task_struct *find_task_by_vpid(pid_t vnr) { return find_task_by_pid_ns(vnr, task_active_pid_ns(current)); }

struct task_struct *find_get_task_by_vpid(pid_t nr)
{
    rcu_read_lock();
    struct task_struct *task = find_task_by_vpid(nr);
    if (task)
        get_task_struct(task);
    rcu_read_unlock();
    return task;
}

struct pid *get_task_pid(struct task_struct *task, enum pid_type type)
{
    rcu_read_lock();
    struct pid *pid = get_pid(rcu_dereference(*task_pid_ptr(task, type)));
    rcu_read_unlock();
    return pid;
}

struct task_struct *get_pid_task(struct pid *pid, enum pid_type type)
{
    rcu_read_lock();
    struct task_struct *result = pid_task(pid, type);
    if (result)
        get_task_struct(result);
    rcu_read_unlock();
    return result;
}

struct pid *find_get_pid(pid_t nr)
{
    rcu_read_lock();
    struct pid *pid = get_pid(find_vpid(nr));
    rcu_read_unlock();
    return pid;
}

pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns)
{
    if (pid && ns->level <= pid->level) {
        struct upid *upid = &pid->numbers[ns->level];
        if (upid->ns == ns)
            return upid->nr;
    }
    return 0;
}

pid_t task_pid_nr(struct task_struct *tsk) { return tsk->pid; }

// The real parent's number in the initial namespace, 0 once the task has
// been released.
pid_t task_ppid_nr(struct task_struct *tsk)
{
    pid_t nr = 0;
    rcu_read_lock();
    if (READ_ONCE(tsk->thread_pid))
        nr = READ_ONCE(rcu_dereference(tsk->real_parent)->pid);
    rcu_read_unlock();
    return nr;
}

pid_t pid_vnr(struct pid *pid) { return pid_nr_ns(pid, task_active_pid_ns(current)); }

pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns)
{
    pid_t nr = 0;

    rcu_read_lock();
    if (!ns)
        ns = task_active_pid_ns(current);
    if (ns)
        nr = pid_nr_ns(rcu_dereference(*task_pid_ptr(task, type)), ns);
    rcu_read_unlock();
    return nr;
}

struct pid_namespace *task_active_pid_ns(struct task_struct *tsk) { return ns_of_pid(task_pid(tsk)); }

struct pid *find_ge_pid(int nr, struct pid_namespace *ns)
{
    return static_cast<struct pid *>(idr_get_next(&ns->idr, &nr));
}

bool thread_group_exited(struct pid *pid)
{
    rcu_read_lock();
    struct task_struct *task = pid_task(pid, PIDTYPE_PID);
    bool exited = !task || (READ_ONCE(task->exit_state) && list_empty(&task->thread_group));
    rcu_read_unlock();
    return exited;
}

void __init pid_idr_init(void)
{
    // Room for the threads of every CPU.
    pid_max = min_t(int, pid_max_max, max_t(int, pid_max, PIDS_PER_CPU_DEFAULT * num_possible_cpus()));
    pid_max_min = max_t(int, pid_max_min, PIDS_PER_CPU_MIN * num_possible_cpus());
    pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);

    idr_init(&init_pid_ns.idr);
    init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(struct pid), 0,
                                               SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}
