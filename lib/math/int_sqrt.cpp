// Integer square roots, digit by digit in base 4: no multiplication or
// division.
#include <norix/math.h>
#include <norix/bitops.h>

unsigned long int_sqrt(unsigned long x)
{
    unsigned long b, m, y = 0;

    if (x <= 1)
        return x;
    m = 1UL << (__fls(x) & ~1UL);
    while (m != 0) {
        b = y + m;
        y >>= 1;
        if (x >= b) {
            x -= b;
            y += m;
        }
        m >>= 2;
    }
    return y;
}

u32 int_sqrt64(u64 x)
{
    u64 b, m, y = 0;

    if (x <= ULONG_MAX)
        return int_sqrt((unsigned long)x);
    m = 1ULL << ((fls64(x) - 1) & ~1U);
    while (m != 0) {
        b = y + m;
        y >>= 1;
        if (x >= b) {
            x -= b;
            y += m;
        }
        m >>= 2;
    }
    return (u32)y;
}
