// Placeholders for calls the DMA and virtio code makes into work that has
// not landed yet. Each is weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/dma-mapping.h>

// Per-device coherent pools (reserved-memory DMA pools): no device has one
// yet, so the pool never answers.
__weak bool dma_alloc_from_dev_coherent(struct device *dev, ssize_t size, dma_addr_t *dma_handle, void **ret)
{
    return false;
}

// Per-device coherent pools: nothing was allocated from one.
__weak bool dma_release_from_dev_coherent(struct device *dev, int order, void *vaddr) { return false; }

#include <norix/blk-mq.h>
#include <norix/blk-mq-virtio.h>
#include <norix/bio.h>
#include <norix/genhd.h>
#include <norix/virtio_config.h>

// Queue maps (blk-mq): the memory-mapped transport reports no interrupt
// affinity, so the map is the default spreading.
__weak void blk_mq_virtio_map_queues(struct blk_mq_queue_map *qmap, struct virtio_device *vdev, int first_vec)
{
    blk_mq_map_queues(qmap);
}

// Block majors (disks): a dynamic major once disks are registered.
__weak int __register_blkdev(unsigned int major, const char *name, void (*probe)(dev_t devt))
{
    return major ? 0 : 254;
}

// Block majors (disks).
__weak void unregister_blkdev(unsigned int major, const char *name) {}

// Disks (disks): never reached while no disk is allocated.
__weak void put_disk(struct gendisk *disk) {}
__weak void set_disk_ro(struct gendisk *disk, bool read_only) {}
__weak int device_add_disk(struct device *parent, struct gendisk *disk, const struct attribute_group **groups)
{
    return -ENODEV;
}
__weak void del_gendisk(struct gendisk *disk) {}
__weak bool set_capacity_and_notify(struct gendisk *disk, sector_t size) { return false; }
