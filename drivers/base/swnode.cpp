// Software nodes: firmware nodes described by the kernel itself.
#include "base.h"
#include <norix/property.h>

int device_create_managed_software_node(struct device *dev, const struct property_entry *properties,
                                        const struct software_node *parent)
{
    return -EOPNOTSUPP;
}
