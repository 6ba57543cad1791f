// The loopback device, one per namespace: what is sent on it is received
// again at once. And the system's blackhole device, which drops all.
#include <norix/netdevice.h>
#include <norix/etherdevice.h>
#include <norix/net_namespace.h>
#include <norix/rtnetlink.h>
#include <norix/dst.h>
#include <norix/percpu.h>
#include <norix/printk.h>
#include <norix/panic.h>
#include <norix/init.h>

bool net_ratelimit(void);
void dev_init_scheduler(struct net_device *dev);
void dev_activate(struct net_device *dev);

struct net_device *blackhole_netdev;

#define LOOPBACK_TSO_MAX_SIZE 524280
#define LOOPBACK_SOFTWARE_GSO (NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO_MANGLEID | NETIF_F_TSO6 | \
                               NETIF_F_GSO_SCTP | NETIF_F_GSO_UDP_L4 | NETIF_F_GSO_FRAGLIST)

static netdev_tx_t loopback_xmit(struct sk_buff *skb, struct net_device *dev)
{
    if (!skb->mono_delivery_time)
        skb->tstamp = 0;
    skb_orphan(skb);

    // The packet keeps its route: make the reference a counted one.
    if (skb->_skb_refdst & 1UL) {
        struct dst_entry *dst = skb_dst(skb);
        if (dst_hold_safe(dst))
            skb->_skb_refdst = (unsigned long)dst;
        else
            skb->_skb_refdst = 0;
    }
    if (skb->_skb_refdst)
        skb->slow_gro = 1;

    skb->protocol = eth_type_trans(skb, dev);
    int len = skb->len;
    if (likely(__netif_rx(skb) == NET_RX_SUCCESS)) {
        struct pcpu_lstats *lb_stats = this_cpu_ptr(dev->lstats);
        u64_stats_update_begin(&lb_stats->syncp);
        lb_stats->bytes += len;
        lb_stats->packets++;
        u64_stats_update_end(&lb_stats->syncp);
    }
    return NETDEV_TX_OK;
}

void dev_lstats_read(struct net_device *dev, u64 *packets, u64 *bytes)
{
    int i;
    *packets = 0;
    *bytes = 0;
    for_each_possible_cpu(i) {
        const struct pcpu_lstats *lb_stats = per_cpu_ptr(dev->lstats, i);
        u64 tbytes, tpackets;
        unsigned int start;
        do {
            start = u64_stats_fetch_begin(&lb_stats->syncp);
            tpackets = lb_stats->packets;
            tbytes = lb_stats->bytes;
        } while (u64_stats_fetch_retry(&lb_stats->syncp, start));
        *bytes += tbytes;
        *packets += tpackets;
    }
}

static void loopback_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats);

static int loopback_dev_init(struct net_device *dev)
{
    dev->lstats = (struct pcpu_lstats *)__alloc_percpu(sizeof(struct pcpu_lstats), 16);
    if (!dev->lstats)
        return -ENOMEM;
    int i;
    for_each_possible_cpu(i)
        u64_stats_init(&per_cpu_ptr(dev->lstats, i)->syncp);
    return 0;
}

static void loopback_dev_free(struct net_device *dev)
{
    dev_net(dev)->loopback_dev = nullptr;
    free_percpu(dev->lstats);
    dev->lstats = nullptr;
}

static const struct net_device_ops loopback_ops = {
    .ndo_init = loopback_dev_init,
    .ndo_start_xmit = loopback_xmit,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_get_stats64 = loopback_get_stats64,
};

static void gen_lo_setup(struct net_device *dev, unsigned int mtu, const struct header_ops *hdr_ops,
                         const struct net_device_ops *dev_ops, void (*dev_destructor)(struct net_device *dev))
{
    dev->mtu = mtu;
    dev->hard_header_len = ETH_HLEN;
    dev->min_header_len = ETH_HLEN;
    dev->addr_len = ETH_ALEN;
    dev->type = ARPHRD_LOOPBACK;
    dev->flags = IFF_LOOPBACK;
    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
    dev->priv_flags &= ~(IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
    dev->hw_features = LOOPBACK_SOFTWARE_GSO;
    dev->features = NETIF_F_SG | NETIF_F_FRAGLIST | LOOPBACK_SOFTWARE_GSO | NETIF_F_HW_CSUM | NETIF_F_RXCSUM |
                    NETIF_F_SCTP_CRC | NETIF_F_HIGHDMA | NETIF_F_LLTX | NETIF_F_NETNS_LOCAL |
                    NETIF_F_VLAN_CHALLENGED | NETIF_F_LOOPBACK;
    dev->header_ops = hdr_ops;
    dev->netdev_ops = dev_ops;
    dev->needs_free_netdev = true;
    dev->priv_destructor = dev_destructor;
    dev->tso_max_size = LOOPBACK_TSO_MAX_SIZE;
}

static void loopback_setup(struct net_device *dev)
{
    gen_lo_setup(dev, 65536, &eth_header_ops, &loopback_ops, loopback_dev_free);
}

static int loopback_net_init(struct net *net)
{
    int err = -ENOMEM;
    struct net_device *dev = alloc_netdev(0, "lo", NET_NAME_PREDICTABLE, loopback_setup);
    if (!dev)
        goto out;
    dev_net_set(dev, net);
    err = register_netdev(dev);
    if (err)
        goto out_free_netdev;
    BUG_ON(dev->ifindex != 1);
    net->loopback_dev = dev;
    return 0;

out_free_netdev:
    free_netdev(dev);
out:
    if (net == &init_net)
        panic("loopback: Failed to register netdevice: %d\n", err);
    return err;
}

struct pernet_operations loopback_net_ops = {.init = loopback_net_init};

static netdev_tx_t blackhole_netdev_xmit(struct sk_buff *skb, struct net_device *dev)
{
    kfree_skb(skb);
    if (net_ratelimit())
        pr_warn("%s(): Dropping skb.\n", __func__);
    return NETDEV_TX_OK;
}

static const struct net_device_ops blackhole_netdev_ops = {
    .ndo_start_xmit = blackhole_netdev_xmit,
};

static void blackhole_netdev_setup(struct net_device *dev)
{
    gen_lo_setup(dev, ETH_MIN_MTU, nullptr, &blackhole_netdev_ops, nullptr);
}

static int __init blackhole_netdev_init(void)
{
    blackhole_netdev = alloc_netdev(0, "blackhole_dev", NET_NAME_UNKNOWN, blackhole_netdev_setup);
    if (!blackhole_netdev)
        return -ENOMEM;
    rtnl_lock();
    dev_init_scheduler(blackhole_netdev);
    dev_activate(blackhole_netdev);
    rtnl_unlock();
    blackhole_netdev->flags |= IFF_UP | IFF_RUNNING;
    dev_net_set(blackhole_netdev, &init_net);
    return 0;
}
device_initcall(blackhole_netdev_init);

static void loopback_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats)
{
    u64 packets, bytes;
    dev_lstats_read(dev, &packets, &bytes);
    stats->rx_packets = packets;
    stats->tx_packets = packets;
    stats->rx_bytes = bytes;
    stats->tx_bytes = bytes;
}
