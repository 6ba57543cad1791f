// Hardware address lists: the device's own addresses (the first is the
// current one), with a shadow copy that catches drivers writing the
// address directly; and the unicast and multicast filter lists.
#include <norix/netdevice.h>
#include <norix/rculist.h>
#include <norix/slab.h>
#include <norix/rtnetlink.h>

void __hw_addr_init(struct netdev_hw_addr_list *list)
{
    INIT_LIST_HEAD(&list->list);
    list->count = 0;
    list->tree = RB_ROOT;
}

static void ha_rcu_free(struct rcu_head *head) { kfree(container_of(head, struct netdev_hw_addr, rcu_head)); }

static void __hw_addr_flush(struct netdev_hw_addr_list *list)
{
    struct netdev_hw_addr *ha, *tmp;
    list->tree = RB_ROOT;
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        list_del_rcu(&ha->list);
        call_rcu(&ha->rcu_head, ha_rcu_free);
    }
    list->count = 0;
}

static void dev_addr_check(struct net_device *dev)
{
    if (!memcmp(dev->dev_addr, dev->dev_addr_shadow, MAX_ADDR_LEN))
        return;
    netdev_warn(dev, "Current addr:  %*ph\n", MAX_ADDR_LEN, dev->dev_addr);
    netdev_warn(dev, "Expected addr: %*ph\n", MAX_ADDR_LEN, dev->dev_addr_shadow);
    netdev_WARN(dev, "Incorrect netdev->dev_addr\n");
}

int dev_addr_init(struct net_device *dev)
{
    struct netdev_hw_addr_list *list = &dev->dev_addrs;
    __hw_addr_init(list);
    struct netdev_hw_addr *ha = (struct netdev_hw_addr *)kzalloc(sizeof(*ha), GFP_KERNEL);
    if (!ha)
        return -ENOMEM;
    ha->type = NETDEV_HW_ADDR_T_LAN;
    ha->refcount = 1;
    list_add_tail_rcu(&ha->list, &list->list);
    list->count = 1;
    dev->dev_addr = ha->addr;
    return 0;
}

void dev_addr_flush(struct net_device *dev)
{
    if (dev->dev_addr)
        dev_addr_check(dev);
    __hw_addr_flush(&dev->dev_addrs);
    dev->dev_addr = nullptr;
}

void dev_addr_mod(struct net_device *dev, unsigned int offset, const void *addr, size_t len)
{
    dev_addr_check(dev);
    struct netdev_hw_addr *ha = container_of(dev->dev_addr, struct netdev_hw_addr, addr[0]);
    memcpy(&ha->addr[offset], addr, len);
    memcpy(&dev->dev_addr_shadow[offset], addr, len);
}

void dev_uc_init(struct net_device *dev) { __hw_addr_init(&dev->uc); }
void dev_mc_init(struct net_device *dev) { __hw_addr_init(&dev->mc); }

void dev_uc_flush(struct net_device *dev)
{
    spin_lock_bh(&dev->addr_list_lock);
    __hw_addr_flush(&dev->uc);
    spin_unlock_bh(&dev->addr_list_lock);
}

void dev_mc_flush(struct net_device *dev)
{
    spin_lock_bh(&dev->addr_list_lock);
    __hw_addr_flush(&dev->mc);
    spin_unlock_bh(&dev->addr_list_lock);
}

void __dev_set_rx_mode(struct net_device *dev)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    // A device that is down or absent programs its filters when it opens.
    if (!(dev->flags & IFF_UP) || !netif_device_present(dev))
        return;
    if (ops->ndo_set_rx_mode)
        ops->ndo_set_rx_mode(dev);
}

void dev_set_rx_mode(struct net_device *dev)
{
    spin_lock_bh(&dev->addr_list_lock);
    __dev_set_rx_mode(dev);
    spin_unlock_bh(&dev->addr_list_lock);
}
