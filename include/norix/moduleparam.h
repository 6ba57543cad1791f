#pragma once
// Parameter descriptors: typed variables settable from the command line, at
// module load and through /sys/module. The built-in ones form the table
// __start___param .. __stop___param.
#include <norix/types.h>
#include <norix/compiler.h>

struct module;
struct kernel_param;

// The type accepts a word without a value.
#define KERNEL_PARAM_OPS_FL_NOARG (1 << 0)

struct kernel_param_ops {
    unsigned int flags;
    int (*set)(const char *val, const struct kernel_param *kp);
    int (*get)(char *buffer, const struct kernel_param *kp);
    void (*free)(void *arg);
};

enum {
    KERNEL_PARAM_FL_UNSAFE = (1 << 0),
    KERNEL_PARAM_FL_HWPARAM = (1 << 1),
};

struct kparam_string;
struct kparam_array;

struct kernel_param {
    const char *name;
    struct module *mod;
    const struct kernel_param_ops *ops;
    const u16 perm;
    s8 level;
    u8 flags;
    union {
        void *arg;
        const struct kparam_string *str;
        const struct kparam_array *arr;
    };
};

extern const struct kernel_param __start___param[], __stop___param[];

// Handler of words that match no parameter of the table.
typedef int (*parse_unknown_fn)(char *param, char *val, const char *doing, void *arg);

// Parses `args` in place. Returns null when every word was accepted, an
// error pointer with the error of the last word that failed, or the rest of
// the line after a lone "--".
char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num,
                 s16 min_level, s16 max_level, void *arg, parse_unknown_fn unknown);

// Name comparisons in which '-' and '_' are the same character.
bool parameq(const char *name1, const char *name2);
bool parameqn(const char *name1, const char *name2, size_t n);

// Built-in parameters: "prefix.name" on the command line, where the file
// defines MODULE_PARAM_PREFIX as "prefix." before including this header.
#ifndef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX ""
#endif

extern const struct kernel_param_ops param_ops_bool;
extern const struct kernel_param_ops param_ops_int;
extern const struct kernel_param_ops param_ops_long;
extern const struct kernel_param_ops param_ops_ulong;
int param_set_bool(const char *val, const struct kernel_param *kp);
int param_set_int(const char *val, const struct kernel_param *kp);
int param_set_long(const char *val, const struct kernel_param *kp);
int param_set_ulong(const char *val, const struct kernel_param *kp);

#define __module_param_call(prefix, pname, pops, argp, pperm, lvl, flg)                           \
    static const char __param_str_##pname[] = prefix #pname;                                     \
    static const struct kernel_param __param_##pname __used __section("__param")                  \
        __aligned(sizeof(void *)) = { .name = __param_str_##pname, .mod = nullptr, .ops = (pops), \
                                      .perm = (pperm), .level = (lvl), .flags = (flg),          \
                                      .arg = (void *)(argp) }

#define module_param_cb(pname, pops, arg, pperm) \
    __module_param_call(MODULE_PARAM_PREFIX, pname, pops, arg, pperm, -1, 0)
#define module_param_named(pname, value, type, pperm) module_param_cb(pname, &param_ops_##type, &(value), pperm)
#define module_param(pname, type, pperm) module_param_named(pname, pname, type, pperm)

// Serialise setting a module's parameters (built-in ones: mod is null).
void kernel_param_lock(struct module *mod);
void kernel_param_unlock(struct module *mod);
