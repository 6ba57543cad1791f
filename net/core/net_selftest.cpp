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
    if (dev_hard_header(skb, dev, ETH_P_SELFTEST, nullptr, nullptr, skb->len) < 0) {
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
    pr_info("lo ifindex %d mtu %u\n", lo->ifindex, lo->mtu);
    rtnl_lock();
    int err = dev_open(lo, nullptr);
    rtnl_unlock();
    if (err) {
        pr_err("FAIL: opening lo: %d\n", err);
        return err;
    }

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

static int __init net_selftest(void)
{
    if (!net_selftest_enabled)
        return 0;
    if (net_selftest_loopback() == 0)
        pr_info("all checks passed\n");
    return 0;
}
late_initcall(net_selftest);
