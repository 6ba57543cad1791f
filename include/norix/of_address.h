#pragma once
// Device-tree "reg" entries as CPU physical addresses and mappings.
#include <norix/of.h>
#include <norix/ioport.h>

int of_address_to_resource(struct device_node *dev, int index, struct resource *r);
void *of_iomap(struct device_node *node, int index);
