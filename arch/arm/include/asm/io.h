#pragma once
// Device register access. Each access is a single load or store of the
// given width (never split or merged by the compiler). The ordered forms
// keep device accesses in program order with normal memory: a write waits
// for earlier normal-memory writes (e.g. a DMA descriptor), a read
// completes before later normal-memory reads.
#include <norix/types.h>
#include <asm/barrier.h>

static inline void __raw_writeb(u8 val, volatile void *addr)
{
    __asm__ __volatile__("strb %1, %0" : "+Qo"(*(volatile u8 *)addr) : "r"(val));
}
static inline void __raw_writew(u16 val, volatile void *addr)
{
    __asm__ __volatile__("strh %1, %0" : "+Q"(*(volatile u16 *)addr) : "r"(val));
}
static inline void __raw_writel(u32 val, volatile void *addr)
{
    __asm__ __volatile__("str %1, %0" : "+Qo"(*(volatile u32 *)addr) : "r"(val));
}
static inline u8 __raw_readb(const volatile void *addr)
{
    u8 val;
    __asm__ __volatile__("ldrb %0, %1" : "=r"(val) : "Qo"(*(const volatile u8 *)addr));
    return val;
}
static inline u16 __raw_readw(const volatile void *addr)
{
    u16 val;
    __asm__ __volatile__("ldrh %0, %1" : "=r"(val) : "Q"(*(const volatile u16 *)addr));
    return val;
}
static inline u32 __raw_readl(const volatile void *addr)
{
    u32 val;
    __asm__ __volatile__("ldr %0, %1" : "=r"(val) : "Qo"(*(const volatile u32 *)addr));
    return val;
}

#define readb_relaxed(c) __raw_readb(c)
#define readw_relaxed(c) __raw_readw(c)
#define readl_relaxed(c) __raw_readl(c)
#define writeb_relaxed(v, c) __raw_writeb(v, c)
#define writew_relaxed(v, c) __raw_writew(v, c)
#define writel_relaxed(v, c) __raw_writel(v, c)

static inline u8 readb(const volatile void *c) { u8 v = readb_relaxed(c); rmb(); return v; }
static inline u16 readw(const volatile void *c) { u16 v = readw_relaxed(c); rmb(); return v; }
static inline u32 readl(const volatile void *c) { u32 v = readl_relaxed(c); rmb(); return v; }
static inline void writeb(u8 v, volatile void *c) { wmb(); writeb_relaxed(v, c); }
static inline void writew(u16 v, volatile void *c) { wmb(); writew_relaxed(v, c); }
static inline void writel(u32 v, volatile void *c) { wmb(); writel_relaxed(v, c); }

// The memory device's range checks: low memory only, below 4 GiB.
int valid_phys_addr_range(phys_addr_t addr, size_t size);
int valid_mmap_phys_addr_range(unsigned long pfn, size_t size);
bool arch_memremap_can_ram_remap(phys_addr_t offset, size_t size, unsigned long flags);
void *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void *addr);
void __arm_iomem_set_ro(void *ptr, size_t size);

// Mapping physical ranges (device registers, memory) into the kernel's
// address space with a chosen memory type (MT_*); null on failure.
struct mem_type;
void *__arm_ioremap_caller(phys_addr_t phys_addr, size_t size, unsigned int mtype, const void *caller);
void *__arm_ioremap_pfn_caller(unsigned long pfn, unsigned long offset, size_t size, unsigned int mtype,
                                       const void *caller);
void *__arm_ioremap_pfn(unsigned long pfn, unsigned long offset, size_t size, unsigned int mtype);
void *__arm_ioremap_exec(phys_addr_t phys_addr, size_t size, bool cached);
extern void *(*arch_ioremap_caller)(phys_addr_t, size_t, unsigned int, const void *);
void *ioremap(phys_addr_t res_cookie, size_t size);
void *ioremap_cache(phys_addr_t res_cookie, size_t size);
void *ioremap_wc(phys_addr_t res_cookie, size_t size);
void *arch_memremap_wb(phys_addr_t phys_addr, size_t size);
int ioremap_page(unsigned long virt, unsigned long phys, const struct mem_type *mtype);
void iounmap(volatile void *io_addr);

// Repeated access to one register: count elements into or out of a buffer
// of any alignment (arch/arm/lib/io-string.cpp).
void __raw_readsb(const volatile void *addr, void *data, int count);
void __raw_readsw(const volatile void *addr, void *data, int count);
void __raw_readsl(const volatile void *addr, void *data, int count);
void __raw_writesb(volatile void *addr, const void *data, int count);
void __raw_writesw(volatile void *addr, const void *data, int count);
void __raw_writesl(volatile void *addr, const void *data, int count);
