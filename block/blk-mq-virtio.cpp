// Hardware-queue maps that follow the interrupt affinity of a virtio
// device's virtqueues, so that a CPU submits on the queue whose
// completions it takes.
#include <norix/blk-mq.h>
#include <norix/blk-mq-virtio.h>
#include <norix/cpumask.h>
#include <norix/virtio_config.h>

void blk_mq_virtio_map_queues(struct blk_mq_queue_map *qmap, struct virtio_device *vdev, int first_vec)
{
    if (!vdev->config->get_vq_affinity)
        goto fallback;

    for (unsigned int queue = 0; queue < qmap->nr_queues; queue++) {
        const struct cpumask *mask = vdev->config->get_vq_affinity(vdev, first_vec + queue);
        unsigned int cpu;
        // One queue without a mask: the default spreading covers all,
        // overwriting what earlier masks mapped.
        if (!mask)
            goto fallback;
        for_each_cpu(cpu, mask) qmap->mq_map[cpu] = qmap->queue_offset + queue;
    }
    return;

fallback:
    blk_mq_map_queues(qmap);
}
