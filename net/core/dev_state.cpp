// Bringing devices up and down, singly and in batches.
#include <norix/netdevice.h>
#include <norix/rtnetlink.h>
#include <norix/random.h>
#include <norix/printk.h>

void dev_activate(struct net_device *dev);
void dev_deactivate_many(struct list_head *head);

int __dev_open(struct net_device *dev, struct netlink_ext_ack *extack)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    int ret;

    ASSERT_RTNL();
    if (!netif_device_present(dev))
        return -ENODEV;

    struct netdev_notifier_info info = {dev, extack};
    ret = notifier_to_errno(call_netdevice_notifiers_info(NETDEV_PRE_UP, &info));
    if (ret)
        return ret;

    set_bit(__LINK_STATE_START, &dev->state);
    if (ops->ndo_validate_addr)
        ret = ops->ndo_validate_addr(dev);
    if (!ret && ops->ndo_open)
        ret = ops->ndo_open(dev);
    if (ret) {
        clear_bit(__LINK_STATE_START, &dev->state);
        return ret;
    }
    dev->flags |= IFF_UP;
    dev_set_rx_mode(dev);
    dev_activate(dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    return 0;
}

int dev_open(struct net_device *dev, struct netlink_ext_ack *extack)
{
    if (dev->flags & IFF_UP)
        return 0;
    int ret = __dev_open(dev, extack);
    if (ret < 0)
        return ret;
    rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL, 0, nullptr);
    call_netdevice_notifiers(NETDEV_UP, dev);
    return ret;
}

void __dev_close_many(struct list_head *head)
{
    struct net_device *dev;
    ASSERT_RTNL();
    list_for_each_entry(dev, head, close_list) {
        call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
        clear_bit(__LINK_STATE_START, &dev->state);
        // Pollers must see the device stopped before the queues go.
        smp_mb__after_atomic();
    }
    dev_deactivate_many(head);
    list_for_each_entry(dev, head, close_list) {
        if (dev->netdev_ops->ndo_stop)
            dev->netdev_ops->ndo_stop(dev);
        dev->flags &= ~IFF_UP;
    }
}

void dev_close_many(struct list_head *head, bool unlink)
{
    struct net_device *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, head, close_list)
        if (!(dev->flags & IFF_UP))
            list_del_init(&dev->close_list);
    __dev_close_many(head);
    list_for_each_entry_safe(dev, tmp, head, close_list) {
        rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL, 0, nullptr);
        call_netdevice_notifiers(NETDEV_DOWN, dev);
        if (unlink)
            list_del_init(&dev->close_list);
    }
}

void dev_close(struct net_device *dev)
{
    if (dev->flags & IFF_UP) {
        LIST_HEAD(single);
        list_add(&dev->close_list, &single);
        dev_close_many(&single, true);
        list_del(&single);
    }
}
