// Splice machinery: page-cache and user-page buffers, moving pages into a
// pipe, draining a pipe through an actor into a file, and the direct
// file-to-file splice through the task's private pipe.
#include <norix/splice.h>
#include <norix/pipe_fs_i.h>
#include <norix/poll.h>
#include <norix/fcntl.h>
#include <norix/file.h>
#include <norix/fs.h>
#include <norix/mm.h>
#include <norix/gfp.h>
#include <norix/pagemap.h>
#include <norix/uio.h>
#include <norix/slab.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/signal.h>
#include <norix/printk.h>
#include <norix/ratelimit.h>
#include <norix/bug.h>
#include <norix/pid.h>

// ---- Buffer operations of page-cache and user pages ----

static bool page_cache_pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    struct folio *folio = page_folio(buf->page);
    folio_lock(folio);
    if (folio->mapping) {
        WARN_ON(!PageUptodate(&folio->page));
        folio_wait_writeback(folio);
        if (folio_has_private(folio) && !filemap_release_folio(folio, GFP_KERNEL))
            goto out_unlock;
        // Detached from the file, the page is the taker's.
        if (remove_mapping(folio->mapping, folio)) {
            buf->flags |= PIPE_BUF_FLAG_LRU;
            return true;
        }
    }
out_unlock:
    folio_unlock(folio);
    return false;
}

static void page_cache_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    put_page(buf->page);
    buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

// A page that is not up to date may have been truncated or failed to read.
static int page_cache_pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    struct folio *folio = page_folio(buf->page);
    int err;

    if (!PageUptodate(&folio->page)) {
        folio_lock(folio);
        if (!folio->mapping) {
            err = -ENODATA;
            goto error;
        }
        if (!PageUptodate(&folio->page)) {
            err = -EIO;
            goto error;
        }
        folio_unlock(folio);
    }
    return 0;
error:
    folio_unlock(folio);
    return err;
}

const struct pipe_buf_operations page_cache_pipe_buf_ops = {
    .confirm = page_cache_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .try_steal = page_cache_pipe_buf_try_steal,
    .get = generic_pipe_buf_get,
};

// Only pages the caller gifted may be taken.
static bool user_page_pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    if (!(buf->flags & PIPE_BUF_FLAG_GIFT))
        return false;
    buf->flags |= PIPE_BUF_FLAG_LRU;
    return generic_pipe_buf_try_steal(pipe, buf);
}

const struct pipe_buf_operations user_page_pipe_buf_ops = {
    .confirm = nullptr,
    .release = page_cache_pipe_buf_release,
    .try_steal = user_page_pipe_buf_try_steal,
    .get = generic_pipe_buf_get,
};

static void wakeup_pipe_writers(struct pipe_inode_info *pipe)
{
    smp_mb();
    if (waitqueue_active(&pipe->wr_wait))
        wake_up_interruptible(&pipe->wr_wait);
    kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}

// ---- Putting pages into a pipe ----

ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
    unsigned int spd_pages = spd->nr_pages;
    unsigned int tail = pipe->tail, head = pipe->head;
    ssize_t ret = 0;
    int page_nr = 0;

    if (!spd_pages)
        return 0;

    if (unlikely(!pipe->readers)) {
        send_sig(SIGPIPE, current, 0);
        ret = -EPIPE;
        goto out;
    }

    while (!pipe_full(head, tail, pipe->max_usage)) {
        struct pipe_buffer *buf = pipe_buf(pipe, head);
        buf->page = spd->pages[page_nr];
        buf->offset = spd->partial[page_nr].offset;
        buf->len = spd->partial[page_nr].len;
        buf->private_ = spd->partial[page_nr].private_;
        buf->ops = spd->ops;
        buf->flags = 0;
        head++;
        pipe->head = head;
        ret += buf->len;
        page_nr++;
        if (!--spd->nr_pages)
            break;
    }
    if (!ret)
        ret = -EAGAIN;
out:
    while (page_nr < (int)spd_pages)
        spd->spd_release(spd, page_nr++);
    return ret;
}

ssize_t add_to_pipe(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    unsigned int head = pipe->head, tail = pipe->tail;
    int ret;

    if (unlikely(!pipe->readers)) {
        send_sig(SIGPIPE, current, 0);
        ret = -EPIPE;
    } else if (pipe_full(head, tail, pipe->max_usage)) {
        ret = -EAGAIN;
    } else {
        *pipe_buf(pipe, head) = *buf;
        pipe->head = head + 1;
        return buf->len;
    }
    pipe_buf_release(pipe, buf);
    return ret;
}

int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
    unsigned int max_usage = READ_ONCE(pipe->max_usage);
    spd->nr_pages_max = max_usage;
    if (max_usage <= PIPE_DEF_BUFFERS)
        return 0;
    spd->pages = static_cast<struct page **>(kmalloc_array(max_usage, sizeof(struct page *), GFP_KERNEL));
    spd->partial = static_cast<struct partial_page *>(kmalloc_array(max_usage, sizeof(struct partial_page), GFP_KERNEL));
    if (spd->pages && spd->partial)
        return 0;
    kfree(spd->pages);
    kfree(spd->partial);
    return -ENOMEM;
}

void splice_shrink_spd(struct splice_pipe_desc *spd)
{
    if (spd->nr_pages_max <= PIPE_DEF_BUFFERS)
        return;
    kfree(spd->pages);
    kfree(spd->partial);
}

static void splice_not_supported(const char *what, struct file *file)
{
    static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
    if (__ratelimit(&rs))
        pr_debug("splice %s not supported for file %pD4 (pid: %d comm: %.20s)\n", what, file,
                 task_pid_nr(current), current->comm);
}

ssize_t copy_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                         unsigned int flags)
{
    struct iov_iter to;
    struct bio_vec *bv;
    struct kiocb kiocb;
    struct page **pages;
    ssize_t ret;
    size_t used, npages, chunk, remain, keep = 0;

    // Never more than the pipe can take.
    used = pipe_occupancy(pipe->head, pipe->tail);
    npages = max((ssize_t)pipe->max_usage - (ssize_t)used, (ssize_t)0);
    len = min(len, npages * PAGE_SIZE);
    npages = DIV_ROUND_UP(len, PAGE_SIZE);

    bv = static_cast<struct bio_vec *>(kcalloc(npages, sizeof(bv[0]) + sizeof(struct page *), GFP_KERNEL));
    if (!bv)
        return -ENOMEM;

    pages = (struct page **)(bv + npages);
    npages = alloc_pages_bulk_array(GFP_USER, npages, pages);
    if (!npages) {
        kfree(bv);
        return -ENOMEM;
    }

    remain = len = min(len, npages * PAGE_SIZE);
    for (size_t i = 0; i < npages; i++) {
        chunk = min(PAGE_SIZE, remain);
        bv[i].bv_page = pages[i];
        bv[i].bv_offset = 0;
        bv[i].bv_len = chunk;
        remain -= chunk;
    }

    iov_iter_bvec(&to, ITER_DEST, bv, npages, len);
    init_sync_kiocb(&kiocb, in);
    kiocb.ki_pos = *ppos;
    ret = in->f_op->read_iter(&kiocb, &to);

    if (ret > 0) {
        keep = DIV_ROUND_UP(ret, PAGE_SIZE);
        *ppos = kiocb.ki_pos;
    }

    // A fault reading into kernel pages means the source went away.
    if (ret == -EFAULT)
        ret = -EAGAIN;

    for (size_t i = keep; i < npages; i++)
        __free_page(pages[i]);

    remain = ret > 0 ? (size_t)ret : 0;
    for (size_t i = 0; i < keep; i++) {
        struct pipe_buffer *buf = pipe_head_buf(pipe);
        chunk = min(remain, PAGE_SIZE);
        *buf = (struct pipe_buffer){
            .page = bv[i].bv_page,
            .offset = 0,
            .len = (unsigned int)chunk,
            .ops = &default_pipe_buf_ops,
            .flags = 0,
            .private_ = 0,
        };
        pipe->head++;
        remain -= chunk;
    }

    kfree(bv);
    return ret;
}

long vfs_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len, unsigned int flags)
{
    unsigned int p_space;
    int ret;

    if (unlikely(!(in->f_mode & FMODE_READ)))
        return -EBADF;
    if (!len)
        return 0;

    // Do not read more than the pipe can take.
    p_space = pipe->max_usage - pipe_occupancy(pipe->head, pipe->tail);
    len = min_t(size_t, len, (size_t)p_space << PAGE_SHIFT);

    ret = rw_verify_area(READ, in, ppos, len);
    if (unlikely(ret < 0))
        return ret;

    if (unlikely(len > MAX_RW_COUNT))
        len = MAX_RW_COUNT;

    if (unlikely(!in->f_op->splice_read)) {
        splice_not_supported("read", in);
        return -EINVAL;
    }
    // Direct-I/O files have no page-cache pages to lend.
    if ((in->f_flags & O_DIRECT))
        return copy_splice_read(in, ppos, pipe, len, flags);
    return in->f_op->splice_read(in, ppos, pipe, len, flags);
}

// ---- Draining a pipe ----

int splice_from_pipe_next(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
    // Tested first: a signal ends the splice even with data present.
    if (signal_pending(current))
        return -ERESTARTSYS;

repeat:
    while (pipe_empty(pipe->head, pipe->tail)) {
        if (!pipe->writers)
            return 0;
        if (sd->num_spliced)
            return 0;
        if (sd->flags & SPLICE_F_NONBLOCK)
            return -EAGAIN;
        if (signal_pending(current))
            return -ERESTARTSYS;
        if (sd->need_wakeup) {
            wakeup_pipe_writers(pipe);
            sd->need_wakeup = false;
        }
        pipe_wait_readable(pipe);
    }

    struct pipe_buffer *buf = pipe_buf(pipe, pipe->tail);
    if (unlikely(!buf->len)) {
        pipe_buf_release(pipe, buf);
        pipe->tail++;
        goto repeat;
    }
    return 1;
}

static void splice_from_pipe_end(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
    if (sd->need_wakeup)
        wakeup_pipe_writers(pipe);
}

// Feeds buffers from the tail to the actor while bytes are wanted.
static int splice_from_pipe_feed(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor)
{
    unsigned int head = pipe->head, tail = pipe->tail;
    int ret;

    while (!pipe_empty(head, tail)) {
        struct pipe_buffer *buf = pipe_buf(pipe, tail);

        sd->len = buf->len;
        if (sd->len > sd->total_len)
            sd->len = sd->total_len;

        ret = pipe_buf_confirm(pipe, buf);
        if (unlikely(ret)) {
            // A truncated page ends the splice quietly.
            if (ret == -ENODATA)
                ret = 0;
            return ret;
        }

        ret = actor(pipe, buf, sd);
        if (ret <= 0)
            return ret;

        buf->offset += ret;
        buf->len -= ret;
        sd->num_spliced += ret;
        sd->len -= ret;
        sd->pos += ret;
        sd->total_len -= ret;

        if (!buf->len) {
            pipe_buf_release(pipe, buf);
            tail++;
            pipe->tail = tail;
            if (pipe->files)
                sd->need_wakeup = true;
        }
        if (!sd->total_len)
            return 0;
    }
    return 1;
}

ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor)
{
    int ret;
    do {
        ret = splice_from_pipe_next(pipe, sd);
        if (ret > 0)
            ret = splice_from_pipe_feed(pipe, sd, actor);
    } while (ret > 0);
    splice_from_pipe_end(pipe, sd);
    return sd->num_spliced ? (ssize_t)sd->num_spliced : ret;
}

ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len, unsigned int flags,
                         splice_actor *actor)
{
    struct splice_desc sd = {};
    sd.total_len = len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.u.file = out;

    pipe_lock(pipe);
    ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
    pipe_unlock(pipe);
    return ret;
}

ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                               unsigned int flags)
{
    struct splice_desc sd = {};
    sd.total_len = len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.u.file = out;
    int nbufs = pipe->max_usage;
    auto *array = static_cast<struct bio_vec *>(kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL));
    ssize_t ret;

    if (unlikely(!array))
        return -ENOMEM;

    pipe_lock(pipe);
    while (sd.total_len) {
        struct iov_iter from;
        unsigned int head, tail;
        size_t left;
        int n;

        ret = splice_from_pipe_next(pipe, &sd);
        if (ret <= 0)
            break;

        // The pipe may have grown while we waited.
        if (unlikely(nbufs < (int)pipe->max_usage)) {
            kfree(array);
            nbufs = pipe->max_usage;
            array = static_cast<struct bio_vec *>(kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL));
            if (!array) {
                ret = -ENOMEM;
                break;
            }
        }

        head = pipe->head;
        tail = pipe->tail;

        // Build the vector from consecutive buffers.
        left = sd.total_len;
        for (n = 0; !pipe_empty(head, tail) && left && n < nbufs; tail++) {
            struct pipe_buffer *buf = pipe_buf(pipe, tail);
            size_t this_len = buf->len;

            // Zero-length buffers are skipped.
            if (this_len == 0)
                continue;
            this_len = min(this_len, left);

            ret = pipe_buf_confirm(pipe, buf);
            if (unlikely(ret)) {
                if (ret == -ENODATA)
                    ret = 0;
                goto done;
            }

            array[n].bv_page = buf->page;
            array[n].bv_len = this_len;
            array[n].bv_offset = buf->offset;
            left -= this_len;
            n++;
        }

        iov_iter_bvec(&from, ITER_SOURCE, array, n, sd.total_len - left);
        ret = vfs_iter_write(out, &from, &sd.pos, 0);
        if (ret <= 0)
            break;

        sd.num_spliced += ret;
        sd.total_len -= ret;
        *ppos = sd.pos;

        // Consume what was written from the tail buffers.
        tail = pipe->tail;
        while (ret) {
            struct pipe_buffer *buf = pipe_buf(pipe, tail);
            if (ret >= (ssize_t)buf->len) {
                ret -= buf->len;
                buf->len = 0;
                pipe_buf_release(pipe, buf);
                tail++;
                pipe->tail = tail;
                if (pipe->files)
                    sd.need_wakeup = true;
            } else {
                buf->offset += ret;
                buf->len -= ret;
                ret = 0;
            }
        }
    }
done:
    kfree(array);
    splice_from_pipe_end(pipe, &sd);
    pipe_unlock(pipe);

    if (sd.num_spliced)
        ret = sd.num_spliced;
    return ret;
}

// ---- Direct splicing between two files ----

ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd, splice_direct_actor *actor)
{
    struct pipe_inode_info *pipe;
    ssize_t ret, bytes;
    size_t len;
    unsigned int flags;
    bool more;

    // The input must be seekable: its position is given explicitly.
    umode_t i_mode = file_inode(in)->i_mode;
    if (unlikely(!(S_ISREG(i_mode) || S_ISBLK(i_mode))))
        return -EINVAL;

    // The task's private pipe: no files, so never locked.
    pipe = current->splice_pipe;
    if (unlikely(!pipe)) {
        pipe = alloc_pipe_info();
        if (!pipe)
            return -ENOMEM;
        pipe->readers = 1;
        current->splice_pipe = pipe;
    }

    ret = 0;
    bytes = 0;
    len = sd->total_len;

    // The output side may block; the caller's nonblocking applies only
    // to the read.
    flags = sd->flags;
    sd->flags &= ~SPLICE_F_NONBLOCK;

    // Whether the caller itself promised more data.
    more = sd->flags & SPLICE_F_MORE;
    sd->flags |= SPLICE_F_MORE;

    WARN_ON_ONCE(!pipe_empty(pipe->head, pipe->tail));

    while (len) {
        size_t read_len;
        loff_t pos = sd->pos, prev_pos = pos;

        ret = vfs_splice_read(in, &pos, pipe, len, flags);
        if (unlikely(ret <= 0))
            goto read_failure;

        read_len = ret;
        sd->total_len = read_len;

        // This read covers the rest: unless the caller said more comes,
        // the writer may flush.
        if (read_len >= len && !more)
            sd->flags &= ~SPLICE_F_MORE;

        ret = actor(pipe, sd);
        if (unlikely(ret <= 0)) {
            sd->pos = prev_pos;
            goto out_release;
        }

        bytes += ret;
        len -= ret;
        sd->pos = pos;

        if (ret < (ssize_t)read_len) {
            sd->pos = prev_pos + ret;
            goto out_release;
        }
    }

done:
    pipe->tail = pipe->head = 0;
    file_accessed(in);
    return bytes;

read_failure:
    // End of the input with bytes still wanted: tell the writer.
    if (ret == 0 && !more && len > 0 && bytes)
        if (sd->splice_eof)
            sd->splice_eof(sd);
out_release:
    // Leave the private pipe empty for the next call.
    for (unsigned int i = 0; i < pipe->ring_size; i++) {
        struct pipe_buffer *buf = &pipe->bufs[i];
        if (buf->ops)
            pipe_buf_release(pipe, buf);
    }
    if (!bytes)
        bytes = ret;
    goto done;
}

static int direct_splice_actor(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
    struct file *file = sd->u.file;
    if (!file->f_op->splice_write) {
        splice_not_supported("write", file);
        return -EINVAL;
    }
    return file->f_op->splice_write(pipe, file, sd->opos, sd->total_len, sd->flags);
}

static void direct_file_splice_eof(struct splice_desc *sd)
{
    struct file *file = sd->u.file;
    if (file->f_op->splice_eof)
        file->f_op->splice_eof(file);
}

ssize_t do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len, unsigned int flags)
{
    struct splice_desc sd = {};
    sd.total_len = len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.u.file = out;
    sd.splice_eof = direct_file_splice_eof;
    sd.opos = opos;

    if (unlikely(!(out->f_mode & FMODE_WRITE)))
        return -EBADF;
    if (unlikely(out->f_flags & O_APPEND))
        return -EINVAL;

    ssize_t ret = rw_verify_area(WRITE, out, opos, len);
    if (unlikely(ret < 0))
        return ret;

    ret = splice_direct_to_actor(in, &sd, direct_splice_actor);
    if (ret > 0)
        *ppos = sd.pos;
    return ret;
}

void exit_splice_pipe(struct task_struct *tsk)
{
    if (tsk->splice_pipe) {
        free_pipe_info(tsk->splice_pipe);
        tsk->splice_pipe = nullptr;
    }
}
