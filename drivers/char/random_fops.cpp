// /dev/random and /dev/urandom: both read the generator, /dev/random only
// once it is seeded; written bytes are mixed into the pool without credit,
// since anybody may write them.
#include <norix/random.h>
#include <norix/kernel.h>
#include <norix/string.h>
#include <norix/fs.h>
#include <norix/fcntl.h>
#include <norix/uio.h>
#include <norix/memdev.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>

static ssize_t get_random_bytes_user(struct iov_iter *iter)
{
    u8 block[64];
    size_t total = 0;
    while (iov_iter_count(iter)) {
        size_t n = min(iov_iter_count(iter), sizeof(block));
        get_random_bytes(block, n);
        size_t copied = copy_to_iter(block, n, iter);
        total += copied;
        if (copied != n)
            break;
        // Large reads stay interruptible.
        if (iov_iter_count(iter) && signal_pending(current))
            break;
        if (need_resched())
            schedule();
    }
    memzero_explicit(block, sizeof(block));
    return total ? (ssize_t)total : -EFAULT;
}

static ssize_t urandom_read_iter(struct kiocb *kiocb, struct iov_iter *iter) { return get_random_bytes_user(iter); }

static ssize_t random_read_iter(struct kiocb *kiocb, struct iov_iter *iter)
{
    if (!rng_is_initialized()) {
        if (kiocb->ki_filp->f_flags & O_NONBLOCK)
            return -EAGAIN;
        int ret = wait_for_random_bytes();
        if (ret)
            return ret;
    }
    return get_random_bytes_user(iter);
}

static ssize_t random_write_iter(struct kiocb *kiocb, struct iov_iter *iter)
{
    u8 block[64];
    size_t total = 0;
    while (iov_iter_count(iter)) {
        size_t n = copy_from_iter(block, min(iov_iter_count(iter), sizeof(block)), iter);
        if (!n)
            break;
        add_device_randomness(block, n);
        total += n;
    }
    memzero_explicit(block, sizeof(block));
    return total ? (ssize_t)total : -EFAULT;
}

const struct file_operations random_fops = {
    .read_iter = random_read_iter,
    .write_iter = random_write_iter,
};

const struct file_operations urandom_fops = {
    .read_iter = urandom_read_iter,
    .write_iter = random_write_iter,
};
