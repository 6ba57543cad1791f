#pragma once
// The queue object shared by the split-ring and packed-ring code, and the
// helpers both layouts use (barriers, ring memory, buffer mapping).
#include <norix/virtio_config.h>
#include <norix/printk.h>
#include <uapi/norix/virtio_ring.h>
#include <asm/barrier.h>

struct vring_desc_state_split {
    void *data;                      // the token; non-NULL marks a buffer head
    struct vring_desc *indir_desc;   // the indirect table, or the context pointer
};

struct vring_desc_state_packed {
    void *data;                             // the token; non-NULL while the buffer is out
    struct vring_packed_desc *indir_desc;   // the indirect table, or the context pointer
    u16 num;                                // descriptors taken
    u16 last;                               // ID-list index of the buffer's last descriptor
};

// One per descriptor: the ID free list, and with the DMA API what to unmap.
struct vring_desc_extra {
    dma_addr_t addr;
    u32 len;
    u16 flags;
    u16 next;
};

struct vring_virtqueue_split {
    struct vring vring;
    u16 avail_flags_shadow;
    u16 avail_idx_shadow;
    struct vring_desc_state_split *desc_state;
    struct vring_desc_extra *desc_extra;
    dma_addr_t queue_dma_addr;
    size_t queue_size_in_bytes;
    u32 vring_align;
    bool may_reduce_num;
};

struct vring_virtqueue_packed {
    struct {
        unsigned int num;
        struct vring_packed_desc *desc;
        struct vring_packed_desc_event *driver;
        struct vring_packed_desc_event *device;
    } vring;
    bool avail_wrap_counter;
    u16 avail_used_flags;    // the AVAIL/USED pair marking a descriptor available this lap
    u16 next_avail_idx;
    u16 event_flags_shadow;  // last value written to the driver area's flags
    struct vring_desc_state_packed *desc_state;
    struct vring_desc_extra *desc_extra;
    dma_addr_t ring_dma_addr;
    dma_addr_t driver_event_dma_addr;
    dma_addr_t device_event_dma_addr;
    size_t ring_size_in_bytes;
    size_t event_size_in_bytes;
};

struct vring_virtqueue {
    struct virtqueue vq;
    bool packed_ring;
    bool use_dma_api;
    bool weak_barriers;
    bool broken;
    bool indirect;
    bool event;
    bool premapped;
    bool do_unmap;
    unsigned int free_head;
    unsigned int num_added;
    // Split: the next used index. Packed: the next used position in bits
    // 0-14 and the driver's used wrap counter in bit 15.
    u16 last_used_idx;
    bool event_triggered;
    struct vring_virtqueue_split split;
    struct vring_virtqueue_packed packed;
    bool (*notify)(struct virtqueue *vq);
    bool we_own_ring;
    struct device *dma_dev;
};

#define to_vvq(_vq) container_of(_vq, struct vring_virtqueue, vq)

#define BAD_RING(_vq, fmt, ...)                                                  \
    do {                                                                         \
        dev_err(&(_vq)->vq.vdev->dev, "%s:" fmt, (_vq)->vq.name, ##__VA_ARGS__); \
        (_vq)->broken = true;                                                    \
    } while (0)

// Barriers: processor scope when the transport allows it, else ordered
// against the device too.
static inline void virtio_mb(bool weak)
{
    if (weak)
        smp_mb();
    else
        mb();
}
static inline void virtio_rmb(bool weak)
{
    if (weak)
        smp_rmb();
    else
        dma_rmb();
}
static inline void virtio_wmb(bool weak)
{
    if (weak)
        smp_wmb();
    else
        dma_wmb();
}

static inline struct device *vring_dma_dev(const struct vring_virtqueue *vq) { return vq->dma_dev; }

static inline unsigned int vring_num(const struct vring_virtqueue *vq)
{
    return vq->packed_ring ? vq->packed.vring.num : vq->split.vring.num;
}

// virtio_ring.cpp: what the packed layout shares with the split one.
bool vring_use_dma_api(const struct virtio_device *vdev);
void *vring_alloc_queue(struct virtio_device *vdev, size_t size, dma_addr_t *dma_handle, gfp_t flag,
                        struct device *dma_dev);
void vring_free_queue(struct virtio_device *vdev, size_t size, void *queue, dma_addr_t dma_handle,
                      struct device *dma_dev);
int vring_map_one_sg(const struct vring_virtqueue *vq, struct scatterlist *sg, enum dma_data_direction direction,
                     dma_addr_t *addr);
dma_addr_t vring_map_single(const struct vring_virtqueue *vq, void *cpu_addr, size_t size,
                            enum dma_data_direction direction);
int vring_mapping_error(const struct vring_virtqueue *vq, dma_addr_t addr);
void virtqueue_init(struct vring_virtqueue *vq, u32 num);
void vring_virtqueue_init_common(struct vring_virtqueue *vq, unsigned int index, struct virtio_device *vdev,
                                 bool weak_barriers, bool context, bool (*notify)(struct virtqueue *),
                                 void (*callback)(struct virtqueue *), const char *name, struct device *dma_dev);

// virtio_ring_packed.cpp.
struct virtqueue *vring_create_virtqueue_packed(unsigned int index, unsigned int num, struct virtio_device *vdev,
                                                bool weak_barriers, bool context, bool (*notify)(struct virtqueue *),
                                                void (*callback)(struct virtqueue *), const char *name,
                                                struct device *dma_dev);
int virtqueue_add_packed(struct vring_virtqueue *vq, struct scatterlist *sgs[], unsigned int total_sg,
                         unsigned int out_sgs, unsigned int in_sgs, void *data, void *ctx, gfp_t gfp);
bool virtqueue_kick_prepare_packed(struct vring_virtqueue *vq);
bool more_used_packed(const struct vring_virtqueue *vq);
void *virtqueue_get_buf_ctx_packed(struct vring_virtqueue *vq, unsigned int *len, void **ctx);
void virtqueue_disable_cb_packed(struct vring_virtqueue *vq);
unsigned int virtqueue_enable_cb_prepare_packed(struct vring_virtqueue *vq);
bool virtqueue_poll_packed(const struct vring_virtqueue *vq, u16 off_wrap);
bool virtqueue_enable_cb_delayed_packed(struct vring_virtqueue *vq);
void *virtqueue_detach_unused_buf_packed(struct vring_virtqueue *vq);
void virtqueue_reinit_packed(struct vring_virtqueue *vq);
int virtqueue_resize_packed(struct vring_virtqueue *vq, u32 num);
void vring_free_packed(struct vring_virtqueue_packed *vring_packed, struct virtio_device *vdev,
                       struct device *dma_dev);
