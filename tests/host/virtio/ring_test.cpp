// Split virtqueues against a model device over host memory: descriptor
// chains (direct, indirect, with context), used-ring processing in and out
// of order, the event indices across the 16-bit wrap, broken queues.
#include <gtest/gtest.h>
#include <norix/virtio_config.h>
#include <norix/slab.h>
#include <uapi/norix/virtio_ring.h>
#include <host/layer.h>
#include "../slab/fake_pages.h"

#include <cstdarg>
#include <cstdio>
#include <set>
#include <vector>

#include "ring_neighbours.h"

namespace {

struct Seg {
    u64 addr;
    u32 len;
    bool write;
};

// The device side of one split ring, reading and writing the shared memory
// as the standard lays it out.
struct ModelDevice {
    const struct vring *vr;
    bool event_idx;
    u16 last_avail = 0;
    u16 used_idx = 0;
    unsigned interrupts = 0;

    // The next available buffer: its head and its segments, or -1.
    int pop(std::vector<Seg> *segs)
    {
        if (last_avail == vr->avail->idx)
            return -1;
        u16 head = vr->avail->ring[last_avail % vr->num];
        last_avail++;
        if (event_idx)
            vring_avail_event(vr) = last_avail;
        const struct vring_desc *table = vr->desc;
        unsigned i = head, limit = vr->num;
        if (table[i].flags & VRING_DESC_F_INDIRECT) {
            EXPECT_EQ(table[i].len % 16, 0u);
            limit = table[i].len / 16;
            table = static_cast<const struct vring_desc *>(__va(table[i].addr));
            i = 0;
        }
        for (unsigned n = 0; n < limit; n++) {
            segs->push_back({table[i].addr, table[i].len, (table[i].flags & VRING_DESC_F_WRITE) != 0});
            if (!(table[i].flags & VRING_DESC_F_NEXT))
                return head;
            i = table[i].next;
        }
        ADD_FAILURE() << "descriptor chain does not end";
        return head;
    }

    // Marks a buffer used; true when the driver wants an interrupt for it.
    bool push(u32 id, u32 len)
    {
        vr->used->ring[used_idx % vr->num] = {id, len};
        u16 old = used_idx++;
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        vr->used->idx = used_idx;
        bool want = event_idx ? vring_need_event(vring_used_event(vr), used_idx, old)
                              : !(vr->avail->flags & VRING_AVAIL_F_NO_INTERRUPT);
        interrupts += want;
        return want;
    }
};

unsigned notifies;
bool notify_result = true;
bool count_notify(struct virtqueue *) { return notifies++, notify_result; }
unsigned callbacks;
void count_callback(struct virtqueue *) { callbacks++; }

const struct virtio_config_ops no_ops = {};

struct RingTest : ::testing::Test {
    struct virtio_device vdev = {};
    struct virtqueue *vq = nullptr;
    ModelDevice dev{};
    char (*bufs)[64];

    void SetUp() override
    {
        fake_pages_init();
        notifies = callbacks = 0;
        notify_result = true;
        bufs = static_cast<char (*)[64]>(page_address(alloc_page(GFP_KERNEL)));
        vdev.config = &no_ops;
        INIT_LIST_HEAD(&vdev.vqs);
        spin_lock_init(&vdev.vqs_list_lock);
        host_take_log();
    }
    void TearDown() override
    {
        if (vq)
            vring_del_virtqueue(vq);
        __free_page(virt_to_page(bufs));
        EXPECT_EQ(fake_pages_used(), 0);
    }
    void make(unsigned num, u64 features, bool ctx = false, bool callback = true)
    {
        vdev.features = features | (1ULL << VIRTIO_F_VERSION_1);
        vq = vring_create_virtqueue(0, num, 4096, &vdev, true, true, ctx, count_notify,
                                    callback ? count_callback : nullptr, "model");
        ASSERT_NE(vq, nullptr);
        dev = ModelDevice{};
        dev.vr = virtqueue_get_vring(vq);
        dev.event_idx = features & (1ULL << VIRTIO_RING_F_EVENT_IDX);
    }
    // A buffer of one device-readable and `in` device-writable entries.
    int add(void *token, unsigned in = 1, unsigned buf = 0)
    {
        static struct scatterlist out_sg[1], in_sg[4];
        sg_init_one(out_sg, bufs[buf], 16);
        if (in)
            sg_init_table(in_sg, in);
        for (unsigned i = 0; i < in; i++)
            sg_set_buf(&in_sg[i], bufs[buf + 1 + i], 32);
        struct scatterlist *sgs[] = {out_sg, in_sg};
        return virtqueue_add_sgs(vq, sgs, 1, in ? 1 : 0, token, GFP_KERNEL);
    }
    void *token(int n) { return reinterpret_cast<void *>(0x1000 + 0x10 * n); }
};

constexpr u64 kIndirect = 1ULL << VIRTIO_RING_F_INDIRECT_DESC;
constexpr u64 kEventIdx = 1ULL << VIRTIO_RING_F_EVENT_IDX;

TEST_F(RingTest, TransportKeepsOnlyTheRingFeatures)
{
    // Everything of bits 28 to 40 offered, and bits around the range.
    vdev.features = (0x1fffULL << 28) | (1ULL << 27) | (1ULL << 41);
    vring_transport_features(&vdev);
    u64 kept = (1ULL << VIRTIO_RING_F_INDIRECT_DESC) | (1ULL << VIRTIO_RING_F_EVENT_IDX) |
               (1ULL << VIRTIO_F_VERSION_1) | (1ULL << VIRTIO_F_ACCESS_PLATFORM) | (1ULL << VIRTIO_F_ORDER_PLATFORM) |
               (1ULL << VIRTIO_F_NOTIFICATION_DATA) | (1ULL << VIRTIO_F_RING_PACKED);
    EXPECT_EQ(vdev.features, kept | (1ULL << 27) | (1ULL << 41));
}

TEST_F(RingTest, LayoutOfAnOwnedRing)
{
    make(256, 0);
    dma_addr_t base = virtqueue_get_desc_addr(vq);
    EXPECT_EQ(base % PAGE_SIZE, 0u);
    EXPECT_EQ(virtqueue_get_avail_addr(vq) - base, 4096u);
    EXPECT_EQ(virtqueue_get_used_addr(vq) - base, 8192u);
    EXPECT_EQ(vring_size(256, 4096), 10246u);
    EXPECT_EQ(virtqueue_get_vring_size(vq), 256u);
    EXPECT_EQ(vq->num_free, 256u);
}

TEST_F(RingTest, BadLengthsAreRefused)
{
    vdev.features = 0;
    for (unsigned num : {0u, 6u, 100u}) {
        host_take_log();
        EXPECT_EQ(vring_create_virtqueue(0, num, 4096, &vdev, true, true, false, count_notify, nullptr, "bad"),
                  nullptr);
        char want[64];
        std::snprintf(want, sizeof(want), "Bad virtqueue length %u", num);
        EXPECT_NE(host_take_log().find(want), std::string::npos);
    }
    // A ring that cannot have its full size is halved.
    ring_allocs_to_fail = 1;
    vq = vring_create_virtqueue(0, 1024, 4096, &vdev, true, true, false, count_notify, nullptr, "small");
    ASSERT_NE(vq, nullptr);
    EXPECT_EQ(virtqueue_get_vring_size(vq), 512u);
}

TEST_F(RingTest, DirectChainCarriesEveryEntry)
{
    make(8, 0);
    ASSERT_EQ(add(token(1), 2), 0);
    EXPECT_EQ(vq->num_free, 5u);
    std::vector<Seg> segs;
    int head = dev.pop(&segs);
    ASSERT_EQ(head, 0);
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[0].addr, (u64)__pa(bufs[0]));
    EXPECT_EQ(segs[0].len, 16u);
    EXPECT_FALSE(segs[0].write);
    EXPECT_TRUE(segs[1].write && segs[2].write);
    EXPECT_EQ(segs[2].addr, (u64)__pa(bufs[2]));
    dev.push(head, 64);
    unsigned len = 0;
    EXPECT_EQ(virtqueue_get_buf(vq, &len), token(1));
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(vq->num_free, 8u);
    EXPECT_EQ(virtqueue_get_buf(vq, &len), nullptr);
}

TEST_F(RingTest, IndirectUsesOneSlotUnlessTheQueueHasContexts)
{
    make(8, kIndirect);
    ASSERT_EQ(add(token(1), 1), 0);
    EXPECT_EQ(vq->num_free, 7u);
    EXPECT_EQ(dev.vr->desc[0].flags, VRING_DESC_F_INDIRECT);
    EXPECT_EQ(dev.vr->desc[0].len, 32u);
    std::vector<Seg> segs;
    int head = dev.pop(&segs);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_TRUE(segs[1].write);
    dev.push(head, 0);
    unsigned len;
    EXPECT_EQ(virtqueue_get_buf(vq, &len), token(1));
    EXPECT_EQ(vq->num_free, 8u);
    vring_del_virtqueue(vq);

    // A queue with context pointers uses direct descriptors and returns
    // the context with the token.
    make(8, kIndirect, true);
    struct scatterlist sg[2];
    sg_init_table(sg, 2);
    sg_set_buf(&sg[0], bufs[0], 8);
    sg_set_buf(&sg[1], bufs[1], 8);
    int ctx_value;
    ASSERT_EQ(virtqueue_add_inbuf_ctx(vq, sg, 2, token(2), &ctx_value, GFP_KERNEL), 0);
    EXPECT_EQ(vq->num_free, 6u);
    segs.clear();
    dev.push(dev.pop(&segs), 16);
    void *ctx = nullptr;
    EXPECT_EQ(virtqueue_get_buf_ctx(vq, &len, &ctx), token(2));
    EXPECT_EQ(ctx, &ctx_value);
}

TEST_F(RingTest, OutOfOrderCompletionRecyclesDescriptors)
{
    make(8, 0);
    std::vector<int> heads;
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(add(token(i), 1, 2 * i), 0);
    }
    EXPECT_EQ(vq->num_free, 0u);
    // Full: refused, and the device is told to catch up.
    unsigned before = notifies;
    EXPECT_EQ(add(token(9)), -ENOSPC);
    EXPECT_EQ(notifies, before + 1);
    for (int i = 0; i < 4; i++) {
        std::vector<Seg> segs;
        heads.push_back(dev.pop(&segs));
    }
    for (int i : {2, 0, 3, 1})
        dev.push(heads[i], i);
    for (int i : {2, 0, 3, 1}) {
        unsigned len;
        EXPECT_EQ(virtqueue_get_buf(vq, &len), token(i));
        EXPECT_EQ(len, (unsigned)i);
    }
    EXPECT_EQ(vq->num_free, 8u);
    // Every descriptor is usable again.
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(add(token(10 + i), 1, 2 * i), 0);
    std::set<void *> left;
    for (int i = 0; i < 4; i++)
        left.insert(virtqueue_detach_unused_buf(vq));
    EXPECT_EQ(left, (std::set<void *>{token(10), token(11), token(12), token(13)}));
    EXPECT_EQ(virtqueue_detach_unused_buf(vq), nullptr);
    EXPECT_EQ(vq->num_free, 8u);
    EXPECT_EQ(dev.vr->avail->idx, 4u);
}

TEST_F(RingTest, KickDecisionFollowsAvailEvent)
{
    struct {
        u16 avail_event;
        bool want;
    } cases[] = {{5, true}, {3, true}, {7, true}, {9, false}, {2, false}, {8, false}};
    for (auto &c : cases) {
        TearDown();
        SetUp();
        make(16, kEventIdx);
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(add(token(i), 0, i), 0);
        virtqueue_kick_prepare(vq);  // old index 3 from here
        for (int i = 3; i < 8; i++)
            ASSERT_EQ(add(token(i), 0, i), 0);
        vring_avail_event(dev.vr) = c.avail_event;
        EXPECT_EQ(virtqueue_kick_prepare(vq), c.want) << c.avail_event;
        vring_del_virtqueue(vq);
        vq = nullptr;
    }
    // Without EVENT_IDX the device's NO_NOTIFY flag decides.
    make(16, 0);
    ASSERT_EQ(add(token(0), 0), 0);
    dev.vr->used->flags = VRING_USED_F_NO_NOTIFY;
    EXPECT_TRUE(virtqueue_kick(vq));  // true: nothing needed doing
    EXPECT_EQ(notifies, 0u);
    dev.vr->used->flags = 0;
    ASSERT_EQ(add(token(1), 0, 1), 0);
    EXPECT_TRUE(virtqueue_kick(vq));
    EXPECT_EQ(notifies, 1u);
}

// A model run of many rounds: indices pass the 16-bit wrap several times;
// the device asks for every notification and the driver for every
// interrupt through the event indices, and each round needs exactly one of
// each.
TEST_F(RingTest, EventIndicesAcrossTheWrap)
{
    make(8, kEventIdx | kIndirect);
    unsigned kicks = 0;
    for (unsigned round = 0; round < 3 * 65536 / 3 + 100; round++) {
        unsigned batch = 1 + round % 3;
        for (unsigned k = 0; k < batch; k++)
            ASSERT_EQ(add(token(k), 1, 2 * k), 0);
        if (virtqueue_kick_prepare(vq))
            kicks++;
        ASSERT_EQ(kicks, round + 1) << round;
        unsigned irqs = dev.interrupts;
        for (unsigned k = 0; k < batch; k++) {
            std::vector<Seg> segs;
            int head = dev.pop(&segs);
            ASSERT_GE(head, 0);
            dev.push(head, k);
        }
        // The first completion interrupts; the rest are covered by it.
        ASSERT_EQ(dev.interrupts, irqs + 1) << round;
        ASSERT_TRUE(!virtqueue_enable_cb(vq));  // buffers are waiting
        for (unsigned k = 0; k < batch; k++) {
            unsigned len;
            ASSERT_EQ(virtqueue_get_buf(vq, &len), token(k)) << round;
        }
        ASSERT_TRUE(virtqueue_enable_cb(vq));
    }
}

TEST_F(RingTest, SixtyFiveThousandAddsKickOnce)
{
    make(8, 0);
    for (unsigned i = 0; i < 65535; i++) {
        ASSERT_EQ(add(token(0), 0), 0);
        std::vector<Seg> segs;
        dev.push(dev.pop(&segs), 0);
        unsigned len;
        ASSERT_EQ(virtqueue_get_buf(vq, &len), token(0));
        ASSERT_EQ(notifies, i == 65534 ? 1u : 0u) << i;
    }
}

TEST_F(RingTest, ImpossibleUsedEntriesBreakTheQueue)
{
    struct {
        u32 id;
        const char *message;
    } cases[] = {{8, "model:id 8 out of range"}, {3, "model:id 3 is not a head!"}};
    for (auto &c : cases) {
        TearDown();
        SetUp();
        make(8, 0);
        ASSERT_EQ(add(token(0), 1), 0);
        dev.push(c.id, 0);
        unsigned len;
        EXPECT_EQ(virtqueue_get_buf(vq, &len), nullptr);
        EXPECT_NE(host_take_log().find(c.message), std::string::npos);
        EXPECT_TRUE(virtqueue_is_broken(vq));
        EXPECT_EQ(add(token(1), 1), -EIO);
        EXPECT_FALSE(virtqueue_notify(vq));
        // Interrupts are still acknowledged, without a callback.
        EXPECT_EQ(vring_interrupt(0, vq), IRQ_HANDLED);
        EXPECT_EQ(callbacks, 0u);
        vring_del_virtqueue(vq);
        vq = nullptr;
    }
    // A failed notification breaks the queue too.
    make(8, 0);
    ASSERT_EQ(add(token(0), 1), 0);
    notify_result = false;
    EXPECT_FALSE(virtqueue_kick(vq));
    EXPECT_TRUE(virtqueue_is_broken(vq));
}

TEST_F(RingTest, CallbackControl)
{
    // Without EVENT_IDX the avail flags carry the driver's wish.
    make(8, 0);
    EXPECT_EQ(vring_interrupt(0, vq), IRQ_NONE);
    virtqueue_disable_cb(vq);
    EXPECT_EQ(dev.vr->avail->flags, VRING_AVAIL_F_NO_INTERRUPT);
    ASSERT_EQ(add(token(0), 0), 0);
    std::vector<Seg> segs;
    EXPECT_FALSE(dev.push(dev.pop(&segs), 0));
    EXPECT_FALSE(virtqueue_enable_cb(vq));
    EXPECT_EQ(dev.vr->avail->flags, 0);
    EXPECT_EQ(vring_interrupt(0, vq), IRQ_HANDLED);
    EXPECT_EQ(callbacks, 1u);
    vring_del_virtqueue(vq);

    // A queue without callback never asks for interrupts.
    make(8, 0, false, false);
    EXPECT_EQ(dev.vr->avail->flags, VRING_AVAIL_F_NO_INTERRUPT);
    vring_del_virtqueue(vq);

    // Delayed: interrupt after three quarters of 8 outstanding buffers.
    make(16, kEventIdx);
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(add(token(i), 0, i), 0);
    EXPECT_TRUE(virtqueue_enable_cb_delayed(vq));
    EXPECT_EQ(vring_used_event(dev.vr), 6);
    for (int i = 0; i < 7; i++) {
        segs.clear();
        EXPECT_EQ(dev.push(dev.pop(&segs), 0), i == 6) << i;
    }
    EXPECT_FALSE(virtqueue_enable_cb_delayed(vq));  // more than 5 already done
}

} // namespace
