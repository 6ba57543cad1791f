// /sys/kernel/mm and its "swap" directory: whether swap-in reads ahead by
// virtual-address neighbourhood (per area) or by slot neighbourhood.
#include <norix/kobject.h>
#include <norix/sysfs.h>
#include <norix/kstrtox.h>
#include <norix/swapfile.h>
#include <norix/init.h>
#include <norix/printk.h>

extern struct kobject *kernel_kobj;
struct kobject *mm_kobj;

static int __init mm_sysfs_init(void)
{
    mm_kobj = kobject_create_and_add("mm", kernel_kobj);
    if (!mm_kobj)
        return -ENOMEM;
    return 0;
}
postcore_initcall(mm_sysfs_init);

static ssize_t vma_ra_enabled_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%s\n", enable_vma_readahead ? "true" : "false");
}

static ssize_t vma_ra_enabled_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
    bool enabled;
    int ret = kstrtobool(buf, &enabled);
    if (ret)
        return ret;
    WRITE_ONCE(enable_vma_readahead, enabled);
    return (ssize_t)count;
}
static struct kobj_attribute vma_ra_enabled_attr = __ATTR(vma_ra_enabled, 0644, vma_ra_enabled_show,
                                                          vma_ra_enabled_store);

static struct attribute *swap_attrs[] = {
    &vma_ra_enabled_attr.attr,
    nullptr,
};

static const struct attribute_group swap_attr_group = {
    .attrs = swap_attrs,
};

static int __init swap_init_sysfs(void)
{
    struct kobject *swap_kobj = kobject_create_and_add("swap", mm_kobj);
    if (!swap_kobj) {
        pr_err("failed to create swap kobject\n");
        return -ENOMEM;
    }
    int err = sysfs_create_group(swap_kobj, &swap_attr_group);
    if (err) {
        pr_err("failed to register swap group\n");
        kobject_put(swap_kobj);
        return err;
    }
    return 0;
}
subsys_initcall(swap_init_sysfs);
