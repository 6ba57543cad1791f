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

struct kparam_string {
    unsigned int maxlen; // with the terminator
    char *string;
};

struct kparam_array {
    unsigned int max;
    unsigned int elemsize;
    unsigned int *num; // may be null
    const struct kernel_param_ops *ops;
    void *elem;
};

// The standard types: param_ops_<type>, param_set_<type>, param_get_<type>.
#define NORIX_DECLARE_PARAM_TYPE(type)                                      \
    extern const struct kernel_param_ops param_ops_##type;                 \
    int param_set_##type(const char *val, const struct kernel_param *kp); \
    int param_get_##type(char *buffer, const struct kernel_param *kp)
NORIX_DECLARE_PARAM_TYPE(byte);
NORIX_DECLARE_PARAM_TYPE(short);
NORIX_DECLARE_PARAM_TYPE(ushort);
NORIX_DECLARE_PARAM_TYPE(int);
NORIX_DECLARE_PARAM_TYPE(uint);
NORIX_DECLARE_PARAM_TYPE(long);
NORIX_DECLARE_PARAM_TYPE(ulong);
NORIX_DECLARE_PARAM_TYPE(ullong);
NORIX_DECLARE_PARAM_TYPE(hexint);
NORIX_DECLARE_PARAM_TYPE(charp);
NORIX_DECLARE_PARAM_TYPE(bool);
NORIX_DECLARE_PARAM_TYPE(invbool);
NORIX_DECLARE_PARAM_TYPE(string);
extern const struct kernel_param_ops param_ops_bint;
extern const struct kernel_param_ops param_ops_bool_enable_only;
extern const struct kernel_param_ops param_ops_array;
int param_set_bint(const char *val, const struct kernel_param *kp);
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp);
int param_set_copystring(const char *val, const struct kernel_param *kp);
void param_free_charp(void *arg);
// For custom types: an unsigned value within [min, max], else -EINVAL.
int param_set_uint_minmax(const char *val, const struct kernel_param *kp, unsigned int min, unsigned int max);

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
