// The virtio network device's receive side: buffers carved from page
// fragments and posted to the receive rings, used buffers turned into
// socket buffers for GRO, and the ring kept filled.
#include "virtio_net.h"
#include <norix/etherdevice.h>
#include <norix/bottom_half.h>
#include <norix/slab.h>
#include <norix/printk.h>
#include <norix/ratelimit.h>
#include <norix/jiffies.h>
#include <norix/byteorder.h>

bool net_ratelimit(void);

void ewma_pkt_len_add(unsigned int *avg, unsigned int val)
{
    // Weight 1/64, no fractional bits.
    *avg = *avg ? (*avg * 63 + val) / 64 : val;
}

// The smallest mergeable buffer that still lets a full ring hold one
// packet of the largest size the device may send.
unsigned int mergeable_min_buf_len(struct virtnet_info *vi, struct virtqueue *vq)
{
    const unsigned int hdr_len = vi->hdr_len;
    unsigned int rq_size = virtqueue_get_vring_size(vq);
    unsigned int packet_len = vi->big_packets ? 65535 : vi->dev->max_mtu;
    unsigned int buf_len = hdr_len + ETH_HLEN + VLAN_HLEN + packet_len;
    unsigned int min_buf_len = DIV_ROUND_UP(buf_len, rq_size);
    min_buf_len = min_buf_len > hdr_len ? min_buf_len - hdr_len : 0;
    return max(min_buf_len, (unsigned int)GOOD_PACKET_LEN);
}

unsigned int get_mergeable_buf_len(struct receive_queue *rq, unsigned int avg, unsigned int room)
{
    struct virtnet_info *vi = (struct virtnet_info *)rq->vq->vdev->priv;
    const unsigned int hdr_len = vi->hdr_len;
    if (room)
        return VIRTNET_PAGE - room;
    unsigned int len = clamp(avg, rq->min_buf_len, (unsigned int)(VIRTNET_PAGE - hdr_len));
    return ALIGN(hdr_len + len, VIRTNET_ALIGN);
}

static unsigned int virtnet_get_headroom(struct virtnet_info *vi)
{
    return vi->xdp_enabled ? VIRTIO_XDP_HEADROOM : 0;
}

// ---- Fragment pages and their DMA records --------------------------------

static void virtnet_rq_unmap(struct receive_queue *rq, void *buf, u32 len)
{
    struct page *page = virt_to_head_page(buf);
    auto *dma = (struct virtnet_rq_dma *)page_address(page);
    --dma->ref;
    if (dma->need_sync && len) {
        unsigned int offset = (char *)buf - (char *)(dma + 1);
        virtqueue_dma_sync_single_range_for_cpu(rq->vq, dma->addr, offset, len, DMA_FROM_DEVICE);
    }
    if (dma->ref)
        return;
    virtqueue_dma_unmap_single_attrs(rq->vq, dma->addr, dma->len, DMA_FROM_DEVICE, DMA_ATTRIB_NO_CPU_SYNC);
    put_page(page);
}

static void *virtnet_rq_get_buf(struct receive_queue *rq, u32 *len, void **ctx)
{
    void *buf = virtqueue_get_buf_ctx(rq->vq, len, ctx);
    if (buf && rq->do_dma)
        virtnet_rq_unmap(rq, buf, *len);
    return buf;
}

static void virtnet_rq_init_one_sg(struct receive_queue *rq, void *buf, u32 len)
{
    if (!rq->do_dma) {
        sg_init_one(rq->sg, buf, len);
        return;
    }
    struct page *page = virt_to_head_page(buf);
    auto *dma = (struct virtnet_rq_dma *)page_address(page);
    unsigned int offset = (char *)buf - (char *)(dma + 1);
    sg_init_table(rq->sg, 1);
    rq->sg[0].dma_address = dma->addr + offset;
    rq->sg[0].length = len;
}

static void *virtnet_rq_alloc(struct receive_queue *rq, u32 size, gfp_t gfp)
{
    struct page_frag *alloc_frag = &rq->alloc_frag;
    if (unlikely(!skb_page_frag_refill(size, alloc_frag, gfp)))
        return nullptr;
    char *head = (char *)page_address(alloc_frag->page);
    if (rq->do_dma) {
        auto *dma = (struct virtnet_rq_dma *)head;
        if (!alloc_frag->offset) {
            if (rq->last_dma) {
                // The previous page's own reference: its buffers keep it.
                virtnet_rq_unmap(rq, rq->last_dma, 0);
                rq->last_dma = nullptr;
            }
            dma->len = alloc_frag->size - sizeof(*dma);
            dma_addr_t addr = virtqueue_dma_map_single_attrs(rq->vq, dma + 1, dma->len, DMA_FROM_DEVICE, 0);
            if (virtqueue_dma_mapping_error(rq->vq, addr))
                return nullptr;
            dma->addr = addr;
            dma->need_sync = virtqueue_dma_need_sync(rq->vq, addr);
            get_page(alloc_frag->page);
            dma->ref = 1;
            alloc_frag->offset = sizeof(*dma);
            rq->last_dma = dma;
        }
        ++dma->ref;
    }
    char *buf = head + alloc_frag->offset;
    get_page(alloc_frag->page);
    alloc_frag->offset += size;
    return buf;
}

static void virtnet_rq_release(struct receive_queue *rq, void *buf)
{
    if (rq->do_dma)
        virtnet_rq_unmap(rq, buf, 0);
    put_page(virt_to_head_page(buf));
}

// ---- Big mode's page chains -----------------------------------------------

void give_pages(struct receive_queue *rq, struct page *page)
{
    struct page *end;
    // Find the end of the chain and link it in front of the spare pages.
    for (end = page; page_private(end); end = (struct page *)page_private(end))
        ;
    set_page_private(end, (unsigned long)rq->pages);
    rq->pages = page;
}

static struct page *get_a_page(struct receive_queue *rq, gfp_t gfp)
{
    struct page *p = rq->pages;
    if (p) {
        rq->pages = (struct page *)page_private(p);
        set_page_private(p, 0);
    } else {
        p = alloc_page(gfp);
    }
    return p;
}

// ---- Posting buffers -------------------------------------------------------

static int add_recvbuf_small(struct virtnet_info *vi, struct receive_queue *rq, gfp_t gfp)
{
    unsigned int headroom = virtnet_get_headroom(vi);
    unsigned int len = vi->hdr_len + GOOD_PACKET_LEN;
    unsigned int size = ALIGN(vi->hdr_len + VIRTNET_RX_PAD + GOOD_PACKET_LEN + headroom, VIRTNET_ALIGN) +
                        VIRTNET_SHINFO_ROOM;
    char *buf = (char *)virtnet_rq_alloc(rq, size, gfp);
    if (unlikely(!buf))
        return -ENOMEM;
    virtnet_rq_init_one_sg(rq, buf + VIRTNET_RX_PAD + headroom, len);
    int err = virtqueue_add_inbuf_ctx(rq->vq, rq->sg, 1, buf, (void *)(unsigned long)headroom, gfp);
    if (err < 0)
        virtnet_rq_release(rq, buf);
    return err;
}

static int add_recvbuf_big(struct virtnet_info *vi, struct receive_queue *rq, gfp_t gfp)
{
    struct page *first, *list = nullptr;
    const unsigned int n = vi->big_packets_num_skbfrags;
    sg_init_table(rq->sg, n + 2);

    // Entries n+1 down to 2 each take a whole page, chained front to back.
    for (unsigned int i = n + 1; i > 1; --i) {
        first = get_a_page(rq, gfp);
        if (!first) {
            if (list)
                give_pages(rq, list);
            return -ENOMEM;
        }
        sg_set_buf(&rq->sg[i], page_address(first), VIRTNET_PAGE);
        set_page_private(first, (unsigned long)list);
        list = first;
    }

    first = get_a_page(rq, gfp);
    if (!first) {
        give_pages(rq, list);
        return -ENOMEM;
    }
    char *p = (char *)page_address(first);
    // The header in entry 0, the frame from the padded header slot on.
    sg_set_buf(&rq->sg[0], p, vi->hdr_len);
    sg_set_buf(&rq->sg[1], p + VIRTNET_PADDED_HDR, VIRTNET_PAGE - VIRTNET_PADDED_HDR);
    set_page_private(first, (unsigned long)list);
    int err = virtqueue_add_inbuf(rq->vq, rq->sg, n + 2, first, gfp);
    if (err < 0)
        give_pages(rq, first);
    return err;
}

static int add_recvbuf_mergeable(struct virtnet_info *vi, struct receive_queue *rq, gfp_t gfp)
{
    struct page_frag *alloc_frag = &rq->alloc_frag;
    unsigned int headroom = virtnet_get_headroom(vi);
    unsigned int tailroom = headroom ? VIRTNET_SHINFO_SIZE : 0;
    unsigned int room = ALIGN(headroom + tailroom, VIRTNET_ALIGN);
    unsigned int len = get_mergeable_buf_len(rq, rq->mrg_avg_pkt_len, room);

    char *buf = (char *)virtnet_rq_alloc(rq, len + room, gfp);
    if (unlikely(!buf))
        return -ENOMEM;
    buf += headroom;
    unsigned int hole = alloc_frag->size - alloc_frag->offset;
    if (hole < len + room) {
        // Too little is left for another buffer: the last buffer of the
        // page takes it, unless whole-page frames are needed.
        if (!headroom)
            len += hole;
        alloc_frag->offset += hole;
    }
    virtnet_rq_init_one_sg(rq, buf, len);
    void *ctx = mergeable_len_to_ctx(len + room, headroom);
    int err = virtqueue_add_inbuf_ctx(rq->vq, rq->sg, 1, buf, ctx, gfp);
    if (err < 0)
        virtnet_rq_release(rq, buf);
    return err;
}

bool try_fill_recv(struct virtnet_info *vi, struct receive_queue *rq, gfp_t gfp)
{
    int err;
    do {
        if (vi->mergeable_rx_bufs)
            err = add_recvbuf_mergeable(vi, rq, gfp);
        else if (vi->big_packets)
            err = add_recvbuf_big(vi, rq, gfp);
        else
            err = add_recvbuf_small(vi, rq, gfp);
        if (err)
            break;
    } while (rq->vq->num_free);
    if (virtqueue_kick_prepare(rq->vq) && virtqueue_notify(rq->vq)) {
        unsigned long flags;
        local_irq_save(flags);
        u64_stats_update_begin(&rq->stats.syncp);
        rq->stats.kicks++;
        u64_stats_update_end(&rq->stats.syncp);
        local_irq_restore(flags);
    }
    return err != -ENOMEM;
}

void refill_work(struct work_struct *work)
{
    struct virtnet_info *vi = container_of(work, struct virtnet_info, refill.work);
    bool still_empty = false;
    for (int i = 0; i < vi->curr_queue_pairs; i++) {
        struct receive_queue *rq = &vi->rq[i];
        napi_disable(&rq->napi);
        still_empty = !try_fill_recv(vi, rq, GFP_KERNEL);
        virtnet_napi_enable(rq->vq, &rq->napi);
        // Nothing could be allocated: try again in half a second.
        if (still_empty)
            schedule_delayed_work(&vi->refill, HZ / 2);
    }
}

void skb_recv_done(struct virtqueue *rvq)
{
    struct virtnet_info *vi = (struct virtnet_info *)rvq->vdev->priv;
    struct receive_queue *rq = &vi->rq[vq2rxq(rvq)];
    if (napi_schedule_prep(&rq->napi)) {
        virtqueue_disable_cb(rvq);
        __napi_schedule(&rq->napi);
    }
}

// ---- Turning used buffers into socket buffers ------------------------------

static struct sk_buff *page_to_skb(struct virtnet_info *vi, struct receive_queue *rq, struct page *page,
                                   unsigned int offset, unsigned int len, unsigned int truesize,
                                   unsigned int headroom)
{
    char *p = (char *)page_address(page) + offset;
    char *hdr_p = p;
    unsigned int hdr_len = vi->hdr_len;
    unsigned int hdr_padded_len = vi->mergeable_rx_bufs ? hdr_len : VIRTNET_PADDED_HDR;

    struct sk_buff *skb = napi_alloc_skb(&rq->napi, GOOD_COPY_LEN);
    if (unlikely(!skb))
        return nullptr;

    len -= hdr_len;
    offset += hdr_padded_len;
    p += hdr_padded_len;
    unsigned int tailroom = truesize - headroom - hdr_padded_len - len;

    unsigned int copy = len;
    if (copy > (unsigned int)skb_tailroom(skb))
        copy = ETH_HLEN;
    skb_put_data(skb, p, copy);
    len -= copy;
    offset += copy;

    if (vi->mergeable_rx_bufs) {
        if (len)
            skb_add_rx_frag(skb, 0, page, offset, len, truesize);
        else
            put_page(page);
        goto ok;
    }

    // Big mode: the frame may span the chained pages.
    if (unlikely(len > MAX_SKB_FRAGS * VIRTNET_PAGE)) {
        if (net_ratelimit())
            pr_debug("%s: too much data\n", vi->dev->name);
        dev_kfree_skb(skb);
        return nullptr;
    }
    (void)tailroom;
    {
        int i = 0;
        while (len) {
            unsigned int frag_size = min((unsigned int)VIRTNET_PAGE - offset, len);
            skb_add_rx_frag(skb, i++, page, offset, frag_size, truesize);
            len -= frag_size;
            page = (struct page *)page_private(page);
            offset = 0;
        }
        if (page)
            give_pages(rq, page);
    }
ok:
    memcpy(skb_vnet_common_hdr(skb), hdr_p, hdr_len);
    return skb;
}

static struct sk_buff *receive_small(struct net_device *dev, struct virtnet_info *vi, struct receive_queue *rq,
                                     void *buf, void *ctx, unsigned int len, struct virtnet_rq_stats *stats)
{
    unsigned int headroom = (unsigned int)(unsigned long)ctx;
    unsigned int header_offset = VIRTNET_RX_PAD + headroom;
    unsigned int buflen = ALIGN(GOOD_PACKET_LEN + VIRTNET_RX_PAD + headroom + vi->hdr_len, VIRTNET_ALIGN) +
                          VIRTNET_SHINFO_ROOM;
    struct page *page = virt_to_head_page(buf);

    len -= vi->hdr_len;
    stats->bytes += len;
    if (unlikely(len > GOOD_PACKET_LEN)) {
        pr_debug("%s: rx error: len %u exceeds max size %d\n", dev->name, len, GOOD_PACKET_LEN);
        dev->stats.rx_length_errors++;
        goto err;
    }
    {
        struct sk_buff *skb = build_skb(buf, buflen);
        if (!skb)
            goto err;
        skb_reserve(skb, header_offset + vi->hdr_len);
        skb_put(skb, len);
        memcpy(skb_vnet_common_hdr(skb), (char *)buf + header_offset, vi->hdr_len);
        return skb;
    }
err:
    stats->drops++;
    put_page(page);
    return nullptr;
}

static struct sk_buff *receive_big(struct net_device *dev, struct virtnet_info *vi, struct receive_queue *rq,
                                   void *buf, unsigned int len, struct virtnet_rq_stats *stats)
{
    struct page *page = (struct page *)buf;
    struct sk_buff *skb = page_to_skb(vi, rq, page, 0, len, VIRTNET_PAGE, 0);
    stats->bytes += len - vi->hdr_len;
    if (unlikely(!skb)) {
        stats->drops++;
        give_pages(rq, page);
    }
    return skb;
}

// Frees the rest of a packet's buffers after an error in its first ones.
static void mergeable_buf_free(struct receive_queue *rq, int num_buf, struct net_device *dev,
                               struct virtnet_rq_stats *stats)
{
    while (num_buf-- > 1) {
        unsigned int len;
        void *buf = virtnet_rq_get_buf(rq, &len, nullptr);
        if (unlikely(!buf)) {
            pr_debug("%s: rx error: %d buffers missing\n", dev->name, num_buf);
            dev->stats.rx_length_errors++;
            break;
        }
        stats->bytes += len;
        put_page(virt_to_head_page(buf));
    }
}

static struct sk_buff *receive_mergeable(struct net_device *dev, struct virtnet_info *vi, struct receive_queue *rq,
                                         void *buf, void *ctx, unsigned int len, struct virtnet_rq_stats *stats)
{
    auto *hdr = (struct virtio_net_hdr_mrg_rxbuf *)buf;
    int num_buf = hdr->num_buffers;
    struct page *page = virt_to_head_page(buf);
    int offset = (char *)buf - (char *)page_address(page);
    unsigned int truesize = mergeable_ctx_to_truesize(ctx);
    unsigned int headroom = mergeable_ctx_to_headroom(ctx);
    unsigned int tailroom = headroom ? VIRTNET_SHINFO_SIZE : 0;
    unsigned int room = ALIGN(headroom + tailroom, VIRTNET_ALIGN);
    struct sk_buff *head_skb = nullptr, *curr_skb;

    stats->bytes += len - vi->hdr_len;

    // The count comes from the device: a packet takes at least its own
    // buffer and never more than the ring holds. Anything else would
    // wrap the count or swallow the next packets' buffers.
    if (unlikely(num_buf < 1 || (unsigned int)num_buf > virtqueue_get_vring_size(rq->vq))) {
        pr_debug("%s: rx error: %d buffers in a ring of %u\n", dev->name, num_buf,
                 virtqueue_get_vring_size(rq->vq));
        dev->stats.rx_length_errors++;
        put_page(page);
        stats->drops++;
        return nullptr;
    }
    if (unlikely(len > truesize - room)) {
        pr_debug("%s: rx error: len %u exceeds truesize %lu\n", dev->name, len,
                 (unsigned long)(truesize - room));
        dev->stats.rx_length_errors++;
        goto err_skb;
    }

    head_skb = page_to_skb(vi, rq, page, offset, len, truesize, headroom);
    curr_skb = head_skb;
    if (unlikely(!curr_skb))
        goto err_skb;

    while (--num_buf) {
        buf = virtnet_rq_get_buf(rq, &len, &ctx);
        if (unlikely(!buf)) {
            pr_debug("%s: rx error: %d buffers out of %d missing\n", dev->name, num_buf, hdr->num_buffers);
            dev->stats.rx_length_errors++;
            goto err_buf;
        }
        stats->bytes += len;
        page = virt_to_head_page(buf);
        truesize = mergeable_ctx_to_truesize(ctx);
        headroom = mergeable_ctx_to_headroom(ctx);
        tailroom = headroom ? VIRTNET_SHINFO_SIZE : 0;
        room = ALIGN(headroom + tailroom, VIRTNET_ALIGN);
        if (unlikely(len > truesize - room)) {
            pr_debug("%s: rx error: len %u exceeds truesize %lu\n", dev->name, len,
                     (unsigned long)(truesize - room));
            dev->stats.rx_length_errors++;
            goto err_skb;
        }

        int num_skb_frags = skb_shinfo(curr_skb)->nr_frags;
        if (unlikely(num_skb_frags == MAX_SKB_FRAGS)) {
            struct sk_buff *nskb = alloc_skb(0, GFP_ATOMIC);
            if (unlikely(!nskb))
                goto err_skb;
            if (curr_skb == head_skb)
                skb_shinfo(curr_skb)->frag_list = nskb;
            else
                curr_skb->next = nskb;
            curr_skb = nskb;
            head_skb->truesize += nskb->truesize;
            num_skb_frags = 0;
        }
        if (curr_skb != head_skb) {
            head_skb->data_len += len;
            head_skb->len += len;
            head_skb->truesize += truesize;
        }
        offset = (char *)buf - (char *)page_address(page);
        if (num_skb_frags) {
            skb_frag_t *last = &skb_shinfo(curr_skb)->frags[num_skb_frags - 1];
            if (skb_frag_page(last) == page &&
                skb_frag_off(last) + skb_frag_size(last) == (unsigned int)offset) {
                put_page(page);
                skb_coalesce_rx_frag(curr_skb, num_skb_frags - 1, len, truesize);
                continue;
            }
        }
        skb_add_rx_frag(curr_skb, num_skb_frags, page, offset, len, truesize);
    }

    ewma_pkt_len_add(&rq->mrg_avg_pkt_len, head_skb->len);
    return head_skb;

err_skb:
    put_page(page);
    mergeable_buf_free(rq, num_buf, dev, stats);
err_buf:
    stats->drops++;
    dev_kfree_skb(head_skb);
    return nullptr;
}

static void virtio_skb_set_hash(const struct virtio_net_hdr_v1_hash *hdr_hash, struct sk_buff *skb)
{
    enum pkt_hash_types rss_hash_type;
    switch (hdr_hash->hash_report) {
    case VIRTIO_NET_HASH_REPORT_TCPv4:
    case VIRTIO_NET_HASH_REPORT_UDPv4:
    case VIRTIO_NET_HASH_REPORT_TCPv6:
    case VIRTIO_NET_HASH_REPORT_UDPv6:
    case VIRTIO_NET_HASH_REPORT_TCPv6_EX:
    case VIRTIO_NET_HASH_REPORT_UDPv6_EX:
        rss_hash_type = PKT_HASH_TYPE_L4;
        break;
    case VIRTIO_NET_HASH_REPORT_IPv4:
    case VIRTIO_NET_HASH_REPORT_IPv6:
    case VIRTIO_NET_HASH_REPORT_IPv6_EX:
        rss_hash_type = PKT_HASH_TYPE_L3;
        break;
    default:
        rss_hash_type = PKT_HASH_TYPE_NONE;
    }
    skb_set_hash(skb, hdr_hash->hash_value, rss_hash_type);
}

static void receive_buf(struct virtnet_info *vi, struct receive_queue *rq, void *buf, unsigned int len, void *ctx,
                        unsigned int *xdp_xmit, struct virtnet_rq_stats *stats)
{
    struct net_device *dev = vi->dev;
    struct sk_buff *skb;
    struct virtio_net_common_hdr *hdr;

    if (unlikely(len < vi->hdr_len + ETH_HLEN)) {
        pr_debug("%s: short packet %i\n", dev->name, len);
        dev->stats.rx_length_errors++;
        if (vi->big_packets && !vi->mergeable_rx_bufs)
            give_pages(rq, (struct page *)buf);
        else
            put_page(virt_to_head_page(buf));
        return;
    }

    // Kept now: a program may rewrite the header.
    u8 flags;
    if (vi->mergeable_rx_bufs)
        flags = ((struct virtio_net_hdr *)buf)->flags;
    else if (vi->big_packets)
        flags = ((struct virtio_net_hdr *)page_address((struct page *)buf))->flags;
    else
        flags = ((struct virtio_net_hdr *)((char *)buf + VIRTNET_RX_PAD + (unsigned long)ctx))->flags;
    if (vi->mergeable_rx_bufs)
        skb = receive_mergeable(dev, vi, rq, buf, ctx, len, stats);
    else if (vi->big_packets)
        skb = receive_big(dev, vi, rq, buf, len, stats);
    else
        skb = receive_small(dev, vi, rq, buf, ctx, len, stats);
    if (unlikely(!skb))
        return;

    hdr = skb_vnet_common_hdr(skb);
    if ((dev->features & NETIF_F_RXHASH) && vi->has_rss_hash_report)
        virtio_skb_set_hash(&hdr->hash_v1_hdr, skb);
    if (flags & VIRTIO_NET_HDR_F_DATA_VALID)
        skb->ip_summed = CHECKSUM_UNNECESSARY;

    if (virtio_net_hdr_to_skb(skb, &hdr->hdr)) {
        if (net_ratelimit())
            netdev_warn(dev, "%s: bad gso: type: %u, size: %u\n", dev->name, hdr->hdr.gso_type,
                        hdr->hdr.gso_size);
        dev->stats.rx_frame_errors++;
        dev_kfree_skb(skb);
        return;
    }
    skb_record_rx_queue(skb, vq2rxq(rq->vq));
    skb->protocol = eth_type_trans(skb, dev);
    pr_debug("Receiving skb proto 0x%04x len %i type %i\n", be16_to_cpu(skb->protocol), skb->len, skb->pkt_type);
    napi_gro_receive(&rq->napi, skb);
}

int virtnet_receive(struct receive_queue *rq, int budget, unsigned int *xdp_xmit)
{
    struct virtnet_info *vi = (struct virtnet_info *)rq->vq->vdev->priv;
    struct virtnet_rq_stats stats = {};
    unsigned int len;
    int packets = 0;
    void *buf;

    if (!vi->big_packets || vi->mergeable_rx_bufs) {
        void *ctx;
        while (packets < budget && (buf = virtnet_rq_get_buf(rq, &len, &ctx))) {
            receive_buf(vi, rq, buf, len, ctx, xdp_xmit, &stats);
            packets++;
        }
    } else {
        while (packets < budget && (buf = virtqueue_get_buf(rq->vq, &len))) {
            receive_buf(vi, rq, buf, len, nullptr, xdp_xmit, &stats);
            packets++;
        }
    }

    if (rq->vq->num_free > min((unsigned int)budget, virtqueue_get_vring_size(rq->vq)) / 2) {
        if (!try_fill_recv(vi, rq, GFP_ATOMIC)) {
            spin_lock(&vi->refill_lock);
            if (vi->refill_enabled)
                schedule_delayed_work(&vi->refill, 0);
            spin_unlock(&vi->refill_lock);
        }
    }

    u64_stats_update_begin(&rq->stats.syncp);
    rq->stats.packets += packets;
    rq->stats.bytes += stats.bytes;
    rq->stats.drops += stats.drops;
    rq->stats.xdp_packets += stats.xdp_packets;
    rq->stats.xdp_tx += stats.xdp_tx;
    rq->stats.xdp_redirects += stats.xdp_redirects;
    rq->stats.xdp_drops += stats.xdp_drops;
    rq->stats.kicks += stats.kicks;
    u64_stats_update_end(&rq->stats.syncp);
    return packets;
}

static void virtqueue_napi_complete(struct napi_struct *napi, struct virtqueue *vq, int processed)
{
    int opaque = virtqueue_enable_cb_prepare(vq);
    if (napi_complete_done(napi, processed)) {
        // Buffers that arrived between the last poll and re-enabling.
        if (unlikely(virtqueue_poll(vq, opaque)) && napi_schedule_prep(napi)) {
            virtqueue_disable_cb(vq);
            __napi_schedule(napi);
        }
    } else {
        virtqueue_disable_cb(vq);
    }
}

int virtnet_poll(struct napi_struct *napi, int budget)
{
    struct receive_queue *rq = container_of(napi, struct receive_queue, napi);
    unsigned int xdp_xmit = 0;

    virtnet_poll_cleantx(rq);
    int received = virtnet_receive(rq, budget, &xdp_xmit);
    if (received < budget)
        virtqueue_napi_complete(napi, rq->vq, received);
    return received;
}

// ---- Teardown ---------------------------------------------------------------

void virtnet_rq_unmap_free_buf(struct virtqueue *vq, void *buf)
{
    struct virtnet_info *vi = (struct virtnet_info *)vq->vdev->priv;
    struct receive_queue *rq = &vi->rq[vq2rxq(vq)];
    if (vi->big_packets && !vi->mergeable_rx_bufs)
        give_pages(rq, (struct page *)buf);
    else
        virtnet_rq_release(rq, buf);
}

void free_receive_page_frags(struct virtnet_info *vi)
{
    for (int i = 0; i < vi->max_queue_pairs; i++) {
        struct receive_queue *rq = &vi->rq[i];
        if (!rq->alloc_frag.page)
            continue;
        if (rq->do_dma && rq->last_dma)
            virtnet_rq_unmap(rq, rq->last_dma, 0);
        put_page(rq->alloc_frag.page);
        rq->alloc_frag.page = nullptr;
    }
}

void free_receive_bufs(struct virtnet_info *vi)
{
    for (int i = 0; i < vi->max_queue_pairs; i++) {
        while (vi->rq[i].pages)
            __free_pages(get_a_page(&vi->rq[i], GFP_KERNEL), 0);
    }
}
