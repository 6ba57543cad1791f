#pragma once
// Host build of the GIC test: register accesses go to the model of the
// distributor and CPU interface (gic_model.cpp).
#include <norix/types.h>

u32 gic_model_read(const volatile void *addr);
void gic_model_write(u32 val, volatile void *addr, int width);

static inline u32 readl_relaxed(const volatile void *c) { return gic_model_read(c); }
static inline u32 readl(const volatile void *c) { return gic_model_read(c); }
static inline void writel_relaxed(u32 v, volatile void *c) { gic_model_write(v, c, 4); }
static inline void writel(u32 v, volatile void *c) { gic_model_write(v, c, 4); }
static inline void writeb_relaxed(u8 v, volatile void *c) { gic_model_write(v, c, 1); }

void *ioremap(phys_addr_t addr, size_t size);
void iounmap(volatile void *addr);
