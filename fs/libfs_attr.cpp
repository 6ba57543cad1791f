// Buffer copies for simple read and write operations, and number files
// served from a get and a set function.
#include <norix/libfs.h>
#include <norix/file.h>
#include <norix/kstrtox.h>
#include <norix/mutex.h>
#include <norix/slab.h>
#include <norix/sprintf.h>
#include <norix/uaccess.h>
#include <norix/err.h>

ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if ((size_t)pos >= available || !count)
        return 0;
    if (count > available - (size_t)pos)
        count = available - (size_t)pos;
    size_t ret = copy_to_user(to, (const char *)from + pos, count);
    if (ret == count)
        return -EFAULT;
    count -= ret;
    *ppos = pos + (loff_t)count;
    return (ssize_t)count;
}

ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void *from, size_t count)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if ((size_t)pos >= available || !count)
        return 0;
    if (count > available - (size_t)pos)
        count = available - (size_t)pos;
    size_t res = copy_from_user((char *)to + pos, from, count);
    if (res == count)
        return -EFAULT;
    count -= res;
    *ppos = pos + (loff_t)count;
    return (ssize_t)count;
}

struct simple_attr {
    int (*get)(void *, u64 *);
    int (*set)(void *, u64);
    char get_buf[24]; // enough for a u64 and a newline
    char set_buf[24];
    void *data;
    const char *fmt;
    struct mutex mutex; // serialises read and write of one open file
};

int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
                     const char *fmt)
{
    auto *attr = static_cast<struct simple_attr *>(kzalloc(sizeof(struct simple_attr), GFP_KERNEL));
    if (!attr)
        return -ENOMEM;
    attr->get = get;
    attr->set = set;
    attr->data = inode->i_private;
    attr->fmt = fmt;
    mutex_init(&attr->mutex);
    file->private_data = attr;
    return nonseekable_open(inode, file);
}

int simple_attr_release(struct inode *inode, struct file *file)
{
    kfree(file->private_data);
    return 0;
}

// One value is seen across a split read: the text is made at offset 0
// and reused by the reads that continue it.
ssize_t simple_attr_read(struct file *file, char *buf, size_t len, loff_t *ppos)
{
    auto *attr = static_cast<struct simple_attr *>(file->private_data);
    if (!attr->get)
        return -EACCES;

    int ret = mutex_lock_interruptible(&attr->mutex);
    if (ret)
        return ret;

    size_t size;
    if (*ppos && attr->get_buf[0]) {
        size = strlen(attr->get_buf);
    } else {
        u64 val;
        ret = attr->get(attr->data, &val);
        if (ret)
            goto out;
        size = (size_t)scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt, (unsigned long long)val);
    }
    ret = (int)simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
out:
    mutex_unlock(&attr->mutex);
    return ret;
}

static ssize_t simple_attr_write_xsigned(struct file *file, const char *buf, size_t len, loff_t *ppos,
                                         bool is_signed)
{
    auto *attr = static_cast<struct simple_attr *>(file->private_data);
    if (!attr->set)
        return -EACCES;

    ssize_t ret = mutex_lock_interruptible(&attr->mutex);
    if (ret)
        return ret;

    size_t size = len < sizeof(attr->set_buf) - 1 ? len : sizeof(attr->set_buf) - 1;
    ret = -EFAULT;
    if (copy_from_user(attr->set_buf, buf, size))
        goto out;
    attr->set_buf[size] = '\0';

    u64 val;
    if (is_signed)
        ret = kstrtoll(attr->set_buf, 0, reinterpret_cast<long long *>(&val));
    else
        ret = kstrtoull(attr->set_buf, 0, reinterpret_cast<unsigned long long *>(&val));
    if (ret)
        goto out;
    ret = attr->set(attr->data, val);
    if (ret == 0)
        ret = (ssize_t)len; // the whole write counts as taken
out:
    mutex_unlock(&attr->mutex);
    return ret;
}

ssize_t simple_attr_write(struct file *file, const char *buf, size_t len, loff_t *ppos)
{
    return simple_attr_write_xsigned(file, buf, len, ppos, false);
}

ssize_t simple_attr_write_signed(struct file *file, const char *buf, size_t len, loff_t *ppos)
{
    return simple_attr_write_xsigned(file, buf, len, ppos, true);
}
