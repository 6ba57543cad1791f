// Address translation on the flattened tree, for the early console: a
// node's first "reg" address is carried up through the "ranges" of each
// bus above it until the root's address space is reached.
#define pr_fmt(fmt) "OF: fdt: " fmt

#include <norix/kernel.h>
#include <norix/string.h>
#include <norix/of_fdt.h>
#include <libfdt.h>
#include "of_private.h"

// A bus without its own counts uses the root's.
static void fdt_bus_default_count_cells(const void *blob, int parentoffset, int *addrc, int *sizec)
{
    const __be32 *prop;

    prop = static_cast<const __be32 *>(fdt_getprop(blob, parentoffset, "#address-cells", nullptr));
    *addrc = prop ? (int)fdt32_to_cpu(*prop) : dt_root_addr_cells;
    prop = static_cast<const __be32 *>(fdt_getprop(blob, parentoffset, "#size-cells", nullptr));
    *sizec = prop ? (int)fdt32_to_cpu(*prop) : dt_root_size_cells;
}

static u64 fdt_bus_default_map(const __be32 *addr, const __be32 *range, int na, int ns, int pna)
{
    u64 cp = of_read_number(range, na);
    u64 s = of_read_number(range + na + pna, ns);
    u64 da = of_read_number(addr, na);

    pr_debug("default map, cp=%llx, s=%llx, da=%llx\n", cp, s, da);
    if (da < cp || da >= cp + s)
        return OF_BAD_ADDR;
    return da - cp;
}

static int fdt_bus_default_translate(__be32 *addr, u64 offset, int na)
{
    u64 a = of_read_number(addr, na);

    memset(addr, 0, na * 4);
    a += offset;
    if (na > 1)
        addr[na - 2] = cpu_to_fdt32((u32)(a >> 32));
    addr[na - 1] = cpu_to_fdt32((u32)a);
    return 0;
}

// One level up: 0 when the address was carried into the parent bus's space.
static int fdt_translate_one(const void *blob, int parent, __be32 *addr, int na, int ns, int pna)
{
    u64 offset = OF_BAD_ADDR;
    int rlen;
    const __be32 *ranges = static_cast<const __be32 *>(fdt_getprop(blob, parent, "ranges", &rlen));

    if (!ranges)
        return 1;
    if (rlen == 0) {
        offset = of_read_number(addr, na);
        memset(addr, 0, pna * 4);
        pr_debug("empty ranges, 1:1 translation\n");
    } else {
        pr_debug("walking ranges...\n");
        int rone = na + pna + ns;
        for (rlen /= 4; rlen >= rone; rlen -= rone, ranges += rone) {
            offset = fdt_bus_default_map(addr, ranges, na, ns, pna);
            if (offset != OF_BAD_ADDR)
                break;
        }
        if (offset == OF_BAD_ADDR) {
            pr_debug("not found !\n");
            return 1;
        }
        memcpy(addr, ranges + na, 4 * pna);
    }
    pr_debug("with offset: %llx\n", offset);
    return fdt_bus_default_translate(addr, offset, pna);
}

u64 fdt_translate_address(const void *blob, int node_offset)
{
    __be32 addr[OF_MAX_ADDR_CELLS];
    int na, ns, pna, pns, len;
    const __be32 *reg = static_cast<const __be32 *>(fdt_getprop(blob, node_offset, "reg", &len));

    if (!reg) {
        pr_err("warning: device tree node '%s' has no address.\n", fdt_get_name(blob, node_offset, nullptr));
        return OF_BAD_ADDR;
    }
    int parent = fdt_parent_offset(blob, node_offset);
    if (parent < 0)
        return OF_BAD_ADDR;
    fdt_bus_default_count_cells(blob, parent, &na, &ns);
    if (!OF_CHECK_COUNTS(na, ns)) {
        pr_err("Bad cell count for %s\n", fdt_get_name(blob, node_offset, nullptr));
        return OF_BAD_ADDR;
    }
    // A "reg" shorter than one address has nothing to translate; copying
    // it anyway would read past the property.
    if (len < na * 4) {
        pr_err("warning: device tree node '%s' has no address.\n", fdt_get_name(blob, node_offset, nullptr));
        return OF_BAD_ADDR;
    }
    memcpy(addr, reg, na * 4);

    for (;;) {
        node_offset = parent;
        parent = fdt_parent_offset(blob, node_offset);
        if (parent < 0)
            return of_read_number(addr, na);
        fdt_bus_default_count_cells(blob, parent, &pna, &pns);
        if (!OF_CHECK_COUNTS(pna, pns)) {
            pr_err("Bad cell count for %s\n", fdt_get_name(blob, node_offset, nullptr));
            return OF_BAD_ADDR;
        }
        if (fdt_translate_one(blob, node_offset, addr, na, ns, pna))
            return OF_BAD_ADDR;
        na = pna;
        ns = pns;
    }
}

u64 __init of_flat_dt_translate_address(unsigned long node)
{
    return fdt_translate_address(initial_boot_params, (int)node);
}
