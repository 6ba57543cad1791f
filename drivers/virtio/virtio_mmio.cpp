// Virtio over memory-mapped registers, in the legacy (version 1) and
// current (version 2) layouts. Each "virtio,mmio" device-tree node is a
// platform device with one register window and one interrupt.
#include <norix/virtio_config.h>
#include <norix/platform_device.h>
#include <norix/of.h>
#include <norix/slab.h>
#include <norix/init.h>
#include <norix/interrupt.h>
#include <norix/spinlock.h>
#include <norix/list.h>
#include <uapi/norix/virtio_mmio.h>
#include <uapi/norix/virtio_ring.h>
#include <asm/io.h>

// Legacy devices take ring addresses as page numbers of this size.
#define VIRTIO_MMIO_VRING_ALIGN PAGE_SIZE

struct virtio_mmio_device {
    struct virtio_device vdev;
    struct platform_device *pdev;
    void *base;
    unsigned long version;
    spinlock_t lock;
    struct list_head virtqueues;
};

struct virtio_mmio_vq_info {
    struct virtqueue *vq;
    struct list_head node;
};

#define to_virtio_mmio_device(_plat_dev) container_of(_plat_dev, struct virtio_mmio_device, vdev)

// writel and readl carry the barriers: ring memory written before a
// register write is visible to the device, and a register read is
// complete before what follows it.
static inline u32 vm_readl(struct virtio_mmio_device *vm_dev, unsigned off)
{
    return readl(static_cast<char *>(vm_dev->base) + off);
}
static inline void vm_writel(struct virtio_mmio_device *vm_dev, unsigned off, u32 val)
{
    writel(val, static_cast<char *>(vm_dev->base) + off);
}

static u64 vm_get_features(struct virtio_device *vdev)
{
    struct virtio_mmio_device *vm_dev = to_virtio_mmio_device(vdev);
    vm_writel(vm_dev, VIRTIO_MMIO_DEVICE_FEATURES_SEL, 1);
    u64 features = vm_readl(vm_dev, VIRTIO_MMIO_DEVICE_FEATURES);
    features <<= 32;
    vm_writel(vm_dev, VIRTIO_MMIO_DEVICE_FEATURES_SEL, 0);
    features |= vm_readl(vm_dev, VIRTIO_MMIO_DEVICE_FEATURES);
    return features;
}

static int vm_finalize_features(struct virtio_device *vdev)
{
    struct virtio_mmio_device *vm_dev = to_virtio_mmio_device(vdev);
    vring_transport_features(vdev);
    if (vm_dev->version == 2 && !__virtio_test_bit(vdev, VIRTIO_F_VERSION_1)) {
        dev_err(&vdev->dev, "New virtio-mmio devices (version 2) must provide VIRTIO_F_VERSION_1 feature!\n");
        return -EINVAL;
    }
    vm_writel(vm_dev, VIRTIO_MMIO_DRIVER_FEATURES_SEL, 1);
    vm_writel(vm_dev, VIRTIO_MMIO_DRIVER_FEATURES, static_cast<u32>(vdev->features >> 32));
    vm_writel(vm_dev, VIRTIO_MMIO_DRIVER_FEATURES_SEL, 0);
    vm_writel(vm_dev, VIRTIO_MMIO_DRIVER_FEATURES, static_cast<u32>(vdev->features));
    return 0;
}

static void vm_get(struct virtio_device *vdev, unsigned int offset, void *buf, unsigned int len)
{
    struct virtio_mmio_device *vm_dev = to_virtio_mmio_device(vdev);
    char *base = static_cast<char *>(vm_dev->base) + VIRTIO_MMIO_CONFIG;
    if (vm_dev->version == 1) {
        u8 *ptr = static_cast<u8 *>(buf);
        for (unsigned i = 0; i < len; i++)
            ptr[i] = readb(base + offset + i);
        return;
    }
    switch (len) {
    case 1: {
        u8 b = readb(base + offset);
        memcpy(buf, &b, sizeof(b));
        break;
    }
    case 2: {
        u16 w = readw(base + offset);
        memcpy(buf, &w, sizeof(w));
        break;
    }
    case 4: {
        u32 l = readl(base + offset);
        memcpy(buf, &l, sizeof(l));
        break;
    }
    case 8: {
        u32 l = readl(base + offset);
        memcpy(buf, &l, sizeof(l));
        l = readl(base + offset + sizeof(l));
        memcpy(static_cast<char *>(buf) + sizeof(l), &l, sizeof(l));
        break;
    }
    default:
        BUG();
    }
}

static void vm_set(struct virtio_device *vdev, unsigned int offset, const void *buf, unsigned int len)
{
    struct virtio_mmio_device *vm_dev = to_virtio_mmio_device(vdev);
    char *base = static_cast<char *>(vm_dev->base) + VIRTIO_MMIO_CONFIG;
    if (vm_dev->version == 1) {
        const u8 *ptr = static_cast<const u8 *>(buf);
        for (unsigned i = 0; i < len; i++)
            writeb(ptr[i], base + offset + i);
        return;
    }
    switch (len) {
    case 1: {
        u8 b;
        memcpy(&b, buf, sizeof(b));
        writeb(b, base + offset);
        break;
    }
    case 2: {
        u16 w;
        memcpy(&w, buf, sizeof(w));
        writew(w, base + offset);
        break;
    }
    case 4: {
        u32 l;
        memcpy(&l, buf, sizeof(l));
        writel(l, base + offset);
        break;
    }
    case 8: {
        u32 l;
        memcpy(&l, buf, sizeof(l));
        writel(l, base + offset);
        memcpy(&l, static_cast<const char *>(buf) + sizeof(l), sizeof(l));
        writel(l, base + offset + sizeof(l));
        break;
    }
    default:
        BUG();
    }
}

static u32 vm_generation(struct virtio_device *vdev)
{
    struct virtio_mmio_device *vm_dev = to_virtio_mmio_device(vdev);
    if (vm_dev->version == 1)
        return 0;
    return vm_readl(vm_dev, VIRTIO_MMIO_CONFIG_GENERATION);
}

static u8 vm_get_status(struct virtio_device *vdev)
{
    return vm_readl(to_virtio_mmio_device(vdev), VIRTIO_MMIO_STATUS) & 0xff;
}

static void vm_set_status(struct virtio_device *vdev, u8 status)
{
    // Resetting goes through vm_reset.
    BUG_ON(status == 0);
    vm_writel(to_virtio_mmio_device(vdev), VIRTIO_MMIO_STATUS, status);
}

static void vm_reset(struct virtio_device *vdev)
{
    vm_writel(to_virtio_mmio_device(vdev), VIRTIO_MMIO_STATUS, 0);
}

static bool vm_notify(struct virtqueue *vq)
{
    vm_writel(to_virtio_mmio_device(vq->vdev), VIRTIO_MMIO_QUEUE_NOTIFY, vq->index);
    return true;
}

static bool vm_notify_with_data(struct virtqueue *vq)
{
    vm_writel(to_virtio_mmio_device(vq->vdev), VIRTIO_MMIO_QUEUE_NOTIFY, vring_notification_data(vq));
    return true;
}

static irqreturn_t vm_interrupt(int irq, void *opaque)
{
    auto *vm_dev = static_cast<struct virtio_mmio_device *>(opaque);
    struct virtio_mmio_vq_info *info;
    irqreturn_t ret = IRQ_NONE;

    // Acknowledge first, then drain: a completion after the read raises
    // the line again.
    u32 status = vm_readl(vm_dev, VIRTIO_MMIO_INTERRUPT_STATUS);
    vm_writel(vm_dev, VIRTIO_MMIO_INTERRUPT_ACK, status);

    if (unlikely(status & VIRTIO_MMIO_INT_CONFIG)) {
        virtio_config_changed(&vm_dev->vdev);
        ret = IRQ_HANDLED;
    }
    if (likely(status & VIRTIO_MMIO_INT_VRING)) {
        unsigned long flags;
        spin_lock_irqsave(&vm_dev->lock, flags);
        list_for_each_entry(info, &vm_dev->virtqueues, node)
            ret = static_cast<irqreturn_t>(ret | vring_interrupt(irq, info->vq));
        spin_unlock_irqrestore(&vm_dev->lock, flags);
    }
    return ret;
}

static void vm_deactivate_queue(struct virtio_mmio_device *vm_dev)
{
    if (vm_dev->version == 1) {
        vm_writel(vm_dev, VIRTIO_MMIO_QUEUE_PFN, 0);
    } else {
        vm_writel(vm_dev, VIRTIO_MMIO_QUEUE_READY, 0);
        WARN_ON(vm_readl(vm_dev, VIRTIO_MMIO_QUEUE_READY));
    }
}

static void vm_del_vq(struct virtqueue *vq)
{
    struct virtio_mmio_device *vm_dev = to_virtio_mmio_device(vq->vdev);
    auto *info = static_cast<struct virtio_mmio_vq_info *>(vq->priv);
    unsigned int index = vq->index;
    unsigned long flags;

    spin_lock_irqsave(&vm_dev->lock, flags);
    list_del(&info->node);
    spin_unlock_irqrestore(&vm_dev->lock, flags);

    vm_writel(vm_dev, VIRTIO_MMIO_QUEUE_SEL, index);
    vm_deactivate_queue(vm_dev);
    vring_del_virtqueue(vq);
    kfree(info);
}

static void vm_del_vqs(struct virtio_device *vdev)
{
    struct virtio_mmio_device *vm_dev = to_virtio_mmio_device(vdev);
    struct virtqueue *vq, *n;
    list_for_each_entry_safe(vq, n, &vdev->vqs, list)
        vm_del_vq(vq);
    free_irq(platform_get_irq(vm_dev->pdev, 0), vm_dev);
}

static void vm_synchronize_cbs(struct virtio_device *vdev)
{
    struct virtio_mmio_device *vm_dev = to_virtio_mmio_device(vdev);
    synchronize_irq(platform_get_irq(vm_dev->pdev, 0));
}

static struct virtqueue *vm_setup_vq(struct virtio_device *vdev, unsigned int index,
                                     void (*callback)(struct virtqueue *vq), const char *name, bool ctx)
{
    struct virtio_mmio_device *vm_dev = to_virtio_mmio_device(vdev);
    bool (*notify)(struct virtqueue *vq) =
        __virtio_test_bit(vdev, VIRTIO_F_NOTIFICATION_DATA) ? vm_notify_with_data : vm_notify;
    struct virtio_mmio_vq_info *info;
    struct virtqueue *vq;
    unsigned long flags;
    unsigned int num;
    int err;

    if (!name)
        return nullptr;

    vm_writel(vm_dev, VIRTIO_MMIO_QUEUE_SEL, index);
    if (vm_readl(vm_dev, vm_dev->version == 1 ? VIRTIO_MMIO_QUEUE_PFN : VIRTIO_MMIO_QUEUE_READY)) {
        err = -ENOENT;
        goto error_available;
    }

    info = static_cast<struct virtio_mmio_vq_info *>(kmalloc(sizeof(*info), GFP_KERNEL));
    if (!info) {
        err = -ENOMEM;
        goto error_kmalloc;
    }

    num = vm_readl(vm_dev, VIRTIO_MMIO_QUEUE_NUM_MAX);
    if (num == 0) {
        err = -ENOENT;
        goto error_new_virtqueue;
    }

    vq = vring_create_virtqueue(index, num, VIRTIO_MMIO_VRING_ALIGN, vdev, true, true, ctx, notify, callback, name);
    if (!vq) {
        err = -ENOMEM;
        goto error_new_virtqueue;
    }
    vq->num_max = num;

    vm_writel(vm_dev, VIRTIO_MMIO_QUEUE_NUM, virtqueue_get_vring_size(vq));
    if (vm_dev->version == 1) {
        u64 q_pfn = virtqueue_get_desc_addr(vq) / PAGE_SIZE;
        vm_writel(vm_dev, VIRTIO_MMIO_QUEUE_ALIGN, PAGE_SIZE);
        vm_writel(vm_dev, VIRTIO_MMIO_QUEUE_PFN, static_cast<u32>(q_pfn));
    } else {
        u64 addr = virtqueue_get_desc_addr(vq);
        vm_writel(vm_dev, VIRTIO_MMIO_QUEUE_DESC_LOW, static_cast<u32>(addr));
        vm_writel(vm_dev, VIRTIO_MMIO_QUEUE_DESC_HIGH, static_cast<u32>(addr >> 32));
        addr = virtqueue_get_avail_addr(vq);
        vm_writel(vm_dev, VIRTIO_MMIO_QUEUE_AVAIL_LOW, static_cast<u32>(addr));
        vm_writel(vm_dev, VIRTIO_MMIO_QUEUE_AVAIL_HIGH, static_cast<u32>(addr >> 32));
        addr = virtqueue_get_used_addr(vq);
        vm_writel(vm_dev, VIRTIO_MMIO_QUEUE_USED_LOW, static_cast<u32>(addr));
        vm_writel(vm_dev, VIRTIO_MMIO_QUEUE_USED_HIGH, static_cast<u32>(addr >> 32));
        vm_writel(vm_dev, VIRTIO_MMIO_QUEUE_READY, 1);
    }

    vq->priv = info;
    info->vq = vq;
    spin_lock_irqsave(&vm_dev->lock, flags);
    list_add(&info->node, &vm_dev->virtqueues);
    spin_unlock_irqrestore(&vm_dev->lock, flags);
    return vq;

error_new_virtqueue:
    vm_deactivate_queue(vm_dev);
    kfree(info);
error_kmalloc:
error_available:
    return static_cast<struct virtqueue *>(ERR_PTR(err));
}

static int vm_find_vqs(struct virtio_device *vdev, unsigned int nvqs, struct virtqueue *vqs[],
                       vq_callback_t *callbacks[], const char *const names[], const bool *ctx,
                       struct irq_affinity *desc)
{
    struct virtio_mmio_device *vm_dev = to_virtio_mmio_device(vdev);
    int irq = platform_get_irq(vm_dev->pdev, 0);
    int i, err, queue_idx = 0;

    if (irq < 0)
        return irq;
    err = request_irq(irq, vm_interrupt, IRQF_SHARED, dev_name(&vdev->dev), vm_dev);
    if (err)
        return err;
    if (of_property_read_bool(vm_dev->pdev->dev.of_node, "wakeup-source"))
        enable_irq_wake(irq);

    for (i = 0; i < static_cast<int>(nvqs); ++i) {
        if (!names[i]) {
            vqs[i] = nullptr;
            continue;
        }
        vqs[i] = vm_setup_vq(vdev, queue_idx++, callbacks[i], names[i], ctx ? ctx[i] : false);
        if (IS_ERR(vqs[i])) {
            vm_del_vqs(vdev);
            return PTR_ERR(vqs[i]);
        }
    }
    return 0;
}

static const char *vm_bus_name(struct virtio_device *vdev)
{
    return to_virtio_mmio_device(vdev)->pdev->name;
}

static bool vm_get_shm_region(struct virtio_device *vdev, struct virtio_shm_region *region, u8 id)
{
    struct virtio_mmio_device *vm_dev = to_virtio_mmio_device(vdev);
    vm_writel(vm_dev, VIRTIO_MMIO_SHM_SEL, id);
    u64 len = vm_readl(vm_dev, VIRTIO_MMIO_SHM_LEN_LOW);
    len |= static_cast<u64>(vm_readl(vm_dev, VIRTIO_MMIO_SHM_LEN_HIGH)) << 32;
    region->len = len;
    // All ones: no such region.
    if (len == ~0ULL)
        return false;
    u64 addr = vm_readl(vm_dev, VIRTIO_MMIO_SHM_BASE_LOW);
    addr |= static_cast<u64>(vm_readl(vm_dev, VIRTIO_MMIO_SHM_BASE_HIGH)) << 32;
    region->addr = addr;
    return true;
}

static const struct virtio_config_ops virtio_mmio_config_ops = {
    .get = vm_get,
    .set = vm_set,
    .generation = vm_generation,
    .get_status = vm_get_status,
    .set_status = vm_set_status,
    .reset = vm_reset,
    .find_vqs = vm_find_vqs,
    .del_vqs = vm_del_vqs,
    .synchronize_cbs = vm_synchronize_cbs,
    .get_features = vm_get_features,
    .finalize_features = vm_finalize_features,
    .bus_name = vm_bus_name,
    .get_shm_region = vm_get_shm_region,
};

// Power management: the system has no sleep states yet, so these have no
// caller.
[[maybe_unused]] static int virtio_mmio_freeze(struct device *dev)
{
    auto *vm_dev = static_cast<struct virtio_mmio_device *>(dev_get_drvdata(dev));
    return virtio_device_freeze(&vm_dev->vdev);
}

[[maybe_unused]] static int virtio_mmio_restore(struct device *dev)
{
    auto *vm_dev = static_cast<struct virtio_mmio_device *>(dev_get_drvdata(dev));
    if (vm_dev->version == 1)
        vm_writel(vm_dev, VIRTIO_MMIO_GUEST_PAGE_SIZE, PAGE_SIZE);
    return virtio_device_restore(&vm_dev->vdev);
}

static void virtio_mmio_release_dev(struct device *_d)
{
    struct virtio_device *vdev = dev_to_virtio(_d);
    kfree(to_virtio_mmio_device(vdev));
}

static int virtio_mmio_probe(struct platform_device *pdev)
{
    struct virtio_mmio_device *vm_dev;
    unsigned long magic;
    int rc;

    vm_dev = static_cast<struct virtio_mmio_device *>(kzalloc(sizeof(*vm_dev), GFP_KERNEL));
    if (!vm_dev)
        return -ENOMEM;
    vm_dev->vdev.dev.parent = &pdev->dev;
    vm_dev->vdev.dev.release = virtio_mmio_release_dev;
    vm_dev->vdev.config = &virtio_mmio_config_ops;
    vm_dev->pdev = pdev;
    INIT_LIST_HEAD(&vm_dev->virtqueues);
    spin_lock_init(&vm_dev->lock);

    vm_dev->base = devm_platform_ioremap_resource(pdev, 0);
    if (IS_ERR(vm_dev->base)) {
        rc = PTR_ERR(vm_dev->base);
        goto free_vm_dev;
    }

    magic = vm_readl(vm_dev, VIRTIO_MMIO_MAGIC_VALUE);
    if (magic != VIRTIO_MMIO_MAGIC) {
        dev_warn(&pdev->dev, "Wrong magic value 0x%08lx!\n", magic);
        rc = -ENODEV;
        goto free_vm_dev;
    }

    vm_dev->version = vm_readl(vm_dev, VIRTIO_MMIO_VERSION);
    if (vm_dev->version < 1 || vm_dev->version > 2) {
        dev_err(&pdev->dev, "Version %ld not supported!\n", vm_dev->version);
        rc = -ENXIO;
        goto free_vm_dev;
    }

    vm_dev->vdev.id.device = vm_readl(vm_dev, VIRTIO_MMIO_DEVICE_ID);
    if (vm_dev->vdev.id.device == 0) {
        // An empty placeholder slot.
        rc = -ENODEV;
        goto free_vm_dev;
    }
    vm_dev->vdev.id.vendor = vm_readl(vm_dev, VIRTIO_MMIO_VENDOR_ID);

    if (vm_dev->version == 1) {
        vm_writel(vm_dev, VIRTIO_MMIO_GUEST_PAGE_SIZE, PAGE_SIZE);
        rc = dma_set_mask(&pdev->dev, DMA_BIT_MASK(64));
        // QueuePFN holds 32 bits of page number.
        if (!rc)
            rc = dma_set_coherent_mask(&pdev->dev, DMA_BIT_MASK(32 + PAGE_SHIFT));
    } else {
        rc = dma_set_mask_and_coherent(&pdev->dev, DMA_BIT_MASK(64));
    }
    if (rc)
        rc = dma_set_mask_and_coherent(&pdev->dev, DMA_BIT_MASK(32));
    if (rc)
        dev_warn(&pdev->dev, "Failed to enable 64-bit or 32-bit DMA.  Trying to continue, but this might not work.\n");

    platform_set_drvdata(pdev, vm_dev);
    rc = register_virtio_device(&vm_dev->vdev);
    if (rc)
        put_device(&vm_dev->vdev.dev);
    return rc;

free_vm_dev:
    kfree(vm_dev);
    return rc;
}

static int virtio_mmio_remove(struct platform_device *pdev)
{
    auto *vm_dev = static_cast<struct virtio_mmio_device *>(platform_get_drvdata(pdev));
    unregister_virtio_device(&vm_dev->vdev);
    return 0;
}

static const struct of_device_id virtio_mmio_match[] = {
    {.compatible = "virtio,mmio"},
    {},
};

static struct platform_driver virtio_mmio_driver = {
    .probe = virtio_mmio_probe,
    .remove = virtio_mmio_remove,
    .driver =
        {
            .name = "virtio-mmio",
            .of_match_table = virtio_mmio_match,
        },
};

static int __init virtio_mmio_init(void) { return platform_driver_register(&virtio_mmio_driver); }
device_initcall(virtio_mmio_init);

[[maybe_unused]] static void virtio_mmio_exit(void) { platform_driver_unregister(&virtio_mmio_driver); }
