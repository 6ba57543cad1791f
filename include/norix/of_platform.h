#pragma once
// Devices made from the device tree: platform devices for ordinary nodes,
// AMBA devices for PrimeCell nodes, bus nodes descended into.
#include <norix/of_device.h>
#include <norix/platform_device.h>

struct of_dev_auxdata {
    const char *compatible;
    resource_size_t phys_addr;
    const char *name;
    void *platform_data;
};

extern const struct of_device_id of_default_bus_match_table[];

struct platform_device *of_device_alloc(struct device_node *np, const char *bus_id, struct device *parent);
struct platform_device *of_platform_device_create(struct device_node *np, const char *bus_id, struct device *parent);
int of_platform_device_destroy(struct device *dev, void *data);
int of_platform_bus_probe(struct device_node *root, const struct of_device_id *matches, struct device *parent);
int of_platform_populate(struct device_node *root, const struct of_device_id *matches,
                         const struct of_dev_auxdata *lookup, struct device *parent);
int of_platform_default_populate(struct device_node *root, const struct of_dev_auxdata *lookup,
                                 struct device *parent);
void of_platform_depopulate(struct device *parent);
int devm_of_platform_populate(struct device *dev);
void devm_of_platform_depopulate(struct device *dev);
struct platform_device *of_find_device_by_node(struct device_node *np);
int of_device_add(struct platform_device *pdev);
int of_device_register(struct platform_device *pdev);
void of_device_unregister(struct platform_device *ofdev);
void of_device_make_bus_id(struct device *dev);
