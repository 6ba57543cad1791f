// Changing a registered device: interface flags with the promiscuous and
// all-multicast counts, MTU, hardware address, queue length, group and
// carrier. Callers are rtnetlink, the interface ioctls and sysfs.
#include <norix/netdevice.h>
#include <norix/rtnetlink.h>
#include <norix/random.h>
#include <norix/printk.h>
#include <norix/rwsem.h>
#include <norix/inet.h>
#include <net/netlink.h>

int __dev_open(struct net_device *dev, struct netlink_ext_ack *extack);
void __dev_close_many(struct list_head *head);

static DECLARE_RWSEM(dev_addr_sem);

// Flags user space may set; the rest are kept or have their own operations.
#define IFF_USER_SETTABLE (IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC | IFF_MULTICAST | IFF_PORTSEL | IFF_AUTOMEDIA)
#define IFF_KEPT 0x70F5B
#define IFF_VOLATILE                                                                                         \
    (IFF_LOOPBACK | IFF_POINTOPOINT | IFF_BROADCAST | IFF_ECHO | IFF_MASTER | IFF_SLAVE | IFF_RUNNING |       \
     IFF_LOWER_UP | IFF_DORMANT)

unsigned int dev_get_flags(const struct net_device *dev)
{
    unsigned int flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
                         (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
    if (netif_running(dev)) {
        if (dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN)
            flags |= IFF_RUNNING;
        if (netif_carrier_ok(dev))
            flags |= IFF_LOWER_UP;
        if (test_bit(__LINK_STATE_DORMANT, &dev->state))
            flags |= IFF_DORMANT;
    }
    return flags;
}

void __dev_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int gchanges, u32 portid,
                        const struct nlmsghdr *nlh)
{
    unsigned int changes = dev->flags ^ old_flags;
    if (gchanges)
        rtmsg_ifinfo(RTM_NEWLINK, dev, gchanges, GFP_ATOMIC, portid, nlh);
    if (changes & IFF_UP) {
        if (dev->flags & IFF_UP)
            call_netdevice_notifiers(NETDEV_UP, dev);
        else
            call_netdevice_notifiers(NETDEV_DOWN, dev);
    }
    if (dev->flags & IFF_UP && (changes & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_VOLATILE))) {
        struct netdev_notifier_change_info change_info = {
            .info = {.dev = dev},
            .flags_changed = changes,
        };
        call_netdevice_notifiers_info(NETDEV_CHANGE, &change_info.info);
    }
}

static int __dev_set_promiscuity(struct net_device *dev, int inc, bool notify)
{
    unsigned int old_flags = dev->flags;
    ASSERT_RTNL();
    dev->flags |= IFF_PROMISC;
    dev->promiscuity += inc;
    if (dev->promiscuity == 0) {
        // Reaching zero from above ends promiscuity; from below it wrapped.
        if (inc < 0) {
            dev->flags &= ~IFF_PROMISC;
        } else {
            dev->promiscuity -= inc;
            netdev_warn(dev, "promiscuity touches roof, set promiscuity failed. promiscuity feature of device "
                             "might be broken.\n");
            return -EOVERFLOW;
        }
    }
    if (dev->flags != old_flags) {
        netdev_info(dev, "%s promiscuous mode\n", dev->flags & IFF_PROMISC ? "entered" : "left");
        if (dev->netdev_ops->ndo_change_rx_flags)
            dev->netdev_ops->ndo_change_rx_flags(dev, IFF_PROMISC);
    }
    if (notify)
        __dev_notify_flags(dev, old_flags, IFF_PROMISC, 0, nullptr);
    return 0;
}

int dev_set_promiscuity(struct net_device *dev, int inc)
{
    unsigned int old_flags = dev->flags;
    int err = __dev_set_promiscuity(dev, inc, true);
    if (err < 0)
        return err;
    if (dev->flags != old_flags)
        dev_set_rx_mode(dev);
    return err;
}

static int __dev_set_allmulti(struct net_device *dev, int inc, bool notify)
{
    unsigned int old_flags = dev->flags, old_gflags = dev->gflags;
    ASSERT_RTNL();
    dev->flags |= IFF_ALLMULTI;
    dev->allmulti += inc;
    if (dev->allmulti == 0) {
        if (inc < 0) {
            dev->flags &= ~IFF_ALLMULTI;
        } else {
            dev->allmulti -= inc;
            netdev_warn(dev, "allmulti touches roof, set allmulti failed. allmulti feature of device might be "
                             "broken.\n");
            return -EOVERFLOW;
        }
    }
    if (dev->flags ^ old_flags) {
        netdev_info(dev, "%s allmulticast mode\n", dev->flags & IFF_ALLMULTI ? "entered" : "left");
        if (dev->netdev_ops->ndo_change_rx_flags)
            dev->netdev_ops->ndo_change_rx_flags(dev, IFF_ALLMULTI);
        dev_set_rx_mode(dev);
        if (notify)
            __dev_notify_flags(dev, old_flags, dev->gflags ^ old_gflags, 0, nullptr);
    }
    return 0;
}

int dev_set_allmulti(struct net_device *dev, int inc) { return __dev_set_allmulti(dev, inc, true); }

int __dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_ext_ack *extack)
{
    unsigned int old_flags = dev->flags;
    int ret;
    ASSERT_RTNL();

    dev->flags = (flags & IFF_USER_SETTABLE) | (dev->flags & IFF_KEPT);
    if ((old_flags ^ flags) & IFF_MULTICAST)
        if (dev->netdev_ops->ndo_change_rx_flags)
            dev->netdev_ops->ndo_change_rx_flags(dev, IFF_MULTICAST);
    dev_set_rx_mode(dev);

    ret = 0;
    if ((old_flags ^ flags) & IFF_UP) {
        if (old_flags & IFF_UP) {
            LIST_HEAD(single);
            list_add(&dev->close_list, &single);
            __dev_close_many(&single);
            list_del(&single);
        } else {
            ret = __dev_open(dev, extack);
        }
    }

    if ((flags ^ dev->gflags) & IFF_PROMISC) {
        int inc = (flags & IFF_PROMISC) ? 1 : -1;
        unsigned int old = dev->flags;
        dev->gflags ^= IFF_PROMISC;
        if (__dev_set_promiscuity(dev, inc, false) >= 0)
            if (dev->flags != old)
                dev_set_rx_mode(dev);
    }
    if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
        int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
        dev->gflags ^= IFF_ALLMULTI;
        __dev_set_allmulti(dev, inc, false);
    }
    return ret;
}

int dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_ext_ack *extack)
{
    unsigned int changes, old_flags = dev->flags, old_gflags = dev->gflags;
    int ret = __dev_change_flags(dev, flags, extack);
    if (ret < 0)
        return ret;
    changes = (old_flags ^ dev->flags) | (old_gflags ^ dev->gflags);
    __dev_notify_flags(dev, old_flags, changes, 0, nullptr);
    return ret;
}

// ---- MTU ----

int dev_validate_mtu(struct net_device *dev, int new_mtu, struct netlink_ext_ack *extack)
{
    if (new_mtu < 0 || new_mtu < (int)dev->min_mtu) {
        NL_SET_ERR_MSG(extack, "mtu less than device minimum");
        return -EINVAL;
    }
    if (dev->max_mtu > 0 && new_mtu > (int)dev->max_mtu) {
        NL_SET_ERR_MSG(extack, "mtu greater than device maximum");
        return -EINVAL;
    }
    return 0;
}

static int __dev_set_mtu(struct net_device *dev, int new_mtu)
{
    if (dev->netdev_ops->ndo_change_mtu)
        return dev->netdev_ops->ndo_change_mtu(dev, new_mtu);
    WRITE_ONCE(dev->mtu, new_mtu);
    return 0;
}

static int call_netdevice_notifiers_mtu(unsigned long val, struct net_device *dev, u32 arg)
{
    struct netdev_notifier_info_ext info = {.info = {.dev = dev}};
    info.ext.mtu = arg;
    return call_netdevice_notifiers_info(val, &info.info);
}

int dev_set_mtu_ext(struct net_device *dev, int new_mtu, struct netlink_ext_ack *extack)
{
    int err, orig_mtu;
    if (new_mtu == (int)dev->mtu)
        return 0;
    err = dev_validate_mtu(dev, new_mtu, extack);
    if (err)
        return err;
    if (!netif_device_present(dev))
        return -ENODEV;
    err = notifier_to_errno(call_netdevice_notifiers(NETDEV_PRECHANGEMTU, dev));
    if (err)
        return err;
    orig_mtu = dev->mtu;
    err = __dev_set_mtu(dev, new_mtu);
    if (!err) {
        err = notifier_to_errno(call_netdevice_notifiers_mtu(NETDEV_CHANGEMTU, dev, orig_mtu));
        if (err) {
            // A listener refused: put the old MTU back and tell everyone again.
            __dev_set_mtu(dev, orig_mtu);
            call_netdevice_notifiers_mtu(NETDEV_CHANGEMTU, dev, new_mtu);
        }
    }
    return err;
}

int dev_set_mtu(struct net_device *dev, int new_mtu)
{
    struct netlink_ext_ack extack = {};
    int err = dev_set_mtu_ext(dev, new_mtu, &extack);
    if (err && extack._msg && net_ratelimit())
        pr_err("%s: %s\n", dev->name, extack._msg);
    return err;
}

// ---- Hardware address, queue length, group, carrier ----

int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa, struct netlink_ext_ack *extack)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    int err;
    if (!ops->ndo_set_mac_address)
        return -EOPNOTSUPP;
    if (sa->sa_family != dev->type)
        return -EINVAL;
    if (!netif_device_present(dev))
        return -ENODEV;
    err = dev_pre_changeaddr_notify(dev, sa->sa_data, extack);
    if (err)
        return err;
    if (memcmp(dev->dev_addr, sa->sa_data, dev->addr_len)) {
        err = ops->ndo_set_mac_address(dev, sa);
        if (err)
            return err;
    }
    dev->addr_assign_type = NET_ADDR_SET;
    call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    return 0;
}

int dev_set_mac_address_user(struct net_device *dev, struct sockaddr *sa, struct netlink_ext_ack *extack)
{
    down_write(&dev_addr_sem);
    int ret = dev_set_mac_address(dev, sa, extack);
    up_write(&dev_addr_sem);
    return ret;
}

int dev_get_mac_address(struct sockaddr *sa, struct net *net, char *dev_name)
{
    size_t size = sizeof(sa->sa_data);
    struct net_device *dev;
    int ret = 0;

    down_read(&dev_addr_sem);
    rcu_read_lock();
    dev = dev_get_by_name_rcu(net, dev_name);
    if (!dev) {
        ret = -ENODEV;
    } else {
        if (!dev->addr_len)
            memset(sa->sa_data, 0, size);
        else
            memcpy(sa->sa_data, dev->dev_addr, min_t(size_t, size, dev->addr_len));
        sa->sa_family = dev->type;
    }
    rcu_read_unlock();
    up_read(&dev_addr_sem);
    return ret;
}

int dev_change_tx_queue_len(struct net_device *dev, unsigned long new_len)
{
    unsigned int orig_len = dev->tx_queue_len;
    int res;
    if (new_len != (unsigned int)new_len)
        return -ERANGE;
    if (new_len == orig_len)
        return 0;
    WRITE_ONCE(dev->tx_queue_len, new_len);
    // The queueing disciplines read the length when they queue.
    res = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGE_TX_QUEUE_LEN, dev));
    if (res) {
        netdev_err(dev, "refused to change device tx_queue_len\n");
        WRITE_ONCE(dev->tx_queue_len, orig_len);
    }
    return res;
}

void dev_set_group(struct net_device *dev, int new_group) { dev->group = new_group; }

int dev_change_carrier(struct net_device *dev, bool new_carrier)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    if (!ops->ndo_change_carrier)
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    return ops->ndo_change_carrier(dev, new_carrier);
}

int dev_change_proto_down(struct net_device *dev, bool proto_down)
{
    if (!(dev->priv_flags & IFF_CHANGE_PROTO_DOWN))
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    if (proto_down)
        netif_carrier_off(dev);
    else
        netif_carrier_on(dev);
    dev->proto_down = proto_down;
    return 0;
}

void dev_change_proto_down_reason(struct net_device *dev, unsigned long mask, u32 value)
{
    if (!mask) {
        dev->proto_down_reason = value;
        return;
    }
    for (int b = 0; b < 32; b++) {
        if (!(mask & (1UL << b)))
            continue;
        if (value & (1U << b))
            dev->proto_down_reason |= 1U << b;
        else
            dev->proto_down_reason &= ~(1U << b);
    }
}
