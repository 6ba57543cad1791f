// Policy-routing rules over rtnetlink: the per-namespace registry of rule
// families and the NEWRULE, DELRULE and GETRULE handlers. No family of
// this build registers rules, so every request names an unknown family.
#include <net/fib_rules.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <norix/init.h>
#include <norix/module.h>
#include <norix/net_namespace.h>
#include <norix/rculist.h>
#include <norix/slab.h>

static struct fib_rules_ops *lookup_rules_ops(struct net *net, int family)
{
    struct fib_rules_ops *ops;
    rcu_read_lock();
    list_for_each_entry_rcu(ops, &net->rules_ops, list)
    {
        if (ops->family == family) {
            if (!try_module_get(ops->owner))
                ops = nullptr;
            rcu_read_unlock();
            return ops;
        }
    }
    rcu_read_unlock();
    return nullptr;
}

struct fib_rules_ops *fib_rules_register(const struct fib_rules_ops *tmpl, struct net *net)
{
    struct fib_rules_ops *ops, *o;
    if (tmpl->rule_size < (int)sizeof(struct list_head) || !tmpl->match || !tmpl->configure || !tmpl->compare ||
        !tmpl->fill || !tmpl->action)
        return (struct fib_rules_ops *)ERR_PTR(-EINVAL);
    ops = (struct fib_rules_ops *)kmemdup(tmpl, sizeof(*ops), GFP_KERNEL);
    if (!ops)
        return (struct fib_rules_ops *)ERR_PTR(-ENOMEM);
    INIT_LIST_HEAD(&ops->rules_list);
    ops->fro_net = net;
    spin_lock(&net->rules_mod_lock);
    list_for_each_entry(o, &net->rules_ops, list)
    {
        if (ops->family == o->family) {
            spin_unlock(&net->rules_mod_lock);
            kfree(ops);
            return (struct fib_rules_ops *)ERR_PTR(-EEXIST);
        }
    }
    list_add_tail_rcu(&ops->list, &net->rules_ops);
    spin_unlock(&net->rules_mod_lock);
    return ops;
}

void fib_rules_unregister(struct fib_rules_ops *ops)
{
    struct net *net = ops->fro_net;
    spin_lock(&net->rules_mod_lock);
    list_del_rcu(&ops->list);
    spin_unlock(&net->rules_mod_lock);
    kfree_rcu(ops, rcu);
}

static int fib_nl_rule_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
    struct net *net = sock_net(skb->sk);
    struct fib_rule_hdr *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
    struct fib_rules_ops *ops;

    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*frh))) {
        NL_SET_ERR_MSG(extack, "Invalid msg length");
        return -EINVAL;
    }
    ops = lookup_rules_ops(net, frh->family);
    if (!ops) {
        NL_SET_ERR_MSG(extack, "Rule family not supported");
        return -EAFNOSUPPORT;
    }
    // Building and matching rules needs a family that registers them.
    module_put(ops->owner);
    return -EOPNOTSUPP;
}

static int fib_nl_newrule(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
    return fib_nl_rule_request(skb, nlh, extack);
}

static int fib_nl_delrule(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
    return fib_nl_rule_request(skb, nlh, extack);
}

static int fib_valid_dumprule_req(const struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
    struct fib_rule_hdr *frh;
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*frh))) {
        NL_SET_ERR_MSG(extack, "Invalid header for fib rule dump request");
        return -EINVAL;
    }
    frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
    if (frh->dst_len || frh->src_len || frh->tos || frh->table || frh->res1 || frh->res2 || frh->action ||
        frh->flags) {
        NL_SET_ERR_MSG(extack, "Invalid values in header for fib rule dump request");
        return -EINVAL;
    }
    if (nlmsg_attrlen(nlh, sizeof(*frh))) {
        NL_SET_ERR_MSG(extack, "Invalid data after header in fib rule dump request");
        return -EINVAL;
    }
    return 0;
}

static int fib_nl_dumprule(struct sk_buff *skb, struct netlink_callback *cb)
{
    const struct nlmsghdr *nlh = cb->nlh;
    struct net *net = sock_net(skb->sk);
    int family = 0;

    if (cb->strict_check) {
        int err = fib_valid_dumprule_req(nlh, cb->extack);
        if (err < 0)
            return err;
    }
    if (nlmsg_len(nlh) > 0)
        family = ((struct fib_rule_hdr *)nlmsg_data(nlh))->family;
    if (family != AF_UNSPEC) {
        struct fib_rules_ops *ops = lookup_rules_ops(net, family);
        if (!ops)
            return -EAFNOSUPPORT;
        module_put(ops->owner);
        return skb->len;
    }
    // Every registered family holds no rule here: nothing to list.
    return skb->len;
}

static int fib_rules_net_init(struct net *net)
{
    INIT_LIST_HEAD(&net->rules_ops);
    spin_lock_init(&net->rules_mod_lock);
    return 0;
}

static void fib_rules_net_exit(struct net *net) { WARN_ON_ONCE(!list_empty(&net->rules_ops)); }

static struct pernet_operations fib_rules_net_ops = {
    .init = fib_rules_net_init,
    .exit = fib_rules_net_exit,
};

static int __init fib_rules_init(void)
{
    int err;
    rtnl_register(PF_UNSPEC, RTM_NEWRULE, fib_nl_newrule, nullptr, 0);
    rtnl_register(PF_UNSPEC, RTM_DELRULE, fib_nl_delrule, nullptr, 0);
    rtnl_register(PF_UNSPEC, RTM_GETRULE, nullptr, fib_nl_dumprule, 0);
    err = register_pernet_subsys(&fib_rules_net_ops);
    if (err < 0) {
        rtnl_unregister(PF_UNSPEC, RTM_NEWRULE);
        rtnl_unregister(PF_UNSPEC, RTM_DELRULE);
        rtnl_unregister(PF_UNSPEC, RTM_GETRULE);
    }
    return err;
}
subsys_initcall(fib_rules_init);
