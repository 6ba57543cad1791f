#pragma once
// /sys/module: one directory per module (built-in modules have no struct
// module), with its "parameters" group.
#include <norix/kobject.h>
#include <norix/sysfs.h>
#include <norix/completion.h>

struct module;
struct module_kobject;
struct module_param_attrs;

struct kernel_param;

struct module_attribute {
    struct attribute attr;
    ssize_t (*show)(const struct module_attribute *, struct module_kobject *, char *);
    ssize_t (*store)(const struct module_attribute *, struct module_kobject *, const char *, size_t count);
    void (*setup)(struct module *, const char *);
    int (*test)(struct module *);
    void (*free)(struct module *);
};

struct module_kobject {
    struct kobject kobj;
    struct module *mod; // null for built-in modules
    struct kobject *drivers_dir;
    struct module_param_attrs *mp;
    struct completion *kobj_completion;
};

extern struct kset *module_kset;
extern const struct kobj_type module_ktype;

// The existing /sys/module/<name> object or a new one for a built-in
// module; either way the caller holds a reference to drop.
struct module_kobject *locate_module_kobject(const char *name);
// Calls each parameter type's free on the parameter's storage.
void destroy_params(const struct kernel_param *params, unsigned num);

// Everything is built in: an owner reference always succeeds and pins nothing.
static inline bool try_module_get(struct module *module) { return true; }
static inline void __module_get(struct module *module) {}
static inline void module_put(struct module *module) {}
