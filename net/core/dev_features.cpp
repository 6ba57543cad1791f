// Device features: a requested set is reduced rule by rule to a
// consistent one, the driver applies it, and aggregates combine members.
#include <norix/netdevice.h>
#include <norix/rtnetlink.h>
#include <norix/printk.h>

netdev_features_t netdev_fix_features(struct net_device *dev, netdev_features_t features)
{
    if ((features & NETIF_F_HW_CSUM) && (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
        netdev_warn(dev, "mixed HW and IP checksum settings.\n");
        features &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
    }
    if ((features & NETIF_F_ALL_TSO) && !(features & NETIF_F_SG)) {
        netdev_dbg(dev, "Dropping TSO features since no SG feature.\n");
        features &= ~NETIF_F_ALL_TSO;
    }
    if ((features & NETIF_F_TSO) && !(features & NETIF_F_HW_CSUM) && !(features & NETIF_F_IP_CSUM)) {
        netdev_dbg(dev, "Dropping TSO features since no CSUM feature.\n");
        features &= ~(NETIF_F_TSO | NETIF_F_TSO_ECN);
    }
    if ((features & NETIF_F_TSO6) && !(features & NETIF_F_HW_CSUM) && !(features & NETIF_F_IPV6_CSUM)) {
        netdev_dbg(dev, "Dropping TSO6 features since no CSUM feature.\n");
        features &= ~NETIF_F_TSO6;
    }
    if ((features & NETIF_F_TSO_MANGLEID) && !(features & NETIF_F_TSO))
        features &= ~NETIF_F_TSO_MANGLEID;
    if ((features & NETIF_F_ALL_TSO) == NETIF_F_TSO_ECN)
        features &= ~NETIF_F_TSO_ECN;
    if ((features & NETIF_F_GSO) && !(features & NETIF_F_SG)) {
        netdev_dbg(dev, "Dropping NETIF_F_GSO since no SG feature.\n");
        features &= ~NETIF_F_GSO;
    }
    if ((features & dev->gso_partial_features) && !(features & NETIF_F_GSO_PARTIAL)) {
        netdev_dbg(dev, "Dropping partially supported GSO features since no GSO partial.\n");
        features &= ~dev->gso_partial_features;
    }
    if (!(features & NETIF_F_RXCSUM) && (features & NETIF_F_GRO_HW)) {
        netdev_dbg(dev, "Dropping NETIF_F_GRO_HW since no RXCSUM feature.\n");
        features &= ~NETIF_F_GRO_HW;
    }
    if (features & NETIF_F_RXFCS) {
        if (features & NETIF_F_LRO) {
            netdev_dbg(dev, "Dropping LRO feature since RX-FCS is requested.\n");
            features &= ~NETIF_F_LRO;
        }
        if (features & NETIF_F_GRO_HW) {
            netdev_dbg(dev, "Dropping HW-GRO feature since RX-FCS is requested.\n");
            features &= ~NETIF_F_GRO_HW;
        }
    }
    if ((features & NETIF_F_GRO_HW) && (features & NETIF_F_LRO)) {
        netdev_dbg(dev, "Dropping LRO feature since HW-GRO is requested.\n");
        features &= ~NETIF_F_LRO;
    }
    if ((features & NETIF_F_HW_TLS_TX) &&
        !(((features & NETIF_F_IP_CSUM) && (features & NETIF_F_IPV6_CSUM)) || (features & NETIF_F_HW_CSUM))) {
        netdev_dbg(dev, "Dropping TLS TX HW offload feature since no CSUM feature.\n");
        features &= ~NETIF_F_HW_TLS_TX;
    }
    if ((features & NETIF_F_HW_TLS_RX) && !(features & NETIF_F_RXCSUM)) {
        netdev_dbg(dev, "Dropping TLS RX HW offload feature since no RXCSUM feature.\n");
        features &= ~NETIF_F_HW_TLS_RX;
    }
    return features;
}

// Send a filter push or drop event while `features` says what listeners
// must see.
static int feature_event(struct net_device *dev, netdev_features_t bit, netdev_features_t wanted, unsigned long push,
                         unsigned long drop)
{
    int err = 0;
    if (wanted & bit) {
        dev->features = wanted;
        if (dev->features & bit)
            err = notifier_to_errno(call_netdevice_notifiers(push, dev));
    } else if (dev->features & bit) {
        call_netdevice_notifiers(drop, dev);
    }
    return err;
}

int __netdev_update_features(struct net_device *dev)
{
    netdev_features_t features;
    int err = -1;

    ASSERT_RTNL();
    features = (dev->features & ~dev->hw_features) | dev->wanted_features;
    if (dev->netdev_ops->ndo_fix_features)
        features = dev->netdev_ops->ndo_fix_features(dev, features);
    features = netdev_fix_features(dev, features);

    // No upper or lower devices exist without adjacency links, so LRO is
    // never forced off from above here.
    if (dev->features == features)
        goto sync_lower;

    netdev_dbg(dev, "Features changed: %pNF -> %pNF\n", &dev->features, &features);
    if (dev->netdev_ops->ndo_set_features)
        err = dev->netdev_ops->ndo_set_features(dev, features);
    else
        err = 0;
    if (unlikely(err < 0)) {
        netdev_err(dev, "set_features() failed (%d); wanted %pNF, left %pNF\n", err, &features, &dev->features);
        return 1;
    }

sync_lower:
    if (!err) {
        netdev_features_t diff = features ^ dev->features;
        if (diff & NETIF_F_RX_UDP_TUNNEL_PORT)
            feature_event(dev, NETIF_F_RX_UDP_TUNNEL_PORT, features, NETDEV_UDP_TUNNEL_PUSH_INFO,
                          NETDEV_UDP_TUNNEL_DROP_INFO);
        if (diff & NETIF_F_HW_VLAN_CTAG_FILTER)
            err = feature_event(dev, NETIF_F_HW_VLAN_CTAG_FILTER, features, NETDEV_CVLAN_FILTER_PUSH_INFO,
                                NETDEV_CVLAN_FILTER_DROP_INFO);
        if (diff & NETIF_F_HW_VLAN_STAG_FILTER)
            err |= feature_event(dev, NETIF_F_HW_VLAN_STAG_FILTER, features, NETDEV_SVLAN_FILTER_PUSH_INFO,
                                 NETDEV_SVLAN_FILTER_DROP_INFO);
        dev->features = features;
    }
    return err < 0 ? 0 : 1;
}

void netdev_update_features(struct net_device *dev)
{
    if (__netdev_update_features(dev))
        netdev_features_change(dev);
}

void netdev_change_features(struct net_device *dev)
{
    __netdev_update_features(dev);
    netdev_features_change(dev);
}

netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask)
{
    if (mask & NETIF_F_HW_CSUM)
        mask |= NETIF_F_CSUM_MASK;
    mask |= NETIF_F_VLAN_CHALLENGED;
    all |= one & (NETIF_F_ONE_FOR_ALL | NETIF_F_CSUM_MASK) & mask;
    all &= one | ~NETIF_F_ALL_FOR_ALL;
    if (all & NETIF_F_HW_CSUM)
        all &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
    return all;
}

void dev_disable_lro(struct net_device *dev)
{
    dev->wanted_features &= ~NETIF_F_LRO;
    netdev_update_features(dev);
    if (unlikely(dev->features & NETIF_F_LRO))
        netdev_WARN(dev, "failed to disable LRO!\n");
}
