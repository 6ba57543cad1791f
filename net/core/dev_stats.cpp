// Device statistics: one set of 64-bit interface counters per device,
// whatever the driver keeps, plus the core's own per-CPU drop counters.
#include <norix/netdevice.h>
#include <norix/percpu.h>
#include <norix/cpumask.h>
#include <norix/string.h>

void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64, const struct net_device_stats *netdev_stats)
{
    // The legacy block holds the first 23 counters, in the same order.
    const unsigned long *src = (const unsigned long *)netdev_stats;
    u64 *dst = (u64 *)stats64;
    size_t n = sizeof(*netdev_stats) / sizeof(unsigned long);
    for (size_t i = 0; i < n; i++)
        dst[i] = src[i];
    stats64->rx_nohandler = 0;
    stats64->rx_otherhost_dropped = 0;
}

struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    if (ops && ops->ndo_get_stats64) {
        memset(storage, 0, sizeof(*storage));
        ops->ndo_get_stats64(dev, storage);
    } else if (ops && ops->ndo_get_stats) {
        netdev_stats_to_stats64(storage, ops->ndo_get_stats(dev));
    } else {
        netdev_stats_to_stats64(storage, &dev->stats);
    }

    struct net_device_core_stats *p = READ_ONCE(dev->core_stats);
    if (p) {
        for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
            const struct net_device_core_stats *core_stats = per_cpu_ptr(p, cpu);
            storage->rx_dropped += READ_ONCE(core_stats->rx_dropped);
            storage->tx_dropped += READ_ONCE(core_stats->tx_dropped);
            storage->rx_nohandler += READ_ONCE(core_stats->rx_nohandler);
            storage->rx_otherhost_dropped += READ_ONCE(core_stats->rx_otherhost_dropped);
        }
    }
    return storage;
}

void dev_fetch_sw_netstats(struct rtnl_link_stats64 *s, const struct pcpu_sw_netstats *netstats)
{
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        const struct pcpu_sw_netstats *stats = per_cpu_ptr(netstats, cpu);
        u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
        unsigned int start;
        do {
            start = u64_stats_fetch_begin(&stats->syncp);
            rx_packets = stats->rx_packets;
            rx_bytes = stats->rx_bytes;
            tx_packets = stats->tx_packets;
            tx_bytes = stats->tx_bytes;
        } while (u64_stats_fetch_retry(&stats->syncp, start));
        s->rx_packets += rx_packets;
        s->rx_bytes += rx_bytes;
        s->tx_packets += tx_packets;
        s->tx_bytes += tx_bytes;
    }
}

void dev_get_tstats64(struct net_device *dev, struct rtnl_link_stats64 *s)
{
    netdev_stats_to_stats64(s, &dev->stats);
    dev_fetch_sw_netstats(s, dev->tstats);
}
