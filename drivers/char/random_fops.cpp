// /dev/random and /dev/urandom: both read the generator; written bytes are
// mixed into the seed.
#include <norix/random.h>
#include <norix/kernel.h>
#include <norix/string.h>
#include <norix/fs.h>
#include <norix/uio.h>
#include <norix/memdev.h>

static ssize_t random_read_iter(struct kiocb *kiocb, struct iov_iter *iter)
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
    }
    memset(block, 0, sizeof(block));
    return total ? (ssize_t)total : -EFAULT;
}

static ssize_t random_write_iter(struct kiocb *kiocb, struct iov_iter *iter)
{
    u8 block[64];
    size_t total = 0;
    while (iov_iter_count(iter)) {
        size_t n = copy_from_iter(block, min(iov_iter_count(iter), sizeof(block)), iter);
        if (!n)
            break;
        add_bootloader_randomness(block, n);
        total += n;
    }
    memset(block, 0, sizeof(block));
    return total ? (ssize_t)total : -EFAULT;
}

const struct file_operations random_fops = {
    .read_iter = random_read_iter,
    .write_iter = random_write_iter,
};

const struct file_operations urandom_fops = {
    .read_iter = random_read_iter,
    .write_iter = random_write_iter,
};
