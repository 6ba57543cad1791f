#pragma once
// Unified device properties: one interface over device-tree nodes and
// software nodes, with a secondary node that supplements a primary one.
#include <norix/fwnode.h>
#include <norix/types.h>

struct device;

// ---- Properties ----

bool fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname);
int fwnode_property_read_u8_array(const struct fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval);
int fwnode_property_read_u16_array(const struct fwnode_handle *fwnode, const char *propname, u16 *val,
                                   size_t nval);
int fwnode_property_read_u32_array(const struct fwnode_handle *fwnode, const char *propname, u32 *val,
                                   size_t nval);
int fwnode_property_read_u64_array(const struct fwnode_handle *fwnode, const char *propname, u64 *val,
                                   size_t nval);
int fwnode_property_read_string_array(const struct fwnode_handle *fwnode, const char *propname, const char **val,
                                      size_t nval);
int fwnode_property_read_string(const struct fwnode_handle *fwnode, const char *propname, const char **val);
int fwnode_property_match_string(const struct fwnode_handle *fwnode, const char *propname, const char *string);
int fwnode_property_get_reference_args(const struct fwnode_handle *fwnode, const char *prop,
                                       const char *nargs_prop, unsigned int nargs, unsigned int index,
                                       struct fwnode_reference_args *args);
struct fwnode_handle *fwnode_find_reference(const struct fwnode_handle *fwnode, const char *name,
                                            unsigned int index);
int fwnode_get_phy_mode(const struct fwnode_handle *fwnode);
int fwnode_irq_get(const struct fwnode_handle *fwnode, unsigned int index);
int fwnode_irq_get_byname(const struct fwnode_handle *fwnode, const char *name);
void *fwnode_iomap(struct fwnode_handle *fwnode, int index);

static inline bool fwnode_property_read_bool(const struct fwnode_handle *fwnode, const char *propname)
{
    return fwnode_property_present(fwnode, propname);
}
static inline int fwnode_property_read_u8(const struct fwnode_handle *fwnode, const char *propname, u8 *val)
{
    return fwnode_property_read_u8_array(fwnode, propname, val, 1);
}
static inline int fwnode_property_read_u16(const struct fwnode_handle *fwnode, const char *propname, u16 *val)
{
    return fwnode_property_read_u16_array(fwnode, propname, val, 1);
}
static inline int fwnode_property_read_u32(const struct fwnode_handle *fwnode, const char *propname, u32 *val)
{
    return fwnode_property_read_u32_array(fwnode, propname, val, 1);
}
static inline int fwnode_property_read_u64(const struct fwnode_handle *fwnode, const char *propname, u64 *val)
{
    return fwnode_property_read_u64_array(fwnode, propname, val, 1);
}
static inline int fwnode_property_count_u32(const struct fwnode_handle *fwnode, const char *propname)
{
    return fwnode_property_read_u32_array(fwnode, propname, nullptr, 0);
}
static inline int fwnode_property_string_array_count(const struct fwnode_handle *fwnode, const char *propname)
{
    return fwnode_property_read_string_array(fwnode, propname, nullptr, 0);
}

// The device's node: its device-tree node when it has one.
struct fwnode_handle *__dev_fwnode(struct device *dev);
const struct fwnode_handle *__dev_fwnode_const(const struct device *dev);

bool device_property_present(const struct device *dev, const char *propname);
int device_property_read_u8_array(const struct device *dev, const char *propname, u8 *val, size_t nval);
int device_property_read_u16_array(const struct device *dev, const char *propname, u16 *val, size_t nval);
int device_property_read_u32_array(const struct device *dev, const char *propname, u32 *val, size_t nval);
int device_property_read_u64_array(const struct device *dev, const char *propname, u64 *val, size_t nval);
int device_property_read_string_array(const struct device *dev, const char *propname, const char **val,
                                      size_t nval);
int device_property_read_string(const struct device *dev, const char *propname, const char **val);
int device_property_match_string(const struct device *dev, const char *propname, const char *string);
int device_get_phy_mode(struct device *dev);
const void *device_get_match_data(const struct device *dev);
bool device_dma_supported(const struct device *dev);
enum dev_dma_attr device_get_dma_attr(const struct device *dev);

static inline bool device_property_read_bool(const struct device *dev, const char *propname)
{
    return device_property_present(dev, propname);
}
static inline int device_property_read_u32(const struct device *dev, const char *propname, u32 *val)
{
    return device_property_read_u32_array(dev, propname, val, 1);
}
static inline int device_property_count_u32(const struct device *dev, const char *propname)
{
    return device_property_read_u32_array(dev, propname, nullptr, 0);
}
static inline int device_property_string_array_count(const struct device *dev, const char *propname)
{
    return device_property_read_string_array(dev, propname, nullptr, 0);
}

// ---- Nodes ----

bool fwnode_device_is_available(const struct fwnode_handle *fwnode);
struct device *fwnode_get_next_parent_dev(const struct fwnode_handle *fwnode);
bool fwnode_is_ancestor_of(const struct fwnode_handle *ancestor, const struct fwnode_handle *child);
struct fwnode_handle *fwnode_get_next_child_node(const struct fwnode_handle *fwnode, struct fwnode_handle *child);
struct fwnode_handle *fwnode_get_next_available_child_node(const struct fwnode_handle *fwnode,
                                                           struct fwnode_handle *child);
struct fwnode_handle *fwnode_get_named_child_node(const struct fwnode_handle *fwnode, const char *childname);
struct fwnode_handle *device_get_next_child_node(const struct device *dev, struct fwnode_handle *child);
struct fwnode_handle *device_get_named_child_node(const struct device *dev, const char *childname);
unsigned int device_get_child_node_count(const struct device *dev);

// ---- The graph ----

// Flags of the endpoint lookups.
#define FWNODE_GRAPH_ENDPOINT_NEXT 0x1  // the nearest higher id when the exact one is missing
#define FWNODE_GRAPH_DEVICE_DISABLED 0x2 // count endpoints whose remote device is disabled too

struct fwnode_handle *fwnode_graph_get_next_endpoint(const struct fwnode_handle *fwnode,
                                                     struct fwnode_handle *prev);
struct fwnode_handle *fwnode_graph_get_remote_endpoint(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_graph_get_port_parent(const struct fwnode_handle *endpoint);
struct fwnode_handle *fwnode_graph_get_remote_port_parent(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_graph_get_remote_port(const struct fwnode_handle *fwnode);
int fwnode_graph_parse_endpoint(const struct fwnode_handle *fwnode, struct fwnode_endpoint *endpoint);
struct fwnode_handle *fwnode_graph_get_endpoint_by_id(const struct fwnode_handle *fwnode, u32 port, u32 endpoint,
                                                      unsigned long flags);
unsigned int fwnode_graph_get_endpoint_count(const struct fwnode_handle *fwnode, unsigned long flags);
void *fwnode_connection_find_match(const struct fwnode_handle *fwnode, const char *con_id, void *data,
                                   devcon_match_fn_t match);
int fwnode_connection_find_matches(const struct fwnode_handle *fwnode, const char *con_id, void *data,
                                   devcon_match_fn_t match, void **matches, unsigned int matches_len);

// ---- Software nodes ----

enum dev_prop_type {
    DEV_PROP_U8 = 0,
    DEV_PROP_U16 = 1,
    DEV_PROP_U32 = 2,
    DEV_PROP_U64 = 3,
    DEV_PROP_STRING = 4,
    DEV_PROP_REF = 5,
};

struct software_node;

struct software_node_ref_args {
    const struct software_node *node;
    unsigned int nargs;
    u64 args[NR_FWNODE_REFERENCE_ARGS];
};

// One typed property; a table ends with an entry whose name is NULL.
struct property_entry {
    const char *name;
    size_t length;
    bool is_inline;
    enum dev_prop_type type;
    union {
        const void *pointer;
        union {
            u8 u8_data[sizeof(u64) / sizeof(u8)];
            u16 u16_data[sizeof(u64) / sizeof(u16)];
            u32 u32_data[sizeof(u64) / sizeof(u32)];
            u64 u64_data[sizeof(u64) / sizeof(u64)];
            const char *str[sizeof(u64) / sizeof(char *)];
        } value;
    };
};

struct software_node {
    const char *name;
    const struct software_node *parent;
    const struct property_entry *properties;
};

extern const struct fwnode_operations software_node_ops;

static inline bool is_software_node(const struct fwnode_handle *fwnode)
{
    return fwnode_is_valid(fwnode) && fwnode->ops == &software_node_ops;
}
const struct software_node *to_software_node(const struct fwnode_handle *fwnode);
struct fwnode_handle *software_node_fwnode(const struct software_node *node);
const struct software_node *software_node_find_by_name(const struct software_node *parent, const char *name);

struct property_entry *property_entries_dup(const struct property_entry *properties);
void property_entries_free(const struct property_entry *properties);

int software_node_register(const struct software_node *node);
void software_node_unregister(const struct software_node *node);
int software_node_register_node_group(const struct software_node **node_group);
void software_node_unregister_node_group(const struct software_node **node_group);
struct fwnode_handle *fwnode_create_software_node(const struct property_entry *properties,
                                                  const struct fwnode_handle *parent);
void fwnode_remove_software_node(struct fwnode_handle *fwnode);
int device_add_software_node(struct device *dev, const struct software_node *node);
void device_remove_software_node(struct device *dev);
int device_create_managed_software_node(struct device *dev, const struct property_entry *properties,
                                        const struct software_node *parent);
int software_node_notify(struct device *dev);
int software_node_notify_remove(struct device *dev);
