// Unified device properties over firmware nodes: the dispatch to a node's
// operations with the fall-back to its secondary node, the property
// readers, the node and graph walkers and the connection matcher.
#include "base.h"
#include <norix/property.h>
#include <norix/of.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/err.h>
#include <norix/errno.h>

struct fwnode_handle *__dev_fwnode(struct device *dev)
{
    return dev->of_node ? of_fwnode_handle(dev->of_node) : dev->fwnode;
}

const struct fwnode_handle *__dev_fwnode_const(const struct device *dev)
{
    return dev->of_node ? of_fwnode_handle(dev->of_node) : dev->fwnode;
}

static inline bool fwnode_has_secondary(const struct fwnode_handle *fwnode)
{
    return fwnode_is_valid(fwnode) && fwnode_is_valid(fwnode->secondary);
}

// ---- Properties ----

bool fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname)
{
    if (!fwnode_is_valid(fwnode))
        return false;
    if (fwnode_has_slot(fwnode, property_present) && fwnode->ops->property_present(fwnode, propname))
        return true;
    return fwnode_has_slot(fwnode->secondary, property_present) &&
           fwnode->secondary->ops->property_present(fwnode->secondary, propname);
}

// The secondary answers only when the primary has no such property: a
// property present there without a value stays the primary's answer.
static int fwnode_property_read_int_array(const struct fwnode_handle *fwnode, const char *propname,
                                          unsigned int elem_size, void *val, size_t nval)
{
    if (!fwnode_is_valid(fwnode))
        return -EINVAL;
    if (!fwnode_has_slot(fwnode, property_read_int_array))
        return -ENXIO;
    int ret = fwnode->ops->property_read_int_array(fwnode, propname, elem_size, val, nval);
    if (ret != -EINVAL)
        return ret;
    const struct fwnode_handle *secondary = fwnode->secondary;
    if (!fwnode_is_valid(secondary))
        return -EINVAL;
    if (!fwnode_has_slot(secondary, property_read_int_array))
        return -ENXIO;
    return secondary->ops->property_read_int_array(secondary, propname, elem_size, val, nval);
}

int fwnode_property_read_u8_array(const struct fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval)
{
    return fwnode_property_read_int_array(fwnode, propname, sizeof(u8), val, nval);
}

int fwnode_property_read_u16_array(const struct fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval)
{
    return fwnode_property_read_int_array(fwnode, propname, sizeof(u16), val, nval);
}

int fwnode_property_read_u32_array(const struct fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval)
{
    return fwnode_property_read_int_array(fwnode, propname, sizeof(u32), val, nval);
}

int fwnode_property_read_u64_array(const struct fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval)
{
    return fwnode_property_read_int_array(fwnode, propname, sizeof(u64), val, nval);
}

int fwnode_property_read_string_array(const struct fwnode_handle *fwnode, const char *propname, const char **val,
                                      size_t nval)
{
    if (!fwnode_is_valid(fwnode))
        return -EINVAL;
    if (!fwnode_has_slot(fwnode, property_read_string_array))
        return -ENXIO;
    int ret = fwnode->ops->property_read_string_array(fwnode, propname, val, nval);
    if (ret != -EINVAL)
        return ret;
    const struct fwnode_handle *secondary = fwnode->secondary;
    if (!fwnode_is_valid(secondary))
        return -EINVAL;
    if (!fwnode_has_slot(secondary, property_read_string_array))
        return -ENXIO;
    return secondary->ops->property_read_string_array(secondary, propname, val, nval);
}

int fwnode_property_read_string(const struct fwnode_handle *fwnode, const char *propname, const char **val)
{
    int ret = fwnode_property_read_string_array(fwnode, propname, val, 1);
    return ret < 0 ? ret : 0;
}

int fwnode_property_match_string(const struct fwnode_handle *fwnode, const char *propname, const char *string)
{
    int nval = fwnode_property_string_array_count(fwnode, propname);
    if (nval < 0)
        return nval;
    if (nval == 0)
        return -ENODATA;

    auto **values = static_cast<const char **>(kcalloc((size_t)nval, sizeof(const char *), GFP_KERNEL));
    if (!values)
        return -ENOMEM;

    int ret = fwnode_property_read_string_array(fwnode, propname, values, (size_t)nval);
    if (ret >= 0) {
        ret = -ENODATA;
        for (int i = 0; i < nval; i++) {
            if (values[i] && !strcmp(values[i], string)) {
                ret = i;
                break;
            }
        }
    }
    kfree(values);
    return ret;
}

int fwnode_property_get_reference_args(const struct fwnode_handle *fwnode, const char *prop,
                                       const char *nargs_prop, unsigned int nargs, unsigned int index,
                                       struct fwnode_reference_args *args)
{
    if (!fwnode_is_valid(fwnode))
        return -ENOENT;
    int ret = fwnode_has_slot(fwnode, get_reference_args)
                  ? fwnode->ops->get_reference_args(fwnode, prop, nargs_prop, nargs, index, args)
                  : -ENXIO;
    if (ret == 0)
        return 0;
    const struct fwnode_handle *secondary = fwnode->secondary;
    if (!fwnode_is_valid(secondary))
        return ret;
    if (!fwnode_has_slot(secondary, get_reference_args))
        return -ENXIO;
    return secondary->ops->get_reference_args(secondary, prop, nargs_prop, nargs, index, args);
}

struct fwnode_handle *fwnode_find_reference(const struct fwnode_handle *fwnode, const char *name,
                                            unsigned int index)
{
    struct fwnode_reference_args args;
    int ret = fwnode_property_get_reference_args(fwnode, name, nullptr, 0, index, &args);
    return ret ? static_cast<struct fwnode_handle *>(ERR_PTR(ret)) : args.fwnode;
}

// The names of the PHY interface modes, in the order of their values.
static const char *const phy_modes[] = {
    "",          "internal",   "mii",        "gmii",       "sgmii",      "tbi",        "rev-mii",
    "rmii",      "rev-rmii",   "rgmii",      "rgmii-id",   "rgmii-rxid", "rgmii-txid", "rtbi",
    "smii",      "xgmii",      "xlgmii",     "moca",       "psgmii",     "qsgmii",     "trgmii",
    "100base-x", "1000base-x", "2500base-x", "5gbase-r",   "rxaui",      "xaui",       "10gbase-r",
    "25gbase-r", "usxgmii",    "10gbase-kr", "qusgmii",    "1000base-kx",
};

int fwnode_get_phy_mode(const struct fwnode_handle *fwnode)
{
    const char *pm;
    int err = fwnode_property_read_string(fwnode, "phy-mode", &pm);
    if (err < 0)
        err = fwnode_property_read_string(fwnode, "phy-connection-type", &pm);
    if (err < 0)
        return err;
    for (unsigned int i = 0; i < sizeof(phy_modes) / sizeof(phy_modes[0]); i++)
        if (!strcasecmp(pm, phy_modes[i]))
            return (int)i;
    return -ENODEV;
}

int fwnode_irq_get(const struct fwnode_handle *fwnode, unsigned int index)
{
    if (!fwnode_is_valid(fwnode))
        return -EINVAL;
    if (!fwnode_has_slot(fwnode, irq_get))
        return -ENXIO;
    int ret = fwnode->ops->irq_get(fwnode, index);
    // An interrupt that exists but cannot be mapped.
    return ret == 0 ? -EINVAL : ret;
}

int fwnode_irq_get_byname(const struct fwnode_handle *fwnode, const char *name)
{
    if (!name)
        return -EINVAL;
    int index = fwnode_property_match_string(fwnode, "interrupt-names", name);
    if (index < 0)
        return index;
    return fwnode_irq_get(fwnode, (unsigned int)index);
}

void *fwnode_iomap(struct fwnode_handle *fwnode, int index)
{
    return fwnode_has_slot(fwnode, iomap) ? fwnode->ops->iomap(fwnode, index) : nullptr;
}

// ---- The device twins ----

bool device_property_present(const struct device *dev, const char *propname)
{
    return fwnode_property_present(__dev_fwnode_const(dev), propname);
}

int device_property_read_u8_array(const struct device *dev, const char *propname, u8 *val, size_t nval)
{
    return fwnode_property_read_u8_array(__dev_fwnode_const(dev), propname, val, nval);
}

int device_property_read_u16_array(const struct device *dev, const char *propname, u16 *val, size_t nval)
{
    return fwnode_property_read_u16_array(__dev_fwnode_const(dev), propname, val, nval);
}

int device_property_read_u32_array(const struct device *dev, const char *propname, u32 *val, size_t nval)
{
    return fwnode_property_read_u32_array(__dev_fwnode_const(dev), propname, val, nval);
}

int device_property_read_u64_array(const struct device *dev, const char *propname, u64 *val, size_t nval)
{
    return fwnode_property_read_u64_array(__dev_fwnode_const(dev), propname, val, nval);
}

int device_property_read_string_array(const struct device *dev, const char *propname, const char **val,
                                      size_t nval)
{
    return fwnode_property_read_string_array(__dev_fwnode_const(dev), propname, val, nval);
}

int device_property_read_string(const struct device *dev, const char *propname, const char **val)
{
    return fwnode_property_read_string(__dev_fwnode_const(dev), propname, val);
}

int device_property_match_string(const struct device *dev, const char *propname, const char *string)
{
    return fwnode_property_match_string(__dev_fwnode_const(dev), propname, string);
}

int device_get_phy_mode(struct device *dev) { return fwnode_get_phy_mode(__dev_fwnode(dev)); }

const void *device_get_match_data(const struct device *dev)
{
    const struct fwnode_handle *fwnode = __dev_fwnode_const(dev);
    return fwnode_has_slot(fwnode, device_get_match_data) ? fwnode->ops->device_get_match_data(fwnode, dev)
                                                          : nullptr;
}

bool device_dma_supported(const struct device *dev)
{
    const struct fwnode_handle *fwnode = __dev_fwnode_const(dev);
    return fwnode_has_slot(fwnode, device_dma_supported) && fwnode->ops->device_dma_supported(fwnode);
}

enum dev_dma_attr device_get_dma_attr(const struct device *dev)
{
    const struct fwnode_handle *fwnode = __dev_fwnode_const(dev);
    return fwnode_has_slot(fwnode, device_get_dma_attr) ? fwnode->ops->device_get_dma_attr(fwnode)
                                                        : DEV_DMA_NOT_SUPPORTED;
}

// ---- Nodes ----

bool fwnode_device_is_available(const struct fwnode_handle *fwnode)
{
    if (!fwnode_is_valid(fwnode))
        return false;
    if (!fwnode_has_slot(fwnode, device_is_available))
        return true;
    return fwnode->ops->device_is_available(fwnode);
}

struct device *fwnode_get_next_parent_dev(const struct fwnode_handle *fwnode)
{
    struct fwnode_handle *parent = fwnode_get_parent(fwnode);
    while (parent) {
        if (parent->dev) {
            struct device *dev = get_device(parent->dev);
            fwnode_handle_put(parent);
            return dev;
        }
        parent = fwnode_get_next_parent(parent);
    }
    return nullptr;
}

bool fwnode_is_ancestor_of(const struct fwnode_handle *ancestor, const struct fwnode_handle *child)
{
    if (!fwnode_is_valid(ancestor))
        return false;
    if (child == ancestor)
        return true;
    struct fwnode_handle *parent = fwnode_get_parent(child);
    while (parent) {
        if (parent == ancestor) {
            fwnode_handle_put(parent);
            return true;
        }
        parent = fwnode_get_next_parent(parent);
    }
    return false;
}

struct fwnode_handle *fwnode_get_next_child_node(const struct fwnode_handle *fwnode, struct fwnode_handle *child)
{
    return fwnode_has_slot(fwnode, get_next_child_node) ? fwnode->ops->get_next_child_node(fwnode, child) : nullptr;
}

struct fwnode_handle *fwnode_get_next_available_child_node(const struct fwnode_handle *fwnode,
                                                           struct fwnode_handle *child)
{
    struct fwnode_handle *next = child;
    while ((next = fwnode_get_next_child_node(fwnode, next)))
        if (fwnode_device_is_available(next))
            return next;
    return nullptr;
}

struct fwnode_handle *fwnode_get_named_child_node(const struct fwnode_handle *fwnode, const char *childname)
{
    return fwnode_has_slot(fwnode, get_named_child_node) ? fwnode->ops->get_named_child_node(fwnode, childname)
                                                         : nullptr;
}

// The primary's children, then the secondary's. A child of the secondary
// is recognised by its parent, so the walk goes on there.
struct fwnode_handle *device_get_next_child_node(const struct device *dev, struct fwnode_handle *child)
{
    const struct fwnode_handle *fwnode = __dev_fwnode_const(dev);
    if (!fwnode_is_valid(fwnode))
        return nullptr;
    const struct fwnode_handle *secondary = fwnode_has_secondary(fwnode) ? fwnode->secondary : nullptr;

    if (child && secondary) {
        struct fwnode_handle *parent = fwnode_get_parent(child);
        bool in_secondary = parent == secondary;
        fwnode_handle_put(parent);
        if (in_secondary)
            return fwnode_get_next_child_node(secondary, child);
    }
    struct fwnode_handle *next = fwnode_get_next_child_node(fwnode, child);
    if (next)
        return next;
    return secondary ? fwnode_get_next_child_node(secondary, nullptr) : nullptr;
}

struct fwnode_handle *device_get_named_child_node(const struct device *dev, const char *childname)
{
    return fwnode_get_named_child_node(__dev_fwnode_const(dev), childname);
}

unsigned int device_get_child_node_count(const struct device *dev)
{
    unsigned int count = 0;
    for (struct fwnode_handle *child = device_get_next_child_node(dev, nullptr); child;
         child = device_get_next_child_node(dev, child))
        count++;
    return count;
}

// ---- The graph ----

struct fwnode_handle *fwnode_graph_get_next_endpoint(const struct fwnode_handle *fwnode,
                                                     struct fwnode_handle *prev)
{
    // An iteration that moved on to the secondary's endpoints stays there.
    struct fwnode_handle *parent = prev ? fwnode_graph_get_port_parent(prev)
                                        : fwnode_handle_get(const_cast<struct fwnode_handle *>(fwnode));
    if (!fwnode_is_valid(parent))
        return nullptr;

    struct fwnode_handle *ep = fwnode_has_slot(parent, graph_get_next_endpoint)
                                   ? parent->ops->graph_get_next_endpoint(parent, prev)
                                   : nullptr;
    if (!ep && fwnode_has_secondary(parent))
        ep = fwnode_graph_get_next_endpoint(parent->secondary, nullptr);
    fwnode_handle_put(parent);
    return ep;
}

struct fwnode_handle *fwnode_graph_get_remote_endpoint(const struct fwnode_handle *fwnode)
{
    return fwnode_has_slot(fwnode, graph_get_remote_endpoint) ? fwnode->ops->graph_get_remote_endpoint(fwnode)
                                                              : nullptr;
}

struct fwnode_handle *fwnode_graph_get_port_parent(const struct fwnode_handle *endpoint)
{
    struct fwnode_handle *port = fwnode_get_parent(endpoint);
    struct fwnode_handle *parent =
        fwnode_has_slot(port, graph_get_port_parent) ? port->ops->graph_get_port_parent(port) : nullptr;
    fwnode_handle_put(port);
    return parent;
}

struct fwnode_handle *fwnode_graph_get_remote_port_parent(const struct fwnode_handle *fwnode)
{
    struct fwnode_handle *endpoint = fwnode_graph_get_remote_endpoint(fwnode);
    struct fwnode_handle *parent = fwnode_graph_get_port_parent(endpoint);
    fwnode_handle_put(endpoint);
    return parent;
}

struct fwnode_handle *fwnode_graph_get_remote_port(const struct fwnode_handle *fwnode)
{
    return fwnode_get_next_parent(fwnode_graph_get_remote_endpoint(fwnode));
}

int fwnode_graph_parse_endpoint(const struct fwnode_handle *fwnode, struct fwnode_endpoint *endpoint)
{
    *endpoint = {};
    if (!fwnode_is_valid(fwnode))
        return -EINVAL;
    if (!fwnode_has_slot(fwnode, graph_parse_endpoint))
        return -ENXIO;
    return fwnode->ops->graph_parse_endpoint(fwnode, endpoint);
}

static bool fwnode_graph_remote_available(struct fwnode_handle *ep)
{
    struct fwnode_handle *dev_node = fwnode_graph_get_remote_port_parent(ep);
    bool available = fwnode_device_is_available(dev_node);
    fwnode_handle_put(dev_node);
    return available;
}

#define fwnode_graph_for_each_endpoint(fwnode, child)                                 \
    for (child = fwnode_graph_get_next_endpoint(fwnode, nullptr); child; \
         child = fwnode_graph_get_next_endpoint(fwnode, child))

struct fwnode_handle *fwnode_graph_get_endpoint_by_id(const struct fwnode_handle *fwnode, u32 port, u32 endpoint,
                                                      unsigned long flags)
{
    struct fwnode_handle *ep, *best_ep = nullptr;
    unsigned int best_ep_id = 0;
    bool endpoint_next = flags & FWNODE_GRAPH_ENDPOINT_NEXT;
    bool enabled_only = !(flags & FWNODE_GRAPH_DEVICE_DISABLED);

    fwnode_graph_for_each_endpoint(fwnode, ep) {
        struct fwnode_endpoint fwnode_ep = {};
        if (enabled_only && !fwnode_graph_remote_available(ep))
            continue;
        if (fwnode_graph_parse_endpoint(ep, &fwnode_ep) < 0)
            continue;
        if (fwnode_ep.port != port)
            continue;
        if (fwnode_ep.id == endpoint) {
            fwnode_handle_put(best_ep);
            return ep; // the walk's reference becomes the caller's
        }
        if (!endpoint_next)
            continue;
        // The nearest higher id is kept while looking for the exact one.
        if (fwnode_ep.id < endpoint || (best_ep && best_ep_id < fwnode_ep.id))
            continue;
        fwnode_handle_put(best_ep);
        best_ep = fwnode_handle_get(ep);
        best_ep_id = fwnode_ep.id;
    }
    return best_ep;
}

unsigned int fwnode_graph_get_endpoint_count(const struct fwnode_handle *fwnode, unsigned long flags)
{
    struct fwnode_handle *ep;
    unsigned int count = 0;
    fwnode_graph_for_each_endpoint(fwnode, ep) {
        if ((flags & FWNODE_GRAPH_DEVICE_DISABLED) || fwnode_graph_remote_available(ep))
            count++;
    }
    return count;
}

// ---- Connections ----

static unsigned int fwnode_graph_devcon_matches(const struct fwnode_handle *fwnode, const char *con_id, void *data,
                                                devcon_match_fn_t match, void **matches, unsigned int matches_len)
{
    struct fwnode_handle *ep;
    unsigned int count = 0;

    fwnode_graph_for_each_endpoint(fwnode, ep) {
        if (matches && count >= matches_len) {
            fwnode_handle_put(ep);
            break;
        }
        struct fwnode_handle *node = fwnode_graph_get_remote_port_parent(ep);
        if (!fwnode_device_is_available(node)) {
            fwnode_handle_put(node);
            continue;
        }
        void *ret = match(node, con_id, data);
        fwnode_handle_put(node);
        if (ret) {
            if (matches)
                matches[count] = ret;
            count++;
        }
    }
    return count;
}

static unsigned int fwnode_devcon_matches(const struct fwnode_handle *fwnode, const char *con_id, void *data,
                                          devcon_match_fn_t match, void **matches, unsigned int matches_len)
{
    unsigned int count = 0;

    for (unsigned int i = 0;; i++) {
        if (matches && count >= matches_len)
            break;
        struct fwnode_handle *node = fwnode_find_reference(fwnode, con_id, i);
        if (IS_ERR(node))
            break;
        void *ret = match(node, nullptr, data);
        fwnode_handle_put(node);
        if (ret) {
            if (matches)
                matches[count] = ret;
            count++;
        }
    }
    return count;
}

void *fwnode_connection_find_match(const struct fwnode_handle *fwnode, const char *con_id, void *data,
                                   devcon_match_fn_t match)
{
    void *ret;
    if (!fwnode || !match)
        return nullptr;
    if (fwnode_graph_devcon_matches(fwnode, con_id, data, match, &ret, 1))
        return ret;
    return fwnode_devcon_matches(fwnode, con_id, data, match, &ret, 1) ? ret : nullptr;
}

int fwnode_connection_find_matches(const struct fwnode_handle *fwnode, const char *con_id, void *data,
                                   devcon_match_fn_t match, void **matches, unsigned int matches_len)
{
    if (!fwnode || !match)
        return -EINVAL;
    unsigned int count_graph = fwnode_graph_devcon_matches(fwnode, con_id, data, match, matches, matches_len);
    if (matches) {
        matches += count_graph;
        matches_len -= count_graph;
    }
    unsigned int count_ref = fwnode_devcon_matches(fwnode, con_id, data, match, matches, matches_len);
    return (int)(count_graph + count_ref);
}
