// The netdevice notifier chains: one global and one per namespace, with
// registration replaying the existing devices to a new listener.
#include <norix/netdevice.h>
#include <norix/net_namespace.h>
#include <norix/rtnetlink.h>
#include <norix/rwsem.h>
#include <norix/gfp.h>

static RAW_NOTIFIER_HEAD(netdev_chain);
extern int dev_boot_phase;
void pernet_ops_write_lock(void);
void pernet_ops_write_unlock(void);

const char *netdev_cmd_to_name(enum netdev_cmd cmd)
{
#define N(val)           \
    case NETDEV_##val:   \
        return "NETDEV_" #val;
    switch (cmd) {
        N(UP) N(DOWN) N(REBOOT) N(CHANGE) N(REGISTER) N(UNREGISTER) N(CHANGEMTU) N(CHANGEADDR) N(PRE_CHANGEADDR)
        N(GOING_DOWN) N(CHANGENAME) N(FEAT_CHANGE) N(BONDING_FAILOVER) N(PRE_UP) N(PRE_TYPE_CHANGE)
        N(POST_TYPE_CHANGE) N(POST_INIT) N(PRE_UNINIT) N(RELEASE) N(NOTIFY_PEERS) N(JOIN) N(CHANGEUPPER)
        N(RESEND_IGMP) N(PRECHANGEMTU) N(CHANGEINFODATA) N(BONDING_INFO) N(PRECHANGEUPPER) N(CHANGELOWERSTATE)
        N(UDP_TUNNEL_PUSH_INFO) N(UDP_TUNNEL_DROP_INFO) N(CHANGE_TX_QUEUE_LEN) N(CVLAN_FILTER_PUSH_INFO)
        N(CVLAN_FILTER_DROP_INFO) N(SVLAN_FILTER_PUSH_INFO) N(SVLAN_FILTER_DROP_INFO) N(OFFLOAD_XSTATS_ENABLE)
        N(OFFLOAD_XSTATS_DISABLE) N(OFFLOAD_XSTATS_REPORT_USED) N(OFFLOAD_XSTATS_REPORT_DELTA)
        N(XDP_FEAT_CHANGE)
    }
#undef N
    return "UNKNOWN_NETDEV_EVENT";
}

static int call_netdevice_notifier(struct notifier_block *nb, unsigned long val, struct net_device *dev)
{
    struct netdev_notifier_info info = {dev, nullptr};
    return nb->notifier_call(nb, val, &info);
}

static void call_netdevice_unregister_notifiers(struct notifier_block *nb, struct net_device *dev)
{
    if (dev->flags & IFF_UP) {
        call_netdevice_notifier(nb, NETDEV_GOING_DOWN, dev);
        call_netdevice_notifier(nb, NETDEV_DOWN, dev);
    }
    call_netdevice_notifier(nb, NETDEV_UNREGISTER, dev);
}

static int call_netdevice_register_net_notifiers(struct notifier_block *nb, struct net *net)
{
    struct net_device *dev;
    int err;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        err = notifier_to_errno(call_netdevice_notifier(nb, NETDEV_REGISTER, dev));
        if (err)
            goto rollback;
        if (dev->flags & IFF_UP)
            call_netdevice_notifier(nb, NETDEV_UP, dev);
    }
    return 0;
rollback:
    list_for_each_entry_continue_reverse(dev, &net->dev_base_head, dev_list)
        call_netdevice_unregister_notifiers(nb, dev);
    return err;
}

static void call_netdevice_unregister_net_notifiers(struct notifier_block *nb, struct net *net)
{
    struct net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list)
        call_netdevice_unregister_notifiers(nb, dev);
}

int register_netdevice_notifier(struct notifier_block *nb)
{
    struct net *net;
    int err;

    pernet_ops_write_lock();
    rtnl_lock();
    err = raw_notifier_chain_register(&netdev_chain, nb);
    if (err)
        goto unlock;
    if (dev_boot_phase)
        goto unlock;
    for_each_net(net) {
        err = call_netdevice_register_net_notifiers(nb, net);
        if (err)
            goto rollback;
    }
unlock:
    rtnl_unlock();
    pernet_ops_write_unlock();
    return err;

rollback:
    for (struct net *prev = list_prev_entry(net, list); !list_entry_is_head(prev, &net_namespace_list, list);
         prev = list_prev_entry(prev, list))
        call_netdevice_unregister_net_notifiers(nb, prev);
    raw_notifier_chain_unregister(&netdev_chain, nb);
    goto unlock;
}

int unregister_netdevice_notifier(struct notifier_block *nb)
{
    struct net *net;
    pernet_ops_write_lock();
    rtnl_lock();
    int err = raw_notifier_chain_unregister(&netdev_chain, nb);
    if (!err)
        for_each_net(net)
            call_netdevice_unregister_net_notifiers(nb, net);
    rtnl_unlock();
    pernet_ops_write_unlock();
    return err;
}

int __register_netdevice_notifier_net(struct net *net, struct notifier_block *nb, bool ignore_call_fail)
{
    int err = raw_notifier_chain_register(&net->netdev_chain, nb);
    if (err)
        return err;
    if (dev_boot_phase)
        return 0;
    err = call_netdevice_register_net_notifiers(nb, net);
    if (err && !ignore_call_fail) {
        raw_notifier_chain_unregister(&net->netdev_chain, nb);
        return err;
    }
    return 0;
}

int __unregister_netdevice_notifier_net(struct net *net, struct notifier_block *nb)
{
    int err = raw_notifier_chain_unregister(&net->netdev_chain, nb);
    if (err)
        return err;
    call_netdevice_unregister_net_notifiers(nb, net);
    return 0;
}

int register_netdevice_notifier_net(struct net *net, struct notifier_block *nb)
{
    rtnl_lock();
    int err = __register_netdevice_notifier_net(net, nb, false);
    rtnl_unlock();
    return err;
}

int unregister_netdevice_notifier_net(struct net *net, struct notifier_block *nb)
{
    rtnl_lock();
    int err = __unregister_netdevice_notifier_net(net, nb);
    rtnl_unlock();
    return err;
}

int register_netdevice_notifier_dev_net(struct net_device *dev, struct notifier_block *nb,
                                        struct netdev_net_notifier *nn)
{
    rtnl_lock();
    int err = __register_netdevice_notifier_net(dev_net(dev), nb, false);
    if (!err) {
        nn->nb = nb;
        list_add(&nn->list, &dev->net_notifier_list);
    }
    rtnl_unlock();
    return err;
}

int unregister_netdevice_notifier_dev_net(struct net_device *dev, struct notifier_block *nb,
                                          struct netdev_net_notifier *nn)
{
    rtnl_lock();
    list_del(&nn->list);
    int err = __unregister_netdevice_notifier_net(dev_net(dev), nb);
    rtnl_unlock();
    return err;
}

int call_netdevice_notifiers_info(unsigned long val, struct netdev_notifier_info *info)
{
    ASSERT_RTNL();
    struct net *net = dev_net(info->dev);
    // The namespace's listeners first; their stop ends the walk.
    int ret = raw_notifier_call_chain(&net->netdev_chain, val, info);
    if (ret & NOTIFY_STOP_MASK)
        return ret;
    return raw_notifier_call_chain(&netdev_chain, val, info);
}

int call_netdevice_notifiers(unsigned long val, struct net_device *dev)
{
    struct netdev_notifier_info info = {dev, nullptr};
    return call_netdevice_notifiers_info(val, &info);
}

void netdev_state_change(struct net_device *dev)
{
    if (dev->flags & IFF_UP) {
        struct netdev_notifier_change_info change_info = {{dev, nullptr}, 0};
        call_netdevice_notifiers_info(NETDEV_CHANGE, &change_info.info);
        rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL, 0, nullptr);
    }
}

void netdev_features_change(struct net_device *dev) { call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev); }

void __netdev_notify_peers(struct net_device *dev)
{
    ASSERT_RTNL();
    call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, dev);
    call_netdevice_notifiers(NETDEV_RESEND_IGMP, dev);
}

void netdev_notify_peers(struct net_device *dev)
{
    rtnl_lock();
    __netdev_notify_peers(dev);
    rtnl_unlock();
}

void netdev_lower_state_changed(struct net_device *lower_dev, void *lower_state_info)
{
    struct netdev_notifier_changelowerstate_info info = {{lower_dev, nullptr}, lower_state_info};
    ASSERT_RTNL();
    call_netdevice_notifiers_info(NETDEV_CHANGELOWERSTATE, &info.info);
}

int dev_pre_changeaddr_notify(struct net_device *dev, const char *addr, struct netlink_ext_ack *extack)
{
    struct netdev_notifier_pre_changeaddr_info info = {{dev, extack}, (const unsigned char *)addr};
    int rc = call_netdevice_notifiers_info(NETDEV_PRE_CHANGEADDR, &info.info);
    return notifier_to_errno(rc);
}
