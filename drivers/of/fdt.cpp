// The early scan of the flattened device tree: everything the kernel must
// know before its allocators exist is read straight from the boot loader's
// blob: the root's cell sizes, the chosen node (command line, initial RAM
// disk, random seed) and the memory nodes. The blob is only ever parsed
// through the flattened-tree library.
#define pr_fmt(fmt) "OF: fdt: " fmt

#include <norix/kernel.h>
#include <norix/string.h>
#include <norix/init.h>
#include <norix/errno.h>
#include <norix/of_fdt.h>
#include <norix/serial_core.h>
#include <norix/of_reserved_mem.h>
#include <norix/memblock.h>
#include <norix/crc32.h>
#include <norix/initrd.h>
#include <norix/random.h>
#include <asm/memory.h>
#include <libfdt.h>
#include "of_private.h"

void *initial_boot_params __ro_after_init;
u32 of_fdt_crc32;
int dt_root_addr_cells = 1;
int dt_root_size_cells = 1;
static int chosen_node_offset = -FDT_ERR_NOTFOUND;

// The command line built into the kernel, used when the boot loader gives
// none. This configuration has none.
static const char default_command_line[] = "";

static u32 blob_crc(const void *blob)
{
    return crc32_be(~0u, static_cast<const unsigned char *>(blob), fdt_totalsize(blob));
}

int of_fdt_is_compatible(const void *blob, unsigned long node, const char *compat)
{
    int cplen;
    const char *cp = static_cast<const char *>(fdt_getprop(blob, (int)node, "compatible", &cplen));
    int score = 0;

    if (!cp)
        return 0;
    while (cplen > 0) {
        score++;
        size_t l = strnlen(cp, cplen);
        // An entry the property does not terminate is not a string.
        if ((int)l == cplen)
            return 0;
        if (of_compat_equal(cp, compat))
            return score;
        cp += l + 1;
        cplen -= l + 1;
    }
    return 0;
}

bool of_fdt_device_is_available(const void *blob, unsigned long node)
{
    int len;
    const char *status = static_cast<const char *>(fdt_getprop(blob, (int)node, "status", &len));

    if (!status)
        return true;
    return (len == 3 && !memcmp(status, "ok", 3)) || (len == 5 && !memcmp(status, "okay", 5));
}

// The best (lowest non-zero) score of any string of a NULL-terminated list.
static int __init of_fdt_match(const void *blob, unsigned long node, const char *const *compat)
{
    int score = 0;

    for (; compat && *compat; compat++) {
        int tmp = of_fdt_is_compatible(blob, node, *compat);
        if (tmp && (score == 0 || tmp < score))
            score = tmp;
    }
    return score;
}

void __init of_fdt_limit_memory(int limit)
{
    void *blob = initial_boot_params;
    const __be32 *p;
    int nr_address_cells = 1, nr_size_cells = 1;
    int len;

    p = static_cast<const __be32 *>(fdt_getprop(blob, 0, "#address-cells", nullptr));
    if (p)
        nr_address_cells = (int)fdt32_to_cpu(*p);
    p = static_cast<const __be32 *>(fdt_getprop(blob, 0, "#size-cells", nullptr));
    if (p)
        nr_size_cells = (int)fdt32_to_cpu(*p);

    int memory = fdt_path_offset(blob, "/memory");
    if (memory <= 0)
        return;
    const void *val = fdt_getprop(blob, memory, "reg", &len);
    if (!val)
        return;
    long long cell_size = (long long)limit * (nr_address_cells + nr_size_cells) * 4;
    if (cell_size >= 0 && cell_size < len) {
        pr_debug("Limiting number of entries to %d\n", limit);
        fdt_setprop(blob, memory, "reg", val, (int)cell_size);
    }
}

int __init of_scan_flat_dt(int (*it)(unsigned long node, const char *uname, int depth, void *data), void *data)
{
    const void *blob = initial_boot_params;
    int depth = -1, rc = 0;

    if (!blob)
        return 0;
    for (int offset = fdt_next_node(blob, -1, &depth); offset >= 0 && depth >= 0 && !rc;
         offset = fdt_next_node(blob, offset, &depth))
        rc = it(offset, fdt_get_name(blob, offset, nullptr), depth, data);
    return rc;
}

int __init of_scan_flat_dt_subnodes(unsigned long parent,
                             int (*it)(unsigned long node, const char *uname, void *data), void *data)
{
    const void *blob = initial_boot_params;
    int node;

    fdt_for_each_subnode(node, blob, (int)parent) {
        int rc = it(node, fdt_get_name(blob, node, nullptr), data);
        if (rc)
            return rc;
    }
    return 0;
}

int __init of_get_flat_dt_subnode_by_name(unsigned long node, const char *uname)
{
    return fdt_subnode_offset(initial_boot_params, (int)node, uname);
}

unsigned long __init of_get_flat_dt_root(void)
{
    return 0;
}

const void *__init of_get_flat_dt_prop(unsigned long node, const char *name, int *size)
{
    return fdt_getprop(initial_boot_params, (int)node, name, size);
}

int __init of_flat_dt_is_compatible(unsigned long node, const char *compat)
{
    return of_fdt_is_compatible(initial_boot_params, node, compat);
}

u32 __init of_get_flat_dt_phandle(unsigned long node)
{
    return fdt_get_phandle(initial_boot_params, (int)node);
}

const char *__init of_flat_dt_get_machine_name(void)
{
    unsigned long dt_root = of_get_flat_dt_root();
    const char *name = static_cast<const char *>(of_get_flat_dt_prop(dt_root, "model", nullptr));

    if (!name)
        name = static_cast<const char *>(of_get_flat_dt_prop(dt_root, "compatible", nullptr));
    return name;
}

const void *__init of_flat_dt_match_machine(const void *default_match,
                                     const void *(*get_next_compat)(const char *const **compat))
{
    const void *data = nullptr;
    const void *best_data = default_match;
    const char *const *compat;
    unsigned long dt_root = of_get_flat_dt_root();
    unsigned int best_score = ~1u;

    while ((data = get_next_compat(&compat))) {
        unsigned int score = of_fdt_match(initial_boot_params, dt_root, compat);
        if (score > 0 && score < best_score) {
            best_data = data;
            best_score = score;
        }
    }
    if (!best_data) {
        int size;
        const char *prop = static_cast<const char *>(of_get_flat_dt_prop(dt_root, "compatible", &size));

        pr_err("\n unrecognized device tree list:\n[ ");
        while (prop && size > 0) {
            int l = (int)strnlen(prop, size);
            pr_cont("'%.*s' ", l, prop);
            size -= l + 1;
            prop += l + 1;
        }
        pr_cont("]\n\n");
        return nullptr;
    }
    pr_info("Machine model: %s\n", of_flat_dt_get_machine_name());
    return best_data;
}

u64 dt_mem_next_cell(int s, const __be32 **cellp)
{
    const __be32 *p = *cellp;

    *cellp = p + s;
    return of_read_number(p, s);
}

static void __init early_init_dt_check_for_initrd(unsigned long node)
{
    const void *blob = initial_boot_params;
    int len;

    pr_debug("Looking for initrd properties... ");
    const __be32 *prop = static_cast<const __be32 *>(fdt_getprop(blob, (int)node, "norix,initrd-start", &len));
    if (!prop)
        return;
    u64 start = of_read_number(prop, len / 4);
    prop = static_cast<const __be32 *>(fdt_getprop(blob, (int)node, "norix,initrd-end", &len));
    if (!prop)
        return;
    u64 end = of_read_number(prop, len / 4);
    if (start > end)
        return;
    // Physical addresses are 32 bits here: bounds beyond that would be
    // truncated into some other part of memory.
    if (end > U32_MAX)
        return;

    initrd_start = (unsigned long)__va((phys_addr_t)start);
    initrd_end = (unsigned long)__va((phys_addr_t)end);
    initrd_below_start_ok = 1;
    phys_initrd_start = (phys_addr_t)start;
    phys_initrd_size = (unsigned long)(end - start);
    pr_debug("initrd_start=0x%llx  initrd_end=0x%llx\n", start, end);
}

int __init early_init_dt_scan_root(void)
{
    const void *blob = initial_boot_params;
    int node = fdt_path_offset(blob, "/");

    if (node < 0)
        return -ENODEV;
    dt_root_size_cells = 1;
    dt_root_addr_cells = 1;

    const __be32 *prop = static_cast<const __be32 *>(fdt_getprop(blob, node, "#size-cells", nullptr));
    if (prop)
        dt_root_size_cells = (int)fdt32_to_cpu(*prop);
    pr_debug("dt_root_size_cells = %x\n", dt_root_size_cells);
    prop = static_cast<const __be32 *>(fdt_getprop(blob, node, "#address-cells", nullptr));
    if (prop)
        dt_root_addr_cells = (int)fdt32_to_cpu(*prop);
    pr_debug("dt_root_addr_cells = %x\n", dt_root_addr_cells);
    return 0;
}

// Copies at most size - 1 characters of a property that need not be
// terminated, and always terminates.
static void __init copy_prop_string(char *dst, const char *src, int size)
{
    size_t n = strnlen(src, size - 1);

    memcpy(dst, src, n);
    dst[n] = '\0';
}

int __init early_init_dt_scan_chosen(char *cmdline)
{
    void *blob = initial_boot_params;
    int l, node;

    node = fdt_path_offset(blob, "/chosen");
    if (node < 0)
        node = fdt_path_offset(blob, "/chosen@0");
    if (node >= 0) {
        chosen_node_offset = node;
        early_init_dt_check_for_initrd(node);

        const void *rng_seed = fdt_getprop(blob, node, "rng-seed", &l);
        if (rng_seed && l > 0) {
            add_bootloader_randomness(rng_seed, l);
            // The seed must not be readable again, from the live tree or
            // the exported blob; the checksum follows the edit.
            fdt_nop_property(blob, node, "rng-seed");
            of_fdt_crc32 = blob_crc(blob);
        }

        const char *p = static_cast<const char *>(fdt_getprop(blob, node, "bootargs", &l));
        if (p && l > 0)
            copy_prop_string(cmdline, p, min(l, COMMAND_LINE_SIZE));
    }
    if (!cmdline[0])
        copy_prop_string(cmdline, default_command_line, COMMAND_LINE_SIZE);
    pr_debug("Command line is: %s\n", cmdline);
    return 0;
}

#define MAX_MEMBLOCK_ADDR 0xffffffffULL
#define DT_PAGE_SIZE 4096ULL
#define DT_PAGE_OFF(x) ((x) & (DT_PAGE_SIZE - 1))

void __init early_init_dt_add_memory_arch(u64 base, u64 size)
{
    const u64 phys_offset = __pa(PAGE_OFFSET);

    if (size < DT_PAGE_SIZE - DT_PAGE_OFF(base)) {
        pr_warn("Ignoring memory block 0x%llx - 0x%llx\n", base, base + size);
        return;
    }
    if (DT_PAGE_OFF(base)) {
        size -= DT_PAGE_SIZE - DT_PAGE_OFF(base);
        base += DT_PAGE_SIZE - DT_PAGE_OFF(base);
    }
    size &= ~(DT_PAGE_SIZE - 1);

    if (base > MAX_MEMBLOCK_ADDR) {
        pr_warn("Ignoring memory block 0x%llx - 0x%llx\n", base, base + size);
        return;
    }
    if (base + size - 1 > MAX_MEMBLOCK_ADDR) {
        pr_warn("Ignoring memory range 0x%llx - 0x%llx\n", MAX_MEMBLOCK_ADDR + 1, base + size);
        size = MAX_MEMBLOCK_ADDR - base + 1;
    }
    if (base + size < phys_offset) {
        pr_warn("Ignoring memory block 0x%llx - 0x%llx\n", base, base + size);
        return;
    }
    if (base < phys_offset) {
        pr_warn("Ignoring memory range 0x%llx - 0x%llx\n", base, phys_offset);
        size -= phys_offset - base;
        base = phys_offset;
    }
    memblock_add((phys_addr_t)base, (phys_addr_t)size);
}

int __init early_init_dt_scan_memory(void)
{
    const void *blob = initial_boot_params;
    const int entry_cells = dt_root_addr_cells + dt_root_size_cells;
    int node, found_memory = 0;

    fdt_for_each_subnode(node, blob, 0) {
        int l;
        const char *type = static_cast<const char *>(fdt_getprop(blob, node, "device_type", &l));
        if (!type || l != sizeof("memory") || memcmp(type, "memory", sizeof("memory")))
            continue;
        if (!of_fdt_device_is_available(blob, node))
            continue;

        const __be32 *reg = static_cast<const __be32 *>(fdt_getprop(blob, node, "norix,usable-memory", &l));
        if (!reg)
            reg = static_cast<const __be32 *>(fdt_getprop(blob, node, "reg", &l));
        if (!reg)
            continue;
        const __be32 *endp = reg + (l / 4);
        bool hotpluggable = fdt_getprop(blob, node, "hotpluggable", nullptr) != nullptr;

        pr_debug("memory scan node %s, reg size %d,\n", fdt_get_name(blob, node, nullptr), l);
        // Root cell counts that add up to nothing (or less) describe no
        // entry; walking with them would never advance.
        if (entry_cells <= 0 || dt_root_addr_cells < 0 || dt_root_size_cells < 0)
            continue;
        while (endp - reg >= entry_cells) {
            u64 base = dt_mem_next_cell(dt_root_addr_cells, &reg);
            u64 size = dt_mem_next_cell(dt_root_size_cells, &reg);

            if (size == 0)
                continue;
            pr_debug(" - %llx, %llx\n", base, size);
            early_init_dt_add_memory_arch(base, size);
            found_memory = 1;
            if (!hotpluggable)
                continue;
            if (memblock_mark_hotplug((phys_addr_t)base, (phys_addr_t)size))
                pr_warn("failed to mark hotplug range 0x%llx - 0x%llx\n", base, base + size);
        }
    }
    return found_memory;
}

void __init early_init_dt_check_for_usable_mem_range(void)
{
    struct {
        u64 base, size;
    } rgn[2] = {};
    const void *blob = initial_boot_params;
    const int entry_cells = dt_root_addr_cells + dt_root_size_cells;
    int len, i, n = 0;

    if (chosen_node_offset < 0)
        return;
    pr_debug("Looking for usable-memory-range property... ");
    const __be32 *prop =
        static_cast<const __be32 *>(fdt_getprop(blob, chosen_node_offset, "norix,usable-memory-range", &len));
    if (!prop || entry_cells <= 0 || dt_root_addr_cells < 0 || dt_root_size_cells < 0 || len % entry_cells)
        return;

    const __be32 *endp = prop + len / 4;
    for (i = 0; i < 2 && endp - prop >= entry_cells; i++, n++) {
        rgn[i].base = dt_mem_next_cell(dt_root_addr_cells, &prop);
        rgn[i].size = dt_mem_next_cell(dt_root_size_cells, &prop);
        phys_addr_t b = (phys_addr_t)rgn[i].base, s = (phys_addr_t)rgn[i].size;
        pr_debug("cap_mem_regions[%d]: base=%pa, size=%pa\n", i, &b, &s);
    }
    // An empty property names no range; capping to it would drop all memory.
    if (!n)
        return;
    memblock_cap_memory_range((phys_addr_t)rgn[0].base, (phys_addr_t)rgn[0].size);
    for (i = 1; i < n && rgn[i].size; i++)
        memblock_add((phys_addr_t)rgn[i].base, (phys_addr_t)rgn[i].size);
}

int __init early_init_dt_scan_chosen_stdout(void)
{
    const void *fdt = initial_boot_params;
    const char *options = nullptr;
    int offset, l;

    if (!fdt)
        return -ENOENT;
    offset = fdt_path_offset(fdt, "/chosen");
    if (offset < 0)
        offset = fdt_path_offset(fdt, "/chosen@0");
    if (offset < 0)
        return -ENOENT;

    const char *p = static_cast<const char *>(fdt_getprop(fdt, offset, "stdout-path", &l));
    if (!p)
        p = static_cast<const char *>(fdt_getprop(fdt, offset, "norix,stdout-path", &l));
    // The option text is used as a string: an unterminated value is unusable.
    if (!p || l <= 0 || p[l - 1] != '\0' || !p[0])
        return -ENOENT;

    const char *q = strchr(p, ':');
    if (q)
        options = q + 1;
    l = q ? (int)(q - p) : (int)strlen(p);

    offset = fdt_path_offset_namelen(fdt, p, l);
    if (offset < 0) {
        pr_warn("earlycon: stdout-path %.*s not found\n", l, p);
        return 0;
    }

    for (const struct earlycon_id *match = earlycon_table_begin(); match < earlycon_table_end(); match++) {
        if (!match->compatible[0])
            continue;
        if (fdt_node_check_compatible(fdt, offset, match->compatible))
            continue;
        int ret = of_setup_earlycon(match, offset, options);
        if (!ret || ret == -EALREADY)
            return 0;
    }
    return -ENODEV;
}

bool __init early_init_dt_verify(void *params)
{
    if (!params)
        return false;
    if (fdt_check_header(params))
        return false;
    initial_boot_params = params;
    of_fdt_crc32 = blob_crc(params);
    return true;
}

void __init early_init_dt_scan_nodes(void)
{
    early_init_dt_scan_root();
    early_init_dt_scan_chosen(boot_command_line);
    early_init_dt_scan_memory();
    early_init_dt_check_for_usable_mem_range();
}

bool __init early_init_dt_scan(void *params)
{
    bool status = early_init_dt_verify(params);

    if (!status)
        return false;
    early_init_dt_scan_nodes();
    return true;
}

// Reserves one range from a reserved-memory child. A no-map range that is
// memory already handed out cannot be taken away from its user.
static int __init early_init_dt_reserve_memory(phys_addr_t base, phys_addr_t size, bool nomap)
{
    if (nomap) {
        if (memblock_overlaps_region(&memblock.memory, base, size) && memblock_is_region_reserved(base, size))
            return -EBUSY;
        return memblock_mark_nomap(base, size);
    }
    return memblock_reserve(base, size);
}

static int __init __reserved_mem_reserve_reg(unsigned long node, const char *uname)
{
    const void *blob = initial_boot_params;
    const int t_len = (dt_root_addr_cells + dt_root_size_cells) * (int)sizeof(__be32);
    bool first = true;
    int len;

    const __be32 *prop = static_cast<const __be32 *>(fdt_getprop(blob, (int)node, "reg", &len));
    if (!prop)
        return -ENOENT;
    if (len && (t_len <= 0 || len % t_len != 0)) {
        pr_err("Reserved memory: invalid reg property in '%s', skipping node.\n", uname);
        return -EINVAL;
    }
    bool nomap = fdt_getprop(blob, (int)node, "no-map", nullptr) != nullptr;

    for (; t_len > 0 && len >= t_len; len -= t_len) {
        phys_addr_t base = (phys_addr_t)dt_mem_next_cell(dt_root_addr_cells, &prop);
        phys_addr_t size = (phys_addr_t)dt_mem_next_cell(dt_root_size_cells, &prop);

        if (size && early_init_dt_reserve_memory(base, size, nomap) == 0)
            pr_debug("Reserved memory: reserved region for node '%s': base %pa, size %lu MiB\n", uname, &base,
                     (unsigned long)(size >> 20));
        else
            pr_err("Reserved memory: failed to reserve memory for node '%s': base %pa, size %lu MiB\n", uname,
                   &base, (unsigned long)(size >> 20));
        if (first) {
            fdt_reserved_mem_save_node(node, uname, base, size);
            first = false;
        }
    }
    return 0;
}

static int __init fdt_scan_reserved_mem(void)
{
    const void *fdt = initial_boot_params;
    int node, child;

    node = fdt_path_offset(fdt, "/reserved-memory");
    if (node < 0)
        return -ENODEV;

    const __be32 *prop = static_cast<const __be32 *>(fdt_getprop(fdt, node, "#size-cells", nullptr));
    bool ok = prop && (int)fdt32_to_cpu(*prop) == dt_root_size_cells;
    prop = static_cast<const __be32 *>(fdt_getprop(fdt, node, "#address-cells", nullptr));
    ok = ok && prop && (int)fdt32_to_cpu(*prop) == dt_root_addr_cells;
    ok = ok && fdt_getprop(fdt, node, "ranges", nullptr);
    if (!ok) {
        pr_err("Reserved memory: unsupported node format, ignoring\n");
        return -EINVAL;
    }

    fdt_for_each_subnode(child, fdt, node) {
        if (!of_fdt_device_is_available(fdt, child))
            continue;
        const char *uname = fdt_get_name(fdt, child, nullptr);
        int err = __reserved_mem_reserve_reg(child, uname);
        if (err == -ENOENT && fdt_getprop(fdt, child, "size", nullptr))
            fdt_reserved_mem_save_node(child, uname, 0, 0);
    }
    return 0;
}

void __init early_init_fdt_scan_reserved_mem(void)
{
    const void *fdt = initial_boot_params;

    if (!fdt)
        return;
    fdt_scan_reserved_mem();

    // The blob's own reservation map, up to its terminating empty entry.
    for (int n = 0;; n++) {
        uint64_t base, size;
        if (fdt_get_mem_rsv(fdt, n, &base, &size) < 0 || !size)
            break;
        memblock_reserve((phys_addr_t)base, (phys_addr_t)size);
    }
    fdt_init_reserved_mem();
}

void __init early_init_fdt_reserve_self(void)
{
    if (!initial_boot_params)
        return;
    memblock_reserve(__pa(initial_boot_params), fdt_totalsize(initial_boot_params));
}
