#pragma once
// Shared between the device-tree sources only.
#include <norix/initrd.h>
#include <norix/types.h>

#define OF_BAD_ADDR ((u64)-1)
#define OF_MAX_ADDR_CELLS 4
#define OF_CHECK_ADDR_COUNT(na) ((na) > 0 && (na) <= OF_MAX_ADDR_CELLS)
#define OF_CHECK_COUNTS(na, ns) (OF_CHECK_ADDR_COUNT(na) && (ns) > 0)

u64 fdt_translate_address(const void *blob, int node_offset);

// The boot loader's RAM disk in physical terms, kept by the RAM-disk code
// next to its virtual bounds (norix/initrd.h).

// "compatible" entries compare as whole strings, ignoring ASCII case.
static inline bool of_compat_equal(const char *a, const char *b)
{
    for (;; a++, b++) {
        char ca = *a, cb = *b;
        if (ca >= 'A' && ca <= 'Z')
            ca += 'a' - 'A';
        if (cb >= 'A' && cb <= 'Z')
            cb += 'a' - 'A';
        if (ca != cb)
            return false;
        if (!ca)
            return true;
    }
}
