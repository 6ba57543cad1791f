#pragma once
// Hardware-queue maps that follow a virtio device's queue interrupts.
struct blk_mq_queue_map;
struct virtio_device;

void blk_mq_virtio_map_queues(struct blk_mq_queue_map *qmap, struct virtio_device *vdev, int first_vec);
