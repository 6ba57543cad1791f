// Reading a whole file, or a window of it, into kernel memory, for the
// firmware and module loaders.
#include <norix/kernel_read_file.h>
#include <norix/fs.h>
#include <norix/fs_struct.h>
#include <norix/file.h>
#include <norix/fcntl.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <norix/vmalloc.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/spinlock.h>

// The largest file accepted: the largest signed byte count here.
static constexpr loff_t KERNEL_READ_FILE_MAX = 0x7fffffff;

ssize_t kernel_read_file(struct file *file, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                         enum kernel_read_file_id id)
{
    (void)id; // carried for content policies; none is applied
    if (offset != 0 && (!*buf || !file_size))
        return -EINVAL;
    if (!S_ISREG(file_inode(file)->i_mode))
        return -EINVAL;

    // Writers stay out while the file is read.
    int ret = deny_write_access(file);
    if (ret)
        return ret;

    void *allocated = nullptr;
    ssize_t copied = 0;
    loff_t i_size = i_size_read(file_inode(file));
    loff_t pos = offset;
    bool whole;

    if (i_size <= 0) {
        ret = -EINVAL;
        goto out;
    }
    if (i_size > KERNEL_READ_FILE_MAX) {
        ret = -EFBIG;
        goto out;
    }
    if (!file_size && offset == 0 && i_size > (loff_t)buf_size) {
        ret = -EFBIG;
        goto out;
    }
    whole = offset == 0 && i_size <= (loff_t)buf_size;
    if (file_size)
        *file_size = (size_t)i_size;

    if (!*buf) {
        *buf = allocated = vmalloc((unsigned long)i_size);
        if (!*buf) {
            ret = -ENOMEM;
            goto out;
        }
    }

    while ((size_t)copied < buf_size) {
        size_t want = min_t(size_t, buf_size - copied, (size_t)(i_size - pos));
        ssize_t bytes = kernel_read(file, (char *)*buf + copied, want, &pos);
        if (bytes < 0) {
            ret = (int)bytes;
            goto out_free;
        }
        if (bytes == 0)
            break;
        copied += bytes;
    }
    // A truncation (through a path, which the write denial does not stop)
    // or growth during the read shows here.
    if (whole && pos != i_size) {
        ret = -EIO;
        goto out_free;
    }
    ret = 0;

out_free:
    if (ret < 0 && allocated) {
        vfree(*buf);
        *buf = nullptr;
    }
out:
    allow_write_access(file);
    return ret < 0 ? ret : copied;
}

ssize_t kernel_read_file_from_path(const char *path, loff_t offset, void **buf, size_t buf_size,
                                   size_t *file_size, enum kernel_read_file_id id)
{
    if (!path || !*path)
        return -EINVAL;
    struct file *file = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(file))
        return PTR_ERR(file);
    ssize_t ret = kernel_read_file(file, offset, buf, buf_size, file_size, id);
    fput(file);
    return ret;
}

// Relative to the root of the first process, not the caller's.
ssize_t kernel_read_file_from_path_initns(const char *path, loff_t offset, void **buf, size_t buf_size,
                                          size_t *file_size, enum kernel_read_file_id id)
{
    if (!path || !*path)
        return -EINVAL;
    struct path root;
    task_lock(&init_task);
    spin_lock(&init_task.fs->lock);
    root = init_task.fs->root;
    path_get(&root);
    spin_unlock(&init_task.fs->lock);
    task_unlock(&init_task);

    struct file *file = file_open_root(&root, path, O_RDONLY, 0);
    path_put(&root);
    if (IS_ERR(file))
        return PTR_ERR(file);
    ssize_t ret = kernel_read_file(file, offset, buf, buf_size, file_size, id);
    fput(file);
    return ret;
}

ssize_t kernel_read_file_from_fd(int fd, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                                 enum kernel_read_file_id id)
{
    struct fd f = fdget(fd);
    ssize_t ret = -EBADF;
    if (fd_empty(f) || !(fd_file(f)->f_mode & FMODE_READ))
        goto out;
    ret = kernel_read_file(fd_file(f), offset, buf, buf_size, file_size, id);
out:
    fdput(f);
    return ret;
}
