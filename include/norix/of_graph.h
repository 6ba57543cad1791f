#pragma once
// The graph of ports and endpoints in the device tree. Every node returned
// is referenced; the caller releases it.
#include <norix/types.h>

struct device_node;

// An endpoint's place: its port's number, its own number and its node.
struct of_endpoint {
    u32 port;
    u32 id;
    const struct device_node *local_node;
};

// Whether the node (or its "ports" child) has a child named "port".
bool of_graph_is_present(const struct device_node *node);
// Always 0; numbers without "reg" are 0.
int of_graph_parse_endpoint(const struct device_node *node, struct of_endpoint *endpoint);
int of_graph_get_endpoint_count(const struct device_node *np);
struct device_node *of_graph_get_port_by_id(struct device_node *node, u32 id);
// The next endpoint below a device (its ports directly, or grouped under
// "ports"), in port order; the reference on prev is dropped.
struct device_node *of_graph_get_next_endpoint(const struct device_node *parent, struct device_node *prev);
// The first endpoint with both numbers; -1 matches any.
struct device_node *of_graph_get_endpoint_by_regs(const struct device_node *parent, int port_reg, int reg);
// The peer named by the endpoint's "remote-endpoint".
struct device_node *of_graph_get_remote_endpoint(const struct device_node *node);
struct device_node *of_graph_get_port_parent(struct device_node *node);
struct device_node *of_graph_get_remote_port_parent(const struct device_node *node);
struct device_node *of_graph_get_remote_port(const struct device_node *node);
// The available device at the other end of the given endpoint.
struct device_node *of_graph_get_remote_node(const struct device_node *node, u32 port, u32 endpoint);

#define for_each_endpoint_of_node(parent, child) \
    for (child = of_graph_get_next_endpoint(parent, nullptr); child != nullptr; \
         child = of_graph_get_next_endpoint(parent, child))
