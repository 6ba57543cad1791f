// A node's "reg" entries translated through the "ranges" (or, for DMA,
// "dma-ranges") of each bus above it into CPU physical addresses; range
// parsing, resources and mappings, the DMA offset map and DMA coherence.
#define pr_fmt(fmt) "OF: " fmt

#include <norix/errno.h>
#include <norix/kernel.h>
#include <norix/of_address.h>
#include <norix/of_fdt.h>
#include <norix/ioport.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/printk.h>
#include <asm/io.h>
#include "of_private.h"

// Cells are big-endian; this CPU is little-endian.
static inline u32 be32_to_cpup(const __be32 *p) { return __builtin_bswap32(*p); }
static inline __be32 cpu_to_be32(u32 v) { return __builtin_bswap32(v); }


struct of_bus {
    const char *name;
    const char *addresses;
    int (*match)(struct device_node *parent);
    void (*count_cells)(struct device_node *child, int *addrc, int *sizec);
    u64 (*map)(__be32 *addr, const __be32 *range, int na, int ns, int pna);
    int (*translate)(__be32 *addr, u64 offset, int na);
    bool has_flags;
    unsigned int (*get_flags)(const __be32 *addr);
};

static void of_bus_default_count_cells(struct device_node *dev, int *addrc, int *sizec)
{
    if (addrc)
        *addrc = of_n_addr_cells(dev);
    if (sizec)
        *sizec = of_n_size_cells(dev);
}

static u64 of_bus_default_map(__be32 *addr, const __be32 *range, int na, int ns, int pna)
{
    u64 cp = of_read_number(range, na);
    u64 s = of_read_number(range + na + pna, ns);
    u64 da = of_read_number(addr, na);

    pr_debug("default map, cp=%llx, s=%llx, da=%llx\n", (unsigned long long)cp, (unsigned long long)s,
             (unsigned long long)da);
    if (da < cp || da >= (cp + s))
        return OF_BAD_ADDR;
    return da - cp;
}

static int of_bus_default_translate(__be32 *addr, u64 offset, int na)
{
    u64 a = of_read_number(addr, na);
    memset(addr, 0, (size_t)na * 4);
    a += offset;
    if (na > 1)
        addr[na - 2] = cpu_to_be32((u32)(a >> 32));
    addr[na - 1] = cpu_to_be32((u32)(a & 0xffffffffu));
    return 0;
}

static unsigned int of_bus_default_get_flags(const __be32 *addr) { return IORES_TYPE_MEM; }

static unsigned int of_bus_default_flags_get_flags(const __be32 *addr) { return be32_to_cpup(addr); }

static u64 of_bus_default_flags_map(__be32 *addr, const __be32 *range, int na, int ns, int pna)
{
    // The flags cell must match exactly.
    if (*addr != *range)
        return OF_BAD_ADDR;
    u64 cp = of_read_number(range + 1, na - 1);
    u64 s = of_read_number(range + na + pna, ns);
    u64 da = of_read_number(addr + 1, na - 1);

    pr_debug("default flags map, cp=%llx, s=%llx, da=%llx\n", (unsigned long long)cp, (unsigned long long)s,
             (unsigned long long)da);
    if (da < cp || da >= (cp + s))
        return OF_BAD_ADDR;
    return da - cp;
}

static int of_bus_default_flags_translate(__be32 *addr, u64 offset, int na)
{
    return of_bus_default_translate(addr + 1, offset, na - 1);
}

static int of_bus_default_flags_match(struct device_node *np) { return of_bus_n_addr_cells(np) == 3; }

static int of_bus_isa_match(struct device_node *np) { return of_node_name_eq(np, "isa"); }

static void of_bus_isa_count_cells(struct device_node *child, int *addrc, int *sizec)
{
    if (addrc)
        *addrc = 2;
    if (sizec)
        *sizec = 1;
}

static u64 of_bus_isa_map(__be32 *addr, const __be32 *range, int na, int ns, int pna)
{
    // The I/O-versus-memory bit must agree.
    if ((addr[0] ^ range[0]) & cpu_to_be32(1))
        return OF_BAD_ADDR;
    u64 cp = of_read_number(range + 1, na - 1);
    u64 s = of_read_number(range + na + pna, ns);
    u64 da = of_read_number(addr + 1, na - 1);

    pr_debug("ISA map, cp=%llx, s=%llx, da=%llx\n", (unsigned long long)cp, (unsigned long long)s,
             (unsigned long long)da);
    if (da < cp || da >= (cp + s))
        return OF_BAD_ADDR;
    return da - cp;
}

static unsigned int of_bus_isa_get_flags(const __be32 *addr)
{
    return (be32_to_cpup(addr) & 1) ? IORES_TYPE_IO : IORES_TYPE_MEM;
}

static struct of_bus of_busses[] = {
    {
        .name = "isa",
        .addresses = "reg",
        .match = of_bus_isa_match,
        .count_cells = of_bus_isa_count_cells,
        .map = of_bus_isa_map,
        .translate = of_bus_default_flags_translate,
        .has_flags = true,
        .get_flags = of_bus_isa_get_flags,
    },
    {
        .name = "default-flags",
        .addresses = "reg",
        .match = of_bus_default_flags_match,
        .count_cells = of_bus_default_count_cells,
        .map = of_bus_default_flags_map,
        .translate = of_bus_default_flags_translate,
        .has_flags = true,
        .get_flags = of_bus_default_flags_get_flags,
    },
    {
        .name = "default",
        .addresses = "reg",
        .match = nullptr,
        .count_cells = of_bus_default_count_cells,
        .map = of_bus_default_map,
        .translate = of_bus_default_translate,
        .has_flags = false,
        .get_flags = of_bus_default_get_flags,
    },
};

static struct of_bus *of_match_bus(struct device_node *np)
{
    for (auto &bus : of_busses)
        if (!bus.match || bus.match(np))
            return &bus;
    return nullptr;
}

static int of_translate_one(struct device_node *parent, struct of_bus *bus, struct of_bus *pbus, __be32 *addr,
                            int na, int ns, int pna, const char *rprop)
{
    const __be32 *ranges;
    int rlen;
    int rone;
    u64 offset = OF_BAD_ADDR;

    ranges = static_cast<const __be32 *>(of_get_property(parent, rprop, &rlen));
    if (ranges == nullptr && strcmp(rprop, "dma-ranges")) {
        pr_debug("no ranges; cannot translate\n");
        return 1;
    }
    if (ranges == nullptr || rlen == 0) {
        offset = of_read_number(addr, na);
        memset(addr, 0, (size_t)pna * 4);
        pr_debug("empty ranges; 1:1 translation\n");
        goto finish;
    }

    pr_debug("walking ranges...\n");
    rlen /= 4;
    rone = na + pna + ns;
    for (; rlen >= rone; rlen -= rone, ranges += rone) {
        offset = bus->map(addr, ranges, na, ns, pna);
        if (offset != OF_BAD_ADDR)
            break;
    }
    if (offset == OF_BAD_ADDR) {
        pr_debug("not found !\n");
        return 1;
    }
    memcpy(addr, ranges + na, 4 * (size_t)pna);

finish:
    pr_debug("with offset: %llx\n", (unsigned long long)offset);
    return pbus->translate(addr, offset, pna);
}

static u64 __of_translate_address(struct device_node *node, struct device_node *(*get_parent)(const struct device_node *),
                                  const __be32 *in_addr, const char *rprop)
{
    struct device_node *dev = node;
    struct device_node *parent;
    struct of_bus *bus, *pbus;
    __be32 addr[OF_MAX_ADDR_CELLS];
    int na, ns, pna, pns;
    u64 result = OF_BAD_ADDR;

    pr_debug("** translation for device %pOF **\n", dev);
    of_node_get(dev);
    parent = get_parent(dev);
    if (parent == nullptr)
        goto bail;
    bus = of_match_bus(parent);
    bus->count_cells(dev, &na, &ns);
    if (!OF_CHECK_COUNTS(na, ns)) {
        pr_debug("Bad cell count for %pOF\n", dev);
        goto bail;
    }
    memcpy(addr, in_addr, (size_t)na * 4);
    pr_debug("bus is %s (na=%d, ns=%d) on %pOF\n", bus->name, na, ns, parent);

    for (;;) {
        of_node_put(dev);
        dev = parent;
        parent = get_parent(dev);
        if (parent == nullptr) {
            pr_debug("reached root node\n");
            result = of_read_number(addr, na);
            break;
        }
        pbus = of_match_bus(parent);
        pbus->count_cells(dev, &pna, &pns);
        if (!OF_CHECK_COUNTS(pna, pns)) {
            pr_err("Bad cell count for %pOF\n", dev);
            break;
        }
        pr_debug("parent bus is %s (na=%d, ns=%d) on %pOF\n", pbus->name, pna, pns, parent);
        if (of_translate_one(dev, bus, pbus, addr, na, ns, pna, rprop))
            break;
        na = pna;
        ns = pns;
        bus = pbus;
    }
bail:
    of_node_put(parent);
    of_node_put(dev);
    return result;
}

static struct device_node *of_plain_parent(const struct device_node *np) { return of_get_parent(np); }

u64 of_translate_address(struct device_node *dev, const __be32 *in_addr)
{
    return __of_translate_address(dev, of_plain_parent, in_addr, "ranges");
}

struct device_node *__of_get_dma_parent(const struct device_node *np)
{
    struct of_phandle_args args;
    int index = of_property_match_string(np, "interconnect-names", "dma-mem");
    if (index < 0)
        return of_get_parent(np);
    int ret = of_parse_phandle_with_args(np, "interconnects", "#interconnect-cells", index, &args);
    if (ret < 0)
        return of_get_parent(np);
    return args.np;
}

u64 of_translate_dma_address(struct device_node *dev, const __be32 *in_addr)
{
    return __of_translate_address(dev, __of_get_dma_parent, in_addr, "dma-ranges");
}

const __be32 *__of_get_address(struct device_node *dev, int index, int bar_no, u64 *size, unsigned int *flags)
{
    const __be32 *prop;
    int psize, onesize, i, na, ns;

    struct device_node *parent = of_get_parent(dev);
    if (parent == nullptr)
        return nullptr;
    struct of_bus *bus = of_match_bus(parent);
    // Bar numbers belong to PCI, which this system does not have.
    if (bar_no >= 0) {
        of_node_put(parent);
        return nullptr;
    }
    bus->count_cells(dev, &na, &ns);
    of_node_put(parent);
    if (!OF_CHECK_ADDR_COUNT(na))
        return nullptr;

    prop = static_cast<const __be32 *>(of_get_property(dev, bus->addresses, &psize));
    if (prop == nullptr)
        return nullptr;
    psize /= 4;
    onesize = na + ns;
    for (i = 0; psize >= onesize; psize -= onesize, prop += onesize, i++) {
        if (i == index) {
            if (size)
                *size = of_read_number(prop + na, ns);
            if (flags)
                *flags = bus->get_flags(prop);
            return prop;
        }
    }
    return nullptr;
}

int of_property_read_reg(struct device_node *np, int idx, u64 *addr, u64 *size)
{
    const __be32 *prop = __of_get_address(np, idx, -1, size, nullptr);
    if (!prop)
        return -EINVAL;
    *addr = of_read_number(prop, of_n_addr_cells(np));
    return 0;
}

static int __of_address_to_resource(struct device_node *dev, int index, int bar_no, struct resource *r)
{
    u64 taddr;
    const __be32 *addrp;
    u64 size;
    unsigned int flags;
    const char *name = nullptr;

    addrp = __of_get_address(dev, index, bar_no, &size, &flags);
    if (addrp == nullptr)
        return -EINVAL;
    if (index >= 0)
        of_property_read_string_index(dev, "reg-names", index, &name);

    if (flags & IORES_TYPE_MEM)
        taddr = of_translate_address(dev, addrp);
    else
        return -EINVAL;
    // Port space exists only behind an indirect-I/O host, and none does.
    if (taddr == OF_BAD_ADDR)
        return -EINVAL;
    if (taddr + size - 1 > (phys_addr_t)~0 || !size)
        return -EINVAL;
    memset(r, 0, sizeof(struct resource));
    r->start = (resource_size_t)taddr;
    r->end = (resource_size_t)(taddr + size - 1);
    r->flags = flags;
    r->name = name ? name : dev->full_name;
    return 0;
}

int of_address_to_resource(struct device_node *dev, int index, struct resource *r)
{
    return __of_address_to_resource(dev, index, -1, r);
}

void *of_iomap(struct device_node *np, int index)
{
    struct resource res;

    if (of_address_to_resource(np, index, &res))
        return nullptr;
    if (res.flags & IORES_MEM_NONPOSTED)
        return nullptr;
    return ioremap(res.start, resource_size(&res));
}

void *of_io_request_and_map(struct device_node *np, int index, const char *name)
{
    struct resource res;

    if (of_address_to_resource(np, index, &res))
        return ERR_PTR(-EINVAL);
    if (!name)
        name = res.name;
    if (!request_mem_region(res.start, resource_size(&res), name))
        return ERR_PTR(-EBUSY);
    void *mem = (res.flags & IORES_MEM_NONPOSTED) ? nullptr : ioremap(res.start, resource_size(&res));
    if (!mem) {
        release_mem_region(res.start, resource_size(&res));
        return ERR_PTR(-ENOMEM);
    }
    return mem;
}

struct of_range_parser {
    struct device_node *node;
    struct of_bus *bus;
    const __be32 *range;
    const __be32 *end;
    int na;
    int ns;
    int pna;
    bool dma;
};

struct of_range {
    u64 bus_addr;
    u64 cpu_addr;
    u64 size;
    u32 flags;
};

static int parser_init(struct of_range_parser *parser, struct device_node *node, const char *name)
{
    int rlen;

    parser->node = node;
    parser->pna = of_n_addr_cells(node);
    parser->na = of_bus_n_addr_cells(node);
    parser->ns = of_bus_n_size_cells(node);
    parser->dma = !strcmp(name, "dma-ranges");
    parser->bus = of_match_bus(node);
    parser->range = static_cast<const __be32 *>(of_get_property(node, name, &rlen));
    if (parser->range == nullptr)
        return -ENOENT;
    parser->end = parser->range + rlen / 4;
    return 0;
}

static struct of_range *of_range_parser_one(struct of_range_parser *parser, struct of_range *range)
{
    int na = parser->na;
    int ns = parser->ns;
    int np = parser->pna + na + ns;
    int busflag_na = parser->bus->has_flags ? 1 : 0;

    if (!range || !parser->range || parser->range + np > parser->end)
        return nullptr;

    range->flags = parser->bus->get_flags(parser->range);
    range->bus_addr = of_read_number(parser->range + busflag_na, na - busflag_na);
    if (parser->dma)
        range->cpu_addr = of_translate_dma_address(parser->node, parser->range + na);
    else
        range->cpu_addr = of_translate_address(parser->node, parser->range + na);
    range->size = of_read_number(parser->range + parser->pna + na, ns);
    parser->range += np;

    // Entries that continue the range exactly come back merged.
    while (parser->range + np <= parser->end) {
        u32 flags = parser->bus->get_flags(parser->range);
        u64 bus_addr = of_read_number(parser->range + busflag_na, na - busflag_na);
        u64 cpu_addr = parser->dma ? of_translate_dma_address(parser->node, parser->range + na)
                                   : of_translate_address(parser->node, parser->range + na);
        u64 size = of_read_number(parser->range + parser->pna + na, ns);
        if (flags != range->flags)
            break;
        if (bus_addr != range->bus_addr + range->size || cpu_addr != range->cpu_addr + range->size)
            break;
        range->size += size;
        parser->range += np;
    }
    return range;
}

int of_dma_get_range(struct device_node *np, const struct bus_dma_region **map)
{
    struct device_node *node = of_node_get(np);
    const __be32 *ranges = nullptr;
    bool found_dma_ranges = false;
    struct of_range_parser parser;
    struct of_range range;
    struct bus_dma_region *r;
    int len, num_ranges = 0;
    int ret = 0;

    while (node) {
        ranges = static_cast<const __be32 *>(of_get_property(node, "dma-ranges", &len));
        if (ranges && len > 0)
            break;
        // Once "dma-ranges" appeared below, a missing one is an error.
        if (found_dma_ranges && !ranges) {
            ret = -ENODEV;
            goto out;
        }
        found_dma_ranges = true;
        struct device_node *next = __of_get_dma_parent(node);
        of_node_put(node);
        node = next;
    }
    if (!node || !ranges) {
        pr_debug("no dma-ranges found for node(%pOF)\n", np);
        ret = -ENODEV;
        goto out;
    }

    parser_init(&parser, node, "dma-ranges");
    while (of_range_parser_one(&parser, &range)) {
        if (range.cpu_addr == OF_BAD_ADDR) {
            pr_err("translation of DMA address(%llx) to CPU address failed node(%pOF)\n",
                   (unsigned long long)range.bus_addr, node);
            continue;
        }
        num_ranges++;
    }
    if (!num_ranges) {
        ret = -EINVAL;
        goto out;
    }
    r = static_cast<struct bus_dma_region *>(kcalloc((size_t)num_ranges + 1, sizeof(*r), GFP_KERNEL));
    if (!r) {
        ret = -ENOMEM;
        goto out;
    }
    *map = r;
    parser_init(&parser, node, "dma-ranges");
    while (of_range_parser_one(&parser, &range)) {
        pr_debug("dma_addr(%llx) cpu_addr(%llx) size(%llx)\n", (unsigned long long)range.bus_addr,
                 (unsigned long long)range.cpu_addr, (unsigned long long)range.size);
        if (range.cpu_addr == OF_BAD_ADDR)
            continue;
        r->cpu_start = (phys_addr_t)range.cpu_addr;
        r->dma_start = (dma_addr_t)range.bus_addr;
        r->size = range.size;
        r->offset = range.cpu_addr - range.bus_addr;
        r++;
    }
out:
    of_node_put(node);
    return ret;
}

bool of_dma_is_coherent(struct device_node *np)
{
    struct device_node *node = of_node_get(np);

    while (node) {
        if (of_property_read_bool(node, "dma-coherent")) {
            of_node_put(node);
            return true;
        }
        if (of_property_read_bool(node, "dma-noncoherent")) {
            of_node_put(node);
            return false;
        }
        struct device_node *next = __of_get_dma_parent(node);
        of_node_put(node);
        node = next;
    }
    of_node_put(node);
    // This architecture's DMA is not coherent by default.
    return false;
}
