// Configuration of the virtio network device that is not on the packet
// path: receive mode and filters, MAC address, VLAN filter, features,
// queue pairs, rings, coalescing, receive hashing, link settings and
// statistics. Most of them become control commands.
#include "virtio_net.h"
#include <norix/etherdevice.h>
#include <norix/ethtool.h>
#include <norix/rtnetlink.h>
#include <norix/cpu.h>
#include <norix/slab.h>
#include <norix/printk.h>
#include <norix/sprintf.h>
#include <norix/inet.h>

// ---- Receive mode, addresses, VLANs ----------------------------------------

static void virtnet_set_rx_mode(struct net_device *dev)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    struct scatterlist sg[2];
    struct netdev_hw_addr *ha;

    // We can't dynamically set the receive mode without the command.
    if (!virtio_has_feature(vi->vdev, VIRTIO_NET_F_CTRL_RX))
        return;

    vi->ctrl->promisc = (dev->flags & IFF_PROMISC) != 0;
    vi->ctrl->allmulti = (dev->flags & IFF_ALLMULTI) != 0;
    sg_init_one(sg, &vi->ctrl->promisc, sizeof(vi->ctrl->promisc));
    if (!virtnet_send_command(vi, VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_PROMISC, sg))
        dev_warn(&dev->dev, "Failed to %sable promisc mode.\n", vi->ctrl->promisc ? "en" : "dis");
    sg_init_one(sg, &vi->ctrl->allmulti, sizeof(vi->ctrl->allmulti));
    if (!virtnet_send_command(vi, VIRTIO_NET_CTRL_RX, VIRTIO_NET_CTRL_RX_ALLMULTI, sg))
        dev_warn(&dev->dev, "Failed to %sable allmulti mode.\n", vi->ctrl->allmulti ? "en" : "dis");

    u32 uc_count = dev->uc.count, mc_count = dev->mc.count;
    // One buffer for both tables, each a count and its addresses.
    void *buf = kzalloc((uc_count + mc_count) * ETH_ALEN + 2 * sizeof(u32), GFP_ATOMIC);
    if (!buf)
        return;
    sg_init_table(sg, 2);

    auto *mac_data = (struct virtio_net_ctrl_mac *)buf;
    mac_data->entries = uc_count;
    int i = 0;
    list_for_each_entry(ha, &dev->uc.list, list) memcpy(&mac_data->macs[i++][0], ha->addr, ETH_ALEN);
    sg_set_buf(&sg[0], mac_data, sizeof(mac_data->entries) + uc_count * ETH_ALEN);

    mac_data = (struct virtio_net_ctrl_mac *)((u8 *)buf + sizeof(u32) + uc_count * ETH_ALEN);
    mac_data->entries = mc_count;
    i = 0;
    list_for_each_entry(ha, &dev->mc.list, list) memcpy(&mac_data->macs[i++][0], ha->addr, ETH_ALEN);
    sg_set_buf(&sg[1], mac_data, sizeof(mac_data->entries) + mc_count * ETH_ALEN);

    if (!virtnet_send_command(vi, VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_TABLE_SET, sg))
        dev_warn(&dev->dev, "Failed to set MAC filter table.\n");
    kfree(buf);
}

static int virtnet_set_mac_address(struct net_device *dev, void *p)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    struct virtio_device *vdev = vi->vdev;
    struct scatterlist sg;

    if (virtio_has_feature(vi->vdev, VIRTIO_NET_F_STANDBY))
        return -EOPNOTSUPP;
    auto *addr = (struct sockaddr *)kmemdup(p, sizeof(struct sockaddr), GFP_KERNEL);
    if (!addr)
        return -ENOMEM;
    int ret = eth_prepare_mac_addr_change(dev, addr);
    if (ret)
        goto out;

    if (virtio_has_feature(vdev, VIRTIO_NET_F_CTRL_MAC_ADDR)) {
        sg_init_one(&sg, addr->sa_data, dev->addr_len);
        if (!virtnet_send_command(vi, VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_ADDR_SET, &sg)) {
            dev_warn(&vdev->dev, "Failed to set mac address by vq command.\n");
            ret = -EINVAL;
            goto out;
        }
    } else if (virtio_has_feature(vdev, VIRTIO_NET_F_MAC) && !virtio_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        // Naturally, this has an atomicity problem.
        for (unsigned int i = 0; i < dev->addr_len; i++)
            virtio_cwrite8(vdev, offsetof(struct virtio_net_config, mac) + i, addr->sa_data[i]);
    }
    eth_commit_mac_addr_change(dev, p);
    ret = 0;
out:
    kfree(addr);
    return ret;
}

static int virtnet_vlan_rx_add_vid(struct net_device *dev, __be16 proto, u16 vid)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    struct scatterlist sg;
    vi->ctrl->vid = vid;
    sg_init_one(&sg, &vi->ctrl->vid, sizeof(vi->ctrl->vid));
    if (!virtnet_send_command(vi, VIRTIO_NET_CTRL_VLAN, VIRTIO_NET_CTRL_VLAN_ADD, &sg))
        dev_warn(&dev->dev, "Failed to add VLAN ID %d.\n", vid);
    return 0;
}

static int virtnet_vlan_rx_kill_vid(struct net_device *dev, __be16 proto, u16 vid)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    struct scatterlist sg;
    vi->ctrl->vid = vid;
    sg_init_one(&sg, &vi->ctrl->vid, sizeof(vi->ctrl->vid));
    if (!virtnet_send_command(vi, VIRTIO_NET_CTRL_VLAN, VIRTIO_NET_CTRL_VLAN_DEL, &sg))
        dev_warn(&dev->dev, "Failed to kill VLAN ID %d.\n", vid);
    return 0;
}

// ---- Features and receive hashing ----------------------------------------

static int virtnet_set_guest_offloads(struct virtnet_info *vi, u64 offloads)
{
    struct scatterlist sg;
    vi->ctrl->offloads = offloads;
    sg_init_one(&sg, &vi->ctrl->offloads, sizeof(vi->ctrl->offloads));
    if (!virtnet_send_command(vi, VIRTIO_NET_CTRL_GUEST_OFFLOADS, VIRTIO_NET_CTRL_GUEST_OFFLOADS_SET, &sg)) {
        dev_warn(&vi->dev->dev, "Fail to set guest offload.\n");
        return -EINVAL;
    }
    return 0;
}

bool virtnet_commit_rss_command(struct virtnet_info *vi)
{
    struct net_device *dev = vi->dev;
    struct virtio_net_ctrl_rss *rss = &vi->ctrl->rss;
    struct scatterlist sgs[4];
    unsigned int sg_buf_size;

    sg_init_table(sgs, 4);
    sg_buf_size = offsetof(struct virtio_net_ctrl_rss, indirection_table);
    sg_set_buf(&sgs[0], rss, sg_buf_size);
    sg_buf_size = sizeof(u16) * (rss->indirection_table_mask + 1);
    sg_set_buf(&sgs[1], rss->indirection_table, sg_buf_size);
    sg_buf_size = offsetof(struct virtio_net_ctrl_rss, key) - offsetof(struct virtio_net_ctrl_rss, max_tx_vq);
    sg_set_buf(&sgs[2], &rss->max_tx_vq, sg_buf_size);
    sg_set_buf(&sgs[3], rss->key, vi->rss_key_size);

    if (!virtnet_send_command(vi, VIRTIO_NET_CTRL_MQ,
                              vi->has_rss ? VIRTIO_NET_CTRL_MQ_RSS_CONFIG : VIRTIO_NET_CTRL_MQ_HASH_CONFIG, sgs)) {
        dev_warn(&dev->dev, "VIRTIONET issue with committing RSS sgs\n");
        return false;
    }
    return true;
}

#define GUEST_OFFLOAD_GRO_HW_MASK                                                                               \
    ((1ULL << VIRTIO_NET_F_GUEST_TSO4) | (1ULL << VIRTIO_NET_F_GUEST_TSO6) | (1ULL << VIRTIO_NET_F_GUEST_ECN) | \
     (1ULL << VIRTIO_NET_F_GUEST_UFO))

static int virtnet_set_features(struct net_device *dev, netdev_features_t features)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    int err;

    if ((dev->features ^ features) & NETIF_F_GRO_HW) {
        if (vi->xdp_enabled)
            return -EBUSY;
        u64 offloads = vi->guest_offloads_capable;
        if (!(features & NETIF_F_GRO_HW))
            offloads &= ~GUEST_OFFLOAD_GRO_HW_MASK;
        err = virtnet_set_guest_offloads(vi, offloads);
        if (err)
            return err;
        vi->guest_offloads = offloads;
    }
    if ((dev->features ^ features) & NETIF_F_RXHASH) {
        vi->ctrl->rss.hash_types = (features & NETIF_F_RXHASH) ? vi->rss_hash_types_saved : 0;
        if (!virtnet_commit_rss_command(vi))
            return -EINVAL;
    }
    return 0;
}

static int virtnet_get_phys_port_name(struct net_device *dev, char *buf, size_t len)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    if (!virtio_has_feature(vi->vdev, VIRTIO_NET_F_STANDBY))
        return -EOPNOTSUPP;
    if ((size_t)snprintf(buf, len, "sby") >= len)
        return -EOPNOTSUPP;
    return 0;
}

// ---- Statistics --------------------------------------------------------------

struct virtnet_stat_desc {
    char desc[ETH_GSTRING_LEN];
    size_t offset;
};

static const struct virtnet_stat_desc virtnet_sq_stats_desc[] = {
    {"packets", offsetof(struct virtnet_sq_stats, packets)},
    {"bytes", offsetof(struct virtnet_sq_stats, bytes)},
    {"xdp_tx", offsetof(struct virtnet_sq_stats, xdp_tx)},
    {"xdp_tx_drops", offsetof(struct virtnet_sq_stats, xdp_tx_drops)},
    {"kicks", offsetof(struct virtnet_sq_stats, kicks)},
    {"tx_timeouts", offsetof(struct virtnet_sq_stats, tx_timeouts)},
};
static const struct virtnet_stat_desc virtnet_rq_stats_desc[] = {
    {"packets", offsetof(struct virtnet_rq_stats, packets)},
    {"bytes", offsetof(struct virtnet_rq_stats, bytes)},
    {"drops", offsetof(struct virtnet_rq_stats, drops)},
    {"xdp_packets", offsetof(struct virtnet_rq_stats, xdp_packets)},
    {"xdp_tx", offsetof(struct virtnet_rq_stats, xdp_tx)},
    {"xdp_redirects", offsetof(struct virtnet_rq_stats, xdp_redirects)},
    {"xdp_drops", offsetof(struct virtnet_rq_stats, xdp_drops)},
    {"kicks", offsetof(struct virtnet_rq_stats, kicks)},
};
static_assert(ARRAY_SIZE(virtnet_sq_stats_desc) == VIRTNET_SQ_STATS_LEN);
static_assert(ARRAY_SIZE(virtnet_rq_stats_desc) == VIRTNET_RQ_STATS_LEN);

static void virtnet_stats(struct net_device *dev, struct rtnl_link_stats64 *tot)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    for (unsigned int i = 0; i < vi->max_queue_pairs; i++) {
        u64 tpackets, tbytes, terrors, rpackets, rbytes, rdrops;
        struct receive_queue *rq = &vi->rq[i];
        struct send_queue *sq = &vi->sq[i];
        unsigned int start;
        do {
            start = u64_stats_fetch_begin(&sq->stats.syncp);
            tpackets = sq->stats.packets;
            tbytes = sq->stats.bytes;
            terrors = sq->stats.tx_timeouts;
        } while (u64_stats_fetch_retry(&sq->stats.syncp, start));
        do {
            start = u64_stats_fetch_begin(&rq->stats.syncp);
            rpackets = rq->stats.packets;
            rbytes = rq->stats.bytes;
            rdrops = rq->stats.drops;
        } while (u64_stats_fetch_retry(&rq->stats.syncp, start));
        tot->rx_packets += rpackets;
        tot->tx_packets += tpackets;
        tot->rx_bytes += rbytes;
        tot->tx_bytes += tbytes;
        tot->rx_dropped += rdrops;
        tot->tx_errors += terrors;
    }
    tot->tx_dropped = dev->stats.tx_dropped;
    tot->tx_fifo_errors = dev->stats.tx_fifo_errors;
    tot->rx_length_errors = dev->stats.rx_length_errors;
    tot->rx_frame_errors = dev->stats.rx_frame_errors;
}

static int virtnet_get_sset_count(struct net_device *dev, int sset)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    if (sset != ETH_SS_STATS)
        return -EOPNOTSUPP;
    return vi->curr_queue_pairs * (VIRTNET_RQ_STATS_LEN + VIRTNET_SQ_STATS_LEN);
}

static void virtnet_get_strings(struct net_device *dev, u32 stringset, u8 *data)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    if (stringset != ETH_SS_STATS)
        return;
    char *p = (char *)data;
    for (unsigned int i = 0; i < vi->curr_queue_pairs; i++)
        for (unsigned int j = 0; j < VIRTNET_RQ_STATS_LEN; j++, p += ETH_GSTRING_LEN)
            snprintf(p, ETH_GSTRING_LEN, "rx_queue_%u_%s", i, virtnet_rq_stats_desc[j].desc);
    for (unsigned int i = 0; i < vi->curr_queue_pairs; i++)
        for (unsigned int j = 0; j < VIRTNET_SQ_STATS_LEN; j++, p += ETH_GSTRING_LEN)
            snprintf(p, ETH_GSTRING_LEN, "tx_queue_%u_%s", i, virtnet_sq_stats_desc[j].desc);
}

static void virtnet_get_ethtool_stats(struct net_device *dev, struct ethtool_stats *stats, u64 *data)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    unsigned int idx = 0, start;
    for (unsigned int i = 0; i < vi->curr_queue_pairs; i++) {
        struct receive_queue *rq = &vi->rq[i];
        const u8 *base = (const u8 *)&rq->stats;
        do {
            start = u64_stats_fetch_begin(&rq->stats.syncp);
            for (unsigned int j = 0; j < VIRTNET_RQ_STATS_LEN; j++)
                data[idx + j] = *(const u64 *)(base + virtnet_rq_stats_desc[j].offset);
        } while (u64_stats_fetch_retry(&rq->stats.syncp, start));
        idx += VIRTNET_RQ_STATS_LEN;
    }
    for (unsigned int i = 0; i < vi->curr_queue_pairs; i++) {
        struct send_queue *sq = &vi->sq[i];
        const u8 *base = (const u8 *)&sq->stats;
        do {
            start = u64_stats_fetch_begin(&sq->stats.syncp);
            for (unsigned int j = 0; j < VIRTNET_SQ_STATS_LEN; j++)
                data[idx + j] = *(const u64 *)(base + virtnet_sq_stats_desc[j].offset);
        } while (u64_stats_fetch_retry(&sq->stats.syncp, start));
        idx += VIRTNET_SQ_STATS_LEN;
    }
}

// ---- Queue pairs -------------------------------------------------------------

static void virtnet_get_channels(struct net_device *dev, struct ethtool_channels *channels)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    *channels = {};
    channels->combined_count = vi->curr_queue_pairs;
    channels->max_combined = vi->max_queue_pairs;
}

static int virtnet_set_channels(struct net_device *dev, struct ethtool_channels *channels)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    u16 queue_pairs = channels->combined_count;
    int err;

    // Only combined channels: separate counts are not supported.
    if (channels->rx_count || channels->tx_count || channels->other_count)
        return -EINVAL;
    if (queue_pairs > vi->max_queue_pairs || queue_pairs == 0)
        return -EINVAL;
    // Programs reserve queues of their own.
    if (vi->rq[0].xdp_prog)
        return -EINVAL;
    cpus_read_lock();
    err = _virtnet_set_queues(vi, queue_pairs);
    if (err) {
        cpus_read_unlock();
        return err;
    }
    virtnet_set_affinity(vi);
    cpus_read_unlock();
    netif_set_real_num_tx_queues(dev, queue_pairs);
    netif_set_real_num_rx_queues(dev, queue_pairs);
    return 0;
}

// ---- Rings ---------------------------------------------------------------------

static void virtnet_get_ringparam(struct net_device *dev, struct ethtool_ringparam *ring)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    *ring = {};
    ring->rx_max_pending = vi->rq[0].vq->num_max;
    ring->tx_max_pending = vi->sq[0].vq->num_max;
    ring->rx_pending = virtqueue_get_vring_size(vi->rq[0].vq);
    ring->tx_pending = virtqueue_get_vring_size(vi->sq[0].vq);
}

static int virtnet_send_ctrl_coal_vq_cmd(struct virtnet_info *vi, u16 vqn, u32 max_usecs, u32 max_packets)
{
    struct scatterlist sgs;
    vi->ctrl->coal_vq.vqn = vqn;
    vi->ctrl->coal_vq.reserved = 0;
    vi->ctrl->coal_vq.coal.max_usecs = max_usecs;
    vi->ctrl->coal_vq.coal.max_packets = max_packets;
    sg_init_one(&sgs, &vi->ctrl->coal_vq, sizeof(vi->ctrl->coal_vq));
    if (!virtnet_send_command(vi, VIRTIO_NET_CTRL_NOTF_COAL, VIRTIO_NET_CTRL_NOTF_COAL_VQ_SET, &sgs))
        return -EINVAL;
    return 0;
}

static int virtnet_tx_resize(struct virtnet_info *vi, struct send_queue *sq, u32 ring_num)
{
    bool running = netif_running(vi->dev);
    int qindex = sq - vi->sq;
    struct netdev_queue *txq = netdev_get_tx_queue(vi->dev, qindex);

    if (running)
        virtnet_napi_tx_disable(&sq->napi);
    __netif_tx_lock_bh(txq);
    // The receive poll must not clean a ring that is being replaced.
    sq->reset = true;
    netif_stop_subqueue(vi->dev, qindex);
    __netif_tx_unlock_bh(txq);

    int err = virtqueue_resize(sq->vq, ring_num, virtnet_sq_free_unused_buf);
    if (err)
        netdev_err(vi->dev, "resize tx fail: tx queue index: %d err: %d\n", qindex, err);

    __netif_tx_lock_bh(txq);
    sq->reset = false;
    netif_tx_wake_queue(txq);
    __netif_tx_unlock_bh(txq);
    if (running)
        virtnet_napi_tx_enable(vi, sq->vq, &sq->napi);
    return err;
}

static int virtnet_rx_resize(struct virtnet_info *vi, struct receive_queue *rq, u32 ring_num)
{
    bool running = netif_running(vi->dev);
    int qindex = rq - vi->rq;

    if (running)
        napi_disable(&rq->napi);
    int err = virtqueue_resize(rq->vq, ring_num, virtnet_rq_unmap_free_buf);
    if (err)
        netdev_err(vi->dev, "resize rx fail: rx queue index: %d err: %d\n", qindex, err);
    if (!try_fill_recv(vi, rq, GFP_KERNEL))
        schedule_delayed_work(&vi->refill, 0);
    if (running)
        virtnet_napi_enable(rq->vq, &rq->napi);
    return err;
}

static int virtnet_set_ringparam(struct net_device *dev, struct ethtool_ringparam *ring)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    if (ring->rx_mini_pending || ring->rx_jumbo_pending)
        return -EINVAL;
    u32 rx_pending = virtqueue_get_vring_size(vi->rq[0].vq);
    u32 tx_pending = virtqueue_get_vring_size(vi->sq[0].vq);
    if (ring->rx_pending == rx_pending && ring->tx_pending == tx_pending)
        return 0;
    if (ring->rx_pending > vi->rq[0].vq->num_max)
        return -EINVAL;
    if (ring->tx_pending > vi->sq[0].vq->num_max)
        return -EINVAL;

    for (int i = 0; i < vi->max_queue_pairs; i++) {
        struct receive_queue *rq = vi->rq + i;
        struct send_queue *sq = vi->sq + i;
        int err;
        if (ring->tx_pending != tx_pending) {
            err = virtnet_tx_resize(vi, sq, ring->tx_pending);
            if (err)
                return err;
            // A resized queue forgot its coalescing: give it the device's.
            if (virtio_has_feature(vi->vdev, VIRTIO_NET_F_VQ_NOTF_COAL)) {
                err = virtnet_send_ctrl_coal_vq_cmd(vi, txq2vq(i), vi->intr_coal_tx.max_usecs,
                                                    vi->intr_coal_tx.max_packets);
                if (err)
                    return err;
                sq->intr_coal = vi->intr_coal_tx;
            }
        }
        if (ring->rx_pending != rx_pending) {
            err = virtnet_rx_resize(vi, rq, ring->rx_pending);
            if (err)
                return err;
            if (virtio_has_feature(vi->vdev, VIRTIO_NET_F_VQ_NOTF_COAL)) {
                err = virtnet_send_ctrl_coal_vq_cmd(vi, rxq2vq(i), vi->intr_coal_rx.max_usecs,
                                                    vi->intr_coal_rx.max_packets);
                if (err)
                    return err;
                rq->intr_coal = vi->intr_coal_rx;
            }
        }
    }
    return 0;
}

// ---- Interrupt coalescing ----------------------------------------------------------

static int virtnet_coal_params_supported(struct ethtool_coalesce *ec)
{
    // Without the device's coalescing only one completion per interrupt.
    if (ec->rx_coalesce_usecs || ec->tx_coalesce_usecs)
        return -EOPNOTSUPP;
    if (ec->tx_max_coalesced_frames > 1 || ec->rx_max_coalesced_frames != 1)
        return -EINVAL;
    return 0;
}

static int virtnet_should_update_vq_weight(int dev_flags, int weight, int vq_weight, bool *should_update)
{
    if (weight ^ vq_weight) {
        if (dev_flags & IFF_UP)
            return -EBUSY;
        *should_update = true;
    }
    return 0;
}

static int virtnet_send_notf_coal_cmds(struct virtnet_info *vi, struct ethtool_coalesce *ec)
{
    struct scatterlist sgs_tx, sgs_rx;

    vi->ctrl->coal_tx.max_usecs = ec->tx_coalesce_usecs;
    vi->ctrl->coal_tx.max_packets = ec->tx_max_coalesced_frames;
    sg_init_one(&sgs_tx, &vi->ctrl->coal_tx, sizeof(vi->ctrl->coal_tx));
    if (!virtnet_send_command(vi, VIRTIO_NET_CTRL_NOTF_COAL, VIRTIO_NET_CTRL_NOTF_COAL_TX_SET, &sgs_tx))
        return -EINVAL;
    vi->intr_coal_tx.max_usecs = ec->tx_coalesce_usecs;
    vi->intr_coal_tx.max_packets = ec->tx_max_coalesced_frames;
    for (int i = 0; i < vi->max_queue_pairs; i++)
        vi->sq[i].intr_coal = vi->intr_coal_tx;

    vi->ctrl->coal_rx.max_usecs = ec->rx_coalesce_usecs;
    vi->ctrl->coal_rx.max_packets = ec->rx_max_coalesced_frames;
    sg_init_one(&sgs_rx, &vi->ctrl->coal_rx, sizeof(vi->ctrl->coal_rx));
    if (!virtnet_send_command(vi, VIRTIO_NET_CTRL_NOTF_COAL, VIRTIO_NET_CTRL_NOTF_COAL_RX_SET, &sgs_rx))
        return -EINVAL;
    vi->intr_coal_rx.max_usecs = ec->rx_coalesce_usecs;
    vi->intr_coal_rx.max_packets = ec->rx_max_coalesced_frames;
    for (int i = 0; i < vi->max_queue_pairs; i++)
        vi->rq[i].intr_coal = vi->intr_coal_rx;
    return 0;
}

static int virtnet_set_coalesce(struct net_device *dev, struct ethtool_coalesce *ec)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    int ret, queue_number, napi_weight = ec->tx_max_coalesced_frames ? NAPI_POLL_WEIGHT : 0;
    bool update_napi = false;

    // Transmit NAPI follows the transmit frame count: changing it needs
    // the interface down.
    for (queue_number = 0; queue_number < vi->max_queue_pairs; queue_number++) {
        ret = virtnet_should_update_vq_weight(dev->flags, napi_weight, vi->sq[queue_number].napi.weight,
                                              &update_napi);
        if (ret)
            return ret;
        if (update_napi)
            break;
    }
    if (virtio_has_feature(vi->vdev, VIRTIO_NET_F_NOTF_COAL))
        ret = virtnet_send_notf_coal_cmds(vi, ec);
    else
        ret = virtnet_coal_params_supported(ec);
    if (ret)
        return ret;
    if (update_napi)
        for (; queue_number < vi->max_queue_pairs; queue_number++)
            vi->sq[queue_number].napi.weight = napi_weight;
    return ret;
}

static int virtnet_get_coalesce(struct net_device *dev, struct ethtool_coalesce *ec)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    if (virtio_has_feature(vi->vdev, VIRTIO_NET_F_NOTF_COAL)) {
        ec->rx_coalesce_usecs = vi->intr_coal_rx.max_usecs;
        ec->tx_coalesce_usecs = vi->intr_coal_tx.max_usecs;
        ec->tx_max_coalesced_frames = vi->intr_coal_tx.max_packets;
        ec->rx_max_coalesced_frames = vi->intr_coal_rx.max_packets;
    } else {
        ec->rx_max_coalesced_frames = 1;
        if (vi->sq[0].napi.weight)
            ec->tx_max_coalesced_frames = 1;
    }
    return 0;
}

static int virtnet_set_per_queue_coalesce(struct net_device *dev, u32 queue, struct ethtool_coalesce *ec)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    int ret, napi_weight = ec->tx_max_coalesced_frames ? NAPI_POLL_WEIGHT : 0;
    bool update_napi = false;

    if (queue >= vi->max_queue_pairs)
        return -EINVAL;
    ret = virtnet_should_update_vq_weight(dev->flags, napi_weight, vi->sq[queue].napi.weight, &update_napi);
    if (ret)
        return ret;
    if (virtio_has_feature(vi->vdev, VIRTIO_NET_F_VQ_NOTF_COAL)) {
        ret = virtnet_send_ctrl_coal_vq_cmd(vi, rxq2vq(queue), ec->rx_coalesce_usecs, ec->rx_max_coalesced_frames);
        if (ret)
            return ret;
        vi->rq[queue].intr_coal.max_usecs = ec->rx_coalesce_usecs;
        vi->rq[queue].intr_coal.max_packets = ec->rx_max_coalesced_frames;
        ret = virtnet_send_ctrl_coal_vq_cmd(vi, txq2vq(queue), ec->tx_coalesce_usecs, ec->tx_max_coalesced_frames);
        if (ret)
            return ret;
        vi->sq[queue].intr_coal.max_usecs = ec->tx_coalesce_usecs;
        vi->sq[queue].intr_coal.max_packets = ec->tx_max_coalesced_frames;
    } else {
        ret = virtnet_coal_params_supported(ec);
    }
    if (ret)
        return ret;
    if (update_napi)
        vi->sq[queue].napi.weight = napi_weight;
    return 0;
}

static int virtnet_get_per_queue_coalesce(struct net_device *dev, u32 queue, struct ethtool_coalesce *ec)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    if (queue >= vi->max_queue_pairs)
        return -EINVAL;
    if (virtio_has_feature(vi->vdev, VIRTIO_NET_F_VQ_NOTF_COAL)) {
        ec->rx_coalesce_usecs = vi->rq[queue].intr_coal.max_usecs;
        ec->tx_coalesce_usecs = vi->sq[queue].intr_coal.max_usecs;
        ec->tx_max_coalesced_frames = vi->sq[queue].intr_coal.max_packets;
        ec->rx_max_coalesced_frames = vi->rq[queue].intr_coal.max_packets;
    } else {
        ec->rx_max_coalesced_frames = 1;
        if (vi->sq[queue].napi.weight)
            ec->tx_max_coalesced_frames = 1;
    }
    return 0;
}

// ---- Receive hashing -------------------------------------------------------------

static u32 virtnet_get_rxfh_key_size(struct net_device *dev)
{
    return ((struct virtnet_info *)netdev_priv(dev))->rss_key_size;
}

static u32 virtnet_get_rxfh_indir_size(struct net_device *dev)
{
    return ((struct virtnet_info *)netdev_priv(dev))->rss_indir_table_size;
}

static int virtnet_get_rxfh(struct net_device *dev, struct ethtool_rxfh_param *rxfh)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    if (rxfh->indir)
        for (int i = 0; i < vi->rss_indir_table_size; ++i)
            rxfh->indir[i] = vi->ctrl->rss.indirection_table[i];
    if (rxfh->key)
        memcpy(rxfh->key, vi->ctrl->rss.key, vi->rss_key_size);
    rxfh->hfunc = ETH_RSS_HASH_TOP;
    return 0;
}

static int virtnet_set_rxfh(struct net_device *dev, struct ethtool_rxfh_param *rxfh)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    bool update = false;

    if (rxfh->hfunc != ETH_RSS_HASH_NO_CHANGE && rxfh->hfunc != ETH_RSS_HASH_TOP)
        return -EOPNOTSUPP;
    if (rxfh->indir) {
        if (!vi->has_rss)
            return -EOPNOTSUPP;
        for (int i = 0; i < vi->rss_indir_table_size; ++i)
            vi->ctrl->rss.indirection_table[i] = rxfh->indir[i];
        update = true;
    }
    if (rxfh->key) {
        // Either RSS or hash reporting lets the key be set.
        if (!vi->has_rss && !vi->has_rss_hash_report)
            return -EOPNOTSUPP;
        memcpy(vi->ctrl->rss.key, rxfh->key, vi->rss_key_size);
        update = true;
    }
    if (update)
        virtnet_commit_rss_command(vi);
    return 0;
}

static void virtnet_get_hashflow(const struct virtnet_info *vi, struct ethtool_rxnfc *info)
{
    u32 saved = vi->rss_hash_types_saved;
    u32 l4, l3;
    info->data = 0;
    switch (info->flow_type) {
    case TCP_V4_FLOW: l4 = VIRTIO_NET_RSS_HASH_TYPE_TCPv4, l3 = VIRTIO_NET_RSS_HASH_TYPE_IPv4; break;
    case UDP_V4_FLOW: l4 = VIRTIO_NET_RSS_HASH_TYPE_UDPv4, l3 = VIRTIO_NET_RSS_HASH_TYPE_IPv4; break;
    case TCP_V6_FLOW: l4 = VIRTIO_NET_RSS_HASH_TYPE_TCPv6, l3 = VIRTIO_NET_RSS_HASH_TYPE_IPv6; break;
    case UDP_V6_FLOW: l4 = VIRTIO_NET_RSS_HASH_TYPE_UDPv6, l3 = VIRTIO_NET_RSS_HASH_TYPE_IPv6; break;
    case IPV4_FLOW: l4 = 0, l3 = VIRTIO_NET_RSS_HASH_TYPE_IPv4; break;
    case IPV6_FLOW: l4 = 0, l3 = VIRTIO_NET_RSS_HASH_TYPE_IPv6; break;
    default: return;
    }
    if (l4 && (saved & l4))
        info->data = RXH_IP_SRC | RXH_IP_DST | RXH_L4_B_0_1 | RXH_L4_B_2_3;
    else if (saved & l3)
        info->data = RXH_IP_SRC | RXH_IP_DST;
}

static bool virtnet_set_hashflow(struct virtnet_info *vi, struct ethtool_rxnfc *info)
{
    u32 new_hashtypes = vi->rss_hash_types_saved;
    bool is_disable = info->data & RXH_DISCARD;
    bool is_l4 = info->data == (RXH_IP_SRC | RXH_IP_DST | RXH_L4_B_0_1 | RXH_L4_B_2_3);

    // Supported sets: addresses, addresses and ports, or off.
    if (!((info->data == (RXH_IP_SRC | RXH_IP_DST)) | is_l4 | is_disable))
        return false;

    u32 l4 = 0, l3;
    switch (info->flow_type) {
    case TCP_V4_FLOW: l4 = VIRTIO_NET_RSS_HASH_TYPE_TCPv4, l3 = VIRTIO_NET_RSS_HASH_TYPE_IPv4; break;
    case UDP_V4_FLOW: l4 = VIRTIO_NET_RSS_HASH_TYPE_UDPv4, l3 = VIRTIO_NET_RSS_HASH_TYPE_IPv4; break;
    case TCP_V6_FLOW: l4 = VIRTIO_NET_RSS_HASH_TYPE_TCPv6, l3 = VIRTIO_NET_RSS_HASH_TYPE_IPv6; break;
    case UDP_V6_FLOW: l4 = VIRTIO_NET_RSS_HASH_TYPE_UDPv6, l3 = VIRTIO_NET_RSS_HASH_TYPE_IPv6; break;
    case IPV4_FLOW: l3 = VIRTIO_NET_RSS_HASH_TYPE_IPv4; break;
    case IPV6_FLOW: l3 = VIRTIO_NET_RSS_HASH_TYPE_IPv6; break;
    default: return false;
    }
    new_hashtypes &= ~(l3 | l4);
    if (!is_disable) {
        new_hashtypes |= l3;
        if (is_l4)
            new_hashtypes |= l4;
    }
    // The device must support every bit asked for.
    if (new_hashtypes != (new_hashtypes & vi->rss_hash_types_supported))
        return false;
    if (new_hashtypes != vi->rss_hash_types_saved) {
        vi->rss_hash_types_saved = new_hashtypes;
        vi->ctrl->rss.hash_types = vi->rss_hash_types_saved;
        if (vi->dev->features & NETIF_F_RXHASH)
            return virtnet_commit_rss_command(vi);
    }
    return true;
}

static int virtnet_get_rxnfc(struct net_device *dev, struct ethtool_rxnfc *info, u32 *rule_locs)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    switch (info->cmd) {
    case ETHTOOL_GRXRINGS:
        info->data = vi->curr_queue_pairs;
        return 0;
    case ETHTOOL_GRXFH:
        virtnet_get_hashflow(vi, info);
        return 0;
    default:
        return -EOPNOTSUPP;
    }
}

static int virtnet_set_rxnfc(struct net_device *dev, struct ethtool_rxnfc *info)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    if (info->cmd != ETHTOOL_SRXFH)
        return -EOPNOTSUPP;
    return virtnet_set_hashflow(vi, info) ? 0 : -EINVAL;
}

// ---- Driver and link information ------------------------------------------------

static void virtnet_get_drvinfo(struct net_device *dev, struct ethtool_drvinfo *info)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    struct virtio_device *vdev = vi->vdev;
    strscpy(info->driver, "virtio_net", sizeof(info->driver));
    strscpy(info->version, VIRTNET_DRIVER_VERSION, sizeof(info->version));
    strscpy(info->bus_info, virtio_bus_name(vdev), sizeof(info->bus_info));
}

static int virtnet_get_link_ksettings(struct net_device *dev, struct ethtool_link_ksettings *cmd)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    cmd->base.speed = vi->speed;
    cmd->base.duplex = vi->duplex;
    cmd->base.port = PORT_OTHER;
    return 0;
}

static int virtnet_set_link_ksettings(struct net_device *dev, const struct ethtool_link_ksettings *cmd)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    return ethtool_virtdev_set_link_ksettings(dev, cmd, &vi->speed, &vi->duplex);
}

const struct ethtool_ops virtnet_ethtool_ops = {
    .supported_coalesce_params = ETHTOOL_COALESCE_MAX_FRAMES | ETHTOOL_COALESCE_USECS,
    .get_drvinfo = virtnet_get_drvinfo,
    .get_link = ethtool_op_get_link,
    .get_coalesce = virtnet_get_coalesce,
    .set_coalesce = virtnet_set_coalesce,
    .get_ringparam = virtnet_get_ringparam,
    .set_ringparam = virtnet_set_ringparam,
    .get_strings = virtnet_get_strings,
    .get_ethtool_stats = virtnet_get_ethtool_stats,
    .get_sset_count = virtnet_get_sset_count,
    .get_rxnfc = virtnet_get_rxnfc,
    .set_rxnfc = virtnet_set_rxnfc,
    .get_rxfh_key_size = virtnet_get_rxfh_key_size,
    .get_rxfh_indir_size = virtnet_get_rxfh_indir_size,
    .get_rxfh = virtnet_get_rxfh,
    .set_rxfh = virtnet_set_rxfh,
    .get_channels = virtnet_get_channels,
    .set_channels = virtnet_set_channels,
    .get_ts_info = ethtool_op_get_ts_info,
    .get_per_queue_coalesce = virtnet_get_per_queue_coalesce,
    .set_per_queue_coalesce = virtnet_set_per_queue_coalesce,
    .get_link_ksettings = virtnet_get_link_ksettings,
    .set_link_ksettings = virtnet_set_link_ksettings,
};

const struct net_device_ops virtnet_netdev = {
    .ndo_open = virtnet_open,
    .ndo_stop = virtnet_close,
    .ndo_start_xmit = start_xmit,
    .ndo_set_rx_mode = virtnet_set_rx_mode,
    .ndo_set_mac_address = virtnet_set_mac_address,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_tx_timeout = virtnet_tx_timeout,
    .ndo_get_stats64 = virtnet_stats,
    .ndo_vlan_rx_add_vid = virtnet_vlan_rx_add_vid,
    .ndo_vlan_rx_kill_vid = virtnet_vlan_rx_kill_vid,
    .ndo_set_features = virtnet_set_features,
    .ndo_get_phys_port_name = virtnet_get_phys_port_name,
};
