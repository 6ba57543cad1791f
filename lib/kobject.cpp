// Kernel objects: initialisation, naming, and the reference count whose
// last put releases the object through its type.
#define pr_fmt(fmt) "kobject: " fmt

#include <norix/kobject.h>
#include <norix/kernel.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/errno.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/sprintf.h>

void kobject_init_internal(struct kobject *kobj)
{
    kref_init(&kobj->kref);
    INIT_LIST_HEAD(&kobj->entry);
    kobj->state_in_sysfs = 0;
    kobj->state_add_uevent_sent = 0;
    kobj->state_remove_uevent_sent = 0;
    // uevent_suppress is the owner's choice, made before or after init.
    kobj->state_initialized = 1;
}

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype)
{
    const char *err_str;

    if (!kobj) {
        err_str = "invalid kobject pointer!";
        goto error;
    }
    if (!ktype) {
        err_str = "must have a ktype to be initialized properly!\n";
        goto error;
    }
    if (kobj->state_initialized) {
        // Re-initialising resets a count others may still hold: say so
        // loudly, but go on as asked.
        pr_err("kobject (%p): tried to init an initialized object, something is seriously wrong.\n", kobj);
        dump_stack();
    }
    kobject_init_internal(kobj);
    kobj->ktype = ktype;
    return;

error:
    pr_err("kobject (%p): %s\n", kobj, err_str);
    dump_stack();
}

int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs)
{
    if (kobj->name && !fmt)
        return 0;
    // Nothing to keep and nothing to format.
    if (!fmt)
        return -EINVAL;

    const char *s = kvasprintf_const(GFP_KERNEL, fmt, vargs);
    if (!s)
        return -ENOMEM;
    // A name is one path component of the object's sysfs directory; a
    // constant text is copied before it is changed.
    if (strchr(s, '/')) {
        char *t = kstrdup(s, GFP_KERNEL);
        kfree_const(s);
        if (!t)
            return -ENOMEM;
        for (char *p = t; (p = strchr(p, '/')) != nullptr; p++)
            *p = '!';
        s = t;
    }
    kfree_const(kobj->name);
    kobj->name = s;
    return 0;
}

int kobject_set_name(struct kobject *kobj, const char *fmt, ...)
{
    va_list vargs;

    va_start(vargs, fmt);
    int retval = kobject_set_name_vargs(kobj, fmt, vargs);
    va_end(vargs);
    return retval;
}

struct kobject *kobject_get(struct kobject *kobj)
{
    if (kobj) {
        if (!kobj->state_initialized)
            WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
                 kobject_name(kobj), kobj);
        kref_get(&kobj->kref);
    }
    return kobj;
}

struct kobject *kobject_get_unless_zero(struct kobject *kobj)
{
    if (!kobj)
        return nullptr;
    if (!kref_get_unless_zero(&kobj->kref))
        kobj = nullptr;
    return kobj;
}

// An object still in sysfs at its last put is deleted first (sending the
// "remove" event if "add" was sent); its parent reference goes last.
static void kobject_cleanup(struct kobject *kobj)
{
    struct kobject *parent = kobj->parent;
    const struct kobj_type *t = kobj->ktype;
    // The release frees the object, name pointer included.
    const char *name = kobj->name;

    pr_debug("'%s' (%p): %s, parent %p\n", kobject_name(kobj), kobj, __func__, kobj->parent);
    if (t && !t->release)
        pr_debug("'%s' (%p): does not have a release() function, it is broken and must be fixed. See "
                 "Documentation/core-api/kobject.rst.\n",
                 kobject_name(kobj), kobj);
    if (kobj->state_in_sysfs) {
        pr_debug("'%s' (%p): auto cleanup kobject_del\n", kobject_name(kobj), kobj);
        __kobject_del(kobj);
    } else {
        // The parent reference belongs to whoever added the object.
        parent = nullptr;
    }
    if (t && t->release) {
        pr_debug("'%s' (%p): calling ktype release\n", kobject_name(kobj), kobj);
        t->release(kobj);
    }
    if (name) {
        pr_debug("'%s': free name\n", name);
        kfree_const(name);
    }
    kobject_put(parent);
}

static void kobject_release(struct kref *kref)
{
    kobject_cleanup(container_of(kref, struct kobject, kref));
}

void kobject_put(struct kobject *kobj)
{
    if (!kobj)
        return;
    if (!kobj->state_initialized)
        WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
             kobject_name(kobj), kobj);
    kref_put(&kobj->kref, kobject_release);
}
