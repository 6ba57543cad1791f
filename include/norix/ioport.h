#pragma once
// Address ranges of device resources.
#include <norix/types.h>

struct resource {
    resource_size_t start;
    resource_size_t end;
    const char *name;
    unsigned long flags;
};

#define IORESOURCE_MEM 0x00000200

static inline resource_size_t resource_size(const struct resource *res) { return res->end - res->start + 1; }
