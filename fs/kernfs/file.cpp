// Kernfs files: creation, the open files of a node, reads and writes that
// call the owner's operations under an active reference, and change
// notification.
#include "kernfs-internal.h"
#include <norix/fcntl.h>
#include <norix/libfs.h>
#include <norix/namei.h>
#include <norix/file.h>
#include <norix/mm.h>
#include <norix/uio.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/uaccess.h>
#include <norix/rcupdate.h>
#include <norix/mm.h>

// Guards every node's open-node pointer and the lists of open files.
static DEFINE_MUTEX(kernfs_open_file_mutex);

static struct kernfs_open_file *kernfs_of(struct file *file)
{
    return static_cast<struct kernfs_open_file *>(file->private_data);
}

static const struct kernfs_ops *kernfs_ops(struct kernfs_node *kn) { return kn->attr.ops; }

static ssize_t kernfs_fop_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
    struct kernfs_open_file *of = kernfs_of(iocb->ki_filp);
    ssize_t len = (ssize_t)min_t(size_t, iov_iter_count(iter), PAGE_SIZE);

    char *buf = of->prealloc_buf;
    if (buf)
        mutex_lock(&of->prealloc_mutex);
    else
        buf = static_cast<char *>(kmalloc(len, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;

    // The file's mutex is taken before the active reference, never after.
    mutex_lock(&of->mutex);
    if (!kernfs_get_active(of->kn)) {
        len = -ENODEV;
        mutex_unlock(&of->mutex);
        goto out_free;
    }
    of->event = atomic_read(&of->kn->attr.open->event);
    {
        const struct kernfs_ops *ops = kernfs_ops(of->kn);
        if (ops->read)
            len = ops->read(of, buf, (size_t)len, iocb->ki_pos);
        else
            len = -EINVAL;
    }
    kernfs_put_active(of->kn);
    mutex_unlock(&of->mutex);

    if (len < 0)
        goto out_free;
    if (copy_to_iter(buf, (size_t)len, iter) != (size_t)len) {
        len = -EFAULT;
        goto out_free;
    }
    iocb->ki_pos += len;

out_free:
    if (buf == of->prealloc_buf)
        mutex_unlock(&of->prealloc_mutex);
    else
        kfree(buf);
    return len;
}

static ssize_t kernfs_fop_write_iter(struct kiocb *iocb, struct iov_iter *iter)
{
    struct kernfs_open_file *of = kernfs_of(iocb->ki_filp);
    size_t count = iov_iter_count(iter);
    ssize_t len;

    // Writes are cut to one page unless the owner asked for less.
    if (of->atomic_write_len) {
        if (count > of->atomic_write_len)
            return -E2BIG;
        len = (ssize_t)count;
    } else {
        len = (ssize_t)min_t(size_t, count, PAGE_SIZE);
    }

    char *buf = of->prealloc_buf;
    if (buf)
        mutex_lock(&of->prealloc_mutex);
    else
        buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;

    if (copy_from_iter(buf, (size_t)len, iter) != (size_t)len) {
        len = -EFAULT;
        goto out_free;
    }
    buf[len] = '\0';

    mutex_lock(&of->mutex);
    if (!kernfs_get_active(of->kn)) {
        mutex_unlock(&of->mutex);
        len = -ENODEV;
        goto out_free;
    }
    {
        const struct kernfs_ops *ops = kernfs_ops(of->kn);
        if (ops->write)
            len = ops->write(of, buf, (size_t)len, iocb->ki_pos);
        else
            len = -EINVAL;
    }
    kernfs_put_active(of->kn);
    mutex_unlock(&of->mutex);
    if (len > 0)
        iocb->ki_pos += len;

out_free:
    if (buf == of->prealloc_buf)
        mutex_unlock(&of->prealloc_mutex);
    else
        kfree(buf);
    return len;
}

static int kernfs_get_open_node(struct kernfs_node *kn, struct kernfs_open_file *of)
{
    guard<struct mutex> g(&kernfs_open_file_mutex);
    struct kernfs_open_node *on = kn->attr.open;
    if (!on) {
        on = static_cast<struct kernfs_open_node *>(kzalloc(sizeof(*on), GFP_KERNEL));
        if (!on)
            return -ENOMEM;
        atomic_set(&on->event, 1);
        init_waitqueue_head(&on->poll);
        INIT_LIST_HEAD(&on->files);
        rcu_assign_pointer(kn->attr.open, on);
    }
    list_add_tail(&of->list, &on->files);
    if (kn->flags & KERNFS_HAS_RELEASE)
        on->nr_to_release++;
    return 0;
}

static void kernfs_unlink_open_file(struct kernfs_node *kn, struct kernfs_open_file *of, bool open_failed)
{
    guard<struct mutex> g(&kernfs_open_file_mutex);
    struct kernfs_open_node *on = kn->attr.open;
    if (!on)
        return;
    if (of) {
        if (kn->flags & KERNFS_HAS_RELEASE) {
            WARN_ON_ONCE(of->released == open_failed);
            if (open_failed)
                on->nr_to_release--;
        }
        if (of->mmapped)
            on->nr_mmapped--;
        list_del(&of->list);
    }
    if (list_empty(&on->files)) {
        rcu_assign_pointer(kn->attr.open, nullptr);
        kfree_rcu(on, rcu_head);
    }
}

static int kernfs_fop_open(struct inode *inode, struct file *file)
{
    auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
    struct kernfs_root *root = kernfs_root(kn);
    int error = -EACCES;

    if (!kernfs_get_active(kn))
        return -ENODEV;
    const struct kernfs_ops *ops = kernfs_ops(kn);

    bool has_read = ops->seq_show || ops->read || ops->mmap;
    bool has_write = ops->write || ops->mmap;
    if (root->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
        if ((file->f_mode & FMODE_WRITE) && (!(inode->i_mode & S_IWUGO) || !has_write))
            goto err_out;
        if ((file->f_mode & FMODE_READ) && (!(inode->i_mode & S_IRUGO) || !has_read))
            goto err_out;
    }

    {
        error = -ENOMEM;
        auto *of = static_cast<struct kernfs_open_file *>(kzalloc(sizeof(struct kernfs_open_file), GFP_KERNEL));
        if (!of)
            goto err_out;
        mutex_init(&of->mutex);
        mutex_init(&of->prealloc_mutex);
        of->kn = kn;
        of->file = file;
        of->atomic_write_len = ops->atomic_write_len;
        if (ops->prealloc) {
            size_t len = min_t(size_t, of->atomic_write_len ? of->atomic_write_len : PAGE_SIZE, PAGE_SIZE);
            of->prealloc_buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
            if (!of->prealloc_buf) {
                kfree(of);
                goto err_out;
            }
        }
        file->private_data = of;

        error = kernfs_get_open_node(kn, of);
        if (error)
            goto err_free;
        if (ops->open) {
            error = ops->open(of);
            if (error) {
                kernfs_unlink_open_file(kn, of, true);
                goto err_free;
            }
        }
        kernfs_put_active(kn);
        return 0;

    err_free:
        kfree(of->prealloc_buf);
        kfree(of);
        file->private_data = nullptr;
    }
err_out:
    kernfs_put_active(kn);
    return error;
}

// Calls the owner's release once per open file, from the last close or
// from a removal that drains the node, whichever comes first.
static void kernfs_release_file(struct kernfs_node *kn, struct kernfs_open_file *of)
{
    lockdep_assert_held(&kernfs_open_file_mutex);
    if (!of->released) {
        kn->attr.ops->release(of);
        of->released = true;
        kn->attr.open->nr_to_release--;
    }
}

static int kernfs_fop_release(struct inode *inode, struct file *filp)
{
    auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
    struct kernfs_open_file *of = kernfs_of(filp);

    if (kn->flags & KERNFS_HAS_RELEASE) {
        guard<struct mutex> g(&kernfs_open_file_mutex);
        kernfs_release_file(kn, of);
    }
    kernfs_unlink_open_file(kn, of, false);
    kfree(of->prealloc_buf);
    kfree(of);
    return 0;
}

bool kernfs_should_drain_open_files(struct kernfs_node *kn)
{
    WARN_ON_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS);
    if (kernfs_type(kn) != KERNFS_FILE)
        return false;
    rcu_read_lock();
    struct kernfs_open_node *on = rcu_dereference(kn->attr.open);
    bool ret = on && (on->nr_mmapped || on->nr_to_release);
    rcu_read_unlock();
    return ret;
}

void kernfs_drain_open_files(struct kernfs_node *kn)
{
    guard<struct mutex> g(&kernfs_open_file_mutex);
    struct kernfs_open_node *on = kn->attr.open;
    if (!on)
        return;
    struct kernfs_open_file *of;
    list_for_each_entry(of, &on->files, list) {
        // Mappings are not offered by this build's owners.
        if (of->mmapped)
            of->mmapped = false, on->nr_mmapped--;
        if (kn->flags & KERNFS_HAS_RELEASE)
            kernfs_release_file(kn, of);
    }
    WARN_ON_ONCE(on->nr_mmapped || on->nr_to_release);
}

static loff_t kernfs_fop_llseek(struct file *file, loff_t offset, int whence)
{
    struct kernfs_open_file *of = kernfs_of(file);
    loff_t ret;

    mutex_lock(&of->mutex);
    if (!kernfs_get_active(of->kn)) {
        mutex_unlock(&of->mutex);
        return -ENODEV;
    }
    const struct kernfs_ops *ops = kernfs_ops(of->kn);
    if (ops->llseek)
        ret = ops->llseek(of, offset, whence);
    else
        ret = generic_file_llseek(file, offset, whence);
    kernfs_put_active(of->kn);
    mutex_unlock(&of->mutex);
    return ret;
}

const struct file_operations kernfs_file_fops = {
    .llseek = kernfs_fop_llseek,
    .read_iter = kernfs_fop_read_iter,
    .write_iter = kernfs_fop_write_iter,
    .open = kernfs_fop_open,
    .release = kernfs_fop_release,
};

void kernfs_notify(struct kernfs_node *kn)
{
    if (WARN_ON(kernfs_type(kn) != KERNFS_FILE))
        return;
    rcu_read_lock();
    struct kernfs_open_node *on = rcu_dereference(kn->attr.open);
    if (on) {
        atomic_inc(&on->event);
        wake_up_interruptible(&on->poll);
    }
    rcu_read_unlock();
}

struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
                                         kgid_t gid, loff_t size, const struct kernfs_ops *ops, void *priv,
                                         const void *ns)
{
    unsigned flags = KERNFS_FILE;
    struct kernfs_node *kn = kernfs_new_node(parent, name, (mode & S_IALLUGO) | S_IFREG, uid, gid, flags);
    if (!kn)
        return static_cast<struct kernfs_node *>(ERR_PTR(-ENOMEM));

    kn->attr.ops = ops;
    kn->attr.size = size;
    kn->ns = ns;
    kn->priv = priv;
    if (ops->seq_show)
        kn->flags |= KERNFS_HAS_SEQ_SHOW;
    if (ops->mmap)
        kn->flags |= KERNFS_HAS_MMAP;
    if (ops->release)
        kn->flags |= KERNFS_HAS_RELEASE;

    int rc = kernfs_add_one(kn);
    if (rc) {
        kernfs_put(kn);
        return static_cast<struct kernfs_node *>(ERR_PTR(rc));
    }
    return kn;
}
