// Repeated access to one device register, filling or draining a memory
// buffer (FIFO-based drivers). The register is accessed once per element,
// in order; the buffer is accessed a word at a time where its alignment
// allows and byte by byte at the edges.
#include <asm/io.h>
#include <norix/string.h>

static inline void put_word(void *p, u32 v) { __builtin_memcpy(p, &v, 4); }
static inline u32 get_word(const void *p)
{
    u32 v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

void __raw_readsb(const volatile void *addr, void *data, int count)
{
    auto *buf = static_cast<u8 *>(data);
    // Align the buffer with single bytes, then pack four reads per word.
    while (count > 0 && ((unsigned long)buf & 3)) {
        *buf++ = __raw_readb(addr);
        count--;
    }
    for (; count >= 4; count -= 4, buf += 4) {
        u32 w = __raw_readb(addr);
        w |= (u32)__raw_readb(addr) << 8;
        w |= (u32)__raw_readb(addr) << 16;
        w |= (u32)__raw_readb(addr) << 24;
        *reinterpret_cast<u32 *>(buf) = w;
    }
    while (count-- > 0)
        *buf++ = __raw_readb(addr);
}

void __raw_writesb(volatile void *addr, const void *data, int count)
{
    auto *buf = static_cast<const u8 *>(data);
    while (count > 0 && ((unsigned long)buf & 3)) {
        __raw_writeb(*buf++, addr);
        count--;
    }
    for (; count >= 4; count -= 4, buf += 4) {
        u32 w = *reinterpret_cast<const u32 *>(buf);
        for (int i = 0; i < 4; i++, w >>= 8)
            __raw_writeb((u8)w, addr);
    }
    while (count-- > 0)
        __raw_writeb(*buf++, addr);
}

void __raw_readsw(const volatile void *addr, void *data, int count)
{
    auto *buf = static_cast<u8 *>(data);
    if (count <= 0)
        return;
    if (((unsigned long)buf & 3) == 2) {
        *reinterpret_cast<u16 *>(buf) = __raw_readw(addr);
        buf += 2;
        count--;
    }
    if (!((unsigned long)buf & 1)) {
        // Halfword aligned, now word aligned: two reads per word.
        for (; count >= 2; count -= 2, buf += 4) {
            u32 w = __raw_readw(addr);
            w |= (u32)__raw_readw(addr) << 16;
            *reinterpret_cast<u32 *>(buf) = w;
        }
        if (count)
            *reinterpret_cast<u16 *>(buf) = __raw_readw(addr);
        return;
    }
    // An odd buffer: each halfword goes out as two bytes.
    for (; count > 0; count--, buf += 2) {
        u16 h = __raw_readw(addr);
        buf[0] = (u8)h;
        buf[1] = (u8)(h >> 8);
    }
}

void __raw_writesw(volatile void *addr, const void *data, int count)
{
    auto *buf = static_cast<const u8 *>(data);
    if (count <= 0)
        return;
    if (((unsigned long)buf & 3) == 2) {
        __raw_writew(*reinterpret_cast<const u16 *>(buf), addr);
        buf += 2;
        count--;
    }
    if (!((unsigned long)buf & 1)) {
        for (; count >= 2; count -= 2, buf += 4) {
            u32 w = *reinterpret_cast<const u32 *>(buf);
            __raw_writew((u16)w, addr);
            __raw_writew((u16)(w >> 16), addr);
        }
        if (count)
            __raw_writew(*reinterpret_cast<const u16 *>(buf), addr);
        return;
    }
    for (; count > 0; count--, buf += 2)
        __raw_writew((u16)(buf[0] | (buf[1] << 8)), addr);
}

void __raw_readsl(const volatile void *addr, void *data, int count)
{
    auto *buf = static_cast<u8 *>(data);
    if (!((unsigned long)buf & 3)) {
        for (; count > 0; count--, buf += 4)
            *reinterpret_cast<u32 *>(buf) = __raw_readl(addr);
        return;
    }
    for (; count > 0; count--, buf += 4)
        put_word(buf, __raw_readl(addr));
}

void __raw_writesl(volatile void *addr, const void *data, int count)
{
    auto *buf = static_cast<const u8 *>(data);
    if (!((unsigned long)buf & 3)) {
        for (; count > 0; count--, buf += 4)
            __raw_writel(*reinterpret_cast<const u32 *>(buf), addr);
        return;
    }
    for (; count > 0; count--, buf += 4)
        __raw_writel(get_word(buf), addr);
}
