// The virtio network device: feature checks and negotiation, the device
// and its queue pairs, the control channel, the link-state work and the
// spreading of queue interrupts over the CPUs.
// Boot options name these parameters "virtio_net.NAME".
#define MODULE_PARAM_PREFIX "virtio_net."
#include "virtio_net.h"
#include <norix/etherdevice.h>
#include <norix/rtnetlink.h>
#include <norix/moduleparam.h>
#include <norix/cpuhotplug.h>
#include <norix/cpu.h>
#include <norix/cpumask.h>
#include <norix/random.h>
#include <norix/slab.h>
#include <norix/printk.h>
#include <norix/init.h>
#include <norix/bottom_half.h>
#include <norix/sprintf.h>
#include <norix/log2.h>

static int napi_weight = NAPI_POLL_WEIGHT;
module_param(napi_weight, int, 0444);
static bool csum = true, gso = true;
module_param(csum, bool, 0444);
module_param(gso, bool, 0444);
bool napi_tx = true;
module_param(napi_tx, bool, 0644);

void netdev_rss_key_fill(void *buffer, size_t len);

static const unsigned long guest_offloads[] = {
    VIRTIO_NET_F_GUEST_TSO4, VIRTIO_NET_F_GUEST_TSO6, VIRTIO_NET_F_GUEST_ECN,  VIRTIO_NET_F_GUEST_UFO,
    VIRTIO_NET_F_GUEST_CSUM, VIRTIO_NET_F_GUEST_USO4, VIRTIO_NET_F_GUEST_USO6, VIRTIO_NET_F_GUEST_HDRLEN,
};

// ---- Control channel ------------------------------------------------------

bool virtnet_send_command(struct virtnet_info *vi, u8 class_, u8 cmd, struct scatterlist *out)
{
    struct scatterlist *sgs[4], hdr, stat;
    unsigned int out_num = 0, tmp;
    int ret;

    // Callers only send commands the control queue was validated for.
    BUG_ON(!virtio_has_feature(vi->vdev, VIRTIO_NET_F_CTRL_VQ));

    vi->ctrl->status = ~0;
    vi->ctrl->hdr.class_ = class_;
    vi->ctrl->hdr.cmd = cmd;
    sg_init_one(&hdr, &vi->ctrl->hdr, sizeof(vi->ctrl->hdr));
    sgs[out_num++] = &hdr;
    if (out)
        sgs[out_num++] = out;
    sg_init_one(&stat, &vi->ctrl->status, sizeof(vi->ctrl->status));
    sgs[out_num] = &stat;

    BUG_ON(out_num + 1 > ARRAY_SIZE(sgs));
    ret = virtqueue_add_sgs(vi->cvq, sgs, out_num, 1, vi, GFP_ATOMIC);
    if (ret < 0) {
        dev_warn(&vi->vdev->dev, "Failed to add sgs for command vq: %d\n.", ret);
        return false;
    }
    if (unlikely(!virtqueue_kick(vi->cvq)))
        return vi->ctrl->status == VIRTIO_NET_OK;

    // Spin for a response; the kick causes an interrupt-less completion.
    while (!virtqueue_get_buf(vi->cvq, &tmp) && !virtqueue_is_broken(vi->cvq))
        cpu_relax();
    return vi->ctrl->status == VIRTIO_NET_OK;
}

int _virtnet_set_queues(struct virtnet_info *vi, u16 queue_pairs)
{
    struct scatterlist sg;
    struct net_device *dev = vi->dev;

    if (!vi->has_cvq || !virtio_has_feature(vi->vdev, VIRTIO_NET_F_MQ))
        return 0;
    vi->ctrl->mq.virtqueue_pairs = queue_pairs;
    sg_init_one(&sg, &vi->ctrl->mq, sizeof(vi->ctrl->mq));
    if (!virtnet_send_command(vi, VIRTIO_NET_CTRL_MQ, VIRTIO_NET_CTRL_MQ_VQ_PAIRS_SET, &sg)) {
        dev_warn(&dev->dev, "Fail to set num of queue pairs to %d\n", queue_pairs);
        return -EINVAL;
    }
    vi->curr_queue_pairs = queue_pairs;
    // The new queues need buffers.
    if (dev->flags & IFF_UP)
        schedule_delayed_work(&vi->refill, 0);
    return 0;
}

// ---- Interrupt affinity ---------------------------------------------------

static void virtqueue_set_affinity(struct virtqueue *vq, const struct cpumask *mask)
{
    struct virtio_device *vdev = vq->vdev;
    if (vdev->config->set_vq_affinity)
        vdev->config->set_vq_affinity(vq, mask);
}

static void virtnet_clean_affinity(struct virtnet_info *vi)
{
    if (!vi->affinity_hint_set)
        return;
    for (int i = 0; i < vi->max_queue_pairs; i++) {
        virtqueue_set_affinity(vi->rq[i].vq, nullptr);
        virtqueue_set_affinity(vi->sq[i].vq, nullptr);
    }
    vi->affinity_hint_set = false;
}

void virtnet_set_affinity(struct virtnet_info *vi)
{
    cpumask_var_t mask;
    if (!zalloc_cpumask_var(&mask, GFP_KERNEL)) {
        virtnet_clean_affinity(vi);
        return;
    }
    int num_cpu = num_online_cpus();
    int stride = max(num_cpu / vi->curr_queue_pairs, 1);
    int stragglers = num_cpu >= vi->curr_queue_pairs ? num_cpu % vi->curr_queue_pairs : 0;
    int cpu = cpumask_first(cpu_online_mask);

    for (int i = 0; i < vi->curr_queue_pairs; i++) {
        int group_size = stride + (i < stragglers ? 1 : 0);
        cpumask_clear(mask);
        while (group_size--) {
            cpumask_set_cpu(cpu, mask);
            cpu = cpumask_next_wrap(cpu, cpu_online_mask, nr_cpu_ids, false);
            if (cpu >= (int)nr_cpu_ids)
                cpu = cpumask_first(cpu_online_mask);
        }
        virtqueue_set_affinity(vi->rq[i].vq, mask);
        virtqueue_set_affinity(vi->sq[i].vq, mask);
        netif_set_xps_queue(vi->dev, mask, i);
    }
    vi->affinity_hint_set = true;
    free_cpumask_var(mask);
}

static enum cpuhp_state virtionet_online;

static int virtnet_cpu_online(unsigned int cpu, struct hlist_node *node)
{
    struct virtnet_info *vi = hlist_entry_safe(node, struct virtnet_info, node);
    virtnet_set_affinity(vi);
    return 0;
}

static int virtnet_cpu_dead(unsigned int cpu, struct hlist_node *node)
{
    struct virtnet_info *vi = hlist_entry_safe(node, struct virtnet_info, node_dead);
    virtnet_set_affinity(vi);
    return 0;
}

static int virtnet_cpu_down_prep(unsigned int cpu, struct hlist_node *node)
{
    struct virtnet_info *vi = hlist_entry_safe(node, struct virtnet_info, node);
    virtnet_clean_affinity(vi);
    return 0;
}

static enum cpuhp_state virtionet_dead;

static int virtnet_cpu_notif_add(struct virtnet_info *vi)
{
    int ret = __cpuhp_state_add_instance(virtionet_online, &vi->node, false);
    if (ret)
        return ret;
    ret = __cpuhp_state_add_instance(virtionet_dead, &vi->node_dead, false);
    if (!ret)
        return 0;
    __cpuhp_state_remove_instance(virtionet_online, &vi->node, false);
    return ret;
}

static void virtnet_cpu_notif_remove(struct virtnet_info *vi)
{
    __cpuhp_state_remove_instance(virtionet_online, &vi->node, false);
    __cpuhp_state_remove_instance(virtionet_dead, &vi->node_dead, false);
}

// ---- Link state -------------------------------------------------------------

static bool ethtool_validate_speed(u32 speed) { return speed <= INT_MAX || speed == (u32)-1; }
static bool ethtool_validate_duplex(u8 duplex) { return duplex == 0 || duplex == 1 || duplex == 0xff; }

static void virtnet_update_settings(struct virtnet_info *vi)
{
    if (!virtio_has_feature(vi->vdev, VIRTIO_NET_F_SPEED_DUPLEX))
        return;
    u32 speed;
    u8 duplex;
    virtio_cread(vi->vdev, struct virtio_net_config, speed, &speed);
    if (ethtool_validate_speed(speed))
        vi->speed = speed;
    virtio_cread(vi->vdev, struct virtio_net_config, duplex, &duplex);
    if (ethtool_validate_duplex(duplex))
        vi->duplex = duplex;
}

static void virtnet_config_changed_work(struct work_struct *work)
{
    struct virtnet_info *vi = container_of(work, struct virtnet_info, config_work);
    u16 v;

    if (virtio_cread_feature(vi->vdev, VIRTIO_NET_F_STATUS, struct virtio_net_config, status, &v) < 0)
        return;
    if (v & VIRTIO_NET_S_ANNOUNCE) {
        netdev_notify_peers(vi->dev);
        // Only a device with a control queue can take the acknowledgement.
        if (vi->has_cvq) {
            rtnl_lock();
            if (!virtnet_send_command(vi, VIRTIO_NET_CTRL_ANNOUNCE, VIRTIO_NET_CTRL_ANNOUNCE_ACK, nullptr))
                dev_warn(&vi->dev->dev, "Failed to ack link announce.\n");
            rtnl_unlock();
        }
    }
    // Ignore unknown (future) status bits.
    v &= VIRTIO_NET_S_LINK_UP;
    if (vi->status == v)
        return;
    vi->status = v;
    if (vi->status & VIRTIO_NET_S_LINK_UP) {
        virtnet_update_settings(vi);
        netif_carrier_on(vi->dev);
        netif_tx_wake_all_queues(vi->dev);
    } else {
        netif_carrier_off(vi->dev);
        netif_tx_stop_all_queues(vi->dev);
    }
}

static void virtnet_config_changed(struct virtio_device *vdev)
{
    struct virtnet_info *vi = (struct virtnet_info *)vdev->priv;
    schedule_work(&vi->config_work);
}

// ---- Queues -----------------------------------------------------------------

static void virtnet_free_queues(struct virtnet_info *vi)
{
    for (int i = 0; i < vi->max_queue_pairs; i++) {
        __netif_napi_del(&vi->rq[i].napi);
        __netif_napi_del(&vi->sq[i].napi);
    }
    // The NAPI contexts are unlinked: nothing polls them any more.
    synchronize_net();
    kfree(vi->rq);
    kfree(vi->sq);
    kfree(vi->ctrl);
    vi->rq = nullptr;
    vi->sq = nullptr;
    vi->ctrl = nullptr;
}

static int virtnet_alloc_queues(struct virtnet_info *vi)
{
    if (vi->has_cvq) {
        vi->ctrl = (struct control_buf *)kzalloc(sizeof(*vi->ctrl), GFP_KERNEL);
        if (!vi->ctrl)
            goto err_ctrl;
    } else {
        vi->ctrl = nullptr;
    }
    vi->sq = (struct send_queue *)kcalloc(vi->max_queue_pairs, sizeof(*vi->sq), GFP_KERNEL);
    if (!vi->sq)
        goto err_sq;
    vi->rq = (struct receive_queue *)kcalloc(vi->max_queue_pairs, sizeof(*vi->rq), GFP_KERNEL);
    if (!vi->rq)
        goto err_rq;

    INIT_DELAYED_WORK(&vi->refill, refill_work);
    for (int i = 0; i < vi->max_queue_pairs; i++) {
        vi->rq[i].pages = nullptr;
        netif_napi_add_weight(vi->dev, &vi->rq[i].napi, virtnet_poll, napi_weight);
        netif_napi_add_tx_weight(vi->dev, &vi->sq[i].napi, virtnet_poll_tx, napi_tx ? napi_weight : 0);
        sg_init_table(vi->rq[i].sg, ARRAY_SIZE(vi->rq[i].sg));
        vi->rq[i].mrg_avg_pkt_len = 0;
        sg_init_table(vi->sq[i].sg, ARRAY_SIZE(vi->sq[i].sg));
        u64_stats_init(&vi->rq[i].stats.syncp);
        u64_stats_init(&vi->sq[i].stats.syncp);
    }
    return 0;

err_rq:
    kfree(vi->sq);
err_sq:
    kfree(vi->ctrl);
err_ctrl:
    return -ENOMEM;
}

static int virtnet_find_vqs(struct virtnet_info *vi)
{
    vq_callback_t **callbacks;
    struct virtqueue **vqs;
    const char **names;
    bool *ctx;
    int ret = -ENOMEM;
    int total_vqs = vi->max_queue_pairs * 2 + (virtio_has_feature(vi->vdev, VIRTIO_NET_F_CTRL_VQ) ? 1 : 0);

    vqs = (struct virtqueue **)kcalloc(total_vqs, sizeof(*vqs), GFP_KERNEL);
    callbacks = (vq_callback_t **)kcalloc(total_vqs, sizeof(*callbacks), GFP_KERNEL);
    names = (const char **)kcalloc(total_vqs, sizeof(*names), GFP_KERNEL);
    ctx = nullptr;
    // Receive buffers carry a context except big buffers without merging.
    if (!vi->big_packets || vi->mergeable_rx_bufs)
        ctx = (bool *)kcalloc(total_vqs, sizeof(*ctx), GFP_KERNEL);
    if (!vqs || !callbacks || !names || (!ctx && (!vi->big_packets || vi->mergeable_rx_bufs)))
        goto err;

    if (vi->has_cvq) {
        callbacks[total_vqs - 1] = nullptr;
        names[total_vqs - 1] = "control";
    }
    for (int i = 0; i < vi->max_queue_pairs; i++) {
        callbacks[rxq2vq(i)] = skb_recv_done;
        callbacks[txq2vq(i)] = skb_xmit_done;
        snprintf(vi->rq[i].name, sizeof(vi->rq[i].name), "input.%u", i);
        snprintf(vi->sq[i].name, sizeof(vi->sq[i].name), "output.%u", i);
        names[rxq2vq(i)] = vi->rq[i].name;
        names[txq2vq(i)] = vi->sq[i].name;
        if (ctx)
            ctx[rxq2vq(i)] = true;
    }

    ret = vi->vdev->config->find_vqs(vi->vdev, total_vqs, vqs, callbacks, names, ctx, nullptr);
    if (ret)
        goto err;

    if (vi->has_cvq) {
        vi->cvq = vqs[total_vqs - 1];
        if (virtio_has_feature(vi->vdev, VIRTIO_NET_F_CTRL_VLAN))
            vi->dev->features |= NETIF_F_HW_VLAN_CTAG_FILTER;
    }
    for (int i = 0; i < vi->max_queue_pairs; i++) {
        vi->rq[i].vq = vqs[rxq2vq(i)];
        vi->rq[i].min_buf_len = mergeable_min_buf_len(vi, vi->rq[i].vq);
        vi->sq[i].vq = vqs[txq2vq(i)];
    }
err:
    kfree(names);
    kfree(callbacks);
    kfree(vqs);
    kfree(ctx);
    return ret;
}

static void virtnet_rq_set_premapped(struct virtnet_info *vi)
{
    // Big buffers are whole page chains and are not premapped.
    if (!vi->mergeable_rx_bufs && vi->big_packets)
        return;
    for (int i = 0; i < vi->max_queue_pairs; i++)
        if (!virtqueue_set_dma_premapped(vi->rq[i].vq))
            vi->rq[i].do_dma = true;
}

static int init_vqs(struct virtnet_info *vi)
{
    int ret = virtnet_alloc_queues(vi);
    if (ret)
        return ret;
    ret = virtnet_find_vqs(vi);
    if (ret) {
        virtnet_free_queues(vi);
        return ret;
    }
    virtnet_rq_set_premapped(vi);
    cpus_read_lock();
    virtnet_set_affinity(vi);
    cpus_read_unlock();
    return 0;
}

static void virtnet_del_vqs(struct virtnet_info *vi)
{
    virtnet_clean_affinity(vi);
    vi->vdev->config->del_vqs(vi->vdev);
    virtnet_free_queues(vi);
}

static void free_unused_bufs(struct virtnet_info *vi)
{
    void *buf;
    for (int i = 0; i < vi->max_queue_pairs; i++) {
        struct virtqueue *vq = vi->sq[i].vq;
        while ((buf = virtqueue_detach_unused_buf(vq)) != nullptr)
            virtnet_sq_free_unused_buf(vq, buf);
    }
    for (int i = 0; i < vi->max_queue_pairs; i++) {
        struct virtqueue *vq = vi->rq[i].vq;
        while ((buf = virtqueue_detach_unused_buf(vq)) != nullptr)
            virtnet_rq_unmap_free_buf(vq, buf);
    }
}

void remove_vq_common(struct virtnet_info *vi)
{
    virtio_reset_device(vi->vdev);
    free_unused_bufs(vi);
    rtnl_lock();
    free_receive_bufs(vi);
    rtnl_unlock();
    free_receive_page_frags(vi);
    virtnet_del_vqs(vi);
}

// ---- Negotiation and probe --------------------------------------------------

static bool virtnet_check_guest_gso(const struct virtnet_info *vi)
{
    return virtio_has_feature(vi->vdev, VIRTIO_NET_F_GUEST_TSO4) ||
           virtio_has_feature(vi->vdev, VIRTIO_NET_F_GUEST_TSO6) ||
           virtio_has_feature(vi->vdev, VIRTIO_NET_F_GUEST_ECN) ||
           virtio_has_feature(vi->vdev, VIRTIO_NET_F_GUEST_UFO) ||
           (virtio_has_feature(vi->vdev, VIRTIO_NET_F_GUEST_USO4) &&
            virtio_has_feature(vi->vdev, VIRTIO_NET_F_GUEST_USO6));
}

static void virtnet_set_big_packets(struct virtnet_info *vi, const int mtu)
{
    bool guest_gso = virtnet_check_guest_gso(vi);
    // Super-packets need the largest buffers; a large MTU alone needs
    // enough pages for one frame.
    if (mtu > ETH_DATA_LEN || guest_gso) {
        vi->big_packets = true;
        vi->big_packets_num_skbfrags = guest_gso ? MAX_SKB_FRAGS : DIV_ROUND_UP(mtu, VIRTNET_PAGE);
    }
}

static void virtnet_init_default_rss(struct virtnet_info *vi)
{
    struct virtio_net_ctrl_rss *rss = &vi->ctrl->rss;
    rss->hash_types = vi->rss_hash_types_supported;
    vi->rss_hash_types_saved = vi->rss_hash_types_supported;
    rss->indirection_table_mask = vi->rss_indir_table_size ? vi->rss_indir_table_size - 1 : 0;
    rss->unclassified_queue = 0;
    for (u32 i = 0; i < vi->rss_indir_table_size; ++i)
        rss->indirection_table[i] = i % vi->curr_queue_pairs;
    rss->max_tx_vq = vi->has_rss ? vi->curr_queue_pairs : 0;
    rss->hash_key_length = vi->rss_key_size;
    netdev_rss_key_fill(rss->key, vi->rss_key_size);
}

static void virtio_net_read_mac(struct virtio_device *vdev, u8 *mac)
{
    // Byte by byte: the legacy layout has no wider access to these.
    __virtio_cread_many(vdev, offsetof(struct virtio_net_config, mac), mac, ETH_ALEN, 1);
}

static int virtnet_probe(struct virtio_device *vdev)
{
    int i, err = -ENOMEM;
    struct net_device *dev;
    struct virtnet_info *vi;
    u16 max_queue_pairs = virtnet_max_queue_pairs(vdev);
    int mtu = 0;

    dev = alloc_etherdev_mq(sizeof(struct virtnet_info), max_queue_pairs);
    if (!dev)
        return -ENOMEM;

    dev->priv_flags |= IFF_UNICAST_FLT | IFF_LIVE_ADDR_CHANGE | IFF_TX_SKB_NO_LINEAR;
    dev->netdev_ops = &virtnet_netdev;
    dev->features = NETIF_F_HIGHDMA;
    dev->ethtool_ops = &virtnet_ethtool_ops;
    dev->dev.parent = &vdev->dev;

    if (virtio_has_feature(vdev, VIRTIO_NET_F_CSUM)) {
        dev->hw_features |= NETIF_F_HW_CSUM | NETIF_F_SG;
        if (csum)
            dev->features |= NETIF_F_HW_CSUM | NETIF_F_SG;
        if (virtio_has_feature(vdev, VIRTIO_NET_F_GSO))
            dev->hw_features |= NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO6;
        if (virtio_has_feature(vdev, VIRTIO_NET_F_HOST_TSO4))
            dev->hw_features |= NETIF_F_TSO;
        if (virtio_has_feature(vdev, VIRTIO_NET_F_HOST_TSO6))
            dev->hw_features |= NETIF_F_TSO6;
        if (virtio_has_feature(vdev, VIRTIO_NET_F_HOST_ECN))
            dev->hw_features |= NETIF_F_TSO_ECN;
        if (virtio_has_feature(vdev, VIRTIO_NET_F_HOST_USO))
            dev->hw_features |= NETIF_F_GSO_UDP_L4;
        dev->features |= NETIF_F_GSO_ROBUST;
        if (gso)
            dev->features |= dev->hw_features & NETIF_F_ALL_TSO;
    }
    dev->features |= NETIF_F_RXCSUM;
    if (virtio_has_feature(vdev, VIRTIO_NET_F_GUEST_TSO4) || virtio_has_feature(vdev, VIRTIO_NET_F_GUEST_TSO6))
        dev->features |= NETIF_F_GRO_HW;
    if (virtio_has_feature(vdev, VIRTIO_NET_F_CTRL_GUEST_OFFLOADS))
        dev->hw_features |= NETIF_F_GRO_HW;
    dev->vlan_features = dev->features;

    dev->min_mtu = MIN_MTU;
    dev->max_mtu = MAX_MTU;

    if (virtio_has_feature(vdev, VIRTIO_NET_F_MAC)) {
        u8 addr[ETH_ALEN];
        virtio_net_read_mac(vdev, addr);
        eth_hw_addr_set(dev, addr);
    } else {
        eth_hw_addr_random(dev);
        dev_info(&vdev->dev, "Assigned random MAC address %pM\n", dev->dev_addr);
    }

    vi = (struct virtnet_info *)netdev_priv(dev);
    vi->dev = dev;
    vi->vdev = vdev;
    vdev->priv = vi;
    INIT_WORK(&vi->config_work, virtnet_config_changed_work);
    spin_lock_init(&vi->refill_lock);

    if (virtio_has_feature(vdev, VIRTIO_NET_F_MRG_RXBUF))
        vi->mergeable_rx_bufs = true;
    if (virtio_has_feature(vdev, VIRTIO_NET_F_NOTF_COAL)) {
        vi->intr_coal_rx = {};
        vi->intr_coal_tx = {};
    }
    if (virtio_has_feature(vdev, VIRTIO_NET_F_HASH_REPORT))
        vi->has_rss_hash_report = true;
    if (virtio_has_feature(vdev, VIRTIO_NET_F_RSS))
        vi->has_rss = true;
    if (vi->has_rss || vi->has_rss_hash_report) {
        virtnet_read_rss_limits(vi);
        dev->hw_features |= NETIF_F_RXHASH;
    }

    vi->hdr_len = virtnet_hdr_len(vdev);
    if (virtio_has_feature(vdev, VIRTIO_F_ANY_LAYOUT) || virtio_has_feature(vdev, VIRTIO_F_VERSION_1))
        vi->any_header_sg = true;
    if (virtio_has_feature(vdev, VIRTIO_NET_F_CTRL_VQ))
        vi->has_cvq = true;

    if (virtio_has_feature(vdev, VIRTIO_NET_F_MTU)) {
        mtu = virtio_cread16(vdev, offsetof(struct virtio_net_config, mtu));
        if (mtu < (int)dev->min_mtu) {
            // The device changed its MTU between validation and now.
            dev_err(&vdev->dev, "device MTU appears to have changed it is now %d < %d", mtu, dev->min_mtu);
            err = -EINVAL;
            goto free;
        }
        dev->mtu = mtu;
        dev->max_mtu = mtu;
    }
    virtnet_set_big_packets(vi, mtu);

    if (vi->any_header_sg)
        dev->needed_headroom = vi->hdr_len;

    vi->max_queue_pairs = max_queue_pairs;
    vi->curr_queue_pairs = min((u16)num_online_cpus(), max_queue_pairs);

    err = init_vqs(vi);
    if (err)
        goto free;

    netif_set_real_num_tx_queues(dev, vi->curr_queue_pairs);
    netif_set_real_num_rx_queues(dev, vi->curr_queue_pairs);
    vi->speed = (u32)-1;
    vi->duplex = 0xff;

    if (vi->has_rss || vi->has_rss_hash_report)
        virtnet_init_default_rss(vi);

    rtnl_lock();
    err = register_netdevice(dev);
    if (err) {
        pr_debug("virtio_net: registering device failed\n");
        rtnl_unlock();
        goto free_failover;
    }
    virtio_device_ready(vdev);
    _virtnet_set_queues(vi, vi->curr_queue_pairs);

    // A random address must be told to a device that filters by it.
    if (!virtio_has_feature(vdev, VIRTIO_NET_F_MAC) && virtio_has_feature(vdev, VIRTIO_NET_F_CTRL_MAC_ADDR)) {
        struct scatterlist sg;
        u8 *addr = (u8 *)kmemdup(dev->dev_addr, dev->addr_len, GFP_KERNEL);
        bool ok = false;
        if (addr) {
            sg_init_one(&sg, addr, dev->addr_len);
            ok = virtnet_send_command(vi, VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_ADDR_SET, &sg);
            kfree(addr);
        }
        if (!ok) {
            pr_debug("virtio_net: setting MAC address failed\n");
            rtnl_unlock();
            err = -EINVAL;
            goto free_unregister_netdev;
        }
    }
    rtnl_unlock();

    err = virtnet_cpu_notif_add(vi);
    if (err) {
        pr_debug("virtio_net: registering cpu notifier failed\n");
        goto free_unregister_netdev;
    }

    // Assume link up if the device cannot report it.
    netif_carrier_off(dev);
    if (virtio_has_feature(vi->vdev, VIRTIO_NET_F_STATUS)) {
        schedule_work(&vi->config_work);
    } else {
        vi->status = VIRTIO_NET_S_LINK_UP;
        virtnet_update_settings(vi);
        netif_carrier_on(dev);
    }

    for (i = 0; i < (int)ARRAY_SIZE(guest_offloads); i++)
        if (virtio_has_feature(vi->vdev, guest_offloads[i]))
            vi->guest_offloads |= 1ULL << guest_offloads[i];
    vi->guest_offloads_capable = vi->guest_offloads;

    pr_debug("virtnet: registered device %s with %d RX and TX vq's\n", dev->name, max_queue_pairs);
    return 0;

free_unregister_netdev:
    unregister_netdev(dev);
free_failover:
    virtio_reset_device(vdev);
    cancel_delayed_work_sync(&vi->refill);
    free_receive_page_frags(vi);
    virtnet_del_vqs(vi);
free:
    free_netdev(dev);
    return err;
}

static void virtnet_freeze_down(struct virtio_device *vdev)
{
    struct virtnet_info *vi = (struct virtnet_info *)vdev->priv;

    // Make sure no work handler is accessing the device.
    flush_work(&vi->config_work);
    netif_tx_lock_bh(vi->dev);
    netif_device_detach(vi->dev);
    netif_tx_unlock_bh(vi->dev);
    if (netif_running(vi->dev))
        virtnet_close(vi->dev);
}

static void virtnet_remove(struct virtio_device *vdev)
{
    struct virtnet_info *vi = (struct virtnet_info *)vdev->priv;

    virtnet_cpu_notif_remove(vi);
    // Make sure no work handler is accessing the device.
    flush_work(&vi->config_work);
    unregister_netdev(vi->dev);
    remove_vq_common(vi);
    free_netdev(vi->dev);
}

static int virtnet_freeze(struct virtio_device *vdev)
{
    struct virtnet_info *vi = (struct virtnet_info *)vdev->priv;
    virtnet_cpu_notif_remove(vi);
    virtnet_freeze_down(vdev);
    remove_vq_common(vi);
    return 0;
}

static int virtnet_restore_up(struct virtio_device *vdev)
{
    struct virtnet_info *vi = (struct virtnet_info *)vdev->priv;
    int err = init_vqs(vi);
    if (err)
        return err;
    virtio_device_ready(vdev);
    spin_lock_bh(&vi->refill_lock);
    vi->refill_enabled = true;
    spin_unlock_bh(&vi->refill_lock);
    if (netif_running(vi->dev)) {
        err = virtnet_open(vi->dev);
        if (err)
            return err;
    }
    netif_tx_lock_bh(vi->dev);
    netif_device_attach(vi->dev);
    netif_tx_unlock_bh(vi->dev);
    return err;
}

static int virtnet_restore(struct virtio_device *vdev)
{
    struct virtnet_info *vi = (struct virtnet_info *)vdev->priv;
    int err = virtnet_restore_up(vdev);
    if (err)
        return err;
    // The device forgot how many pairs were in use.
    rtnl_lock();
    _virtnet_set_queues(vi, vi->curr_queue_pairs);
    rtnl_unlock();
    err = virtnet_cpu_notif_add(vi);
    if (err) {
        virtnet_freeze_down(vdev);
        remove_vq_common(vi);
        return err;
    }
    return 0;
}

static const struct virtio_device_id id_table[] = {
    {VIRTIO_ID_NET, VIRTIO_DEV_ANY_ID},
    {0},
};

#define VIRTNET_FEATURES                                                                                      \
    VIRTIO_NET_F_CSUM, VIRTIO_NET_F_GUEST_CSUM, VIRTIO_NET_F_MAC, VIRTIO_NET_F_HOST_TSO4,                     \
        VIRTIO_NET_F_HOST_UFO, VIRTIO_NET_F_HOST_TSO6, VIRTIO_NET_F_HOST_ECN, VIRTIO_NET_F_GUEST_TSO4,        \
        VIRTIO_NET_F_GUEST_TSO6, VIRTIO_NET_F_GUEST_ECN, VIRTIO_NET_F_GUEST_UFO, VIRTIO_NET_F_HOST_USO,       \
        VIRTIO_NET_F_GUEST_USO4, VIRTIO_NET_F_GUEST_USO6, VIRTIO_NET_F_MRG_RXBUF, VIRTIO_NET_F_STATUS,       \
        VIRTIO_NET_F_CTRL_VQ, VIRTIO_NET_F_CTRL_RX, VIRTIO_NET_F_CTRL_VLAN, VIRTIO_NET_F_GUEST_ANNOUNCE,     \
        VIRTIO_NET_F_MQ, VIRTIO_NET_F_CTRL_MAC_ADDR, VIRTIO_NET_F_MTU, VIRTIO_NET_F_CTRL_GUEST_OFFLOADS,     \
        VIRTIO_NET_F_SPEED_DUPLEX, VIRTIO_NET_F_STANDBY, VIRTIO_NET_F_RSS, VIRTIO_NET_F_HASH_REPORT,         \
        VIRTIO_NET_F_NOTF_COAL, VIRTIO_NET_F_VQ_NOTF_COAL, VIRTIO_NET_F_GUEST_HDRLEN

static const unsigned int features[] = {VIRTNET_FEATURES};
static const unsigned int features_legacy[] = {VIRTNET_FEATURES, VIRTIO_NET_F_GSO, VIRTIO_F_ANY_LAYOUT};

static struct virtio_driver virtio_net_driver = {
    .driver = {.name = "virtio_net"},
    .id_table = id_table,
    .feature_table = features,
    .feature_table_size = ARRAY_SIZE(features),
    .feature_table_legacy = features_legacy,
    .feature_table_size_legacy = ARRAY_SIZE(features_legacy),
    .validate = virtnet_validate,
    .probe = virtnet_probe,
    .remove = virtnet_remove,
    .config_changed = virtnet_config_changed,
    .freeze = virtnet_freeze,
    .restore = virtnet_restore,
};

static __init int virtio_net_driver_init(void)
{
    int ret = cpuhp_setup_state_multi(CPUHP_AP_ONLINE_DYN, "virtio/net:online", virtnet_cpu_online,
                                      virtnet_cpu_down_prep);
    if (ret < 0)
        goto out;
    virtionet_online = (enum cpuhp_state)ret;
    // A dynamic preparation state: its teardown runs once a CPU is dead.
    ret = cpuhp_setup_state_multi(CPUHP_BP_PREPARE_DYN, "virtio/net:dead", nullptr, virtnet_cpu_dead);
    if (ret < 0)
        goto err_dead;
    virtionet_dead = (enum cpuhp_state)ret;
    ret = register_virtio_driver(&virtio_net_driver);
    if (ret)
        goto err_virtio;
    return 0;
err_virtio:
    cpuhp_remove_state_nocalls(virtionet_dead);
err_dead:
    cpuhp_remove_state_nocalls(virtionet_online);
out:
    return ret;
}
device_initcall(virtio_net_driver_init);
