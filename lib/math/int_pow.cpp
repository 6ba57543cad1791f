#include <norix/math.h>

// Square and multiply over the exponent's bits; wraps like any u64.
u64 int_pow(u64 base, unsigned int exp)
{
    u64 result = 1;

    while (exp) {
        if (exp & 1)
            result *= base;
        exp >>= 1;
        base *= base;
    }
    return result;
}
