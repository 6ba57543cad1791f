// The TTY core's files: terminal objects with their open, release and
// deferred free; read, write, poll and the ioctl dispatcher; console
// redirection; hangup and the secure attention key.
#include <norix/tty.h>
#include <norix/cdev.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/sprintf.h>
#include <norix/uaccess.h>
#include <norix/uio.h>
#include <norix/file.h>
#include <norix/fdtable.h>
#include <norix/capability.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/sched/task.h>
#include <norix/signal.h>
#include <norix/pid.h>
#include <norix/delay.h>
#include <norix/jiffies.h>
#include <norix/timekeeping.h>
#include <norix/console.h>
#include <norix/bug.h>
#include "tty.h"

#define TTY_PARANOIA_CHECK 1
#define TTY_WRITE_CHUNK 2048
#define TTY_WRITE_CHUNK_NOSPLIT 65536

static DEFINE_SPINLOCK(redirect_lock);
static struct file *redirect;

static ssize_t tty_read(struct kiocb *iocb, struct iov_iter *to);
static ssize_t tty_write(struct kiocb *iocb, struct iov_iter *from);
static unsigned int tty_poll(struct file *filp, poll_table *wait);
static int tty_fasync(int fd, struct file *filp, int on);
static int __tty_fasync(int fd, struct file *filp, int on);

static void free_tty_struct(struct tty_struct *tty)
{
    tty_ldisc_deinit(tty);
    tty_device_put(tty->dev);
    kvfree(tty->write_buf);
    kfree(tty);
}

static inline struct tty_struct *file_tty_or_null(struct file *file)
{
    struct tty_file_private *priv = (struct tty_file_private *)file->private_data;
    return priv ? priv->tty : nullptr;
}

struct tty_struct *file_tty(struct file *file)
{
    return ((struct tty_file_private *)file->private_data)->tty;
}

static int tty_alloc_file(struct file *file)
{
    auto *priv = (struct tty_file_private *)kmalloc(sizeof(struct tty_file_private), GFP_KERNEL);
    if (!priv)
        return -ENOMEM;
    file->private_data = priv;
    return 0;
}

static void tty_add_file(struct tty_struct *tty, struct file *file)
{
    struct tty_file_private *priv = (struct tty_file_private *)file->private_data;

    priv->tty = tty;
    priv->file = file;
    spin_lock(&tty->files_lock);
    list_add(&priv->list, &tty->tty_files);
    spin_unlock(&tty->files_lock);
}

static void tty_free_file(struct file *file)
{
    struct tty_file_private *priv = (struct tty_file_private *)file->private_data;

    file->private_data = nullptr;
    kfree(priv);
}

static void tty_del_file(struct file *file)
{
    struct tty_file_private *priv = (struct tty_file_private *)file->private_data;
    struct tty_struct *tty = priv->tty;

    spin_lock(&tty->files_lock);
    list_del(&priv->list);
    spin_unlock(&tty->files_lock);
    tty_free_file(file);
}

static int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine)
{
    if (!tty) {
        pr_warn("(%d:%d): %s: NULL tty\n", imajor(inode), iminor(inode), routine);
        return 1;
    }
    return 0;
}

static void check_tty_count(struct tty_struct *tty, const char *routine)
{
    struct list_head *p;
    int count = 0, kopen_count = 0;

    spin_lock(&tty->files_lock);
    list_for_each(p, &tty->tty_files) count++;
    spin_unlock(&tty->files_lock);
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE && tty->link &&
        tty->link->count)
        count++;
    if (tty_port_kopened(tty->port))
        kopen_count++;
    if (tty->count != (count + kopen_count))
        tty_warn(tty, "%s: tty->count(%d) != (#fd's(%d) + #kopen's(%d))\n", routine, tty->count, count, kopen_count);
}

// The tty lock holds a terminal reference while it is held.
void tty_lock(struct tty_struct *tty)
{
    tty_kref_get(tty);
    mutex_lock(&tty->legacy_mutex);
}

int tty_lock_interruptible(struct tty_struct *tty)
{
    int ret;

    tty_kref_get(tty);
    ret = mutex_lock_interruptible(&tty->legacy_mutex);
    if (ret)
        tty_kref_put(tty);
    return ret;
}

void tty_unlock(struct tty_struct *tty)
{
    mutex_unlock(&tty->legacy_mutex);
    tty_kref_put(tty);
}

void tty_lock_slave(struct tty_struct *tty)
{
    if (tty && tty != tty->link)
        tty_lock(tty);
}

void tty_unlock_slave(struct tty_struct *tty)
{
    if (tty && tty != tty->link)
        tty_unlock(tty);
}

struct tty_struct *tty_kref_get(struct tty_struct *tty)
{
    if (tty)
        kref_get(&tty->kref);
    return tty;
}

static void release_one_tty(struct work_struct *work)
{
    struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
    struct tty_driver *driver = tty->driver;

    if (tty->ops->cleanup)
        tty->ops->cleanup(tty);
    tty_driver_kref_put(driver);

    spin_lock(&tty->files_lock);
    list_del_init(&tty->tty_files);
    spin_unlock(&tty->files_lock);

    put_pid(tty->ctrl.pgrp);
    put_pid(tty->ctrl.session);
    free_tty_struct(tty);
}

// The final release runs from the workqueue, so the last reference may go
// in any context.
static void queue_release_one_tty(struct kref *kref)
{
    struct tty_struct *tty = container_of(kref, struct tty_struct, kref);

    INIT_WORK(&tty->hangup_work, release_one_tty);
    schedule_work(&tty->hangup_work);
}

void tty_kref_put(struct tty_struct *tty)
{
    if (tty)
        kref_put(&tty->kref, queue_release_one_tty);
}

static void do_tty_hangup(struct work_struct *work)
{
    struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
    __tty_hangup(tty, 0);
}

static void do_SAK_work(struct work_struct *work)
{
    struct tty_struct *tty = container_of(work, struct tty_struct, SAK_work);
    __do_SAK(tty);
}

struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx)
{
    struct tty_struct *tty = (struct tty_struct *)kzalloc(sizeof(*tty), GFP_KERNEL_ACCOUNT);
    if (!tty)
        return nullptr;

    kref_init(&tty->kref);
    if (tty_ldisc_init(tty)) {
        kfree(tty);
        return nullptr;
    }
    tty->ctrl.session = nullptr;
    tty->ctrl.pgrp = nullptr;
    mutex_init(&tty->legacy_mutex);
    mutex_init(&tty->throttle_mutex);
    init_rwsem(&tty->termios_rwsem);
    mutex_init(&tty->winsize_mutex);
    init_ldsem(&tty->ldisc_sem);
    init_waitqueue_head(&tty->write_wait);
    init_waitqueue_head(&tty->read_wait);
    INIT_WORK(&tty->hangup_work, do_tty_hangup);
    mutex_init(&tty->atomic_write_lock);
    spin_lock_init(&tty->ctrl.lock);
    spin_lock_init(&tty->flow.lock);
    spin_lock_init(&tty->files_lock);
    INIT_LIST_HEAD(&tty->tty_files);
    INIT_WORK(&tty->SAK_work, do_SAK_work);

    tty->driver = driver;
    tty->ops = driver->ops;
    tty->index = idx;
    if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
        strscpy(tty->name, driver->name, sizeof(tty->name));
    else
        snprintf(tty->name, sizeof(tty->name), "%s%d", driver->name, idx + driver->name_base);
    tty->dev = tty_device_find(tty_devnum(tty));
    return tty;
}

void tty_init_termios(struct tty_struct *tty)
{
    struct ktermios *tp;
    int idx = tty->index;

    if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) {
        tty->termios = tty->driver->init_termios;
    } else {
        tp = tty->driver->termios[idx];
        if (tp != nullptr) {
            tty->termios = *tp;
            tty->termios.c_line = tty->driver->init_termios.c_line;
        } else {
            tty->termios = tty->driver->init_termios;
        }
    }
    tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
    tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
}

void tty_save_termios(struct tty_struct *tty)
{
    struct ktermios *tp;
    int idx = tty->index;

    if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS)
        return;
    tp = tty->driver->termios[idx];
    if (tp == nullptr) {
        tp = (struct ktermios *)kmalloc(sizeof(*tp), GFP_KERNEL);
        if (tp == nullptr)
            return;
        tty->driver->termios[idx] = tp;
    }
    *tp = tty->termios;
}

int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty)
{
    tty_init_termios(tty);
    tty_driver_kref_get(driver);
    tty->count++;
    driver->ttys[tty->index] = tty;
    return 0;
}

static int tty_driver_install_tty(struct tty_driver *driver, struct tty_struct *tty)
{
    return driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
}

static void tty_driver_remove_tty(struct tty_driver *driver, struct tty_struct *tty)
{
    if (driver->ops->remove)
        driver->ops->remove(driver, tty);
    else
        driver->ttys[tty->index] = nullptr;
}

static struct tty_struct *tty_driver_lookup_tty(struct tty_driver *driver, struct file *file, int idx)
{
    struct tty_struct *tty;

    if (driver->ops->lookup) {
        if (!file)
            tty = (struct tty_struct *)ERR_PTR(-EIO);
        else
            tty = driver->ops->lookup(driver, file, idx);
    } else {
        if (idx >= (int)driver->num)
            return (struct tty_struct *)ERR_PTR(-EINVAL);
        tty = driver->ttys[idx];
    }
    if (!IS_ERR(tty))
        tty_kref_get(tty);
    return tty;
}

static int tty_reopen(struct tty_struct *tty)
{
    struct tty_driver *driver = tty->driver;
    struct tty_ldisc *ld;
    int retval = 0;

    if (driver->type == TTY_DRIVER_TYPE_PTY && driver->subtype == PTY_TYPE_MASTER)
        return -EIO;
    if (!tty->count)
        return -EAGAIN;
    if (test_bit(TTY_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN))
        return -EBUSY;

    ld = tty_ldisc_ref_wait(tty);
    if (ld) {
        tty_ldisc_deref(ld);
    } else {
        // Hung up without a discipline: attach one again.
        retval = tty_ldisc_lock(tty, 5 * HZ);
        if (retval)
            return retval;
        if (!tty->ldisc)
            retval = tty_ldisc_reinit(tty, tty->termios.c_line);
        tty_ldisc_unlock(tty);
    }
    if (retval == 0)
        tty->count++;
    return retval;
}

static void release_tty(struct tty_struct *tty, int idx)
{
    WARN_ON(tty->index != idx);
    WARN_ON(!mutex_is_locked(&tty_mutex));
    if (tty->ops->shutdown)
        tty->ops->shutdown(tty);
    tty_save_termios(tty);
    tty_driver_remove_tty(tty->driver, tty);
    if (tty->port)
        tty->port->itty = nullptr;
    if (tty->link)
        tty->link->port->itty = nullptr;
    if (tty->port)
        tty_buffer_cancel_work(tty->port);
    if (tty->link)
        tty_buffer_cancel_work(tty->link->port);

    tty_kref_put(tty->link);
    tty_kref_put(tty);
}

struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx)
{
    struct tty_struct *tty;
    int retval;

    tty = alloc_tty_struct(driver, idx);
    if (!tty)
        return (struct tty_struct *)ERR_PTR(-ENOMEM);

    tty_lock(tty);
    retval = tty_driver_install_tty(driver, tty);
    if (retval < 0)
        goto err_free_tty;

    if (!tty->port)
        tty->port = driver->ports[idx];

    if (WARN(!tty->port, "%s: %s driver does not set tty->port. This would crash the kernel. Fix the driver!\n",
             __func__, tty->driver->name)) {
        retval = -EINVAL;
        goto err_release_lock;
    }

    retval = tty_ldisc_lock(tty, 5 * HZ);
    if (retval)
        goto err_release_lock;
    tty->port->itty = tty;

    retval = tty_ldisc_setup(tty, tty->link);
    if (retval)
        goto err_release_tty;
    tty_ldisc_unlock(tty);
    return tty;

err_free_tty:
    tty_unlock(tty);
    free_tty_struct(tty);
    return (struct tty_struct *)ERR_PTR(retval);

err_release_tty:
    tty_ldisc_unlock(tty);
    tty_info_ratelimited(tty, "ldisc open failed (%d), clearing slot %d\n", retval, idx);
err_release_lock:
    tty_unlock(tty);
    release_tty(tty, idx);
    return (struct tty_struct *)ERR_PTR(retval);
}

static int tty_release_checks(struct tty_struct *tty, int idx)
{
    if (idx < 0 || idx >= (int)tty->driver->num) {
        tty_debug(tty, "bad idx %d\n", idx);
        return -1;
    }
    if (tty->driver->flags & TTY_DRIVER_DEVPTS_MEM)
        return 0;
    if (tty != tty->driver->ttys[idx]) {
        tty_debug(tty, "bad driver table[%d] = %p\n", idx, tty->driver->ttys[idx]);
        return -1;
    }
    if (tty->driver->other) {
        struct tty_struct *o_tty = tty->link;

        if (o_tty != tty->driver->other->ttys[idx]) {
            tty_debug(tty, "bad other table[%d] = %p\n", idx, tty->driver->other->ttys[idx]);
            return -1;
        }
        if (o_tty->link != tty) {
            tty_debug(tty, "bad link = %p\n", o_tty->link);
            return -1;
        }
    }
    return 0;
}

void tty_release_struct(struct tty_struct *tty, int idx)
{
    tty_ldisc_release(tty);

    flush_work(&tty->SAK_work);
    flush_work(&tty->hangup_work);
    if (tty->link) {
        flush_work(&tty->link->SAK_work);
        flush_work(&tty->link->hangup_work);
    }

    mutex_lock(&tty_mutex);
    release_tty(tty, idx);
    mutex_unlock(&tty_mutex);
}

int tty_release(struct inode *inode, struct file *filp)
{
    struct tty_struct *tty = file_tty_or_null(filp);
    struct tty_struct *o_tty = nullptr;
    int do_sleep, final;
    int idx;
    long timeout = 0;
    int once = 1;

    if (tty_paranoia_check(tty, inode, __func__))
        return 0;

    tty_lock(tty);
    check_tty_count(tty, __func__);

    // The terminal lock is held already: the unlocked form.
    __tty_fasync(-1, filp, 0);

    idx = tty->index;
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
        o_tty = tty->link;

    if (tty_release_checks(tty, idx)) {
        tty_unlock(tty);
        return 0;
    }

    if (tty->ops->close)
        tty->ops->close(tty, filp);

    tty_lock_slave(o_tty);

    // Wake every reader and writer of the last open and wait for them to
    // leave before the terminal goes.
    while (1) {
        do_sleep = 0;

        if (tty->count <= 1) {
            if (waitqueue_active(&tty->read_wait)) {
                wake_up_poll(&tty->read_wait, EPOLLIN);
                do_sleep++;
            }
            if (waitqueue_active(&tty->write_wait)) {
                wake_up_poll(&tty->write_wait, EPOLLOUT);
                do_sleep++;
            }
        }
        if (o_tty && o_tty->count <= 1) {
            if (waitqueue_active(&o_tty->read_wait)) {
                wake_up_poll(&o_tty->read_wait, EPOLLIN);
                do_sleep++;
            }
            if (waitqueue_active(&o_tty->write_wait)) {
                wake_up_poll(&o_tty->write_wait, EPOLLOUT);
                do_sleep++;
            }
        }
        if (!do_sleep)
            break;

        if (once) {
            once = 0;
            tty_warn(tty, "read/write wait queue active!\n");
        }
        schedule_timeout_killable(timeout);
        if (timeout < 120 * HZ)
            timeout = 2 * timeout + 1;
        else
            timeout = TIMEOUT_INFINITE;
    }

    if (o_tty) {
        if (--o_tty->count < 0) {
            tty_warn(tty, "bad slave count (%d)\n", o_tty->count);
            o_tty->count = 0;
        }
    }
    if (--tty->count < 0) {
        tty_warn(tty, "bad tty->count (%d)\n", tty->count);
        tty->count = 0;
    }

    tty_del_file(filp);

    if (!tty->count) {
        spin_lock_irq(&tasklist_lock);
        session_clear_tty(tty->ctrl.session);
        if (o_tty)
            session_clear_tty(o_tty->ctrl.session);
        spin_unlock_irq(&tasklist_lock);
    }

    final = !tty->count && !(o_tty && o_tty->count);

    tty_unlock_slave(o_tty);
    tty_unlock(tty);

    if (!final)
        return 0;

    tty_debug(tty, "final close\n");
    tty_release_struct(tty, idx);
    return 0;
}

static struct tty_struct *tty_open_current_tty(dev_t device, struct file *filp)
{
    struct tty_struct *tty;
    int retval;

    if (device != MKDEV(TTYAUX_MAJOR, 0))
        return nullptr;

    tty = get_current_tty();
    if (!tty)
        return (struct tty_struct *)ERR_PTR(-ENXIO);

    filp->f_flags |= O_NONBLOCK; // don't let /dev/tty block
    tty_lock(tty);
    tty_kref_put(tty);

    retval = tty_reopen(tty);
    if (retval < 0) {
        tty_unlock(tty);
        tty = (struct tty_struct *)ERR_PTR(retval);
    }
    return tty;
}

static struct tty_struct *tty_kopen(dev_t device, int shared)
{
    struct tty_struct *tty;
    struct tty_driver *driver;
    int index = -1;

    mutex_lock(&tty_mutex);
    driver = tty_lookup_driver(device, nullptr, &index);
    if (IS_ERR(driver)) {
        mutex_unlock(&tty_mutex);
        return (struct tty_struct *)ERR_CAST(driver);
    }

    tty = tty_driver_lookup_tty(driver, nullptr, index);
    if (IS_ERR(tty) || shared)
        goto out;

    if (tty) {
        tty_kref_put(tty);
        tty = (struct tty_struct *)ERR_PTR(-EBUSY);
    } else {
        tty = tty_init_dev(driver, index);
        if (IS_ERR(tty))
            goto out;
        tty_port_set_kopened(tty->port, true);
    }
out:
    mutex_unlock(&tty_mutex);
    tty_driver_kref_put(driver);
    return tty;
}

struct tty_struct *tty_kopen_exclusive(dev_t device) { return tty_kopen(device, 0); }

struct tty_struct *tty_kopen_shared(dev_t device) { return tty_kopen(device, 1); }

void tty_kclose(struct tty_struct *tty)
{
    tty_ldisc_release(tty);
    flush_work(&tty->SAK_work);
    flush_work(&tty->hangup_work);
    mutex_lock(&tty_mutex);
    tty_port_set_kopened(tty->port, false);
    release_tty(tty, tty->index);
    mutex_unlock(&tty_mutex);
}

static struct tty_struct *tty_open_by_driver(dev_t device, struct file *filp)
{
    struct tty_struct *tty;
    struct tty_driver *driver = nullptr;
    int index = -1;
    int retval;

    mutex_lock(&tty_mutex);
    driver = tty_lookup_driver(device, filp, &index);
    if (IS_ERR(driver)) {
        mutex_unlock(&tty_mutex);
        return (struct tty_struct *)ERR_CAST(driver);
    }

    tty = tty_driver_lookup_tty(driver, filp, index);
    if (IS_ERR(tty)) {
        mutex_unlock(&tty_mutex);
        goto out;
    }

    if (tty) {
        if (tty_port_kopened(tty->port)) {
            tty_kref_put(tty);
            mutex_unlock(&tty_mutex);
            tty = (struct tty_struct *)ERR_PTR(-EBUSY);
            goto out;
        }
        mutex_unlock(&tty_mutex);
        retval = tty_lock_interruptible(tty);
        tty_kref_put(tty);
        if (retval) {
            if (retval == -EINTR)
                retval = -ERESTARTSYS;
            tty = (struct tty_struct *)ERR_PTR(retval);
            goto out;
        }
        retval = tty_reopen(tty);
        if (retval < 0) {
            tty_unlock(tty);
            tty = (struct tty_struct *)ERR_PTR(retval);
        }
    } else {
        tty = tty_init_dev(driver, index);
        mutex_unlock(&tty_mutex);
    }
out:
    tty_driver_kref_put(driver);
    return tty;
}

static inline void stream_open_tty(struct file *filp)
{
    filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE | FMODE_ATOMIC_POS);
    filp->f_mode |= FMODE_STREAM;
}

int tty_open(struct inode *inode, struct file *filp)
{
    struct tty_struct *tty;
    int noctty, retval;
    dev_t device = inode->i_rdev;
    unsigned saved_flags = filp->f_flags;

    stream_open_tty(filp);
retry_open:
    retval = tty_alloc_file(filp);
    if (retval)
        return -ENOMEM;

    tty = tty_open_current_tty(device, filp);
    if (!tty)
        tty = tty_open_by_driver(device, filp);

    if (IS_ERR(tty)) {
        tty_free_file(filp);
        retval = PTR_ERR(tty);
        if (retval != -EAGAIN || signal_pending(current))
            return retval;
        schedule();
        goto retry_open;
    }

    tty_add_file(tty, filp);
    check_tty_count(tty, __func__);
    tty_debug(tty, "opening (count=%d)\n", tty->count);

    if (tty->ops->open)
        retval = tty->ops->open(tty, filp);
    else
        retval = -ENODEV;
    filp->f_flags = saved_flags;

    if (retval) {
        tty_debug(tty, "open error %d, releasing\n", retval);
        tty_unlock(tty);
        tty_release(inode, filp);
        if (retval != -ERESTARTSYS)
            return retval;
        if (signal_pending(current))
            return retval;
        schedule();
        // A hangup may have swapped the operations.
        if (tty_hung_up_p(filp))
            filp->f_op = &tty_fops;
        goto retry_open;
    }
    clear_bit(TTY_HUPPED, &tty->flags);

    noctty = (filp->f_flags & O_NOCTTY) || device == MKDEV(TTY_MAJOR, 0) || device == MKDEV(TTYAUX_MAJOR, 1) ||
             (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER);
    if (!noctty)
        tty_open_proc_set_tty(filp, tty);
    tty_unlock(tty);
    return 0;
}

static void tty_update_time(struct tty_struct *tty, bool mtime)
{
    time64_t sec = ktime_get_real_seconds();
    struct tty_file_private *priv;

    spin_lock(&tty->files_lock);
    list_for_each_entry(priv, &tty->tty_files, list) {
        struct inode *inode = file_inode(priv->file);
        struct timespec64 *time = mtime ? &inode->i_mtime : &inode->i_atime;

        // Steps of 8 seconds: a time that moved less is left alone.
        if ((sec ^ time->tv_sec) & ~7) {
            time->tv_sec = sec;
            time->tv_nsec = 0;
        }
    }
    spin_unlock(&tty->files_lock);
}

static ssize_t iterate_tty_read(struct tty_ldisc *ld, struct tty_struct *tty, struct file *file,
                                struct iov_iter *to)
{
    void *cookie = nullptr;
    unsigned long offset = 0;
    ssize_t retval = 0;
    size_t copied, count = iov_iter_count(to);
    u8 kernel_buf[64];

    do {
        ssize_t size = min(count, sizeof(kernel_buf));

        size = ld->ops->read(tty, file, kernel_buf, size, &cookie, offset);
        if (!size)
            break;

        if (size < 0) {
            // Did we have an earlier error (ie -EFAULT)?
            if (retval)
                break;
            retval = size;
            // -EOVERFLOW: a packet did not fit, return nothing of it.
            if (retval == -EOVERFLOW)
                offset = 0;
            break;
        }

        copied = copy_to_iter(kernel_buf, size, to);
        offset += copied;
        count -= copied;

        // A fault stops the copying, but the discipline still gets the
        // calls it asked for to finish its state.
        if (unlikely(copied != (size_t)size)) {
            count = 0;
            retval = -EFAULT;
        }
    } while (cookie);

    memset(kernel_buf, 0, sizeof(kernel_buf));
    return offset ? (ssize_t)offset : retval;
}

static ssize_t tty_read(struct kiocb *iocb, struct iov_iter *to)
{
    struct file *file = iocb->ki_filp;
    struct inode *inode = file_inode(file);
    struct tty_struct *tty = file_tty_or_null(file);
    struct tty_ldisc *ld;
    ssize_t ret;

    if (tty_paranoia_check(tty, inode, "tty_read"))
        return -EIO;
    if (!tty || tty_io_error(tty))
        return -EIO;

    ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return 0;
    if (!ld->ops->read)
        ret = -EIO;
    else
        ret = iterate_tty_read(ld, tty, file, to);
    tty_ldisc_deref(ld);

    if (ret > 0)
        tty_update_time(tty, false);
    return ret;
}

void tty_write_unlock(struct tty_struct *tty)
{
    mutex_unlock(&tty->atomic_write_lock);
    wake_up_interruptible_poll(&tty->write_wait, EPOLLOUT);
}

int tty_write_lock(struct tty_struct *tty, bool ndelay)
{
    if (!mutex_trylock(&tty->atomic_write_lock)) {
        if (ndelay)
            return -EAGAIN;
        if (mutex_lock_interruptible(&tty->atomic_write_lock))
            return -ERESTARTSYS;
    }
    return 0;
}

static ssize_t iterate_tty_write(struct tty_ldisc *ld, struct tty_struct *tty, struct file *file,
                                 struct iov_iter *from)
{
    size_t chunk, count = iov_iter_count(from);
    ssize_t ret, written = 0;

    ret = tty_write_lock(tty, file->f_flags & O_NDELAY);
    if (ret < 0)
        return ret;

    chunk = TTY_WRITE_CHUNK;
    if (test_bit(TTY_NO_WRITE_SPLIT, &tty->flags))
        chunk = TTY_WRITE_CHUNK_NOSPLIT;
    if (count < chunk)
        chunk = count;

    if (tty->write_cnt < (int)chunk) {
        u8 *buf_chunk;

        if (chunk < 1024)
            chunk = 1024;
        buf_chunk = (u8 *)kvmalloc(chunk, GFP_KERNEL | __GFP_RETRY_MAYFAIL);
        if (!buf_chunk) {
            ret = -ENOMEM;
            goto out;
        }
        kvfree(tty->write_buf);
        tty->write_cnt = chunk;
        tty->write_buf = buf_chunk;
    }

    for (;;) {
        size_t size = min(chunk, count);

        ret = -EFAULT;
        if (copy_from_iter(tty->write_buf, size, from) != size)
            break;

        ret = ld->ops->write(tty, file, tty->write_buf, size);
        if (ret <= 0)
            break;

        written += ret;
        if ((size_t)ret > size)
            break;

        // The discipline took less: give the rest back to the source.
        if ((size_t)ret != size)
            iov_iter_revert(from, size - ret);

        count -= ret;
        if (!count)
            break;
        ret = -ERESTARTSYS;
        if (signal_pending(current))
            break;
    }
    if (written) {
        tty_update_time(tty, true);
        ret = written;
    }
out:
    tty_write_unlock(tty);
    return ret;
}

static ssize_t file_tty_write(struct file *file, struct kiocb *iocb, struct iov_iter *from)
{
    struct tty_struct *tty = file_tty_or_null(file);
    struct tty_ldisc *ld;
    ssize_t ret;

    if (tty_paranoia_check(tty, file_inode(file), "tty_write"))
        return -EIO;
    if (!tty->ops->write || tty_io_error(tty))
        return -EIO;
    if (tty->ops->write_room == nullptr)
        tty_err(tty, "missing write_room method\n");
    ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    if (!ld->ops->write)
        ret = -EIO;
    else
        ret = iterate_tty_write(ld, tty, file, from);
    tty_ldisc_deref(ld);
    return ret;
}

static ssize_t tty_write(struct kiocb *iocb, struct iov_iter *from)
{
    return file_tty_write(iocb->ki_filp, iocb, from);
}

ssize_t redirected_tty_write(struct kiocb *iocb, struct iov_iter *iter)
{
    struct file *p = nullptr;

    spin_lock(&redirect_lock);
    if (redirect)
        p = get_file(redirect);
    spin_unlock(&redirect_lock);

    if (p) {
        ssize_t res = file_tty_write(p, iocb, iter);
        fput(p);
        return res;
    }
    return tty_write(iocb, iter);
}

int tty_send_xchar(struct tty_struct *tty, u8 ch)
{
    bool was_stopped = tty->flow.stopped;

    if (tty->ops->send_xchar) {
        down_read(&tty->termios_rwsem);
        tty->ops->send_xchar(tty, ch);
        up_read(&tty->termios_rwsem);
        return 0;
    }

    if (tty_write_lock(tty, false) < 0)
        return -ERESTARTSYS;

    down_read(&tty->termios_rwsem);
    if (was_stopped)
        start_tty(tty);
    tty->ops->write(tty, &ch, 1);
    if (was_stopped)
        stop_tty(tty);
    up_read(&tty->termios_rwsem);
    tty_write_unlock(tty);
    return 0;
}

void tty_write_message(struct tty_struct *tty, char *msg)
{
    if (tty) {
        mutex_lock(&tty->atomic_write_lock);
        tty_lock(tty);
        if (tty->ops->write && tty->count > 0)
            tty->ops->write(tty, (const u8 *)msg, strlen(msg));
        tty_unlock(tty);
        tty_write_unlock(tty);
    }
}

int tty_put_char(struct tty_struct *tty, u8 ch)
{
    if (tty->ops->put_char)
        return tty->ops->put_char(tty, ch);
    return tty->ops->write(tty, &ch, 1);
}

void tty_wakeup(struct tty_struct *tty)
{
    struct tty_ldisc *ld;

    if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) {
        ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->write_wakeup)
                ld->ops->write_wakeup(tty);
            tty_ldisc_deref(ld);
        }
    }
    wake_up_interruptible_poll(&tty->write_wait, EPOLLOUT);
}

void __stop_tty(struct tty_struct *tty)
{
    if (tty->flow.stopped)
        return;
    tty->flow.stopped = true;
    if (tty->ops->stop)
        tty->ops->stop(tty);
}

void stop_tty(struct tty_struct *tty)
{
    unsigned long flags;

    spin_lock_irqsave(&tty->flow.lock, flags);
    __stop_tty(tty);
    spin_unlock_irqrestore(&tty->flow.lock, flags);
}

void __start_tty(struct tty_struct *tty)
{
    if (!tty->flow.stopped || tty->flow.tco_stopped)
        return;
    tty->flow.stopped = false;
    if (tty->ops->start)
        tty->ops->start(tty);
    tty_wakeup(tty);
}

void start_tty(struct tty_struct *tty)
{
    unsigned long flags;

    spin_lock_irqsave(&tty->flow.lock, flags);
    __start_tty(tty);
    spin_unlock_irqrestore(&tty->flow.lock, flags);
}

static unsigned int tty_poll(struct file *filp, poll_table *wait)
{
    struct tty_struct *tty = file_tty_or_null(filp);
    struct tty_ldisc *ld;
    unsigned int ret = 0;

    if (tty_paranoia_check(tty, file_inode(filp), "tty_poll"))
        return 0;

    ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLRDNORM | EPOLLWRNORM;
    if (ld->ops->poll)
        ret = ld->ops->poll(tty, filp, wait);
    tty_ldisc_deref(ld);
    return ret;
}

static int __tty_fasync(int fd, struct file *filp, int on)
{
    struct tty_struct *tty = file_tty_or_null(filp);
    unsigned long flags;
    int retval = 0;

    if (tty_paranoia_check(tty, file_inode(filp), "tty_fasync"))
        goto out;

    retval = fasync_helper(fd, filp, on, &tty->fasync);
    if (retval <= 0)
        goto out;

    if (on) {
        enum pid_type type;
        struct pid *pid;

        spin_lock_irqsave(&tty->ctrl.lock, flags);
        if (tty->ctrl.pgrp) {
            pid = tty->ctrl.pgrp;
            type = PIDTYPE_PGID;
        } else {
            pid = task_pid(current);
            type = PIDTYPE_TGID;
        }
        get_pid(pid);
        spin_unlock_irqrestore(&tty->ctrl.lock, flags);
        __f_setown(filp, pid, type, 0);
        put_pid(pid);
        retval = 0;
    }
out:
    return retval;
}

static int tty_fasync(int fd, struct file *filp, int on)
{
    struct tty_struct *tty = file_tty_or_null(filp);
    int retval = -ENOTTY;

    tty_lock(tty);
    if (!tty_hung_up_p(filp))
        retval = __tty_fasync(fd, filp, on);
    tty_unlock(tty);
    return retval;
}

static bool tty_legacy_tiocsti_allowed(void) { return tty_legacy_tiocsti; }

static int tiocsti(struct tty_struct *tty, u8 *p)
{
    struct tty_ldisc *ld;
    u8 ch;

    if (!tty_legacy_tiocsti_allowed() && !capable(CAP_SYS_ADMIN))
        return -EIO;
    if ((current->signal->tty != tty) && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (get_user(ch, p))
        return -EFAULT;

    ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    tty_buffer_lock_exclusive(tty->port);
    if (ld->ops->receive_buf) {
        u8 normal = TTY_NORMAL;
        ld->ops->receive_buf(tty, &ch, &normal, 1);
    }
    tty_buffer_unlock_exclusive(tty->port);
    tty_ldisc_deref(ld);
    return 0;
}

static int tiocgwinsz(struct tty_struct *tty, struct winsize *arg)
{
    int err;

    mutex_lock(&tty->winsize_mutex);
    err = copy_to_user(arg, &tty->winsize, sizeof(*arg));
    mutex_unlock(&tty->winsize_mutex);
    return err ? -EFAULT : 0;
}

int tty_do_resize(struct tty_struct *tty, struct winsize *ws)
{
    struct pid *pgrp;

    mutex_lock(&tty->winsize_mutex);
    if (!memcmp(ws, &tty->winsize, sizeof(*ws)))
        goto done;
    pgrp = tty_get_pgrp(tty);
    if (pgrp)
        kill_pgrp(pgrp, SIGWINCH, 1);
    put_pid(pgrp);
    tty->winsize = *ws;
done:
    mutex_unlock(&tty->winsize_mutex);
    return 0;
}

static int tiocswinsz(struct tty_struct *tty, struct winsize *arg)
{
    struct winsize tmp_ws;

    if (copy_from_user(&tmp_ws, arg, sizeof(*arg)))
        return -EFAULT;
    if (tty->ops->resize)
        return tty->ops->resize(tty, &tmp_ws);
    return tty_do_resize(tty, &tmp_ws);
}

static int tioccons(struct file *file)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (file->f_op->write_iter == redirected_tty_write) {
        struct file *f;

        spin_lock(&redirect_lock);
        f = redirect;
        redirect = nullptr;
        spin_unlock(&redirect_lock);
        if (f)
            fput(f);
        return 0;
    }
    if (file->f_op->write_iter != tty_write)
        return -ENOTTY;
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    spin_lock(&redirect_lock);
    if (redirect) {
        spin_unlock(&redirect_lock);
        return -EBUSY;
    }
    redirect = get_file(file);
    spin_unlock(&redirect_lock);
    return 0;
}

static int tiocsetd(struct tty_struct *tty, int *p)
{
    int disc;

    if (get_user(disc, p))
        return -EFAULT;
    return tty_set_ldisc(tty, disc);
}

static int tiocgetd(struct tty_struct *tty, int *p)
{
    struct tty_ldisc *ld;
    int ret;

    ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    ret = put_user(ld->ops->num, p);
    tty_ldisc_deref(ld);
    return ret;
}

static int send_break(struct tty_struct *tty, unsigned int duration)
{
    int retval;

    if (tty->ops->break_ctl == nullptr)
        return 0;
    if (tty->driver->flags & TTY_DRIVER_HARDWARE_BREAK)
        return tty->ops->break_ctl(tty, duration);

    if (tty_write_lock(tty, false) < 0)
        return -EINTR;

    retval = tty->ops->break_ctl(tty, -1);
    if (!retval) {
        msleep_interruptible(duration);
        retval = tty->ops->break_ctl(tty, 0);
    } else if (retval == -EOPNOTSUPP) {
        // Some drivers cannot send a break: that is not an error here.
        retval = 0;
    }
    tty_write_unlock(tty);

    if (signal_pending(current))
        retval = -EINTR;
    return retval;
}

static int tty_tiocmget(struct tty_struct *tty, int *p)
{
    int retval = -ENOTTY;

    if (tty->ops->tiocmget) {
        retval = tty->ops->tiocmget(tty);
        if (retval >= 0)
            retval = put_user(retval, p);
    }
    return retval;
}

static int tty_tiocmset(struct tty_struct *tty, unsigned int cmd, unsigned int *p)
{
    int retval;
    unsigned int set, clear, val;

    if (tty->ops->tiocmset == nullptr)
        return -ENOTTY;
    retval = get_user(val, p);
    if (retval)
        return retval;
    set = clear = 0;
    switch (cmd) {
    case TIOCMBIS:
        set = val;
        break;
    case TIOCMBIC:
        clear = val;
        break;
    case TIOCMSET:
        set = val;
        clear = ~val;
        break;
    }
    set &= TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
    clear &= TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
    return tty->ops->tiocmset(tty, set, clear);
}

int tty_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount)
{
    memset(icount, 0, sizeof(*icount));
    if (tty->ops->get_icount)
        return tty->ops->get_icount(tty, icount);
    return -ENOTTY;
}

static int tty_tiocgicount(struct tty_struct *tty, void *arg)
{
    struct serial_icounter_struct icount;
    int retval = tty_get_icount(tty, &icount);

    if (retval != 0)
        return retval;
    if (copy_to_user(arg, &icount, sizeof(icount)))
        return -EFAULT;
    return 0;
}

static int tty_set_serial(struct tty_struct *tty, struct serial_struct *ss)
{
    unsigned int flags = ss->flags & 0x8708; // deprecated: SPD_MASK part, AUTOPROBE...

    if (flags)
        pr_warn("%s: '%s' is using deprecated serial flags (with no effect): %.8x\n", "tty_set_serial",
                current->comm, flags);
    if (!tty->ops->set_serial)
        return -ENOTTY;
    return tty->ops->set_serial(tty, ss);
}

static int tty_tiocsserial(struct tty_struct *tty, struct serial_struct *ss)
{
    struct serial_struct v;

    if (copy_from_user(&v, ss, sizeof(*ss)))
        return -EFAULT;
    return tty_set_serial(tty, &v);
}

static int tty_tiocgserial(struct tty_struct *tty, struct serial_struct *ss)
{
    struct serial_struct v;
    int err;

    memset(&v, 0, sizeof(v));
    if (!tty->ops->get_serial)
        return -ENOTTY;
    err = tty->ops->get_serial(tty, &v);
    if (!err && copy_to_user(ss, &v, sizeof(v)))
        err = -EFAULT;
    return err;
}

static struct tty_struct *tty_pair_get_tty(struct tty_struct *tty)
{
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
        tty = tty->link;
    return tty;
}

long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct tty_struct *tty = file_tty_or_null(file);
    struct tty_struct *real_tty;
    void *p = (void *)arg;
    int retval;
    struct tty_ldisc *ld;

    if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl"))
        return -EINVAL;

    real_tty = tty_pair_get_tty(tty);

    // Changing the terminal needs the right to; all but TIOCCBRK drain.
    switch (cmd) {
    case TIOCSETD:
    case TIOCSBRK:
    case TIOCCBRK:
    case TCSBRK:
    case TCSBRKP:
        retval = tty_check_change(tty);
        if (retval)
            return retval;
        if (cmd != TIOCCBRK) {
            tty_wait_until_sent(tty, 0);
            if (signal_pending(current))
                return -EINTR;
        }
        break;
    }

    switch (cmd) {
    case TIOCSTI:
        return tiocsti(tty, (u8 *)p);
    case TIOCGWINSZ:
        return tiocgwinsz(real_tty, (struct winsize *)p);
    case TIOCSWINSZ:
        return tiocswinsz(real_tty, (struct winsize *)p);
    case TIOCCONS:
        return real_tty != tty ? -EINVAL : tioccons(file);
    case TIOCEXCL:
        set_bit(TTY_EXCLUSIVE, &tty->flags);
        return 0;
    case TIOCNXCL:
        clear_bit(TTY_EXCLUSIVE, &tty->flags);
        return 0;
    case TIOCGEXCL: {
        int excl = test_bit(TTY_EXCLUSIVE, &tty->flags);
        return put_user(excl, (int *)p);
    }
    case TIOCGETD:
        return tiocgetd(tty, (int *)p);
    case TIOCSETD:
        return tiocsetd(tty, (int *)p);
    case TIOCVHANGUP:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        tty_vhangup(tty);
        return 0;
    case TIOCGDEV: {
        unsigned int ret = new_encode_dev(tty_devnum(real_tty));
        return put_user(ret, (unsigned int *)p);
    }
    case TIOCSBRK:
        if (tty->ops->break_ctl)
            return tty->ops->break_ctl(tty, -1);
        return 0;
    case TIOCCBRK:
        if (tty->ops->break_ctl)
            return tty->ops->break_ctl(tty, 0);
        return 0;
    case TCSBRK:
        // Only argument 0 sends a break; others only drain.
        if (!arg)
            return send_break(tty, 250);
        return 0;
    case TCSBRKP:
        return send_break(tty, arg ? arg * 100 : 250);
    case TIOCMGET:
        return tty_tiocmget(tty, (int *)p);
    case TIOCMSET:
    case TIOCMBIC:
    case TIOCMBIS:
        return tty_tiocmset(tty, cmd, (unsigned int *)p);
    case TIOCGICOUNT:
        return tty_tiocgicount(tty, p);
    case TCFLSH:
        switch (arg) {
        case TCIFLUSH:
        case TCIOFLUSH:
            tty_buffer_flush(tty, nullptr);
            break;
        }
        break;
    case TIOCSSERIAL:
        return tty_tiocsserial(tty, (struct serial_struct *)p);
    case TIOCGSERIAL:
        return tty_tiocgserial(tty, (struct serial_struct *)p);
    case TIOCGPTPEER:
        return -ENOTTY;
    default:
        retval = tty_jobctrl_ioctl(tty, real_tty, file, cmd, arg);
        if (retval != -ENOIOCTLCMD)
            return retval;
    }

    if (tty->ops->ioctl) {
        retval = tty->ops->ioctl(tty, cmd, arg);
        if (retval != -ENOIOCTLCMD)
            return retval;
    }

    ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
    retval = -EINVAL;
    if (ld->ops->ioctl) {
        retval = ld->ops->ioctl(tty, cmd, arg);
        if (retval == -ENOIOCTLCMD)
            retval = -ENOTTY;
    }
    tty_ldisc_deref(ld);
    return retval;
}

static void tty_show_fdinfo(struct seq_file *m, struct file *file)
{
    struct tty_struct *tty = file_tty_or_null(file);

    if (tty && tty->ops && tty->ops->show_fdinfo)
        tty->ops->show_fdinfo(tty, m);
}

const struct file_operations tty_fops = {
    .llseek = noop_llseek,
    .read_iter = tty_read,
    .write_iter = tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
    .show_fdinfo = tty_show_fdinfo,
};

const struct file_operations console_fops = {
    .llseek = noop_llseek,
    .read_iter = tty_read,
    .write_iter = redirected_tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
};

void tty_default_fops(struct file_operations *fops) { *fops = tty_fops; }

// Files cut off by a hangup: they work only as far as closing them.
static ssize_t hung_up_tty_read(struct kiocb *iocb, struct iov_iter *to) { return 0; }

static ssize_t hung_up_tty_write(struct kiocb *iocb, struct iov_iter *from) { return -EIO; }

static unsigned int hung_up_tty_poll(struct file *filp, poll_table *wait)
{
    return EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLRDNORM | EPOLLWRNORM;
}

static long hung_up_tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

static int hung_up_tty_fasync(int fd, struct file *file, int on) { return -ENOTTY; }

static const struct file_operations hung_up_tty_fops = {
    .llseek = noop_llseek,
    .read_iter = hung_up_tty_read,
    .write_iter = hung_up_tty_write,
    .poll = hung_up_tty_poll,
    .unlocked_ioctl = hung_up_tty_ioctl,
    .release = tty_release,
    .fasync = hung_up_tty_fasync,
};

bool tty_hung_up_p(struct file *filp) { return (filp && filp->f_op == &hung_up_tty_fops); }

void __tty_hangup(struct tty_struct *tty, int exit_session)
{
    struct file *cons_filp = nullptr;
    struct file *filp, *f;
    struct tty_file_private *priv;
    int closecount = 0, n;
    int refs;

    if (!tty)
        return;

    spin_lock(&redirect_lock);
    if (redirect && file_tty_or_null(redirect) == tty) {
        f = redirect;
        redirect = nullptr;
    } else {
        f = nullptr;
    }
    spin_unlock(&redirect_lock);

    tty_lock(tty);

    if (test_bit(TTY_HUPPED, &tty->flags)) {
        tty_unlock(tty);
        if (f)
            fput(f);
        return;
    }

    // Readers of lines that are never really hung up give up on this.
    set_bit(TTY_HUPPING, &tty->flags);
    check_tty_count(tty, "tty_hangup");

    spin_lock(&tty->files_lock);
    list_for_each_entry(priv, &tty->tty_files, list) {
        filp = priv->file;
        if (filp->f_op->write_iter == redirected_tty_write)
            cons_filp = filp;
        if (filp->f_op->write_iter != tty_write)
            continue;
        closecount++;
        __tty_fasync(-1, filp, 0);
        filp->f_op = &hung_up_tty_fops;
    }
    spin_unlock(&tty->files_lock);

    refs = tty_signal_session_leader(tty, exit_session);
    // The detached processes' references.
    while (refs--)
        tty_kref_put(tty);

    tty_ldisc_hangup(tty, cons_filp != nullptr);

    spin_lock_irq(&tty->ctrl.lock);
    clear_bit(TTY_THROTTLED, &tty->flags);
    clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
    put_pid(tty->ctrl.session);
    put_pid(tty->ctrl.pgrp);
    tty->ctrl.session = nullptr;
    tty->ctrl.pgrp = nullptr;
    tty->ctrl.pktstatus = 0;
    spin_unlock_irq(&tty->ctrl.lock);

    // The console stays usable: its driver sees a close per cut-off file
    // instead of a hangup.
    if (cons_filp) {
        if (tty->ops->close)
            for (n = 0; n < closecount; n++)
                tty->ops->close(tty, cons_filp);
    } else if (tty->ops->hangup) {
        tty->ops->hangup(tty);
    }

    set_bit(TTY_HUPPED, &tty->flags);
    clear_bit(TTY_HUPPING, &tty->flags);
    tty_unlock(tty);

    if (f)
        fput(f);
}

void tty_hangup(struct tty_struct *tty)
{
    tty_debug(tty, "hangup\n");
    schedule_work(&tty->hangup_work);
}

void tty_vhangup(struct tty_struct *tty)
{
    tty_debug(tty, "vhangup\n");
    __tty_hangup(tty, 0);
}

void tty_vhangup_self(void)
{
    struct tty_struct *tty = get_current_tty();

    if (tty) {
        tty_vhangup(tty);
        tty_kref_put(tty);
    }
}

void tty_vhangup_session(struct tty_struct *tty)
{
    tty_debug(tty, "session hangup\n");
    __tty_hangup(tty, 1);
}

static void do_SAK_kill(struct tty_struct *tty, struct task_struct *p, const char *why, int fd)
{
    if (fd >= 0)
        tty_notice(tty, "SAK: killed process %d (%s): by fd#%d\n", task_pid_nr(p), p->comm, fd);
    else
        tty_notice(tty, "SAK: killed process %d (%s): by %s\n", task_pid_nr(p), p->comm, why);
    group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p, PIDTYPE_MAX);
}

// The lowest descriptor of p that is a file of this terminal, or -1.
static int tty_fd_of(struct task_struct *p, struct tty_struct *tty)
{
    struct files_struct *files = p->files;
    int found = -1;

    if (!files)
        return -1;
    spin_lock(&files->file_lock);
    struct fdtable *fdt = files_fdtable(files);
    for (unsigned int i = 0; i < fdt->max_fds; i++) {
        struct file *filp = fdt->fd[i];
        if (filp && filp->f_op->read_iter == tty_read && file_tty_or_null(filp) == tty) {
            found = i;
            break;
        }
    }
    spin_unlock(&files->file_lock);
    return found;
}

void __do_SAK(struct tty_struct *tty)
{
    struct task_struct *g, *p;
    struct pid *session;
    unsigned long flags;

    spin_lock_irqsave(&tty->ctrl.lock, flags);
    session = get_pid(tty->ctrl.session);
    spin_unlock_irqrestore(&tty->ctrl.lock, flags);

    tty_ldisc_flush(tty);
    tty_driver_flush_buffer(tty);

    spin_lock_irq(&tasklist_lock);
    do_each_pid_task(session, PIDTYPE_SID, p) { do_SAK_kill(tty, p, "session", -1); }

    for_each_process(g) {
        for_each_thread(g, p) {
            if (p->signal->tty == tty) {
                do_SAK_kill(tty, p, "controlling tty", -1);
                continue;
            }
            task_lock(p);
            int fd = tty_fd_of(p, tty);
            task_unlock(p);
            if (fd >= 0)
                do_SAK_kill(tty, p, nullptr, fd);
        }
    }
    spin_unlock_irq(&tasklist_lock);
    put_pid(session);
}

void do_SAK(struct tty_struct *tty)
{
    if (!tty)
        return;
    schedule_work(&tty->SAK_work);
}
