#pragma once
// The flattened device tree as the boot loader passed it: the early scan of
// the root, chosen and memory nodes, and small readers of the raw blob that
// work before the live tree exists. A flat node is named by its offset in
// the blob (the root is 0).
#include <norix/types.h>

// Size of the boot command line buffer, terminator included.
#ifndef COMMAND_LINE_SIZE
#define COMMAND_LINE_SIZE 1024
#endif

struct earlycon_id;

extern void *initial_boot_params;
extern u32 of_fdt_crc32;
extern int dt_root_addr_cells;
extern int dt_root_size_cells;

// Reading the raw blob.
int of_fdt_is_compatible(const void *blob, unsigned long node, const char *compat);
bool of_fdt_device_is_available(const void *blob, unsigned long node);
void of_fdt_limit_memory(int limit);

int of_scan_flat_dt(int (*it)(unsigned long node, const char *uname, int depth, void *data), void *data);
int of_scan_flat_dt_subnodes(unsigned long parent,
                             int (*it)(unsigned long node, const char *uname, void *data), void *data);
int of_get_flat_dt_subnode_by_name(unsigned long node, const char *uname);
const void *of_get_flat_dt_prop(unsigned long node, const char *name, int *size);
int of_flat_dt_is_compatible(unsigned long node, const char *compat);
unsigned long of_get_flat_dt_root(void);
u32 of_get_flat_dt_phandle(unsigned long node);
const char *of_flat_dt_get_machine_name(void);
const void *of_flat_dt_match_machine(const void *default_match,
                                     const void *(*get_next_compat)(const char *const **compat));
u64 of_flat_dt_translate_address(unsigned long node);

// A big-endian number of `s` cells at *cellp; the cursor moves past it.
u64 dt_mem_next_cell(int s, const __be32 **cellp);

struct device_node;

// Unflattens `blob` into a new detached tree in one kmalloc'd block (the
// return value, freed by the caller with kfree); *mynodes receives its
// root. With `dad`, the blob's root becomes dad's first child.
void *of_fdt_unflatten_tree(const unsigned long *blob, struct device_node *dad, struct device_node **mynodes);

// Start-up, in the order the architecture calls them.
bool early_init_dt_verify(void *params);
void early_init_dt_scan_nodes(void);
bool early_init_dt_scan(void *params);
int early_init_dt_scan_root(void);
int early_init_dt_scan_chosen(char *cmdline);
int early_init_dt_scan_memory(void);
void early_init_dt_check_for_usable_mem_range(void);
void early_init_dt_add_memory_arch(u64 base, u64 size);
int early_init_dt_scan_chosen_stdout(void);

// Reading a multi-cell big-endian number; only the low 64 bits are kept.
static inline u64 of_read_number(const __be32 *cell, int size)
{
    u64 r = 0;
    for (; size--; cell++)
        r = (r << 32) | __builtin_bswap32(*cell);
    return r;
}
