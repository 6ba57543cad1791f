// Greatest common divisor and least common multiple by the binary method:
// shifts and subtractions, no division.
#include <norix/math.h>
#include <norix/bitops.h>

unsigned long gcd(unsigned long a, unsigned long b)
{
    unsigned long r = a | b;

    if (!a || !b)
        return r;
    // The common power of two is the lowest set bit of a | b.
    b >>= __ffs(b);
    if (b == 1)
        return r & -r;
    for (;;) {
        a >>= __ffs(a);
        if (a == 1)
            return r & -r;
        if (a == b)
            return a << __ffs(r);
        if (a < b)
            swap(a, b);
        a -= b;
    }
}

unsigned long lcm(unsigned long a, unsigned long b)
{
    if (a && b)
        return (a / gcd(a, b)) * b;
    return 0;
}

unsigned long lcm_not_zero(unsigned long a, unsigned long b)
{
    unsigned long l = lcm(a, b);

    if (l)
        return l;
    return b ? b : a;
}
