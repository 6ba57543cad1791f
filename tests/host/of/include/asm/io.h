#pragma once
// Test stand-in for MMIO accessors: every access goes to the test's device.
#include <norix/types.h>

u32 test_mmio_read(const volatile void *addr, int size);
void test_mmio_write(volatile void *addr, u32 val, int size);
static inline u32 readl(const volatile void *addr) { return test_mmio_read(addr, 4); }
static inline u16 readw(const volatile void *addr) { return (u16)test_mmio_read(addr, 2); }
static inline void writel(u32 v, volatile void *addr) { test_mmio_write(addr, v, 4); }
static inline void writew(u16 v, volatile void *addr) { test_mmio_write(addr, v, 2); }
void *ioremap(phys_addr_t phys_addr, size_t size);
