#pragma once
// Transport operations of a virtio device, feature tests and typed
// configuration-space access.
#include <norix/virtio.h>
#include <norix/bug.h>
#include <norix/interrupt.h>
#include <norix/errno.h>
#include <uapi/norix/virtio_config.h>

struct virtio_shm_region {
    u64 addr;
    u64 len;
};

typedef void vq_callback_t(struct virtqueue *);

struct virtio_config_ops {
    void (*get)(struct virtio_device *vdev, unsigned offset, void *buf, unsigned len);
    void (*set)(struct virtio_device *vdev, unsigned offset, const void *buf, unsigned len);
    u32 (*generation)(struct virtio_device *vdev);
    u8 (*get_status)(struct virtio_device *vdev);
    void (*set_status)(struct virtio_device *vdev, u8 status);
    void (*reset)(struct virtio_device *vdev);
    int (*find_vqs)(struct virtio_device *vdev, unsigned nvqs, struct virtqueue *vqs[], vq_callback_t *callbacks[],
                    const char *const names[], const bool *ctx, struct irq_affinity *desc);
    void (*del_vqs)(struct virtio_device *vdev);
    void (*synchronize_cbs)(struct virtio_device *vdev);
    u64 (*get_features)(struct virtio_device *vdev);
    int (*finalize_features)(struct virtio_device *vdev);
    const char *(*bus_name)(struct virtio_device *vdev);
    int (*set_vq_affinity)(struct virtqueue *vq, const struct cpumask *cpu_mask);
    const struct cpumask *(*get_vq_affinity)(struct virtio_device *vdev, int index);
    bool (*get_shm_region)(struct virtio_device *vdev, struct virtio_shm_region *region, u8 id);
    int (*disable_vq_and_reset)(struct virtqueue *vq);
    int (*enable_vq_after_reset)(struct virtqueue *vq);
};

static inline bool __virtio_test_bit(const struct virtio_device *vdev, unsigned int fbit)
{
    BUG_ON(fbit >= 64);
    return vdev->features & (1ULL << fbit);
}
static inline void __virtio_set_bit(struct virtio_device *vdev, unsigned int fbit)
{
    BUG_ON(fbit >= 64);
    vdev->features |= 1ULL << fbit;
}
static inline void __virtio_clear_bit(struct virtio_device *vdev, unsigned int fbit)
{
    BUG_ON(fbit >= 64);
    vdev->features &= ~(1ULL << fbit);
}

// Device features below the transport range must have been offered by
// the driver.
static inline bool virtio_has_feature(const struct virtio_device *vdev, unsigned int fbit)
{
    if (fbit < VIRTIO_TRANSPORT_F_START)
        virtio_check_driver_offered_feature(vdev, fbit);
    return __virtio_test_bit(vdev, fbit);
}

static inline bool virtio_has_dma_quirk(const struct virtio_device *vdev)
{
    return !virtio_has_feature(vdev, VIRTIO_F_ACCESS_PLATFORM);
}

static inline bool virtio_is_little_endian(struct virtio_device *vdev) { return true; }

static inline void virtio_device_ready(struct virtio_device *dev)
{
    unsigned status = dev->config->get_status(dev);
    WARN_ON(status & VIRTIO_CONFIG_S_DRIVER_OK);
    dev->config->set_status(dev, status | VIRTIO_CONFIG_S_DRIVER_OK);
}

static inline const char *virtio_bus_name(struct virtio_device *vdev)
{
    return vdev->config->bus_name ? vdev->config->bus_name(vdev) : "virtio";
}

static inline int virtio_find_vqs(struct virtio_device *vdev, unsigned nvqs, struct virtqueue *vqs[],
                                  vq_callback_t *callbacks[], const char *const names[], struct irq_affinity *desc)
{
    return vdev->config->find_vqs(vdev, nvqs, vqs, callbacks, names, nullptr, desc);
}

// A consistent read of a multi-word field: retried until the generation
// does not change around it (the legacy transport has none, so a 64-bit
// field is reread until two reads agree).
static inline void __virtio_cread_many(struct virtio_device *vdev, unsigned int offset, void *buf, size_t count,
                                       size_t bytes)
{
    u32 old, gen = vdev->config->generation ? vdev->config->generation(vdev) : 0;
    do {
        old = gen;
        for (size_t i = 0; i < count; i++)
            vdev->config->get(vdev, offset + bytes * i, static_cast<char *>(buf) + i * bytes, bytes);
        gen = vdev->config->generation ? vdev->config->generation(vdev) : 0;
    } while (gen != old);
}

static inline u8 virtio_cread8(struct virtio_device *vdev, unsigned int offset)
{
    u8 ret;
    vdev->config->get(vdev, offset, &ret, sizeof(ret));
    return ret;
}
static inline u16 virtio_cread16(struct virtio_device *vdev, unsigned int offset)
{
    u16 ret;
    vdev->config->get(vdev, offset, &ret, sizeof(ret));
    return ret;
}
static inline u32 virtio_cread32(struct virtio_device *vdev, unsigned int offset)
{
    u32 ret;
    vdev->config->get(vdev, offset, &ret, sizeof(ret));
    return ret;
}
static inline u64 virtio_cread64(struct virtio_device *vdev, unsigned int offset)
{
    u64 ret, again;
    __virtio_cread_many(vdev, offset, &ret, 1, sizeof(ret));
    // Without a generation counter the two halves may straddle an update.
    if (!vdev->config->generation || vdev->config->generation(vdev) == 0) {
        for (;;) {
            __virtio_cread_many(vdev, offset, &again, 1, sizeof(again));
            if (again == ret)
                break;
            ret = again;
        }
    }
    return ret;
}
static inline void virtio_cwrite8(struct virtio_device *vdev, unsigned int offset, u8 val)
{
    vdev->config->set(vdev, offset, &val, sizeof(val));
}

// Reads a field of a configuration structure when the feature was negotiated.
#define virtio_cread_feature(vdev, fbit, structname, member, ptr)                              \
    ({                                                                                        \
        int _r = 0;                                                                           \
        if (!virtio_has_feature(vdev, fbit))                                                  \
            _r = -ENOENT;                                                                     \
        else                                                                                  \
            virtio_cread_field(vdev, structname, member, ptr);                                \
        _r;                                                                                   \
    })

#define virtio_cread_field(vdev, structname, member, ptr)                                      \
    do {                                                                                      \
        static_assert(sizeof(*(ptr)) == sizeof(((structname *)0)->member));                   \
        unsigned _off = offsetof(structname, member);                                         \
        switch (sizeof(*(ptr))) {                                                             \
        case 1: *(ptr) = virtio_cread8(vdev, _off); break;                                    \
        case 2: *(ptr) = virtio_cread16(vdev, _off); break;                                   \
        case 4: *(ptr) = virtio_cread32(vdev, _off); break;                                   \
        case 8: *(ptr) = virtio_cread64(vdev, _off); break;                                   \
        default: BUG();                                                                       \
        }                                                                                     \
    } while (0)
#define virtio_cread(vdev, structname, member, ptr) virtio_cread_field(vdev, structname, member, ptr)

// Queue creation for transports (drivers/virtio/virtio_ring.cpp).
struct virtqueue *vring_create_virtqueue(unsigned int index, unsigned int num, unsigned int vring_align,
                                         struct virtio_device *vdev, bool weak_barriers, bool may_reduce_num,
                                         bool ctx, bool (*notify)(struct virtqueue *vq),
                                         void (*callback)(struct virtqueue *vq), const char *name);
struct virtqueue *vring_create_virtqueue_dma(unsigned int index, unsigned int num, unsigned int vring_align,
                                             struct virtio_device *vdev, bool weak_barriers, bool may_reduce_num,
                                             bool ctx, bool (*notify)(struct virtqueue *vq),
                                             void (*callback)(struct virtqueue *vq), const char *name,
                                             struct device *dma_dev);
struct virtqueue *vring_new_virtqueue(unsigned int index, unsigned int num, unsigned int vring_align,
                                      struct virtio_device *vdev, bool weak_barriers, bool ctx, void *pages,
                                      bool (*notify)(struct virtqueue *vq), void (*callback)(struct virtqueue *vq),
                                      const char *name);
void vring_del_virtqueue(struct virtqueue *vq);
void vring_transport_features(struct virtio_device *vdev);
irqreturn_t vring_interrupt(int irq, void *_vq);
u32 vring_notification_data(struct virtqueue *_vq);
void __virtqueue_break(struct virtqueue *_vq);
void __virtqueue_unbreak(struct virtqueue *_vq);
