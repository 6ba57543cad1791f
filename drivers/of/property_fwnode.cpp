// Device-tree nodes seen through the firmware-node interface: every
// operation unwraps the handle to its node and asks the device-tree
// services.
#define pr_fmt(fmt) "OF: " fmt

#include <norix/of.h>
#include <norix/of_address.h>
#include <norix/of_irq.h>
#include <norix/of_device.h>
#include <norix/of_graph.h>
#include <norix/property.h>
#include <norix/string.h>
#include <norix/errno.h>
#include <norix/bug.h>
#include <norix/printk.h>

// ---- The operations ----

static struct fwnode_handle *of_fwnode_get(struct fwnode_handle *fwnode)
{
    return of_fwnode_handle(of_node_get(to_of_node(fwnode)));
}

static void of_fwnode_put(struct fwnode_handle *fwnode) { of_node_put(to_of_node(fwnode)); }

static bool of_fwnode_device_is_available(const struct fwnode_handle *fwnode)
{
    return of_device_is_available(to_of_node(fwnode));
}

static const void *of_fwnode_device_get_match_data(const struct fwnode_handle *fwnode, const struct device *dev)
{
    return of_device_get_match_data(dev);
}

static bool of_fwnode_device_dma_supported(const struct fwnode_handle *fwnode) { return true; }

static enum dev_dma_attr of_fwnode_device_get_dma_attr(const struct fwnode_handle *fwnode)
{
    return of_dma_is_coherent(to_of_node(fwnode)) ? DEV_DMA_COHERENT : DEV_DMA_NON_COHERENT;
}

static bool of_fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname)
{
    return of_find_property(to_of_node(fwnode), propname, nullptr) != nullptr;
}

static int of_fwnode_property_read_int_array(const struct fwnode_handle *fwnode, const char *propname,
                                             unsigned int elem_size, void *val, size_t nval)
{
    const struct device_node *node = to_of_node(fwnode);

    if (!val)
        return of_property_count_elems_of_size(node, propname, (int)elem_size);
    // A fixed-length read: at least nval elements, extra ones ignored.
    switch (elem_size) {
    case sizeof(u8):
        return of_property_read_u8_array(node, propname, static_cast<u8 *>(val), nval);
    case sizeof(u16):
        return of_property_read_u16_array(node, propname, static_cast<u16 *>(val), nval);
    case sizeof(u32):
        return of_property_read_u32_array(node, propname, static_cast<u32 *>(val), nval);
    case sizeof(u64):
        return of_property_read_u64_array(node, propname, static_cast<u64 *>(val), nval);
    }
    return -ENXIO;
}

static int of_fwnode_property_read_string_array(const struct fwnode_handle *fwnode, const char *propname,
                                                const char **val, size_t nval)
{
    return of_property_read_string_helper(to_of_node(fwnode), propname, val, val ? nval : 0, 0);
}

static const char *of_fwnode_get_name(const struct fwnode_handle *fwnode)
{
    const struct device_node *np = to_of_node(fwnode);
    if (!np)
        return nullptr;
    const char *slash = strrchr(np->full_name, '/');
    return slash ? slash + 1 : np->full_name;
}

static const char *of_fwnode_get_name_prefix(const struct fwnode_handle *fwnode)
{
    // The root's name is empty and printed without a separator.
    return to_of_node(fwnode)->parent ? "/" : "";
}

static struct fwnode_handle *of_fwnode_get_parent(const struct fwnode_handle *fwnode)
{
    return of_fwnode_handle(of_get_parent(to_of_node(fwnode)));
}

static struct fwnode_handle *of_fwnode_get_next_child_node(const struct fwnode_handle *fwnode,
                                                           struct fwnode_handle *child)
{
    return of_fwnode_handle(of_get_next_available_child(to_of_node(fwnode), to_of_node(child)));
}

static struct fwnode_handle *of_fwnode_get_named_child_node(const struct fwnode_handle *fwnode,
                                                            const char *childname)
{
    const struct device_node *node = to_of_node(fwnode);
    struct device_node *child;

    for_each_available_child_of_node(node, child)
        if (of_node_name_eq(child, childname))
            return of_fwnode_handle(child);
    return nullptr;
}

static int of_fwnode_get_reference_args(const struct fwnode_handle *fwnode, const char *prop,
                                        const char *nargs_prop, unsigned int nargs, unsigned int index,
                                        struct fwnode_reference_args *args)
{
    struct of_phandle_args of_args;
    int ret;

    if (nargs_prop)
        ret = of_parse_phandle_with_args(to_of_node(fwnode), prop, nargs_prop, (int)index, &of_args);
    else
        ret = __of_parse_phandle_with_args(to_of_node(fwnode), prop, nullptr, (int)nargs, (int)index, &of_args);
    if (ret < 0)
        return ret;
    if (!args) {
        of_node_put(of_args.np);
        return 0;
    }
    args->nargs = (unsigned int)of_args.args_count;
    args->fwnode = of_fwnode_handle(of_args.np);
    for (unsigned int i = 0; i < NR_FWNODE_REFERENCE_ARGS; i++)
        args->args[i] = i < args->nargs ? of_args.args[i] : 0;
    return 0;
}

static struct fwnode_handle *of_fwnode_graph_get_next_endpoint(const struct fwnode_handle *fwnode,
                                                               struct fwnode_handle *prev)
{
    return of_fwnode_handle(of_graph_get_next_endpoint(to_of_node(fwnode), to_of_node(prev)));
}

static struct fwnode_handle *of_fwnode_graph_get_remote_endpoint(const struct fwnode_handle *fwnode)
{
    return of_fwnode_handle(of_graph_get_remote_endpoint(to_of_node(fwnode)));
}

static struct fwnode_handle *of_fwnode_graph_get_port_parent(struct fwnode_handle *fwnode)
{
    // The port's parent, skipping a grouping "ports" node.
    struct device_node *np = of_get_parent(to_of_node(fwnode));
    if (np && of_node_name_eq(np, "ports"))
        np = of_get_next_parent(np);
    return of_fwnode_handle(np);
}

static int of_fwnode_graph_parse_endpoint(const struct fwnode_handle *fwnode, struct fwnode_endpoint *endpoint)
{
    const struct device_node *node = to_of_node(fwnode);
    struct device_node *port_node = of_get_parent(node);

    endpoint->local_fwnode = fwnode;
    of_property_read_u32(port_node, "reg", &endpoint->port);
    of_property_read_u32(node, "reg", &endpoint->id);
    of_node_put(port_node);
    return 0;
}

static void *of_fwnode_iomap(struct fwnode_handle *fwnode, int index)
{
    return of_iomap(to_of_node(fwnode), index);
}

static int of_fwnode_irq_get(const struct fwnode_handle *fwnode, unsigned int index)
{
    return of_irq_get(to_of_node(fwnode), (int)index);
}

// Supplier discovery, in property_links.cpp.
int of_fwnode_add_links(struct fwnode_handle *fwnode);

const struct fwnode_operations of_fwnode_ops = {
    .get = of_fwnode_get,
    .put = of_fwnode_put,
    .device_is_available = of_fwnode_device_is_available,
    .device_get_match_data = of_fwnode_device_get_match_data,
    .device_dma_supported = of_fwnode_device_dma_supported,
    .device_get_dma_attr = of_fwnode_device_get_dma_attr,
    .property_present = of_fwnode_property_present,
    .property_read_int_array = of_fwnode_property_read_int_array,
    .property_read_string_array = of_fwnode_property_read_string_array,
    .get_name = of_fwnode_get_name,
    .get_name_prefix = of_fwnode_get_name_prefix,
    .get_parent = of_fwnode_get_parent,
    .get_next_child_node = of_fwnode_get_next_child_node,
    .get_named_child_node = of_fwnode_get_named_child_node,
    .get_reference_args = of_fwnode_get_reference_args,
    .graph_get_next_endpoint = of_fwnode_graph_get_next_endpoint,
    .graph_get_remote_endpoint = of_fwnode_graph_get_remote_endpoint,
    .graph_get_port_parent = of_fwnode_graph_get_port_parent,
    .graph_parse_endpoint = of_fwnode_graph_parse_endpoint,
    .iomap = of_fwnode_iomap,
    .irq_get = of_fwnode_irq_get,
    .add_links = of_fwnode_add_links,
};
