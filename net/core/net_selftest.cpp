// Boot self-check of the network core, run only with "net_selftest" on
// the command line: the loopback device of the initial namespace, frames
// sent through it to a handler of a private EtherType, and its counters.
#define pr_fmt(fmt) "net_selftest: " fmt
#include <norix/netdevice.h>
#include <norix/etherdevice.h>
#include <norix/net_namespace.h>
#include <norix/rtnetlink.h>
#include <norix/bottom_half.h>
#include <norix/completion.h>
#include <norix/printk.h>
#include <norix/init.h>
#include <norix/byteorder.h>
#include <norix/sch_generic.h>
#include <norix/delay.h>
#include <norix/sched.h>


static bool net_selftest_enabled;

static int __init early_net_selftest(char *arg)
{
    net_selftest_enabled = true;
    return 0;
}
early_param("net_selftest", early_net_selftest);

// An EtherType from the range set aside for local experiments.
#define ETH_P_SELFTEST 0x88B5
#define SELFTEST_FRAMES 200

static atomic_t frames_seen;
static atomic_t bytes_seen;

static int selftest_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
                        struct net_device *orig_dev)
{
    atomic_inc(&frames_seen);
    atomic_add(skb->len, &bytes_seen);
    consume_skb(skb);
    return NET_RX_SUCCESS;
}

static struct packet_type selftest_packet_type = {
    .type = cpu_to_be16(ETH_P_SELFTEST),
    .func = selftest_rcv,
};

static int send_frame(struct net_device *dev, unsigned int payload)
{
    struct sk_buff *skb = alloc_skb(ETH_HLEN + payload + 64, GFP_KERNEL);
    if (!skb)
        return -ENOMEM;
    skb_reserve(skb, ETH_HLEN + 32);
    memset(skb_put(skb, payload), 0x5a, payload);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_SELFTEST);
    if (dev_hard_header(skb, dev, ETH_P_SELFTEST, dev->broadcast, nullptr, skb->len) < 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return dev_queue_xmit(skb);
}

static int net_selftest_loopback(void)
{
    struct net_device *lo = init_net.loopback_dev;
    if (!lo) {
        pr_err("FAIL: no loopback device\n");
        return -ENODEV;
    }
    rtnl_lock();
    int err = dev_open(lo, nullptr);
    rtnl_unlock();
    if (err) {
        pr_err("FAIL: opening lo: %d\n", err);
        return err;
    }
    pr_info("lo ifindex %d mtu %u (%s)\n", lo->ifindex, lo->mtu, lo->qdisc->ops->id);

    dev_add_pack(&selftest_packet_type);
    u64 packets0, bytes0;
    dev_lstats_read(lo, &packets0, &bytes0);
    unsigned int sent_bytes = 0;
    for (int i = 0; i < SELFTEST_FRAMES; i++) {
        unsigned int payload = 46 + (i * 37) % 1400;
        err = send_frame(lo, payload);
        if (err) {
            pr_err("FAIL: sending frame %d: %d\n", i, err);
            break;
        }
        // Bottom halves off and on again: the backlog is processed.
        local_bh_disable();
        local_bh_enable();
        sent_bytes += payload;
    }
    // Let the receive softirq drain what is still queued.
    for (int i = 0; i < 100 && atomic_read(&frames_seen) < SELFTEST_FRAMES; i++)
        schedule_timeout_uninterruptible(1);
    dev_remove_pack(&selftest_packet_type);

    u64 packets, bytes;
    dev_lstats_read(lo, &packets, &bytes);
    struct rtnl_link_stats64 stats = {};
    lo->netdev_ops->ndo_get_stats64(lo, &stats);
    pr_info("lo frames sent %d received %d, rx_packets %llu tx_packets %llu\n", SELFTEST_FRAMES,
            atomic_read(&frames_seen), (unsigned long long)(stats.rx_packets - packets0),
            (unsigned long long)(stats.tx_packets - packets0));
    if (err || atomic_read(&frames_seen) != SELFTEST_FRAMES || packets - packets0 != SELFTEST_FRAMES ||
        stats.rx_packets != stats.tx_packets || (unsigned int)atomic_read(&bytes_seen) != sent_bytes) {
        pr_err("FAIL: loopback counts differ\n");
        return -EIO;
    }
    return 0;
}

// A test Ethernet device whose driver stops its queue on request and
// reports transmit time-outs.
struct stdev_priv {
    atomic_t sent;
    atomic_t timeouts;
    int stop_after;
};

static netdev_tx_t stdev_xmit(struct sk_buff *skb, struct net_device *dev)
{
    struct stdev_priv *p = (struct stdev_priv *)netdev_priv(dev);
    consume_skb(skb);
    if (atomic_inc_return(&p->sent) == p->stop_after)
        netif_stop_queue(dev);
    return NETDEV_TX_OK;
}

static void stdev_tx_timeout(struct net_device *dev, unsigned int txqueue)
{
    struct stdev_priv *p = (struct stdev_priv *)netdev_priv(dev);
    atomic_inc(&p->timeouts);
}

static const struct net_device_ops stdev_ops = {
    .ndo_start_xmit = stdev_xmit,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_tx_timeout = stdev_tx_timeout,
};

static void stdev_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &stdev_ops;
    dev->watchdog_timeo = HZ / 2;
}

// Frames through pfifo_fast: the driver stops its queue after 100 frames,
// the rest wait in the discipline, the watchdog reports the stuck queue,
// and waking the queue sends them.
static int net_selftest_qdisc(void)
{
    struct net_device *dev = alloc_netdev(sizeof(struct stdev_priv), "nst%d", NET_NAME_ENUM, stdev_setup);
    if (!dev)
        return -ENOMEM;
    struct stdev_priv *p = (struct stdev_priv *)netdev_priv(dev);
    static const u8 addr[ETH_ALEN] = {0x02, 0, 0, 0, 0, 1};
    eth_hw_addr_set(dev, addr);
    p->stop_after = 100;
    int err = register_netdev(dev);
    if (err) {
        free_netdev(dev);
        return err;
    }
    rtnl_lock();
    err = dev_open(dev, nullptr);
    rtnl_unlock();
    pr_info("%s ifindex %d (%s)\n", dev->name, dev->ifindex, dev->qdisc->ops->id);

    for (int i = 0; !err && i < 300; i++)
        err = net_xmit_eval(send_frame(dev, 60));
    int sent_stopped = atomic_read(&p->sent);
    // The watchdog runs on whole seconds: give it up to three.
    for (int i = 0; i < 300 && !atomic_read(&p->timeouts); i++)
        schedule_timeout_uninterruptible(HZ / 100);
    int timeouts = atomic_read(&p->timeouts);
    netif_wake_queue(dev);
    for (int i = 0; i < 200 && atomic_read(&p->sent) < 300; i++)
        schedule_timeout_uninterruptible(1);
    int sent_total = atomic_read(&p->sent);
    pr_info("%s sent %d while stopped, %d after wake, %d timeouts, backlog %u\n", dev->name, sent_stopped,
            sent_total, timeouts, qdisc_qlen(dev->qdisc));
    unregister_netdev(dev);
    free_netdev(dev);
    if (err || sent_stopped != 100 || sent_total != 300 || !timeouts) {
        pr_err("FAIL: queueing discipline counts (err %d)\n", err);
        return -EIO;
    }
    return 0;
}

static int __init net_selftest(void)
{
    if (!net_selftest_enabled)
        return 0;
    if (net_selftest_loopback() == 0 && net_selftest_qdisc() == 0)
        pr_info("all checks passed\n");
    return 0;
}
late_initcall(net_selftest);
