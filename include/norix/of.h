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
#include <norix/kernel.h>
#include <norix/kobject.h>
#include <norix/fwnode.h>

typedef u32 phandle;

struct property {
    char *name;
    int length;
    void *value;
    struct property *next;
    unsigned long _flags;
};

// One node of the live tree. The tree links and property lists are read
// under devtree_lock. The embedded kernel object carries the node's
// reference count; the firmware-node handle is how interrupt domains and
// other firmware-neutral code refer to the node.
struct device_node {
    const char *name;
    phandle phandle;
    const char *full_name;
    struct property *properties;
    struct property *deadprops;
    struct device_node *parent;
    struct device_node *child;
    struct device_node *sibling;
    struct kobject kobj;
    struct fwnode_handle fwnode;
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
// True when the flag was already set; claims it atomically otherwise.
static inline bool of_node_test_and_set_flag(struct device_node *n, unsigned long flag)
{
    return __atomic_fetch_or(&n->_flags, 1UL << flag, __ATOMIC_RELAXED) & (1UL << flag);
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
extern struct mutex of_mutex;

#define for_each_property_of_node(dn, pp) for (pp = (dn)->properties; pp != nullptr; pp = pp->next)
#define __for_each_child_of_node(parent, child) \
    for (child = (parent)->child; child != nullptr; child = child->sibling)

// References: every lookup returns its node with one, dropped with
// of_node_put. Both accept NULL. Boot-tree nodes are never freed; a
// detached run-time node is freed with its properties at the last put.
struct device_node *of_node_get(struct device_node *node);
void of_node_put(struct device_node *node);

extern const struct kobj_type of_node_ktype;
extern const struct fwnode_operations of_fwnode_ops;

static inline bool is_of_node(const struct fwnode_handle *fwnode)
{
    return fwnode && (unsigned long)fwnode < (unsigned long)-4095 && fwnode->ops == &of_fwnode_ops;
}
#define to_of_node(__fwnode) \
    (is_of_node(__fwnode) ? container_of((__fwnode), struct device_node, fwnode) : nullptr)
static inline struct fwnode_handle *of_fwnode_handle(struct device_node *np) { return np ? &np->fwnode : nullptr; }
#define of_node_to_fwnode(np) of_fwnode_handle(np)

static inline struct device_node *kobj_to_device_node(struct kobject *kobj)
{
    return container_of(kobj, struct device_node, kobj);
}

// A new node starts with one reference, owned by whoever made it.
static inline void of_node_init(struct device_node *node)
{
    kobject_init(&node->kobj, &of_node_ktype);
    fwnode_init(&node->fwnode, &of_fwnode_ops);
}

#define MAX_PHANDLE_ARGS 16
struct of_phandle_args {
    struct device_node *np;
    int args_count;
    u32 args[MAX_PHANDLE_ARGS];
};

struct of_phandle_iterator {
    const char *cells_name;
    int cell_count;
    const struct device_node *parent;
    const __be32 *list_end;
    const __be32 *phandle_end;
    const __be32 *cur;
    u32 cur_count;
    phandle phandle;
    struct device_node *node;
};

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

// Walking.
struct device_node *of_get_parent(const struct device_node *node);
struct device_node *of_get_next_parent(struct device_node *node);
struct device_node *of_get_next_child(const struct device_node *node, struct device_node *prev);
struct device_node *of_get_next_available_child(const struct device_node *node, struct device_node *prev);
struct device_node *of_get_child_by_name(const struct device_node *node, const char *name);
struct device_node *of_get_compatible_child(const struct device_node *parent, const char *compatible);
struct device_node *__of_find_all_nodes(struct device_node *prev);
struct device_node *of_find_all_nodes(struct device_node *prev);
struct device_node *of_find_node_by_name(struct device_node *from, const char *name);
struct device_node *of_find_node_by_type(struct device_node *from, const char *type);
struct device_node *of_find_compatible_node(struct device_node *from, const char *type, const char *compatible);
struct device_node *of_find_node_with_property(struct device_node *from, const char *prop_name);
struct device_node *of_find_matching_node_and_match(struct device_node *from, const struct of_device_id *matches,
                                                    const struct of_device_id **match);
struct device_node *of_find_node_by_phandle(phandle handle);
void __of_phandle_cache_inv_entry(phandle handle);

#define for_each_child_of_node(parent, child) \
    for (child = of_get_next_child(parent, nullptr); child != nullptr; child = of_get_next_child(parent, child))
#define for_each_available_child_of_node(parent, child)                                 \
    for (child = of_get_next_available_child(parent, nullptr); child != nullptr; \
         child = of_get_next_available_child(parent, child))
#define for_each_matching_node(dn, matches) \
    for (dn = of_find_matching_node_and_match(nullptr, matches, nullptr); dn; \
         dn = of_find_matching_node_and_match(dn, matches, nullptr))
#define for_each_of_allnodes(dn) for (dn = __of_find_all_nodes(nullptr); dn; dn = __of_find_all_nodes(dn))

// Names, types, availability, matching.
static inline const char *of_node_get_device_type(const struct device_node *np)
{
    return static_cast<const char *>(of_get_property(np, "device_type", nullptr));
}
bool of_node_name_eq(const struct device_node *np, const char *name);
bool of_node_name_prefix(const struct device_node *np, const char *prefix);
bool __of_node_is_type(const struct device_node *np, const char *type);
bool of_device_is_big_endian(const struct device_node *device);
bool __of_device_is_available(const struct device_node *device);
bool of_device_is_available(const struct device_node *device);
int __of_device_is_compatible(const struct device_node *device, const char *compat, const char *type,
                              const char *name);
int of_device_is_compatible(const struct device_node *device, const char *compat);
int of_device_compatible_match(const struct device_node *device, const char *const *compat);
int of_machine_is_compatible(const char *compat);
const struct of_device_id *of_match_node(const struct of_device_id *matches, const struct device_node *node);

// Cell counts of a node's bus (of_n_*) or of the node as a bus (of_bus_n_*).
int of_n_addr_cells(struct device_node *np);
int of_n_size_cells(struct device_node *np);
int of_bus_n_addr_cells(struct device_node *np);
int of_bus_n_size_cells(struct device_node *np);

// Phandle lists.
int of_phandle_iterator_init(struct of_phandle_iterator *it, const struct device_node *np, const char *list_name,
                             const char *cells_name, int cell_count);
int of_phandle_iterator_next(struct of_phandle_iterator *it);
int of_phandle_iterator_args(struct of_phandle_iterator *it, u32 *args, int size);
int __of_parse_phandle_with_args(const struct device_node *np, const char *list_name, const char *cells_name,
                                 int cell_count, int index, struct of_phandle_args *out_args);
int of_count_phandle_with_args(const struct device_node *np, const char *list_name, const char *cells_name);
static inline struct device_node *of_parse_phandle(const struct device_node *np, const char *phandle_name,
                                                   int index)
{
    struct of_phandle_args args;

    if (__of_parse_phandle_with_args(np, phandle_name, nullptr, 0, index, &args))
        return nullptr;
    return args.np;
}
static inline int of_parse_phandle_with_args(const struct device_node *np, const char *list_name,
                                             const char *cells_name, int index, struct of_phandle_args *out_args)
{
    int cell_count = -1;

    // Without a cells property name every entry is a bare phandle.
    if (!cells_name)
        cell_count = 0;
    return __of_parse_phandle_with_args(np, list_name, cells_name, cell_count, index, out_args);
}

int of_parse_phandle_with_args_map(const struct device_node *np, const char *list_name, const char *stem_name,
                                   int index, struct of_phandle_args *out_args);
struct device_node *of_get_next_cpu_node(struct device_node *prev);
struct device_node *of_find_next_cache_node(const struct device_node *np);
int of_alias_from_compatible(const struct device_node *node, char *alias, int len);
void of_print_phandle_args(const char *msg, const struct of_phandle_args *args);
// Translates an id through a map of (id-base, phandle, out-base, length).
int of_map_id(const struct device_node *np, u32 id, const char *map_name, const char *map_mask_name,
              struct device_node **target, u32 *id_out);

// True when the node is the tree's stdout console and was offered as the
// preferred console `name` `index`.
bool of_console_check(const struct device_node *dn, char *name, int index);

// Alias ids (serial0 gives 0).
int of_alias_get_id(const struct device_node *np, const char *stem);
int of_alias_get_highest_id(const char *stem);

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
static inline bool of_property_read_bool(const struct device_node *np, const char *propname)
{
    return of_find_property(np, propname, nullptr) != nullptr;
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
void of_core_init(void);
