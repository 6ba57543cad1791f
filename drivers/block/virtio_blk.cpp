// The virtio block driver: one blk-mq hardware queue per virtqueue, each
// request carried as a header, its data segments and a status byte, and
// completed from the queue interrupt (or by polling on poll queues).
#define MODULE_PARAM_PREFIX "virtio_blk."
#include <norix/virtio_config.h>
#include <norix/blk-mq.h>
#include <norix/blk-mq-virtio.h>
#include <norix/blkdev.h>
#include <norix/genhd.h>
#include <norix/bio.h>
#include <norix/idr.h>
#include <norix/init.h>
#include <norix/moduleparam.h>
#include <norix/mutex.h>
#include <norix/slab.h>
#include <norix/string_helpers.h>
#include <norix/sysfs.h>
#include <norix/workqueue.h>
#include <norix/cpumask.h>
#include <norix/sprintf.h>
#include <uapi/norix/virtio_blk.h>
#include <uapi/norix/virtio_ring.h>
#include <uapi/norix/hdreg.h>

#define PART_BITS 4
#define VQ_NAME_LEN 16
#define MAX_DISCARD_SEGMENTS 256u
// Inline scatter entries per request; more are chained from the pools.
#define VIRTIO_BLK_INLINE_SG_CNT 2
// The data segments of one request, besides its header and status.
#define VIRTIO_BLK_MAX_SG_ELEMS 32768u

static inline u32 min_not_zero(u32 a, u32 b) { return a == 0 ? b : (b == 0 ? a : (a < b ? a : b)); }

static inline int index_to_minor(int index) { return index << PART_BITS; }
static inline int minor_to_index(int minor) { return minor >> PART_BITS; }

// A logical block is a power of two from 512 bytes to a page.
static int blk_validate_block_size(unsigned long bsize)
{
    if (bsize < 512 || bsize > PAGE_SIZE || (bsize & (bsize - 1)))
        return -EINVAL;
    return 0;
}

// The discard payload rides in the request's special vector.
static void bvec_set_virt(struct bio_vec *bv, void *vaddr, unsigned int len)
{
    bv->bv_page = virt_to_page(vaddr);
    bv->bv_offset = offset_in_page(vaddr);
    bv->bv_len = len;
}
static void *bvec_virt(struct bio_vec *bv) { return static_cast<char *>(page_address(bv->bv_page)) + bv->bv_offset; }

static int major;
static DEFINE_IDA(vd_index_ida);
static struct workqueue_struct *virtblk_wq;

// 0 means no limit, no poll queues and the depth from the ring.
static unsigned int num_request_queues;
module_param(num_request_queues, uint, 0644);
static unsigned int poll_queues;
module_param(poll_queues, uint, 0644);
static unsigned int virtblk_queue_depth;
module_param_named(queue_depth, virtblk_queue_depth, uint, 0444);

struct virtio_blk_vq {
    alignas(64) struct virtqueue *vq;
    spinlock_t lock;
    char name[VQ_NAME_LEN];
};

struct virtio_blk {
    struct mutex vdev_mutex;
    struct virtio_device *vdev;
    struct gendisk *disk;
    struct blk_mq_tag_set tag_set;
    struct work_struct config_work;
    int index;
    int num_vqs;
    int io_queues[HCTX_MAX_TYPES];
    struct virtio_blk_vq *vqs;
    unsigned int zone_sectors;
};

struct virtblk_req {
    struct virtio_blk_outhdr out_hdr;
    union {
        u8 status;
        struct {
            __le64 sector;
            u8 status;
        } zone_append;
    } in_hdr;
    size_t in_hdr_len;
    struct sg_table sg_table;
    struct scatterlist sg[];
};

static inline blk_status_t virtblk_result(u8 status)
{
    switch (status) {
    case VIRTIO_BLK_S_OK:
        return BLK_STS_OK;
    case VIRTIO_BLK_S_UNSUPP:
        return BLK_STS_NOTSUPP;
    case VIRTIO_BLK_S_ZONE_OPEN_RESOURCE:
        return BLK_STS_ZONE_OPEN_RESOURCE;
    case VIRTIO_BLK_S_ZONE_ACTIVE_RESOURCE:
        return BLK_STS_ZONE_ACTIVE_RESOURCE;
    default:
        return BLK_STS_IOERR;
    }
}

static inline struct virtio_blk_vq *get_virtio_blk_vq(struct blk_mq_hw_ctx *hctx)
{
    auto *vblk = static_cast<struct virtio_blk *>(hctx->queue->queuedata);
    return &vblk->vqs[hctx->queue_num];
}

static int virtblk_add_req(struct virtqueue *vq, struct virtblk_req *vbr)
{
    struct scatterlist out_hdr, in_hdr, *sgs[3];
    unsigned int num_out = 0, num_in = 0;

    sg_init_one(&out_hdr, &vbr->out_hdr, sizeof(vbr->out_hdr));
    sgs[num_out++] = &out_hdr;
    if (vbr->sg_table.nents) {
        if (vbr->out_hdr.type & cpu_to_le32(VIRTIO_BLK_T_OUT))
            sgs[num_out++] = vbr->sg_table.sgl;
        else
            sgs[num_out + num_in++] = vbr->sg_table.sgl;
    }
    // The status is the last byte the device writes.
    sg_init_one(&in_hdr, &vbr->in_hdr.status, vbr->in_hdr_len);
    sgs[num_out + num_in++] = &in_hdr;
    return virtqueue_add_sgs(vq, sgs, num_out, num_in, vbr, GFP_ATOMIC);
}

static unsigned short virtblk_nr_discard_segments(struct request *req)
{
    unsigned short n = 0;
    struct bio *bio;
    __rq_for_each_bio(bio, req) n++;
    return n;
}

static int virtblk_setup_discard_write_zeroes_erase(struct request *req, bool unmap)
{
    unsigned short segments = virtblk_nr_discard_segments(req);
    unsigned short n = 0;
    u32 flags = unmap ? VIRTIO_BLK_WRITE_ZEROES_FLAG_UNMAP : 0;

    if (!segments)
        segments = 1;
    auto *range = static_cast<struct virtio_blk_discard_write_zeroes *>(
        kmalloc_array(segments, sizeof(struct virtio_blk_discard_write_zeroes), GFP_ATOMIC));
    if (!range)
        return -ENOMEM;

    // One segment only: the whole request, which may span several bios.
    if (req->q->limits.max_discard_segments == 1) {
        range[0].flags = cpu_to_le32(flags);
        range[0].num_sectors = cpu_to_le32(blk_rq_sectors(req));
        range[0].sector = cpu_to_le64(blk_rq_pos(req));
        n = 1;
    } else {
        struct bio *bio;
        __rq_for_each_bio(bio, req) {
            if (n >= segments)
                break;
            range[n].flags = cpu_to_le32(flags);
            range[n].num_sectors = cpu_to_le32(bio_sectors(bio));
            range[n].sector = cpu_to_le64(bio->bi_iter.bi_sector);
            n++;
        }
    }
    WARN_ON_ONCE(n != segments);

    bvec_set_virt(&req->special_vec, range, sizeof(*range) * segments);
    req->rq_flags |= RQF_SPECIAL_PAYLOAD;
    return 0;
}

static void virtblk_unmap_data(struct request *req, struct virtblk_req *vbr)
{
    if (blk_rq_nr_phys_segments(req))
        sg_free_table_chained(&vbr->sg_table, VIRTIO_BLK_INLINE_SG_CNT);
}

static int virtblk_map_data(struct blk_mq_hw_ctx *hctx, struct request *req, struct virtblk_req *vbr)
{
    if (!blk_rq_nr_phys_segments(req))
        return 0;
    vbr->sg_table.sgl = vbr->sg;
    int err = sg_alloc_table_chained(&vbr->sg_table, blk_rq_nr_phys_segments(req), vbr->sg_table.sgl,
                                     VIRTIO_BLK_INLINE_SG_CNT);
    if (unlikely(err))
        return -ENOMEM;
    return blk_rq_map_sg(hctx->queue, req, vbr->sg_table.sgl);
}

static void virtblk_cleanup_cmd(struct request *req)
{
    if (req->rq_flags & RQF_SPECIAL_PAYLOAD)
        kfree(bvec_virt(&req->special_vec));
}

static blk_status_t virtblk_setup_cmd(struct virtio_device *vdev, struct request *req, struct virtblk_req *vbr)
{
    size_t in_hdr_len = sizeof(vbr->in_hdr.status);
    bool unmap = false;
    u32 type;
    u64 sector = 0;

    // Zone management is not served (no zoned disks here).
    switch (req_op(req)) {
    case REQ_OP_ZONE_OPEN:
    case REQ_OP_ZONE_CLOSE:
    case REQ_OP_ZONE_FINISH:
    case REQ_OP_ZONE_RESET:
        return BLK_STS_NOTSUPP;
    default:
        break;
    }

    // A driver-private request comes with the header its issuer filled.
    vbr->out_hdr.ioprio = cpu_to_le32(req->ioprio);

    switch (req_op(req)) {
    case REQ_OP_READ:
        type = VIRTIO_BLK_T_IN;
        sector = blk_rq_pos(req);
        break;
    case REQ_OP_WRITE:
        type = VIRTIO_BLK_T_OUT;
        sector = blk_rq_pos(req);
        break;
    case REQ_OP_FLUSH:
        type = VIRTIO_BLK_T_FLUSH;
        break;
    case REQ_OP_DISCARD:
        type = VIRTIO_BLK_T_DISCARD;
        break;
    case REQ_OP_WRITE_ZEROES:
        type = VIRTIO_BLK_T_WRITE_ZEROES;
        unmap = !(req->cmd_flags & REQ_NOUNMAP);
        break;
    case REQ_OP_SECURE_ERASE:
        type = VIRTIO_BLK_T_SECURE_ERASE;
        break;
    case REQ_OP_ZONE_APPEND:
        type = VIRTIO_BLK_T_ZONE_APPEND;
        sector = blk_rq_pos(req);
        in_hdr_len = sizeof(vbr->in_hdr.zone_append);
        break;
    case REQ_OP_ZONE_RESET_ALL:
        type = VIRTIO_BLK_T_ZONE_RESET_ALL;
        break;
    case REQ_OP_DRV_IN:
        vbr->in_hdr_len = in_hdr_len;
        return BLK_STS_OK;
    default:
        WARN_ON_ONCE(1);
        return BLK_STS_IOERR;
    }

    vbr->in_hdr_len = in_hdr_len;
    vbr->out_hdr.type = cpu_to_le32(type);
    vbr->out_hdr.sector = cpu_to_le64(sector);

    if (type == VIRTIO_BLK_T_DISCARD || type == VIRTIO_BLK_T_WRITE_ZEROES || type == VIRTIO_BLK_T_SECURE_ERASE) {
        if (virtblk_setup_discard_write_zeroes_erase(req, unmap))
            return BLK_STS_RESOURCE;
    }
    return BLK_STS_OK;
}

// The status is the last byte of what the device may write.
static inline u8 virtblk_vbr_status(struct virtblk_req *vbr)
{
    return *(reinterpret_cast<u8 *>(&vbr->in_hdr) + vbr->in_hdr_len - 1);
}

static inline void virtblk_request_done(struct request *req)
{
    auto *vbr = static_cast<struct virtblk_req *>(blk_mq_rq_to_pdu(req));
    blk_status_t status = virtblk_result(virtblk_vbr_status(vbr));

    virtblk_unmap_data(req, vbr);
    virtblk_cleanup_cmd(req);
    if (req_op(req) == REQ_OP_ZONE_APPEND)
        req->__sector = le64_to_cpu(vbr->in_hdr.zone_append.sector);
    blk_mq_end_request(req, status);
}

static void virtblk_done(struct virtqueue *vq)
{
    auto *vblk = static_cast<struct virtio_blk *>(vq->vdev->priv);
    bool req_done = false;
    int qid = vq->index;
    struct virtblk_req *vbr;
    unsigned long flags;
    unsigned int len;

    spin_lock_irqsave(&vblk->vqs[qid].lock, flags);
    do {
        virtqueue_disable_cb(vq);
        while ((vbr = static_cast<struct virtblk_req *>(virtqueue_get_buf(vblk->vqs[qid].vq, &len))) != nullptr) {
            struct request *req = blk_mq_rq_from_pdu(vbr);
            blk_mq_complete_request(req);
            req_done = true;
        }
    } while (!virtqueue_enable_cb(vq) && !virtqueue_is_broken(vq));

    // Requests stopped on a full ring can go now.
    if (req_done)
        blk_mq_start_stopped_hw_queues(vblk->disk->queue, true);
    spin_unlock_irqrestore(&vblk->vqs[qid].lock, flags);
}

static void virtio_commit_rqs(struct blk_mq_hw_ctx *hctx)
{
    auto *vblk = static_cast<struct virtio_blk *>(hctx->queue->queuedata);
    struct virtio_blk_vq *vq = &vblk->vqs[hctx->queue_num];
    bool kick;

    spin_lock_irq(&vq->lock);
    kick = virtqueue_kick_prepare(vq->vq);
    spin_unlock_irq(&vq->lock);
    if (kick)
        virtqueue_notify(vq->vq);
}

static blk_status_t virtblk_fail_to_queue(struct request *req, int rc)
{
    virtblk_cleanup_cmd(req);
    switch (rc) {
    case -ENOSPC:
        return BLK_STS_DEV_RESOURCE;
    case -ENOMEM:
        return BLK_STS_RESOURCE;
    default:
        return BLK_STS_IOERR;
    }
}

static blk_status_t virtblk_prep_rq(struct blk_mq_hw_ctx *hctx, struct virtio_blk *vblk, struct request *req,
                                    struct virtblk_req *vbr)
{
    blk_status_t status = virtblk_setup_cmd(vblk->vdev, req, vbr);
    if (unlikely(status))
        return status;
    int num = virtblk_map_data(hctx, req, vbr);
    if (unlikely(num < 0))
        return virtblk_fail_to_queue(req, -ENOMEM);
    vbr->sg_table.nents = num;
    blk_mq_start_request(req);
    return BLK_STS_OK;
}

static blk_status_t virtio_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
    auto *vblk = static_cast<struct virtio_blk *>(hctx->queue->queuedata);
    struct request *req = bd->rq;
    auto *vbr = static_cast<struct virtblk_req *>(blk_mq_rq_to_pdu(req));
    unsigned long flags;
    int qid = hctx->queue_num;
    bool notify = false;
    blk_status_t status;
    int err;

    status = virtblk_prep_rq(hctx, vblk, req, vbr);
    if (unlikely(status))
        return status;

    spin_lock_irqsave(&vblk->vqs[qid].lock, flags);
    err = virtblk_add_req(vblk->vqs[qid].vq, vbr);
    if (err) {
        virtqueue_kick(vblk->vqs[qid].vq);
        // A full ring: completions restart the queue.
        if (err == -ENOSPC)
            blk_mq_stop_hw_queue(hctx);
        spin_unlock_irqrestore(&vblk->vqs[qid].lock, flags);
        virtblk_unmap_data(req, vbr);
        return virtblk_fail_to_queue(req, err);
    }
    if (bd->last && virtqueue_kick_prepare(vblk->vqs[qid].vq))
        notify = true;
    spin_unlock_irqrestore(&vblk->vqs[qid].lock, flags);

    // Notify after unlocking: the device may trap on the write.
    if (notify)
        virtqueue_notify(vblk->vqs[qid].vq);
    return BLK_STS_OK;
}

static bool virtblk_prep_rq_batch(struct request *req)
{
    auto *vblk = static_cast<struct virtio_blk *>(req->mq_hctx->queue->queuedata);
    auto *vbr = static_cast<struct virtblk_req *>(blk_mq_rq_to_pdu(req));
    return virtblk_prep_rq(req->mq_hctx, vblk, req, vbr) == BLK_STS_OK;
}

// Adds a run of requests of one hardware queue under its lock; those that
// do not fit go back to the block layer at the head of requeue_list.
static void virtblk_add_req_batch(struct virtio_blk_vq *vq, struct request **rqlist)
{
    struct request *req;
    unsigned long flags;
    bool kick;

    spin_lock_irqsave(&vq->lock, flags);
    while ((req = *rqlist) != nullptr) {
        *rqlist = req->rq_next;
        req->rq_next = nullptr;
        auto *vbr = static_cast<struct virtblk_req *>(blk_mq_rq_to_pdu(req));
        if (virtblk_add_req(vq->vq, vbr)) {
            virtblk_unmap_data(req, vbr);
            virtblk_cleanup_cmd(req);
            blk_mq_requeue_request(req, true);
        }
    }
    kick = virtqueue_kick_prepare(vq->vq);
    spin_unlock_irqrestore(&vq->lock, flags);
    if (kick)
        virtqueue_notify(vq->vq);
}

static void virtio_queue_rqs(struct request **rqlist)
{
    struct request *submit_list = nullptr, **submit_tail = &submit_list;
    struct request *requeue_list = nullptr, **requeue_tail = &requeue_list;
    struct virtio_blk_vq *vq = nullptr;
    struct request *req;

    while ((req = *rqlist) != nullptr) {
        *rqlist = req->rq_next;
        req->rq_next = nullptr;
        struct virtio_blk_vq *this_vq = get_virtio_blk_vq(req->mq_hctx);
        if (vq && vq != this_vq) {
            virtblk_add_req_batch(vq, &submit_list);
            submit_tail = &submit_list;
        }
        vq = this_vq;
        if (virtblk_prep_rq_batch(req)) {
            *submit_tail = req;
            submit_tail = &req->rq_next;
        } else {
            *requeue_tail = req;
            requeue_tail = &req->rq_next;
        }
    }
    if (vq)
        virtblk_add_req_batch(vq, &submit_list);
    *rqlist = requeue_list;
}

static void virtblk_complete_batch(struct io_comp_batch *iob)
{
    struct request *req;
    for (req = iob->req_list; req; req = req->rq_next) {
        auto *vbr = static_cast<struct virtblk_req *>(blk_mq_rq_to_pdu(req));
        virtblk_unmap_data(req, vbr);
        virtblk_cleanup_cmd(req);
    }
    blk_mq_end_request_batch(iob);
}

static int virtblk_poll(struct blk_mq_hw_ctx *hctx, struct io_comp_batch *iob)
{
    auto *vblk = static_cast<struct virtio_blk *>(hctx->queue->queuedata);
    struct virtio_blk_vq *vq = get_virtio_blk_vq(hctx);
    struct virtblk_req *vbr;
    unsigned long flags;
    unsigned int len;
    int found = 0;

    spin_lock_irqsave(&vq->lock, flags);
    while ((vbr = static_cast<struct virtblk_req *>(virtqueue_get_buf(vq->vq, &len))) != nullptr) {
        struct request *req = blk_mq_rq_from_pdu(vbr);
        found++;
        if (!blk_mq_complete_request_remote(req)) {
            if (iob && virtblk_vbr_status(vbr) == VIRTIO_BLK_S_OK) {
                req->rq_next = iob->req_list;
                iob->req_list = req;
                iob->complete = virtblk_complete_batch;
            } else {
                virtblk_request_done(req);
            }
        }
    }
    if (found)
        blk_mq_start_stopped_hw_queues(vblk->disk->queue, true);
    spin_unlock_irqrestore(&vq->lock, flags);
    return found;
}

static void virtblk_map_queues(struct blk_mq_tag_set *set)
{
    auto *vblk = static_cast<struct virtio_blk *>(set->driver_data);
    int i, qoff;

    for (i = 0, qoff = 0; i < static_cast<int>(set->nr_maps); i++) {
        struct blk_mq_queue_map *map = &set->map[i];
        map->nr_queues = vblk->io_queues[i];
        map->queue_offset = qoff;
        qoff += map->nr_queues;
        if (map->nr_queues == 0)
            continue;
        // Poll queues have no interrupt to follow.
        if (i == HCTX_TYPE_POLL)
            blk_mq_map_queues(&set->map[i]);
        else
            blk_mq_virtio_map_queues(&set->map[i], vblk->vdev, 0);
    }
}

static const struct blk_mq_ops virtio_mq_ops = {
    .queue_rq = virtio_queue_rq,
    .commit_rqs = virtio_commit_rqs,
    .queue_rqs = virtio_queue_rqs,
    .poll = virtblk_poll,
    .complete = virtblk_request_done,
    .map_queues = virtblk_map_queues,
};

static int init_vq(struct virtio_blk *vblk)
{
    int err;
    unsigned short i;
    vq_callback_t **callbacks;
    const char **names;
    struct virtqueue **vqs;
    unsigned short num_vqs;
    unsigned short num_poll_vqs;
    struct virtio_device *vdev = vblk->vdev;

    err = virtio_cread_feature(vdev, VIRTIO_BLK_F_MQ, struct virtio_blk_config, num_queues, &num_vqs);
    if (err)
        num_vqs = 1;
    if (!err && !num_vqs) {
        dev_err(&vdev->dev, "MQ advertised but zero queues reported\n");
        return -EINVAL;
    }

    unsigned int limit = nr_cpu_ids;
    if (num_request_queues && num_request_queues < limit)
        limit = num_request_queues;
    if (num_vqs > limit)
        num_vqs = limit;

    num_poll_vqs = min_t(unsigned int, poll_queues, num_vqs - 1);
    vblk->io_queues[HCTX_TYPE_DEFAULT] = num_vqs - num_poll_vqs;
    vblk->io_queues[HCTX_TYPE_READ] = 0;
    vblk->io_queues[HCTX_TYPE_POLL] = num_poll_vqs;
    dev_info(&vdev->dev, "%d/%d/%d default/read/poll queues\n", vblk->io_queues[HCTX_TYPE_DEFAULT],
             vblk->io_queues[HCTX_TYPE_READ], vblk->io_queues[HCTX_TYPE_POLL]);

    vblk->vqs = static_cast<struct virtio_blk_vq *>(kmalloc_array(num_vqs, sizeof(*vblk->vqs), GFP_KERNEL));
    if (!vblk->vqs)
        return -ENOMEM;

    names = static_cast<const char **>(kmalloc_array(num_vqs, sizeof(*names), GFP_KERNEL));
    callbacks = static_cast<vq_callback_t **>(kmalloc_array(num_vqs, sizeof(*callbacks), GFP_KERNEL));
    vqs = static_cast<struct virtqueue **>(kmalloc_array(num_vqs, sizeof(*vqs), GFP_KERNEL));
    if (!names || !callbacks || !vqs) {
        err = -ENOMEM;
        goto out;
    }

    for (i = 0; i < num_vqs - num_poll_vqs; i++) {
        callbacks[i] = virtblk_done;
        snprintf(vblk->vqs[i].name, VQ_NAME_LEN, "req.%u", i);
        names[i] = vblk->vqs[i].name;
    }
    for (; i < num_vqs; i++) {
        callbacks[i] = nullptr;
        snprintf(vblk->vqs[i].name, VQ_NAME_LEN, "req_poll.%u", i);
        names[i] = vblk->vqs[i].name;
    }

    err = virtio_find_vqs(vdev, num_vqs, vqs, callbacks, names, nullptr);
    if (err)
        goto out;

    for (i = 0; i < num_vqs; i++) {
        spin_lock_init(&vblk->vqs[i].lock);
        vblk->vqs[i].vq = vqs[i];
    }
    vblk->num_vqs = num_vqs;

out:
    kfree(vqs);
    kfree(callbacks);
    kfree(names);
    if (err) {
        kfree(vblk->vqs);
        vblk->vqs = nullptr;
    }
    return err;
}

// "vd" and the index in bijective base 26: vda..vdz, vdaa..vdzz, vdaaa...
static int virtblk_name_format(const char *prefix, int index, char *buf, int buflen)
{
    const int base = 'z' - 'a' + 1;
    char *begin = buf + strlen(prefix);
    char *end = buf + buflen;
    char *p;
    int unit;

    p = end - 1;
    *p = '\0';
    unit = base;
    do {
        if (p == begin)
            return -EINVAL;
        *--p = 'a' + (index % unit);
        index = (index / unit) - 1;
    } while (index >= 0);

    memmove(begin, p, end - p);
    memcpy(buf, prefix, strlen(prefix));
    return 0;
}

static int virtblk_get_cache_mode(struct virtio_device *vdev)
{
    u8 writeback;
    int err = virtio_cread_feature(vdev, VIRTIO_BLK_F_CONFIG_WCE, struct virtio_blk_config, wce, &writeback);
    // Without the switch, a device that flushes has a volatile cache.
    if (err)
        writeback = virtio_has_feature(vdev, VIRTIO_BLK_F_FLUSH);
    return writeback;
}

static void virtblk_update_cache_mode(struct virtio_device *vdev)
{
    u8 writeback = virtblk_get_cache_mode(vdev);
    auto *vblk = static_cast<struct virtio_blk *>(vdev->priv);
    blk_queue_write_cache(vblk->disk->queue, writeback, false);
}

static const char *const virtblk_cache_types[] = {"write through", "write back"};

static ssize_t cache_type_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
    struct gendisk *disk = dev_to_disk(dev);
    auto *vblk = static_cast<struct virtio_blk *>(disk->private_data);
    struct virtio_device *vdev = vblk->vdev;
    int i;

    BUG_ON(!virtio_has_feature(vblk->vdev, VIRTIO_BLK_F_CONFIG_WCE));
    i = __sysfs_match_string(virtblk_cache_types, ARRAY_SIZE(virtblk_cache_types), buf);
    if (i < 0)
        return i;
    virtio_cwrite8(vdev, __builtin_offsetof(struct virtio_blk_config, wce), i);
    virtblk_update_cache_mode(vdev);
    return count;
}

static ssize_t cache_type_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct gendisk *disk = dev_to_disk(dev);
    auto *vblk = static_cast<struct virtio_blk *>(disk->private_data);
    u8 writeback = virtblk_get_cache_mode(vblk->vdev);
    // A device reporting another value than 0 or 1 is shown as caching.
    return sysfs_emit(buf, "%s\n", virtblk_cache_types[writeback ? 1 : 0]);
}
static DEVICE_ATTR_RW(cache_type);

// The device's identification string through a driver-private request:
// up to 20 bytes, not NUL-terminated when it fills them.
static int virtblk_get_id(struct gendisk *disk, char *id_str)
{
    auto *vblk = static_cast<struct virtio_blk *>(disk->private_data);
    struct request_queue *q = vblk->disk->queue;
    struct request *req = blk_mq_alloc_request(q, REQ_OP_DRV_IN, 0);
    if (IS_ERR(req))
        return PTR_ERR(req);
    auto *vbr = static_cast<struct virtblk_req *>(blk_mq_rq_to_pdu(req));
    vbr->in_hdr_len = sizeof(vbr->in_hdr.status);
    vbr->out_hdr.type = cpu_to_le32(VIRTIO_BLK_T_GET_ID);
    vbr->out_hdr.sector = 0;
    int err = blk_rq_map_kern(q, req, id_str, VIRTIO_BLK_ID_BYTES, GFP_KERNEL);
    if (!err)
        err = blk_status_to_errno(blk_execute_rq(req, false));
    if (!err)
        err = blk_status_to_errno(virtblk_result(vbr->in_hdr.status));
    blk_mq_free_request(req);
    return err;
}

static ssize_t serial_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct gendisk *disk = dev_to_disk(dev);
    // The sysfs page has room for the terminator after the 20 bytes.
    buf[VIRTIO_BLK_ID_BYTES] = '\0';
    int err = virtblk_get_id(disk, buf);
    if (!err)
        return strlen(buf);
    // A device without the command shows an empty serial.
    if (err == -EIO)
        return 0;
    return err;
}
static DEVICE_ATTR_RO(serial);

static struct attribute *virtblk_attrs[] = {
    &dev_attr_serial.attr,
    &dev_attr_cache_type.attr,
    nullptr,
};

static umode_t virtblk_attrs_are_visible(struct kobject *kobj, struct attribute *a, int n)
{
    struct device *dev = kobj_to_dev(kobj);
    struct gendisk *disk = dev_to_disk(dev);
    auto *vblk = static_cast<struct virtio_blk *>(disk->private_data);
    struct virtio_device *vdev = vblk->vdev;

    if (a == &dev_attr_cache_type.attr && !virtio_has_feature(vdev, VIRTIO_BLK_F_CONFIG_WCE))
        return 0444;
    return a->mode;
}

static const struct attribute_group virtblk_attr_group = {
    .attrs = virtblk_attrs,
    .is_visible = virtblk_attrs_are_visible,
};

static const struct attribute_group *virtblk_attr_groups[] = {
    &virtblk_attr_group,
    nullptr,
};

static void virtblk_update_capacity(struct virtio_blk *vblk, bool resize)
{
    struct virtio_device *vdev = vblk->vdev;
    struct request_queue *q = vblk->disk->queue;
    char cap_str_2[10], cap_str_10[10];
    unsigned long long nblocks;
    u64 capacity;

    // 512-byte sectors, whatever the logical block size.
    virtio_cread(vdev, struct virtio_blk_config, capacity, &capacity);

    unsigned int lbs = queue_logical_block_size(q);
    nblocks = DIV_ROUND_UP_ULL(capacity, lbs >> 9);
    string_get_size(nblocks, lbs, STRING_UNITS_2, cap_str_2, sizeof(cap_str_2));
    string_get_size(nblocks, lbs, STRING_UNITS_10, cap_str_10, sizeof(cap_str_10));

    dev_notice(&vdev->dev, "[%s] %s%llu %d-byte logical blocks (%s/%s)\n", vblk->disk->disk_name,
               resize ? "new size: " : "", nblocks, lbs, cap_str_10, cap_str_2);
    set_capacity_and_notify(vblk->disk, capacity);
}

static void virtblk_config_changed_work(struct work_struct *work)
{
    struct virtio_blk *vblk = container_of(work, struct virtio_blk, config_work);
    virtblk_update_capacity(vblk, true);
}

static void virtblk_config_changed(struct virtio_device *vdev)
{
    auto *vblk = static_cast<struct virtio_blk *>(vdev->priv);
    queue_work(virtblk_wq, &vblk->config_work);
}

static int virtblk_getgeo(struct block_device *bd, struct hd_geometry *geo)
{
    auto *vblk = static_cast<struct virtio_blk *>(bd->bd_disk->private_data);
    int ret = 0;

    mutex_lock(&vblk->vdev_mutex);
    if (!vblk->vdev) {
        ret = -ENXIO;
        goto out;
    }
    if (virtio_has_feature(vblk->vdev, VIRTIO_BLK_F_GEOMETRY)) {
        virtio_cread(vblk->vdev, struct virtio_blk_config, geometry.cylinders, &geo->cylinders);
        virtio_cread(vblk->vdev, struct virtio_blk_config, geometry.heads, &geo->heads);
        virtio_cread(vblk->vdev, struct virtio_blk_config, geometry.sectors, &geo->sectors);
    } else {
        // Some number that makes the tools happy.
        geo->heads = 1 << 6;
        geo->sectors = 1 << 5;
        geo->cylinders = get_capacity(bd->bd_disk) >> 11;
    }
out:
    mutex_unlock(&vblk->vdev_mutex);
    return ret;
}

static void virtblk_free_disk(struct gendisk *disk)
{
    auto *vblk = static_cast<struct virtio_blk *>(disk->private_data);
    ida_free(&vd_index_ida, vblk->index);
    kfree(vblk);
}

static const struct block_device_operations virtblk_fops = {
    .getgeo = virtblk_getgeo,
    .free_disk = virtblk_free_disk,
};

static int virtblk_probe(struct virtio_device *vdev)
{
    struct virtio_blk *vblk;
    struct request_queue *q;
    int err, index;
    u32 v, blk_size, max_size, sg_elems, opt_io_size;
    u32 max_discard_segs = 0;
    u32 discard_granularity = 0;
    u16 min_io_size;
    u8 physical_block_exp, alignment_offset;
    unsigned int queue_depth;
    size_t max_dma_size;

    if (!vdev->config->get) {
        dev_err(&vdev->dev, "%s failure: config access disabled\n", __func__);
        return -EINVAL;
    }

    err = ida_alloc_range(&vd_index_ida, 0, minor_to_index(1 << MINORBITS) - 1, GFP_KERNEL);
    if (err < 0)
        goto out;
    index = err;

    err = virtio_cread_feature(vdev, VIRTIO_BLK_F_SEG_MAX, struct virtio_blk_config, seg_max, &sg_elems);
    // A missing or zero limit means one segment.
    if (err || !sg_elems)
        sg_elems = 1;
    sg_elems = min_t(u32, sg_elems, VIRTIO_BLK_MAX_SG_ELEMS - 2);

    vdev->priv = vblk = static_cast<struct virtio_blk *>(kmalloc(sizeof(*vblk), GFP_KERNEL));
    if (!vblk) {
        err = -ENOMEM;
        goto out_free_index;
    }
    mutex_init(&vblk->vdev_mutex);
    vblk->vdev = vdev;
    INIT_WORK(&vblk->config_work, virtblk_config_changed_work);

    err = init_vq(vblk);
    if (err)
        goto out_free_vblk;

    // Without indirect descriptors a request takes several ring slots.
    if (!virtblk_queue_depth) {
        queue_depth = vblk->vqs[0].vq->num_free;
        if (!virtio_has_feature(vdev, VIRTIO_RING_F_INDIRECT_DESC))
            queue_depth /= 2;
    } else {
        queue_depth = virtblk_queue_depth;
    }

    // A request must fit the ring when it cannot use an indirect table:
    // the header and the status take two slots besides its segments.
    if (!virtio_has_feature(vdev, VIRTIO_RING_F_INDIRECT_DESC)) {
        u32 ring_room = virtqueue_get_vring_size(vblk->vqs[0].vq) - 2;
        if (sg_elems > ring_room)
            sg_elems = ring_room;
    }

    memset(&vblk->tag_set, 0, sizeof(vblk->tag_set));
    vblk->tag_set.ops = &virtio_mq_ops;
    vblk->tag_set.queue_depth = queue_depth;
    vblk->tag_set.numa_node = NUMA_NO_NODE;
    vblk->tag_set.flags = BLK_MQ_F_SHOULD_MERGE;
    vblk->tag_set.cmd_size = sizeof(struct virtblk_req) + sizeof(struct scatterlist) * VIRTIO_BLK_INLINE_SG_CNT;
    vblk->tag_set.driver_data = vblk;
    vblk->tag_set.nr_hw_queues = vblk->num_vqs;
    vblk->tag_set.nr_maps = 1;
    if (vblk->io_queues[HCTX_TYPE_POLL])
        vblk->tag_set.nr_maps = 3;

    err = blk_mq_alloc_tag_set(&vblk->tag_set);
    if (err)
        goto out_free_vq;

    vblk->disk = blk_mq_alloc_disk(&vblk->tag_set, vblk);
    if (IS_ERR(vblk->disk)) {
        err = PTR_ERR(vblk->disk);
        goto out_free_tags;
    }
    q = vblk->disk->queue;

    err = virtblk_name_format("vd", index, vblk->disk->disk_name, DISK_NAME_LEN);
    if (err)
        goto out_cleanup_disk;

    vblk->disk->major = major;
    vblk->disk->first_minor = index_to_minor(index);
    vblk->disk->minors = 1 << PART_BITS;
    vblk->disk->private_data = vblk;
    vblk->disk->fops = &virtblk_fops;
    vblk->index = index;

    // A write cache is flushed, without forced unit access.
    blk_queue_write_cache(q, virtblk_get_cache_mode(vdev), false);

    if (virtio_has_feature(vdev, VIRTIO_BLK_F_RO))
        set_disk_ro(vblk->disk, 1);

    blk_queue_max_segments(q, sg_elems);
    blk_queue_max_hw_sectors(q, UINT_MAX);

    max_dma_size = virtio_max_dma_size(vdev);
    max_size = max_dma_size > U32_MAX ? U32_MAX : max_dma_size;
    err = virtio_cread_feature(vdev, VIRTIO_BLK_F_SIZE_MAX, struct virtio_blk_config, size_max, &v);
    if (!err)
        max_size = min(max_size, v);
    blk_queue_max_segment_size(q, max_size);

    err = virtio_cread_feature(vdev, VIRTIO_BLK_F_BLK_SIZE, struct virtio_blk_config, blk_size, &blk_size);
    if (!err) {
        err = blk_validate_block_size(blk_size);
        if (err) {
            dev_err(&vdev->dev, "virtio_blk: invalid block size: 0x%x\n", blk_size);
            goto out_cleanup_disk;
        }
        blk_queue_logical_block_size(q, blk_size);
    } else {
        blk_size = queue_logical_block_size(q);
    }

    err = virtio_cread_feature(vdev, VIRTIO_BLK_F_TOPOLOGY, struct virtio_blk_config, physical_block_exp,
                               &physical_block_exp);
    if (!err && physical_block_exp)
        blk_queue_physical_block_size(q, blk_size * (1 << physical_block_exp));
    err = virtio_cread_feature(vdev, VIRTIO_BLK_F_TOPOLOGY, struct virtio_blk_config, alignment_offset,
                               &alignment_offset);
    if (!err && alignment_offset)
        blk_queue_alignment_offset(q, blk_size * alignment_offset);
    err = virtio_cread_feature(vdev, VIRTIO_BLK_F_TOPOLOGY, struct virtio_blk_config, min_io_size, &min_io_size);
    if (!err && min_io_size)
        blk_queue_io_min(q, blk_size * min_io_size);
    err = virtio_cread_feature(vdev, VIRTIO_BLK_F_TOPOLOGY, struct virtio_blk_config, opt_io_size, &opt_io_size);
    if (!err && opt_io_size)
        blk_queue_io_opt(q, blk_size * opt_io_size);

    if (virtio_has_feature(vdev, VIRTIO_BLK_F_DISCARD)) {
        virtio_cread(vdev, struct virtio_blk_config, discard_sector_alignment, &discard_granularity);
        virtio_cread(vdev, struct virtio_blk_config, max_discard_sectors, &v);
        blk_queue_max_discard_sectors(q, v ? v : UINT_MAX);
        virtio_cread(vdev, struct virtio_blk_config, max_discard_seg, &max_discard_segs);
    }

    if (virtio_has_feature(vdev, VIRTIO_BLK_F_WRITE_ZEROES)) {
        virtio_cread(vdev, struct virtio_blk_config, max_write_zeroes_sectors, &v);
        blk_queue_max_write_zeroes_sectors(q, v ? v : UINT_MAX);
    }

    // Secure erase shares the discard limits with discard.
    if (virtio_has_feature(vdev, VIRTIO_BLK_F_SECURE_ERASE)) {
        virtio_cread(vdev, struct virtio_blk_config, secure_erase_sector_alignment, &v);
        if (!v) {
            dev_err(&vdev->dev, "virtio_blk: secure_erase_sector_alignment can't be 0\n");
            err = -EINVAL;
            goto out_cleanup_disk;
        }
        discard_granularity = min_not_zero(discard_granularity, v);

        virtio_cread(vdev, struct virtio_blk_config, max_secure_erase_sectors, &v);
        if (!v) {
            dev_err(&vdev->dev, "virtio_blk: max_secure_erase_sectors can't be 0\n");
            err = -EINVAL;
            goto out_cleanup_disk;
        }
        blk_queue_max_secure_erase_sectors(q, v);

        virtio_cread(vdev, struct virtio_blk_config, max_secure_erase_seg, &v);
        if (!v) {
            dev_err(&vdev->dev, "virtio_blk: max_secure_erase_seg can't be 0\n");
            err = -EINVAL;
            goto out_cleanup_disk;
        }
        max_discard_segs = min_not_zero(max_discard_segs, v);
    }

    if (virtio_has_feature(vdev, VIRTIO_BLK_F_DISCARD) || virtio_has_feature(vdev, VIRTIO_BLK_F_SECURE_ERASE)) {
        // The segment count and the granularity come from the device; a
        // count of 0 falls back to the data segment limit.
        blk_queue_max_discard_segments(q, min(max_discard_segs ? max_discard_segs : sg_elems, MAX_DISCARD_SEGMENTS));
        if (discard_granularity)
            q->limits.discard_granularity = discard_granularity << SECTOR_SHIFT;
        else
            q->limits.discard_granularity = blk_size;
    }

    virtblk_update_capacity(vblk, false);
    virtio_device_ready(vdev);

    if (virtio_has_feature(vdev, VIRTIO_BLK_F_ZONED)) {
        u8 model;
        virtio_cread(vdev, struct virtio_blk_config, zoned.model, &model);
        if (model == VIRTIO_BLK_Z_HM) {
            dev_err(&vdev->dev, "virtio_blk: zoned devices are not supported");
            err = -EOPNOTSUPP;
            goto out_cleanup_disk;
        }
    }

    err = device_add_disk(&vdev->dev, vblk->disk, virtblk_attr_groups);
    if (err)
        goto out_cleanup_disk;
    return 0;

out_cleanup_disk:
    // A disk never added leaves vblk and the index to this unwinding.
    put_disk(vblk->disk);
out_free_tags:
    blk_mq_free_tag_set(&vblk->tag_set);
out_free_vq:
    vdev->config->del_vqs(vdev);
    kfree(vblk->vqs);
out_free_vblk:
    kfree(vblk);
out_free_index:
    ida_free(&vd_index_ida, index);
out:
    return err;
}

static void virtblk_remove(struct virtio_device *vdev)
{
    auto *vblk = static_cast<struct virtio_blk *>(vdev->priv);

    // Make sure no work handler is accessing the device.
    flush_work(&vblk->config_work);

    del_gendisk(vblk->disk);
    blk_mq_free_tag_set(&vblk->tag_set);

    mutex_lock(&vblk->vdev_mutex);
    // Stop all the virtqueues.
    virtio_reset_device(vdev);
    // Virtqueues are stopped, nothing can use vblk->vdev anymore.
    vblk->vdev = nullptr;
    vdev->config->del_vqs(vdev);
    kfree(vblk->vqs);
    mutex_unlock(&vblk->vdev_mutex);

    put_disk(vblk->disk);
}

[[maybe_unused]] static int virtblk_freeze(struct virtio_device *vdev)
{
    auto *vblk = static_cast<struct virtio_blk *>(vdev->priv);
    struct request_queue *q = vblk->disk->queue;

    // Drain: every request has completed before the device is reset.
    blk_mq_freeze_queue(q);
    virtio_reset_device(vdev);
    flush_work(&vblk->config_work);
    vdev->config->del_vqs(vdev);
    kfree(vblk->vqs);
    return 0;
}

[[maybe_unused]] static int virtblk_restore(struct virtio_device *vdev)
{
    auto *vblk = static_cast<struct virtio_blk *>(vdev->priv);
    int ret = init_vq(vblk);
    if (ret)
        return ret;
    virtio_device_ready(vdev);
    blk_mq_unfreeze_queue(vblk->disk->queue);
    return 0;
}

static const struct virtio_device_id id_table[] = {
    {VIRTIO_ID_BLOCK, VIRTIO_DEV_ANY_ID},
    {0, 0},
};

static const unsigned int features_legacy[] = {
    VIRTIO_BLK_F_SEG_MAX,  VIRTIO_BLK_F_SIZE_MAX,   VIRTIO_BLK_F_GEOMETRY, VIRTIO_BLK_F_RO,
    VIRTIO_BLK_F_BLK_SIZE, VIRTIO_BLK_F_FLUSH,      VIRTIO_BLK_F_TOPOLOGY, VIRTIO_BLK_F_CONFIG_WCE,
    VIRTIO_BLK_F_MQ,       VIRTIO_BLK_F_DISCARD,    VIRTIO_BLK_F_WRITE_ZEROES, VIRTIO_BLK_F_SECURE_ERASE,
};
static const unsigned int features[] = {
    VIRTIO_BLK_F_SEG_MAX,  VIRTIO_BLK_F_SIZE_MAX,   VIRTIO_BLK_F_GEOMETRY, VIRTIO_BLK_F_RO,
    VIRTIO_BLK_F_BLK_SIZE, VIRTIO_BLK_F_FLUSH,      VIRTIO_BLK_F_TOPOLOGY, VIRTIO_BLK_F_CONFIG_WCE,
    VIRTIO_BLK_F_MQ,       VIRTIO_BLK_F_DISCARD,    VIRTIO_BLK_F_WRITE_ZEROES, VIRTIO_BLK_F_SECURE_ERASE,
    VIRTIO_BLK_F_ZONED,
};

static struct virtio_driver virtio_blk = {
    .driver = {.name = "virtio_blk"},
    .id_table = id_table,
    .feature_table = features,
    .feature_table_size = ARRAY_SIZE(features),
    .feature_table_legacy = features_legacy,
    .feature_table_size_legacy = ARRAY_SIZE(features_legacy),
    .probe = virtblk_probe,
    .remove = virtblk_remove,
    .config_changed = virtblk_config_changed,
    .freeze = virtblk_freeze,
    .restore = virtblk_restore,
};

static int __init virtio_blk_init(void)
{
    int error;

    virtblk_wq = alloc_workqueue("virtio-blk", 0, 0);
    if (!virtblk_wq)
        return -ENOMEM;

    major = register_blkdev(0, "virtblk");
    if (major < 0) {
        error = major;
        goto out_destroy_workqueue;
    }

    error = register_virtio_driver(&virtio_blk);
    if (error)
        goto out_unregister_blkdev;
    return 0;

out_unregister_blkdev:
    unregister_blkdev(major, "virtblk");
out_destroy_workqueue:
    destroy_workqueue(virtblk_wq);
    return error;
}
device_initcall(virtio_blk_init);

[[maybe_unused]] static void virtio_blk_fini(void)
{
    unregister_virtio_driver(&virtio_blk);
    unregister_blkdev(major, "virtblk");
    destroy_workqueue(virtblk_wq);
}
