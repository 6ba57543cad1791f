// Backing devices and their writeback contexts: creation, registration
// under the "bdi" device class, lookup by id, tear-down, and the
// /sys/class/bdi/<name>/ attributes.
#include <norix/backing-dev.h>
#include <norix/writeback.h>
#include <norix/device.h>
#include <norix/device/class.h>
#include <norix/sysfs.h>
#include <norix/kstrtox.h>
#include <norix/slab.h>
#include <norix/sprintf.h>
#include <norix/rculist.h>
#include <norix/rcupdate.h>
#include <norix/jiffies.h>
#include <norix/init.h>
#include <norix/readahead.h>

static struct rb_root bdi_tree = RB_ROOT;
static u64 bdi_id_cursor;
DEFINE_SPINLOCK(bdi_lock);
LIST_HEAD(bdi_list);
static DEFINE_SPINLOCK(cgwb_lock); // guards every device's wb_list

struct workqueue_struct *bdi_wq;

int wb_init(struct bdi_writeback *wb, struct backing_dev_info *bdi, gfp_t gfp)
{
    memset(wb, 0, sizeof(*wb));
    wb->bdi = bdi;
    wb->last_old_flush = jiffies;
    INIT_LIST_HEAD(&wb->b_dirty);
    INIT_LIST_HEAD(&wb->b_io);
    INIT_LIST_HEAD(&wb->b_more_io);
    INIT_LIST_HEAD(&wb->b_dirty_time);
    INIT_LIST_HEAD(&wb->b_attached);
    INIT_LIST_HEAD(&wb->bdi_node);
    spin_lock_init(&wb->list_lock);
    atomic_set(&wb->writeback_inodes, 0);
    wb->bw_time_stamp = jiffies;
    wb->write_bandwidth = INIT_BW;
    wb->avg_write_bandwidth = INIT_BW;
    wb->dirty_ratelimit = INIT_BW;
    wb->balanced_dirty_ratelimit = INIT_BW;
    spin_lock_init(&wb->work_lock);
    INIT_LIST_HEAD(&wb->work_list);
    INIT_DELAYED_WORK(&wb->dwork, wb_workfn);
    INIT_DELAYED_WORK(&wb->bw_dwork, wb_update_bandwidth_workfn);
    int err = fprop_local_init_percpu(&wb->completions, gfp);
    if (err)
        return err;
    err = percpu_counter_init_many(wb->stat, 0, gfp, NR_WB_STAT_ITEMS);
    if (err)
        fprop_local_destroy_percpu(&wb->completions);
    return err;
}

void wb_exit(struct bdi_writeback *wb)
{
    WARN_ON(delayed_work_pending(&wb->dwork));
    percpu_counter_destroy_many(wb->stat, NR_WB_STAT_ITEMS);
    fprop_local_destroy_percpu(&wb->completions);
}

void wb_update_bandwidth_workfn(struct work_struct *work)
{
    struct bdi_writeback *wb = container_of(to_delayed_work(work), struct bdi_writeback, bw_dwork);
    wb_update_bandwidth(wb);
}

void wb_wakeup_delayed(struct bdi_writeback *wb)
{
    // A negative product (interval set absurdly high) saturates.
    unsigned long long ms = (unsigned long long)dirty_writeback_interval * 10;
    unsigned long timeout = ms > UINT_MAX ? MAX_JIFFY_OFFSET : msecs_to_jiffies((unsigned int)ms);
    unsigned long flags;

    spin_lock_irqsave(&wb->work_lock, flags);
    if (test_bit(WB_registered, &wb->state))
        queue_delayed_work(bdi_wq, &wb->dwork, timeout);
    spin_unlock_irqrestore(&wb->work_lock, flags);
}

// Stop a context taking work, then let the flusher drain what is queued.
static void wb_shutdown(struct bdi_writeback *wb)
{
    unsigned long flags;

    spin_lock_irqsave(&wb->work_lock, flags);
    if (!test_and_clear_bit(WB_registered, &wb->state)) {
        spin_unlock_irqrestore(&wb->work_lock, flags);
        return;
    }
    spin_unlock_irqrestore(&wb->work_lock, flags);

    spin_lock_irqsave(&cgwb_lock, flags);
    list_del_rcu(&wb->bdi_node);
    spin_unlock_irqrestore(&cgwb_lock, flags);

    mod_delayed_work(bdi_wq, &wb->dwork, 0);
    flush_delayed_work(&wb->dwork);
    WARN_ON(!list_empty(&wb->work_list));
    flush_delayed_work(&wb->bw_dwork);
}

int bdi_init(struct backing_dev_info *bdi)
{
    bdi->dev = nullptr;
    kref_init(&bdi->refcnt);
    bdi->min_ratio = 0;
    bdi->max_ratio = 100 * BDI_RATIO_SCALE;
    bdi->max_prop_frac = FPROP_FRAC_BASE;
    INIT_LIST_HEAD(&bdi->bdi_list);
    INIT_LIST_HEAD(&bdi->wb_list);
    init_waitqueue_head(&bdi->wb_waitq);
    bdi->last_bdp_sleep = jiffies;
    mutex_init(&bdi->cgwb_release_mutex);
    init_rwsem(&bdi->wb_switch_rwsem);
    return wb_init(&bdi->wb, bdi, GFP_KERNEL);
}

struct backing_dev_info *bdi_alloc(int node_id)
{
    auto *bdi = static_cast<struct backing_dev_info *>(
        kzalloc_node(sizeof(struct backing_dev_info), GFP_KERNEL, node_id));
    if (!bdi)
        return nullptr;
    if (bdi_init(bdi)) {
        kfree(bdi);
        return nullptr;
    }
    bdi->capabilities = BDI_CAP_WRITEBACK | BDI_CAP_WRITEBACK_ACCT;
    bdi->ra_pages = VM_READAHEAD_PAGES;
    bdi->io_pages = VM_READAHEAD_PAGES;
    timer_setup(&bdi->laptop_mode_wb_timer, laptop_mode_timer_fn, 0);
    return bdi;
}

extern const struct class_ bdi_class;

int bdi_register_va(struct backing_dev_info *bdi, const char *fmt, va_list args)
{
    if (bdi->dev) // registering twice is harmless
        return 0;

    vscnprintf(bdi->dev_name, sizeof(bdi->dev_name), fmt, args);
    struct device *dev = device_create(&bdi_class, nullptr, MKDEV(0, 0), bdi, "%s", bdi->dev_name);
    if (IS_ERR(dev))
        return PTR_ERR(dev);

    unsigned long flags;
    spin_lock_irqsave(&cgwb_lock, flags);
    list_add_tail_rcu(&bdi->wb.bdi_node, &bdi->wb_list);
    spin_unlock_irqrestore(&cgwb_lock, flags);

    bdi->dev = dev;
    set_bit(WB_registered, &bdi->wb.state);

    spin_lock_bh(&bdi_lock);
    bdi->id = ++bdi_id_cursor;
    struct rb_node **p = &bdi_tree.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        auto *other = rb_entry(parent, struct backing_dev_info, rb_node);
        p = bdi->id < other->id ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&bdi->rb_node, parent, p);
    rb_insert_color(&bdi->rb_node, &bdi_tree);
    list_add_tail_rcu(&bdi->bdi_list, &bdi_list);
    spin_unlock_bh(&bdi_lock);
    return 0;
}

int bdi_register(struct backing_dev_info *bdi, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int ret = bdi_register_va(bdi, fmt, args);
    va_end(args);
    return ret;
}

void bdi_set_owner(struct backing_dev_info *bdi, struct device *owner)
{
    WARN_ON_ONCE(bdi->owner);
    bdi->owner = owner;
    get_device(owner);
}

static void bdi_remove_from_list(struct backing_dev_info *bdi)
{
    spin_lock_bh(&bdi_lock);
    if (!list_empty(&bdi->bdi_list)) {
        rb_erase(&bdi->rb_node, &bdi_tree);
        list_del_rcu(&bdi->bdi_list);
        INIT_LIST_HEAD(&bdi->bdi_list);
    }
    spin_unlock_bh(&bdi_lock);
    // Readers of the list must be gone before the contexts shut down.
    synchronize_rcu_expedited();
}

void bdi_unregister(struct backing_dev_info *bdi)
{
    timer_delete_sync(&bdi->laptop_mode_wb_timer);
    bdi_remove_from_list(bdi);
    wb_shutdown(&bdi->wb);

    // Contexts other than the root exist only with cgroup writeback;
    // shut down whatever is still listed all the same.
    mutex_lock(&bdi->cgwb_release_mutex);
    spin_lock_irq(&cgwb_lock);
    while (!list_empty(&bdi->wb_list)) {
        struct bdi_writeback *wb = list_first_entry(&bdi->wb_list, struct bdi_writeback, bdi_node);
        spin_unlock_irq(&cgwb_lock);
        wb_shutdown(wb);
        spin_lock_irq(&cgwb_lock);
    }
    spin_unlock_irq(&cgwb_lock);
    mutex_unlock(&bdi->cgwb_release_mutex);

    // Give this device's reserved share back to the pool.
    if (bdi->min_ratio)
        bdi_set_min_ratio(bdi, 0);

    if (bdi->dev) {
        device_unregister(bdi->dev);
        bdi->dev = nullptr;
    }
    if (bdi->owner) {
        put_device(bdi->owner);
        bdi->owner = nullptr;
    }
}

static void release_bdi(struct kref *ref)
{
    struct backing_dev_info *bdi = container_of(ref, struct backing_dev_info, refcnt);

    WARN_ON_ONCE(test_bit(WB_registered, &bdi->wb.state));
    WARN_ON_ONCE(bdi->dev);
    wb_exit(&bdi->wb);
    kfree(bdi);
}

void bdi_put(struct backing_dev_info *bdi) { kref_put(&bdi->refcnt, release_bdi); }

struct backing_dev_info *bdi_get_by_id(u64 id)
{
    struct backing_dev_info *found = nullptr;

    spin_lock_bh(&bdi_lock);
    for (struct rb_node *n = bdi_tree.rb_node; n;) {
        auto *bdi = rb_entry(n, struct backing_dev_info, rb_node);
        if (id < bdi->id) {
            n = n->rb_left;
        } else if (id > bdi->id) {
            n = n->rb_right;
        } else {
            kref_get(&bdi->refcnt);
            found = bdi;
            break;
        }
    }
    spin_unlock_bh(&bdi_lock);
    return found;
}

// Laptop mode: a disk that was just active is flushed a little later,
// while it still spins, rather than woken again for each dirty page.
void laptop_mode_timer_fn(struct timer_list *t)
{
    struct backing_dev_info *bdi = container_of(t, struct backing_dev_info, laptop_mode_wb_timer);
    wakeup_flusher_threads_bdi(bdi, WB_REASON_LAPTOP_TIMER);
}

void laptop_io_completion(struct backing_dev_info *info)
{
    mod_timer(&info->laptop_mode_wb_timer, jiffies + laptop_mode);
}

void laptop_sync_completion(void)
{
    struct backing_dev_info *bdi;

    rcu_read_lock();
    list_for_each_entry_rcu(bdi, &bdi_list, bdi_list)
        timer_delete(&bdi->laptop_mode_wb_timer);
    rcu_read_unlock();
}

// /sys/class/bdi/<name>/
static struct backing_dev_info *dev_bdi(struct device *dev)
{
    return static_cast<struct backing_dev_info *>(dev_get_drvdata(dev));
}

static ssize_t read_ahead_kb_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    unsigned long kb;
    int ret = kstrtoul(buf, 10, &kb);
    if (ret < 0)
        return ret;
    dev_bdi(dev)->ra_pages = kb >> (PAGE_SHIFT - 10);
    return (ssize_t)count;
}
static ssize_t read_ahead_kb_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%lld\n", (long long)dev_bdi(dev)->ra_pages << (PAGE_SHIFT - 10));
}
static DEVICE_ATTR_RW(read_ahead_kb);

// A decimal unsigned value written to a setter; the byte count on success.
template <typename T, typename Setter>
static ssize_t store_with(struct device *dev, const char *buf, size_t count, Setter set)
{
    T value;
    int ret;
    if constexpr (sizeof(T) == sizeof(u64))
        ret = kstrtoull(buf, 10, &value);
    else
        ret = kstrtouint(buf, 10, &value);
    if (ret < 0)
        return ret;
    ret = set(dev_bdi(dev), value);
    return ret ? ret : (ssize_t)count;
}

static ssize_t min_ratio_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    return store_with<unsigned int>(dev, buf, count, bdi_set_min_ratio);
}
static ssize_t min_ratio_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%lld\n", (long long)(dev_bdi(dev)->min_ratio / BDI_RATIO_SCALE));
}
static DEVICE_ATTR_RW(min_ratio);

static ssize_t min_ratio_fine_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    return store_with<unsigned int>(dev, buf, count, bdi_set_min_ratio_no_scale);
}
static ssize_t min_ratio_fine_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%lld\n", (long long)dev_bdi(dev)->min_ratio);
}
static DEVICE_ATTR_RW(min_ratio_fine);

static ssize_t max_ratio_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    return store_with<unsigned int>(dev, buf, count, bdi_set_max_ratio);
}
static ssize_t max_ratio_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%lld\n", (long long)(dev_bdi(dev)->max_ratio / BDI_RATIO_SCALE));
}
static DEVICE_ATTR_RW(max_ratio);

static ssize_t max_ratio_fine_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    return store_with<unsigned int>(dev, buf, count, bdi_set_max_ratio_no_scale);
}
static ssize_t max_ratio_fine_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%lld\n", (long long)dev_bdi(dev)->max_ratio);
}
static DEVICE_ATTR_RW(max_ratio_fine);

static ssize_t min_bytes_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    return store_with<u64>(dev, buf, count, bdi_set_min_bytes);
}
static ssize_t min_bytes_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)bdi_get_min_bytes(dev_bdi(dev)));
}
static DEVICE_ATTR_RW(min_bytes);

static ssize_t max_bytes_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    return store_with<u64>(dev, buf, count, bdi_set_max_bytes);
}
static ssize_t max_bytes_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)bdi_get_max_bytes(dev_bdi(dev)));
}
static DEVICE_ATTR_RW(max_bytes);

static ssize_t stable_pages_required_show(struct device *dev, struct device_attribute *, char *buf)
{
    static bool warned;
    if (!warned) {
        warned = true;
        dev_warn(dev, "the stable_pages_required attribute has been removed. Use the stable_writes queue "
                      "attribute instead.\n");
    }
    return sysfs_emit(buf, "%d\n", 0);
}
static DEVICE_ATTR_RO(stable_pages_required);

static ssize_t strict_limit_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    return store_with<unsigned int>(dev, buf, count, bdi_set_strict_limit);
}
static ssize_t strict_limit_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", !!(dev_bdi(dev)->capabilities & BDI_CAP_STRICT_LIMIT));
}
static DEVICE_ATTR_RW(strict_limit);

static struct attribute *bdi_dev_attrs[] = {
    &dev_attr_read_ahead_kb.attr,  &dev_attr_min_ratio.attr, &dev_attr_min_ratio_fine.attr,
    &dev_attr_max_ratio.attr,      &dev_attr_max_ratio_fine.attr, &dev_attr_min_bytes.attr,
    &dev_attr_max_bytes.attr,      &dev_attr_stable_pages_required.attr, &dev_attr_strict_limit.attr,
    nullptr,
};
ATTRIBUTE_GROUPS(bdi_dev);

const struct class_ bdi_class = {
    .name = "bdi",
    .dev_groups = bdi_dev_groups,
};

static int __init bdi_class_init(void) { return class_register(&bdi_class); }
postcore_initcall(bdi_class_init);

static int __init default_bdi_init(void)
{
    bdi_wq = alloc_workqueue("writeback", WQ_MEM_RECLAIM | WQ_UNBOUND | WQ_SYSFS, 0);
    return bdi_wq ? 0 : -ENOMEM;
}
subsys_initcall(default_bdi_init);

// Memory-backed files: no writeback, no readahead. Set up with the device
// model, before any file system mounts.
void __init noop_bdi_init(void)
{
    if (bdi_init(&noop_backing_dev_info))
        panic("noop backing device");
}
