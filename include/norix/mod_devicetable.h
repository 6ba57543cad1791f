#pragma once
// Match-table rows by which drivers name the devices they serve.
#include <norix/types.h>
#include <norix/of.h>

#define PLATFORM_NAME_SIZE 20
struct platform_device_id {
    char name[PLATFORM_NAME_SIZE];
    unsigned long driver_data;
};

// An AMBA part: the peripheral ID masked with `mask` must equal `id`.
struct amba_id {
    unsigned int id;
    unsigned int mask;
    void *data;
};

// Extra test for CoreSight parts: DEVARCH and DEVTYPE.
struct amba_cs_uci_id {
    unsigned int devarch;
    unsigned int devarch_mask;
    unsigned int devtype;
    void *data;
};
