#pragma once
// Physical memory the device tree sets aside: the blob's reservation map
// and the children of /reserved-memory, fixed or allocated at boot.
#include <norix/types.h>
#include <norix/compiler.h>
#include <norix/of.h>

struct device;
struct reserved_mem;

struct reserved_mem_ops {
    int (*device_init)(struct reserved_mem *rmem, struct device *dev);
    void (*device_release)(struct reserved_mem *rmem, struct device *dev);
};

struct reserved_mem {
    const char *name;
    unsigned long fdt_node;
    unsigned long phandle;
    const struct reserved_mem_ops *ops;
    phys_addr_t base;
    phys_addr_t size;
    void *priv;
};

#define MAX_RESERVED_REGIONS 64

typedef int (*reservedmem_of_init_fn)(struct reserved_mem *rmem);

// Region handlers are collected by the linker, in link order; the first
// whose compatible string the region's node has and that accepts it owns
// the region.
#ifdef __NORIX_HOST__
#define __reservedmem_entry_attrs __attribute__((no_sanitize("address")))
#else
#define __reservedmem_entry_attrs
#endif
#define RESERVEDMEM_OF_DECLARE(name, compat, init)                                                        \
    static const struct of_device_id __of_table_##name __used __reservedmem_entry_attrs                   \
        __section("__reservedmem_of_table") __aligned(__alignof__(struct of_device_id)) = {.compatible = compat, \
                                                                                          .data = (const void *)(init)}

struct device_node;

void early_init_fdt_scan_reserved_mem(void);
// The region of a reserved-memory child node, or NULL.
struct reserved_mem *of_reserved_mem_lookup(struct device_node *np);
void early_init_fdt_reserve_self(void);
int early_init_dt_alloc_reserved_memory_arch(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                             phys_addr_t end, bool nomap, phys_addr_t *res_base);

// The region table, in address order once boot has sorted it.
extern struct reserved_mem reserved_mem[MAX_RESERVED_REGIONS];
extern int reserved_mem_count;

// For the flattened-tree scan.
void fdt_reserved_mem_save_node(unsigned long node, const char *uname, phys_addr_t base, phys_addr_t size);
void fdt_init_reserved_mem(void);
