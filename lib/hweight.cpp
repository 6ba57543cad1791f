// Population counts by parallel bit sums: no multiplication, since the
// processor is not assumed to multiply quickly.
#include <norix/bitmap.h>
#include <norix/kernel.h>

unsigned int __sw_hweight32(unsigned int w)
{
    w -= (w >> 1) & 0x55555555;
    w = (w & 0x33333333) + ((w >> 2) & 0x33333333);
    w = (w + (w >> 4)) & 0x0f0f0f0f;
    w += w >> 8;
    return (w + (w >> 16)) & 0xff;
}

unsigned int __sw_hweight16(unsigned int w)
{
    unsigned int res = w - ((w >> 1) & 0x5555);
    res = (res & 0x3333) + ((res >> 2) & 0x3333);
    res = (res + (res >> 4)) & 0x0f0f;
    return (res + (res >> 8)) & 0x00ff;
}

unsigned int __sw_hweight8(unsigned int w)
{
    unsigned int res = w - ((w >> 1) & 0x55);
    res = (res & 0x33) + ((res >> 2) & 0x33);
    return (res + (res >> 4)) & 0x0f;
}

unsigned long __sw_hweight64(u64 w)
{
    return __sw_hweight32((unsigned int)(w >> 32)) + __sw_hweight32((unsigned int)w);
}

size_t memweight(const void *ptr, size_t bytes)
{
    size_t ret = 0;
    size_t longs;
    const unsigned char *bitmap = (const unsigned char *)ptr;

    for (; bytes > 0 && ((unsigned long)bitmap) % sizeof(long); bytes--, bitmap++)
        ret += hweight8(*bitmap);

    longs = bytes / sizeof(long);
    if (longs) {
        BUG_ON(longs > INT_MAX / BITS_PER_LONG);
        ret += bitmap_weight((const unsigned long *)bitmap, longs * BITS_PER_LONG);
        bytes -= longs * sizeof(long);
        bitmap += longs * sizeof(long);
    }
    for (; bytes > 0; bytes--, bitmap++)
        ret += hweight8(*bitmap);
    return ret;
}
