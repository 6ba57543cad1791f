// Building user-backed iterators from system-call arguments: a single
// buffer, or a user array of iovecs copied in, checked and capped.
#include <norix/uio.h>
#include <norix/uaccess.h>
#include <norix/slab.h>
#include <norix/errno.h>

int import_ubuf(int rw, void *buf, size_t len, struct iov_iter *i)
{
    if (len > MAX_RW_COUNT)
        len = MAX_RW_COUNT;
    if (unlikely(!access_ok(buf, len)))
        return -EFAULT;
    iov_iter_ubuf(i, rw, buf, len);
    return 0;
}

int import_single_range(int rw, void *buf, size_t len, struct iovec *iov, struct iov_iter *i)
{
    return import_ubuf(rw, buf, len, i);
}

static int copy_iovec_from_user(struct iovec *iov, const struct iovec *uiov, unsigned long nr_segs)
{
    if (!access_ok(uiov, nr_segs * sizeof(*uiov)))
        return -EFAULT;
    for (unsigned long n = 0; n < nr_segs; n++) {
        unsigned long len, base;
        if (get_user(len, &uiov[n].iov_len) || get_user(base, (const unsigned long *)&uiov[n].iov_base))
            return -EFAULT;
        if (unlikely((ssize_t)len < 0))
            return -EINVAL;
        iov[n].iov_base = (void *)base;
        iov[n].iov_len = len;
    }
    return 0;
}

struct iovec *iovec_from_user(const struct iovec *uvec, unsigned long nr_segs, unsigned long fast_segs,
                              struct iovec *fast_iov, bool compat)
{
    struct iovec *iov = fast_iov;
    if (nr_segs == 0)
        return iov;
    if (nr_segs > UIO_MAXIOV)
        return (struct iovec *)ERR_PTR(-EINVAL);
    if (nr_segs > fast_segs) {
        iov = static_cast<struct iovec *>(kmalloc_array(nr_segs, sizeof(struct iovec), GFP_KERNEL));
        if (!iov)
            return (struct iovec *)ERR_PTR(-ENOMEM);
    }
    // This kernel has one user ABI: the compat form reads the same records.
    int ret = copy_iovec_from_user(iov, uvec, nr_segs);
    if (ret) {
        if (iov != fast_iov)
            kfree(iov);
        return (struct iovec *)ERR_PTR(ret);
    }
    return iov;
}

ssize_t __import_iovec(int type, const struct iovec *uvec, unsigned nr_segs, unsigned fast_segs,
                       struct iovec **iovp, struct iov_iter *i, bool compat)
{
    if (nr_segs == 1) {
        struct iovec *iov = *iovp;
        int ret = copy_iovec_from_user(iov, uvec, 1);
        if (unlikely(ret))
            return ret;
        ret = import_ubuf(type, iov->iov_base, iov->iov_len, i);
        if (unlikely(ret))
            return ret;
        *iovp = nullptr;
        return i->count;
    }
    struct iovec *iov = iovec_from_user(uvec, nr_segs, fast_segs, *iovp, compat);
    if (IS_ERR(iov)) {
        *iovp = nullptr;
        return PTR_ERR(iov);
    }
    ssize_t total_len = 0;
    for (unsigned seg = 0; seg < nr_segs; seg++) {
        ssize_t len = (ssize_t)iov[seg].iov_len;
        if (!access_ok(iov[seg].iov_base, len)) {
            if (iov != *iovp)
                kfree(iov);
            *iovp = nullptr;
            return -EFAULT;
        }
        if (len > (ssize_t)MAX_RW_COUNT - total_len) {
            len = (ssize_t)MAX_RW_COUNT - total_len;
            iov[seg].iov_len = len;
        }
        total_len += len;
    }
    iov_iter_init(i, type, iov, nr_segs, total_len);
    if (iov == *iovp)
        *iovp = nullptr;
    else
        *iovp = iov;
    return total_len;
}

ssize_t import_iovec(int type, const struct iovec *uvec, unsigned nr_segs, unsigned fast_segs, struct iovec **iovp,
                     struct iov_iter *i)
{
    return __import_iovec(type, uvec, nr_segs, fast_segs, iovp, i, false);
}
