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

// Request mapping (blk-mq merging): segments of the request's bios, with
// physically contiguous pieces merged within the queue's segment size and
// boundary, as the segment count was made.
__weak int __blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist,
                           struct scatterlist **last_sg)
{
    struct bio *bio;
    int nsegs = 0;
    unsigned int max_seg = queue_max_segment_size(q);
    unsigned long boundary = queue_segment_boundary(q);

    auto add = [&](struct page *page, unsigned int offset, unsigned int len) {
        phys_addr_t phys = page_to_phys(page) + offset;
        struct scatterlist *last = *last_sg;
        if (last && sg_phys(last) + last->length == phys && last->length + len <= max_seg &&
            ((sg_phys(last) | boundary) == ((phys + len - 1) | boundary))) {
            last->length += len;
            return;
        }
        struct scatterlist *sg = last ? sg_next(last) : sglist;
        if (last)
            sg_unmark_end(last);
        sg_set_page(sg, page, len, offset);
        *last_sg = sg;
        nsegs++;
    };

    if (rq->rq_flags & RQF_SPECIAL_PAYLOAD) {
        add(rq->special_vec.bv_page, rq->special_vec.bv_offset, rq->special_vec.bv_len);
    } else {
        __rq_for_each_bio(bio, rq) {
            struct bio_vec bv;
            struct bvec_iter iter;
            bio_for_each_bvec(bv, bio, iter) {
                // A piece longer than a segment is cut at page boundaries.
                unsigned int done = 0;
                while (done < bv.bv_len) {
                    unsigned int offset = bv.bv_offset + done;
                    struct page *page = bv.bv_page + offset / PAGE_SIZE;
                    offset %= PAGE_SIZE;
                    unsigned int len = min_t(unsigned int, bv.bv_len - done, PAGE_SIZE - offset);
                    add(page, offset, len);
                    done += len;
                }
            }
        }
    }
    if (*last_sg)
        sg_mark_end(*last_sg);
    return nsegs;
}

// Disks on blk-mq queues (blk-mq): a queue for the tag set and a disk that
// owns it.
__weak struct gendisk *__blk_mq_alloc_disk(struct blk_mq_tag_set *set, void *queuedata, void *lkclass)
{
    struct request_queue *q = blk_mq_init_queue(set);
    if (IS_ERR(q))
        return static_cast<struct gendisk *>(static_cast<void *>(q));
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
