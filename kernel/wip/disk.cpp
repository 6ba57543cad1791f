// Placeholders for calls the disk code makes into work that has not
// landed yet. Each is weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/blkdev.h>
#include <norix/blk-mq.h>
#include <norix/err.h>

// Queue attributes in sysfs (blkmq): a disk's "queue" directory stays
// empty until they land.
__weak int blk_register_queue(struct gendisk *disk) { return 0; }
__weak void blk_unregister_queue(struct gendisk *disk) {}

// Disk allocation for request-based drivers (blkmq): a queue from the tag
// set, then the disk on it, which owns the queue.
__weak struct gendisk *__blk_mq_alloc_disk(struct blk_mq_tag_set *set, void *queuedata, void *lkclass)
{
    struct request_queue *q = blk_mq_init_queue(set);
    if (IS_ERR(q))
        return static_cast<struct gendisk *>(ERR_CAST(q));
    q->queuedata = queuedata;
    struct gendisk *disk = __alloc_disk_node(q, set->numa_node);
    if (!disk) {
        blk_mq_destroy_queue(q);
        blk_put_queue(q);
        return static_cast<struct gendisk *>(ERR_PTR(-ENOMEM));
    }
    set_bit(DISK_OWNS_QUEUE, &disk->state);
    return disk;
}
