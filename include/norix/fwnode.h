#pragma once
// Firmware-node handles: the common head of device-tree nodes, software
// nodes and the named nodes interrupt controllers make for themselves,
// with the operations each kind supplies. Every slot may be missing.
#include <norix/list.h>
#include <norix/types.h>

struct fwnode_handle;
struct device;

enum dev_dma_attr {
    DEV_DMA_NOT_SUPPORTED = 0,
    DEV_DMA_NON_COHERENT = 1,
    DEV_DMA_COHERENT = 2,
};

#define NR_FWNODE_REFERENCE_ARGS 8

// A reference read from a property: the target (with a reference taken)
// and its argument cells.
struct fwnode_reference_args {
    struct fwnode_handle *fwnode;
    unsigned int nargs;
    u64 args[NR_FWNODE_REFERENCE_ARGS];
};

// A graph endpoint: its port and its number within the port.
struct fwnode_endpoint {
    unsigned int port;
    unsigned int id;
    const struct fwnode_handle *local_fwnode;
};

struct fwnode_operations {
    struct fwnode_handle *(*get)(struct fwnode_handle *fwnode);
    void (*put)(struct fwnode_handle *fwnode);
    bool (*device_is_available)(const struct fwnode_handle *fwnode);
    const void *(*device_get_match_data)(const struct fwnode_handle *fwnode, const struct device *dev);
    bool (*device_dma_supported)(const struct fwnode_handle *fwnode);
    enum dev_dma_attr (*device_get_dma_attr)(const struct fwnode_handle *fwnode);
    bool (*property_present)(const struct fwnode_handle *fwnode, const char *propname);
    int (*property_read_int_array)(const struct fwnode_handle *fwnode, const char *propname,
                                   unsigned int elem_size, void *val, size_t nval);
    int (*property_read_string_array)(const struct fwnode_handle *fwnode, const char *propname, const char **val,
                                      size_t nval);
    const char *(*get_name)(const struct fwnode_handle *fwnode);
    const char *(*get_name_prefix)(const struct fwnode_handle *fwnode);
    struct fwnode_handle *(*get_parent)(const struct fwnode_handle *fwnode);
    struct fwnode_handle *(*get_next_child_node)(const struct fwnode_handle *fwnode, struct fwnode_handle *child);
    struct fwnode_handle *(*get_named_child_node)(const struct fwnode_handle *fwnode, const char *name);
    int (*get_reference_args)(const struct fwnode_handle *fwnode, const char *prop, const char *nargs_prop,
                              unsigned int nargs, unsigned int index, struct fwnode_reference_args *args);
    struct fwnode_handle *(*graph_get_next_endpoint)(const struct fwnode_handle *fwnode,
                                                     struct fwnode_handle *prev);
    struct fwnode_handle *(*graph_get_remote_endpoint)(const struct fwnode_handle *fwnode);
    struct fwnode_handle *(*graph_get_port_parent)(struct fwnode_handle *fwnode);
    int (*graph_parse_endpoint)(const struct fwnode_handle *fwnode, struct fwnode_endpoint *endpoint);
    void *(*iomap)(struct fwnode_handle *fwnode, int index);
    int (*irq_get)(const struct fwnode_handle *fwnode, unsigned int index);
    int (*add_links)(struct fwnode_handle *fwnode);
};

// The node's supplier links have been parsed from its description.
#define FWNODE_FLAG_LINKS_ADDED 0x01
// The node will never get a device of its own.
#define FWNODE_FLAG_NOT_DEVICE 0x02
// The node has been bound to the object that serves it (an interrupt
// domain for a controller).
#define FWNODE_FLAG_INITIALIZED 0x04
// Children must be able to probe while the parent probes.
#define FWNODE_FLAG_NEEDS_CHILD_BOUND_ON_ADD 0x08
// Probe even with missing suppliers.
#define FWNODE_FLAG_BEST_EFFORT 0x10
// Marker of the dependency-cycle search.
#define FWNODE_FLAG_VISITED 0x20

// A primary node may chain a secondary one behind it; a secondary node
// carries the error pointer for -ENODEV here. `dev` is the device made
// for the node, once there is one.
struct fwnode_handle {
    struct fwnode_handle *secondary;
    const struct fwnode_operations *ops;
    struct device *dev;
    // Firmware-node links: to the nodes this one depends on, and from the
    // nodes that depend on it (struct fwnode_link).
    struct list_head suppliers;
    struct list_head consumers;
    u8 flags;
};

static inline void fwnode_init(struct fwnode_handle *fwnode, const struct fwnode_operations *ops)
{
    fwnode->ops = ops;
    INIT_LIST_HEAD(&fwnode->consumers);
    INIT_LIST_HEAD(&fwnode->suppliers);
}

// A dependency of one firmware node (the consumer) on another (the
// supplier), found in the description before either has a device.
struct fwnode_link {
    struct fwnode_handle *supplier;
    struct list_head s_hook; // in the supplier's consumers
    struct fwnode_handle *consumer;
    struct list_head c_hook; // in the consumer's suppliers
    u8 flags;
};
#define FWLINK_CYCLE 0x01

// Records that con depends on sup (duplicates merge): 0 or -ENOMEM.
int fwnode_link_add(struct fwnode_handle *con, struct fwnode_handle *sup);
// Drops every link to and from the node.
void fwnode_links_purge(struct fwnode_handle *fwnode);
// Parses the links of the node and its available descendants, once each.
void fw_devlink_parse_fwtree(struct fwnode_handle *fwnode);
// Whether optional dependencies count as required.
bool fw_devlink_is_strict(void);
// Declares a node (and its descendants without devices) as never becoming
// a device, and drops the links of its consumers to it.
void fw_devlink_purge_absent_suppliers(struct fwnode_handle *fwnode);

// Called with the node, the connection id and the caller's data: a
// non-NULL result accepts the node and is what the search collects.
typedef void *(*devcon_match_fn_t)(const struct fwnode_handle *fwnode, const char *id, void *data);

static inline bool fwnode_is_valid(const struct fwnode_handle *fwnode)
{
    return fwnode && (unsigned long)fwnode < (unsigned long)-4095;
}

// Whether the node is real and its kind supplies that operation.
#define fwnode_has_slot(fwnode, op) (fwnode_is_valid(fwnode) && (fwnode)->ops && (fwnode)->ops->op)

// The name primitives live here so that the formatter's %pfw needs
// nothing beyond this header.
static inline struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode)
{
    if (fwnode_has_slot(fwnode, get))
        return fwnode->ops->get(fwnode);
    return fwnode;
}

static inline void fwnode_handle_put(struct fwnode_handle *fwnode)
{
    if (fwnode_has_slot(fwnode, put))
        fwnode->ops->put(fwnode);
}

static inline const char *fwnode_get_name(const struct fwnode_handle *fwnode)
{
    return fwnode_has_slot(fwnode, get_name) ? fwnode->ops->get_name(fwnode) : nullptr;
}

static inline const char *fwnode_get_name_prefix(const struct fwnode_handle *fwnode)
{
    return fwnode_has_slot(fwnode, get_name_prefix) ? fwnode->ops->get_name_prefix(fwnode) : nullptr;
}

static inline struct fwnode_handle *fwnode_get_parent(const struct fwnode_handle *fwnode)
{
    return fwnode_has_slot(fwnode, get_parent) ? fwnode->ops->get_parent(fwnode) : nullptr;
}

// The parent, referenced; the reference on the node is dropped.
static inline struct fwnode_handle *fwnode_get_next_parent(struct fwnode_handle *fwnode)
{
    struct fwnode_handle *parent = fwnode_get_parent(fwnode);
    fwnode_handle_put(fwnode);
    return parent;
}

static inline unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode)
{
    unsigned int count = 0;
    struct fwnode_handle *parent = fwnode_get_parent(fwnode);
    while (parent) {
        count++;
        parent = fwnode_get_next_parent(parent);
    }
    return count;
}

// Depth 0 is the node itself; every result is referenced.
static inline struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth)
{
    fwnode = fwnode_handle_get(fwnode);
    for (unsigned int i = 0; i < depth && fwnode; i++)
        fwnode = fwnode_get_next_parent(fwnode);
    return fwnode;
}

static inline void fwnode_dev_initialized(struct fwnode_handle *fwnode, bool initialized)
{
    if (!fwnode_is_valid(fwnode))
        return;
    if (initialized)
        fwnode->flags |= FWNODE_FLAG_INITIALIZED;
    else
        fwnode->flags &= ~FWNODE_FLAG_INITIALIZED;
}
