// Miscellaneous character devices: every device is a minor of major 10.
// Dynamic minors come from 127 downwards, then from 256 upwards; opens of
// the major are dispatched to the newest device registered with the minor.
#include <norix/miscdevice.h>
#include <norix/cdev.h>
#include <norix/device.h>
#include <norix/device/class.h>
#include <norix/fs.h>
#include <norix/file.h>
#include <norix/idr.h>
#include <norix/init.h>
#include <norix/kdev_t.h>
#include <norix/kmod.h>
#include <norix/mutex.h>
#include <norix/printk.h>
#include <norix/proc_fs.h>
#include <norix/seq_file.h>
#include <norix/string.h>
#include <norix/bug.h>
#include <norix/err.h>

static LIST_HEAD(misc_list);
static DEFINE_MUTEX(misc_mtx);
static DEFINE_IDA(misc_minors_ida);

// The low dynamic range is counted from 127 down so that its first minors
// stay clear of the fixed ones near 128..255.
constexpr int MISC_DYNAMIC_LOW = 127;
constexpr unsigned int MINORMASK_MAX = MINORMASK;

static int misc_minor_alloc(void)
{
    int ret = ida_alloc_max(&misc_minors_ida, MISC_DYNAMIC_LOW, GFP_KERNEL);
    if (ret >= 0)
        return MISC_DYNAMIC_LOW - ret;
    ret = ida_alloc_range(&misc_minors_ida, MISC_DYNAMIC_MINOR + 1, MINORMASK_MAX, GFP_KERNEL);
    return ret >= 0 ? ret : -EBUSY;
}

static void misc_minor_free(int minor)
{
    if (minor <= MISC_DYNAMIC_LOW)
        ida_free(&misc_minors_ida, MISC_DYNAMIC_LOW - minor);
    else if (minor > MISC_DYNAMIC_MINOR)
        ida_free(&misc_minors_ida, minor);
}

static void *misc_seq_start(struct seq_file *seq, loff_t *pos)
{
    mutex_lock(&misc_mtx);
    return seq_list_start(&misc_list, *pos);
}

static void *misc_seq_next(struct seq_file *seq, void *v, loff_t *pos) { return seq_list_next(v, &misc_list, pos); }

static void misc_seq_stop(struct seq_file *seq, void *v) { mutex_unlock(&misc_mtx); }

static int misc_seq_show(struct seq_file *seq, void *v)
{
    const struct miscdevice *p = list_entry(v, struct miscdevice, list);
    seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
    return 0;
}

static const struct seq_operations misc_seq_ops = {
    .start = misc_seq_start,
    .stop = misc_seq_stop,
    .next = misc_seq_next,
    .show = misc_seq_show,
};

static const struct file_operations *misc_find_fops(int minor, struct miscdevice **found)
{
    struct miscdevice *c;
    list_for_each_entry(c, &misc_list, list) {
        if (c->minor == minor) {
            *found = c;
            return c->fops;
        }
    }
    return nullptr;
}

static int misc_open(struct inode *inode, struct file *file)
{
    int minor = (int)iminor(inode);
    struct miscdevice *c = nullptr;

    mutex_lock(&misc_mtx);
    const struct file_operations *new_fops = misc_find_fops(minor, &c);
    if (!new_fops) {
        mutex_unlock(&misc_mtx);
        request_module("char-major-%d-%d", MISC_MAJOR, minor);
        mutex_lock(&misc_mtx);
        new_fops = misc_find_fops(minor, &c);
        if (!new_fops) {
            mutex_unlock(&misc_mtx);
            return -ENODEV;
        }
    }

    // The driver's open and later operations find their device here.
    file->private_data = c;
    file->f_op = new_fops;
    int err = 0;
    if (file->f_op->open)
        err = file->f_op->open(inode, file);
    mutex_unlock(&misc_mtx);
    return err;
}

static char *misc_devnode(const struct device *dev, umode_t *mode)
{
    auto *c = static_cast<struct miscdevice *>(dev_get_drvdata(dev));
    if (mode && c->mode)
        *mode = c->mode;
    if (c->nodename)
        return kstrdup(c->nodename, GFP_KERNEL);
    return nullptr;
}

static const struct class_ misc_class = {
    .name = "misc",
    .devnode = misc_devnode,
};

static const struct file_operations misc_fops = {
    .llseek = noop_llseek,
    .open = misc_open,
};

int misc_register(struct miscdevice *misc)
{
    bool is_dynamic = misc->minor == MISC_DYNAMIC_MINOR;
    int err = 0;

    INIT_LIST_HEAD(&misc->list);
    mutex_lock(&misc_mtx);

    if (is_dynamic) {
        int i = misc_minor_alloc();
        if (i < 0) {
            err = -EBUSY;
            goto out;
        }
        misc->minor = i;
    } else {
        struct miscdevice *c;
        list_for_each_entry(c, &misc_list, list) {
            if (c->minor == misc->minor) {
                err = -EBUSY;
                goto out;
            }
        }
    }

    {
        dev_t dev = MKDEV(MISC_MAJOR, misc->minor);
        misc->this_device =
            device_create_with_groups(&misc_class, misc->parent, dev, misc, misc->groups, "%s", misc->name);
        if (IS_ERR(misc->this_device)) {
            if (is_dynamic) {
                misc_minor_free(misc->minor);
                misc->minor = MISC_DYNAMIC_MINOR;
            }
            err = (int)PTR_ERR(misc->this_device);
            goto out;
        }
    }

    // Newest first: an open finds the latest device of a minor.
    list_add(&misc->list, &misc_list);
out:
    mutex_unlock(&misc_mtx);
    return err;
}

void misc_deregister(struct miscdevice *misc)
{
    if (WARN_ON(list_empty(&misc->list)))
        return;

    mutex_lock(&misc_mtx);
    list_del(&misc->list);
    device_destroy(&misc_class, MKDEV(MISC_MAJOR, misc->minor));
    misc_minor_free(misc->minor);
    mutex_unlock(&misc_mtx);
}

static int __init misc_init(void)
{
    struct proc_dir_entry *ret = proc_create_seq("misc", 0, nullptr, &misc_seq_ops);
    int err = class_register(&misc_class);
    if (err)
        goto fail_remove;

    if (__register_chrdev(MISC_MAJOR, 0, MINORMASK_MAX + 1, "misc", &misc_fops) < 0) {
        pr_err("unable to get major %d for misc devices\n", MISC_MAJOR);
        class_unregister(&misc_class);
        err = -EIO;
        goto fail_remove;
    }
    return 0;

fail_remove:
    if (ret)
        remove_proc_entry("misc", nullptr);
    return err;
}
subsys_initcall(misc_init);
