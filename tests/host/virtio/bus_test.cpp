// The virtio bus with a model transport: matching, the status sequence and
// feature negotiation, refusal by the device, configuration changes held
// back until the driver is ready, and the sysfs attributes.
#include "../base/base_env.h"
#include <norix/virtio_config.h>
#include <norix/kernfs.h>
#include <norix/sysfs.h>
#include <uapi/norix/virtio_ring.h>
#include <initializer_list>

int virtio_init(void);

namespace {

// A transport over plain memory: a status byte and 64 feature bits; it can
// refuse FEATURES_OK.
struct ModelTransport {
    struct virtio_device vdev;
    u8 status;
    u64 device_features;
    u64 written_features;
    bool refuse_features;
    std::string trail;  // the status values written, in order
};

ModelTransport *mt(struct virtio_device *vdev) { return container_of(vdev, ModelTransport, vdev); }

u8 m_get_status(struct virtio_device *vdev) { return mt(vdev)->status; }
void m_set_status(struct virtio_device *vdev, u8 status)
{
    if (mt(vdev)->refuse_features)
        status &= ~VIRTIO_CONFIG_S_FEATURES_OK;
    mt(vdev)->status = status;
    mt(vdev)->trail += std::to_string(status) + " ";
}
void m_reset(struct virtio_device *vdev)
{
    mt(vdev)->status = 0;
    mt(vdev)->trail += "0 ";
}
u64 m_get_features(struct virtio_device *vdev) { return mt(vdev)->device_features; }
int m_finalize_features(struct virtio_device *vdev)
{
    mt(vdev)->written_features = vdev->features;
    return 0;
}
void m_get(struct virtio_device *, unsigned, void *buf, unsigned len) { memset(buf, 0, len); }

const struct virtio_config_ops model_ops = {
    .get = m_get,
    .get_status = m_get_status,
    .set_status = m_set_status,
    .reset = m_reset,
    .get_features = m_get_features,
    .finalize_features = m_finalize_features,
};

void release_model(struct device *dev) { delete mt(dev_to_virtio(dev)); }

ModelTransport *new_model(u32 device, u64 features)
{
    auto *m = new ModelTransport{};
    m->vdev.config = &model_ops;
    m->vdev.id = {device, 0x554d4551};
    m->vdev.dev.release = release_model;
    m->device_features = features;
    return m;
}

std::string events;
int probe_calls;

int drv_probe(struct virtio_device *vdev)
{
    probe_calls++;
    // A change raised while the driver sets up is held back.
    virtio_config_changed(vdev);
    events += "probe ";
    return 0;
}
void drv_scan(struct virtio_device *) { events += "scan "; }
void drv_changed(struct virtio_device *) { events += "changed "; }
void drv_remove(struct virtio_device *vdev) { virtio_reset_device(vdev); }

const unsigned int blk_like_features[] = {2, 4, 9};
const struct virtio_device_id model_ids[] = {{2, VIRTIO_DEV_ANY_ID}, {0, 0}};
const struct virtio_device_id any_ids[] = {{VIRTIO_DEV_ANY_ID, VIRTIO_DEV_ANY_ID}, {0, 0}};

struct virtio_driver model_driver = {
    .driver = {.name = "model_blk"},
    .id_table = model_ids,
    .feature_table = blk_like_features,
    .feature_table_size = 3,
    .probe = drv_probe,
    .scan = drv_scan,
    .remove = drv_remove,
    .config_changed = drv_changed,
};

std::string read_attr(struct device *dev, const char *name)
{
    struct kernfs_node *kn = kernfs_find_and_get(dev->kobj.sd, name);
    if (!kn)
        return "<none>";
    auto *attr = container_of(static_cast<struct attribute *>(kn->priv), struct device_attribute, attr);
    // sysfs_emit wants the page the file read hands it.
    char *page = static_cast<char *>(aligned_alloc(PAGE_SIZE, PAGE_SIZE));
    ssize_t n = attr->show(dev, attr, page);
    std::string out = n < 0 ? "<error>" : std::string(page, n);
    free(page);
    kernfs_put(kn);
    return out;
}

class VirtioBusTest : public BaseTest {
protected:
    void SetUp() override
    {
        BaseTest::SetUp();
        static bool up = (virtio_init() == 0 && register_virtio_driver(&model_driver) == 0);
        ASSERT_TRUE(up);
        events.clear();
        probe_calls = 0;
    }
};

constexpr u64 bit(unsigned n) { return 1ULL << n; }

std::string feature_string(std::initializer_list<unsigned> bits)
{
    std::string s(64, '0');
    for (unsigned b : bits)
        s[b] = '1';
    return s + "\n";
}

TEST_F(VirtioBusTest, ModernDeviceNegotiatesAndReachesDriverOk)
{
    // The device offers more than the driver knows: the driver's bits and
    // the whole transport range reach the transport, nothing else.
    u64 offered = bit(2) | bit(4) | bit(5) | bit(9) | bit(VIRTIO_RING_F_INDIRECT_DESC) |
                  bit(VIRTIO_RING_F_EVENT_IDX) | bit(VIRTIO_F_VERSION_1) | bit(VIRTIO_F_RING_PACKED) |
                  bit(VIRTIO_F_NOTIFY_ON_EMPTY) | bit(40);
    ModelTransport *m = new_model(2, offered);
    ASSERT_EQ(register_virtio_device(&m->vdev), 0);
    EXPECT_EQ(dev_name(&m->vdev.dev), std::string("virtio0"));
    EXPECT_EQ(m->trail, "0 1 3 11 15 ");
    u64 want = bit(2) | bit(4) | bit(9) | bit(28) | bit(29) | bit(32) | bit(34) | bit(40);
    EXPECT_EQ(m->written_features, want);
    EXPECT_EQ(events, "probe scan changed ");
    std::string features = read_attr(&m->vdev.dev, "features");
    EXPECT_EQ(features, feature_string({2, 4, 9, 28, 29, 32, 34, 40}));
    EXPECT_EQ(features.size(), 65u);
    EXPECT_EQ(read_attr(&m->vdev.dev, "status"), "0x0000000f\n");
    EXPECT_EQ(read_attr(&m->vdev.dev, "device"), "0x0002\n");
    EXPECT_EQ(read_attr(&m->vdev.dev, "modalias"), "virtio:d00000002v554D4551\n");

    // A later change goes straight to the driver.
    virtio_config_changed(&m->vdev);
    EXPECT_EQ(events, "probe scan changed changed ");
    unregister_virtio_device(&m->vdev);
}

TEST_F(VirtioBusTest, LegacyDeviceHasNoFeaturesOkStep)
{
    ModelTransport *m = new_model(2, bit(2) | bit(VIRTIO_RING_F_EVENT_IDX));
    ASSERT_EQ(register_virtio_device(&m->vdev), 0);
    EXPECT_EQ(m->trail, "0 1 3 7 ");
    EXPECT_EQ(read_attr(&m->vdev.dev, "status"), "0x00000007\n");
    unregister_virtio_device(&m->vdev);
}

TEST_F(VirtioBusTest, RefusedFeaturesFailTheProbe)
{
    ModelTransport *m = new_model(2, bit(VIRTIO_F_VERSION_1));
    m->refuse_features = true;
    ASSERT_EQ(register_virtio_device(&m->vdev), 0);
    EXPECT_EQ(probe_calls, 0);
    EXPECT_TRUE(m->status & VIRTIO_CONFIG_S_FAILED);
    EXPECT_EQ(m->vdev.dev.driver, nullptr);
    unregister_virtio_device(&m->vdev);
}

TEST_F(VirtioBusTest, MatchingByDeviceAndVendor)
{
    // A device of another type stays unbound; a driver for any device
    // takes it.
    ModelTransport *m = new_model(1, 0);
    ASSERT_EQ(register_virtio_device(&m->vdev), 0);
    EXPECT_EQ(m->vdev.dev.driver, nullptr);
    EXPECT_EQ(m->status, VIRTIO_CONFIG_S_ACKNOWLEDGE);
    struct virtio_driver any = {.driver = {.name = "any"}, .id_table = any_ids, .probe = drv_probe,
                                .remove = drv_remove};
    ASSERT_EQ(register_virtio_driver(&any), 0);
    EXPECT_EQ(m->vdev.dev.driver, &any.driver);
    unregister_virtio_driver(&any);
    // Removal resets the device and acknowledges it again.
    EXPECT_EQ(m->status, VIRTIO_CONFIG_S_ACKNOWLEDGE);
    unregister_virtio_device(&m->vdev);
}

} // namespace
