// Network namespaces: the registry of per-namespace operations, creation
// with undo on failure, batched teardown on an ordered workqueue, generic
// per-namespace slots and peer namespace ids.
#include <norix/net_namespace.h>
#include <norix/slab.h>
#include <norix/rwsem.h>
#include <norix/rculist.h>
#include <norix/workqueue.h>
#include <norix/proc_ns.h>
#include <norix/nsproxy.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/cred.h>
#include <norix/capability.h>
#include <norix/random.h>
#include <norix/printk.h>
#include <norix/panic.h>
#include <norix/init.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <norix/pid.h>
#include <norix/file.h>

LIST_HEAD(net_namespace_list);
DECLARE_RWSEM(net_rwsem);
struct net init_net;

static LIST_HEAD(pernet_list);
static struct list_head *first_device = &pernet_list;
static DECLARE_RWSEM(pernet_ops_rwsem);
static DEFINE_IDA(net_generic_ids);
#define MIN_PERNET_OPS_ID ((sizeof(struct net_generic) + sizeof(void *) - 1) / sizeof(void *))
static unsigned int max_gen_ptrs = 13;
static LLIST_HEAD(cleanup_list);
static struct workqueue_struct *netns_wq;
static struct kmem_cache *net_cachep;
static atomic64_t net_cookie_source;

extern const struct proc_ns_operations netns_operations;

void rtnl_net_notifyid(struct net *net, int cmd, int id, u32 portid, void *nlh, gfp_t gfp);
void rtnl_net_register(void);
#define RTM_NEWNSID 88
#define RTM_DELNSID 89

static struct net_generic *net_alloc_generic(void)
{
    unsigned int gen_ptrs = READ_ONCE(max_gen_ptrs);
    struct net_generic *ng = (struct net_generic *)kzalloc(gen_ptrs * sizeof(void *), GFP_KERNEL);
    if (ng)
        ng->s.len = gen_ptrs;
    return ng;
}

static void free_generic_rcu(struct rcu_head *head) { kfree(container_of(head, struct net_generic, s.rcu)); }

static int net_assign_generic(struct net *net, unsigned int id, void *data)
{
    BUG_ON(id < MIN_PERNET_OPS_ID);
    struct net_generic *old_ng = rcu_dereference_protected(net->gen, true);
    if (old_ng->s.len > id) {
        old_ng->ptr[id] = data;
        return 0;
    }
    struct net_generic *ng = net_alloc_generic();
    if (!ng)
        return -ENOMEM;
    memcpy(&ng->ptr[MIN_PERNET_OPS_ID], &old_ng->ptr[MIN_PERNET_OPS_ID],
           (old_ng->s.len - MIN_PERNET_OPS_ID) * sizeof(void *));
    ng->ptr[id] = data;
    rcu_assign_pointer(net->gen, ng);
    call_rcu(&old_ng->s.rcu, free_generic_rcu);
    return 0;
}

static int ops_init(const struct pernet_operations *ops, struct net *net)
{
    void *data = nullptr;
    int err = -ENOMEM;
    if (ops->id && ops->size) {
        data = kzalloc(ops->size, GFP_KERNEL);
        if (!data)
            return err;
        err = net_assign_generic(net, *ops->id, data);
        if (err) {
            kfree(data);
            return err;
        }
    }
    err = 0;
    if (ops->init)
        err = ops->init(net);
    if (!err)
        return 0;
    if (ops->id && ops->size) {
        struct net_generic *ng = rcu_dereference_protected(net->gen, true);
        ng->ptr[*ops->id] = nullptr;
    }
    kfree(data);
    return err;
}

static void ops_pre_exit_list(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
    struct net *net;
    if (ops->pre_exit)
        list_for_each_entry(net, net_exit_list, exit_list)
            ops->pre_exit(net);
}

static void ops_exit_list(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
    struct net *net;
    if (ops->exit)
        list_for_each_entry(net, net_exit_list, exit_list)
            ops->exit(net);
    if (ops->exit_batch)
        ops->exit_batch(net_exit_list);
}

static void ops_free_list(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
    struct net *net;
    if (ops->size && ops->id)
        list_for_each_entry(net, net_exit_list, exit_list)
            kfree(net_generic(net, *ops->id));
}

// Undo the operations from `last` back to the head of the registry.
static void ops_undo_from(struct pernet_operations *last, struct list_head *net_exit_list)
{
    struct pernet_operations *ops = last;
    list_for_each_entry_continue_reverse(ops, &pernet_list, list)
        ops_pre_exit_list(ops, net_exit_list);
    synchronize_rcu();
    ops = last;
    list_for_each_entry_continue_reverse(ops, &pernet_list, list)
        ops_exit_list(ops, net_exit_list);
    ops = last;
    list_for_each_entry_continue_reverse(ops, &pernet_list, list)
        ops_free_list(ops, net_exit_list);
    rcu_barrier();
}

static int net_defaults_init_net(struct net *net)
{
    net->core.sysctl_somaxconn = 4096;
    net->core.sysctl_txrehash = 1;
    return 0;
}

static struct pernet_operations net_defaults_ops = {.init = net_defaults_init_net};

static int __init net_defaults_init(void)
{
    if (register_pernet_subsys(&net_defaults_ops))
        panic("Cannot initialize net default settings");
    return 0;
}
core_initcall(net_defaults_init);

// Set up a new namespace under pernet_ops_rwsem held for reading.
static int setup_net(struct net *net, struct user_namespace *user_ns)
{
    LIST_HEAD(net_exit_list);
    struct pernet_operations *ops;
    int error = 0;

    refcount_set(&net->ns.count, 1);
    refcount_set(&net->passive, 1);
    get_random_bytes(&net->hash_mix, sizeof(u32));
    net->net_cookie = atomic64_inc_return(&net_cookie_source);
    net->dev_base_seq = 1;
    net->user_ns = user_ns;
    idr_init(&net->netns_ids);
    spin_lock_init(&net->nsid_lock);
    spin_lock_init(&net->rules_mod_lock);
    INIT_LIST_HEAD(&net->dev_base_head);
    RAW_INIT_NOTIFIER_HEAD(&net->netdev_chain);

    list_for_each_entry(ops, &pernet_list, list) {
        error = ops_init(ops, net);
        if (error < 0)
            goto out_undo;
    }
    down_write(&net_rwsem);
    list_add_tail_rcu(&net->list, &net_namespace_list);
    up_write(&net_rwsem);
    return 0;

out_undo:
    list_add(&net->exit_list, &net_exit_list);
    ops_undo_from(ops, &net_exit_list);
    return error;
}

static struct net *net_alloc(void)
{
    struct net_generic *ng = net_alloc_generic();
    if (!ng)
        return nullptr;
    struct net *net = (struct net *)kmem_cache_zalloc(net_cachep, GFP_KERNEL);
    if (!net) {
        kfree(ng);
        return nullptr;
    }
    rcu_assign_pointer(net->gen, ng);
    return net;
}

static void net_free(struct net *net)
{
    kfree(rcu_access_pointer(net->gen));
    kmem_cache_free(net_cachep, net);
}

void net_drop_ns(void *p)
{
    struct net *net = (struct net *)p;
    if (net && refcount_dec_and_test(&net->passive))
        net_free(net);
}

struct net *copy_net_ns(unsigned long flags, struct user_namespace *user_ns, struct net *old_net)
{
    if (!(flags & CLONE_NEWNET))
        return get_net(old_net);

    struct ucounts *ucounts = inc_ucount(user_ns, current_euid(), UCOUNT_NET_NAMESPACES);
    if (!ucounts)
        return (struct net *)ERR_PTR(-ENOSPC);
    struct net *net = net_alloc();
    int rv = -ENOMEM;
    if (!net)
        goto dec_ucounts;
    refcount_set(&net->passive, 1);
    net->ucounts = ucounts;
    get_user_ns(user_ns);

    rv = down_read_killable(&pernet_ops_rwsem);
    if (rv < 0)
        goto put_userns;
    rv = setup_net(net, user_ns);
    up_read(&pernet_ops_rwsem);
    if (rv < 0) {
put_userns:
        put_user_ns(user_ns);
        net_drop_ns(net);
dec_ucounts:
        dec_ucount(ucounts, UCOUNT_NET_NAMESPACES);
        return (struct net *)ERR_PTR(rv);
    }
    return net;
}

static int net_eq_idr(int id, void *net, void *peer)
{
    // Id 0 must not read as "not found".
    if (net == peer)
        return id ? id : -1;
    return 0;
}

static int __peernet2id(const struct net *net, struct net *peer)
{
    int id = idr_for_each(&net->netns_ids, net_eq_idr, peer);
    if (id > 0)
        return id;
    if (id == -1)
        return 0;
    return -1;
}

int peernet2id(const struct net *net, struct net *peer)
{
    rcu_read_lock();
    int id = __peernet2id(net, peer);
    rcu_read_unlock();
    return id;
}

bool peernet_has_id(const struct net *net, struct net *peer) { return peernet2id(net, peer) >= 0; }

int peernet2id_alloc(struct net *net, struct net *peer, gfp_t gfp)
{
    if (refcount_read(&net->ns.count) == 0)
        return -1;
    spin_lock_bh(&net->nsid_lock);
    int id = __peernet2id(net, peer);
    if (id >= 0) {
        spin_unlock_bh(&net->nsid_lock);
        return id;
    }
    // A dying peer is never given an id again.
    if (!maybe_get_net(peer)) {
        spin_unlock_bh(&net->nsid_lock);
        return -1;
    }
    id = idr_alloc(&net->netns_ids, peer, 0, 0, GFP_ATOMIC);
    spin_unlock_bh(&net->nsid_lock);
    put_net(peer);
    if (id < 0)
        return -1;
    rtnl_net_notifyid(net, RTM_NEWNSID, id, 0, nullptr, gfp);
    return id;
}

struct net *get_net_ns_by_id(const struct net *net, int id)
{
    if (id < 0)
        return nullptr;
    rcu_read_lock();
    struct net *peer = (struct net *)idr_find(&net->netns_ids, id);
    if (peer)
        peer = maybe_get_net(peer);
    rcu_read_unlock();
    return peer;
}

static void unhash_nsid(struct net *net, struct net *last)
{
    struct net *tmp;
    for_each_net(tmp) {
        spin_lock_bh(&tmp->nsid_lock);
        int id = __peernet2id(tmp, net);
        if (id >= 0)
            idr_remove(&tmp->netns_ids, id);
        spin_unlock_bh(&tmp->nsid_lock);
        if (id >= 0)
            rtnl_net_notifyid(tmp, RTM_DELNSID, id, 0, nullptr, GFP_KERNEL);
        if (tmp == last)
            break;
    }
    spin_lock_bh(&net->nsid_lock);
    idr_destroy(&net->netns_ids);
    spin_unlock_bh(&net->nsid_lock);
}

static void cleanup_net(struct work_struct *work)
{
    struct pernet_operations *ops;
    struct net *net, *tmp, *last;
    LIST_HEAD(net_exit_list);

    struct llist_node *net_kill_list = llist_del_all(&cleanup_list);
    down_read(&pernet_ops_rwsem);

    down_write(&net_rwsem);
    llist_for_each_entry(net, net_kill_list, cleanup_list)
        list_del_rcu(&net->list);
    last = list_last_entry(&net_namespace_list, struct net, list);
    up_write(&net_rwsem);

    llist_for_each_entry(net, net_kill_list, cleanup_list) {
        unhash_nsid(net, last);
        list_add_tail(&net->exit_list, &net_exit_list);
    }

    list_for_each_entry_reverse(ops, &pernet_list, list)
        ops_pre_exit_list(ops, &net_exit_list);
    synchronize_rcu();
    list_for_each_entry_reverse(ops, &pernet_list, list)
        ops_exit_list(ops, &net_exit_list);
    list_for_each_entry_reverse(ops, &pernet_list, list)
        ops_free_list(ops, &net_exit_list);
    up_read(&pernet_ops_rwsem);
    rcu_barrier();

    list_for_each_entry_safe(net, tmp, &net_exit_list, exit_list) {
        list_del_init(&net->exit_list);
        dec_ucount(net->ucounts, UCOUNT_NET_NAMESPACES);
        put_user_ns(net->user_ns);
        net_drop_ns(net);
    }
}

static DECLARE_WORK(net_cleanup_work, cleanup_net);

void __put_net(struct net *net)
{
    if (llist_add(&net->cleanup_list, &cleanup_list))
        queue_work(netns_wq, &net_cleanup_work);
}

void net_ns_barrier(void)
{
    down_write(&pernet_ops_rwsem);
    up_write(&pernet_ops_rwsem);
}

struct ns_common *get_net_ns(struct ns_common *ns)
{
    struct net *net = container_of(ns, struct net, ns);
    if (!maybe_get_net(net))
        return (struct ns_common *)ERR_PTR(-EINVAL);
    return ns;
}

void net_ns_get_ownership(const struct net *net, kuid_t *uid, kgid_t *gid)
{
    if (!net) {
        *uid = GLOBAL_ROOT_UID;
        *gid = GLOBAL_ROOT_GID;
        return;
    }
    kuid_t ns_root_uid = make_kuid(net->user_ns, 0);
    kgid_t ns_root_gid = make_kgid(net->user_ns, 0);
    if (uid_valid(ns_root_uid))
        *uid = ns_root_uid;
    if (gid_valid(ns_root_gid))
        *gid = ns_root_gid;
}

// ---- The namespace file ---------------------------------------------------

static struct ns_common *netns_get(struct task_struct *task)
{
    struct net *net = nullptr;
    task_lock(task);
    struct nsproxy *nsproxy = task->nsproxy;
    if (nsproxy && nsproxy->net_ns)
        net = get_net(nsproxy->net_ns);
    task_unlock(task);
    return net ? &net->ns : nullptr;
}

static void netns_put(struct ns_common *ns) { put_net(container_of(ns, struct net, ns)); }

static int netns_install(struct nsset *nsset, struct ns_common *ns)
{
    struct nsproxy *nsproxy = nsset->nsproxy;
    struct net *net = container_of(ns, struct net, ns);
    if (!ns_capable(net->user_ns, CAP_SYS_ADMIN) || !cred_ns_capable(nsset->cred, nsset->cred->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    if (nsproxy->net_ns)
        put_net(nsproxy->net_ns);
    nsproxy->net_ns = get_net(net);
    return 0;
}

static struct user_namespace *netns_owner(struct ns_common *ns) { return container_of(ns, struct net, ns)->user_ns; }

const struct proc_ns_operations netns_operations = {
    .name = "net",
    .type = CLONE_NEWNET,
    .get = netns_get,
    .put = netns_put,
    .install = netns_install,
    .owner = netns_owner,
};

static int net_ns_net_init(struct net *net)
{
    net->ns.ops = &netns_operations;
    net->ns.stashed = nullptr;
    return proc_alloc_inum(&net->ns.inum);
}

static void net_ns_net_exit(struct net *net) { proc_free_inum(net->ns.inum); }

static struct pernet_operations net_ns_ops = {.init = net_ns_net_init, .exit = net_ns_net_exit};

// ---- Registration -------------------------------------------------------

static int register_pernet_operations(struct list_head *list, struct pernet_operations *ops)
{
    LIST_HEAD(net_exit_list);
    struct net *net;
    int error;

    if (ops->id) {
        error = ida_alloc_range(&net_generic_ids, MIN_PERNET_OPS_ID, ~0U, GFP_KERNEL);
        if (error < 0)
            return error;
        *ops->id = error;
        WRITE_ONCE(max_gen_ptrs, max(max_gen_ptrs, *ops->id + 1));
    }
    list_add_tail(&ops->list, list);
    if (ops->init || (ops->id && ops->size)) {
        for_each_net(net) {
            error = ops_init(ops, net);
            if (error)
                goto out_undo;
            list_add_tail(&net->exit_list, &net_exit_list);
        }
    }
    return 0;

out_undo:
    list_del(&ops->list);
    ops_pre_exit_list(ops, &net_exit_list);
    synchronize_rcu();
    ops_exit_list(ops, &net_exit_list);
    ops_free_list(ops, &net_exit_list);
    rcu_barrier();
    if (ops->id)
        ida_free(&net_generic_ids, *ops->id);
    return error;
}

static void unregister_pernet_operations(struct pernet_operations *ops)
{
    LIST_HEAD(net_exit_list);
    struct net *net;
    list_del(&ops->list);
    for_each_net(net)
        list_add_tail(&net->exit_list, &net_exit_list);
    ops_pre_exit_list(ops, &net_exit_list);
    synchronize_rcu();
    ops_exit_list(ops, &net_exit_list);
    ops_free_list(ops, &net_exit_list);
    rcu_barrier();
    if (ops->id)
        ida_free(&net_generic_ids, *ops->id);
}

int register_pernet_subsys(struct pernet_operations *ops)
{
    down_write(&pernet_ops_rwsem);
    int error = register_pernet_operations(first_device, ops);
    up_write(&pernet_ops_rwsem);
    return error;
}

void unregister_pernet_subsys(struct pernet_operations *ops)
{
    down_write(&pernet_ops_rwsem);
    unregister_pernet_operations(ops);
    up_write(&pernet_ops_rwsem);
}

int register_pernet_device(struct pernet_operations *ops)
{
    down_write(&pernet_ops_rwsem);
    int error = register_pernet_operations(&pernet_list, ops);
    if (!error && first_device == &pernet_list)
        first_device = &ops->list;
    up_write(&pernet_ops_rwsem);
    return error;
}

void unregister_pernet_device(struct pernet_operations *ops)
{
    down_write(&pernet_ops_rwsem);
    if (&ops->list == first_device)
        first_device = first_device->next;
    unregister_pernet_operations(ops);
    up_write(&pernet_ops_rwsem);
}

void __init net_ns_init(void)
{
    net_cachep = kmem_cache_create("net_namespace", sizeof(struct net), 64, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    netns_wq = alloc_ordered_workqueue("netns", WQ_MEM_RECLAIM);
    if (!netns_wq)
        panic("Could not create netns workq");
    struct net_generic *ng = net_alloc_generic();
    if (!ng)
        panic("Could not allocate generic netns");
    rcu_assign_pointer(init_net.gen, ng);

    down_write(&pernet_ops_rwsem);
    if (setup_net(&init_net, &init_user_ns))
        panic("Could not setup the initial network namespace");
    up_write(&pernet_ops_rwsem);

    if (register_pernet_subsys(&net_ns_ops))
        panic("Could not register network namespace subsystems");
    init_nsproxy.net_ns = &init_net;
    rtnl_net_register();
}

// Global notifier registration holds the registry still while it replays
// over every namespace.
void pernet_ops_write_lock(void) { down_write(&pernet_ops_rwsem); }
void pernet_ops_write_unlock(void) { up_write(&pernet_ops_rwsem); }

// ---- Namespaces named by process or by namespace file -----------------------

struct net *get_net_ns_by_pid(pid_t pid)
{
    struct net *net = (struct net *)ERR_PTR(-ESRCH);
    rcu_read_lock();
    struct task_struct *tsk = find_task_by_vpid(pid);
    if (tsk) {
        task_lock(tsk);
        if (tsk->nsproxy && tsk->nsproxy->net_ns)
            net = get_net(tsk->nsproxy->net_ns);
        task_unlock(tsk);
    }
    rcu_read_unlock();
    return net;
}

struct net *get_net_ns_by_fd(int fd)
{
    struct file *file = fget(fd);
    struct net *net = (struct net *)ERR_PTR(-EINVAL);
    if (!file)
        return (struct net *)ERR_PTR(-EBADF);
    if (proc_ns_file(file)) {
        struct ns_common *ns = get_proc_ns(file_inode(file));
        if (ns->ops == &netns_operations)
            net = get_net(container_of(ns, struct net, ns));
    }
    fput(file);
    return net;
}
