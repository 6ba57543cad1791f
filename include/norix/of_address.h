#pragma once
// Device-tree "reg" entries as CPU physical addresses and mappings.
#include <norix/of.h>
#include <norix/ioport.h>

int of_address_to_resource(struct device_node *dev, int index, struct resource *r);
void *of_iomap(struct device_node *node, int index);

// One window of a device's DMA offset map; a zero size ends the array.
struct bus_dma_region {
    phys_addr_t cpu_start;
    dma_addr_t dma_start;
    u64 size;
    u64 offset;
};

#define OF_BAD_ADDR ((u64)-1)
u64 of_translate_address(struct device_node *np, const __be32 *addr);
u64 of_translate_dma_address(struct device_node *np, const __be32 *addr);
const __be32 *__of_get_address(struct device_node *np, int index, int bar_no, u64 *size, unsigned int *flags);
int of_property_read_reg(struct device_node *np, int idx, u64 *addr, u64 *size);
void *of_io_request_and_map(struct device_node *np, int index, const char *name);
struct device_node *__of_get_dma_parent(const struct device_node *np);
int of_dma_get_range(struct device_node *np, const struct bus_dma_region **map);
bool of_dma_is_coherent(struct device_node *np);
