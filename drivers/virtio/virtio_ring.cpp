// Virtqueues over the split ring: descriptors from a free list, buffers
// published through the available ring, completions read from the used
// ring, with notifications and interrupts suppressed through the event
// indices. The driver-facing calls dispatch to virtio_ring_packed.cpp for
// queues in the packed layout.
#include "virtio_ring_internal.h"
#include <norix/slab.h>
#include <norix/gfp.h>
#include <norix/vmalloc.h>
#include <norix/log2.h>

bool vring_use_dma_api(const struct virtio_device *vdev) { return !virtio_has_dma_quirk(vdev); }

size_t virtio_max_dma_size(const struct virtio_device *vdev)
{
    if (vring_use_dma_api(vdev))
        return dma_max_mapping_size(vdev->dev.parent);
    return 0xffffffffu;
}

// Ring memory: coherent DMA memory with the DMA API, else whole pages.
void *vring_alloc_queue(struct virtio_device *vdev, size_t size, dma_addr_t *dma_handle, gfp_t flag,
                               struct device *dma_dev)
{
    if (vring_use_dma_api(vdev))
        return dma_alloc_coherent(dma_dev, size, dma_handle, flag);
    void *queue = alloc_pages_exact(PAGE_ALIGN(size), flag);
    if (queue)
        *dma_handle = static_cast<dma_addr_t>(__pa(queue));
    return queue;
}

void vring_free_queue(struct virtio_device *vdev, size_t size, void *queue, dma_addr_t dma_handle,
                             struct device *dma_dev)
{
    if (vring_use_dma_api(vdev))
        dma_free_coherent(dma_dev, size, queue, dma_handle);
    else
        free_pages_exact(queue, PAGE_ALIGN(size));
}

int vring_map_one_sg(const struct vring_virtqueue *vq, struct scatterlist *sg,
                            enum dma_data_direction direction, dma_addr_t *addr)
{
    if (vq->premapped) {
        *addr = sg_dma_address(sg);
        return 0;
    }
    if (!vq->use_dma_api) {
        *addr = static_cast<dma_addr_t>(sg_phys(sg));
        return 0;
    }
    *addr = dma_map_page(vring_dma_dev(vq), sg_page(sg), sg->offset, sg->length, direction);
    if (dma_mapping_error(vring_dma_dev(vq), *addr))
        return -ENOMEM;
    return 0;
}

dma_addr_t vring_map_single(const struct vring_virtqueue *vq, void *cpu_addr, size_t size,
                                   enum dma_data_direction direction)
{
    if (!vq->use_dma_api)
        return static_cast<dma_addr_t>(__pa(cpu_addr));
    return dma_map_single(vring_dma_dev(vq), cpu_addr, size, direction);
}

int vring_mapping_error(const struct vring_virtqueue *vq, dma_addr_t addr)
{
    if (!vq->use_dma_api)
        return 0;
    return dma_mapping_error(vring_dma_dev(vq), addr);
}

void virtqueue_init(struct vring_virtqueue *vq, u32 num)
{
    vq->vq.num_free = num;
    vq->last_used_idx = vq->packed_ring ? 1u << VRING_PACKED_EVENT_F_WRAP_CTR : 0;
    vq->event_triggered = false;
    vq->num_added = 0;
}

// Split ring state.

static unsigned int vring_unmap_one_split(const struct vring_virtqueue *vq, struct vring_desc_extra *extra)
{
    u16 flags = extra->flags;
    if (flags & VRING_DESC_F_INDIRECT) {
        if (!vq->use_dma_api)
            goto out;
        dma_unmap_single(vring_dma_dev(vq), extra->addr, extra->len,
                         (flags & VRING_DESC_F_WRITE) ? DMA_FROM_DEVICE : DMA_TO_DEVICE);
    } else {
        if (!vq->do_unmap)
            goto out;
        dma_unmap_page(vring_dma_dev(vq), extra->addr, extra->len,
                       (flags & VRING_DESC_F_WRITE) ? DMA_FROM_DEVICE : DMA_TO_DEVICE);
    }
out:
    return extra->next;
}

static void vring_unmap_indirect_entry(const struct vring_virtqueue *vq, const struct vring_desc *desc)
{
    if (!vq->do_unmap)
        return;
    u16 flags = le16_to_cpu(desc->flags);
    dma_unmap_page(vring_dma_dev(vq), static_cast<dma_addr_t>(le64_to_cpu(desc->addr)), le32_to_cpu(desc->len),
                   (flags & VRING_DESC_F_WRITE) ? DMA_FROM_DEVICE : DMA_TO_DEVICE);
}

static struct vring_desc *alloc_indirect_split(unsigned int total_sg, gfp_t gfp)
{
    // The table is mapped for the device: no high memory.
    gfp &= ~__GFP_HIGHMEM;
    auto *desc = static_cast<struct vring_desc *>(kmalloc_array(total_sg, sizeof(struct vring_desc), gfp));
    if (!desc)
        return nullptr;
    for (unsigned int i = 0; i < total_sg; i++)
        desc[i].next = cpu_to_le16(i + 1);
    return desc;
}

static unsigned int virtqueue_add_desc_split(struct vring_virtqueue *vq, struct vring_desc *desc,
                                             struct vring_desc_extra *extra, unsigned int i, dma_addr_t addr,
                                             unsigned int len, u16 flags)
{
    desc[i].flags = cpu_to_le16(flags);
    desc[i].addr = cpu_to_le64(addr);
    desc[i].len = cpu_to_le32(len);
    desc[i].next = cpu_to_le16(extra[i].next);
    extra[i].addr = addr;
    extra[i].len = len;
    extra[i].flags = flags;
    return extra[i].next;
}

static inline int virtqueue_add_split(struct virtqueue *_vq, struct scatterlist *sgs[], unsigned int total_sg,
                                      unsigned int out_sgs, unsigned int in_sgs, void *data, void *ctx, gfp_t gfp)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    struct vring_desc_extra *extra;
    struct scatterlist *sg;
    struct vring_desc *desc;
    unsigned int i, n, avail, descs_used, prev = 0, err_idx;
    int head;
    bool indirect;

    BUG_ON(data == nullptr);
    BUG_ON(ctx && vq->indirect);
    if (unlikely(vq->broken))
        return -EIO;
    BUG_ON(total_sg == 0);

    head = vq->free_head;
    if (vq->indirect && total_sg > 1 && vq->vq.num_free)
        desc = alloc_indirect_split(total_sg, gfp);
    else {
        desc = nullptr;
        WARN_ON_ONCE(total_sg > vq->split.vring.num && !vq->indirect);
    }

    if (desc) {
        indirect = true;
        i = 0;
        descs_used = 1;
        extra = nullptr;
    } else {
        indirect = false;
        desc = vq->split.vring.desc;
        extra = vq->split.desc_extra;
        i = head;
        descs_used = total_sg;
    }

    if (unlikely(vq->vq.num_free < descs_used)) {
        // The device may not have caught up with what it was given.
        if (out_sgs)
            vq->notify(&vq->vq);
        if (indirect)
            kfree(desc);
        return -ENOSPC;
    }

    for (n = 0; n < out_sgs; n++) {
        for (sg = sgs[n]; sg; sg = sg_next(sg)) {
            dma_addr_t addr;
            if (vring_map_one_sg(vq, sg, DMA_TO_DEVICE, &addr))
                goto unmap_release;
            prev = i;
            if (indirect) {
                desc[i].flags = cpu_to_le16(VRING_DESC_F_NEXT);
                desc[i].addr = cpu_to_le64(addr);
                desc[i].len = cpu_to_le32(sg->length);
                i = le16_to_cpu(desc[i].next);
            } else {
                i = virtqueue_add_desc_split(vq, desc, extra, i, addr, sg->length, VRING_DESC_F_NEXT);
            }
        }
    }
    for (; n < out_sgs + in_sgs; n++) {
        for (sg = sgs[n]; sg; sg = sg_next(sg)) {
            dma_addr_t addr;
            if (vring_map_one_sg(vq, sg, DMA_FROM_DEVICE, &addr))
                goto unmap_release;
            prev = i;
            if (indirect) {
                desc[i].flags = cpu_to_le16(VRING_DESC_F_NEXT | VRING_DESC_F_WRITE);
                desc[i].addr = cpu_to_le64(addr);
                desc[i].len = cpu_to_le32(sg->length);
                i = le16_to_cpu(desc[i].next);
            } else {
                i = virtqueue_add_desc_split(vq, desc, extra, i, addr, sg->length,
                                             VRING_DESC_F_NEXT | VRING_DESC_F_WRITE);
            }
        }
    }
    // The last entry ends the chain.
    desc[prev].flags &= cpu_to_le16(static_cast<u16>(~VRING_DESC_F_NEXT));
    if (!indirect && vq->do_unmap)
        vq->split.desc_extra[prev & (vq->split.vring.num - 1)].flags &= static_cast<u16>(~VRING_DESC_F_NEXT);

    if (indirect) {
        if (is_vmalloc_addr(desc)) {
            WARN_ONCE(1, "%s %s: rejecting DMA map of vmalloc memory\n", dev_driver_string(&_vq->vdev->dev),
                      dev_name(&_vq->vdev->dev));
            goto unmap_release;
        }
        dma_addr_t addr = vring_map_single(vq, desc, total_sg * sizeof(struct vring_desc), DMA_TO_DEVICE);
        if (vring_mapping_error(vq, addr)) {
            if (vq->premapped)
                goto free_indirect;
            goto unmap_release;
        }
        virtqueue_add_desc_split(vq, vq->split.vring.desc, vq->split.desc_extra, head, addr,
                                 total_sg * sizeof(struct vring_desc), VRING_DESC_F_INDIRECT);
    }

    vq->vq.num_free -= descs_used;
    if (indirect)
        vq->free_head = vq->split.desc_extra[head].next;
    else
        vq->free_head = i;

    vq->split.desc_state[head].data = data;
    if (indirect)
        vq->split.desc_state[head].indir_desc = desc;
    else
        vq->split.desc_state[head].indir_desc = static_cast<struct vring_desc *>(ctx);

    // The device may read the new head as soon as the index moves.
    avail = vq->split.avail_idx_shadow & (vq->split.vring.num - 1);
    vq->split.vring.avail->ring[avail] = cpu_to_le16(head);
    virtio_wmb(vq->weak_barriers);
    vq->split.avail_idx_shadow++;
    vq->split.vring.avail->idx = cpu_to_le16(vq->split.avail_idx_shadow);
    vq->num_added++;

    // A 16-bit index gap of 65535 would make the next kick decision
    // ambiguous: kick now.
    if (unlikely(vq->num_added == (1 << 16) - 1))
        virtqueue_kick(_vq);
    return 0;

unmap_release:
    err_idx = i;
    i = indirect ? 0 : head;
    for (n = 0; n < total_sg; n++) {
        if (i == err_idx)
            break;
        if (indirect) {
            vring_unmap_indirect_entry(vq, &desc[i]);
            i = le16_to_cpu(desc[i].next);
        } else {
            i = vring_unmap_one_split(vq, &extra[i]);
        }
    }
free_indirect:
    if (indirect)
        kfree(desc);
    return -ENOMEM;
}

static bool virtqueue_kick_prepare_split(struct virtqueue *_vq)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    // The new index must be visible before the device's wishes are read.
    virtio_mb(vq->weak_barriers);
    u16 old = vq->split.avail_idx_shadow - vq->num_added;
    u16 new_idx = vq->split.avail_idx_shadow;
    vq->num_added = 0;
    if (vq->event)
        return vring_need_event(le16_to_cpu(READ_ONCE(vring_avail_event(&vq->split.vring))), new_idx, old);
    return !(le16_to_cpu(READ_ONCE(vq->split.vring.used->flags)) & VRING_USED_F_NO_NOTIFY);
}

static void detach_buf_split(struct vring_virtqueue *vq, unsigned int head, void **ctx)
{
    unsigned int i = head;
    __le16 nextflag = cpu_to_le16(VRING_DESC_F_NEXT);

    vq->split.desc_state[head].data = nullptr;
    while (vq->split.vring.desc[i].flags & nextflag) {
        vring_unmap_one_split(vq, &vq->split.desc_extra[i]);
        i = vq->split.desc_extra[i].next;
        vq->vq.num_free++;
    }
    vring_unmap_one_split(vq, &vq->split.desc_extra[i]);
    vq->split.desc_extra[i].next = vq->free_head;
    vq->free_head = head;
    vq->vq.num_free++;

    if (vq->indirect) {
        struct vring_desc *indir_desc = vq->split.desc_state[head].indir_desc;
        if (!indir_desc)
            return;
        u32 len = vq->split.desc_extra[head].len;
        BUG_ON(!(vq->split.desc_extra[head].flags & VRING_DESC_F_INDIRECT));
        BUG_ON(len == 0 || len % sizeof(struct vring_desc));
        if (vq->do_unmap)
            for (unsigned int j = 0; j < len / sizeof(struct vring_desc); j++)
                vring_unmap_indirect_entry(vq, &indir_desc[j]);
        kfree(indir_desc);
        vq->split.desc_state[head].indir_desc = nullptr;
    } else if (ctx) {
        *ctx = vq->split.desc_state[head].indir_desc;
    }
}

static bool more_used_split(const struct vring_virtqueue *vq)
{
    return vq->last_used_idx != le16_to_cpu(READ_ONCE(vq->split.vring.used->idx));
}

static void *virtqueue_get_buf_ctx_split(struct virtqueue *_vq, unsigned int *len, void **ctx)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    if (unlikely(vq->broken))
        return nullptr;
    if (!more_used_split(vq)) {
        pr_debug("No more buffers in queue\n");
        return nullptr;
    }
    // Read the element only after seeing the index that covers it.
    virtio_rmb(vq->weak_barriers);

    u16 last_used = vq->last_used_idx & (vq->split.vring.num - 1);
    unsigned int i = le32_to_cpu(vq->split.vring.used->ring[last_used].id);
    *len = le32_to_cpu(vq->split.vring.used->ring[last_used].len);

    if (unlikely(i >= vq->split.vring.num)) {
        BAD_RING(vq, "id %u out of range\n", i);
        return nullptr;
    }
    if (unlikely(!vq->split.desc_state[i].data)) {
        BAD_RING(vq, "id %u is not a head!\n", i);
        return nullptr;
    }
    void *ret = vq->split.desc_state[i].data;
    detach_buf_split(vq, i, ctx);
    vq->last_used_idx++;
    // Tell the device where the next interrupt is wanted before it checks.
    if (!(vq->split.avail_flags_shadow & VRING_AVAIL_F_NO_INTERRUPT)) {
        WRITE_ONCE(vring_used_event(&vq->split.vring), cpu_to_le16(vq->last_used_idx));
        virtio_mb(vq->weak_barriers);
    }
    return ret;
}

static void virtqueue_disable_cb_split(struct virtqueue *_vq)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    if (!(vq->split.avail_flags_shadow & VRING_AVAIL_F_NO_INTERRUPT)) {
        vq->split.avail_flags_shadow |= VRING_AVAIL_F_NO_INTERRUPT;
        // With EVENT_IDX an interrupt already raised suppresses the next.
        if (vq->event_triggered)
            return;
        if (vq->event)
            vring_used_event(&vq->split.vring) = 0x0;
        else
            vq->split.vring.avail->flags = cpu_to_le16(vq->split.avail_flags_shadow);
    }
}

static unsigned int virtqueue_enable_cb_prepare_split(struct virtqueue *_vq)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    u16 last_used_idx;
    if (vq->split.avail_flags_shadow & VRING_AVAIL_F_NO_INTERRUPT) {
        vq->split.avail_flags_shadow &= ~VRING_AVAIL_F_NO_INTERRUPT;
        if (!vq->event)
            vq->split.vring.avail->flags = cpu_to_le16(vq->split.avail_flags_shadow);
    }
    vring_used_event(&vq->split.vring) = cpu_to_le16(last_used_idx = vq->last_used_idx);
    return last_used_idx;
}

static bool virtqueue_poll_split(struct virtqueue *_vq, unsigned int last_used_idx)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    return static_cast<u16>(last_used_idx) != le16_to_cpu(READ_ONCE(vq->split.vring.used->idx));
}

static bool virtqueue_enable_cb_delayed_split(struct virtqueue *_vq)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    if (vq->split.avail_flags_shadow & VRING_AVAIL_F_NO_INTERRUPT) {
        vq->split.avail_flags_shadow &= ~VRING_AVAIL_F_NO_INTERRUPT;
        if (!vq->event)
            vq->split.vring.avail->flags = cpu_to_le16(vq->split.avail_flags_shadow);
    }
    // Interrupt when about three quarters of the outstanding buffers are done.
    u16 bufs = static_cast<u16>(vq->split.avail_idx_shadow - vq->last_used_idx) * 3 / 4;
    WRITE_ONCE(vring_used_event(&vq->split.vring), cpu_to_le16(vq->last_used_idx + bufs));
    virtio_mb(vq->weak_barriers);
    if (unlikely(static_cast<u16>(le16_to_cpu(READ_ONCE(vq->split.vring.used->idx)) - vq->last_used_idx) > bufs))
        return false;
    return true;
}

static void *virtqueue_detach_unused_buf_split(struct virtqueue *_vq)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    for (unsigned int i = 0; i < vq->split.vring.num; i++) {
        if (!vq->split.desc_state[i].data)
            continue;
        void *buf = vq->split.desc_state[i].data;
        detach_buf_split(vq, i, nullptr);
        vq->split.avail_idx_shadow--;
        vq->split.vring.avail->idx = cpu_to_le16(vq->split.avail_idx_shadow);
        return buf;
    }
    BUG_ON(vq->vq.num_free != vq->split.vring.num);
    return nullptr;
}

static void virtqueue_vring_init_split(struct vring_virtqueue_split *vring_split, struct vring_virtqueue *vq)
{
    struct virtio_device *vdev = vq->vq.vdev;
    vring_split->avail_flags_shadow = 0;
    vring_split->avail_idx_shadow = 0;
    // A queue without callback never wants interrupts.
    if (!vq->vq.callback) {
        vring_split->avail_flags_shadow |= VRING_AVAIL_F_NO_INTERRUPT;
        if (!vq->event)
            vring_split->vring.avail->flags = cpu_to_le16(vring_split->avail_flags_shadow);
    }
    (void)vdev;
}

static void virtqueue_reinit_split(struct vring_virtqueue *vq)
{
    unsigned int num = vq->split.vring.num;
    vq->split.vring.avail->flags = 0;
    vq->split.vring.avail->idx = 0;
    vq->split.vring.avail->ring[num] = 0;  // used_event
    vq->split.vring.used->flags = 0;
    vq->split.vring.used->idx = 0;
    *reinterpret_cast<__le16 *>(&vq->split.vring.used->ring[num]) = 0;  // avail_event
    virtqueue_init(vq, num);
    virtqueue_vring_init_split(&vq->split, vq);
}

static void vring_free_split(struct vring_virtqueue_split *vring_split, struct virtio_device *vdev,
                             struct device *dma_dev)
{
    vring_free_queue(vdev, vring_split->queue_size_in_bytes, vring_split->vring.desc, vring_split->queue_dma_addr,
                     dma_dev);
    kfree(vring_split->desc_state);
    kfree(vring_split->desc_extra);
}

static int vring_alloc_queue_split(struct vring_virtqueue_split *vring_split, struct virtio_device *vdev, u32 num,
                                   unsigned int vring_align, bool may_reduce_num, struct device *dma_dev)
{
    void *queue = nullptr;
    dma_addr_t dma_addr;

    if (num & (num - 1) || !num) {
        dev_warn(&vdev->dev, "Bad virtqueue length %u\n", num);
        return -EINVAL;
    }
    // Big rings are halved until an allocation succeeds.
    for (; num && vring_size(num, vring_align) > PAGE_SIZE; num /= 2) {
        queue = vring_alloc_queue(vdev, vring_size(num, vring_align), &dma_addr, GFP_KERNEL | __GFP_NOWARN | __GFP_ZERO,
                                  dma_dev);
        if (queue)
            break;
        if (!may_reduce_num)
            return -ENOMEM;
    }
    if (!num)
        return -ENOMEM;
    if (!queue) {
        queue = vring_alloc_queue(vdev, vring_size(num, vring_align), &dma_addr, GFP_KERNEL | __GFP_ZERO, dma_dev);
    }
    if (!queue)
        return -ENOMEM;
    vring_init(&vring_split->vring, num, queue, vring_align);
    vring_split->queue_dma_addr = dma_addr;
    vring_split->queue_size_in_bytes = vring_size(num, vring_align);
    vring_split->vring_align = vring_align;
    vring_split->may_reduce_num = may_reduce_num;
    return 0;
}

static int vring_alloc_state_extra_split(struct vring_virtqueue_split *vring_split)
{
    u32 num = vring_split->vring.num;
    vring_split->desc_state = static_cast<struct vring_desc_state_split *>(
        kcalloc(num, sizeof(struct vring_desc_state_split), GFP_KERNEL));
    vring_split->desc_extra =
        static_cast<struct vring_desc_extra *>(kcalloc(num, sizeof(struct vring_desc_extra), GFP_KERNEL));
    if (!vring_split->desc_state || !vring_split->desc_extra) {
        kfree(vring_split->desc_state);
        kfree(vring_split->desc_extra);
        vring_split->desc_state = nullptr;
        vring_split->desc_extra = nullptr;
        return -ENOMEM;
    }
    for (u32 i = 0; i < num - 1; i++)
        vring_split->desc_extra[i].next = i + 1;
    return 0;
}

void vring_virtqueue_init_common(struct vring_virtqueue *vq, unsigned int index, struct virtio_device *vdev,
                                 bool weak_barriers, bool context, bool (*notify)(struct virtqueue *),
                                 void (*callback)(struct virtqueue *), const char *name, struct device *dma_dev)
{
    vq->packed_ring = false;
    vq->vq.callback = callback;
    vq->vq.vdev = vdev;
    vq->vq.name = name;
    vq->vq.index = index;
    vq->vq.reset = false;
    vq->vq.num_max = 0;
    vq->vq.priv = nullptr;
    vq->we_own_ring = false;
    vq->notify = notify;
    vq->weak_barriers = weak_barriers;
    vq->broken = false;
    vq->dma_dev = dma_dev;
    vq->use_dma_api = vring_use_dma_api(vdev);
    vq->premapped = false;
    vq->do_unmap = vq->use_dma_api;
    vq->indirect = virtio_has_feature(vdev, VIRTIO_RING_F_INDIRECT_DESC) && !context;
    vq->event = virtio_has_feature(vdev, VIRTIO_RING_F_EVENT_IDX);
    if (virtio_has_feature(vdev, VIRTIO_F_ORDER_PLATFORM))
        vq->weak_barriers = false;
    vq->free_head = 0;
}

static struct virtqueue *__vring_new_virtqueue(unsigned int index, struct vring_virtqueue_split *vring_split,
                                               struct virtio_device *vdev, bool weak_barriers, bool context,
                                               bool (*notify)(struct virtqueue *), void (*callback)(struct virtqueue *),
                                               const char *name, struct device *dma_dev)
{
    if (virtio_has_feature(vdev, VIRTIO_F_RING_PACKED))
        return nullptr;
    auto *vq = static_cast<struct vring_virtqueue *>(kmalloc(sizeof(struct vring_virtqueue), GFP_KERNEL));
    if (!vq)
        return nullptr;
    vring_virtqueue_init_common(vq, index, vdev, weak_barriers, context, notify, callback, name, dma_dev);

    vq->split = *vring_split;
    if (vring_alloc_state_extra_split(&vq->split)) {
        kfree(vq);
        return nullptr;
    }
    virtqueue_init(vq, vq->split.vring.num);
    virtqueue_vring_init_split(&vq->split, vq);

    spin_lock(&vdev->vqs_list_lock);
    list_add_tail(&vq->vq.list, &vdev->vqs);
    spin_unlock(&vdev->vqs_list_lock);
    return &vq->vq;
}

static struct virtqueue *vring_create_virtqueue_split(unsigned int index, unsigned int num, unsigned int vring_align,
                                                      struct virtio_device *vdev, bool weak_barriers,
                                                      bool may_reduce_num, bool context,
                                                      bool (*notify)(struct virtqueue *),
                                                      void (*callback)(struct virtqueue *), const char *name,
                                                      struct device *dma_dev)
{
    struct vring_virtqueue_split vring_split = {};
    if (vring_alloc_queue_split(&vring_split, vdev, num, vring_align, may_reduce_num, dma_dev))
        return nullptr;
    struct virtqueue *vq = __vring_new_virtqueue(index, &vring_split, vdev, weak_barriers, context, notify, callback,
                                                 name, dma_dev);
    if (!vq) {
        vring_free_queue(vdev, vring_split.queue_size_in_bytes, vring_split.vring.desc, vring_split.queue_dma_addr,
                         dma_dev);
        return nullptr;
    }
    to_vvq(vq)->we_own_ring = true;
    return vq;
}

struct virtqueue *vring_create_virtqueue(unsigned int index, unsigned int num, unsigned int vring_align,
                                         struct virtio_device *vdev, bool weak_barriers, bool may_reduce_num,
                                         bool context, bool (*notify)(struct virtqueue *),
                                         void (*callback)(struct virtqueue *), const char *name)
{
    if (virtio_has_feature(vdev, VIRTIO_F_RING_PACKED))
        return vring_create_virtqueue_packed(index, num, vdev, weak_barriers, context, notify, callback, name,
                                             vdev->dev.parent);
    return vring_create_virtqueue_split(index, num, vring_align, vdev, weak_barriers, may_reduce_num, context, notify,
                                        callback, name, vdev->dev.parent);
}

struct virtqueue *vring_create_virtqueue_dma(unsigned int index, unsigned int num, unsigned int vring_align,
                                             struct virtio_device *vdev, bool weak_barriers, bool may_reduce_num,
                                             bool context, bool (*notify)(struct virtqueue *),
                                             void (*callback)(struct virtqueue *), const char *name,
                                             struct device *dma_dev)
{
    if (virtio_has_feature(vdev, VIRTIO_F_RING_PACKED))
        return vring_create_virtqueue_packed(index, num, vdev, weak_barriers, context, notify, callback, name,
                                             dma_dev);
    return vring_create_virtqueue_split(index, num, vring_align, vdev, weak_barriers, may_reduce_num, context, notify,
                                        callback, name, dma_dev);
}

struct virtqueue *vring_new_virtqueue(unsigned int index, unsigned int num, unsigned int vring_align,
                                      struct virtio_device *vdev, bool weak_barriers, bool context, void *pages,
                                      bool (*notify)(struct virtqueue *vq), void (*callback)(struct virtqueue *vq),
                                      const char *name)
{
    if (virtio_has_feature(vdev, VIRTIO_F_RING_PACKED))
        return nullptr;
    struct vring_virtqueue_split vring_split = {};
    vring_init(&vring_split.vring, num, pages, vring_align);
    return __vring_new_virtqueue(index, &vring_split, vdev, weak_barriers, context, notify, callback, name,
                                 vdev->dev.parent);
}

void vring_del_virtqueue(struct virtqueue *_vq)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    spin_lock(&vq->vq.vdev->vqs_list_lock);
    list_del(&_vq->list);
    spin_unlock(&vq->vq.vdev->vqs_list_lock);
    if (vq->packed_ring) {
        vring_free_packed(&vq->packed, vq->vq.vdev, vring_dma_dev(vq));
        kfree(vq);
        return;
    }
    if (vq->we_own_ring)
        vring_free_queue(vq->vq.vdev, vq->split.queue_size_in_bytes, vq->split.vring.desc, vq->split.queue_dma_addr,
                         vring_dma_dev(vq));
    kfree(vq->split.desc_state);
    kfree(vq->split.desc_extra);
    kfree(vq);
}

void vring_transport_features(struct virtio_device *vdev)
{
    for (unsigned int i = VIRTIO_TRANSPORT_F_START; i < VIRTIO_TRANSPORT_F_END; i++) {
        switch (i) {
        case VIRTIO_RING_F_INDIRECT_DESC:
        case VIRTIO_RING_F_EVENT_IDX:
        case VIRTIO_F_VERSION_1:
        case VIRTIO_F_ACCESS_PLATFORM:
        case VIRTIO_F_ORDER_PLATFORM:
        case VIRTIO_F_NOTIFICATION_DATA:
        case VIRTIO_F_RING_PACKED:
            break;
        default:
            __virtio_clear_bit(vdev, i);
        }
    }
}

u32 vring_notification_data(struct virtqueue *_vq)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    u16 next;
    if (vq->packed_ring)
        next = static_cast<u16>(vq->packed.next_avail_idx |
                                vq->packed.avail_wrap_counter << VRING_PACKED_EVENT_F_WRAP_CTR);
    else
        next = vq->split.avail_idx_shadow;
    return static_cast<u32>(next) << 16 | _vq->index;
}

irqreturn_t vring_interrupt(int irq, void *_vq)
{
    struct vring_virtqueue *vq = to_vvq(static_cast<struct virtqueue *>(_vq));
    if (!(vq->packed_ring ? more_used_packed(vq) : more_used_split(vq))) {
        pr_debug("virtqueue interrupt with no work for %p\n", vq);
        return IRQ_NONE;
    }
    if (unlikely(vq->broken))
        return IRQ_HANDLED;
    // A hint for disable_cb: the device will not interrupt again until
    // used_event is rewritten.
    if (vq->event)
        vq->event_triggered = true;
    pr_debug("virtqueue callback for %p (%p)\n", vq, vq->vq.callback);
    if (vq->vq.callback)
        vq->vq.callback(&vq->vq);
    return IRQ_HANDLED;
}

// The driver-facing interface.

static inline int virtqueue_add(struct virtqueue *_vq, struct scatterlist *sgs[], unsigned int total_sg,
                                unsigned int out_sgs, unsigned int in_sgs, void *data, void *ctx, gfp_t gfp)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    if (vq->packed_ring)
        return virtqueue_add_packed(vq, sgs, total_sg, out_sgs, in_sgs, data, ctx, gfp);
    return virtqueue_add_split(_vq, sgs, total_sg, out_sgs, in_sgs, data, ctx, gfp);
}

int virtqueue_add_sgs(struct virtqueue *_vq, struct scatterlist *sgs[], unsigned int out_sgs, unsigned int in_sgs,
                      void *data, gfp_t gfp)
{
    unsigned int total_sg = 0;
    for (unsigned int i = 0; i < out_sgs + in_sgs; i++)
        for (struct scatterlist *sg = sgs[i]; sg; sg = sg_next(sg))
            total_sg++;
    return virtqueue_add(_vq, sgs, total_sg, out_sgs, in_sgs, data, nullptr, gfp);
}

int virtqueue_add_outbuf(struct virtqueue *vq, struct scatterlist *sg, unsigned int num, void *data, gfp_t gfp)
{
    return virtqueue_add(vq, &sg, num, 1, 0, data, nullptr, gfp);
}

int virtqueue_add_inbuf(struct virtqueue *vq, struct scatterlist *sg, unsigned int num, void *data, gfp_t gfp)
{
    return virtqueue_add(vq, &sg, num, 0, 1, data, nullptr, gfp);
}

int virtqueue_add_inbuf_ctx(struct virtqueue *vq, struct scatterlist *sg, unsigned int num, void *data, void *ctx,
                            gfp_t gfp)
{
    return virtqueue_add(vq, &sg, num, 0, 1, data, ctx, gfp);
}

bool virtqueue_kick_prepare(struct virtqueue *_vq)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    return vq->packed_ring ? virtqueue_kick_prepare_packed(vq) : virtqueue_kick_prepare_split(_vq);
}

bool virtqueue_notify(struct virtqueue *_vq)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    if (unlikely(vq->broken))
        return false;
    if (!vq->notify(_vq)) {
        vq->broken = true;
        return false;
    }
    return true;
}

bool virtqueue_kick(struct virtqueue *vq)
{
    if (virtqueue_kick_prepare(vq))
        return virtqueue_notify(vq);
    return true;
}

void *virtqueue_get_buf_ctx(struct virtqueue *_vq, unsigned int *len, void **ctx)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    return vq->packed_ring ? virtqueue_get_buf_ctx_packed(vq, len, ctx) : virtqueue_get_buf_ctx_split(_vq, len, ctx);
}

void *virtqueue_get_buf(struct virtqueue *_vq, unsigned int *len) { return virtqueue_get_buf_ctx(_vq, len, nullptr); }

void virtqueue_disable_cb(struct virtqueue *_vq)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    if (vq->packed_ring)
        virtqueue_disable_cb_packed(vq);
    else
        virtqueue_disable_cb_split(_vq);
}

unsigned int virtqueue_enable_cb_prepare(struct virtqueue *_vq)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    if (vq->event_triggered)
        vq->event_triggered = false;
    return vq->packed_ring ? virtqueue_enable_cb_prepare_packed(vq) : virtqueue_enable_cb_prepare_split(_vq);
}

bool virtqueue_poll(struct virtqueue *_vq, unsigned int last_used_idx)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    if (unlikely(vq->broken))
        return false;
    virtio_mb(vq->weak_barriers);
    if (vq->packed_ring)
        return virtqueue_poll_packed(vq, static_cast<u16>(last_used_idx));
    return virtqueue_poll_split(_vq, last_used_idx);
}

bool virtqueue_enable_cb(struct virtqueue *_vq)
{
    unsigned int last_used_idx = virtqueue_enable_cb_prepare(_vq);
    return !virtqueue_poll(_vq, last_used_idx);
}

bool virtqueue_enable_cb_delayed(struct virtqueue *_vq)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    if (vq->event_triggered)
        vq->event_triggered = false;
    return vq->packed_ring ? virtqueue_enable_cb_delayed_packed(vq) : virtqueue_enable_cb_delayed_split(_vq);
}

void *virtqueue_detach_unused_buf(struct virtqueue *_vq)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    return vq->packed_ring ? virtqueue_detach_unused_buf_packed(vq) : virtqueue_detach_unused_buf_split(_vq);
}

unsigned int virtqueue_get_vring_size(const struct virtqueue *_vq)
{
    return vring_num(container_of(_vq, const struct vring_virtqueue, vq));
}

bool virtqueue_is_broken(const struct virtqueue *_vq)
{
    return READ_ONCE(container_of(_vq, const struct vring_virtqueue, vq)->broken);
}

void __virtqueue_break(struct virtqueue *_vq) { WRITE_ONCE(to_vvq(_vq)->broken, true); }
void __virtqueue_unbreak(struct virtqueue *_vq) { WRITE_ONCE(to_vvq(_vq)->broken, false); }

void virtio_break_device(struct virtio_device *dev)
{
    struct virtqueue *_vq;
    spin_lock(&dev->vqs_list_lock);
    list_for_each_entry(_vq, &dev->vqs, list)
        WRITE_ONCE(to_vvq(_vq)->broken, true);
    spin_unlock(&dev->vqs_list_lock);
}

void __virtio_unbreak_device(struct virtio_device *dev)
{
    struct virtqueue *_vq;
    spin_lock(&dev->vqs_list_lock);
    list_for_each_entry(_vq, &dev->vqs, list)
        WRITE_ONCE(to_vvq(_vq)->broken, false);
    spin_unlock(&dev->vqs_list_lock);
}

const struct vring *virtqueue_get_vring(const struct virtqueue *vq)
{
    return &container_of(vq, const struct vring_virtqueue, vq)->split.vring;
}

dma_addr_t virtqueue_get_desc_addr(const struct virtqueue *_vq)
{
    const struct vring_virtqueue *vq = container_of(_vq, const struct vring_virtqueue, vq);
    BUG_ON(!vq->we_own_ring);
    if (vq->packed_ring)
        return vq->packed.ring_dma_addr;
    return vq->split.queue_dma_addr;
}

dma_addr_t virtqueue_get_avail_addr(const struct virtqueue *_vq)
{
    const struct vring_virtqueue *vq = container_of(_vq, const struct vring_virtqueue, vq);
    BUG_ON(!vq->we_own_ring);
    if (vq->packed_ring)
        return vq->packed.driver_event_dma_addr;
    return vq->split.queue_dma_addr +
           (reinterpret_cast<char *>(vq->split.vring.avail) - reinterpret_cast<char *>(vq->split.vring.desc));
}

dma_addr_t virtqueue_get_used_addr(const struct virtqueue *_vq)
{
    const struct vring_virtqueue *vq = container_of(_vq, const struct vring_virtqueue, vq);
    BUG_ON(!vq->we_own_ring);
    if (vq->packed_ring)
        return vq->packed.device_event_dma_addr;
    return vq->split.queue_dma_addr +
           (reinterpret_cast<char *>(vq->split.vring.used) - reinterpret_cast<char *>(vq->split.vring.desc));
}

// Queue reset and resize need transport support that the memory-mapped
// transport does not offer.
static int virtqueue_disable_and_recycle(struct virtqueue *_vq, void (*recycle)(struct virtqueue *vq, void *buf))
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    struct virtio_device *vdev = vq->vq.vdev;
    if (!vq->we_own_ring)
        return -EPERM;
    if (!vdev->config->disable_vq_and_reset || !vdev->config->enable_vq_after_reset)
        return -ENOENT;
    int err = vdev->config->disable_vq_and_reset(_vq);
    if (err)
        return err;
    void *buf;
    while ((buf = virtqueue_detach_unused_buf(_vq)) != nullptr)
        recycle(_vq, buf);
    return 0;
}

static int virtqueue_enable_after_reset(struct virtqueue *_vq)
{
    struct virtio_device *vdev = _vq->vdev;
    if (vdev->config->enable_vq_after_reset(_vq))
        return -EBUSY;
    return 0;
}

int virtqueue_reset(struct virtqueue *_vq, void (*recycle)(struct virtqueue *vq, void *buf))
{
    int err = virtqueue_disable_and_recycle(_vq, recycle);
    if (err)
        return err;
    if (to_vvq(_vq)->packed_ring)
        virtqueue_reinit_packed(to_vvq(_vq));
    else
        virtqueue_reinit_split(to_vvq(_vq));
    return virtqueue_enable_after_reset(_vq);
}

int virtqueue_resize(struct virtqueue *_vq, u32 num, void (*recycle)(struct virtqueue *vq, void *buf))
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    if (num > vq->vq.num_max)
        return -E2BIG;
    if (!num)
        return -EINVAL;
    if (vring_num(vq) == num)
        return 0;
    int err = virtqueue_disable_and_recycle(_vq, recycle);
    if (err)
        return err;
    if (vq->packed_ring) {
        int resize_err = virtqueue_resize_packed(vq, num);
        if (virtqueue_enable_after_reset(_vq))
            return -EBUSY;
        return resize_err;
    }

    struct virtio_device *vdev = _vq->vdev;
    struct vring_virtqueue_split vring_split = {};
    int resize_err = vring_alloc_queue_split(&vring_split, vdev, num, vq->split.vring_align,
                                             vq->split.may_reduce_num, vring_dma_dev(vq));
    if (!resize_err) {
        resize_err = vring_alloc_state_extra_split(&vring_split);
        if (resize_err)
            vring_free_queue(vdev, vring_split.queue_size_in_bytes, vring_split.vring.desc,
                             vring_split.queue_dma_addr, vring_dma_dev(vq));
    }
    if (!resize_err) {
        vring_free_split(&vq->split, vdev, vring_dma_dev(vq));
        vq->split = vring_split;
        vq->free_head = 0;
        virtqueue_init(vq, num);
        virtqueue_vring_init_split(&vq->split, vq);
    } else {
        virtqueue_reinit_split(vq);
    }
    if (virtqueue_enable_after_reset(_vq))
        return -EBUSY;
    return resize_err ? -ENOMEM : 0;
}

// DMA for drivers that map their own buffers.

int virtqueue_set_dma_premapped(struct virtqueue *_vq)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    if (vq->vq.num_free != vring_num(vq) || !vq->use_dma_api)
        return -EINVAL;
    vq->premapped = true;
    vq->do_unmap = false;
    return 0;
}

struct device *virtqueue_dma_dev(struct virtqueue *_vq)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    return vq->use_dma_api ? vring_dma_dev(vq) : nullptr;
}

dma_addr_t virtqueue_dma_map_single_attrs(struct virtqueue *_vq, void *ptr, size_t size,
                                          enum dma_data_direction dir, unsigned long attrs)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    if (!vq->use_dma_api)
        return static_cast<dma_addr_t>(__pa(ptr));
    if (is_vmalloc_addr(ptr)) {
        WARN_ONCE(1, "%s %s: rejecting DMA map of vmalloc memory\n", dev_driver_string(&_vq->vdev->dev),
                  dev_name(&_vq->vdev->dev));
        return DMA_ADDR_INVALID;
    }
    return dma_map_page_attrs(vring_dma_dev(vq), virt_to_page(ptr), offset_in_page(ptr), size, dir, attrs);
}

void virtqueue_dma_unmap_single_attrs(struct virtqueue *_vq, dma_addr_t addr, size_t size,
                                      enum dma_data_direction dir, unsigned long attrs)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    if (vq->use_dma_api)
        dma_unmap_page_attrs(vring_dma_dev(vq), addr, size, dir, attrs);
}

int virtqueue_dma_mapping_error(struct virtqueue *_vq, dma_addr_t addr)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    return vq->use_dma_api ? dma_mapping_error(vring_dma_dev(vq), addr) : 0;
}

bool virtqueue_dma_need_sync(struct virtqueue *_vq, dma_addr_t addr)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    return vq->use_dma_api && dma_need_sync(vring_dma_dev(vq), addr);
}

void virtqueue_dma_sync_single_range_for_cpu(struct virtqueue *_vq, dma_addr_t addr, unsigned long offset,
                                             size_t size, enum dma_data_direction dir)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    if (vq->use_dma_api)
        dma_sync_single_for_cpu(vring_dma_dev(vq), addr + offset, size, dir);
}

void virtqueue_dma_sync_single_range_for_device(struct virtqueue *_vq, dma_addr_t addr, unsigned long offset,
                                                size_t size, enum dma_data_direction dir)
{
    struct vring_virtqueue *vq = to_vvq(_vq);
    if (vq->use_dma_api)
        dma_sync_single_for_device(vring_dma_dev(vq), addr + offset, size, dir);
}
