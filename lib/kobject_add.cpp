// Kernel objects in the hierarchy: adding with a sysfs directory and set
// membership, deletion, renaming, moving, paths, sets, and the registry of
// namespace types.
#define pr_fmt(fmt) "kobject: " fmt

#include <norix/kobject.h>
#include <norix/kernfs.h>
#include <norix/kernel.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/errno.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/sprintf.h>

const void *kobject_namespace(const struct kobject *kobj)
{
    const struct kobj_ns_type_operations *ns_ops = kobj_ns_ops(kobj);

    if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE)
        return nullptr;
    return kobj->ktype->namespace_(kobj);
}

void kobject_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
    *uid = GLOBAL_ROOT_UID;
    *gid = GLOBAL_ROOT_GID;
    if (kobj->ktype->get_ownership)
        kobj->ktype->get_ownership(kobj, uid, gid);
}

static bool kobj_ns_type_is_valid(enum kobj_ns_type type)
{
    return type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES;
}

static int create_dir(struct kobject *kobj)
{
    const struct kobj_type *ktype = get_ktype(kobj);

    int error = sysfs_create_dir_ns(kobj, kobject_namespace(kobj));
    if (error)
        return error;
    if (ktype) {
        error = sysfs_create_groups(kobj, ktype->default_groups);
        if (error) {
            sysfs_remove_dir(kobj);
            return error;
        }
    }
    // The object keeps its directory node alive until it is deleted.
    kernfs_get(kobj->sd);

    const struct kobj_ns_type_operations *ops = kobj_child_ns_ops(kobj);
    if (ops) {
        BUG_ON(!kobj_ns_type_is_valid(ops->type));
        BUG_ON(!kobj_ns_type_registered(ops->type));
        kernfs_enable_ns(kobj->sd);
    }
    return 0;
}

static int get_kobj_path_length(const struct kobject *kobj)
{
    int length = 1;
    const struct kobject *parent = kobj;

    do {
        if (kobject_name(parent) == nullptr)
            return 0;
        length += (int)strlen(kobject_name(parent)) + 1;
        parent = parent->parent;
    } while (parent);
    return length;
}

static int fill_kobj_path(const struct kobject *kobj, char *path, int length)
{
    // The last byte stays the terminator.
    --length;
    for (const struct kobject *parent = kobj; parent; parent = parent->parent) {
        int cur = (int)strlen(kobject_name(parent));
        // A name may have grown since the length was taken.
        length -= cur;
        if (length <= 0)
            return -EINVAL;
        memcpy(path + length, kobject_name(parent), (size_t)cur);
        *(path + --length) = '/';
    }
    pr_debug("'%s' (%p): %s: path = '%s'\n", kobject_name(kobj), kobj, __func__, path);
    return 0;
}

char *kobject_get_path(const struct kobject *kobj, gfp_t gfp_mask)
{
    char *path;
    int len;

    do {
        len = get_kobj_path_length(kobj);
        if (len == 0)
            return nullptr;
        path = static_cast<char *>(kzalloc((size_t)len, gfp_mask));
        if (!path)
            return nullptr;
        if (fill_kobj_path(kobj, path, len) == 0)
            break;
        kfree(path);
    } while (true);
    return path;
}

static void kobj_kset_join(struct kobject *kobj)
{
    if (!kobj->kset)
        return;
    kset_get(kobj->kset);
    spin_lock(&kobj->kset->list_lock);
    list_add_tail(&kobj->entry, &kobj->kset->list);
    spin_unlock(&kobj->kset->list_lock);
}

static void kobj_kset_leave(struct kobject *kobj)
{
    if (!kobj->kset)
        return;
    spin_lock(&kobj->kset->list_lock);
    list_del_init(&kobj->entry);
    spin_unlock(&kobj->kset->list_lock);
    kset_put(kobj->kset);
}

static int kobject_add_internal(struct kobject *kobj)
{
    if (!kobj)
        return -ENOENT;
    if (!kobj->name || !kobj->name[0]) {
        WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
        return -EINVAL;
    }

    struct kobject *parent = kobject_get(kobj->parent);
    if (kobj->kset) {
        if (!parent)
            parent = kobject_get(&kobj->kset->kobj);
        kobj_kset_join(kobj);
        kobj->parent = parent;
    }
    pr_debug("'%s' (%p): %s: parent: '%s', set: '%s'\n", kobject_name(kobj), kobj, __func__,
             parent ? kobject_name(parent) : "<NULL>", kobj->kset ? kobject_name(&kobj->kset->kobj) : "<NULL>");

    int error = create_dir(kobj);
    if (error) {
        kobj_kset_leave(kobj);
        kobject_put(parent);
        kobj->parent = nullptr;
        if (error == -EEXIST)
            pr_err("%s failed for %s with -EEXIST, don't try to register things with the same name in the same "
                   "directory.\n",
                   __func__, kobject_name(kobj));
        else
            pr_err("%s failed for %s (error: %d parent: %s)\n", __func__, kobject_name(kobj), error,
                   parent ? kobject_name(parent) : "'none'");
        return error;
    }
    kobj->state_in_sysfs = 1;
    return 0;
}

static __printf(3, 0) int kobject_add_varg(struct kobject *kobj, struct kobject *parent, const char *fmt,
                                           va_list vargs)
{
    int retval = kobject_set_name_vargs(kobj, fmt, vargs);
    if (retval) {
        pr_err("can not set name properly!\n");
        return retval;
    }
    kobj->parent = parent;
    return kobject_add_internal(kobj);
}

int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
    if (!kobj)
        return -EINVAL;
    if (!kobj->state_initialized) {
        pr_err("kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
               kobject_name(kobj), kobj);
        dump_stack();
        return -EINVAL;
    }
    va_list args;
    va_start(args, fmt);
    int retval = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return retval;
}

int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype, struct kobject *parent,
                         const char *fmt, ...)
{
    kobject_init(kobj, ktype);
    va_list args;
    va_start(args, fmt);
    int retval = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return retval;
}

int kobject_rename(struct kobject *kobj, const char *new_name)
{
    int error = 0;
    const char *devpath = nullptr;
    const char *dup_name = nullptr;
    const char *name;
    char *devpath_string = nullptr;
    char *envp[2];

    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    if (!kobj->parent) {
        kobject_put(kobj);
        return -EINVAL;
    }

    devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!devpath) {
        error = -ENOMEM;
        goto out;
    }
    devpath_string = static_cast<char *>(kmalloc(strlen(devpath) + 15, GFP_KERNEL));
    if (!devpath_string) {
        error = -ENOMEM;
        goto out;
    }
    sprintf(devpath_string, "DEVPATH_OLD=%s", devpath);
    envp[0] = devpath_string;
    envp[1] = nullptr;

    name = dup_name = kstrdup_const(new_name, GFP_KERNEL);
    if (!name) {
        error = -ENOMEM;
        goto out;
    }
    error = sysfs_rename_dir_ns(kobj, new_name, kobject_namespace(kobj));
    if (error)
        goto out;

    // Install the new name and free the old one.
    dup_name = kobj->name;
    kobj->name = name;
    kobject_uevent_env(kobj, KOBJ_MOVE, envp);

out:
    kfree_const(dup_name);
    kfree(devpath_string);
    kfree(devpath);
    kobject_put(kobj);
    return error;
}

int kobject_move(struct kobject *kobj, struct kobject *new_parent)
{
    int error;
    struct kobject *old_parent;
    const char *devpath = nullptr;
    char *devpath_string = nullptr;
    char *envp[2];

    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    new_parent = kobject_get(new_parent);
    if (!new_parent) {
        if (kobj->kset)
            new_parent = kobject_get(&kobj->kset->kobj);
    }

    devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!devpath) {
        error = -ENOMEM;
        goto out;
    }
    devpath_string = static_cast<char *>(kmalloc(strlen(devpath) + 15, GFP_KERNEL));
    if (!devpath_string) {
        error = -ENOMEM;
        goto out;
    }
    sprintf(devpath_string, "DEVPATH_OLD=%s", devpath);
    envp[0] = devpath_string;
    envp[1] = nullptr;
    error = sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
    if (error)
        goto out;
    old_parent = kobj->parent;
    kobj->parent = new_parent;
    new_parent = nullptr;
    kobject_put(old_parent);
    kobject_uevent_env(kobj, KOBJ_MOVE, envp);
out:
    kobject_put(new_parent);
    kobject_put(kobj);
    kfree(devpath_string);
    kfree(devpath);
    return error;
}

void __kobject_del(struct kobject *kobj)
{
    struct kernfs_node *sd = kobj->sd;
    const struct kobj_type *ktype = get_ktype(kobj);

    if (ktype)
        sysfs_remove_groups(kobj, ktype->default_groups);

    // A "remove" is owed for every "add" sent.
    if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent) {
        pr_debug("'%s' (%p): auto cleanup 'remove' event\n", kobject_name(kobj), kobj);
        kobject_uevent(kobj, KOBJ_REMOVE);
    }

    sysfs_remove_dir(kobj);
    kernfs_put(sd);
    kobj->state_in_sysfs = 0;
    kobj_kset_leave(kobj);
    kobj->parent = nullptr;
}

void kobject_del(struct kobject *kobj)
{
    if (!kobj)
        return;
    struct kobject *parent = kobj->parent;
    __kobject_del(kobj);
    kobject_put(parent);
}

static void dynamic_kobj_release(struct kobject *kobj)
{
    pr_debug("(%p): %s\n", kobj, __func__);
    kfree(kobj);
}

static ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);
    if (kattr->show)
        return kattr->show(kobj, kattr, buf);
    return -EIO;
}

static ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);
    if (kattr->store)
        return kattr->store(kobj, kattr, buf, count);
    return -EIO;
}

const struct sysfs_ops kobj_sysfs_ops = {
    .show = kobj_attr_show,
    .store = kobj_attr_store,
};

const struct kobj_type dynamic_kobj_ktype = {
    .release = dynamic_kobj_release,
    .sysfs_ops = &kobj_sysfs_ops,
};

struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
    auto *kobj = static_cast<struct kobject *>(kzalloc(sizeof(struct kobject), GFP_KERNEL));
    if (!kobj)
        return nullptr;
    kobject_init(kobj, &dynamic_kobj_ktype);
    int retval = kobject_add(kobj, parent, "%s", name);
    if (retval) {
        pr_warn("%s: kobject_add error: %d\n", __func__, retval);
        kobject_put(kobj);
        kobj = nullptr;
    }
    return kobj;
}

void kset_init(struct kset *k)
{
    // The set's own object keeps the type given by its creator.
    kobject_init_internal(&k->kobj);
    INIT_LIST_HEAD(&k->list);
    spin_lock_init(&k->list_lock);
}

int kset_register(struct kset *k)
{
    if (!k)
        return -EINVAL;
    if (!k->kobj.ktype) {
        pr_err("must have a ktype to be initialized properly!\n");
        return -EINVAL;
    }
    kset_init(k);
    int err = kobject_add_internal(&k->kobj);
    if (err) {
        kfree_const(k->kobj.name);
        k->kobj.name = nullptr;
        return err;
    }
    kobject_uevent(&k->kobj, KOBJ_ADD);
    return 0;
}

void kset_unregister(struct kset *k)
{
    if (!k)
        return;
    kobject_del(&k->kobj);
    kobject_put(&k->kobj);
}

struct kobject *kset_find_obj(struct kset *kset, const char *name)
{
    struct kobject *k;
    struct kobject *ret = nullptr;

    spin_lock(&kset->list_lock);
    list_for_each_entry(k, &kset->list, entry) {
        if (kobject_name(k) && !strcmp(kobject_name(k), name)) {
            ret = kobject_get_unless_zero(k);
            break;
        }
    }
    spin_unlock(&kset->list_lock);
    return ret;
}

static void kset_release(struct kobject *kobj)
{
    struct kset *kset = container_of(kobj, struct kset, kobj);
    pr_debug("'%s' (%p): %s\n", kobject_name(kobj), kobj, __func__);
    kfree(kset);
}

static void kset_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
    if (kobj->parent)
        kobject_get_ownership(kobj->parent, uid, gid);
}

const struct kobj_type kset_ktype = {
    .release = kset_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .get_ownership = kset_get_ownership,
};

struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
                                 struct kobject *parent_kobj)
{
    auto *kset = static_cast<struct kset *>(kzalloc(sizeof(struct kset), GFP_KERNEL));
    if (!kset)
        return nullptr;
    int retval = kobject_set_name(&kset->kobj, "%s", name);
    if (retval) {
        kfree(kset);
        return nullptr;
    }
    kset->uevent_ops = uevent_ops;
    kset->kobj.parent = parent_kobj;
    kset->kobj.ktype = &kset_ktype;
    kset->kobj.kset = nullptr;

    retval = kset_register(kset);
    if (retval) {
        kfree_const(kset->kobj.name);
        kfree(kset);
        return nullptr;
    }
    return kset;
}

static DEFINE_SPINLOCK(kobj_ns_type_lock);
static const struct kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES];

int kobj_ns_type_register(const struct kobj_ns_type_operations *ops)
{
    enum kobj_ns_type type = ops->type;

    guard<spinlock_t> g(&kobj_ns_type_lock);
    if (!kobj_ns_type_is_valid(type))
        return -EINVAL;
    if (kobj_ns_ops_tbl[type])
        return -EBUSY;
    kobj_ns_ops_tbl[type] = ops;
    return 0;
}

int kobj_ns_type_registered(enum kobj_ns_type type)
{
    guard<spinlock_t> g(&kobj_ns_type_lock);
    return kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type];
}

const struct kobj_ns_type_operations *kobj_child_ns_ops(const struct kobject *parent)
{
    if (parent && parent->ktype && parent->ktype->child_ns_type)
        return parent->ktype->child_ns_type(parent);
    return nullptr;
}

const struct kobj_ns_type_operations *kobj_ns_ops(const struct kobject *kobj)
{
    return kobj_child_ns_ops(kobj->parent);
}

bool kobj_ns_current_may_mount(enum kobj_ns_type type)
{
    guard<spinlock_t> g(&kobj_ns_type_lock);
    if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type])
        return kobj_ns_ops_tbl[type]->current_may_mount();
    return true;
}

void *kobj_ns_grab_current(enum kobj_ns_type type)
{
    guard<spinlock_t> g(&kobj_ns_type_lock);
    if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type])
        return kobj_ns_ops_tbl[type]->grab_current_ns();
    return nullptr;
}

const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk)
{
    guard<spinlock_t> g(&kobj_ns_type_lock);
    if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->netlink_ns)
        return kobj_ns_ops_tbl[type]->netlink_ns(sk);
    return nullptr;
}

const void *kobj_ns_initial(enum kobj_ns_type type)
{
    guard<spinlock_t> g(&kobj_ns_type_lock);
    if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->initial_ns)
        return kobj_ns_ops_tbl[type]->initial_ns();
    return nullptr;
}

void kobj_ns_drop(enum kobj_ns_type type, void *ns)
{
    guard<spinlock_t> g(&kobj_ns_type_lock);
    if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->drop_ns)
        kobj_ns_ops_tbl[type]->drop_ns(ns);
}
