// Packed virtqueues against a model device over host memory: the wrap
// counters across many laps, chains that straddle the ring end, indirect
// tables, out-of-order completion, the event-suppression areas, broken
// queues and reset.
#include <gtest/gtest.h>
#include <uapi/norix/virtio_ring.h>
#include "ring_neighbours.h"

#include <deque>
#include <random>
#include <vector>

namespace {

constexpr u16 kAvail = 1u << VRING_PACKED_DESC_F_AVAIL;
constexpr u16 kUsed = 1u << VRING_PACKED_DESC_F_USED;
constexpr u64 kIndirect = 1ULL << VIRTIO_RING_F_INDIRECT_DESC;
constexpr u64 kEventIdx = 1ULL << VIRTIO_RING_F_EVENT_IDX;

struct Seg {
    u64 addr;
    u32 len;
    bool write;
};

struct Popped {
    u16 id;
    u16 descs;  // ring slots the buffer took
    std::vector<Seg> segs;
};

// The device side of one packed ring, reading and writing the shared
// memory as the standard lays it out.
struct PackedDevice {
    struct vring_packed_desc *ring = nullptr;
    struct vring_packed_desc_event *driver = nullptr;  // the driver's wishes
    struct vring_packed_desc_event *device = nullptr;  // ours
    unsigned num = 0;
    u16 next_avail = 0;
    bool avail_wrap = true;
    u16 next_used = 0;
    bool used_wrap = true;

    bool available(u16 i) const
    {
        u16 f = ring[i].flags;
        return bool(f & kAvail) == avail_wrap && bool(f & kUsed) != avail_wrap;
    }
    void step(u16 *i, bool *wrap) const
    {
        if (++*i == num) {
            *i = 0;
            *wrap = !*wrap;
        }
    }
    bool pop(Popped *out)
    {
        if (!available(next_avail))
            return false;
        out->segs.clear();
        out->descs = 0;
        for (;;) {
            const struct vring_packed_desc &d = ring[next_avail];
            EXPECT_TRUE(available(next_avail)) << "chain entry not marked for this lap";
            out->id = d.id;
            out->descs++;
            if (d.flags & VRING_DESC_F_INDIRECT) {
                EXPECT_EQ(d.len % 16, 0u);
                auto *table = static_cast<const struct vring_packed_desc *>(__va(d.addr));
                for (unsigned k = 0; k < d.len / 16; k++)
                    out->segs.push_back({table[k].addr, table[k].len, (table[k].flags & VRING_DESC_F_WRITE) != 0});
            } else {
                out->segs.push_back({d.addr, d.len, (d.flags & VRING_DESC_F_WRITE) != 0});
            }
            bool more = d.flags & VRING_DESC_F_NEXT;
            step(&next_avail, &avail_wrap);
            if (!more)
                return true;
        }
    }
    // Marks a buffer used in place; true when the driver wants an interrupt.
    bool push(u16 id, u32 len, u16 descs)
    {
        u16 pos = next_used;
        ring[pos].id = id;
        ring[pos].len = len;
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        ring[pos].flags = used_wrap ? (kAvail | kUsed) : 0;
        u16 old = pos;
        bool old_wrap = used_wrap;
        for (u16 k = 0; k < descs; k++)
            step(&next_used, &used_wrap);
        if (driver->flags == VRING_PACKED_EVENT_FLAG_DISABLE)
            return false;
        if (driver->flags == VRING_PACKED_EVENT_FLAG_ENABLE)
            return true;
        // DESC: an event once the given position of the given lap is used.
        u16 want = driver->off_wrap & 0x7fff;
        bool want_wrap = driver->off_wrap >> 15;
        auto linear = [&](u16 p, bool w) { return long(p) + (w == old_wrap ? 0 : long(num)); };
        long from = linear(old, old_wrap), to = from + descs, at = linear(want, want_wrap);
        return at >= from && at < to;
    }
};

unsigned notifies;
bool count_notify(struct virtqueue *) { return notifies++, true; }
unsigned callbacks;
void count_callback(struct virtqueue *) { callbacks++; }
const struct virtio_config_ops no_ops = {};

struct PackedTest : ::testing::Test {
    struct virtio_device vdev = {};
    struct virtqueue *vq = nullptr;
    PackedDevice dev;
    char (*bufs)[64];

    void SetUp() override
    {
        fake_pages_init();
        notifies = callbacks = 0;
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
    void make(unsigned num, u64 features, bool callback = true)
    {
        vdev.features = features | (1ULL << VIRTIO_F_VERSION_1) | (1ULL << VIRTIO_F_RING_PACKED);
        vq = vring_create_virtqueue(0, num, 4096, &vdev, true, true, false, count_notify,
                                    callback ? count_callback : nullptr, "packed");
        ASSERT_NE(vq, nullptr);
        dev = PackedDevice{};
        dev.num = num;
        dev.ring = static_cast<struct vring_packed_desc *>(__va(virtqueue_get_desc_addr(vq)));
        dev.driver = static_cast<struct vring_packed_desc_event *>(__va(virtqueue_get_avail_addr(vq)));
        dev.device = static_cast<struct vring_packed_desc_event *>(__va(virtqueue_get_used_addr(vq)));
    }
    // A buffer of one device-readable and `in` device-writable entries.
    int add(void *token, unsigned in = 1, unsigned buf = 0)
    {
        static struct scatterlist out_sg[1], in_sg[8];
        sg_init_one(out_sg, bufs[buf % 56], 16);
        if (in)
            sg_init_table(in_sg, in);
        for (unsigned i = 0; i < in; i++)
            sg_set_buf(&in_sg[i], bufs[(buf + 1 + i) % 56], 32);
        struct scatterlist *sgs[] = {out_sg, in_sg};
        return virtqueue_add_sgs(vq, sgs, 1, in ? 1 : 0, token, GFP_KERNEL);
    }
    void *token(int n) { return reinterpret_cast<void *>(0x1000 + 0x10 * n); }
    // The driver's next position and wrap counter, as a notification carries them.
    u16 avail_position() { return static_cast<u16>(vring_notification_data(vq) >> 16); }
    // Adds and completes single-entry buffers until the driver stands at pos.
    void move_to(u16 pos)
    {
        Popped p;
        while ((avail_position() & 0x7fff) != pos) {
            ASSERT_EQ(add(token(99), 0), 0);
            ASSERT_TRUE(dev.pop(&p));
            dev.push(p.id, 0, p.descs);
            unsigned len;
            ASSERT_EQ(virtqueue_get_buf(vq, &len), token(99));
        }
    }
};

TEST_F(PackedTest, CreationLaysOutThreeAreasAndAcceptsAnyLength)
{
    make(3, 0, false);
    EXPECT_EQ(virtqueue_get_vring_size(vq), 3u);
    EXPECT_EQ(vq->num_free, 3u);
    // A queue without callback asks for no interrupts at all.
    EXPECT_EQ(dev.driver->flags, VRING_PACKED_EVENT_FLAG_DISABLE);
    EXPECT_EQ(avail_position(), 0x8000) << "position 0, wrap counter 1";
    for (unsigned i = 0; i < 3; i++)
        EXPECT_EQ(dev.ring[i].flags, 0) << i;
    EXPECT_EQ(vring_notification_data(vq) & 0xffff, 0u) << "queue index";
}

TEST_F(PackedTest, ChainAcrossTheRingEndCarriesBothLapsMarking)
{
    make(8, 0);
    move_to(7);
    ASSERT_EQ(add(token(1), 2), 0);
    // The head in the first lap, the rest in the second.
    EXPECT_EQ(dev.ring[7].flags, kAvail | VRING_DESC_F_NEXT);
    EXPECT_EQ(dev.ring[0].flags, kUsed | VRING_DESC_F_NEXT | VRING_DESC_F_WRITE);
    EXPECT_EQ(dev.ring[1].flags, kUsed | VRING_DESC_F_WRITE);
    EXPECT_EQ(dev.ring[0].id, dev.ring[7].id);
    EXPECT_EQ(avail_position(), 2) << "position 2, wrap counter 0";
    EXPECT_EQ(vq->num_free, 5u);

    Popped p;
    ASSERT_TRUE(dev.pop(&p));
    ASSERT_EQ(p.segs.size(), 3u);
    EXPECT_FALSE(p.segs[0].write);
    EXPECT_TRUE(p.segs[1].write && p.segs[2].write);
    EXPECT_EQ(p.segs[1].len, 32u);
    dev.push(p.id, 64, p.descs);
    unsigned len;
    EXPECT_EQ(virtqueue_get_buf(vq, &len), token(1));
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(vq->num_free, 8u);
    EXPECT_EQ(virtqueue_get_buf(vq, &len), nullptr);
}

TEST_F(PackedTest, ManyLapsOfMixedChainsWithAndWithoutIndirectTables)
{
    for (u64 features : {0ULL, kIndirect, kEventIdx, kIndirect | kEventIdx}) {
        SCOPED_TRACE(features);
        make(7, features);
        std::mt19937 rng(features + 1);
        std::deque<Popped> in_flight;
        int next_token = 1, done = 0;
        unsigned len;
        while (done < 400) {
            unsigned in = rng() % 4;
            int err = add(token(next_token), in, next_token);
            if (err == 0) {
                next_token++;
                Popped p;
                ASSERT_TRUE(dev.pop(&p));
                EXPECT_EQ(p.segs.size(), 1 + in);
                EXPECT_EQ(p.descs, (features & kIndirect) && in ? 1u : 1 + in);
                in_flight.push_back(p);
                continue;
            }
            ASSERT_EQ(err, -ENOSPC);
            ASSERT_FALSE(in_flight.empty());
            // Complete the oldest or the newest: the device's order rules.
            bool newest = rng() % 2;
            Popped p = newest ? in_flight.back() : in_flight.front();
            if (newest)
                in_flight.pop_back();
            else
                in_flight.pop_front();
            dev.push(p.id, 7, p.descs);
            void *got = virtqueue_get_buf(vq, &len);
            ASSERT_NE(got, nullptr);
            done++;
        }
        while (!in_flight.empty()) {
            dev.push(in_flight.front().id, 0, in_flight.front().descs);
            in_flight.pop_front();
            ASSERT_NE(virtqueue_get_buf(vq, &len), nullptr);
        }
        EXPECT_EQ(vq->num_free, 7u);
        EXPECT_TRUE(host_take_log().find("is not a head") == std::string::npos);
        vring_del_virtqueue(vq);
        vq = nullptr;
    }
}

TEST_F(PackedTest, OutOfOrderCompletionReturnsTokensInTheDevicesOrder)
{
    make(4, 0);
    ASSERT_EQ(add(token(1), 1), 0);
    ASSERT_EQ(add(token(2), 1), 0);
    Popped a, b;
    ASSERT_TRUE(dev.pop(&a));
    ASSERT_TRUE(dev.pop(&b));
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(add(token(3), 0), -ENOSPC) << "all four slots are out";
    dev.push(b.id, 0, b.descs);
    dev.push(a.id, 0, a.descs);
    unsigned len;
    EXPECT_EQ(virtqueue_get_buf(vq, &len), token(2));
    EXPECT_EQ(virtqueue_get_buf(vq, &len), token(1));
    // Both IDs are free again: four single buffers fit.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(add(token(10 + i), 0), 0);
}

TEST_F(PackedTest, IndirectBufferTakesOneSlotAndItsTableIsFreed)
{
    make(4, kIndirect);
    ASSERT_EQ(add(token(1), 3), 0);
    EXPECT_EQ(vq->num_free, 3u);
    EXPECT_EQ(dev.ring[0].flags, kAvail | VRING_DESC_F_INDIRECT);
    EXPECT_EQ(dev.ring[0].len, 4 * 16u);
    // A single entry never goes through a table.
    ASSERT_EQ(add(token(2), 0), 0);
    EXPECT_EQ(dev.ring[1].flags, kAvail);
    Popped p;
    ASSERT_TRUE(dev.pop(&p));
    EXPECT_EQ(p.segs.size(), 4u);
    dev.push(p.id, 0, p.descs);
    unsigned len;
    EXPECT_EQ(virtqueue_get_buf(vq, &len), token(1));
}

TEST_F(PackedTest, KickDecisionFollowsTheDeviceArea)
{
    struct Case {
        u16 flags;
        u16 off_wrap;
        bool notify;
    } cases[] = {
        {VRING_PACKED_EVENT_FLAG_ENABLE, 0, true},
        {VRING_PACKED_EVENT_FLAG_DISABLE, 0, false},
        // Three added from 6 to 1 across the wrap: position 7 of the first
        // lap counts as -1 and was passed.
        {VRING_PACKED_EVENT_FLAG_DESC, 0x8000 | 7, true},
        // Position 2 of the second lap is still ahead.
        {VRING_PACKED_EVENT_FLAG_DESC, 2, false},
        {VRING_PACKED_EVENT_FLAG_DESC, 0, true},
    };
    make(8, kEventIdx);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.off_wrap);
        move_to(6);
        virtqueue_kick_prepare(vq);  // forgets what move_to added
        ASSERT_EQ(add(token(1), 2), 0);
        ASSERT_EQ(avail_position() & 0x7fff, 1);
        dev.device->flags = c.flags;
        dev.device->off_wrap = c.off_wrap;
        EXPECT_EQ(virtqueue_kick_prepare(vq), c.notify);
        Popped p;
        ASSERT_TRUE(dev.pop(&p));
        dev.push(p.id, 0, p.descs);
        unsigned len;
        ASSERT_EQ(virtqueue_get_buf(vq, &len), token(1));
        dev.device->flags = VRING_PACKED_EVENT_FLAG_ENABLE;
    }
}

TEST_F(PackedTest, CallbackControlWritesTheDriverArea)
{
    make(8, kEventIdx);
    virtqueue_disable_cb(vq);
    EXPECT_EQ(dev.driver->flags, VRING_PACKED_EVENT_FLAG_DISABLE);

    unsigned at = virtqueue_enable_cb_prepare(vq);
    EXPECT_EQ(at, 0x8000u);
    EXPECT_EQ(dev.driver->flags, VRING_PACKED_EVENT_FLAG_DESC);
    EXPECT_EQ(dev.driver->off_wrap, 0x8000);
    EXPECT_FALSE(virtqueue_poll(vq, at));
    ASSERT_EQ(add(token(1), 0), 0);
    Popped p;
    ASSERT_TRUE(dev.pop(&p));
    EXPECT_TRUE(dev.push(p.id, 0, p.descs)) << "the device sees the wished position reached";
    EXPECT_TRUE(virtqueue_poll(vq, at));
    EXPECT_EQ(vring_interrupt(0, vq), IRQ_HANDLED);
    EXPECT_EQ(callbacks, 1u);
    unsigned len;
    ASSERT_EQ(virtqueue_get_buf(vq, &len), token(1));
    EXPECT_EQ(dev.driver->off_wrap, 0x8001) << "re-armed at the next position";
    EXPECT_EQ(vring_interrupt(0, vq), IRQ_NONE);

    // Delayed: three quarters of the eight outstanding, past the ring end.
    move_to(5);
    virtqueue_disable_cb(vq);
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(add(token(10 + i), 0), 0);
    EXPECT_TRUE(virtqueue_enable_cb_delayed(vq));
    EXPECT_EQ(dev.driver->off_wrap, 3) << "position 5 + 6 wraps to 3 of the next lap";
    for (int i = 0; i < 8; i++) {
        ASSERT_TRUE(dev.pop(&p));
        dev.push(p.id, 0, p.descs);
    }
    EXPECT_FALSE(virtqueue_enable_cb_delayed(vq)) << "work is already there";
    while (virtqueue_get_buf(vq, &len))
        ;
}

TEST_F(PackedTest, BadUsedIdsBreakTheQueue)
{
    for (u16 bad : {u16(8), u16(5)}) {
        make(8, 0);
        ASSERT_EQ(add(token(1), 0), 0);
        Popped p;
        ASSERT_TRUE(dev.pop(&p));
        dev.push(bad, 0, 1);
        unsigned len;
        EXPECT_EQ(virtqueue_get_buf(vq, &len), nullptr);
        std::string log = host_take_log();
        EXPECT_NE(log.find(bad == 8 ? "packed:id 8 out of range" : "packed:id 5 is not a head!"), std::string::npos)
            << log;
        EXPECT_TRUE(virtqueue_is_broken(vq));
        EXPECT_EQ(add(token(2), 0), -EIO);
        EXPECT_EQ(virtqueue_detach_unused_buf(vq), token(1));
        vring_del_virtqueue(vq);
        vq = nullptr;
    }
}

TEST_F(PackedTest, DetachUnusedGivesBackEveryToken)
{
    make(6, kIndirect);
    ASSERT_EQ(add(token(1), 2), 0);
    ASSERT_EQ(add(token(2), 0), 0);
    std::vector<void *> got;
    while (void *t = virtqueue_detach_unused_buf(vq))
        got.push_back(t);
    EXPECT_EQ(got, (std::vector<void *>{token(1), token(2)}));
    EXPECT_EQ(vq->num_free, 6u);
}

}  // namespace
