// rtnetlink core: the RTNL, the handler table of every family, dispatch
// of requests on protocol 0, the helpers handlers answer with, and link
// notifications for device events.
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <norix/capability.h>
#include <norix/module.h>
#include <norix/net_namespace.h>
#include <norix/printk.h>
#include <norix/slab.h>

// Table readers hold RCU or the RTNL; writers hold the RTNL.
#define rcu_dereference_rtnl(p) READ_ONCE(p)

extern struct mutex rtnl_mutex;

// ---- Handler table ----

struct rtnl_link {
    rtnl_doit_func doit;
    rtnl_dumpit_func dumpit;
    struct module *owner;
    unsigned int flags;
    struct rcu_head rcu;
};

#define RTNL_FAMILY_MAX 129
static struct rtnl_link **rtnl_msg_handlers[RTNL_FAMILY_MAX + 1];

static inline int rtm_msgindex(int msgtype)
{
    int msgindex = msgtype - RTM_BASE;
    BUG_ON(msgindex < 0 || msgindex >= RTM_NR_MSGTYPES);
    return msgindex;
}

static struct rtnl_link *rtnl_get_link(int protocol, int msgtype)
{
    struct rtnl_link **tab;
    if (protocol >= (int)ARRAY_SIZE(rtnl_msg_handlers))
        protocol = PF_UNSPEC;
    tab = rcu_dereference_rtnl(rtnl_msg_handlers[protocol]);
    if (!tab)
        tab = rcu_dereference_rtnl(rtnl_msg_handlers[PF_UNSPEC]);
    return tab ? rcu_dereference_rtnl(tab[msgtype]) : nullptr;
}

static void rtnl_link_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct rtnl_link, rcu)); }

static int rtnl_register_internal(struct module *owner, int protocol, int msgtype, rtnl_doit_func doit,
                                  rtnl_dumpit_func dumpit, unsigned int flags)
{
    struct rtnl_link *link, *old;
    struct rtnl_link **tab;
    int msgindex;
    int ret = -ENOBUFS;

    BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
    msgindex = rtm_msgindex(msgtype);

    rtnl_lock();
    tab = rtnl_msg_handlers[protocol];
    if (tab == nullptr) {
        tab = (struct rtnl_link **)kcalloc(RTM_NR_MSGTYPES, sizeof(void *), GFP_KERNEL);
        if (!tab)
            goto unlock;
        rcu_assign_pointer(rtnl_msg_handlers[protocol], tab);
    }

    old = tab[msgindex];
    if (old) {
        link = (struct rtnl_link *)kmemdup(old, sizeof(*old), GFP_KERNEL);
        if (!link)
            goto unlock;
    } else {
        link = (struct rtnl_link *)kzalloc(sizeof(*link), GFP_KERNEL);
        if (!link)
            goto unlock;
    }

    WARN_ON(link->owner && link->owner != owner);
    link->owner = owner;
    WARN_ON(doit && link->doit && link->doit != doit);
    if (doit)
        link->doit = doit;
    WARN_ON(dumpit && link->dumpit && link->dumpit != dumpit);
    if (dumpit)
        link->dumpit = dumpit;
    WARN_ON(rtnl_msgtype_kind(msgtype) != RTNL_KIND_DEL && (flags & RTNL_FLAG_BULK_DEL_SUPPORTED));
    link->flags |= flags;

    rcu_assign_pointer(tab[msgindex], link);
    ret = 0;
    if (old)
        call_rcu(&old->rcu, rtnl_link_free_rcu);
unlock:
    rtnl_unlock();
    return ret;
}

int rtnl_register_module(struct module *owner, int protocol, int msgtype, rtnl_doit_func doit,
                         rtnl_dumpit_func dumpit, unsigned int flags)
{
    return rtnl_register_internal(owner, protocol, msgtype, doit, dumpit, flags);
}

void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags)
{
    int err = rtnl_register_internal(nullptr, protocol, msgtype, doit, dumpit, flags);
    if (err)
        pr_err("Unable to register rtnetlink message handler, protocol = %d, message type = %d\n", protocol,
               msgtype);
}

int rtnl_unregister(int protocol, int msgtype)
{
    struct rtnl_link **tab;
    struct rtnl_link *link;
    int msgindex;

    BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
    msgindex = rtm_msgindex(msgtype);
    rtnl_lock();
    tab = rtnl_msg_handlers[protocol];
    if (!tab) {
        rtnl_unlock();
        return -ENOENT;
    }
    link = tab[msgindex];
    RCU_INIT_POINTER(tab[msgindex], nullptr);
    rtnl_unlock();
    if (link)
        call_rcu(&link->rcu, rtnl_link_free_rcu);
    return 0;
}

void rtnl_unregister_all(int protocol)
{
    struct rtnl_link **tab;
    BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
    rtnl_lock();
    tab = rtnl_msg_handlers[protocol];
    if (!tab) {
        rtnl_unlock();
        return;
    }
    RCU_INIT_POINTER(rtnl_msg_handlers[protocol], nullptr);
    for (int msgindex = 0; msgindex < RTM_NR_MSGTYPES; msgindex++) {
        struct rtnl_link *link = tab[msgindex];
        if (!link)
            continue;
        RCU_INIT_POINTER(tab[msgindex], nullptr);
        call_rcu(&link->rcu, rtnl_link_free_rcu);
    }
    rtnl_unlock();
    synchronize_net();
    kfree(tab);
}

// ---- Sending ----

int rtnl_unicast(struct sk_buff *skb, struct net *net, u32 pid)
{
    return nlmsg_unicast(net->rtnl, skb, pid);
}

void rtnl_notify(struct sk_buff *skb, struct net *net, u32 pid, u32 group, const struct nlmsghdr *nlh, gfp_t flags)
{
    int report = 0;
    if (nlh)
        report = nlmsg_report(nlh);
    nlmsg_notify(net->rtnl, skb, pid, group, report, flags);
}

int rtnetlink_send(struct sk_buff *skb, struct net *net, u32 pid, unsigned int group, int echo)
{
    return nlmsg_notify(net->rtnl, skb, pid, group, echo, GFP_KERNEL);
}

void rtnl_set_sk_err(struct net *net, u32 group, int error) { netlink_set_err(net->rtnl, 0, group, error); }

struct net *rtnl_get_net_ns_capable(struct sock *sk, int netnsid)
{
    struct net *net = get_net_ns_by_id(sock_net(sk), netnsid);
    if (!net)
        return (struct net *)ERR_PTR(-EINVAL);
    // The opener must be allowed to administer the namespace it names.
    if (!sk_ns_capable(sk, net->user_ns, CAP_NET_ADMIN)) {
        put_net(net);
        return (struct net *)ERR_PTR(-EACCES);
    }
    return net;
}

// ---- Dispatch ----

static int rtnl_dump_all(struct sk_buff *skb, struct netlink_callback *cb)
{
    int idx;
    int s_idx = cb->family;
    int type = cb->nlh->nlmsg_type - RTM_BASE;
    int ret = 0;

    if (s_idx == 0)
        s_idx = 1;
    for (idx = 1; idx <= RTNL_FAMILY_MAX; idx++) {
        struct rtnl_link **tab;
        struct rtnl_link *link;
        rtnl_dumpit_func dumpit;

        if (idx < s_idx || idx == PF_PACKET)
            continue;
        if (type < 0 || type >= RTM_NR_MSGTYPES)
            continue;
        tab = rcu_dereference_rtnl(rtnl_msg_handlers[idx]);
        if (!tab)
            continue;
        link = rcu_dereference_rtnl(tab[type]);
        if (!link)
            continue;
        dumpit = link->dumpit;
        if (!dumpit)
            continue;
        if (idx > s_idx) {
            memset(&cb->args[0], 0, sizeof(cb->args));
            cb->prev_seq = 0;
            cb->seq = 0;
        }
        ret = dumpit(skb, cb);
        if (ret)
            break;
    }
    cb->family = idx;
    return skb->len ? skb->len : ret;
}

static int rtnetlink_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
    struct net *net = sock_net(skb->sk);
    struct rtnl_link *link;
    enum rtnl_kinds kind;
    struct module *owner;
    int err = -EOPNOTSUPP;
    rtnl_doit_func doit;
    unsigned int flags;
    int family;
    int type;

    type = nlh->nlmsg_type;
    if (type > RTM_MAX)
        return -EOPNOTSUPP;
    type -= RTM_BASE;

    // A bare header asks nothing.
    if (nlmsg_len(nlh) < (int)sizeof(struct rtgenmsg))
        return 0;
    family = ((struct rtgenmsg *)nlmsg_data(nlh))->rtgen_family;
    kind = rtnl_msgtype_kind(type);

    if (kind != RTNL_KIND_GET && !netlink_net_capable(skb, CAP_NET_ADMIN))
        return -EPERM;

    rcu_read_lock();
    if (kind == RTNL_KIND_GET && (nlh->nlmsg_flags & NLM_F_DUMP)) {
        struct sock *rtnl;
        rtnl_dumpit_func dumpit;
        u32 min_dump_alloc = 0;

        link = rtnl_get_link(family, type);
        if (!link || !link->dumpit) {
            family = PF_UNSPEC;
            link = rtnl_get_link(PF_UNSPEC, type);
            if (!link || !link->dumpit)
                goto err_unlock;
        }
        owner = link->owner;
        dumpit = link->dumpit;
        if (type == RTM_GETLINK - RTM_BASE)
            min_dump_alloc = rtnl_calcit(skb, nlh);
        err = 0;
        if (!try_module_get(owner))
            err = -EPROTONOSUPPORT;
        rcu_read_unlock();
        if (err)
            return err;

        rtnl = net->rtnl;
        {
            struct netlink_dump_control c = {
                .dump = dumpit,
                .module = owner,
                .min_dump_alloc = min_dump_alloc,
            };
            err = netlink_dump_start(rtnl, skb, nlh, &c);
            // The dump keeps its own reference on the owner.
            module_put(owner);
        }
        return err;
    }

    link = rtnl_get_link(family, type);
    if (!link || !link->doit) {
        family = PF_UNSPEC;
        link = rtnl_get_link(PF_UNSPEC, type);
        if (!link || !link->doit)
            goto err_unlock;
    }
    owner = link->owner;
    if (!try_module_get(owner)) {
        err = -EPROTONOSUPPORT;
        goto err_unlock;
    }
    flags = link->flags;
    if (kind == RTNL_KIND_DEL && (nlh->nlmsg_flags & NLM_F_BULK) && !(flags & RTNL_FLAG_BULK_DEL_SUPPORTED)) {
        NL_SET_ERR_MSG(extack, "Bulk delete is not supported");
        module_put(owner);
        goto err_unlock;
    }

    if (flags & RTNL_FLAG_DOIT_UNLOCKED) {
        doit = link->doit;
        rcu_read_unlock();
        if (doit)
            err = doit(skb, nlh, extack);
        module_put(owner);
        return err;
    }
    rcu_read_unlock();

    rtnl_lock();
    link = rtnl_get_link(family, type);
    if (link && link->doit)
        err = link->doit(skb, nlh, extack);
    rtnl_unlock();
    module_put(owner);
    return err;

err_unlock:
    rcu_read_unlock();
    return err;
}

static void rtnetlink_rcv(struct sk_buff *skb) { netlink_rcv_skb(skb, &rtnetlink_rcv_msg); }

static int rtnetlink_bind(struct net *net, int group)
{
    switch (group) {
    case RTNLGRP_IPV4_MROUTE_R:
    case RTNLGRP_IPV6_MROUTE_R:
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        break;
    }
    return 0;
}

// ---- Device events ----

static int rtnl_event_type(unsigned long event)
{
    switch (event) {
    case NETDEV_REBOOT:
        return IFLA_EVENT_REBOOT;
    case NETDEV_FEAT_CHANGE:
        return IFLA_EVENT_FEATURES;
    case NETDEV_BONDING_FAILOVER:
        return IFLA_EVENT_BONDING_FAILOVER;
    case NETDEV_NOTIFY_PEERS:
        return IFLA_EVENT_NOTIFY_PEERS;
    case NETDEV_RESEND_IGMP:
        return IFLA_EVENT_IGMP_RESEND;
    case NETDEV_CHANGEINFODATA:
        return IFLA_EVENT_BONDING_OPTIONS;
    default:
        return IFLA_EVENT_NONE;
    }
}

static int rtnetlink_event(struct notifier_block *self, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    case NETDEV_REBOOT:
    case NETDEV_CHANGEMTU:
    case NETDEV_CHANGEADDR:
    case NETDEV_CHANGENAME:
    case NETDEV_FEAT_CHANGE:
    case NETDEV_BONDING_FAILOVER:
    case NETDEV_POST_TYPE_CHANGE:
    case NETDEV_NOTIFY_PEERS:
    case NETDEV_CHANGEUPPER:
    case NETDEV_RESEND_IGMP:
    case NETDEV_CHANGEINFODATA:
    case NETDEV_CHANGELOWERSTATE:
    case NETDEV_CHANGE_TX_QUEUE_LEN:
        if (dev->reg_state == NETREG_REGISTERED) {
            struct sk_buff *skb = rtmsg_ifinfo_build_skb(RTM_NEWLINK, dev, 0, rtnl_event_type(event), GFP_KERNEL,
                                                         nullptr, 0, 0, nullptr);
            if (skb)
                rtmsg_ifinfo_send(skb, dev, GFP_KERNEL, 0, nullptr);
        }
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

static struct notifier_block rtnetlink_dev_notifier = {
    .notifier_call = rtnetlink_event,
};

static int rtnetlink_net_init(struct net *net)
{
    struct netlink_kernel_cfg cfg = {
        .groups = RTNLGRP_MAX,
        .flags = NL_CFG_F_NONROOT_RECV,
        .input = rtnetlink_rcv,
        .cb_mutex = &rtnl_mutex,
        .bind = rtnetlink_bind,
    };
    struct sock *sk = netlink_kernel_create(net, NETLINK_ROUTE, &cfg);
    if (!sk)
        return -ENOMEM;
    net->rtnl = sk;
    return 0;
}

static void rtnetlink_net_exit(struct net *net)
{
    netlink_kernel_release(net->rtnl);
    net->rtnl = nullptr;
}

static struct pernet_operations rtnetlink_net_ops = {
    .init = rtnetlink_net_init,
    .exit = rtnetlink_net_exit,
};

void rtnetlink_init(void)
{
    if (register_pernet_subsys(&rtnetlink_net_ops))
        panic("rtnetlink_init: cannot initialize rtnetlink\n");
    register_netdevice_notifier(&rtnetlink_dev_notifier);

    rtnl_register(PF_UNSPEC, RTM_GETLINK, rtnl_getlink, rtnl_dump_ifinfo, 0);
    rtnl_register(PF_UNSPEC, RTM_SETLINK, rtnl_setlink, nullptr, 0);
    rtnl_register(PF_UNSPEC, RTM_NEWLINK, rtnl_newlink, nullptr, 0);
    rtnl_register(PF_UNSPEC, RTM_DELLINK, rtnl_dellink, nullptr, 0);
    rtnl_register(PF_UNSPEC, RTM_GETADDR, nullptr, rtnl_dump_all, 0);
    rtnl_register(PF_UNSPEC, RTM_GETROUTE, nullptr, rtnl_dump_all, 0);
    rtnl_register(PF_UNSPEC, RTM_GETNETCONF, nullptr, rtnl_dump_all, 0);
    rtnl_register(PF_UNSPEC, RTM_NEWLINKPROP, rtnl_newlinkprop, nullptr, 0);
    rtnl_register(PF_UNSPEC, RTM_DELLINKPROP, rtnl_dellinkprop, nullptr, 0);
}
