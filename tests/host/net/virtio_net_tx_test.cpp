// The virtio network transmit side against a fake ring: the header built
// for each packet, the stop rule at 19 free descriptors, reclaiming with
// counters, and refusing segmentation types the device cannot take.
#include "../../../drivers/net/virtio_net.h"
#include <norix/etherdevice.h>
#include <norix/slab.h>
#include <host/layer.h>
#include "../slab/fake_pages.h"

#include <gtest/gtest.h>
#include <deque>

namespace {
struct Out {
    void *token;
    unsigned int num;
    unsigned int first_len;
};
struct FakeVq {
    struct virtqueue vq;
    std::deque<Out> queued;
    std::deque<Out> used;
};
FakeVq *fake(struct virtqueue *vq) { return container_of(vq, FakeVq, vq); }
int wakes;
} // namespace

int virtqueue_add_outbuf(struct virtqueue *vq, struct scatterlist sg[], unsigned int num, void *data, gfp_t gfp)
{
    if (vq->num_free < num)
        return -ENOSPC;
    vq->num_free -= num;
    fake(vq)->queued.push_back({data, num, sg[0].length});
    return 0;
}
void *virtqueue_get_buf(struct virtqueue *vq, unsigned int *len)
{
    FakeVq *f = fake(vq);
    if (f->used.empty())
        return nullptr;
    Out o = f->used.front();
    f->used.pop_front();
    vq->num_free += o.num;
    *len = 0;
    return o.token;
}
bool virtqueue_kick_prepare(struct virtqueue *vq) { return true; }
bool virtqueue_notify(struct virtqueue *vq) { return true; }
void virtqueue_disable_cb(struct virtqueue *vq) {}
unsigned virtqueue_enable_cb_prepare(struct virtqueue *vq) { return 0; }
bool virtqueue_poll(struct virtqueue *vq, unsigned last_used_idx) { return false; }
bool virtqueue_enable_cb_delayed(struct virtqueue *vq) { return fake(vq)->used.empty(); }
void netif_tx_wake_queue(struct netdev_queue *q)
{
    wakes++;
    netif_tx_start_queue(q);
}
bool napi_schedule_prep(struct napi_struct *n) { return false; }
void __napi_schedule(struct napi_struct *n) {}
bool napi_complete_done(struct napi_struct *n, int work_done) { return true; }
unsigned int jiffies_to_usecs(const unsigned long j) { return j * 1000; }

namespace {
constexpr unsigned int kHdr = sizeof(struct virtio_net_hdr_mrg_rxbuf);

struct VirtioTx : ::testing::Test {
    struct net_device *dev;
    struct virtnet_info *vi;
    struct virtio_device vdev = {};
    struct netdev_queue txq = {};
    FakeVq fvq = {};
    struct send_queue *sq;

    void SetUp() override
    {
        static bool caches = (fake_pages_init(), skb_init(), true);
        (void)caches;
        dev = (struct net_device *)kzalloc(ALIGN(sizeof(*dev), NETDEV_ALIGN) + sizeof(*vi), GFP_KERNEL);
        strcpy(dev->name, "eth0");
        dev->_tx = &txq;
        dev->num_tx_queues = dev->real_num_tx_queues = 1;
        txq.dev = dev;
        spin_lock_init(&txq._xmit_lock);
        vi = (struct virtnet_info *)netdev_priv(dev);
        vi->dev = dev;
        vi->vdev = &vdev;
        vdev.priv = vi;
        vi->hdr_len = kHdr;
        vi->mergeable_rx_bufs = true;
        vi->any_header_sg = true;
        vi->max_queue_pairs = vi->curr_queue_pairs = 1;
        sq = (struct send_queue *)kzalloc(sizeof(*sq), GFP_KERNEL);
        vi->sq = sq;
        fvq.vq.num_free = 64;
        fvq.vq.vdev = &vdev;
        fvq.vq.index = 1;
        sq->vq = &fvq.vq;
        sq->napi.weight = 64;
        u64_stats_init(&sq->stats.syncp);
        wakes = 0;
    }
    void TearDown() override
    {
        for (auto &o : fvq.queued)
            virtnet_sq_free_unused_buf(&fvq.vq, o.token);
        kfree(sq);
        kfree(dev);
    }
    struct sk_buff *packet(unsigned int len, unsigned int headroom = 64)
    {
        struct sk_buff *skb = alloc_skb(headroom + len, GFP_KERNEL);
        skb_reserve(skb, headroom);
        memset(skb_put(skb, len), 0x5a, len);
        skb->dev = dev;
        return skb;
    }
    // The device takes everything queued so far.
    void device_uses_all()
    {
        while (!fvq.queued.empty()) {
            fvq.used.push_back(fvq.queued.front());
            fvq.queued.pop_front();
        }
    }
};

TEST_F(VirtioTx, HeaderIsPushedInFrontWhenAlignedElseSeparate)
{
    // Aligned data with room in front: one entry holding header and frame.
    ASSERT_EQ(start_xmit(packet(60), dev), NETDEV_TX_OK);
    ASSERT_EQ(fvq.queued.size(), 1u);
    EXPECT_EQ(fvq.queued[0].num, 1u);
    EXPECT_EQ(fvq.queued[0].first_len, kHdr + 60);
    // An odd data start: the header goes in an entry of its own.
    ASSERT_EQ(start_xmit(packet(60, 63), dev), NETDEV_TX_OK);
    ASSERT_EQ(fvq.queued.size(), 2u);
    EXPECT_EQ(fvq.queued[1].num, 2u);
    EXPECT_EQ(fvq.queued[1].first_len, kHdr);
    auto *hdr = &skb_vnet_common_hdr((struct sk_buff *)fvq.queued[1].token)->mrg_hdr;
    EXPECT_EQ(hdr->hdr.flags, 0);
    EXPECT_EQ(hdr->hdr.gso_type, VIRTIO_NET_HDR_GSO_NONE);
    EXPECT_EQ(hdr->num_buffers, 0);
}

TEST_F(VirtioTx, QueueStopsBelowNineteenFreeDescriptors)
{
    // One descriptor per pushed packet: 19 left keeps running, 18 stops.
    fvq.vq.num_free = 20;
    start_xmit(packet(60), dev);
    EXPECT_EQ(fvq.vq.num_free, 19u);
    EXPECT_FALSE(netif_tx_queue_stopped(&txq));
    start_xmit(packet(60), dev);
    EXPECT_EQ(fvq.vq.num_free, 18u);
    EXPECT_TRUE(netif_tx_queue_stopped(&txq));
}

TEST_F(VirtioTx, ReclaimCountsOnlyWhatCameBack)
{
    free_old_xmit_skbs(sq, false);
    EXPECT_EQ(sq->stats.packets, 0u);
    start_xmit(packet(60), dev);
    start_xmit(packet(100), dev);
    device_uses_all();
    free_old_xmit_skbs(sq, false);
    EXPECT_EQ(sq->stats.packets, 2u);
    EXPECT_EQ(sq->stats.bytes, 160u);
    EXPECT_EQ(fvq.vq.num_free, 64u);
}

TEST_F(VirtioTx, UnsupportedSegmentationIsDroppedAndCounted)
{
    struct sk_buff *skb = packet(1400);
    skb_shinfo(skb)->gso_size = 500;
    skb_shinfo(skb)->gso_type = SKB_GSO_SCTP;
    EXPECT_EQ(start_xmit(skb, dev), NETDEV_TX_OK);
    EXPECT_TRUE(fvq.queued.empty());
    EXPECT_EQ(dev->stats.tx_fifo_errors, 1u);
    EXPECT_EQ(dev->stats.tx_dropped, 1u);
    EXPECT_FALSE(netif_tx_queue_stopped(&txq));
}

TEST_F(VirtioTx, PartialChecksumAndSegmentationFillTheHeader)
{
    struct sk_buff *skb = packet(1400, 63);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = skb_headroom(skb) + 34;
    skb->csum_offset = 16;
    skb_shinfo(skb)->gso_size = 500;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | SKB_GSO_TCP_ECN;
    ASSERT_EQ(start_xmit(skb, dev), NETDEV_TX_OK);
    ASSERT_EQ(fvq.queued.size(), 1u);
    // An odd data start keeps the header with the packet, not in front.
    auto *hdr = &skb_vnet_common_hdr((struct sk_buff *)fvq.queued[0].token)->mrg_hdr;
    EXPECT_EQ(hdr->hdr.flags, VIRTIO_NET_HDR_F_NEEDS_CSUM);
    EXPECT_EQ(hdr->hdr.gso_type, VIRTIO_NET_HDR_GSO_TCPV4 | VIRTIO_NET_HDR_GSO_ECN);
    EXPECT_EQ(hdr->hdr.gso_size, 500);
    EXPECT_EQ(hdr->hdr.hdr_len, 1400);
    EXPECT_EQ(hdr->hdr.csum_start, 34);
    EXPECT_EQ(hdr->hdr.csum_offset, 16);
}
} // namespace
