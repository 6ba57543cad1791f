// The device files of every namespace's /proc/net: "dev" (traffic
// counters), "softnet_stat" (per-CPU receive statistics), "ptype" (packet
// handlers) and "dev_mcast" (multicast addresses).
#include <norix/netdevice.h>
#include <norix/net_namespace.h>
#include <norix/proc_fs.h>
#include <norix/seq_file.h>
#include <norix/seq_file_net.h>
#include <norix/cpumask.h>
#include <norix/percpu.h>
#include <norix/byteorder.h>
#include <norix/rculist.h>
#include <norix/init.h>

#define BUCKET_SPACE (32 - NETDEV_HASHBITS - 1)
#define get_bucket(x) ((x) >> BUCKET_SPACE)
#define get_offset(x) ((x) & ((1 << BUCKET_SPACE) - 1))
#define set_bucket_offset(b, o) ((b) << BUCKET_SPACE | (o))

static struct net_device *dev_from_same_bucket(struct seq_file *seq, loff_t *pos)
{
    struct net *net = seq_file_net(seq);
    struct hlist_head *h = &net->dev_index_head[get_bucket(*pos)];
    unsigned int count = 0, offset = get_offset(*pos);
    struct net_device *dev;
    hlist_for_each_entry_rcu(dev, h, index_hlist)
    {
        if (++count == offset)
            return dev;
    }
    return nullptr;
}

static struct net_device *dev_from_bucket(struct seq_file *seq, loff_t *pos)
{
    unsigned int bucket;
    do {
        struct net_device *dev = dev_from_same_bucket(seq, pos);
        if (dev)
            return dev;
        bucket = get_bucket(*pos) + 1;
        *pos = set_bucket_offset(bucket, 1);
    } while (bucket < NETDEV_HASHENTRIES);
    return nullptr;
}

static void *dev_seq_start(struct seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    if (!*pos)
        return SEQ_START_TOKEN;
    if (get_bucket(*pos) >= NETDEV_HASHENTRIES)
        return nullptr;
    return dev_from_bucket(seq, pos);
}

static void *dev_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return dev_from_bucket(seq, pos);
}

static void dev_seq_stop(struct seq_file *seq, void *v) { rcu_read_unlock(); }

static void dev_seq_printf_stats(struct seq_file *seq, struct net_device *dev)
{
    struct rtnl_link_stats64 temp;
    memset(&temp, 0, sizeof(temp));
    const struct rtnl_link_stats64 *stats = dev_get_stats(dev, &temp);
    seq_printf(seq,
               "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu %8llu %7llu %4llu %4llu %4llu %5llu %7llu "
               "%10llu\n",
               dev->name, stats->rx_bytes, stats->rx_packets, stats->rx_errors,
               stats->rx_dropped + stats->rx_missed_errors, stats->rx_fifo_errors,
               stats->rx_length_errors + stats->rx_over_errors + stats->rx_crc_errors + stats->rx_frame_errors,
               stats->rx_compressed, stats->multicast, stats->tx_bytes, stats->tx_packets, stats->tx_errors,
               stats->tx_dropped, stats->tx_fifo_errors, stats->collisions,
               stats->tx_carrier_errors + stats->tx_aborted_errors + stats->tx_window_errors +
                   stats->tx_heartbeat_errors,
               stats->tx_compressed);
}

static int dev_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN)
        seq_puts(seq, "Inter-|   Receive                                                |  Transmit\n"
                      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
                      "colls carrier compressed\n");
    else
        dev_seq_printf_stats(seq, static_cast<struct net_device *>(v));
    return 0;
}

static const struct seq_operations dev_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_seq_show,
};

// ---- softnet_stat ----

static struct softnet_data *softnet_get_online(loff_t *pos)
{
    while (*pos < nr_cpu_ids) {
        if (cpu_online(*pos))
            return per_cpu_ptr(&softnet_data, *pos);
        ++*pos;
    }
    return nullptr;
}

static void *softnet_seq_start(struct seq_file *seq, loff_t *pos) { return softnet_get_online(pos); }

static void *softnet_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return softnet_get_online(pos);
}

static void softnet_seq_stop(struct seq_file *seq, void *v) {}

// Flow-limit tables are kept by receive steering; none exists here.
static unsigned int softnet_flow_limit_count(struct softnet_data *sd) { return 0; }

static int softnet_seq_show(struct seq_file *seq, void *v)
{
    auto *sd = static_cast<struct softnet_data *>(v);
    u32 input_qlen = skb_queue_len(&sd->input_pkt_queue);
    u32 process_qlen = skb_queue_len(&sd->process_queue);
    // The CPU number column lets readers spot the gaps of offline CPUs.
    seq_printf(seq,
               "%08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n",
               sd->processed, sd->dropped, sd->time_squeeze, 0, 0, 0, 0, 0, 0, sd->received_rps,
               softnet_flow_limit_count(sd), input_qlen + process_qlen, (int)seq->index, input_qlen, process_qlen);
    return 0;
}

static const struct seq_operations softnet_seq_ops = {
    .start = softnet_seq_start,
    .stop = softnet_seq_stop,
    .next = softnet_seq_next,
    .show = softnet_seq_show,
};

// ---- ptype ----

extern struct list_head ptype_all;
extern struct list_head ptype_base[16];

// The handler at index idx of the listing order: each device's own
// handlers, then the global every-protocol list, then the protocol buckets.
static struct packet_type *ptype_get_idx(struct seq_file *seq, loff_t pos)
{
    struct net *net = seq_file_net(seq);
    struct packet_type *pt;
    struct net_device *dev;
    loff_t i = 0;

    list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list)
    {
        list_for_each_entry_rcu(pt, &dev->ptype_all, list)
        {
            if (i++ == pos)
                return pt;
        }
        list_for_each_entry_rcu(pt, &dev->ptype_specific, list)
        {
            if (i++ == pos)
                return pt;
        }
    }
    list_for_each_entry_rcu(pt, &ptype_all, list)
    {
        if (i++ == pos)
            return pt;
    }
    for (int t = 0; t < 16; t++) {
        list_for_each_entry_rcu(pt, &ptype_base[t], list)
        {
            if (i++ == pos)
                return pt;
        }
    }
    return nullptr;
}

static void *ptype_seq_start(struct seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    return *pos ? ptype_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

static void *ptype_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return ptype_get_idx(seq, *pos - 1);
}

static void ptype_seq_stop(struct seq_file *seq, void *v) { rcu_read_unlock(); }

static int ptype_seq_show(struct seq_file *seq, void *v)
{
    auto *pt = static_cast<struct packet_type *>(v);
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Type Device      Function\n");
    } else if ((!pt->af_packet_net || pt->af_packet_net == seq_file_net(seq)) &&
               (!pt->dev || dev_net(pt->dev) == seq_file_net(seq))) {
        if (pt->type == cpu_to_be16(ETH_P_ALL))
            seq_puts(seq, "ALL ");
        else
            seq_printf(seq, "%04x", be16_to_cpu(pt->type));
        seq_printf(seq, " %-8s %ps\n", pt->dev ? pt->dev->name : "", (void *)pt->func);
    }
    return 0;
}

static const struct seq_operations ptype_seq_ops = {
    .start = ptype_seq_start,
    .stop = ptype_seq_stop,
    .next = ptype_seq_next,
    .show = ptype_seq_show,
};

// ---- dev_mcast ----

static int dev_mc_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN)
        return 0;
    auto *dev = static_cast<struct net_device *>(v);
    struct netdev_hw_addr *ha;
    spin_lock_bh(&dev->addr_list_lock);
    list_for_each_entry(ha, &dev->mc.list, list)
    {
        seq_printf(seq, "%-4d %-15s %-5d %-5d %*phN\n", dev->ifindex, dev->name, ha->refcount, ha->global_use,
                   (int)dev->addr_len, ha->addr);
    }
    spin_unlock_bh(&dev->addr_list_lock);
    return 0;
}

static const struct seq_operations dev_mc_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_mc_seq_show,
};

// ---- Per-namespace registration ----

static int dev_proc_net_init(struct net *net)
{
    if (!proc_create_net("dev", 0444, net->proc_net, &dev_seq_ops, sizeof(struct seq_net_private)))
        goto out;
    if (!proc_create_seq("softnet_stat", 0444, net->proc_net, &softnet_seq_ops))
        goto out_dev;
    if (!proc_create_net("ptype", 0444, net->proc_net, &ptype_seq_ops, sizeof(struct seq_net_private)))
        goto out_softnet;
    // Wireless extensions are not part of this kernel: no statistics file.
    return 0;
out_softnet:
    remove_proc_entry("softnet_stat", net->proc_net);
out_dev:
    remove_proc_entry("dev", net->proc_net);
out:
    return -ENOMEM;
}

static void dev_proc_net_exit(struct net *net)
{
    remove_proc_entry("ptype", net->proc_net);
    remove_proc_entry("softnet_stat", net->proc_net);
    remove_proc_entry("dev", net->proc_net);
}

static struct pernet_operations dev_proc_ops = {
    .init = dev_proc_net_init,
    .exit = dev_proc_net_exit,
};

static int dev_mc_net_init(struct net *net)
{
    if (!proc_create_net("dev_mcast", 0, net->proc_net, &dev_mc_seq_ops, sizeof(struct seq_net_private)))
        return -ENOMEM;
    return 0;
}

static void dev_mc_net_exit(struct net *net) { remove_proc_entry("dev_mcast", net->proc_net); }

static struct pernet_operations dev_mc_net_ops = {
    .init = dev_mc_net_init,
    .exit = dev_mc_net_exit,
};

int __init dev_proc_init(void)
{
    int ret = register_pernet_subsys(&dev_proc_ops);
    if (!ret)
        ret = register_pernet_subsys(&dev_mc_net_ops);
    return ret;
}
