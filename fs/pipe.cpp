// The pipe ring: reading, writing, polling, the bytes-available ioctl and
// asynchronous notification, with the buffer operation tables.
#include <norix/pipe_fs_i.h>
#include <norix/poll.h>
#include <norix/fcntl.h>
#include <norix/file.h>
#include <norix/fs.h>
#include <norix/mm.h>
#include <norix/gfp.h>
#include <norix/highmem.h>
#include <norix/pagemap.h>
#include <norix/uio.h>
#include <norix/uaccess.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/signal.h>
#include <norix/bug.h>
#include <norix/printk.h>

// A pipe without files is a task's private splice pipe: nobody else can
// see it, so it is never locked.
void pipe_lock(struct pipe_inode_info *pipe)
{
    if (pipe->files)
        mutex_lock(&pipe->mutex);
}

void pipe_unlock(struct pipe_inode_info *pipe)
{
    if (pipe->files)
        mutex_unlock(&pipe->mutex);
}

void pipe_double_lock(struct pipe_inode_info *pipe1, struct pipe_inode_info *pipe2)
{
    BUG_ON(pipe1 == pipe2);
    if (pipe1 < pipe2) {
        pipe_lock(pipe1);
        pipe_lock(pipe2);
    } else {
        pipe_lock(pipe2);
        pipe_lock(pipe1);
    }
}

void pipe_wait_readable(struct pipe_inode_info *pipe)
{
    pipe_unlock(pipe);
    wait_event_interruptible(pipe->rd_wait, pipe_readable(pipe));
    pipe_lock(pipe);
}

void pipe_wait_writable(struct pipe_inode_info *pipe)
{
    pipe_unlock(pipe);
    wait_event_interruptible(pipe->wr_wait, pipe_writable(pipe));
    pipe_lock(pipe);
}

// Readers and writers sleep exclusively: one event wakes one sleeper, who
// passes the wake-up on when it leaves the pipe still usable.
#define wait_event_interruptible_exclusive(wq, condition)                                          \
    ({                                                                                              \
        long __r = 0;                                                                               \
        if (!(condition))                                                                           \
            __r = ___wait_event(wq, condition, TASK_INTERRUPTIBLE, 1, 0, schedule());               \
        (int)__r;                                                                                   \
    })

// Keyed wake-ups: poll and epoll entries ignore the keys they do not want.
// Each wakes one exclusive sleeper, which passes the wake-up on.
// Nobody waiting is the common case: a full barrier orders the ring
// update before the look at the queue, as a sleeper queues itself before
// testing the ring.
static void wake_sync_key(wait_queue_head_t *wq, __poll_t key)
{
    smp_mb();
    if (waitqueue_active(wq))
        __wake_up_sync_key(wq, TASK_INTERRUPTIBLE, (void *)(unsigned long)key);
}

void pipe_wake_readers(struct pipe_inode_info *pipe) { wake_sync_key(&pipe->rd_wait, EPOLLIN | EPOLLRDNORM); }
void pipe_wake_writers(struct pipe_inode_info *pipe) { wake_sync_key(&pipe->wr_wait, EPOLLOUT | EPOLLWRNORM); }

// ---- Buffer operations ----

static void anon_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    struct page *page = buf->page;
    // The last reference becomes the next write's page.
    if (page_count(page) == 1 && !pipe->tmp_page)
        pipe->tmp_page = page;
    else
        put_page(page);
}

static bool anon_pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    struct page *page = buf->page;
    if (page_count(page) != 1)
        return false;
    // Nobody else can see the page: its lock bit needs no atomics.
    __SetPageLocked(page);
    return true;
}

bool generic_pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    struct page *page = buf->page;
    if (page_count(page) == 1) {
        lock_page(page);
        return true;
    }
    return false;
}

bool generic_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    if (page_count(buf->page) <= 0) {
        WARN_ONCE(1, "pipe: buffer page without references\n");
        return false;
    }
    get_page(buf->page);
    return true;
}

void generic_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf) { put_page(buf->page); }

const struct pipe_buf_operations anon_pipe_buf_ops = {
    .confirm = nullptr,
    .release = anon_pipe_buf_release,
    .try_steal = anon_pipe_buf_try_steal,
    .get = generic_pipe_buf_get,
};

const struct pipe_buf_operations default_pipe_buf_ops = {
    .confirm = nullptr,
    .release = generic_pipe_buf_release,
    .try_steal = generic_pipe_buf_try_steal,
    .get = generic_pipe_buf_get,
};

const struct pipe_buf_operations nosteal_pipe_buf_ops = {
    .confirm = nullptr,
    .release = generic_pipe_buf_release,
    .try_steal = nullptr,
    .get = generic_pipe_buf_get,
};

// ---- Reading and writing ----

// A high page is mapped with preemption off, so a user page that is not
// present yet makes the copy stop short: fault the rest in and go on.
static size_t pipe_copy_to_user(struct page *page, size_t offset, size_t bytes, struct iov_iter *to)
{
    // The ring's own pages are low: no mapping to make.
    size_t copied = PageHighMem(page) ? copy_page_to_iter(page, offset, bytes, to)
                                      : copy_to_iter((char *)lowmem_page_address(page) + offset, bytes, to);
    while (copied < bytes && user_backed_iter(to)) {
        if (fault_in_iov_iter_writeable(to, bytes - copied) == bytes - copied)
            break;
        size_t n = copy_page_to_iter(page, offset + copied, bytes - copied, to);
        if (!n)
            break;
        copied += n;
    }
    return copied;
}

static size_t pipe_copy_from_user(struct page *page, size_t offset, size_t bytes, struct iov_iter *from)
{
    size_t copied = PageHighMem(page) ? copy_page_from_iter(page, offset, bytes, from)
                                      : copy_from_iter((char *)lowmem_page_address(page) + offset, bytes, from);
    while (copied < bytes && iov_iter_count(from) && user_backed_iter(from)) {
        size_t want = min(bytes - copied, iov_iter_count(from));
        if (fault_in_iov_iter_readable(from, want) == want)
            break;
        size_t n = copy_page_from_iter(page, offset + copied, bytes - copied, from);
        if (!n)
            break;
        copied += n;
    }
    return copied;
}

// Advances tail under the rd_wait lock, as lock-free observers expect.
static void pipe_advance_tail(struct pipe_inode_info *pipe, unsigned int tail)
{
    spin_lock_irq(&pipe->rd_wait.lock);
    pipe->tail = tail;
    spin_unlock_irq(&pipe->rd_wait.lock);
}

ssize_t pipe_read(struct kiocb *iocb, struct iov_iter *to)
{
    size_t total_len = iov_iter_count(to);
    struct file *filp = iocb->ki_filp;
    auto *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
    bool was_full, wake_next_reader = false;
    ssize_t ret = 0;

    if (unlikely(total_len == 0))
        return 0;

    mutex_lock(&pipe->mutex);
    was_full = pipe_full(pipe->head, pipe->tail, pipe->max_usage);
    for (;;) {
        unsigned int head = smp_load_acquire(&pipe->head);
        unsigned int tail = pipe->tail;

        if (!pipe_empty(head, tail)) {
            struct pipe_buffer *buf = pipe_buf(pipe, tail);
            size_t chars = buf->len;
            if (chars > total_len)
                chars = total_len;
            int error = pipe_buf_confirm(pipe, buf);
            if (error) {
                if (!ret)
                    ret = error;
                break;
            }
            size_t written = pipe_copy_to_user(buf->page, buf->offset, chars, to);
            if (unlikely(written < chars)) {
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            ret += chars;
            buf->offset += chars;
            buf->len -= chars;
            // A packet is read whole or its rest is lost.
            if (buf->flags & PIPE_BUF_FLAG_PACKET) {
                total_len = chars;
                buf->len = 0;
            }
            if (!buf->len) {
                pipe_buf_release(pipe, buf);
                pipe_advance_tail(pipe, ++tail);
            }
            total_len -= chars;
            if (!total_len)
                break;
            if (!pipe_empty(head, tail))
                continue;
        }

        if (!pipe->writers)
            break;
        if (ret)
            break;
        if ((filp->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT)) {
            ret = -EAGAIN;
            break;
        }
        mutex_unlock(&pipe->mutex);

        // Everything was taken: writers may have room now.
        if (was_full)
            pipe_wake_writers(pipe);
        kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);

        if (wait_event_interruptible_exclusive(pipe->rd_wait, pipe_readable(pipe)) < 0)
            return -ERESTARTSYS;

        mutex_lock(&pipe->mutex);
        was_full = pipe_full(pipe->head, pipe->tail, pipe->max_usage);
        wake_next_reader = true;
    }
    if (pipe_empty(pipe->head, pipe->tail))
        wake_next_reader = false;
    mutex_unlock(&pipe->mutex);

    if (was_full)
        pipe_wake_writers(pipe);
    if (wake_next_reader)
        pipe_wake_readers(pipe);
    kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
    if (ret > 0)
        file_accessed(filp);
    return ret;
}

static inline bool is_packetized(struct file *file) { return (file->f_flags & O_DIRECT) != 0; }

ssize_t pipe_write(struct kiocb *iocb, struct iov_iter *from)
{
    struct file *filp = iocb->ki_filp;
    auto *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
    size_t total_len = iov_iter_count(from);
    bool was_empty = false, wake_next_writer = false;
    ssize_t ret = 0;
    unsigned int head;

    if (unlikely(total_len == 0))
        return 0;

    mutex_lock(&pipe->mutex);
    if (!pipe->readers) {
        send_sig(SIGPIPE, current, 0);
        ret = -EPIPE;
        goto out;
    }

    // A small write joins the newest buffer when it fits whole, so that it
    // is never split; the rest of a large write stays page-aligned.
    head = pipe->head;
    was_empty = pipe_empty(head, pipe->tail);
    if (size_t chars = total_len & (PAGE_SIZE - 1); chars && !was_empty) {
        struct pipe_buffer *buf = pipe_buf(pipe, head - 1);
        unsigned int offset = buf->offset + buf->len;
        if ((buf->flags & PIPE_BUF_FLAG_CAN_MERGE) && offset + chars <= PAGE_SIZE) {
            int error = pipe_buf_confirm(pipe, buf);
            if (error) {
                ret = error;
                goto out;
            }
            ret = pipe_copy_from_user(buf->page, offset, chars, from);
            if (unlikely(ret < (ssize_t)chars)) {
                ret = -EFAULT;
                goto out;
            }
            buf->len += ret;
            if (!iov_iter_count(from))
                goto out;
        }
    }

    for (;;) {
        if (!pipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }

        head = pipe->head;
        if (!pipe_full(head, pipe->tail, pipe->max_usage)) {
            struct page *page = pipe->tmp_page;
            if (!page) {
                // Low pages: copies need no temporary mapping.
            page = alloc_page(GFP_USER | __GFP_ACCOUNT);
                if (unlikely(!page)) {
                    ret = ret ? ret : -ENOMEM;
                    break;
                }
                pipe->tmp_page = page;
            }

            // Claim the slot; a concurrent splice may have filled the ring.
            spin_lock_irq(&pipe->rd_wait.lock);
            head = pipe->head;
            if (pipe_full(head, pipe->tail, pipe->max_usage)) {
                spin_unlock_irq(&pipe->rd_wait.lock);
                continue;
            }
            pipe->head = head + 1;
            spin_unlock_irq(&pipe->rd_wait.lock);

            struct pipe_buffer *buf = pipe_buf(pipe, head);
            buf->page = page;
            buf->ops = &anon_pipe_buf_ops;
            buf->offset = 0;
            buf->len = 0;
            buf->flags = is_packetized(filp) ? PIPE_BUF_FLAG_PACKET : PIPE_BUF_FLAG_CAN_MERGE;
            pipe->tmp_page = nullptr;

            size_t copied = pipe_copy_from_user(page, 0, PAGE_SIZE, from);
            if (unlikely(copied < PAGE_SIZE && iov_iter_count(from))) {
                // The slot stays with len 0; a reader releases it.
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            ret += copied;
            buf->len = copied;
            if (!iov_iter_count(from))
                break;
        }

        if (!pipe_full(pipe->head, pipe->tail, pipe->max_usage))
            continue;

        // Full: wait for room.
        if ((filp->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT)) {
            if (!ret)
                ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            if (!ret)
                ret = -ERESTARTSYS;
            break;
        }

        mutex_unlock(&pipe->mutex);
        if (was_empty)
            pipe_wake_readers(pipe);
        kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
        wait_event_interruptible_exclusive(pipe->wr_wait, pipe_writable(pipe));
        mutex_lock(&pipe->mutex);
        was_empty = pipe_empty(pipe->head, pipe->tail);
        wake_next_writer = true;
    }
out:
    if (pipe_full(pipe->head, pipe->tail, pipe->max_usage))
        wake_next_writer = false;
    mutex_unlock(&pipe->mutex);

    // Poll and epoll users are woken on every write, not only on the
    // empty-to-non-empty edge.
    if (was_empty || pipe->poll_usage)
        pipe_wake_readers(pipe);
    kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
    if (wake_next_writer)
        pipe_wake_writers(pipe);
    // The freeze protection is taken only when the times will change:
    // within one tick they already read now.
    if (ret > 0 && inode_needs_update_time(file_inode(filp)) > 0) {
        struct super_block *sb = file_inode(filp)->i_sb;
        if (sb_start_write_trylock(sb)) {
            int err = file_update_time(filp);
            if (err)
                ret = err;
            sb_end_write(sb);
        }
    }
    return ret;
}

long pipe_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    auto *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
    if (cmd != FIONREAD)
        return -ENOIOCTLCMD;

    mutex_lock(&pipe->mutex);
    int count = 0;
    for (unsigned int tail = pipe->tail, head = pipe->head; tail != head; tail++)
        count += pipe_buf(pipe, tail)->len;
    mutex_unlock(&pipe->mutex);
    return put_user(count, (int *)arg);
}

__poll_t pipe_poll(struct file *filp, poll_table *wait)
{
    auto *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
    __poll_t mask = 0;

    WRITE_ONCE(pipe->poll_usage, true);
    // Register before looking, so that no wake-up falls between.
    if (filp->f_mode & FMODE_READ)
        poll_wait(filp, &pipe->rd_wait, wait);
    if (filp->f_mode & FMODE_WRITE)
        poll_wait(filp, &pipe->wr_wait, wait);

    unsigned int head = READ_ONCE(pipe->head);
    unsigned int tail = READ_ONCE(pipe->tail);
    if (filp->f_mode & FMODE_READ) {
        if (!pipe_empty(head, tail))
            mask |= EPOLLIN | EPOLLRDNORM;
        // A non-blocking FIFO reader that opened with no writer sees no
        // hang-up until a writer has come.
        if (!pipe->writers && filp->f_version != pipe->w_counter)
            mask |= EPOLLHUP;
    }
    if (filp->f_mode & FMODE_WRITE) {
        if (!pipe_full(head, tail, pipe->max_usage))
            mask |= EPOLLOUT | EPOLLWRNORM;
        if (!pipe->readers)
            mask |= EPOLLERR;
    }
    return mask;
}

int pipe_fasync(int fd, struct file *filp, int on)
{
    auto *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
    int retval = 0;

    mutex_lock(&pipe->mutex);
    if (filp->f_mode & FMODE_READ)
        retval = fasync_helper(fd, filp, on, &pipe->fasync_readers);
    if ((filp->f_mode & FMODE_WRITE) && retval >= 0) {
        retval = fasync_helper(fd, filp, on, &pipe->fasync_writers);
        if (retval < 0 && (filp->f_mode & FMODE_READ))
            fasync_helper(-1, filp, 0, &pipe->fasync_readers);
    }
    mutex_unlock(&pipe->mutex);
    return retval;
}
