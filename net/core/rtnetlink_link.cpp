// Link messages: one device described as RTM_NEWLINK, the size estimate
// that sizes every such message, the GETLINK request and dump, and the
// link notifications device code sends.
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <norix/net_namespace.h>
#include <norix/printk.h>
#include <norix/rculist.h>
#include <norix/sch_generic.h>

#define IFALIASZ 256
#define ALTIFNAMSIZ 128
#define MAX_PHYS_ITEM_ID_LEN 32

// No device here has a master: upper-device adjacency is not kept.
static struct net_device *rtnl_master_of(struct net_device *dev) { return nullptr; }

const struct nla_policy ifla_policy[IFLA_MAX + 1] = {
    [IFLA_ADDRESS] = {.type = NLA_BINARY, .len = MAX_ADDR_LEN},
    [IFLA_BROADCAST] = {.type = NLA_BINARY, .len = MAX_ADDR_LEN},
    [IFLA_IFNAME] = {.type = NLA_STRING, .len = IFNAMSIZ - 1},
    [IFLA_MTU] = {.type = NLA_U32},
    [IFLA_LINK] = {.type = NLA_U32},
    [IFLA_MASTER] = {.type = NLA_U32},
    [IFLA_TXQLEN] = {.type = NLA_U32},
    [IFLA_MAP] = NLA_POLICY_EXACT_LEN(sizeof(struct rtnl_link_ifmap)),
    [IFLA_WEIGHT] = {.type = NLA_U32},
    [IFLA_OPERSTATE] = {.type = NLA_U8},
    [IFLA_LINKMODE] = {.type = NLA_U8},
    [IFLA_LINKINFO] = {.type = NLA_NESTED},
    [IFLA_NET_NS_PID] = {.type = NLA_U32},
    [IFLA_IFALIAS] = {.type = NLA_STRING, .len = IFALIASZ - 1},
    [IFLA_VFINFO_LIST] = {.type = NLA_NESTED},
    [IFLA_VF_PORTS] = {.type = NLA_NESTED},
    [IFLA_PORT_SELF] = {.type = NLA_NESTED},
    [IFLA_AF_SPEC] = {.type = NLA_NESTED},
    [IFLA_GROUP] = {.type = NLA_U32},
    [IFLA_NET_NS_FD] = {.type = NLA_U32},
    [IFLA_EXT_MASK] = {.type = NLA_U32},
    [IFLA_PROMISCUITY] = {.type = NLA_U32},
    [IFLA_NUM_TX_QUEUES] = {.type = NLA_U32},
    [IFLA_NUM_RX_QUEUES] = {.type = NLA_U32},
    [IFLA_CARRIER] = {.type = NLA_U8},
    [IFLA_PHYS_PORT_ID] = {.type = NLA_BINARY, .len = MAX_PHYS_ITEM_ID_LEN},
    [IFLA_CARRIER_CHANGES] = {.type = NLA_U32},
    [IFLA_PHYS_SWITCH_ID] = {.type = NLA_BINARY, .len = MAX_PHYS_ITEM_ID_LEN},
    [IFLA_LINK_NETNSID] = {.type = NLA_S32},
    [IFLA_PROTO_DOWN] = {.type = NLA_U8},
    [IFLA_GSO_MAX_SEGS] = {.type = NLA_U32},
    [IFLA_GSO_MAX_SIZE] = {.type = NLA_U32},
    [IFLA_XDP] = {.type = NLA_NESTED},
    [IFLA_EVENT] = {.type = NLA_U32},
    [IFLA_TARGET_NETNSID] = {.type = NLA_S32},
    [IFLA_CARRIER_UP_COUNT] = {.type = NLA_U32},
    [IFLA_CARRIER_DOWN_COUNT] = {.type = NLA_U32},
    [IFLA_NEW_IFINDEX] = NLA_POLICY_MIN(NLA_S32, 1),
    [IFLA_MIN_MTU] = {.type = NLA_U32},
    [IFLA_MAX_MTU] = {.type = NLA_U32},
    [IFLA_PROP_LIST] = {.type = NLA_NESTED},
    [IFLA_ALT_IFNAME] = {.type = NLA_STRING, .len = ALTIFNAMSIZ - 1},
    [IFLA_PERM_ADDRESS] = {.type = NLA_REJECT},
    [IFLA_PROTO_DOWN_REASON] = {.type = NLA_NESTED},
    [IFLA_PARENT_DEV_NAME] = {.type = NLA_NUL_STRING},
    [IFLA_GRO_MAX_SIZE] = {.type = NLA_U32},
    [IFLA_TSO_MAX_SIZE] = {.type = NLA_REJECT},
    [IFLA_TSO_MAX_SEGS] = {.type = NLA_REJECT},
    [IFLA_ALLMULTI] = {.type = NLA_REJECT},
    [IFLA_GSO_IPV4_MAX_SIZE] = {.type = NLA_U32},
    [IFLA_GRO_IPV4_MAX_SIZE] = {.type = NLA_U32},
};

const struct nla_policy ifla_info_policy[IFLA_INFO_MAX + 1] = {
    [IFLA_INFO_KIND] = {.type = NLA_STRING},
    [IFLA_INFO_DATA] = {.type = NLA_NESTED},
    [IFLA_INFO_SLAVE_KIND] = {.type = NLA_STRING},
    [IFLA_INFO_SLAVE_DATA] = {.type = NLA_NESTED},
};

static size_t rtnl_link_get_size(const struct net_device *dev)
{
    const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
    size_t size;
    if (!ops)
        return 0;
    size = nla_total_size(sizeof(struct nlattr)) + nla_total_size(strlen(ops->kind) + 1);
    if (ops->get_size)
        size += nla_total_size(sizeof(struct nlattr)) + ops->get_size(dev);
    if (ops->get_xstats_size)
        size += nla_total_size(ops->get_xstats_size(dev));
    return size;
}

static size_t rtnl_link_get_af_size(const struct net_device *dev, u32 ext_filter_mask)
{
    struct rtnl_af_ops *af_ops;
    size_t size = nla_total_size(sizeof(struct nlattr));
    rcu_read_lock();
    list_for_each_entry_rcu(af_ops, &rtnl_af_ops_list, list)
    {
        if (af_ops->get_link_af_size)
            size += nla_total_size(sizeof(struct nlattr)) + af_ops->get_link_af_size(dev, ext_filter_mask);
    }
    rcu_read_unlock();
    return size;
}

static size_t rtnl_prop_list_size(const struct net_device *dev)
{
    size_t size = 0;
    struct netdev_name_node *name_node;
    if (list_empty(&dev->name_node->list))
        return 0;
    size = nla_total_size(0);
    list_for_each_entry(name_node, &dev->name_node->list, list) size += nla_total_size(ALTIFNAMSIZ);
    return size;
}

static size_t rtnl_proto_down_size(const struct net_device *dev)
{
    size_t size = nla_total_size(1);
    if (dev->proto_down_reason)
        size += nla_total_size(0) + nla_total_size(4);
    return size;
}

size_t if_nlmsg_size(const struct net_device *dev, u32 ext_filter_mask)
{
    return NLMSG_ALIGN(sizeof(struct ifinfomsg)) + nla_total_size(IFNAMSIZ) + nla_total_size(IFALIASZ) +
           nla_total_size(IFNAMSIZ) + nla_total_size(sizeof(struct rtnl_link_ifmap)) +
           nla_total_size(sizeof(struct rtnl_link_stats)) + nla_total_size(sizeof(struct rtnl_link_stats64)) +
           nla_total_size(MAX_ADDR_LEN) + nla_total_size(MAX_ADDR_LEN) + nla_total_size(4) /* TXQLEN */
           + nla_total_size(4) /* WEIGHT */ + nla_total_size(4) /* MTU */ + nla_total_size(4) /* LINK */
           + nla_total_size(4) /* MASTER */ + nla_total_size(1) /* CARRIER */ + nla_total_size(4) /* PROMISCUITY */
           + nla_total_size(4) /* ALLMULTI */ + nla_total_size(4) /* NUM_TX_QUEUES */
           + nla_total_size(4) /* NUM_RX_QUEUES */ + nla_total_size(4) /* GSO_MAX_SEGS */
           + nla_total_size(4) /* GSO_MAX_SIZE */ + nla_total_size(4) /* GRO_MAX_SIZE */
           + nla_total_size(4) /* GSO_IPV4_MAX_SIZE */ + nla_total_size(4) /* GRO_IPV4_MAX_SIZE */
           + nla_total_size(4) /* TSO_MAX_SIZE */ + nla_total_size(4) /* TSO_MAX_SEGS */
           + nla_total_size(1) /* OPERSTATE */ + nla_total_size(1) /* LINKMODE */
           + nla_total_size(4) /* CARRIER_CHANGES */ + nla_total_size(4) /* LINK_NETNSID */
           + nla_total_size(4) /* GROUP */ + (ext_filter_mask & RTEXT_FILTER_VF ? nla_total_size(4) : 0) +
           NLA_HDRLEN /* NUM_VF header */ + rtnl_link_get_size(dev) + rtnl_link_get_af_size(dev, ext_filter_mask) +
           nla_total_size(MAX_PHYS_ITEM_ID_LEN) + nla_total_size(IFNAMSIZ) + nla_total_size(MAX_PHYS_ITEM_ID_LEN) +
           nla_total_size(4) + nla_total_size(4) + nla_total_size(1) /* XDP: nest, attached, prog id */ +
           nla_total_size(4) /* EVENT */ + nla_total_size(4) /* NEW_NETNSID */ + nla_total_size(4) /* NEW_IFINDEX */
           + rtnl_proto_down_size(dev) + nla_total_size(4) /* TARGET_NETNSID */
           + nla_total_size(4) /* CARRIER_UP_COUNT */ + nla_total_size(4) /* CARRIER_DOWN_COUNT */
           + nla_total_size(4) /* MIN_MTU */ + nla_total_size(4) /* MAX_MTU */ + rtnl_prop_list_size(dev) +
           nla_total_size(MAX_ADDR_LEN) /* PERM_ADDRESS */ + nla_total_size(0) /* DEVLINK_PORT */;
}

static unsigned char rtnl_operstate(const struct net_device *dev)
{
    return netif_running(dev) ? READ_ONCE(dev->operstate) : IF_OPER_DOWN;
}

static int rtnl_fill_stats(struct sk_buff *skb, struct net_device *dev)
{
    struct rtnl_link_stats64 *sp;
    struct nlattr *attr;

    attr = nla_reserve_64bit(skb, IFLA_STATS64, sizeof(struct rtnl_link_stats64), IFLA_PAD);
    if (!attr)
        return -EMSGSIZE;
    sp = (struct rtnl_link_stats64 *)nla_data(attr);
    struct rtnl_link_stats64 st;
    dev_get_stats(dev, &st);
    memcpy(sp, &st, sizeof(st));

    attr = nla_reserve(skb, IFLA_STATS, sizeof(struct rtnl_link_stats));
    if (!attr)
        return -EMSGSIZE;
    struct rtnl_link_stats a;
    const u64 *src = &st.rx_packets;
    u32 *dst = &a.rx_packets;
    // The 32-bit record carries the low halves of the first 24 counters.
    for (int i = 0; i < 24; i++)
        dst[i] = (u32)src[i];
    memcpy(nla_data(attr), &a, sizeof(a));
    return 0;
}

static int rtnl_link_fill(struct sk_buff *skb, const struct net_device *dev)
{
    const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
    struct nlattr *linkinfo, *data;
    int err = -EMSGSIZE;

    linkinfo = nla_nest_start_noflag(skb, IFLA_LINKINFO);
    if (linkinfo == nullptr)
        goto out;
    if (nla_put_string(skb, IFLA_INFO_KIND, ops->kind) < 0)
        goto err_cancel_link;
    if (ops->fill_xstats) {
        err = ops->fill_xstats(skb, dev);
        if (err < 0)
            goto err_cancel_link;
    }
    if (ops->fill_info) {
        data = nla_nest_start_noflag(skb, IFLA_INFO_DATA);
        if (data == nullptr) {
            err = -EMSGSIZE;
            goto err_cancel_link;
        }
        err = ops->fill_info(skb, dev);
        if (err < 0) {
            nla_nest_cancel(skb, data);
            goto err_cancel_link;
        }
        nla_nest_end(skb, data);
    }
    nla_nest_end(skb, linkinfo);
    return 0;

err_cancel_link:
    nla_nest_cancel(skb, linkinfo);
out:
    return err;
}

static int rtnl_fill_link_af(struct sk_buff *skb, const struct net_device *dev, u32 ext_filter_mask)
{
    const struct rtnl_af_ops *af_ops;
    struct nlattr *af_spec = nla_nest_start_noflag(skb, IFLA_AF_SPEC);
    if (!af_spec)
        return -EMSGSIZE;
    list_for_each_entry_rcu(af_ops, &rtnl_af_ops_list, list)
    {
        struct nlattr *af;
        int err;
        if (!af_ops->fill_link_af)
            continue;
        af = nla_nest_start_noflag(skb, af_ops->family);
        if (!af)
            return -EMSGSIZE;
        err = af_ops->fill_link_af(skb, dev, ext_filter_mask);
        // ENODATA: this family has nothing to say about the device.
        if (err == -ENODATA)
            nla_nest_cancel(skb, af);
        else if (err < 0)
            return -EMSGSIZE;
        else
            nla_nest_end(skb, af);
    }
    nla_nest_end(skb, af_spec);
    return 0;
}

static int rtnl_fill_prop_list(struct sk_buff *skb, const struct net_device *dev)
{
    struct netdev_name_node *name_node;
    struct nlattr *prop_list = nla_nest_start(skb, IFLA_PROP_LIST);
    int count = 0;
    if (!prop_list)
        return -EMSGSIZE;
    list_for_each_entry(name_node, &dev->name_node->list, list)
    {
        if (nla_put_string(skb, IFLA_ALT_IFNAME, name_node->name)) {
            nla_nest_cancel(skb, prop_list);
            return -EMSGSIZE;
        }
        count++;
    }
    if (count)
        nla_nest_end(skb, prop_list);
    else
        nla_nest_cancel(skb, prop_list);
    return 0;
}

int rtnl_fill_ifinfo(struct sk_buff *skb, struct net_device *dev, struct net *src_net, int type, u32 pid, u32 seq,
                     u32 change, unsigned int flags, u32 ext_filter_mask, u32 event, int *new_nsid,
                     int new_ifindex, int tgt_netnsid, gfp_t gfp)
{
    char devname[IFNAMSIZ];
    struct ifinfomsg *ifm;
    struct nlmsghdr *nlh;
    struct Qdisc *qdisc;

    ASSERT_RTNL();
    nlh = nlmsg_put(skb, pid, seq, type, sizeof(*ifm), flags);
    if (nlh == nullptr)
        return -EMSGSIZE;

    ifm = (struct ifinfomsg *)nlmsg_data(nlh);
    ifm->ifi_family = AF_UNSPEC;
    ifm->__ifi_pad = 0;
    ifm->ifi_type = dev->type;
    ifm->ifi_index = dev->ifindex;
    ifm->ifi_flags = dev_get_flags(dev);
    ifm->ifi_change = change;

    if (tgt_netnsid >= 0 && nla_put_s32(skb, IFLA_TARGET_NETNSID, tgt_netnsid))
        goto nla_put_failure;

    strscpy(devname, dev->name, sizeof(devname));
    if (nla_put_string(skb, IFLA_IFNAME, devname) || nla_put_u32(skb, IFLA_TXQLEN, dev->tx_queue_len) ||
        nla_put_u8(skb, IFLA_OPERSTATE, rtnl_operstate(dev)) || nla_put_u8(skb, IFLA_LINKMODE, dev->link_mode) ||
        nla_put_u32(skb, IFLA_MTU, dev->mtu) || nla_put_u32(skb, IFLA_MIN_MTU, dev->min_mtu) ||
        nla_put_u32(skb, IFLA_MAX_MTU, dev->max_mtu) || nla_put_u32(skb, IFLA_GROUP, dev->group) ||
        nla_put_u32(skb, IFLA_PROMISCUITY, dev->promiscuity) || nla_put_u32(skb, IFLA_ALLMULTI, dev->allmulti) ||
        nla_put_u32(skb, IFLA_NUM_TX_QUEUES, dev->num_tx_queues) ||
        nla_put_u32(skb, IFLA_GSO_MAX_SEGS, dev->gso_max_segs) ||
        nla_put_u32(skb, IFLA_GSO_MAX_SIZE, dev->gso_max_size) ||
        nla_put_u32(skb, IFLA_GRO_MAX_SIZE, dev->gro_max_size) ||
        nla_put_u32(skb, IFLA_GSO_IPV4_MAX_SIZE, dev->gso_ipv4_max_size) ||
        nla_put_u32(skb, IFLA_GRO_IPV4_MAX_SIZE, dev->gro_ipv4_max_size) ||
        nla_put_u32(skb, IFLA_TSO_MAX_SIZE, dev->tso_max_size) ||
        nla_put_u32(skb, IFLA_TSO_MAX_SEGS, dev->tso_max_segs) ||
        nla_put_u32(skb, IFLA_NUM_RX_QUEUES, dev->num_rx_queues))
        goto nla_put_failure;

    {
        struct net_device *upper = rtnl_master_of(dev);
        if (upper && nla_put_u32(skb, IFLA_MASTER, upper->ifindex))
            goto nla_put_failure;
    }
    if (nla_put_u8(skb, IFLA_CARRIER, netif_carrier_ok(dev)))
        goto nla_put_failure;
    qdisc = dev->qdisc;
    if (qdisc && qdisc->ops && nla_put_string(skb, IFLA_QDISC, qdisc->ops->id))
        goto nla_put_failure;
    {
        char alias[IFALIASZ];
        int len = dev_get_alias(dev, alias, sizeof(alias));
        if (len > 0 && nla_put_string(skb, IFLA_IFALIAS, alias))
            goto nla_put_failure;
    }
    if (nla_put_u32(skb, IFLA_CARRIER_CHANGES,
                    atomic_read(&dev->carrier_up_count) + atomic_read(&dev->carrier_down_count)) ||
        nla_put_u32(skb, IFLA_CARRIER_UP_COUNT, atomic_read(&dev->carrier_up_count)) ||
        nla_put_u32(skb, IFLA_CARRIER_DOWN_COUNT, atomic_read(&dev->carrier_down_count)))
        goto nla_put_failure;
    if (nla_put_u8(skb, IFLA_PROTO_DOWN, dev->proto_down))
        goto nla_put_failure;
    if (dev->proto_down_reason) {
        struct nlattr *pr = nla_nest_start(skb, IFLA_PROTO_DOWN_REASON);
        if (!pr || nla_put_u32(skb, IFLA_PROTO_DOWN_REASON_VALUE, dev->proto_down_reason))
            goto nla_put_failure;
        nla_nest_end(skb, pr);
    }
    if (event != IFLA_EVENT_NONE && nla_put_u32(skb, IFLA_EVENT, event))
        goto nla_put_failure;
    {
        struct rtnl_link_ifmap map = {};
        map.irq = dev->irq;
        map.dma = dev->dma;
        map.port = dev->if_port;
        if (nla_put_64bit(skb, IFLA_MAP, sizeof(map), &map, IFLA_PAD))
            goto nla_put_failure;
    }
    if (dev->addr_len) {
        if (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr) ||
            nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast))
            goto nla_put_failure;
    }
    {
        char name[IFNAMSIZ];
        if (dev->netdev_ops->ndo_get_phys_port_name &&
            !dev->netdev_ops->ndo_get_phys_port_name(dev, name, sizeof(name)) &&
            nla_put_string(skb, IFLA_PHYS_PORT_NAME, name))
            goto nla_put_failure;
    }
    if (rtnl_fill_stats(skb, dev))
        goto nla_put_failure;
    {
        struct nlattr *xdp = nla_nest_start_noflag(skb, IFLA_XDP);
        if (!xdp || nla_put_u8(skb, IFLA_XDP_ATTACHED, 0))
            goto nla_put_failure;
        nla_nest_end(skb, xdp);
    }
    if (dev->rtnl_link_ops && rtnl_link_fill(skb, dev) < 0)
        goto nla_put_failure;
    if (dev_get_iflink(dev) != dev->ifindex && nla_put_u32(skb, IFLA_LINK, dev_get_iflink(dev)))
        goto nla_put_failure;
    if (new_nsid && nla_put_s32(skb, IFLA_NEW_NETNSID, *new_nsid) < 0)
        goto nla_put_failure;
    if (new_ifindex && nla_put_s32(skb, IFLA_NEW_IFINDEX, new_ifindex) < 0)
        goto nla_put_failure;
    if (memchr_inv(dev->perm_addr, 0, dev->addr_len) &&
        nla_put(skb, IFLA_PERM_ADDRESS, dev->addr_len, dev->perm_addr))
        goto nla_put_failure;
    rcu_read_lock();
    if (rtnl_fill_link_af(skb, dev, ext_filter_mask)) {
        rcu_read_unlock();
        goto nla_put_failure;
    }
    rcu_read_unlock();
    if (rtnl_fill_prop_list(skb, dev))
        goto nla_put_failure;
    if (dev->dev.parent && nla_put_string(skb, IFLA_PARENT_DEV_NAME, dev_name(dev->dev.parent)))
        goto nla_put_failure;
    if (dev->dev.parent && dev->dev.parent->bus &&
        nla_put_string(skb, IFLA_PARENT_DEV_BUS_NAME, dev->dev.parent->bus->name))
        goto nla_put_failure;
    {
        struct nlattr *port = nla_nest_start(skb, IFLA_DEVLINK_PORT);
        if (!port)
            goto nla_put_failure;
        nla_nest_end(skb, port);
    }
    nlmsg_end(skb, nlh);
    return 0;

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

struct net_device *rtnl_dev_get(struct net *net, struct nlattr *tb[])
{
    char ifname[ALTIFNAMSIZ];
    if (tb[IFLA_IFNAME])
        nla_strscpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
    else if (tb[IFLA_ALT_IFNAME])
        nla_strscpy(ifname, tb[IFLA_ALT_IFNAME], ALTIFNAMSIZ);
    else
        return nullptr;
    return __dev_get_by_name(net, ifname);
}

static int rtnl_valid_getlink_req(struct sk_buff *skb, const struct nlmsghdr *nlh, struct nlattr **tb,
                                  struct netlink_ext_ack *extack)
{
    struct ifinfomsg *ifm;
    int i, err;

    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*ifm))) {
        NL_SET_ERR_MSG(extack, "Invalid header for get link");
        return -EINVAL;
    }
    if (!netlink_strict_get_check(skb))
        return nlmsg_parse_deprecated(nlh, sizeof(*ifm), tb, IFLA_MAX, ifla_policy, extack);

    ifm = (struct ifinfomsg *)nlmsg_data(nlh);
    if (ifm->__ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change) {
        NL_SET_ERR_MSG(extack, "Invalid values in header for get link request");
        return -EINVAL;
    }
    err = nlmsg_parse_deprecated_strict(nlh, sizeof(*ifm), tb, IFLA_MAX, ifla_policy, extack);
    if (err)
        return err;
    for (i = 0; i <= IFLA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case IFLA_IFNAME:
        case IFLA_ALT_IFNAME:
        case IFLA_EXT_MASK:
        case IFLA_TARGET_NETNSID:
            break;
        default:
            NL_SET_ERR_MSG(extack, "Unsupported attribute in get link request");
            return -EINVAL;
        }
    }
    return 0;
}

int rtnl_getlink(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
    struct net *net = sock_net(skb->sk);
    struct net *tgt_net = net;
    struct ifinfomsg *ifm;
    struct nlattr *tb[IFLA_MAX + 1];
    struct net_device *dev = nullptr;
    struct sk_buff *nskb;
    int netnsid = -1;
    int err;
    u32 ext_filter_mask = 0;

    err = rtnl_valid_getlink_req(skb, nlh, tb, extack);
    if (err < 0)
        return err;
    if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
        NL_SET_ERR_MSG(extack, "specified netns attribute not supported");
        return -EOPNOTSUPP;
    }
    if (tb[IFLA_TARGET_NETNSID]) {
        netnsid = nla_get_s32(tb[IFLA_TARGET_NETNSID]);
        tgt_net = rtnl_get_net_ns_capable(NETLINK_CB(skb).sk, netnsid);
        if (IS_ERR(tgt_net))
            return PTR_ERR(tgt_net);
    }
    if (tb[IFLA_EXT_MASK])
        ext_filter_mask = nla_get_u32(tb[IFLA_EXT_MASK]);

    err = -EINVAL;
    ifm = (struct ifinfomsg *)nlmsg_data(nlh);
    if (ifm->ifi_index > 0)
        dev = __dev_get_by_index(tgt_net, ifm->ifi_index);
    else if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME])
        dev = rtnl_dev_get(tgt_net, tb);
    else
        goto out;

    err = -ENODEV;
    if (dev == nullptr)
        goto out;

    err = -ENOBUFS;
    nskb = nlmsg_new(if_nlmsg_size(dev, ext_filter_mask), GFP_KERNEL);
    if (nskb == nullptr)
        goto out;

    // The ids are those the requester's namespace sees.
    err = rtnl_fill_ifinfo(nskb, dev, net, RTM_NEWLINK, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, 0,
                           ext_filter_mask, 0, nullptr, 0, netnsid, GFP_KERNEL);
    if (err < 0) {
        // The buffer was sized for this device: overflowing it is a sizing bug.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(nskb);
    } else {
        err = rtnl_unicast(nskb, net, NETLINK_CB(skb).portid);
    }
out:
    if (netnsid >= 0)
        put_net(tgt_net);
    return err;
}

static int rtnl_valid_dump_ifinfo_req(const struct nlmsghdr *nlh, bool strict_check, struct nlattr **tb,
                                      struct netlink_ext_ack *extack)
{
    if (strict_check) {
        struct ifinfomsg *ifm;
        if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*ifm))) {
            NL_SET_ERR_MSG(extack, "Invalid header for link dump");
            return -EINVAL;
        }
        ifm = (struct ifinfomsg *)nlmsg_data(nlh);
        if (ifm->__ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change) {
            NL_SET_ERR_MSG(extack, "Invalid values in header for link dump request");
            return -EINVAL;
        }
        if (ifm->ifi_index) {
            NL_SET_ERR_MSG(extack, "Filter by device index not supported for link dumps");
            return -EINVAL;
        }
        return nlmsg_parse_deprecated_strict(nlh, sizeof(*ifm), tb, IFLA_MAX, ifla_policy, extack);
    }
    // Old requesters send only the one-byte family.
    int hdrlen = nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg) ? (int)sizeof(struct rtgenmsg)
                                                                  : (int)sizeof(struct ifinfomsg);
    return nlmsg_parse_deprecated(nlh, hdrlen, tb, IFLA_MAX, ifla_policy, extack);
}

static bool link_master_filtered(struct net_device *dev, int master_idx)
{
    struct net_device *master;
    if (!master_idx)
        return false;
    master = rtnl_master_of(dev);
    // -1 selects the devices without any master.
    if (master_idx == -1)
        return !!master;
    if (!master || master->ifindex != master_idx)
        return true;
    return false;
}

static bool link_kind_filtered(const struct net_device *dev, const struct rtnl_link_ops *kind_ops)
{
    return kind_ops && dev->rtnl_link_ops != kind_ops;
}

static bool link_dump_filtered(struct net_device *dev, int master_idx, const struct rtnl_link_ops *kind_ops)
{
    return link_master_filtered(dev, master_idx) || link_kind_filtered(dev, kind_ops);
}

int rtnl_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct netlink_ext_ack *extack = cb->extack;
    const struct nlmsghdr *nlh = cb->nlh;
    struct net *net = sock_net(skb->sk);
    struct net *tgt_net = net;
    int h, s_h;
    int idx = 0, s_idx;
    struct net_device *dev;
    struct hlist_head *head;
    struct nlattr *tb[IFLA_MAX + 1];
    u32 ext_filter_mask = 0;
    const struct rtnl_link_ops *kind_ops = nullptr;
    unsigned int flags = NLM_F_MULTI;
    int master_idx = 0;
    int netnsid = -1;
    int err, i;

    s_h = cb->args[0];
    s_idx = cb->args[1];

    err = rtnl_valid_dump_ifinfo_req(nlh, cb->strict_check, tb, extack);
    if (err < 0) {
        if (cb->strict_check)
            return err;
        goto walk_entries;
    }

    for (i = 0; i <= IFLA_MAX; ++i) {
        if (!tb[i])
            continue;
        switch (i) {
        case IFLA_TARGET_NETNSID:
            netnsid = nla_get_s32(tb[i]);
            tgt_net = rtnl_get_net_ns_capable(skb->sk, netnsid);
            if (IS_ERR(tgt_net)) {
                NL_SET_ERR_MSG(extack, "Invalid target network namespace id");
                return PTR_ERR(tgt_net);
            }
            break;
        case IFLA_EXT_MASK:
            ext_filter_mask = nla_get_u32(tb[i]);
            break;
        case IFLA_MASTER:
            master_idx = nla_get_u32(tb[i]);
            break;
        case IFLA_LINKINFO: {
            struct nlattr *linfo[IFLA_INFO_MAX + 1];
            if (!nla_parse_nested_deprecated(linfo, IFLA_INFO_MAX, tb[i], ifla_info_policy, nullptr) &&
                linfo[IFLA_INFO_KIND]) {
                char kind[60];
                nla_strscpy(kind, linfo[IFLA_INFO_KIND], sizeof(kind));
                kind_ops = rtnl_link_ops_get(kind);
            }
            break;
        }
        default:
            if (cb->strict_check) {
                NL_SET_ERR_MSG(extack, "Unsupported attribute in link dump request");
                return -EINVAL;
            }
        }
    }
    if (master_idx || kind_ops)
        flags |= NLM_F_DUMP_FILTERED;

walk_entries:
    for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
        idx = 0;
        head = &tgt_net->dev_index_head[h];
        hlist_for_each_entry(dev, head, index_hlist)
        {
            if (link_dump_filtered(dev, master_idx, kind_ops))
                goto cont;
            if (idx < s_idx)
                goto cont;
            err = rtnl_fill_ifinfo(skb, dev, net, RTM_NEWLINK, NETLINK_CB(cb->skb).portid, nlh->nlmsg_seq, 0, flags,
                                   ext_filter_mask, 0, nullptr, 0, netnsid, GFP_KERNEL);
            if (err < 0) {
                if (likely(skb->len))
                    goto out;
                goto out_err;
            }
        cont:
            idx++;
        }
    }
out:
    err = skb->len;
out_err:
    cb->args[1] = idx;
    cb->args[0] = h;
    cb->seq = tgt_net->dev_base_seq;
    {
        struct nlmsghdr *first = (struct nlmsghdr *)skb->data;
        if (skb->len >= NLMSG_HDRLEN)
            nl_dump_check_consistent(cb, first);
    }
    if (netnsid >= 0)
        put_net(tgt_net);
    return err;
}

int rtnl_calcit(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    size_t min_ifinfo_dump_size = 0;
    struct nlattr *tb[IFLA_MAX + 1];
    u32 ext_filter_mask = 0;
    struct net_device *dev;
    int hdrlen;

    hdrlen = nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg) ? (int)sizeof(struct rtgenmsg)
                                                              : (int)sizeof(struct ifinfomsg);
    if (nlmsg_parse_deprecated(nlh, hdrlen, tb, IFLA_MAX, ifla_policy, nullptr) >= 0) {
        if (tb[IFLA_EXT_MASK])
            ext_filter_mask = nla_get_u32(tb[IFLA_EXT_MASK]);
    }
    if (!ext_filter_mask)
        return NLMSG_GOODSIZE;

    rcu_read_lock();
    list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list) min_ifinfo_dump_size = max(min_ifinfo_dump_size, if_nlmsg_size(dev, ext_filter_mask));
    rcu_read_unlock();
    return nlmsg_total_size(min_ifinfo_dump_size);
}

struct sk_buff *rtmsg_ifinfo_build_skb(int type, struct net_device *dev, unsigned int change, u32 event, gfp_t flags,
                                       int *new_nsid, int new_ifindex, u32 portid, const struct nlmsghdr *nlh)
{
    struct net *net = dev_net(dev);
    struct sk_buff *skb;
    int err = -ENOBUFS;
    u32 seq = 0;

    skb = nlmsg_new(if_nlmsg_size(dev, 0), flags);
    if (skb == nullptr)
        goto errout;
    if (nlmsg_report(nlh))
        seq = nlmsg_seq(nlh);
    else
        portid = 0;
    err = rtnl_fill_ifinfo(skb, dev, dev_net(dev), type, portid, seq, change, 0, 0, event, new_nsid, new_ifindex,
                           -1, flags);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    return skb;
errout:
    rtnl_set_sk_err(net, RTNLGRP_LINK, err);
    return nullptr;
}

void rtmsg_ifinfo_send(struct sk_buff *skb, struct net_device *dev, gfp_t flags, u32 portid,
                       const struct nlmsghdr *nlh)
{
    struct net *net = dev_net(dev);
    rtnl_notify(skb, net, portid, RTNLGRP_LINK, nlh, flags);
}

static void rtmsg_ifinfo_event(int type, struct net_device *dev, unsigned int change, u32 event, gfp_t flags,
                               int *new_nsid, int new_ifindex, u32 portid, const struct nlmsghdr *nlh)
{
    if (dev->reg_state != NETREG_REGISTERED)
        return;
    struct sk_buff *skb =
        rtmsg_ifinfo_build_skb(type, dev, change, event, flags, new_nsid, new_ifindex, portid, nlh);
    if (skb)
        rtmsg_ifinfo_send(skb, dev, flags, portid, nlh);
}

void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags, u32 portid, const void *nlh)
{
    rtmsg_ifinfo_event(type, dev, change, IFLA_EVENT_NONE, flags, nullptr, 0, portid,
                       (const struct nlmsghdr *)nlh);
}

void rtmsg_ifinfo_newnet(int type, struct net_device *dev, unsigned int change, gfp_t flags, int *new_nsid,
                         int new_ifindex)
{
    rtmsg_ifinfo_event(type, dev, change, IFLA_EVENT_NONE, flags, new_nsid, new_ifindex, 0, nullptr);
}
