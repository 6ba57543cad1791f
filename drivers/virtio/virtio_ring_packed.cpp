// Virtqueues in the packed layout: one descriptor ring that the driver
// fills and the device marks used in place, the two sides told apart by
// wrap counters; buffer IDs recycle through a free list independent of ring
// positions, so the device may complete out of order.
#include "virtio_ring_internal.h"
#include <norix/slab.h>
#include <norix/gfp.h>
#include <norix/string.h>
#include <norix/vmalloc.h>

static constexpr u16 kAvailBit = 1u << VRING_PACKED_DESC_F_AVAIL;
static constexpr u16 kUsedBit = 1u << VRING_PACKED_DESC_F_USED;
static constexpr u16 kWrapBit = 1u << VRING_PACKED_EVENT_F_WRAP_CTR;

static bool packed_used_wrap_counter(u16 last_used_idx) { return last_used_idx & kWrapBit; }
static u16 packed_last_used(u16 last_used_idx) { return last_used_idx & static_cast<u16>(~kWrapBit); }

static enum dma_data_direction packed_dir(u16 flags)
{
    return (flags & VRING_DESC_F_WRITE) ? DMA_FROM_DEVICE : DMA_TO_DEVICE;
}

// An indirect table is always ours to unmap; data entries only when the
// ring mapped them (not in premapped mode).
static void vring_unmap_extra_packed(const struct vring_virtqueue *vq, const struct vring_desc_extra *extra)
{
    if (extra->flags & VRING_DESC_F_INDIRECT) {
        if (vq->use_dma_api)
            dma_unmap_single(vring_dma_dev(vq), extra->addr, extra->len, packed_dir(extra->flags));
    } else if (vq->do_unmap) {
        dma_unmap_page(vring_dma_dev(vq), extra->addr, extra->len, packed_dir(extra->flags));
    }
}

static void vring_unmap_desc_packed(const struct vring_virtqueue *vq, const struct vring_packed_desc *desc)
{
    if (!vq->do_unmap)
        return;
    dma_unmap_page(vring_dma_dev(vq), static_cast<dma_addr_t>(le64_to_cpu(desc->addr)), le32_to_cpu(desc->len),
                   packed_dir(le16_to_cpu(desc->flags)));
}

// Moves a ring position one step, toggling the lap's marking at the end.
static u16 packed_advance(struct vring_virtqueue *vq, unsigned int i)
{
    if (++i >= vq->packed.vring.num) {
        i = 0;
        vq->packed.avail_used_flags ^= kAvailBit | kUsedBit;
    }
    return static_cast<u16>(i);
}

static int virtqueue_add_indirect_packed(struct vring_virtqueue *vq, struct scatterlist *sgs[], unsigned int total_sg,
                                         unsigned int out_sgs, unsigned int in_sgs, void *data, gfp_t gfp)
{
    // The table is mapped for the device: no high memory.
    auto *desc = static_cast<struct vring_packed_desc *>(
        kmalloc_array(total_sg, sizeof(struct vring_packed_desc), gfp & ~__GFP_HIGHMEM));
    if (!desc)
        return -ENOMEM;
    if (unlikely(vq->vq.num_free < 1)) {
        pr_debug("Can't add buf len 1 - avail = 0\n");
        kfree(desc);
        return -ENOSPC;
    }

    u16 head = vq->packed.next_avail_idx;
    u16 id = static_cast<u16>(vq->free_head);
    unsigned int i = 0;
    for (unsigned int n = 0; n < out_sgs + in_sgs; n++) {
        for (struct scatterlist *sg = sgs[n]; sg; sg = sg_next(sg)) {
            dma_addr_t addr;
            if (vring_map_one_sg(vq, sg, n < out_sgs ? DMA_TO_DEVICE : DMA_FROM_DEVICE, &addr))
                goto unmap_release;
            desc[i].flags = cpu_to_le16(n < out_sgs ? 0 : VRING_DESC_F_WRITE);
            desc[i].addr = cpu_to_le64(addr);
            desc[i].len = cpu_to_le32(sg->length);
            i++;
        }
    }

    {
        if (is_vmalloc_addr(desc)) {
            WARN_ONCE(1, "%s %s: rejecting DMA map of vmalloc memory\n", dev_driver_string(&vq->vq.vdev->dev),
                      dev_name(&vq->vq.vdev->dev));
            goto unmap_release;
        }
        u32 table_len = total_sg * sizeof(struct vring_packed_desc);
        dma_addr_t addr = vring_map_single(vq, desc, table_len, DMA_TO_DEVICE);
        if (vring_mapping_error(vq, addr)) {
            if (vq->premapped)
                goto free_desc;
            goto unmap_release;
        }

        struct vring_packed_desc *slot = &vq->packed.vring.desc[head];
        slot->addr = cpu_to_le64(addr);
        slot->len = cpu_to_le32(table_len);
        slot->id = cpu_to_le16(id);
        if (vq->use_dma_api) {
            vq->packed.desc_extra[id].addr = addr;
            vq->packed.desc_extra[id].len = table_len;
            vq->packed.desc_extra[id].flags = VRING_DESC_F_INDIRECT | vq->packed.avail_used_flags;
        }
        // The device may take the slot as soon as its flags say available.
        virtio_wmb(vq->weak_barriers);
        slot->flags = cpu_to_le16(VRING_DESC_F_INDIRECT | vq->packed.avail_used_flags);

        vq->vq.num_free -= 1;
        u16 next = packed_advance(vq, head);
        if (next == 0)
            vq->packed.avail_wrap_counter ^= 1;
        vq->packed.next_avail_idx = next;
        vq->free_head = vq->packed.desc_extra[id].next;
        vq->packed.desc_state[id] = {data, desc, 1, id};
        vq->num_added += 1;
        return 0;
    }

unmap_release:
    for (unsigned int n = 0; n < i; n++)
        vring_unmap_desc_packed(vq, &desc[n]);
free_desc:
    kfree(desc);
    return -ENOMEM;
}

int virtqueue_add_packed(struct vring_virtqueue *vq, struct scatterlist *sgs[], unsigned int total_sg,
                         unsigned int out_sgs, unsigned int in_sgs, void *data, void *ctx, gfp_t gfp)
{
    BUG_ON(data == nullptr);
    BUG_ON(ctx && vq->indirect);
    if (unlikely(vq->broken))
        return -EIO;
    BUG_ON(total_sg == 0);

    if (vq->indirect && total_sg > 1 && vq->vq.num_free) {
        int err = virtqueue_add_indirect_packed(vq, sgs, total_sg, out_sgs, in_sgs, data, gfp);
        if (err != -ENOMEM)
            return err;
    }

    struct vring_virtqueue_packed *p = &vq->packed;
    u16 head = p->next_avail_idx;
    u16 avail_used_flags = p->avail_used_flags;
    WARN_ON_ONCE(total_sg > p->vring.num && !vq->indirect);
    if (unlikely(vq->vq.num_free < total_sg)) {
        pr_debug("Can't add buf len %i - avail = %i\n", total_sg, vq->vq.num_free);
        return -ENOSPC;
    }

    u16 id = static_cast<u16>(vq->free_head);
    BUG_ON(id == p->vring.num);

    unsigned int i = head, curr = id, prev = id, count = 0;
    __le16 head_flags = 0;
    for (unsigned int n = 0; n < out_sgs + in_sgs; n++) {
        for (struct scatterlist *sg = sgs[n]; sg; sg = sg_next(sg)) {
            dma_addr_t addr;
            if (vring_map_one_sg(vq, sg, n < out_sgs ? DMA_TO_DEVICE : DMA_FROM_DEVICE, &addr))
                goto unmap_release;
            u16 flags = p->avail_used_flags | (++count == total_sg ? 0 : VRING_DESC_F_NEXT) |
                        (n < out_sgs ? 0 : VRING_DESC_F_WRITE);
            // The head's flags go last, so the device never sees a partial chain.
            if (i == head)
                head_flags = cpu_to_le16(flags);
            else
                p->vring.desc[i].flags = cpu_to_le16(flags);
            p->vring.desc[i].addr = cpu_to_le64(addr);
            p->vring.desc[i].len = cpu_to_le32(sg->length);
            p->vring.desc[i].id = cpu_to_le16(id);
            if (vq->use_dma_api) {
                p->desc_extra[curr].addr = addr;
                p->desc_extra[curr].len = sg->length;
                p->desc_extra[curr].flags = flags;
            }
            prev = curr;
            curr = p->desc_extra[curr].next;
            i = packed_advance(vq, i);
        }
    }
    // A chain that ended at or before its head passed the end of the ring.
    if (i <= head)
        p->avail_wrap_counter ^= 1;

    vq->vq.num_free -= total_sg;
    p->next_avail_idx = static_cast<u16>(i);
    vq->free_head = curr;
    p->desc_state[id] = {data, static_cast<struct vring_packed_desc *>(ctx), static_cast<u16>(total_sg),
                         static_cast<u16>(prev)};

    virtio_wmb(vq->weak_barriers);
    p->vring.desc[head].flags = head_flags;
    vq->num_added += total_sg;
    return 0;

unmap_release: {
    unsigned int err_idx = i;
    p->avail_used_flags = avail_used_flags;
    i = head;
    curr = vq->free_head;
    for (unsigned int n = 0; n < total_sg && i != err_idx; n++) {
        vring_unmap_extra_packed(vq, &p->desc_extra[curr]);
        curr = p->desc_extra[curr].next;
        if (++i >= p->vring.num)
            i = 0;
    }
    return -EIO;
}
}

bool virtqueue_kick_prepare_packed(struct vring_virtqueue *vq)
{
    struct vring_virtqueue_packed *p = &vq->packed;
    // The new descriptors must be visible before the device's wishes are read.
    virtio_mb(vq->weak_barriers);
    u16 old = static_cast<u16>(p->next_avail_idx - vq->num_added);
    u16 new_idx = p->next_avail_idx;
    vq->num_added = 0;

    // One read of the whole area: position and flags from the same moment.
    u32 area = le32_to_cpu(READ_ONCE(*reinterpret_cast<__le32 *>(p->vring.device)));
    u16 off_wrap = static_cast<u16>(area);
    u16 flags = static_cast<u16>(area >> 16);
    if (flags != VRING_PACKED_EVENT_FLAG_DESC)
        return flags != VRING_PACKED_EVENT_FLAG_DISABLE;

    u16 event_idx = packed_last_used(off_wrap);
    // A position of the previous lap counts as negative.
    if (packed_used_wrap_counter(off_wrap) != p->avail_wrap_counter)
        event_idx = static_cast<u16>(event_idx - p->vring.num);
    return vring_need_event(event_idx, new_idx, old);
}

static bool is_used_desc_packed(const struct vring_virtqueue *vq, u16 idx, bool used_wrap_counter)
{
    u16 flags = le16_to_cpu(READ_ONCE(vq->packed.vring.desc[idx].flags));
    bool avail = flags & kAvailBit;
    bool used = flags & kUsedBit;
    return avail == used && used == used_wrap_counter;
}

bool more_used_packed(const struct vring_virtqueue *vq)
{
    u16 last_used_idx = READ_ONCE(vq->last_used_idx);
    return is_used_desc_packed(vq, packed_last_used(last_used_idx), packed_used_wrap_counter(last_used_idx));
}

static void detach_buf_packed(struct vring_virtqueue *vq, unsigned int id, void **ctx)
{
    struct vring_desc_state_packed *state = &vq->packed.desc_state[id];
    state->data = nullptr;
    vq->packed.desc_extra[state->last].next = static_cast<u16>(vq->free_head);
    vq->free_head = id;
    vq->vq.num_free += state->num;

    if (unlikely(vq->use_dma_api)) {
        unsigned int curr = id;
        for (unsigned int i = 0; i < state->num; i++) {
            vring_unmap_extra_packed(vq, &vq->packed.desc_extra[curr]);
            curr = vq->packed.desc_extra[curr].next;
        }
    }

    if (vq->indirect) {
        struct vring_packed_desc *desc = state->indir_desc;
        if (!desc)
            return;
        if (vq->do_unmap) {
            u32 len = vq->packed.desc_extra[id].len;
            for (unsigned int i = 0; i < len / sizeof(struct vring_packed_desc); i++)
                vring_unmap_desc_packed(vq, &desc[i]);
        }
        kfree(desc);
        state->indir_desc = nullptr;
    } else if (ctx) {
        *ctx = state->indir_desc;
    }
}

void *virtqueue_get_buf_ctx_packed(struct vring_virtqueue *vq, unsigned int *len, void **ctx)
{
    struct vring_virtqueue_packed *p = &vq->packed;
    if (unlikely(vq->broken))
        return nullptr;
    if (!more_used_packed(vq)) {
        pr_debug("No more buffers in queue\n");
        return nullptr;
    }
    // Read the descriptor only after seeing its flags mark it used.
    virtio_rmb(vq->weak_barriers);

    u16 last_used_idx = READ_ONCE(vq->last_used_idx);
    bool used_wrap_counter = packed_used_wrap_counter(last_used_idx);
    unsigned int last_used = packed_last_used(last_used_idx);
    u16 id = le16_to_cpu(p->vring.desc[last_used].id);
    *len = le32_to_cpu(p->vring.desc[last_used].len);

    if (unlikely(id >= p->vring.num)) {
        BAD_RING(vq, "id %u out of range\n", id);
        return nullptr;
    }
    if (unlikely(!p->desc_state[id].data)) {
        BAD_RING(vq, "id %u is not a head!\n", id);
        return nullptr;
    }
    void *ret = p->desc_state[id].data;
    detach_buf_packed(vq, id, ctx);

    last_used += p->desc_state[id].num;
    if (last_used >= p->vring.num) {
        last_used -= p->vring.num;
        used_wrap_counter ^= 1;
    }
    WRITE_ONCE(vq->last_used_idx, static_cast<u16>(last_used | (used_wrap_counter ? kWrapBit : 0)));

    // Tell the device where the next interrupt is wanted before it checks.
    if (p->event_flags_shadow == VRING_PACKED_EVENT_FLAG_DESC) {
        WRITE_ONCE(p->vring.driver->off_wrap, cpu_to_le16(vq->last_used_idx));
        virtio_mb(vq->weak_barriers);
    }
    return ret;
}

void virtqueue_disable_cb_packed(struct vring_virtqueue *vq)
{
    struct vring_virtqueue_packed *p = &vq->packed;
    if (p->event_flags_shadow != VRING_PACKED_EVENT_FLAG_DISABLE) {
        p->event_flags_shadow = VRING_PACKED_EVENT_FLAG_DISABLE;
        // With EVENT_IDX an interrupt already raised suppresses the next.
        if (vq->event_triggered)
            return;
        WRITE_ONCE(p->vring.driver->flags, cpu_to_le16(p->event_flags_shadow));
    }
}

static void packed_enable_events(struct vring_virtqueue *vq)
{
    struct vring_virtqueue_packed *p = &vq->packed;
    if (p->event_flags_shadow == VRING_PACKED_EVENT_FLAG_DISABLE) {
        p->event_flags_shadow = vq->event ? VRING_PACKED_EVENT_FLAG_DESC : VRING_PACKED_EVENT_FLAG_ENABLE;
        WRITE_ONCE(p->vring.driver->flags, cpu_to_le16(p->event_flags_shadow));
    }
}

unsigned int virtqueue_enable_cb_prepare_packed(struct vring_virtqueue *vq)
{
    if (vq->event) {
        // The position must be in place before the flags ask for it.
        WRITE_ONCE(vq->packed.vring.driver->off_wrap, cpu_to_le16(vq->last_used_idx));
        virtio_wmb(vq->weak_barriers);
    }
    packed_enable_events(vq);
    return vq->last_used_idx;
}

bool virtqueue_poll_packed(const struct vring_virtqueue *vq, u16 off_wrap)
{
    return is_used_desc_packed(vq, packed_last_used(off_wrap), packed_used_wrap_counter(off_wrap));
}

bool virtqueue_enable_cb_delayed_packed(struct vring_virtqueue *vq)
{
    struct vring_virtqueue_packed *p = &vq->packed;
    if (vq->event) {
        // Interrupt when about three quarters of the outstanding buffers are done.
        unsigned int bufs = (p->vring.num - vq->vq.num_free) * 3 / 4;
        u16 last_used_idx = READ_ONCE(vq->last_used_idx);
        bool wrap_counter = packed_used_wrap_counter(last_used_idx);
        unsigned int used_idx = packed_last_used(last_used_idx) + bufs;
        if (used_idx >= p->vring.num) {
            used_idx -= p->vring.num;
            wrap_counter ^= 1;
        }
        WRITE_ONCE(p->vring.driver->off_wrap, cpu_to_le16(static_cast<u16>(used_idx | (wrap_counter ? kWrapBit : 0))));
        virtio_wmb(vq->weak_barriers);
    }
    packed_enable_events(vq);
    virtio_mb(vq->weak_barriers);
    u16 last_used_idx = READ_ONCE(vq->last_used_idx);
    if (is_used_desc_packed(vq, packed_last_used(last_used_idx), packed_used_wrap_counter(last_used_idx)))
        return false;
    return true;
}

void *virtqueue_detach_unused_buf_packed(struct vring_virtqueue *vq)
{
    for (unsigned int i = 0; i < vq->packed.vring.num; i++) {
        void *buf = vq->packed.desc_state[i].data;
        if (!buf)
            continue;
        detach_buf_packed(vq, i, nullptr);
        return buf;
    }
    BUG_ON(vq->vq.num_free != vq->packed.vring.num);
    return nullptr;
}

// Ring memory and state.

void vring_free_packed(struct vring_virtqueue_packed *vring_packed, struct virtio_device *vdev,
                       struct device *dma_dev)
{
    if (vring_packed->vring.desc)
        vring_free_queue(vdev, vring_packed->ring_size_in_bytes, vring_packed->vring.desc,
                         vring_packed->ring_dma_addr, dma_dev);
    if (vring_packed->vring.driver)
        vring_free_queue(vdev, vring_packed->event_size_in_bytes, vring_packed->vring.driver,
                         vring_packed->driver_event_dma_addr, dma_dev);
    if (vring_packed->vring.device)
        vring_free_queue(vdev, vring_packed->event_size_in_bytes, vring_packed->vring.device,
                         vring_packed->device_event_dma_addr, dma_dev);
    kfree(vring_packed->desc_state);
    kfree(vring_packed->desc_extra);
}

static int vring_alloc_queue_packed(struct vring_virtqueue_packed *vring_packed, struct virtio_device *vdev,
                                    u32 num, struct device *dma_dev)
{
    const gfp_t gfp = GFP_KERNEL | __GFP_NOWARN | __GFP_ZERO;
    vring_packed->ring_size_in_bytes = num * sizeof(struct vring_packed_desc);
    vring_packed->event_size_in_bytes = sizeof(struct vring_packed_desc_event);
    vring_packed->vring.desc = static_cast<struct vring_packed_desc *>(
        vring_alloc_queue(vdev, vring_packed->ring_size_in_bytes, &vring_packed->ring_dma_addr, gfp, dma_dev));
    if (vring_packed->vring.desc)
        vring_packed->vring.driver = static_cast<struct vring_packed_desc_event *>(vring_alloc_queue(
            vdev, vring_packed->event_size_in_bytes, &vring_packed->driver_event_dma_addr, gfp, dma_dev));
    if (vring_packed->vring.driver)
        vring_packed->vring.device = static_cast<struct vring_packed_desc_event *>(vring_alloc_queue(
            vdev, vring_packed->event_size_in_bytes, &vring_packed->device_event_dma_addr, gfp, dma_dev));
    if (!vring_packed->vring.device) {
        vring_free_packed(vring_packed, vdev, dma_dev);
        return -ENOMEM;
    }
    vring_packed->vring.num = num;
    return 0;
}

static void vring_reset_free_list_packed(struct vring_virtqueue_packed *vring_packed)
{
    // The list ends at N: an ID of N means no slot is free.
    for (u32 i = 0; i < vring_packed->vring.num; i++)
        vring_packed->desc_extra[i].next = static_cast<u16>(i + 1);
}

static int vring_alloc_state_extra_packed(struct vring_virtqueue_packed *vring_packed)
{
    u32 num = vring_packed->vring.num;
    vring_packed->desc_state = static_cast<struct vring_desc_state_packed *>(
        kcalloc(num, sizeof(struct vring_desc_state_packed), GFP_KERNEL));
    vring_packed->desc_extra =
        static_cast<struct vring_desc_extra *>(kcalloc(num, sizeof(struct vring_desc_extra), GFP_KERNEL));
    if (!vring_packed->desc_state || !vring_packed->desc_extra) {
        kfree(vring_packed->desc_state);
        kfree(vring_packed->desc_extra);
        vring_packed->desc_state = nullptr;
        vring_packed->desc_extra = nullptr;
        return -ENOMEM;
    }
    vring_reset_free_list_packed(vring_packed);
    return 0;
}

static void virtqueue_vring_init_packed(struct vring_virtqueue_packed *vring_packed, struct vring_virtqueue *vq)
{
    vring_packed->next_avail_idx = 0;
    vring_packed->avail_wrap_counter = 1;
    vring_packed->avail_used_flags = kAvailBit;
    vring_packed->event_flags_shadow = 0;
    // A queue without callback never wants interrupts.
    if (!vq->vq.callback) {
        vring_packed->event_flags_shadow = VRING_PACKED_EVENT_FLAG_DISABLE;
        vring_packed->vring.driver->flags = cpu_to_le16(vring_packed->event_flags_shadow);
    }
}

struct virtqueue *vring_create_virtqueue_packed(unsigned int index, unsigned int num, struct virtio_device *vdev,
                                                bool weak_barriers, bool context, bool (*notify)(struct virtqueue *),
                                                void (*callback)(struct virtqueue *), const char *name,
                                                struct device *dma_dev)
{
    struct vring_virtqueue_packed vring_packed = {};
    if (vring_alloc_queue_packed(&vring_packed, vdev, num, dma_dev))
        return nullptr;
    auto *vq = static_cast<struct vring_virtqueue *>(kmalloc(sizeof(struct vring_virtqueue), GFP_KERNEL));
    if (!vq) {
        vring_free_packed(&vring_packed, vdev, dma_dev);
        return nullptr;
    }
    vring_virtqueue_init_common(vq, index, vdev, weak_barriers, context, notify, callback, name, dma_dev);
    vq->packed_ring = true;
    vq->we_own_ring = true;
    if (vring_alloc_state_extra_packed(&vring_packed)) {
        vring_free_packed(&vring_packed, vdev, dma_dev);
        kfree(vq);
        return nullptr;
    }
    vq->split = {};
    vq->packed = vring_packed;
    virtqueue_init(vq, num);
    virtqueue_vring_init_packed(&vq->packed, vq);

    spin_lock(&vdev->vqs_list_lock);
    list_add_tail(&vq->vq.list, &vdev->vqs);
    spin_unlock(&vdev->vqs_list_lock);
    return &vq->vq;
}

void virtqueue_reinit_packed(struct vring_virtqueue *vq)
{
    struct vring_virtqueue_packed *p = &vq->packed;
    // No stale AVAIL/USED bits may survive into the new first lap.
    memset(p->vring.device, 0, p->event_size_in_bytes);
    memset(p->vring.driver, 0, p->event_size_in_bytes);
    memset(p->vring.desc, 0, p->ring_size_in_bytes);
    memset(p->desc_state, 0, p->vring.num * sizeof(*p->desc_state));
    vring_reset_free_list_packed(p);
    vq->free_head = 0;
    virtqueue_init(vq, p->vring.num);
    virtqueue_vring_init_packed(p, vq);
}

int virtqueue_resize_packed(struct vring_virtqueue *vq, u32 num)
{
    struct virtio_device *vdev = vq->vq.vdev;
    struct vring_virtqueue_packed vring_packed = {};
    if (vring_alloc_queue_packed(&vring_packed, vdev, num, vring_dma_dev(vq)))
        goto err_ring;
    if (vring_alloc_state_extra_packed(&vring_packed))
        goto err_state;

    vring_free_packed(&vq->packed, vdev, vring_dma_dev(vq));
    vq->packed = vring_packed;
    vq->free_head = 0;
    virtqueue_init(vq, num);
    virtqueue_vring_init_packed(&vq->packed, vq);
    return 0;

err_state:
    vring_free_packed(&vring_packed, vdev, vring_dma_dev(vq));
err_ring:
    virtqueue_reinit_packed(vq);
    return -ENOMEM;
}
