#pragma once
// The graph of ports and endpoints in the device tree.
struct device_node;

// The next endpoint below a device (its ports directly, or grouped under
// "ports"), in port order; the reference on prev is dropped.
struct device_node *of_graph_get_next_endpoint(const struct device_node *parent, struct device_node *prev);
// The peer named by the endpoint's "remote-endpoint", referenced.
struct device_node *of_graph_get_remote_endpoint(const struct device_node *node);
