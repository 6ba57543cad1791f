// Placeholders for what the network core calls in areas not built yet.
// Each is weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/skbuff.h>
#include <norix/netdevice.h>
#include <norix/ethtool.h>
#include <norix/random.h>

struct sock;

// sockets: TCP's write destructor, compared by address to tell who owns
// a packet's memory; no TCP socket exists, so it never runs.
__weak void tcp_wfree(struct sk_buff *skb) {}

// ethtool (a later wave): the empty default table.
extern const struct ethtool_ops default_ethtool_ops;
__weak const struct ethtool_ops default_ethtool_ops = {};
// transmit packet steering (datagram issue): no map is kept, queues are
// chosen by hash.
__weak int netif_set_xps_queue(struct net_device *dev, const struct cpumask *mask, u16 index) { return 0; }
// ethtool (a later wave): the generic helpers drivers put in their tables.
__weak u32 ethtool_op_get_link(struct net_device *dev) { return netif_carrier_ok(dev) ? 1 : 0; }
__weak int ethtool_op_get_ts_info(struct net_device *dev, void *info) { return 0; }
__weak int ethtool_virtdev_set_link_ksettings(struct net_device *dev, const struct ethtool_link_ksettings *ks,
                                              u32 *speed, u8 *duplex)
{
    if (ks->base.speed != (u32)SPEED_UNKNOWN && ks->base.speed > (u32)INT_MAX)
        return -EINVAL;
    if (ks->base.duplex != DUPLEX_HALF && ks->base.duplex != DUPLEX_FULL && ks->base.duplex != DUPLEX_UNKNOWN)
        return -EINVAL;
    *speed = ks->base.speed;
    *duplex = ks->base.duplex;
    return 0;
}
// ethtool (a later wave): the system-wide receive-hash key, made once.
__weak void netdev_rss_key_fill(void *buffer, size_t len)
{
    static u8 key[52];
    static bool filled;
    if (!filled) {
        get_random_bytes(key, sizeof(key));
        filled = true;
    }
    memcpy(buffer, key, len < sizeof(key) ? len : sizeof(key));
}
