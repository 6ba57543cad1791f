#pragma once
// Unified device properties: one interface over device-tree nodes and
// software nodes.
#include <norix/fwnode.h>
#include <norix/types.h>

struct device;
struct property_entry;
struct software_node;

int fwnode_irq_get(const struct fwnode_handle *fwnode, unsigned int index);
int fwnode_irq_get_byname(const struct fwnode_handle *fwnode, const char *name);
int device_create_managed_software_node(struct device *dev, const struct property_entry *properties,
                                        const struct software_node *parent);
