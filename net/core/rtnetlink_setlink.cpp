// Link configuration: the registries of link kinds and per-family link
// extensions, and the handlers that change, create and delete links,
// applying every attribute in a fixed order through do_setlink.
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <norix/capability.h>
#include <norix/kmod.h>
#include <norix/net_namespace.h>
#include <norix/printk.h>
#include <norix/rculist.h>
#include <norix/slab.h>
#include <norix/sprintf.h>
#include <norix/module.h>

extern rwlock_t dev_base_lock;

static bool netif_dormant(const struct net_device *dev) { return test_bit(__LINK_STATE_DORMANT, &dev->state); }
static bool netif_testing(const struct net_device *dev) { return test_bit(__LINK_STATE_TESTING, &dev->state); }
static bool netif_oper_up(const struct net_device *dev)
{
    return dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN;
}

#define ALTIFNAMSIZ 128
#define RTNL_MAX_TYPE 50
#define RTNL_SLAVE_MAX_TYPE 44
#define MODULE_NAME_LEN 60

enum { DO_SETLINK_MODIFIED = 0x01, DO_SETLINK_NOTIFY = 0x03 };
enum { RTNL_LINK_INITIALIZED, RTNL_LINK_INITIALIZING };

static LIST_HEAD(link_ops);
LIST_HEAD(rtnl_af_ops_list);

// ---- Registries ----

const struct rtnl_link_ops *rtnl_link_ops_get(const char *kind)
{
    const struct rtnl_link_ops *ops;
    list_for_each_entry(ops, &link_ops, list) if (!strcmp(ops->kind, kind)) return ops;
    return nullptr;
}

int __rtnl_link_register(struct rtnl_link_ops *ops)
{
    if (rtnl_link_ops_get(ops->kind))
        return -EEXIST;
    // Kinds that create devices delete them the plain way unless they say otherwise.
    if ((ops->alloc || ops->setup) && !ops->dellink)
        ops->dellink = unregister_netdevice_queue;
    list_add_tail(&ops->list, &link_ops);
    return 0;
}

int rtnl_link_register(struct rtnl_link_ops *ops)
{
    if (WARN_ON(ops->maxtype > RTNL_MAX_TYPE || ops->slave_maxtype > RTNL_SLAVE_MAX_TYPE))
        return -EINVAL;
    rtnl_lock();
    int err = __rtnl_link_register(ops);
    rtnl_unlock();
    return err;
}

void __rtnl_link_unregister(struct rtnl_link_ops *ops)
{
    struct net_device *dev, *n;
    struct net *net;
    LIST_HEAD(list_kill);
    list_for_each_entry(net, &net_namespace_list, list)
    {
        list_for_each_entry_safe(dev, n, &net->dev_base_head, dev_list)
        {
            if (dev->rtnl_link_ops == ops)
                ops->dellink(dev, &list_kill);
        }
    }
    unregister_netdevice_many(&list_kill);
    list_del(&ops->list);
}

void rtnl_link_unregister(struct rtnl_link_ops *ops)
{
    rtnl_lock();
    __rtnl_link_unregister(ops);
    rtnl_unlock();
}

void rtnl_af_register(struct rtnl_af_ops *ops)
{
    rtnl_lock();
    list_add_tail_rcu(&ops->list, &rtnl_af_ops_list);
    rtnl_unlock();
}

void rtnl_af_unregister(struct rtnl_af_ops *ops)
{
    rtnl_lock();
    list_del_rcu(&ops->list);
    rtnl_unlock();
    synchronize_rcu();
}

static const struct rtnl_af_ops *rtnl_af_lookup(const int family)
{
    const struct rtnl_af_ops *ops;
    ASSERT_RTNL();
    list_for_each_entry(ops, &rtnl_af_ops_list, list) if (ops->family == family) return ops;
    return nullptr;
}

// ---- Namespaces named by a request ----

static int rtnl_ensure_unique_netns(struct nlattr *tb[], struct netlink_ext_ack *extack, bool netns_id_only)
{
    if (netns_id_only) {
        if (!tb[IFLA_NET_NS_PID] && !tb[IFLA_NET_NS_FD])
            return 0;
        NL_SET_ERR_MSG(extack, "specified netns attribute not supported");
        return -EOPNOTSUPP;
    }
    if (tb[IFLA_TARGET_NETNSID] && (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]))
        goto invalid_attr;
    if (tb[IFLA_NET_NS_PID] && (tb[IFLA_TARGET_NETNSID] || tb[IFLA_NET_NS_FD]))
        goto invalid_attr;
    if (tb[IFLA_NET_NS_FD] && (tb[IFLA_TARGET_NETNSID] || tb[IFLA_NET_NS_PID]))
        goto invalid_attr;
    return 0;
invalid_attr:
    NL_SET_ERR_MSG(extack, "multiple netns identifying attributes specified");
    return -EINVAL;
}


struct net *rtnl_link_get_net(struct net *src_net, struct nlattr *tb[])
{
    struct net *net;
    if (tb[IFLA_NET_NS_PID])
        net = get_net_ns_by_pid(nla_get_u32(tb[IFLA_NET_NS_PID]));
    else if (tb[IFLA_NET_NS_FD])
        net = get_net_ns_by_fd(nla_get_u32(tb[IFLA_NET_NS_FD]));
    else
        net = get_net(src_net);
    return net;
}

static struct net *rtnl_link_get_net_by_nlattr(struct net *src_net, struct nlattr *tb[])
{
    if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD])
        return rtnl_link_get_net(src_net, tb);
    if (!tb[IFLA_TARGET_NETNSID])
        return get_net(src_net);
    struct net *net = get_net_ns_by_id(src_net, nla_get_u32(tb[IFLA_TARGET_NETNSID]));
    if (!net)
        return (struct net *)ERR_PTR(-EINVAL);
    return net;
}

static struct net *rtnl_link_get_net_capable(const struct sk_buff *skb, struct net *src_net, struct nlattr *tb[],
                                             int cap)
{
    struct net *net = rtnl_link_get_net_by_nlattr(src_net, tb);
    if (IS_ERR(net))
        return net;
    if (!netlink_ns_capable(skb, net->user_ns, cap)) {
        put_net(net);
        return (struct net *)ERR_PTR(-EPERM);
    }
    return net;
}

// ---- Checks and the attribute engine ----

static int validate_linkmsg(struct net_device *dev, struct nlattr *tb[], struct netlink_ext_ack *extack)
{
    if (dev) {
        if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len)
            return -EINVAL;
        if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len)
            return -EINVAL;
        if (tb[IFLA_GSO_MAX_SIZE] && nla_get_u32(tb[IFLA_GSO_MAX_SIZE]) > dev->tso_max_size) {
            NL_SET_ERR_MSG(extack, "too big gso_max_size");
            return -EINVAL;
        }
        if (tb[IFLA_GSO_MAX_SEGS] &&
            (nla_get_u32(tb[IFLA_GSO_MAX_SEGS]) > 65535 || nla_get_u32(tb[IFLA_GSO_MAX_SEGS]) > dev->tso_max_segs)) {
            NL_SET_ERR_MSG(extack, "too big gso_max_segs");
            return -EINVAL;
        }
        if (tb[IFLA_GRO_MAX_SIZE] && nla_get_u32(tb[IFLA_GRO_MAX_SIZE]) > 8 * 65535) {
            NL_SET_ERR_MSG(extack, "too big gro_max_size");
            return -EINVAL;
        }
        if (tb[IFLA_GSO_IPV4_MAX_SIZE] && nla_get_u32(tb[IFLA_GSO_IPV4_MAX_SIZE]) > dev->tso_max_size) {
            NL_SET_ERR_MSG(extack, "too big gso_ipv4_max_size");
            return -EINVAL;
        }
        if (tb[IFLA_GRO_IPV4_MAX_SIZE] && nla_get_u32(tb[IFLA_GRO_IPV4_MAX_SIZE]) > 8 * 65535) {
            NL_SET_ERR_MSG(extack, "too big gro_ipv4_max_size");
            return -EINVAL;
        }
    }
    if (tb[IFLA_AF_SPEC]) {
        struct nlattr *af;
        int rem, err;
        nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem)
        {
            const struct rtnl_af_ops *af_ops = rtnl_af_lookup(nla_type(af));
            if (!af_ops)
                return -EAFNOSUPPORT;
            if (!af_ops->set_link_af)
                return -EOPNOTSUPP;
            if (af_ops->validate_link_af) {
                err = af_ops->validate_link_af(dev, af, extack);
                if (err < 0)
                    return err;
            }
        }
    }
    return 0;
}

static unsigned int rtnl_dev_get_flags_for_combine(const struct net_device *dev)
{
    return (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI)) | (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
}

static unsigned int rtnl_dev_combine_flags(const struct net_device *dev, const struct ifinfomsg *ifm)
{
    unsigned int flags = ifm->ifi_flags;
    if (ifm->ifi_change)
        flags = (flags & ifm->ifi_change) | (rtnl_dev_get_flags_for_combine(dev) & ~ifm->ifi_change);
    return flags;
}

static void set_operstate(struct net_device *dev, unsigned char transition)
{
    unsigned char operstate = dev->operstate;
    switch (transition) {
    case IF_OPER_UP:
        if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_TESTING || operstate == IF_OPER_UNKNOWN) &&
            !netif_dormant(dev) && !netif_testing(dev))
            operstate = IF_OPER_UP;
        break;
    case IF_OPER_TESTING:
        if (netif_oper_up(dev))
            operstate = IF_OPER_TESTING;
        break;
    case IF_OPER_DORMANT:
        if (netif_oper_up(dev))
            operstate = IF_OPER_DORMANT;
        break;
    }
    if (dev->operstate != operstate) {
        write_lock(&dev_base_lock);
        dev->operstate = operstate;
        write_unlock(&dev_base_lock);
        netdev_state_change(dev);
    }
}

static int do_setlink(const struct sk_buff *skb, struct net_device *dev, struct ifinfomsg *ifm,
                      struct netlink_ext_ack *extack, struct nlattr **tb, int status)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    char ifname[IFNAMSIZ];
    int err;

    if (tb[IFLA_IFNAME])
        nla_strscpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
    else
        ifname[0] = '\0';

    if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD] || tb[IFLA_TARGET_NETNSID]) {
        const char *pat = ifname[0] ? ifname : nullptr;
        int new_ifindex = tb[IFLA_NEW_IFINDEX] ? nla_get_s32(tb[IFLA_NEW_IFINDEX]) : 0;
        struct net *net = rtnl_link_get_net_capable(skb, dev_net(dev), tb, CAP_NET_ADMIN);
        if (IS_ERR(net)) {
            err = PTR_ERR(net);
            goto errout;
        }
        err = __dev_change_net_namespace(dev, net, pat, new_ifindex);
        put_net(net);
        if (err)
            goto errout;
        status |= DO_SETLINK_MODIFIED;
    }

    if (tb[IFLA_MAP]) {
        // No driver here takes a device map.
        err = -EOPNOTSUPP;
        goto errout;
    }

    if (tb[IFLA_ADDRESS]) {
        struct sockaddr *sa;
        int len = max_t(int, dev->addr_len, 16) + 2;
        sa = (struct sockaddr *)kmalloc(len, GFP_KERNEL);
        if (!sa) {
            err = -ENOMEM;
            goto errout;
        }
        sa->sa_family = dev->type;
        memcpy(sa->sa_data, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
        err = dev_set_mac_address_user(dev, sa, extack);
        kfree(sa);
        if (err)
            goto errout;
        status |= DO_SETLINK_MODIFIED;
    }

    if (tb[IFLA_MTU]) {
        err = dev_set_mtu_ext(dev, nla_get_u32(tb[IFLA_MTU]), extack);
        if (err < 0)
            goto errout;
        status |= DO_SETLINK_MODIFIED;
    }

    if (tb[IFLA_GROUP]) {
        dev_set_group(dev, nla_get_u32(tb[IFLA_GROUP]));
        status |= DO_SETLINK_NOTIFY;
    }

    // A device picked by index may be renamed; one picked by name is not.
    if (ifm->ifi_index > 0 && ifname[0]) {
        err = dev_change_name(dev, ifname);
        if (err < 0)
            goto errout;
        status |= DO_SETLINK_MODIFIED;
    }

    if (tb[IFLA_IFALIAS]) {
        err = dev_set_alias(dev, (const char *)nla_data(tb[IFLA_IFALIAS]), nla_len(tb[IFLA_IFALIAS]));
        if (err < 0)
            goto errout;
        status |= DO_SETLINK_NOTIFY;
    }

    if (tb[IFLA_BROADCAST]) {
        nla_memcpy(dev->broadcast, tb[IFLA_BROADCAST], dev->addr_len);
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    }

    if (ifm->ifi_flags || ifm->ifi_change) {
        err = dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm), extack);
        if (err < 0)
            goto errout;
    }

    if (tb[IFLA_MASTER]) {
        // Only releasing from a master is meaningful: no device enslaves.
        err = nla_get_u32(tb[IFLA_MASTER]) ? -EINVAL : 0;
        if (err)
            goto errout;
        status |= DO_SETLINK_MODIFIED;
    }

    if (tb[IFLA_CARRIER]) {
        err = dev_change_carrier(dev, nla_get_u8(tb[IFLA_CARRIER]));
        if (err)
            goto errout;
        status |= DO_SETLINK_MODIFIED;
    }

    if (tb[IFLA_TXQLEN]) {
        err = dev_change_tx_queue_len(dev, nla_get_u32(tb[IFLA_TXQLEN]));
        if (err)
            goto errout;
        status |= DO_SETLINK_MODIFIED;
    }

    if (tb[IFLA_GSO_MAX_SIZE]) {
        u32 max_size = nla_get_u32(tb[IFLA_GSO_MAX_SIZE]);
        if (dev->gso_max_size ^ max_size) {
            dev->gso_max_size = max_size;
            if (max_size <= 65536)
                dev->gso_ipv4_max_size = max_size;
            status |= DO_SETLINK_MODIFIED;
        }
    }
    if (tb[IFLA_GSO_MAX_SEGS]) {
        u32 max_segs = nla_get_u32(tb[IFLA_GSO_MAX_SEGS]);
        if (dev->gso_max_segs ^ max_segs) {
            dev->gso_max_segs = max_segs;
            status |= DO_SETLINK_MODIFIED;
        }
    }
    if (tb[IFLA_GRO_MAX_SIZE]) {
        u32 gro_max_size = nla_get_u32(tb[IFLA_GRO_MAX_SIZE]);
        if (dev->gro_max_size ^ gro_max_size) {
            dev->gro_max_size = gro_max_size;
            if (gro_max_size <= 65536)
                dev->gro_ipv4_max_size = gro_max_size;
            status |= DO_SETLINK_MODIFIED;
        }
    }
    if (tb[IFLA_GSO_IPV4_MAX_SIZE]) {
        u32 v = nla_get_u32(tb[IFLA_GSO_IPV4_MAX_SIZE]);
        if (dev->gso_ipv4_max_size ^ v) {
            dev->gso_ipv4_max_size = v;
            status |= DO_SETLINK_MODIFIED;
        }
    }
    if (tb[IFLA_GRO_IPV4_MAX_SIZE]) {
        u32 v = nla_get_u32(tb[IFLA_GRO_IPV4_MAX_SIZE]);
        if (dev->gro_ipv4_max_size ^ v) {
            dev->gro_ipv4_max_size = v;
            status |= DO_SETLINK_MODIFIED;
        }
    }

    if (tb[IFLA_OPERSTATE])
        set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));

    if (tb[IFLA_LINKMODE]) {
        unsigned char value = nla_get_u8(tb[IFLA_LINKMODE]);
        write_lock(&dev_base_lock);
        if (dev->link_mode ^ value)
            status |= DO_SETLINK_NOTIFY;
        dev->link_mode = value;
        write_unlock(&dev_base_lock);
    }

    if (tb[IFLA_VFINFO_LIST] || tb[IFLA_VF_PORTS] || tb[IFLA_PORT_SELF]) {
        // No driver here has virtual functions or port profiles.
        err = -EOPNOTSUPP;
        goto errout;
    }

    if (tb[IFLA_AF_SPEC]) {
        struct nlattr *af;
        int rem;
        nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem)
        {
            const struct rtnl_af_ops *af_ops = rtnl_af_lookup(nla_type(af));
            BUG_ON(!af_ops);
            err = af_ops->set_link_af(dev, af, extack);
            if (err < 0)
                goto errout;
            status |= DO_SETLINK_NOTIFY;
        }
    }

    if (tb[IFLA_PROTO_DOWN] || tb[IFLA_PROTO_DOWN_REASON]) {
        if (!(dev->priv_flags & IFF_CHANGE_PROTO_DOWN)) {
            NL_SET_ERR_MSG(extack, "Protodown not supported by device");
            err = -EOPNOTSUPP;
            goto errout;
        }
        if (tb[IFLA_PROTO_DOWN_REASON]) {
            static const struct nla_policy reason_policy[IFLA_PROTO_DOWN_REASON_VALUE + 1] = {
                [IFLA_PROTO_DOWN_REASON_MASK] = {.type = NLA_U32},
                [IFLA_PROTO_DOWN_REASON_VALUE] = {.type = NLA_U32},
            };
            struct nlattr *pdreason[IFLA_PROTO_DOWN_REASON_MAX + 1];
            err = nla_parse_nested_deprecated(pdreason, IFLA_PROTO_DOWN_REASON_MAX, tb[IFLA_PROTO_DOWN_REASON],
                                              reason_policy, nullptr);
            if (err < 0)
                goto errout;
            if (!pdreason[IFLA_PROTO_DOWN_REASON_VALUE]) {
                NL_SET_ERR_MSG(extack, "Invalid protodown reason value");
                err = -EINVAL;
                goto errout;
            }
            unsigned long mask =
                pdreason[IFLA_PROTO_DOWN_REASON_MASK] ? nla_get_u32(pdreason[IFLA_PROTO_DOWN_REASON_MASK]) : 0;
            dev_change_proto_down_reason(dev, mask, nla_get_u32(pdreason[IFLA_PROTO_DOWN_REASON_VALUE]));
        }
        if (tb[IFLA_PROTO_DOWN]) {
            bool proto_down = nla_get_u8(tb[IFLA_PROTO_DOWN]);
            if (!proto_down && dev->proto_down_reason) {
                NL_SET_ERR_MSG(extack, "Cannot clear protodown, active reasons");
                err = -EBUSY;
                goto errout;
            }
            err = dev_change_proto_down(dev, proto_down);
            if (err)
                goto errout;
        }
        status |= DO_SETLINK_NOTIFY;
    }

    if (tb[IFLA_XDP]) {
        // No XDP program can be loaded in this build.
        err = -EOPNOTSUPP;
        goto errout;
    }
    err = 0;

errout:
    if (status & DO_SETLINK_MODIFIED) {
        if ((status & DO_SETLINK_NOTIFY) == DO_SETLINK_NOTIFY)
            netdev_state_change(dev);
        if (err < 0 && net_ratelimit())
            pr_warn("A link change request failed with some changes committed already. Interface %s may have "
                    "been left with an inconsistent configuration, please check.\n",
                    dev->name);
    }
    (void)ops;
    return err;
}

// ---- Handlers ----

int rtnl_setlink(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
    struct net *net = sock_net(skb->sk);
    struct ifinfomsg *ifm;
    struct net_device *dev;
    int err;
    struct nlattr *tb[IFLA_MAX + 1];

    err = nlmsg_parse_deprecated(nlh, sizeof(*ifm), tb, IFLA_MAX, ifla_policy, extack);
    if (err < 0)
        return err;
    err = rtnl_ensure_unique_netns(tb, extack, false);
    if (err < 0)
        return err;

    ifm = (struct ifinfomsg *)nlmsg_data(nlh);
    if (ifm->ifi_index > 0)
        dev = __dev_get_by_index(net, ifm->ifi_index);
    else if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME])
        dev = rtnl_dev_get(net, tb);
    else
        return -EINVAL;
    if (dev == nullptr)
        return -ENODEV;

    err = validate_linkmsg(dev, tb, extack);
    if (err < 0)
        return err;
    return do_setlink(skb, dev, ifm, extack, tb, 0);
}

int rtnl_delete_link(struct net_device *dev, u32 portid, const struct nlmsghdr *nlh)
{
    const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
    LIST_HEAD(list_kill);
    if (!ops || !ops->dellink)
        return -EOPNOTSUPP;
    ops->dellink(dev, &list_kill);
    unregister_netdevice_many_notify(&list_kill, portid, nlh);
    return 0;
}

static int rtnl_group_dellink(const struct net *net, int group)
{
    struct net_device *dev, *aux;
    LIST_HEAD(list_kill);
    bool found = false;

    if (!group)
        return -EPERM;
    list_for_each_entry(dev, &net->dev_base_head, dev_list)
    {
        if (dev->group == group) {
            const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
            found = true;
            if (!ops || !ops->dellink)
                return -EOPNOTSUPP;
        }
    }
    if (!found)
        return -ENODEV;
    list_for_each_entry_safe(dev, aux, &net->dev_base_head, dev_list)
    {
        if (dev->group == group)
            dev->rtnl_link_ops->dellink(dev, &list_kill);
    }
    unregister_netdevice_many(&list_kill);
    return 0;
}

int rtnl_dellink(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
    struct net *net = sock_net(skb->sk);
    u32 portid = NETLINK_CB(skb).portid;
    struct net *tgt_net = net;
    struct net_device *dev = nullptr;
    struct ifinfomsg *ifm;
    struct nlattr *tb[IFLA_MAX + 1];
    int err;
    int netnsid = -1;

    err = nlmsg_parse_deprecated(nlh, sizeof(*ifm), tb, IFLA_MAX, ifla_policy, extack);
    if (err < 0)
        return err;
    err = rtnl_ensure_unique_netns(tb, extack, true);
    if (err < 0)
        return err;
    if (tb[IFLA_TARGET_NETNSID]) {
        netnsid = nla_get_s32(tb[IFLA_TARGET_NETNSID]);
        tgt_net = rtnl_get_net_ns_capable(NETLINK_CB(skb).sk, netnsid);
        if (IS_ERR(tgt_net))
            return PTR_ERR(tgt_net);
    }

    err = -EINVAL;
    ifm = (struct ifinfomsg *)nlmsg_data(nlh);
    if (ifm->ifi_index > 0)
        dev = __dev_get_by_index(tgt_net, ifm->ifi_index);
    else if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME])
        dev = rtnl_dev_get(net, tb);
    else if (tb[IFLA_GROUP])
        err = rtnl_group_dellink(tgt_net, nla_get_u32(tb[IFLA_GROUP]));
    else
        goto out;

    if (!dev) {
        if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME] || ifm->ifi_index > 0)
            err = -ENODEV;
        goto out;
    }
    err = rtnl_delete_link(dev, portid, nlh);
out:
    if (netnsid >= 0)
        put_net(tgt_net);
    return err;
}

int rtnl_configure_link(struct net_device *dev, const struct ifinfomsg *ifm, u32 portid,
                        const struct nlmsghdr *nlh)
{
    unsigned int old_flags = dev->flags;
    int err;
    if (ifm && (ifm->ifi_flags || ifm->ifi_change)) {
        err = __dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm), nullptr);
        if (err < 0)
            return err;
    }
    if (dev->rtnl_link_state == RTNL_LINK_INITIALIZED) {
        __dev_notify_flags(dev, old_flags, (old_flags ^ dev->flags), portid, nlh);
    } else {
        dev->rtnl_link_state = RTNL_LINK_INITIALIZED;
        __dev_notify_flags(dev, old_flags, ~0U, portid, nlh);
    }
    return 0;
}

struct net_device *rtnl_create_link(struct net *net, const char *ifname, unsigned char name_assign_type,
                                    const struct rtnl_link_ops *ops, struct nlattr *tb[],
                                    struct netlink_ext_ack *extack)
{
    struct net_device *dev;
    unsigned int num_tx_queues = 1;
    unsigned int num_rx_queues = 1;
    int err;

    if (tb[IFLA_NUM_TX_QUEUES])
        num_tx_queues = nla_get_u32(tb[IFLA_NUM_TX_QUEUES]);
    else if (ops->get_num_tx_queues)
        num_tx_queues = ops->get_num_tx_queues();
    if (tb[IFLA_NUM_RX_QUEUES])
        num_rx_queues = nla_get_u32(tb[IFLA_NUM_RX_QUEUES]);
    else if (ops->get_num_rx_queues)
        num_rx_queues = ops->get_num_rx_queues();

    if (num_tx_queues < 1 || num_tx_queues > 4096) {
        NL_SET_ERR_MSG(extack, "Invalid number of transmit queues");
        return (struct net_device *)ERR_PTR(-EINVAL);
    }
    if (num_rx_queues < 1 || num_rx_queues > 4096) {
        NL_SET_ERR_MSG(extack, "Invalid number of receive queues");
        return (struct net_device *)ERR_PTR(-EINVAL);
    }

    if (ops->alloc) {
        dev = ops->alloc(tb, ifname, name_assign_type, num_tx_queues, num_rx_queues);
        if (IS_ERR(dev))
            return dev;
    } else {
        dev = alloc_netdev_mqs(ops->priv_size, ifname, name_assign_type, ops->setup, num_tx_queues,
                               num_rx_queues);
    }
    if (!dev)
        return (struct net_device *)ERR_PTR(-ENOMEM);

    err = validate_linkmsg(dev, tb, extack);
    if (err < 0) {
        free_netdev(dev);
        return (struct net_device *)ERR_PTR(err);
    }

    dev_net_set(dev, net);
    dev->rtnl_link_ops = ops;
    dev->rtnl_link_state = RTNL_LINK_INITIALIZING;

    if (tb[IFLA_MTU]) {
        u32 mtu = nla_get_u32(tb[IFLA_MTU]);
        err = dev_validate_mtu(dev, mtu, extack);
        if (err) {
            free_netdev(dev);
            return (struct net_device *)ERR_PTR(err);
        }
        dev->mtu = mtu;
    }
    if (tb[IFLA_ADDRESS]) {
        __dev_addr_set(dev, nla_data(tb[IFLA_ADDRESS]), nla_len(tb[IFLA_ADDRESS]));
        dev->addr_assign_type = NET_ADDR_SET;
    }
    if (tb[IFLA_BROADCAST])
        memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), nla_len(tb[IFLA_BROADCAST]));
    if (tb[IFLA_TXQLEN])
        dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
    if (tb[IFLA_OPERSTATE])
        set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
    if (tb[IFLA_LINKMODE])
        dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
    if (tb[IFLA_GROUP])
        dev_set_group(dev, nla_get_u32(tb[IFLA_GROUP]));
    if (tb[IFLA_GSO_MAX_SIZE]) {
        dev->gso_max_size = nla_get_u32(tb[IFLA_GSO_MAX_SIZE]);
        if (dev->gso_max_size <= 65536)
            dev->gso_ipv4_max_size = dev->gso_max_size;
    }
    if (tb[IFLA_GSO_MAX_SEGS])
        dev->gso_max_segs = nla_get_u32(tb[IFLA_GSO_MAX_SEGS]);
    if (tb[IFLA_GRO_MAX_SIZE]) {
        dev->gro_max_size = nla_get_u32(tb[IFLA_GRO_MAX_SIZE]);
        if (dev->gro_max_size <= 65536)
            dev->gro_ipv4_max_size = dev->gro_max_size;
    }
    if (tb[IFLA_GSO_IPV4_MAX_SIZE])
        dev->gso_ipv4_max_size = nla_get_u32(tb[IFLA_GSO_IPV4_MAX_SIZE]);
    if (tb[IFLA_GRO_IPV4_MAX_SIZE])
        dev->gro_ipv4_max_size = nla_get_u32(tb[IFLA_GRO_IPV4_MAX_SIZE]);
    return dev;
}

static int rtnl_group_changelink(const struct sk_buff *skb, struct net *net, int group, struct ifinfomsg *ifm,
                                 struct netlink_ext_ack *extack, struct nlattr **tb)
{
    struct net_device *dev, *aux;
    int err;
    list_for_each_entry_safe(dev, aux, &net->dev_base_head, dev_list)
    {
        if (dev->group == group) {
            err = validate_linkmsg(dev, tb, extack);
            if (err < 0)
                return err;
            err = do_setlink(skb, dev, ifm, extack, tb, 0);
            if (err < 0)
                return err;
        }
    }
    return 0;
}

static int rtnl_newlink_create(struct sk_buff *skb, struct ifinfomsg *ifm, const struct rtnl_link_ops *ops,
                               const struct nlmsghdr *nlh, struct nlattr **tb, struct nlattr **data,
                               struct netlink_ext_ack *extack)
{
    unsigned char name_assign_type = NET_NAME_USER;
    struct net *net = sock_net(skb->sk);
    u32 portid = NETLINK_CB(skb).portid;
    struct net *dest_net;
    struct net_device *dev;
    char ifname[IFNAMSIZ];
    int err;

    if (!ops->alloc && !ops->setup)
        return -EOPNOTSUPP;
    if (tb[IFLA_IFNAME]) {
        nla_strscpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
    } else {
        snprintf(ifname, IFNAMSIZ, "%s%%d", ops->kind);
        name_assign_type = NET_NAME_ENUM;
    }

    dest_net = rtnl_link_get_net_capable(skb, net, tb, CAP_NET_ADMIN);
    if (IS_ERR(dest_net))
        return PTR_ERR(dest_net);

    dev = rtnl_create_link(dest_net, ifname, name_assign_type, ops, tb, extack);
    if (IS_ERR(dev)) {
        err = PTR_ERR(dev);
        goto out;
    }
    dev->ifindex = ifm->ifi_index;
    if (ops->newlink)
        err = ops->newlink(net, dev, tb, data, extack);
    else
        err = register_netdevice(dev);
    if (err < 0) {
        free_netdev(dev);
        goto out;
    }
    err = rtnl_configure_link(dev, ifm, portid, nlh);
    if (err < 0) {
        if (ops->newlink) {
            LIST_HEAD(list_kill);
            ops->dellink(dev, &list_kill);
            unregister_netdevice_many(&list_kill);
        } else {
            unregister_netdevice(dev);
        }
    }
out:
    put_net(dest_net);
    return err;
}

struct rtnl_newlink_tbs {
    struct nlattr *tb[IFLA_MAX + 1];
    struct nlattr *attr[RTNL_MAX_TYPE + 1];
};

static int __rtnl_newlink(struct sk_buff *skb, struct nlmsghdr *nlh, struct rtnl_newlink_tbs *tbs,
                          struct netlink_ext_ack *extack)
{
    struct nlattr *linkinfo[IFLA_INFO_MAX + 1];
    struct nlattr **const tb = tbs->tb;
    const struct rtnl_link_ops *ops;
    struct net *net = sock_net(skb->sk);
    struct net_device *dev;
    struct ifinfomsg *ifm;
    char kind[MODULE_NAME_LEN];
    struct nlattr **data;
    bool link_specified;
    int err;

replay:
    err = nlmsg_parse_deprecated(nlh, sizeof(*ifm), tb, IFLA_MAX, ifla_policy, extack);
    if (err < 0)
        return err;
    err = rtnl_ensure_unique_netns(tb, extack, false);
    if (err < 0)
        return err;

    ifm = (struct ifinfomsg *)nlmsg_data(nlh);
    if (ifm->ifi_index > 0) {
        link_specified = true;
        dev = __dev_get_by_index(net, ifm->ifi_index);
    } else if (ifm->ifi_index < 0) {
        NL_SET_ERR_MSG(extack, "ifindex can't be negative");
        return -EINVAL;
    } else if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME]) {
        link_specified = true;
        dev = rtnl_dev_get(net, tb);
    } else {
        link_specified = false;
        dev = nullptr;
    }

    if (tb[IFLA_LINKINFO]) {
        err = nla_parse_nested_deprecated(linkinfo, IFLA_INFO_MAX, tb[IFLA_LINKINFO], ifla_info_policy, nullptr);
        if (err < 0)
            return err;
    } else {
        memset(linkinfo, 0, sizeof(linkinfo));
    }

    if (linkinfo[IFLA_INFO_KIND]) {
        nla_strscpy(kind, linkinfo[IFLA_INFO_KIND], sizeof(kind));
        ops = rtnl_link_ops_get(kind);
    } else {
        kind[0] = '\0';
        ops = nullptr;
    }

    data = nullptr;
    if (ops) {
        if (ops->maxtype > RTNL_MAX_TYPE)
            return -EINVAL;
        if (ops->maxtype && linkinfo[IFLA_INFO_DATA]) {
            err = nla_parse_nested_deprecated(tbs->attr, ops->maxtype, linkinfo[IFLA_INFO_DATA], ops->policy,
                                              extack);
            if (err < 0)
                return err;
            data = tbs->attr;
        }
        if (ops->validate) {
            err = ops->validate(tb, data, extack);
            if (err < 0)
                return err;
        }
    }

    if (dev) {
        int status = 0;
        if (nlh->nlmsg_flags & NLM_F_EXCL)
            return -EEXIST;
        if (nlh->nlmsg_flags & NLM_F_REPLACE)
            return -EOPNOTSUPP;
        err = validate_linkmsg(dev, tb, extack);
        if (err < 0)
            return err;
        if (linkinfo[IFLA_INFO_DATA]) {
            if (!ops || ops != dev->rtnl_link_ops || !ops->changelink)
                return -EOPNOTSUPP;
            err = ops->changelink(dev, tb, data, extack);
            if (err < 0)
                return err;
            status |= DO_SETLINK_NOTIFY;
        }
        if (linkinfo[IFLA_INFO_SLAVE_DATA])
            return -EOPNOTSUPP;
        return do_setlink(skb, dev, ifm, extack, tb, status);
    }

    if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
        // No device named: change a whole group, if one is given.
        if (link_specified || !tb[IFLA_GROUP])
            return -ENODEV;
        return rtnl_group_changelink(skb, net, nla_get_u32(tb[IFLA_GROUP]), ifm, extack, tb);
    }

    if (tb[IFLA_MAP] || tb[IFLA_PROTINFO])
        return -EOPNOTSUPP;

    if (!ops) {
        if (kind[0]) {
            __rtnl_unlock();
            request_module("rtnl-link-%s", kind);
            rtnl_lock();
            ops = rtnl_link_ops_get(kind);
            if (ops)
                goto replay;
        }
        NL_SET_ERR_MSG(extack, "Unknown device type");
        return -EOPNOTSUPP;
    }
    return rtnl_newlink_create(skb, ifm, ops, nlh, tb, data, extack);
}

int rtnl_newlink(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
    struct rtnl_newlink_tbs *tbs = (struct rtnl_newlink_tbs *)kmalloc(sizeof(*tbs), GFP_KERNEL);
    if (!tbs)
        return -ENOMEM;
    int ret = __rtnl_newlink(skb, nlh, tbs, extack);
    kfree(tbs);
    return ret;
}

static int rtnl_alt_ifname(int cmd, struct net_device *dev, struct nlattr *attr, bool *changed,
                           struct netlink_ext_ack *extack)
{
    char *alt_ifname;
    size_t size;
    int err;

    err = __nla_validate(attr, attr->nla_len, IFLA_MAX, ifla_policy, NL_VALIDATE_STRICT, extack);
    if (err)
        return err;
    if (cmd == RTM_NEWLINKPROP) {
        size = 4;
        struct netdev_name_node *nn;
        list_for_each_entry(nn, &dev->name_node->list, list) size += 132;
        size += 132;
        if (size >= U16_MAX) {
            NL_SET_ERR_MSG(extack, "effective property list too long");
            return -EINVAL;
        }
    }
    alt_ifname = nla_strdup(attr, GFP_KERNEL);
    if (!alt_ifname)
        return -ENOMEM;
    if (cmd == RTM_NEWLINKPROP) {
        err = netdev_name_node_alt_create(dev, alt_ifname);
        if (!err)
            alt_ifname = nullptr;
    } else {
        err = netdev_name_node_alt_destroy(dev, alt_ifname);
    }
    kfree(alt_ifname);
    if (!err)
        *changed = true;
    return err;
}

static int rtnl_linkprop(int cmd, struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
    struct net *net = sock_net(skb->sk);
    struct nlattr *tb[IFLA_MAX + 1];
    struct net_device *dev;
    struct ifinfomsg *ifm;
    bool changed = false;
    struct nlattr *attr;
    int err, rem;

    err = nlmsg_parse(nlh, sizeof(*ifm), tb, IFLA_MAX, ifla_policy, NL_VALIDATE_STRICT, extack);
    if (err)
        return err;
    err = rtnl_ensure_unique_netns(tb, extack, true);
    if (err)
        return err;
    ifm = (struct ifinfomsg *)nlmsg_data(nlh);
    if (ifm->ifi_index > 0)
        dev = __dev_get_by_index(net, ifm->ifi_index);
    else if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME])
        dev = rtnl_dev_get(net, tb);
    else
        return -EINVAL;
    if (!dev)
        return -ENODEV;
    if (!tb[IFLA_PROP_LIST])
        return 0;
    nla_for_each_nested(attr, tb[IFLA_PROP_LIST], rem)
    {
        switch (nla_type(attr)) {
        case IFLA_ALT_IFNAME:
            err = rtnl_alt_ifname(cmd, dev, attr, &changed, extack);
            if (err)
                return err;
            break;
        }
    }
    if (changed)
        netdev_state_change(dev);
    return 0;
}

int rtnl_newlinkprop(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
    return rtnl_linkprop(RTM_NEWLINKPROP, skb, nlh, extack);
}

int rtnl_dellinkprop(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
    return rtnl_linkprop(RTM_DELLINKPROP, skb, nlh, extack);
}
