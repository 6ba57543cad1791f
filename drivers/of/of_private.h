#pragma once
#include <norix/initrd.h>
// Shared between the device-tree sources only.
#include <norix/types.h>

#define OF_BAD_ADDR ((u64)-1)
#define OF_MAX_ADDR_CELLS 4
#define OF_CHECK_ADDR_COUNT(na) ((na) > 0 && (na) <= OF_MAX_ADDR_CELLS)
#define OF_CHECK_COUNTS(na, ns) (OF_CHECK_ADDR_COUNT(na) && (ns) > 0)

u64 fdt_translate_address(const void *blob, int node_offset);

// The boot loader's RAM disk in physical terms, kept by the RAM-disk code
// next to its virtual bounds (norix/initrd.h).
