// The splice, tee and vmsplice system calls: file and pipe, pipe and
// pipe, and user memory and pipe.
#include <norix/splice.h>
#include <norix/pipe_fs_i.h>
#include <norix/poll.h>
#include <norix/fcntl.h>
#include <norix/file.h>
#include <norix/fs.h>
#include <norix/mm.h>
#include <norix/gup.h>
#include <norix/uio.h>
#include <norix/uaccess.h>
#include <norix/slab.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/signal.h>

static void wakeup_pipe_readers(struct pipe_inode_info *pipe)
{
    smp_mb();
    if (waitqueue_active(&pipe->rd_wait))
        wake_up_interruptible(&pipe->rd_wait);
    kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}

static void wakeup_pipe_writers(struct pipe_inode_info *pipe)
{
    smp_mb();
    if (waitqueue_active(&pipe->wr_wait))
        wake_up_interruptible(&pipe->wr_wait);
    kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}

// Waits, with the pipe locked, until it has room.
static int wait_for_space(struct pipe_inode_info *pipe, unsigned int flags)
{
    for (;;) {
        if (unlikely(!pipe->readers)) {
            send_sig(SIGPIPE, current, 0);
            return -EPIPE;
        }
        if (!pipe_full(pipe->head, pipe->tail, pipe->max_usage))
            return 0;
        if (flags & SPLICE_F_NONBLOCK)
            return -EAGAIN;
        if (signal_pending(current))
            return -ERESTARTSYS;
        pipe_wait_writable(pipe);
    }
}

long splice_file_to_pipe(struct file *in, struct pipe_inode_info *opipe, loff_t *offset, size_t len,
                         unsigned int flags)
{
    long ret;
    pipe_lock(opipe);
    ret = wait_for_space(opipe, flags);
    if (!ret)
        ret = vfs_splice_read(in, offset, opipe, len, flags);
    pipe_unlock(opipe);
    if (ret > 0)
        wakeup_pipe_readers(opipe);
    return ret;
}

// Waits until the input pipe has data or no writers; locks only when it
// must wait.
static int ipipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
    int ret;
    if (!pipe_empty(pipe->head, pipe->tail))
        return 0;

    ret = 0;
    pipe_lock(pipe);
    while (pipe_empty(pipe->head, pipe->tail)) {
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        if (!pipe->writers)
            break;
        if (flags & SPLICE_F_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        pipe_wait_readable(pipe);
    }
    pipe_unlock(pipe);
    return ret;
}

// Waits until the output pipe has room.
static int opipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
    int ret;
    if (!pipe_full(pipe->head, pipe->tail, pipe->max_usage))
        return 0;

    ret = 0;
    pipe_lock(pipe);
    while (pipe_full(pipe->head, pipe->tail, pipe->max_usage)) {
        if (!pipe->readers) {
            send_sig(SIGPIPE, current, 0);
            ret = -EPIPE;
            break;
        }
        if (flags & SPLICE_F_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        pipe_wait_writable(pipe);
    }
    pipe_unlock(pipe);
    return ret;
}

static int splice_pipe_to_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len,
                               unsigned int flags)
{
    unsigned int i_head, o_head, i_tail, o_tail;
    int ret = 0;
    bool input_wakeup = false;

retry:
    ret = ipipe_prep(ipipe, flags);
    if (ret)
        return ret;
    ret = opipe_prep(opipe, flags);
    if (ret)
        return ret;

    pipe_double_lock(ipipe, opipe);
    i_tail = ipipe->tail;
    o_head = opipe->head;

    do {
        size_t o_len;

        if (!opipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }

        i_head = ipipe->head;
        o_tail = opipe->tail;

        if (pipe_empty(i_head, i_tail) && !ipipe->writers)
            break;

        // Cannot make progress: wait unless something moved.
        if (pipe_empty(i_head, i_tail) || pipe_full(o_head, o_tail, opipe->max_usage)) {
            if (ret)
                break;
            if (flags & SPLICE_F_NONBLOCK) {
                ret = -EAGAIN;
                break;
            }
            pipe_unlock(ipipe);
            pipe_unlock(opipe);
            goto retry;
        }

        struct pipe_buffer *ibuf = pipe_buf(ipipe, i_tail);
        struct pipe_buffer *obuf = pipe_buf(opipe, o_head);

        if (len >= ibuf->len) {
            // The whole buffer moves to the output.
            *obuf = *ibuf;
            ibuf->ops = nullptr;
            i_tail++;
            ipipe->tail = i_tail;
            input_wakeup = true;
            o_len = obuf->len;
            o_head++;
            opipe->head = o_head;
        } else {
            // Part of it: both share the page.
            if (!pipe_buf_get(ipipe, ibuf)) {
                if (ret == 0)
                    ret = -EFAULT;
                break;
            }
            *obuf = *ibuf;
            // Not mergeable, not stealable: the page is shared.
            obuf->flags &= ~(PIPE_BUF_FLAG_GIFT | PIPE_BUF_FLAG_CAN_MERGE);
            obuf->len = len;
            ibuf->offset += len;
            ibuf->len -= len;
            o_len = len;
            o_head++;
            opipe->head = o_head;
        }
        ret += o_len;
        len -= o_len;
    } while (len);

    pipe_unlock(ipipe);
    pipe_unlock(opipe);

    if (ret > 0)
        wakeup_pipe_readers(opipe);
    if (input_wakeup)
        wakeup_pipe_writers(ipipe);
    return ret;
}

// Copies buffer records without consuming the input.
static ssize_t link_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len, unsigned int flags)
{
    unsigned int i_head, o_head, i_tail, o_tail;
    ssize_t ret = 0;

    pipe_double_lock(ipipe, opipe);
    i_tail = ipipe->tail;
    o_head = opipe->head;

    do {
        if (!opipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }

        i_head = ipipe->head;
        o_tail = opipe->tail;

        if (pipe_empty(i_head, i_tail) || pipe_full(o_head, o_tail, opipe->max_usage))
            break;

        struct pipe_buffer *ibuf = pipe_buf(ipipe, i_tail);
        struct pipe_buffer *obuf = pipe_buf(opipe, o_head);

        if (!pipe_buf_get(ipipe, ibuf)) {
            if (ret == 0)
                ret = -EFAULT;
            break;
        }
        *obuf = *ibuf;
        obuf->flags &= ~(PIPE_BUF_FLAG_GIFT | PIPE_BUF_FLAG_CAN_MERGE);
        if (obuf->len > len)
            obuf->len = len;
        ret += obuf->len;
        len -= obuf->len;

        o_head++;
        opipe->head = o_head;
        i_tail++;
    } while (len);

    pipe_unlock(ipipe);
    pipe_unlock(opipe);

    if (ret > 0)
        wakeup_pipe_readers(opipe);
    return ret;
}

long do_tee(struct file *in, struct file *out, size_t len, unsigned int flags)
{
    struct pipe_inode_info *ipipe = get_pipe_info(in, true);
    struct pipe_inode_info *opipe = get_pipe_info(out, true);
    ssize_t ret = -EINVAL;

    if (unlikely(!(in->f_mode & FMODE_READ) || !(out->f_mode & FMODE_WRITE)))
        return -EBADF;

    if (ipipe && opipe && ipipe != opipe) {
        if ((in->f_flags | out->f_flags) & O_NONBLOCK)
            flags |= SPLICE_F_NONBLOCK;
        ret = ipipe_prep(ipipe, flags);
        if (!ret) {
            ret = opipe_prep(opipe, flags);
            if (!ret)
                ret = link_pipe(ipipe, opipe, len, flags);
        }
    }
    return ret;
}

long sys_tee(int fdin, int fdout, size_t len, unsigned int flags)
{
    if (unlikely(flags & ~SPLICE_F_ALL))
        return -EINVAL;
    if (unlikely(!len))
        return 0;

    struct fd in = fdget(fdin);
    if (fd_empty(in))
        return -EBADF;
    long error = -EBADF;
    struct fd out = fdget(fdout);
    if (!fd_empty(out)) {
        error = do_tee(fd_file(in), fd_file(out), len, flags);
        fdput(out);
    }
    fdput(in);
    return error;
}

ssize_t do_splice(struct file *in, loff_t *off_in, struct file *out, loff_t *off_out, size_t len, unsigned int flags)
{
    struct pipe_inode_info *ipipe, *opipe;
    loff_t offset;
    ssize_t ret;

    if (unlikely(!(in->f_mode & FMODE_READ) || !(out->f_mode & FMODE_WRITE)))
        return -EBADF;

    ipipe = get_pipe_info(in, true);
    opipe = get_pipe_info(out, true);

    if (ipipe && opipe) {
        if (off_in || off_out)
            return -ESPIPE;
        // Splicing to self would loop forever.
        if (ipipe == opipe)
            return -EINVAL;
        if ((in->f_flags | out->f_flags) & O_NONBLOCK)
            flags |= SPLICE_F_NONBLOCK;
        return splice_pipe_to_pipe(ipipe, opipe, len, flags);
    }

    if (ipipe) {
        if (off_in)
            return -ESPIPE;
        if (off_out) {
            if (!(out->f_mode & FMODE_PWRITE))
                return -EINVAL;
            offset = *off_out;
        } else {
            offset = out->f_pos;
        }

        if (unlikely(out->f_flags & O_APPEND))
            return -EINVAL;

        ret = rw_verify_area(WRITE, out, &offset, len);
        if (unlikely(ret < 0))
            return ret;

        if (in->f_flags & O_NONBLOCK)
            flags |= SPLICE_F_NONBLOCK;

        bool regular = S_ISREG(file_inode(out)->i_mode);
        if (regular)
            sb_start_write(file_inode(out)->i_sb);
        if (out->f_op->splice_write) {
            ret = out->f_op->splice_write(ipipe, out, &offset, len, flags);
        } else {
            ret = -EINVAL;
        }
        if (regular)
            sb_end_write(file_inode(out)->i_sb);

        if (!off_out)
            out->f_pos = offset;
        else
            *off_out = offset;
        return ret;
    }

    if (opipe) {
        if (off_out)
            return -ESPIPE;
        if (off_in) {
            if (!(in->f_mode & FMODE_PREAD))
                return -EINVAL;
            offset = *off_in;
        } else {
            offset = in->f_pos;
        }

        if (out->f_flags & O_NONBLOCK)
            flags |= SPLICE_F_NONBLOCK;

        ret = splice_file_to_pipe(in, opipe, &offset, len, flags);

        if (!off_in)
            in->f_pos = offset;
        else
            *off_in = offset;
        return ret;
    }
    return -EINVAL;
}

static ssize_t __do_splice(struct file *in, loff_t *off_in, struct file *out, loff_t *off_out, size_t len,
                           unsigned int flags)
{
    struct pipe_inode_info *ipipe = get_pipe_info(in, true);
    struct pipe_inode_info *opipe = get_pipe_info(out, true);
    loff_t offset, *__off_in = nullptr, *__off_out = nullptr;
    ssize_t ret;

    if (ipipe && off_in)
        return -ESPIPE;
    if (opipe && off_out)
        return -ESPIPE;

    // Pipes made by pipe2 take no-wait requests; splice sleeps on them.
    if (ipipe)
        __atomic_fetch_and(&in->f_mode, ~FMODE_NOWAIT, __ATOMIC_RELAXED);
    if (opipe)
        __atomic_fetch_and(&out->f_mode, ~FMODE_NOWAIT, __ATOMIC_RELAXED);

    if (off_out) {
        if (copy_from_user(&offset, off_out, sizeof(loff_t)))
            return -EFAULT;
        __off_out = &offset;
    }
    loff_t offset_in;
    if (off_in) {
        if (copy_from_user(&offset_in, off_in, sizeof(loff_t)))
            return -EFAULT;
        __off_in = &offset_in;
    }

    ret = do_splice(in, __off_in, out, __off_out, len, flags);
    if (ret < 0)
        return ret;

    if (__off_out && copy_to_user(off_out, __off_out, sizeof(loff_t)))
        return -EFAULT;
    if (__off_in && copy_to_user(off_in, __off_in, sizeof(loff_t)))
        return -EFAULT;
    return ret;
}

long sys_splice(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out, size_t len, unsigned int flags)
{
    if (unlikely(!len))
        return 0;
    if (unlikely(flags & ~SPLICE_F_ALL))
        return -EINVAL;

    long error = -EBADF;
    struct fd in = fdget(fd_in);
    if (!fd_empty(in)) {
        struct fd out = fdget(fd_out);
        if (!fd_empty(out)) {
            error = __do_splice(fd_file(in), off_in, fd_file(out), off_out, len, flags);
            fdput(out);
        }
        fdput(in);
    }
    return error;
}

// ---- vmsplice ----

static int pipe_to_user(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd)
{
    auto *iter = static_cast<struct iov_iter *>(sd->u.data);
    size_t n = copy_page_to_iter(buf->page, buf->offset, sd->len, iter);
    return n == sd->len ? (int)n : -EFAULT;
}

// Pipe to user memory.
static ssize_t vmsplice_to_user(struct file *file, struct iov_iter *iter, unsigned int flags)
{
    struct pipe_inode_info *pipe = get_pipe_info(file, true);
    struct splice_desc sd = {};
    sd.total_len = iov_iter_count(iter);
    sd.flags = flags;
    sd.u.data = iter;
    ssize_t ret = 0;

    if (!pipe)
        return -EBADF;
    __atomic_fetch_and(&file->f_mode, ~FMODE_NOWAIT, __ATOMIC_RELAXED);

    if (sd.total_len) {
        pipe_lock(pipe);
        ret = __splice_from_pipe(pipe, &sd, pipe_to_user);
        pipe_unlock(pipe);
    }
    return ret;
}

// User memory to pipe: the user's pages themselves go into the ring.
static ssize_t vmsplice_to_pipe(struct file *file, struct iov_iter *iter, unsigned int flags)
{
    struct pipe_inode_info *pipe = get_pipe_info(file, true);
    unsigned int buf_flag = (flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
    ssize_t ret = 0, total = 0;

    if (!pipe)
        return -EBADF;
    __atomic_fetch_and(&file->f_mode, ~FMODE_NOWAIT, __ATOMIC_RELAXED);

    pipe_lock(pipe);
    ret = wait_for_space(pipe, flags);
    while (!ret && iov_iter_count(iter)) {
        struct page *pages[16];
        const struct iovec *iov = iter_iov(iter);
        unsigned long base = (unsigned long)iov->iov_base + iter->iov_offset;
        size_t seg = iov_iter_single_seg_count(iter);
        size_t start = base & ~PAGE_MASK;
        int want = (int)min<size_t>(16, DIV_ROUND_UP(start + seg, PAGE_SIZE));
        int got = get_user_pages_fast(base & PAGE_MASK, want, 0, pages);
        if (got <= 0) {
            ret = got ? got : -EFAULT;
            break;
        }

        size_t left = min(seg, (size_t)got * PAGE_SIZE - start);
        int n;
        for (n = 0; n < got && left; n++) {
            size_t part = min(PAGE_SIZE - start, left);
            struct pipe_buffer buf = {
                .page = pages[n],
                .offset = (unsigned int)start,
                .len = (unsigned int)part,
                .ops = &user_page_pipe_buf_ops,
                .flags = buf_flag,
                .private_ = 0,
            };
            ssize_t added = add_to_pipe(pipe, &buf);
            if (added < 0) {
                ret = added;
                n++;
                break;
            }
            total += part;
            iov_iter_advance(iter, part);
            left -= part;
            start = 0;
        }
        // Pages not queued are given back.
        for (; n < got; n++)
            put_page(pages[n]);
        if (ret == -EAGAIN) {
            ret = 0;
            break;
        }
    }
    pipe_unlock(pipe);
    if (total > 0)
        wakeup_pipe_readers(pipe);
    return total ? total : ret;
}

long sys_vmsplice(int fd, const struct iovec *uiov, unsigned long nr_segs, unsigned int flags)
{
    struct iovec iovstack[UIO_FASTIOV];
    struct iovec *iov = iovstack;
    struct iov_iter iter;
    ssize_t error;
    int type;

    if (unlikely(flags & ~SPLICE_F_ALL))
        return -EINVAL;

    struct fd f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    if (fd_file(f)->f_mode & FMODE_WRITE)
        type = ITER_SOURCE;
    else if (fd_file(f)->f_mode & FMODE_READ)
        type = ITER_DEST;
    else {
        fdput(f);
        return -EBADF;
    }

    error = import_iovec(type, uiov, nr_segs, ARRAY_SIZE(iovstack), &iov, &iter);
    if (error < 0) {
        fdput(f);
        return error;
    }

    if (!iov_iter_count(&iter))
        error = 0;
    else if (type == ITER_SOURCE)
        error = vmsplice_to_pipe(fd_file(f), &iter, flags);
    else
        error = vmsplice_to_user(fd_file(f), &iter, flags);

    kfree(iov);
    fdput(f);
    return error;
}
