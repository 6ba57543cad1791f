// The net_device object: one allocation holding the device and its
// driver's private area, its queues, per-CPU reference count and counters.
#include <norix/netdevice.h>
#include <norix/net_namespace.h>
#include <norix/rtnetlink.h>
#include <norix/slab.h>
#include <norix/percpu.h>
#include <norix/cpumask.h>
#include <norix/printk.h>
#include <norix/jiffies.h>

extern const struct ethtool_ops default_ethtool_ops;
void netif_napi_del_all(struct net_device *dev);

struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                                    void (*setup)(struct net_device *), unsigned int txqs, unsigned int rxqs)
{
    BUG_ON(strlen(name) >= sizeof(((struct net_device *)0)->name));
    if (txqs < 1) {
        pr_err("alloc_netdev: Unable to allocate device with zero queues\n");
        return nullptr;
    }
    if (rxqs < 1) {
        pr_err("alloc_netdev: Unable to allocate device with zero RX queues\n");
        return nullptr;
    }
    if (txqs > 65535 || rxqs > 65535)
        return nullptr;

    size_t alloc_size = ALIGN(sizeof(struct net_device), NETDEV_ALIGN) + sizeof_priv + NETDEV_ALIGN - 1;
    void *p = kvzalloc(alloc_size, GFP_KERNEL_ACCOUNT | __GFP_RETRY_MAYFAIL);
    if (!p)
        return nullptr;
    struct net_device *dev = (struct net_device *)ALIGN((unsigned long)p, NETDEV_ALIGN);
    dev->padded = (char *)dev - (char *)p;

    dev->pcpu_refcnt = (int *)alloc_percpu(int);
    if (!dev->pcpu_refcnt)
        goto free_dev;
    dev_hold(dev);

    if (dev_addr_init(dev))
        goto free_pcpu;
    dev_mc_init(dev);
    dev_uc_init(dev);

    dev_net_set(dev, &init_net);
    dev->gso_max_size = 65536;
    dev->gso_ipv4_max_size = 65536;
    dev->gro_max_size = 65536;
    dev->gro_ipv4_max_size = 65536;
    dev->tso_max_size = 65536;
    dev->gso_max_segs = 65535;
    dev->tso_max_segs = 65535;
    dev->upper_level = 1;
    dev->lower_level = 1;
    dev->xdp_zc_max_segs = 1;
    INIT_LIST_HEAD(&dev->napi_list);
    INIT_LIST_HEAD(&dev->unreg_list);
    INIT_LIST_HEAD(&dev->close_list);
    INIT_LIST_HEAD(&dev->link_watch_list);
    INIT_LIST_HEAD(&dev->adj_list.upper);
    INIT_LIST_HEAD(&dev->adj_list.lower);
    INIT_LIST_HEAD(&dev->ptype_all);
    INIT_LIST_HEAD(&dev->ptype_specific);
    INIT_LIST_HEAD(&dev->net_notifier_list);
    for (auto &h : dev->qdisc_hash)
        INIT_HLIST_HEAD(&h);
    dev->priv_flags = IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;

    setup(dev);

    if (!dev->tx_queue_len) {
        dev->priv_flags |= IFF_NO_QUEUE;
        dev->tx_queue_len = 1000;
    }

    dev->num_tx_queues = txqs;
    dev->real_num_tx_queues = txqs;
    // Each queue's byte limits sit on their own cache line.
    dev->_tx = (struct netdev_queue *)kvmalloc_node(txqs * sizeof(struct netdev_queue),
                                                    GFP_KERNEL_ACCOUNT | __GFP_RETRY_MAYFAIL | __GFP_ZERO, -1);
    if (!dev->_tx)
        goto free_all;
    for (unsigned int i = 0; i < txqs; i++) {
        struct netdev_queue *q = &dev->_tx[i];
        q->dev = dev;
        spin_lock_init(&q->_xmit_lock);
        q->xmit_lock_owner = -1;
        dql_init(&q->dql, HZ);
    }
    spin_lock_init(&dev->tx_global_lock);

    dev->num_rx_queues = rxqs;
    dev->real_num_rx_queues = rxqs;
    dev->_rx = (struct netdev_rx_queue *)kvzalloc(rxqs * sizeof(struct netdev_rx_queue), GFP_KERNEL_ACCOUNT |
                                                                                            __GFP_RETRY_MAYFAIL);
    if (!dev->_rx)
        goto free_all;
    for (unsigned int i = 0; i < rxqs; i++) {
        dev->_rx[i].dev = dev;
        dev->_rx[i].queue_index = i;
    }

    strscpy(dev->name, name, IFNAMSIZ);
    dev->name_assign_type = name_assign_type;
    dev->group = 0;
    if (!dev->ethtool_ops)
        dev->ethtool_ops = &default_ethtool_ops;
    return dev;

free_all:
    free_netdev(dev);
    return nullptr;
free_pcpu:
    free_percpu(dev->pcpu_refcnt);
free_dev:
    netdev_freemem(dev);
    return nullptr;
}

void netdev_freemem(struct net_device *dev) { kvfree((char *)dev - dev->padded); }

void free_netdev(struct net_device *dev)
{
    // Registration failed and its unwinding is still running: the end of
    // unregistration frees the device.
    if (dev->reg_state == NETREG_UNREGISTERING) {
        ASSERT_RTNL();
        dev->needs_free_netdev = true;
        return;
    }
    kvfree(dev->_tx);
    dev->_tx = nullptr;
    kvfree(dev->_rx);
    dev->_rx = nullptr;
    kfree(dev->ingress_queue);
    dev->ingress_queue = nullptr;
    dev_addr_flush(dev);
    netif_napi_del_all(dev);

    free_percpu(dev->pcpu_refcnt);
    dev->pcpu_refcnt = nullptr;
    free_percpu(dev->core_stats);
    dev->core_stats = nullptr;

    if (dev->reg_state == NETREG_UNINITIALIZED) {
        netdev_freemem(dev);
        return;
    }
    BUG_ON(dev->reg_state != NETREG_UNREGISTERED);
    dev->reg_state = NETREG_RELEASED;
    put_device(&dev->dev);
}

int netdev_do_alloc_pcpu_stats(struct net_device *dev)
{
    void *v;
    // A device with a peer keeps tunnel statistics, so that a packet
    // redirected across namespaces can be counted on it.
    if (dev->netdev_ops->ndo_get_peer_dev && dev->pcpu_stat_type != NETDEV_PCPU_STAT_TSTATS)
        return -EOPNOTSUPP;
    switch (dev->pcpu_stat_type) {
    case NETDEV_PCPU_STAT_NONE:
        return 0;
    case NETDEV_PCPU_STAT_LSTATS:
        v = dev->lstats = (struct pcpu_lstats *)__alloc_percpu(sizeof(struct pcpu_lstats), 16);
        break;
    case NETDEV_PCPU_STAT_TSTATS:
        v = dev->tstats = (struct pcpu_sw_netstats *)__alloc_percpu(sizeof(struct pcpu_sw_netstats), 32);
        break;
    case NETDEV_PCPU_STAT_DSTATS:
        v = dev->dstats = (struct pcpu_dstats *)__alloc_percpu(sizeof(struct pcpu_dstats), 64);
        break;
    default:
        return -EINVAL;
    }
    return v ? 0 : -ENOMEM;
}

void netdev_do_free_pcpu_stats(struct net_device *dev)
{
    switch (dev->pcpu_stat_type) {
    case NETDEV_PCPU_STAT_LSTATS:
        free_percpu(dev->lstats);
        break;
    case NETDEV_PCPU_STAT_TSTATS:
        free_percpu(dev->tstats);
        break;
    case NETDEV_PCPU_STAT_DSTATS:
        free_percpu(dev->dstats);
        break;
    default:
        break;
    }
    dev->lstats = nullptr;
}

struct net_device_core_stats *netdev_core_stats_alloc(struct net_device *dev)
{
    struct net_device_core_stats *p =
        (struct net_device_core_stats *)__alloc_percpu_gfp(sizeof(struct net_device_core_stats),
                                                           alignof(struct net_device_core_stats),
                                                           GFP_ATOMIC | __GFP_NOWARN);
    if (!p)
        return READ_ONCE(dev->core_stats);
    struct net_device_core_stats *expected = nullptr;
    if (!__atomic_compare_exchange_n(&dev->core_stats, &expected, p, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        free_percpu(p);
        return expected;
    }
    return p;
}

void netdev_set_default_ethtool_ops(struct net_device *dev, const struct ethtool_ops *ops)
{
    if (dev->ethtool_ops == &default_ethtool_ops)
        dev->ethtool_ops = ops;
}
