// The virtio network device's transmit side: the header in front of each
// frame, the stop and wake rule of the transmit queues, reclaiming sent
// buffers (from transmit NAPI or from the next send) and the watchdog report.
#include "virtio_net.h"
#include <norix/etherdevice.h>
#include <norix/bottom_half.h>
#include <norix/printk.h>
#include <norix/jiffies.h>

bool net_ratelimit(void);

#define VIRTIO_XDP_FLAG 0x1UL

static bool is_xdp_frame(void *ptr) { return (unsigned long)ptr & VIRTIO_XDP_FLAG; }

// Builds the header of a packet about to be sent.
int virtio_net_hdr_from_skb(const struct sk_buff *skb, struct virtio_net_hdr *hdr, bool little_endian,
                            bool has_data_valid, int vlan_hlen)
{
    memset(hdr, 0, sizeof(*hdr));
    if (skb_is_gso(skb)) {
        struct skb_shared_info *sinfo = skb_shinfo(skb);
        hdr->hdr_len = skb_headlen(skb);
        hdr->gso_size = sinfo->gso_size;
        if (sinfo->gso_type & SKB_GSO_TCPV4)
            hdr->gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
        else if (sinfo->gso_type & SKB_GSO_TCPV6)
            hdr->gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
        else if (sinfo->gso_type & SKB_GSO_UDP_L4)
            hdr->gso_type = VIRTIO_NET_HDR_GSO_UDP_L4;
        else
            return -EPROTO;
        if (sinfo->gso_type & SKB_GSO_TCP_ECN)
            hdr->gso_type |= VIRTIO_NET_HDR_GSO_ECN;
    } else {
        hdr->gso_type = VIRTIO_NET_HDR_GSO_NONE;
    }
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        hdr->flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
        hdr->csum_start = skb_checksum_start_offset(skb) + vlan_hlen;
        hdr->csum_offset = skb->csum_offset;
    } else if (has_data_valid && skb->ip_summed == CHECKSUM_UNNECESSARY) {
        hdr->flags = VIRTIO_NET_HDR_F_DATA_VALID;
    }
    return 0;
}

void free_old_xmit_skbs(struct send_queue *sq, bool in_napi)
{
    unsigned int len, packets = 0, bytes = 0;
    void *ptr;

    while ((ptr = virtqueue_get_buf(sq->vq, &len)) != nullptr) {
        if (likely(!is_xdp_frame(ptr))) {
            struct sk_buff *skb = (struct sk_buff *)ptr;
            pr_debug("Sent skb %p\n", skb);
            bytes += skb->len;
            napi_consume_skb(skb, in_napi);
        }
        // Frames sent by programs are not built yet: no token carries the flag.
        packets++;
    }
    // Nothing taken, nothing to count: the statistics stay untouched.
    if (!packets)
        return;
    u64_stats_update_begin(&sq->stats.syncp);
    sq->stats.bytes += bytes;
    sq->stats.packets += packets;
    u64_stats_update_end(&sq->stats.syncp);
}

static void virtqueue_napi_schedule(struct napi_struct *napi, struct virtqueue *vq)
{
    if (napi_schedule_prep(napi)) {
        virtqueue_disable_cb(vq);
        __napi_schedule(napi);
    }
}

static void check_sq_full_and_disable(struct virtnet_info *vi, struct net_device *dev, struct send_queue *sq)
{
    bool use_napi = sq->napi.weight;
    int qnum = sq - vi->sq;

    // Room for one more maximum packet or stop: a packet never has to be
    // refused for lack of descriptors.
    if (sq->vq->num_free < VIRTNET_TX_STOP_THRESHOLD) {
        struct netdev_queue *txq = netdev_get_tx_queue(dev, qnum);
        netif_tx_stop_queue(txq);
        if (use_napi) {
            if (unlikely(!virtqueue_enable_cb_delayed(sq->vq)))
                virtqueue_napi_schedule(&sq->napi, sq->vq);
        } else if (unlikely(!virtqueue_enable_cb_delayed(sq->vq))) {
            // More just got used: possibly free them and restart.
            free_old_xmit_skbs(sq, false);
            if (sq->vq->num_free >= VIRTNET_TX_STOP_THRESHOLD) {
                netif_start_subqueue(dev, qnum);
                virtqueue_disable_cb(sq->vq);
            }
        }
    }
}

static int xmit_skb(struct send_queue *sq, struct sk_buff *skb)
{
    struct virtio_net_hdr_mrg_rxbuf *hdr;
    const unsigned char *dest = ((struct ethhdr *)skb->data)->h_dest;
    struct virtnet_info *vi = (struct virtnet_info *)sq->vq->vdev->priv;
    unsigned int hdr_len = vi->hdr_len;
    int num_sg;
    bool can_push;

    pr_debug("%s: xmit %p %pM\n", vi->dev->name, skb, dest);

    can_push = vi->any_header_sg && !((unsigned long)skb->data & (alignof(u16) - 1)) && !skb_header_cloned(skb) &&
               skb_headroom(skb) >= hdr_len;
    // Even without pushing, the header is kept with the packet.
    if (can_push)
        hdr = (struct virtio_net_hdr_mrg_rxbuf *)(skb->data - hdr_len);
    else
        hdr = &skb_vnet_common_hdr(skb)->mrg_hdr;

    if (virtio_net_hdr_from_skb(skb, &hdr->hdr, true, false, 0))
        return -EPROTO;
    if (vi->mergeable_rx_bufs)
        hdr->num_buffers = 0;

    sg_init_table(sq->sg, skb_shinfo(skb)->nr_frags + (can_push ? 1 : 2));
    if (can_push) {
        __skb_push(skb, hdr_len);
        num_sg = skb_to_sgvec(skb, sq->sg, 0, skb->len);
        if (unlikely(num_sg < 0))
            return num_sg;
        // Pull the header back: byte counts stay those of the frame.
        __skb_pull(skb, hdr_len);
    } else {
        sg_set_buf(sq->sg, hdr, hdr_len);
        num_sg = skb_to_sgvec(skb, sq->sg + 1, 0, skb->len);
        if (unlikely(num_sg < 0))
            return num_sg;
        num_sg++;
    }
    return virtqueue_add_outbuf(sq->vq, sq->sg, num_sg, skb, GFP_ATOMIC);
}

netdev_tx_t start_xmit(struct sk_buff *skb, struct net_device *dev)
{
    struct virtnet_info *vi = (struct virtnet_info *)netdev_priv(dev);
    int qnum = skb_get_queue_mapping(skb);
    struct send_queue *sq = &vi->sq[qnum];
    struct netdev_queue *txq = netdev_get_tx_queue(dev, qnum);
    bool kick = !netdev_xmit_more();
    bool use_napi = sq->napi.weight;
    int err;

    // Free up any pending old buffers before queueing new ones.
    do {
        if (use_napi)
            virtqueue_disable_cb(sq->vq);
        free_old_xmit_skbs(sq, false);
    } while (use_napi && kick && unlikely(!virtqueue_enable_cb_delayed(sq->vq)));

    skb_tx_timestamp(skb);

    err = xmit_skb(sq, skb);
    if (unlikely(err)) {
        dev->stats.tx_fifo_errors++;
        if (net_ratelimit())
            netdev_warn(dev, "Unexpected TXQ (%d) queue failure: %d\n", qnum, err);
        dev->stats.tx_dropped++;
        dev_kfree_skb_any(skb);
        return NETDEV_TX_OK;
    }

    // Without transmit NAPI the packet may wait in the ring a long time:
    // it must not keep its socket.
    if (!use_napi) {
        skb_orphan(skb);
        nf_reset_ct(skb);
    }

    check_sq_full_and_disable(vi, dev, sq);

    if (kick || netif_xmit_stopped(txq)) {
        if (virtqueue_kick_prepare(sq->vq) && virtqueue_notify(sq->vq)) {
            u64_stats_update_begin(&sq->stats.syncp);
            sq->stats.kicks++;
            u64_stats_update_end(&sq->stats.syncp);
        }
    }
    return NETDEV_TX_OK;
}

void skb_xmit_done(struct virtqueue *vq)
{
    struct virtnet_info *vi = (struct virtnet_info *)vq->vdev->priv;
    struct napi_struct *napi = &vi->sq[vq2txq(vq)].napi;

    // Suppress further interrupts.
    virtqueue_disable_cb(vq);
    if (napi->weight)
        virtqueue_napi_schedule(napi, vq);
    else
        // We were probably waiting for more output buffers.
        netif_wake_subqueue(vi->dev, vq2txq(vq));
}

int virtnet_poll_tx(struct napi_struct *napi, int budget)
{
    struct send_queue *sq = container_of(napi, struct send_queue, napi);
    struct virtnet_info *vi = (struct virtnet_info *)sq->vq->vdev->priv;
    unsigned int index = vq2txq(sq->vq);
    struct netdev_queue *txq;
    int opaque;
    bool done;

    if (unlikely(is_xdp_raw_buffer_queue(vi, index))) {
        napi_complete_done(napi, 0);
        return 0;
    }

    txq = netdev_get_tx_queue(vi->dev, index);
    __netif_tx_lock(txq, raw_smp_processor_id());
    virtqueue_disable_cb(sq->vq);
    free_old_xmit_skbs(sq, true);
    if (sq->vq->num_free >= VIRTNET_TX_STOP_THRESHOLD)
        netif_tx_wake_queue(txq);
    opaque = virtqueue_enable_cb_prepare(sq->vq);
    done = napi_complete_done(napi, 0);
    if (!done)
        virtqueue_disable_cb(sq->vq);
    __netif_tx_unlock(txq);

    if (done) {
        if (unlikely(virtqueue_poll(sq->vq, opaque))) {
            if (napi_schedule_prep(napi)) {
                __netif_tx_lock(txq, raw_smp_processor_id());
                virtqueue_disable_cb(sq->vq);
                __netif_tx_unlock(txq);
                __napi_schedule(napi);
            }
        }
    }
    return 0;
}

// Reclaims the pair's sent buffers from its receive poll, when the lock is
// free and the ring is not being resized.
void virtnet_poll_cleantx(struct receive_queue *rq)
{
    struct virtnet_info *vi = (struct virtnet_info *)rq->vq->vdev->priv;
    unsigned int index = vq2rxq(rq->vq);
    struct send_queue *sq = &vi->sq[index];
    struct netdev_queue *txq = netdev_get_tx_queue(vi->dev, index);

    if (!sq->napi.weight || is_xdp_raw_buffer_queue(vi, index))
        return;
    if (__netif_tx_trylock(txq)) {
        if (sq->reset) {
            __netif_tx_unlock(txq);
            return;
        }
        do {
            virtqueue_disable_cb(sq->vq);
            free_old_xmit_skbs(sq, true);
        } while (unlikely(!virtqueue_enable_cb_delayed(sq->vq)));
        if (sq->vq->num_free >= VIRTNET_TX_STOP_THRESHOLD)
            netif_tx_wake_queue(txq);
        __netif_tx_unlock(txq);
    }
}

void virtnet_tx_timeout(struct net_device *dev, unsigned int txqueue)
{
    struct virtnet_info *priv = (struct virtnet_info *)netdev_priv(dev);
    struct send_queue *sq = &priv->sq[txqueue];
    struct netdev_queue *txq = netdev_get_tx_queue(dev, txqueue);

    u64_stats_update_begin(&sq->stats.syncp);
    sq->stats.tx_timeouts++;
    u64_stats_update_end(&sq->stats.syncp);

    netdev_err(dev, "TX timeout on queue: %u, sq: %s, vq: 0x%x, name: %s, %u usecs ago\n", txqueue, sq->name,
               sq->vq->index, sq->vq->name, jiffies_to_usecs(jiffies - READ_ONCE(txq->trans_start)));
}

void virtnet_sq_free_unused_buf(struct virtqueue *vq, void *buf)
{
    if (!is_xdp_frame(buf))
        dev_kfree_skb((struct sk_buff *)buf);
}
