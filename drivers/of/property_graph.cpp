// The graph of ports and endpoints in the device tree: a device's ports sit
// directly under its node or grouped under "ports", each port holds
// endpoints, and each endpoint names its peer by "remote-endpoint".
#define pr_fmt(fmt) "OF: " fmt

#include <norix/of.h>
#include <norix/of_graph.h>
#include <norix/bug.h>
#include <norix/printk.h>
#include <norix/string.h>

bool of_graph_is_present(const struct device_node *node)
{
    struct device_node *ports = of_get_child_by_name(node, "ports");
    if (ports)
        node = ports;
    struct device_node *port = of_get_child_by_name(node, "port");
    of_node_put(ports);
    of_node_put(port);
    return port != nullptr;
}

int of_graph_parse_endpoint(const struct device_node *node, struct of_endpoint *endpoint)
{
    struct device_node *port_node = of_get_parent(node);

    WARN_ONCE(!port_node, "%s(): endpoint %pOF has no parent node\n", __func__, node);
    memset(endpoint, 0, sizeof(*endpoint));
    endpoint->local_node = node;
    // Absent numbers stay 0.
    of_property_read_u32(port_node, "reg", &endpoint->port);
    of_property_read_u32(node, "reg", &endpoint->id);
    of_node_put(port_node);
    return 0;
}

struct device_node *of_graph_get_port_by_id(struct device_node *parent, u32 id)
{
    struct device_node *ports = of_get_child_by_name(parent, "ports");
    struct device_node *port;

    if (ports)
        parent = ports;
    for_each_child_of_node(parent, port) {
        u32 port_id = 0;
        if (!of_node_name_eq(port, "port"))
            continue;
        of_property_read_u32(port, "reg", &port_id);
        if (id == port_id)
            break;
    }
    of_node_put(ports);
    return port;
}

struct device_node *of_graph_get_next_endpoint(const struct device_node *parent, struct device_node *prev)
{
    struct device_node *port;

    if (!parent)
        return nullptr;
    if (!prev) {
        // Ports sit directly under the device or grouped under "ports".
        struct device_node *ports = of_get_child_by_name(parent, "ports");
        const struct device_node *base = ports ? ports : parent;
        port = of_get_child_by_name(base, "port");
        if (!port)
            pr_err("graph: no port node found in %pOF\n", base);
        of_node_put(ports);
        if (!port)
            return nullptr;
    } else {
        port = of_get_parent(prev);
        if (WARN_ONCE(!port, "%s(): endpoint %pOF has no parent node\n", __func__, prev))
            return nullptr;
    }

    for (;;) {
        // Drops the reference on prev.
        struct device_node *endpoint = of_get_next_child(port, prev);
        if (endpoint) {
            of_node_put(port);
            return endpoint;
        }
        prev = nullptr;
        // This port is done: on to the next sibling named "port". The
        // port's reference keeps its parent alive for the step.
        do {
            port = of_get_next_child(port->parent, port);
            if (!port)
                return nullptr;
        } while (!of_node_name_eq(port, "port"));
    }
}

struct device_node *of_graph_get_endpoint_by_regs(const struct device_node *parent, int port_reg, int reg)
{
    struct of_endpoint endpoint;
    struct device_node *node = nullptr;

    while ((node = of_graph_get_next_endpoint(parent, node))) {
        of_graph_parse_endpoint(node, &endpoint);
        if ((port_reg == -1 || endpoint.port == (u32)port_reg) && (reg == -1 || endpoint.id == (u32)reg))
            return node;
    }
    return nullptr;
}

struct device_node *of_graph_get_remote_endpoint(const struct device_node *node)
{
    return of_parse_phandle(node, "remote-endpoint", 0);
}

struct device_node *of_graph_get_port_parent(struct device_node *node)
{
    if (!node)
        return nullptr;
    // The endpoint's port, then the port's owner.
    node = of_get_parent(node);
    node = of_get_next_parent(node);
    if (node && (of_node_name_eq(node, "ports") || of_node_name_eq(node, "in-ports") ||
                 of_node_name_eq(node, "out-ports")))
        node = of_get_next_parent(node);
    return node;
}

struct device_node *of_graph_get_remote_port_parent(const struct device_node *node)
{
    struct device_node *np = of_graph_get_remote_endpoint(node);
    struct device_node *pp = of_graph_get_port_parent(np);
    of_node_put(np);
    return pp;
}

struct device_node *of_graph_get_remote_port(const struct device_node *node)
{
    struct device_node *np = of_graph_get_remote_endpoint(node);
    if (!np)
        return nullptr;
    return of_get_next_parent(np);
}

int of_graph_get_endpoint_count(const struct device_node *np)
{
    struct device_node *endpoint = nullptr;
    int num = 0;
    while ((endpoint = of_graph_get_next_endpoint(np, endpoint)))
        num++;
    return num;
}

struct device_node *of_graph_get_remote_node(const struct device_node *node, u32 port, u32 endpoint)
{
    struct device_node *endpoint_node = of_graph_get_endpoint_by_regs(node, (int)port, (int)endpoint);
    if (!endpoint_node) {
        pr_debug("no valid endpoint (%d, %d) for node %pOF\n", port, endpoint, node);
        return nullptr;
    }
    struct device_node *remote = of_graph_get_remote_port_parent(endpoint_node);
    of_node_put(endpoint_node);
    if (!remote) {
        pr_debug("no valid remote node\n");
        return nullptr;
    }
    if (!of_device_is_available(remote)) {
        pr_debug("not available for remote node\n");
        of_node_put(remote);
        return nullptr;
    }
    return remote;
}
