#pragma once
// Kernel objects: the named, reference-counted records that devices,
// drivers, buses and device-tree nodes embed. An object starts with one
// reference (kobject_init); the last kobject_put hands it to its type's
// release function, which frees the containing structure.
//
// Only the reference life cycle is here so far. The sysfs directory
// (`sd`, `state_in_sysfs`), set membership (`entry`, `kset`), the parent
// reference taken on add, and the uevent flags are part of the record
// already, but nothing in the kernel sets them until adding to the
// hierarchy exists.
#include <norix/types.h>
#include <norix/compiler.h>
#include <norix/list.h>
#include <norix/kref.h>
#include <norix/spinlock.h>
#include <stdarg.h>

struct kset;
struct kobj_type;
struct kernfs_node;
struct sysfs_ops;
struct attribute_group;
struct kobj_ns_type_operations;
struct kset_uevent_ops;

struct kobject {
    // Owned by the object, freed with kfree_const: may point at read-only
    // data.
    const char *name;
    struct list_head entry;
    struct kobject *parent;
    struct kset *kset;
    const struct kobj_type *ktype;
    struct kernfs_node *sd;
    struct kref kref;
    unsigned int state_initialized : 1;
    unsigned int state_in_sysfs : 1;
    unsigned int state_add_uevent_sent : 1;
    unsigned int state_remove_uevent_sent : 1;
    unsigned int uevent_suppress : 1;
};

// A set of objects that is itself an object.
struct kset {
    struct list_head list;
    spinlock_t list_lock;
    struct kobject kobj;
    const struct kset_uevent_ops *uevent_ops;
};

struct kobj_type {
    // Frees the structure that contains the object; runs at the last put.
    void (*release)(struct kobject *kobj);
    const struct sysfs_ops *sysfs_ops;
    const struct attribute_group **default_groups;
    const struct kobj_ns_type_operations *(*child_ns_type)(const struct kobject *kobj);
    // The object's namespace tag (the trailing underscore only keeps the
    // word from being a keyword).
    const void *(*namespace_)(const struct kobject *kobj);
    void (*get_ownership)(const struct kobject *kobj, uid_t *uid, gid_t *gid);
};

static inline const char *kobject_name(const struct kobject *kobj) { return kobj->name; }

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype);

// Names the object from a format; '/' cannot be part of a name and becomes
// '!'. A named object given a NULL format keeps its name.
[[nodiscard]] int kobject_set_name(struct kobject *kobj, const char *fmt, ...) __printf(2, 3);
[[nodiscard]] int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs) __printf(2, 0);

struct kobject *kobject_get(struct kobject *kobj);
// NULL when the object is already on its way to release.
[[nodiscard]] struct kobject *kobject_get_unless_zero(struct kobject *kobj);
void kobject_put(struct kobject *kobj);
