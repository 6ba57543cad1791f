// What the virtio network driver accepts of a device: the features that
// need a control queue, the MTU and standby checks, and the sizes it takes
// from the configuration space, against a device model whose offered
// features and configuration a test sets.
#include "../../../drivers/net/virtio_net.h"
#include <host/layer.h>

#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

static std::string last_message;
static void record(const char *fmt, va_list ap)
{
    char buf[256];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    last_message = buf;
}
void _dev_err(const struct device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record(fmt, ap);
    va_end(ap);
}
void _dev_warn(const struct device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record(fmt, ap);
    va_end(ap);
}

namespace {
struct FakeDevice {
    struct virtio_device vdev = {};
    struct virtio_net_config config = {};
    struct virtio_config_ops ops = {};
};

void config_get(struct virtio_device *vdev, unsigned offset, void *buf, unsigned len)
{
    auto *f = container_of(vdev, FakeDevice, vdev);
    memcpy(buf, (u8 *)&f->config + offset, len);
}

struct Device : FakeDevice {
    explicit Device(std::initializer_list<unsigned int> bits)
    {
        ops.get = config_get;
        vdev.config = &ops;
        for (unsigned int b : bits)
            vdev.features |= 1ULL << b;
    }
    bool has(unsigned int bit) const { return vdev.features & (1ULL << bit); }
};
} // namespace

// Every feature bit below the transport range is in the driver's table.
void virtio_check_driver_offered_feature(const struct virtio_device *vdev, unsigned int fbit) {}

TEST(VirtioNetFeatures, ControlQueueFeaturesWithoutTheQueueAreRefused)
{
    const unsigned int needs_cvq[] = {VIRTIO_NET_F_CTRL_RX,      VIRTIO_NET_F_CTRL_VLAN, VIRTIO_NET_F_GUEST_ANNOUNCE,
                                      VIRTIO_NET_F_MQ,           VIRTIO_NET_F_CTRL_MAC_ADDR, VIRTIO_NET_F_RSS,
                                      VIRTIO_NET_F_HASH_REPORT,  VIRTIO_NET_F_NOTF_COAL,  VIRTIO_NET_F_VQ_NOTF_COAL};
    for (unsigned int bit : needs_cvq) {
        Device alone({VIRTIO_NET_F_MAC, bit});
        EXPECT_EQ(virtnet_validate(&alone.vdev), -EINVAL) << "feature " << bit;
        EXPECT_NE(last_message.find(" but not VIRTIO_NET_F_CTRL_VQ"), std::string::npos) << last_message;
        Device with_queue({VIRTIO_NET_F_MAC, VIRTIO_NET_F_CTRL_VQ, bit});
        EXPECT_EQ(virtnet_validate(&with_queue.vdev), 0) << "feature " << bit;
    }
    // The first offending feature in the table's order is named.
    Device two({VIRTIO_NET_F_MQ, VIRTIO_NET_F_CTRL_RX});
    EXPECT_EQ(virtnet_validate(&two.vdev), -EINVAL);
    EXPECT_EQ(last_message, "device advertises feature VIRTIO_NET_F_CTRL_RX but not VIRTIO_NET_F_CTRL_VQ");
    // Features that need no control queue pass without it.
    Device plain({VIRTIO_NET_F_MAC, VIRTIO_NET_F_STATUS, VIRTIO_NET_F_MRG_RXBUF, VIRTIO_NET_F_CSUM});
    EXPECT_EQ(virtnet_validate(&plain.vdev), 0);
    // A transport without configuration access is refused outright.
    Device blind({VIRTIO_NET_F_MAC});
    blind.ops.get = nullptr;
    EXPECT_EQ(virtnet_validate(&blind.vdev), -EINVAL);
    EXPECT_EQ(last_message, "virtnet_validate failure: config access disabled\n");
}

TEST(VirtioNetFeatures, ValidationClearsAnUnusableMtuAndStandbyWithoutMac)
{
    struct {
        u16 mtu;
        bool kept;
    } cases[] = {{67, false}, {68, true}, {9000, true}};
    for (auto c : cases) {
        Device d({VIRTIO_NET_F_MAC, VIRTIO_NET_F_MTU});
        d.config.mtu = c.mtu;
        EXPECT_EQ(virtnet_validate(&d.vdev), 0);
        EXPECT_EQ(d.has(VIRTIO_NET_F_MTU), c.kept) << "mtu " << c.mtu;
    }
    Device standby({VIRTIO_NET_F_STANDBY});
    EXPECT_EQ(virtnet_validate(&standby.vdev), 0);
    EXPECT_FALSE(standby.has(VIRTIO_NET_F_STANDBY));
    Device standby_mac({VIRTIO_NET_F_STANDBY, VIRTIO_NET_F_MAC});
    EXPECT_EQ(virtnet_validate(&standby_mac.vdev), 0);
    EXPECT_TRUE(standby_mac.has(VIRTIO_NET_F_STANDBY));
}

TEST(VirtioNetFeatures, QueuePairsTakenOnlyWithinBoundsAndWithControlQueue)
{
    struct {
        u16 reported;
        bool mq, cvq;
        u16 expect;
    } cases[] = {
        {4, true, true, 4},       {0, true, true, 1},      {0x8000, true, true, 0x8000},
        {0x8001, true, true, 1},  {0xFFFF, true, true, 1}, {4, false, true, 1},
        {4, true, false, 1},
    };
    for (auto c : cases) {
        Device d({});
        if (c.mq)
            d.vdev.features |= 1ULL << VIRTIO_NET_F_MQ;
        if (c.cvq)
            d.vdev.features |= 1ULL << VIRTIO_NET_F_CTRL_VQ;
        d.config.max_virtqueue_pairs = c.reported;
        EXPECT_EQ(virtnet_max_queue_pairs(&d.vdev), c.expect) << "reported " << c.reported;
    }
}

TEST(VirtioNetFeatures, HeaderLengthFollowsTheNegotiatedLayout)
{
    Device legacy({}), mergeable({VIRTIO_NET_F_MRG_RXBUF}), modern({VIRTIO_F_VERSION_1}),
        hashed({VIRTIO_F_VERSION_1, VIRTIO_NET_F_HASH_REPORT});
    EXPECT_EQ(virtnet_hdr_len(&legacy.vdev), 10);
    EXPECT_EQ(virtnet_hdr_len(&mergeable.vdev), 12);
    EXPECT_EQ(virtnet_hdr_len(&modern.vdev), 12);
    EXPECT_EQ(virtnet_hdr_len(&hashed.vdev), 20);
}

// The control buffer holds 128 table entries and a 40-byte key: larger
// device limits are clamped, a table size that is no power of two is
// rounded down so that the mask describes it, and the extension hash
// types are never used.
TEST(VirtioNetFeatures, ReceiveHashLimitsAreClampedToTheControlBuffer)
{
    struct {
        u8 key;
        u16 table;
        u8 expect_key;
        u16 expect_table;
    } cases[] = {{40, 128, 40, 128}, {52, 256, 40, 128}, {255, 0xFFFF, 40, 128}, {16, 100, 16, 64}, {40, 0, 40, 0}};
    for (auto c : cases) {
        Device d({VIRTIO_NET_F_CTRL_VQ, VIRTIO_NET_F_RSS});
        d.config.rss_max_key_size = c.key;
        d.config.rss_max_indirection_table_length = c.table;
        d.config.supported_hash_types = 0x1FF;
        struct virtnet_info vi = {};
        vi.vdev = &d.vdev;
        vi.has_rss = true;
        virtnet_read_rss_limits(&vi);
        EXPECT_EQ(vi.rss_key_size, c.expect_key);
        EXPECT_EQ(vi.rss_indir_table_size, c.expect_table);
        EXPECT_EQ(vi.rss_hash_types_supported, 0x3Fu);
    }
}
