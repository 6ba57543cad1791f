// Reading and writing: plain, positional and vectored transfers between
// user buffers and open files, the in-kernel forms, and the write limits
// file systems check.
#include <norix/file.h>
#include <norix/uio.h>
#include <norix/uaccess.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/signal.h>
#include <norix/printk.h>
#include <norix/ratelimit.h>
#include <norix/syscalls.h>
#include <norix/slab.h>
#include <norix/pid.h>

// The task's I/O counters: bytes moved, and calls that reached the file.
static inline void add_rchar(ssize_t n) { current->ioac.rchar += n; }
static inline void add_wchar(ssize_t n) { current->ioac.wchar += n; }
static inline void inc_syscr(void) { current->ioac.syscr++; }
static inline void inc_syscw(void) { current->ioac.syscw++; }

int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count)
{
    if (unlikely((ssize_t)count < 0))
        return -EINVAL;
    if (!ppos)
        return 0;
    loff_t pos = *ppos;
    if (unlikely(pos < 0)) {
        if (!(file->f_mode & FMODE_UNSIGNED_OFFSET))
            return -EINVAL;
        if (count >= -(u64)pos) // would wrap past the unsigned end
            return -EOVERFLOW;
    } else {
        loff_t end;
        if (__builtin_add_overflow(pos, (loff_t)count, &end) && !(file->f_mode & FMODE_UNSIGNED_OFFSET))
            return -EINVAL;
    }
    return 0;
}

static ssize_t new_sync_read(struct file *filp, char *buf, size_t len, loff_t *ppos)
{
    struct kiocb kiocb;
    struct iov_iter iter;
    init_sync_kiocb(&kiocb, filp);
    kiocb.ki_pos = ppos ? *ppos : 0;
    iov_iter_ubuf(&iter, ITER_DEST, buf, len);
    ssize_t ret = filp->f_op->read_iter(&kiocb, &iter);
    BUG_ON(ret == -EIOCBQUEUED);
    if (ppos)
        *ppos = kiocb.ki_pos;
    return ret;
}

static ssize_t new_sync_write(struct file *filp, const char *buf, size_t len, loff_t *ppos)
{
    struct kiocb kiocb;
    struct iov_iter iter;
    init_sync_kiocb(&kiocb, filp);
    kiocb.ki_pos = ppos ? *ppos : 0;
    iov_iter_ubuf(&iter, ITER_SOURCE, (void *)buf, len);
    ssize_t ret = filp->f_op->write_iter(&kiocb, &iter);
    BUG_ON(ret == -EIOCBQUEUED);
    if (ret > 0 && ppos)
        *ppos = kiocb.ki_pos;
    return ret;
}

ssize_t vfs_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
    if (!(file->f_mode & FMODE_READ))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_READ))
        return -EINVAL;
    if (unlikely(!access_ok(buf, count)))
        return -EFAULT;
    ssize_t ret = rw_verify_area(READ, file, pos, count);
    if (ret)
        return ret;
    if (count > MAX_RW_COUNT)
        count = MAX_RW_COUNT;
    if (file->f_op->read)
        ret = file->f_op->read(file, buf, count, pos);
    else if (file->f_op->read_iter)
        ret = new_sync_read(file, buf, count, pos);
    else
        ret = -EINVAL;
    if (ret > 0)
        add_rchar(ret);
    inc_syscr();
    return ret;
}

ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    if (unlikely(!access_ok(buf, count)))
        return -EFAULT;
    ssize_t ret = rw_verify_area(WRITE, file, pos, count);
    if (ret)
        return ret;
    if (count > MAX_RW_COUNT)
        count = MAX_RW_COUNT;
    if (file->f_op->write)
        ret = file->f_op->write(file, buf, count, pos);
    else if (file->f_op->write_iter)
        ret = new_sync_write(file, buf, count, pos);
    else
        ret = -EINVAL;
    if (ret > 0)
        add_wchar(ret);
    inc_syscw();
    return ret;
}

// A stream has no position; others read and advance a copy of f_pos.
static inline loff_t *file_ppos(struct file *file) { return (file->f_mode & FMODE_STREAM) ? nullptr : &file->f_pos; }

ssize_t ksys_read(unsigned int fd, char *buf, size_t count)
{
    struct fd f = fdget_pos(fd);
    ssize_t ret = -EBADF;
    if (fd_file(f)) {
        loff_t pos, *ppos = file_ppos(fd_file(f));
        if (ppos) {
            pos = *ppos;
            ppos = &pos;
        }
        ret = vfs_read(fd_file(f), buf, count, ppos);
        if (ret >= 0 && ppos)
            fd_file(f)->f_pos = pos;
        fdput_pos(f);
    }
    return ret;
}

ssize_t ksys_write(unsigned int fd, const char *buf, size_t count)
{
    struct fd f = fdget_pos(fd);
    ssize_t ret = -EBADF;
    if (fd_file(f)) {
        loff_t pos, *ppos = file_ppos(fd_file(f));
        if (ppos) {
            pos = *ppos;
            ppos = &pos;
        }
        ret = vfs_write(fd_file(f), buf, count, ppos);
        if (ret >= 0 && ppos)
            fd_file(f)->f_pos = pos;
        fdput_pos(f);
    }
    return ret;
}

long sys_read(unsigned int fd, char *buf, size_t count) { return ksys_read(fd, buf, count); }
long sys_write(unsigned int fd, const char *buf, size_t count) { return ksys_write(fd, buf, count); }

ssize_t ksys_pread64(unsigned int fd, char *buf, size_t count, loff_t pos)
{
    if (pos < 0)
        return -EINVAL;
    struct fd f = fdget(fd);
    ssize_t ret = -EBADF;
    if (fd_file(f)) {
        ret = -ESPIPE;
        if (fd_file(f)->f_mode & FMODE_PREAD)
            ret = vfs_read(fd_file(f), buf, count, &pos);
        fdput(f);
    }
    return ret;
}

ssize_t ksys_pwrite64(unsigned int fd, const char *buf, size_t count, loff_t pos)
{
    if (pos < 0)
        return -EINVAL;
    struct fd f = fdget(fd);
    ssize_t ret = -EBADF;
    if (fd_file(f)) {
        ret = -ESPIPE;
        if (fd_file(f)->f_mode & FMODE_PWRITE)
            ret = vfs_write(fd_file(f), buf, count, &pos);
        fdput(f);
    }
    return ret;
}

// The 64-bit position arrives in an even/odd register pair (r4, r5), after
// a padding register.
long sys_pread64(unsigned int fd, char *buf, size_t count, loff_t pos) { return ksys_pread64(fd, buf, count, pos); }
long sys_pwrite64(unsigned int fd, const char *buf, size_t count, loff_t pos)
{
    return ksys_pwrite64(fd, buf, count, pos);
}

// ---- Vectored transfers ----

static ssize_t do_iter_readv_writev(struct file *filp, struct iov_iter *iter, loff_t *ppos, int type, rwf_t flags)
{
    struct kiocb kiocb;
    init_sync_kiocb(&kiocb, filp);
    if (flags) {
        if (unlikely(flags & ~RWF_SUPPORTED))
            return -EOPNOTSUPP;
        if (flags & RWF_NOWAIT) {
            if (!(filp->f_mode & FMODE_NOWAIT))
                return -EOPNOTSUPP;
            kiocb.ki_flags |= IOCB_NOIO;
        }
        kiocb.ki_flags |= flags;
        if (flags & RWF_SYNC)
            kiocb.ki_flags |= IOCB_DSYNC;
    }
    kiocb.ki_pos = ppos ? *ppos : 0;
    ssize_t ret = type == READ ? filp->f_op->read_iter(&kiocb, iter) : filp->f_op->write_iter(&kiocb, iter);
    BUG_ON(ret == -EIOCBQUEUED);
    if (ppos)
        *ppos = kiocb.ki_pos;
    return ret;
}

// For tables with only read and write: one call per segment.
static ssize_t do_loop_readv_writev(struct file *filp, struct iov_iter *iter, loff_t *ppos, int type, rwf_t flags)
{
    ssize_t ret = 0;
    if (flags & ~RWF_HIPRI)
        return -EOPNOTSUPP;
    while (iov_iter_count(iter)) {
        ssize_t nr;
        size_t len;
        void *base;
        if (iter_is_ubuf(iter)) {
            base = (char *)iter->ubuf + iter->iov_offset;
            len = iter->count;
        } else {
            const struct iovec *iov = iter_iov(iter);
            base = (char *)iov->iov_base + iter->iov_offset;
            len = iov->iov_len - iter->iov_offset;
            if (len > iter->count)
                len = iter->count;
        }
        if (type == READ)
            nr = filp->f_op->read(filp, (char *)base, len, ppos);
        else
            nr = filp->f_op->write(filp, (const char *)base, len, ppos);
        if (nr < 0) {
            if (!ret)
                ret = nr;
            break;
        }
        ret += nr;
        if ((size_t)nr != len)
            break;
        iov_iter_advance(iter, nr);
    }
    return ret;
}

static ssize_t do_iter_read(struct file *file, struct iov_iter *iter, loff_t *pos, rwf_t flags)
{
    if (!(file->f_mode & FMODE_READ))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_READ))
        return -EINVAL;
    size_t tot_len = iov_iter_count(iter);
    if (!tot_len)
        return 0;
    ssize_t ret = rw_verify_area(READ, file, pos, tot_len);
    if (ret < 0)
        return ret;
    if (file->f_op->read_iter)
        return do_iter_readv_writev(file, iter, pos, READ, flags);
    return do_loop_readv_writev(file, iter, pos, READ, flags);
}

static ssize_t do_iter_write(struct file *file, struct iov_iter *iter, loff_t *pos, rwf_t flags)
{
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    size_t tot_len = iov_iter_count(iter);
    if (!tot_len)
        return 0;
    ssize_t ret = rw_verify_area(WRITE, file, pos, tot_len);
    if (ret < 0)
        return ret;
    if (file->f_op->write_iter)
        return do_iter_readv_writev(file, iter, pos, WRITE, flags);
    return do_loop_readv_writev(file, iter, pos, WRITE, flags);
}

ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos, rwf_t flags)
{
    if (!file->f_op->read_iter)
        return -EINVAL;
    return do_iter_read(file, iter, ppos, flags);
}

ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos, rwf_t flags)
{
    if (!file->f_op->write_iter)
        return -EINVAL;
    return do_iter_write(file, iter, ppos, flags);
}

ssize_t vfs_iocb_iter_read(struct file *file, struct kiocb *iocb, struct iov_iter *iter)
{
    if (!file->f_op->read_iter)
        return -EINVAL;
    if (!(file->f_mode & FMODE_READ))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_READ))
        return -EINVAL;
    size_t tot_len = iov_iter_count(iter);
    if (!tot_len)
        return 0;
    ssize_t ret = rw_verify_area(READ, file, &iocb->ki_pos, tot_len);
    if (ret < 0)
        return ret;
    return file->f_op->read_iter(iocb, iter);
}

ssize_t vfs_iocb_iter_write(struct file *file, struct kiocb *iocb, struct iov_iter *iter)
{
    if (!file->f_op->write_iter)
        return -EINVAL;
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    size_t tot_len = iov_iter_count(iter);
    if (!tot_len)
        return 0;
    ssize_t ret = rw_verify_area(WRITE, file, &iocb->ki_pos, tot_len);
    if (ret < 0)
        return ret;
    return file->f_op->write_iter(iocb, iter);
}

static ssize_t vfs_readv(struct file *file, const struct iovec *vec, unsigned long vlen, loff_t *pos, rwf_t flags)
{
    struct iovec iovstack[UIO_FASTIOV];
    struct iovec *iov = iovstack;
    struct iov_iter iter;
    ssize_t ret = import_iovec(ITER_DEST, vec, vlen, UIO_FASTIOV, &iov, &iter);
    if (ret >= 0) {
        ret = do_iter_read(file, &iter, pos, flags);
        kfree(iov);
    }
    return ret;
}

static ssize_t vfs_writev(struct file *file, const struct iovec *vec, unsigned long vlen, loff_t *pos, rwf_t flags)
{
    struct iovec iovstack[UIO_FASTIOV];
    struct iovec *iov = iovstack;
    struct iov_iter iter;
    ssize_t ret = import_iovec(ITER_SOURCE, vec, vlen, UIO_FASTIOV, &iov, &iter);
    if (ret >= 0) {
        ret = do_iter_write(file, &iter, pos, flags);
        kfree(iov);
    }
    return ret;
}

// readv, writev and the -1 position of preadv2/pwritev2: the shared
// position is taken under the descriptor's position lock and moved only by
// a transfer that worked.
typedef ssize_t (*vec_rw_t)(struct file *, const struct iovec *, unsigned long, loff_t *, rwf_t);

static ssize_t do_vec_rw(unsigned long fd, const struct iovec *vec, unsigned long vlen, rwf_t flags, vec_rw_t rw)
{
    struct fd f = fdget_pos(fd);
    ssize_t ret = -EBADF;
    if (fd_file(f)) {
        loff_t pos, *ppos = file_ppos(fd_file(f));
        if (ppos) {
            pos = *ppos;
            ppos = &pos;
        }
        ret = rw(fd_file(f), vec, vlen, ppos, flags);
        if (ret >= 0 && ppos)
            fd_file(f)->f_pos = pos;
        fdput_pos(f);
    }
    return ret;
}

// preadv, pwritev and preadv2/pwritev2 at a given position: f_pos is
// neither used nor moved.
static ssize_t do_vec_prw(unsigned long fd, const struct iovec *vec, unsigned long vlen, loff_t pos, rwf_t flags,
                          vec_rw_t rw, fmode_t need)
{
    if (pos < 0)
        return -EINVAL;
    struct fd f = fdget(fd);
    ssize_t ret = -EBADF;
    if (fd_file(f)) {
        ret = -ESPIPE;
        if (fd_file(f)->f_mode & need)
            ret = rw(fd_file(f), vec, vlen, &pos, flags);
        fdput(f);
    }
    return ret;
}

static ssize_t count_read(ssize_t ret)
{
    if (ret > 0)
        add_rchar(ret);
    inc_syscr();
    return ret;
}

static ssize_t count_write(ssize_t ret)
{
    if (ret > 0)
        add_wchar(ret);
    inc_syscw();
    return ret;
}

// The position arrives as two 32-bit halves.
static inline loff_t pos_from_hilo(unsigned long high, unsigned long low) { return (loff_t)(((u64)high << 32) | low); }

long sys_readv(unsigned long fd, const struct iovec *vec, unsigned long vlen)
{
    return count_read(do_vec_rw(fd, vec, vlen, 0, vfs_readv));
}
long sys_writev(unsigned long fd, const struct iovec *vec, unsigned long vlen)
{
    return count_write(do_vec_rw(fd, vec, vlen, 0, vfs_writev));
}

long sys_preadv(unsigned long fd, const struct iovec *vec, unsigned long vlen, unsigned long pos_l,
                unsigned long pos_h)
{
    loff_t pos = pos_from_hilo(pos_h, pos_l);
    if (pos < 0)
        return -EINVAL;
    return count_read(do_vec_prw(fd, vec, vlen, pos, 0, vfs_readv, FMODE_PREAD));
}
long sys_pwritev(unsigned long fd, const struct iovec *vec, unsigned long vlen, unsigned long pos_l,
                 unsigned long pos_h)
{
    loff_t pos = pos_from_hilo(pos_h, pos_l);
    if (pos < 0)
        return -EINVAL;
    return count_write(do_vec_prw(fd, vec, vlen, pos, 0, vfs_writev, FMODE_PWRITE));
}

long sys_preadv2(unsigned long fd, const struct iovec *vec, unsigned long vlen, unsigned long pos_l,
                 unsigned long pos_h, int flags)
{
    loff_t pos = pos_from_hilo(pos_h, pos_l);
    if (pos == -1)
        return count_read(do_vec_rw(fd, vec, vlen, flags, vfs_readv));
    if (pos < 0)
        return -EINVAL;
    return count_read(do_vec_prw(fd, vec, vlen, pos, flags, vfs_readv, FMODE_PREAD));
}
long sys_pwritev2(unsigned long fd, const struct iovec *vec, unsigned long vlen, unsigned long pos_l,
                  unsigned long pos_h, int flags)
{
    loff_t pos = pos_from_hilo(pos_h, pos_l);
    if (pos == -1)
        return count_write(do_vec_rw(fd, vec, vlen, flags, vfs_writev));
    if (pos < 0)
        return -EINVAL;
    return count_write(do_vec_prw(fd, vec, vlen, pos, flags, vfs_writev, FMODE_PWRITE));
}

// ---- Kernel buffers ----

static DEFINE_RATELIMIT_STATE(kernel_rw_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

static bool kernel_rw_supported(struct file *file, const char *what, bool reading)
{
    const struct file_operations *op = file->f_op;
    bool ok = reading ? (op->read_iter && !op->read) : (op->write_iter && !op->write);
    if (!ok && __ratelimit(&kernel_rw_rs))
        pr_warn("kernel %s not supported for file %pD4 (pid: %d comm: %.20s)\n", what, file,
                            task_pid_nr(current), current->comm);
    return ok;
}

ssize_t __kernel_read(struct file *file, void *buf, size_t count, loff_t *pos)
{
    struct kvec iov = { .iov_base = buf, .iov_len = count < MAX_RW_COUNT ? count : MAX_RW_COUNT };
    struct kiocb kiocb;
    struct iov_iter iter;
    if (WARN_ON_ONCE(!(file->f_mode & FMODE_READ)))
        return -EINVAL;
    if (!(file->f_mode & FMODE_CAN_READ))
        return -EINVAL;
    if (!kernel_rw_supported(file, "read", true))
        return -EINVAL;
    init_sync_kiocb(&kiocb, file);
    kiocb.ki_pos = pos ? *pos : 0;
    iov_iter_kvec(&iter, ITER_DEST, &iov, 1, iov.iov_len);
    ssize_t ret = file->f_op->read_iter(&kiocb, &iter);
    if (ret > 0) {
        if (pos)
            *pos = kiocb.ki_pos;
        add_rchar(ret);
    }
    inc_syscr();
    return ret;
}

ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos)
{
    ssize_t ret = rw_verify_area(READ, file, pos, count);
    if (ret)
        return ret;
    return __kernel_read(file, buf, count, pos);
}

ssize_t __kernel_write_iter(struct file *file, struct iov_iter *from, loff_t *pos)
{
    struct kiocb kiocb;
    if (WARN_ON_ONCE(!(file->f_mode & FMODE_WRITE)))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    if (!kernel_rw_supported(file, "write", false))
        return -EINVAL;
    init_sync_kiocb(&kiocb, file);
    kiocb.ki_pos = pos ? *pos : 0;
    ssize_t ret = file->f_op->write_iter(&kiocb, from);
    if (ret > 0) {
        if (pos)
            *pos = kiocb.ki_pos;
        add_wchar(ret);
    }
    inc_syscw();
    return ret;
}

ssize_t __kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos)
{
    struct kvec iov = { .iov_base = (void *)buf, .iov_len = count < MAX_RW_COUNT ? count : MAX_RW_COUNT };
    struct iov_iter iter;
    iov_iter_kvec(&iter, ITER_SOURCE, &iov, 1, iov.iov_len);
    return __kernel_write_iter(file, &iter, pos);
}

ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos)
{
    ssize_t ret = rw_verify_area(WRITE, file, pos, count);
    if (ret)
        return ret;
    return __kernel_write(file, buf, count, pos);
}

// ---- Write limits ----

int generic_write_check_limits(struct file *file, loff_t pos, loff_t *count)
{
    struct inode *inode = file->f_mapping->host;
    loff_t max_size = inode->i_sb->s_maxbytes;
    unsigned long limit = READ_ONCE(current->signal->rlim[RLIMIT_FSIZE].rlim_cur);
    if (limit != RLIM_INFINITY) {
        if (pos >= (loff_t)limit) {
            send_sig_info(SIGXFSZ, SEND_SIG_PRIV, current);
            return -EFBIG;
        }
        if (*count > (loff_t)limit - pos)
            *count = (loff_t)limit - pos;
    }
    if (!(file->f_flags & O_LARGEFILE))
        max_size = MAX_NON_LFS;
    if (unlikely(pos >= max_size))
        return -EFBIG;
    if (*count > max_size - pos)
        *count = max_size - pos;
    return 0;
}

int generic_write_checks_count(struct kiocb *iocb, loff_t *count)
{
    struct file *file = iocb->ki_filp;
    struct inode *inode = file->f_mapping->host;
    if (IS_SWAPFILE(inode))
        return -ETXTBSY;
    if (!*count)
        return 0;
    if (iocb->ki_flags & IOCB_APPEND)
        iocb->ki_pos = i_size_read(inode);
    if ((iocb->ki_flags & IOCB_NOWAIT) && !((iocb->ki_flags & IOCB_DIRECT) || (file->f_mode & FMODE_BUF_WASYNC)))
        return -EINVAL;
    return generic_write_check_limits(iocb->ki_filp, iocb->ki_pos, count);
}

ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from)
{
    loff_t count = iov_iter_count(from);
    int ret = generic_write_checks_count(iocb, &count);
    if (ret)
        return ret;
    iov_iter_truncate(from, count);
    return iov_iter_count(from);
}

int generic_file_rw_checks(struct file *file_in, struct file *file_out)
{
    struct inode *inode_in = file_inode(file_in);
    struct inode *inode_out = file_inode(file_out);
    if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
        return -EINVAL;
    if (!(file_in->f_mode & FMODE_READ) || !(file_out->f_mode & FMODE_WRITE) || (file_out->f_flags & O_APPEND))
        return -EBADF;
    return 0;
}

// ---- Seeking ----

loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize)
{
    if (offset < 0 && !(file->f_mode & FMODE_UNSIGNED_OFFSET))
        return -EINVAL;
    if (offset > maxsize)
        return -EINVAL;
    if (offset != file->f_pos) {
        file->f_pos = offset;
        file->f_version = 0;
    }
    return offset;
}

loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof)
{
    switch (whence) {
    case SEEK_END:
        offset += eof;
        break;
    case SEEK_CUR:
        // A pure query must not write back a position that a concurrent
        // read, write or seek may have moved.
        if (offset == 0)
            return file->f_pos;
        // Relative seeks are atomic against each other.
        {
            guard<spinlock_policy> g(&file->f_lock);
            return vfs_setpos(file, file->f_pos + offset, maxsize);
        }
    case SEEK_DATA:
        // The whole file is data.
        if ((u64)offset >= (u64)eof)
            return -ENXIO;
        break;
    case SEEK_HOLE:
        // The only hole is at the end.
        if ((u64)offset >= (u64)eof)
            return -ENXIO;
        offset = eof;
        break;
    }
    return vfs_setpos(file, offset, maxsize);
}

loff_t generic_file_llseek(struct file *file, loff_t offset, int whence)
{
    struct inode *inode = file->f_mapping->host;
    return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes, i_size_read(inode));
}

loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size)
{
    if (whence > SEEK_END)
        return -EINVAL;
    return generic_file_llseek_size(file, offset, whence, size, size);
}

loff_t no_seek_end_llseek(struct file *file, loff_t offset, int whence)
{
    if (whence > SEEK_CUR)
        return -EINVAL;
    return generic_file_llseek_size(file, offset, whence, OFFSET_MAX, 0);
}

loff_t no_seek_end_llseek_size(struct file *file, loff_t offset, int whence, loff_t size)
{
    if (whence > SEEK_CUR)
        return -EINVAL;
    return generic_file_llseek_size(file, offset, whence, size, 0);
}

loff_t noop_llseek(struct file *file, loff_t offset, int whence) { return file->f_pos; }

loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
    struct inode *inode = file_inode(file);
    loff_t retval;
    down_write(&inode->i_rwsem);
    switch (whence) {
    case SEEK_END:
        offset += i_size_read(inode);
        break;
    case SEEK_CUR:
        if (offset == 0) {
            retval = file->f_pos;
            goto out;
        }
        offset += file->f_pos;
        break;
    case SEEK_DATA:
        if (offset >= inode->i_size) {
            retval = -ENXIO;
            goto out;
        }
        break;
    case SEEK_HOLE:
        if (offset >= inode->i_size) {
            retval = -ENXIO;
            goto out;
        }
        offset = inode->i_size;
        break;
    }
    retval = -EINVAL;
    if (offset >= 0 || (file->f_mode & FMODE_UNSIGNED_OFFSET)) {
        if (offset != file->f_pos) {
            file->f_pos = offset;
            file->f_version = 0;
        }
        retval = offset;
    }
out:
    up_write(&inode->i_rwsem);
    return retval;
}

loff_t vfs_llseek(struct file *file, loff_t offset, int whence)
{
    if (!(file->f_mode & FMODE_LSEEK))
        return -ESPIPE;
    return file->f_op->llseek(file, offset, whence);
}

long sys_lseek(unsigned int fd, long offset, unsigned int whence)
{
    struct fd f = fdget_pos(fd);
    if (!fd_file(f))
        return -EBADF;
    long retval = -EINVAL;
    if (whence <= SEEK_MAX) {
        loff_t res = vfs_llseek(fd_file(f), (loff_t)(s32)offset, whence);
        retval = (long)res;
        // The position has moved all the same.
        if (res != (loff_t)(s32)res)
            retval = -EOVERFLOW;
    }
    fdput_pos(f);
    return retval;
}

long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, loff_t *result,
                unsigned int whence)
{
    struct fd f = fdget_pos(fd);
    if (!fd_file(f))
        return -EBADF;
    long retval = -EINVAL;
    if (whence <= SEEK_MAX) {
        loff_t offset = vfs_llseek(fd_file(f), ((loff_t)offset_high << 32) | offset_low, whence);
        retval = (int)offset;
        if (offset >= 0) {
            retval = -EFAULT;
            if (!copy_to_user(result, &offset, sizeof(offset)))
                retval = 0;
        }
    }
    fdput_pos(f);
    return retval;
}
