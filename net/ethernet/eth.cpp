// The Ethernet layer shared by every Ethernet driver: receive
// classification, header operations and device defaults.
#include <norix/etherdevice.h>
#include <norix/netdevice.h>
#include <norix/neighbour.h>
#include <norix/inet.h>
#include <norix/byteorder.h>
#include <norix/sprintf.h>
#include <norix/random.h>


void eth_hw_addr_set(struct net_device *dev, const u8 *addr) { __dev_addr_set(dev, addr, ETH_ALEN); }

// A unicast, locally administered address.
void eth_random_addr(u8 *addr)
{
    get_random_bytes(addr, ETH_ALEN);
    addr[0] &= 0xfe;
    addr[0] |= 0x02;
}

void eth_hw_addr_random(struct net_device *dev)
{
    u8 addr[ETH_ALEN];
    dev->addr_assign_type = NET_ADDR_RANDOM;
    eth_random_addr(addr);
    eth_hw_addr_set(dev, addr);
}

__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev)
{
    const struct ethhdr *eth;

    skb->dev = dev;
    skb_reset_mac_header(skb);
    eth = (const struct ethhdr *)skb->data;
    if (likely(skb->len >= ETH_HLEN))
        __skb_pull(skb, ETH_HLEN);

    if (unlikely(!ether_addr_equal(eth->h_dest, dev->dev_addr))) {
        if (unlikely(is_multicast_ether_addr(eth->h_dest))) {
            if (ether_addr_equal(eth->h_dest, dev->broadcast))
                skb->pkt_type = PACKET_BROADCAST;
            else
                skb->pkt_type = PACKET_MULTICAST;
        } else {
            skb->pkt_type = PACKET_OTHERHOST;
        }
    }

    if (likely(((const u8 *)&eth->h_proto)[0] >= 0x06))
        return eth->h_proto;

    // 802.3: raw frames (no LLC) start with 0xFFFF.
    u16 sap;
    const void *p = skb_header_pointer(skb, 0, sizeof(sap), &sap);
    if (p && *(const unsigned short *)p == 0xFFFF)
        return cpu_to_be16(ETH_P_802_3);
    return cpu_to_be16(ETH_P_802_2);
}

int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
               const void *saddr, unsigned int len)
{
    struct ethhdr *eth = (struct ethhdr *)skb_push(skb, ETH_HLEN);

    if (type != ETH_P_802_3 && type != ETH_P_802_2)
        eth->h_proto = cpu_to_be16(type);
    else
        eth->h_proto = cpu_to_be16(len);

    if (!saddr)
        saddr = dev->dev_addr;
    memcpy(eth->h_source, saddr, ETH_ALEN);

    if (daddr) {
        memcpy(eth->h_dest, daddr, ETH_ALEN);
        return ETH_HLEN;
    }
    // No destination: loopback and no-ARP devices need none.
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
        eth_zero_addr(eth->h_dest);
        return ETH_HLEN;
    }
    return -ETH_HLEN;
}

int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr)
{
    const struct ethhdr *eth = eth_hdr(skb);
    memcpy(haddr, eth->h_source, ETH_ALEN);
    return ETH_ALEN;
}

__be16 eth_header_parse_protocol(const struct sk_buff *skb) { return eth_hdr(skb)->h_proto; }

int eth_header_cache(const struct neighbour *neigh, struct hh_cache *hh, __be16 type)
{
    if (type == cpu_to_be16(ETH_P_802_3))
        return -1;
    struct ethhdr *eth = (struct ethhdr *)(((u8 *)hh->hh_data) + (16 - ETH_HLEN));
    const struct net_device *dev = neigh->dev;
    eth->h_proto = type;
    memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
    memcpy(eth->h_dest, neigh->ha, ETH_ALEN);
    smp_wmb();
    WRITE_ONCE(hh->hh_len, ETH_HLEN);
    return 0;
}

void eth_header_cache_update(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr)
{
    memcpy(((u8 *)hh->hh_data) + (16 - ETH_HLEN), haddr, ETH_ALEN);
}

const struct header_ops eth_header_ops = {
    .create = eth_header,
    .parse = eth_header_parse,
    .cache = eth_header_cache,
    .cache_update = eth_header_cache_update,
    .parse_protocol = eth_header_parse_protocol,
};

void ether_setup(struct net_device *dev)
{
    dev->header_ops = &eth_header_ops;
    dev->type = ARPHRD_ETHER;
    dev->hard_header_len = ETH_HLEN;
    dev->min_header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->min_mtu = ETH_MIN_MTU;
    dev->max_mtu = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->priv_flags |= IFF_TX_SKB_SHARING;
    eth_broadcast_addr(dev->broadcast);
}

struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs)
{
    return alloc_netdev_mqs(sizeof_priv, "eth%d", NET_NAME_ENUM, ether_setup, txqs, rxqs);
}

int eth_prepare_mac_addr_change(struct net_device *dev, void *p)
{
    struct sockaddr *addr = (struct sockaddr *)p;
    if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev))
        return -EBUSY;
    if (!is_valid_ether_addr((const u8 *)addr->sa_data))
        return -EADDRNOTAVAIL;
    return 0;
}

void eth_commit_mac_addr_change(struct net_device *dev, void *p)
{
    struct sockaddr *addr = (struct sockaddr *)p;
    eth_hw_addr_set(dev, (const u8 *)addr->sa_data);
}

int eth_mac_addr(struct net_device *dev, void *p)
{
    int ret = eth_prepare_mac_addr_change(dev, p);
    if (ret < 0)
        return ret;
    eth_commit_mac_addr_change(dev, p);
    return 0;
}

int eth_validate_addr(struct net_device *dev)
{
    if (!is_valid_ether_addr(dev->dev_addr))
        return -EADDRNOTAVAIL;
    return 0;
}

ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len)
{
    return scnprintf(buf, PAGE_SIZE, "%*phC\n", len, addr);
}
