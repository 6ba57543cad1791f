// The virtio network receive path against a fake device: it takes posted
// buffers, writes frames into them and hands them back used, as a faulty
// device may (short frames, lengths above the buffer, a buffer count that
// is zero, too large or not backed by buffers). Counters and the ring
// state are checked after each packet.
#include "../../../drivers/net/virtio_net.h"
#include <norix/etherdevice.h>
#include <norix/slab.h>
#include <host/layer.h>
#include "../slab/fake_pages.h"

#include <gtest/gtest.h>
#include <deque>
#include <vector>
#include <cstring>

// ---- The fake device's ring ---------------------------------------------------

namespace {
struct Posted {
    void *token;
    void *ctx;
    void *buf;
    unsigned int len;
};
struct FakeVq {
    struct virtqueue vq;
    unsigned int size;
    std::deque<Posted> avail;
    std::deque<std::pair<Posted, unsigned int>> used;
};
FakeVq *fake(struct virtqueue *vq) { return container_of(vq, FakeVq, vq); }

std::vector<struct sk_buff *> delivered;
} // namespace

int virtqueue_add_inbuf_ctx(struct virtqueue *vq, struct scatterlist sg[], unsigned int num, void *data, void *ctx,
                            gfp_t gfp)
{
    FakeVq *f = fake(vq);
    if (!vq->num_free)
        return -ENOSPC;
    f->avail.push_back({data, ctx, sg_virt(&sg[0]), sg[0].length});
    vq->num_free--;
    return 0;
}
int virtqueue_add_inbuf(struct virtqueue *vq, struct scatterlist sg[], unsigned int num, void *data, gfp_t gfp)
{
    return virtqueue_add_inbuf_ctx(vq, sg, num, data, nullptr, gfp);
}
void *virtqueue_get_buf_ctx(struct virtqueue *vq, unsigned int *len, void **ctx)
{
    FakeVq *f = fake(vq);
    if (f->used.empty())
        return nullptr;
    auto [p, l] = f->used.front();
    f->used.pop_front();
    vq->num_free++;
    *len = l;
    if (ctx)
        *ctx = p.ctx;
    return p.token;
}
void *virtqueue_get_buf(struct virtqueue *vq, unsigned int *len) { return virtqueue_get_buf_ctx(vq, len, nullptr); }
unsigned int virtqueue_get_vring_size(const struct virtqueue *vq) { return container_of(vq, FakeVq, vq)->size; }
bool virtqueue_kick_prepare(struct virtqueue *vq) { return true; }
bool virtqueue_notify(struct virtqueue *vq) { return true; }
void virtqueue_disable_cb(struct virtqueue *vq) {}
unsigned virtqueue_enable_cb_prepare(struct virtqueue *vq) { return 0; }
bool virtqueue_poll(struct virtqueue *vq, unsigned last_used_idx) { return false; }
bool virtqueue_enable_cb_delayed(struct virtqueue *vq) { return true; }
void virtqueue_dma_sync_single_range_for_cpu(struct virtqueue *vq, dma_addr_t addr, unsigned long offset,
                                             size_t size, enum dma_data_direction dir)
{
}
void virtqueue_dma_unmap_single_attrs(struct virtqueue *vq, dma_addr_t addr, size_t size,
                                      enum dma_data_direction dir, unsigned long attrs)
{
}
dma_addr_t virtqueue_dma_map_single_attrs(struct virtqueue *vq, void *ptr, size_t size, enum dma_data_direction dir,
                                          unsigned long attrs)
{
    return 0;
}
int virtqueue_dma_mapping_error(struct virtqueue *vq, dma_addr_t addr) { return 0; }
bool virtqueue_dma_need_sync(struct virtqueue *vq, dma_addr_t addr) { return false; }

// ---- What the receive path calls of the rest of the system ---------------------

gro_result_t napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb)
{
    delivered.push_back(skb);
    return GRO_NORMAL;
}
__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev)
{
    skb->dev = dev;
    skb_reset_mac_header(skb);
    __be16 proto = ((struct ethhdr *)skb->data)->h_proto;
    __skb_pull(skb, ETH_HLEN);
    return proto;
}
bool napi_schedule_prep(struct napi_struct *n) { return false; }
void __napi_schedule(struct napi_struct *n) {}
bool napi_complete_done(struct napi_struct *n, int work_done) { return true; }
void napi_enable(struct napi_struct *n) {}
void napi_disable(struct napi_struct *n) {}
void virtnet_napi_enable(struct virtqueue *vq, struct napi_struct *napi) {}
void virtnet_poll_cleantx(struct receive_queue *rq) {}
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
    return true;
}
struct workqueue_struct *system_wq;

// ---- The fixture: one receive queue of a device with a chosen mode ------------

namespace {
constexpr unsigned int kHdr = sizeof(struct virtio_net_hdr_mrg_rxbuf);

struct VirtioRx : ::testing::Test {
    struct net_device *dev;
    struct virtnet_info *vi;
    struct virtio_device vdev = {};
    FakeVq fvq;
    struct receive_queue *rq;

    void SetUp() override
    {
        // The receive path's socket buffers come from per-CPU caches that
        // stay filled: warm them once, then count from there.
        static bool caches = (fake_pages_init(), skb_init(), kfree_skb(napi_alloc_skb(nullptr, GOOD_COPY_LEN)), true);
        (void)caches;
        base_allocs = host_live_allocs();
        base_pages = fake_pages_used();
        dev = (struct net_device *)kzalloc(ALIGN(sizeof(*dev), NETDEV_ALIGN) + sizeof(*vi), GFP_KERNEL);
        strcpy(dev->name, "eth0");
        dev->max_mtu = ETH_MAX_MTU;
        vi = (struct virtnet_info *)netdev_priv(dev);
        vi->dev = dev;
        vi->vdev = &vdev;
        vdev.priv = vi;
        vi->hdr_len = kHdr;
        vi->mergeable_rx_bufs = true;
        vi->max_queue_pairs = vi->curr_queue_pairs = 1;
        spin_lock_init(&vi->refill_lock);
        rq = (struct receive_queue *)kzalloc(sizeof(*rq), GFP_KERNEL);
        vi->rq = rq;
        fvq.size = 16;
        fvq.vq.num_free = fvq.size;
        fvq.vq.vdev = &vdev;
        fvq.vq.index = 0;
        rq->vq = &fvq.vq;
        u64_stats_init(&rq->stats.syncp);
        rq->min_buf_len = mergeable_min_buf_len(vi, rq->vq);
        delivered.clear();
    }
    void TearDown() override
    {
        for (auto *skb : delivered)
            kfree_skb(skb);
        delivered.clear();
        // Buffers still posted are released as at device removal.
        for (auto &p : fvq.avail)
            virtnet_rq_unmap_free_buf(rq->vq, p.token);
        for (auto &u : fvq.used)
            virtnet_rq_unmap_free_buf(rq->vq, u.first.token);
        free_receive_page_frags(vi);
        kfree(rq);
        kfree(dev);
        // Every buffer and page went back exactly once.
        EXPECT_LE(host_live_allocs(), base_allocs);
        // Slab caches may give pages back meanwhile; the per-CPU cache of
        // packet heads may hold one page of its own.
        EXPECT_LE(fake_pages_used(), base_pages + 1);
    }
    long base_allocs, base_pages;

    // The device writes one packet of `frame` bytes over `count` buffers,
    // announcing `num_buffers` in the first header; `extra` adds to the
    // length reported for the first buffer.
    void device_writes(const std::vector<u8> &frame, unsigned int count, unsigned int num_buffers, int extra = 0)
    {
        size_t done = 0;
        for (unsigned int i = 0; i < count; i++) {
            ASSERT_FALSE(fvq.avail.empty());
            Posted p = fvq.avail.front();
            fvq.avail.pop_front();
            u8 *b = (u8 *)p.buf;
            unsigned int room = p.len, len = 0;
            if (i == 0) {
                auto *hdr = (struct virtio_net_hdr_mrg_rxbuf *)b;
                memset(hdr, 0, kHdr);
                hdr->num_buffers = num_buffers;
                b += kHdr;
                room -= kHdr;
                len = kHdr;
            }
            size_t n = std::min((size_t)room, frame.size() - done);
            memcpy(b, frame.data() + done, n);
            done += n;
            len += n;
            fvq.used.push_back({p, (unsigned int)(len + (i == 0 ? extra : 0))});
        }
    }
    int poll() { return virtnet_receive(rq, 64, nullptr); }
    std::vector<u8> frame(size_t n)
    {
        std::vector<u8> f(n);
        for (size_t i = 0; i < n; i++)
            f[i] = (u8)(i * 7 + (i >> 8));
        memset(f.data(), 0xff, std::min(n, (size_t)6));
        if (n >= ETH_HLEN)
            f[12] = 0x08, f[13] = 0x06;
        return f;
    }
};

std::vector<u8> whole(struct sk_buff *skb)
{
    std::vector<u8> out(skb->len);
    EXPECT_EQ(skb_copy_bits(skb, 0, out.data(), skb->len), 0);
    return out;
}

TEST_F(VirtioRx, MergeableSpansBuffersAndKeepsCounts)
{
    ASSERT_TRUE(try_fill_recv(vi, rq, GFP_KERNEL));
    ASSERT_EQ(fvq.avail.size(), 16u);
    unsigned int buf_len = fvq.avail.front().len;
    // Three buffers' worth: the frame continues over the next two.
    auto f = frame(2 * buf_len + 100);
    device_writes(f, 3, 3);
    EXPECT_EQ(poll(), 1);
    ASSERT_EQ(delivered.size(), 1u);
    struct sk_buff *skb = delivered[0];
    // The Ethernet header was pulled by the type parse.
    EXPECT_EQ(skb->len + ETH_HLEN, f.size());
    skb_push(skb, ETH_HLEN);
    EXPECT_EQ(whole(skb), f);
    EXPECT_EQ(rq->stats.packets, 1u);
    EXPECT_EQ(rq->stats.bytes, f.size());
    EXPECT_EQ(rq->stats.drops, 0u);
    EXPECT_EQ(dev->stats.rx_length_errors, 0u);
    // The average follows the traffic; three free slots of sixteen wait
    // for more before the ring is refilled.
    EXPECT_EQ(rq->mrg_avg_pkt_len, f.size());
    EXPECT_EQ(fvq.avail.size(), 13u);
}

// A small frame is copied whole; its page goes back to the allocator.
TEST_F(VirtioRx, SmallFrameIsCopiedAndExactMinimumAccepted)
{
    ASSERT_TRUE(try_fill_recv(vi, rq, GFP_KERNEL));
    device_writes(frame(ETH_HLEN), 1, 1);
    device_writes(frame(ETH_HLEN - 1), 1, 1);
    EXPECT_EQ(poll(), 2);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_FALSE(skb_is_nonlinear(delivered[0]));
    EXPECT_EQ(dev->stats.rx_length_errors, 1u);
}

// Buffer counts a device may announce: each bad one is a length error and
// a drop; the ring keeps running and the next packet arrives intact.
TEST_F(VirtioRx, BadBufferCountsAreDroppedWithoutEatingTheNextPacket)
{
    struct Case {
        const char *what;
        unsigned int announced, written;
    } cases[] = {
        {"zero buffers", 0, 1},
        {"more than the ring", 17, 1},
        {"far more than the ring", 0xFFFF, 1},
    };
    ASSERT_TRUE(try_fill_recv(vi, rq, GFP_KERNEL));
    u64 drops = 0, errors = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        device_writes(frame(100), c.written, c.announced);
        auto good = frame(200);
        device_writes(good, 1, 1);
        size_t before = delivered.size();
        poll();
        EXPECT_EQ(rq->stats.drops, ++drops);
        EXPECT_EQ(dev->stats.rx_length_errors, ++errors);
        ASSERT_EQ(delivered.size(), before + 1);
        struct sk_buff *skb = delivered.back();
        skb_push(skb, ETH_HLEN);
        EXPECT_EQ(whole(skb), good);
        EXPECT_TRUE(fvq.used.empty());
    }
}

TEST_F(VirtioRx, MissingBuffersEndThePacketWithOneDrop)
{
    ASSERT_TRUE(try_fill_recv(vi, rq, GFP_KERNEL));
    unsigned int buf_len = fvq.avail.front().len;
    // Four announced, two written: the rest never come.
    device_writes(frame(buf_len + 50), 2, 4);
    poll();
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(rq->stats.drops, 1u);
    EXPECT_EQ(dev->stats.rx_length_errors, 1u);
}

TEST_F(VirtioRx, LengthAboveTruesizeDropsThePacketAndItsBuffers)
{
    ASSERT_TRUE(try_fill_recv(vi, rq, GFP_KERNEL));
    unsigned int buf_len = fvq.avail.front().len;
    // The first buffer claims more than it holds; its companion is freed too.
    device_writes(frame(buf_len + 50), 2, 2, 4096);
    auto good = frame(60);
    device_writes(good, 1, 1);
    poll();
    EXPECT_EQ(rq->stats.drops, 1u);
    EXPECT_EQ(dev->stats.rx_length_errors, 1u);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0]->len + ETH_HLEN, good.size());
}

// More buffers than one socket buffer has fragments: the rest continue in
// chained socket buffers, the head's length and truesize covering all.
TEST_F(VirtioRx, MoreThanSeventeenFragmentsChainSocketBuffers)
{
    fvq.size = 64;
    fvq.vq.num_free = 64;
    rq->min_buf_len = GOOD_PACKET_LEN;
    ASSERT_TRUE(try_fill_recv(vi, rq, GFP_KERNEL));
    // Neighbouring buffers of one page merge into one fragment: forty
    // buffers make twenty fragments or more.
    const unsigned int n = 40;
    size_t room = 0;
    for (unsigned int i = 0; i < n; i++)
        room += fvq.avail[i].len;
    auto f = frame(room - kHdr - 10);
    device_writes(f, n, n);
    EXPECT_EQ(poll(), 1);
    ASSERT_EQ(delivered.size(), 1u);
    struct sk_buff *skb = delivered[0];
    ASSERT_TRUE(skb_has_frag_list(skb));
    EXPECT_EQ(skb->len + ETH_HLEN, f.size());
    skb_push(skb, ETH_HLEN);
    EXPECT_EQ(whole(skb), f);
    unsigned int truesize = skb->truesize;
    struct sk_buff *frag;
    skb_walk_frags(skb, frag) EXPECT_LE(frag->truesize, truesize);
}

TEST(VirtioRxSizes, MovingAverageAndMinimumBufferLength)
{
    unsigned int avg = 0;
    ewma_pkt_len_add(&avg, 1000);
    EXPECT_EQ(avg, 1000u);
    ewma_pkt_len_add(&avg, 64);
    EXPECT_EQ(avg, 985u);

    struct {
        unsigned int ring, expect;
    } cases[] = {{256, 1518}, {16, 4086}, {1024, 1518}};
    for (auto c : cases) {
        struct net_device dev = {};
        dev.max_mtu = ETH_MAX_MTU;
        struct virtnet_info vi = {};
        vi.dev = &dev;
        vi.hdr_len = kHdr;
        FakeVq f;
        f.size = c.ring;
        EXPECT_EQ(mergeable_min_buf_len(&vi, &f.vq), c.expect) << "ring " << c.ring;
    }
}
} // namespace

namespace {
// The received header applied to a packet: segmentation types and sizes a
// device may send, and what is refused.
TEST_F(VirtioRx, ReceivedHeaderRules)
{
    struct Case {
        const char *what;
        u8 flags, gso_type;
        u16 gso_size, csum_start, csum_offset;
        bool ok;
        unsigned int gso;
    } cases[] = {
        {"plain frame", 0, VIRTIO_NET_HDR_GSO_NONE, 0, 0, 0, true, 0},
        {"unknown type", 0, 7, 1000, 0, 0, false, 0},
        {"type without size", VIRTIO_NET_HDR_F_NEEDS_CSUM, VIRTIO_NET_HDR_GSO_TCPV4, 0, 34, 16, false, 0},
        {"TCPv4 without checksum", 0, VIRTIO_NET_HDR_GSO_TCPV4, 1000, 0, 0, false, 0},
        {"TCPv4 at checksum offset 16", VIRTIO_NET_HDR_F_NEEDS_CSUM, VIRTIO_NET_HDR_GSO_TCPV4, 1000, 34, 16, true,
         SKB_GSO_TCPV4 | SKB_GSO_DODGY},
        {"TCPv4 at another offset", VIRTIO_NET_HDR_F_NEEDS_CSUM, VIRTIO_NET_HDR_GSO_TCPV4, 1000, 34, 6, false, 0},
        {"UDP L4 without checksum", 0, VIRTIO_NET_HDR_GSO_UDP_L4, 1000, 0, 0, false, 0},
        {"UDP L4 with ECN", VIRTIO_NET_HDR_F_NEEDS_CSUM, VIRTIO_NET_HDR_GSO_UDP_L4 | VIRTIO_NET_HDR_GSO_ECN, 1000, 34,
         6, false, 0},
        {"size 0xFFFF", VIRTIO_NET_HDR_F_NEEDS_CSUM, VIRTIO_NET_HDR_GSO_TCPV4, 0xFFFF, 34, 16, false, 0},
        {"payload within one segment", VIRTIO_NET_HDR_F_NEEDS_CSUM, VIRTIO_NET_HDR_GSO_TCPV4, 4000, 34, 16, true, 0},
        {"checksum beyond the packet", VIRTIO_NET_HDR_F_NEEDS_CSUM, VIRTIO_NET_HDR_GSO_NONE, 0, 3000, 6, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        struct sk_buff *skb = alloc_skb(2048, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        memset(skb_put(skb, 1514), 0, 1514);
        struct virtio_net_hdr hdr = {c.flags, c.gso_type, 0, c.gso_size, c.csum_start, c.csum_offset};
        int err = virtio_net_hdr_to_skb(skb, &hdr);
        EXPECT_EQ(err == 0, c.ok);
        if (!err)
            EXPECT_EQ(skb_shinfo(skb)->gso_type, c.gso);
        kfree_skb(skb);
    }
}
} // namespace
