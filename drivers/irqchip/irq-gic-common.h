#pragma once
// Register routines shared by the GIC drivers, and the quirk tables.
#include <norix/types.h>

struct device_node;

struct gic_quirk {
    const char *desc;
    const char *compatible;
    const char *property;
    bool (*init)(void *data);
    u32 iidr;
    u32 mask;
};

int gic_configure_irq(unsigned int irq, unsigned int type, void *base, void (*sync_access)(void));
void gic_dist_config(void *base, int gic_irqs, void (*sync_access)(void));
void gic_cpu_config(void *base, int nr, void (*sync_access)(void));
void gic_enable_of_quirks(const struct device_node *np, const struct gic_quirk *quirks, void *data);
void gic_enable_quirks(u32 iidr, const struct gic_quirk *quirks, void *data);
