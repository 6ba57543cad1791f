// Loop devices: how requests reach the backing file. Requests are queued
// to the device's workqueue "loop%d" and carried out there, never in the
// submitter's context: reads and writes through the file's page cache one
// segment at a time, or as one direct asynchronous call, flushes as fsync,
// discards and zeroing as space operations.
//
// Every request is charged to the root group: there are no block cgroups,
// so no per-group workers are ever made and the idle-worker machinery only
// has the root to look after.
#include <norix/loop.h>
#include <norix/blkdev.h>
#include <norix/fs.h>
#include <norix/file.h>
#include <norix/mm.h>
#include <norix/ratelimit.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/slab.h>
#include <norix/uio.h>
#include <norix/bug.h>
#include <norix/err.h>


#define LOOP_IDLE_WORKER_TIMEOUT (60 * HZ)

static void loop_process_work(struct loop_device *lo, struct list_head *cmd_list);

// ---- buffered I/O ----

static int lo_write_bvec(struct file *file, struct bio_vec *bvec, loff_t *ppos)
{
    struct iov_iter i;
    iov_iter_bvec(&i, ITER_SOURCE, bvec, 1, bvec->bv_len);

    bool is_reg = S_ISREG(file_inode(file)->i_mode);
    if (is_reg)
        sb_start_write(file_inode(file)->i_sb);
    ssize_t bw = vfs_iter_write(file, &i, ppos, 0);
    if (is_reg)
        sb_end_write(file_inode(file)->i_sb);

    if (likely(bw == (ssize_t)bvec->bv_len))
        return 0;

    static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
    if (__ratelimit(&rs))
        pr_err("loop: Write error at byte offset %llu, length %i.\n", (unsigned long long)*ppos, bvec->bv_len);
    if (bw >= 0)
        bw = -EIO;
    return (int)bw;
}

static int lo_write_simple(struct loop_device *lo, struct request *rq, loff_t pos)
{
    struct bio *bio;
    __rq_for_each_bio(bio, rq) {
        struct bvec_iter iter;
        struct bio_vec bvec;
        bio_for_each_segment(bvec, bio, iter) {
            int ret = lo_write_bvec(lo->lo_backing_file, &bvec, &pos);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

static void zero_fill_request(struct request *rq)
{
    struct bio *bio;
    __rq_for_each_bio(bio, rq) zero_fill_bio(bio);
}

static int lo_read_simple(struct loop_device *lo, struct request *rq, loff_t pos)
{
    struct bio *bio;
    __rq_for_each_bio(bio, rq) {
        struct bvec_iter iter;
        struct bio_vec bvec;
        bio_for_each_segment(bvec, bio, iter) {
            struct iov_iter i;
            iov_iter_bvec(&i, ITER_DEST, &bvec, 1, bvec.bv_len);
            ssize_t len = vfs_iter_read(lo->lo_backing_file, &i, &pos, 0);
            if (len < 0)
                return (int)len;

            flush_dcache_page(bvec.bv_page);

            // Past the end of the file: the whole request reads as zeros.
            if (len != (ssize_t)bvec.bv_len) {
                zero_fill_request(rq);
                return 0;
            }
        }
    }
    return 0;
}

// ---- space operations and flushes ----

static int lo_fallocate(struct loop_device *lo, struct request *rq, loff_t pos, int mode)
{
    struct file *file = lo->lo_backing_file;

    if (!lo->lo_queue->limits.max_discard_sectors)
        return -EOPNOTSUPP;

    mode |= FALLOC_FL_KEEP_SIZE;
    int ret = file->f_op->fallocate(file, mode, pos, blk_rq_bytes(rq));
    if (unlikely(ret && ret != -EINVAL && ret != -EOPNOTSUPP))
        return -EIO;
    return ret;
}

static int lo_req_flush(struct loop_device *lo, struct request *rq)
{
    int ret = vfs_fsync(lo->lo_backing_file, 0);
    if (unlikely(ret && ret != -EINVAL))
        ret = -EIO;
    return ret;
}

// ---- direct asynchronous I/O ----

static void lo_rw_aio_do_completion(struct loop_cmd *cmd)
{
    struct request *rq = static_cast<struct request *>(static_cast<void *>(cmd)) - 1;

    if (!atomic_dec_and_test(&cmd->ref))
        return;
    kfree(cmd->bvec);
    cmd->bvec = nullptr;
    blk_mq_complete_request(rq);
}

static void lo_rw_aio_complete(struct kiocb *iocb, long ret)
{
    struct loop_cmd *cmd = container_of(iocb, struct loop_cmd, iocb);
    cmd->ret = ret;
    lo_rw_aio_do_completion(cmd);
}

static int lo_rw_aio(struct loop_device *lo, struct loop_cmd *cmd, loff_t pos, int rw)
{
    struct request *rq = static_cast<struct request *>(static_cast<void *>(cmd)) - 1;
    struct bio *bio = rq->bio;
    struct file *file = lo->lo_backing_file;
    struct bio_vec *bvec;
    unsigned int offset;
    unsigned int nr_bvec = 0;

    {
        struct bio *b;
        __rq_for_each_bio(b, rq) {
            struct bvec_iter it;
            struct bio_vec tmp;
            bio_for_each_bvec(tmp, b, it) nr_bvec++;
        }
    }

    if (rq->bio != rq->biotail) {
        // Several bios: gather their vectors, which may start mid-array.
        bvec = static_cast<struct bio_vec *>(kmalloc_array(nr_bvec, sizeof(struct bio_vec), GFP_NOIO));
        if (!bvec)
            return -EIO;
        cmd->bvec = bvec;
        struct bio *b;
        __rq_for_each_bio(b, rq) {
            struct bvec_iter it;
            struct bio_vec tmp;
            bio_for_each_bvec(tmp, b, it) *bvec++ = tmp;
        }
        bvec = cmd->bvec;
        offset = 0;
    } else {
        offset = bio->bi_iter.bi_bvec_done;
        bvec = &bio->bi_io_vec[bio->bi_iter.bi_idx];
    }
    atomic_set(&cmd->ref, 2);

    struct iov_iter iter;
    iov_iter_bvec(&iter, (unsigned int)rw, bvec, nr_bvec, blk_rq_bytes(rq));
    iter.iov_offset = offset;

    cmd->iocb.ki_pos = pos;
    cmd->iocb.ki_filp = file;
    cmd->iocb.ki_complete = lo_rw_aio_complete;
    cmd->iocb.ki_flags = IOCB_DIRECT;
    cmd->iocb.ki_ioprio = 0;

    ssize_t ret;
    if (rw == ITER_SOURCE)
        ret = file->f_op->write_iter(&cmd->iocb, &iter);
    else
        ret = file->f_op->read_iter(&cmd->iocb, &iter);

    lo_rw_aio_do_completion(cmd);
    if (ret != -EIOCBQUEUED)
        lo_rw_aio_complete(&cmd->iocb, ret);
    return 0;
}

static int do_req_filebacked(struct loop_device *lo, struct request *rq)
{
    auto *cmd = static_cast<struct loop_cmd *>(blk_mq_rq_to_pdu(rq));
    loff_t pos = ((loff_t)blk_rq_pos(rq) << 9) + lo->lo_offset;

    switch (req_op(rq)) {
    case REQ_OP_FLUSH:
        return lo_req_flush(lo, rq);
    case REQ_OP_WRITE_ZEROES:
        // Zeroing keeps the blocks allocated when the caller asks so.
        return lo_fallocate(lo, rq, pos,
                            (rq->cmd_flags & REQ_NOUNMAP) ? FALLOC_FL_ZERO_RANGE : FALLOC_FL_PUNCH_HOLE);
    case REQ_OP_DISCARD:
        return lo_fallocate(lo, rq, pos, FALLOC_FL_PUNCH_HOLE);
    case REQ_OP_WRITE:
        if (cmd->use_aio)
            return lo_rw_aio(lo, cmd, pos, ITER_SOURCE);
        return lo_write_simple(lo, rq, pos);
    case REQ_OP_READ:
        if (cmd->use_aio)
            return lo_rw_aio(lo, cmd, pos, ITER_DEST);
        return lo_read_simple(lo, rq, pos);
    default:
        WARN_ON_ONCE(1);
        return -EIO;
    }
}

// ---- queueing and the workers ----

static blk_status_t loop_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
    struct request *rq = bd->rq;
    auto *cmd = static_cast<struct loop_cmd *>(blk_mq_rq_to_pdu(rq));
    auto *lo = static_cast<struct loop_device *>(rq->q->queuedata);

    blk_mq_start_request(rq);

    // Racy: detach freezes the queue before it changes the state.
    if (READ_ONCE(lo->lo_state) != Lo_bound)
        return BLK_STS_IOERR;

    switch (req_op(rq)) {
    case REQ_OP_FLUSH:
    case REQ_OP_DISCARD:
    case REQ_OP_WRITE_ZEROES:
        cmd->use_aio = false;
        break;
    default:
        cmd->use_aio = lo->use_dio;
        break;
    }
    cmd->blkcg_css = nullptr;
    cmd->memcg_css = nullptr;

    unsigned long flags;
    spin_lock_irqsave(&lo->lo_work_lock, flags);
    list_add_tail(&cmd->list_entry, &lo->rootcg_cmd_list);
    queue_work(lo->workqueue, &lo->rootcg_work);
    spin_unlock_irqrestore(&lo->lo_work_lock, flags);
    return BLK_STS_OK;
}

static void loop_handle_cmd(struct loop_cmd *cmd)
{
    struct request *rq = static_cast<struct request *>(static_cast<void *>(cmd)) - 1;
    auto *lo = static_cast<struct loop_device *>(rq->q->queuedata);
    int ret = 0;

    if (op_is_write(req_op(rq)) && (lo->lo_flags & LO_FLAGS_READ_ONLY)) {
        ret = -EIO;
        goto failed;
    }

    ret = do_req_filebacked(lo, rq);

failed:
    // An issued asynchronous command is completed by its callback.
    if (!cmd->use_aio || ret) {
        if (ret == -EOPNOTSUPP)
            cmd->ret = ret;
        else
            cmd->ret = ret ? -EIO : 0;
        blk_mq_complete_request(rq);
    }
}

static void loop_process_work(struct loop_device *lo, struct list_head *cmd_list)
{
    // Writes here throttle only against this device and allocations must
    // not recurse into block I/O.
    unsigned int orig_flags = current->flags;
    current->flags |= PF_LOCAL_THROTTLE | PF_MEMALLOC_NOIO;

    unsigned long flags;
    spin_lock_irqsave(&lo->lo_work_lock, flags);
    while (!list_empty(cmd_list)) {
        struct loop_cmd *cmd = list_first_entry(cmd_list, struct loop_cmd, list_entry);
        list_del(cmd_list->next);
        spin_unlock_irqrestore(&lo->lo_work_lock, flags);

        loop_handle_cmd(cmd);

        spin_lock_irqsave(&lo->lo_work_lock, flags);
    }
    spin_unlock_irqrestore(&lo->lo_work_lock, flags);
    current->flags = orig_flags;
}

void loop_rootcg_workfn(struct work_struct *work)
{
    struct loop_device *lo = container_of(work, struct loop_device, rootcg_work);
    loop_process_work(lo, &lo->rootcg_cmd_list);
}

// No per-group workers exist, so the idle list is always empty; the timer
// and the walk stay for the device's life cycle.
void loop_free_idle_workers(struct loop_device *lo, bool delete_all)
{
    unsigned long flags;
    spin_lock_irqsave(&lo->lo_work_lock, flags);
    WARN_ON_ONCE(!list_empty(&lo->idle_worker_list));
    spin_unlock_irqrestore(&lo->lo_work_lock, flags);
}

void loop_free_idle_workers_timer(struct timer_list *timer)
{
    struct loop_device *lo = container_of(timer, struct loop_device, timer);
    loop_free_idle_workers(lo, false);
}

static void lo_complete_rq(struct request *rq)
{
    auto *cmd = static_cast<struct loop_cmd *>(blk_mq_rq_to_pdu(rq));
    blk_status_t ret = BLK_STS_OK;

    if (!cmd->use_aio || cmd->ret < 0 || cmd->ret == (long)blk_rq_bytes(rq) || req_op(rq) != REQ_OP_READ) {
        if (cmd->ret < 0)
            ret = errno_to_blk_status((int)cmd->ret);
        goto end_io;
    }

    // A short direct read: the rest is tried again, or with nothing read
    // the request fails with zeros in its buffers.
    if (cmd->ret) {
        blk_update_request(rq, BLK_STS_OK, (unsigned int)cmd->ret);
        cmd->ret = 0;
        blk_mq_requeue_request(rq, true);
        return;
    }
    zero_fill_request(rq);
    ret = BLK_STS_IOERR;
end_io:
    blk_mq_end_request(rq, ret);
}

const struct blk_mq_ops loop_mq_ops = {
    .queue_rq = loop_queue_rq,
    .complete = lo_complete_rq,
};
