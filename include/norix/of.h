#pragma once
// Device-tree types shared by the device-tree code and its users.
#include <norix/types.h>

// One entry of a match table: a node matches on name, device type and
// compatible string (empty fields match anything); `data` is the owner's.
struct of_device_id {
    char name[32];
    char type[32];
    char compatible[128];
    const void *data;
};

#include <norix/list.h>
#include <norix/spinlock.h>

typedef u32 phandle;

struct property {
    char *name;
    int length;
    void *value;
    struct property *next;
    unsigned long _flags;
};

// One node of the live tree. The tree links and property lists are read
// under devtree_lock. The node's kernel object (reference count, sysfs
// directory) and its firmware-node handle join the record once those
// subsystems exist.
struct device_node {
    const char *name;
    phandle phandle;
    const char *full_name;
    struct property *properties;
    struct property *deadprops;
    struct device_node *parent;
    struct device_node *child;
    struct device_node *sibling;
    unsigned long _flags;
    void *data;
};

// Bits of device_node._flags.
#define OF_DYNAMIC 1
#define OF_DETACHED 2
#define OF_POPULATED 3
#define OF_POPULATED_BUS 4
#define OF_OVERLAY 5
#define OF_OVERLAY_FREE_CSET 6

static inline bool of_node_check_flag(const struct device_node *n, unsigned long flag)
{
    return __atomic_load_n(&n->_flags, __ATOMIC_RELAXED) & (1UL << flag);
}
static inline void of_node_set_flag(struct device_node *n, unsigned long flag)
{
    __atomic_fetch_or(&n->_flags, 1UL << flag, __ATOMIC_RELAXED);
}
static inline void of_node_clear_flag(struct device_node *n, unsigned long flag)
{
    __atomic_fetch_and(&n->_flags, ~(1UL << flag), __ATOMIC_RELAXED);
}

// One usable entry of the aliases node: serial0 gives stem "serial", id 0.
struct alias_prop {
    struct list_head link;
    const char *alias;
    struct device_node *np;
    int id;
    char stem[];
};

extern struct device_node *of_root;
extern struct device_node *of_chosen;
extern struct device_node *of_aliases;
extern struct device_node *of_stdout;
extern const char *of_stdout_options;
extern struct list_head aliases_lookup;
extern raw_spinlock_t devtree_lock;

#define for_each_property_of_node(dn, pp) for (pp = (dn)->properties; pp != nullptr; pp = pp->next)
#define __for_each_child_of_node(parent, child) \
    for (child = (parent)->child; child != nullptr; child = child->sibling)

// Lookup.
struct property *__of_find_property(const struct device_node *np, const char *name, int *lenp);
struct property *of_find_property(const struct device_node *np, const char *name, int *lenp);
const void *__of_get_property(const struct device_node *np, const char *name, int *lenp);
const void *of_get_property(const struct device_node *np, const char *name, int *lenp);
struct device_node *__of_find_node_by_path(struct device_node *parent, const char *path);
struct device_node *of_find_node_opts_by_path(const char *path, const char **opts);
static inline struct device_node *of_find_node_by_path(const char *path)
{
    return of_find_node_opts_by_path(path, nullptr);
}

// The live tree from the boot blob.
void unflatten_device_tree(void);
void unflatten_and_copy_device_tree(void);
void *__unflatten_device_tree(const void *blob, struct device_node *dad, struct device_node **mynodes,
                              void *(*dt_alloc)(u64 size, u64 align), bool detached);
void of_alias_scan(void *(*dt_alloc)(u64 size, u64 align));

// Typed property reading: 0 or a count; -EINVAL absent, -ENODATA empty,
// -EOVERFLOW too short or too long, -EILSEQ unterminated string list.
int of_property_count_elems_of_size(const struct device_node *np, const char *propname, int elem_size);
int of_property_read_u32_index(const struct device_node *np, const char *propname, u32 index, u32 *out_value);
int of_property_read_u64_index(const struct device_node *np, const char *propname, u32 index, u64 *out_value);
int of_property_read_u64(const struct device_node *np, const char *propname, u64 *out_value);
int of_property_read_variable_u8_array(const struct device_node *np, const char *propname, u8 *out_values,
                                       size_t sz_min, size_t sz_max);
int of_property_read_variable_u16_array(const struct device_node *np, const char *propname, u16 *out_values,
                                        size_t sz_min, size_t sz_max);
int of_property_read_variable_u32_array(const struct device_node *np, const char *propname, u32 *out_values,
                                        size_t sz_min, size_t sz_max);
int of_property_read_variable_u64_array(const struct device_node *np, const char *propname, u64 *out_values,
                                        size_t sz_min, size_t sz_max);
int of_property_read_string(const struct device_node *np, const char *propname, const char **out_string);
int of_property_read_string_helper(const struct device_node *np, const char *propname, const char **out_strs,
                                   size_t sz, int skip);
int of_property_match_string(const struct device_node *np, const char *propname, const char *string);
const __be32 *of_prop_next_u32(const struct property *prop, const __be32 *cur, u32 *pu);
const char *of_prop_next_string(const struct property *prop, const char *cur);

static inline int of_property_read_u8_array(const struct device_node *np, const char *propname, u8 *out_values,
                                            size_t sz)
{
    int ret = of_property_read_variable_u8_array(np, propname, out_values, sz, 0);
    return ret >= 0 ? 0 : ret;
}
static inline int of_property_read_u16_array(const struct device_node *np, const char *propname, u16 *out_values,
                                             size_t sz)
{
    int ret = of_property_read_variable_u16_array(np, propname, out_values, sz, 0);
    return ret >= 0 ? 0 : ret;
}
static inline int of_property_read_u32_array(const struct device_node *np, const char *propname, u32 *out_values,
                                             size_t sz)
{
    int ret = of_property_read_variable_u32_array(np, propname, out_values, sz, 0);
    return ret >= 0 ? 0 : ret;
}
static inline int of_property_read_u64_array(const struct device_node *np, const char *propname, u64 *out_values,
                                             size_t sz)
{
    int ret = of_property_read_variable_u64_array(np, propname, out_values, sz, 0);
    return ret >= 0 ? 0 : ret;
}
static inline int of_property_read_u8(const struct device_node *np, const char *propname, u8 *out_value)
{
    return of_property_read_u8_array(np, propname, out_value, 1);
}
static inline int of_property_read_u16(const struct device_node *np, const char *propname, u16 *out_value)
{
    return of_property_read_u16_array(np, propname, out_value, 1);
}
static inline int of_property_read_u32(const struct device_node *np, const char *propname, u32 *out_value)
{
    return of_property_read_u32_array(np, propname, out_value, 1);
}
static inline int of_property_read_string_index(const struct device_node *np, const char *propname, int index,
                                                const char **output)
{
    int rc = of_property_read_string_helper(np, propname, output, 1, index);
    return rc < 0 ? rc : 0;
}
static inline int of_property_count_strings(const struct device_node *np, const char *propname)
{
    return of_property_read_string_helper(np, propname, nullptr, 0, 0);
}
static inline int of_property_count_u8_elems(const struct device_node *np, const char *propname)
{
    return of_property_count_elems_of_size(np, propname, 1);
}
static inline int of_property_count_u16_elems(const struct device_node *np, const char *propname)
{
    return of_property_count_elems_of_size(np, propname, 2);
}
static inline int of_property_count_u32_elems(const struct device_node *np, const char *propname)
{
    return of_property_count_elems_of_size(np, propname, 4);
}
static inline int of_property_count_u64_elems(const struct device_node *np, const char *propname)
{
    return of_property_count_elems_of_size(np, propname, 8);
}
