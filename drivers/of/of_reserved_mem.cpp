// Reserved-memory regions: the table of regions the device tree sets aside,
// the boot-time allocation of the regions that only give a size, and the
// hand-over of each region to the handler for its binding.
#define pr_fmt(fmt) "OF: reserved mem: " fmt

#include <norix/kernel.h>
#include <norix/string.h>
#include <norix/errno.h>
#include <norix/of_fdt.h>
#include <norix/of_reserved_mem.h>
#include <norix/of.h>
#include <norix/memblock.h>
#include <norix/sort.h>
#include <libfdt.h>

struct reserved_mem reserved_mem[MAX_RESERVED_REGIONS];
int reserved_mem_count;

// Unaligned requests get at least a cache line.
#define RMEM_DEFAULT_ALIGN 64
// A reusable pool may be handed to the contiguous allocator, which works
// in blocks of this size.
#define RMEM_CMA_ALIGN 0x1000000

// Handlers are collected into their own section; without any the bounds
// are both null and the table is empty.
extern "C" const struct of_device_id __start___reservedmem_of_table[] __attribute__((weak));
extern "C" const struct of_device_id __stop___reservedmem_of_table[] __attribute__((weak));

int __init early_init_dt_alloc_reserved_memory_arch(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                             phys_addr_t end, bool nomap, phys_addr_t *res_base)
{
    int err = 0;

    end = end ? end : MEMBLOCK_ALLOC_ANYWHERE;
    align = align ? align : RMEM_DEFAULT_ALIGN;
    phys_addr_t base = memblock_phys_alloc_range(size, align, start, end);
    if (!base)
        return -ENOMEM;
    *res_base = base;
    if (nomap) {
        err = memblock_mark_nomap(base, size);
        if (err)
            memblock_phys_free(base, size);
    }
    return err;
}

void __init fdt_reserved_mem_save_node(unsigned long node, const char *uname, phys_addr_t base, phys_addr_t size)
{
    if (reserved_mem_count == MAX_RESERVED_REGIONS) {
        pr_err("not enough space for all defined regions.\n");
        return;
    }
    struct reserved_mem *rmem = &reserved_mem[reserved_mem_count++];
    *rmem = {};
    rmem->fdt_node = node;
    rmem->name = uname;
    rmem->base = base;
    rmem->size = size;
}

// Allocates next to an existing region when the range touches one, so that
// reserved memory stays in few blocks.
static int __init __reserved_mem_alloc_in_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                         phys_addr_t end, bool nomap, phys_addr_t *res_base)
{
    bool prev_bottom_up = memblock_bottom_up();
    bool bottom_up = false, top_down = false;

    for (int i = 0; i < reserved_mem_count; i++) {
        struct reserved_mem *rmem = &reserved_mem[i];
        if (rmem->size == 0)
            continue;
        if (start >= rmem->base && start <= rmem->base + rmem->size)
            bottom_up = true;
        if (end >= rmem->base && end <= rmem->base + rmem->size)
            top_down = true;
    }
    if (bottom_up != top_down)
        memblock_set_bottom_up(bottom_up);
    int ret = early_init_dt_alloc_reserved_memory_arch(size, align, start, end, nomap, res_base);
    if (bottom_up != top_down)
        memblock_set_bottom_up(prev_bottom_up);
    return ret;
}

static int __init __reserved_mem_alloc_size(unsigned long node, const char *uname, phys_addr_t *res_base,
                                     phys_addr_t *res_size)
{
    const int t_len = (dt_root_addr_cells + dt_root_size_cells) * (int)sizeof(__be32);
    phys_addr_t base = 0, align = 0, size;
    int len, ret = -ENOMEM;

    const __be32 *prop = static_cast<const __be32 *>(of_get_flat_dt_prop(node, "size", &len));
    if (!prop)
        return -EINVAL;
    if (len != dt_root_size_cells * (int)sizeof(__be32)) {
        pr_err("invalid size property in '%s' node.\n", uname);
        return -EINVAL;
    }
    size = (phys_addr_t)dt_mem_next_cell(dt_root_size_cells, &prop);

    prop = static_cast<const __be32 *>(of_get_flat_dt_prop(node, "alignment", &len));
    if (prop) {
        if (len != dt_root_addr_cells * (int)sizeof(__be32)) {
            pr_err("invalid alignment property in '%s' node.\n", uname);
            return -EINVAL;
        }
        align = (phys_addr_t)dt_mem_next_cell(dt_root_addr_cells, &prop);
    }

    bool nomap = of_get_flat_dt_prop(node, "no-map", nullptr) != nullptr;
    if (of_flat_dt_is_compatible(node, "shared-dma-pool") && of_get_flat_dt_prop(node, "reusable", nullptr) &&
        !nomap)
        align = align > RMEM_CMA_ALIGN ? align : RMEM_CMA_ALIGN;

    prop = static_cast<const __be32 *>(of_get_flat_dt_prop(node, "alloc-ranges", &len));
    if (prop) {
        if (t_len <= 0 || len % t_len != 0) {
            pr_err("invalid alloc-ranges property in '%s', skipping node.\n", uname);
            return -EINVAL;
        }
        for (; len > 0; len -= t_len) {
            phys_addr_t start = (phys_addr_t)dt_mem_next_cell(dt_root_addr_cells, &prop);
            phys_addr_t end = start + (phys_addr_t)dt_mem_next_cell(dt_root_size_cells, &prop);

            ret = __reserved_mem_alloc_in_range(size, align, start, end, nomap, &base);
            if (ret == 0)
                break;
        }
    } else {
        ret = early_init_dt_alloc_reserved_memory_arch(size, align, 0, 0, nomap, &base);
    }
    if (ret) {
        pr_err("failed to allocate memory for node '%s': size %lu MiB\n", uname, (unsigned long)(size >> 20));
        return -ENOMEM;
    }
    pr_debug("allocated memory for '%s' node: base %pa, size %lu MiB\n", uname, &base, (unsigned long)(size >> 20));
    *res_base = base;
    *res_size = size;
    return 0;
}

static int __init __reserved_mem_init_node(struct reserved_mem *rmem)
{
    int ret = -ENOENT;

    for (const struct of_device_id *i = __start___reservedmem_of_table; i && i < __stop___reservedmem_of_table;
         i++) {
        auto initfn = reinterpret_cast<reservedmem_of_init_fn>(const_cast<void *>(i->data));
        if (!of_flat_dt_is_compatible(rmem->fdt_node, i->compatible))
            continue;
        ret = initfn(rmem);
        if (ret == 0) {
            pr_info("initialized node %s, compatible id %s\n", rmem->name, i->compatible);
            break;
        }
    }
    return ret;
}

// Dynamic regions (base and size 0) sort before fixed ones at address 0;
// the node offset makes the order total.
static int __init __rmem_cmp(const void *a, const void *b)
{
    const struct reserved_mem *ra = static_cast<const struct reserved_mem *>(a);
    const struct reserved_mem *rb = static_cast<const struct reserved_mem *>(b);

    if (ra->base != rb->base)
        return ra->base < rb->base ? -1 : 1;
    if (ra->size != rb->size)
        return ra->size < rb->size ? -1 : 1;
    if (ra->fdt_node != rb->fdt_node)
        return ra->fdt_node < rb->fdt_node ? -1 : 1;
    return 0;
}

static void __init __rmem_check_for_overlap(void)
{
    if (reserved_mem_count < 2)
        return;
    sort(reserved_mem, reserved_mem_count, sizeof(reserved_mem[0]), __rmem_cmp, nullptr);
    for (int i = 0; i < reserved_mem_count - 1; i++) {
        struct reserved_mem *this_rmem = &reserved_mem[i];
        struct reserved_mem *next = &reserved_mem[i + 1];
        phys_addr_t this_end = this_rmem->base + this_rmem->size;

        if (this_end > next->base) {
            phys_addr_t next_end = next->base + next->size;
            pr_err("OVERLAP DETECTED!\n%s (%pa--%pa) overlaps with %s (%pa--%pa)\n", this_rmem->name,
                   &this_rmem->base, &this_end, next->name, &next->base, &next_end);
        }
    }
}

void __init fdt_init_reserved_mem(void)
{
    __rmem_check_for_overlap();

    for (int i = 0; i < reserved_mem_count; i++) {
        struct reserved_mem *rmem = &reserved_mem[i];
        unsigned long node = rmem->fdt_node;
        int len, err = 0;

        bool nomap = of_get_flat_dt_prop(node, "no-map", nullptr) != nullptr;
        const __be32 *prop = static_cast<const __be32 *>(of_get_flat_dt_prop(node, "phandle", &len));
        if (!prop)
            prop = static_cast<const __be32 *>(of_get_flat_dt_prop(node, "norix,phandle", &len));
        if (prop)
            rmem->phandle = (unsigned long)of_read_number(prop, len / 4);

        if (rmem->size == 0)
            err = __reserved_mem_alloc_size(node, rmem->name, &rmem->base, &rmem->size);
        if (err)
            continue;

        err = __reserved_mem_init_node(rmem);
        if (err != 0 && err != -ENOENT) {
            pr_info("node %s compatible matching fail\n", rmem->name);
            if (nomap)
                memblock_clear_nomap(rmem->base, rmem->size);
            else
                memblock_phys_free(rmem->base, rmem->size);
        } else {
            phys_addr_t end = rmem->base + rmem->size - 1;
            bool reusable = of_get_flat_dt_prop(node, "reusable", nullptr) != nullptr;

            pr_info("%pa..%pa (%lu KiB) %s %s %s\n", &rmem->base, &end, (unsigned long)(rmem->size / 1024),
                    nomap ? "nomap" : "map", reusable ? "reusable" : "non-reusable",
                    rmem->name ? rmem->name : "unknown");
        }
    }
}

struct reserved_mem *of_reserved_mem_lookup(struct device_node *np)
{
    if (!np->full_name)
        return nullptr;
    const char *name = strrchr(np->full_name, '/');
    name = name ? name + 1 : np->full_name;
    for (int i = 0; i < reserved_mem_count; i++) {
        if (reserved_mem[i].name && !strcmp(reserved_mem[i].name, name))
            return &reserved_mem[i];
    }
    return nullptr;
}
