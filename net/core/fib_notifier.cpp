// The FIB notifier: a per-namespace atomic chain, the families' operations
// that replay their state, and registration checked by sequence sums.
#include <net/fib_notifier.h>
#include <norix/init.h>
#include <norix/module.h>
#include <norix/net_namespace.h>
#include <norix/notifier.h>
#include <norix/printk.h>
#include <norix/rculist.h>
#include <norix/rtnetlink.h>
#include <norix/slab.h>

struct fib_notifier_net {
    struct list_head fib_notifier_ops;
    struct atomic_notifier_head fib_chain;
};

static unsigned int fib_notifier_net_id;

static struct fib_notifier_net *fn_net(struct net *net)
{
    return (struct fib_notifier_net *)net_generic(net, fib_notifier_net_id);
}

int call_fib_notifier(struct notifier_block *nb, enum fib_event_type event_type, struct fib_notifier_info *info)
{
    int err = nb->notifier_call(nb, event_type, info);
    return notifier_to_errno(err);
}

int call_fib_notifiers(struct net *net, enum fib_event_type event_type, struct fib_notifier_info *info)
{
    int err = atomic_notifier_call_chain(&fn_net(net)->fib_chain, event_type, info);
    return notifier_to_errno(err);
}

static unsigned int fib_seq_sum(struct net *net)
{
    struct fib_notifier_ops *ops;
    unsigned int fib_seq = 0;
    rtnl_lock();
    rcu_read_lock();
    list_for_each_entry_rcu(ops, &fn_net(net)->fib_notifier_ops, list)
    {
        if (!try_module_get(ops->owner))
            continue;
        fib_seq += ops->fib_seq_read(net);
        module_put(ops->owner);
    }
    rcu_read_unlock();
    rtnl_unlock();
    return fib_seq;
}

static int fib_net_dump(struct net *net, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
    struct fib_notifier_ops *ops;
    int err = 0;
    rcu_read_lock();
    list_for_each_entry_rcu(ops, &fn_net(net)->fib_notifier_ops, list)
    {
        if (!try_module_get(ops->owner))
            continue;
        err = ops->fib_dump(net, nb, extack);
        module_put(ops->owner);
        if (err)
            break;
    }
    rcu_read_unlock();
    return err;
}

static bool fib_dump_is_consistent(struct net *net, struct notifier_block *nb,
                                   void (*cb)(struct notifier_block *nb), unsigned int fib_seq)
{
    atomic_notifier_chain_register(&fn_net(net)->fib_chain, nb);
    if (fib_seq == fib_seq_sum(net))
        return true;
    // Something changed during the replay: start over.
    atomic_notifier_chain_unregister(&fn_net(net)->fib_chain, nb);
    if (cb)
        cb(nb);
    return false;
}

#define FIB_DUMP_MAX_RETRIES 5
int register_fib_notifier(struct net *net, struct notifier_block *nb, void (*cb)(struct notifier_block *nb),
                          struct netlink_ext_ack *extack)
{
    for (int retries = 0; retries < FIB_DUMP_MAX_RETRIES; retries++) {
        unsigned int fib_seq = fib_seq_sum(net);
        int err = fib_net_dump(net, nb, extack);
        if (err)
            return err;
        if (fib_dump_is_consistent(net, nb, cb, fib_seq))
            return 0;
    }
    return -EBUSY;
}

int unregister_fib_notifier(struct net *net, struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&fn_net(net)->fib_chain, nb);
}

struct fib_notifier_ops *fib_notifier_ops_register(const struct fib_notifier_ops *tmpl, struct net *net)
{
    struct fib_notifier_ops *ops, *o;
    ops = (struct fib_notifier_ops *)kmemdup(tmpl, sizeof(*ops), GFP_KERNEL);
    if (!ops)
        return (struct fib_notifier_ops *)ERR_PTR(-ENOMEM);
    list_for_each_entry(o, &fn_net(net)->fib_notifier_ops, list)
    {
        if (ops->family == o->family) {
            kfree(ops);
            return (struct fib_notifier_ops *)ERR_PTR(-EEXIST);
        }
    }
    list_add_tail_rcu(&ops->list, &fn_net(net)->fib_notifier_ops);
    return ops;
}

void fib_notifier_ops_unregister(struct fib_notifier_ops *ops)
{
    list_del_rcu(&ops->list);
    kfree_rcu(ops, rcu);
}

static int fib_notifier_net_init(struct net *net)
{
    struct fib_notifier_net *fn = fn_net(net);
    INIT_LIST_HEAD(&fn->fib_notifier_ops);
    ATOMIC_INIT_NOTIFIER_HEAD(&fn->fib_chain);
    return 0;
}

static void fib_notifier_net_exit(struct net *net)
{
    WARN_ON_ONCE(!list_empty(&fn_net(net)->fib_notifier_ops));
}

static struct pernet_operations fib_notifier_net_ops = {
    .init = fib_notifier_net_init,
    .exit = fib_notifier_net_exit,
    .id = &fib_notifier_net_id,
    .size = sizeof(struct fib_notifier_net),
};

static int __init fib_notifier_init(void) { return register_pernet_subsys(&fib_notifier_net_ops); }
subsys_initcall(fib_notifier_init);
