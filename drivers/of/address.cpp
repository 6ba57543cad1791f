// A node's "reg" entries translated through the "ranges" of each bus above
// it into CPU physical addresses, and mapped.
#define pr_fmt(fmt) "OF: " fmt

#include <norix/errno.h>
#include <norix/kernel.h>
#include <norix/of_address.h>
#include <norix/of_fdt.h>
#include <asm/io.h>

#define OF_MAX_ADDR_CELLS 4

// Carries a bus address one level up through the bus's "ranges"; an empty
// "ranges" is the identity, a missing one ends translation.
static bool of_translate_one(struct device_node *bus, u64 *addr, int na)
{
    int rlen;
    const __be32 *ranges = static_cast<const __be32 *>(of_get_property(bus, "ranges", &rlen));
    if (!ranges)
        return false;
    if (rlen == 0)
        return true;

    struct device_node *parent = bus->parent;
    int pna = parent ? of_bus_n_addr_cells(parent) : na;
    int ns = of_bus_n_size_cells(bus);
    int rone = na + pna + ns;
    for (int n = rlen / 4; n >= rone; n -= rone, ranges += rone) {
        u64 cp = of_read_number(ranges, na);
        u64 pa = of_read_number(ranges + na, pna);
        u64 s = of_read_number(ranges + na + pna, ns);
        if (*addr >= cp && *addr < cp + s) {
            *addr = *addr - cp + pa;
            return true;
        }
    }
    return false;
}

int of_address_to_resource(struct device_node *dev, int index, struct resource *r)
{
    struct device_node *parent = dev->parent;
    if (!parent)
        return -EINVAL;
    int na = of_bus_n_addr_cells(parent);
    int ns = of_bus_n_size_cells(parent);
    if (na < 1 || na > OF_MAX_ADDR_CELLS || ns < 0 || ns > 2)
        return -EINVAL;

    int psize;
    const __be32 *prop = static_cast<const __be32 *>(of_get_property(dev, "reg", &psize));
    int onesize = (na + ns) * 4;
    if (!prop || index < 0 || (index + 1) * onesize > psize)
        return -EINVAL;
    prop += index * (na + ns);

    u64 addr = of_read_number(prop, na);
    u64 size = of_read_number(prop + na, ns);
    for (struct device_node *bus = parent; bus->parent; bus = bus->parent) {
        int bna = of_bus_n_addr_cells(bus);
        if (!of_translate_one(bus, &addr, bna))
            return -EINVAL;
    }
    if (!size || addr + size - 1 > (phys_addr_t)~0)
        return -EINVAL;

    r->start = addr;
    r->end = addr + size - 1;
    r->flags = IORESOURCE_MEM;
    r->name = dev->full_name;
    return 0;
}

void *of_iomap(struct device_node *np, int index)
{
    struct resource res;
    if (of_address_to_resource(np, index, &res))
        return nullptr;
    return ioremap(res.start, resource_size(&res));
}
