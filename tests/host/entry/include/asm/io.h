#pragma once
// A fake device register for the I/O string test: reads return a counting
// sequence and every access is logged with its width.
#include <norix/types.h>
#include <vector>

struct io_access {
    const volatile void *addr;
    int width;
    u32 value;
};
inline std::vector<io_access> io_log;
inline u32 io_next;

static inline u32 io_read(const volatile void *addr, int width)
{
    u32 v = io_next++ & ((width == 4) ? 0xffffffffu : (1u << (8 * width)) - 1);
    io_log.push_back({ addr, width, v });
    return v;
}
static inline void io_write(u32 v, volatile void *addr, int width) { io_log.push_back({ addr, width, v }); }

static inline u8 __raw_readb(const volatile void *addr) { return (u8)io_read(addr, 1); }
static inline u16 __raw_readw(const volatile void *addr) { return (u16)io_read(addr, 2); }
static inline u32 __raw_readl(const volatile void *addr) { return io_read(addr, 4); }
static inline void __raw_writeb(u8 v, volatile void *addr) { io_write(v, addr, 1); }
static inline void __raw_writew(u16 v, volatile void *addr) { io_write(v, addr, 2); }
static inline void __raw_writel(u32 v, volatile void *addr) { io_write(v, addr, 4); }

void __raw_readsb(const volatile void *addr, void *data, int count);
void __raw_readsw(const volatile void *addr, void *data, int count);
void __raw_readsl(const volatile void *addr, void *data, int count);
void __raw_writesb(volatile void *addr, const void *data, int count);
void __raw_writesw(volatile void *addr, const void *data, int count);
void __raw_writesl(volatile void *addr, const void *data, int count);
