// /sys/module: the module kset, one directory per built-in module that has
// parameters, and a file per parameter with a non-zero mode under its
// "parameters" group. Reads and writes go through the type's get and set
// under the parameter lock.
#include <norix/module.h>
#include <norix/moduleparam.h>
#include <norix/bug.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/printk.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/taint.h>

struct param_attribute {
    struct module_attribute mattr;
    const struct kernel_param *param;
};

struct module_param_attrs {
    unsigned int num;
    struct attribute_group grp;
    struct param_attribute attrs[];
};

struct kset *module_kset;

#define to_module_attr(n) container_of(n, struct module_attribute, attr)
#define to_module_kobject(n) container_of(n, struct module_kobject, kobj)
#define to_param_attr(n) container_of(n, struct param_attribute, mattr)

static ssize_t param_attr_show(const struct module_attribute *mattr, struct module_kobject *mk, char *buf)
{
    const struct param_attribute *attribute = to_param_attr(mattr);
    if (!attribute->param->ops->get)
        return -EPERM;
    kernel_param_lock(mk->mod);
    int count = attribute->param->ops->get(buf, attribute->param);
    kernel_param_unlock(mk->mod);
    return count;
}

static ssize_t param_attr_store(const struct module_attribute *mattr, struct module_kobject *mk, const char *buf,
                                size_t len)
{
    const struct param_attribute *attribute = to_param_attr(mattr);
    const struct kernel_param *kp = attribute->param;
    if (!kp->ops->set)
        return -EPERM;
    kernel_param_lock(mk->mod);
    if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
        pr_notice("Setting dangerous option %s - tainting kernel\n", kp->name);
        add_taint(TAINT_USER, LOCKDEP_STILL_OK);
    }
    int err = kp->ops->set(buf, kp);
    kernel_param_unlock(mk->mod);
    return err ? err : (ssize_t)len;
}

// Grows the object's attribute set by one file; the set may move, so the
// pointer list is rebuilt from it each time.
static int add_sysfs_param(struct module_kobject *mk, const struct kernel_param *kp, const char *name)
{
    BUG_ON(!kp->perm);
    if (!mk->mp) {
        mk->mp = static_cast<struct module_param_attrs *>(kzalloc(sizeof(*mk->mp), GFP_KERNEL));
        if (!mk->mp)
            return -ENOMEM;
        mk->mp->grp.name = "parameters";
        mk->mp->grp.attrs = static_cast<struct attribute **>(kzalloc(sizeof(struct attribute *), GFP_KERNEL));
        if (!mk->mp->grp.attrs)
            return -ENOMEM;
    }

    unsigned int num = mk->mp->num;
    auto *new_mp = static_cast<struct module_param_attrs *>(
        krealloc(mk->mp, sizeof(*mk->mp) + sizeof(mk->mp->attrs[0]) * (num + 1), GFP_KERNEL));
    if (!new_mp)
        return -ENOMEM;
    mk->mp = new_mp;
    auto **new_attrs = static_cast<struct attribute **>(
        krealloc(mk->mp->grp.attrs, sizeof(struct attribute *) * (num + 2), GFP_KERNEL));
    if (!new_attrs)
        return -ENOMEM;
    mk->mp->grp.attrs = new_attrs;

    struct param_attribute *pa = &mk->mp->attrs[num];
    memset(pa, 0, sizeof(*pa));
    pa->param = kp;
    pa->mattr.show = param_attr_show;
    if (kp->perm & 0222)
        pa->mattr.store = param_attr_store;
    pa->mattr.attr.name = name;
    pa->mattr.attr.mode = kp->perm;
    mk->mp->num++;

    for (unsigned int i = 0; i < mk->mp->num; i++)
        mk->mp->grp.attrs[i] = &mk->mp->attrs[i].mattr.attr;
    mk->mp->grp.attrs[mk->mp->num] = nullptr;
    return 0;
}

void destroy_params(const struct kernel_param *params, unsigned num)
{
    for (unsigned i = 0; i < num; i++)
        if (params[i].ops->free)
            params[i].ops->free(params[i].arg);
}

static ssize_t module_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    const struct module_attribute *attribute = to_module_attr(attr);
    if (!attribute->show)
        return -EIO;
    return attribute->show(attribute, to_module_kobject(kobj), buf);
}

static ssize_t module_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
    const struct module_attribute *attribute = to_module_attr(attr);
    if (!attribute->store)
        return -EIO;
    return attribute->store(attribute, to_module_kobject(kobj), buf, len);
}

static const struct sysfs_ops module_sysfs_ops = {
    .show = module_attr_show,
    .store = module_attr_store,
};

static int uevent_filter(const struct kobject *kobj) { return get_ktype(kobj) == &module_ktype; }

static const struct kset_uevent_ops module_uevent_ops = {
    .filter = uevent_filter,
    .name = nullptr,
    .uevent = nullptr,
};

static void module_kobj_release(struct kobject *kobj)
{
    struct module_kobject *mk = to_module_kobject(kobj);
    if (mk->kobj_completion)
        complete(mk->kobj_completion);
}

const struct kobj_type module_ktype = {
    .release = module_kobj_release,
    .sysfs_ops = &module_sysfs_ops,
};

struct module_kobject *locate_module_kobject(const char *name)
{
    struct kobject *kobj = kset_find_obj(module_kset, name);
    if (kobj)
        return to_module_kobject(kobj);

    auto *mk = static_cast<struct module_kobject *>(kzalloc(sizeof(struct module_kobject), GFP_KERNEL));
    BUG_ON(!mk);
    mk->mod = nullptr;
    mk->kobj.kset = module_kset;
    int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
    if (err) {
        kobject_put(&mk->kobj);
        pr_crit("Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", name, err);
        return nullptr;
    }
    // The caller drops a reference in both cases.
    kobject_get(&mk->kobj);
    return mk;
}

static void kernel_add_sysfs_param(const char *name, const struct kernel_param *kparam, unsigned int name_skip)
{
    struct module_kobject *mk = locate_module_kobject(name);
    if (!mk)
        return;
    // Parameters of one module arrive one at a time: the group is built
    // again around each new file.
    if (mk->mp)
        sysfs_remove_group(&mk->kobj, &mk->mp->grp);
    int err = add_sysfs_param(mk, kparam, kparam->name + name_skip);
    BUG_ON(err);
    err = sysfs_create_group(&mk->kobj, &mk->mp->grp);
    BUG_ON(err);
    kobject_uevent(&mk->kobj, KOBJ_ADD);
    kobject_put(&mk->kobj);
}

// "module.name" goes to /sys/module/module/parameters/name; a bare name
// is a core parameter of the module "kernel".
static void __init param_sysfs_builtin(void)
{
    char modname[60];
    for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++) {
        if (kp->perm == 0)
            continue;
        const char *dot = strchr(kp->name, '.');
        unsigned int name_len;
        if (!dot) {
            strcpy(modname, "kernel");
            name_len = 0;
        } else {
            name_len = (unsigned int)(dot - kp->name) + 1;
            strscpy(modname, kp->name, min(name_len, (unsigned int)sizeof(modname)));
        }
        kernel_add_sysfs_param(modname, kp, name_len);
    }
}

static int __init param_sysfs_init(void)
{
    module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
    if (!module_kset) {
        pr_warn("%s (%d): error creating kset\n", "kernel/params", __LINE__);
        return -ENOMEM;
    }
    return 0;
}
subsys_initcall(param_sysfs_init);

static int __init param_sysfs_builtin_init(void)
{
    if (!module_kset)
        return -ENOMEM;
    param_sysfs_builtin();
    return 0;
}
late_initcall(param_sysfs_builtin_init);
