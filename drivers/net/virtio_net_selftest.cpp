// Boot self-check of the virtio network device, run only with
// "virtnet_selftest" on the command line (",link" and ",stuck" add the
// link-state and watchdog checks): frames out to the user-mode network's
// gateway and its answers back, without an IP stack: an ARP request and a
// DHCP discovery built by hand, then a burst of requests through a full ring.
#define pr_fmt(fmt) "virtnet_selftest: " fmt
#include "virtio_net.h"
#include <norix/etherdevice.h>
#include <norix/net_namespace.h>
#include <norix/rtnetlink.h>
#include <norix/sch_generic.h>
#include <norix/byteorder.h>
#include <norix/checksum.h>
#include <norix/string.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/init.h>

static bool selftest_enabled, selftest_link, selftest_stuck;

static int __init virtnet_selftest_setup(char *arg)
{
    selftest_enabled = true;
    while (arg && *arg) {
        if (*arg == '=' || *arg == ',')
            arg++;
        if (!strncmp(arg, "link", 4))
            selftest_link = true;
        else if (!strncmp(arg, "stuck", 5))
            selftest_stuck = true;
        arg = strchr(arg, ',');
    }
    return 0;
}
early_param("virtnet_selftest", virtnet_selftest_setup);

// The user-mode network's fixed addresses.
static const u8 guest_ip[4] = {10, 0, 2, 15};
static const u8 gateway_ip[4] = {10, 0, 2, 2};

struct arp_eth_ipv4 {
    __be16 htype, ptype;
    u8 hlen, plen;
    __be16 op;
    u8 sha[ETH_ALEN], spa[4], tha[ETH_ALEN], tpa[4];
} __attribute__((packed));

static u32 get_be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
static void put_be32(u32 v, u8 *p)
{
    p[0] = v >> 24, p[1] = v >> 16, p[2] = v >> 8, p[3] = v;
}
static void put_be16(u16 v, u8 *p) { p[0] = v >> 8, p[1] = v; }

static atomic_t arp_replies;
static u8 arp_sender_mac[ETH_ALEN];
static atomic_t dhcp_offers;
static u8 offer_yiaddr[4], offer_server[4];
static u32 dhcp_xid = 0x4e6f7269;

static int arp_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig)
{
    struct arp_eth_ipv4 arp;
    if (skb_copy_bits(skb, 0, &arp, sizeof(arp)) == 0 && be16_to_cpu(arp.op) == 2 &&
        !memcmp(arp.spa, gateway_ip, 4) && !memcmp(arp.tpa, guest_ip, 4)) {
        if (atomic_inc_return(&arp_replies) == 1)
            memcpy(arp_sender_mac, arp.sha, ETH_ALEN);
    }
    consume_skb(skb);
    return NET_RX_SUCCESS;
}

// BOOTP layout: fixed part of 236 bytes, the magic cookie, then options.
#define BOOTP_FIXED 236
#define DHCP_OPT_MSG_TYPE 53
#define DHCP_OPT_SERVER_ID 54
#define DHCP_OPT_END 255

static int ip_rcv_selftest(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
                           struct net_device *orig)
{
    static u8 pkt[600];
    unsigned int len = min(skb->len, (unsigned int)sizeof(pkt));
    if (skb_copy_bits(skb, 0, pkt, len) || len < 20 + 8 + BOOTP_FIXED + 4)
        goto out;
    {
        unsigned int ihl = (pkt[0] & 15) * 4;
        const u8 *udp = pkt + ihl;
        const u8 *bootp = udp + 8;
        if (pkt[9] != 17 || udp[2] != 0 || udp[3] != 68 || bootp[0] != 2)
            goto out;
        if (get_be32(bootp + 4) != dhcp_xid)
            goto out;
        const u8 *opt = bootp + BOOTP_FIXED + 4, *end = pkt + len;
        bool offer = false;
        while (opt + 2 <= end && *opt != DHCP_OPT_END) {
            if (*opt == 0) {
                opt++;
                continue;
            }
            if (opt + 2 + opt[1] > end)
                break;
            if (opt[0] == DHCP_OPT_MSG_TYPE && opt[1] == 1 && opt[2] == 2)
                offer = true;
            if (opt[0] == DHCP_OPT_SERVER_ID && opt[1] == 4)
                memcpy(offer_server, opt + 2, 4);
            opt += 2 + opt[1];
        }
        if (offer) {
            memcpy(offer_yiaddr, bootp + 16, 4);
            atomic_inc(&dhcp_offers);
        }
    }
out:
    consume_skb(skb);
    return NET_RX_SUCCESS;
}

static struct packet_type arp_pt = {.type = cpu_to_be16(ETH_P_ARP), .func = arp_rcv};
static struct packet_type ip_pt = {.type = cpu_to_be16(ETH_P_IP), .func = ip_rcv_selftest};

static struct sk_buff *frame_alloc(struct net_device *dev, unsigned int payload, u16 proto)
{
    struct sk_buff *skb = alloc_skb(LL_RESERVED_SPACE(dev) + payload, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, LL_RESERVED_SPACE(dev));
    skb->dev = dev;
    skb->protocol = cpu_to_be16(proto);
    return skb;
}

// Returns the discipline's verdict as it stands (NET_XMIT_CN: dropped).
static int xmit_arp_request(struct net_device *dev)
{
    struct sk_buff *skb = frame_alloc(dev, sizeof(struct arp_eth_ipv4), ETH_P_ARP);
    if (!skb)
        return -ENOMEM;
    auto *arp = (struct arp_eth_ipv4 *)skb_put_zero(skb, sizeof(struct arp_eth_ipv4));
    arp->htype = cpu_to_be16(ARPHRD_ETHER);
    arp->ptype = cpu_to_be16(ETH_P_IP);
    arp->hlen = ETH_ALEN;
    arp->plen = 4;
    arp->op = cpu_to_be16(1);
    memcpy(arp->sha, dev->dev_addr, ETH_ALEN);
    memcpy(arp->spa, guest_ip, 4);
    memcpy(arp->tpa, gateway_ip, 4);
    dev_hard_header(skb, dev, ETH_P_ARP, dev->broadcast, nullptr, skb->len);
    return dev_queue_xmit(skb);
}

static int send_arp_request(struct net_device *dev) { return net_xmit_eval(xmit_arp_request(dev)); }

static int send_dhcp_discover(struct net_device *dev)
{
    const unsigned int opts = 3 + 1;
    const unsigned int bootp_len = BOOTP_FIXED + 4 + opts;
    const unsigned int udp_len = 8 + bootp_len, ip_len = 20 + udp_len;
    struct sk_buff *skb = frame_alloc(dev, ip_len, ETH_P_IP);
    if (!skb)
        return -ENOMEM;
    u8 *ip = (u8 *)skb_put_zero(skb, ip_len);
    ip[0] = 0x45;
    put_be16(ip_len, ip + 2);
    ip[8] = 64;
    ip[9] = 17;
    memset(ip + 16, 0xff, 4);
    *(__sum16 *)(ip + 10) = csum_fold(csum_partial(ip, 20, 0));
    u8 *udp = ip + 20;
    put_be16(68, udp);
    put_be16(67, udp + 2);
    put_be16(udp_len, udp + 4);
    // Checksum 0: none, which IPv4 allows for UDP.
    u8 *bootp = udp + 8;
    bootp[0] = 1;
    bootp[1] = ARPHRD_ETHER;
    bootp[2] = ETH_ALEN;
    put_be32(dhcp_xid, bootp + 4);
    memcpy(bootp + 28, dev->dev_addr, ETH_ALEN);
    put_be32(0x63825363, bootp + BOOTP_FIXED);
    u8 *opt = bootp + BOOTP_FIXED + 4;
    opt[0] = DHCP_OPT_MSG_TYPE, opt[1] = 1, opt[2] = 1;
    opt[3] = DHCP_OPT_END;
    dev_hard_header(skb, dev, ETH_P_IP, dev->broadcast, nullptr, skb->len);
    return net_xmit_eval(dev_queue_xmit(skb));
}

static bool wait_for(bool (*cond)(struct net_device *), struct net_device *dev, unsigned int ms)
{
    for (unsigned int i = 0; i < ms / 10; i++) {
        if (cond(dev))
            return true;
        schedule_timeout_uninterruptible(msecs_to_jiffies(10));
    }
    return cond(dev);
}

// The discipline packets meet: the transmit queue's, noop while the
// link is down.
static struct Qdisc *txq_qdisc(struct net_device *dev) { return netdev_get_tx_queue(dev, 0)->qdisc; }
static bool link_ready(struct net_device *dev)
{
    return netif_carrier_ok(dev) && txq_qdisc(dev) != &noop_qdisc && dev->operstate == IF_OPER_UP;
}
static bool link_gone(struct net_device *dev)
{
    return !netif_carrier_ok(dev) && txq_qdisc(dev) == &noop_qdisc && dev->operstate == IF_OPER_DOWN;
}
static bool arp_answered(struct net_device *dev) { return atomic_read(&arp_replies) > 0; }
static bool dhcp_answered(struct net_device *dev) { return atomic_read(&dhcp_offers) > 0; }

static struct rtnl_link_stats64 stats_of(struct net_device *dev)
{
    struct rtnl_link_stats64 s = {};
    dev->netdev_ops->ndo_get_stats64(dev, &s);
    return s;
}

#define BURST 2000

// Without transmit NAPI only the next send reclaims sent buffers: do its
// part, so that the counters are up to date.
static void reclaim_without_napi(struct net_device *dev)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    if (vi->sq[0].napi.weight)
        return;
    struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
    __netif_tx_lock_bh(txq);
    free_old_xmit_skbs(&vi->sq[0], false);
    __netif_tx_unlock_bh(txq);
}

static int burst(struct net_device *dev)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    schedule_timeout_uninterruptible(msecs_to_jiffies(20));
    reclaim_without_napi(dev);
    struct rtnl_link_stats64 before = stats_of(dev);
    u64 kicks0 = vi->sq[0].stats.kicks;
    int replies0 = atomic_read(&arp_replies), err = 0, dropped = 0;

    for (int i = 0; i < BURST && !err; i++) {
        err = send_arp_request(dev);
        // A full discipline queue drops: count it, it is not a failure.
        if (err == -ENOBUFS)
            dropped++, err = 0;
    }
    // All sent frames come back from the device and are reclaimed.
    struct rtnl_link_stats64 after;
    for (int i = 0; i < 500; i++) {
        reclaim_without_napi(dev);
        after = stats_of(dev);
        if (after.tx_packets - before.tx_packets >= (u64)(BURST - dropped) &&
            atomic_read(&arp_replies) - replies0 > 0)
            break;
        schedule_timeout_uninterruptible(msecs_to_jiffies(10));
    }
    after = stats_of(dev);
    pr_info("%s burst of %d: tx_packets +%llu, %d dropped, %llu kicks, replies %s\n", dev->name, BURST,
            (unsigned long long)(after.tx_packets - before.tx_packets), dropped,
            (unsigned long long)(vi->sq[0].stats.kicks - kicks0),
            atomic_read(&arp_replies) - replies0 > 0 ? "received" : "missing");
    if (err || after.tx_packets - before.tx_packets != (u64)(BURST - dropped) ||
        atomic_read(&arp_replies) - replies0 <= 0)
        return -EIO;
    return 0;
}

static int link_check(struct net_device *dev)
{
    pr_info("%s waiting for link down\n", dev->name);
    if (!wait_for(link_gone, dev, 10000)) {
        pr_err("FAIL: link still up: carrier %d, operstate %u, qdisc %s\n", netif_carrier_ok(dev), dev->operstate,
               txq_qdisc(dev)->ops->id);
        return -EIO;
    }
    u64 tx0 = stats_of(dev).tx_packets;
    int rc = xmit_arp_request(dev);
    pr_info("%s link down: carrier off, operstate down, qdisc %s, send %s\n", dev->name, txq_qdisc(dev)->ops->id,
            rc == NET_XMIT_CN ? "dropped" : "accepted");
    pr_info("%s waiting for link up\n", dev->name);
    if (!wait_for(link_ready, dev, 30000)) {
        pr_err("FAIL: carrier did not come back\n");
        return -EIO;
    }
    pr_info("%s link up: carrier on, operstate up, qdisc %s, tx_packets +%llu while down\n", dev->name,
            txq_qdisc(dev)->ops->id, (unsigned long long)(stats_of(dev).tx_packets - tx0));
    return rc == NET_XMIT_CN ? 0 : -EIO;
}

static int stuck_check(struct net_device *dev)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
    u64 timeouts0 = vi->sq[0].stats.tx_timeouts;

    // A queue the driver never restarts: the watchdog must report it.
    netif_tx_stop_queue(txq);
    for (int i = 0; i < 1500 && vi->sq[0].stats.tx_timeouts == timeouts0; i++)
        schedule_timeout_uninterruptible(msecs_to_jiffies(10));
    u64 timeouts = vi->sq[0].stats.tx_timeouts - timeouts0;
    netif_tx_wake_queue(txq);
    struct rtnl_link_stats64 s = stats_of(dev);
    pr_info("%s stuck queue: %llu timeouts, tx_errors %llu\n", dev->name, (unsigned long long)timeouts,
            (unsigned long long)s.tx_errors);
    return timeouts ? 0 : -EIO;
}

static struct net_device *find_virtnet(void)
{
    struct net_device *dev;
    for_each_netdev(&init_net, dev)
        if (dev->netdev_ops == &virtnet_netdev)
            return dev;
    return nullptr;
}

static int __init virtnet_selftest(void)
{
    if (!selftest_enabled)
        return 0;
    struct net_device *lo = init_net.loopback_dev;
    rtnl_lock();
    struct net_device *dev = find_virtnet();
    int err = dev_open(lo, nullptr);
    if (!err)
        err = dev ? dev_open(dev, nullptr) : -ENODEV;
    rtnl_unlock();
    if (err) {
        pr_err("FAIL: no virtio network interface to open: %d\n", err);
        return 0;
    }
    if (!wait_for(link_ready, dev, 10000)) {
        pr_err("FAIL: %s has no carrier\n", dev->name);
        return 0;
    }
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    pr_info("%s ifindex %d (%s), %s ifindex %d (%s)\n", lo->name, lo->ifindex,
            lo->qdisc ? lo->qdisc->ops->id : "none", dev->name, dev->ifindex, dev->qdisc->ops->id);
    pr_info("%s address %pM, header %u bytes, %s buffers, %u queue pair(s), control queue %s, tx napi %s\n",
            dev->name, dev->dev_addr, vi->hdr_len,
            vi->mergeable_rx_bufs ? "mergeable" : vi->big_packets ? "big" : "small", vi->curr_queue_pairs,
            vi->has_cvq ? "yes" : "no", vi->sq[0].napi.weight ? "on" : "off");

    dev_add_pack(&arp_pt);
    dev_add_pack(&ip_pt);

    err = send_arp_request(dev);
    if (!err && wait_for(arp_answered, dev, 5000))
        pr_info("arp reply: 10.0.2.2 is at %pM\n", arp_sender_mac);
    else
        err = err ?: -ETIMEDOUT;

    if (!err)
        err = send_dhcp_discover(dev);
    if (!err && wait_for(dhcp_answered, dev, 5000))
        pr_info("dhcp offer: yiaddr %pI4, server identifier %pI4\n", offer_yiaddr, offer_server);
    else
        err = err ?: -ETIMEDOUT;

    if (!err)
        err = burst(dev);
    if (!err && selftest_stuck)
        err = stuck_check(dev);
    if (!err && selftest_link)
        err = link_check(dev);

    struct rtnl_link_stats64 s = stats_of(dev);
    pr_info("%s rx_packets %llu tx_packets %llu rx_dropped %llu rx_length_errors %llu\n", dev->name,
            (unsigned long long)s.rx_packets, (unsigned long long)s.tx_packets, (unsigned long long)s.rx_dropped,
            (unsigned long long)s.rx_length_errors);
    dev_remove_pack(&ip_pt);
    dev_remove_pack(&arp_pt);
    if (err)
        pr_err("FAIL: %d\n", err);
    else
        pr_info("all checks passed\n");
    return 0;
}
late_initcall(virtnet_selftest);
