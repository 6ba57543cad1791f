#pragma once
// Kernel objects: the named, reference-counted records that devices,
// drivers, buses and device-tree nodes embed. An object starts with one
// reference (kobject_init); added to the hierarchy it gets a sysfs
// directory under its parent and joins its kset; the last kobject_put
// deletes it if needed and hands it to its type's release function.
#include <norix/types.h>
#include <norix/compiler.h>
#include <norix/list.h>
#include <norix/kref.h>
#include <norix/spinlock.h>
#include <norix/sysfs.h>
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
    void (*get_ownership)(const struct kobject *kobj, kuid_t *uid, kgid_t *gid);
};

static inline const char *kobject_name(const struct kobject *kobj) { return kobj->name; }

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype);
// kobject_init without a type: counts, lists and flags only.
void kobject_init_internal(struct kobject *kobj);

// Names the object from a format; '/' cannot be part of a name and becomes
// '!'. A named object given a NULL format keeps its name.
[[nodiscard]] int kobject_set_name(struct kobject *kobj, const char *fmt, ...) __printf(2, 3);
[[nodiscard]] int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs) __printf(2, 0);

struct kobject *kobject_get(struct kobject *kobj);
// NULL when the object is already on its way to release.
[[nodiscard]] struct kobject *kobject_get_unless_zero(struct kobject *kobj);
void kobject_put(struct kobject *kobj);

// Adding to the hierarchy, sets and paths (lib/kobject_add.cpp).
[[nodiscard]] int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...) __printf(3, 4);
[[nodiscard]] int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype, struct kobject *parent,
                                       const char *fmt, ...) __printf(4, 5);
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent);
void kobject_del(struct kobject *kobj);
[[nodiscard]] int kobject_rename(struct kobject *kobj, const char *new_name);
[[nodiscard]] int kobject_move(struct kobject *kobj, struct kobject *new_parent);
char *kobject_get_path(const struct kobject *kobj, gfp_t flag);
void kobject_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid);
const void *kobject_namespace(const struct kobject *kobj);
void __kobject_del(struct kobject *kobj);

static inline struct kset *to_kset(struct kobject *kobj) { return kobj ? container_of(kobj, struct kset, kobj) : nullptr; }
static inline struct kset *kset_get(struct kset *k) { return k ? to_kset(kobject_get(&k->kobj)) : nullptr; }
static inline void kset_put(struct kset *k) { kobject_put(&k->kobj); }
static inline const struct kobj_type *get_ktype(const struct kobject *kobj) { return kobj->ktype; }

void kset_init(struct kset *kset);
[[nodiscard]] int kset_register(struct kset *kset);
void kset_unregister(struct kset *kset);
struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *u, struct kobject *parent_kobj);
struct kobject *kset_find_obj(struct kset *kset, const char *name);

extern const struct kobj_type kset_ktype;
extern const struct kobj_type dynamic_kobj_ktype;
extern const struct sysfs_ops kobj_sysfs_ops;

struct kobj_attribute {
    struct attribute attr;
    ssize_t (*show)(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
    ssize_t (*store)(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count);
};

// /sys/fs: the parent of file-system objects.
extern struct kobject *fs_kobj;

// Namespace types of sysfs directories; only the network type exists.
enum kobj_ns_type {
    KOBJ_NS_TYPE_NONE = 0,
    KOBJ_NS_TYPE_NET,
    KOBJ_NS_TYPES
};

struct sock;
struct kobj_ns_type_operations {
    enum kobj_ns_type type;
    bool (*current_may_mount)(void);
    void *(*grab_current_ns)(void);
    const void *(*netlink_ns)(struct sock *sk);
    const void *(*initial_ns)(void);
    void (*drop_ns)(void *);
};

int kobj_ns_type_register(const struct kobj_ns_type_operations *ops);
int kobj_ns_type_registered(enum kobj_ns_type type);
const struct kobj_ns_type_operations *kobj_child_ns_ops(const struct kobject *parent);
const struct kobj_ns_type_operations *kobj_ns_ops(const struct kobject *kobj);
bool kobj_ns_current_may_mount(enum kobj_ns_type type);
void *kobj_ns_grab_current(enum kobj_ns_type type);
const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk);
const void *kobj_ns_initial(enum kobj_ns_type type);
void kobj_ns_drop(enum kobj_ns_type type, void *ns);

// Uevents (lib/kobject_uevent.cpp).
#define UEVENT_NUM_ENVP 64
#define UEVENT_BUFFER_SIZE 2048

enum kobject_action {
    KOBJ_ADD,
    KOBJ_REMOVE,
    KOBJ_CHANGE,
    KOBJ_MOVE,
    KOBJ_ONLINE,
    KOBJ_OFFLINE,
    KOBJ_BIND,
    KOBJ_UNBIND,
};

struct kobj_uevent_env {
    char *argv[3];
    char *envp[UEVENT_NUM_ENVP];
    int envp_idx;
    char buf[UEVENT_BUFFER_SIZE];
    int buflen;
};

struct kset_uevent_ops {
    int (*const filter)(const struct kobject *kobj);
    const char *(*const name)(const struct kobject *kobj);
    int (*const uevent)(const struct kobject *kobj, struct kobj_uevent_env *env);
};

int kobject_uevent(struct kobject *kobj, enum kobject_action action);
int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp[]);
int kobject_synth_uevent(struct kobject *kobj, const char *buf, size_t count);
int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...) __printf(2, 3);
extern u64 uevent_seqnum;
