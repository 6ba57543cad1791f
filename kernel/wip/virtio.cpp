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

