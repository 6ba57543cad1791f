// Unified device properties over firmware nodes.
#include "base.h"
#include <norix/property.h>
#include <norix/of_irq.h>

int fwnode_irq_get(const struct fwnode_handle *fwnode, unsigned int index)
{
    struct device_node *np = to_of_node(fwnode);
    if (!np)
        return -EINVAL;
    int ret = of_irq_get(np, (int)index);
    if (ret == 0)
        return -EINVAL;
    return ret;
}

int fwnode_irq_get_byname(const struct fwnode_handle *fwnode, const char *name)
{
    struct device_node *np = to_of_node(fwnode);
    if (!name)
        return -EINVAL;
    if (!np)
        return -EINVAL;
    int index = of_property_match_string(np, "interrupt-names", name);
    if (index < 0)
        return index;
    return fwnode_irq_get(fwnode, (unsigned int)index);
}
