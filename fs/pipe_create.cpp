// Pipe records: allocation with per-user accounting, freeing, resizing the
// ring and the F_SETPIPE_SZ/F_GETPIPE_SZ commands.
#include <norix/pipe_fs_i.h>
#include <norix/fcntl.h>
#include <norix/file.h>
#include <norix/cred.h>
#include <norix/capability.h>
#include <norix/slab.h>
#include <norix/mm.h>
#include <norix/log2.h>
#include <norix/sched.h>

// The largest size an unprivileged user may give a pipe (bytes).
unsigned int pipe_max_size = 1048576;
// Limits on the slots one user's pipes may hold; 0 means none.
unsigned long pipe_user_pages_hard;
unsigned long pipe_user_pages_soft = PIPE_DEF_BUFFERS * 1024;

unsigned int round_pipe_size(unsigned long size)
{
    if (size > (1U << 31))
        return 0;
    if (size < PAGE_SIZE)
        return PAGE_SIZE;
    return roundup_pow_of_two(size);
}

int do_proc_dopipe_max_size_conv(unsigned long *lvalp, unsigned int *valp, int write)
{
    if (write) {
        unsigned int val = round_pipe_size(*lvalp);
        if (val == 0)
            return -EINVAL;
        *valp = val;
    } else {
        *lvalp = *valp;
    }
    return 0;
}

unsigned long account_pipe_buffers(struct user_struct *user, unsigned long old, unsigned long nw)
{
    return atomic_long_add_return((long)(nw - old), &user->pipe_bufs);
}

bool too_many_pipe_buffers_soft(unsigned long user_bufs)
{
    unsigned long soft_limit = READ_ONCE(pipe_user_pages_soft);
    return soft_limit && user_bufs > soft_limit;
}

bool too_many_pipe_buffers_hard(unsigned long user_bufs)
{
    unsigned long hard_limit = READ_ONCE(pipe_user_pages_hard);
    return hard_limit && user_bufs > hard_limit;
}

bool pipe_is_unprivileged_user(void) { return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN); }

struct pipe_inode_info *alloc_pipe_info(void)
{
    unsigned long pipe_bufs = PIPE_DEF_BUFFERS;
    struct user_struct *user = get_uid(current_cred()->user);
    unsigned int max_size = READ_ONCE(pipe_max_size);

    auto *pipe = static_cast<struct pipe_inode_info *>(kzalloc(sizeof(struct pipe_inode_info), GFP_KERNEL_ACCOUNT));
    if (!pipe) {
        free_uid(user);
        return nullptr;
    }

    if (pipe_bufs * PAGE_SIZE > max_size && !capable(CAP_SYS_RESOURCE))
        pipe_bufs = max_size >> PAGE_SHIFT;

    unsigned long user_bufs = account_pipe_buffers(user, 0, pipe_bufs);
    if (too_many_pipe_buffers_soft(user_bufs) && pipe_is_unprivileged_user()) {
        user_bufs = account_pipe_buffers(user, pipe_bufs, PIPE_MIN_DEF_BUFFERS);
        pipe_bufs = PIPE_MIN_DEF_BUFFERS;
    }
    if (too_many_pipe_buffers_hard(user_bufs) && pipe_is_unprivileged_user())
        goto out_revert_acct;

    pipe->bufs = static_cast<struct pipe_buffer *>(kcalloc(pipe_bufs, sizeof(struct pipe_buffer), GFP_KERNEL_ACCOUNT));
    if (pipe->bufs) {
        init_waitqueue_head(&pipe->rd_wait);
        init_waitqueue_head(&pipe->wr_wait);
        pipe->r_counter = pipe->w_counter = 1;
        pipe->max_usage = pipe_bufs;
        pipe->ring_size = pipe_bufs;
        pipe->nr_accounted = pipe_bufs;
        pipe->user = user;
        mutex_init(&pipe->mutex);
        return pipe;
    }

out_revert_acct:
    (void)account_pipe_buffers(user, pipe_bufs, 0);
    kfree(pipe);
    free_uid(user);
    return nullptr;
}

void free_pipe_info(struct pipe_inode_info *pipe)
{
    (void)account_pipe_buffers(pipe->user, pipe->nr_accounted, 0);
    free_uid(pipe->user);
    // Every slot with operations, not only those between tail and head: a
    // direct splice may leave released-but-not-advanced slots behind.
    for (unsigned int i = 0; i < pipe->ring_size; i++) {
        struct pipe_buffer *buf = pipe->bufs + i;
        if (buf->ops)
            pipe_buf_release(pipe, buf);
    }
    if (pipe->tmp_page)
        __free_page(pipe->tmp_page);
    kfree(pipe->bufs);
    kfree(pipe);
}

int pipe_resize_ring(struct pipe_inode_info *pipe, unsigned int nr_slots)
{
    size_t bytes;
    if (__builtin_mul_overflow((size_t)nr_slots, sizeof(struct pipe_buffer), &bytes))
        return -ENOMEM;
    auto *bufs = static_cast<struct pipe_buffer *>(kzalloc(bytes, GFP_KERNEL_ACCOUNT | __GFP_NOWARN));
    if (unlikely(!bufs))
        return -ENOMEM;

    spin_lock_irq(&pipe->rd_wait.lock);
    unsigned int head = pipe->head, tail = pipe->tail;
    unsigned int n = pipe_occupancy(head, tail);
    if (nr_slots < n) {
        spin_unlock_irq(&pipe->rd_wait.lock);
        kfree(bufs);
        return -EBUSY;
    }

    // The occupied slots in order at the start, in two pieces when they
    // wrap around the end of the old array.
    if (n > 0) {
        unsigned int h = head & (pipe->ring_size - 1);
        unsigned int t = tail & (pipe->ring_size - 1);
        if (h > t) {
            memcpy(bufs, pipe->bufs + t, n * sizeof(struct pipe_buffer));
        } else {
            unsigned int tsize = pipe->ring_size - t;
            if (h > 0)
                memcpy(bufs + tsize, pipe->bufs, h * sizeof(struct pipe_buffer));
            memcpy(bufs, pipe->bufs + t, tsize * sizeof(struct pipe_buffer));
        }
    }

    kfree(pipe->bufs);
    pipe->bufs = bufs;
    pipe->ring_size = nr_slots;
    pipe->max_usage = nr_slots;
    pipe->nr_accounted = nr_slots;
    pipe->tail = 0;
    pipe->head = n;
    spin_unlock_irq(&pipe->rd_wait.lock);

    // Room may have appeared.
    wake_up_interruptible(&pipe->wr_wait);
    return 0;
}

static long pipe_set_size(struct pipe_inode_info *pipe, unsigned int arg)
{
    unsigned int size = round_pipe_size(arg);
    unsigned int nr_slots = size >> PAGE_SHIFT;
    if (!nr_slots)
        return -EINVAL;

    // Only growth needs the privilege; shrinking is always allowed, even
    // over a limit.
    if (nr_slots > pipe->max_usage && size > pipe_max_size && !capable(CAP_SYS_RESOURCE))
        return -EPERM;

    unsigned long user_bufs = account_pipe_buffers(pipe->user, pipe->nr_accounted, nr_slots);
    long ret;
    if (nr_slots > pipe->max_usage && (too_many_pipe_buffers_hard(user_bufs) || too_many_pipe_buffers_soft(user_bufs)) &&
        pipe_is_unprivileged_user()) {
        ret = -EPERM;
        goto out_revert_acct;
    }
    ret = pipe_resize_ring(pipe, nr_slots);
    if (ret < 0)
        goto out_revert_acct;
    return (long)pipe->max_usage * PAGE_SIZE;

out_revert_acct:
    (void)account_pipe_buffers(pipe->user, nr_slots, pipe->nr_accounted);
    return ret;
}

long pipe_fcntl(struct file *file, unsigned int cmd, unsigned int arg)
{
    struct pipe_inode_info *pipe = get_pipe_info(file, false);
    if (!pipe)
        return -EBADF;

    long ret;
    mutex_lock(&pipe->mutex);
    switch (cmd) {
    case F_SETPIPE_SZ:
        ret = pipe_set_size(pipe, arg);
        break;
    case F_GETPIPE_SZ:
        ret = (long)pipe->max_usage * PAGE_SIZE;
        break;
    default:
        ret = -EINVAL;
        break;
    }
    mutex_unlock(&pipe->mutex);
    return ret;
}

struct pipe_inode_info *get_pipe_info(struct file *file, bool for_splice)
{
    if (file->f_op != &pipefifo_fops)
        return nullptr;
    return static_cast<struct pipe_inode_info *>(file->private_data);
}
